#pragma once
// Reader of high files: walks the binary records by each record's own freq,
// reports damaged, torn and implausible records with their byte offsets and
// resynchronises after them.

#include "data_source.h"
#include "data_time.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

constexpr size_t HIGH_HEAD_LEN = 14;
constexpr unsigned HIGH_CHNUM = 6;
constexpr unsigned HIGH_FREQ_MAX = 50;
constexpr size_t HIGH_REC_MAX = HIGH_HEAD_LEN + 3 * HIGH_CHNUM * HIGH_FREQ_MAX;

// The 14-byte head of a record.
struct high_head_t {
    unsigned year = 0; // low 16 bits of the board's year
    unsigned month = 0;
    unsigned day = 0;
    unsigned hour = 0;
    unsigned minute = 0;
    unsigned second = 0;
    uint32_t msec = 0;
    unsigned flags = 0;
    unsigned freq = 0;
};

[[nodiscard]] constexpr size_t high_rec_len(unsigned freq)
{
    return HIGH_HEAD_LEN + 3 * HIGH_CHNUM * size_t{freq};
}

// Decodes the head at p (HIGH_HEAD_LEN bytes, little-endian fields).
[[nodiscard]] high_head_t high_head_parse(const uint8_t *p);

// Null when the head could have come from the board (freq 1..50 and a
// plausible date and time), else a short reason.
[[nodiscard]] const char *high_head_fault_get(const high_head_t &h);

[[nodiscard]] data_time_t high_time_get(const high_head_t &h);

// One whole record as the walk delivers it; samples point into the reader's
// buffer and are valid only during the call.
struct high_rec_t {
    uint64_t offset = 0;
    high_head_t head;
    std::span<const uint8_t> samples; // 18 x freq bytes
};

// Sample j (0..freq-1) of channel ch (0..5), sign-extended from 24 bits.
[[nodiscard]] inline int32_t high_sample_get(const high_rec_t &rec, unsigned ch, unsigned j)
{
    const uint8_t *p = rec.samples.data() + 3 * (size_t{ch} * rec.head.freq + j);
    const uint32_t u = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16;
    return static_cast<int32_t>(u ^ 0x800000u) - 0x800000;
}

enum class high_fault_kind_t {
    head,   // implausible head: bytes skipped up to the next plausible record
    torn,   // a record cut short, with a new record following
    tail,   // a record or head cut short at the end of the file
    freq,   // a freq different from its neighbours'
    change, // not a fault: the freq changes and stays changed
};

// A stretch of the file that did not make a record (or, for `change`, a
// remark at a record), in walking order.
struct high_fault_t {
    high_fault_kind_t kind = high_fault_kind_t::head;
    uint64_t offset = 0;
    uint64_t length = 0; // bytes the stretch covers (0 for `change`)
    std::string text;    // what is wrong, for a person
};

class high_visitor_t
{
  public:
    virtual ~high_visitor_t() = default;
    // Returns false to end the walk early.
    virtual bool high_record(const high_rec_t &rec) = 0;
    virtual void high_fault(const high_fault_t &fault) = 0;
};

// Walks the source to its end. Records and faults arrive in file order and
// together cover every byte once (`change` remarks cover none). Returns 0,
// or -1 on a read error with errno set; what was read before it was walked.
[[nodiscard]] int high_walk(data_source_t &src, high_visitor_t &vis);
