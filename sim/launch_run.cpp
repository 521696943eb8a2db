#include "launch_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "board.h"
#include "launch_io.h"
#include "launch_sandbox.h"
#include "launch_summary.h"
#include "launch_view.h"
#include "notify.h"

namespace
{

constexpr char LAUNCH_DATA_ROOT[] = "/home/data"; // the data folder, inside the sandbox

volatile sig_atomic_t launcher_signal = 0; // a signal the launcher got, to pass on

void on_signal(int sig)
{
    launcher_signal = sig;
}

struct child_error {
    int err;
    char what[120];
};

[[noreturn]] void child_fail(int pipe_fd, const char *what)
{
    child_error ce{};
    ce.err = errno;
    std::snprintf(ce.what, sizeof ce.what, "%s", what);
    (void)!write(pipe_fd, &ce, sizeof ce);
    _exit(LAUNCH_EXIT_NOEXEC);
}

std::string status_report(const sim_status &st, std::uint64_t limit)
{
    std::string s;
    auto add = [&s](const char *name, std::uint64_t v) {
        s += std::string(name) + " " + std::to_string(v) + "\n";
    };
    add("queued", st.queued.load());
    add("fetched", st.fetched.load());
    add("cleared", st.cleared.load());
    add("overrun", st.overrun.load());
    add("fetch_empty", st.fetch_empty.load());
    add("waiting", st.waiting.load());
    add("count_requests", st.count_requests.load());
    add("clear_requests", st.clear_requests.load());
    add("bad_requests", st.bad_requests.load());
    add("tx_packets", st.tx_packets.load());
    s += "tx_len " + std::to_string(st.tx_len.load()) + "\n";
    add("adc_opens", st.adc_opens.load());
    add("adc_closes", st.adc_closes.load());
    add("lcd_opens", st.lcd_opens.load());
    add("lcd_open_fails", st.lcd_open_fails.load());
    add("board_limit", limit);
    add("board_done", st.board_done.load());
    add("lcd_transfers", st.lcd_transfers.load());
    add("lcd_errors", st.lcd_errors.load());
    add("clock_sets", st.clock_sets.load());
    add("syslog_lines", st.syslog_lines.load());
    if (st.sched.on.load() != 0)
        add("sim_ms", static_cast<std::uint64_t>(st.sched.now_ns.load()) / 1000000);
    return s;
}

// Watches the simulated clock's turns: a run whose turns stop moving for
// too long has a thread that neither waits nor ends.
class stall_watch
{
  public:
    bool stalled(const sim_clock_report &r, double now, double limit)
    {
        if (r.on.load(std::memory_order_acquire) == 0)
            return false;
        const std::uint64_t turns = r.turns.load(std::memory_order_relaxed);
        if (turns != turns_ || since_ < 0) {
            turns_ = turns;
            since_ = now;
            return false;
        }
        return now - since_ >= limit;
    }

    std::string report(const sim_clock_report &r, double now) const
    {
        char buf[160];
        const double sim = static_cast<double>(r.now_ns.load()) / 1e9;
        std::string s;
        if (r.settling.load() != 0) {
            std::snprintf(buf, sizeof buf,
                          "the simulated clock stalled at %.3f s: processes the daemon started "
                          "have run %.1f s of wall time without ending",
                          sim, now - since_);
            s = buf;
        } else {
            const int h = r.holder.load();
            std::snprintf(buf, sizeof buf,
                          "the simulated clock stalled at %.3f s: %s has run %.1f s of wall time "
                          "without waiting; it was last seen coming back from %s",
                          sim, thread_name(r, h).c_str(), now - since_, call_name(r, h));
            s = buf;
        }
        s += "\nthreads:";
        for (int i = 0; i < SIM_THREADS_MAX; ++i) {
            if (r.threads[i].used.load(std::memory_order_acquire) == 0)
                continue;
            static constexpr const char *STATES[] = {"ready", "running", "waiting", "ended"};
            const auto st = r.threads[i].state.load();
            s += "\n  " + thread_name(r, i) + ": " + (st < 4 ? STATES[st] : "?") + ", in " +
                 call_name(r, i);
        }
        return s;
    }

