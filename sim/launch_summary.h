// What a run left in the data folder against what the board sent: the
// summary printed at the end of a run, and the count of records lost.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "board.h"
#include "launch_options.h"
#include "status.h"

// The size of every sec and high file under the data folder before the run:
// what the run appends starts there.
using launch_data_mark = std::map<std::string, std::uint64_t>;

launch_data_mark launch_data_mark_take(const std::string &root);

struct launch_summary {
    std::uint64_t sent = 0;    // frames the board delivered
    std::uint64_t fetched = 0; // frames the daemon fetched
    std::uint64_t sec_lines = 0;
    std::uint64_t high_records = 0;
    // Seconds the board sent as good frames once its time was valid that
    // are missing from the sec or the high files, up to the last second the
    // run wrote there.
    std::uint64_t sec_lost = 0;
    std::uint64_t high_lost = 0;
    std::vector<std::string> files; // written by the run, relative to the data folder
};

// Reads what the run appended to the files under root since `before`, and
// the frames the board of cfg sent (the first st.queued).
launch_summary launch_summary_make(const std::string &root, const launch_data_mark &before,
                                   const sim_status &st, const sim_config &cfg);

// The summary for a person: the counts, and where the data and the
// observations are.
std::string launch_summary_text(const launch_summary &s, const launch_options &o);
