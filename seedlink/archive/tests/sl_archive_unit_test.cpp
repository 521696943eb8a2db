// The archive's modules exercised directly: packing, the state file,
// packing again after a restart, the reader of growing files, the memory.
#include "sl_helper.h"
#include "sl_pack.h"
#include "sl_reader.h"
#include "sl_regen.h"
#include "sl_ring.h"
#include "sl_state.h"

#include <gtest/gtest.h>
#include <libmseed.h>

#include <cmath>
#include <map>

namespace
{

constexpr int64_t US = 1000000;

int64_t epoch_us(const fx::stamp_t &t, int msec = 5)
{
    return time_epoch_get(data_time_t{t.year, t.month, t.day, t.hour, t.minute, t.second}) * US +
           msec * 1000;
}

// ---- packing ----

// Feeds high records built by the fixture into a packer; returns the
// records packed.
std::vector<sl_rec_t> pack(sl_packer_t &p, const std::vector<fx::rec_t> &recs, bool flush = true)
{
    std::vector<sl_rec_t> out;
    const sl_emit_t emit = [&](sl_rec_t &&r) { out.push_back(std::move(r)); };
    for (const fx::rec_t &r : recs) {
        const std::vector<uint8_t> b = fx::high_rec(r);
        data_mem_source_t src(b);
        struct one_t final : high_visitor_t {
            sl_packer_t &p;
            const sl_emit_t &emit;
            one_t(sl_packer_t &pp, const sl_emit_t &e) : p(pp), emit(e) {}
            bool high_record(const high_rec_t &rec) override
            {
                (void)p.add(rec, 0, emit);
                return true;
            }
            void high_fault(const high_fault_t &) override {}
        } v(p, emit);
        EXPECT_EQ(high_walk(src, v), 0);
    }
    if (flush)
        p.flush_all(emit);
    return out;
}

std::vector<fx::rec_t> run(fx::stamp_t from, int n, unsigned freq = 50, uint32_t msec = 5)
{
    std::vector<fx::rec_t> v;
    for (int i = 0; i < n; ++i) {
        fx::rec_t r;
        r.t = from.plus(i);
        r.freq = freq;
        r.msec = msec;
        v.push_back(r);
    }
    return v;
}

// The samples of one channel over all records, and the records' starts.
std::vector<int32_t> samples_of(const std::vector<sl_rec_t> &recs, unsigned ch,
                                std::vector<int64_t> *starts = nullptr)
{
    std::vector<int32_t> v;
    for (const sl_rec_t &r : recs) {
        if (r.chan != ch)
            continue;
        const auto s = sl_unpack(r.mseed);
        EXPECT_EQ(s.size(), r.nsamp);
        v.insert(v.end(), s.begin(), s.end());
        if (starts != nullptr)
            starts->push_back(r.start_us);
    }
    return v;
}

TEST(SlPack, SamplesComeBackInContinuousRecords)
{
    const sl_codes_t codes;
    sl_packer_t p(codes);
    const fx::stamp_t t0{2024, 5, 1, 12, 0, 0};
    const auto recs = pack(p, run(t0, 30));
    for (unsigned ch = 0; ch < 6; ++ch) {
        std::vector<int64_t> starts;
        EXPECT_EQ(samples_of(recs, ch, &starts), sl::fixture_samples(t0, 30, ch)) << ch;
        // Each record starts where the one before ended: one segment.
        int64_t next = epoch_us(t0);
        for (const sl_rec_t &r : recs)
            if (r.chan == ch) {
                EXPECT_EQ(r.start_us, next);
                next = r.end_us();
            }
    }
    // Channel codes by freq, the record length, the clock flag.
    for (const sl_rec_t &r : recs)
        EXPECT_EQ(r.channel, sl::fixture_channel(r.chan));
    for (const sl_rec_t &r : recs) {
        EXPECT_EQ(r.mseed[37] & SL_IO_CLOCK_LOCKED, SL_IO_CLOCK_LOCKED);
        EXPECT_LE(r.nsamp, SL_REC_SAMPLES_MAX);
    }
}

TEST(SlPack, FullRecordsGoWithoutWaitingForTheFlush)
{
    // Noisy samples take a few bytes each: ten seconds fill records, and
    // each goes out as soon as the next sample does not fit into it.
    const sl_codes_t codes;
    sl_packer_t p(codes);
    const fx::stamp_t t0{2024, 5, 1, 12, 0, 0};
    const auto recs = pack(p, run(t0, 10), false);
    size_t n = 0;
    for (const sl_rec_t &r : recs)
        if (r.chan == 0) {
            EXPECT_TRUE(r.full);
            n += r.nsamp;
        }
    EXPECT_GE(n, 250u);
    EXPECT_EQ(p.pending_us(0), epoch_us(t0) + int64_t(n) * US / 50);
}

TEST(SlPack, GapOverlapFreqAndClockStartNewRecords)
{
    const sl_codes_t codes;
    const fx::stamp_t t0{2024, 5, 1, 12, 0, 0};
    struct case_t {
        const char *what;
        std::vector<fx::rec_t> second; // follows 5 records from t0
        int64_t expect_start_us;       // start of the first record after the change
    };
    auto with = [](std::vector<fx::rec_t> v, auto f) {
        for (fx::rec_t &r : v)
            f(r);
        return v;
    };
    const case_t cases[] = {
        {"gap of 3 s", run(t0.plus(8), 2), epoch_us(t0.plus(8))},
        {"overlap", run(t0.plus(3), 2), epoch_us(t0.plus(3))},
        {"freq change", run(t0.plus(5), 2, 25), epoch_us(t0.plus(5))},
        {"clock lost", with(run(t0.plus(5), 2), [](fx::rec_t &r) { r.flags = 0x03; }),
         epoch_us(t0.plus(5))},
    };
    for (const case_t &c : cases) {
        sl_packer_t p(codes);
        auto all = run(t0, 5);
        all.insert(all.end(), c.second.begin(), c.second.end());
        const auto recs = pack(p, all);
        std::vector<int64_t> starts;
        const auto s = samples_of(recs, 0, &starts);
        EXPECT_EQ(s.size(), 5u * 50 + c.second.size() * c.second[0].freq) << c.what;
        EXPECT_NE(std::find(starts.begin(), starts.end(), c.expect_start_us), starts.end())
            << c.what;
    }
    // After the freq change the band code follows the rate (25 Hz is still B).
    sl_packer_t p(codes);
    auto all = run(t0, 2);
    const auto one = run(t0.plus(2), 2, 5);
    all.insert(all.end(), one.begin(), one.end());
    const auto recs = pack(p, all);
    EXPECT_EQ(recs.back().channel, "MHW");
}

// The sample rate a record's header gives.
double samprate_of(const sl_rec_t &r)
{
    std::vector<char> copy(r.mseed.begin(), r.mseed.end());
    MSRecord *msr = nullptr;
    double rate = -1;
    if (msr_unpack(copy.data(), static_cast<int>(copy.size()), &msr, 0, 0) == MS_NOERROR)
        rate = msr->samprate;
    if (msr != nullptr)
        msr_free(&msr);
    return rate;
}

TEST(SlPack, UnevenFreqIsRefusedUnlessAllowed)
{
    const fx::stamp_t t0{2024, 5, 1, 12, 0, 0};
    // freq, the true spacing of its samples, the default code of channel 1:
    // each sample is the mean of 50 / freq raw samples 20 ms apart, so 20
    // samples cover 0.8 s at 25 a second, 9 cover 0.9 s at 10 a second.
    struct case_t {
        unsigned freq;
        double rate;
        const char *code;
    };
    for (const case_t &c : {case_t{20, 25.0, "BH1"}, case_t{9, 10.0, "BH1"},
                            case_t{7, 50.0 / 7, "MH1"}, case_t{30, 50.0, "BH1"}}) {
        sl_codes_t codes;
        sl_packer_t strict(codes);
        EXPECT_TRUE(pack(strict, run(t0, 3, c.freq)).empty()) << c.freq;
        codes.uneven = true;
        sl_packer_t loose(codes);
        const auto recs = pack(loose, run(t0, 3, c.freq), false);
        // One record a second and channel, each at its own second, its
        // samples at their true times.
        ASSERT_EQ(recs.size(), 3u * 6) << c.freq;
        const int64_t step = std::llround(US / c.rate);
        for (size_t i = 0; i < recs.size(); ++i) {
            const sl_rec_t &r = recs[i];
            EXPECT_EQ(r.nsamp, c.freq);
            EXPECT_EQ(r.start_us, epoch_us(t0.plus(static_cast<int>(i / 6)))) << c.freq;
            EXPECT_EQ(r.end_us(), r.start_us + int64_t{c.freq} * step) << c.freq;
            EXPECT_NEAR(samprate_of(r), c.rate, 1e-4) << c.freq;
        }
        EXPECT_EQ(recs[0].channel, c.code) << c.freq;
        EXPECT_EQ(sl_channel_code(codes, 0, c.freq), c.code) << c.freq;
    }
}

// Time quality as the data tools write it: valid board time gives quality D
// and the clock-locked flag, time not valid gives quality Q and the time
// tag questionable flag.
TEST(SlPack, TimeQualityFollowsTheBoardsValidity)
{
    const sl_codes_t codes;
    sl_packer_t p(codes);
    const fx::stamp_t t0{2024, 5, 1, 12, 0, 0};
    auto all = run(t0, 3);
    auto lost = run(t0.plus(3), 3);
    for (fx::rec_t &r : lost)
        r.flags = 0x03;
    all.insert(all.end(), lost.begin(), lost.end());
    const auto recs = pack(p, all);
    size_t valid = 0;
    size_t invalid = 0;
    for (const sl_rec_t &r : recs) {
        const bool before = r.start_us < epoch_us(t0.plus(3));
        EXPECT_EQ(r.locked, before);
        EXPECT_EQ(r.mseed[6], before ? 'D' : 'Q');
        EXPECT_EQ(r.mseed[37] & SL_IO_CLOCK_LOCKED, before ? SL_IO_CLOCK_LOCKED : 0);
        EXPECT_EQ(r.mseed[38] & 0x80, before ? 0 : 0x80);
        ++(before ? valid : invalid);
    }
    EXPECT_GT(valid, 0u);
    EXPECT_GT(invalid, 0u);
}

TEST(SlPack, FlushClosesOldPartRecordsOnly)
{
    const sl_codes_t codes;
    sl_packer_t p(codes);
    const fx::stamp_t t0{2024, 5, 1, 12, 0, 0};
    std::vector<sl_rec_t> out;
    const sl_emit_t emit = [&](sl_rec_t &&r) { out.push_back(std::move(r)); };
    const auto b = fx::high_rec(run(t0, 1)[0]);
    data_mem_source_t src(b);
    struct v_t final : high_visitor_t {
        sl_packer_t &p;
        const sl_emit_t &e;
        v_t(sl_packer_t &pp, const sl_emit_t &ee) : p(pp), e(ee) {}
        bool high_record(const high_rec_t &r) override
        {
            (void)p.add(r, 1000, e);
            return true;
        }
        void high_fault(const high_fault_t &) override {}
    } v(p, emit);
    ASSERT_EQ(high_walk(src, v), 0);
    p.flush_due(5000, 10000, emit);
    EXPECT_TRUE(out.empty()) << "4 s old, flush after 10 s";
    p.flush_due(11000, 10000, emit);
    EXPECT_EQ(out.size(), 6u);
    EXPECT_EQ(p.pending_us(0), 0);
    EXPECT_EQ(p.next_us(0), epoch_us(t0.plus(1)));
}

// ---- state file and packing again ----

TEST(SlState, EntriesSurviveAndTornOnesAreDropped)
{
    fx::dir_t dir;
    const std::string path = dir.at("state");
    std::string err;
    {
        sl_state_t s;
        ASSERT_EQ(s.open(path, 8, "A", &err), 0) << err;
        EXPECT_EQ(s.last_seq(), 0u);
        for (uint64_t q = 1; q <= 11; ++q)
            ASSERT_EQ(s.put({q, int64_t(q) * US, 100, uint8_t(q % 6), 50, true, true}, &err), 0);
    }
    {
        sl_state_t s;
        ASSERT_EQ(s.open(path, 8, "A", &err), 0) << err;
        EXPECT_EQ(s.last_seq(), 11u);
        ASSERT_EQ(s.entries().size(), 8u); // one lap: 4..11
        EXPECT_EQ(s.entries().front().seq, 4u);
        EXPECT_EQ(s.entries().back().start_us, 11 * US);
    }
    {
        // A torn entry (the newest) is not taken.
        FILE *f = std::fopen(path.c_str(), "r+b");
        std::fseek(f, 64 + (11 % 8) * 32 + 10, SEEK_SET);
        std::fputc(0x5a, f);
        std::fclose(f);
        sl_state_t s;
        ASSERT_EQ(s.open(path, 8, "A", &err), 0) << err;
        EXPECT_EQ(s.entries().back().seq, 10u);
    }
    {
        // Other codes: the numbers go on, the entries do not apply.
        sl_state_t s;
        ASSERT_EQ(s.open(path, 8, "B", &err), 0) << err;
        EXPECT_TRUE(s.entries().empty());
        EXPECT_EQ(s.last_seq(), 10u);
    }
}

TEST(SlRegen, RecordsPackedAgainHoldTheSameSamples)
{
    fx::dir_t dir;
    const sl_codes_t codes;
    const fx::stamp_t t0{2024, 5, 1, 23, 59, 30};
    // Two files across the day change, packed record by record with
    // flushes in between as the server does.
    const auto recs_in = run(t0, 60);
    for (const fx::rec_t &r : recs_in)
        sl::append(dir.at(fx::high_name(r.t)), fx::high_rec(r));
    sl_packer_t p(codes);
    std::vector<sl_rec_t> packed;
    for (size_t i = 0; i < recs_in.size(); i += 7) {
        const std::vector<fx::rec_t> part(recs_in.begin() + long(i),
                                          recs_in.begin() + long(std::min(i + 7, recs_in.size())));
        auto got = pack(p, part, i % 2 == 0);
        packed.insert(packed.end(), got.begin(), got.end());
    }
    std::vector<sl_state_entry_t> entries;
    for (size_t i = 0; i < packed.size(); ++i)
        entries.push_back({100 + i, packed[i].start_us, packed[i].nsamp, uint8_t(packed[i].chan),
                           uint8_t(packed[i].freq), packed[i].locked, packed[i].full});
    // The server remembers only the newer part.
    entries.erase(entries.begin(), entries.begin() + long(entries.size() / 3));
    std::vector<std::string> logs;
    std::vector<std::pair<uint64_t, sl_rec_t>> again;
    EXPECT_EQ(sl_regen(
                  dir.path(), codes, entries, [&](int, const std::string &t) { logs.push_back(t); },
                  [&](uint64_t seq, sl_rec_t &&r) { again.emplace_back(seq, std::move(r)); }),
              entries.size());
    ASSERT_EQ(again.size(), entries.size());
    for (size_t i = 0; i < again.size(); ++i) {
        const sl_rec_t &orig = packed[again[i].first - 100];
        EXPECT_EQ(again[i].first, entries[i].seq);
        EXPECT_EQ(again[i].second.start_us, orig.start_us);
        EXPECT_EQ(again[i].second.channel, orig.channel);
        EXPECT_EQ(sl_unpack(again[i].second.mseed), sl_unpack(orig.mseed)) << "record " << i;
        EXPECT_EQ(again[i].second.mseed, orig.mseed) << "record " << i;
    }
    EXPECT_TRUE(logs.empty());

    // A record among the others whose samples are gone (pruned): the others
    // still come, in number order, and the loss is logged.
    const auto gone = std::find_if(entries.begin() + 1, entries.end(),
                                   [](const sl_state_entry_t &e) { return e.chan == 3; });
    ASSERT_NE(gone, entries.end());
    gone->start_us -= 3600 * US;
    again.clear();
    EXPECT_EQ(sl_regen(
                  dir.path(), codes, entries, [&](int, const std::string &t) { logs.push_back(t); },
                  [&](uint64_t seq, sl_rec_t &&r) { again.emplace_back(seq, std::move(r)); }),
              entries.size() - 1);
    ASSERT_EQ(again.size(), entries.size() - 1);
    for (size_t i = 1; i < again.size(); ++i)
        EXPECT_LT(again[i - 1].first, again[i].first);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0], "1 records of the state file are no longer in the data files");
}

