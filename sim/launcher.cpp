// tarvik-sim: runs the unmodified daemon against the simulated platform in
// a private mount namespace and collects what the hardware would have seen.

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "board.h"
#include "notify.h"
#include "status.h"

#ifndef TARVIK_SIM_DAEMON
#define TARVIK_SIM_DAEMON "tarvik"
#endif
#ifndef TARVIK_SIM_LIB
#define TARVIK_SIM_LIB "libtarvik-sim.so"
#endif
#ifndef TARVIK_SIM_PRELOAD_FIRST
#define TARVIK_SIM_PRELOAD_FIRST ""
#endif

namespace
{

constexpr int EXIT_USAGE = 2;
constexpr int EXIT_TIMEOUT = 124;
constexpr int EXIT_SETUP = 125;
constexpr int EXIT_NOEXEC = 127;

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
    condition (--seconds, --frames, the end of a --replay file,
    --stop-on-syslog) or a SIGINT/SIGTERM/SIGHUP/SIGQUIT to the launcher
    makes the launcher send the end signal (--signal). Without an end
    condition the daemon runs until the launcher gets a signal (Ctrl-C).

    With a terminal on standard output the LCD is shown live.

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
    --out DIR            folder for the observations (default:
                         tarvik-sim-out; created if missing)
    --signal NAME[,NAME...]
                         signal(s) that end the run, sent back to back
                         (default: TERM); names like TERM, SIGINT, or numbers
    --seconds S          end the run S seconds (fractions allowed) after
                         the daemon started
    --frames N           the board sends N frames; the run ends --grace
                         seconds after the last was fetched (or dropped)
    --grace SEC          see --frames and --replay (default: 1)
    --stop-on-syslog TEXT
                         end the run as soon as a syslog message containing
                         TEXT has been seen (empty TEXT: any message)
    --kill-after SEC     kill the daemon if it has not exited SEC seconds
                         after the end signal (default: 60)
    --watchdog SEC       set WATCHDOG_USEC (SEC in microseconds) and
                         WATCHDOG_PID for the daemon, as the service
                         manager does for a unit with WatchdogSec=SEC

  Board (it starts sending when the daemon first looks for data: the
  buffer clear, a count or fetch request, or a select on the device)
    --rate HZ            frames per second (default: 1)
    --burst K            frames arrive K at a time, every K/HZ seconds
                         (default: 1)
    --start TIME         board time of the first frame, "YYYY-MM-DD
                         HH:MM:SS" UTC or @SECONDS (default: now)
    --msec MS            milliseconds field of every frame (default: 0;
                         1000 or more marks the time not valid)
    --flags HEX          status flags once the time is valid (default: 07)
    --valid-after N      frames 0..N-1 carry the flags without their low
                         three bits: time not valid (default: 0)
    --wave CH:WAVE       waveform of channel CH (1..6): sine:AMP:PERIOD
                         (period in seconds), const:V, ramp:STEP (per
                         sample, wrapping in 24 bits), noise:AMP:SEED;
                         the one-second value is the mean of the second's
                         50 samples (default: sine:CH*1000000:60)
    --replay FILE        send the raw 965-byte frames of FILE instead
    Frames are counted from 0. Fault options may be repeated:
    --bad-mark K         frame K lacks the start mark
    --year0 K            frame K carries year 0
    --extra-count K[:E]  once frame K has arrived, the next count request
                         reports E (default 1) frames more than wait
    --skip K[:S]         board time jumps S (default 1) extra seconds at
                         frame K

  Platform
    --no-adc             /dev/vorel-ad is missing (open fails, ENOENT)
    --no-lcd             /dev/i2c-3 is missing (open fails, ENOENT)
    --clock-refuse       clock settings fail with EPERM

    --help               show this text

OBSERVATIONS (in --out DIR)
    syslog.txt          one line per message: priority, a tab, the text
    lcd.txt             the final screen: 4 lines of 40 characters
    lcd-transfers.txt   one line per I2C write: seconds since the daemon
                        started, then the bytes in hex
    lcd-errors.txt      writes the bridge or the controllers refused
    tx-packets.txt      one line per command packet, bytes in hex
    clock.txt           one line per clock setting: seconds since the
                        epoch, UTC date and time, when, which call
    notify.txt          one line per message to $NOTIFY_SOCKET: seconds
                        since the daemon started, a tab, the message
                        with every newline written as \n
    frames.txt          tallies of the ADC driver ("name value" lines)
    stdout.txt, stderr.txt
                        the daemon's standard output and error

EXIT STATUS
    The daemon's exit status; 128+N if a signal N killed it; 124 if it had
    to be killed after --kill-after; 2 for a usage error; 125 if the
    sandbox could not be set up; 127 if the daemon could not be started.
)";

