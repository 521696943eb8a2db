#pragma once
// Packing of the recorder's samples into 512-byte miniSEED 2 records,
// Steim-2 compressed with libmseed: one stream per channel, a new record at
// a gap, an overlap, a change of freq or of the clock's lock, and partly
// filled records closed on request (the flush timer, a shutdown).

#include "data_seed.h"
#include "high_read.h"
#include "sl_stream.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

struct MSRecord_s;

constexpr size_t SL_RECLEN = 512;            // bytes of a miniSEED record on the wire
constexpr size_t SL_REC_SAMPLES_MAX = 800;   // more Steim-2 samples than a 512-byte record holds
constexpr uint8_t SL_IO_CLOCK_LOCKED = 0x20; // I/O and clock flags: clock locked

// The stream codes of the six channels.
struct sl_codes_t {
    std::string network = "XX";
    std::string station = "TARV";
    std::string location = "00";
    // Channel codes; empty: the defaults for the data's freq.
    std::array<std::string, HIGH_CHNUM> channels;
    bool uneven = false; // accept freqs that do not divide 50, one record a second
};

// The channel code of channel ch (0..5) for records of this freq: the
// defaults follow the rate the samples are spaced at, as in the data tools.
[[nodiscard]] std::string sl_channel_code(const sl_codes_t &codes, unsigned ch, unsigned freq);

// A packed record and what the server needs to know about it.
struct sl_rec_t {
    unsigned chan = 0;    // its stream: 0..5 data, SL_CHAN_LCQ, SL_CHAN_LOG
    std::string channel;  // its channel code
    int64_t start_us = 0; // time of the first sample (of a LOG record: when it was written)
    uint32_t nsamp = 0;
    unsigned freq = 0;   // 0 for a LOG record, whose text is no series of samples
    bool locked = false; // the board's clock was valid for every sample
    bool full = false;   // closed because no further sample fitted (else flushed)
    std::array<uint8_t, SL_RECLEN> mseed{};

    [[nodiscard]] int64_t end_us() const // time just after the last sample
    {
        if (freq == 0)
            return start_us;
        return start_us + static_cast<int64_t>(nsamp) * seed_step_us(freq);
    }
};

using sl_emit_t = std::function<void(sl_rec_t &&)>;

// What one record is made of, for the single-record packer.
struct sl_rec_form_t {
    unsigned chan = 0;
    std::string channel;
    int64_t start_us = 0;
    unsigned freq = 0;
    bool locked = false;
};

// The samples the first 512-byte Steim-2 record of a run takes when the run
// is packed with a fresh compression history (the run's first difference 0):
// libmseed's choice of word forms replayed without encoding. Equal to
// samples.size() when all of them fit; -1 when a difference does not fit
// into 30 bits.
[[nodiscard]] int sl_steim2_take(std::span<const int32_t> samples);

// sl_steim2_take over a run that grows between calls: what was settled for
// the samples so far is kept, so that each sample is looked at about once.
class sl_fit_t
{
  public:
    // samples: the whole run so far (the same first samples as before).
    // Returns the samples of the first record when they fill it and more
    // follow, 0 while all fit, -1 when a difference does not fit into 30 bits.
    [[nodiscard]] int step(std::span<const int32_t> samples);
    void reset()
    {
        done_ = 0;
        words_ = 0;
        bits_.clear();
    }

  private:
    size_t done_ = 0;           // samples whose word form does not change any more
    unsigned words_ = 0;        // data words those take
    std::vector<uint8_t> bits_; // bits of each sample's difference
};

// A stream's record header, its codes set once and packed from again for
// each record.
class sl_tmpl_t
{
  public:
    sl_tmpl_t() = default;
    ~sl_tmpl_t();
    sl_tmpl_t(const sl_tmpl_t &) = delete;
    sl_tmpl_t &operator=(const sl_tmpl_t &) = delete;
    sl_tmpl_t(sl_tmpl_t &&o) noexcept;
    sl_tmpl_t &operator=(sl_tmpl_t &&o) noexcept;

    // Sets the codes: false when libmseed cannot allocate.
    [[nodiscard]] bool set(const sl_codes_t &codes, const std::string &station,
                           const std::string &channel);
    [[nodiscard]] bool ready() const
    {
        return m_ != nullptr;
    }
    // The channel code it was set for.
    [[nodiscard]] const std::string &channel() const
    {
        return channel_;
    }
    [[nodiscard]] MSRecord_s *get() const
    {
        return m_;
    }