// ---- following growing files ----

struct follow_t {
    std::vector<int64_t> times; // of the records delivered
    std::vector<std::string> logs;
    sl_reader_t rd;
    explicit follow_t(const std::string &root)
        : rd(root, [this](int, const std::string &t) { logs.push_back(t); })
    {
    }
    size_t read()
    {
        bool at_end = false;
        size_t n = 0;
        do
            n += rd.read(
                100,
                [&](const high_rec_t &r) {
                    times.push_back(sl_head_time_us(r.head));
                    return true;
                },
                &at_end);
        while (!at_end);
        return n;
    }
};

TEST(SlReader, FollowsAppendsAcrossHourDayAndMonth)
{
    fx::dir_t dir;
    const fx::stamp_t t0{2024, 5, 31, 23, 59, 50};
    auto add = [&](int from, int n) {
        for (const fx::rec_t &r : run(t0.plus(from), n))
            sl::append(dir.at(fx::high_name(r.t)), fx::high_rec(r));
    };
    add(0, 5);
    follow_t f(dir.path());
    f.rd.start_at_end();
    EXPECT_EQ(f.read(), 0u) << "starts after what is there";
    add(5, 5);
    EXPECT_EQ(f.read(), 5u);
    // Half a record: not delivered until its rest is there.
    const auto next = fx::high_rec(run(t0.plus(10), 1)[0]);
    const std::string june = dir.at(fx::high_name(t0.plus(10)));
    sl::append(june, std::vector<uint8_t>(next.begin(), next.begin() + 100));
    EXPECT_EQ(f.read(), 0u);
    sl::append(june, std::vector<uint8_t>(next.begin() + 100, next.end()));
    add(11, 4);
    EXPECT_EQ(f.read(), 5u);
    ASSERT_EQ(f.times.size(), 10u);
    for (size_t i = 0; i < f.times.size(); ++i)
        EXPECT_EQ(f.times[i], epoch_us(t0.plus(5 + int(i))));
    EXPECT_TRUE(f.logs.empty());
}

