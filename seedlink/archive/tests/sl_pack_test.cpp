// The packer against libmseed itself: how many samples a record takes, the
// records' bytes against packing every look-out anew with libmseed (the
// packing the server's records have always come from), and the flush timer.

#include "sl_pack.h"

#include <gtest/gtest.h>
#include <libmseed.h>

#include <cstring>
#include <functional>
#include <random>

namespace
{

constexpr int64_t T0_US = 1714564800LL * 1000000 + 5000; // 2024-05-01 12:00:00.005

// Signals of the kinds a recorder gives: quiet and loud noise, a sudden
// event, steps, the full 24-bit range.
struct signal_t {
    const char *what;
    std::function<int32_t(std::mt19937 &, size_t)> sample;
};

int32_t noise(std::mt19937 &g, int32_t amp)
{
    return std::uniform_int_distribution<int32_t>(-amp, amp)(g);
}

const signal_t SIGNALS[] = {
    {"flat", [](std::mt19937 &, size_t) { return 1000; }},
    {"noise 3", [](std::mt19937 &g, size_t) { return noise(g, 3); }},
    {"noise 12", [](std::mt19937 &g, size_t) { return noise(g, 12); }},
    {"noise 60", [](std::mt19937 &g, size_t) { return noise(g, 60); }},
    {"noise 500", [](std::mt19937 &g, size_t) { return noise(g, 500); }},
    {"noise 8000", [](std::mt19937 &g, size_t) { return noise(g, 8000); }},
    {"full range", [](std::mt19937 &g, size_t) { return noise(g, 8388607); }},
    {"ramp", [](std::mt19937 &, size_t i) { return int32_t(i * 977 % 16000000) - 8000000; }},
    {"event in noise",
     [](std::mt19937 &g, size_t i) { return noise(g, (i / 300) % 3 == 1 ? 200000 : 20); }},
    {"mixed widths",
     [](std::mt19937 &g, size_t i) {
         static constexpr int32_t AMP[] = {3, 7, 15, 31, 127, 511, 16383, 4000000};
         return noise(g, AMP[(i / 5 + i % 3) % 8]);
     }},
};

std::vector<int32_t> samples_of(const signal_t &s, size_t n, unsigned seed = 7)
{
    std::mt19937 g(seed);
    std::vector<int32_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = s.sample(g, i);
    return v;
}

// The first record libmseed packs of samples with a header of its own made
// for this record (as each record was made before): its samples, its bytes.
struct first_t {
    int nsamp = 0;
    std::array<uint8_t, SL_RECLEN> rec{};
};

void keep_first(char *rec, int len, void *data)
{
    auto *f = static_cast<first_t *>(data);
    if (f->nsamp == 0 && len == int(SL_RECLEN)) {
        std::memcpy(f->rec.data(), rec, SL_RECLEN);
        f->nsamp = rec[30] << 8 | static_cast<uint8_t>(rec[31]);
    }
}

first_t libmseed_first(std::vector<int32_t> s, int64_t start_us, bool locked = true)
{
    MSRecord *msr = msr_init(nullptr);
    std::strcpy(msr->network, "XX");
    std::strcpy(msr->station, "TARV");
    std::strcpy(msr->location, "00");
    std::strcpy(msr->channel, "BH1");
    msr->reclen = int32_t(SL_RECLEN);
    msr->byteorder = 1;
    msr->sequence_number = 1;
    msr->fsdh = static_cast<struct fsdh_s *>(std::calloc(1, sizeof(struct fsdh_s)));
    msr->fsdh->io_flags = locked ? SL_IO_CLOCK_LOCKED : 0;
    msr->fsdh->dq_flags = locked ? 0 : 0x80;
    msr->dataquality = locked ? 'D' : 'Q';
    msr->starttime = start_us;
    msr->samprate = 50;
    msr->encoding = DE_STEIM2;
    msr->sampletype = 'i';
    msr->datasamples = s.data();
    msr->numsamples = int64_t(s.size());
    first_t f;
    int64_t packed = 0;
    if (msr_pack(msr, keep_first, &f, &packed, 1, 0) < 0)
        f.nsamp = 0;
    msr->datasamples = nullptr;
    msr_free(&msr);
    return f;
}

TEST(SlSteim2, SamplesARecordTakesAreLibmseeds)
{
    for (const signal_t &sig : SIGNALS) {
        const auto all = samples_of(sig, 1600);
        for (size_t n : {size_t(1), size_t(2), size_t(7), size_t(8), size_t(50), size_t(103),
                         size_t(200), size_t(206), size_t(250), size_t(400), size_t(721),
                         size_t(800)})
            for (size_t from : {size_t(0), size_t(13), size_t(777)}) {
                const std::vector<int32_t> s(all.begin() + long(from),
                                             all.begin() + long(from + n));
                EXPECT_EQ(sl_steim2_take(s), libmseed_first(s, T0_US).nsamp)
                    << sig.what << ", " << n << " samples from " << from;
            }
    }
    // A difference over 30 bits cannot be packed.
    EXPECT_EQ(sl_steim2_take(std::vector<int32_t>{0, 600000000}), -1);
    EXPECT_EQ(libmseed_first({0, 600000000}, T0_US).nsamp, 0);
}

TEST(SlSteim2, AGrowingRunFillsWhereTheWholeRunWould)
{
    // Samples come in by tens: each look tells what packing all of them
    // so far would.
    for (const signal_t &sig : SIGNALS) {
        const auto all = samples_of(sig, 800);
        sl_fit_t fit;
        for (size_t n = 10; n <= all.size(); n += 10) {
            const std::span<const int32_t> s(all.data(), n);
            const int whole = sl_steim2_take(s);
            const int k = fit.step(s);
            EXPECT_EQ(k, whole < int(n) ? whole : 0) << sig.what << ", " << n;
            if (k > 0)
                break;
        }
    }
}

// The packing the server's records have always come from: each look
// packs all pending samples with libmseed anew and keeps the first record
// when samples remain beyond it, looking again from 7/8 of the last record.
class reference_t
{
  public:
    std::vector<first_t> out;

