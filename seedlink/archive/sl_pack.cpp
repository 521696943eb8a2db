#include "sl_pack.h"

#include "data_seed.h"
#include "data_time.h"

#include <libmseed.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace
{

// Data words of a 512-byte record's seven Steim-2 frames: the first frame
// gives three of its 16 words to the nibbles and the integration constants,
// the others one.
constexpr unsigned STEIM2_WORDS = 13 + 6 * 15;

// The widest difference each word form holds, by the differences it packs
// (1 to 7): 1 x 30, 2 x 15, 3 x 10, 4 x 8, 5 x 6, 6 x 5, 7 x 4 bits.
constexpr std::array<unsigned, 8> FORM_BITS{0, 30, 15, 10, 8, 6, 5, 4};

// Bits a difference takes in two's complement.
unsigned diff_bits(int32_t d)
{
    const auto a = static_cast<uint32_t>(d ^ (d >> 31));
    return static_cast<unsigned>(std::bit_width(a)) + 1;
}

// The bits of each difference of a run (the first one is 0), the
// differences taken modulo 2^32 as libmseed's are.
void bits_fill(std::span<const int32_t> s, size_t from, std::vector<uint8_t> *bits)
{
    if (from >= s.size())
        return;
    bits->resize(s.size());
    uint8_t *out = bits->data();
    size_t i = from;
    if (i == 0)
        out[i++] = 1;
    for (; i < s.size(); ++i)
        out[i] = static_cast<uint8_t>(diff_bits(static_cast<int32_t>(
            static_cast<uint32_t>(s[i]) - static_cast<uint32_t>(s[i - 1]))));
}

// The differences the next word takes, libmseed's choice: the most of the
// next (up to 7, fewer at the end of the run) that fit one form. -1 when
// one needs more than 30 bits.
int word_take(std::span<const uint8_t> bits, size_t at)
{
    const size_t avail = std::min<size_t>(7, bits.size() - at);
    unsigned widest = 0;
    int take = 0;
    for (size_t m = 1; m <= avail; ++m) {
        widest = std::max<unsigned>(widest, bits[at + m - 1]);
        // The widest so far only grows and the forms only narrow: once
        // one does not fit, no longer one does.
        if (widest > FORM_BITS[m])
            break;
        take = static_cast<int>(m);
    }
    return take == 0 ? -1 : take;
}

// Words from (at, w) on to the end of the run or of the record; the samples
// they take or -1.
int words_run(std::span<const uint8_t> bits, size_t at, unsigned w)
{
    while (w < STEIM2_WORDS && at < bits.size()) {
        const int k = word_take(bits, at);
        if (k < 0)
            return -1;
        at += static_cast<size_t>(k);
        ++w;
    }
    return static_cast<int>(at);
}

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

// Sets the codes of a record header; false when libmseed cannot allocate.
bool msr_codes_set(MSRecord *m, const sl_codes_t &codes, const std::string &station,
                   const std::string &channel)
{
    auto put = [](char *to, size_t size, const std::string &from) {
        const size_t n = std::min(from.size(), size - 1);
        std::memcpy(to, from.data(), n);
        to[n] = '\0';
    };
    put(m->network, sizeof m->network, codes.network);
    put(m->station, sizeof m->station, station);
    put(m->location, sizeof m->location, codes.location);
    put(m->channel, sizeof m->channel, channel);
    m->dataquality = 'D';
    m->reclen = static_cast<int32_t>(SL_RECLEN);
    m->byteorder = 1; // big-endian, as SEED readers expect first
    m->sequence_number = 1;
    // The fixed header's flags come from here; libmseed fills the rest.
    m->fsdh = static_cast<struct fsdh_s *>(std::calloc(1, sizeof(struct fsdh_s)));
    return m->fsdh != nullptr;
}

// Packs samples into one record with libmseed; the header's fields that
// change between records are set here. Returns the samples it holds.
int msr_pack_into(MSRecord *msr, void *samples, size_t n, char type,
                  std::array<uint8_t, SL_RECLEN> *out)
{
    msr->sequence_number = 1;
    if (msr->ststate != nullptr)
        *msr->ststate = StreamState{}; // a fresh compression history for each record
    msr->datasamples = samples;
    msr->numsamples = static_cast<int64_t>(n);
    msr->sampletype = type;
    first_t f{out, 0};
    int64_t packed = 0;
    const int rc = msr_pack(msr, first_keep, &f, &packed, 1, 0);
    msr->datasamples = nullptr; // the caller's
    msr->numsamples = 0;
    if (rc < 0 || f.records == 0)
        return -1;
    return static_cast<int>(packed);
}

} // namespace

int sl_steim2_take(std::span<const int32_t> samples)
{
    thread_local std::vector<uint8_t> bits;
    bits.clear();
    bits_fill(samples, 0, &bits);
    return words_run(bits, 0, 0);
}

