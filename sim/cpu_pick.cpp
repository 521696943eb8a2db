#include "cpu_pick.h"

#include <charconv>

std::vector<std::uint64_t> sim_cpu_idle_parse(std::string_view stat)
{
    std::vector<std::uint64_t> idle;
    while (!stat.empty()) {
        const std::size_t nl = stat.find('\n');
        std::string_view line = stat.substr(0, nl);
        stat.remove_prefix(nl == std::string_view::npos ? stat.size() : nl + 1);
        // "cpuN user nice system idle iowait ...": the lines of one processor.
        if (line.size() < 4 || line.substr(0, 3) != "cpu" || line[3] < '0' || line[3] > '9')
            continue;
        line.remove_prefix(3);
        unsigned cpu = 0;
        auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), cpu);
        if (ec != std::errc() || cpu > 4095)
            continue;
        std::uint64_t fields[5] = {};
        const char *end = line.data() + line.size();
        bool ok = true;
        for (auto &f : fields) {
            while (p < end && *p == ' ')
                ++p;
            auto r = std::from_chars(p, end, f);
            if (r.ec != std::errc()) {
                ok = false;
                break;
            }
            p = r.ptr;
        }
        if (!ok)
            continue;
        if (idle.size() <= cpu)
            idle.resize(cpu + 1, 0);
        idle[cpu] = fields[3] + fields[4];
    }
    return idle;
}

int sim_cpu_pick(const std::vector<std::uint64_t> &before, const std::vector<std::uint64_t> &now,
                 const std::vector<bool> &allowed, int current, std::uint64_t own,
                 std::uint64_t interval)
{
    auto idle_since = [&](std::size_t c) -> std::uint64_t {
        if (c >= before.size() || c >= now.size() || now[c] < before[c])
            return 0;
        return now[c] - before[c] + (static_cast<int>(c) == current ? own : 0);
    };
    int free = 0;
    for (std::size_t c = 0; c < allowed.size(); ++c)
        if (allowed[c] && 2 * idle_since(c) >= interval)
            ++free;
    if (free >= 2)
        return -1;
    const bool current_ok = current >= 0 && static_cast<std::size_t>(current) < allowed.size() &&
                            allowed[static_cast<std::size_t>(current)];
    int best = current_ok ? current : -1;
    std::uint64_t best_idle = current_ok ? idle_since(static_cast<std::size_t>(current)) : 0;
    const std::uint64_t bar = current_ok ? best_idle + interval / 10 : 0;
    for (std::size_t c = 0; c < allowed.size(); ++c) {
        if (!allowed[c] || static_cast<int>(c) == current)
            continue;
        const std::uint64_t i = idle_since(c);
        if ((best < 0 || i > best_idle) && (!current_ok || i >= bar)) {
            best = static_cast<int>(c);
            best_idle = i;
        }
    }
    return best;
}
