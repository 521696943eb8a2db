#include "launch_options.h"

#include <sched.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "board_options.h"
#include "cpu_pick.h"
#include "launch_io.h"

namespace
{

constexpr char HELP[] = R"(NAME
    tarvik-sim - run the tarvik daemon against the simulated platform

SYNOPSIS
    tarvik-sim [OPTION]... [-- ARG...]

DESCRIPTION
    Runs the unmodified daemon binary with the simulator preloaded
    (libtarvik-sim.so) in a private mount namespace: a simulated ADC board
    and driver serve /dev/vorel-ad, an LCD bridge with two HD44780
    controllers serves /dev/i2c-3, clock settings are captured and never
    applied, and syslog messages are captured. /home/data and
    /etc/tarvik.conf exist only inside the namespace; nothing on the host
    is mounted, written or changed outside the --data and --out folders.
    Must run as root. ARGs after -- are passed to the daemon.

    The daemon finds a notification socket in $NOTIFY_SOCKET, as under
    the service manager; every message it sends there is recorded.

    The run ends when the daemon exits by itself, or when the end
    condition (--seconds, --signal-at, --frames, the end of a --replay
    file, --stop-on-syslog) or a SIGINT/SIGTERM/SIGHUP/SIGQUIT to the
    launcher makes the launcher send the end signal (--signal). Without
    an end condition the daemon runs until the launcher gets a signal
    (Ctrl-C). With --sim-time the daemon runs on a simulated clock (see
    SIMULATED TIME).

    With a terminal on standard output the LCD is shown live. Whenever
    records were lost (seconds the board sent that are missing from the
    data files between the first and the last the run wrote) the launcher
    warns on standard error.

OPTIONS
  Daemon and sandbox
    --daemon PATH        daemon binary (default: the one built beside
                         this launcher)
    --lib PATH           preload library (default: the one built beside
                         this launcher); the loader's $LIB token may be used
    --data DIR           folder bound over /home/data (created if missing);
                         without it /home/data is a scratch tmpfs
    --data-size BYTES    /home/data is a tmpfs of BYTES (suffix k, M, G
                         allowed), copied into --data DIR at the end of the
                         run: a disk that fills up
    --conf FILE          contents of /etc/tarvik.conf
    --no-conf            no /etc/tarvik.conf (the default)
    --no-run-dir         no /run/tarvik (without it, the folder run-tarvik
                         of --out DIR is bound there)
    --out DIR            folder for the observations (default:
                         tarvik-sim-out; created if missing)
    --signal NAME[,NAME...]
                         signal(s) that end the run, sent back to back
                         (default: TERM); names like TERM, SIGINT, or numbers
    --seconds S          end the run S seconds (fractions allowed) after
                         the daemon started
    --signal-at T[,T...] send the end signal(s) at each of these times,
                         seconds after the daemon started; the first is
                         the run's end (with --sim-time an exact point of
                         the daemon's run: mid-batch, during a wait)
    --frames N           the board sends N frames; the run ends --grace
                         seconds after the last was fetched (or dropped)
    --grace SEC          see --frames and --replay (default: 1)
    --stop-on-syslog TEXT
                         end the run as soon as a syslog message containing
                         TEXT has been seen (empty TEXT: any message)
    --kill-after SEC     kill the daemon if it has not exited SEC seconds
                         after the end signal (default: 60)
    --sim-time           run the daemon on a simulated clock (see SIMULATED
                         TIME)
    --sim-cpus LIST      under --sim-time: the daemon's threads run on the
                         processors of LIST ("3", "0-3", "0,2,8-11"), as the
                         kernel places them, instead of all on the one the
                         simulator chooses (see SIMULATED TIME)
    --stall-after SEC    under --sim-time: end the run, with a report, when a
                         daemon thread has run SEC seconds of wall time
                         without waiting (default: 60)
    --summary            at the end, print a summary of the run: frames
                         sent and fetched, sec lines and high records
                         written, records lost, where the files are
    --watchdog SEC       set WATCHDOG_USEC (SEC in microseconds) and
                         WATCHDOG_PID for the daemon, as the service
                         manager does for a unit with WatchdogSec=SEC

  Board (it starts sending when the daemon first looks for data: the
  buffer clear, a count or fetch request, or a select on the device)
)";

// After the board's option lines.
constexpr char HELP_TAIL[] = R"(
  Platform
    --no-adc             /dev/vorel-ad is missing (open fails, ENOENT)
    --no-lcd             /dev/i2c-3 is missing (open fails, ENOENT)
    --clock-refuse       clock settings fail with EPERM

    --help               show this text

