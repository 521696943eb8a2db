// A stop signal while the recorder writes a batch: the data files end in
// whole lines and records, so a restarted daemon appends cleanly.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "e2e.h"

namespace
{

void expect_whole_records(const e2e::sim_run &run)
{
    int high = 0;
    int sec = 0;
    for (const auto &rel : run.data_files()) {
        const std::string body = run.data_file(rel);
        if (rel.ends_with(".high")) {
            ++high;
            EXPECT_EQ(body.size() % 914, 0u) << rel << ": " << body.size() << " bytes";
        } else if (rel.ends_with(".sec")) {
            ++sec;
            ASSERT_FALSE(body.empty()) << rel;
            EXPECT_EQ(body.back(), '\n') << rel;
            std::istringstream lines(body);
            std::string line;
            while (std::getline(lines, line))
                ASSERT_EQ(std::count(line.begin(), line.end(), ','), 8) << rel << ": " << line;
        }
    }
    EXPECT_GT(high, 0);
    EXPECT_GT(sec, 0);
}

// At 1000 frames a second the recorder writes a batch nearly every step, so
// the stop signal comes while one is under way. The first run, slow enough
// for the ring to hold the 3 seconds the recorder waits for the new month
// directory, makes it; the later ones append to the same files, and after
// each the files hold whole records only.
TEST(shutdown_e2e, stop_during_batches_leaves_whole_records)
{
    e2e::sim_run run;
    const std::vector<std::pair<const char *, const char *>> runs{
        {"50", "6"}, {"1000", "1.3"}, {"1000", "1.7"}, {"1000", "2.1"}};
    for (const auto &[rate, seconds] : runs) {
        SCOPED_TRACE(std::string(rate) + " Hz, " + seconds + " s");
        ASSERT_EQ(run.run({"--rate", rate, "--seconds", seconds, "--start", "2024-05-01 10:00:00"}),
                  0)
            << run.launcher_stderr() << run.stderr_text();
        expect_whole_records(run);
    }
}

} // namespace
