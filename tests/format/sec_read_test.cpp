// Sec lines: the recorder's exact layout read back, damaged lines reported
// with their line numbers.

#include "fixture.h"
#include "sec_read.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace
{

// The test goes both ways over one line: the text is parsed into fields, then the same fields are
// formatted and must give the same text plus its LF. An error made alike in parser and formatter
// would cancel out in the round trip, so the fields are also compared with literal numbers in
// between.
TEST(SecRead, RecorderLayoutReadsBackExactly)
{
    // The recorder's own example line, 78 characters with the LF.
    const std::string line =
        "2024/05/01 12:00:00,  5,07,    +12,   -345,     +0,+1234567,-8388608,+8388607";
    sec_line_t s;
    ASSERT_EQ(sec_line_parse(line, &s), nullptr);
    EXPECT_EQ(s.year, 2024);
    EXPECT_EQ(s.month, 5u);
    EXPECT_EQ(s.day, 1u);
    EXPECT_EQ(s.hour, 12u);
    EXPECT_EQ(s.minute, 0u);
    EXPECT_EQ(s.second, 0u);
    EXPECT_EQ(s.msec, 5u);
    EXPECT_EQ(s.flags, 7u);
    EXPECT_EQ(s.values, (std::array<int32_t, 6>{12, -345, 0, 1234567, -8388608, 8388607}));
    char buf[SEC_LINE_MAX];
    // The returned count includes the LF but not the terminating NUL, which the next check relies
    // on to build a string from the buffer. The count here is 27 characters up to the comma after
    // the status, 45 for the six values, 5 commas between them and the LF, 78 in all.
    ASSERT_EQ(sec_line_format(s, buf), 78u);
    EXPECT_EQ(std::string(buf), line + "\n");
}

// The layout as printf writes it, field by field: what the formatter must
// equal.
std::string printf_layout(const sec_line_t &s)
{
    // 512 bytes leave ample room for the widest fields the tests make, so snprintf cuts nothing
    // and n stays a true length for the appends below.
    char buf[512];
    int n = std::snprintf(buf, sizeof buf, "%04d/%02u/%02u %02u:%02u:%02u,%3lu,%02X", s.year,
                          s.month, s.day, s.hour, s.minute, s.second,
                          static_cast<unsigned long>(s.msec), s.flags);
    // Each append starts at the NUL of the previous one. The width 7 counts the sign and is a
    // minimum: 12 becomes four blanks and +12, while -8388608 takes 8 characters and pushes the
    // rest of the line along.
    for (int32_t v : s.values)
        n += std::snprintf(buf + n, sizeof buf - static_cast<size_t>(n), ",%+7ld",
                           static_cast<long>(v));
    return std::string(buf, static_cast<size_t>(n)) + "\n";
}

// The formatter is held to printf as an independent reference, including fields no clock could
// give, such as month 255, because it must match on width and sign and not just on sensible dates.
TEST(SecRead, FormatterEqualsPrintfForAnyFields)
{
    // The seed is fixed, so a failing line comes up again on the next run.
    std::mt19937 gen(20261225);
    auto rng = [&gen] { return static_cast<uint32_t>(gen()); };
    // Edges first, then random fields of every width and sign.
    std::vector<sec_line_t> lines(2);
    // These values sit on both sides of the padding: 0 is filled up to 7 characters, 9999999 with
    // its sign takes 8, and 10000000 takes 9.
    lines[0].values = {0, -1, 1, 9999999, -9999999, 10000000};
    lines[1].year = -32768;
    lines[1].month = 255;
    lines[1].msec = 4294967295u;
    lines[1].flags = 255;
    lines[1].values = {INT32_MIN, INT32_MAX, -8388608, 8388607, 0, -0};
    for (int i = 0; i < 20000; ++i) {
        sec_line_t s;
        // Shifting a 32-bit number right by 0 to 31 spreads the milliseconds over all digit
        // counts. Unshifted draws would nearly all have nine or ten digits and hardly touch the
        // blank padding.
        const int shift = static_cast<int>(rng() % 32);
        s.year = static_cast<int>(static_cast<int16_t>(rng()));
        s.month = rng() % 256;
        s.day = rng() % 256;
        s.hour = rng() % 100;
        s.minute = rng() % 100;
        s.second = rng() % 100;
        s.msec = static_cast<uint32_t>(rng()) >> shift;
        s.flags = rng() % 256;
        // The shift is done on the signed value, so a negative number stays negative while it
        // shrinks: -8388608 shifted by 20 is -8. Short and long values of both signs come out this
        // way.
        for (int32_t &v : s.values)
            v = static_cast<int32_t>(rng()) >> static_cast<int>(rng() % 32);
        lines.push_back(s);
    }
    for (const sec_line_t &s : lines) {
        char buf[SEC_LINE_MAX];
        const std::string want = printf_layout(s);
        // The length is checked apart from the text, since a wrong count with the right characters
        // would pass the string comparison alone.
        ASSERT_EQ(sec_line_format(s, buf), want.size()) << want;
        ASSERT_EQ(std::string(buf), want);
    }
}

// Acceptance is all that is checked here, not the parsed values. Month 255 passes because the
// parser judges the layout and not the calendar; year -1 prints as -001, the sign taking one of
// the four places.
TEST(SecRead, WideFieldsTheRecorderCanWrite)
{
    // Widths are minimums: a long msec, a negative year, wide values, a
    // status above 0x7F.
    const char *lines[] = {
        "2024/05/01 12:00:00,1234,07,     +1,     -1,     +0,     +0,     +0,     +0",
        "2024/05/01 12:00:00,4294967295,FF,+2147483647,-2147483648,     +0,     +0,     +0,     +0",
        "-001/05/01 12:00:00,999,80,     +1,     -1,     +0,     +0,     +0,     +0",
        "2024/255/01 12:00:00,  0,00,     +1,     -1,     +0,     +0,     +0,     +0",
    };
    for (const char *l : lines) {
        SCOPED_TRACE(l);
        sec_line_t s;
        EXPECT_EQ(sec_line_parse(l, &s), nullptr);
    }
}

// Each line but the empty one departs from the layout in one place. The check asks just for a
// refusal; the reasons are pinned down in the next test.
TEST(SecRead, LinesNotInTheLayoutAreRefused)
{
    const char *lines[] = {
        "",
        "2024/5/01 12:00:00,  5,07,    +12,   -345,     +0,+1234567,-8388608,+8388607",  // no zero
                                                                                         // pad
        "2024/05/01 12:00:00,005,07,    +12,   -345,     +0,+1234567,-8388608,+8388607", // zeros
                                                                                         // for
                                                                                         // blanks
        "2024/05/01 12:00:00,  5,7,    +12,   -345,     +0,+1234567,-8388608,+8388607",  // one hex
                                                                                         // digit
        "2024/05/01 12:00:00,  5,0a,    +12,   -345,     +0,+1234567,-8388608,+8388607", // lower-case
                                                                                         // hex
        "2024/05/01 12:00:00,  5,07,     12,   -345,     +0,+1234567,-8388608,+8388607", // no sign
        "2024/05/01 12:00:00,  5,07,    +12,   -345,     +0,+1234567,-8388608", // five values
        "2024/05/01 12:00:00,  5,07,    +12,   -345,     +0,+1234567,-8388608,+8388607,", // trailing
                                                                                          // comma
        "2024/05/01 12:00:00,  5,07,    +12,   -345,     +0,+1234567,-8388608,+8388607\r", // CR LF
        "2024/05/01 12:00:00,  5,07,   +-12,   -345,     +0,+1234567,-8388608,+8388607",   // two
                                                                                           // signs
        "2024/05/01 12:00:00, -5,07,    +12,   -345,     +0,+1234567,-8388608,+8388607", // negative
                                                                                         // msec
        "2024/05/01 12:00:00,  5,07,+2147483648,   -345,     +0,+1234567,-8388608,+8388607", // beyond
                                                                                             // 32
                                                                                             // bits
        "2024/05/01 12:00:00,  5,07,  +12,   -345,     +0,+1234567,-8388608,+8388607",    // narrow
                                                                                          // value
        "2024/05/01 12:00:00,  5,07,    +12,   -345,     +0,+1234567,-8388608,+8388607 ", // trailing
                                                                                          // blank
        "2024/05/01T12:00:00,  5,07,    +12,   -345,     +0,+1234567,-8388608,+8388607",
    };
    for (const char *l : lines) {
        SCOPED_TRACE(l);
        sec_line_t s;
        EXPECT_NE(sec_line_parse(l, &s), nullptr);
    }
}

// Damaged lines keep the reason of their first fault, whichever way the
// line is read.
TEST(SecRead, DamagedLinesGetTheReasonOfTheirFirstFault)
{
    const std::string good =
        "2024/05/01 12:00:00,  5,07,    +12,   -345,     +0,+1234567,-8388608,+8388607";
    // The reasons fall into two groups. A field that can't be read is named, such as "no status"
    // for G7 or for the three digits of 100. A field that reads as a number but is not written as
    // printf would write it gets the layout reason: 005 is 5, yet printf gives two blanks and a 5.
    // The last case, all digits, also lacks a date, so the length has to be judged first.
    const struct {
        std::string line;
        const char *why;
    } cases[] = {
        {"", "no date"},
        {"2024/05/01", "no time"},
        {"2024/05/01 12:00", "no time"},
        {"2024-05-01 12:00:00,  5,07,    +12,   -345,     +0,+1234567,-8388608,+8388607",
         "no date"},
        {"2024/05/01 12:00:00", "no milliseconds"},
        {"2024/05/01 12:00:00, -5,07,    +12,   -345,     +0,+1234567,-8388608,+8388607",
         "no milliseconds"},
        {"2024/05/01 12:00:00,  5,G7,    +12,   -345,     +0,+1234567,-8388608,+8388607",
         "no status"},
        {"2024/05/01 12:00:00,  5,100,    +12,   -345,     +0,+1234567,-8388608,+8388607",
         "no status"},
        {"2024/05/01 12:00:00,  5,07,    +12,   -345,     +0,+1234567,-8388608",
         "fewer than six values"},
        {"2024/05/01 12:00:00,  5,07,   +-12,   -345,     +0,+1234567,-8388608,+8388607",
         "bad value"},
        {"2024/05/01 12:00:00,  5,07,+2147483648,   -345,     +0,+1234567,-8388608,+8388607",
         "bad value"},
        {good + ",", "characters after the sixth value"},
        {good + "\r", "characters after the sixth value"},
        {"2024/05/01 12:00:00,  5,07,  +12,   -345,     +0,+1234567,-8388608,+8388607",
         "not in the recorder's layout"},
        {"2024/05/01 12:00:00,005,07,    +12,   -345,     +0,+1234567,-8388608,+8388607",
         "not in the recorder's layout"},
        {"2024/05/01 12:00:00,  5,0a,    +12,   -345,     +0,+1234567,-8388608,+8388607",
         "not in the recorder's layout"},
        {"2024/05/01 12:00:00,  5,07,    -00,   -345,     +0,+1234567,-8388608,+8388607",
         "not in the recorder's layout"},
        {"2024/05/01 12:00:00,  5,07,     -0,   -345,     +0,+1234567,-8388608,+8388607",
         "not in the recorder's layout"},
        {"2024/05/01 12:00:00,  5,07,+0001234,   -345,     +0,+1234567,-8388608,+8388607",
         "not in the recorder's layout"},
        {"2024/05/01 12:00:00,  5,07,     12,   -345,     +0,+1234567,-8388608,+8388607",
         "not in the recorder's layout"},
        {"2024/05/01 12:00:00,  5,07,  +12345,   -345,     +0,+1234567,-8388608,+8388607",
         "not in the recorder's layout"},
        {std::string(SEC_LINE_MAX, '2'), "line too long"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        sec_line_t s;
        const char *why = sec_line_parse(c.line, &s);
        ASSERT_NE(why, nullptr);
        EXPECT_STREQ(why, c.why);
    }
}

// Every line accepted is exactly the fields formatted back by printf: lines
// one edit away from good ones, of every width, are accepted only so.
TEST(SecRead, AcceptedLinesAreTheirFieldsAsPrintfWritesThem)
{
    std::mt19937 gen(4242);
    auto rng = [&gen] { return static_cast<uint32_t>(gen()); };
    // These are the characters of the layout plus lower-case a and f, so an edit can produce
    // another good line as well as a bad one.
    const std::string alphabet = "0123456789 +-,/:AFaf";
    size_t accepted = 0, refused = 0;
    for (int i = 0; i < 4000; ++i) {
        sec_line_t s;
        // Half the years fall in 1990 to 2049 and half in 0 to 9999, so short years padded with
        // zeros are covered too.
        s.year = static_cast<int>(rng() % 2 == 0 ? 1990 + rng() % 60 : rng() % 10000);
        s.month = rng() % 13;
        s.day = rng() % 32;
        s.hour = rng() % 24;
        s.minute = rng() % 60;
        s.second = rng() % 61;
        // The remainder is taken before the shift: 999 shifted by 9 leaves 1. One, two and three
        // digits all occur.
        s.msec = rng() % 1000 >> (rng() % 10);
        s.flags = rng() % 256;
        for (int32_t &v : s.values)
            v = static_cast<int32_t>(rng()) >> static_cast<int>(rng() % 32);
        const std::string base = printf_layout(s);
        // The parser takes a line without its LF, while printf_layout adds one, so it is cut off
        // here and put back for the comparisons.
        const std::string line = base.substr(0, base.size() - 1);
        sec_line_t r;
        ASSERT_EQ(sec_line_parse(line, &r), nullptr) << line;
        // Texts are compared instead of fields: if the parser mixed up two fields, the line
        // printed from them would differ wherever their values do.
        ASSERT_EQ(printf_layout(r), base);
        for (int k = 0; k < 8; ++k) {
            std::string m = line;
            const size_t at = rng() % m.size();
            const char c = alphabet[rng() % alphabet.size()];
            // One edit replaces, removes or inserts a character. A replacement may hit the same
            // character and leave the line as it was, which is then rightly accepted.
            switch (rng() % 3) {
            case 0:
                m[at] = c;
                break;
            case 1:
                m.erase(at, 1);
                break;
            default:
                m.insert(at, 1, c);
            }
            sec_line_t t;
            // Acceptance is no failure in itself: turning 12:00:00 into 12:07:00 gives another
            // good line. What must hold is that the fields read from it print exactly the edited
            // text.
            if (sec_line_parse(m, &t) == nullptr) {
                ++accepted;
                ASSERT_EQ(printf_layout(t), m + "\n");
            } else {
                ++refused;
            }
        }
    }
    // Both sides were exercised.
    EXPECT_GT(accepted, 1000u);
    // Without a good number of lines on each side, out of 32000 edits, the loop could pass while
    // having tested next to nothing.
    EXPECT_GT(refused, 1000u);
}

// Good lines and faults go into separate sets of parallel vectors, so index i of good, offsets and
// seconds describes one line, as does index i of bad, bad_offsets and reasons.
struct seen_t final : public sec_visitor_t {
    bool sec_line(uint64_t line_no, uint64_t offset, const sec_line_t &l) override
    {
        good.push_back(line_no);
        offsets.push_back(offset);
        seconds.push_back(l.second);
        return true;
    }
    void sec_fault(uint64_t line_no, uint64_t offset, const char *why) override
    {
        bad.push_back(line_no);
        bad_offsets.push_back(offset);
        // The text is copied into a string, so the reasons can be read after the walk has ended.
        reasons.emplace_back(why);
    }
    std::vector<uint64_t> good, offsets, bad, bad_offsets;
    std::vector<unsigned> seconds;
    std::vector<std::string> reasons;
};

seen_t walk(const std::string &text, size_t step = 0)
{
    data_mem_source_t src({reinterpret_cast<const uint8_t *>(text.data()), text.size()}, step);
    seen_t s;
    // EXPECT is used because googletest's ASSERT macros need a function that returns void, and
    // this one returns what was seen.
    EXPECT_EQ(sec_walk(src, s), 0);
    return s;
}

TEST(SecRead, WalkNumbersLinesAndReportsDamage)
{
    const fx::stamp_t t0;
    // Second 2 is left out on purpose: it belongs to the damaged line, so the seconds 0, 1, 3 show
    // which lines came through.
    const std::string l1 = fx::sec_line(t0), l2 = fx::sec_line(t0.plus(1)),
                      l4 = fx::sec_line(t0.plus(3));
    const std::string junk = "2024/05/01 12:00:02,  5,07,    +12\n";
    // The text has eight lines: two good, one with a single value, one good, 5000 x's, two NULs,
    // one good and a piece without LF. The length 3 is given explicitly because a C string would
    // end at the first NUL.
    const std::string text = l1 + l2 + junk + l4 + std::string(5000, 'x') + "\n" +
                             std::string("\0\0\n", 3) + l1 + l2.substr(0, 30);
    // Small steps split lines between reads, yet numbers, offsets and reasons must not depend on
    // where the reads fall.
    for (size_t step : {size_t{0}, size_t{1}, size_t{7}}) {
        SCOPED_TRACE(step);
        const seen_t s = walk(text, step);
        EXPECT_EQ(s.good, (std::vector<uint64_t>{1, 2, 4, 7}));
        EXPECT_EQ(s.seconds, (std::vector<unsigned>{0, 1, 3, 0}));
        // Offsets count bytes from the start of the text to the start of a line. Index 2 is the
        // third good line, number 4, so the damaged line before it has to be counted in.
        EXPECT_EQ(s.offsets[2], l1.size() + l2.size() + junk.size());
        EXPECT_EQ(s.bad, (std::vector<uint64_t>{3, 5, 6, 8}));
        EXPECT_EQ(s.bad_offsets[0], l1.size() + l2.size());
        ASSERT_EQ(s.reasons.size(), 4u);
        EXPECT_EQ(s.reasons[1], "line too long");
        EXPECT_EQ(s.reasons[3], "last line cut short (no end of line)");
    }
    // Empty input has no line at all, so it must not be reported as a last line without an end.
    EXPECT_TRUE(walk("").good.empty());
    EXPECT_TRUE(walk("").bad.empty());
}

} // namespace
