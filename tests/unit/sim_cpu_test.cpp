// The processor the simulated daemon keeps to: the kernel's idle times read
// from /proc/stat, the lists --sim-cpus takes, the one idle the longest at
// the start, and when it is chosen again.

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

TEST(sim_cpu, lists_of_processors)
{
    struct list_case {
        const char *text;
        bool ok;
        std::vector<int> cpus;
    };
    const std::vector<list_case> cases{
        {"3", true, {3}},
        {"0-3", true, {0, 1, 2, 3}},
        {"8-9,0,2", true, {0, 2, 8, 9}},
        {"1,1-2", true, {1, 2}},
        {"4095", true, {4095}},
        {"", false, {}},
        {"4096", false, {}},
        {"3-1", false, {}},
        {"1,", false, {}},
        {"-1", false, {}},
        {"1-", false, {}},
        {"a", false, {}},
        {"1 ", false, {}},
    };
    for (const auto &c : cases) {
        std::vector<int> out{99};
        EXPECT_EQ(sim_cpu_list_parse(c.text, out), c.ok) << '"' << c.text << '"';
        EXPECT_EQ(out, c.ok ? c.cpus : std::vector<int>{99}) << '"' << c.text << '"';
    }
}

TEST(sim_cpu, at_the_start_the_allowed_one_idle_the_longest)
{
    const std::vector<std::uint64_t> before{1000, 1000, 1000, 1000};
    const std::vector<bool> all{true, true, true, true};
    EXPECT_EQ(sim_cpu_idlest(before, {1001, 1003, 1002, 1000}, all, 0), 1);
    EXPECT_EQ(sim_cpu_idlest(before, {1001, 1003, 1002, 1000}, {true, false, true, true}, 0), 2);
    EXPECT_EQ(sim_cpu_idlest(before, {1003, 1003, 1003, 1003}, all, 2), 2) << "a tie: where it is";
    EXPECT_EQ(sim_cpu_idlest(before, {1003, 1003, 1003, 1003}, all, -1), 0);
    EXPECT_EQ(sim_cpu_idlest(before, {1000, 1002}, all, 3), 1) << "processors not seen: 0 idle";
    EXPECT_EQ(sim_cpu_idlest(before, {1003, 1003, 1003, 1003}, {false, false}, 0), -1);
}

struct pick_case {
    const char *name;
    std::vector<std::uint64_t> now; // idle ticks now; before: 1000 each; interval: 50
    std::vector<bool> allowed;
    int current;
    std::uint64_t own; // the daemon's own ticks since the last look
    int crowded;       // looks in a row before this one that found current busy
    int want;
    int crowded_after;
};

TEST(sim_cpu, it_stays_unless_other_work_keeps_it_busy_and_another_is_idler)
{
    const std::uint64_t interval = 50;
    const std::vector<bool> all{true, true, true};
    const std::vector<pick_case> cases{
        {"idle_enough_stays", {1025, 1050, 1050}, all, 0, 0, 1, 0, 0},
        {"the_daemons_own_time_is_no_other_work", {1005, 1050, 1050}, all, 0, 20, 1, 0, 0},
        {"busy_once_stays", {1010, 1050, 1050}, all, 0, 0, 0, 0, 1},
        {"busy_twice_moves_to_the_idlest", {1010, 1040, 1050}, all, 0, 0, 1, 2, 0},
        {"busy_twice_nobody_a_tenth_idler_stays", {1010, 1014, 1012}, all, 0, 0, 1, 0, 2},
        {"busy_everywhere_stays", {1000, 1000, 1000}, all, 1, 0, 5, 1, 6},
        {"only_allowed_ones", {1010, 1045, 1020}, {true, false, true}, 0, 0, 1, 2, 0},
        {"away_from_a_current_one_not_allowed", {1050, 1010, 1020}, {false, true, true}, 0, 0, 0,
         2, 0},
        {"none_chosen_yet_the_idlest", {1010, 1030, 1020}, all, -1, 0, 0, 1, 0},
    };
    const std::vector<std::uint64_t> before{1000, 1000, 1000};
    for (const auto &c : cases) {
        int crowded = c.crowded;
        EXPECT_EQ(sim_cpu_pick(before, c.now, c.allowed, c.current, c.own, interval, crowded),
                  c.want)
            << c.name;
        EXPECT_EQ(crowded, c.crowded_after) << c.name;
    }
}

} // namespace
