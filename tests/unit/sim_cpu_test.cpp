// The processor the simulated daemon keeps to: the kernel's idle times read
// from /proc/stat, and the choice of the one idle the longest.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "cpu_pick.h"

namespace
{

TEST(sim_cpu, idle_and_iowait_of_each_processor)
{
    const char *stat = "cpu  100 0 50 9000 20 0 0 0 0 0\n"
                       "cpu0 10 0 5 400 7 0 1 0 0 0\n"
                       "cpu2 10 0 5 800 3 0 1 0 0 0\n"
                       "cpu3 10 0 5\n" // too short: left out
                       "intr 12345 0 0\n"
                       "ctxt 999\n";
    EXPECT_EQ(sim_cpu_idle_parse(stat), (std::vector<std::uint64_t>{407, 0, 803}));
    EXPECT_TRUE(sim_cpu_idle_parse("").empty());
}

struct pick_case {
    const char *name;
    std::vector<std::uint64_t> now; // idle ticks now; before: 1000 each; interval: 50
    std::vector<bool> allowed;
    int current;       // -1: anywhere
    std::uint64_t own; // the daemon's own ticks since the last look
    int want;
};

TEST(sim_cpu, anywhere_while_processors_are_free_else_the_one_idle_the_longest)
{
    const std::uint64_t interval = 50;
    const std::vector<pick_case> cases{
        {"two_half_idle_anywhere", {1025, 1030, 1001}, {true, true, true}, 0, 0, -1},
        {"the_daemons_own_time_makes_the_second",
         {1005, 1030, 1001},
         {true, true, true},
         0,
         20,
         -1},
        {"one_idle_it_is", {1010, 1040, 1020}, {true, true, true}, 0, 5, 1},
        {"busy_everywhere_the_idlest", {1010, 1004, 1020}, {true, true, true}, -1, 0, 2},
        {"within_a_tenth_it_stays", {1010, 1014, 1000}, {true, true, true}, 0, 0, 0},
        {"only_allowed_ones", {1010, 1045, 1020}, {true, false, true}, 0, 0, 2},
        {"away_from_a_current_one_not_allowed", {1050, 1010, 1020}, {false, true, true}, 0, 0, 2},
        {"nothing_to_tell_it_stays", {1000, 1000, 1000}, {true, true, true}, 1, 0, 1},
    };
    const std::vector<std::uint64_t> before{1000, 1000, 1000};
    for (const auto &c : cases)
        EXPECT_EQ(sim_cpu_pick(before, c.now, c.allowed, c.current, c.own, interval), c.want)
            << c.name;
}

} // namespace