    void add(std::span<const int32_t> s)
    {
        pend_.insert(pend_.end(), s.begin(), s.end());
        look(false);
    }
    void flush()
    {
        try_at_ = 0;
        look(true);
        try_at_ = 0;
    }

  private:
    void look(bool flush)
    {
        while (!pend_.empty() && (flush || pend_.size() >= try_at_)) {
            const size_t n = std::min(pend_.size(), SL_REC_SAMPLES_MAX);
            const first_t f = libmseed_first({pend_.begin(), pend_.begin() + long(n)},
                                             T0_US + int64_t(index_) * 20000);
            const auto k = size_t(f.nsamp);
            if (k == 0)
                return;
            if (k == n && !flush) {
                try_at_ = n + 1;
                return;
            }
            out.push_back(f);
            pend_.erase(pend_.begin(), pend_.begin() + long(k));
            index_ += k;
            try_at_ = k - k / 8;
        }
    }
    std::vector<int32_t> pend_;
    size_t try_at_ = 0;
    size_t index_ = 0;
};

// A high record of one second at 50 Hz from T0 + sec, channel 0 holding s.
struct high_t {
    std::vector<uint8_t> bytes;
    high_rec_t rec;
    high_t(int sec, std::span<const int32_t> s)
    {
        const int64_t t = T0_US / 1000000 + sec;
        rec.head = {2024, 5, 1, unsigned(t / 3600 % 24), unsigned(t / 60 % 60), unsigned(t % 60),
                    5, 0x07, 50};
        bytes.assign(3 * HIGH_CHNUM * 50, 0);
        for (size_t j = 0; j < 50; ++j)
            for (unsigned b = 0; b < 3; ++b)
                bytes[3 * j + b] = uint8_t(uint32_t(s[j]) >> (8 * b));
        rec.samples = bytes;
    }
};

TEST(SlPack, RecordsAreThoseOfPackingEachLookAnew)
{
    for (const signal_t &sig : SIGNALS) {
        // 24-bit samples: what the recorder writes.
        std::vector<int32_t> all = samples_of(sig, 50 * 120);
        for (int32_t &v : all)
            v = std::clamp(v, -8388608, 8388607);
        const sl_codes_t codes;
        sl_packer_t p(codes);
        reference_t ref;
        std::vector<sl_rec_t> got;
        const sl_emit_t emit = [&](sl_rec_t &&r) {
            if (r.chan == 0)
                got.push_back(std::move(r));
        };
        for (int sec = 0; sec < 120; ++sec) {
            const std::span<const int32_t> s(all.data() + 50 * sec, 50);
            const high_t h(sec, s);
            ASSERT_EQ(p.add(h.rec, sec * 1000, emit), sl_packer_t::add_t::packed);
            ref.add(s);
            if (sec % 37 == 36) { // the flush timer now and then
                p.flush_all(emit);
                ref.flush();
            }
        }
        p.flush_all(emit);
        ref.flush();
        ASSERT_EQ(got.size(), ref.out.size()) << sig.what;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(int(got[i].nsamp), ref.out[i].nsamp) << sig.what << ", record " << i;
            EXPECT_EQ(got[i].mseed, ref.out[i].rec) << sig.what << ", record " << i;
        }
    }
}

