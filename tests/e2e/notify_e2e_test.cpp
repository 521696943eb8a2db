// Service notification end to end: what the daemon tells the simulator's
// notification socket (notify.txt) through start-up, recording, a full disk
// and a board that falls silent.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "e2e.h"

extern char **environ;

namespace
{

constexpr const char *START = "2026-01-02 03:04:05"; // board time of frame 0

bool is_status(const e2e::notify_message &m)
{
    return m.text.rfind("STATUS=", 0) == 0;
}

bool is_ping(const e2e::notify_message &m)
{
    return m.text == "WATCHDOG=1";
}

// The recorder statuses the status lines pass through, each once in a row.
std::vector<std::string> statuses(const std::vector<e2e::notify_message> &msgs)
{
    static const std::regex label("^STATUS=(WAIT TIME FIX|REC INIT|RECORDING|WRITE ERROR)[ ,]");
    std::vector<std::string> out;
    for (const auto &m : msgs) {
        std::smatch s;
        if (is_status(m) && std::regex_search(m.text, s, label) &&
            (out.empty() || out.back() != s[1]))
            out.push_back(s[1]);
    }
    return out;
}

// Every status line in the one format systemctl shows.
void expect_status_format(const std::vector<e2e::notify_message> &msgs)
{
    static const std::regex line(
        "^STATUS=(WAIT TIME FIX|REC INIT|RECORDING|WRITE ERROR)"
        "( [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}|, no frame yet)"
        ", [0-9]+ written, [0-9]+ lost$");
    for (const auto &m : msgs) {
        if (is_status(m)) {
            EXPECT_TRUE(std::regex_match(m.text, line)) << m.text;
        }
    }
}

std::string board_time(int frame)
{
    std::tm t{};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 0;
    t.tm_mday = 2;
    t.tm_hour = 3;
    t.tm_min = 4;
    t.tm_sec = 5 + frame;
    const std::time_t s = timegm(&t);
    std::tm u{};
    gmtime_r(&s, &u);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &u);
    return buf;
}

long long count_in(const std::string &text, char c)
{
    long long n = 0;
    for (const char x : text)
        n += x == c ? 1 : 0;
    return n;
}

