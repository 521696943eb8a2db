#pragma once
// Dump of data files as readable text or CSV: one row per record, or with
// --long one row per sample.

#include "data_name.h"
#include "data_select.h"

#include <string>
#include <vector>

struct dump_opts_t {
    bool csv = false;
    bool long_rows = false;                   // CSV of one row per sample: time,channel,value
    data_kind_t force = data_kind_t::unknown; // read every file as this kind
    // Rows of the records whose time lies in it; with long_rows the samples.
    select_window_t window;
};

// Dumps the files ("-": standard input; a directory is walked for data files,
// of the kind `force` if given, in time order, and files whose names cannot
// hold the window are not read) to standard output, damage reported
// on standard error. Returns the exit status: 0, 1 when a file was damaged
// or unreadable, 2 when a wide CSV is asked for files of both kinds.
int dump_run(const std::vector<std::string> &paths, const dump_opts_t &opts);

// The command line of `tarvik-data dump` (argv[0] is "dump"); returns the
// exit status.
int dump_main(int argc, char **argv);
