/*
 * Keeps one fixed-length entry per record number in a file, so that an entry's place follows from
 * its number and base_, the number of the first one there. open() comes before the other calls: it
 * checks the file or starts a new one, and builds summaries by time in memory. append() packs
 * entries into pending_ and adds them to the summaries, sync() writes them out, and read() joins
 * the two parts at written_. trim() moves first_ past old entries and lets compact() rewrite the
 * file once enough are forgotten. The find methods use the numbers and summaries alone, without
 * reading the file.
 */
#include "sl_index.h"

#include "sl_store.h"

#include "data_seed.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

constexpr char MAGIC[8] = {'T', 'V', 'S', 'L', 'I', 'X', '1', '\n'};
constexpr size_t READ_ENTRIES = 4096;             // entries read at a time when the file is opened
constexpr uint64_t COMPACT_MIN = 64 * 1024;       // forgotten entries worth rewriting the file for
constexpr int64_t TIME_MAX_US = int64_t{1} << 52; // later than any board time (year 2112)
constexpr int64_t HOUR_US = 3600LL * 1000000;

// An entry's check value covers its number too, so that an entry found at
// the wrong place fails.
uint32_t entry_check(const uint8_t *b, uint64_t seq)
{
    uint8_t n[8];
    sl_store_put_le(n, seq, 8);
    return sl_store_fnv(n, 8, sl_store_fnv(b, 12));
}

// The sample count has only two bytes here, and entry_get() refuses counts above
// SL_INDEX_NSAMP_MAX. The check value goes in last because it covers the twelve bytes before it.
void entry_put(uint8_t *b, uint64_t seq, const sl_index_entry_t &e)
{
    sl_store_put_le(b, static_cast<uint64_t>(e.start_us), 8);
    sl_store_put_le(b + 8, e.nsamp, 2);
    // The channel takes the low three bits, the flags the next two: channel 2, locked and not
    // full, gives 2 | 8 = 10.
    b[10] = static_cast<uint8_t>(e.chan | (e.locked ? 8 : 0) | (e.full ? 16 : 0));
    b[11] = e.freq;
    sl_store_put_le(b + 12, entry_check(b, seq), 4);
}

// Fills *e before its values are checked, so *e means something only when this returns true.
bool entry_get(const uint8_t *b, uint64_t seq, sl_index_entry_t *e)
{
    if (sl_store_get_le(b + 12, 4) != entry_check(b, seq))
        return false;
    e->start_us = static_cast<int64_t>(sl_store_get_le(b, 8));
    e->nsamp = static_cast<uint32_t>(sl_store_get_le(b + 8, 2));
    e->chan = b[10] & 7;
    e->locked = (b[10] & 8) != 0;
    e->full = (b[10] & 16) != 0;
    e->freq = b[11];
    if ((b[10] & ~31) != 0)
        return false;
    if (e->nsamp == 0) // a hole carries nothing
        return e->start_us == 0 && b[10] == 0 && e->freq == 0;
    if (e->start_us < 0 || e->start_us >= TIME_MAX_US)
        return false;
    // A LOG record counts as one sample at freq 0, which makes its end the same as its start.
    if (e->chan == SL_CHAN_LOG)
        return e->nsamp == 1 && e->freq == 0 && !e->locked && !e->full;
    if (e->chan == SL_CHAN_LCQ)
        return e->nsamp <= SL_INDEX_NSAMP_MAX && e->freq == 1;
    return e->nsamp <= SL_INDEX_NSAMP_MAX && e->freq >= 1 && e->freq <= 50;
}

// Needs seq >= base, as the difference is unsigned. With base 1000, number 1003 lies three entry
// lengths past the head.
off_t entry_at(uint64_t base, uint64_t seq)
{
    return static_cast<off_t>(SL_INDEX_HEAD_LEN + (seq - base) * SL_INDEX_ENTRY_LEN);
}

} // namespace

