// Settings and the configuration file reader.
#include "conf.h"
#include "syslog_capture.h"

#include <gtest/gtest.h>

#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace
{

std::vector<syslog_capture::line_t> &logged = syslog_capture::lines; // one thread logs here

class ConfTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        dir = std::filesystem::temp_directory_path() /
              ("conf_test." + std::to_string(getpid()) + "." +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
        path = (dir / "tarvik.conf").string();
        // The defaults start-up applies before reading the file.
        conf_freq_set(50);
        conf_gain_set(1);
        conf_linux_time_set_set(1);
        logged.clear();
    }
    void TearDown() override
    {
        std::filesystem::remove_all(dir);
    }

    int read_text(const std::string &text)
    {
        std::ofstream(path, std::ios::binary) << text;
        logged.clear();
        return conf_read_path(path.c_str());
    }

    // The messages after "conf_read():".
    std::vector<std::pair<int, std::string>> settings_logged() const
    {
        std::vector<std::pair<int, std::string>> out;
        for (std::size_t i = 1; i < logged.size(); ++i)
            out.push_back(logged[i]);
        return out;
    }

    std::filesystem::path dir;
    std::string path;
};

TEST_F(ConfTest, MissingFileKeepsDefaultsAndLogsThePath)
{
    EXPECT_EQ(conf_read_path((dir / "absent.conf").c_str()), -1);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].first, LOG_ERR);
    EXPECT_EQ(logged[0].second,
              "conf_read(): conf file not found. " + (dir / "absent.conf").string());
    EXPECT_EQ(conf_freq_get(), 50);
    EXPECT_EQ(conf_gain_get(), 1);
    EXPECT_EQ(conf_linux_time_set_get(), 1);
}

TEST_F(ConfTest, FixedPathIsTheOneReported)
{
    if (access("/etc/tarvik.conf", F_OK) == 0)
        GTEST_SKIP() << "/etc/tarvik.conf exists on this machine";
    EXPECT_EQ(conf_read(), -1);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(
        logged[0],
        std::make_pair(LOG_ERR, std::string("conf_read(): conf file not found. /etc/tarvik.conf")));
}

TEST_F(ConfTest, EmptyFileLogsOnlyTheStart)
{
    EXPECT_EQ(read_text(""), 0);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0], std::make_pair(LOG_INFO, std::string("conf_read():")));
    EXPECT_EQ(conf_freq_get(), 50);
}

struct LineCase {
    const char *what;
    const char *text;
    int freq, gain, linux_time_set;
    std::vector<std::pair<int, std::string>> log; // after "conf_read():"
};

class ConfLines : public ConfTest, public ::testing::WithParamInterface<LineCase>
{
};

TEST_P(ConfLines, SetsAndLogs)
{
    const LineCase &c = GetParam();
    EXPECT_EQ(read_text(c.text), 0);
    EXPECT_EQ(conf_freq_get(), c.freq);
    EXPECT_EQ(conf_gain_get(), c.gain);
    EXPECT_EQ(conf_linux_time_set_get(), c.linux_time_set);
    EXPECT_EQ(settings_logged(), c.log);
}

