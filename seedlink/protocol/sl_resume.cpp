#include "sl_resume.h"

sl_resume_t sl_resume_find(const sl_request_t &r, const sl_ring_t &ring, const sl_index_t &idx)
{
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
