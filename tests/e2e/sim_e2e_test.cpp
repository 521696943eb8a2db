// The simulator's own behaviour end to end: the launcher's options and
// errors, the sandbox it builds, replay, clock capture and driver faults.
// The sandbox tests run /bin/sh in place of the daemon to look around inside.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "board.h"
#include "e2e.h"
#include "frame.h"

namespace
{

using e2e::with;

// The preload library of a thread-sanitized tree needs the sanitizer's
// runtime in the program: it cannot go into /bin/sh.
#define SKIP_WITHOUT_SH()                                                                          \
    do {                                                                                           \
        if (std::string(e2e::sanitizers()).find("thread") != std::string::npos)                    \
            GTEST_SKIP() << "the thread-sanitized preload library cannot be loaded into /bin/sh";  \
    } while (0)

// Runs a shell script as the "daemon" through the launcher.
int run_sh(e2e::sim_run &run, const std::string &script, std::vector<std::string> opts = {})
{
    opts.insert(opts.end(), {"--daemon", "/bin/sh", "--", "-c", script});
    return run.run(opts);
}

bool exists(const char *path)
{
    struct stat st {
    };
    return lstat(path, &st) == 0;
}

TEST(sim_e2e, help_and_usage_errors)
{
    e2e::sim_run run;
    EXPECT_EQ(run.run({"--help"}), 0);
    EXPECT_NE(run.launcher_stdout().find("SYNOPSIS\n    tarvik-sim [OPTION]... [-- ARG...]"),
              std::string::npos);
    EXPECT_EQ(run.launcher_stderr(), "");
    EXPECT_TRUE(run.syslog().empty());
    for (const auto &args :
         std::vector<std::vector<std::string>>{{"--frobnicate"},
                                               {"--frames", "0"},
                                               {"--rate", "0"},
                                               {"--rate"},
                                               {"--wave", "7:const:1"},
                                               {"--wave", "1:square:3"},
                                               {"--signal", "FOO"},
                                               {"--start", "2013-13-01 00:00:00"},
                                               {"--flags", "1FF"},
                                               {"--no-adc=1"},
                                               {"stray"}}) {
        EXPECT_EQ(run.run(args), 2) << args[0];
        EXPECT_NE(run.launcher_stderr().find("tarvik-sim: "), std::string::npos) << args[0];
        EXPECT_EQ(run.syslog().size(), 0u) << "the daemon must not have started";
    }
}

TEST(sim_e2e, malformed_replay_files_stop_the_launcher_before_the_daemon)
{
    e2e::sim_run run;
    for (const auto &[name, size] : std::vector<std::pair<std::string, std::size_t>>{
             {"empty", 0}, {"short", SIM_FRAME_LEN - 1}, {"long", 2 * SIM_FRAME_LEN + 1}}) {
        const std::string path = run.write(name, std::string(size, '\x24'));
        EXPECT_EQ(run.run({"--replay", path}), 125) << name;
        EXPECT_NE(run.launcher_stderr().find("--replay " + path + ": "), std::string::npos)
            << run.launcher_stderr();
        EXPECT_TRUE(run.syslog().empty()) << name;
        EXPECT_TRUE(run.tx_packets().empty()) << name;
    }
    EXPECT_EQ(run.run({"--replay", run.dir() + "/missing"}), 125);
    EXPECT_NE(run.launcher_stderr().find("No such file or directory"), std::string::npos);
}

TEST(sim_e2e, sandbox_binds_data_and_conf_and_leaves_the_host_alone)
{
    SKIP_WITHOUT_SH();
    ASSERT_FALSE(exists("/home/data")) << "this machine must not have /home/data";
    ASSERT_FALSE(exists("/etc/tarvik.conf")) << "this machine must not have /etc/tarvik.conf";
    e2e::sim_run run;
    const std::string conf = run.conf("gain = 7\n");
    ASSERT_EQ(run_sh(run,
                     "cat /etc/tarvik.conf; ls -A /home; mkdir -p /home/data/2013/05 && "
                     "echo line > /home/data/2013/05/20130507.sec; exit 3",
                     {"--conf", conf}),
              3)
        << run.launcher_stderr();
    EXPECT_EQ(run.stdout_text(), "gain = 7\ndata\n");
    EXPECT_EQ(run.data_files(), std::vector<std::string>{"2013/05/20130507.sec"});
    EXPECT_EQ(run.data_file("2013/05/20130507.sec"), "line\n");
    EXPECT_FALSE(exists("/home/data"));
    EXPECT_FALSE(exists("/etc/tarvik.conf"));

    ASSERT_EQ(run_sh(run, "test -e /etc/tarvik.conf && echo there; ls /home/data/2013/05"), 0);
    EXPECT_EQ(run.stdout_text(), "20130507.sec\n")
        << "no conf without --conf; the data folder is kept";
}

TEST(sim_e2e, small_data_disk_fills_up_and_is_copied_back)
{
    SKIP_WITHOUT_SH();
    e2e::sim_run run;
    ASSERT_EQ(run_sh(run,
                     "mkdir -p /home/data/2013/05 && echo ok > /home/data/2013/05/a.sec; "
                     "head -c 200000 /dev/zero > /home/data/2013/05/b.high || echo full",
                     {"--data-size", "64k"}),
              0);
    EXPECT_EQ(run.stdout_text(), "full\n");
    EXPECT_NE(run.stderr_text().find("No space left on device"), std::string::npos);
    const auto files = run.data_files();
    EXPECT_EQ(files, (std::vector<std::string>{"2013/05/a.sec", "2013/05/b.high"}));
    EXPECT_EQ(run.data_file("2013/05/a.sec"), "ok\n");
    EXPECT_LT(run.data_file("2013/05/b.high").size(), 200000u);
}

TEST(sim_e2e, daemon_runs_without_the_capability_to_set_the_clock)
{
    SKIP_WITHOUT_SH();
    e2e::sim_run run;
    ASSERT_EQ(run_sh(run, "grep -E '^Cap(Prm|Eff|Inh|Bnd|Amb):' /proc/self/status"), 0);
    const std::string caps = run.stdout_text();
    int lines = 0;
    for (std::size_t pos = 0; (pos = caps.find(':', pos)) != std::string::npos; ++pos) {
        const unsigned long long mask = std::strtoull(caps.c_str() + pos + 1, nullptr, 16);
        EXPECT_EQ(mask & (1ull << 25), 0u) << "CAP_SYS_TIME in " << caps;
        ++lines;
    }
    EXPECT_EQ(lines, 5);
}

TEST(sim_e2e, killed_daemon_and_one_that_ignores_the_end_signal)
{
    SKIP_WITHOUT_SH();
    e2e::sim_run run;
    EXPECT_EQ(run_sh(run, "kill -KILL $$"), 128 + SIGKILL);
    EXPECT_NE(run.launcher_stderr().find("killed by signal 9"), std::string::npos);

    // It ignores TERM and leaves a child behind: both are killed.
    ASSERT_EQ(run_sh(run, "trap '' TERM; sleep 300 & echo $!; wait",
                     {"--seconds", "0.5", "--kill-after", "1"}),
              124);
    EXPECT_NE(run.launcher_stderr().find("did not exit"), std::string::npos);
    const int child = std::atoi(run.stdout_text().c_str());
    ASSERT_GT(child, 0);
    EXPECT_FALSE(exists(("/proc/" + std::to_string(child)).c_str()))
        << "the daemon's child is still running";
}

TEST(sim_e2e, replayed_frames_reach_the_daemon_and_the_run_ends_after_the_last)
{
    e2e::sim_run run;
    sim_config c = sim_config_default();
    c.start = 1367930096; // 2013-05-07 12:34:56
    const sim_board board(c);
    std::string file;
    for (std::uint64_t i = 0; i < 3; ++i) {
        sim_frame_t f{};
        board.frame(i, f);
        file.append(reinterpret_cast<const char *>(f.data()), f.size());
    }
    const std::string path = run.write("frames.bin", file);
    ASSERT_EQ(run.run({"--replay", path, "--rate", "4"}), 0) << run.launcher_stderr();
    const auto f = run.frames();
    EXPECT_EQ(f.at("queued"), 3);
    EXPECT_EQ(f.at("fetched"), 3);
    EXPECT_EQ(f.at("board_done"), 1);
    EXPECT_EQ(f.at("adc_closes"), 1) << "ended by the signal, not killed";
}

TEST(sim_e2e, clock_settings_are_captured_or_refused)
{
    for (bool refuse : {false, true}) {
        e2e::sim_run run;
        // Frames at 12:35:08, :09, :10, :11; the record of second 10 sets the clock.
        std::vector<std::string> args{"--start", "2013-05-07 12:35:08", "--frames", "4", "--rate",
                                      "1"};
        if (refuse)
            args.push_back("--clock-refuse");
        ASSERT_EQ(run.run(args), 0) << run.launcher_stderr();
        const auto sets = run.clock_settings();
        if (sets.empty() && run.frames().at("lcd_transfers") <= 20)
            GTEST_SKIP() << "the display thread does not show records yet";
        ASSERT_EQ(sets.size(), 1u) << run.out_file("clock.txt");
        EXPECT_EQ(sets[0].epoch, 1367930110);
        EXPECT_EQ(sets[0].utc, "2013-05-07 12:35:10");
        EXPECT_EQ(run.syslog_has(LOG_ERR, "systime_set(): stime err"), refuse);
    }
}

TEST(sim_e2e, count_larger_than_the_frames_waiting_makes_empty_fetches)
{
    e2e::sim_run run;
    ASSERT_EQ(run.run({"--frames", "3", "--rate", "5", "--extra-count", "1:2", "--grace", "0.5"}),
              0)
        << run.launcher_stderr();
    const auto f = run.frames();
    EXPECT_EQ(f.at("fetched"), 3);
    EXPECT_EQ(f.at("fetch_empty"), 2);
}

TEST(sim_e2e, interposer_serves_the_devices_the_clock_and_syslog)
{
    e2e::sim_run run;
    ASSERT_EQ(
        run.run({"--daemon", e2e::probe_path(), "--rate", "20", "--start", "2013-05-07 12:34:56"}),
        0)
        << run.launcher_stderr() << run.stdout_text();
    EXPECT_EQ(run.stdout_text(), "lcd-open 0 ok\n"
                                 "lcd-write-no-slave -1 Remote I/O error\n"
                                 "lcd-slave-27 0 ok\n"
                                 "lcd-write-27 -1 Remote I/O error\n"
                                 "lcd-slave-3e 0 ok\n"
                                 "lcd-write-ins 2 ok\n"
                                 "lcd-write-text 3 ok\n"
                                 "lcd-other-request -1 Inappropriate ioctl for device\n"
                                 "lcd-close 0 ok\n"
                                 "adc-open 0 ok\n"
                                 "adc-open-again -1 Device or resource busy\n"
                                 "adc-request-99 -1 Inappropriate ioctl for device\n"
                                 "adc-fetch-empty -1 Resource temporarily unavailable\n"
                                 "buffer untouched\n"
                                 "adc-write -1 Invalid argument\n"
                                 "adc-select 1 ok\n"
                                 "readable 1\n"
                                 "adc-count 0 ok\n"
                                 "count 1\n"
                                 "adc-fetch 0 ok\n"
                                 "frame 24 year 2013\n"
                                 "adc-select-timeout 0 ok\n"
                                 "adc-close 0 ok\n"
                                 "clock_settime 0 ok\n"
                                 "settimeofday 0 ok\n");
    // Only the writes to the bridge reach the LCD; the others are errors.
    const auto tr = run.lcd_transfers();
    ASSERT_EQ(tr.size(), 2u);
    EXPECT_EQ(tr[0].bytes, e2e::hex("00 0C"));
    EXPECT_EQ(tr[1].bytes, e2e::hex("40 68 69"));
    EXPECT_EQ(run.lcd()[0], "hi" + std::string(38, ' '));
    const auto errs = run.lcd_errors();
    ASSERT_EQ(errs.size(), 2u);
    EXPECT_NE(errs[0].find("without a slave address: 00 0C"), std::string::npos) << errs[0];
    EXPECT_NE(errs[1].find("absent slave 0x27: 00 0C"), std::string::npos) << errs[1];
    // syslog: priority number, the text with %m filled, newlines kept on one line.
    const auto log = run.syslog();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].prio, LOG_WARNING);
    EXPECT_EQ(log[0].text, "m=No such file or directory\\nsecond line");
    EXPECT_EQ(log[1].prio, LOG_INFO);
    EXPECT_EQ(log[1].text, "info 6");
    const auto sets = run.clock_settings();
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(sets[0].epoch, 1000000000);
    EXPECT_EQ(sets[0].utc, "2001-09-09 01:46:40");
    EXPECT_EQ(sets[0].call, "clock_settime");
    EXPECT_EQ(sets[1].epoch, 1000000061);
    EXPECT_EQ(sets[1].utc, "2001-09-09 01:47:41");
    EXPECT_EQ(sets[1].call, "settimeofday");
    const auto f = run.frames();
    EXPECT_EQ(f.at("fetched"), 1);
    EXPECT_EQ(f.at("fetch_empty"), 1);
    EXPECT_EQ(f.at("bad_requests"), 2);
    EXPECT_EQ(f.at("adc_closes"), 1);
}

