// The one parser of times given by a person: every form of the field's
// tools with the epoch it names, and the refused texts with the reason.

#include "data_time.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

constexpr int64_t S = 1000000; // microseconds in a second

// 2026-12-23 00:00:00 and 2024-05-31 (day 152 of a leap year).
constexpr int64_t DEC23 = 1797984000 * S;
constexpr int64_t MAY31 = 1717113600 * S;

TEST(DataTime, EveryFormOfTheField)
{
    struct case_t {
        const char *text;
        int64_t us;
    };
    const case_t cases[] = {
        // ISO 8601, partial down to the hour
        {"2026-12-23", DEC23},
        {"2026-12-23T05", DEC23 + 5 * 3600 * S},
        {"2026-12-23T05Z", DEC23 + 5 * 3600 * S},
        {"2026-12-23 05:10", DEC23 + (5 * 3600 + 600) * S},
        {"2026-12-23T05:10:00.000001Z", DEC23 + (5 * 3600 + 600) * S + 1},
        {"2026-12-23T05:10:00.1234567Z", DEC23 + (5 * 3600 + 600) * S + 123456},
        {"2026-12-23T07:10+02:00", DEC23 + (5 * 3600 + 600) * S},
        {"2024-152T23:54", MAY31 + (23 * 3600 + 54 * 60) * S},
        {"2026/12/23 05:10:00", DEC23 + (5 * 3600 + 600) * S},
        // ISO 8601's basic form
        {"20261223", DEC23},
        {"20261223T05", DEC23 + 5 * 3600 * S},
        {"20261223T0510", DEC23 + (5 * 3600 + 600) * S},
        {"20261223T051000Z", DEC23 + (5 * 3600 + 600) * S},
        {"20261223T051000.5", DEC23 + (5 * 3600 + 600) * S + S / 2},
        {"20261223T071000+0200", DEC23 + (5 * 3600 + 600) * S},
        // year and day of the year, commas
        {"2026,357", DEC23},
        {"2026,357,05", DEC23 + 5 * 3600 * S},
        {"2026,357,05,10", DEC23 + (5 * 3600 + 600) * S},
        {"2026,357,05,10,00", DEC23 + (5 * 3600 + 600) * S},
        {"2026,357,05,10,00.250000", DEC23 + (5 * 3600 + 600) * S + S / 4},
        {"2026,357,05:10:00.25", DEC23 + (5 * 3600 + 600) * S + S / 4},
        {"2024,152,23,54", MAY31 + (23 * 3600 + 54 * 60) * S},
        {"2024,366", (1735603200) * S},
        // SeedLink's TIME, slinktool's -tw
        {"2026,12,23,05,10,00", DEC23 + (5 * 3600 + 600) * S},
        {"2026,12,23,5,10,0", DEC23 + (5 * 3600 + 600) * S},
        {"2026,12,23,05,10,00.000007", DEC23 + (5 * 3600 + 600) * S + 7},
        // epoch seconds
        {"@1798002600", 1798002600 * S},
        {"@1798002600.5", 1798002600 * S + S / 2},
        {"@0", 0},
        {"@-1.5", -S - S / 2},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.text);
        int64_t us = -7;
        const char *why = time_parse(c.text, &us);
        EXPECT_EQ(why, nullptr) << why;
        EXPECT_EQ(us, c.us);
        // The millisecond parser takes every form too.
        int64_t ms = 0;
        ASSERT_EQ(time_text_parse(c.text, &ms), 0);
        EXPECT_EQ(ms, c.us >= 0 ? c.us / 1000 : -((-c.us + 999) / 1000));
    }
}

TEST(DataTime, RefusedTextsSayWhy)
{
    struct case_t {
        const char *text;
        const char *why;
    };
    constexpr const char *SHAPE = "not a time in any of the forms";
    const case_t cases[] = {
        {"", SHAPE},
        {"yesterday", SHAPE},
        {"1798002600", SHAPE},   // epoch seconds need their '@'
        {"2026-12-23T5", SHAPE}, // ISO's hours are two digits
        {"2026-12-23T05:1", SHAPE},
        {"2026-12-23T05:10:00.", SHAPE},
        {"2026-12-23T05:10:00.1234567891", SHAPE},
        {"2026-12-23T05+25:00", SHAPE},
        {"2026-12-23Z", SHAPE},
        {"20261223T05:10", SHAPE}, // basic and extended mixed
        {"2026122", SHAPE},
        {"2026,12,23,05,10", SHAPE}, // five fields: neither comma form
        {"2026,357,05,10,00,00", SHAPE},
        {"2026,12,23,05,10,00Z", SHAPE},
        {"2026,357,05.5", SHAPE}, // a fraction only after the seconds
        {"2026,357,005", SHAPE},
        {"@", SHAPE},
        {"@12x", SHAPE},
        {"@1234567890123", "epoch seconds out of range"},
        {"2026-13-01", "month outside 1..12"},
        {"20261301", "month outside 1..12"},
        {"2026,13,01,00,00,00", "month outside 1..12"},
        {"2026-02-29", "no such day in that month"},
        {"2026,04,31,00,00,00", "no such day in that month"},
        {"2026-366", "day of the year outside 1..365"},
        {"2026,000", "day of the year outside 1..365"},
        {"2024,367", "day of the year outside 1..366"},
        {"2026-12-23T24", "hour outside 0..23"},
        {"2026,357,24", "hour outside 0..23"},
        {"20261223T0560", "minute outside 0..59"},
        {"2026-12-23T05:10:60", "second outside 0..59"},
        {"2026,12,23,05,10,60", "second outside 0..59"},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.text);
        int64_t us = -7;
        const char *why = time_parse(c.text, &us);
        ASSERT_NE(why, nullptr) << us;
        EXPECT_EQ(std::string(why), c.why);
        EXPECT_EQ(us, -7); // untouched
    }
}

} // namespace