std::pair<int, std::string> im(const char *s)
{
    return {LOG_INFO, s};
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConfLines,
    ::testing::Values(
        LineCase{"plain", "freq = 10\n", 10, 1, 1, {im("freq=10")}},
        LineCase{"no blanks", "freq=10\n", 10, 1, 1, {im("freq=10")}},
        LineCase{"surrounding spaces", "   freq   =   25   \n", 25, 1, 1, {im("freq=25")}},
        LineCase{"tabs inside match white space", "freq\t=\t5\n", 5, 1, 1, {im("freq=5")}},
        LineCase{"CR LF", "gain = 7\r\n", 50, 7, 1, {im("gain=7")}},
        LineCase{"CR inside the line is removed", "ga\rin = 7\n", 50, 7, 1, {im("gain=7")}},
        LineCase{"leading tab is not trimmed", "\tfreq = 10\n", 50, 1, 1, {}},
        LineCase{"case matters", "Freq = 10\n", 50, 1, 1, {}},
        LineCase{"longer keyword", "frequency = 10\n", 50, 1, 1, {}},
        LineCase{"colon", "freq : 10\n", 50, 1, 1, {}},
        LineCase{"not a number", "freq = ten\n", 50, 1, 1, {}},
        LineCase{"sign without digits", "freq = -\n", 50, 1, 1, {}},
        LineCase{"blank after the sign", "gain = - 3\n", 50, 1, 1, {}},
        LineCase{"double sign", "gain = --0\n", 50, 1, 1, {}},
        LineCase{"trailing text ignored", "freq = 10 Hz\n", 10, 1, 1, {im("freq=10")}},
        LineCase{"leading zeros are decimal", "gain = 010\n", 50, 10, 1, {im("gain=10")}},
        LineCase{"explicit plus", "gain = +4\n", 50, 4, 1, {im("gain=4")}},
        LineCase{"negative gain is not range checked", "gain = -3\n", 50, -3, 1, {im("gain=-3")}},
        LineCase{"one setting per line", "freq = 5 gain = 3\n", 5, 1, 1, {im("freq=5")}},
        LineCase{"last line wins, both logged",
                 "gain = 2\ngain = 3\n",
                 50,
                 3,
                 1,
                 {im("gain=2"), im("gain=3")}},
        LineCase{"clock setting off", "linux_time_set = 0\n", 50, 1, 0, {im("linux_time_set=0")}},
        LineCase{"comment lines are just unknown",
                 "# freq = 10\n\nfreq = 20\n",
                 20,
                 1,
                 1,
                 {im("freq=20")}},
        LineCase{"no final newline", "freq = 2", 2, 1, 1, {im("freq=2")}},
        LineCase{"int extremes",
                 "gain = -2147483648\nlinux_time_set = 2147483647\n",
                 50,
                 -2147483648,
                 2147483647,
                 {im("gain=-2147483648"), im("linux_time_set=2147483647")}},
        LineCase{"beyond int is no match",
                 "gain = 2147483648\ngain = -2147483649\ngain = 99999999999999999999999\n",
                 50,
                 1,
                 1,
                 {}},
        LineCase{"freq 0 refused",
                 "freq = 0\n",
                 50,
                 1,
                 1,
                 {{LOG_ERR, "conf_read(): freq=0 out of range 1..50, keeping freq=50"}}},
        LineCase{
            "freq 51 refused, earlier value kept",
            "freq = 25\nfreq = 51\n",
            25,
            1,
            1,
            {im("freq=25"), {LOG_ERR, "conf_read(): freq=51 out of range 1..50, keeping freq=25"}}},
        LineCase{"freq negative refused",
                 "freq = -5\n",
                 50,
                 1,
                 1,
                 {{LOG_ERR, "conf_read(): freq=-5 out of range 1..50, keeping freq=50"}}},
        LineCase{"freq bounds accepted",
                 "freq = 1\nfreq = 50\n",
                 50,
                 1,
                 1,
                 {im("freq=1"), im("freq=50")}}),
    [](const ::testing::TestParamInfo<LineCase> &tp) {
        std::string name;
        for (const char *p = tp.param.what; *p; ++p)
            name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

TEST_F(ConfTest, LongLineIsReadInPiecesOf255)
{
    // 255 characters of padding end the first piece; the second piece is a
    // line of its own and is recognised.
    std::string text(255, 'x');
    text += "gain = 9\n";
    EXPECT_EQ(read_text(text), 0);
    EXPECT_EQ(conf_gain_get(), 9);

    // A setting cut at the piece boundary: the first piece holds "freq = 1",
    // the second "2", so freq becomes 1.
    std::string cut(247, ' ');
    cut += "freq = 12\n";
    ASSERT_EQ(cut.size(), 257u);
    EXPECT_EQ(read_text(cut), 0);
    EXPECT_EQ(conf_freq_get(), 1);
}

TEST_F(ConfTest, BinaryAndHugeFilesAreHarmless)
{
    std::string junk;
    for (int i = 0; i < 200000; ++i)
        junk += static_cast<char>((i * 7919) & 0xFF);
    junk += '\n';
    junk += std::string("freq = 5\0 garbage\n", 18);
    junk += std::string(100000, 'y');
    junk += "\ngain = 4";
    EXPECT_EQ(read_text(junk), 0);
    EXPECT_EQ(conf_freq_get(), 5);
    EXPECT_EQ(conf_gain_get(), 4);
}

TEST_F(ConfTest, ReadErrorEndsTheReading)
{
    // A directory opens for reading, but reading it fails: that ends the
    // reading like the end of the file, with the settings unchanged.
    EXPECT_EQ(conf_read_path(dir.c_str()), 0);
    EXPECT_EQ(conf_freq_get(), 50);
}

} // namespace
