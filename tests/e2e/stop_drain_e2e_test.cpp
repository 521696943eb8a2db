// A stop signal writes every record received before it: the batches still
// pending go to their files whatever their size, with the file changes and
// the write errors of any batch, and the daemon exits 0.
#include <gtest/gtest.h>

#include <syslog.h>

#include <filesystem>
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

struct drain_case {
    const char *name;
    std::int64_t start; // board time of frame 0
    int n;              // records after frame 0, the one whose valid time starts recording
    bool sec_blocked;   // the day's sec file cannot be opened (a directory holds its name)
    int sec_want;       // records the sec files must hold
    int high_want;      // and the high files
    std::vector<std::string> rec_lines; // the recorder's messages, in order
};

void PrintTo(const drain_case &c, std::ostream *os)
{
    *os << c.name;
}

class stop_drain_e2e : public ::testing::TestWithParam<drain_case>
{
};

// Frame 0 has valid time, so the recorder starts with frame 1; the run ends
// with SIGTERM a second after the last frame was fetched. Five frames a
// second leave the recorder far more than the 20 ms it needs to set its
// readers before frame 1 comes.
TEST_P(stop_drain_e2e, every_record_before_the_stop_is_written)
{
    const drain_case &c = GetParam();
    e2e::sim_run run;
    const auto s = rec_frames::script(c.start, c.n + 1);
    if (c.sec_blocked)
        std::filesystem::create_directories(run.data_dir() + "/" +
                                            rec_frames::sec_name(s.frames[1]));
    else
        std::filesystem::create_directories(run.data_dir() + "/2024/05");
    ASSERT_EQ(run.run({"--replay", run.write("frames.bin", s.replay()), "--rate", "5", "--grace",
                       "1", "--conf", run.conf("freq = 50\n")}),
              0)
        << run.launcher_stderr();
    EXPECT_TRUE(run.syslog_has(LOG_INFO, "signal trap. signal=15"));

    const auto r = check_recorded(run, s, 50);
    if (c.sec_want > 0) {
        EXPECT_EQ(r.first, 1) << "recording starts with the frame after the first valid one";
    }
    EXPECT_EQ(r.sec_n, c.sec_want);
    EXPECT_EQ(r.high_n, c.high_want);
    std::vector<std::string> rec_lines;
    for (const auto &l : run.syslog())
        if (l.text.rfind("REC: ", 0) == 0)
            rec_lines.push_back(l.text);
    EXPECT_EQ(rec_lines, c.rec_lines);
    EXPECT_EQ(count_syslog_prefix(run, "thread_rcv"), 0);
}

const std::int64_t NOON = utc(2024, 5, 1, 12, 0, 0);
const std::int64_t BEFORE_MIDNIGHT = utc(2024, 5, 1, 23, 59, 40);

INSTANTIATE_TEST_SUITE_P(
    cases, stop_drain_e2e,
    ::testing::Values(
        // Around the batch sizes: 59 and 9 pending lines, nothing pending,
        // one pending, ...
        drain_case{"n59", NOON, 59, false, 59, 59, {}},
        drain_case{"n60", NOON, 60, false, 60, 60, {}},
        drain_case{"n61", NOON, 61, false, 61, 61, {}}, drain_case{"n9", NOON, 9, false, 9, 9, {}},
        drain_case{"n10", NOON, 10, false, 10, 10, {}},
        drain_case{"n11", NOON, 11, false, 11, 11, {}},
        // The pending lines span midnight: the last batch changes files too.
        drain_case{"pending_lines_across_midnight",
                   BEFORE_MIDNIGHT,
                   45,
                   false,
                   45,
                   45,
                   {"REC: HIGH file change OK", "REC: FG file change OK"}},
        // The last batch fails: the error of a batch, the high part not run,
        // the exit status still 0. 30 high records went out in batches.
        drain_case{
            "sec_file_fails_at_the_stop", NOON, 35, true, 0, 30, {"REC: 1sec file write error"}}),
    [](const ::testing::TestParamInfo<drain_case> &p) { return std::string(p.param.name); });

struct stop_case {
    const char *name;
    std::vector<std::string> args;
    std::vector<int> signals; // the numbers the trap line may give; none: no trap line
};

void PrintTo(const stop_case &c, std::ostream *os)
{
    *os << c.name;
}

class stop_path_e2e : public ::testing::TestWithParam<stop_case>
{
};

// The stop path, several times over: the receive thread ends before the
// ADC device is closed, so it never waits on a closed descriptor (which
// would log one line per turn of its loop), and the trap line names the
// real signal, or does not appear when start-up failed.
TEST_P(stop_path_e2e, no_wait_on_a_closed_device)
{
    const stop_case &c = GetParam();
    for (int k = 0; k < 5; ++k) {
        SCOPED_TRACE("run " + std::to_string(k));
        e2e::sim_run run;
        ASSERT_EQ(run.run(c.args), 0) << run.launcher_stderr();
        const auto lines = run.syslog();
        long traps = 0, select_lines = 0;
        for (const auto &l : lines) {
            traps += l.text.rfind("signal trap.", 0) == 0 ? 1 : 0;
            select_lines += l.text.find("select returned") != std::string::npos ? 1 : 0;
        }
        EXPECT_EQ(select_lines, 0);
        if (!c.signals.empty()) {
            EXPECT_EQ(traps, 1);
            bool named = false;
            for (const int sig : c.signals)
                named =
                    named || run.syslog_has(LOG_INFO, "signal trap. signal=" + std::to_string(sig));
            EXPECT_TRUE(named) << "the trap line names the signal taken";
            EXPECT_EQ(run.frames().at("adc_closes"), 1);
        } else {
            EXPECT_EQ(traps, 0) << "a failed start-up is no signal";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    cases, stop_path_e2e,
    ::testing::Values(
        stop_case{"term_at_1_hz", {"--frames", "3", "--rate", "1", "--grace", "0.3"}, {15}},
        stop_case{"int_at_1000_hz",
                  {"--frames", "2000", "--rate", "1000", "--grace", "0.2", "--signal", "INT"},
                  {2}},
        stop_case{"quit_at_1000_hz",
                  {"--frames", "2000", "--rate", "1000", "--grace", "0", "--signal", "QUIT"},
                  {3}},
        // Whichever the signal thread takes first; the other has no effect.
        stop_case{"term_and_int_back_to_back",
                  {"--frames", "500", "--rate", "1000", "--grace", "0", "--signal", "TERM,INT"},
                  {15, 2}},
        stop_case{"failed_start_up", {"--no-adc"}, {}}),
    [](const ::testing::TestParamInfo<stop_case> &p) { return std::string(p.param.name); });

} // namespace
