#include "high_read.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

namespace
{

constexpr size_t WINDOW = size_t{256} << 10; // bytes of the file held at once

// How a record continues: whether a plausible record or the file's end
// follows its last byte.
enum class follow_t {
    cut,  // the file ends inside the record
    end,  // the file ends right after it
    tiny, // fewer than a head's bytes follow: a torn tail, reported on its own
    next, // a plausible head follows
    bad,  // an implausible head follows
};

// Two heads within an hour of each other.
bool near(const high_head_t &a, const high_head_t &b)
{
    const int64_t d = time_epoch_get(high_time_get(a)) - time_epoch_get(high_time_get(b));
    return d >= -3600 && d <= 3600;
}

class walker_t
{
  public:
    walker_t(data_source_t &src, high_visitor_t &vis)
        : src_(src), vis_(vis), buf_(new uint8_t[WINDOW])
    {
    }
    int run();

  private:
    size_t need(uint64_t pos, size_t n, uint64_t keep);
    const uint8_t *at(uint64_t pos) const
    {
        return buf_.get() + (pos - base_);
    }
    follow_t follows(uint64_t pos, unsigned freq, unsigned *next_freq, uint64_t keep);
    bool search(uint64_t from, uint64_t limit, bool keep_from, const high_head_t *ref,
                uint64_t *found);
    uint64_t file_end() const
    {
        return base_ + len_;
    }
    void fault(high_fault_kind_t kind, uint64_t offset, uint64_t length, const char *fmt, ...)
        __attribute__((format(printf, 5, 6)));