// Options after parsing.
struct options {
    sim_config cfg = sim_config_default();
    std::string daemon = TARVIK_SIM_DAEMON;
    std::string lib = TARVIK_SIM_LIB;
    std::string data;
    std::uint64_t data_size = 0;
    std::string conf;
    bool have_conf = false;
    std::string out = "tarvik-sim-out";
    std::vector<int> signals{SIGTERM};
    double seconds = -1;
    double grace = 1;
    double kill_after = 60;
    double watchdog = 0; // seconds; 0: no watchdog
    bool stop_on_syslog = false;
    std::string stop_text;
    std::string replay;
    std::vector<std::string> args;
};

volatile sig_atomic_t launcher_signal = 0; // a signal the launcher got, to pass on

void on_signal(int sig)
{
    launcher_signal = sig;
}

void say(const std::string &s)
{
    std::fprintf(stderr, "tarvik-sim: %s\n", s.c_str());
}

[[noreturn]] void usage_error(const std::string &s)
{
    say(s);
    std::fprintf(stderr, "Try 'tarvik-sim --help'.\n");
    std::exit(EXIT_USAGE);
}

[[noreturn]] void setup_error(const std::string &s)
{
    say(s);
    std::exit(EXIT_SETUP);
}

std::string errtext(const std::string &what)
{
    return what + ": " + std::strerror(errno);
}

double mono()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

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

const char *signal_name(int sig)
{
    for (const auto &n : SIGNALS)
        if (n.sig == sig)
            return n.name;
    return "?";
}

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

bool parse_start(std::string_view s, std::int64_t &out)
{
    if (!s.empty() && s[0] == '@')
        return sim_parse_i64(s.substr(1), out);
    struct tm tm {
    };
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
    char sep = 0;
    const std::string str(s);
    if (std::sscanf(str.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d", &y, &mo, &d, &sep, &h, &mi, &se) !=
            7 ||
        (sep != ' ' && sep != 'T'))
        return false;
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60)
        return false;
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = se;
    out = static_cast<std::int64_t>(timegm(&tm));
    return true;
}

bool parse_k_e(std::string_view s, std::int64_t def, sim_fault_at &f)
{
    const std::size_t colon = s.find(':');
    std::int64_t k = 0;
    std::int64_t e = def;
    if (!sim_parse_i64(s.substr(0, colon), k) || k < 0)
        return false;
    if (colon != std::string_view::npos && !sim_parse_i64(s.substr(colon + 1), e))
        return false;
    f.frame = static_cast<std::uint64_t>(k);
    f.value = e;
    return true;
}

