/*
 * Turns high data files into index entries, and index entries back into the records they name.
 * Going forward, the reader feeds the packer and a callback appends entries in batches. Going
 * back, items are split into runs; each run reads on until its time span is buffered per channel,
 * then packs each item from the buffers, its entry or the SOH log. Reader position, buffers and
 * used-up marks carry over between runs, so items in time order need no second read, while going
 * back in time starts a fresh one.
 */
#include "sl_replay.h"

#include <algorithm>
#include <syslog.h>

namespace
{

constexpr size_t BUILD_SYNC = 65536; // entries written to the index at a time while building
constexpr size_t READ_STEP = 256;    // high records read per call
constexpr size_t COMPACT_AT = 8192;  // used-up samples that make a channel's buffer move down
constexpr int64_t SECOND_US = 1000000;
constexpr int64_t RUN_SPAN_US = 600 * SECOND_US; // time span of the items packed together
constexpr int64_t KEEP_US = 2 * SECOND_US;       // samples kept before a run's earliest item

} // namespace

std::string sl_uneven_text(unsigned freq)
{
    return "freq " + std::to_string(freq) +
           " does not divide 50: its samples are not evenly spaced and are not served (see "
           "--uneven)";
}

// Looks at the last 15 characters alone, so directories in front do not matter: 1970010205.high is
// hour 5 of the second day, 24 + 5 = 29. The digits are checked first because stoi throws on text
// that is no number.
int64_t sl_files_hour(const std::string &rel)
{
    if (rel.size() < 15 || rel.compare(rel.size() - 5, 5, ".high") != 0)
        return -1;
    const std::string n = rel.substr(rel.size() - 15, 10);
    if (!std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return -1;
    const data_time_t t{std::stoi(n.substr(0, 4)),
                        std::stoi(n.substr(4, 2)),
                        std::stoi(n.substr(6, 2)),
                        std::stoi(n.substr(8, 2)),
                        0,
                        0};
    if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31 || t.hour > 23)
        return -1;
    return time_epoch_get(t) / 3600;
}

sl_index_entry_t sl_index_entry_of(const sl_rec_t &r)
{
    sl_index_entry_t e;
    e.start_us = r.start_us;
    e.nsamp = r.nsamp;
    e.chan = static_cast<uint8_t>(r.chan);
    e.freq = static_cast<uint8_t>(r.freq);
    e.locked = r.locked;
    e.full = r.full;
    return e;
}

// A file name that gives no hour, or a file the reader does not land on, returns true with nothing
// emitted; false means that emit asked to stop.
bool sl_files_pack(const std::string &root, const sl_codes_t &codes, const std::string &file,
                   const sl_log_fn &log, const std::function<bool(sl_rec_t &&)> &emit)
{
    sl_reader_t rd(root, log);
    sl_packer_t packer(codes);
    if (file.empty()) {
        rd.start_at_time(0);
    } else {
        // The file's own hour: its name gives it.
        const int64_t hour = sl_files_hour(file);
        if (hour < 0)
            return true;
        rd.start_at_time(hour * 3600 * SECOND_US);
        if (rd.file() != file)
            return true;
    }
    bool ok = true;
    // Once emit has returned false it is not called again, even if flush_all below still hands
    // over records.
    const sl_emit_t put = [&](sl_rec_t &&r) { ok = ok && emit(std::move(r)); };
    bool at_end = false;
    bool past = false;    // one file only, and it is done
    unsigned refused = 0; // freq last refused, to log a change once
    while (!at_end && !past && ok) {
        (void)rd.read(
            READ_STEP,
            [&](const high_rec_t &rec) {
                if (!file.empty() && rd.file() != file) {
                    past = true; // the next file's: not this one's
                    return false;
                }
                if (packer.add(rec, 0, put) == sl_packer_t::add_t::refused) {
                    // A stretch of refused records at freq 40 logs one line; an accepted record
                    // sets refused back to 0, so a later stretch at 40 is logged again.
                    if (refused != rec.head.freq)
                        log(LOG_WARNING, sl_uneven_text(rec.head.freq));
                    refused = rec.head.freq;
                } else {
                    refused = 0;
                }
                return ok;
            },
            &at_end);
        // Catches a reader that has moved to another file without handing one of its records to
        // the callback.
        if (!file.empty() && rd.file() != file)
            past = true;
    }
    packer.flush_all(put);
    return ok;
}

