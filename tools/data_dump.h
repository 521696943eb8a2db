#pragma once
// Dump of data files as readable text or CSV, one row per record.

#include "data_name.h"

#include <string>
#include <vector>

struct dump_opts_t {
    bool csv = false;
    data_kind_t force = data_kind_t::unknown; // read every file as this kind
};

// Dumps the files to standard output, damage reported on standard error.
// Returns the exit status: 0, 1 when a file was damaged or unreadable, 2
// when --csv is asked for files of both kinds.
int dump_run(const std::vector<std::string> &files, const dump_opts_t &opts);
