// Data files: the sec line and the high record, file names and month
// directories, appending, and what a failed write or close leaves behind.
#include "ad_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "rec_sandbox.h"

namespace
{

using rec_sandbox::logged;

// The record of 2024-05-01 12:00:00 that the formats are shown with.
ad_data_t reference_record()
{
    ad_data_t rec{};
    rec.year = 2024;
    rec.month = 5;
    rec.day = 1;
    rec.hour = 12;
    rec.minute = 0;
    rec.second = 0;
    rec.msec = 5;
    rec.flags = 0x07;
    rec.freq = 50;
    const std::int32_t sec[AD_CHNUM] = {12, -345, 0, 1234567, -8388608, 8388607};
    std::memcpy(rec.sec_data, sec, sizeof sec);
    rec.tm.tm_year = 124;
    rec.tm.tm_mon = 4;
    rec.tm.tm_mday = 1;
    rec.tm.tm_hour = 12;
    return rec;
}

std::string sec_line(const ad_data_t &rec)
{
    // One byte beyond the largest line must stay untouched.
    std::array<char, SEC_LINE_MAX + 1> buf;
    buf.fill('#');
    EXPECT_EQ(sec_make_rec_data(&rec, buf.data()), 0);
    EXPECT_EQ(buf[SEC_LINE_MAX], '#');
    return std::string(buf.data());
}

std::vector<unsigned char> high_record(const ad_data_t &rec)
{
    std::array<unsigned char, HIGH_REC_MAX + 16> buf;
    buf.fill(0xA5);
    EXPECT_EQ(high_make_rec_data(&rec, buf.data()), 0);
    const auto len = static_cast<std::size_t>(14 + 18 * rec.freq);
    for (std::size_t i = len; i < buf.size(); ++i)
        EXPECT_EQ(buf[i], 0xA5) << "byte " << i << " beyond the record was written";
    return std::vector<unsigned char>(buf.begin(), buf.begin() + static_cast<long>(len));
}

// Golden lines: the record as changed by each case, and the exact line.
TEST(SecLine, GoldenLines)
{
    struct Case {
        const char *what;
        std::function<void(ad_data_t &)> change;
        const char *line;
    };
    const Case cases[] = {
        {"reference record", [](ad_data_t &) {},
         "2024/05/01 12:00:00,  5,07,    +12,   -345,     +0,+1234567,-8388608,+8388607\n"},
        {"msec wider than its minimum of 3", [](ad_data_t &r) { r.msec = 1234; },
         "2024/05/01 12:00:00,1234,07,    +12,   -345,     +0,+1234567,-8388608,+8388607\n"},
        {"negative msec as unsigned 32 bits", [](ad_data_t &r) { r.msec = 0xFFFFFFFFu; },
         "2024/05/01 12:00:00,4294967295,07,    +12,   -345,     +0,+1234567,-8388608,+8388607\n"},
        {"flags in upper-case hex, time fields padded",
         [](ad_data_t &r) {
             r.flags = 0xAB;
             r.msec = 999;
             r.hour = 3;
             r.minute = 4;
             r.second = 9;
             r.month = 12;
             r.day = 31;
         },
         "2024/12/31 03:04:09,999,AB,    +12,   -345,     +0,+1234567,-8388608,+8388607\n"},
        {"small year padded to 4 digits, zero flags",
         [](ad_data_t &r) {
             r.year = 999;
             r.flags = 0;
             r.msec = 0;
         },
         "0999/05/01 12:00:00,  0,00,    +12,   -345,     +0,+1234567,-8388608,+8388607\n"},
        {"widest fields: 113 characters fill the buffer",
         [](ad_data_t &r) {
             r.year = -32768;
             r.month = r.day = r.hour = r.minute = r.second = 255;
             r.msec = 0xFFFFFFFFu;
             r.flags = 0xFF;
             for (int c = 0; c < AD_CHNUM; ++c)
                 r.sec_data[c] = c % 2 == 0 ? INT32_MIN : INT32_MAX;
         },
         "-32768/255/255 255:255:255,4294967295,FF,-2147483648,+2147483647,-2147483648,"
         "+2147483647,-2147483648,+2147483647\n"},
    };
    for (const auto &c : cases) {
        ad_data_t rec = reference_record();
        c.change(rec);
        EXPECT_EQ(sec_line(rec), c.line) << c.what;
    }
    EXPECT_EQ(std::strlen(cases[0].line), 78u);
    EXPECT_EQ(std::strlen(cases[5].line), static_cast<std::size_t>(SEC_LINE_MAX - 1));
}

// Random records over the full range of every field against the line that
// the format "%04d/%02d/%02d %02d:%02d:%02d,%3lu,%02X" and six ",%+7ld"
// give, cut to the buffer as a formatted print into it cuts it. Values near
// the widths where padding ends are drawn often.
TEST(SecLine, RandomRecordsAsTheFormatPrintsThem)
{
    const unsigned seed = std::random_device{}();
    std::mt19937 gen(seed);
    auto pick = [&gen](std::initializer_list<std::int64_t> edges, std::int64_t lo,
                       std::int64_t hi) {
        std::uniform_int_distribution<int> how(0, 3);
        std::uniform_int_distribution<std::size_t> which(0, edges.size() - 1);
        std::uniform_int_distribution<std::int64_t> any(lo, hi);
        std::uniform_int_distribution<int> near(-2, 2);
        switch (how(gen)) {
        case 0:
            return std::clamp(edges.begin()[which(gen)] + near(gen), lo, hi);
        case 1: { // a few digits: where the padding shows
            std::uniform_int_distribution<int> digits(0, 7);
            std::int64_t limit = 1;
            for (int d = digits(gen); d > 0; --d)
                limit *= 10;
            return std::clamp(std::uniform_int_distribution<std::int64_t>(-limit, limit)(gen), lo,
                              hi);
        }
        default:
            return any(gen);
        }
    };
    const std::initializer_list<std::int64_t> i32_edges = {
        INT32_MIN, -1000000, -999999, -100000, -1000, -999, -100, -10,    -1,      0,        1,
        9,         10,       99,      100,     999,   1000, 9999, 999999, 1000000, INT32_MAX};
    for (int round = 0; round < 20000; ++round) {
        ad_data_t rec = reference_record();
        // Mostly a year a frame can carry, sometimes any.
        rec.year = static_cast<std::int32_t>(round % 4 == 0 ? pick(i32_edges, INT32_MIN, INT32_MAX)
                                                            : pick(i32_edges, -32768, 32767));
        rec.month = static_cast<std::uint8_t>(pick({0, 9, 10, 99, 100, 255}, 0, 255));
        rec.day = static_cast<std::uint8_t>(pick({0, 9, 10, 99, 100, 255}, 0, 255));
        rec.hour = static_cast<std::uint8_t>(pick({0, 9, 10, 99, 100, 255}, 0, 255));
        rec.minute = static_cast<std::uint8_t>(pick({0, 9, 10, 99, 100, 255}, 0, 255));
        rec.second = static_cast<std::uint8_t>(pick({0, 9, 10, 99, 100, 255}, 0, 255));
        rec.msec = static_cast<std::uint32_t>(
            pick({0, 9, 10, 99, 100, 999, 1000, UINT32_MAX}, 0, UINT32_MAX));
        rec.flags = static_cast<std::uint8_t>(pick({0, 15, 16, 255}, 0, 255));
        for (auto &v : rec.sec_data)
            v = static_cast<std::int32_t>(pick(i32_edges, INT32_MIN, INT32_MAX));

        char want[SEC_LINE_MAX];
        std::snprintf(want, sizeof want,
                      "%04d/%02d/%02d %02d:%02d:%02d,%3lu,%02X"
                      ",%+7ld,%+7ld,%+7ld,%+7ld,%+7ld,%+7ld\n",
                      static_cast<int>(rec.year), rec.month, rec.day, rec.hour, rec.minute,
                      rec.second, static_cast<unsigned long>(rec.msec),
                      static_cast<unsigned>(rec.flags), static_cast<long>(rec.sec_data[0]),
                      static_cast<long>(rec.sec_data[1]), static_cast<long>(rec.sec_data[2]),
                      static_cast<long>(rec.sec_data[3]), static_cast<long>(rec.sec_data[4]),
                      static_cast<long>(rec.sec_data[5]));
        ASSERT_EQ(sec_line(rec), std::string(want)) << "seed " << seed << " round " << round;
    }
}

TEST(HighRecord, ReferenceRecordAtFreq50)
{
    ad_data_t rec = reference_record();
    rec.high_data[0][0] = -1;
    rec.high_data[0][1] = 0x123456;
    rec.high_data[2][10] = 8388607;
    rec.high_data[5][49] = -8388608;
    const auto bytes = high_record(rec);
    ASSERT_EQ(bytes.size(), 914u);
    const std::vector<unsigned char> head = {0xE8, 0x07, 0x05, 0x01, 0x0C, 0x00, 0x00,
                                             0x05, 0x00, 0x00, 0x00, 0x07, 0x32, 0x00};
    EXPECT_EQ(std::vector<unsigned char>(bytes.begin(), bytes.begin() + 14), head);
    auto at = [&](std::size_t off) {
        return std::vector<unsigned char>(bytes.begin() + static_cast<long>(off),
                                          bytes.begin() + static_cast<long>(off) + 3);
    };
    EXPECT_EQ(at(14), (std::vector<unsigned char>{0xFF, 0xFF, 0xFF}));  // [0][0] = -1
    EXPECT_EQ(at(17), (std::vector<unsigned char>{0x56, 0x34, 0x12}));  // [0][1] = 0x123456
    EXPECT_EQ(at(20), (std::vector<unsigned char>{0x00, 0x00, 0x00}));  // [0][2] = 0
    EXPECT_EQ(at(344), (std::vector<unsigned char>{0xFF, 0xFF, 0x7F})); // [2][10]
    EXPECT_EQ(at(911), (std::vector<unsigned char>{0x00, 0x00, 0x80})); // [5][49], the last
}

// Golden record at freq 1: the head and the first entry of each row only.
TEST(HighRecord, GoldenRecordAtFreq1)
{
    ad_data_t rec = reference_record();
    rec.msec = 1234;
    rec.freq = 1;
    const std::int32_t first[AD_CHNUM] = {1, -2, 0x010203, -8388608, 8388607, 42};
    for (int c = 0; c < AD_CHNUM; ++c) {
        rec.high_data[c][0] = first[c];
        rec.high_data[c][1] = 0x555555; // beyond freq: never written
    }
    const std::vector<unsigned char> expected = {0xE8, 0x07, 0x05, 0x01, 0x0C, 0x00, 0x00, 0xD2,
                                                 0x04, 0x00, 0x00, 0x07, 0x01, 0x00, 0x01, 0x00,
                                                 0x00, 0xFE, 0xFF, 0xFF, 0x03, 0x02, 0x01, 0x00,
                                                 0x00, 0x80, 0xFF, 0xFF, 0x7F, 0x2A, 0x00, 0x00};
    EXPECT_EQ(high_record(rec), expected);
}

// A freq below AD_SAMPLE: rows follow each other at freq entries, not 50.
TEST(HighRecord, RowsPackedAtFreq)
{
    ad_data_t rec = reference_record();
    rec.freq = 7;
    rec.year = -1;
    rec.msec = 0xFFFFFFFFu;
    for (int c = 0; c < AD_CHNUM; ++c)
        for (int j = 0; j < AD_SAMPLE; ++j)
            rec.high_data[c][j] = c * 1000 + j - 2500;
    const auto bytes = high_record(rec);
    ASSERT_EQ(bytes.size(), 14u + 18u * 7u);
    EXPECT_EQ(bytes[0], 0xFF); // year -1, low 16 bits
    EXPECT_EQ(bytes[1], 0xFF);
    EXPECT_EQ(bytes[7], 0xFF); // msec 0xFFFFFFFF
    EXPECT_EQ(bytes[10], 0xFF);
    EXPECT_EQ(bytes[12], 7);
    EXPECT_EQ(bytes[13], 0);
    for (int c = 0; c < AD_CHNUM; ++c)
        for (int j = 0; j < 7; ++j) {
            const std::size_t off = 14 + 3 * static_cast<std::size_t>(7 * c + j);
            const auto v = static_cast<std::uint32_t>(c * 1000 + j - 2500);
            EXPECT_EQ(bytes[off], v & 0xFF) << c << "," << j;
            EXPECT_EQ(bytes[off + 1], (v >> 8) & 0xFF) << c << "," << j;
            EXPECT_EQ(bytes[off + 2], (v >> 16) & 0xFF) << c << "," << j;
        }
}

// Random records of every freq with any 32-bit samples against the record
// put together byte by byte: the head, then the low 24 bits of each sample.
TEST(HighRecord, RandomRecordsAsWrittenByteByByte)
{
    const unsigned seed = std::random_device{}();
    std::mt19937 gen(seed);
    std::uniform_int_distribution<std::uint32_t> any;
    for (int round = 0; round < 2000; ++round) {
        ad_data_t rec = reference_record();
        rec.freq = 1 + round % AD_SAMPLE;
        rec.year = static_cast<std::int32_t>(any(gen));
        rec.month = static_cast<std::uint8_t>(any(gen));
        rec.second = static_cast<std::uint8_t>(any(gen));
        rec.msec = any(gen);
        rec.flags = static_cast<std::uint8_t>(any(gen));
        for (auto &row : rec.high_data)
            for (auto &v : row)
                v = static_cast<std::int32_t>(any(gen));
        std::vector<unsigned char> want;
        auto le = [&want](std::uint32_t v, int n) {
            for (int i = 0; i < n; ++i)
                want.push_back(static_cast<unsigned char>(v >> (8 * i)));
        };
        le(static_cast<std::uint32_t>(rec.year), 2);
        for (const std::uint8_t b : {rec.month, rec.day, rec.hour, rec.minute, rec.second})
            want.push_back(b);
        le(rec.msec, 4);
        want.push_back(rec.flags);
        le(static_cast<std::uint32_t>(rec.freq), 2);
        for (int c = 0; c < AD_CHNUM; ++c)
            for (int j = 0; j < rec.freq; ++j)
                le(static_cast<std::uint32_t>(rec.high_data[c][j]), 3);
        ASSERT_EQ(high_record(rec), want) << "seed " << seed << " freq " << rec.freq;
    }
}

TEST(DataFile, NullStreams)
{
    logged.clear();
    const char line[] = "x\n";
    EXPECT_EQ(sec_file_out(nullptr, line, 2), 1);
    EXPECT_EQ(high_file_out(nullptr, line, 2), 1);
    EXPECT_EQ(sec_file_close(nullptr), 1);
    EXPECT_EQ(high_file_close(nullptr), 1);
    EXPECT_TRUE(logged.empty());
}

// The file operations run against the daemon's own data root, which is a
// fresh tmpfs in this process's private mount namespace.
class DataFileTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        std::string why;
        if (!rec_sandbox::enter(why))
            GTEST_SKIP() << "needs a private mount namespace: " << why;
        ASSERT_TRUE(rec_sandbox::data_root_reset());
        logged.clear();
    }
    void TearDown() override
    {
        if (rec_sandbox::entered)
            rec_sandbox::data_root_reset();
    }

    static void make_dir(const std::string &rel)
    {
        std::filesystem::create_directories(rec_sandbox::data_path(rel));
    }

    static double seconds_since(std::chrono::steady_clock::time_point t0)
    {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
};