// The end is exclusive, the time the next sample would have: with a step of 20000 us, 100 samples
// from 0 end at 2000000. Holes and LOG records end where they start.
int64_t sl_index_entry_t::end_us() const
{
    return nsamp == 0 || freq == 0 ? start_us : start_us + int64_t{nsamp} * seed_step_us(freq);
}

sl_index_t::~sl_index_t()
{
    if (fd_ >= 0)
        ::close(fd_);
}

// Writes base_ and first_ as they are now, without a sync; callers that need the head to be
// durable sync after it. The unused bytes stay zero and are covered by the check value as well.
int sl_index_t::head_write(std::string *err)
{
    uint8_t h[SL_INDEX_HEAD_LEN] = {};
    std::memcpy(h, MAGIC, 8);
    sl_store_put_le(h + 8, key_hash_, 4);
    sl_store_put_le(h + 16, base_, 8);
    sl_store_put_le(h + 24, first_, 8);
    sl_store_put_le(h + 60, sl_store_fnv(h, 60), 4);
    if (!sl_store_write_all(fd_, h, sizeof h, 0)) {
        *err = sl_store_why("cannot write", path_);
        return -1;
    }
    return 0;
}

// Empties the file behind fd_ and all that was gathered from it. The four numbers are equal
// afterwards, which is what an index without entries looks like.
int sl_index_t::create(uint64_t first_seq, std::string *err)
{
    blocks_forget();
    base_ = first_ = next_ = written_ = first_seq;
    blocks_.clear();
    hours_.clear();
    span_ = {};
    for (std::vector<stretch_t> &v : stretches_)
        v.clear();
    pending_.clear();
    if (::ftruncate(fd_, 0) != 0) {
        *err = sl_store_why("cannot write", path_);
        return -1;
    }
    if (head_write(err) != 0)
        return -1;
    // The file may be new: its name is made durable with it.
    if (::fdatasync(fd_) != 0 || !sl_store_sync_dir(path_)) {
        *err = sl_store_why("cannot sync", path_);
        return -1;
    }
    return 0;
}

