// SEED codes, the even time base and the board's time validity.

#include "data_seed.h"

#include <gtest/gtest.h>

namespace
{

TEST(DataSeed, BandCodeFollowsTheSampleRate)
{
    struct case_t {
        unsigned freq;
        char band;
    };
    const case_t cases[] = {{1, 'L'}, {2, 'M'}, {5, 'M'}, {9, 'M'}, {10, 'B'},
                            {25, 'B'}, {50, 'B'}, {79, 'B'}, {80, 'H'}};
    for (const case_t &c : cases)
        EXPECT_EQ(seed_band_code(c.freq), c.band) << "freq " << c.freq;
}

TEST(DataSeed, DefaultChannelsAreSixDistinctValidCodes)
{
    const auto at50 = seed_channels_default(50);
    const std::array<std::string, 6> want50 = {"BH1", "BH2", "BH3", "BHU", "BHV", "BHW"};
    EXPECT_EQ(at50, want50);
    EXPECT_EQ(seed_channels_default(1)[0], "LH1");
    EXPECT_EQ(seed_channels_default(5)[5], "MHW");
}

TEST(DataSeed, EvenTimeBaseOnlyWhenFreqDividesFifty)
{
    for (unsigned f = 1; f <= 50; ++f)
        EXPECT_EQ(seed_freq_even(f), f == 1 || f == 2 || f == 5 || f == 10 || f == 25 || f == 50)
            << "freq " << f;
    EXPECT_FALSE(seed_freq_even(0));
    EXPECT_FALSE(seed_freq_even(51));
}

TEST(DataSeed, TimeValidity)
{
    struct case_t {
        unsigned flags;
        uint32_t msec;
        bool valid;
    };
    const case_t cases[] = {{0x07, 0, true},   {0x07, 999, true},  {0xff, 500, true},
                            {0x07, 1000, false}, {0x06, 0, false}, {0x03, 0, false},
                            {0x07, 0xffffffffu, false}};
    for (const case_t &c : cases)
        EXPECT_EQ(seed_time_valid(c.flags, c.msec), c.valid) << c.flags << " " << c.msec;
}

} // namespace