// Names come from the record's tm; a new month (and year) directory is made
// and waited for; the line and record land in the file whole.
TEST_F(DataFileTest, NamesAndMonthDirectories)
{
    using rec_sandbox::record_at;
    using rec_sandbox::utc;
    struct Case {
        time_t t;
        const char *sec;
        const char *high;
        bool dir_new;
    };
    const Case cases[] = {
        {utc(2024, 5, 31, 23, 59, 59), "2024/05/20240531.sec", "2024/05/2024053123.high", true},
        {utc(2024, 6, 1, 0, 0, 0), "2024/06/20240601.sec", "2024/06/2024060100.high", true},
        {utc(2024, 6, 1, 9, 30, 0), "2024/06/20240601.sec", "2024/06/2024060109.high", false},
        {utc(2025, 1, 2, 3, 4, 5), "2025/01/20250102.sec", "2025/01/2025010203.high", true},
    };
    for (const auto &c : cases) {
        const ad_data_t rec = record_at(c.t);
        const auto t0 = std::chrono::steady_clock::now();
        FILE *fp = nullptr;
        ASSERT_EQ(sec_file_open(&fp, &rec), 0) << c.sec;
        ASSERT_NE(fp, nullptr);
        if (c.dir_new) {
            EXPECT_GE(seconds_since(t0), 2.9) << "the new directory is given 3 seconds";
        }
        char line[SEC_LINE_MAX];
        sec_make_rec_data(&rec, line);
        const int len = static_cast<int>(std::strlen(line));
        EXPECT_EQ(sec_file_out(fp, line, len), 0);
        EXPECT_EQ(sec_file_close(fp), 0);

        const auto t1 = std::chrono::steady_clock::now();
        ASSERT_EQ(high_file_open(&fp, &rec), 0) << c.high;
        EXPECT_LT(seconds_since(t1), 2.5) << "the directory exists: no wait";
        unsigned char bytes[HIGH_REC_MAX];
        high_make_rec_data(&rec, bytes);
        EXPECT_EQ(high_file_out(fp, bytes, 914), 0);
        EXPECT_EQ(high_file_close(fp), 0);

        EXPECT_EQ(rec_sandbox::read_file(c.high),
                  std::string(reinterpret_cast<char *>(bytes), 914));
        EXPECT_NE(rec_sandbox::read_file(c.sec).find(line), std::string::npos) << c.sec;
        struct stat sb;
        ASSERT_EQ(stat(rec_sandbox::data_path(std::string(c.sec).substr(0, 7)).c_str(), &sb), 0);
        EXPECT_EQ(sb.st_mode & 07777, 0755u) << "month directory of " << c.sec;
    }
    EXPECT_EQ(rec_sandbox::data_files(),
              (std::vector<std::string>{"2024/05/20240531.sec", "2024/05/2024053123.high",
                                        "2024/06/20240601.sec", "2024/06/2024060100.high",
                                        "2024/06/2024060109.high", "2025/01/20250102.sec",
                                        "2025/01/2025010203.high"}));
    EXPECT_TRUE(logged.empty());
}

