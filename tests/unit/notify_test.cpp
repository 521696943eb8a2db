// Service notification: the messages a test-local datagram socket receives
// for given steps, clock readings and recorder counts.
#include "notify.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sts.h"
#include "syslog_capture.h"

namespace
{

std::vector<syslog_capture::line_t> &logged = syslog_capture::lines; // one thread logs here

constexpr std::int64_t S = 1000000; // one second in microseconds

const char *const WAIT = "WAIT TIME FIX";
const char *const INIT = "REC INIT     ";
const char *const REC = "RECORDING    ";
const char *const ERR = "WRITE ERROR  ";

// A datagram socket standing in for systemd's, named by an abstract name or
// a path in a scratch folder. NOTIFY_SOCKET names it only when told to.
class receiver
{
  public:
    explicit receiver(bool abstract)
    {
        static int seq = 0;
        if (abstract) {
            name_ = "@tarvik-notify-test-" + std::to_string(getpid()) + "-" + std::to_string(++seq);
        } else {
            char tmpl[] = "/tmp/tarvik-notify-test.XXXXXX";
            dir_ = mkdtemp(tmpl);
            name_ = dir_ + "/notify";
        }
        open();
    }
    ~receiver()
    {
        shut();
        if (!dir_.empty())
            rmdir(dir_.c_str());
        unsetenv("NOTIFY_SOCKET");
        unsetenv("WATCHDOG_USEC");
        unsetenv("WATCHDOG_PID");
    }
    receiver(const receiver &) = delete;
    receiver &operator=(const receiver &) = delete;

    void open()
    {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::memcpy(a.sun_path, name_.data(), name_.size());
        socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size() + 1);
        if (name_[0] == '@') {
            a.sun_path[0] = '\0';
            --len;
        }
        if (bind(fd_, reinterpret_cast<const sockaddr *>(&a), len) != 0)
            ADD_FAILURE() << "bind " << name_ << ": " << std::strerror(errno);
    }
    void shut()
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
        if (!dir_.empty())
            unlink(name_.c_str());
    }
    void announce() const
    {
        setenv("NOTIFY_SOCKET", name_.c_str(), 1);
    }
    // Every datagram waiting, in order.
    std::vector<std::string> take() const
    {
        std::vector<std::string> out;
        std::array<char, 512> buf{};
        for (;;) {
            const ssize_t n = recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
            if (n < 0)
                return out;
            out.emplace_back(buf.data(), static_cast<std::size_t>(n));
        }
    }

  private:
    std::string name_;
    std::string dir_;
    int fd_ = -1;
};

ad_data_t record(int year, int month, int day, int hour, int minute, int second)
{
    ad_data_t r{};
    r.year = year;
    r.month = static_cast<std::uint8_t>(month);
    r.day = static_cast<std::uint8_t>(day);
    r.hour = static_cast<std::uint8_t>(hour);
    r.minute = static_cast<std::uint8_t>(minute);
    r.second = static_cast<std::uint8_t>(second);
    return r;
}

// Nothing written, nothing lost.
constexpr notify_counts_t NONE{};

TEST(notify, without_notify_socket_nothing_is_sent)
{
    receiver r(true);
    unsetenv("NOTIFY_SOCKET");
    setenv("WATCHDOG_USEC", "4000000", 1);
    ASSERT_EQ(notify_init(), 0);
    EXPECT_EQ(notify_watchdog_usec_get(), 0);
    notify_ready();
    const ad_data_t rec = record(2026, 12, 22, 4, 53, 23);
    for (std::int64_t t = 0; t < 10 * S; t += S / 10) {
        notify_frame_set(&rec);
        notify_step_at(t, STS_RECORDING, REC, NONE);
        notify_step(NONE);
    }
    EXPECT_TRUE(r.take().empty());
}

