// Frame decoding, the check computation and decimation by block means.
#include "thread_rcv.h"

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <numeric>
#include <random>

#include "ad_frame_builder.h"
#include "ad_ring.h"
#include "conf.h"

namespace
{

using test::Frame;
using test::frame_t;

// A record filled with one byte everywhere, to see what decode leaves alone.
ad_data_t pattern_record(std::uint8_t fill = 0xA5)
{
    ad_data_t rec;
    std::memset(&rec, fill, sizeof rec);
    return rec;
}

TEST(B3ToLong32, SignExtendsTwentyFourBits)
{
    struct Case {
        std::array<std::uint8_t, 3> bytes;
        std::int32_t want;
    };
    const Case cases[] = {
        {{0x56, 0x34, 0x12}, 0x123456}, {{0x56, 0x34, 0x82}, -8244138}, {{0xFF, 0xFF, 0xFF}, -1},
        {{0x00, 0x00, 0x80}, -8388608}, {{0xFF, 0xFF, 0x7F}, 8388607},  {{0x00, 0x00, 0x00}, 0},
        {{0x01, 0x00, 0x00}, 1},        {{0x00, 0x01, 0x00}, 256},      {{0xFE, 0xFF, 0xFF}, -2},
    };
    for (const Case &c : cases) {
        // At an odd address too: the frame has no alignment.
        std::array<std::uint8_t, 4> odd{};
        std::memcpy(odd.data() + 1, c.bytes.data(), 3);
        EXPECT_EQ(b3_to_long32(c.bytes.data()), c.want) << c.want;
        EXPECT_EQ(b3_to_long32(odd.data() + 1), c.want) << c.want;
    }
}

TEST(Decode, FillsEveryFieldFromItsOffset)
{
    Frame f;
    for (std::size_t i = 1; i <= 18; ++i)
        f.u8(i, static_cast<std::uint8_t>(0xB0 + i));
    f.le32(19, 0x11223344).le32(23, 999).le32(27, 0xA1B2C3D4).year(2024);
    f.u8(33, 2).u8(34, 29).u8(35, 23).u8(36, 59).u8(37, 58).u8(38, 0xF7);
    const std::int32_t secs[AD_CHNUM] = {1, -1, INT32_MIN, INT32_MAX, 0x12345678, -100000};
    for (std::size_t c = 0; c < AD_CHNUM; ++c)
        f.le32(39 + 4 * c, static_cast<std::uint32_t>(secs[c]));
    auto value = [](std::size_t c, std::size_t s) {
        const auto v = static_cast<std::int32_t>(1000 * c + s);
        return (s % 2) != 0 ? -v : v;
    };
    for (std::size_t c = 0; c < AD_CHNUM; ++c)
        for (std::size_t s = 0; s < AD_SAMPLE; ++s)
            f.sample(c, s, value(c, s));
    f.le16(963, 0xFEDC);

    ad_data_t rec = pattern_record();
    const ad_data_t before = rec;
    ASSERT_EQ(decode(f.b.data(), &rec), 0);

    for (std::size_t i = 0; i < 18; ++i)
        EXPECT_EQ(rec.hdr[i], 0xB1 + i) << "hdr " << i;
    EXPECT_EQ(rec.time0, 0x11223344U);
    EXPECT_EQ(rec.msec, 999U);
    EXPECT_EQ(rec.time2, 0xA1B2C3D4U);
    EXPECT_EQ(rec.year, 2024);
    EXPECT_EQ(rec.month, 2);
    EXPECT_EQ(rec.day, 29);
    EXPECT_EQ(rec.hour, 23);
    EXPECT_EQ(rec.minute, 59);
    EXPECT_EQ(rec.second, 58);
    EXPECT_EQ(rec.flags, 0xF7);
    for (std::size_t c = 0; c < AD_CHNUM; ++c)
        EXPECT_EQ(rec.sec_data[c], secs[c]) << "channel " << c;
    for (std::size_t c = 0; c < AD_CHNUM; ++c)
        for (std::size_t s = 0; s < AD_SAMPLE; ++s)
            ASSERT_EQ(rec.data[c][s], value(c, s)) << "channel " << c << " sample " << s;
    EXPECT_EQ(rec.sum, 0xFEDCU);

    EXPECT_EQ(rec.tm.tm_year, 124);
    EXPECT_EQ(rec.tm.tm_mon, 1);
    EXPECT_EQ(rec.tm.tm_mday, 29);
    EXPECT_EQ(rec.tm.tm_hour, 23);
    EXPECT_EQ(rec.tm.tm_min, 59);
    EXPECT_EQ(rec.tm.tm_sec, 58);

    // Not decode's: freq, high_data and the other members of tm.
    EXPECT_EQ(rec.freq, before.freq);
    EXPECT_EQ(std::memcmp(rec.high_data, before.high_data, sizeof rec.high_data), 0);
    EXPECT_EQ(rec.tm.tm_wday, before.tm.tm_wday);
    EXPECT_EQ(rec.tm.tm_yday, before.tm.tm_yday);
    EXPECT_EQ(rec.tm.tm_isdst, before.tm.tm_isdst);
    struct tm others_before = before.tm;
    struct tm others_after = rec.tm;
    for (struct tm *t : {&others_before, &others_after}) {
        t->tm_year = t->tm_mon = t->tm_mday = t->tm_hour = t->tm_min = t->tm_sec = 0;
    }
    EXPECT_EQ(std::memcmp(&others_before, &others_after, sizeof(struct tm)), 0)
        << "a member of tm other than the six was written";
}

TEST(Decode, SamplesSitChannelByChannel)
{
    struct Case {
        std::size_t offset; // first byte of the sample in the frame
        int channel;
        int sample;
    };
    const Case cases[] = {
        {63, 0, 0},  {66, 0, 1},  {210, 0, 49},
        {213, 1, 0}, {813, 5, 0}, {960, AD_CHNUM - 1, AD_SAMPLE - 1},
    };
    for (const Case &c : cases) {
        Frame f;
        f.year(2020).u8(c.offset, 0x56).u8(c.offset + 1, 0x34).u8(c.offset + 2, 0x12);
        ad_data_t rec = pattern_record(0);
        ASSERT_EQ(decode(f.b.data(), &rec), 0);
        for (int ch = 0; ch < AD_CHNUM; ++ch)
            for (int s = 0; s < AD_SAMPLE; ++s)
                ASSERT_EQ(rec.data[ch][s], ch == c.channel && s == c.sample ? 0x123456 : 0)
                    << "bytes at " << c.offset << ": channel " << ch << " sample " << s;
    }
}

TEST(Decode, WithoutStartMarkLeavesTheRecordUntouched)
{
    for (const int mark : {0x00, 0x23, 0x25, 0xA4, 0xFF}) {
        Frame f;
        f.u8(0, static_cast<std::uint8_t>(mark)).year(2024).u8(33, 5).sample(0, 0, 77);
        ad_data_t rec = pattern_record();
        const ad_data_t before = rec;
        EXPECT_EQ(decode(f.b.data(), &rec), -1) << "mark " << mark;
        EXPECT_EQ(std::memcmp(&rec, &before, sizeof rec), 0) << "mark " << mark;
    }
}

TEST(Decode, YearZeroFillsTheRecordButRejectsIt)
{
    Frame f;
    f.year(0)
        .u8(33, 7)
        .u8(34, 4)
        .u8(37, 30)
        .u8(38, 0x07)
        .le32(23, 500)
        .le32(39, 0xFFFFFFFF)
        .sample(3, 10, -42);
    f.le16(963, 0x1234);
    ad_data_t rec = pattern_record(0);
    EXPECT_EQ(decode(f.b.data(), &rec), -1);
    EXPECT_EQ(rec.year, 0);
    EXPECT_EQ(rec.month, 7);
    EXPECT_EQ(rec.day, 4);
    EXPECT_EQ(rec.second, 30);
    EXPECT_EQ(rec.flags, 0x07);
    EXPECT_EQ(rec.msec, 500U);
    EXPECT_EQ(rec.sec_data[0], -1);
    EXPECT_EQ(rec.data[3][10], -42);
    EXPECT_EQ(rec.sum, 0x1234U);
    EXPECT_EQ(rec.tm.tm_year, -1900);
    EXPECT_EQ(rec.tm.tm_mon, 6);
}

TEST(Decode, YearIsSignedAndFieldsAreNotRangeChecked)
{
    struct Case {
        std::uint16_t raw;
        std::int32_t year;
        int tm_year;
    };
    for (const Case c :
         {Case{0xFFFF, -1, -1901}, Case{0x8000, -32768, -34668}, Case{0x7FFF, 32767, 30867},
          Case{1970, 1970, 70}, Case{0x0001, 1, -1899}}) {
        Frame f;
        f.year(c.raw).u8(33, 0).u8(35, 99).u8(36, 255);
        ad_data_t rec = pattern_record(0);
        EXPECT_EQ(decode(f.b.data(), &rec), 0) << c.raw;
        EXPECT_EQ(rec.year, c.year) << c.raw;
        EXPECT_EQ(rec.tm.tm_year, c.tm_year) << c.raw;
        EXPECT_EQ(rec.tm.tm_mon, -1) << c.raw;
        EXPECT_EQ(rec.hour, 99);
        EXPECT_EQ(rec.tm.tm_hour, 99);
        EXPECT_EQ(rec.tm.tm_min, 255);
    }
}

TEST(Decode, CheckValueIsCarriedZeroExtendedAndNotCompared)
{
    for (const std::uint16_t sum :
         {std::uint16_t{0x1234}, std::uint16_t{0xFFFF}, std::uint16_t{0}}) {
        Frame f;
        f.year(2021).le16(963, sum);
        ad_data_t rec = pattern_record(0);
        EXPECT_EQ(decode(f.b.data(), &rec), 0);
        EXPECT_EQ(rec.sum, std::uint32_t{sum});
    }
}

TEST(SumCalc, RunsOverBytesOneTo962Only)
{
    struct Case {
        const char *what;
        std::uint8_t first; // byte 1
        std::uint8_t rest;  // bytes 2..962
        int want;
    };
    const Case cases[] = {
        {"all zero", 0x00, 0x00, 0x0000},
        {"byte 1 only", 0x01, 0x00, 0xC201},
        {"all 0xFF", 0xFF, 0xFF, 0x9D3E},
    };
    for (const Case &c : cases) {
        for (const int outside : {0x00, 0x24, 0xFF}) {
            frame_t b{};
            b[1] = c.first;
            std::memset(b.data() + 2, c.rest, 961);
            b[0] = static_cast<std::uint8_t>(outside);
            b[963] = static_cast<std::uint8_t>(outside);
            b[964] = static_cast<std::uint8_t>(~outside);
            EXPECT_EQ(sum_calc(b.data()), c.want) << c.what << ", bytes 0/963/964 = " << outside;
        }
    }
}

// A record with the given samples in every channel; channel c holds the
// samples times (c + 1), so every row differs.
ad_data_t record_with(const std::array<std::int32_t, AD_SAMPLE> &samples)
{
    ad_data_t rec = pattern_record(0);
    for (int c = 0; c < AD_CHNUM; ++c)
        for (int s = 0; s < AD_SAMPLE; ++s)
            rec.data[c][s] = samples[static_cast<std::size_t>(s)] * (c + 1);
    return rec;
}

class DoAvg : public ::testing::Test
{
  protected:
    void TearDown() override
    {
        conf_freq_set(50);
    }
    static ad_data_t run(int freq, ad_data_t rec)
    {
        conf_freq_set(freq);
        do_avg(&rec);
        return rec;
    }
};

TEST_F(DoAvg, Rate50CopiesEverySample)
{
    std::array<std::int32_t, AD_SAMPLE> s{};
    for (std::size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<std::int32_t>(i * 100003 % 1000003) - 500000;
    const ad_data_t rec = run(50, record_with(s));
    EXPECT_EQ(std::memcmp(rec.high_data, rec.data, sizeof rec.data), 0);
}

TEST_F(DoAvg, Rate25AveragesPairsTruncatingTowardZero)
{
    std::array<std::int32_t, AD_SAMPLE> s{};
    for (std::size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<std::int32_t>(i * 7919 % 2001) - 1000;
    s[0] = -3; // -3 and 0: -1, not -2
    s[1] = 0;
    s[2] = 3; // 3 and 0: 1
    s[3] = 0;
    s[4] = -8388608; // the extremes of a sample
    s[5] = -8388607;
    const ad_data_t rec = run(25, record_with(s));
    EXPECT_EQ(rec.high_data[0][0], -1);
    EXPECT_EQ(rec.high_data[0][1], 1);
    EXPECT_EQ(rec.high_data[0][2], -8388607);
    EXPECT_EQ(rec.high_data[1][0], -3); // -6 and 0
    for (int c = 0; c < AD_CHNUM; ++c) {
        for (int j = 0; j < 25; ++j)
            EXPECT_EQ(rec.high_data[c][j], (rec.data[c][2 * j] + rec.data[c][2 * j + 1]) / 2)
                << c << "/" << j;
        for (int j = 25; j < AD_SAMPLE; ++j)
            EXPECT_EQ(rec.high_data[c][j], 0) << c << "/" << j;
    }
}

TEST_F(DoAvg, Rate1IsTheMeanOfAllFifty)
{
    std::array<std::int32_t, AD_SAMPLE> s{};
    std::iota(s.begin(), s.end(), 0); // sum 1225: mean 24.5 gives 24
    ad_data_t in = record_with(s);
    for (int i = 0; i < AD_SAMPLE; ++i) {
        in.data[1][i] = -i;       // -24, not -25
        in.data[2][i] = -8388608; // fifty extremes stay in range
        in.data[3][i] = 8388607;
    }
    const ad_data_t rec = run(1, in);
    EXPECT_EQ(rec.high_data[0][0], 24);
    EXPECT_EQ(rec.high_data[1][0], -24);
    EXPECT_EQ(rec.high_data[2][0], -8388608);
    EXPECT_EQ(rec.high_data[3][0], 8388607);
    EXPECT_EQ(rec.high_data[4][0], 24 * 5 + 2); // 1225*5/50 = 122.5
    for (int c = 0; c < AD_CHNUM; ++c)
        for (int j = 1; j < AD_SAMPLE; ++j)
            EXPECT_EQ(rec.high_data[c][j], 0) << c << "/" << j;
}

TEST_F(DoAvg, UnevenRatesLeaveTheTailUnused)
{
    struct Case {
        int freq;
        int n;                           // raw samples per output sample
        std::initializer_list<int> want; // channel 0's output samples
    };
    // Samples 0..49 equal their index; every sample past the used blocks is
    // set huge, so it would show in any output that used it.
    const Case cases[] = {
        {20, 2, {0,  2,  4,  6,  8,  10, 12, 14, 16, 18,
                 20, 22, 24, 26, 28, 30, 32, 34, 36, 38}}, // (2j + 2j+1) / 2
        {3, 16, {7, 23, 39}},                              // means of 0..15, 16..31, 32..47
        {7, 7, {3, 10, 17, 24, 31, 38, 45}},
        {2, 25, {12, 37}},
        {49, 1, {}}, // checked below: a straight copy of 0..48
    };
    for (const Case &c : cases) {
        std::array<std::int32_t, AD_SAMPLE> s{};
        std::iota(s.begin(), s.end(), 0);
        for (int i = c.n * c.freq; i < AD_SAMPLE; ++i)
            s[static_cast<std::size_t>(i)] = 8000000;
        const ad_data_t rec = run(c.freq, record_with(s));
        int j = 0;
        for (const int w : c.want) {
            EXPECT_EQ(rec.high_data[0][j], w) << "freq " << c.freq << " entry " << j;
            ++j;
        }
        if (c.freq == 49) {
            for (int k = 0; k < 49; ++k)
                EXPECT_EQ(rec.high_data[0][k], k);
        }
        for (int k = c.freq; k < AD_SAMPLE; ++k)
            for (int ch = 0; ch < AD_CHNUM; ++ch)
                ASSERT_EQ(rec.high_data[ch][k], 0)
                    << "freq " << c.freq << " channel " << ch << " entry " << k;
    }
}

TEST_F(DoAvg, RatesOutsideOneToFiftyWriteNothing)
{
    std::array<std::int32_t, AD_SAMPLE> s{};
    s.fill(1234);
    for (const int freq : {0, -1, 51, 100, INT_MIN, INT_MAX}) {
        const ad_data_t in = record_with(s);
        const ad_data_t rec = run(freq, in);
        EXPECT_EQ(std::memcmp(&rec, &in, sizeof rec), 0) << "freq " << freq;
    }
}

// Random frames against the frame table read one byte at a time: every
// sample, the check value and the means of every rate, with the frame at
// every alignment. Each case prints the seed that made it.
class RandomFrames : public ::testing::Test
{
  protected:
    void TearDown() override
    {
        conf_freq_set(50);
    }

    static constexpr std::size_t ALIGNMENTS = 16;

    // The check computation step by step: a byte sum and a sum of sums,
    // both modulo 256, over bytes 1..962.
    static int sum_bytewise(const std::uint8_t *f)
    {
        unsigned a = 0;
        unsigned b = 0;
        for (std::size_t i = 1; i <= 962; ++i) {
            a = (a + f[i]) % 256;
            b = (b + a) % 256;
        }
        return static_cast<int>(b * 256 + a);
    }

    // high_data as block means of n = 50 / freq, summed wide and divided
    // truncating toward zero; the rest of each row zero.
    static void means_wide(const ad_data_t &rec, int freq, std::int32_t (&out)[AD_CHNUM][AD_SAMPLE])
    {
        std::memset(out, 0, sizeof out);
        const int n = AD_SAMPLE / freq;
        for (int c = 0; c < AD_CHNUM; ++c)
            for (int j = 0; j < freq; ++j) {
                std::int64_t sum = 0;
                for (int k = 0; k < n; ++k)
                    sum += rec.data[c][n * j + k];
                out[c][j] = static_cast<std::int32_t>(sum / n);
            }
    }

    // A frame of random bytes with its start mark and a year that is not 0.
    static void random_frame(std::mt19937 &gen, std::uint8_t *f)
    {
        std::uniform_int_distribution<int> byte(0, 255);
        for (std::size_t i = 0; i < AD_FRAME_LEN; ++i)
            f[i] = static_cast<std::uint8_t>(byte(gen));
        f[0] = 0x24;
        if (f[31] == 0 && f[32] == 0)
            f[31] = 1;
    }
};

TEST_F(RandomFrames, SamplesAndCheckValueAsReadByteByByte)
{
    const unsigned seed = std::random_device{}();
    std::mt19937 gen(seed);
    std::array<std::uint8_t, AD_FRAME_LEN + ALIGNMENTS> buf{};
    for (int round = 0; round < 200; ++round) {
        const std::size_t at = static_cast<std::size_t>(round) % ALIGNMENTS;
        std::uint8_t *f = buf.data() + at;
        random_frame(gen, f);
        if (round % 3 == 0) // every sample at one of its extremes, where signs show
            for (std::size_t i = 63; i < 963; ++i)
                f[i] = (i - 63) % 3 == 2 ? static_cast<std::uint8_t>(round % 2 == 0 ? 0x80 : 0x7F)
                                         : static_cast<std::uint8_t>(round % 2 == 0 ? 0x00 : 0xFF);
        ad_data_t rec = pattern_record();
        ASSERT_EQ(decode(f, &rec), 0) << "seed " << seed << " round " << round;
        for (std::size_t c = 0; c < AD_CHNUM; ++c)
            for (std::size_t s = 0; s < AD_SAMPLE; ++s)
                ASSERT_EQ(rec.data[c][s], b3_to_long32(f + 63 + 3 * (50 * c + s)))
                    << "seed " << seed << " round " << round << " channel " << c << " sample " << s;
        ASSERT_EQ(sum_calc(f), sum_bytewise(f)) << "seed " << seed << " round " << round;
    }
}

TEST_F(RandomFrames, MeansOfEveryRateAsSummedWide)
{
    const unsigned seed = std::random_device{}();
    std::mt19937 gen(seed);
    std::uniform_int_distribution<std::int32_t> any(INT32_MIN, INT32_MAX);
    ASSERT_EQ(ad_ring_init(), 0);
    std::array<std::uint8_t, RCV_BUF_LEN> buf{};
    for (int round = 0; round < 20; ++round) {
        random_frame(gen, buf.data());
        for (int freq = 1; freq <= AD_SAMPLE; ++freq) {
            conf_freq_set(freq);
            // The receive path, whose samples come from the frame.
            ad_data_t work;
            ASSERT_EQ(thread_rcv_record(buf.data(), &work), 0);
            ad_data_t stored;
            ad_ring_copy(ad_ring_latest_get(), &stored);
            std::int32_t want[AD_CHNUM][AD_SAMPLE];
            means_wide(stored, freq, want);
            ASSERT_EQ(std::memcmp(stored.high_data, want, sizeof want), 0)
                << "seed " << seed << " round " << round << " freq " << freq;

            // do_avg on a record of any 32-bit samples, whose sums may not
            // fit 32 bits.
            ad_data_t rec{};
            for (auto &row : rec.data)
                for (auto &v : row)
                    v = round % 2 == 0 ? any(gen) : (any(gen) % 2 == 0 ? INT32_MAX : INT32_MIN);
            do_avg(&rec);
            means_wide(rec, freq, want);
            ASSERT_EQ(std::memcmp(rec.high_data, want, sizeof want), 0)
                << "seed " << seed << " round " << round << " freq " << freq << " (any samples)";
        }
    }
}

} // namespace
