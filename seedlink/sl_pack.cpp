#include "sl_pack.h"

#include "data_seed.h"
#include "data_time.h"

#include <libmseed.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

// Keeps the first record libmseed hands over and counts the rest.
struct first_t {
    std::array<uint8_t, SL_RECLEN> *out = nullptr;
    int records = 0;
};

void first_keep(char *rec, int len, void *data)
{
    auto *f = static_cast<first_t *>(data);
    if (f->records++ == 0 && len == static_cast<int>(SL_RECLEN))
        std::memcpy(f->out->data(), rec, SL_RECLEN);
}

// A record header template with the stream's codes; owns what it allocates.
class msr_t
{
  public:
    msr_t() : m_(msr_init(nullptr)) {}
    ~msr_t()
    {
        if (m_ != nullptr) {
            m_->datasamples = nullptr; // the caller's
            msr_free(&m_);
        }
    }
    msr_t(const msr_t &) = delete;
    msr_t &operator=(const msr_t &) = delete;

    MSRecord *get() const
    {
        return m_;
    }
    bool codes_set(const sl_codes_t &codes, const std::string &station, const std::string &channel)
    {
        if (m_ == nullptr)
            return false;
        std::snprintf(m_->network, sizeof m_->network, "%s", codes.network.c_str());
        std::snprintf(m_->station, sizeof m_->station, "%s", station.c_str());
        std::snprintf(m_->location, sizeof m_->location, "%s", codes.location.c_str());
        std::snprintf(m_->channel, sizeof m_->channel, "%s", channel.c_str());
        m_->dataquality = 'D';
        m_->reclen = static_cast<int32_t>(SL_RECLEN);
        m_->byteorder = 1; // big-endian, as SEED readers expect first
        m_->sequence_number = 1;
        // The fixed header's flags come from here; libmseed fills the rest.
        m_->fsdh = static_cast<struct fsdh_s *>(std::calloc(1, sizeof(struct fsdh_s)));
        return m_->fsdh != nullptr;
    }

  private:
    MSRecord *m_;
};

} // namespace

std::string sl_channel_code(const sl_codes_t &codes, unsigned ch, unsigned freq)
{
    if (!codes.channels[ch].empty())
        return codes.channels[ch];
    return seed_channels_record(freq)[ch];
}

int64_t sl_head_time_us(const high_head_t &h)
{
    int64_t us = time_epoch_get(high_time_get(h)) * 1000000;
    if (h.msec < 1000)
        us += int64_t{h.msec} * 1000;
    return us;
}

int sl_pack_one(const sl_codes_t &codes, const sl_rec_form_t &form,
                std::span<const int32_t> samples, bool flush, sl_rec_t *out)
{
    if (samples.empty() || form.freq == 0)
        return 0;
    int32_t buf[SL_REC_SAMPLES_MAX];
    const size_t n = std::min(samples.size(), SL_REC_SAMPLES_MAX);
    std::copy_n(samples.begin(), n, buf);
    msr_t m;
    if (!m.codes_set(codes, codes.station, form.channel))
        return -1;
    MSRecord *msr = m.get();
    msr->fsdh->io_flags = form.locked ? SL_IO_CLOCK_LOCKED : 0;
    msr->fsdh->dq_flags = form.locked ? 0 : SEED_DQ_TIME_QUESTIONABLE;
    msr->dataquality = seed_quality_get(form.locked);
    msr->starttime = form.start_us;
    msr->samprate = seed_rate_get(form.freq);
    msr->encoding = DE_STEIM2;
    msr->sampletype = 'i';
    msr->datasamples = buf;
    msr->numsamples = static_cast<int64_t>(n);
    // libmseed packs full records only once it holds more samples than any
    // record could take; a record is full here as soon as one sample does
    // not fit into it, so every call packs with flushing and looks at
    // whether the first record took all.
    first_t f{&out->mseed, 0};
    int64_t packed = 0;
    if (msr_pack(msr, first_keep, &f, &packed, 1, 0) < 0 || f.records == 0)
        return -1;
    // The first record's sample count: fixed header bytes 30-31, big-endian.
    const int k = out->mseed[30] << 8 | out->mseed[31];
    if (k <= 0 || static_cast<size_t>(k) > n)
        return -1;
    if (!flush && static_cast<size_t>(k) == n)
        return 0;
    out->chan = form.chan;
    out->channel = form.channel;
    out->start_us = form.start_us;
    out->nsamp = static_cast<uint32_t>(k);
    out->freq = form.freq;
    out->locked = form.locked;
    out->full = static_cast<size_t>(k) < n;
    return k;
}

int sl_pack_text(const sl_codes_t &codes, std::string_view text, int64_t now_us,
                 std::array<uint8_t, SL_RECLEN> *out)
{
    char buf[SL_RECLEN];
    const size_t n = std::min(text.size(), sizeof buf);
    std::memcpy(buf, text.data(), n);
    msr_t m;
    if (!m.codes_set(codes, "INFO", "LOG"))
        return -1;
    MSRecord *msr = m.get();
    msr->starttime = now_us;
    msr->samprate = 0;
    msr->encoding = DE_ASCII;
    msr->sampletype = 'a';
    msr->datasamples = buf;
    msr->numsamples = static_cast<int64_t>(n);
    first_t f{out, 0};
    int64_t packed = 0;
    if (msr_pack(msr, first_keep, &f, &packed, 1, 0) < 0 || f.records == 0)
        return -1;
    return static_cast<int>(packed);
}

