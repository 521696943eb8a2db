// Helper for end-to-end tests: runs the real daemon through the simulator's
// launcher (tarvik-sim) in a fresh run folder and reads back what the
// simulated hardware saw.
//
// Use:
//
//     TEST(thing_e2e, what_it_shows)
//     {
//         e2e::sim_run run;                                   // fresh folder
//         const std::string conf = run.conf("freq = 10\n");   // a conf file in it
//         ASSERT_EQ(run.run({"--conf", conf, "--frames", "5", "--rate", "50"}), 0);
//         EXPECT_TRUE(run.syslog_has(LOG_INFO, "freq=10"));
//         EXPECT_EQ(run.lcd()[0].substr(0, 20), "13/05/07 12:34:56 07");
//         for (const auto &f : run.data_files()) ...           // "2013/05/20130507.sec", ...
//     }
//
// The run folder holds data/ (bound over /home/data: --data is added by
// run()), out/ (the observations: --out is added) and the launcher's own
// output (launcher-stdout.txt, launcher-stderr.txt). It is removed when the
// test passed and kept (its path printed) when the test failed. Tests may
// run in parallel: every sim_run has its own folder.
//
// Every run needs an end: --seconds S, --frames N (the board sends N frames,
// the run ends --grace seconds after the last was fetched), a --replay file,
// --stop-on-syslog TEXT, or a daemon that exits by itself. See
// `tarvik-sim --help` for every option. Give generous times: under the
// sanitizers the daemon is slow.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace e2e
{

// Paths of the built programs.
const char *launcher_path();
const char *daemon_path();
const char *preload_path();
const char *probe_path(); // sim_probe, which stands in for the daemon in the simulator's own tests
// The sanitizers this tree is built with ("", "address,undefined", "thread").
const char *sanitizers();

struct syslog_line {
    int prio = -1;    // LOG_PRI of the message: 3 LOG_ERR, 6 LOG_INFO, ...
    std::string text; // the message without its trailing newline
};

struct lcd_transfer {
    double time = 0;                 // seconds since the daemon started
    std::vector<std::uint8_t> bytes; // control byte and payload
};

struct clock_setting {
    long long epoch = 0; // the second asked for
    std::string utc;     // the same as "YYYY-MM-DD HH:MM:SS"
    double when = 0;     // seconds since the daemon started
    std::string call;    // clock_settime, settimeofday, stime, ...
};

struct notify_message {
    double time = 0;  // seconds since the daemon started
    std::string text; // as sent, with every newline written as \n
};

// "24 01 0a" -> {0x24, 0x01, 0x0a}
std::vector<std::uint8_t> hex(std::string_view text);

// Launcher arguments: base followed by more.
std::vector<std::string> with(std::vector<std::string> base, const std::vector<std::string> &more);

// Seconds since the epoch of a UTC date and time.
std::int64_t utc(int year, int month, int day, int hour, int minute, int second);

class sim_run
{
  public:
    sim_run();
    ~sim_run();
    sim_run(const sim_run &) = delete;
    sim_run &operator=(const sim_run &) = delete;

    // Runs the launcher with --daemon, --data and --out of this run and
    // the given arguments; waits up to timeout_s seconds. Returns its exit
    // status (the daemon's own, see tarvik-sim --help), or -1 when it had
    // to be killed for taking too long. May be called more than once; each
    // run truncates the observations, the data folder stays.
    int run(const std::vector<std::string> &args, int timeout_s = 240);

    // Writes a file into the run folder and returns its path (for --conf,
    // --replay).
    std::string write(const std::string &name, std::string_view content) const;
    std::string conf(std::string_view content) const
    {
        return write("tarvik.conf", content);
    }

    const std::string &dir() const
    {
        return dir_;
    }
    std::string data_dir() const
    {
        return dir_ + "/data";
    }
    std::string out_dir() const
    {
        return dir_ + "/out";
    }

    // A whole observation file (syslog.txt, stderr.txt, ...); empty if missing.
    std::string out_file(const std::string &name) const;
    std::string stderr_text() const
    {
        return out_file("stderr.txt");
    }
    std::string stdout_text() const
    {
        return out_file("stdout.txt");
    }
    std::string launcher_stdout() const; // the launcher's own output
    std::string launcher_stderr() const;

    std::vector<syslog_line> syslog() const;
    bool syslog_has(int prio, std::string_view text) const; // a line with exactly this text
    std::array<std::string, 4> lcd() const;                 // the final screen, 4 rows of 40
    std::vector<lcd_transfer> lcd_transfers() const;
    std::vector<std::string> lcd_errors() const;
    std::vector<std::vector<std::uint8_t>> tx_packets() const;
    std::vector<clock_setting> clock_settings() const;
    std::vector<notify_message> notify() const; // messages to $NOTIFY_SOCKET
    // The ADC driver's tallies: queued, fetched, cleared, fetch_empty,
    // count_requests, tx_len, adc_opens, lcd_transfers, clock_sets, ...
    std::map<std::string, long long> frames() const;

    // Regular files under data/, as sorted paths relative to it.
    std::vector<std::string> data_files() const;
    std::string data_file(const std::string &rel) const;

  private:
    std::string dir_;
};

} // namespace e2e
