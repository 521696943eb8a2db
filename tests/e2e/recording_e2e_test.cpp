// Recording end to end: replayed frames against the real daemon, and the
// data files compared byte for byte with what the frames carried.
#include <gtest/gtest.h>

#include <syslog.h>

#include <string>
#include <vector>

#include "e2e.h"
#include "rec_frames.h"

namespace
{

using e2e::utc;
using e2e::with;

using rec_frames::check_recorded;
using rec_frames::count_syslog;
using rec_frames::count_syslog_prefix;

// A frame a second, the board's cadence.
std::vector<std::string> replay_args(const e2e::sim_run &run, const rec_frames::script_t &s)
{
    return {"--replay", run.write("frames.bin", s.replay()), "--grace", "2"};
}

struct change_case {
    const char *name;
    int year, month, day; // the last day before the change
    std::vector<std::string> files;
    const char *mkdir; // the one directory made
};

void PrintTo(const change_case &c, std::ostream *os)
{
    *os << c.name;
}

class recording_change_e2e : public ::testing::TestWithParam<change_case>
{
};

// Every record published after recording began appears once in the sec
// files and once in the high files, up to the batches still pending at the
// end: midnight, the new hour and the new month or year, with the new
// directory and the recorder's 3-second wait for it, lose nothing at the
// board's cadence.
TEST_P(recording_change_e2e, every_record_once_across_the_change)
{
    const change_case &c = GetParam();
    e2e::sim_run run;
    const auto s = rec_frames::script(utc(c.year, c.month, c.day, 23, 58, 0), 420);
    const std::string conf = run.conf("freq = 50\n");
    ASSERT_EQ(run.run(with(replay_args(run, s), {"--conf", conf})), 0) << run.launcher_stderr();
    const auto r = check_recorded(run, s, 50);
    EXPECT_LE(r.first, 20) << "recording starts with the first records after valid time";
    EXPECT_LT(420 - (r.first + r.sec_n), 60) << "only the last sec batch may be pending";
    EXPECT_LT(420 - (r.first + r.high_n), 10) << "only the last high batch may be pending";
    EXPECT_GT(r.sec_n, 240);
    EXPECT_EQ(count_syslog(run, LOG_INFO, "REC: FG file change OK"), 1);
    EXPECT_EQ(count_syslog(run, LOG_INFO, "REC: HIGH file change OK"), 1);
    EXPECT_EQ(count_syslog_prefix(run, "REC: "), 2);
    EXPECT_EQ(count_syslog_prefix(run, "sec_file") + count_syslog_prefix(run, "high_file") +
                  count_syslog_prefix(run, "mkdir_p"),
              0);
    EXPECT_EQ(run.data_files(), c.files);
    // The month before the change had its directory made when recording
    // began; the new one once, at the change.
    const auto procs = run.processes();
    ASSERT_EQ(procs.size(), 2u);
    EXPECT_NE(procs[1].command.find(c.mkdir), std::string::npos) << procs[1].command;
    EXPECT_GT(procs[1].time, 120.0) << "at midnight of the board";
    EXPECT_LT(procs[1].time, 150.0);
}

INSTANTIATE_TEST_SUITE_P(
    cases, recording_change_e2e,
    ::testing::Values(change_case{"month_end",
                                  2024,
                                  5,
                                  31,
                                  {"2024/05/20240531.sec", "2024/05/2024053123.high",
                                   "2024/06/20240601.sec", "2024/06/2024060100.high"},
                                  "mkdir -p -m 755 /home/data/2024/06 "},
                      change_case{"year_end",
                                  2024,
                                  12,
                                  31,
                                  {"2024/12/20241231.sec", "2024/12/2024123123.high",
                                   "2025/01/20250101.sec", "2025/01/2025010100.high"},
                                  "mkdir -p -m 755 /home/data/2025/01 "}),
    [](const ::testing::TestParamInfo<change_case> &p) { return std::string(p.param.name); });

// A freq that does not divide 50, and a restart on the same files: the
// second run appends and changes nothing already written.
TEST(recording_e2e, restart_appends)
{
    e2e::sim_run run;
    const std::string conf = run.conf("freq = 7\n");
    std::map<std::string, std::string> before;
    const time_t starts[] = {utc(2024, 5, 1, 12, 0, 0), utc(2024, 5, 1, 12, 20, 0)};
    for (const time_t t0 : starts) {
        const auto s = rec_frames::script(t0, 200);
        ASSERT_EQ(run.run(with(replay_args(run, s), {"--conf", conf})), 0) << run.launcher_stderr();
        const auto r = check_recorded(run, s, 7, before);
        EXPECT_LT(200 - (r.first + r.sec_n), 60);
        EXPECT_LT(200 - (r.first + r.high_n), 10);
        EXPECT_EQ(run.data_files(),
                  (std::vector<std::string>{"2024/05/20240501.sec", "2024/05/2024050112.high"}));
        before = rec_frames::files_of(run, ".sec");
        before.merge(rec_frames::files_of(run, ".high"));
    }
}

// A disk that fills up: the write error stops recording, and the files
// hold whole lines and records only, each the frame's own.
TEST(recording_e2e, full_disk_ends_in_write_error_with_whole_records)
{
    e2e::sim_run run;
    const auto s = rec_frames::script(utc(2024, 5, 1, 12, 0, 0), 400);
    ASSERT_EQ(run.run(with(replay_args(run, s), {"--data-size", "48k"})), 0)
        << run.launcher_stderr();
    const auto r = check_recorded(run, s, 50);
    EXPECT_LT(r.high_n, 60) << "48 KiB hold about 50 high records";
    EXPECT_GT(r.high_n, 0);
    EXPECT_EQ(count_syslog(run, LOG_INFO, "REC: HIGH file write error") +
                  count_syslog(run, LOG_INFO, "REC: 1sec file write error"),
              1);
    long disk_errors = 0;
    for (const auto &l : run.syslog())
        if (l.prio == LOG_ERR && l.text.find("No space left on device") != std::string::npos)
            ++disk_errors;
    EXPECT_GE(disk_errors, 1);
}

// A data folder in which no month directory can be made: the first batch
// (a high batch) fails, and no sec line is ever written.
TEST(recording_e2e, unwritable_data_folder_ends_in_write_error)
{
    e2e::sim_run run;
    run.write("data/2024", "not a directory\n");
    const auto s = rec_frames::script(utc(2024, 5, 1, 12, 0, 0), 200);
    ASSERT_EQ(run.run(replay_args(run, s)), 0) << run.launcher_stderr();
    EXPECT_EQ(run.data_files(), std::vector<std::string>{"2024"});
    EXPECT_TRUE(run.syslog_has(LOG_ERR, "high_file_open(): fopen() ERROR. Not a directory"));
    EXPECT_EQ(count_syslog(run, LOG_INFO, "REC: HIGH file write error"), 1);
    EXPECT_EQ(count_syslog_prefix(run, "REC: 1sec"), 0);
    EXPECT_EQ(count_syslog_prefix(run, "sec_file"), 0);
}

} // namespace