options parse_args(int argc, char **argv)
{
    options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--") {
            for (++i; i < argc; ++i)
                o.args.emplace_back(argv[i]);
            break;
        }
        if (a == "--help") {
            std::fputs(HELP, stdout);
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
                usage_error(std::string(name) + " takes no value");
            return true;
        };
        auto opt = [&](const char *name) {
            if (a != name)
                return false;
            if (!have_val) {
                if (i + 1 >= argc)
                    usage_error(std::string(name) + " needs a value");
                val = argv[++i];
            }
            return true;
        };
        auto bad = [&]() { usage_error("bad value for " + a + ": '" + val + "'"); };
        std::int64_t v = 0;
        double d = 0;
        sim_fault_at f;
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
        } else if (opt("--frames")) {
            if (!sim_parse_i64(val, v) || v <= 0)
                bad();
            o.cfg.frames = static_cast<std::uint64_t>(v);
        } else if (opt("--grace")) {
            if (!sim_parse_double(val, o.grace) || o.grace < 0)
                bad();
        } else if (opt("--kill-after")) {
            if (!sim_parse_double(val, o.kill_after) || o.kill_after <= 0)
                bad();
        } else if (opt("--watchdog")) {
            if (!sim_parse_double(val, o.watchdog) || o.watchdog <= 0 || o.watchdog > 1e6)
                bad();
        } else if (opt("--stop-on-syslog")) {
            o.stop_on_syslog = true;
            o.stop_text = val;
        } else if (opt("--rate")) {
            if (!sim_parse_double(val, d) || d <= 0 || d > 1e6)
                bad();
            o.cfg.rate = d;
        } else if (opt("--burst")) {
            if (!sim_parse_i64(val, v) || v < 1 || v > 4096)
                bad();
            o.cfg.burst = static_cast<std::uint32_t>(v);
        } else if (opt("--start")) {
            if (!parse_start(val, o.cfg.start))
                bad();
        } else if (opt("--msec")) {
            if (!sim_parse_i64(val, v) || v < 0 || v > 0xFFFFFFFFll)
                bad();
            o.cfg.msec = static_cast<std::uint32_t>(v);
        } else if (opt("--flags")) {
            if (!sim_parse_i64(val, v, 16) || v < 0 || v > 0xFF)
                bad();
            o.cfg.flags = static_cast<std::uint8_t>(v);
        } else if (opt("--valid-after")) {
            if (!sim_parse_i64(val, v) || v < 0)
                bad();
            o.cfg.valid_after = static_cast<std::uint64_t>(v);
        } else if (opt("--wave")) {
            const std::size_t colon = val.find(':');
            sim_wave w;
            if (colon == std::string::npos ||
                !sim_parse_i64(std::string_view(val).substr(0, colon), v) || v < 1 ||
                v > SIM_CHNUM || !sim_wave_parse(std::string_view(val).substr(colon + 1), w))
                bad();
            o.cfg.waves[static_cast<std::size_t>(v - 1)] = w;
        } else if (opt("--replay")) {
            o.replay = val;
        } else if (opt("--bad-mark") || opt("--year0")) {
            if (!sim_parse_i64(val, v) || v < 0)
                bad();
            (a == "--bad-mark" ? o.cfg.bad_mark : o.cfg.year0)
                .push_back(static_cast<std::uint64_t>(v));
        } else if (opt("--extra-count")) {
            if (!parse_k_e(val, 1, f) || f.value < 1 || f.value > 1000)
                bad();
            o.cfg.extra_count.push_back(f);
        } else if (opt("--skip")) {
            if (!parse_k_e(val, 1, f))
                bad();
            o.cfg.skip.push_back(f);
        } else if (flag("--no-adc")) {
            o.cfg.no_adc = true;
        } else if (flag("--no-lcd")) {
            o.cfg.no_lcd = true;
        } else if (flag("--clock-refuse")) {
            o.cfg.clock_refuse = true;
        } else if (a.rfind("-", 0) == 0) {
            usage_error("unknown option " + a);
        } else {
            usage_error("unexpected argument '" + a + "' (daemon arguments go after --)");
        }
    }
    if (o.data_size != 0 && o.data.empty())
        say("--data-size without --data: the data is dropped at the end of the run");
    return o;
}

// A folder opened as a path handle, created (with its parents) when missing: it stays
// reachable after /home is covered.
int open_dir(const std::string &path, const char *what)
{
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec)
        setup_error(std::string(what) + " " + path + ": " + ec.message());
    const int fd = open(path.c_str(), O_PATH | O_DIRECTORY);
    if (fd < 0)
        setup_error(errtext(std::string(what) + " " + path));
    return fd;
}

bool read_file(const std::string &path, std::string &out)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    out.clear();
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int err = errno;
            close(fd);
            errno = err;
            return n == 0;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
}

bool write_file_at(int dirfd, const char *name, const std::string &text, int flags = O_TRUNC)
{
    const int fd = openat(dirfd, name, O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644);
    if (fd < 0)
        return false;
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    close(fd);
    return done == text.size();
}

void do_mount(const char *src, const char *target, const char *type, unsigned long flags,
              const std::string &data)
{
    if (mount(src, target, type, flags, data.empty() ? nullptr : data.c_str()) != 0)
        setup_error(errtext(std::string("mount ") + (type ? type : "bind") + " on " + target));
}

bool under_home(const std::string &path)
{
    char *real = realpath(path.c_str(), nullptr);
    if (real == nullptr)
        return false;
    const std::string r = real;
    std::free(real);
    return r == "/home" || r.rfind("/home/", 0) == 0;
}

