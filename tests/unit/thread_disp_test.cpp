// The display thread: what it shows for each new record, and when it sets
// the system clock. The real thread runs against the fake bus device and a
// model of the LCD; its 100 ms poll is turned into a step the test gives.
//
// The machine's clock is never at risk: clock_settime is taken by this
// program, and before any case runs the process gives up the capability to
// set the clock and checks that a real attempt is refused.
#include "thread_disp.h"

#include <gtest/gtest.h>

#include <linux/capability.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ad_record.h"
#include "ad_ring.h"
#include "conf.h"
#include "fake_i2c.h"
#include "lcd.h"

// The simulator's model of the LCD bridge renders the glass.
#include "lcd_model.h"

namespace
{

// ---- the clock: captured here, and refused by the kernel as a second line

struct ClockSet {
    clockid_t id;
    std::int64_t sec;
    long nsec;
};

struct ClockLog {
    std::mutex m;
    std::vector<ClockSet> sets; // every clock setting the program asked for
    bool refuse = false;        // answer -1 / EPERM
};

ClockLog &clock_log()
{
    static ClockLog *c = new ClockLog; // outlives the display thread at exit
    return *c;
}

int clock_take(clockid_t id, std::int64_t sec, long nsec)
{
    ClockLog &c = clock_log();
    const std::lock_guard lock(c.m);
    c.sets.push_back({id, sec, nsec});
    if (c.refuse) {
        errno = EPERM;
        return -1;
    }
    return 0;
}

std::vector<ClockSet> clock_sets()
{
    ClockLog &c = clock_log();
    const std::lock_guard lock(c.m);
    return c.sets;
}

void clock_reset(bool refuse)
{
    ClockLog &c = clock_log();
    const std::lock_guard lock(c.m);
    c.sets.clear();
    c.refuse = refuse;
}

// Without CAP_SYS_TIME in any set (and out of the bounding set), no thread of
// this process can set the clock; prove it with a real, refused attempt.
bool clock_guard_arm()
{
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    prctl(PR_CAPBSET_DROP, CAP_SYS_TIME, 0, 0, 0);
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &hdr, data) != 0) {
        std::perror("capget");
        std::abort();
    }
    const unsigned bit = 1U << (CAP_SYS_TIME % 32);
    auto &d = data[CAP_SYS_TIME / 32];
    d.effective &= ~bit;
    d.permitted &= ~bit;
    d.inheritable &= ~bit;
    if (syscall(SYS_capset, &hdr, data) != 0) {
        std::perror("capset");
        std::abort();
    }
    __user_cap_data_struct check[2]{};
    if (syscall(SYS_capget, &hdr, check) != 0 || (check[CAP_SYS_TIME / 32].effective & bit) != 0) {
        std::fputs("CAP_SYS_TIME is still effective: not running\n", stderr);
        std::abort();
    }
#if defined(__USE_TIME_BITS64) && defined(__TIMESIZE) && __TIMESIZE == 32
    const char *name = "__clock_settime64";
#else
    const char *name = "clock_settime";
#endif
    using settime_fn = int (*)(clockid_t, const struct timespec *);
    const auto real = reinterpret_cast<settime_fn>(dlsym(RTLD_NEXT, name));
    struct timespec now {
    };
    clock_gettime(CLOCK_REALTIME, &now);
    errno = 0;
    if (real == nullptr || real(CLOCK_REALTIME, &now) == 0 || errno != EPERM) {
        std::fputs("the real clock could be set: not running\n", stderr);
        std::abort();
    }
    return true;
}

[[maybe_unused]] const bool clock_guard_armed = clock_guard_arm();

// ---- syslog, captured

struct LogLine {
    int pri;
    std::string text;
};

struct SysLog {
    std::mutex m;
    std::vector<LogLine> lines;
};

SysLog &sys_log()
{
    static SysLog *s = new SysLog;
    return *s;
}

[[gnu::format(printf, 2, 0)]] void log_take(int pri, const char *fmt, va_list ap)
{
    char buf[512];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    SysLog &s = sys_log();
    const std::lock_guard lock(s.m);
    s.lines.push_back({pri, buf});
}

