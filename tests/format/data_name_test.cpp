// Calendar arithmetic, time texts and what a data file's path tells.

#include "data_name.h"
#include "data_time.h"

#include <gtest/gtest.h>

#include <cstring>

namespace
{

TEST(DataTime, EpochSecondsOfKnownDates)
{
    struct case_t {
        data_time_t t;
        int64_t epoch;
    };
    const case_t cases[] = {
        {{1970, 1, 1, 0, 0, 0}, 0},
        {{2024, 5, 1, 12, 0, 0}, 1714564800},
        {{2000, 2, 29, 23, 59, 59}, 951868799},
        {{2024, 5, 31, 23, 59, 60}, 1717200000}, // a leap second runs into the next day
        {{1969, 12, 31, 23, 59, 59}, -1},
        {{2100, 3, 1, 0, 0, 0}, 4107542400},
        // Beyond the years std::chrono::year holds: a high file's year has 16 bits.
        {{40000, 1, 1, 0, 0, 0}, 1200110860800},
        {{65535, 12, 31, 23, 59, 59}, 2005949145599},
        {{-1, 12, 31, 0, 0, 0}, -62167305600},
    };
    for (const case_t &c : cases) {
        EXPECT_EQ(time_epoch_get(c.t), c.epoch) << c.t.year << "-" << c.t.month << "-" << c.t.day;
        const data_time_t back = time_from_epoch(c.epoch);
        if (c.t.second < 60) {
            EXPECT_EQ(back.year, c.t.year);
            EXPECT_EQ(back.month, c.t.month);
            EXPECT_EQ(back.day, c.t.day);
        }
    }
    for (int64_t e = -86400 * 800; e < int64_t{86400} * 366 * 140; e += 86400 * 13 + 3607) {
        const data_time_t t = time_from_epoch(e);
        ASSERT_EQ(time_epoch_get(t), e);
        ASSERT_EQ(time_fault_get(t), nullptr);
    }
}

TEST(DataTime, IsoTextsWithMilliseconds)
{
    struct case_t {
        data_time_t t;
        uint32_t msec;
        const char *text;
    };
    const case_t cases[] = {
        {{2024, 5, 1, 12, 0, 0}, 5, "2024-05-01T12:00:00.005Z"},
        {{2024, 5, 31, 23, 59, 60}, 999, "2024-05-31T23:59:60.999Z"}, // as the board sent it
        {{2024, 5, 1, 12, 0, 1}, 1234, "2024-05-01T12:00:01.000Z"},   // not a valid time
        {{99, 1, 2, 3, 4, 5}, 60, "0099-01-02T03:04:05.060Z"},
    };
    for (const case_t &c : cases) {
        char buf[32];
        EXPECT_EQ(time_iso_format(c.t, c.msec, buf), std::strlen(c.text));
        EXPECT_STREQ(buf, c.text);
    }
    char buf[32];
    time_iso_format_ms(-1, buf);
    EXPECT_STREQ(buf, "1969-12-31T23:59:59.999Z");
    time_iso_format_ms(1714564805005, buf);
    EXPECT_STREQ(buf, "2024-05-01T12:00:05.005Z");
}

TEST(DataTime, TimesGivenByAPerson)
{
    struct case_t {
        const char *text;
        int64_t ms; // -1: refused
    };
    const case_t cases[] = {
        {"2024-05-01", 1714521600000},
        {"2024/05/01 12:00", 1714564800000},
        {"2024-05-01T12:00:30", 1714564830000},
        {"2024-05-01 12:00:30.5", 1714564830500},
        {"2024-05-01 12:00:30.125", 1714564830125},
        // ISO 8601: a zone, any fraction, a comma for the point
        {"2024-05-01T12:00:00Z", 1714564800000},
        {"2024-05-01T12:00:00.25Z", 1714564800250},
        {"2024-05-01T12:00:00,25Z", 1714564800250},
        {"2024-05-01T12:00:00.123456789Z", 1714564800123},
        {"2024-05-01T14:00+02:00", 1714564800000},
        {"2024-05-01T06:30:00-0530", 1714564800000},
        {"2024-05-01T13:00+01", 1714564800000},
        {"2024-05-01T12:00Z", 1714564800000},
        // day of the year: 2024 is a leap year
        {"2024-122T12:00", 1714564800000},
        {"2024-122", 1714521600000},
        {"2024-366", 1735603200000},
        {"2023-365T23:59:59", 1704067199000},
        {"2023-366", -1},
        {"2024-000", -1},
        {"2024-13-01", -1},
        {"2023-02-29", -1},
        {"2024-04-31", -1},
        {"2024-05-01 24:00", -1},
        {"2024-05-01 12", -1},
        {"2024-05-01T12", -1},
        {"2024-05-01 12:00:60", -1},
        {"2024-05-01 12:00:00.", -1},
        {"2024-05-01 12:00:00.1234567891", -1},
        {"2024-05-01T12:00+25:00", -1},
        {"2024-05-01T12:00Zulu", -1},
        {"2024-05-01Z", -1},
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
    name_format(data_kind_t::sec, 2024, 5, 31, 23, buf);
    EXPECT_STREQ(buf, "20240531.sec");
}

} // namespace
