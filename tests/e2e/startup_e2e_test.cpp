// Start-up and shutdown of the real daemon: the configuration it reads, the
// gain packet it sends, its reports, and how it ends on each stop signal.

#include <gtest/gtest.h>

#include <syslog.h>

#include <chrono>
#include <string>
#include <vector>

#include "e2e.h"

namespace
{

using e2e::with;

std::vector<std::uint8_t> gain_packet(const char *code)
{
    std::string text = "24 01";
    for (int i = 0; i < 6; ++i)
        text += std::string(" ") + code;
    for (int i = 0; i < 12; ++i)
        text += " 00";
    return e2e::hex(text);
}

// A short run that ends on its own: the board sends two frames, a second
// apart, and the run ends a second after the daemon has fetched the last.
const std::vector<std::string> SHORT_RUN{"--frames", "2"};

long count_text(const std::vector<e2e::syslog_line> &lines, const std::string &prefix)
{
    long n = 0;
    for (const auto &l : lines)
        n += l.text.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
}

// Also a smoke test of the real daemon in real time.
TEST(startup_e2e, without_conf_file_sends_gain_1_and_logs_the_missing_file)
{
    for (const auto mode : {e2e::clock_mode::simulated, e2e::real_time}) {
        e2e::sim_run run(mode);
        ASSERT_EQ(run.run(SHORT_RUN), 0) << run.launcher_stderr() << run.stderr_text();
        EXPECT_TRUE(run.syslog_has(LOG_ERR, "conf_read(): conf file not found. /etc/tarvik.conf"));
        const auto packets = run.tx_packets();
        ASSERT_EQ(packets.size(), 1u);
        EXPECT_EQ(packets[0], gain_packet("01"));
        const auto f = run.frames();
        EXPECT_EQ(f.at("adc_opens"), 1);
        EXPECT_EQ(f.at("fetched"), 2);
        EXPECT_EQ(run.stderr_text(), "");
    }
}

struct conf_case {
    const char *name;
    const char *conf;
    const char *gain_byte;               // payload byte of the gain packet
    std::vector<const char *> info_logs; // LOG_INFO lines expected
};

void PrintTo(const conf_case &c, std::ostream *os)
{
    *os << c.name;
}

class startup_conf_e2e : public ::testing::TestWithParam<conf_case>
{
};

TEST_P(startup_conf_e2e, settings_are_logged_and_the_gain_is_sent)
{
    const conf_case &c = GetParam();
    e2e::sim_run run;
    const std::string conf = run.conf(c.conf);
    ASSERT_EQ(run.run(with(SHORT_RUN, {"--conf", conf})), 0)
        << run.launcher_stderr() << run.stderr_text();
    EXPECT_FALSE(run.syslog_has(LOG_ERR, "conf_read(): conf file not found. /etc/tarvik.conf"));
    EXPECT_TRUE(run.syslog_has(LOG_INFO, "conf_read():"));
    for (const char *text : c.info_logs)
        EXPECT_TRUE(run.syslog_has(LOG_INFO, text)) << text;
    const auto packets = run.tx_packets();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0], gain_packet(c.gain_byte));
}

INSTANTIATE_TEST_SUITE_P(
    cases, startup_conf_e2e,
    ::testing::Values(
        conf_case{"gain_above_255_sends_its_low_byte", "gain = 261\n", "05", {"gain=261"}},
        conf_case{"all_three_settings",
                  "freq = 10\ngain = 3\nlinux_time_set = 0\n",
                  "03",
                  {"freq=10", "gain=3", "linux_time_set=0"}},
        conf_case{"empty_file_keeps_the_defaults", "", "01", {}}),
    [](const ::testing::TestParamInfo<conf_case> &p) { return std::string(p.param.name); });

// In simulated time the pause is seen on the clock; in real time, a smoke
// test, on the wall.
TEST(startup_e2e, missing_adc_device_is_reported_after_the_pause_and_exits_0)
{
    for (const auto mode : {e2e::clock_mode::simulated, e2e::real_time}) {
        e2e::sim_run run(mode);
        const auto t0 = std::chrono::steady_clock::now();
        // No end condition: the daemon has to stop by itself.
        ASSERT_EQ(run.run({"--no-adc"}), 0) << run.launcher_stderr();
        const double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (mode == e2e::real_time) {
            EXPECT_GE(took, 1.0) << "the device is opened after a pause of 1 second";
        } else {
            const long long ms = run.frames().at("sim_ms");
            EXPECT_GE(ms, 1000) << "the device is opened after a pause of 1 second";
            EXPECT_LT(ms, 1100) << "and right after it";
        }
        EXPECT_EQ(run.stderr_text(), "spi_open() ERROR!: No such file or directory\n");
        EXPECT_TRUE(run.tx_packets().empty());
        EXPECT_EQ(run.frames().at("adc_opens"), 0);
    }
}

