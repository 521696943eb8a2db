// Frames the cable or the board got wrong: a frame whose check value does
// not match is recorded and shown as it came, counted and logged, but never
// sets the clock; neither does a frame dated on a day or at a time that
// does not exist.
#include <gtest/gtest.h>

#include <syslog.h>

#include <cstdio>
#include <string>
#include <vector>

#include "e2e.h"
#include "rec_frames.h"

namespace
{

using e2e::utc;

struct clock_case {
    const char *name;
    int year, month, day, hour, minute; // the date and time of frame 0, at second 5
    int frames;                         // one a second from there
    std::vector<int> bad_sum;           // frames sent with a wrong check value
    int month_bit_error;                // frame whose month byte has bit 1 flipped, -1: none
    std::vector<std::string> sets;      // clock settings expected, UTC
    std::vector<long> mismatch;         // the frames each LOG_ERR line about check values counts
};

void PrintTo(const clock_case &c, std::ostream *os)
{
    *os << c.name;
}

// The frames of a case: valid board time, the seconds counting on from 5.
// Dates that do not exist are kept as they are, field by field.
std::vector<rec_frames::frame_t> frames_of(const clock_case &c)
{
    std::vector<rec_frames::frame_t> out;
    for (int i = 0; i < c.frames; ++i) {
        rec_frames::frame_t f = rec_frames::frame_at(utc(2024, 5, 1, 12, 0, 0), i);
        const int s = 5 + i;
        f.year = c.year;
        f.month = c.month;
        f.day = c.day;
        f.hour = c.hour;
        f.minute = c.minute + s / 60;
        f.second = s % 60;
        out.push_back(f);
    }
    return out;
}

class corrupt_frame_e2e : public ::testing::TestWithParam<clock_case>
{
};

// A frame a second, the board's cadence: the display, which looks every
// 100 ms, sees each.
TEST_P(corrupt_frame_e2e, only_sound_frames_set_the_clock)
{
    const clock_case &c = GetParam();
    e2e::sim_run run;
    const auto frames = frames_of(c);
    std::string replay;
    for (int i = 0; i < c.frames; ++i) {
        std::string b = rec_frames::encode(frames[static_cast<std::size_t>(i)]);
        for (const int k : c.bad_sum)
            if (k == i)
                b[963] = static_cast<char>(b[963] ^ 0x01);
        if (i == c.month_bit_error)
            b[33] = static_cast<char>(b[33] ^ 0x02); // computed check value stays the old one
        replay += b;
    }
    ASSERT_EQ(run.run({"--replay", run.write("frames.bin", replay), "--grace", "1"}), 0)
        << run.launcher_stderr();

    std::vector<std::string> sets;
    for (const auto &cs : run.clock_settings())
        sets.push_back(cs.utc);
    EXPECT_EQ(sets, c.sets);

    // The first mismatch is reported at once, the next ones a minute later
    // or, when the daemon stops before, at the stop.
    std::vector<std::string> mismatch, want;
    for (const auto &l : run.syslog())
        if (l.text.rfind("thread_rcv: check value mismatch, ", 0) == 0) {
            EXPECT_EQ(l.prio, LOG_ERR);
            mismatch.push_back(l.text);
        }
    for (const long n : c.mismatch)
        want.push_back("thread_rcv: check value mismatch, " + std::to_string(n) +
                       " frames since the last report");
    EXPECT_EQ(mismatch, want);

    // A frame that fails its check is still shown and recorded as it came.
    if (!c.bad_sum.empty() && c.month == 5) {
        const auto &last = frames.back();
        char row0[32];
        std::snprintf(row0, sizeof row0, "%02d/%02d/%02d %02d:%02d:%02d 07", last.year % 100,
                      last.month, last.day, last.hour, last.minute, last.second);
        EXPECT_EQ(run.lcd()[0].substr(0, 20), row0);
        const std::string sec = run.data_file(rec_frames::sec_name(frames[0]));
        for (const int k : c.bad_sum) {
            if (k == 0)
                continue; // frame 0 starts recording and is not written itself
            EXPECT_NE(sec.find(rec_frames::sec_line(frames[static_cast<std::size_t>(k)])),
                      std::string::npos)
                << "frame " << k << " is not in " << rec_frames::sec_name(frames[0]);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    cases, corrupt_frame_e2e,
    ::testing::Values(
        clock_case{"sound_frames_set_the_clock",
                   2024,
                   5,
                   1,
                   12,
                   34,
                   8,
                   {},
                   -1,
                   {"2024-05-01 12:34:10"},
                   {}},
        clock_case{"bad_check_value_at_second_10", 2024, 5, 1, 12, 34, 8, {5}, -1, {}, {1}},
        clock_case{"two_bad_check_values_before_the_stop",
                   2024,
                   5,
                   1,
                   12,
                   34,
                   8,
                   {2, 6},
                   -1,
                   {"2024-05-01 12:34:10"},
                   {1, 1}},
        clock_case{"bad_check_value_in_every_frame",
                   2024,
                   5,
                   1,
                   12,
                   34,
                   8,
                   {0, 1, 2, 3, 4, 5, 6, 7},
                   -1,
                   {},
                   {1, 7}},
        clock_case{"bit_error_in_the_month_at_second_10", 2024, 5, 1, 12, 34, 8, {}, 5, {}, {1}},
        clock_case{"bad_second_10_then_a_sound_one",
                   2024,
                   5,
                   1,
                   12,
                   34,
                   68,
                   {5},
                   -1,
                   {"2024-05-01 12:35:10"},
                   {1}},
        clock_case{
            "feb_29_of_a_leap_year", 2024, 2, 29, 12, 34, 8, {}, -1, {"2024-02-29 12:34:10"}, {}},
        clock_case{"feb_29_of_2023", 2023, 2, 29, 12, 34, 8, {}, -1, {}, {}},
        clock_case{"feb_29_of_2100", 2100, 2, 29, 12, 34, 8, {}, -1, {}, {}},
        clock_case{"april_31", 2024, 4, 31, 12, 34, 8, {}, -1, {}, {}},
        clock_case{"month_13_day_40", 2024, 13, 40, 12, 34, 8, {}, -1, {}, {}},
        clock_case{"month_0", 2024, 0, 10, 12, 34, 8, {}, -1, {}, {}},
        clock_case{"day_0", 2024, 5, 0, 12, 34, 8, {}, -1, {}, {}},
        clock_case{"hour_25", 2024, 5, 1, 25, 34, 8, {}, -1, {}, {}},
        clock_case{"minute_60", 2024, 5, 1, 12, 60, 8, {}, -1, {}, {}}),
    [](const ::testing::TestParamInfo<clock_case> &p) { return std::string(p.param.name); });

} // namespace
