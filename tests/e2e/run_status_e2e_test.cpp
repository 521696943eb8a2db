// The recorder's status file end to end: /run/tarvik/status as the daemon
// leaves it after runs that record, fill the card, never get a valid board
// time, and without the run directory.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <syslog.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "e2e.h"

namespace
{

constexpr const char *START = "2026-01-02 03:04:05"; // board time of frame 0

std::map<std::string, std::string> status_of(const e2e::sim_run &run)
{
    std::map<std::string, std::string> out;
    std::istringstream in(run.out_file("run-tarvik/status"));
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        if (eq != std::string::npos)
            out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

long long lines_in(const std::string &text)
{
    long long n = 0;
    for (const char c : text)
        n += c == '\n' ? 1 : 0;
    return n;
}

// The file at the daemon's stop holds what it wrote: the counts agree with
// the data files, the newest record is the last frame, the state says that
// the daemon stopped, and in which of the recorder's states.
TEST(run_status_e2e, figures_agree_with_the_files)
{
    struct case_t {
        const char *what;
        std::vector<std::string> args;
        const char *state; // the recorder's, when it stopped
        const char *newest;
        const char *valid;
    };
    const case_t cases[] = {
        {"recording", {"--frames", "135"}, "RECORDING", "2026-01-02 03:06:19", "1"},
        {"a full card",
         {"--frames", "135", "--data-size", "48k"},
         "WRITE ERROR",
         "2026-01-02 03:06:19",
         "1"},
        {"board time never valid",
         {"--frames", "20", "--valid-after", "100"},
         "WAIT TIME FIX",
         "2026-01-02 03:04:24",
         "0"},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.what);
        e2e::sim_run run;
        ASSERT_EQ(mkdir((run.data_dir() + "/2026").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((run.data_dir() + "/2026/01").c_str(), 0755), 0);
        ASSERT_EQ(run.run(e2e::with({"--start", START, "--grace", "3"}, c.args)), 0)
            << run.launcher_stderr();
        auto st = status_of(run);
        ASSERT_FALSE(st.empty()) << run.out_file("syslog.txt");
        EXPECT_EQ(st["state"], "STOPPED");
        EXPECT_EQ(st["state_code"], "0");
        EXPECT_EQ(st["last_state"], c.state);
        EXPECT_EQ(st["frames"], std::to_string(run.frames()["fetched"]));
        EXPECT_EQ(st["newest"], c.newest);
        EXPECT_EQ(st["newest_valid"], c.valid);
        EXPECT_EQ(st["mismatches"], "0");
        EXPECT_EQ(st["lost_sec"], "0");
        EXPECT_EQ(st["lost_high"], "0");
        EXPECT_FALSE(st["started"].empty());
        EXPECT_FALSE(st["version"].empty());
        const long long sec_lines = lines_in(run.data_file("2026/01/20260102.sec"));
        const long long high_records =
            static_cast<long long>(run.data_file("2026/01/2026010203.high").size()) / 914;
        EXPECT_EQ(st["written_sec"], std::to_string(sec_lines));
        EXPECT_EQ(st["written_high"], std::to_string(high_records));
        const std::string line = std::string("STOPPED ") + c.newest + ", " +
                                 std::to_string(std::min(sec_lines, high_records)) +
                                 " written, 0 lost";
        EXPECT_EQ(st["status"], line);
        EXPECT_FALSE(run.syslog_has(LOG_INFO, "run_status_init(): no status file, /run/tarvik "
                                              "not usable. No such file or directory"));
    }
}

// Without /run/tarvik the daemon records as ever and says so once.
TEST(run_status_e2e, without_the_run_directory_once_in_the_log)
{
    std::string files[2];
    for (const bool dir : {true, false}) {
        e2e::sim_run run;
        std::vector<std::string> args{"--start", START, "--frames", "75", "--grace", "3"};
        if (!dir)
            args.emplace_back("--no-run-dir");
        ASSERT_EQ(run.run(args), 0) << run.launcher_stderr();
        files[dir ? 0 : 1] = run.data_file("2026/01/20260102.sec");
        if (dir)
            continue;
        int said = 0;
        for (const auto &l : run.syslog())
            said += l.text.find("/run/tarvik") != std::string::npos ? 1 : 0;
        EXPECT_EQ(said, 1) << run.out_file("syslog.txt");
        EXPECT_TRUE(run.syslog_has(LOG_INFO, "run_status_init(): no status file, /run/tarvik not "
                                             "usable. No such file or directory"))
            << run.out_file("syslog.txt");
        EXPECT_TRUE(run.out_file("run-tarvik/status").empty());
    }
    EXPECT_GE(lines_in(files[0]), 60);
    EXPECT_EQ(files[1], files[0]) << "the same sec file as with the status file";
}

} // namespace