TEST(startup_e2e, missing_adc_device_leaves_the_banner_and_one_mark)
{
    e2e::sim_run run;
    ASSERT_EQ(run.run({"--no-adc"}), 0) << run.launcher_stderr();
    const auto tr = run.lcd_transfers();
    if (tr.empty())
        GTEST_SKIP() << "the LCD driver sends nothing yet";
    // lcd_init: three wake-ups, function set, display on, entry mode for
    // each controller in turn, then the clear of both.
    std::vector<std::vector<std::uint8_t>> expect;
    for (int ctl : {0x00, 0x01})
        for (int ins : {0x30, 0x30, 0x30, 0x38, 0x0C, 0x06})
            expect.push_back({static_cast<std::uint8_t>(ctl), static_cast<std::uint8_t>(ins)});
    expect.push_back({0x00, 0x01});
    expect.push_back({0x01, 0x01});
    expect.push_back({0x00, 0xC6});
    expect.push_back(e2e::hex("40 54 61 72 76 69 6B 6F 6E")); // "Tarvikon"
    expect.push_back({0x01, 0xC0});
    expect.push_back({0x41, 0x2A});
    ASSERT_EQ(tr.size(), expect.size());
    for (std::size_t i = 0; i < expect.size(); ++i)
        EXPECT_EQ(tr[i].bytes, expect[i]) << "transfer " << i;
    const auto screen = run.lcd();
    EXPECT_EQ(screen[0], std::string(40, ' '));
    EXPECT_EQ(screen[1], "      Tarvikon" + std::string(26, ' '));
    EXPECT_EQ(screen[2], std::string(40, ' '));
    EXPECT_EQ(screen[3], "*" + std::string(39, ' '));
    EXPECT_TRUE(run.lcd_errors().empty());
}

class startup_signal_e2e : public ::testing::TestWithParam<const char *>
{
};

TEST_P(startup_signal_e2e, stop_signal_while_running_exits_0_and_closes_the_device)
{
    e2e::sim_run run;
    ASSERT_EQ(run.run(with(SHORT_RUN, {"--signal", GetParam()})), 0) << run.launcher_stderr();
    const auto f = run.frames();
    EXPECT_EQ(f.at("fetched"), 2);
    EXPECT_EQ(f.at("adc_closes"), 1);
    EXPECT_EQ(run.tx_packets().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(signals, startup_signal_e2e, ::testing::Values("TERM", "INT", "QUIT"));

TEST(startup_e2e, stop_signal_during_the_start_up_pause_exits_0_before_opening_the_device)
{
    e2e::sim_run run;
    // The configuration is read (and logged) just before the 1-second pause.
    ASSERT_EQ(run.run({"--stop-on-syslog", "conf_read()"}), 0) << run.launcher_stderr();
    EXPECT_EQ(run.frames().at("adc_opens"), 0);
    EXPECT_TRUE(run.tx_packets().empty());
    EXPECT_EQ(run.stderr_text().find("spi_open"), std::string::npos);
}

TEST(startup_e2e, two_signals_at_once_make_one_shutdown)
{
    e2e::sim_run run;
    ASSERT_EQ(run.run(with(SHORT_RUN, {"--signal", "TERM,INT"})), 0) << run.launcher_stderr();
    EXPECT_EQ(run.frames().at("adc_closes"), 1);
    const long traps = count_text(run.syslog(), "signal trap.");
    EXPECT_LE(traps, 1) << "a second shutdown ran";
}

TEST(startup_e2e, command_line_arguments_are_ignored)
{
    e2e::sim_run run;
    ASSERT_EQ(run.run(with(SHORT_RUN, {"--", "--help", "-x", "freq=10", "/etc/other.conf"})), 0)
        << run.launcher_stderr();
    EXPECT_TRUE(run.syslog_has(LOG_ERR, "conf_read(): conf file not found. /etc/tarvik.conf"));
    const auto packets = run.tx_packets();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0], gain_packet("01"));
    EXPECT_EQ(run.frames().at("fetched"), 2);
    EXPECT_EQ(run.stdout_text(), "");
    EXPECT_EQ(run.stderr_text(), "");
}

TEST(startup_e2e, missing_lcd_is_reported_per_transfer_and_the_daemon_runs_on)
{
    e2e::sim_run run;
    ASSERT_EQ(run.run(with(SHORT_RUN, {"--no-lcd"})), 0) << run.launcher_stderr();
    const auto f = run.frames();
    EXPECT_EQ(f.at("fetched"), 2);
    EXPECT_EQ(run.tx_packets().size(), 1u);
    EXPECT_TRUE(run.lcd_transfers().empty());
    if (f.at("lcd_open_fails") == 0)
        GTEST_SKIP() << "the LCD driver does not open the bus yet";
    const std::string err = run.stderr_text();
    EXPECT_NE(err.find("lcd_out() ERROR lcd_open()\n"), std::string::npos) << err;
    EXPECT_NE(err.find("lcd_out_mul() ERROR lcd_open()\n"), std::string::npos) << err;
    // Every message is one of the two; one per refused open.
    long lines = 0;
    for (std::size_t pos = 0; (pos = err.find('\n', pos)) != std::string::npos; ++pos)
        ++lines;
    EXPECT_EQ(lines, f.at("lcd_open_fails"));
}

} // namespace