// The sandbox: private mounts, /etc with the chosen configuration, a fresh
// /home with /home/data.
void sandbox_setup(const options &o, int data_fd, const std::string *conf_text)
{
    if (unshare(CLONE_NEWNS) != 0)
        setup_error(errtext("unshare(CLONE_NEWNS) (a private mount namespace is needed)"));
    do_mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, "");
    // The data folder may lie under /home: take a detached copy of its
    // mount now, to be attached at /home/data once /home is covered.
    int data_tree = -1;
    if (o.data_size == 0 && data_fd >= 0) {
        char *real = realpath(o.data.c_str(), nullptr);
        if (real == nullptr)
            setup_error(errtext("--data " + o.data));
        const std::string path = real;
        std::free(real);
        data_tree = static_cast<int>(
            syscall(SYS_open_tree, AT_FDCWD, path.c_str(), OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC));
        if (data_tree < 0)
            setup_error(errtext("open_tree of --data " + o.data));
    }
    struct stat st {
    };
    if (stat("/home", &st) != 0 || !S_ISDIR(st.st_mode))
        setup_error("/home does not exist: no place for /home/data");
    // A staging tmpfs on /home holds the upper layer of /etc; a second tmpfs
    // over it hides the staging from the daemon.
    do_mount("tarvik-sim", "/home", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755");
    if (mkdir("/home/upper", 0755) != 0 || mkdir("/home/work", 0755) != 0)
        setup_error(errtext("staging folders"));
    do_mount("overlay", "/etc", "overlay", 0,
             "lowerdir=/etc,upperdir=/home/upper,workdir=/home/work");
    if (conf_text != nullptr) {
        if (!write_file_at(AT_FDCWD, "/etc/tarvik.conf", *conf_text))
            setup_error(errtext("/etc/tarvik.conf"));
    } else if (unlink("/etc/tarvik.conf") != 0 && errno != ENOENT) {
        setup_error(errtext("removing /etc/tarvik.conf"));
    }
    do_mount("tarvik-sim", "/home", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755");
    // A /run of the sandbox's own holds the notification socket.
    do_mount("tarvik-sim-run", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755");
    if (mkdir("/run/tarvik-sim", 0755) != 0)
        setup_error(errtext("/run/tarvik-sim"));
    if (mkdir("/home/data", 0755) != 0)
        setup_error(errtext("/home/data"));
    if (o.data_size != 0) {
        do_mount("tarvik-sim-data", "/home/data", "tmpfs", MS_NOSUID | MS_NODEV,
                 "mode=0755,size=" + std::to_string(o.data_size));
    } else if (data_tree >= 0) {
        if (syscall(SYS_move_mount, data_tree, "", AT_FDCWD, "/home/data",
                    MOVE_MOUNT_F_EMPTY_PATH) != 0)
            setup_error(errtext("attaching --data " + o.data + " at /home/data"));
        close(data_tree);
    }
}

// Copies the tree under src (a path in the sandbox) into the folder dst_fd.
bool copy_tree(const std::string &src, int dst_fd)
{
    DIR *dir = opendir(src.c_str());
    if (dir == nullptr)
        return false;
    bool ok = true;
    while (dirent *e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string path = src + "/" + name;
        struct stat st {
        };
        if (lstat(path.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            if (mkdirat(dst_fd, name.c_str(), 0755) != 0 && errno != EEXIST) {
                ok = false;
                continue;
            }
            const int sub = openat(dst_fd, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (sub < 0) {
                ok = false;
                continue;
            }
            ok = copy_tree(path, sub) && ok;
            close(sub);
        } else if (S_ISREG(st.st_mode)) {
            std::string text;
            ok = read_file(path, text) && write_file_at(dst_fd, name.c_str(), text) && ok;
        }
    }
    closedir(dir);
    return ok;
}

// Takes CAP_SYS_TIME out of every capability set, so that the daemon can
// never set the real clock whatever the preload library does.
bool drop_clock_capability()
{
    if (prctl(PR_CAPBSET_DROP, CAP_SYS_TIME, 0, 0, 0) != 0 && errno != EINVAL)
        return false;
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_LOWER, CAP_SYS_TIME, 0, 0);
    __user_cap_header_struct hdr{};
    hdr.version = _LINUX_CAPABILITY_VERSION_3;
    hdr.pid = 0;
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (syscall(SYS_capget, &hdr, data) != 0)
        return false;
    const unsigned idx = CAP_SYS_TIME / 32;
    const std::uint32_t bit = 1u << (CAP_SYS_TIME % 32);
    data[idx].effective &= ~bit;
    data[idx].permitted &= ~bit;
    data[idx].inheritable &= ~bit;
    return syscall(SYS_capset, &hdr, data) == 0;
}

ino_t mount_ns()
{
    struct stat st {
    };
    if (stat("/proc/self/ns/mnt", &st) != 0)
        return 0;
    return st.st_ino;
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
    _exit(EXIT_NOEXEC);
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
    return s;
}

void lcd_show(const std::string &screen, const sim_status &st)
{
    std::string s = "\033[H\033[2J+" + std::string(40, '-') + "+\n";
    std::size_t pos = 0;
    for (int r = 0; r < 4; ++r) {
        const std::size_t nl = screen.find('\n', pos);
        std::string line =
            screen.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        line.resize(40, ' ');
        s += "|" + line + "|\n";
        pos = nl == std::string::npos ? screen.size() : nl + 1;
    }
    s += "+" + std::string(40, '-') + "+\n";
    s += "frames fetched " + std::to_string(st.fetched.load()) + "  clock settings " +
         std::to_string(st.clock_sets.load()) + "  syslog " +
         std::to_string(st.syslog_lines.load()) + "\n";
    std::fputs(s.c_str(), stdout);
    std::fflush(stdout);
}

// Whatever the daemon started and left behind goes with it: its process
// group is killed, and, the launcher being their subreaper, every orphan
// that ended up here is killed and reaped.
void reap_leftovers(pid_t pgid)
{
    kill(-pgid, SIGKILL);
    const std::string children = "/proc/self/task/" + std::to_string(getpid()) + "/children";
    const double until = mono() + 10;
    while (mono() < until) {
        std::string list;
        if (read_file(children, list)) {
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
    say("some processes the daemon started could not be reaped");
}

} // namespace

int main(int argc, char **argv)
{
    options o = parse_args(argc, argv);

    if (geteuid() != 0)
        setup_error("must run as root: the daemon runs in a private mount namespace");
    if (access(o.daemon.c_str(), X_OK) != 0)
        setup_error(errtext("daemon " + o.daemon));

    // Everything from the host is opened before /home is covered.
    std::string conf_text;
    if (o.have_conf && !read_file(o.conf, conf_text))
        setup_error(errtext("--conf " + o.conf));
    if (!o.replay.empty()) {
        const int fd = open(o.replay.c_str(), O_RDONLY);
        if (fd < 0)
            setup_error(errtext("--replay " + o.replay));
        struct stat st {
        };
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
            setup_error("--replay " + o.replay + ": not a regular file");
        if (st.st_size == 0)
            setup_error("--replay " + o.replay + ": empty file");
        if (st.st_size % static_cast<off_t>(SIM_FRAME_LEN) != 0)
            setup_error("--replay " + o.replay + ": " + std::to_string(st.st_size) +
                        " bytes is not a whole number of 965-byte frames");
        o.cfg.replay_fd = fd;
        o.cfg.replay_frames = static_cast<std::uint64_t>(st.st_size) / SIM_FRAME_LEN;
    }
    const int out_fd = open_dir(o.out, "--out");
    const int data_fd = o.data.empty() ? -1 : open_dir(o.data, "--data");
    if (data_fd >= 0)
        fcntl(data_fd, F_SETFD, FD_CLOEXEC);
    const std::string blank_screen = [] {
        std::string s;
        for (int r = 0; r < 4; ++r)
            s += std::string(40, ' ') + "\n";
        return s;
    }();
    for (const char *name : {"syslog.txt", "lcd-transfers.txt", "lcd-errors.txt", "tx-packets.txt",
                             "clock.txt", "stdout.txt", "stderr.txt", "frames.txt", "notify.txt"})
        if (!write_file_at(out_fd, name, ""))
            setup_error(errtext(o.out + "/" + name));
    if (!write_file_at(out_fd, "lcd.txt", blank_screen))
        setup_error(errtext(o.out + "/lcd.txt"));

    // The daemon and the library may lie under /home: keep them reachable.
    std::string daemon_path = o.daemon;
    int daemon_fd = -1;
    if (under_home(o.daemon)) {
        daemon_fd = open(o.daemon.c_str(), O_PATH | O_CLOEXEC);
        if (daemon_fd < 0)
            setup_error(errtext("daemon " + o.daemon));
    }
    std::string lib_path = o.lib;
    if (o.lib.find('$') == std::string::npos && under_home(o.lib)) {
        const int lib_fd = open(o.lib.c_str(), O_RDONLY);
        if (lib_fd < 0)
            setup_error(errtext("--lib " + o.lib));
        lib_path = "/proc/self/fd/" + std::to_string(lib_fd);
    } else if (o.lib.find('$') == std::string::npos && access(o.lib.c_str(), R_OK) != 0) {
        setup_error(errtext("--lib " + o.lib));
    }

    const int status_fd = memfd_create("tarvik-sim-status", 0);
    if (status_fd < 0 || ftruncate(status_fd, sizeof(sim_status)) != 0)
        setup_error(errtext("status block"));
    void *map = mmap(nullptr, sizeof(sim_status), PROT_READ | PROT_WRITE, MAP_SHARED, status_fd, 0);
    if (map == MAP_FAILED)
        setup_error(errtext("status block"));
    auto *status = new (map) sim_status{};
    o.cfg.out_fd = out_fd;
    o.cfg.status_fd = status_fd;

    const ino_t host_ns = mount_ns();
    sandbox_setup(o, data_fd, o.have_conf ? &conf_text : nullptr);
    const int notify_fd = sim_notify_open(SIM_NOTIFY_PATH);
    if (notify_fd < 0)
        setup_error(errtext(std::string("notification socket ") + SIM_NOTIFY_PATH));
    const int notify_out = openat(out_fd, "notify.txt", O_WRONLY | O_APPEND | O_CLOEXEC);
    if (notify_out < 0)
        setup_error(errtext(o.out + "/notify.txt"));

    std::string preload = lib_path;
    if (std::strlen(TARVIK_SIM_PRELOAD_FIRST) != 0)
        preload = std::string(TARVIK_SIM_PRELOAD_FIRST) + ":" + preload;

    struct sigaction sa {
    };
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        sigaction(sig, &sa, nullptr);

    int err_pipe[2];
    if (pipe2(err_pipe, O_CLOEXEC) != 0)
        setup_error(errtext("pipe"));
    const int stdout_fd = openat(out_fd, "stdout.txt", O_WRONLY | O_APPEND | O_CLOEXEC);
    const int stderr_fd = openat(out_fd, "stderr.txt", O_WRONLY | O_APPEND | O_CLOEXEC);
    if (stdout_fd < 0 || stderr_fd < 0)
        setup_error(errtext("stdout.txt/stderr.txt"));
    const pid_t launcher_pid = getpid();
    const double t_start = mono();

    prctl(PR_SET_CHILD_SUBREAPER, 1);
    const pid_t pid = fork();
    if (pid < 0)
        setup_error(errtext("fork"));
    if (pid == 0) {
        close(err_pipe[0]);
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != launcher_pid)
            _exit(EXIT_NOEXEC);
        sigset_t all;
        sigemptyset(&all);
        sigprocmask(SIG_SETMASK, &all, nullptr);
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
            signal(sig, SIG_DFL);
        const int devnull = open("/dev/null", O_RDONLY);
        if (devnull < 0 || dup2(devnull, STDIN_FILENO) < 0 || dup2(stdout_fd, STDOUT_FILENO) < 0 ||
            dup2(stderr_fd, STDERR_FILENO) < 0)
            child_fail(err_pipe[1], "standard streams");
        if (!drop_clock_capability())
            child_fail(err_pipe[1], "dropping CAP_SYS_TIME");
        // Never run the daemon where it could reach the host's /home/data or
        // /etc/tarvik.conf.
        const ino_t ns = mount_ns();
        if (ns == 0 || ns == host_ns) {
            errno = EPERM;
            child_fail(err_pipe[1],
                       "not in a private mount namespace; refusing to start the daemon");
        }
        o.cfg.pid = static_cast<long>(getpid());
        setenv("NOTIFY_SOCKET", SIM_NOTIFY_PATH, 1);
        if (o.watchdog > 0) {
            const auto usec = static_cast<long long>(o.watchdog * 1e6 + 0.5);
            setenv("WATCHDOG_USEC", std::to_string(usec).c_str(), 1);
            setenv("WATCHDOG_PID", std::to_string(getpid()).c_str(), 1);
        } else {
            unsetenv("WATCHDOG_USEC");
            unsetenv("WATCHDOG_PID");
        }
        setenv("TARVIK_SIM", sim_config_serialize(o.cfg).c_str(), 1);
        setenv("LD_PRELOAD", preload.c_str(), 1);
        std::vector<char *> av;
        av.push_back(const_cast<char *>(daemon_path.c_str()));
        for (auto &s : o.args)
            av.push_back(s.data());
        av.push_back(nullptr);
        if (daemon_fd >= 0)
            fexecve(daemon_fd, av.data(), environ);
        else
            execv(daemon_path.c_str(), av.data());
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
        say(errtext(ce.what));
        return EXIT_NOEXEC;
    }

    const bool live = isatty(STDOUT_FILENO) != 0;
    const sim_board board(o.cfg);
    const std::uint64_t limit = board.limit();
    bool signalled = false;
    bool killed = false;
    double t_signal = 0;
    double t_done = -1;
    double t_draw = 0;
    std::uint32_t syslog_seen = 0;
    std::string screen_shown;
    int wstatus = 0;
    for (;;) {
        const pid_t r = waitpid(pid, &wstatus, WNOHANG);
        if (r == pid)
            break;
        const double now = mono();
        if (!signalled) {
            int forward = 0;
            if (launcher_signal != 0)
                forward = launcher_signal;
            bool end = false;
            if (o.seconds >= 0 && now - t_start >= o.seconds)
                end = true;
            if (limit != 0 && status->board_done.load() != 0 && status->waiting.load() == 0) {
                if (t_done < 0)
                    t_done = now;
                if (now - t_done >= o.grace)
                    end = true;
            }
            if (o.stop_on_syslog && status->syslog_lines.load() != syslog_seen) {
                syslog_seen = status->syslog_lines.load();
                std::string log;
                const std::string path = "/proc/self/fd/" + std::to_string(out_fd) + "/syslog.txt";
                if (read_file(path, log) && log.find(o.stop_text) != std::string::npos)
                    end = true;
            }
            if (forward != 0) {
                kill(pid, forward);
                signalled = true;
                t_signal = now;
            } else if (end) {
                for (int sig : o.signals)
                    kill(pid, sig);
                signalled = true;
                t_signal = now;
            }
        } else if (!killed && now - t_signal >= o.kill_after) {
            say("daemon (pid " + std::to_string(pid) + ") did not exit within " +
                std::to_string(o.kill_after) + " s after the end signal; killing it");
            kill(pid, SIGKILL);
            killed = true;
        }
        if (live && now - t_draw >= 0.1) {
            t_draw = now;
            std::string screen;
            if (read_file("/proc/self/fd/" + std::to_string(out_fd) + "/lcd.txt", screen) &&
                screen != screen_shown) {
                screen_shown = screen;
                lcd_show(screen, *status);
            }
        }
        // Waits 10 ms, or less when a notification comes.
        pollfd pfd{notify_fd, POLLIN, 0};
        if (poll(&pfd, 1, 10) > 0)
            sim_notify_drain(notify_fd, notify_out, mono() - t_start);
    }
    sim_notify_drain(notify_fd, notify_out, mono() - t_start);
    reap_leftovers(pid);

    if (o.data_size != 0 && data_fd >= 0 && !copy_tree("/home/data", data_fd))
        say("copying /home/data back into " + o.data + " failed in part");
    write_file_at(out_fd, "frames.txt", status_report(*status, limit));

    if (killed)
        return EXIT_TIMEOUT;
    if (WIFSIGNALED(wstatus)) {
        say("daemon killed by signal " + std::to_string(WTERMSIG(wstatus)) + " (" +
            signal_name(WTERMSIG(wstatus)) + ")");
        return 128 + WTERMSIG(wstatus);
    }
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : EXIT_SETUP;
}
