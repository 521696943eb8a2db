#pragma once
// What a command is asked to read: files and directories (walked for files
// named like data files, in time order), a time window whose files are
// found by their names alone, and SEED stream patterns.

#include "data_name.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

// A time window, start <= t < end, in epoch milliseconds.
struct select_window_t {
    bool has_from = false;
    bool has_to = false;
    int64_t from_ms = 0;
    int64_t to_ms = 0;

    [[nodiscard]] bool any() const
    {
        return has_from || has_to;
    }
    // Whether [a, b) meets the window.
    [[nodiscard]] bool meets(int64_t a, int64_t b) const
    {
        return (!has_from || b > from_ms) && (!has_to || a < to_ms);
    }
    [[nodiscard]] bool holds(int64_t t) const
    {
        return (!has_from || t >= from_ms) && (!has_to || t < to_ms);
    }
};

// Whether a file of this name can hold records of the window: its hour
// (high) or day (sec) meets it. Names without a date always can.
[[nodiscard]] bool select_name_meets(const data_name_t &name, const select_window_t &w);

// The files of these paths: files as given ("-" for standard input; a file
// whose name cannot hold the window left out),
// directories walked for files named like data files of `kind` (any kind
// when unknown) and sorted, so in time order. A file found by a walk whose
// name cannot hold the window is left out unread. Directory errors are
// printed to err and counted in *problems.
[[nodiscard]] std::vector<std::string> select_paths_collect(const std::vector<std::string> &paths,
                                                            data_kind_t kind,
                                                            const select_window_t &w, FILE *err,
                                                            uint64_t *problems);

// SEED stream patterns, "BH?", "00.BH1", "XX.TARV.00.BH*": the channel
// last, then location, station and network, each a glob of '?' and '*'.
// A comma list is a union.
struct select_streams_t {
    std::vector<std::vector<std::string>> patterns; // parts, channel first; empty: all
};

// Parses a --select list; false when a pattern has more than four parts
// or an empty one (the location may be empty as "BH1" of ".BH1").
[[nodiscard]] bool select_streams_parse(std::string_view list, select_streams_t *out);

// Whether a stream is selected.
[[nodiscard]] bool select_streams_match(const select_streams_t &s, std::string_view network,
                                        std::string_view station, std::string_view location,
                                        std::string_view channel);