int64_t sl_index_build(const std::string &root, const sl_codes_t &codes, sl_index_t &idx,
                       const std::string &file, sl_lcq_t *lcq, const sl_log_fn &log,
                       std::string *err)
{
    int64_t added = 0;
    size_t unsynced = 0;
    const bool ok = sl_files_pack(root, codes, file, log, [&](sl_rec_t &&r) {
        idx.append(sl_index_entry_of(r));
        ++added;
        ++unsynced;
        sl_rec_t q;
        if (lcq != nullptr && lcq->next(codes, r, &q)) {
            idx.append(sl_index_entry_of(q));
            ++added;
            ++unsynced;
        }
        // One record can add two entries, so the count may step from 65535 to 65537 and never
        // equal the limit.
        if (unsynced < BUILD_SYNC)
            return true;
        unsynced = 0;
        return idx.sync(err) == 0;
    });
    // After a failed sync in the callback the test stops at ok, so *err keeps that reason;
    // otherwise the last short batch is synced here.
    if (!ok || idx.sync(err) != 0)
        return -1;
    return added;
}

// Empties all channels and moves the reader to t_us. used_to_us is set to the same time, so a
// later item starting well before it makes run() read again instead of searching in vain.
void sl_replay_t::reset(int64_t t_us)
{
    started_ = true;
    reader_.start_at_time(t_us);
    read_to_us_ = t_us;
    for (chan_t &c : ch_) {
        c.vals.clear();
        c.times.clear();
        c.from = 0;
        c.used_to_us = t_us;
    }
}

void sl_replay_t::pack(std::span<const sl_replay_item_t> items,
                       const std::function<void(uint64_t, sl_rec_t &&)> &out)
{
    // Runs of items close in time are packed together; a jump (records of
    // a file that came late) starts a run of its own, so that the samples
    // buffered never span more than a run. Only the data records' times
    // count: the state of health records need no samples from the files.
    size_t i = 0;
    while (i < items.size()) {
        int64_t lo = INT64_MAX, hi = INT64_MIN;
        size_t j = i;
        for (; j < items.size(); ++j) {
            const sl_index_entry_t &e = items[j].e;
            if (e.nsamp == 0 || e.chan >= HIGH_CHNUM)
                continue;
            const int64_t a = std::min(lo, e.start_us), b = std::max(hi, e.end_us());
            // With items from 0 s to 590 s taken, one that ends at 605 s is left for the next run.
            // The first data item is taken whatever its length, so j ends above i and the outer
            // loop moves on.
            if (lo != INT64_MAX && b - a > RUN_SPAN_US)
                break;
            lo = a;
            hi = b;
        }
        run(items.subspan(i, j - i), out);
        i = j;
    }
}

bool sl_replay_t::soh(const sl_replay_item_t &it, sl_rec_t *r) const
{
    const sl_index_entry_t &e = it.e;
    if (e.chan == SL_CHAN_LCQ)
        return sl_soh_lcq_pack(codes_, e.start_us, e.nsamp, e.locked, r);
    sl_sohlog_t::kept_t k;
    // A record kept under the same number but with another start time is not the one the entry
    // names.
    if (sohlog_ == nullptr || !sohlog_->get(it.seq, &k) || k.start_us != e.start_us)
        return false;
    r->chan = SL_CHAN_LOG;
    r->channel = std::string(SL_SOH_LOG);
    r->start_us = k.start_us;
    r->nsamp = 1;
    r->freq = 0;
    r->mseed = k.rec;
    return true;
}