// Both kinds of address systemd hands out: READY=1 comes first and once.
TEST(notify, ready_once_on_either_kind_of_socket)
{
    for (const bool abstract : {true, false}) {
        receiver r(abstract);
        r.announce();
        ASSERT_EQ(notify_init(), 0);
        notify_ready();
        notify_step_at(0, STS_WAIT_TIME_FIX, WAIT, NONE);
        notify_step_at(S, STS_WAIT_TIME_FIX, WAIT, NONE);
        const auto got = r.take();
        ASSERT_GE(got.size(), 2u) << (abstract ? "abstract" : "path");
        EXPECT_EQ(got[0], "READY=1");
        EXPECT_EQ(got[1], "STATUS=WAIT TIME FIX, no frame yet, 0 written, 0 lost");
        EXPECT_EQ(got.size(), 2u) << "nothing changed after the first line";
    }
}

TEST(notify, status_line_contents)
{
    struct Case {
        const char *what;
        int status;
        const char *label;
        bool frame;
        ad_data_t rec;
        std::uint64_t sec_written, high_written, sec_lost, high_lost;
        const char *line;
    };
    const Case cases[] = {
        {"before the first frame",
         STS_WAIT_TIME_FIX,
         WAIT,
         false,
         {},
         0,
         0,
         0,
         0,
         "STATUS=WAIT TIME FIX, no frame yet, 0 written, 0 lost"},
        {"the board's time while waiting for it to be valid", STS_WAIT_TIME_FIX, WAIT, true,
         record(2000, 1, 1, 0, 0, 5), 0, 0, 0, 0,
         "STATUS=WAIT TIME FIX 2000-01-01 00:00:05, 0 written, 0 lost"},
        {"padding of the label dropped", STS_REC_INIT, INIT, true, record(2026, 12, 22, 4, 53, 23),
         0, 0, 0, 0, "STATUS=REC INIT 2026-12-22 04:53:23, 0 written, 0 lost"},
        {"written: records in both files, the sec file lagging", STS_RECORDING, REC, true,
         record(2026, 12, 22, 4, 53, 23), 5400, 5450, 0, 0,
         "STATUS=RECORDING 2026-12-22 04:53:23, 5400 written, 0 lost"},
        {"written: the high file lagging", STS_RECORDING, REC, true,
         record(2026, 12, 22, 4, 53, 23), 70, 61, 0, 0,
         "STATUS=RECORDING 2026-12-22 04:53:23, 61 written, 0 lost"},
        {"lost: the larger of the two readers' counts", STS_WRITE_ERROR, ERR, true,
         record(2024, 5, 31, 23, 59, 59), 120, 130, 59, 9,
         "STATUS=WRITE ERROR 2024-05-31 23:59:59, 120 written, 59 lost"},
        {"unknown status, the widest fields", 2, "UNKNOWN      ", true,
         record(32767, 255, 255, 255, 255, 255), 0, 0, 0, 0,
         "STATUS=UNKNOWN 32767-255-255 255:255:255, 0 written, 0 lost"},
        {"a year before 0 as the board sent it", STS_WAIT_TIME_FIX, WAIT, true,
         record(-1, 1, 2, 3, 4, 5), 0, 0, 0, 0,
         "STATUS=WAIT TIME FIX -001-01-02 03:04:05, 0 written, 0 lost"},
    };
    for (const auto &c : cases) {
        receiver r(true);
        r.announce();
        ASSERT_EQ(notify_init(), 0);
        if (c.frame)
            notify_frame_set(&c.rec);
        const notify_counts_t counts{.written_sec = c.sec_written,
                                     .written_high = c.high_written,
                                     .lost_sec = c.sec_lost,
                                     .lost_high = c.high_lost};
        notify_step_at(0, c.status, c.label, counts);
        EXPECT_EQ(r.take(), std::vector<std::string>{c.line}) << c.what;
    }
}