TEST(SlReader, TornAndDamagedRecordsAreSkippedAndLogged)
{
    fx::dir_t dir;
    const fx::stamp_t t0{2024, 5, 1, 12, 0, 0};
    const std::string path = dir.at(fx::high_name(t0));
    std::vector<uint8_t> b;
    for (int i = 0; i < 3; ++i) {
        const auto r = fx::high_rec(run(t0.plus(i), 1)[0]);
        b.insert(b.end(), r.begin(), r.end());
    }
    // A torn record (its first 300 bytes) and then whole ones again, as a
    // recorder restarted after a crash leaves it.
    const auto torn = fx::high_rec(run(t0.plus(3), 1)[0]);
    b.insert(b.end(), torn.begin(), torn.begin() + 300);
    for (int i = 4; i < 7; ++i) {
        const auto r = fx::high_rec(run(t0.plus(i), 1)[0]);
        b.insert(b.end(), r.begin(), r.end());
    }
    sl::append(path, b);
    follow_t f(dir.path());
    f.rd.start_at_time(epoch_us(t0));
    EXPECT_EQ(f.read(), 6u);
    ASSERT_EQ(f.times.size(), 6u);
    EXPECT_EQ(f.times[3], epoch_us(t0.plus(4)));
    ASSERT_EQ(f.logs.size(), 1u);
    EXPECT_NE(f.logs[0].find("torn"), std::string::npos) << f.logs[0];
}

TEST(SlRing, NumbersFindTheirPackets)
{
    sl_ring_t ring(4);
    sl_rec_t r;
    r.freq = 50;
    r.nsamp = 50;
    for (uint64_t s = 1; s <= 6; ++s) {
        r.start_us = int64_t(s) * US;
        ring.push(sl_packet_make(s, r));
    }
    EXPECT_EQ(ring.first_seq(), 3u);
    EXPECT_EQ(ring.next_seq(), 7u);
    EXPECT_EQ(ring.at(2), nullptr);
    ASSERT_NE(ring.at(3), nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>((*ring.at(3))->wire.data()), 8),
              "SL000003");
    EXPECT_EQ(ring.find_wire(5), 5u);
    EXPECT_EQ(ring.find_wire(7), 7u) << "the next to come";
    EXPECT_FALSE(ring.find_wire(1));
    EXPECT_EQ(ring.find_time(int64_t(4) * US + 1), 4u);
    ring.skip_to(0x1000002);
    EXPECT_EQ(ring.find_wire(0x000002), 0x1000002u) << "wrapped numbers";
}

} // namespace
