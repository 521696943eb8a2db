/*
 * Packets sit in a fixed array of slots, linked by index from newest to oldest, with a map from
 * sequence number to slot. A find or put moves its slot to the front; a put with no free slot
 * reuses the oldest. Between calls a slot is either on the free stack or in both list and map.
 */
#include "sl_cache.h"

#include <algorithm>

namespace
{

// A packet's own allocation with its shared count, and the map's node and
// bucket for it, over the packet itself.
constexpr size_t OVERHEAD = 96;

} // namespace

size_t sl_cache_t::slot_bytes()
{
    return sizeof(sl_packet_t) + sizeof(slot_t) + OVERHEAD;
}

sl_cache_t::sl_cache_t(size_t max_bytes)
{
    // Indices stay below NONE, the end mark; a bound under one slot's cost gives no slots, and put
    // then holds nothing.
    const size_t n = std::min<size_t>(max_bytes / slot_bytes(), NONE - 1);
    slots_.resize(n);
    free_.reserve(n);
    for (size_t i = n; i > 0; --i)
        free_.push_back(static_cast<uint32_t>(i - 1));
    map_.reserve(n);
}

// Only for a linked slot: a free one has both links NONE, so this would empty the whole list.
void sl_cache_t::unlink(uint32_t i)
{
    slot_t &s = slots_[i];
    if (s.prev != NONE)
        slots_[s.prev].next = s.next;
    else
        newest_ = s.next;
    if (s.next != NONE)
        slots_[s.next].prev = s.prev;
    else
        oldest_ = s.prev;
    s.prev = s.next = NONE;
}

void sl_cache_t::link_front(uint32_t i)
{
    slot_t &s = slots_[i];
    s.prev = NONE;
    s.next = newest_;
    if (newest_ != NONE)
        slots_[newest_].prev = i;
    newest_ = i;
    if (oldest_ == NONE)
        oldest_ = i;
}

sl_packet_ptr sl_cache_t::find(uint64_t seq)
{
    const auto it = map_.find(seq);
    if (it == map_.end()) {
        ++misses_;
        return nullptr;
    }
    ++hits_;
    if (it->second != newest_) {
        unlink(it->second);
        link_front(it->second);
    }
    return slots_[it->second].p;
}

void sl_cache_t::put(sl_packet_ptr p)
{
    if (!p || slots_.empty())
        return;
    const uint64_t seq = p->seq;
    if (const auto it = map_.find(seq); it != map_.end()) {
        slots_[it->second].p = std::move(p);
        unlink(it->second);
        link_front(it->second);
        return;
    }
    uint32_t i;
    if (!free_.empty()) {
        i = free_.back();
        free_.pop_back();
    } else {
        i = oldest_;
        unlink(i);
        // The key comes from the outgoing packet, so erase before the slot is overwritten.
        map_.erase(slots_[i].p->seq);
    }
    slots_[i].p = std::move(p);
    link_front(i);
    map_.emplace(seq, i);
}

void sl_cache_t::clear()
{
    for (uint32_t i = newest_; i != NONE;) {
        // Taken first, since the reset wipes the link.
        const uint32_t next = slots_[i].next;
        slots_[i] = slot_t{};
        free_.push_back(i);
        i = next;
    }
    newest_ = oldest_ = NONE;
    map_.clear();
}