// first_seq counts only when the index starts empty, because the file was new or was set aside; an
// intact file goes on with its own numbers. *why_bad is set only for found_t::damaged, and *err
// only when -1 is returned.
int sl_index_t::open(const std::string &path, const std::string &key, uint64_t first_seq,
                     found_t *found, std::string *why_bad, std::string *err)
{
    path_ = path;
    blocks_forget();
    key_hash_ = sl_store_fnv(reinterpret_cast<const uint8_t *>(key.data()), key.size());
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        *err = sl_store_why("cannot open", path);
        return -1;
    }
    struct stat st {
    };
    if (::fstat(fd_, &st) != 0) {
        *err = sl_store_why("cannot look at", path);
        return -1;
    }
    if (st.st_size == 0) {
        *found = found_t::created;
        return create(first_seq, err);
    }

    // Reads and checks the whole file; on the first fault bad says what.
    std::string bad;
    const char *aside = ".damaged";
    uint8_t h[SL_INDEX_HEAD_LEN];
    uint64_t count = 0;
    // The length is tested first, so that a file shorter than a head is not read at all.
    if (static_cast<size_t>(st.st_size) < SL_INDEX_HEAD_LEN ||
        !sl_store_read_all(fd_, h, sizeof h, 0) || std::memcmp(h, MAGIC, 8) != 0) {
        bad = "not an index file";
    } else if (sl_store_get_le(h + 60, 4) != sl_store_fnv(h, 60)) {
        bad = "its head fails its check value";
    } else if (sl_store_get_le(h + 8, 4) != key_hash_) {
        bad = "it was written for other stream codes";
        aside = ".old";
    } else {
        base_ = sl_store_get_le(h + 16, 8);
        first_ = sl_store_get_le(h + 24, 8);
        // The division drops a part entry at the end, which is cut off further down.
        count = (static_cast<uint64_t>(st.st_size) - SL_INDEX_HEAD_LEN) / SL_INDEX_ENTRY_LEN;
        // first_ may equal base_ + count: then every entry in the file is forgotten.
        if (base_ == 0 || first_ < base_ || first_ > base_ + count || base_ > (uint64_t{1} << 48))
            bad = "its numbers are out of bounds";
    }
    if (bad.empty()) {
        next_ = written_ = base_;
        std::vector<uint8_t> buf(READ_ENTRIES * SL_INDEX_ENTRY_LEN);
        uint64_t torn_at = 0; // first entry failing its check, while only failing ones follow
        bool torn = false;
        for (uint64_t i = 0; i < count && bad.empty(); i += READ_ENTRIES) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(READ_ENTRIES, count - i));
            if (!sl_store_read_all(fd_, buf.data(), n * SL_INDEX_ENTRY_LEN,
                                   entry_at(base_, base_ + i))) {
                *err = sl_store_why("cannot read", path);
                return -1;
            }
            for (size_t j = 0; j < n; ++j) {
                const uint64_t seq = base_ + i + j;
                sl_index_entry_t e;
                if (!entry_get(&buf[j * SL_INDEX_ENTRY_LEN], seq, &e)) {
                    if (!torn) {
                        torn = true;
                        torn_at = seq;
                    }
                    continue;
                }
                // A good entry after a failing one means damage in the middle, not a write cut
                // short. If 10 and 12 are good and 11 fails, the file is set aside; if 11 and 12
                // both fail and end the file, next_ stays 11 and they are cut off.
                if (torn) {
                    bad = "entry " + std::to_string(torn_at) + " fails its check value";
                    break;
                }
                next_ = written_ = seq + 1;
                // Forgotten entries stay out of the summaries, but their blocks must exist, since
                // blocks_ is indexed by distance from base_.
                if (seq >= first_)
                    note(seq, e);
                else
                    blocks_.resize(static_cast<size_t>((seq - base_) / SL_INDEX_BLOCK + 1));
            }
        }
        // The bound tested in the head used the file's length, which may include failing entries.
        // With base 100, first 110 and good entries only up to 105, next_ is 106 and the head
        // cannot be right.
        if (bad.empty() && first_ > next_)
            bad = "its first number is past its entries";
        // A write cut short at the end leaves a part entry or failing ones
        // after the last good one: those numbers were never served.
        if (bad.empty() &&
            static_cast<uint64_t>(st.st_size) != static_cast<uint64_t>(entry_at(base_, next_)) &&
            ::ftruncate(fd_, entry_at(base_, next_)) != 0) {
            *err = sl_store_why("cannot write", path);
            return -1;
        }
    }
    if (bad.empty()) {
        *found = found_t::intact;
        spans_recount();
        return 0;
    }
    // Set aside for a look, and started anew.
    *why_bad = bad;
    *found = found_t::damaged;
    ::close(fd_);
    // Keeps the destructor from closing the descriptor a second time if the rename fails.
    fd_ = -1;
    const std::string to = path + aside;
    if (!sl_store_rename(path, to)) {
        *err = sl_store_why("cannot rename", path);
        return -1;
    }
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        *err = sl_store_why("cannot open", path);
        return -1;
    }
    // Also clears the summaries that reading the damaged file had begun to fill.
    return create(first_seq, err);
}