TEST(SlPack, TheFlushTimerRestartsWithEachRecordSent)
{
    // One second of samples a second. Records fill every few seconds: a
    // flush after age_s closes a part record only when no record went for
    // age_s seconds, that is after the stream stops.
    struct case_t {
        const char *signal; // its records take a few seconds each
        int age_s;
    };
    for (const case_t &c : {case_t{"noise 500", 10}, case_t{"noise 8000", 5},
                            case_t{"noise 60", 10}}) {
        const signal_t &sig = *std::find_if(std::begin(SIGNALS), std::end(SIGNALS),
                                            [&](const signal_t &s) {
                                                return std::string(s.what) == c.signal;
                                            });
        const auto all = samples_of(sig, 50 * 200);
        const sl_codes_t codes;
        sl_packer_t p(codes);
        std::vector<sl_rec_t> got;
        int64_t last_sent_ms = 0;
        int64_t now = 0;
        const sl_emit_t emit = [&](sl_rec_t &&r) {
            if (r.chan != 0)
                return;
            if (r.full)
                last_sent_ms = now;
            got.push_back(std::move(r));
        };
        for (int sec = 0; sec < 200; ++sec) {
            now = int64_t(sec) * 1000;
            const high_t h(sec, std::span<const int32_t>(all.data() + 50 * sec, 50));
            (void)p.add(h.rec, now, emit);
            // The server looks every few hundred milliseconds.
            for (int64_t t = now; t < now + 1000; t += 250)
                p.flush_due(t, int64_t(c.age_s) * 1000, emit);
        }
        for (const sl_rec_t &r : got)
            EXPECT_TRUE(r.full) << c.signal << ": a part record while samples flow";
        ASSERT_GT(got.size(), 5u) << c.signal;
        ASSERT_NE(p.pending_us(0), 0) << c.signal;
        // The stream stops: what is left goes once it has waited age_s
        // from the last record sent, not before.
        const size_t n = got.size();
        p.flush_due(last_sent_ms + int64_t(c.age_s) * 1000 - 1, int64_t(c.age_s) * 1000, emit);
        EXPECT_EQ(got.size(), n) << c.signal;
        p.flush_due(last_sent_ms + int64_t(c.age_s) * 1000, int64_t(c.age_s) * 1000, emit);
        ASSERT_EQ(got.size(), n + 1) << c.signal;
        EXPECT_FALSE(got.back().full);
        EXPECT_EQ(p.pending_us(0), 0);
    }
}

TEST(SlPack, OneRecordsSamplesPackToTheSameBytesAsTheLongerRun)
{
    // What packing a record again from its samples alone gives (after a
    // restart, for a record cut at a limit): the record of the longer run.
    const sl_codes_t codes;
    for (const signal_t &sig : SIGNALS) {
        const auto all = samples_of(sig, 800, 11);
        const first_t whole = libmseed_first(all, T0_US);
        const sl_rec_form_t form{0, "BH1", T0_US, 50, true};
        sl_rec_t r;
        ASSERT_EQ(sl_pack_one(codes, form,
                              std::span<const int32_t>(all).first(size_t(whole.nsamp)), true, &r),
                  whole.nsamp)
            << sig.what;
        EXPECT_EQ(r.mseed, whole.rec) << sig.what;
        // Not flushing: a record only when the samples fill it.
        EXPECT_EQ(sl_pack_one(codes, form, std::span<const int32_t>(all).first(size_t(whole.nsamp)),
                              false, &r),
                  whole.nsamp == 800 ? whole.nsamp : 0)
            << sig.what;
        EXPECT_EQ(sl_pack_one(codes, form, all, false, &r), whole.nsamp < 800 ? whole.nsamp : 0)
            << sig.what;
    }
}

} // namespace
