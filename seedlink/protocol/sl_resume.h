#pragma once
// Where a client's transfer starts, every record having its number in the
// archive index: the rule for a number, a begin time, or both. In SeedLink
// 3.1 a number held always wins: the transfer resumes right at it, for every
// stream, whatever the time says; the time decides only when the number is
// not held. In SeedLink 4 (whose clients give no time when they resume) a
// number not held is the next one available, and the times given all apply.

#include "sl_index.h"
#include "sl_ring.h"
#include "sl_session.h"

#include <cstdint>

struct sl_resume_t {
    enum class how_t {
        held,   // the number asked for is held: from it on, every record
        oldest, // a number not held, no begin time: from the oldest record
        since,  // a begin time (alone, or with a number not held): every record
                // that ends after it, each stream judged by its own times
        live,   // neither: from the next new record
    } how = how_t::live;
    uint64_t seq = 0;             // the first number to look at
    int64_t since_us = INT64_MIN; // records that end at or before this are not sent
};

// The start of the transfer a request asks for, given the memory and the
// index.
[[nodiscard]] sl_resume_t sl_resume_find(const sl_request_t &r, const sl_ring_t &ring,
                                         const sl_index_t &idx);
