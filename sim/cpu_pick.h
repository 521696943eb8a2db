// Where the simulated daemon runs. Only one of its threads runs at a time:
// while two processors or more are mostly idle the kernel places them best
// (one runs, the next waits spinning on another); on a busy machine they all
// keep to the one processor idle the longest, where a turn passes on at
// once. Chosen from the kernel's per-processor times, again now and then.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

// Idle time (idle and iowait, in the kernel's ticks) of each processor in
// /proc/stat text, indexed by processor number; processors absent: 0.
std::vector<std::uint64_t> sim_cpu_idle_parse(std::string_view stat);

// Where to run next, from the idle times at the last look and now, over
// `interval` ticks: -1 (anywhere) when two or more allowed processors were
// idle at least half of it, else the allowed one idle the longest. The
// daemon's own ticks on `current` (-1: anywhere) count as idle there (it
// would take them along), and `current` stays unless another was idle a
// tenth of the interval longer.
int sim_cpu_pick(const std::vector<std::uint64_t> &before, const std::vector<std::uint64_t> &now,
                 const std::vector<bool> &allowed, int current, std::uint64_t own,
                 std::uint64_t interval);