SIMULATED TIME
    With --sim-time every clock the daemon reads, every sleep, the timeout
    of every select and poll, and every timed wait is served from a
    simulated clock. The daemon's threads take turns, one at a time; when
    every one of them waits, the clock jumps to the earliest deadline. The
    daemon runs at its real cadence, many times faster than real time, and
    the same options give the same files, log, LCD transfers and clock
    settings on any machine under any load. The simulated system clock
    starts at the board's --start time and follows the daemon's clock
    settings. --seconds, --signal-at, --grace and the times in the
    observations are simulated seconds; --rate counts frames per simulated
    second. The processes the daemon starts run in real time, each to its
    end before the clock moves on. Only one of the daemon's threads runs at
    a time, so all of them run on one processor, where a turn passes from
    thread to thread without waking another processor: the one idle the
    longest when the daemon starts, chosen again only when other work keeps
    it busy (--sim-cpus sets the processors instead). Where they run
    changes nothing in the results. A thread that neither waits nor ends
    for --stall-after seconds of wall time ends the run with a report
    naming it and the call it was last seen in (exit status 124).

OBSERVATIONS (in --out DIR)
    syslog.txt          one line per message: priority, a tab, the text
    lcd.txt             the final screen: 4 lines of 40 characters
    lcd-transfers.txt   one line per I2C write: seconds since the daemon
                        started, then the bytes in hex
    lcd-errors.txt      writes the bridge or the controllers refused
    tx-packets.txt      one line per command packet, bytes in hex
    clock.txt           one line per clock setting: seconds since the
                        epoch, UTC date and time, when, which call
    run-tarvik/status   the daemon's status file (/run/tarvik/status), as
                        the daemon last replaced it; absent until then
    notify.txt          one line per message to $NOTIFY_SOCKET: seconds
                        since the daemon started, a tab, the message
                        with every newline written as \n
    processes.txt       one line per process the daemon started: seconds
                        since the daemon started, a tab, the command
    frames.txt          tallies of the ADC driver and the run ("name
                        value" lines; sim_ms: where the simulated clock
                        ended, in milliseconds)
    stdout.txt, stderr.txt
                        the daemon's standard output and error

EXIT STATUS
    The daemon's exit status; 128+N if a signal N killed it; 124 if it had
    to be killed after --kill-after or stalled under --sim-time; 2 for a
    usage error; 125 if the sandbox could not be set up; 127 if the daemon
    could not be started.
)";

struct signame {
    const char *name;
    int sig;
};
constexpr signame SIGNALS[] = {{"HUP", SIGHUP},   {"INT", SIGINT},   {"QUIT", SIGQUIT},
                               {"KILL", SIGKILL}, {"USR1", SIGUSR1}, {"USR2", SIGUSR2},
                               {"TERM", SIGTERM}, {"ALRM", SIGALRM}, {"ABRT", SIGABRT},
                               {"PIPE", SIGPIPE}, {"CONT", SIGCONT}, {"STOP", SIGSTOP}};

bool parse_signal(std::string_view s, int &out)
{
    if (s.substr(0, 3) == "SIG")
        s.remove_prefix(3);
    for (const auto &n : SIGNALS)
        if (s == n.name) {
            out = n.sig;
            return true;
        }
    std::int64_t v = 0;
    if (sim_parse_i64(s, v) && v > 0 && v < NSIG) {
        out = static_cast<int>(v);
        return true;
    }
    return false;
}

} // namespace

const char *launch_signal_name(int sig)
{
    for (const auto &n : SIGNALS)
        if (n.sig == sig)
            return n.name;
    return "?";
}

namespace
{

bool parse_size(std::string_view s, std::uint64_t &out)
{
    std::uint64_t mul = 1;
    if (!s.empty()) {
        const char c = s.back();
        if (c == 'k' || c == 'K')
            mul = 1024;
        else if (c == 'm' || c == 'M')
            mul = 1024 * 1024;
        else if (c == 'g' || c == 'G')
            mul = 1024ull * 1024 * 1024;
        if (mul != 1)
            s.remove_suffix(1);
    }
    std::int64_t v = 0;
    if (!sim_parse_i64(s, v) || v <= 0)
        return false;
    out = static_cast<std::uint64_t>(v) * mul;
    return true;
}

} // namespace

