#include "cpu_pick.h"

#include <algorithm>
#include <charconv>

namespace
{

constexpr int CPU_MAX = 4096;
constexpr int CROWDED_LOOKS = 2; // looks in a row with the processor busy before a move

std::uint64_t idle_between(const std::vector<std::uint64_t> &before,
                           const std::vector<std::uint64_t> &now, std::size_t c)
{
    if (c >= before.size() || c >= now.size() || now[c] < before[c])
        return 0;
    return now[c] - before[c];
}

bool allowed_at(const std::vector<bool> &allowed, int c)
{
    return c >= 0 && static_cast<std::size_t>(c) < allowed.size() &&
           allowed[static_cast<std::size_t>(c)];
}

bool parse_cpu(std::string_view s, int &out)
{
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size() && out >= 0 && out < CPU_MAX;
}

} // namespace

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
        if (ec != std::errc() || cpu >= CPU_MAX)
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

bool sim_cpu_list_parse(std::string_view text, std::vector<int> &out)
{
    std::vector<int> cpus;
    if (text.empty())
        return false;
    for (;;) {
        const std::size_t comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        const std::size_t dash = item.find('-');
        int first = 0;
        int last = 0;
        if (!parse_cpu(item.substr(0, dash), first))
            return false;
        last = first;
        if (dash != std::string_view::npos && (!parse_cpu(item.substr(dash + 1), last) || last < first))
            return false;
        for (int c = first; c <= last; ++c)
            cpus.push_back(c);
        if (comma == std::string_view::npos)
            break;
        text.remove_prefix(comma + 1);
    }
    std::sort(cpus.begin(), cpus.end());
    cpus.erase(std::unique(cpus.begin(), cpus.end()), cpus.end());
    out = std::move(cpus);
    return true;
}

int sim_cpu_idlest(const std::vector<std::uint64_t> &before, const std::vector<std::uint64_t> &now,
                   const std::vector<bool> &allowed, int prefer)
{
    int best = allowed_at(allowed, prefer) ? prefer : -1;
    std::uint64_t best_idle = best >= 0 ? idle_between(before, now, static_cast<std::size_t>(best)) : 0;
    for (std::size_t c = 0; c < allowed.size(); ++c) {
        if (!allowed[c])
            continue;
        const std::uint64_t i = idle_between(before, now, c);
        if (best < 0 || i > best_idle) {
            best = static_cast<int>(c);
            best_idle = i;
        }
    }
    return best;
}

int sim_cpu_pick(const std::vector<std::uint64_t> &before, const std::vector<std::uint64_t> &now,
                 const std::vector<bool> &allowed, int current, std::uint64_t own,
                 std::uint64_t interval, int &crowded)
{
    if (!allowed_at(allowed, current)) {
        crowded = 0;
        return sim_cpu_idlest(before, now, allowed, -1);
    }
    const auto cur = static_cast<std::size_t>(current);
    const std::uint64_t here = idle_between(before, now, cur) + own;
    if (2 * here >= interval) {
        crowded = 0;
        return current;
    }
    if (++crowded < CROWDED_LOOKS)
        return current;
    const int best = sim_cpu_idlest(before, now, allowed, current);
    if (best == current || idle_between(before, now, static_cast<std::size_t>(best)) < here + interval / 10)
        return current;
    crowded = 0;
    return best;
}