TEST_F(DataFileTest, OpenAppendsToExistingFiles)
{
    const ad_data_t rec = reference_record();
    make_dir("2024/05");
    ASSERT_TRUE(rec_sandbox::write_text(rec_sandbox::data_path("2024/05/20240501.sec").c_str(),
                                        "kept line\n"));
    // A whole record of another freq, so that the open finds no torn tail.
    ad_data_t old_rec = reference_record();
    old_rec.freq = 1;
    unsigned char old_bytes[HIGH_REC_MAX];
    high_make_rec_data(&old_rec, old_bytes);
    const std::string old_high(reinterpret_cast<char *>(old_bytes), 14 + 18);
    ASSERT_TRUE(rec_sandbox::write_text(rec_sandbox::data_path("2024/05/2024050112.high").c_str(),
                                        old_high));
    char line[SEC_LINE_MAX];
    sec_make_rec_data(&rec, line);
    unsigned char bytes[HIGH_REC_MAX];
    high_make_rec_data(&rec, bytes);
    for (int batch = 0; batch < 2; ++batch) {
        FILE *fp = nullptr;
        ASSERT_EQ(sec_file_open(&fp, &rec), 0);
        EXPECT_EQ(sec_file_out(fp, line, static_cast<int>(std::strlen(line))), 0);
        EXPECT_EQ(sec_file_close(fp), 0);
        ASSERT_EQ(high_file_open(&fp, &rec), 0);
        EXPECT_EQ(high_file_out(fp, bytes, 914), 0);
        EXPECT_EQ(high_file_close(fp), 0);
    }
    EXPECT_EQ(rec_sandbox::read_file("2024/05/20240501.sec"),
              std::string("kept line\n") + line + line);
    const std::string rec_bytes(reinterpret_cast<char *>(bytes), 914);
    EXPECT_EQ(rec_sandbox::read_file("2024/05/2024050112.high"), old_high + rec_bytes + rec_bytes);
}