// Searches by time from the first unused sample. nsamp must be at least 1, which run() sees to. On
// failure c.from stays, so the next item searches from the same place.
bool sl_replay_t::data(const sl_replay_item_t &it, sl_rec_t *r)
{
    const sl_index_entry_t &e = it.e;
    chan_t &c = ch_[e.chan];
    const int64_t step = seed_step_us(e.freq);
    const int64_t half = step / 2;
    size_t i = c.from;
    while (i < c.times.size() && c.times[i] < e.start_us - half)
        ++i;
    // Both ends must fit within half a step. With a step of 20000 us, a start of 1000000 and 100
    // samples, the first may lie from 990000 to 1010000 and the last within 10000 of 2980000. A
    // gap between them moves the last one's time and fails the item.
    const bool there =
        i < c.times.size() && c.times[i] <= e.start_us + half && c.times.size() - i >= e.nsamp &&
        std::abs(c.times[i + e.nsamp - 1] - (e.start_us + int64_t{e.nsamp - 1} * step)) <= half;
    if (!there)
        return false;
    const sl_rec_form_t form{e.chan, sl_channel_code(codes_, e.chan, e.freq), e.start_us, e.freq,
                             e.locked};
    const std::span<const int32_t> s(c.vals.data() + i, e.nsamp);
    if (sl_pack_one(codes_, form, s, true, r) != static_cast<int>(e.nsamp))
        return false;
    r->full = e.full;
    c.from = i + e.nsamp;
    // The half step left off lets the next record start slightly early without a new read: an end
    // of 3000000 with a half of 10000 gives a mark of 2990000.
    c.used_to_us = e.end_us() - half;
    return true;
}

void sl_replay_t::run(std::span<const sl_replay_item_t> items,
                      const std::function<void(uint64_t, sl_rec_t &&)> &out)
{
    int64_t tmin = INT64_MAX, tmax = INT64_MIN;
    bool again = !started_;
    for (const sl_replay_item_t &it : items) {
        if (it.e.nsamp == 0 || it.e.chan >= HIGH_CHNUM)
            continue;
        tmin = std::min(tmin, it.e.start_us);
        tmax = std::max(tmax, it.e.end_us());
        // Samples this early are no longer buffered: read them again.
        if (it.e.start_us + seed_step_us(it.e.freq) / 2 < ch_[it.e.chan].used_to_us)
            again = true;
    }
    if (tmin != INT64_MAX) {
        if (again)
            reset(tmin);
        bool at_end = false;
        // Reading goes on where the last run stopped. If the files end first, items not covered
        // fail in data() and count as lost; at_end is local, so the next run tries the reader
        // again.
        while (read_to_us_ < tmax && !at_end) {
            (void)reader_.read(
                READ_STEP,
                [&](const high_rec_t &rec) {
                    const high_head_t &h = rec.head;
                    const int64_t start = sl_head_time_us(h);
                    const int64_t step = seed_step_us(h.freq);
                    // Each high record covers one second of all channels. vals and times must stay
                    // equally long, as data() uses one index for both.
                    for (unsigned k = 0; k < HIGH_CHNUM; ++k) {
                        chan_t &c = ch_[k];
                        for (unsigned j = 0; j < h.freq; ++j) {
                            c.vals.push_back(high_sample_get(rec, k, j));
                            c.times.push_back(start + int64_t{j} * step);
                        }
                    }
                    read_to_us_ = std::max(read_to_us_, start + SECOND_US);
                    return read_to_us_ < tmax;
                },
                &at_end);
        }
    }
    for (const sl_replay_item_t &it : items) {
        if (it.e.nsamp == 0)
            continue;
        sl_rec_t r;
        if (!(it.e.chan >= HIGH_CHNUM ? soh(it, &r) : data(it, &r))) {
            ++lost_;
            continue;
        }
        out(it.seq, std::move(r));
    }
    if (tmin == INT64_MAX)
        return;
    // Samples before this run are not wanted by the next one, as a rule
    // (items come in time order but for late files): the channels no item
    // asked for do not pile up.
    for (chan_t &c : ch_) {
        size_t k = c.from;
        while (k < c.times.size() && c.times[k] < tmin - KEEP_US)
            ++k;
        if (k > c.from) {
            // The mark moves just past the newest sample given up, so that an item wanting it
            // later leads to a new read.
            c.used_to_us = std::max(c.used_to_us, c.times[k - 1] + 1);
            c.from = k;
        }
        // Erasing at the front moves the samples behind it, so it waits for 8192 used ones or a
        // buffer wholly used up, where nothing has to move.
        if (c.from >= COMPACT_AT || (c.from > 0 && c.from == c.times.size())) {
            c.vals.erase(c.vals.begin(), c.vals.begin() + static_cast<long>(c.from));
            c.times.erase(c.times.begin(), c.times.begin() + static_cast<long>(c.from));
            c.from = 0;
        }
    }
}
