// A small program run in place of the daemon by the simulator's own tests:
// it makes the calls the interposer has to serve, including the ones the
// daemon never makes wrong, and prints what came back, one line per call.
// It sets the clock only when it has no capability to do so for real.
//
// "sim_probe notify MSG..." instead prints what the service manager's
// variables say and sends each MSG to the notification socket.
// "sim_probe clock" waits in every way the simulated clock serves and
// prints how long each took on the clock; "sim_probe signals N" takes N
// signals with sigwait and prints when each came; "sim_probe spin" and
// "sim_probe blocking-read" stall the clock.

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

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

long long mono_ms()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Every wait the simulated clock serves, each printed with the clock's
// reading after it, in milliseconds since the start.
int clock_probe()
{
    const long long t0 = mono_ms();
    auto at = [t0](const char *what) { std::printf("%s %lld\n", what, mono_ms() - t0); };
    timespec rt{};
    clock_gettime(CLOCK_REALTIME, &rt);
    std::printf("realtime %lld\n", static_cast<long long>(rt.tv_sec));
    usleep(250000);
    at("usleep");
    const timespec req{1, 500000000};
    nanosleep(&req, nullptr);
    at("nanosleep");
    sleep(2);
    at("sleep");
    timeval tv{0, 500000};
    select(0, nullptr, nullptr, nullptr, &tv);
    at("select");
    poll(nullptr, 0, 100);
    at("poll");
    timespec until{};
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += 1;
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
    at("clock_nanosleep");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    at("sleep_for");

    // Condition variables: one times out, one is signalled.
    std::mutex m;
    std::condition_variable cv;
    bool go = false;
    std::thread waiter([&] {
        std::unique_lock lock(m);
        const bool woken = cv.wait_for(lock, std::chrono::seconds(3), [&] { return go; });
        at(woken ? "cv woken" : "cv timed out");
    });
    usleep(300000);
    {
        std::lock_guard lock(m);
        go = true;
    }
    cv.notify_one();
    waiter.join();
    at("joined");
    {
        std::unique_lock lock(m);
        const bool woken = cv.wait_for(lock, std::chrono::seconds(1), [] { return false; });
        at(woken ? "cv woken" : "cv timed out");
    }

    // A timed lock held across a sleep by another thread.
    std::timed_mutex tm;
    std::atomic<bool> held{false};
    std::thread holder([&] {
        std::lock_guard lock(tm);
        held = true;
        held.notify_all();
        sleep(2);
    });
    held.wait(false); // an atomic wait: a futex
    at("atomic wait");
    at(tm.try_lock_for(std::chrono::seconds(1)) ? "try_lock_for got it" : "try_lock_for timed out");
    at(tm.try_lock_for(std::chrono::seconds(5)) ? "try_lock_for got it" : "try_lock_for timed out");
    tm.unlock();
    holder.join();

    // A signal waited for with a timeout: none comes.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    const timespec wait{0, 700000000};
    sigtimedwait(&set, nullptr, &wait);
    at("sigtimedwait");

    // The system clock follows a setting; its deadlines move with it.
    const timespec to{2000000000, 0};
    clock_settime(CLOCK_REALTIME, &to);
    std::printf("time %lld\n", static_cast<long long>(time(nullptr)));
    timeval now{};
    gettimeofday(&now, nullptr);
    std::printf("gettimeofday %lld\n", static_cast<long long>(now.tv_sec));
    const timespec later{2000000001, 0};
    clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &later, nullptr);
    at("realtime sleep");

    // A plain lock that another thread holds across a sleep.
    std::mutex pm;
    std::atomic<bool> taken{false};
    std::thread sleeper([&] {
        std::lock_guard lock(pm);
        taken = true;
        taken.notify_all();
        usleep(400000);
    });
    taken.wait(false);
    pm.lock();
    at("lock");
    pm.unlock();
    sleeper.join();

    // A semaphore: a timed wait that times out, a wait that a post ends.
    sem_t sem;
    sem_init(&sem, 0, 0);
    timespec sem_until{};
    clock_gettime(CLOCK_MONOTONIC, &sem_until);
    sem_until.tv_sec += 1;
    at(sem_clockwait(&sem, CLOCK_MONOTONIC, &sem_until) == 0 ? "sem_clockwait got it"
                                                             : "sem_clockwait timed out");
    std::thread poster([&] {
        usleep(200000);
        sem_post(&sem);
    });
    sem_wait(&sem);
    at("sem_wait");
    poster.join();
    return 0;
}

// Takes n signals (INT, TERM, USR1) with sigwait, each printed with the
// clock's reading when it came.
int signals_probe(int n)
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGUSR1})
        sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    const long long t0 = mono_ms();
    // A thread that keeps the clock going meanwhile.
    std::thread([] {
        for (;;)
            usleep(100000);
    }).detach();
    for (int i = 0; i < n; ++i) {
        int sig = 0;
        sigwait(&set, &sig);
        std::printf("signal %d at %lld\n", sig, mono_ms() - t0);
    }
    return 0;
}

// A thread that never waits again.
int spin_probe()
{
    usleep(1000);
    std::atomic<unsigned> n{0};
    for (;;)
        n.fetch_add(1, std::memory_order_relaxed);
}

// The main thread waits in a call the simulated clock does not serve (a
// read of a pipe) for a thread that sleeps on the clock: nothing moves.
int blocking_read_probe()
{
    int fds[2];
    if (pipe(fds) != 0)
        return 1;
    std::thread writer([&] {
        usleep(100000);
        static_cast<void>(write(fds[1], "x", 1));
    });
    usleep(1000);
    char c = 0;
    static_cast<void>(read(fds[0], &c, 1));
    writer.join();
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "notify")
        return notify(argc, argv);
    if (mode == "clock")
        return clock_probe();
    if (mode == "signals" && argc > 2)
        return signals_probe(std::atoi(argv[2]));
    if (mode == "spin")
        return spin_probe();
    if (mode == "blocking-read")
        return blocking_read_probe();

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
