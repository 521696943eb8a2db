/*
 * Builds wire packets and keeps the newest ones in a deque where position plus first_ is the
 * number. Numbers passed over become null holes, which can turn into awaited placeholders and
 * later be filled or forgotten. Packets are constant once shared, so a change swaps the pointer in
 * the slot. The oldest slot is never left a hole, and an empty ring has first_ equal to next_.
 */
#include "sl_ring.h"

#include <algorithm>
#include <cstring>

sl_packet_ptr sl_packet_make(uint64_t seq, const sl_rec_t &rec)
{
    auto p = std::make_shared<sl_packet_t>();
    p->seq = seq;
    p->chan = rec.chan;
    p->type = sl_stream_type(rec.chan);
    std::memcpy(p->channel, rec.channel.data(), std::min<size_t>(rec.channel.size(), 3));
    p->start_us = rec.start_us;
    p->end_us = rec.end_us();
    // "SL", the low 24 bits of the number as six upper-case hex digits.
    uint8_t *w = p->wire.data();
    w[0] = 'S';
    w[1] = 'L';
    static constexpr char HEX[] = "0123456789ABCDEF";
    for (int i = 0; i < 6; ++i)
        w[2 + i] = static_cast<uint8_t>(HEX[(seq >> (4 * (5 - i))) & 0xF]);
    // The record must be copied before its first six bytes are overwritten with the number:
    // 16777217 gives SL000001 in front and 777217 inside.
    std::memcpy(w + 8, rec.mseed.data(), SL_RECLEN);
    // The record's own six-digit sequence field.
    uint64_t d = seq % 1000000;
    for (int i = 5; i >= 0; --i, d /= 10)
        w[8 + i] = static_cast<uint8_t>('0' + d % 10);
    return p;
}

void sl_ring_t::push(sl_packet_ptr p)
{
    const uint64_t seq = p->seq;
    if (seq < next_)
        return; // numbers only go up
    if (held_.empty())
        first_ = seq;
    while (next_ < seq && !held_.empty()) {
        held_.push_back(nullptr);
        ++next_;
    }
    held_.push_back(std::move(p));
    next_ = seq + 1;
    // With 5 to 7 held and a capacity of 3, pushing 10 adds holes 8 and 9, drops 5 to 7, then both
    // holes, and leaves 10 alone.
    while (held_.size() > capacity_ || (!held_.empty() && held_.front() == nullptr)) {
        held_.pop_front();
        ++first_;
    }
}

void sl_ring_t::skip_to(uint64_t seq)
{
    while (next_ < seq) {
        // Once the added holes have pushed out what was held, the rest of the jump is made at
        // once, however far seq is.
        if (held_.empty()) {
            first_ = next_ = seq;
            return;
        }
        held_.push_back(nullptr);
        ++next_;
        while (held_.size() > capacity_ || (!held_.empty() && held_.front() == nullptr)) {
            held_.pop_front();
            ++first_;
        }
    }
}

bool sl_ring_t::await(uint64_t seq, int64_t start_us, int64_t end_us)
{
    if (seq < first_ || seq >= next_)
        return false;
    sl_packet_ptr &slot = held_[static_cast<size_t>(seq - first_)];
    if (slot != nullptr)
        return false;
    auto p = std::make_shared<sl_packet_t>();
    p->seq = seq;
    p->start_us = start_us;
    p->end_us = end_us;
    p->awaited = true;
    slot = std::move(p);
    return true;
}

void sl_ring_t::fill(sl_packet_ptr p)
{
    const uint64_t seq = p->seq;
    if (seq < first_ || seq >= next_)
        return;
    sl_packet_ptr &slot = held_[static_cast<size_t>(seq - first_)];
    if (slot != nullptr && slot->awaited)
        slot = std::move(p);
}

void sl_ring_t::forget(uint64_t seq)
{
    if (seq < first_ || seq >= next_)
        return;
    sl_packet_ptr &slot = held_[static_cast<size_t>(seq - first_)];
    if (slot != nullptr && slot->awaited)
        slot = nullptr;
    while (!held_.empty() && held_.front() == nullptr) {
        held_.pop_front();
        ++first_;
    }
}

std::optional<uint64_t> sl_ring_t::find_wire(uint32_t seq24) const
{
    // The numbers from first_ to next_ span less than 2^24, so one matches
    // at most.
    const uint64_t base = next_ & ~uint64_t{0xFFFFFF};
    // With first_ 0xFFFFF0 and next_ 0x1000002, a wire number of FFFFFF first gives 0x1FFFFFF,
    // which is too high, then 0xFFFFFF, which is held. Below 2^24 the subtraction wraps to a huge
    // number, which the first test rejects.
    for (uint64_t cand : {base | seq24, (base | seq24) - 0x1000000}) {
        if (cand > next_ || (cand & ~uint64_t{0xFFFFFF}) > next_)
            continue;
        if (cand >= first_ && cand <= next_)
            return cand;
    }
    return std::nullopt;
}

// Goes in number order, not time order; holes are passed over, while awaited records count by
// their entry's times.
uint64_t sl_ring_t::find_time(int64_t t_us) const
{
    for (uint64_t s = first_; s < next_; ++s) {
        const sl_packet_ptr &p = held_[static_cast<size_t>(s - first_)];
        if (p != nullptr && p->end_us > t_us)
            return s;
    }
    return next_;
}