// A run that records: READY=1 once, before everything else and after the
// start-up pause; every status on the way to RECORDING; keep-alives while
// frames arrive and at most a half period's worth once the board is silent.
TEST(notify_e2e, ready_statuses_and_keep_alives_while_frames_arrive)
{
    e2e::sim_run run;
    // The month directory exists: no 3-second wait holds the recorder.
    ASSERT_EQ(mkdir((run.data_dir() + "/2026").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((run.data_dir() + "/2026/01").c_str(), 0755), 0);
    constexpr int FRAMES = 150;
    ASSERT_EQ(run.run({"--watchdog", "4", "--start", START, "--valid-after", "5", "--frames",
                       std::to_string(FRAMES), "--grace", "8"}),
              0)
        << run.launcher_stderr();
    const auto msgs = run.notify();
    ASSERT_FALSE(msgs.empty()) << run.launcher_stderr();

    EXPECT_EQ(msgs[0].text, "READY=1");
    EXPECT_GE(msgs[0].time, 1.0) << "start-up pauses for a second before the device is opened";
    int ready = 0;
    for (const auto &m : msgs)
        ready += m.text == "READY=1" ? 1 : 0;
    EXPECT_EQ(ready, 1);

    expect_status_format(msgs);
    EXPECT_EQ(statuses(msgs), (std::vector<std::string>{"WAIT TIME FIX", "REC INIT", "RECORDING"}))
        << run.out_file("notify.txt");

    // The last line shows the last frame and what is in the files.
    std::size_t last = msgs.size();
    for (std::size_t k = 0; k < msgs.size(); ++k)
        if (is_status(msgs[k]))
            last = k;
    ASSERT_LT(last, msgs.size());
    long long written = -1, lost = -1;
    const std::string head = "STATUS=RECORDING " + board_time(FRAMES - 1) + ", ";
    ASSERT_EQ(msgs[last].text.rfind(head, 0), 0u) << msgs[last].text;
    ASSERT_EQ(std::sscanf(msgs[last].text.c_str() + head.size(), "%lld written, %lld lost",
                          &written, &lost),
              2)
        << msgs[last].text;
    const long long sec_lines = count_in(run.data_file("2026/01/20260102.sec"), '\n');
    const long long high_records =
        static_cast<long long>(run.data_file("2026/01/2026010203.high").size()) / 914;
    EXPECT_GE(written, 60) << "at least one sec batch";
    EXPECT_LE(written, std::min(sec_lines, high_records)) << "records in both files";
    EXPECT_EQ(lost, 0);

    // Keep-alives (one a second at a period of 4 s) while frames arrive;
    // after the last frame at most those within half a period.
    int before = 0, after = 0;
    for (std::size_t k = 0; k < msgs.size(); ++k)
        if (is_ping(msgs[k]))
            ++(k < last ? before : after);
    EXPECT_GE(before, 3) << run.out_file("notify.txt");
    EXPECT_LE(after, 3) << "the board has been silent for 8 s\n" << run.out_file("notify.txt");
}

// A full disk: the status line ends in WRITE ERROR and no keep-alive follows
// it, though frames keep coming.
TEST(notify_e2e, write_error_stops_the_keep_alives)
{
    e2e::sim_run run;
    ASSERT_EQ(run.run({"--watchdog", "4", "--start", START, "--frames", "250", "--data-size", "48k",
                       "--grace", "2"}),
              0)
        << run.launcher_stderr();
    EXPECT_EQ(run.syslog_has(LOG_INFO, "REC: HIGH file write error") ||
                  run.syslog_has(LOG_INFO, "REC: 1sec file write error"),
              true);
    const auto msgs = run.notify();
    expect_status_format(msgs);
    EXPECT_EQ(statuses(msgs),
              (std::vector<std::string>{"WAIT TIME FIX", "REC INIT", "RECORDING", "WRITE ERROR"}))
        << run.out_file("notify.txt");
    std::size_t error = msgs.size();
    for (std::size_t k = 0; k < msgs.size() && error == msgs.size(); ++k)
        if (msgs[k].text.rfind("STATUS=WRITE ERROR", 0) == 0)
            error = k;
    ASSERT_LT(error, msgs.size());
    int before = 0, after = 0;
    for (std::size_t k = 0; k < msgs.size(); ++k)
        if (is_ping(msgs[k]))
            ++(k < error ? before : after);
    EXPECT_GE(before, 1);
    EXPECT_EQ(after, 0) << run.out_file("notify.txt");
    // Frames went on arriving for seconds after the error.
    EXPECT_GT(msgs.back().time - msgs[error].time, 3.0) << run.out_file("notify.txt");
}

// Records a reader lost to the ring's writer, summed over the log's lines.
long long lost_logged(const e2e::sim_run &run, const std::string &reader)
{
    static const std::regex line(
        "^ad_ring_take_([a-z]+)\\(\\): ([0-9]+) records lost, the ([a-z]+) "
        "reader was overtaken$");
    long long n = 0;
    for (const auto &l : run.syslog()) {
        std::smatch m;
        if (std::regex_match(l.text, m, line) && m[1] == reader && m[3] == reader)
            n += std::stoll(m[2]);
    }
    return n;
}

// The month directory takes 3 seconds to make; at 200 frames a second the
// ring cannot hold what arrives meanwhile. The status line counts the
// records lost as the log reports them, the larger count of the two readers.
TEST(notify_e2e, ring_losses_show_in_the_status_line)
{
    e2e::sim_run run;
    ASSERT_EQ(run.run({"--start", START, "--rate", "200", "--frames", "1200", "--grace", "2"}), 0)
        << run.launcher_stderr();
    const long long sec = lost_logged(run, "sec");
    const long long high = lost_logged(run, "high");
    ASSERT_GT(std::max(sec, high), 0) << "the stall outlasted the ring";
    const auto msgs = run.notify();
    expect_status_format(msgs);
    std::string last;
    for (const auto &m : msgs)
        if (is_status(m))
            last = m.text;
    long long written = -1, lost = -1;
    const std::size_t at = last.rfind(", ");
    ASSERT_NE(last.rfind(", ", at - 1), std::string::npos) << last;
    ASSERT_EQ(std::sscanf(last.c_str() + last.rfind(", ", at - 1), ", %lld written, %lld lost",
                          &written, &lost),
              2)
        << last;
    EXPECT_EQ(lost, std::max(sec, high)) << run.out_file("notify.txt");
    EXPECT_GT(written, 0);
}

// A small card of its own (a tmpfs in this test's mount namespace) over the
// run's data folder, taken away again before the folder is removed.
class card
{
  public:
    card(const std::string &dir, const char *size) : dir_(dir)
    {
        ok_ = unshare(CLONE_NEWNS) == 0 &&
              mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
              mount("tarvik-card", dir.c_str(), "tmpfs", 0,
                    (std::string("mode=0755,size=") + size).c_str()) == 0;
    }
    ~card()
    {
        if (ok_)
            umount2(dir_.c_str(), MNT_DETACH);
    }
    card(const card &) = delete;
    card &operator=(const card &) = delete;
    bool ok() const
    {
        return ok_;
    }

  private:
    std::string dir_;
    bool ok_ = false;
};

// A file of an earlier day, last written at mtime (seconds since 1970).
void fill(const std::string &path, std::size_t bytes, std::int64_t mtime)
{
    std::ofstream(path, std::ios::binary) << std::string(bytes, '\0');
    const timespec ts[2] = {{static_cast<time_t>(mtime), 0}, {static_cast<time_t>(mtime), 0}};
    utimensat(AT_FDCWD, path.c_str(), ts, 0);
}

// Runs a program to its end; its exit status, standard output into out.
int run_program(const std::vector<std::string> &args, const std::string &out)
{
    std::vector<char *> argv;
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What the watchdog and the prune timer do for a full card, without the
// service manager: the recorder stops on the full card and its keep-alives
// with it; prune removes the oldest day; the daemon started again records
// and is healthy.
TEST(notify_e2e, a_full_card_made_free_by_prune_records_again)
{
    const std::string tools =
        (std::filesystem::path(e2e::daemon_path()).parent_path().parent_path() /
         "tools/tarvik-data")
            .string();
    if (access(tools.c_str(), X_OK) != 0)
        GTEST_SKIP() << "tarvik-data is not built here (the data tools need libmseed)";
    e2e::sim_run run;
    const card c(run.data_dir(), "512k");
    ASSERT_TRUE(c.ok()) << "a tmpfs over " << run.data_dir() << ": " << std::strerror(errno);
    // Two older days take most of the card.
    ASSERT_EQ(mkdir((run.data_dir() + "/2026").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((run.data_dir() + "/2026/01").c_str(), 0755), 0);
    const std::string month = run.data_dir() + "/2026/01/";
    fill(month + "20260101.sec", 20 * 1024, e2e::utc(2026, 1, 1, 23, 59, 59));
    fill(month + "2026010100.high", 180 * 1024, e2e::utc(2026, 1, 1, 0, 59, 59));
    fill(month + "20260102.sec", 20 * 1024, e2e::utc(2026, 1, 2, 23, 59, 59));
    fill(month + "2026010200.high", 130 * 1024, e2e::utc(2026, 1, 2, 0, 59, 59));

    ASSERT_EQ(run.run({"--watchdog", "4", "--start", "2026-01-03 00:00:00", "--frames", "400",
                       "--grace", "2"}),
              0)
        << run.launcher_stderr();
    EXPECT_TRUE(run.syslog_has(LOG_INFO, "REC: HIGH file write error") ||
                run.syslog_has(LOG_INFO, "REC: 1sec file write error"));
    auto msgs = run.notify();
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(statuses(msgs).back(), "WRITE ERROR") << run.out_file("notify.txt");
    EXPECT_NE(msgs.back().text, "WATCHDOG=1");

    const std::string pruned = run.dir() + "/prune.txt";
    EXPECT_EQ(run_program({tools, "prune", "--min-free", "10%", run.data_dir()}, pruned), 0);
    EXPECT_FALSE(std::filesystem::exists(month + "2026010100.high")) << "the oldest day goes";
    EXPECT_TRUE(std::filesystem::exists(month + "20260103.sec")) << "the newest day stays";

    const auto before = std::filesystem::file_size(month + "20260103.sec");
    ASSERT_EQ(run.run({"--watchdog", "4", "--start", "2026-01-03 01:00:00", "--frames", "100",
                       "--grace", "3"}),
              0)
        << run.launcher_stderr();
    EXPECT_FALSE(run.syslog_has(LOG_INFO, "REC: HIGH file write error"));
    EXPECT_FALSE(run.syslog_has(LOG_INFO, "REC: 1sec file write error"));
    msgs = run.notify();
    EXPECT_EQ(statuses(msgs).back(), "RECORDING") << run.out_file("notify.txt");
    int pings = 0;
    for (const auto &m : msgs)
        pings += is_ping(m) ? 1 : 0;
    EXPECT_GE(pings, 2) << run.out_file("notify.txt");
    EXPECT_GT(std::filesystem::file_size(month + "20260103.sec"), before);
    EXPECT_GT(std::filesystem::file_size(month + "2026010301.high"), 0u);
}

TEST(notify_e2e, failed_start_up_is_never_ready)
{
    e2e::sim_run run;
    ASSERT_EQ(run.run({"--no-adc", "--watchdog", "4", "--seconds", "10"}), 0)
        << run.launcher_stderr();
    EXPECT_NE(run.stderr_text().find("spi_open() ERROR!"), std::string::npos);
    EXPECT_TRUE(run.notify().empty()) << run.out_file("notify.txt");
}

TEST(notify_e2e, no_keep_alives_without_a_watchdog)
{
    e2e::sim_run run;
    ASSERT_EQ(run.run({"--start", START, "--frames", "30", "--grace", "2"}), 0)
        << run.launcher_stderr();
    const auto msgs = run.notify();
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs[0].text, "READY=1");
    int status = 0, pings = 0;
    for (const auto &m : msgs) {
        status += is_status(m) ? 1 : 0;
        pings += is_ping(m) ? 1 : 0;
    }
    EXPECT_GE(status, 1);
    EXPECT_EQ(pings, 0) << run.out_file("notify.txt");
}

} // namespace
