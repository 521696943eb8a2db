// Sec lines: the recorder's exact layout read back, damaged lines reported
// with their line numbers.

#include "fixture.h"
#include "sec_read.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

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
    ASSERT_EQ(sec_line_format(s, buf), 78u);
    EXPECT_EQ(std::string(buf), line + "\n");
}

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
    EXPECT_EQ(sec_walk(src, s), 0);
    return s;
}

TEST(SecRead, WalkNumbersLinesAndReportsDamage)
{
    const fx::stamp_t t0;
    const std::string l1 = fx::sec_line(t0), l2 = fx::sec_line(t0.plus(1)),
                      l4 = fx::sec_line(t0.plus(3));
    const std::string junk = "2024/05/01 12:00:02,  5,07,    +12\n";
    const std::string text = l1 + l2 + junk + l4 + std::string(5000, 'x') + "\n" +
                             std::string("\0\0\n", 3) + l1 + l2.substr(0, 30);
    for (size_t step : {size_t{0}, size_t{1}, size_t{7}}) {
        SCOPED_TRACE(step);
        const seen_t s = walk(text, step);
        EXPECT_EQ(s.good, (std::vector<uint64_t>{1, 2, 4, 7}));
        EXPECT_EQ(s.seconds, (std::vector<unsigned>{0, 1, 3, 0}));
        EXPECT_EQ(s.offsets[2], l1.size() + l2.size() + junk.size());
        EXPECT_EQ(s.bad, (std::vector<uint64_t>{3, 5, 6, 8}));
        EXPECT_EQ(s.bad_offsets[0], l1.size() + l2.size());
        ASSERT_EQ(s.reasons.size(), 4u);
        EXPECT_EQ(s.reasons[1], "line too long");
        EXPECT_EQ(s.reasons[3], "last line cut short (no end of line)");
    }
    EXPECT_TRUE(walk("").good.empty());
    EXPECT_TRUE(walk("").bad.empty());
}

} // namespace