launch_options launch_options_parse(int argc, char **argv, const std::string &daemon,
                                    const std::string &lib)
{
    launch_options o;
    o.daemon = daemon;
    o.lib = lib;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--") {
            for (++i; i < argc; ++i)
                o.args.emplace_back(argv[i]);
            break;
        }
        if (a == "--help") {
            std::fputs(HELP, stdout);
            std::fputs(BOARD_OPTIONS_HELP, stdout);
            std::fputs(HELP_TAIL, stdout);
            std::exit(0);
        }
        std::string val;
        bool have_val = false;
        if (const auto eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
            val = a.substr(eq + 1);
            a = a.substr(0, eq);
            have_val = true;
        }
        auto flag = [&](const char *name) {
            if (a != name)
                return false;
            if (have_val)
                launch_usage_error(std::string(name) + " takes no value");
            return true;
        };
        auto opt = [&](const char *name) {
            if (a != name)
                return false;
            if (!have_val) {
                if (i + 1 >= argc)
                    launch_usage_error(std::string(name) + " needs a value");
                val = argv[++i];
            }
            return true;
        };
        auto bad = [&]() { launch_usage_error("bad value for " + a + ": '" + val + "'"); };
        if (opt("--daemon")) {
            o.daemon = val;
        } else if (opt("--lib")) {
            o.lib = val;
        } else if (opt("--data")) {
            o.data = val;
        } else if (opt("--data-size")) {
            if (!parse_size(val, o.data_size))
                bad();
        } else if (opt("--conf")) {
            o.conf = val;
            o.have_conf = true;
        } else if (flag("--no-conf")) {
            o.have_conf = false;
        } else if (flag("--no-run-dir")) {
            o.run_dir = false;
        } else if (opt("--out")) {
            o.out = val;
        } else if (opt("--signal")) {
            o.signals.clear();
            std::string_view rest = val;
            while (true) {
                const std::size_t comma = rest.find(',');
                int sig = 0;
                if (!parse_signal(rest.substr(0, comma), sig))
                    bad();
                o.signals.push_back(sig);
                if (comma == std::string_view::npos)
                    break;
                rest.remove_prefix(comma + 1);
            }
        } else if (opt("--seconds")) {
            if (!sim_parse_double(val, o.seconds) || o.seconds < 0)
                bad();
        } else if (opt("--signal-at")) {
            std::string_view rest = val;
            while (true) {
                const std::size_t comma = rest.find(',');
                double t = 0;
                if (!sim_parse_double(rest.substr(0, comma), t) || t < 0)
                    bad();
                o.signal_at.push_back(t);
                if (comma == std::string_view::npos)
                    break;
                rest.remove_prefix(comma + 1);
            }
        } else if (opt("--grace")) {
            if (!sim_parse_double(val, o.grace) || o.grace < 0)
                bad();
        } else if (opt("--kill-after")) {
            if (!sim_parse_double(val, o.kill_after) || o.kill_after <= 0)
                bad();
        } else if (flag("--summary")) {
            o.summary = true;
        } else if (flag("--sim-time")) {
            o.sim_time = true;
        } else if (opt("--sim-cpus")) {
            if (!sim_cpu_list_parse(val, o.cfg.cpus))
                bad();
            o.sim_cpus = true;
        } else if (opt("--stall-after")) {
            if (!sim_parse_double(val, o.stall_after) || o.stall_after <= 0)
                bad();
        } else if (opt("--watchdog")) {
            if (!sim_parse_double(val, o.watchdog) || o.watchdog <= 0 || o.watchdog > 1e6)
                bad();
        } else if (opt("--stop-on-syslog")) {
            o.stop_on_syslog = true;
            o.stop_text = val;
        } else if (board_option_is(a) && opt(a.c_str())) {
            if (!board_option_apply(a, val, o.cfg, o.replay))
                bad();
        } else if (flag("--no-adc")) {
            o.cfg.no_adc = true;
        } else if (flag("--no-lcd")) {
            o.cfg.no_lcd = true;
        } else if (flag("--clock-refuse")) {
            o.cfg.clock_refuse = true;
        } else if (a.rfind("-", 0) == 0) {
            launch_usage_error("unknown option " + a);
        } else {
            launch_usage_error("unexpected argument '" + a + "' (daemon arguments go after --)");
        }
    }
    if (o.sim_cpus && !o.sim_time)
        launch_usage_error("--sim-cpus needs --sim-time");
    if (o.sim_cpus) {
        cpu_set_t mine;
        CPU_ZERO(&mine);
        if (sched_getaffinity(0, sizeof mine, &mine) == 0)
            for (int c : o.cfg.cpus)
                if (c >= CPU_SETSIZE || !CPU_ISSET(c, &mine))
                    launch_usage_error("--sim-cpus: processor " + std::to_string(c) +
                                       " is not one this process may run on");
    }
    if (o.data_size != 0 && o.data.empty())
        launch_say("--data-size without --data: the data is dropped at the end of the run");
    return o;
}
