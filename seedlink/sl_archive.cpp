#include "sl_archive.h"

#include "sl_replay.h"

#include <algorithm>
#include <syslog.h>

namespace
{

constexpr size_t RECORDS_PER_STEP = 64;           // high records read per call
constexpr int64_t FAR_PAST_US = 3600LL * 1000000; // records this far past the limits end the walk

} // namespace

sl_archive_t::sl_archive_t(const std::string &root, const sl_codes_t &codes, int64_t begin_us,
                           const std::array<int64_t, HIGH_CHNUM> &limit_us, uint64_t seq,
                           sl_log_fn log)
    : codes_(codes), log_(log), reader_(root, std::move(log)), packer_(codes_), limit_us_(limit_us),
      seq_(seq)
{
    last_limit_us_ = *std::max_element(limit_us_.begin(), limit_us_.end());
    reader_.start_at_time(begin_us);
    for (unsigned ch = 0; ch < HIGH_CHNUM; ++ch)
        packer_.resume_set(ch, begin_us);
}

bool sl_archive_t::next(size_t max, const std::function<bool(const sl_packet_t &)> &keep,
                        std::vector<sl_packet_ptr> *out)
{
    if (done_)
        return false;
    std::vector<sl_rec_t> recs;
    const sl_emit_t emit = [&](sl_rec_t &&r) { recs.push_back(std::move(r)); };
    bool at_end = false;
    bool past = false;
    while (recs.size() < max && !at_end && !past) {
        (void)reader_.read(
            RECORDS_PER_STEP,
            [&](const high_rec_t &rec) {
                const int64_t t = sl_head_time_us(rec.head);
                // Records are in time order within a file, and files in
                // order: far past every limit, nothing more is wanted. A
                // clock jump back inside the span is still served.
                if (t - FAR_PAST_US >= last_limit_us_) {
                    past = true;
                    return false;
                }
                if (t >= last_limit_us_)
                    return true;
                if (packer_.add(rec, 0, emit) == sl_packer_t::add_t::refused) {
                    if (refused_ != rec.head.freq)
                        log_(LOG_WARNING, sl_uneven_text(rec.head.freq));
                    refused_ = rec.head.freq;
                } else {
                    refused_ = 0;
                }
                return true;
            },
            &at_end);
    }
    if (at_end || past) {
        packer_.flush_all(emit);
        done_ = true;
    }
    for (sl_rec_t &r : recs) {
        // Cut at the limit: samples from there on are the memory's. A
        // record that runs over it is packed again, shortened.
        const int64_t lim = limit_us_[r.chan];
        const int64_t step = seed_step_us(r.freq);
        const int64_t half = step / 2;
        if (r.start_us >= lim - half)
            continue;
        if (r.end_us() - half > lim) {
            // The samples before the limit, to within half a sample.
            const std::vector<int32_t> s = sl_unpack(r.mseed);
            const uint64_t keep_n =
                static_cast<uint64_t>(lim - r.start_us + half) / static_cast<uint64_t>(step);
            if (keep_n == 0 || s.size() != r.nsamp)
                continue;
            const sl_rec_form_t form{r.chan, r.channel, r.start_us, r.freq, r.locked};
            sl_rec_t cut;
            const size_t n = static_cast<size_t>(std::min<uint64_t>(keep_n, s.size()));
            if (sl_pack_one(codes_, form, std::span<const int32_t>(s).first(n), true, &cut) <= 0)
                continue;
            r = std::move(cut);
        }
        sl_packet_ptr p = sl_packet_make(seq_, r);
        if (keep(*p))
            out->push_back(std::move(p));
    }
    return !done_ || !out->empty();
}
