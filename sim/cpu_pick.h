// Where the simulated daemon runs. Only one of its threads runs at a time,
// so all of them keep to one processor: a thread handing on its turn wakes
// the next on its own processor, and the next runs as soon as the first
// parks (a wake-up on another processor costs far more, and on a busy
// machine can wait for milliseconds). The processor is the one idle the
// longest at the start, chosen from the kernel's per-processor times, and
// chosen again only when it stays busy with other work.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

// Idle time (idle and iowait, in the kernel's ticks) of each processor in
// /proc/stat text, indexed by processor number; processors absent: 0.
std::vector<std::uint64_t> sim_cpu_idle_parse(std::string_view stat);

// A list of processors: "3", "0-3", "0,2,8-11". False for anything else
// (empty, a range backwards, a number of 4096 or more); out sorted, each once.
bool sim_cpu_list_parse(std::string_view text, std::vector<int> &out);

// The allowed processor idle the longest between two looks at the idle
// times; `prefer` (-1: none) wins a tie. -1 when none is allowed.
int sim_cpu_idlest(const std::vector<std::uint64_t> &before, const std::vector<std::uint64_t> &now,
                   const std::vector<bool> &allowed, int prefer);

// Where to run next, from the idle times at the last look and now, over
// `interval` ticks. `current` is kept unless other work took at least half
// of the interval there (its idle ticks and the daemon's own, `own`, under
// half) at this look and at the one before (`crowded`: the looks in a row
// it was so, kept up to date here), and another allowed processor was idle
// at least a tenth of the interval longer than current with the daemon's
// own time counted as idle.
int sim_cpu_pick(const std::vector<std::uint64_t> &before, const std::vector<std::uint64_t> &now,
                 const std::vector<bool> &allowed, int current, std::uint64_t own,
                 std::uint64_t interval, int &crowded);