std::vector<LogLine> log_lines()
{
    SysLog &s = sys_log();
    const std::lock_guard lock(s.m);
    return s.lines;
}

void log_reset()
{
    SysLog &s = sys_log();
    const std::lock_guard lock(s.m);
    s.lines.clear();
}

// ---- the poll: the display thread parks in its 100 ms sleep until stepped

constexpr useconds_t POLL_US = 100000;

struct Stepper {
    std::mutex m;
    std::condition_variable cv;
    int entered = 0; // poll sleeps the display thread has entered
    int allowed = 0; // poll sleeps the test has let it leave
};

Stepper &stepper()
{
    static Stepper *s = new Stepper; // the parked thread still waits on it at exit
    return *s;
}

thread_local bool on_disp = false; // set on the display thread only

void *disp_entry(void *)
{
    on_disp = true;
    return thread_disp(nullptr);
}

void poll_park()
{
    Stepper &s = stepper();
    std::unique_lock lock(s.m);
    const int me = ++s.entered;
    s.cv.notify_all();
    s.cv.wait(lock, [&] { return s.allowed >= me; });
}

// Waits until the display thread is parked in a poll sleep.
[[nodiscard]] bool wait_parked()
{
    Stepper &s = stepper();
    std::unique_lock lock(s.m);
    return s.cv.wait_for(lock, std::chrono::seconds(60), [&] { return s.entered > s.allowed; });
}

// One poll of the display thread, from its sleep to its next sleep.
[[nodiscard]] bool step()
{
    Stepper &s = stepper();
    std::unique_lock lock(s.m);
    if (s.entered <= s.allowed)
        return false;
    s.allowed = s.entered;
    s.cv.notify_all();
    return s.cv.wait_for(lock, std::chrono::seconds(60), [&] { return s.entered > s.allowed; });
}

pthread_t start_disp()
{
    pthread_t th{};
    if (pthread_create(&th, nullptr, disp_entry, nullptr) != 0)
        std::abort();
    pthread_detach(th);
    return th;
}

// ---- records and the ring

struct RecFields {
    int year, month, day, hour, minute, second;
    std::uint8_t flags;
    std::uint32_t msec;
};

ad_data_t make_record(const RecFields &r, std::array<std::int32_t, AD_CHNUM> sec = {})
{
    ad_data_t rec{};
    rec.year = r.year;
    rec.month = static_cast<std::uint8_t>(r.month);
    rec.day = static_cast<std::uint8_t>(r.day);
    rec.hour = static_cast<std::uint8_t>(r.hour);
    rec.minute = static_cast<std::uint8_t>(r.minute);
    rec.second = static_cast<std::uint8_t>(r.second);
    rec.flags = r.flags;
    rec.msec = r.msec;
    rec.tm.tm_year = r.year - 1900;
    rec.tm.tm_mon = r.month - 1;
    rec.tm.tm_mday = r.day;
    rec.tm.tm_hour = r.hour;
    rec.tm.tm_min = r.minute;
    rec.tm.tm_sec = r.second;
    rec.freq = AD_SAMPLE;
    for (int i = 0; i < AD_CHNUM; ++i)
        rec.sec_data[i] = sec[static_cast<std::size_t>(i)];
    return rec;
}

// The writer's publishing order: fill the slot, make it latest, advance.
void publish(const ad_data_t &rec)
{
    const int w = ad_ring_write_get();
    *ad_ring_get(w) = rec;
    ad_ring_latest_set(w);
    ad_ring_write_plus();
}

// ---- the glass

std::string hex(const std::vector<std::vector<std::uint8_t>> &ts)
{
    std::string s;
    char buf[8];
    for (const auto &t : ts) {
        for (std::uint8_t b : t) {
            std::snprintf(buf, sizeof buf, "%02X ", b);
            s += buf;
        }
        s += "\n";
    }
    return s;
}