// A file found at the first open of a run may end torn by a power cut: the
// open cuts it back to its last whole line or record before anything is
// appended, walking a high file by each record's own freq, and says so.
TEST_F(DataFileTest, FirstOpenCutsATornTail)
{
    // The record of case d: the reference record on day d. Each case has a
    // file of its own: only a run's first open of a file looks at its tail.
    auto rec_of_day = [](int d) {
        ad_data_t rec = reference_record();
        rec.day = static_cast<std::uint8_t>(d);
        rec.tm.tm_mday = d;
        return rec;
    };
    // n whole records of day d's hour at freq f, numbered from k0.
    auto high_recs = [&](int d, int n, int freq, int k0) {
        std::string out;
        for (int k = k0; k < k0 + n; ++k) {
            ad_data_t rec = rec_of_day(d);
            rec.freq = freq;
            rec.minute = static_cast<std::uint8_t>(k);
            for (int c = 0; c < AD_CHNUM; ++c)
                for (int j = 0; j < freq; ++j)
                    rec.high_data[c][j] = k * 1000 + c * 100 + j - 4000;
            unsigned char buf[HIGH_REC_MAX];
            high_make_rec_data(&rec, buf);
            out.append(reinterpret_cast<char *>(buf), static_cast<std::size_t>(14 + 18 * freq));
        }
        return out;
    };
    auto lines = [](int n) {
        std::string out;
        for (int k = 0; k < n; ++k)
            out += "2024/05/01 12:00:" + std::to_string(10 + k) +
                   ",  0,07,     +1,     +2,     +3,     +4,     +5,     +6\n";
        return out;
    };
    struct Case {
        const char *what;
        bool sec;
        std::function<std::string(int)> whole; // what stays, for day d
        std::function<std::string(int)> tail;  // what is cut
    };
    auto none = [](int) { return std::string(); };
    // The start of the record a run at freq 50 was writing when it was torn.
    auto torn50 = [&](std::size_t n) {
        return [&, n](int d) { return high_recs(d, 1, 50, 40).substr(0, n); };
    };
    const Case cases[] = {
        {"whole sec file", true, [&](int) { return lines(3); }, none},
        {"sec torn after 1 byte", true, [&](int) { return lines(3); },
         [&](int) { return lines(1).substr(0, 1); }},
        {"sec torn after 40 bytes", true, [&](int) { return lines(3); },
         [&](int) { return lines(1).substr(0, 40); }},
        {"sec line without its newline", true, [&](int) { return lines(2); },
         [&](int) { return lines(1).substr(0, lines(1).size() - 1); }},
        {"sec without one whole line is emptied", true, none,
         [&](int) { return lines(1).substr(0, 50); }},
        {"whole high file of two rates", false,
         [&](int d) { return high_recs(d, 3, 10, 0) + high_recs(d, 2, 50, 3); }, none},
        {"freq 10, then 1 byte of a record", false, [&](int d) { return high_recs(d, 3, 10, 0); },
         torn50(1)},
        {"freq 10, then 13 bytes", false, [&](int d) { return high_recs(d, 3, 10, 0); },
         torn50(13)},
        {"freq 10, then a head alone", false, [&](int d) { return high_recs(d, 3, 10, 0); },
         torn50(14)},
        {"freq 10, then 406 bytes", false, [&](int d) { return high_recs(d, 3, 10, 0); },
         torn50(406)},
        {"freq 1, then all but 1 byte", false, [&](int d) { return high_recs(d, 5, 1, 0); },
         torn50(913)},
        {"zeros after the last record", false, [&](int d) { return high_recs(d, 2, 50, 0); },
         [](int) { return std::string(4096, '\0'); }},
        {"a head of another hour", false, [&](int d) { return high_recs(d, 2, 7, 0); },
         [&](int d) {
             ad_data_t rec = rec_of_day(d);
             rec.hour = 13;
             unsigned char buf[HIGH_REC_MAX];
             high_make_rec_data(&rec, buf);
             return std::string(reinterpret_cast<char *>(buf), 914);
         }},
        {"high without one whole record is emptied", false, none, torn50(500)},
        // An older run appended after a torn record: the walk finds the
        // records after it again, and only a torn end is cut.
        {"a torn record inside, whole records after it", false,
         [&](int d) {
             return high_recs(d, 2, 50, 0) + high_recs(d, 1, 50, 2).substr(0, 406) +
                    high_recs(d, 3, 50, 3);
         },
         none},
        {"a torn record inside and a torn end", false,
         [&](int d) {
             return high_recs(d, 2, 10, 0) + high_recs(d, 1, 10, 2).substr(0, 50) +
                    high_recs(d, 3, 50, 3);
         },
         torn50(600)},
        {"a torn head inside, a freq 1 record at the end", false,
         [&](int d) { return high_recs(d, 1, 50, 0) + torn50(9)(d) + high_recs(d, 1, 1, 1); },
         none},
    };
    int day = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ++day;
        const ad_data_t rec = rec_of_day(day);
        const std::string whole = c.whole(day);
        const std::string tail = c.tail(day);
        make_dir("2024/05");
        char rel[64];
        if (c.sec)
            std::snprintf(rel, sizeof rel, "2024/05/202405%02d.sec", day);
        else
            std::snprintf(rel, sizeof rel, "2024/05/202405%02d12.high", day);
        const std::string path = rec_sandbox::data_path(rel);
        ASSERT_TRUE(rec_sandbox::write_text(path.c_str(), whole + tail));
        logged.clear();

        FILE *fp = nullptr;
        ASSERT_EQ(c.sec ? sec_file_open(&fp, &rec) : high_file_open(&fp, &rec), 0);
        EXPECT_EQ(c.sec ? sec_file_close(fp) : high_file_close(fp), 0);

        const std::string now = rec_sandbox::read_file(rel);
        EXPECT_TRUE(now == whole) << now.size() << " bytes left of " << whole.size() << "+"
                                  << tail.size();
        std::vector<rec_sandbox::log_line_t> want;
        if (!tail.empty())
            want.push_back(
                {LOG_ERR, std::string(c.sec ? "sec_file_open(): " : "high_file_open(): ") + path +
                              " ended in an incomplete " + (c.sec ? "line" : "record") + ": " +
                              std::to_string(tail.size()) + " bytes cut"});
        EXPECT_EQ(logged, want);
    }
}