// One line a second at most; a change inside the second goes out when the
// second is over, with what is newest by then; no change, no line.
TEST(notify, status_at_most_once_a_second)
{
    receiver r(true);
    r.announce();
    ASSERT_EQ(notify_init(), 0);
    struct Step {
        std::int64_t t;
        int second;       // board second of a frame arriving before the step, or -1
        const char *line; // what goes out at this step, or nullptr
    };
    const Step steps[] = {
        {0, 0, "STATUS=RECORDING 2026-12-22 04:53:00, 0 written, 0 lost"},
        {S / 2, 1, nullptr},
        {S - 1, 2, nullptr},
        {S, -1, "STATUS=RECORDING 2026-12-22 04:53:02, 0 written, 0 lost"},
        {S + S / 2, -1, nullptr},
        {3 * S, -1, nullptr},
        {3 * S + 10, 3, "STATUS=RECORDING 2026-12-22 04:53:03, 0 written, 0 lost"},
        {3 * S + 20, 4, nullptr},
        {4 * S + 9, -1, nullptr},
        {4 * S + 10, -1, "STATUS=RECORDING 2026-12-22 04:53:04, 0 written, 0 lost"},
    };
    for (const auto &s : steps) {
        if (s.second >= 0) {
            const ad_data_t rec = record(2026, 12, 22, 4, 53, s.second);
            notify_frame_set(&rec);
        }
        notify_step_at(s.t, STS_RECORDING, REC, NONE);
        const auto got = r.take();
        if (s.line == nullptr)
            EXPECT_TRUE(got.empty()) << "at " << s.t << " us: " << (got.empty() ? "" : got[0]);
        else
            EXPECT_EQ(got, std::vector<std::string>{s.line}) << "at " << s.t << " us";
    }
}

// REC INIT lasts one recorder step: it is reported all the same, a second
// after the line before it, and every status after it in turn.
TEST(notify, every_status_passed_through_is_reported_in_order)
{
    receiver r(true);
    r.announce();
    ASSERT_EQ(notify_init(), 0);
    const ad_data_t rec = record(2026, 12, 22, 4, 53, 23);
    notify_frame_set(&rec);
    notify_step_at(0, STS_WAIT_TIME_FIX, WAIT, NONE);
    EXPECT_EQ(r.take(), std::vector<std::string>{
                            "STATUS=WAIT TIME FIX 2026-12-22 04:53:23, 0 written, 0 lost"});
    notify_step_at(10000, STS_REC_INIT, INIT, NONE);
    notify_step_at(20000, STS_RECORDING, REC, NONE);
    for (std::int64_t t = 30000; t < S / 2; t += 10000)
        notify_step_at(t, STS_RECORDING, REC, NONE);
    notify_step_at(S / 2, STS_WRITE_ERROR, ERR, NONE);
    std::vector<std::string> labels;
    for (std::int64_t t = S / 2; t < 6 * S; t += 10000) {
        notify_step_at(t, STS_WRITE_ERROR, ERR, NONE);
        for (const auto &m : r.take())
            labels.push_back(m);
    }
    EXPECT_EQ(labels, (std::vector<std::string>{
                          "STATUS=REC INIT 2026-12-22 04:53:23, 0 written, 0 lost",
                          "STATUS=RECORDING 2026-12-22 04:53:23, 0 written, 0 lost",
                          "STATUS=WRITE ERROR 2026-12-22 04:53:23, 0 written, 0 lost",
                      }));
}