// The screen as the simulator's LCD model shows it after every transfer so
// far (since the start of the program).
struct Glass {
    sim_lcd lcd;
    std::size_t fed = 0;
    std::vector<std::vector<std::uint8_t>> all;

    void feed()
    {
        for (const auto &t : fake_i2c::transfers())
            all.push_back(t);
        fake_i2c::clear_events();
        for (; fed < all.size(); ++fed)
            lcd.transfer(all[fed]);
    }
    std::string row(int r)
    {
        feed();
        return lcd.row(r);
    }
};

Glass &glass()
{
    static Glass *g = new Glass;
    return *g;
}

std::string pad(const std::string &s)
{
    return s + std::string(40 - s.size(), ' ');
}

// What start-up leaves, and what the display thread did before and at its
// start, seen once per process.
struct Start {
    std::vector<std::vector<std::uint8_t>> before_release; // transfers while the gate was shut
    std::vector<fake_i2c::Event> at_start;                 // the thread's first poll
    std::array<std::string, 4> banner;                     // the glass before the thread
    std::array<std::string, 4> after_clear;
    std::size_t clock_sets = 0;
};

class ThreadDisp : public ::testing::Test
{
  protected:
    static Start start;

    // Start-up as the daemon does it: the LCD set up with the banner and the
    // marks, the ring with a record already in it, the thread created, the
    // last mark, then the LCD released to the thread.
    static void SetUpTestSuite()
    {
        conf_linux_time_set_set(1);
        ASSERT_EQ(ad_ring_init(), 0);
        // Shown would also set the clock: second 10, valid time.
        publish(make_record({2013, 5, 7, 12, 34, 10, 0x07, 0}, {1, 2, 3, 4, 5, 6}));
        lcd_init();
        lcd_pos(6, 1);
        lcd_print("Tarvikon");
        lcd_pos(0, 3);
        for (int i = 0; i < 4; ++i)
            lcd_print("*");
        glass().feed();
        start_disp();
        lcd_print("*"); // mark 5, after the thread exists
        for (int r = 0; r < 4; ++r)
            start.banner[static_cast<std::size_t>(r)] = glass().row(r);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        start.before_release = fake_i2c::transfers();
        thread_disp_lcd_release();
        ASSERT_TRUE(wait_parked());
        start.at_start = fake_i2c::events();
        for (int r = 0; r < 4; ++r)
            start.after_clear[static_cast<std::size_t>(r)] = glass().row(r);
        start.clock_sets = clock_sets().size();
    }

    void SetUp() override
    {
        clock_reset(false);
        log_reset();
        conf_linux_time_set_set(1);
        glass().feed();
    }

    void TearDown() override
    {
        glass().feed();
        for (const std::string &e : glass().lcd.errors())
            ADD_FAILURE() << "lcd model: " << e;
        for (const std::string &e : fake_i2c::errors())
            ADD_FAILURE() << "bridge: " << e;
    }

    // Transfers of the next poll.
    static std::vector<std::vector<std::uint8_t>> poll()
    {
        glass().feed();
        const std::size_t from = glass().all.size();
        EXPECT_TRUE(step()) << "the display thread did not come back to its poll";
        glass().feed();
        return {glass().all.begin() + static_cast<std::ptrdiff_t>(from), glass().all.end()};
    }

    // Blanks the glass between cases: the thread is parked, so the test may
    // use the LCD.
    static void wipe()
    {
        lcd_clear();
        glass().feed();
    }
};

Start ThreadDisp::start;

TEST_F(ThreadDisp, StartClearsOnlyAfterReleaseAndSkipsTheRecordPresent)
{
    EXPECT_EQ(start.banner[1], pad("      Tarvikon"));
    EXPECT_EQ(start.banner[3], pad("*****"));
    EXPECT_TRUE(start.before_release.empty()) << hex(start.before_release);

    std::vector<std::vector<std::uint8_t>> xfers;
    for (const auto &e : start.at_start)
        if (e.kind == fake_i2c::Event::XFER)
            xfers.push_back(e.bytes);
    EXPECT_EQ(hex(xfers), hex({{0x00, 0x01}, {0x01, 0x01}}))
        << "the clear, and nothing of the record present";
    for (const std::string &row : start.after_clear)
        EXPECT_EQ(row, pad(""));
    EXPECT_EQ(start.clock_sets, 0U);

    // Still not shown on later polls.
    EXPECT_TRUE(poll().empty());
    EXPECT_TRUE(poll().empty());
    EXPECT_TRUE(clock_sets().empty());
}

