#include "sl_regen.h"

#include <algorithm>
#include <deque>
#include <map>
#include <syslog.h>

namespace
{

// One channel's samples as they come from the files, each with its time.
struct chan_t {
    std::deque<sl_state_entry_t> todo; // entries still to pack, oldest first
    std::vector<int32_t> vals;
    std::vector<int64_t> times;
    size_t from = 0; // samples before this index are used up
};

void compact(chan_t &c)
{
    if (c.from < 4096)
        return;
    c.vals.erase(c.vals.begin(), c.vals.begin() + static_cast<long>(c.from));
    c.times.erase(c.times.begin(), c.times.begin() + static_cast<long>(c.from));
    c.from = 0;
}

} // namespace

std::vector<std::pair<uint64_t, sl_rec_t>> sl_regen(const std::string &root,
                                                    const sl_codes_t &codes,
                                                    const std::vector<sl_state_entry_t> &entries,
                                                    const sl_log_fn &log)
{
    std::vector<std::pair<uint64_t, sl_rec_t>> out;
    if (entries.empty())
        return out;
    std::array<chan_t, HIGH_CHNUM> ch;
    int64_t t0 = entries.front().start_us;
    for (const sl_state_entry_t &e : entries) {
        ch[e.chan].todo.push_back(e);
        t0 = std::min(t0, e.start_us);
    }
    uint64_t lost = 0;

    // Packs what can be packed of channel k; at_end: no more samples come.
    auto settle = [&](unsigned k, bool at_end) {
        chan_t &c = ch[k];
        while (!c.todo.empty()) {
            const sl_state_entry_t &e = c.todo.front();
            const int64_t half = seed_step_us(e.freq) / 2;
            while (c.from < c.vals.size() && c.times[c.from] < e.start_us - half)
                ++c.from;
            if (c.from == c.vals.size()) {
                if (!at_end)
                    return;
                ++lost;
                c.todo.pop_front();
                continue;
            }
            if (c.times[c.from] > e.start_us + half) {
                ++lost; // its samples are not in the files any more
                c.todo.pop_front();
                continue;
            }
            const size_t avail = c.vals.size() - c.from;
            if (avail < e.nsamp) {
                if (!at_end)
                    return;
                ++lost;
                c.todo.pop_front();
                continue;
            }
            const sl_rec_form_t form{k, sl_channel_code(codes, k, e.freq), e.start_us, e.freq,
                                     e.locked};
            // Exactly the record's samples, closed as they were: the same
            // samples in one record under the same number.
            const std::span<const int32_t> s(c.vals.data() + c.from, e.nsamp);
            sl_rec_t r;
            const int n = sl_pack_one(codes, form, s, true, &r);
            if (n == static_cast<int>(e.nsamp)) {
                r.full = e.full;
                out.emplace_back(e.seq, std::move(r));
                c.from += e.nsamp;
            } else {
                ++lost;
            }
            c.todo.pop_front();
            compact(c);
        }
    };

    sl_reader_t rd(root, log);
    rd.start_at_time(t0 - 1000000);
    bool at_end = false;
    auto pending = [&] {
        return std::any_of(ch.begin(), ch.end(), [](const chan_t &c) { return !c.todo.empty(); });
    };
    while (pending() && !at_end) {
        (void)rd.read(
            256,
            [&](const high_rec_t &rec) {
                const high_head_t &h = rec.head;
                const int64_t start = sl_head_time_us(h);
                for (unsigned k = 0; k < HIGH_CHNUM; ++k) {
                    chan_t &c = ch[k];
                    if (c.todo.empty())
                        continue;
                    for (unsigned j = 0; j < h.freq; ++j) {
                        c.vals.push_back(high_sample_get(rec, k, j));
                        c.times.push_back(start + int64_t{j} * seed_step_us(h.freq));
                    }
                    settle(k, false);
                }
                return true;
            },
            &at_end);
    }
    for (unsigned k = 0; k < HIGH_CHNUM; ++k)
        settle(k, true);
    if (lost > 0)
        log(LOG_WARNING,
            std::to_string(lost) + " records of the state file are no longer in the data files");
    std::sort(out.begin(), out.end(),
              [](const auto &a, const auto &b) { return a.first < b.first; });
    return out;
}