  private:
    static std::string thread_name(const sim_clock_report &r, int i)
    {
        if (i < 0 || i >= SIM_THREADS_MAX)
            return "no thread";
        std::string s = i == 0 ? "the main thread" : "thread " + std::to_string(i);
        s += " (tid " + std::to_string(r.threads[i].tid.load());
        if (i != 0 && r.threads[i].label[0] != '\0')
            s += ", started at " + std::string(r.threads[i].label);
        return s + ")";
    }
    static const char *call_name(const sim_clock_report &r, int i)
    {
        if (i < 0 || i >= SIM_THREADS_MAX)
            return "?";
        const auto c = r.threads[i].call.load();
        return c < static_cast<std::uint8_t>(sim_call::count) ? SIM_CALL_NAMES[c] : "?";
    }

    std::uint64_t turns_ = 0;
    double since_ = -1;
};

// Whatever the daemon started and left behind goes with it: its process
// group is killed, and, the launcher being their subreaper, every orphan
// that ended up here is killed and reaped.
void reap_leftovers(pid_t pgid)
{
    kill(-pgid, SIGKILL);
    const std::string children = "/proc/self/task/" + std::to_string(getpid()) + "/children";
    const double until = launch_mono() + 10;
    while (launch_mono() < until) {
        std::string list;
        if (launch_file_read(children, list)) {
            for (const char *p = list.c_str(); *p != '\0';) {
                char *end = nullptr;
                const long child = std::strtol(p, &end, 10);
                if (end == p)
                    break;
                if (child > 0)
                    kill(static_cast<pid_t>(child), SIGKILL);
                p = end;
            }
        }
        const pid_t r = waitpid(-1, nullptr, WNOHANG);
        if (r < 0 && errno == ECHILD)
            return;
        if (r == 0)
            usleep(10000);
    }
    launch_say("some processes the daemon started could not be reaped");
}

// The daemon's process, started in the sandbox: the child of a fork that
// checks where it is, sets the daemon's environment and executes it.
// Returns its pid, or -1 when it could not be started (reported).
pid_t daemon_start(launch_options &o, const launch_run_setup &s)
{
    int err_pipe[2];
    if (pipe2(err_pipe, O_CLOEXEC) != 0)
        launch_setup_error(launch_errtext("pipe"));
    const int stdout_fd = openat(s.out_fd, "stdout.txt", O_WRONLY | O_APPEND | O_CLOEXEC);
    const int stderr_fd = openat(s.out_fd, "stderr.txt", O_WRONLY | O_APPEND | O_CLOEXEC);
    if (stdout_fd < 0 || stderr_fd < 0)
        launch_setup_error(launch_errtext("stdout.txt/stderr.txt"));
    const pid_t launcher_pid = getpid();

    prctl(PR_SET_CHILD_SUBREAPER, 1);
    const pid_t pid = fork();
    if (pid < 0)
        launch_setup_error(launch_errtext("fork"));
    if (pid == 0) {
        close(err_pipe[0]);
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != launcher_pid)
            _exit(LAUNCH_EXIT_NOEXEC);
        sigset_t all;
        sigemptyset(&all);
        sigprocmask(SIG_SETMASK, &all, nullptr);
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
            signal(sig, SIG_DFL);
        const int devnull = open("/dev/null", O_RDONLY);
        if (devnull < 0 || dup2(devnull, STDIN_FILENO) < 0 || dup2(stdout_fd, STDOUT_FILENO) < 0 ||
            dup2(stderr_fd, STDERR_FILENO) < 0)
            child_fail(err_pipe[1], "standard streams");
        if (!launch_clock_capability_drop())
            child_fail(err_pipe[1], "dropping CAP_SYS_TIME");
        // Never run the daemon where it could reach the host's /home/data or
        // /etc/tarvik.conf.
        const ino_t ns = launch_mount_ns();
        if (ns == 0 || ns == s.host_ns) {
            errno = EPERM;
            child_fail(err_pipe[1],
                       "not in a private mount namespace; refusing to start the daemon");
        }
        o.cfg.pid = static_cast<long>(getpid());
        setenv("NOTIFY_SOCKET", SIM_NOTIFY_PATH, 1);
        // Under simulated time the library reads the socket itself.
        if (o.sim_time)
            fcntl(s.notify_fd, F_SETFD, 0);
        if (o.watchdog > 0) {
            const auto usec = static_cast<long long>(o.watchdog * 1e6 + 0.5);
            setenv("WATCHDOG_USEC", std::to_string(usec).c_str(), 1);
            setenv("WATCHDOG_PID", std::to_string(getpid()).c_str(), 1);
        } else {
            unsetenv("WATCHDOG_USEC");
            unsetenv("WATCHDOG_PID");
        }
        setenv("TARVIK_SIM", sim_config_serialize(o.cfg).c_str(), 1);
        setenv("LD_PRELOAD", s.preload.c_str(), 1);
        std::vector<char *> av;
        av.push_back(const_cast<char *>(s.daemon_path.c_str()));
        for (auto &a : o.args)
            av.push_back(a.data());
        av.push_back(nullptr);
        if (s.daemon_fd >= 0)
            fexecve(s.daemon_fd, av.data(), environ);
        else
            execv(s.daemon_path.c_str(), av.data());
        child_fail(err_pipe[1], "exec of the daemon");
    }
    close(err_pipe[1]);
    close(stdout_fd);
    close(stderr_fd);
    child_error ce{};
    ssize_t got;
    do {
        got = read(err_pipe[0], &ce, sizeof ce);
    } while (got < 0 && errno == EINTR);
    close(err_pipe[0]);
    if (got == static_cast<ssize_t>(sizeof ce)) {
        waitpid(pid, nullptr, 0);
        errno = ce.err;
        launch_say(launch_errtext(ce.what));
        return -1;
    }
    return pid;
}

