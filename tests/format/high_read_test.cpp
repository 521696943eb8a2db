// The high-file walk: records by their own freq, damage found, resynchronised.

#include "fixture.h"
#include "high_read.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>

namespace
{

struct event_t {
    bool record;
    uint64_t offset;
    uint64_t length;
    high_fault_kind_t kind;
};

// Gathers what a walk delivers and checks that it covers the file.
class collect_t final : public high_visitor_t
{
  public:
    bool high_record(const high_rec_t &rec) override
    {
        events.push_back({true, rec.offset, high_rec_len(rec.head.freq), high_fault_kind_t::head});
        heads.push_back(rec.head);
        std::vector<int32_t> s;
        for (unsigned c = 0; c < HIGH_CHNUM; ++c)
            for (unsigned j = 0; j < rec.head.freq; ++j)
                s.push_back(high_sample_get(rec, c, j));
        samples.push_back(s);
        return true;
    }
    void high_fault(const high_fault_t &f) override
    {
        events.push_back({false, f.offset, f.length, f.kind});
        texts.push_back(f.text);
    }

    std::vector<uint64_t> record_offsets() const
    {
        std::vector<uint64_t> o;
        for (const auto &e : events)
            if (e.record)
                o.push_back(e.offset);
        return o;
    }
    std::vector<event_t> faults() const
    {
        std::vector<event_t> o;
        for (const auto &e : events)
            if (!e.record && e.kind != high_fault_kind_t::change)
                o.push_back(e);
        return o;
    }
    // Records and faults follow each other without a hole or an overlap.
    uint64_t covered() const
    {
        uint64_t at = 0;
        for (const auto &e : events) {
            EXPECT_EQ(e.offset, at) << "hole or overlap";
            at += e.length;
        }
        return at;
    }

