// The board test bed's lossy card: reads see every write, the image only
// what a flush completed, and a power cut leaves each sector with its
// flushed content or one of the writes made to it since, in any order.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <vector>

#include "card_model.h"

namespace
{

constexpr std::uint64_t SECTORS = 64;

class CardModel : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/card_model_test.XXXXXX";
        fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        unlink(tmpl);
        ASSERT_EQ(ftruncate(fd, SECTORS * CARD_SECTOR), 0);
    }
    void TearDown() override
    {
        close(fd);
    }
    // The first byte of each sector as the image holds it.
    std::vector<std::uint8_t> on_image() const
    {
        std::vector<std::uint8_t> v(SECTORS);
        for (std::uint64_t s = 0; s < SECTORS; ++s)
            EXPECT_EQ(pread(fd, &v[s], 1, static_cast<off_t>(s * CARD_SECTOR)), 1);
        return v;
    }
    static std::vector<std::uint8_t> filled(std::size_t sectors, std::uint8_t value)
    {
        return std::vector<std::uint8_t>(sectors * CARD_SECTOR, value);
    }
    int fd = -1;
};

TEST_F(CardModel, ReadsSeeEveryWriteTheImageOnlyWhatAFlushCompleted)
{
    card_model card(fd, SECTORS * CARD_SECTOR);
    const auto a = filled(4, 0xAA);
    ASSERT_EQ(card.write(a, 8 * CARD_SECTOR, false), 0);
    EXPECT_EQ(card.pending(), 4u);
    std::vector<std::uint8_t> got(4 * CARD_SECTOR);
    ASSERT_EQ(card.read(got, 8 * CARD_SECTOR), 0);
    EXPECT_EQ(got, a) << "a read sees the write at once";
    EXPECT_EQ(on_image()[8], 0) << "the image does not, before a flush";
    // A part of a sector keeps the rest of it as it read.
    const std::vector<std::uint8_t> part(10, 0x55);
    ASSERT_EQ(card.write(part, 9 * CARD_SECTOR + 100, false), 0);
    ASSERT_EQ(card.flush(), 0);
    EXPECT_EQ(card.pending(), 0u);
    std::vector<std::uint8_t> sec(CARD_SECTOR);
    ASSERT_EQ(pread(fd, sec.data(), sec.size(), 9 * CARD_SECTOR), static_cast<ssize_t>(sec.size()));
    EXPECT_EQ(sec[99], 0xAA);
    EXPECT_EQ(sec[100], 0x55);
    EXPECT_EQ(sec[109], 0x55);
    EXPECT_EQ(sec[110], 0xAA);
    EXPECT_EQ(on_image()[11], 0xAA) << "every written sector after the flush";
    // The newest of two writes to a sector is what a flush leaves.
    ASSERT_EQ(card.write(filled(1, 1), 20 * CARD_SECTOR, false), 0);
    ASSERT_EQ(card.write(filled(1, 2), 20 * CARD_SECTOR, false), 0);
    ASSERT_EQ(card.flush(), 0);
    EXPECT_EQ(on_image()[20], 2);
    // A write with FUA is on the image when it returns.
    ASSERT_EQ(card.write(filled(1, 3), 30 * CARD_SECTOR, true), 0);
    EXPECT_EQ(on_image()[30], 3);
    EXPECT_EQ(card.pending(), 0u);
}

TEST_F(CardModel, RequestsBeyondTheEndAreRefused)
{
    card_model card(fd, SECTORS * CARD_SECTOR);
    std::vector<std::uint8_t> buf(CARD_SECTOR);
    EXPECT_EQ(card.read(buf, SECTORS * CARD_SECTOR), -EINVAL);
    EXPECT_EQ(card.write(buf, SECTORS * CARD_SECTOR - 1, false), -EINVAL);
    EXPECT_EQ(card.pending(), 0u);
}

// Over many cuts: each sector ends with its flushed value or one of the
// values written to it since, never anything else; some cuts lose every
// pending write, some keep part of them, and some let an older write to a
// sector win over a newer one (the card reorders).
TEST_F(CardModel, APowerCutKeepsASubsetOfThePendingSectorWritesInAnyOrder)
{
    bool dropped_all = false;
    bool kept_part = false;
    bool older_won = false;
    for (std::uint64_t seed = 1; seed <= 200; ++seed) {
        ASSERT_EQ(ftruncate(fd, 0), 0);
        ASSERT_EQ(ftruncate(fd, SECTORS * CARD_SECTOR), 0);
        card_model card(fd, SECTORS * CARD_SECTOR);
        ASSERT_EQ(card.write(filled(SECTORS, 9), 0, false), 0);
        ASSERT_EQ(card.flush(), 0);
        // Pending: sectors 0..31 written with 1, then 0..15 again with 2.
        ASSERT_EQ(card.write(filled(32, 1), 0, false), 0);
        ASSERT_EQ(card.write(filled(16, 2), 0, false), 0);
        card_cut_t cut;
        ASSERT_EQ(card.cut(seed, cut), 0);
        EXPECT_EQ(cut.seed, seed);
        EXPECT_EQ(cut.pending, 48u);
        EXPECT_EQ(card.pending(), 0u);
        const auto v = on_image();
        std::uint64_t changed = 0;
        for (std::uint64_t s = 0; s < SECTORS; ++s) {
            const std::set<std::uint8_t> may = s < 16   ? std::set<std::uint8_t>{9, 1, 2}
                                               : s < 32 ? std::set<std::uint8_t>{9, 1}
                                                        : std::set<std::uint8_t>{9};
            ASSERT_TRUE(may.count(v[s]) == 1)
                << "seed " << seed << ", sector " << s << ": " << int(v[s]);
            changed += v[s] != 9;
            older_won = older_won || (s < 16 && v[s] == 1);
        }
        EXPECT_LE(changed, cut.kept) << "seed " << seed;
        if (cut.all_dropped) {
            EXPECT_EQ(cut.kept, 0u) << "seed " << seed;
            EXPECT_EQ(changed, 0u) << "seed " << seed;
            dropped_all = true;
        } else if (cut.kept > 0 && cut.kept < cut.pending) {
            kept_part = true;
        }
    }
    EXPECT_TRUE(dropped_all) << "no cut dropped everything";
    EXPECT_TRUE(kept_part) << "no cut kept part of the writes";
    EXPECT_TRUE(older_won) << "no cut let an older write win";
}

TEST(CardCut, ItsDescriptionNamesWhatWasPendingAndKept)
{
    struct row {
        card_cut_t cut;
        const char *want;
    };
    const row rows[] = {
        {{7, 0, 0, false}, "cut: 0 sector writes since the last flush, nothing to lose (seed 7)"},
        {{7, 412, 0, true}, "cut: 412 sector writes since the last flush, all dropped (seed 7)"},
        {{8, 412, 97, false},
         "cut: 412 sector writes since the last flush, 97 kept in random order (seed 8)"},
    };
    for (const row &r : rows)
        EXPECT_EQ(card_cut_describe(r.cut), r.want);
}

} // namespace