// Adds one entry to the summaries, both on opening and on append(). A hole does no more than make
// its block exist.
void sl_index_t::note(uint64_t seq, const sl_index_entry_t &e)
{
    const size_t b = static_cast<size_t>((seq - base_) / SL_INDEX_BLOCK);
    if (blocks_.size() <= b)
        blocks_.resize(b + 1);
    if (e.nsamp == 0)
        return;
    block_t &k = blocks_[b];
    const int64_t end = e.end_us();
    k.min_start[e.chan] = std::min(k.min_start[e.chan], e.start_us);
    k.max_end[e.chan] = std::max(k.max_end[e.chan], end);
    chan_span_t &s = span_[e.chan];
    if (s.freq == 0 || e.start_us < s.begin_us)
        s.begin_us = e.start_us;
    // The stream's freq is that of the record reaching furthest in time, not of the last one
    // noted; on a tie the later one wins.
    if (s.freq == 0 || end >= s.end_us) {
        s.end_us = end;
        // Freq 0 marks a span as empty, so LOG records, which carry 0, are given 1 here.
        s.freq = e.chan == SL_CHAN_LOG ? 1 : e.freq;
    }
    // The state of health streams have no gaps to tell and no hours of the
    // files to stand for.
    if (e.chan >= HIGH_CHNUM)
        return;
    // Its stretch of time: most records go on the newest one.
    std::vector<stretch_t> &v = stretches_[e.chan];
    // Gaps of up to half a sample do not split a stretch. With a step of 20000 us, a stretch
    // ending at 1000000 is joined by a record starting at 1010000, but not by one starting at
    // 1010001.
    const int64_t tol = seed_step_us(e.freq) / 2;
    // INT64_MAX as the second part makes this the first stretch starting after the record, so the
    // one before it starts at or before the record.
    auto it = std::upper_bound(v.begin(), v.end(), stretch_t{e.start_us, INT64_MAX});
    if (it != v.begin() && std::prev(it)->second + tol >= e.start_us) {
        --it; // joins the one before
        it->second = std::max(it->second, end);
    } else if (v.size() >= SL_INDEX_SPANS_MAX && it != v.begin()) {
        // At the limit the record is added to the stretch before it, gap and all, so the list
        // stops growing at the cost of a lost gap. A record earlier than all stretches still gets
        // its own.
        --it;
        it->second = std::max(it->second, end);
    } else {
        it = v.insert(it, stretch_t{e.start_us, end});
    }
    // ... and may reach the ones after it.
    while (std::next(it) != v.end() && std::next(it)->first <= it->second + tol) {
        it->second = std::max(it->second, std::next(it)->second);
        v.erase(std::next(it));
    }
    // The hours the record's samples fall in (one, or two at most).
    for (int64_t hr = e.start_us / HOUR_US; hr <= (end - 1) / HOUR_US; ++hr) {
        const auto h = std::lower_bound(hours_.begin(), hours_.end(), static_cast<uint64_t>(hr));
        // Keeps hours_ sorted and without duplicates, as hour_held() searches it by halves.
        if (h == hours_.end() || *h != static_cast<uint64_t>(hr))
            hours_.insert(h, static_cast<uint64_t>(hr));
    }
}

// Takes each stream's begin anew from the blocks from first_'s on, and keeps its end and freq. A
// stream found in none of them becomes empty. The first block's summary may still count entries
// forgotten since, so the begin can be somewhat early.
void sl_index_t::spans_recount()
{
    const size_t b0 = static_cast<size_t>((first_ - base_) / SL_INDEX_BLOCK);
    for (unsigned ch = 0; ch < SL_STREAMS; ++ch) {
        const unsigned freq = span_[ch].freq;
        const int64_t end = span_[ch].end_us;
        chan_span_t s;
        for (size_t b = b0; b < blocks_.size(); ++b)
            if (blocks_[b].min_start[ch] != INT64_MAX) {
                if (s.freq == 0 || blocks_[b].min_start[ch] < s.begin_us)
                    s.begin_us = blocks_[b].min_start[ch];
                s.freq = freq;
                s.end_us = end;
            }
        span_[ch] = s;
    }
}

bool sl_index_t::hour_held(int64_t hour) const
{
    // Negative hours are refused first, since the cast would turn them into huge numbers.
    return hour >= 0 &&
           std::binary_search(hours_.begin(), hours_.end(), static_cast<uint64_t>(hour));
}

// A hole is found like any other entry and comes back with nsamp 0; false means out of range,
// unreadable or failing its check.
bool sl_index_t::get(uint64_t seq, sl_index_entry_t *e) const
{
    if (seq < first_ || seq >= next_)
        return false;
    const auto v = read(seq, 1);
    if (v.empty())
        return false;
    *e = v.front();
    return true;
}

