// A small program run in place of the daemon by the simulator's own tests:
// it makes the calls the interposer has to serve, including the ones the
// daemon never makes wrong, and prints what came back, one line per call.
// It sets the clock only when it has no capability to do so for real.
//
// "sim_probe notify MSG..." instead prints what the service manager's
// variables say and sends each MSG to the notification socket.

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace
{

void result(const char *what, long rc)
{
    std::printf("%s %ld %s\n", what, rc, rc < 0 ? std::strerror(errno) : "ok");
}

bool may_set_clock()
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("CapEff:", 0) == 0)
            return (std::strtoull(line.c_str() + 7, nullptr, 16) & (1ull << 25)) != 0;
    return true;
}

const char *env_or(const char *name, const char *def)
{
    const char *v = std::getenv(name);
    return v != nullptr ? v : def;
}

int notify(int argc, char **argv)
{
    std::printf("NOTIFY_SOCKET=%s\n", env_or("NOTIFY_SOCKET", "(unset)"));
    std::printf("WATCHDOG_USEC=%s\n", env_or("WATCHDOG_USEC", "(unset)"));
    const char *pid = std::getenv("WATCHDOG_PID");
    std::printf("WATCHDOG_PID %s\n", pid == nullptr                     ? "unset"
                                     : std::atol(pid) == long{getpid()} ? "is this process"
                                                                        : "is another process");
    const char *path = std::getenv("NOTIFY_SOCKET");
    if (path == nullptr)
        return 1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path);
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    for (int i = 2; i < argc; ++i)
        result("notify", sendto(fd, argv[i], std::strlen(argv[i]), 0,
                                reinterpret_cast<const sockaddr *>(&addr), sizeof addr));
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && std::strcmp(argv[1], "notify") == 0)
        return notify(argc, argv);

    const std::uint8_t ins[] = {0x00, 0x0C};
    const std::uint8_t text[] = {0x40, 'h', 'i'};
    const int lcd = open("/dev/i2c-3", O_RDWR);
    result("lcd-open", lcd < 0 ? -1 : 0);
    result("lcd-write-no-slave", write(lcd, ins, sizeof ins));
    result("lcd-slave-27", ioctl(lcd, 0x0703, 0x27));
    result("lcd-write-27", write(lcd, ins, sizeof ins));
    result("lcd-slave-3e", ioctl(lcd, 0x0703, 0x3E));
    result("lcd-write-ins", write(lcd, ins, sizeof ins));
    result("lcd-write-text", write(lcd, text, sizeof text));
    result("lcd-other-request", ioctl(lcd, 0x0720, 0));
    result("lcd-close", close(lcd));

    const int adc = open("/dev/vorel-ad", O_RDWR);
    result("adc-open", adc < 0 ? -1 : 0);
    result("adc-open-again", open("/dev/vorel-ad", O_RDWR));
    int v = 0;
    result("adc-request-99", ioctl(adc, 99, &v));
    std::array<std::uint8_t, 965> buf{};
    buf.fill(0xAB);
    result("adc-fetch-empty", ioctl(adc, 11, buf.data()));
    std::printf("buffer %s\n", buf[0] == 0xAB && buf[964] == 0xAB ? "untouched" : "written");
    result("adc-write", write(adc, buf.data(), 20));
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(adc, &rd);
    timeval tv{20, 0};
    result("adc-select", select(adc + 1, &rd, nullptr, nullptr, &tv));
    std::printf("readable %d\n", FD_ISSET(adc, &rd) ? 1 : 0);
    int n = 0;
    result("adc-count", ioctl(adc, 14, &n));
    std::printf("count %d\n", n);
    result("adc-fetch", ioctl(adc, 11, buf.data()));
    std::printf("frame %02X year %d\n", buf[0], buf[31] | buf[32] << 8);
    // Nothing more waits: a select with a short timeout times out.
    FD_ZERO(&rd);
    FD_SET(adc, &rd);
    tv = {0, 1000};
    result("adc-select-timeout", select(adc + 1, &rd, nullptr, nullptr, &tv));
    result("adc-close", close(adc));

    errno = ENOENT;
    syslog(LOG_WARNING, "m=%m\nsecond line\n");
    openlog("probe", 0, LOG_DAEMON);
    syslog(LOG_DAEMON | LOG_INFO, "%s %d", "info", 6);
    closelog();

    if (may_set_clock()) {
        std::printf("clock: not sandboxed, not trying\n");
        return 1;
    }
    const timespec ts{1000000000, 0};
    result("clock_settime", clock_settime(CLOCK_REALTIME, &ts));
    const timeval t2{1000000061, 0};
    result("settimeofday", settimeofday(&t2, nullptr));
    return 0;
}
