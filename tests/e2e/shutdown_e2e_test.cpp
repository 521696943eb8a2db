// A stop signal while the recorder writes a batch or waits for a new month
// directory: the data files end in whole lines and records, so a restarted
// daemon appends cleanly, and the batch under way is not cut off.
#include <gtest/gtest.h>

#include <syslog.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "e2e.h"

namespace
{

using e2e::with;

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

// In real time, at 1000 frames a second, the recorder writes a batch nearly
// every step, so the stop signal comes while one is under way on another
// thread. The first run, slow enough for the ring to hold the 3 seconds the
// recorder waits for the new month directory, makes it; the later ones
// append to the same files, and after each the files hold whole records
// only.
TEST(shutdown_e2e, stop_during_batches_leaves_whole_records)
{
    e2e::sim_run run(e2e::real_time);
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

// In simulated time a batch is under way for other threads only while it
// waits: at the new month the recorder's batch makes the month's directory
// and waits 3 seconds for it. A stop signal at the moment the batch begins,
// in the middle of the wait or at its very end is taken once the batch is
// written: the new month's first high records are there, whole, and the
// daemon exits 0 after the wait.
TEST(shutdown_e2e, stop_during_the_new_month_wait_finishes_the_batch)
{
    const std::vector<std::string> board{"--start", "2024-05-31 23:59:00", "--frames", "120"};
    double t_mkdir = -1;
    {
        e2e::sim_run first;
        ASSERT_EQ(first.run(board), 0) << first.launcher_stderr();
        const auto procs = first.processes();
        ASSERT_EQ(procs.size(), 2u) << "May's directory, then June's";
        ASSERT_NE(procs[1].command.find("/home/data/2024/06 "), std::string::npos);
        t_mkdir = procs[1].time;
    }
    for (const double after : {0.0, 1.5, 2.999}) {
        SCOPED_TRACE("stop " + std::to_string(after) + " s into the wait");
        e2e::sim_run run;
        char at[32];
        std::snprintf(at, sizeof at, "%.6f", t_mkdir + after);
        ASSERT_EQ(run.run(with(board, {"--signal-at", at})), 0) << run.launcher_stderr();
        const auto procs = run.processes();
        ASSERT_EQ(procs.size(), 2u);
        EXPECT_DOUBLE_EQ(procs[1].time, t_mkdir) << "the same run up to the stop";
        expect_whole_records(run);
        const std::string june = run.data_file("2024/06/2024060100.high");
        EXPECT_GE(june.size(), 914u) << "the batch that waited was written";
        EXPECT_TRUE(run.syslog_has(LOG_INFO, "REC: HIGH file change OK"));
        EXPECT_GE(run.frames().at("sim_ms"), static_cast<long long>((t_mkdir + 3) * 1000))
            << "the daemon ended after the wait";
        EXPECT_LT(run.frames().at("sim_ms"), static_cast<long long>((t_mkdir + 4) * 1000));
    }
}

} // namespace
