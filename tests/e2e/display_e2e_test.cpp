// The display and the clock setting of the real daemon: what the LCD shows
// at the end of a run, a run without the LCD, and the clock settings the
// board's time brings about.

#include <gtest/gtest.h>

#include <syslog.h>

#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e.h"

namespace
{

using e2e::with;

std::string pad(const std::string &s)
{
    std::string r(40, ' ');
    r.replace(0, s.size(), s);
    return r;
}

const std::vector<std::string> WAVES{"--wave", "1:const:12345", "--wave", "2:const:0",
                                     "--wave", "3:const:7",     "--wave", "4:const:-8388608",
                                     "--wave", "5:const:99",    "--wave", "6:const:-1"};

// Also a smoke test in real time.
TEST(display_e2e, final_screen_shows_the_newest_record)
{
    for (const auto mode : {e2e::clock_mode::simulated, e2e::real_time}) {
        e2e::sim_run run(mode);
        ASSERT_EQ(run.run(with({"--start", "2013-05-07 12:34:50", "--frames", "6"}, WAVES)), 0)
            << run.launcher_stderr() << run.stderr_text();
        const auto screen = run.lcd();
        EXPECT_EQ(screen[0], pad("13/05/07 12:34:55 07"));
        EXPECT_EQ(screen[1], pad("1   12345 4-8388608"));
        EXPECT_EQ(screen[2], pad("2       0 5      99"));
        EXPECT_EQ(screen[3], pad("3       7 6      -1")) << "the start-up marks are gone";
        EXPECT_TRUE(run.lcd_errors().empty());
        EXPECT_EQ(run.stderr_text(), "");
        EXPECT_TRUE(run.clock_settings().empty()) << "no second 10 in the run";
    }
}

TEST(display_e2e, without_the_lcd_data_is_recorded_and_each_transfer_reported)
{
    e2e::sim_run run;
    ASSERT_EQ(run.run({"--no-lcd", "--start", "2013-05-07 12:34:00", "--frames", "80"}), 0)
        << run.launcher_stderr();
    EXPECT_TRUE(run.lcd_transfers().empty());

    // Start-up: 14 transfers of the set-up and clear, the banner's position
    // and text, the marks' position and five marks; the display thread's
    // clear; then a position and a text per entry of each record shown.
    long out = 0, mul = 0, other = 0;
    std::istringstream in(run.stderr_text());
    for (std::string line; std::getline(in, line);) {
        if (line == "lcd_out() ERROR lcd_open()")
            ++out;
        else if (line == "lcd_out_mul() ERROR lcd_open()")
            ++mul;
        else
            ++other;
    }
    EXPECT_EQ(other, 0) << run.stderr_text();
    const long shown = (mul - 6) / 7;
    EXPECT_GE(shown, 1);
    EXPECT_EQ(mul, 6 + 7 * shown);
    EXPECT_EQ(out, 14 + 2 + 2 + 7 * shown);

    // Recording goes on: ten records make the hour's first high-file batch.
    bool high = false;
    for (const auto &f : run.data_files())
        high = high || f == "2013/05/2013050712.high";
    EXPECT_TRUE(high) << "data files: " << run.data_files().size();
}

struct clock_case {
    const char *name;
    std::vector<std::string> args;
    const char *conf;              // nullptr: no configuration file
    std::vector<long long> epochs; // every clock setting expected (each at least once)
    const char *log;               // a LOG_ERR line expected, or nullptr
};

void PrintTo(const clock_case &c, std::ostream *os)
{
    *os << c.name;
}

class display_clock_e2e : public ::testing::TestWithParam<clock_case>
{
};

// At the board's cadence, a frame a second against the display's 100 ms
// polls: the record of second 10 is the newest for ten polls.
TEST_P(display_clock_e2e, clock_follows_the_board_on_second_10)
{
    const clock_case &c = GetParam();
    e2e::sim_run run;
    std::vector<std::string> args{"--frames", "5"};
    if (c.conf != nullptr)
        args = with(args, {"--conf", run.conf(c.conf)});
    ASSERT_EQ(run.run(with(args, c.args)), 0) << run.launcher_stderr() << run.stderr_text();
    const auto sets = run.clock_settings();
    if (c.epochs.empty()) {
        EXPECT_TRUE(sets.empty()) << sets.size() << " settings, first " << sets.at(0).utc;
    } else {
        ASSERT_EQ(sets.size(), 1u) << "once, on the record of second 10";
        EXPECT_EQ(sets[0].epoch, c.epochs[0]) << sets[0].utc;
    }
    if (c.log != nullptr)
        EXPECT_TRUE(run.syslog_has(LOG_ERR, c.log));
    else
        for (const auto &l : run.syslog())
            EXPECT_NE(l.prio, LOG_ERR) << l.text;
    // The display goes on whatever the clock does.
    EXPECT_EQ(run.lcd()[0].substr(0, 9), "13/05/07 ");
}

INSTANTIATE_TEST_SUITE_P(
    cases, display_clock_e2e,
    ::testing::Values(
        clock_case{"valid_time_sets_the_second",
                   {"--start", "2013-05-07 12:34:08"},
                   "",
                   {1367930050},
                   nullptr},
        clock_case{"board_year_2113_sets_2013",
                   {"--start", "2113-05-07 12:34:08"},
                   "",
                   {1367930050},
                   nullptr},
        clock_case{"msec_1000_is_not_valid",
                   {"--start", "2013-05-07 12:34:08", "--msec", "1000"},
                   "",
                   {},
                   nullptr},
        clock_case{"flags_without_bit_0_are_not_valid",
                   {"--start", "2013-05-07 12:34:08", "--flags", "06"},
                   "",
                   {},
                   nullptr},
        clock_case{"linux_time_set_0_keeps_the_clock",
                   {"--start", "2013-05-07 12:34:08"},
                   "linux_time_set = 0\n",
                   {},
                   nullptr},
        clock_case{"no_second_10_no_setting", {"--start", "2013-05-07 12:34:11"}, "", {}, nullptr},
        clock_case{"refused_setting_is_logged",
                   {"--start", "2013-05-07 12:34:08", "--clock-refuse"},
                   "",
                   {1367930050},
                   "systime_set(): stime err"}),
    [](const ::testing::TestParamInfo<clock_case> &p) { return std::string(p.param.name); });

// Once a minute, and only with valid time: the first minute's second 10
// falls while the board's time is not valid yet, the second one after.
TEST(display_e2e, clock_set_once_a_minute_only_with_valid_time)
{
    e2e::sim_run run;
    ASSERT_EQ(run.run({"--start", "2013-05-07 12:34:08", "--valid-after", "4", "--frames", "64"}),
              0)
        << run.launcher_stderr() << run.stderr_text();
    const auto sets = run.clock_settings();
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].epoch, 1367930110) << sets[0].utc << ": only 12:35:10 has valid time";
}

} // namespace
