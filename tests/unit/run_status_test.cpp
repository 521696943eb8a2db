// The recorder's status file: its lines for given figures, when it is
// replaced, and a daemon without the run directory.
#include "run_status.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "notify.h"
#include "sts.h"
#include "syslog_capture.h"

namespace
{

constexpr std::int64_t S = 1000000; // one second in microseconds

const char *const REC = "RECORDING    ";

// A scratch run directory, removed with what is in it.
struct run_dir_t {
    std::string path;
    run_dir_t()
    {
        char tmpl[] = "/tmp/tarvik-run-status.XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~run_dir_t()
    {
        unlink((path + "/status").c_str());
        unlink((path + "/status.new").c_str());
        rmdir(path.c_str());
    }
    std::string read() const
    {
        std::ifstream in(path + "/status");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    ino_t inode() const
    {
        struct stat st {
        };
        return stat((path + "/status").c_str(), &st) == 0 ? st.st_ino : 0;
    }
};

ad_data_t record(int second, std::uint8_t flags)
{
    ad_data_t r{};
    r.year = 2026;
    r.month = 12;
    r.day = 22;
    r.hour = 4;
    r.minute = 53;
    r.second = static_cast<std::uint8_t>(second);
    r.flags = flags;
    return r;
}

std::string version_line()
{
    return std::string("version=") + TARVIK_VERSION + "\n";
}

// The lines for a table of figures: each one names what it shows.
TEST(run_status, lines_for_the_figures)
{
    struct case_t {
        const char *what;
        int status;
        const char *label;
        notify_counts_t counts;
        int frames; // records published, the newest at second frames-1
        std::uint8_t flags;
        int bad;          // of which failed their check value
        std::string want; // every line but started= and version=
    };
    const case_t cases[] = {
        {"before the first frame",
         STS_WAIT_TIME_FIX,
         "WAIT TIME FIX",
         {},
         0,
         0x07,
         0,
         "status=WAIT TIME FIX, no frame yet, 0 written, 0 lost\nstate=WAIT TIME FIX\n"
         "state_code=1\nwritten_sec=0\nwritten_high=0\nlost_sec=0\nlost_high=0\nframes=0\n"
         "newest=\nnewest_valid=0\nmismatches=0\n"},
        {"waiting on a board time not valid",
         STS_WAIT_TIME_FIX,
         "WAIT TIME FIX",
         {},
         3,
         0x03,
         0,
         "status=WAIT TIME FIX 2026-12-22 04:53:02, 0 written, 0 lost\nstate=WAIT TIME FIX\n"
         "state_code=1\nwritten_sec=0\nwritten_high=0\nlost_sec=0\nlost_high=0\nframes=3\n"
         "newest=2026-12-22 04:53:02\nnewest_valid=0\nmismatches=0\n"},
        {"recording, counts per kind, a mismatch",
         STS_RECORDING,
         REC,
         {120, 130, 4, 9},
         59,
         0x07,
         1,
         "status=RECORDING 2026-12-22 04:53:58, 120 written, 9 lost\nstate=RECORDING\n"
         "state_code=4\nwritten_sec=120\nwritten_high=130\nlost_sec=4\nlost_high=9\nframes=59\n"
         "newest=2026-12-22 04:53:58\nnewest_valid=1\nmismatches=1\n"},
        {"write error",
         STS_WRITE_ERROR,
         "WRITE ERROR  ",
         {60, 70, 0, 0},
         10,
         0x07,
         0,
         "status=WRITE ERROR 2026-12-22 04:53:09, 60 written, 0 lost\nstate=WRITE ERROR\n"
         "state_code=6\nwritten_sec=60\nwritten_high=70\nlost_sec=0\nlost_high=0\nframes=10\n"
         "newest=2026-12-22 04:53:09\nnewest_valid=1\nmismatches=0\n"},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.what);
        unsetenv("NOTIFY_SOCKET");
        ASSERT_EQ(notify_init(), 0);
        run_dir_t dir;
        ASSERT_EQ(run_status_init(dir.path.c_str()), 0);
        for (int i = 0; i < c.frames; ++i) {
            const ad_data_t rec = record(i, c.flags);
            notify_frame_set(&rec, i >= c.bad);
        }
        run_status_step_at(0, c.status, c.label, c.counts);
        const std::string text = dir.read();
        const std::size_t started = text.find("started=");
        ASSERT_NE(started, std::string::npos) << text;
        EXPECT_EQ(text.substr(0, started), c.want);
        const std::size_t eol = text.find('\n', started);
        EXPECT_EQ(text.substr(eol + 1), version_line());
        const long long at = std::stoll(text.substr(started + 8));
        EXPECT_LE(at, static_cast<long long>(time(nullptr)));
        EXPECT_GT(at, static_cast<long long>(time(nullptr)) - 60);
    }
}

// At most once a second and only on a change, each time a new file renamed
// over the old one, nothing left beside it.
TEST(run_status, replaced_once_a_second_on_change)
{
    unsetenv("NOTIFY_SOCKET");
    ASSERT_EQ(notify_init(), 0);
    run_dir_t dir;
    ASSERT_EQ(run_status_init(dir.path.c_str()), 0);
    ad_data_t rec = record(0, 0x07);
    notify_frame_set(&rec);
    notify_counts_t counts{};
    run_status_step_at(0, STS_RECORDING, REC, counts);
    const ino_t first = dir.inode();
    ASSERT_NE(first, 0u);
    EXPECT_NE(dir.read().find("frames=1\n"), std::string::npos);

    // A new frame within the second: not looked at yet.
    rec = record(1, 0x07);
    notify_frame_set(&rec);
    run_status_step_at(S / 2, STS_RECORDING, REC, counts);
    EXPECT_EQ(dir.inode(), first);
    EXPECT_NE(dir.read().find("frames=1\n"), std::string::npos);

    // A second on: the new figures, in a new file.
    run_status_step_at(S, STS_RECORDING, REC, counts);
    const ino_t second = dir.inode();
    EXPECT_NE(second, first);
    EXPECT_NE(dir.read().find("frames=2\nnewest=2026-12-22 04:53:01\n"), std::string::npos);

    // Nothing changed: the file stays as it is.
    run_status_step_at(3 * S, STS_RECORDING, REC, counts);
    EXPECT_EQ(dir.inode(), second);

    // A status change is written at the next look.
    run_status_step_at(4 * S, STS_WRITE_ERROR, "WRITE ERROR  ", counts);
    EXPECT_NE(dir.inode(), second);
    EXPECT_NE(dir.read().find("state=WRITE ERROR\nstate_code=6\n"), std::string::npos);
    EXPECT_NE(access((dir.path + "/status.new").c_str(), F_OK), 0);

    // The stop writes at once, whenever the last look was: the daemon is
    // gone, with its last figures.
    counts.written_high = 70;
    sts_set(STS_WRITE_ERROR);
    run_status_stop(counts);
    const std::string last = dir.read();
    EXPECT_NE(last.find("status=STOPPED 2026-12-22 04:53:01, "), std::string::npos) << last;
    EXPECT_NE(last.find("\nstate=STOPPED\nstate_code=0\nlast_state=WRITE ERROR\n"),
              std::string::npos)
        << last;
    EXPECT_NE(last.find("\nwritten_high=70\n"), std::string::npos) << last;
}

// No run directory: one line in the log, and no step writes anything.
TEST(run_status, without_the_directory_once_in_the_log)
{
    syslog_capture::take();
    unsetenv("NOTIFY_SOCKET");
    ASSERT_EQ(notify_init(), 0);
    run_dir_t dir;
    const std::string missing = dir.path + "/run";
    EXPECT_EQ(run_status_init(missing.c_str()), -1);
    const ad_data_t rec = record(0, 0x07);
    for (std::int64_t t = 0; t < 5 * S; t += S / 2) {
        notify_frame_set(&rec);
        run_status_step_at(t, STS_RECORDING, REC, {});
    }
    run_status_stop({});
    const auto lines = syslog_capture::take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, LOG_INFO);
    EXPECT_EQ(lines[0].second, "run_status_init(): no status file, " + missing +
                                   " not usable. No such file or directory");
    EXPECT_NE(access(missing.c_str(), F_OK), 0);
}

// A directory that goes away while running: one error line until a write
// succeeds again.
TEST(run_status, a_failing_write_is_logged_once)
{
    syslog_capture::take();
    unsetenv("NOTIFY_SOCKET");
    ASSERT_EQ(notify_init(), 0);
    run_dir_t dir;
    const std::string sub = dir.path + "/run";
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    ASSERT_EQ(run_status_init(sub.c_str()), 0);
    ASSERT_EQ(rmdir(sub.c_str()), 0);
    for (int i = 0; i < 4; ++i) {
        const ad_data_t rec = record(i, 0x07);
        notify_frame_set(&rec);
        run_status_step_at(i * S, STS_RECORDING, REC, {});
    }
    auto lines = syslog_capture::take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, LOG_ERR);
    EXPECT_EQ(lines[0].second.rfind("run_status_step(): open() " + sub + "/status ERROR. ", 0), 0u)
        << lines[0].second;
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    const ad_data_t rec = record(9, 0x07);
    notify_frame_set(&rec);
    run_status_step_at(9 * S, STS_RECORDING, REC, {});
    EXPECT_TRUE(syslog_capture::take().empty());
    unlink((sub + "/status").c_str());
    rmdir(sub.c_str());
}

} // namespace
