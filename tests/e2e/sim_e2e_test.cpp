// The simulator's own behaviour end to end: the launcher's options and
// errors, the sandbox it builds, replay, clock capture and driver faults.
// The sandbox tests run /bin/sh in place of the daemon to look around inside.

#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "board.h"
#include "e2e.h"
#include "frame.h"

namespace
{

using e2e::with;

// Runs a shell script as the "daemon" through the launcher, in real time:
// these runs look at the sandbox, not at the clock.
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
    ASSERT_FALSE(exists("/home/data")) << "this machine must not have /home/data";
    ASSERT_FALSE(exists("/etc/tarvik.conf")) << "this machine must not have /etc/tarvik.conf";
    e2e::sim_run run(e2e::real_time);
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
    e2e::sim_run run(e2e::real_time);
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
    e2e::sim_run run(e2e::real_time);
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
    e2e::sim_run run(e2e::real_time);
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

// The number after `label` in the launcher's summary, -1 without it.
long long summary_value(const std::string &text, const std::string &label)
{
    const std::size_t at = text.find(label);
    if (at == std::string::npos)
        return -1;
    return std::atoll(text.c_str() + at + label.size());
}

// The summary counts what the data files hold; records lost in the new
// month's 3-second wait at 2,000 frames a second are counted and warned
// of, and at the board's cadence there are none.
TEST(sim_e2e, summary_counts_the_records_written_and_warns_of_losses)
{
    const long long t0 = e2e::utc(2024, 5, 31, 23, 58, 30);
    struct summary_case {
        const char *name;
        std::vector<std::string> args;
        bool loses;
    };
    const std::vector<summary_case> cases{
        {"board_cadence", {"--frames", "200"}, false},
        {"2000_frames_a_second", {"--frames", "3000", "--rate", "2000"}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        e2e::sim_run run;
        ASSERT_EQ(run.run(with({"--summary", "--start", e2e::start_at(t0)}, c.args)), 0)
            << run.launcher_stderr();
        long long lines = 0;
        long long high = 0;
        long long last = -1; // the newest second in the high files
        for (const auto &f : run.data_files()) {
            const std::string b = run.data_file(f);
            if (f.ends_with(".sec")) {
                lines += std::count(b.begin(), b.end(), '\n');
                continue;
            }
            if (!f.ends_with(".high"))
                continue;
            for (std::size_t pos = 0; pos + 914 <= b.size(); pos += 914, ++high) {
                auto u8 = [&](std::size_t k) { return static_cast<unsigned char>(b[pos + k]); };
                last = std::max<long long>(
                    last, e2e::utc(u8(0) | u8(1) << 8, u8(2), u8(3), u8(4), u8(5), u8(6)));
            }
        }
        const std::string sum = run.launcher_stdout();
        EXPECT_EQ(summary_value(sum, "frames         "), std::stoll(c.args[1]));
        EXPECT_EQ(summary_value(sum, "written        "), lines) << sum;
        EXPECT_EQ(summary_value(sum, "sec lines, "), high) << sum;
        EXPECT_NE(sum.find(run.data_dir()), std::string::npos) << sum;
        EXPECT_NE(sum.find(run.out_dir()), std::string::npos) << sum;
        const long long lost = summary_value(sum, "records lost   ");
        const std::size_t warn = run.launcher_stderr().find("records lost");
        if (!c.loses) {
            EXPECT_EQ(lost, 0) << sum;
            EXPECT_EQ(warn, std::string::npos) << run.launcher_stderr();
            continue;
        }
        // Every second from the start to the newest written is in the high
        // files or lost, but for the 41 frames (20 ms at 2,000 a second,
        // and the first) the recorder may skip as it begins.
        const long long absent = last - t0 + 1 - high;
        EXPECT_LE(lost, absent) << sum;
        EXPECT_GE(lost, absent - 41) << sum;
        EXPECT_GT(lost, 1000) << sum;
        EXPECT_NE(warn, std::string::npos) << run.launcher_stderr();
        EXPECT_NE(run.launcher_stderr().find("warning: " + std::to_string(lost) + " records lost"),
                  std::string::npos)
            << run.launcher_stderr();
    }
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
    ASSERT_EQ(run.run({"--replay", path}), 0) << run.launcher_stderr();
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
        std::vector<std::string> args{"--start", "2013-05-07 12:35:08", "--frames", "4"};
        if (refuse)
            args.push_back("--clock-refuse");
        ASSERT_EQ(run.run(args), 0) << run.launcher_stderr();
        const auto sets = run.clock_settings();
        ASSERT_EQ(sets.size(), 1u) << run.out_file("clock.txt");
        EXPECT_EQ(sets[0].epoch, 1367930110);
        EXPECT_EQ(sets[0].utc, "2013-05-07 12:35:10");
        EXPECT_EQ(run.syslog_has(LOG_ERR, "systime_set(): stime err"), refuse);
    }
}

TEST(sim_e2e, count_larger_than_the_frames_waiting_makes_empty_fetches)
{
    e2e::sim_run run;
    ASSERT_EQ(run.run({"--frames", "3", "--extra-count", "1:2"}), 0) << run.launcher_stderr();
    const auto f = run.frames();
    EXPECT_EQ(f.at("fetched"), 3);
    EXPECT_EQ(f.at("fetch_empty"), 2);
}

// In simulated and in real time.
TEST(sim_e2e, interposer_serves_the_devices_the_clock_and_syslog)
{
    for (const auto mode : {e2e::clock_mode::simulated, e2e::real_time}) {
        e2e::sim_run run(mode);
        ASSERT_EQ(run.run({"--daemon", e2e::probe_path(), "--rate", "20", "--start",
                           "2013-05-07 12:34:56"}),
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
        EXPECT_EQ(run.frames().at("lcd_errors"), 2) << "the tally counts the refusals too";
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

TEST(sim_e2e, simulated_clock_serves_every_wait_exactly)
{
    e2e::sim_run run;
    ASSERT_EQ(run.run({"--sim-time", "--daemon", e2e::probe_path(), "--start",
                       "2013-05-07 12:34:56", "--", "clock"}),
              0)
        << run.launcher_stderr() << run.stderr_text();
    // Milliseconds on the simulated clock since the probe started.
    EXPECT_EQ(run.stdout_text(), "realtime 1367930096\n"
                                 "usleep 250\n"
                                 "nanosleep 1750\n"
                                 "sleep 3750\n"
                                 "select 4250\n"
                                 "poll 4350\n"
                                 "clock_nanosleep 5350\n"
                                 "sleep_for 5400\n"
                                 "cv woken 5700\n"
                                 "joined 5700\n"
                                 "cv timed out 6700\n"
                                 "atomic wait 6700\n"
                                 "try_lock_for timed out 7700\n"
                                 "try_lock_for got it 8700\n"
                                 "sigtimedwait 9400\n"
                                 "time 2000000000\n"
                                 "gettimeofday 2000000000\n"
                                 "realtime sleep 10400\n"
                                 "lock 10800\n"
                                 "sem_clockwait timed out 11800\n"
                                 "sem_wait 12000\n");
    const auto sets = run.clock_settings();
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].epoch, 2000000000);
    EXPECT_DOUBLE_EQ(sets[0].when, 9.4) << "stamped with the simulated clock";
}

TEST(sim_e2e, end_signals_go_out_at_their_simulated_times)
{
    e2e::sim_run run;
    ASSERT_EQ(run.run({"--sim-time", "--daemon", e2e::probe_path(), "--signal", "USR1,TERM",
                       "--signal-at", "2.25,1.5", "--seconds", "7", "--", "signals", "6"}),
              0)
        << run.launcher_stderr() << run.stderr_text();
    EXPECT_EQ(run.stdout_text(), "signal 10 at 1500\nsignal 15 at 1500\n"
                                 "signal 10 at 2250\nsignal 15 at 2250\n"
                                 "signal 10 at 7000\nsignal 15 at 7000\n")
        << "each time, both signals back to back, in order";
}

// Every processor this process may run on, as --sim-cpus takes them.
std::string every_cpu()
{
    cpu_set_t mine;
    CPU_ZERO(&mine);
    std::string list;
    if (sched_getaffinity(0, sizeof mine, &mine) == 0)
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &mine)) {
                if (!list.empty())
                    list += ',';
                list += std::to_string(c);
            }
    return list;
}