int sl_fit_t::step(std::span<const int32_t> s)
{
    bits_fill(s, bits_.size(), &bits_);
    // A word's form is settled once the seven differences it may take are
    // there: later samples do not change it.
    while (words_ < STEIM2_WORDS && done_ + 7 <= s.size()) {
        const int k = word_take(bits_, done_);
        if (k < 0)
            return -1;
        done_ += static_cast<size_t>(k);
        ++words_;
    }
    if (words_ == STEIM2_WORDS)
        return done_ < s.size() ? static_cast<int>(done_) : 0;
    // The last few samples: their words as libmseed would form them now.
    const int at = words_run(bits_, done_, words_);
    return at >= 0 && static_cast<size_t>(at) < s.size() ? at : (at < 0 ? -1 : 0);
}

sl_tmpl_t::~sl_tmpl_t()
{
    clear();
}

sl_tmpl_t::sl_tmpl_t(sl_tmpl_t &&o) noexcept
    : m_(std::exchange(o.m_, nullptr)), channel_(std::move(o.channel_))
{
}

sl_tmpl_t &sl_tmpl_t::operator=(sl_tmpl_t &&o) noexcept
{
    if (this != &o) {
        clear();
        m_ = std::exchange(o.m_, nullptr);
        channel_ = std::move(o.channel_);
    }
    return *this;
}

void sl_tmpl_t::clear()
{
    if (m_ != nullptr) {
        m_->datasamples = nullptr;
        msr_free(&m_);
    }
    m_ = nullptr;
    channel_.clear();
}

bool sl_tmpl_t::set(const sl_codes_t &codes, const std::string &station,
                    const std::string &channel)
{
    clear();
    m_ = msr_init(nullptr);
    if (m_ == nullptr)
        return false;
    if (!msr_codes_set(m_, codes, station, channel)) {
        clear();
        return false;
    }
    channel_ = channel;
    return true;
}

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

namespace
{

// Packs exactly these samples into one record.
bool pack_exact(sl_tmpl_t &tmpl, const sl_rec_form_t &form, std::span<const int32_t> samples,
                sl_rec_t *out)
{
    MSRecord *msr = tmpl.get();
    if (msr == nullptr)
        return false;
    msr->fsdh->io_flags = form.locked ? SL_IO_CLOCK_LOCKED : 0;
    msr->fsdh->dq_flags = form.locked ? 0 : SEED_DQ_TIME_QUESTIONABLE;
    msr->dataquality = seed_quality_get(form.locked);
    msr->starttime = form.start_us;
    msr->samprate = seed_rate_get(form.freq);
    msr->encoding = DE_STEIM2;
    // libmseed forms the same words for the record's samples alone as for
    // the longer run, and packs the record once. It only reads them.
    const auto k = static_cast<int>(samples.size());
    if (msr_pack_into(msr, const_cast<int32_t *>(samples.data()), samples.size(), 'i',
                      &out->mseed) != k)
        return false;
    // The record's sample count: fixed header bytes 30-31, big-endian.
    if ((out->mseed[30] << 8 | out->mseed[31]) != k)
        return false;
    out->chan = form.chan;
    out->channel = form.channel;
    out->start_us = form.start_us;
    out->nsamp = static_cast<uint32_t>(k);
    out->freq = form.freq;
    out->locked = form.locked;
    return true;
}

} // namespace

int sl_pack_one(sl_tmpl_t &tmpl, const sl_rec_form_t &form, std::span<const int32_t> samples,
                bool flush, sl_rec_t *out)
{
    if (samples.empty() || form.freq == 0)
        return 0;
    const size_t n = std::min(samples.size(), SL_REC_SAMPLES_MAX);
    const int take = sl_steim2_take(samples.first(n));
    if (take <= 0)
        return -1;
    const auto k = static_cast<size_t>(take);
    if (!flush && k == n)
        return 0;
    if (!pack_exact(tmpl, form, samples.first(k), out))
        return -1;
    out->full = k < n;
    return take;
}

int sl_pack_one(const sl_codes_t &codes, const sl_rec_form_t &form,
                std::span<const int32_t> samples, bool flush, sl_rec_t *out)
{
    if (samples.empty() || form.freq == 0)
        return 0;
    // The headers of the streams packed last, kept for the next records
    // of the same codes: a handful of channels at a time.
    struct kept_t {
        std::string key;
        sl_tmpl_t tmpl;
    };
    thread_local std::array<kept_t, 2 * HIGH_CHNUM> kept;
    thread_local size_t kept_next = 0;
    std::string key = codes.network;
    for (const std::string *part : {&codes.station, &codes.location, &form.channel}) {
        key += '.';
        key += *part;
    }
    for (kept_t &k : kept)
        if (k.tmpl.ready() && k.key == key)
            return sl_pack_one(k.tmpl, form, samples, flush, out);
    kept_t &k = kept[kept_next++ % kept.size()];
    k.key = std::move(key);
    if (!k.tmpl.set(codes, codes.station, form.channel))
        return -1;
    return sl_pack_one(k.tmpl, form, samples, flush, out);
}