// The health rule: a frame within the last half period and no WRITE ERROR.
// Period 4 s: keep-alives at most every second, none once the newest frame
// is 2 s old.
TEST(notify, watchdog_only_while_healthy)
{
    struct Case {
        const char *what;
        std::int64_t frame_age; // of the newest frame at the step, -1: none yet
        int status;
        bool ping;
    };
    const Case cases[] = {
        {"frame just now", 0, STS_RECORDING, true},
        {"frame 1.99 s ago", 2 * S - 10000, STS_RECORDING, true},
        {"frame 2 s ago: half the period", 2 * S, STS_RECORDING, false},
        {"frame 10 s ago", 10 * S, STS_RECORDING, false},
        {"no frame ever", -1, STS_RECORDING, false},
        {"waiting for valid time, frames arriving", 0, STS_WAIT_TIME_FIX, true},
        {"REC INIT, frames arriving", 0, STS_REC_INIT, true},
        {"WRITE ERROR, frames arriving", 0, STS_WRITE_ERROR, false},
    };
    const ad_data_t rec = record(2026, 12, 22, 4, 53, 23);
    for (const auto &c : cases) {
        receiver r(true);
        r.announce();
        setenv("WATCHDOG_USEC", "4000000", 1);
        ASSERT_EQ(notify_init(), 0);
        ASSERT_EQ(notify_watchdog_usec_get(), 4 * S);
        const std::int64_t t0 = 100 * S;
        if (c.frame_age >= 0) {
            // Seen by a step that sends no keep-alive of its own.
            notify_frame_set(&rec);
            notify_step_at(t0 - c.frame_age, STS_WRITE_ERROR, ERR, NONE);
        }
        static_cast<void>(r.take());
        notify_step_at(t0, c.status, REC, NONE);
        int pings = 0;
        for (const auto &m : r.take())
            pings += m == "WATCHDOG=1" ? 1 : 0;
        EXPECT_EQ(pings, c.ping ? 1 : 0) << c.what;
    }
}

// A board that sends for 10 s and then falls silent, with a recorder
// stepping every 10 ms: keep-alives once a second while frames come, the
// last less than half a period after the last frame, then none.
TEST(notify, watchdog_cadence_and_silence)
{
    receiver r(false);
    r.announce();
    setenv("WATCHDOG_USEC", "4000000", 1);
    setenv("WATCHDOG_PID", std::to_string(getpid()).c_str(), 1);
    ASSERT_EQ(notify_init(), 0);
    std::vector<std::int64_t> pings;
    for (std::int64_t t = 0; t < 30 * S; t += 10000) {
        if (t % S == 0 && t <= 10 * S) {
            const ad_data_t rec = record(2026, 12, 22, 4, 53, static_cast<int>(t / S));
            notify_frame_set(&rec);
        }
        notify_step_at(t, STS_RECORDING, REC, NONE);
        for (const auto &m : r.take())
            if (m == "WATCHDOG=1")
                pings.push_back(t);
    }
    std::vector<std::int64_t> want;
    for (std::int64_t t = 0; t <= 11 * S; t += S)
        want.push_back(t);
    EXPECT_EQ(pings, want);
}

TEST(notify, watchdog_settings)
{
    struct Case {
        const char *usec; // nullptr: unset
        const char *pid;  // nullptr: unset; "self": this process
        int rc;
        std::int64_t period;
    };
    const std::string self = std::to_string(getpid());
    const std::string other = std::to_string(getpid() + 1);
    const Case cases[] = {
        {nullptr, nullptr, 0, 0},   {"4000000", nullptr, 0, 4 * S}, {"30000000", "self", 0, 30 * S},
        {"4000000", "other", 0, 0}, // meant for another process
        {"0", nullptr, -1, 0},      {"-5", nullptr, -1, 0},         {"4s", nullptr, -1, 0},
        {"", nullptr, -1, 0},       {"4000000", "x", -1, 0},
    };
    for (const auto &c : cases) {
        receiver r(true);
        r.announce();
        if (c.usec != nullptr)
            setenv("WATCHDOG_USEC", c.usec, 1);
        if (c.pid != nullptr) {
            const std::string pid = std::strcmp(c.pid, "self") == 0    ? self
                                    : std::strcmp(c.pid, "other") == 0 ? other
                                                                       : std::string(c.pid);
            setenv("WATCHDOG_PID", pid.c_str(), 1);
        }
        const std::string what = std::string("WATCHDOG_USEC=") + (c.usec ? c.usec : "(unset)") +
                                 " WATCHDOG_PID=" + (c.pid ? c.pid : "(unset)");
        EXPECT_EQ(notify_init(), c.rc) << what;
        EXPECT_EQ(notify_watchdog_usec_get(), c.period) << what;
        const ad_data_t rec = record(2026, 12, 22, 4, 53, 23);
        notify_frame_set(&rec);
        notify_step_at(0, STS_RECORDING, REC, NONE);
        const auto got = r.take();
        ASSERT_FALSE(got.empty()) << what << ": the status line goes out in any case";
        EXPECT_EQ(got.back() == "WATCHDOG=1", c.period > 0) << what;
    }
}

