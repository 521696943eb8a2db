// tarvik-board: the simulated ADC board and LCD bridge served as kernel
// character devices through CUSE. main reads as the order of a run:
// options, the observation folder, the stop signals, the devices, the loop
// that serves them and delivers the board's frames on time, the end.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "board_cli.h"
#include "board_cuse.h"
#include "board_devices.h"
#include "board_options.h"

namespace
{

constexpr int EXIT_SETUP = 1;
constexpr int EXIT_USAGE = 2;
constexpr std::int64_t TALLY_EVERY_NS = 1000000000; // frames.txt at most this often

std::int64_t mono_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::int64_t mono_start = 0; // the monotonic clock at the start; set once by main

std::int64_t wall_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Nanoseconds since the start: the board's clock and the observations' times.
std::int64_t since_start()
{
    return mono_ns() - mono_start;
}

void say(const std::string &s)
{
    std::fprintf(stderr, "tarvik-board: %s\n", s.c_str());
}

[[noreturn]] void setup_fail(const std::string &s)
{
    say(s);
    std::exit(EXIT_SETUP);
}

std::string errtext(const std::string &what)
{
    return what + ": " + std::strerror(errno);
}

// The observation folder, created (with its parents) when missing.
int out_open(const std::string &path)
{
    for (std::size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos == path.size() || path[pos] == '/') {
            const std::string part = path.substr(0, pos);
            if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
                setup_fail(errtext("--out " + part));
        }
    }
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        setup_fail(errtext("--out " + path));
    return fd;
}

// READY=1 to the service manager, when there is one.
void notify_ready()
{
    const char *path = std::getenv("NOTIFY_SOCKET");
    if (path == nullptr || path[0] == '\0')
        return;
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    const std::size_t len = std::strlen(path);
    if (len >= sizeof sa.sun_path || (path[0] != '/' && path[0] != '@')) {
        say("NOTIFY_SOCKET not usable: " + std::string(path));
        return;
    }
    std::memcpy(sa.sun_path, path, len);
    if (path[0] == '@')
        sa.sun_path[0] = '\0'; // an abstract socket
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    constexpr char msg[] = "READY=1";
    if (sendto(fd, msg, sizeof msg - 1, 0, reinterpret_cast<const sockaddr *>(&sa),
               static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len)) < 0)
        say(errtext("READY=1 to " + std::string(path)));
    close(fd);
}

// The timer goes off when the next frame is due (never: disarmed).
void timer_arm(int tfd, std::int64_t due_ns)
{
    itimerspec its{};
    if (due_ns != SIM_NEVER) {
        const std::int64_t at = mono_start + due_ns;
        its.it_value.tv_sec = static_cast<time_t>(at / 1000000000);
        its.it_value.tv_nsec = static_cast<long>(at % 1000000000);
        if (its.it_value.tv_sec == 0 && its.it_value.tv_nsec == 0)
            its.it_value.tv_nsec = 1; // zero would disarm it
    }
    timerfd_settime(tfd, TFD_TIMER_ABSTIME, &its, nullptr);
}

// One device's channel to the kernel.
void device_add(board_cuse &cuse, board_dev_kind kind, const std::string &name, unsigned major,
                unsigned minor, bool debug)
{
    const int fd = open("/dev/cuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        setup_fail(
            "/dev/cuse: " + std::string(std::strerror(err)) +
            (err == ENOENT || err == ENODEV ? " (the kernel's cuse module: modprobe cuse)" : ""));
    }
    std::string why;
    if (!cuse.add(kind, name, major, minor, fd, debug, why))
        setup_fail(why);
}

} // namespace

int main(int argc, char **argv)
{
    board_cli cli;
    std::string err;
    if (!board_cli_parse(argc, argv, cli, err)) {
        say(err);
        std::fprintf(stderr, "Try 'tarvik-board --help'.\n");
        return EXIT_USAGE;
    }
    if (cli.help) {
        std::fputs(board_cli_help().c_str(), stdout);
        return 0;
    }
    if (!cli.replay.empty() && !board_replay_open(cli.replay, cli.cfg, err))
        setup_fail(err);
    mono_start = mono_ns();
    board_devices devices(cli.cfg);
    // The board's time, unless given, comes from the system clock when the
    // frames begin (the daemon's first look), not from this start.
    if (!cli.start_given)
        devices.start_on_wall(wall_ns);
    if (!cli.out.empty()) {
        const int out_fd = out_open(cli.out);
        if (const int rc = devices.observe(out_fd); rc < 0)
            setup_fail("--out " + cli.out + ": " + std::strerror(-rc));
    }

    // The stop signals are taken by the loop, never by a handler.
    sigset_t stop;
    sigemptyset(&stop);
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        sigaddset(&stop, sig);
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    signal(SIGPIPE, SIG_IGN);
    const int sfd = signalfd(-1, &stop, SFD_CLOEXEC);
    const int tfd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    if (sfd < 0 || tfd < 0)
        setup_fail(errtext("signal and timer descriptors"));

    board_cuse cuse(devices, since_start);
    if (!cli.cfg.no_adc)
        device_add(cuse, board_dev_kind::adc, cli.adc_name, cli.adc_major, cli.adc_minor,
                   cli.debug);
    if (!cli.cfg.no_lcd)
        device_add(cuse, board_dev_kind::i2c, cli.i2c_name, cli.i2c_major, cli.i2c_minor,
                   cli.debug);

    const std::vector<int> channels = cuse.channels();
    std::vector<pollfd> fds{{sfd, POLLIN, 0}, {tfd, POLLIN, 0}};
    for (int fd : channels)
        fds.push_back({fd, POLLIN, 0});
    bool announced = false;
    int status = 0;
    std::int64_t tallied_at = 0;
    for (bool running = true; running;) {
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            say(errtext("poll"));
            status = EXIT_SETUP;
            break;
        }
        if (fds[0].revents != 0) {
            signalfd_siginfo si{};
            if (read(sfd, &si, sizeof si) == static_cast<ssize_t>(sizeof si))
                say("stopped by signal " + std::to_string(si.ssi_signo));
            break;
        }
        if (fds[1].revents != 0) {
            std::uint64_t expirations = 0;
            (void)!read(tfd, &expirations, sizeof expirations);
        }
        for (std::size_t i = 0; i < channels.size(); ++i) {
            const short ev = fds[i + 2].revents;
            if (ev == 0)
                continue;
            if ((ev & POLLIN) == 0 || !cuse.serve(i)) {
                say("the kernel ended the devices' channel");
                status = EXIT_SETUP;
                running = false;
                break;
            }
        }
        timer_arm(tfd, cuse.settle());
        if (!announced && cuse.ready()) {
            announced = true;
            say("serving" + std::string(cli.cfg.no_adc ? "" : " /dev/" + cli.adc_name) +
                (cli.cfg.no_lcd ? "" : " /dev/" + cli.i2c_name));
            notify_ready();
        }
        if (const std::int64_t now = since_start(); now - tallied_at >= TALLY_EVERY_NS) {
            tallied_at = now;
            devices.tallies_write();
        }
    }
    devices.tallies_write();
    return status;
}