// The same options give the same run: every data file and every
// observation, byte for byte, whatever else the machine does meanwhile and
// wherever the daemon's threads run (all on the one processor the
// simulator picks, or wherever the kernel places them).
TEST(sim_e2e, simulated_runs_repeat_byte_for_byte)
{
    const std::vector<std::string> args{"--start", "2024-05-31 23:57:30", "--frames",
                                        "300",     "--signal-at",         "250.5",
                                        "--wave",  "2:noise:3000:7"};
    e2e::sim_run a;
    e2e::sim_run b;
    ASSERT_EQ(a.run(with(args, {"--conf", a.conf("freq = 10\n")})), 0) << a.launcher_stderr();
    ASSERT_EQ(b.run(with(args, {"--conf", b.conf("freq = 10\n"), "--sim-cpus", every_cpu()})), 0)
        << b.launcher_stderr();
    ASSERT_EQ(a.data_files(), b.data_files());
    EXPECT_EQ(a.data_files().size(), 4u);
    for (const auto &f : a.data_files())
        EXPECT_TRUE(a.data_file(f) == b.data_file(f)) << f;
    for (const char *f :
         {"syslog.txt", "lcd.txt", "lcd-transfers.txt", "lcd-errors.txt", "tx-packets.txt",
          "clock.txt", "notify.txt", "processes.txt", "frames.txt", "stdout.txt", "stderr.txt"})
        EXPECT_TRUE(a.out_file(f) == b.out_file(f)) << f;
    EXPECT_EQ(a.clock_settings().size(), 4u);
    EXPECT_GT(a.lcd_transfers().size(), 3000u);
}

TEST(sim_e2e, stalled_simulated_clock_is_reported_with_the_thread_and_its_last_call)
{
    for (const char *mode : {"spin", "blocking-read"}) {
        e2e::sim_run run;
        EXPECT_EQ(run.run({"--sim-time", "--stall-after", "1", "--daemon", e2e::probe_path(), "--",
                           mode}),
                  124)
            << mode;
        const std::string err = run.launcher_stderr();
        EXPECT_NE(err.find("the simulated clock stalled at 0.001 s: the main thread (tid "),
                  std::string::npos)
            << mode << ": " << err;
        EXPECT_NE(err.find("without waiting; it was last seen coming back from usleep"),
                  std::string::npos)
            << mode << ": " << err;
        if (std::string(mode) == "blocking-read") {
            EXPECT_NE(err.find("  thread 1 (tid "), std::string::npos) << err;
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