    std::vector<event_t> events;
    std::vector<high_head_t> heads;
    std::vector<std::vector<int32_t>> samples;
    std::vector<std::string> texts;
};

collect_t walk(const std::vector<uint8_t> &bytes, size_t step = 0)
{
    data_mem_source_t src(bytes, step);
    collect_t c;
    EXPECT_EQ(high_walk(src, c), 0);
    EXPECT_EQ(c.covered(), bytes.size());
    return c;
}

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::vector<uint8_t> rec(fx::stamp_t t, unsigned freq = 50)
{
    fx::rec_t r;
    r.t = t;
    r.freq = freq;
    return fx::high_rec(r);
}

const fx::stamp_t T0{};

TEST(HighRead, HeadFieldsAndSamplesOfEveryFreq)
{
    for (unsigned freq : {1u, 7u, 25u, 50u}) {
        SCOPED_TRACE(freq);
        fx::rec_t r;
        r.t = fx::stamp_t{2024, 12, 31, 23, 59, 58};
        r.msec = 0xFFFFFFF0u; // written as the unsigned 32-bit value of a negative msec
        r.flags = 0xA5;
        r.freq = freq;
        const auto b = fx::high_rec(r);
        ASSERT_EQ(b.size(), 14 + 18 * freq);
        const collect_t c = walk(b);
        ASSERT_EQ(c.heads.size(), 1u);
        const high_head_t &h = c.heads[0];
        EXPECT_EQ(h.year, 2024u);
        EXPECT_EQ(h.month, 12u);
        EXPECT_EQ(h.day, 31u);
        EXPECT_EQ(h.hour, 23u);
        EXPECT_EQ(h.minute, 59u);
        EXPECT_EQ(h.second, 58u);
        EXPECT_EQ(h.msec, 0xFFFFFFF0u);
        EXPECT_EQ(h.flags, 0xA5u);
        EXPECT_EQ(h.freq, freq);
        size_t k = 0;
        for (unsigned ch = 0; ch < 6; ++ch)
            for (unsigned j = 0; j < freq; ++j)
                EXPECT_EQ(c.samples[0][k++], fx::rec_sample(r, ch, j)) << "ch " << ch << " j " << j;
    }
}

TEST(HighRead, SampleBytesSignExtend)
{
    // The layout's own examples: FF FF FF is -1, 56 34 12 is 0x123456.
    std::vector<uint8_t> b = rec(T0, 1);
    const uint8_t cases[][3] = {{0xFF, 0xFF, 0xFF}, {0x56, 0x34, 0x12}, {0x00, 0x00, 0x80},
                                {0xFF, 0xFF, 0x7F}, {0x56, 0x34, 0x82}, {0x00, 0x00, 0x00}};
    for (unsigned ch = 0; ch < 6; ++ch)
        std::copy(cases[ch], cases[ch] + 3, b.begin() + 14 + 3 * ch);
    const collect_t c = walk(b);
    ASSERT_EQ(c.samples.size(), 1u);
    EXPECT_EQ(c.samples[0], (std::vector<int32_t>{-1, 0x123456, -8388608, 8388607, -8244138, 0}));
}

TEST(HighRead, CleanFilesInAnyReadSteps)
{
    // Bigger than the reader's window, read in steps that cut heads and
    // samples everywhere.
    const auto big = fx::high_run(T0, 1300);
    for (size_t step : {size_t{0}, size_t{1}, size_t{13}, size_t{4099}}) {
        SCOPED_TRACE(step);
        const auto &bytes = step == 1 ? fx::high_run(T0, 20) : big;
        const collect_t c = walk(bytes, step);
        ASSERT_EQ(c.heads.size(), bytes.size() / 914);
        EXPECT_TRUE(c.faults().empty());
        for (size_t i = 0; i < c.heads.size(); ++i) {
            const fx::stamp_t t = T0.plus(static_cast<int>(i));
            ASSERT_EQ(c.heads[i].second, static_cast<unsigned>(t.second));
            ASSERT_EQ(c.heads[i].minute, static_cast<unsigned>(t.minute));
            ASSERT_EQ(c.samples[i][299], fx::sample(t, 5, 49));
        }
    }
    EXPECT_TRUE(walk({}).events.empty());
}

TEST(HighRead, ImplausibleHeadIsSkippedToTheNextRecord)
{
    struct case_t {
        const char *what;
        size_t byte; // offset in the head
        uint8_t value;
    };
    const case_t cases[] = {
        {"month 0", 2, 0},
        {"month 13", 2, 13},
        {"day 0", 3, 0},
        {"day 32", 3, 32},
        {"hour 24", 4, 24},
        {"minute 60", 5, 60},
        {"second 61", 6, 61},
        {"freq 0", 12, 0},
        {"freq 51", 12, 51},
        {"freq 306", 13, 1},
        {"freq 50 + 256 x 255", 13, 255},
    };
    for (const case_t &k : cases) {
        SCOPED_TRACE(k.what);
        auto b = fx::high_run(T0, 5);
        b[914 + k.byte] = k.value;
        const collect_t c = walk(b);
        EXPECT_EQ(c.record_offsets(), (std::vector<uint64_t>{0, 1828, 2742, 3656}));
        ASSERT_EQ(c.faults().size(), 1u);
        EXPECT_EQ(c.faults()[0].kind, high_fault_kind_t::head);
        EXPECT_EQ(c.faults()[0].offset, 914u);
        EXPECT_EQ(c.faults()[0].length, 914u);
    }
    // Second 60 (a leap second) is a time the board can send.
    auto b = fx::high_run(T0, 3);
    b[914 + 6] = 60;
    EXPECT_EQ(walk(b).faults().size(), 0u);
}

TEST(HighRead, FreqDifferentFromItsNeighbours)
{
    // A damaged freq byte that still lies in 1..50: the record is skipped by
    // its neighbours' length.
    {
        auto b = fx::high_run(T0, 5);
        b[914 + 12] = 49;
        const collect_t c = walk(b);
        EXPECT_EQ(c.record_offsets(), (std::vector<uint64_t>{0, 1828, 2742, 3656}));
        ASSERT_EQ(c.faults().size(), 1u);
        EXPECT_EQ(c.faults()[0].kind, high_fault_kind_t::freq);
        EXPECT_EQ(c.faults()[0].length, 914u);
    }
    // A whole record of another freq between two of the same freq.
    {
        const auto b =
            cat({rec(T0), rec(T0.plus(1)), rec(T0.plus(2), 10), rec(T0.plus(3)), rec(T0.plus(4))});
        const collect_t c = walk(b);
        EXPECT_EQ(c.record_offsets(), (std::vector<uint64_t>{0, 914, 2022, 2936}));
        ASSERT_EQ(c.faults().size(), 1u);
        EXPECT_EQ(c.faults()[0].kind, high_fault_kind_t::freq);
        EXPECT_EQ(c.faults()[0].offset, 1828u);
        EXPECT_EQ(c.faults()[0].length, 194u);
    }
}

TEST(HighRead, LastingFreqChangeIsNoFault)
{
    const auto b = cat({fx::high_run(T0, 3, 50), fx::high_run(T0.plus(3), 3, 10)});
    const collect_t c = walk(b);
    EXPECT_EQ(c.record_offsets(), (std::vector<uint64_t>{0, 914, 1828, 2742, 2936, 3130}));
    EXPECT_TRUE(c.faults().empty());
    ASSERT_EQ(c.events.size(), 7u);
    EXPECT_EQ(c.events[3].kind, high_fault_kind_t::change);
    EXPECT_EQ(c.texts[0], "freq changes from 50 to 10");
}

TEST(HighRead, TornRecordFollowedByANewRun)
{
    // A recorder stopped in the middle of a record, and a later run (at the
    // same or another freq) appended after it.
    struct case_t {
        unsigned new_freq;
        size_t kept; // bytes of the torn record left
    };
    for (const case_t k :
         {case_t{50, 500}, case_t{50, 20}, case_t{10, 300}, case_t{10, 720}, case_t{1, 882}}) {
        SCOPED_TRACE(testing::Message() << "freq " << k.new_freq << ", kept " << k.kept);
        auto torn = rec(T0.plus(2));
        torn.resize(k.kept);
        const auto b = cat({fx::high_run(T0, 2), torn, fx::high_run(T0.plus(10), 3, k.new_freq)});
        const collect_t c = walk(b);
        const uint64_t next = 1828 + k.kept, len = high_rec_len(k.new_freq);
        EXPECT_EQ(c.record_offsets(),
                  (std::vector<uint64_t>{0, 914, next, next + len, next + 2 * len}));
        ASSERT_EQ(c.faults().size(), 1u);
        EXPECT_EQ(c.faults()[0].kind, high_fault_kind_t::torn);
        EXPECT_EQ(c.faults()[0].offset, 1828u);
        EXPECT_EQ(c.faults()[0].length, k.kept);
    }
}

TEST(HighRead, TornTail)
{
    for (size_t kept : {size_t{1}, size_t{10}, size_t{14}, size_t{500}, size_t{913}}) {
        SCOPED_TRACE(kept);
        auto last = rec(T0.plus(2));
        last.resize(kept);
        const collect_t c = walk(cat({fx::high_run(T0, 2), last}));
        EXPECT_EQ(c.record_offsets(), (std::vector<uint64_t>{0, 914}));
        ASSERT_EQ(c.faults().size(), 1u);
        EXPECT_EQ(c.faults()[0].kind, high_fault_kind_t::tail);
        EXPECT_EQ(c.faults()[0].offset, 1828u);
        EXPECT_EQ(c.faults()[0].length, kept);
    }
}

TEST(HighRead, GarbageBeforeBetweenAndInsteadOfRecords)
{
    const std::vector<uint8_t> zeros(1000, 0), ee(37, 0xEE);
    {
        const collect_t c = walk(cat({rec(T0), zeros, rec(T0.plus(1)), rec(T0.plus(2))}));
        EXPECT_EQ(c.record_offsets(), (std::vector<uint64_t>{0, 1914, 2828}));
        ASSERT_EQ(c.faults().size(), 1u);
        EXPECT_EQ(c.faults()[0].offset, 914u);
        EXPECT_EQ(c.faults()[0].length, 1000u);
    }
    {
        const collect_t c = walk(cat({ee, fx::high_run(T0, 2)}));
        EXPECT_EQ(c.record_offsets(), (std::vector<uint64_t>{37, 951}));
        ASSERT_EQ(c.faults().size(), 1u);
        EXPECT_EQ(c.faults()[0].length, 37u);
    }
    {
        // Not a high file at all: one damaged stretch, no record.
        std::mt19937 rng(7);
        std::vector<uint8_t> noise(5000);
        for (auto &x : noise)
            x = static_cast<uint8_t>(rng() | 0x80u); // month byte >= 128 everywhere
        const collect_t c = walk(noise);
        EXPECT_TRUE(c.record_offsets().empty());
        EXPECT_EQ(c.faults().size(), 1u);
    }
}

TEST(HighRead, RandomDamageIsFoundExactlyAndEveryIntactRecordKept)
{
    // Runs of records at changing freqs, with garbage inserted between
    // records and records torn at random places. Every intact record must
    // come back at its offset, and the faults must cover exactly the damage.
    // TARVIK_TEST_SEED repeats a failed run.
    const char *given = std::getenv("TARVIK_TEST_SEED");
    const unsigned seed = given != nullptr ? static_cast<unsigned>(std::strtoul(given, nullptr, 10))
                                           : std::random_device{}();
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    constexpr unsigned FREQS[] = {1, 10, 25, 50};
    for (int round = 0; round < 40; ++round) {
        std::vector<uint8_t> bytes;
        std::vector<uint64_t> good;
        std::vector<std::pair<uint64_t, uint64_t>> damage;
        fx::stamp_t t = T0;
        unsigned freq = 50;
        const int runs = 1 + static_cast<int>(rng() % 6);
        for (int r = 0; r < runs; ++r) {
            unsigned nf = FREQS[rng() % 4];
            if (r > 0)
                while (nf == freq)
                    nf = FREQS[rng() % 4];
            freq = nf;
            // At most one damage per run, so every run keeps two intact
            // records and none of them stands alone between other freqs. (A
            // torn record followed straight by garbage looks like a whole
            // one followed by garbage, so that pair is not made either.)
            const int n = 3 + static_cast<int>(rng() % 8);
            bool damaged = false;
            for (int i = 0; i < n; ++i) {
                auto b = rec(t, freq);
                t = t.plus(1);
                const unsigned what = damaged ? 9 : rng() % 8;
                damaged = damaged || what <= 1;
                if (what == 0 && !bytes.empty()) {
                    // garbage that cannot look like a head (month byte >= 128)
                    const size_t g = 1 + rng() % 2000;
                    damage.emplace_back(bytes.size(), g);
                    for (size_t k = 0; k < g; ++k)
                        bytes.push_back(static_cast<uint8_t>(0x80u | rng()));
                } else if (what == 1 && i + 1 < n) {
                    // torn: only the first bytes of this record, another follows
                    const size_t kept = 1 + rng() % (b.size() - 1);
                    damage.emplace_back(bytes.size(), kept);
                    bytes.insert(bytes.end(), b.begin(), b.begin() + static_cast<long>(kept));
                    continue;
                }
                good.push_back(bytes.size());
                bytes.insert(bytes.end(), b.begin(), b.end());
            }
        }
        const collect_t c = walk(bytes, rng() % 2 == 0 ? 0 : 1 + rng() % 3000);
        if (c.record_offsets() != good) {
            // What was made and what was found, to follow a failure by hand.
            for (const auto g : good)
                std::printf("good at %llu\n", static_cast<unsigned long long>(g));
            for (const auto &d : damage)
                std::printf("damage at %llu, %llu bytes\n",
                            static_cast<unsigned long long>(d.first),
                            static_cast<unsigned long long>(d.second));
            for (size_t i = 0; i < c.events.size(); ++i)
                std::printf("%s at %llu, %llu bytes\n", c.events[i].record ? "record" : "fault",
                            static_cast<unsigned long long>(c.events[i].offset),
                            static_cast<unsigned long long>(c.events[i].length));
        }
        ASSERT_EQ(c.record_offsets(), good) << "round " << round;
        // Adjacent damage stretches may be reported as one.
        std::vector<std::pair<uint64_t, uint64_t>> merged;
        for (const auto &d : damage) {
            if (!merged.empty() && merged.back().first + merged.back().second == d.first)
                merged.back().second += d.second;
            else
                merged.push_back(d);
        }
        std::vector<std::pair<uint64_t, uint64_t>> found;
        for (const event_t &e : c.faults()) {
            if (!found.empty() && found.back().first + found.back().second == e.offset)
                found.back().second += e.length;
            else
                found.emplace_back(e.offset, e.length);
        }
        ASSERT_EQ(found, merged) << "round " << round;
    }
}

TEST(HighRead, HeadPlausibility)
{
    high_head_t h;
    h.year = 2024;
    h.month = 5;
    h.day = 1;
    h.hour = 0;
    h.minute = 0;
    h.second = 0;
    h.freq = 1;
    EXPECT_EQ(high_head_fault_get(h), nullptr);
    h.freq = 50;
    EXPECT_EQ(high_head_fault_get(h), nullptr);
    h.freq = 51;
    EXPECT_STREQ(high_head_fault_get(h), "freq outside 1..50");
    h.freq = 50;
    h.day = 31;
    h.hour = 23;
    h.minute = 59;
    h.second = 60;
    EXPECT_EQ(high_head_fault_get(h), nullptr);
}

} // namespace