void sl_index_t::blocks_forget() const
{
    for (held_block_t &b : held_)
        b = held_block_t{};
}

// Returns the checked block seq lies in, from memory or read into the slot used longest ago, and
// nullptr if the file does not hold all of it yet or the read fails. The pointer is good only
// until a later call reuses the slot.
const sl_index_t::held_block_t *sl_index_t::block_held(uint64_t seq) const
{
    // Rounds down to the block's first number, counted from base_: if blocks had 100 entries and
    // base_ were 1000, number 1250 would give 1200.
    const uint64_t first = base_ + (seq - base_) / SL_INDEX_BLOCK * SL_INDEX_BLOCK;
    if (first + SL_INDEX_BLOCK > written_)
        return nullptr; // not all in the file yet
    held_block_t *old = &held_[0];
    for (held_block_t &b : held_) {
        if (b.first == first) {
            b.used = ++reads_;
            return &b;
        }
        if (b.used < old->used)
            old = &b;
    }
    std::vector<uint8_t> buf(SL_INDEX_BLOCK * SL_INDEX_ENTRY_LEN);
    if (!sl_store_read_all(fd_, buf.data(), buf.size(), entry_at(base_, first)))
        return nullptr;
    // The slot has no number while it is refilled, so that it cannot be found under its old one
    // with other entries in it.
    old->first = 0;
    old->e.resize(SL_INDEX_BLOCK);
    size_t k = 0;
    while (k < SL_INDEX_BLOCK && entry_get(&buf[k * SL_INDEX_ENTRY_LEN], first + k, &old->e[k]))
        ++k;
    old->valid = k;
    old->first = first;
    old->used = ++reads_;
    return old;
}

// Returns up to n entries in a row from seq, fewer at the end of the index, on a failed read or at
// the first entry failing its check. A short answer is thus no sign that the index ends there.
std::vector<sl_index_entry_t> sl_index_t::read(uint64_t seq, size_t n) const
{
    std::vector<sl_index_entry_t> out;
    if (seq < first_ || seq >= next_)
        return out;
    n = static_cast<size_t>(std::min<uint64_t>(n, next_ - seq));
    out.reserve(n);
    // Whole blocks in the file come checked from memory.
    while (out.size() < n && seq < written_) {
        const held_block_t *b = block_held(seq);
        if (b == nullptr)
            break;
        const size_t at = static_cast<size_t>(seq - b->first);
        const size_t to = std::min<size_t>(b->valid, at + (n - out.size()));
        if (to > at)
            out.insert(out.end(), b->e.begin() + static_cast<long>(at),
                       b->e.begin() + static_cast<long>(to));
        // If seq lies past the block's valid entries, to is below at and this wraps around; the
        // return below is then taken before seq is used again.
        seq += to - at;
        if (to < SL_INDEX_BLOCK && to == b->valid)
            return out; // changed under us: what follows is not to be trusted
    }
    const size_t left = n - out.size();
    std::vector<uint8_t> buf;
    // What is left may straddle the file and pending_. With written_ 105 and five entries wanted
    // from 103, two come from the file and three from the front of pending_.
    const uint64_t on_disk = seq < written_ ? std::min<uint64_t>(left, written_ - seq) : 0;
    if (on_disk > 0) {
        buf.resize(static_cast<size_t>(on_disk) * SL_INDEX_ENTRY_LEN);
        if (!sl_store_read_all(fd_, buf.data(), buf.size(), entry_at(base_, seq)))
            return out;
    }
    for (size_t i = 0; i < left; ++i) {
        const uint64_t s = seq + i;
        const uint8_t *b = s < written_
                               ? &buf[i * SL_INDEX_ENTRY_LEN]
                               : &pending_[static_cast<size_t>(s - written_) * SL_INDEX_ENTRY_LEN];
        sl_index_entry_t e;
        if (!entry_get(b, s, &e))
            break; // changed under us: what follows is not to be trusted
        out.push_back(e);
    }
    return out;
}

