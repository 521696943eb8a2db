// A day of the real daemon at the board's own cadence, on the simulated
// clock: a frame a second, the recorder's 10 ms steps, the display's 100 ms
// polls, from midnight to midnight.

#include <gtest/gtest.h>

#include <syslog.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "e2e.h"

namespace
{

constexpr long long DAY = 86400;

// "YYYY/MM/DD hh:mm:ss" of a second since the epoch, as a sec line begins.
std::string sec_time(long long t)
{
    const auto tt = static_cast<time_t>(t);
    struct tm u {
    };
    gmtime_r(&tt, &u);
    char buf[80];
    std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d", u.tm_year + 1900, u.tm_mon + 1,
                  u.tm_mday, u.tm_hour, u.tm_min, u.tm_sec);
    return buf;
}

// The clock is set once a minute, 1,440 times, each on the record of second
// 10, a minute of the simulated clock after the one before. Recording begins
// with the record after the first one, and every record after it is written
// once, in order, in its day's sec file and its hour's high file, in
// batches of 60 lines and 10 records; what is left pending at the end is
// less than one batch. The helper's guard on the wall clock is raised near
// ctest's 600 s: the day takes about 20 s here, a minute under the thread
// sanitizer, and several times that on two loaded cores.
TEST(day_e2e, clock_set_each_minute_and_every_record_written_once)
{
    e2e::sim_run run;
    const long long t0 = e2e::utc(2024, 3, 9, 0, 0, 0);
    ASSERT_EQ(run.run({"--conf", run.conf(""), "--start", e2e::start_at(t0), "--frames",
                       std::to_string(DAY)},
                      580),
              0)
        << run.launcher_stderr() << run.stderr_text();
    EXPECT_EQ(run.frames().at("fetched"), DAY);
    for (const auto &l : run.syslog())
        EXPECT_NE(l.prio, LOG_ERR) << l.text;

    const auto sets = run.clock_settings();
    ASSERT_EQ(sets.size(), static_cast<std::size_t>(DAY / 60));
    for (std::size_t i = 0; i < sets.size(); ++i) {
        EXPECT_EQ(sets[i].epoch, t0 + 60 * static_cast<long long>(i) + 10) << sets[i].utc;
        if (i > 0) {
            EXPECT_NEAR(sets[i].when - sets[i - 1].when, 60.0, 1e-6) << sets[i].utc;
        }
    }

    std::vector<std::string> files{"2024/03/20240309.sec"};
    for (int h = 0; h < 24; ++h) {
        char name[40];
        std::snprintf(name, sizeof name, "2024/03/20240309%02d.high", h);
        files.emplace_back(name);
    }
    ASSERT_EQ(run.data_files(), files);

    const long long recorded = DAY - 1; // from the second frame on
    const std::string sec = run.data_file(files[0]);
    long long lines = 0;
    for (std::size_t pos = 0; pos < sec.size(); ++lines) {
        const std::size_t nl = sec.find('\n', pos);
        ASSERT_NE(nl, std::string::npos) << "a torn last line";
        const std::string want = sec_time(t0 + 1 + lines);
        ASSERT_EQ(sec.compare(pos, want.size(), want), 0)
            << "line " << lines << ": " << sec.substr(pos, nl - pos) << ", not " << want;
        pos = nl + 1;
    }
    EXPECT_LE(lines, recorded);
    EXPECT_GT(lines, recorded - 60) << "less than a batch of 60 pending at the end";

    constexpr std::size_t HIGH_LEN = 14 + 18 * 50;
    long long records = 0;
    for (std::size_t f = 1; f < files.size(); ++f) {
        const std::string high = run.data_file(files[f]);
        ASSERT_EQ(high.size() % HIGH_LEN, 0u) << files[f];
        for (std::size_t pos = 0; pos < high.size(); pos += HIGH_LEN, ++records) {
            auto u8 = [&](std::size_t k) { return static_cast<unsigned char>(high[pos + k]); };
            const long long t = e2e::utc(u8(0) | u8(1) << 8, u8(2), u8(3), u8(4), u8(5), u8(6));
            ASSERT_EQ(t, t0 + 1 + records) << files[f] << ", record " << pos / HIGH_LEN;
            ASSERT_EQ(u8(4), static_cast<unsigned char>(f - 1)) << "in its hour's file";
        }
    }
    EXPECT_LE(records, recorded);
    EXPECT_GT(records, recorded - 10) << "less than a batch of 10 pending at the end";
}

} // namespace
