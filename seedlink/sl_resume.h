#pragma once
// Where a client's transfer starts when every record has its number in the
// archive index: the rule for a number, a begin time, or both.

#include "sl_index.h"
#include "sl_ring.h"
#include "sl_session.h"

#include <cstdint>

struct sl_resume_t {
    enum class how_t {
        held,   // the number asked for is held: from it on
        oldest, // a number not held, no begin time: from the oldest record
        after,  // a number not held with a begin time: after the record that starts at it
        begin,  // a begin time alone: every record that ends after it
        live,   // neither: from the next new record
    } how = how_t::live;
    uint64_t seq = 0;             // the first number to look at
    int64_t after_us = INT64_MIN; // records starting before this are not sent
};

// The start of the transfer a request asks for, given the memory and the
// index. A begin time in whole seconds stands for its whole second: the
// record the client has starts within it (libslink-based clients give the
// start of their last packet so); with a fraction, at that very time.
[[nodiscard]] sl_resume_t sl_resume_find(const sl_request_t &r, const sl_ring_t &ring,
                                         const sl_index_t &idx);
