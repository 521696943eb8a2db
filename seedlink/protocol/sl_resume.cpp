#include "sl_resume.h"

#include <algorithm>

namespace
{

// SeedLink 4: the number is the index's own; one not held is the next
// available one (the oldest for one too old, the next new one for one
// beyond). Every time given applies as well.
sl_resume_t resume4(const sl_request_t &r, const sl_ring_t &ring, const sl_index_t &idx)
{
    sl_resume_t out;
    out.since_us = r.begin.value_or(INT64_MIN);
    const uint64_t oldest = idx.size() > 0 ? idx.first_seq() : ring.first_seq();
    if (r.seq64) {
        const uint64_t n = *r.seq64;
        if (n < oldest) {
            out.how = sl_resume_t::how_t::oldest;
            out.seq = oldest;
        } else if (n > ring.next_seq()) {
            out.how = sl_resume_t::how_t::live;
            out.seq = ring.next_seq();
        } else {
            out.how = sl_resume_t::how_t::held;
            out.seq = n;
        }
        if (r.begin)
            out.seq = std::max(out.seq, idx.find_time(*r.begin, idx.first_seq()));
        return out;
    }
    if (r.begin) {
        out.how = sl_resume_t::how_t::since;
        out.seq = idx.find_time(*r.begin, idx.first_seq());
        return out;
    }
    if (r.all) {
        out.how = sl_resume_t::how_t::oldest;
        out.seq = oldest;
        return out;
    }
    out.seq = ring.next_seq();
    return out;
}

} // namespace

sl_resume_t sl_resume_find(const sl_request_t &r, const sl_ring_t &ring, const sl_index_t &idx)
{
    if (r.v4)
        return resume4(r, ring, idx);
    sl_resume_t out;
    if (r.seq) {
        std::optional<uint64_t> at = ring.find_wire(*r.seq);
        if (!at)
            at = idx.find_wire(*r.seq);
        if (at) {
            out.how = sl_resume_t::how_t::held;
            out.seq = *at;
            return out;
        }
        if (!r.begin) {
            out.how = sl_resume_t::how_t::oldest;
            out.seq = idx.size() > 0 ? idx.first_seq() : ring.first_seq();
            return out;
        }
    }
    if (r.begin) {
        out.how = sl_resume_t::how_t::since;
        out.since_us = *r.begin;
        out.seq = idx.find_time(*r.begin, idx.first_seq());
        return out;
    }
    out.seq = ring.next_seq();
    return out;
}