// The entry can be read at once but is lost at a restart unless sync() follows. Nothing checks e
// here, and one that entry_get() refuses would end every read reaching its number.
void sl_index_t::append(const sl_index_entry_t &e)
{
    const size_t at = pending_.size();
    pending_.resize(at + SL_INDEX_ENTRY_LEN);
    entry_put(&pending_[at], next_, e);
    note(next_, e);
    ++next_;
}

// Makes seq the next number by filling up with holes: from next_ 105 to seq 108, the numbers 105
// to 107 become holes. Going back is not possible, and a lower seq changes nothing.
void sl_index_t::skip_to(uint64_t seq)
{
    if (seq <= next_)
        return;
    if (next_ == base_ && pending_.empty()) {
        // Nothing in the file yet: it starts at seq.
        base_ = first_ = next_ = written_ = seq;
        blocks_.clear();
        blocks_forget();
        std::string ignored;
        (void)head_write(&ignored);
        return;
    }
    while (next_ < seq)
        append(sl_index_entry_t{});
}

// pending_ is emptied only after it was written, so a failed write can be tried again at the same
// place. The sync is done even with nothing pending, which also covers a head written by
// skip_to().
int sl_index_t::sync(std::string *err)
{
    if (!pending_.empty()) {
        if (!sl_store_write_all(fd_, pending_.data(), pending_.size(), entry_at(base_, written_))) {
            *err = sl_store_why("cannot write", path_);
            return -1;
        }
        pending_.clear();
        written_ = next_;
    }
    if (::fdatasync(fd_) != 0) {
        *err = sl_store_why("cannot sync", path_);
        return -1;
    }
    return 0;
}

// Walks in number order and stops at the first data or LCQ record starting at or after t_us, so
// older records numbered after it stay. Returns how many numbers were forgotten, holes and LOG
// records included.
int64_t sl_index_t::trim(int64_t t_us, std::string *err)
{
    const uint64_t was = first_;
    // Holes and LOG records neither stop the walk nor move the cut: they go
    // when a data or LCQ record after them does.
    uint64_t at = first_;
    bool stop = false;
    while (at < next_ && !stop) {
        const auto v = read(at, READ_ENTRIES);
        if (v.empty())
            break;
        for (const sl_index_entry_t &e : v) {
            if (e.nsamp != 0 && e.chan != SL_CHAN_LOG) {
                if (e.start_us >= t_us) {
                    stop = true;
                    break;
                }
                // With old data at 10 and 12, a hole at 11, LOG at 13 and new data at 14, first_
                // goes from 10 to 13 and three numbers are forgotten.
                first_ = at + 1;
            }
            ++at;
        }
    }
    if (first_ == was)
        return 0;
    if (head_write(err) != 0 || ::fdatasync(fd_) != 0)
        return -1;
    for (std::vector<stretch_t> &v : stretches_) {
        // Stretches are sorted and apart, so only the first one kept can reach back before t_us
        // and need cutting.
        while (!v.empty() && v.front().second <= t_us)
            v.erase(v.begin());
        if (!v.empty())
            v.front().first = std::max(v.front().first, t_us);
    }
    spans_recount();
    if (compact(err) != 0)
        return -1;
    return static_cast<int64_t>(first_ - was);
}

