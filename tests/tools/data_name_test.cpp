// Calendar arithmetic, time texts and what a data file's path tells.

#include "data_name.h"
#include "data_time.h"

#include <gtest/gtest.h>

namespace
{

// A table pins single dates to their epoch seconds, then a sweep turns seconds into a date and
// back to reach dates the table leaves out.
TEST(DataTime, EpochSecondsOfKnownDates)
{
    struct case_t {
        data_time_t t;
        int64_t epoch;
    };
    // The row at -1 needs rounding down, not towards zero: it is day -1, second 86399. For
    // 2100-03-01 the century rule counts, as 2100 has no 29 February.
    const case_t cases[] = {
        {{1970, 1, 1, 0, 0, 0}, 0},
        {{2024, 5, 1, 12, 0, 0}, 1714564800},
        {{2000, 2, 29, 23, 59, 59}, 951868799},
        {{2024, 5, 31, 23, 59, 60}, 1717200000}, // a leap second runs into the next day
        {{1969, 12, 31, 23, 59, 59}, -1},
        {{2100, 3, 1, 0, 0, 0}, 4107542400},
    };
    for (const case_t &c : cases) {
        EXPECT_EQ(time_epoch_get(c.t), c.epoch) << c.t.year << "-" << c.t.month << "-" << c.t.day;
    }
    // A step is 13 days and 3607 seconds, so the time of day shifts too. The range runs from 800
    // days before 1970 into 2110, past the leap year 2000 and the common year 2100. int64_t keeps
    // the product, 4427136000, from overflowing a 32-bit int.
    for (int64_t e = -86400 * 800; e < int64_t{86400} * 366 * 140; e += 86400 * 13 + 3607) {
        const data_time_t t = time_from_epoch(e);
        ASSERT_EQ(time_epoch_get(t), e);
        ASSERT_EQ(time_fault_get(t), nullptr);
    }
}

TEST(DataTime, TimesGivenByAPerson)
{
    struct case_t {
        const char *text;
        int64_t ms; // -1: refused
    };
    // Fractions are decimal: .5 gives 500 ms and .125 gives 125, while a fourth digit is refused.
    // Second 60 is refused here although time_epoch_get takes it.
    const case_t cases[] = {
        {"2024-05-01", 1714521600000},
        {"2024/05/01 12:00", 1714564800000},
        {"2024-05-01T12:00:30", 1714564830000},
        {"2024-05-01 12:00:30.5", 1714564830500},
        {"2024-05-01 12:00:30.125", 1714564830125},
        {"2024-13-01", -1},
        {"2024-05-01 24:00", -1},
        {"2024-05-01 12", -1},
        {"2024-05-01 12:00:60", -1},
        {"2024-05-01 12:00:00.1234", -1},
        {"24-05-01", -1},
        {"2024-05-01x", -1},
        {"", -1},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.text);
        int64_t ms = 0;
        if (c.ms < 0) {
            EXPECT_NE(time_text_parse(c.text, &ms), 0);
        } else {
            ASSERT_EQ(time_text_parse(c.text, &ms), 0);
            EXPECT_EQ(ms, c.ms);
        }
    }
}

TEST(DataName, PathsOfDataFiles)
{
    struct case_t {
        const char *path;
        data_kind_t kind;
        bool dated;
        int year, month, day, hour;
        bool in_month_dir;
        int dir_year, dir_month;
    };
    // Name and directory are read apart: 2024053123.high below 2024/06 keeps 31 May and reports
    // month 6 for the directory. Ten digits before .sec give no date, yet the kind stays sec.
    const case_t cases[] = {
        {"/home/data/2024/05/20240501.sec", data_kind_t::sec, true, 2024, 5, 1, -1, true, 2024, 5},
        {"/home/data/2024/05/2024050112.high", data_kind_t::high, true, 2024, 5, 1, 12, true, 2024,
         5},
        {"2024/06/2024053123.high", data_kind_t::high, true, 2024, 5, 31, 23, true, 2024, 6},
        {"x/20240501.sec", data_kind_t::sec, true, 2024, 5, 1, -1, false, 0, 0},
        {"20240501.sec", data_kind_t::sec, true, 2024, 5, 1, -1, false, 0, 0},
        {"/tmp/copy.high", data_kind_t::high, false, 0, 0, 0, -1, false, 0, 0},
        {"2024050112.sec", data_kind_t::sec, false, 0, 0, 0, -1, false, 0, 0},
        {"/home/data/2024/05/20240501.txt", data_kind_t::unknown, false, 0, 0, 0, -1, false, 0, 0},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.path);
        const data_name_t n = name_parse(c.path);
        EXPECT_EQ(n.kind, c.kind);
        EXPECT_EQ(n.dated, c.dated);
        // In undated rows the date columns are fillers, so they are not compared.
        if (c.dated) {
            EXPECT_EQ(n.year, c.year);
            EXPECT_EQ(n.month, c.month);
            EXPECT_EQ(n.day, c.day);
            EXPECT_EQ(n.hour, c.hour);
        }
        EXPECT_EQ(n.in_month_dir, c.in_month_dir);
        if (c.in_month_dir) {
            EXPECT_EQ(n.dir_year, c.dir_year);
            EXPECT_EQ(n.dir_month, c.dir_month);
        }
    }
    char buf[48];
    name_format(data_kind_t::high, 2024, 6, 1, 0, buf);
    EXPECT_STREQ(buf, "2024060100.high");
    // A .sec name has no hour, so the 23 leaves no trace in the result.
    name_format(data_kind_t::sec, 2024, 5, 31, 23, buf);
    EXPECT_STREQ(buf, "20240531.sec");
}

} // namespace
