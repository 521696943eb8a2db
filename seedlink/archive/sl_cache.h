#pragma once
// Packets of the archive's records by number, shared by all connections:
// a record packed again from the files for one client is sent from here to
// the others that ask for it soon after (overlapping time windows, clients
// resuming together), instead of being packed again for each. A number
// always carries the same bytes, so a packet held is as good as a fresh
// one. Bounded by bytes; the packet least recently asked for goes first.

#include "sl_ring.h"

#include <cstdint>
#include <unordered_map>
#include <vector>

constexpr size_t SL_CACHE_BYTES = 8 * 1024 * 1024; // the server's bound for its packets held here

class sl_cache_t
{
  public:
    // Holds at most max_bytes of packets and their bookkeeping.
    explicit sl_cache_t(size_t max_bytes);

    // The packet of a number, null when not held; a packet found becomes
    // the most recently asked for.
    [[nodiscard]] sl_packet_ptr find(uint64_t seq);
    // Holds a packet (replacing one of the same number), letting the least
    // recently asked for go when full.
    void put(sl_packet_ptr p);
    // Forgets every packet (the numbers were given anew).
    void clear();

    [[nodiscard]] size_t size() const
    {
        return map_.size();
    }
    // Packets held at most.
    [[nodiscard]] size_t capacity() const
    {
        return slots_.size();
    }
    // What a packet held costs, bookkeeping included.
    [[nodiscard]] static size_t slot_bytes();
    [[nodiscard]] uint64_t hits() const
    {
        return hits_;
    }
    [[nodiscard]] uint64_t misses() const
    {
        return misses_;
    }

  private:
    static constexpr uint32_t NONE = UINT32_MAX;
    struct slot_t {
        sl_packet_ptr p;
        uint32_t prev = NONE, next = NONE; // towards the newer, the older
    };
    void unlink(uint32_t i);
    void link_front(uint32_t i);

    std::vector<slot_t> slots_;
    std::vector<uint32_t> free_;
    std::unordered_map<uint64_t, uint32_t> map_;
    uint32_t newest_ = NONE, oldest_ = NONE;
    uint64_t hits_ = 0, misses_ = 0;
};
