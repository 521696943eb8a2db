#pragma once
// The check of data files and trees: records, first and last time, gaps and
// overlaps within and between files, records that do not belong to their
// file's name, damage, time quality, and a summary per kind of file.

#include "data_name.h"
#include "data_select.h"
#include "data_time.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct check_opts_t {
    bool all = false;                         // list every finding, not the first few of each sort
    bool quiet = false;                       // report only files with problems, and the summary
    data_kind_t force = data_kind_t::unknown; // read every file as this kind
    select_window_t window;                   // only the files whose names can hold it, read whole
};

struct check_totals_t {
    uint64_t files = 0;
    uint64_t records = 0;
    uint64_t files_bad = 0;
    uint64_t problems = 0;
};

// A stretch of consecutive seconds, in epoch seconds, both ends included.
struct check_run_t {
    int64_t first = 0;
    int64_t last = 0;
};

// What the check of one file leaves for the comparison between files.
struct check_span_t {
    std::string path;
    data_kind_t kind = data_kind_t::unknown;
    uint64_t records = 0;
    uint64_t time_valid = 0;   // records whose board time is valid
    uint64_t time_invalid = 0; // records whose board time is not
    data_time_t first_t{};     // first and last record in file order
    data_time_t last_t{};
    int64_t first = 0; // their epoch seconds
    int64_t last = 0;
    std::vector<check_run_t> runs; // the records' seconds as runs, in file order
};

// Checks one file and prints its report to out. Returns the number of
// problems found (0: clean; a file that cannot be read counts as one).
// span, when given, receives what the comparison between files needs.
uint64_t check_file_run(const std::string &path, const check_opts_t &opts, FILE *out,
                        check_totals_t *totals, check_span_t *span = nullptr);

// Compares files of the same kind in time order (by their first record):
// the last record of one with the first of the next, reporting gaps and
// overlaps with their length; then prints a summary per kind (first and
// last time, seconds covered and missing, time quality). Returns the number
// of problems between files.
uint64_t check_between_run(std::vector<check_span_t> spans, const check_opts_t &opts, FILE *out);

// The files a check of these paths covers: files as given ("-" for
// standard input), directories walked for files named like data files
// (sorted). Directory errors are printed to err and counted in *problems.
std::vector<std::string> check_paths_collect(const std::vector<std::string> &paths, FILE *err,
                                             uint64_t *problems);

// The whole command: collects, checks, compares, prints a summary, shows a
// progress bar on a terminal for large trees. Returns the exit status: 0
// clean, 1 anything wrong.
int check_run(const std::vector<std::string> &paths, const check_opts_t &opts);

// The command line of `tarvik-data check` (argv[0] is "check"); returns the
// exit status.
int check_main(int argc, char **argv);