TEST_F(ThreadDisp, IdlePollsSendNothing)
{
    publish(make_record({2013, 5, 7, 12, 34, 56, 0x07, 0}));
    EXPECT_EQ(poll().size(), 14U);
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(poll().empty()) << "poll " << i;
    EXPECT_TRUE(clock_sets().empty());
}

TEST_F(ThreadDisp, ScreenOfOneRecord)
{
    wipe();
    publish(make_record({2013, 5, 7, 12, 34, 56, 0x07, 120}, {12345, 0, 7, -8388608, 99, -1}));
    const auto t = poll();
    ASSERT_EQ(t.size(), 14U) << hex(t);
    // A position and a text per entry, in the order time, 1, 2, 3, 4, 5, 6.
    const std::vector<std::vector<std::uint8_t>> pos{{0x00, 0x80}, {0x00, 0xC0}, {0x01, 0x80},
                                                     {0x01, 0xC0}, {0x00, 0xCA}, {0x01, 0x8A},
                                                     {0x01, 0xCA}};
    for (std::size_t i = 0; i < pos.size(); ++i) {
        EXPECT_EQ(t[2 * i], pos[i]) << "entry " << i;
        EXPECT_EQ(t[2 * i + 1][0], 0x40 | pos[i][0]) << "entry " << i;
    }
    EXPECT_EQ(glass().row(0), pad("13/05/07 12:34:56 07"));
    EXPECT_EQ(glass().row(1), pad("1   12345 4-8388608"));
    EXPECT_EQ(glass().row(2), pad("2       0 5      99"));
    EXPECT_EQ(glass().row(3), pad("3       7 6      -1"));
}

TEST_F(ThreadDisp, TimeLine)
{
    struct Case {
        RecFields rec;
        const char *want;
    };
    const Case cases[] = {
        {{2013, 5, 7, 12, 34, 56, 0x07, 0}, "13/05/07 12:34:56 07"},
        {{2113, 12, 31, 23, 59, 59, 0xA5, 0}, "13/12/31 23:59:59 A5"},
        {{2000, 1, 1, 0, 0, 0, 0x00, 0}, "00/01/01 00:00:00 00"},
        {{1999, 2, 28, 9, 8, 7, 0xFF, 5000}, "99/02/28 09:08:07 FF"},
        {{1895, 6, 15, 1, 2, 3, 0x10, 0}, "-5/06/15 01:02:03 10"}, // the year keeps its sign
    };
    for (const Case &c : cases) {
        wipe();
        publish(make_record(c.rec));
        EXPECT_EQ(poll().size(), 14U) << c.want;
        EXPECT_EQ(glass().row(0), pad(c.want));
    }
}

TEST_F(ThreadDisp, WideEntriesOverrunAndLeaveWhatIsNotOverwritten)
{
    wipe();
    publish(make_record({2013, 5, 7, 12, 34, 56, 0x07, 0}, {INT32_MIN, 0, 0, 0, 0, 123456789}));
    ASSERT_EQ(poll().size(), 14U);
    // Channel 1 runs to column 11; channel 4, written after it, takes 10 on.
    EXPECT_EQ(glass().row(1), pad("1-21474836"
                                  "4       0"));
    // A positive value keeps its blank: " 123456789" makes an entry of 11.
    EXPECT_EQ(glass().row(3), pad("3       0 6 123456789"));

    publish(make_record({2013, 5, 7, 12, 34, 57, 0x07, 0}, {1, 0, 0, 0, 0, 5}));
    ASSERT_EQ(poll().size(), 14U);
    EXPECT_EQ(glass().row(1), pad("1       16"
                                  "4       0"));
    EXPECT_EQ(glass().row(3), pad("3       0 6       589"));
}

