#pragma once
// Plot of the six channels of data files over a time range, as stacked
// traces with a time axis, drawn by gnuplot into a PNG or SVG file.

#include "data_name.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

struct plot_opts_t {
    std::string out;       // .png or .svg; "-": PNG to standard output
    bool has_from = false; // from_ms is given
    bool has_to = false;   // to_ms is given
    int64_t from_ms = 0;   // epoch milliseconds, first instant shown
    int64_t to_ms = 0;     // epoch milliseconds, first instant not shown
    int width = 1400;
    int height = 1000;
    std::string title; // empty: made from the files and the range
    data_kind_t force = data_kind_t::unknown;
    // The panels' labels; empty: the default channel codes of the data's
    // rate (seed_channels_record of the first high record's freq, or of 1
    // for sec files alone).
    std::array<std::string, 6> channels{};
    bool uneven = false; // draw records of an uneven freq, each second on its own
};

// Null when the output name ends in .png or .svg (any case) or is "-", the
// size and range make sense and the labels are codes, else a reason.
[[nodiscard]] const char *plot_opts_check(const plot_opts_t &opts);

// The gnuplot program on PATH, or empty.
[[nodiscard]] std::string plot_gnuplot_find();

// Draws the plot of the files ("-": standard input; directories walked for
// data files of the kind `force` if given, in time order; files whose names
// cannot hold the range left unread). Returns the exit status: 0, or 1 (damaged, unreadable or
// refused input, nothing in the range, gnuplot missing or failing).
int plot_run(const std::vector<std::string> &paths, const plot_opts_t &opts);

// The command line of `tarvik-data plot` (argv[0] is "plot"); returns the
// exit status.
int plot_main(int argc, char **argv);