// At start-up only the last written sec and high file are looked at,
// whatever their date: torn, they are cut back and logged as a first open
// does; every other file stays as it is, torn or not.
TEST_F(DataFileTest, StartUpChecksOnlyTheNewestFiles)
{
    using rec_sandbox::record_at;
    using rec_sandbox::utc;
    auto sec_of = [](time_t t, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) {
            char line[SEC_LINE_MAX];
            const ad_data_t rec = record_at(t + i);
            sec_make_rec_data(&rec, line);
            out += line;
        }
        return out;
    };
    auto high_of = [](time_t t, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) {
            unsigned char buf[HIGH_REC_MAX];
            const ad_data_t rec = record_at(t + i);
            high_make_rec_data(&rec, buf);
            out.append(reinterpret_cast<char *>(buf), 914);
        }
        return out;
    };
    struct file_t {
        const char *rel;
        time_t t; // its first record
        int torn; // bytes of a further line or record; 0: whole
        int age;  // seconds since it was last written
    };
    struct Case {
        const char *what;
        std::vector<file_t> files;
        // Month directories last changed this many seconds ago, by default
        // when their files were made.
        std::vector<std::pair<const char *, int>> dir_ages;
        std::vector<const char *> cut; // the files cut, in the order logged
    };
    const time_t d1 = utc(2024, 5, 1, 12, 0, 0);
    const time_t d2 = utc(2024, 5, 2, 9, 0, 0);
    const time_t jun = utc(2024, 6, 3, 23, 0, 0);
    const time_t old = utc(2021, 1, 10, 5, 0, 0);
    const time_t future = utc(2040, 5, 3, 7, 0, 0);
    const Case cases[] = {
        {"empty data root", {}, {}, {}},
        {"newest sec torn in another day, the older one too",
         {{"2024/05/20240501.sec", d1, 20, 90000}, {"2024/05/20240502.sec", d2, 30, 60}},
         {},
         {"2024/05/20240502.sec"}},
        {"newest high torn in another hour, an older torn one stays",
         {{"2024/05/2024050112.high", d1, 100, 7200}, {"2024/05/2024050209.high", d2, 440, 30}},
         {},
         {"2024/05/2024050209.high"}},
        {"both torn in the newest month",
         {{"2024/05/20240502.sec", d2, 10, 3000000},
          {"2024/05/2024050209.high", d2, 13, 3000000},
          {"2024/06/20240603.sec", jun, 70, 20},
          {"2024/06/2024060323.high", jun, 913, 10}},
         {},
         {"2024/06/20240603.sec", "2024/06/2024060323.high"}},
        {"whole newest files",
         {{"2024/05/20240502.sec", d2, 0, 60}, {"2024/05/2024050209.high", d2, 0, 5}},
         {},
         {}},
        {"only files years old",
         {{"2021/01/20210110.sec", old, 5, 90000000},
          {"2021/01/2021011005.high", old, 1, 90000000}},
         {},
         {"2021/01/20210110.sec", "2021/01/2021011005.high"}},
        // A record dated years ahead made its files first; the files last
        // written are those of today, in a month directory changed earlier.
        {"a future name written before today's files",
         {{"2040/05/20400503.sec", future, 0, 600},
          {"2040/05/2040050307.high", future, 3, 600},
          {"2024/05/20240502.sec", d2, 44, 50},
          {"2024/05/2024050209.high", d2, 500, 40}},
         {{"2024/05", 7200}, {"2040/05", 600}},
         {"2024/05/20240502.sec", "2024/05/2024050209.high"}},
        {"a future name written last",
         {{"2024/05/20240502.sec", d2, 44, 500}, {"2040/05/20400503.sec", future, 8, 20}},
         {},
         {"2040/05/20400503.sec"}},
    };
    const time_t now = std::time(nullptr);
    auto set_age = [now](const std::string &path, int age) {
        const timespec ts[2] = {{now - age, 0}, {now - age, 0}};
        return utimensat(AT_FDCWD, path.c_str(), ts, 0) == 0;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(rec_sandbox::data_root_reset());
        std::map<std::string, std::string> whole, written;
        for (const file_t &f : c.files) {
            const std::string rel = f.rel;
            const bool sec = rel.ends_with(".sec");
            const std::string body = sec ? sec_of(f.t, 3) : high_of(f.t, 3);
            const std::string more = sec ? sec_of(f.t + 3, 1) : high_of(f.t + 3, 1);
            whole[rel] = body;
            written[rel] = body + more.substr(0, static_cast<std::size_t>(f.torn));
            make_dir(rel.substr(0, 7));
            const std::string path = rec_sandbox::data_path(rel);
            ASSERT_TRUE(rec_sandbox::write_text(path.c_str(), written[rel]));
            ASSERT_TRUE(set_age(path, f.age));
        }
        for (const auto &[rel, age] : c.dir_ages)
            ASSERT_TRUE(set_age(rec_sandbox::data_path(rel), age));
        logged.clear();

        ad_file_newest_check();

        std::vector<rec_sandbox::log_line_t> want;
        for (const char *rel : c.cut) {
            const bool sec = std::string(rel).ends_with(".sec");
            want.push_back({LOG_ERR, std::string(sec ? "sec_file_open(): " : "high_file_open(): ") +
                                         rec_sandbox::data_path(rel) + " ended in an incomplete " +
                                         (sec ? "line" : "record") + ": " +
                                         std::to_string(written[rel].size() - whole[rel].size()) +
                                         " bytes cut"});
        }
        EXPECT_EQ(logged, want);
        for (const auto &[rel, bytes] : written) {
            const std::string &name = rel;
            const bool cut = std::find_if(c.cut.begin(), c.cut.end(),
                                          [&](const char *r) { return name == r; }) != c.cut.end();
            EXPECT_TRUE(rec_sandbox::read_file(rel) == (cut ? whole[rel] : bytes))
                << rel << (cut ? " is not cut back" : " was touched");
        }
    }
}

