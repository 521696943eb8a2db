#pragma once
// The check of data files and trees: records, first and last time, gaps and
// overlaps, records that do not belong to their file's name, damage.

#include "data_name.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct check_opts_t {
    bool all = false;                         // list every finding, not the first few of each sort
    bool quiet = false;                       // report only files with problems, and the summary
    data_kind_t force = data_kind_t::unknown; // read every file as this kind
};

struct check_totals_t {
    uint64_t files = 0;
    uint64_t records = 0;
    uint64_t files_bad = 0;
    uint64_t problems = 0;
};

// Checks one file and prints its report to out. Returns the number of
// problems found (0: clean; a file that cannot be read counts as one).
uint64_t check_file_run(const std::string &path, const check_opts_t &opts, FILE *out,
                        check_totals_t *totals);

// The files a check of these paths covers: files as given, directories
// walked for files named like data files (sorted). Directory errors are
// printed to err and counted in *problems.
std::vector<std::string> check_paths_collect(const std::vector<std::string> &paths, FILE *err,
                                             uint64_t *problems);

// The whole command: collects, checks, prints a summary, shows a progress
// bar on a terminal for large trees. Returns the exit status: 0 clean, 1
// anything wrong.
int check_run(const std::vector<std::string> &paths, const check_opts_t &opts);