int sl_index_t::compact(std::string *err)
{
    // Whole blocks only, so that the blocks' summaries stay as they are.
    const uint64_t drop = (first_ - base_) / SL_INDEX_BLOCK * SL_INDEX_BLOCK;
    // Rewriting waits until the forgotten part is both large and at least half of the entries:
    // 65536 to drop are enough out of 100000, but not out of 200000. Pending entries must be
    // written first, as only those in the file are copied.
    if (drop < COMPACT_MIN || drop < (next_ - base_) / 2 || !pending_.empty())
        return 0;
    const std::string tmp = path_ + ".new";
    const int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        *err = sl_store_why("cannot open", tmp);
        return -1;
    }
    const uint64_t nb = base_ + drop;
    bool ok = true;
    std::vector<uint8_t> buf(READ_ENTRIES * SL_INDEX_ENTRY_LEN);
    // Entries are copied byte for byte: their check values cover the number, which stays, and not
    // the place in the file, which changes.
    for (uint64_t s = nb; s < written_ && ok; s += READ_ENTRIES) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(READ_ENTRIES, written_ - s));
        ok = sl_store_read_all(fd_, buf.data(), n * SL_INDEX_ENTRY_LEN, entry_at(base_, s)) &&
             sl_store_write_all(fd, buf.data(), n * SL_INDEX_ENTRY_LEN, entry_at(nb, s));
    }
    const int old_fd = fd_;
    const uint64_t old_base = base_;
    // head_write() works on fd_ and base_, so both are switched before it and put back if any step
    // fails.
    fd_ = fd;
    base_ = nb;
    // The new file is synced before it takes the old one's name, so the name does not come to
    // stand for half-written contents.
    ok = ok && head_write(err) == 0 && ::fsync(fd) == 0 && sl_store_rename(tmp, path_);
    if (!ok) {
        fd_ = old_fd;
        base_ = old_base;
        ::close(fd);
        (void)::unlink(tmp.c_str());
        *err = sl_store_why("cannot rewrite", path_);
        return -1;
    }
    ::close(old_fd);
    // blocks_[0] must again be the block starting at base_. Held blocks stay good, since a cut by
    // whole blocks leaves their first numbers as they were.
    blocks_.erase(blocks_.begin(), blocks_.begin() + static_cast<long>(drop / SL_INDEX_BLOCK));
    return 0;
}

// Finds the newest number whose low bits are seq24. With a mask of 0xFFFFFF and last 0x2000005,
// 0x000003 gives 0x2000003, while 0xFFFFFE would give 0x2FFFFFE, past last, and so goes one round
// back to 0x1FFFFFE.
std::optional<uint64_t> sl_index_t::find_wire(uint32_t seq24) const
{
    if (next_ == first_ || seq24 > SL_SEQ_WIRE)
        return std::nullopt;
    const uint64_t last = next_ - 1;
    uint64_t c = (last & ~uint64_t{SL_SEQ_WIRE}) | seq24;
    if (c > last) {
        // In the first round there is nothing to go back to, and the subtraction would wrap.
        if (c < uint64_t{SL_SEQ_WIRE} + 1)
            return std::nullopt;
        c -= uint64_t{SL_SEQ_WIRE} + 1;
    }
    if (c < first_)
        return std::nullopt;
    return c;
}

// Gives a place to start looking, exact only to the block: some record in that block ends after
// t_us, but not necessarily the one returned. next_ means there is none.
uint64_t sl_index_t::find_time(int64_t t_us, uint64_t from) const
{
    from = std::max(from, first_);
    for (size_t b = static_cast<size_t>((from - base_) / SL_INDEX_BLOCK); b < blocks_.size(); ++b)
        if (*std::max_element(blocks_[b].max_end.begin(), blocks_[b].max_end.end()) > t_us)
            return std::max(from, base_ + b * SL_INDEX_BLOCK);
    return next_;
}

uint64_t sl_index_t::find_span(uint64_t from, int64_t lo_us, int64_t hi_us) const
{
    from = std::max(from, first_);
    for (size_t b = static_cast<size_t>((from - base_) / SL_INDEX_BLOCK); b < blocks_.size(); ++b) {
        const block_t &k = blocks_[b];
        // Each stream is compared by itself. If one covers 0 to 10 s of the block and another 50
        // to 60 s, a search for 20 to 30 s passes over it, where a common range of 0 to 60 s would
        // match.
        for (unsigned ch = 0; ch < SL_STREAMS; ++ch)
            if (k.max_end[ch] > lo_us && k.min_start[ch] <= hi_us)
                return std::max(from, base_ + b * SL_INDEX_BLOCK);
    }
    return next_;
}