// The end conditions the launcher itself watches in real time.
class real_time_end
{
  public:
    real_time_end(const launch_options &o, std::uint64_t limit) : o_(o), limit_(limit)
    {
        if (o.seconds >= 0)
            times_.push_back(o.seconds);
        times_.insert(times_.end(), o.signal_at.begin(), o.signal_at.end());
        std::sort(times_.begin(), times_.end());
    }

    // Whether the end signals go out now: at each --signal-at time, and once
    // for the first of the other conditions.
    bool due(double t, double now, const sim_status &st, int out_fd, bool ended)
    {
        if (!times_.empty() && t >= times_.front()) {
            times_.erase(times_.begin());
            return true;
        }
        if (ended)
            return false;
        if (limit_ != 0 && st.board_done.load() != 0 && st.waiting.load() == 0) {
            if (t_done_ < 0)
                t_done_ = now;
            if (now - t_done_ >= o_.grace)
                return true;
        }
        if (o_.stop_on_syslog && st.syslog_lines.load() != syslog_seen_) {
            syslog_seen_ = st.syslog_lines.load();
            std::string log;
            const std::string path = "/proc/self/fd/" + std::to_string(out_fd) + "/syslog.txt";
            if (launch_file_read(path, log) && log.find(o_.stop_text) != std::string::npos)
                return true;
        }
        return false;
    }

  private:
    const launch_options &o_;
    std::uint64_t limit_;
    std::vector<double> times_; // --seconds and --signal-at, not yet reached
    double t_done_ = -1;        // when the board's last frame was taken
    std::uint32_t syslog_seen_ = 0;
};

} // namespace