TEST_F(ThreadDisp, OnlyTheNewestOfSeveralIsShownAndTested)
{
    wipe();
    publish(make_record({2013, 5, 7, 12, 34, 10, 0x07, 0}, {1, 1, 1, 1, 1, 1}));
    publish(make_record({2013, 5, 7, 12, 34, 11, 0x07, 0}, {2, 2, 2, 2, 2, 2}));
    EXPECT_EQ(poll().size(), 14U);
    EXPECT_EQ(glass().row(0), pad("13/05/07 12:34:11 07"));
    EXPECT_EQ(glass().row(1), pad("1       2 4       2"));
    EXPECT_TRUE(clock_sets().empty()) << "the second-10 record was never the newest at a poll";
}

TEST_F(ThreadDisp, ClockSetting)
{
    struct Case {
        const char *what;
        int linux_time_set;
        RecFields rec;
        bool sets;
        std::int64_t want; // seconds since the epoch
    };
    const Case cases[] = {
        {"second 10, valid", 1, {2013, 5, 7, 12, 34, 10, 0x07, 0}, true, 1367930050},
        {"msec 999 is still valid", 1, {2013, 5, 7, 12, 34, 10, 0x07, 999}, true, 1367930050},
        {"other flag bits do not matter", 2, {2013, 5, 7, 12, 34, 10, 0xFF, 500}, true, 1367930050},
        {"msec 1000 is not valid", 1, {2013, 5, 7, 12, 34, 10, 0x07, 1000}, false, 0},
        {"msec far out", 1, {2013, 5, 7, 12, 34, 10, 0x07, 0xFFFFFFFF}, false, 0},
        {"flags 0x06", 1, {2013, 5, 7, 12, 34, 10, 0x06, 0}, false, 0},
        {"flags 0x03", 1, {2013, 5, 7, 12, 34, 10, 0x03, 0}, false, 0},
        {"second 11", 1, {2013, 5, 7, 12, 34, 11, 0x07, 0}, false, 0},
        {"second 9", 1, {2013, 5, 7, 12, 34, 9, 0x07, 0}, false, 0},
        {"linux_time_set 0", 0, {2013, 5, 7, 12, 34, 10, 0x07, 0}, false, 0},
        {"board year 2113 sets 2013", 1, {2113, 5, 7, 12, 34, 10, 0x07, 0}, true, 1367930050},
        {"board year 2213 sets 2013", 1, {2213, 5, 7, 12, 34, 10, 0x07, 0}, true, 1367930050},
        {"board year 1913 sets 2013", 1, {1913, 5, 7, 12, 34, 10, 0x07, 0}, true, 1367930050},
        {"board year 2099 stays", 1, {2099, 2, 28, 23, 59, 10, 0x07, 0}, true, 4076006350},
        {"board year 2000 stays", 1, {2000, 1, 1, 0, 0, 10, 0x07, 0}, true, 946684810},
        {"board year 2113, last day", 1, {2113, 12, 31, 23, 59, 10, 0x07, 0}, true, 1388534350},
    };
    for (const Case &c : cases) {
        clock_reset(false);
        conf_linux_time_set_set(c.linux_time_set);
        publish(make_record(c.rec));
        EXPECT_EQ(poll().size(), 14U) << c.what;
        const auto sets = clock_sets();
        if (!c.sets) {
            EXPECT_TRUE(sets.empty()) << c.what;
            continue;
        }
        ASSERT_EQ(sets.size(), 1U) << c.what;
        EXPECT_EQ(sets[0].id, CLOCK_REALTIME) << c.what;
        EXPECT_EQ(sets[0].sec, c.want) << c.what;
        EXPECT_EQ(sets[0].nsec, 0) << c.what << ": whole seconds only";
    }
    EXPECT_TRUE(log_lines().empty());
}