TEST(sim_e2e, notification_socket_records_every_message)
{
    for (const bool watchdog : {false, true}) {
        e2e::sim_run run;
        std::vector<std::string> args{"--daemon", e2e::probe_path()};
        if (watchdog)
            args = with(args, {"--watchdog", "2.5"});
        args = with(args, {"--", "notify", "READY=1", "STATUS=two\nlines", "WATCHDOG=1"});
        ASSERT_EQ(run.run(args), 0) << run.launcher_stderr() << run.stdout_text();
        EXPECT_EQ(run.stdout_text(),
                  std::string("NOTIFY_SOCKET=/run/tarvik-sim/notify\n") +
                      (watchdog ? "WATCHDOG_USEC=2500000\nWATCHDOG_PID is this process\n"
                                : "WATCHDOG_USEC=(unset)\nWATCHDOG_PID unset\n") +
                      "notify 7 ok\nnotify 16 ok\nnotify 10 ok\n");
        const auto msgs = run.notify();
        ASSERT_EQ(msgs.size(), 3u) << run.out_file("notify.txt");
        EXPECT_EQ(msgs[0].text, "READY=1");
        EXPECT_EQ(msgs[1].text, "STATUS=two\\nlines") << "one line per message";
        EXPECT_EQ(msgs[2].text, "WATCHDOG=1");
        for (std::size_t i = 0; i < msgs.size(); ++i) {
            EXPECT_GE(msgs[i].time, i == 0 ? 0.0 : msgs[i - 1].time);
            EXPECT_LT(msgs[i].time, 200.0);
        }
    }
}

TEST(sim_e2e, refused_clock_settings_fail_with_eperm)
{
    e2e::sim_run run;
    ASSERT_EQ(run.run({"--daemon", e2e::probe_path(), "--rate", "20", "--clock-refuse"}), 0)
        << run.launcher_stderr();
    const std::string out = run.stdout_text();
    EXPECT_NE(out.find("clock_settime -1 Operation not permitted\n"), std::string::npos) << out;
    EXPECT_NE(out.find("settimeofday -1 Operation not permitted\n"), std::string::npos) << out;
    EXPECT_EQ(run.clock_settings().size(), 2u) << "refused settings are captured too";
}

} // namespace