// A file the start-up has checked is as one this run opened before: its
// first open appends at once, and what is appended stays.
TEST_F(DataFileTest, FileCheckedAtStartUpIsNotCheckedAgain)
{
    make_dir("2024/05");
    const ad_data_t rec = reference_record();
    const std::string rel = "2024/05/20240501.sec";
    ASSERT_TRUE(
        rec_sandbox::write_text(rec_sandbox::data_path(rel).c_str(), sec_line(rec) + "2024/05"));
    ad_file_newest_check();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_TRUE(rec_sandbox::read_file(rel) == sec_line(rec));
    FILE *fp = nullptr;
    ASSERT_EQ(sec_file_open(&fp, &rec), 0);
    EXPECT_EQ(sec_file_out(fp, "2024", 4), 0);
    EXPECT_EQ(sec_file_close(fp), 0);
    EXPECT_EQ(sec_file_stored_get(), 1) << "a good close stores what out accepted";
    // A torn tail this run wrote itself is the cut-back's business, not the open's.
    fp = nullptr;
    ASSERT_EQ(sec_file_open(&fp, &rec), 0);
    EXPECT_EQ(sec_file_close(fp), 0);
    EXPECT_TRUE(rec_sandbox::read_file(rel) == sec_line(rec) + "2024");
    EXPECT_EQ(logged.size(), 1u);
}

