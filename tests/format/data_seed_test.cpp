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
    const case_t cases[] = {{1, 'L'},  {2, 'M'},  {5, 'M'},  {9, 'M'}, {10, 'B'},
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

TEST(DataSeed, StreamCodesAreLettersAndDigitsOfTheirLength)
{
    struct case_t {
        const char *code;
        size_t min, max;
        bool ok;
    };
    for (const case_t &c :
         {case_t{"XX", 1, 2, true}, case_t{"TARV5", 1, 5, true}, case_t{"", 0, 2, true},
          case_t{"", 1, 2, false}, case_t{"ABC", 1, 2, false}, case_t{"bH1", 3, 3, true},
          case_t{"B-1", 3, 3, false}, case_t{"B 1", 3, 3, false}, case_t{"B\xc3\xa9", 1, 3, false}})
        EXPECT_EQ(seed_code_ok(c.code, c.min, c.max), c.ok) << '"' << c.code << '"';
}

TEST(DataSeed, EvenTimeBaseOnlyWhenFreqDividesFifty)
{
    for (unsigned f = 1; f <= 50; ++f)
        EXPECT_EQ(seed_freq_even(f), f == 1 || f == 2 || f == 5 || f == 10 || f == 25 || f == 50)
            << "freq " << f;
    EXPECT_FALSE(seed_freq_even(0));
    EXPECT_FALSE(seed_freq_even(51));
}

TEST(DataSeed, WhereTheSamplesOfASecondLie)
{
    struct case_t {
        unsigned freq;
        int64_t step_us;
        double rate;
        const char *code; // default code of channel 1 as converted
    };
    const case_t cases[] = {
        {50, 20000, 50.0, "BH1"}, {25, 40000, 25.0, "BH1"},     {10, 100000, 10.0, "BH1"},
        {5, 200000, 5.0, "MH1"},  {1, 1000000, 1.0, "LH1"},     {20, 40000, 25.0, "BH1"},
        {9, 100000, 10.0, "BH1"}, {7, 140000, 50.0 / 7, "MH1"}, {3, 320000, 3.125, "MH1"},
        {49, 20000, 50.0, "BH1"},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.freq);
        EXPECT_EQ(seed_step_us(c.freq), c.step_us);
        EXPECT_DOUBLE_EQ(seed_rate_get(c.freq), c.rate);
        EXPECT_EQ(seed_channels_record(c.freq)[0], c.code);
        // The samples of a second never reach into the next one.
        EXPECT_LE(int64_t{c.freq - 1} * c.step_us, 1000000 - 20000);
    }
    EXPECT_EQ(seed_uneven_text(50), "");
    const std::string why = seed_uneven_text(20);
    EXPECT_NE(why.find("freq 20 does not divide 50"), std::string::npos) << why;
    EXPECT_NE(why.find("cover 0.80 s and a hole of 0.20 s"), std::string::npos) << why;
    EXPECT_NE(seed_uneven_text(3).find("cover 0.96 s and a hole of 0.04 s"), std::string::npos);
}

TEST(DataSeed, TimeValidity)
{
    struct case_t {
        unsigned flags;
        uint32_t msec;
        bool valid;
    };
    const case_t cases[] = {{0x07, 0, true},           {0x07, 999, true}, {0xff, 500, true},
                            {0x07, 1000, false},       {0x06, 0, false},  {0x03, 0, false},
                            {0x07, 0xffffffffu, false}};
    for (const case_t &c : cases)
        EXPECT_EQ(seed_time_valid(c.flags, c.msec), c.valid) << c.flags << " " << c.msec;
}

} // namespace
