#pragma once
// Dump of data files as readable text or CSV: one row per record, or with
// --long one row per sample.

#include "data_name.h"

#include <string>
#include <vector>

struct dump_opts_t {
    bool csv = false;
    bool long_rows = false;                   // CSV of one row per sample: time,channel,value
    data_kind_t force = data_kind_t::unknown; // read every file as this kind
};

// Dumps the files ("-": standard input) to standard output, damage reported
// on standard error. Returns the exit status: 0, 1 when a file was damaged
// or unreadable, 2 when a wide CSV is asked for files of both kinds.
int dump_run(const std::vector<std::string> &files, const dump_opts_t &opts);

// The command line of `tarvik-data dump` (argv[0] is "dump"); returns the
// exit status.
int dump_main(int argc, char **argv);
