#include "sl_regen.h"

#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <syslog.h>

namespace
{

// One channel's samples as they come from the files, each with its time.
struct chan_t {
    std::deque<size_t> todo; // entries (by index) still to pack, oldest first
    std::vector<int32_t> vals;
    std::vector<int64_t> times;
    size_t from = 0; // samples before this index are used up
    sl_tmpl_t tmpl;  // the header of the channel's records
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

size_t sl_regen(const std::string &root, const sl_codes_t &codes,
                const std::vector<sl_state_entry_t> &entries, const sl_log_fn &log,
                const sl_regen_put_t &put)
{
    if (entries.empty())
        return 0;
    std::array<chan_t, HIGH_CHNUM> ch;
    int64_t t0 = entries.front().start_us;
    for (size_t i = 0; i < entries.size(); ++i) {
        ch[entries[i].chan].todo.push_back(i);
        t0 = std::min(t0, entries[i].start_us);
    }
    uint64_t lost = 0;
    size_t handed = 0;

    // Records settled ahead of an entry before them that is not: the
    // channels move through the files together, so these are few.
    std::map<size_t, std::optional<sl_rec_t>> ahead;
    size_t next = 0; // the first entry not handed on
    auto settled = [&](size_t i, std::optional<sl_rec_t> r) {
        if (!r)
            ++lost;
        ahead.emplace(i, std::move(r));
        while (!ahead.empty() && ahead.begin()->first == next) {
            auto node = ahead.extract(ahead.begin());
            if (node.mapped()) {
                put(entries[next].seq, std::move(*node.mapped()));
                ++handed;
            }
            ++next;
        }
    };

    // Packs what can be packed of channel k; at_end: no more samples come.
    auto settle = [&](unsigned k, bool at_end) {
        chan_t &c = ch[k];
        while (!c.todo.empty()) {
            const size_t i = c.todo.front();
            const sl_state_entry_t &e = entries[i];
            const int64_t half = seed_step_us(e.freq) / 2;
            while (c.from < c.vals.size() && c.times[c.from] < e.start_us - half)
                ++c.from;
            if (c.from == c.vals.size()) {
                if (!at_end)
                    return;
                c.todo.pop_front();
                settled(i, std::nullopt);
                continue;
            }
            if (c.times[c.from] > e.start_us + half) {
                c.todo.pop_front(); // its samples are not in the files any more
                settled(i, std::nullopt);
                continue;
            }
            if (c.vals.size() - c.from < e.nsamp) {
                if (!at_end)
                    return;
                c.todo.pop_front();
                settled(i, std::nullopt);
                continue;
            }
            const std::string code = sl_channel_code(codes, k, e.freq);
            if (!c.tmpl.ready() || c.tmpl.channel() != code)
                (void)c.tmpl.set(codes, codes.station, code);
            const sl_rec_form_t form{k, code, e.start_us, e.freq, e.locked};
            // Exactly the record's samples, closed as they were: the same
            // samples in one record under the same number.
            const std::span<const int32_t> s(c.vals.data() + c.from, e.nsamp);
            sl_rec_t r;
            c.todo.pop_front();
            if (sl_pack_one(c.tmpl, form, s, true, &r) == static_cast<int>(e.nsamp)) {
                r.full = e.full;
                c.from += e.nsamp;
                settled(i, std::move(r));
            } else {
                settled(i, std::nullopt);
            }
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
    return handed;
}