std::vector<int32_t> sl_unpack(std::span<const uint8_t> rec)
{
    std::vector<int32_t> v;
    std::vector<char> copy(rec.begin(), rec.end());
    MSRecord *msr = nullptr;
    if (msr_unpack(copy.data(), static_cast<int>(copy.size()), &msr, 1, 0) == MS_NOERROR &&
        msr->sampletype == 'i') {
        const auto *s = static_cast<const int32_t *>(msr->datasamples);
        v.assign(s, s + msr->numsamples);
    }
    if (msr != nullptr)
        msr_free(&msr);
    return v;
}

int64_t sl_packer_t::sample_us(const chan_t &c, uint64_t k) const
{
    return c.seg_start_us + static_cast<int64_t>(k) * seed_step_us(c.freq);
}

int64_t sl_packer_t::pending_us(unsigned ch) const
{
    const chan_t &c = chans_[ch];
    return c.pend.empty() ? 0 : sample_us(c, c.seg_index);
}

sl_packer_t::add_t sl_packer_t::add(const high_rec_t &rec, int64_t now_ms, const sl_emit_t &emit)
{
    const high_head_t &h = rec.head;
    const bool even = seed_freq_even(h.freq);
    if (!even && !codes_.uneven)
        return add_t::refused;
    const int64_t start = sl_head_time_us(h);
    const bool locked = seed_time_valid(h.flags, h.msec);
    const int64_t step = seed_step_us(h.freq);
    const int64_t half = step / 2;
    bool any = false;
    for (unsigned ch = 0; ch < HIGH_CHNUM; ++ch) {
        chan_t &c = chans_[ch];
        unsigned first = 0;
        auto at = [&](unsigned j) { return start + int64_t{j} * step; };
        if (c.resume_us != 0) {
            while (first < h.freq && at(first) < c.resume_us - half)
                ++first;
            if (first == h.freq)
                continue;
            c.resume_us = 0;
        }
        const int64_t t0 = at(first);
        const bool goes_on = c.open && even && c.freq == h.freq && c.locked == locked &&
                             t0 - c.next_us <= half && c.next_us - t0 <= half;
        if (!goes_on) {
            if (c.open)
                pack_rest(ch, emit);
            c.open = true;
            c.freq = h.freq;
            c.locked = locked;
            c.seg_start_us = t0;
            c.seg_index = 0;
            c.pend.clear();
            c.try_at = 0;
        }
        if (c.pend.empty())
            c.pend_since_ms = now_ms;
        for (unsigned j = first; j < h.freq; ++j)
            c.pend.push_back(high_sample_get(rec, ch, j));
        c.next_us = sample_us(c, c.seg_index + c.pend.size());
        any = true;
        if (even) {
            pack_full(ch, emit);
        } else {
            // Samples of a freq that does not divide 50 are not evenly
            // spaced across seconds: every second is a record of its own.
            pack_rest(ch, emit);
            c.open = false;
        }
    }
    return any ? add_t::packed : add_t::skipped;
}

void sl_packer_t::pack_full(unsigned ch, const sl_emit_t &emit)
{
    chan_t &c = chans_[ch];
    while (!c.pend.empty() && c.pend.size() >= c.try_at) {
        sl_rec_form_t form{ch, sl_channel_code(codes_, ch, c.freq), sample_us(c, c.seg_index),
                           c.freq, c.locked};
        sl_rec_t r;
        const int k = sl_pack_one(codes_, form, c.pend, false, &r);
        if (k <= 0) {
            // Not a record's worth yet. A record takes about as many
            // samples as the last one did: try again near that.
            c.try_at = c.pend.size() + 1;
            return;
        }
        c.pend.erase(c.pend.begin(), c.pend.begin() + k);
        c.seg_index += static_cast<uint64_t>(k);
        c.try_at = static_cast<size_t>(k) - static_cast<size_t>(k) / 8;
        emit(std::move(r));
    }
}

void sl_packer_t::pack_rest(unsigned ch, const sl_emit_t &emit)
{
    chan_t &c = chans_[ch];
    c.try_at = 0;
    pack_full(ch, emit);
    while (!c.pend.empty()) {
        sl_rec_form_t form{ch, sl_channel_code(codes_, ch, c.freq), sample_us(c, c.seg_index),
                           c.freq, c.locked};
        sl_rec_t r;
        const int k = sl_pack_one(codes_, form, c.pend, true, &r);
        if (k <= 0) {
            // libmseed refused: the samples cannot be served.
            c.seg_index += c.pend.size();
            c.pend.clear();
            break;
        }
        c.pend.erase(c.pend.begin(), c.pend.begin() + k);
        c.seg_index += static_cast<uint64_t>(k);
        emit(std::move(r));
    }
    c.try_at = 0;
}

void sl_packer_t::flush_due(int64_t now_ms, int64_t age_ms, const sl_emit_t &emit)
{
    for (unsigned ch = 0; ch < HIGH_CHNUM; ++ch)
        if (!chans_[ch].pend.empty() && chans_[ch].pend_since_ms <= now_ms - age_ms)
            pack_rest(ch, emit);
}

void sl_packer_t::flush_all(const sl_emit_t &emit)
{
    for (unsigned ch = 0; ch < HIGH_CHNUM; ++ch)
        pack_rest(ch, emit);
}