// A file name taken by a directory cannot be opened: 1, a null stream and
// the system's reason.
TEST_F(DataFileTest, OpenFailureReported)
{
    const ad_data_t rec = reference_record();
    make_dir("2024/05/20240501.sec");
    make_dir("2024/05/2024050112.high");
    FILE *fp = stdin; // anything but null
    EXPECT_EQ(sec_file_open(&fp, &rec), 1);
    EXPECT_EQ(fp, nullptr);
    fp = stdin;
    EXPECT_EQ(high_file_open(&fp, &rec), 1);
    EXPECT_EQ(fp, nullptr);
    EXPECT_EQ(logged, (std::vector<rec_sandbox::log_line_t>{
                          {LOG_ERR, "sec_file_open(): fopen() ERROR. Is a directory"},
                          {LOG_ERR, "high_file_open(): fopen() ERROR. Is a directory"}}));
}

// A month directory that cannot be made: the wait, then the open fails.
TEST_F(DataFileTest, MonthDirectoryCannotBeMade)
{
    const ad_data_t rec = reference_record();
    ASSERT_TRUE(rec_sandbox::write_text(rec_sandbox::data_path("2024").c_str(), "a file\n"));
    FILE *fp = nullptr;
    EXPECT_EQ(high_file_open(&fp, &rec), 1);
    EXPECT_EQ(fp, nullptr);
    EXPECT_EQ(logged, (std::vector<rec_sandbox::log_line_t>{
                          {LOG_ERR, "high_file_open(): fopen() ERROR. Not a directory"}}));
}

TEST_F(DataFileTest, MkdirP)
{
    const std::string existing = rec_sandbox::data_path("here");
    make_dir("here");
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(mkdir_p(existing.c_str(), "755"), 0);
    EXPECT_LT(seconds_since(t0), 1.0) << "nothing started for an existing directory";

    // Missing parents are made too; the last one gets the mode.
    const std::string deep = rec_sandbox::data_path("a/b/c");
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(mkdir_p(deep.c_str(), "700"), 0);
    EXPECT_GE(seconds_since(t0), 2.9);
    struct stat sb;
    ASSERT_EQ(stat(deep.c_str(), &sb), 0);
    EXPECT_TRUE(S_ISDIR(sb.st_mode));
    EXPECT_EQ(sb.st_mode & 07777, 0700u);
    EXPECT_TRUE(logged.empty());
}

void stop_signal_seen(int) {}

// Making a directory leaves the stop signals' handling alone the whole time:
// a SIGINT or SIGQUIT that arrives while the interpreter runs must not be
// ignored (system() would set both to SIG_IGN while it waits).
TEST_F(DataFileTest, MkdirPKeepsTheStopSignals)
{
    struct sigaction handler {
    };
    handler.sa_handler = stop_signal_seen;
    struct sigaction old_int {
    }, old_quit{};
    ASSERT_EQ(sigaction(SIGINT, &handler, &old_int), 0);
    ASSERT_EQ(sigaction(SIGQUIT, &handler, &old_quit), 0);
    std::atomic<bool> done{false};
    std::atomic<int> ignored{0};
    std::thread watch([&] {
        while (!done.load()) {
            struct sigaction now {
            };
            for (const int sig : {SIGINT, SIGQUIT}) {
                sigaction(sig, nullptr, &now);
                if (now.sa_handler != stop_signal_seen)
                    ++ignored;
            }
        }
    });
    const std::string path = rec_sandbox::data_path("s/t");
    EXPECT_EQ(mkdir_p(path.c_str(), "755"), 0);
    done = true;
    watch.join();
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGQUIT, &old_quit, nullptr);
    EXPECT_EQ(ignored.load(), 0) << "the stop signals were taken away during mkdir_p";
    struct stat sb;
    EXPECT_EQ(stat(path.c_str(), &sb), 0);
}

// The command interpreter cannot be executed: -1 and its message, no wait.
TEST_F(DataFileTest, MkdirPShellCannotRun)
{
    // Only in this process's namespace: the shell becomes a device node.
    ASSERT_EQ(mount("/dev/null", "/bin/sh", nullptr, MS_BIND, nullptr), 0) << strerror(errno);
    const std::string path = rec_sandbox::data_path("x/y");
    const int r = mkdir_p(path.c_str(), "755");
    umount2("/bin/sh", 0);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(logged, (std::vector<rec_sandbox::log_line_t>{
                          {LOG_ERR, "mkdir_p(): system() shell exec error"}}));
}

