#pragma once
// The server's memory: the newest packed records as SeedLink packets ("SL",
// six hex digits of sequence number, the 512-byte record), numbered one by
// one, shared read-only between all connections that send them.

#include "sl_pack.h"

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

constexpr size_t SL_PACKET_LEN = 8 + SL_RECLEN;

struct sl_packet_t {
    uint64_t seq = 0;  // not wrapped; the wire carries its low 24 bits
    unsigned chan = 0; // its stream (see sl_stream.h)
    char channel[4] = {0, 0, 0, 0};
    char type = 'D';
    int64_t start_us = 0, end_us = 0;
    // Not packed yet: the record of the archive index whose samples the
    // files do not hold yet (the live tap gave them before a restart); its
    // times are the entry's, its bytes come with the files.
    bool awaited = false;
    std::array<uint8_t, SL_PACKET_LEN> wire{};
};
using sl_packet_ptr = std::shared_ptr<const sl_packet_t>;

// Makes the packet of a record under its number, which also goes into the
// record's own sequence field.
[[nodiscard]] sl_packet_ptr sl_packet_make(uint64_t seq, const sl_rec_t &rec);

class sl_ring_t
{
  public:
    explicit sl_ring_t(size_t capacity) : capacity_(capacity) {}

    // Adds the packet with the next number after the newest one held (a
    // number left out leaves a hole); drops the oldest beyond capacity.
    void push(sl_packet_ptr p);
    // The number the next record gets.
    [[nodiscard]] uint64_t next_seq() const
    {
        return next_;
    }
    // Moves the next number on to seq (after a restart), leaving holes.
    void skip_to(uint64_t seq);
    // The hole of seq, within the numbers held, becomes an awaited record of
    // these times (sl_packet_t::awaited); false when it is no hole.
    bool await(uint64_t seq, int64_t start_us, int64_t end_us);
    // The awaited record of seq packed at last.
    void fill(sl_packet_ptr p);
    // An awaited record that will not come becomes a hole.
    void forget(uint64_t seq);
    // The oldest number held (next_seq() when empty).
    [[nodiscard]] uint64_t first_seq() const
    {
        return first_;
    }
    // The packet of a number, null when not held (a hole, gone or to come).
    [[nodiscard]] const sl_packet_ptr *at(uint64_t seq) const
    {
        if (seq < first_ || seq >= next_)
            return nullptr;
        return &held_[static_cast<size_t>(seq - first_)];
    }
    // The full number whose low 24 bits are seq24, among the held numbers and
    // the next one to come; nullopt when none.
    [[nodiscard]] std::optional<uint64_t> find_wire(uint32_t seq24) const;
    // The first number whose record ends after t_us, next_seq() when none.
    [[nodiscard]] uint64_t find_time(int64_t t_us) const;
    [[nodiscard]] size_t capacity() const
    {
        return capacity_;
    }

  private:
    size_t capacity_;
    uint64_t first_ = 1, next_ = 1;
    std::deque<sl_packet_ptr> held_; // held_[i] has number first_ + i; null: a hole
};
