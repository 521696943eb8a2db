// The live tap between the daemon's receive thread and the server: what the
// daemon puts is what the server reads, byte for byte as the high file
// holds it; a record overwritten in its slot, a new run of the daemon, a
// removed or foreign file are told apart.

#include "sl_tap.h"
#include "tap.h"
#include "tap_layout.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

namespace
{

class Tap : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        std::string t = (std::filesystem::temp_directory_path() / "tarvik-tap-XXXXXX").string();
        ASSERT_NE(::mkdtemp(t.data()), nullptr);
        dir_ = t;
    }
    void TearDown() override
    {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    [[nodiscard]] std::string path() const
    {
        return dir_ + "/" + TAP_NAME;
    }
    std::string dir_;
};

// Record k of a run: its second, freq and samples all differ from k's
// neighbours'.
ad_data_t record(unsigned k, int freq = 50)
{
    ad_data_t r{};
    r.year = 2027;
    r.month = 1;
    r.day = 4;
    r.hour = 12;
    r.minute = static_cast<uint8_t>(k / 60 % 60);
    r.second = static_cast<uint8_t>(k % 60);
    r.msec = 0;
    r.flags = 0x07;
    r.freq = freq;
    for (int c = 0; c < AD_CHNUM; ++c)
        for (int j = 0; j < freq; ++j)
            r.high_data[c][j] = static_cast<int32_t>(k * 1000 + c * 100 + j) * (c % 2 ? -1 : 1);
    return r;
}

// The high record of r as the files hold it: year (2 bytes), month, day,
// hour, minute, second, msec (4), flags, freq (2), then each channel's
// samples in 3 bytes, all little-endian.
std::vector<uint8_t> high_bytes(const ad_data_t &r)
{
    std::vector<uint8_t> b;
    auto le = [&](uint32_t v, int n) {
        for (int i = 0; i < n; ++i)
            b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    le(static_cast<uint32_t>(r.year), 2);
    for (uint8_t v : {r.month, r.day, r.hour, r.minute, r.second})
        b.push_back(v);
    le(r.msec, 4);
    b.push_back(r.flags);
    le(static_cast<uint32_t>(r.freq), 2);
    for (int c = 0; c < AD_CHNUM; ++c)
        for (int j = 0; j < r.freq; ++j)
            le(static_cast<uint32_t>(r.high_data[c][j]), 3);
    return b;
}

std::vector<uint8_t> got_bytes(const high_rec_t &rec, const std::vector<uint8_t> &want)
{
    // The head as parsed, compared through the want's own head bytes.
    std::vector<uint8_t> b(want.begin(), want.begin() + HIGH_HEAD_LEN);
    const high_head_t h = high_head_parse(want.data());
    EXPECT_EQ(rec.head.second, h.second);
    EXPECT_EQ(rec.head.minute, h.minute);
    EXPECT_EQ(rec.head.freq, h.freq);
    b.insert(b.end(), rec.samples.begin(), rec.samples.end());
    return b;
}

TEST_F(Tap, WhatTheDaemonPutsIsReadAsTheHighFileHoldsItTillItsSlotIsTaken)
{
    ASSERT_EQ(tap_init(dir_.c_str()), 0);
    EXPECT_EQ(std::filesystem::file_size(path()), TAP_FILE_LEN);
    EXPECT_EQ(std::filesystem::status(path()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms(0644));
    sl_tap_t tap(path());
    ASSERT_TRUE(tap.refresh());
    EXPECT_EQ(tap.count(), 0u);
    high_rec_t rec;
    EXPECT_FALSE(tap.get(1, &rec));

    // Records of two freqs, then more than the slots hold.
    const unsigned n = TAP_SLOTS + 5;
    for (unsigned k = 1; k <= n; ++k)
        tap_put(std::vector{record(k, k % 3 == 0 ? 10 : 50)}.data());
    EXPECT_EQ(tap.count(), n);
    EXPECT_EQ(tap_count_get(), n);
    for (unsigned k = 1; k <= n; ++k) {
        SCOPED_TRACE(k);
        const bool held = k > n - TAP_SLOTS;
        ASSERT_EQ(tap.get(k, &rec), held);
        EXPECT_EQ(tap.head_peek(k) != nullptr, held);
        if (!held)
            continue;
        const std::vector<uint8_t> want = high_bytes(record(k, k % 3 == 0 ? 10 : 50));
        EXPECT_EQ(got_bytes(rec, want), want);
        EXPECT_EQ(high_sample_get(rec, 1, 2), record(k, k % 3 == 0 ? 10 : 50).high_data[1][2]);
    }
    EXPECT_FALSE(tap.get(n + 1, &rec)) << "a record not put yet";
    EXPECT_FALSE(tap.get(0, &rec));
}

TEST_F(Tap, ANewRunIsANewFileAndARemovedOrForeignOneIsNoTap)
{
    ASSERT_EQ(tap_init(dir_.c_str()), 0);
    tap_put(std::vector{record(1)}.data());
    sl_tap_t tap(path());
    ASSERT_TRUE(tap.refresh());
    const uint64_t run = tap.run();
    EXPECT_NE(run, 0u);
    EXPECT_EQ(tap.count(), 1u);

    // The daemon again: numbers from 1, another run; the old mapping is let go.
    ASSERT_EQ(tap_init(dir_.c_str()), 0);
    EXPECT_EQ(tap_count_get(), 0u);
    ASSERT_TRUE(tap.refresh());
    EXPECT_NE(tap.run(), run);
    EXPECT_EQ(tap.count(), 0u);
    tap_put(std::vector{record(7)}.data());
    high_rec_t rec;
    ASSERT_TRUE(tap.get(1, &rec));
    EXPECT_EQ(rec.head.second, 7u);

    // Removed while mapped: gone at the next look.
    std::filesystem::remove(path());
    EXPECT_FALSE(tap.refresh());
    EXPECT_FALSE(tap.mapped());
    EXPECT_FALSE(tap.get(1, &rec));

    // Files that are no tap: too short, the right size with another magic.
    {
        std::ofstream(path()) << "not a tap";
    }
    EXPECT_FALSE(tap.refresh());
    {
        std::ofstream f(path(), std::ios::binary | std::ios::trunc);
        f << std::string(TAP_FILE_LEN, 'x');
    }
    EXPECT_FALSE(tap.refresh());
    tap_put(std::vector{record(8)}.data()); // still into the daemon's own mapping
    EXPECT_FALSE(tap.mapped());
}

TEST_F(Tap, NoRunFolderNoTapAndTheRecordsStillFlow)
{
    EXPECT_EQ(tap_init((dir_ + "/missing").c_str()), -1);
    tap_put(std::vector{record(1)}.data()); // does nothing, harmlessly
    EXPECT_EQ(tap_count_get(), 0u);
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/missing"));
}

} // namespace
