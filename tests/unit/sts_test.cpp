// Recorder status and its labels.
#include "sts.h"

#include <gtest/gtest.h>

#include <cstring>

namespace
{

TEST(Sts, InitWaitsForTime)
{
    sts_set(0);
    sts_init();
    EXPECT_EQ(sts_get(), STS_WAIT_TIME_FIX);
    EXPECT_STREQ(sts_get_str(), "WAIT TIME FIX");
}

TEST(Sts, LabelOfEveryStatus)
{
    struct Case {
        int status;
        const char *label;
    };
    const Case cases[] = {
        {1, "WAIT TIME FIX"},
        {3, "REC INIT     "},
        {4, "RECORDING    "},
        {5, "RECORD OFF   "},
        {6, "WRITE ERROR  "},
        {0, "UNKNOWN      "},
        {2, "UNKNOWN      "},
        {7, "UNKNOWN      "},
        {-1, "UNKNOWN      "},
        {1000, "UNKNOWN      "},
        {-2147483647 - 1, "UNKNOWN      "},
    };
    for (const auto &c : cases) {
        sts_set(c.status);
        EXPECT_EQ(sts_get(), c.status);
        EXPECT_STREQ(sts_get_str(), c.label) << "status " << c.status;
        EXPECT_EQ(std::strlen(sts_get_str()), 13u) << "status " << c.status;
    }
}

} // namespace