TEST_F(ThreadDisp, RefusedSettingIsLoggedAndTheThreadGoesOn)
{
    clock_reset(true);
    publish(make_record({2013, 5, 7, 12, 35, 10, 0x07, 0}));
    EXPECT_EQ(poll().size(), 14U);
    EXPECT_EQ(clock_sets().size(), 1U);
    const auto lines = log_lines();
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0].pri, LOG_ERR);
    EXPECT_EQ(lines[0].text, "systime_set(): stime err\n");

    publish(make_record({2013, 5, 7, 12, 35, 11, 0x07, 0}));
    EXPECT_EQ(poll().size(), 14U);
    EXPECT_EQ(glass().row(0), pad("13/05/07 12:35:11 07"));
}

// The gate holds a release that comes before the thread waits for it. Run in
// a child process of its own (forked: death-test suites run before any other,
// so no display thread exists yet), which starts its own display thread.
TEST(ThreadDispDeathTest, ReleaseBeforeTheThreadWaits)
{
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(
        {
            ad_ring_init();
            thread_disp_lcd_release();
            start_disp();
            if (!wait_parked()) {
                std::fputs("the thread never reached its poll\n", stderr);
                _exit(1);
            }
            const auto t = fake_i2c::transfers();
            if (hex(t) != hex({{0x00, 0x01}, {0x01, 0x01}})) {
                std::fprintf(stderr, "transfers:\n%s", hex(t).c_str());
                _exit(1);
            }
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace

// ---- the C library's entry points this program takes, by link name

extern "C" int fake_usleep(useconds_t usec) __asm__("usleep");
extern "C" int fake_usleep(useconds_t usec)
{
    if (!on_disp) {
        using fn = int (*)(useconds_t);
        static const auto real = fake_i2c::real<fn>("usleep");
        return real(usec);
    }
    if (usec == POLL_US)
        poll_park();
    else
        fake_i2c::note_sleep(static_cast<unsigned>(usec)); // the LCD's waits take no time
    return 0;
}

extern "C" int fake_clock_settime(clockid_t id, const struct timespec *ts) __asm__("clock_settime");
extern "C" int fake_clock_settime(clockid_t id, const struct timespec *ts)
{
    return clock_take(id, static_cast<std::int64_t>(ts->tv_sec), static_cast<long>(ts->tv_nsec));
}

// The 32-bit C library's clock setting with 64-bit time.
struct fake_timespec64 {
    std::int64_t tv_sec;
    std::int32_t tv_nsec;
    std::int32_t pad;
};
extern "C" int fake_clock_settime64(clockid_t id,
                                    const fake_timespec64 *ts) __asm__("__clock_settime64");
extern "C" int fake_clock_settime64(clockid_t id, const fake_timespec64 *ts)
{
    return clock_take(id, ts->tv_sec, ts->tv_nsec);
}

extern "C" void fake_syslog(int pri, const char *fmt, ...) __asm__("syslog")
    __attribute__((format(printf, 2, 3)));
extern "C" void fake_syslog(int pri, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    log_take(pri, fmt, ap);
    va_end(ap);
}

extern "C" void fake_syslog_chk(int pri, int flag, const char *fmt, ...) __asm__("__syslog_chk")
    __attribute__((format(printf, 3, 4)));
extern "C" void fake_syslog_chk(int pri, int, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    log_take(pri, fmt, ap);
    va_end(ap);
}

extern "C" void fake_vsyslog(int pri, const char *fmt, va_list ap) __asm__("vsyslog")
    __attribute__((format(printf, 2, 0)));
extern "C" void fake_vsyslog(int pri, const char *fmt, va_list ap)
{
    log_take(pri, fmt, ap);
}

extern "C" void fake_vsyslog_chk(int pri, int flag, const char *fmt,
                                 va_list ap) __asm__("__vsyslog_chk")
    __attribute__((format(printf, 3, 0)));
extern "C" void fake_vsyslog_chk(int pri, int, const char *fmt, va_list ap)
{
    log_take(pri, fmt, ap);
}