int launch_run(launch_options &o, const launch_run_setup &s)
{
    sim_status &status = *s.status;
    struct sigaction sa {
    };
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        sigaction(sig, &sa, nullptr);

    const launch_data_mark data_before = launch_data_mark_take(LAUNCH_DATA_ROOT);
    const double t_start = launch_mono();
    const pid_t pid = daemon_start(o, s);
    if (pid < 0)
        return LAUNCH_EXIT_NOEXEC;

    const bool live = isatty(STDOUT_FILENO) != 0;
    launch_view view;
    view.banner = "tarvik-sim: data in " + (o.data.empty() ? "a scratch tmpfs" : o.data) +
                  ", observations in " + o.out + "; Ctrl-C ends the run\n";
    const std::uint64_t limit = sim_board(o.cfg).limit();
    real_time_end end(o, limit);
    stall_watch stall;
    bool ended = false; // the end signal went out
    double t_end = 0;
    bool killed = false;
    int wstatus = 0;
    for (;;) {
        if (waitpid(pid, &wstatus, WNOHANG) == pid)
            break;
        const double now = launch_mono();
        if (o.sim_time) {
            // The library ends a simulated run; the launcher watches the clock.
            if (!killed && stall.stalled(status.sched, now, o.stall_after)) {
                launch_say(stall.report(status.sched, now));
                kill(pid, SIGKILL);
                killed = true;
            }
            if (!ended && status.sched.end_sent.load() != 0) {
                ended = true;
                t_end = now;
            }
        } else if (end.due(now - t_start, now, status, s.out_fd, ended)) {
            for (int sig : o.signals)
                kill(pid, sig);
            if (!ended)
                t_end = now;
            ended = true;
        }
        if (launcher_signal != 0) {
            kill(pid, launcher_signal);
            launcher_signal = 0;
            if (!ended)
                t_end = now;
            ended = true;
        }
        if (ended && !killed && now - t_end >= o.kill_after) {
            launch_say("daemon (pid " + std::to_string(pid) + ") did not exit within " +
                       std::to_string(o.kill_after) + " s after the end signal; killing it");
            kill(pid, SIGKILL);
            killed = true;
        }
        if (live)
            launch_view_update(view, s.out_fd, status, now);
        // Waits 10 ms, or less when a notification comes (in real time: under
        // simulated time the library takes them).
        pollfd pfd{s.notify_fd, POLLIN, 0};
        if (poll(&pfd, o.sim_time ? 0 : 1, 10) > 0)
            sim_notify_drain(s.notify_fd, s.notify_out, launch_mono() - t_start);
    }
    // What the daemon sent last and nobody has read yet.
    sim_notify_drain(s.notify_fd, s.notify_out,
                     o.sim_time ? static_cast<double>(status.sched.now_ns.load()) / 1e9
                                : launch_mono() - t_start);
    reap_leftovers(pid);

    launch_file_write_at(s.out_fd, "frames.txt", status_report(status, limit));
    const launch_summary summary =
        launch_summary_make(LAUNCH_DATA_ROOT, data_before, status, o.cfg);
    if (o.summary) {
        // A Ctrl-C in a pipeline (tarvik-sim ... | tee log) also ends the
        // reader of standard output: the summary then goes to standard error
        // rather than being lost with the pipe.
        signal(SIGPIPE, SIG_IGN);
        const std::string text = launch_summary_text(summary, o);
        if (std::fputs(text.c_str(), stdout) < 0 || std::fflush(stdout) != 0) {
            std::clearerr(stdout);
            std::fputs(text.c_str(), stderr);
        }
    }
    if (const auto lost = std::max(summary.sec_lost, summary.high_lost); lost != 0)
        launch_say("warning: " + std::to_string(lost) +
                   " records lost: seconds the board sent once its time was valid are missing "
                   "from the data files (sec files " +
                   std::to_string(summary.sec_lost) + ", high files " +
                   std::to_string(summary.high_lost) + ")");
    if (o.data_size != 0 && s.data_fd >= 0 && !launch_tree_copy(LAUNCH_DATA_ROOT, s.data_fd))
        launch_say("copying /home/data back into " + o.data + " failed in part");

    if (killed)
        return LAUNCH_EXIT_TIMEOUT;
    if (WIFSIGNALED(wstatus)) {
        launch_say("daemon killed by signal " + std::to_string(WTERMSIG(wstatus)) + " (" +
                   launch_signal_name(WTERMSIG(wstatus)) + ")");
        return 128 + WTERMSIG(wstatus);
    }
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : LAUNCH_EXIT_SETUP;
}