TEST(notify, unusable_socket_names_are_refused)
{
    const std::string too_long = "/" + std::string(200, 'x');
    for (const char *name : {"", "@", "/", "relative/path", "vsock:2:1234", too_long.c_str()}) {
        setenv("NOTIFY_SOCKET", name, 1);
        EXPECT_EQ(notify_init(), -1) << name;
        notify_ready();
        notify_step_at(0, STS_RECORDING, REC, NONE); // nothing to send to: must not fail
    }
    unsetenv("NOTIFY_SOCKET");
}

// A receiver that is not there yet (systemd re-executing itself): READY=1
// and the status line go out at the first step once it is back.
TEST(notify, messages_refused_are_sent_later)
{
    receiver r(false);
    r.announce();
    ASSERT_EQ(notify_init(), 0);
    r.shut();
    notify_ready();
    notify_step_at(0, STS_WAIT_TIME_FIX, WAIT, NONE);
    notify_step_at(2 * S, STS_WAIT_TIME_FIX, WAIT, NONE);
    r.open();
    notify_step_at(3 * S, STS_WAIT_TIME_FIX, WAIT, NONE);
    EXPECT_EQ(r.take(), (std::vector<std::string>{
                            "READY=1", "STATUS=WAIT TIME FIX, no frame yet, 0 written, 0 lost"}));
}

// A failing send is logged once, naming the sender, until a send succeeds.
TEST(notify, a_failing_send_is_logged_once_until_one_succeeds)
{
    receiver r(false);
    r.announce();
    ASSERT_EQ(notify_init(), 0);
    r.shut();
    logged.clear();
    const std::pair<int, std::string> failed{
        LOG_ERR, std::string("notify_send(): sendto() ERROR. ") + std::strerror(ENOENT)};
    notify_ready();
    notify_step_at(0, STS_WAIT_TIME_FIX, WAIT, NONE);
    notify_step_at(2 * S, STS_REC_INIT, INIT, NONE);
    EXPECT_EQ(logged, (std::vector<std::pair<int, std::string>>{failed}));
    r.open();
    notify_step_at(4 * S, STS_REC_INIT, INIT, NONE);
    EXPECT_FALSE(r.take().empty());
    r.shut();
    notify_step_at(6 * S, STS_RECORDING, REC, NONE);
    EXPECT_EQ(logged, (std::vector<std::pair<int, std::string>>{failed, failed}));
}

// The receive thread publishes frames while the recorder's thread steps: no
// data race (thread sanitizer), and the last step shows the last frame and
// the counts it is given.
TEST(notify, frames_from_the_receive_thread)
{
    receiver r(true);
    r.announce();
    ASSERT_EQ(notify_init(), 0);
    constexpr int N = 20000;
    std::atomic<bool> go{false};
    std::thread rcv([&] {
        while (!go.load())
            std::this_thread::yield();
        for (int k = 1; k <= N; ++k) {
            const ad_data_t rec = record(2026, 12, 22, 4, k / 60 % 60, k % 60);
            notify_frame_set(&rec);
        }
    });
    go.store(true);
    std::int64_t t = 0;
    for (int k = 0; k < 2000; ++k, t += S)
        notify_step_at(t, STS_RECORDING, REC, NONE);
    rcv.join();
    static_cast<void>(r.take());
    notify_step_at(t + S, STS_RECORDING, REC,
                   {.written_sec = N, .written_high = N + 7, .lost_sec = 0, .lost_high = 3});
    char want[96];
    std::snprintf(want, sizeof want, "STATUS=RECORDING 2026-12-22 04:%02d:%02d, %d written, 3 lost",
                  N / 60 % 60, N % 60, N);
    EXPECT_EQ(r.take(), std::vector<std::string>{want});
}

} // namespace