    data_source_t &src_;
    high_visitor_t &vis_;
    std::unique_ptr<uint8_t[]> buf_; // window of the file: buf_[0] is file offset base_
    uint64_t base_ = 0;
    size_t len_ = 0;   // valid bytes in buf_
    bool eof_ = false; // the source has nothing more
    int err_ = 0;      // errno of a failed read, 0 if none
};

// Makes [pos, pos + n) readable if the file has it, dropping only bytes
// before `keep` (keep <= pos); returns how many of the n bytes exist.
size_t walker_t::need(uint64_t pos, size_t n, uint64_t keep)
{
    if (pos + n > base_ + len_ && !eof_) {
        const size_t drop = static_cast<size_t>(keep - base_);
        std::memmove(buf_.get(), buf_.get() + drop, len_ - drop);
        len_ -= drop;
        base_ = keep;
        while (pos + n > base_ + len_ && !eof_ && len_ < WINDOW) {
            const long r = src_.data_read(std::span<uint8_t>(buf_.get() + len_, WINDOW - len_));
            if (r < 0) {
                err_ = errno;
                eof_ = true;
            } else if (r == 0) {
                eof_ = true;
            } else {
                len_ += static_cast<size_t>(r);
            }
        }
    }
    if (pos >= base_ + len_)
        return 0;
    return static_cast<size_t>(std::min<uint64_t>(n, base_ + len_ - pos));
}

follow_t walker_t::follows(uint64_t pos, unsigned freq, unsigned *next_freq, uint64_t keep)
{
    const size_t rl = high_rec_len(freq);
    const size_t a = need(pos, rl + HIGH_HEAD_LEN, keep);
    if (a < rl)
        return follow_t::cut;
    if (a == rl)
        return follow_t::end;
    if (a < rl + HIGH_HEAD_LEN)
        return follow_t::tiny;
    const high_head_t h = high_head_parse(at(pos + rl));
    if (high_head_fault_get(h) != nullptr)
        return follow_t::bad;
    *next_freq = h.freq;
    return follow_t::next;
}

// Finds the first offset in [from, limit) where a record plausibly starts:
// its head is plausible, and the record after it is too (same freq, time
// within the hour), or it continues `ref` (the last good record: same freq,
// time within the hour). A head read one byte off is often plausible (the
// high byte of the year makes a month), so a plausible head alone is never
// enough. keep_from: the bytes
// before `from` are not needed any more.
bool walker_t::search(uint64_t from, uint64_t limit, bool keep_from, const high_head_t *ref,
                      uint64_t *found)
{
    const uint64_t keep = from - 1;
    for (uint64_t q = from; q < limit; ++q) {
        const uint64_t k = keep_from ? q : keep;
        if (need(q, HIGH_HEAD_LEN, k) < HIGH_HEAD_LEN)
            return false;
        const high_head_t h = high_head_parse(at(q));
        if (high_head_fault_get(h) != nullptr)
            continue;
        if (ref != nullptr && ref->freq == h.freq && near(*ref, h)) {
            *found = q;
            return true;
        }
        unsigned nf = 0;
        const follow_t f = follows(q, h.freq, &nf, k);
        if (f == follow_t::next && nf == h.freq &&
            near(h, high_head_parse(at(q + high_rec_len(h.freq))))) {
            *found = q;
            return true;
        }
    }
    return false;
}

void walker_t::fault(high_fault_kind_t kind, uint64_t offset, uint64_t length, const char *fmt, ...)
{
    char text[192];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    vis_.high_fault(high_fault_t{kind, offset, length, text});
}

int walker_t::run()
{
    uint64_t pos = 0;
    unsigned prev = 0;                // freq of the last good record, 0 before the first
    high_head_t last{};               // head of the last good record
    const high_head_t *ref = nullptr; // &last once there is one
    for (;;) {
        const size_t a = need(pos, HIGH_HEAD_LEN, pos);
        if (a == 0)
            break;
        if (a < HIGH_HEAD_LEN) {
            fault(high_fault_kind_t::tail, pos, a,
                  "head cut short at the end of the file (%zu of %zu bytes)", a, HIGH_HEAD_LEN);
            break;
        }
        const high_head_t h = high_head_parse(at(pos));
        if (const char *why = high_head_fault_get(h)) {
            uint64_t q = 0;
            if (!search(pos + 1, UINT64_MAX, true, ref, &q))
                q = file_end();
            fault(high_fault_kind_t::head, pos, q - pos,
                  "implausible head (%s), %llu bytes skipped", why,
                  static_cast<unsigned long long>(q - pos));
            pos = q;
            continue;
        }
        const size_t rl = high_rec_len(h.freq);
        unsigned nf = 0;
        const follow_t f = follows(pos, h.freq, &nf, pos);
        if (f == follow_t::cut) {
            // Either the last record was cut short, or a later run of the
            // recorder appended new records after a torn one.
            const uint64_t have = file_end() - pos;
            uint64_t q = 0;
            if (search(pos + 1, UINT64_MAX, true, ref, &q)) {
                fault(high_fault_kind_t::torn, pos, q - pos, "torn record (%llu of %zu bytes)",
                      static_cast<unsigned long long>(q - pos), rl);
                pos = q;
                continue;
            }
            fault(high_fault_kind_t::tail, pos, file_end() - pos,
                  "record cut short at the end of the file (%llu of %zu bytes)",
                  static_cast<unsigned long long>(have), rl);
            break;
        }
        const bool consistent = f != follow_t::bad;
        const bool changed = prev != 0 && h.freq != prev;
        if (changed && consistent && f == follow_t::next && nf == prev) {
            fault(high_fault_kind_t::freq, pos, rl, "freq %u differs from its neighbours' freq %u",
                  h.freq, prev);
            pos += rl;
            continue;
        }
        // The record may be torn, with a new one starting inside it: the
        // bytes after it are damaged, the file ends with it (a torn head
        // joined to the next one can pass for a head), or a record of
        // another freq (from a restarted recorder) seems to follow.
        uint64_t q = 0;
        const bool doubtful =
            !consistent || f == follow_t::end || f == follow_t::tiny || nf != h.freq;
        if (doubtful && search(pos + 1, pos + rl, false, ref, &q)) {
            fault(high_fault_kind_t::torn, pos, q - pos, "torn record (%llu of %zu bytes)",
                  static_cast<unsigned long long>(q - pos), rl);
            pos = q;
            continue;
        }
        if (changed && !consistent) {
            // A damaged freq byte: the neighbours' freq leads on.
            unsigned pf = 0;
            const follow_t fp = follows(pos, prev, &pf, pos);
            const bool leads =
                fp == follow_t::end || (fp == follow_t::next && pf == prev &&
                                        near(h, high_head_parse(at(pos + high_rec_len(prev)))));
            // ... unless a record plausibly starts in the stretch it would skip.
            uint64_t inside = 0;
            if (leads && !search(pos + 1, pos + high_rec_len(prev), false, ref, &inside)) {
                fault(high_fault_kind_t::freq, pos, high_rec_len(prev),
                      "freq %u differs from its neighbours' freq %u; record skipped", h.freq, prev);
                pos += high_rec_len(prev);
                continue;
            }
        }
        if (changed)
            fault(high_fault_kind_t::change, pos, 0, "freq changes from %u to %u", prev, h.freq);
        // Whole; damage after it is reported by the next step.
        need(pos, rl, pos);
        high_rec_t rec;
        rec.offset = pos;
        rec.head = h;
        rec.samples = std::span<const uint8_t>(at(pos) + HIGH_HEAD_LEN, rl - HIGH_HEAD_LEN);
        prev = h.freq;
        last = h;
        ref = &last;
        pos += rl;
        if (!vis_.high_record(rec))
            break;
    }
    if (err_ != 0) {
        errno = err_;
        return -1;
    }
    return 0;
}

} // namespace

high_head_t high_head_parse(const uint8_t *p)
{
    high_head_t h;
    h.year = unsigned{p[0]} | unsigned{p[1]} << 8;
    h.month = p[2];
    h.day = p[3];
    h.hour = p[4];
    h.minute = p[5];
    h.second = p[6];
    h.msec = uint32_t{p[7]} | uint32_t{p[8]} << 8 | uint32_t{p[9]} << 16 | uint32_t{p[10]} << 24;
    h.flags = p[11];
    h.freq = unsigned{p[12]} | unsigned{p[13]} << 8;
    return h;
}

data_time_t high_time_get(const high_head_t &h)
{
    return data_time_t{static_cast<int>(h.year),   static_cast<int>(h.month),
                       static_cast<int>(h.day),    static_cast<int>(h.hour),
                       static_cast<int>(h.minute), static_cast<int>(h.second)};
}

const char *high_head_fault_get(const high_head_t &h)
{
    if (h.freq < 1 || h.freq > HIGH_FREQ_MAX)
        return "freq outside 1..50";
    return time_fault_get(high_time_get(h));
}

int high_walk(data_source_t &src, high_visitor_t &vis)
{
    walker_t w(src, vis);
    return w.run();
}