// A full file system. Whatever fails (a short fwrite, or the flush at the
// batch's end), the close reports it and the file ends in whole lines or
// records: what it held before the batch, then a prefix of the batch's
// records.
struct FullDiskCase {
    const char *what;
    bool sec;         // sec lines, else high records
    int preexisting;  // bytes already in the file (whole lines; high: no record at all)
    int records;      // records written in the batch, at most
    bool close_fails; // every fwrite fits the stdio buffer: only the close can fail
};

class FullDiskTest : public DataFileTest, public ::testing::WithParamInterface<FullDiskCase>
{
};

TEST_P(FullDiskTest, CutBackToWholeRecords)
{
    const FullDiskCase &c = GetParam();
    ASSERT_TRUE(rec_sandbox::data_root_reset(8)); // two pages
    make_dir("2024/05");
    const char *rel = c.sec ? "2024/05/20240501.sec" : "2024/05/2024050112.high";
    std::string old;
    for (int i = 0; static_cast<int>(old.size()) < c.preexisting; ++i)
        old += c.sec ? "old line " + std::to_string(i % 10) + "\n" : std::string(1, 'H');
    old.resize(static_cast<std::size_t>(c.preexisting));
    if (c.sec && !old.empty())
        old.back() = '\n'; // whole lines: the open has no torn tail to cut
    // This run has opened the file before, so the batch's open leaves even a
    // torn tail alone, and the cut-back after the failure must keep it too.
    {
        const ad_data_t first = rec_sandbox::record_at(rec_sandbox::utc(2024, 5, 1, 12, 0, 0));
        FILE *fp = nullptr;
        ASSERT_EQ(c.sec ? sec_file_open(&fp, &first) : high_file_open(&fp, &first), 0);
        ASSERT_EQ(c.sec ? sec_file_close(fp) : high_file_close(fp), 0);
    }
    ASSERT_TRUE(rec_sandbox::write_text(rec_sandbox::data_path(rel).c_str(), old));

    // Distinct records, so that a prefix is recognisable.
    std::vector<std::string> recs;
    for (int i = 0; i < c.records; ++i) {
        const ad_data_t rec = rec_sandbox::record_at(rec_sandbox::utc(2024, 5, 1, 12, 0, i));
        if (c.sec) {
            char line[SEC_LINE_MAX];
            sec_make_rec_data(&rec, line);
            recs.emplace_back(line);
        } else {
            unsigned char bytes[HIGH_REC_MAX];
            high_make_rec_data(&rec, bytes);
            recs.emplace_back(reinterpret_cast<char *>(bytes), 914);
        }
    }
    const ad_data_t rec = reference_record();
    FILE *fp = nullptr;
    ASSERT_EQ(c.sec ? sec_file_open(&fp, &rec) : high_file_open(&fp, &rec), 0);
    bool out_failed = false;
    for (const auto &r : recs) {
        const int len = static_cast<int>(r.size());
        if ((c.sec ? sec_file_out(fp, r.data(), len) : high_file_out(fp, r.data(), len)) != 0) {
            out_failed = true;
            break;
        }
    }
    EXPECT_EQ(out_failed, !c.close_fails);
    EXPECT_NE(c.sec ? sec_file_close(fp) : high_file_close(fp), 0) << "a lost batch is a failure";

    const std::string now = rec_sandbox::read_file(rel);
    ASSERT_GE(now.size(), old.size());
    EXPECT_TRUE(now.compare(0, old.size(), old) == 0) << "what was there before stays";
    std::string expected = old;
    std::size_t whole = 0;
    while (whole < recs.size() && expected.size() + recs[whole].size() <= now.size())
        expected += recs[whole++];
    EXPECT_EQ(now.size(), expected.size()) << "file ends after " << whole << " whole records";
    EXPECT_TRUE(now == expected) << "the batch's records, in order, unchanged";
    EXPECT_LT(whole, recs.size());
    EXPECT_EQ(c.sec ? sec_file_stored_get() : high_file_stored_get(), static_cast<int>(whole))
        << "the whole records that stayed are on the storage";

    const std::string out_name = c.sec ? "sec_file_out" : "high_file_out";
    const std::string close_name = c.sec ? "sec_file_close" : "high_file_close";
    const auto errors = rec_sandbox::logged_at(LOG_ERR);
    ASSERT_FALSE(errors.empty());
    if (c.close_fails) {
        EXPECT_EQ(errors.back(), close_name + "(): fflush() ERROR. No space left on device");
    } else {
        EXPECT_EQ(errors.front().rfind(out_name + "(): fwrite() return ", 0), 0u) << errors.front();
        EXPECT_NE(errors.front().find("No space left on device"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FullDiskTest,
    ::testing::Values(FullDiskCase{"high, fwrite short", false, 0, 100, false},
                      FullDiskCase{"high after a torn tail, fwrite short", false, 1000, 100, false},
                      FullDiskCase{"high, only the close fails", false, 5000, 4, true},
                      FullDiskCase{"sec, fwrite short", true, 0, 200, false},
                      FullDiskCase{"sec, only the close fails", true, 5000, 45, true}),
    [](const ::testing::TestParamInfo<FullDiskCase> &p) {
        std::string name = p.param.what;
        for (char &ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return name;
    });

} // namespace