  private:
    void clear();
    MSRecord_s *m_ = nullptr;
    std::string channel_;
};

// Packs the first record of samples (at most SL_REC_SAMPLES_MAX of them are
// looked at) with a fresh compression history: the samples seed_step_us(freq)
// apart, at the rate that gives; quality 'D' and the clock-locked flag when
// locked, else quality 'Q' and the time-questionable flag. flush: pack even a
// part filled record. Returns the samples the record holds, 0 when !flush and
// the samples do not fill a record (all of them fit), -1 when libmseed fails.
// Each record is encoded once.
[[nodiscard]] int sl_pack_one(const sl_codes_t &codes, const sl_rec_form_t &form,
                              std::span<const int32_t> samples, bool flush, sl_rec_t *out);
// The same with the stream's header ready in tmpl (set for form.channel).
[[nodiscard]] int sl_pack_one(sl_tmpl_t &tmpl, const sl_rec_form_t &form,
                              std::span<const int32_t> samples, bool flush, sl_rec_t *out);

// Packs an ASCII log record (the server's INFO replies) holding text.
[[nodiscard]] int sl_pack_text(const sl_codes_t &codes, std::string_view text, int64_t now_us,
                               std::array<uint8_t, SL_RECLEN> *out);
// The same for a station and channel: a text record of the codes' network
// and location, sample rate 0, at now_us. Returns the bytes it holds.
[[nodiscard]] int sl_pack_ascii(const sl_codes_t &codes, const std::string &station,
                                const std::string &channel, std::string_view text, int64_t now_us,
                                std::array<uint8_t, SL_RECLEN> *out);

// The decoded samples of a Steim-2 record, for tests and checks; empty when
// it is not one.
[[nodiscard]] std::vector<int32_t> sl_unpack(std::span<const uint8_t> rec);

// Time of a high record's first sample: its second and, when valid, its
// milliseconds.
[[nodiscard]] int64_t sl_head_time_us(const high_head_t &h);

// Gathers each channel's samples into records.
class sl_packer_t
{
  public:
    explicit sl_packer_t(const sl_codes_t &codes) : codes_(codes) {}

    // What add() did with a record.
    enum class add_t { packed, skipped, refused };
    // Adds a high record; now_ms is the caller's clock (monotonic
    // milliseconds) for the flush timer. A freq that does not divide 50 is
    // refused unless the codes allow it.
    add_t add(const high_rec_t &rec, int64_t now_ms, const sl_emit_t &emit);
    // Closes every partly filled record that has waited age_ms (its first
    // sample came in, or the channel's last record went, at or before
    // now_ms - age_ms): each record sent restarts the wait.
    void flush_due(int64_t now_ms, int64_t age_ms, const sl_emit_t &emit);
    void flush_all(const sl_emit_t &emit);
    // Samples of channel ch earlier than t_us are dropped (a restart resumes
    // after what was served before).
    void resume_set(unsigned ch, int64_t t_us)
    {
        chans_[ch].resume_us = t_us;
    }
    // Time of the next sample channel ch expects, 0 before any.
    [[nodiscard]] int64_t next_us(unsigned ch) const
    {
        return chans_[ch].open ? chans_[ch].next_us : 0;
    }
    // Time of the oldest sample not yet packed; 0 when none waits.
    [[nodiscard]] int64_t pending_us(unsigned ch) const;

  private:
    struct chan_t {
        bool open = false;         // a segment runs
        unsigned freq = 0;         // its rate
        bool locked = false;       // its clock state
        int64_t seg_start_us = 0;  // time of the segment's first sample
        uint64_t seg_index = 0;    // samples of the segment before pend[0]
        int64_t next_us = 0;       // time the next record must start at to go on
        std::vector<int32_t> pend; // samples not yet packed
        sl_fit_t fit;              // how far pend fills a record
        int64_t pend_since_ms = 0; // when pend[0] came in, or the last record went
        size_t try_at = 0;         // pend size from which a full record is looked for
        int64_t resume_us = 0;     // samples before this are dropped
        sl_tmpl_t tmpl;            // the header of the segment's records
    };
    int64_t sample_us(const chan_t &c, uint64_t k) const;
    // Packs the first k samples of pend into a record and emits it.
    void pack_head(unsigned ch, size_t k, bool full, const sl_emit_t &emit);
    void pack_full(unsigned ch, int64_t now_ms, const sl_emit_t &emit);
    void pack_rest(unsigned ch, const sl_emit_t &emit);

    const sl_codes_t &codes_;
    std::array<chan_t, HIGH_CHNUM> chans_;
};