int sl_pack_text(const sl_codes_t &codes, std::string_view text, int64_t now_us,
                 std::array<uint8_t, SL_RECLEN> *out)
{
    return sl_pack_ascii(codes, "INFO", "LOG", text, now_us, out);
}

int sl_pack_ascii(const sl_codes_t &codes, const std::string &station, const std::string &channel,
                  std::string_view text, int64_t now_us, std::array<uint8_t, SL_RECLEN> *out)
{
    char buf[SL_RECLEN];
    const size_t n = std::min(text.size(), sizeof buf);
    std::memcpy(buf, text.data(), n);
    sl_tmpl_t tmpl;
    if (!tmpl.set(codes, station, channel))
        return -1;
    MSRecord *msr = tmpl.get();
    msr->starttime = now_us;
    msr->samprate = 0;
    msr->encoding = DE_ASCII;
    return msr_pack_into(msr, buf, n, 'a', out);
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
            if (!c.tmpl.ready() || c.freq != h.freq) {
                // The stream's codes follow the freq: its header is made
                // again only when they change.
                const std::string code = sl_channel_code(codes_, ch, h.freq);
                if (code != c.tmpl.channel() || !c.tmpl.ready())
                    (void)c.tmpl.set(codes_, codes_.station, code);
            }
            c.open = true;
            c.freq = h.freq;
            c.locked = locked;
            c.seg_start_us = t0;
            c.seg_index = 0;
            c.pend.clear();
            c.fit.reset();
            c.try_at = 0;
        }
        if (c.pend.empty())
            c.pend_since_ms = now_ms;
        const size_t had = c.pend.size();
        const unsigned freq = h.freq; // the stores below may not change it
        c.pend.resize(had + (freq - first));
        int32_t *to = c.pend.data() + had;
        for (unsigned j = first; j < freq; ++j)
            *to++ = high_sample_get(rec, ch, j);
        c.next_us = sample_us(c, c.seg_index + c.pend.size());
        any = true;
        if (even) {
            pack_full(ch, now_ms, emit);
        } else {
            // Samples of a freq that does not divide 50 are not evenly
            // spaced across seconds: every second is a record of its own.
            pack_rest(ch, emit);
            c.open = false;
        }
    }
    return any ? add_t::packed : add_t::skipped;
}

void sl_packer_t::pack_head(unsigned ch, size_t k, bool full, const sl_emit_t &emit)
{
    chan_t &c = chans_[ch];
    const sl_rec_form_t form{ch, c.tmpl.channel(), sample_us(c, c.seg_index), c.freq, c.locked};
    sl_rec_t r;
    const bool ok = pack_exact(c.tmpl, form, std::span<const int32_t>(c.pend.data(), k), &r);
    c.pend.erase(c.pend.begin(), c.pend.begin() + static_cast<long>(k));
    c.seg_index += k;
    c.fit.reset();
    if (!ok)
        return; // libmseed refused: the samples cannot be served
    r.full = full;
    emit(std::move(r));
}

void sl_packer_t::pack_full(unsigned ch, int64_t now_ms, const sl_emit_t &emit)
{
    chan_t &c = chans_[ch];
    while (!c.pend.empty()) {
        const int k = c.fit.step(c.pend);
        // A record is looked for from about the size of the last one on
        // (7/8 of it): the records are those of the packing before.
        if (k <= 0 || c.pend.size() < c.try_at)
            return;
        pack_head(ch, static_cast<size_t>(k), true, emit);
        c.try_at = static_cast<size_t>(k) - static_cast<size_t>(k) / 8;
        // Each record sent restarts the flush timer of what is left.
        c.pend_since_ms = now_ms;
    }
}

void sl_packer_t::pack_rest(unsigned ch, const sl_emit_t &emit)
{
    chan_t &c = chans_[ch];
    c.try_at = 0;
    pack_full(ch, c.pend_since_ms, emit);
    while (!c.pend.empty()) {
        const size_t n = std::min(c.pend.size(), SL_REC_SAMPLES_MAX);
        const int k = sl_steim2_take(std::span<const int32_t>(c.pend).first(n));
        if (k <= 0) {
            // libmseed could not pack them: the samples cannot be served.
            c.seg_index += c.pend.size();
            c.pend.clear();
            c.fit.reset();
            break;
        }
        pack_head(ch, static_cast<size_t>(k), static_cast<size_t>(k) < n, emit);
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
