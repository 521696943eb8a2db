// The interception layer of the simulated platform, preloaded into the
// daemon: opens of the ADC device and the I2C bus device, the requests,
// writes and closes on them, select on the ADC device, the clock-setting
// calls and syslog. Every call on a descriptor the simulator does not own
// goes to the C library (the next definition, resolved once). The clock
// reads, sleeps, waits and threads go to the simulated clock in
// preload_time.cpp.
//
// Built without _FILE_OFFSET_BITS/_TIME_BITS so that the names defined here
// are the names the daemon imports; the 64-bit-time variants of 32-bit
// targets are written out by hand.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <span>
#include <string>

#include "adc_model.h"
#include "board.h"
#include "driver.h"
#include "lcd_model.h"
#include "preload.h"
#include "status.h"

#if defined(__SIZEOF_POINTER__) && __SIZEOF_POINTER__ == 4
#define SIM_TIME64_VARIANTS 1
#else
#define SIM_TIME64_VARIANTS 0
#endif

#if SIM_TIME64_VARIANTS
// glibc's 64-bit time structures on 32-bit targets.
struct sim_timespec64 {
    std::int64_t tv_sec;
    std::int32_t tv_nsec;
    std::int32_t pad;
};
struct sim_timeval64 {
    std::int64_t tv_sec;
    std::int64_t tv_usec;
};
#endif

// The functions the daemon may import under these names; declared here so
// that every definition below has a declaration (some exist in the C
// library's headers only with fortification or not at all any more).
// Only these names leave the library; everything else is hidden.
#define SIM_EXPORT __attribute__((visibility("default")))

extern "C" {
int __open_2(const char *path, int flags);
int __open64_2(const char *path, int flags);
int __openat_2(int dirfd, const char *path, int flags);
int __openat64_2(int dirfd, const char *path, int flags);
int stime(const time_t *t) noexcept;
[[gnu::format(printf, 3, 4)]] void __syslog_chk(int pri, int flag, const char *fmt, ...);
[[gnu::format(printf, 3, 0)]] void __vsyslog_chk(int pri, int flag, const char *fmt, va_list ap);
#if SIM_TIME64_VARIANTS
int __ioctl_time64(int fd, unsigned long req, ...) noexcept;
int __select64(int n, fd_set *r, fd_set *w, fd_set *e, sim_timeval64 *tv);
int __clock_settime64(clockid_t id, const sim_timespec64 *ts) noexcept;
int __settimeofday64(const sim_timeval64 *tv, const void *tz) noexcept;
#endif
}

namespace
{

constexpr char ADC_PATH[] = "/dev/vorel-ad";
constexpr char I2C_PATH[] = "/dev/i2c-3";
constexpr std::size_t LCD_FD_MAX = 16;

#if (defined(_FILE_OFFSET_BITS) && _FILE_OFFSET_BITS == 64 && __SIZEOF_POINTER__ == 4) ||          \
    defined(_TIME_BITS)
#error "build the preload library without _FILE_OFFSET_BITS and _TIME_BITS"
#endif

// The next definition of a function, looked up once per name.
template <typename F> F next_fn(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
#define REAL(name, type) static const auto real_##name = next_fn<type>(#name)

using open_fn = int (*)(const char *, int, ...);
using open2_fn = int (*)(const char *, int);
using openat_fn = int (*)(int, const char *, int, ...);
using openat2_fn = int (*)(int, const char *, int);
using ioctl_fn = int (*)(int, unsigned long, ...);
using select_fn = int (*)(int, fd_set *, fd_set *, fd_set *, struct timeval *);
using write_fn = ssize_t (*)(int, const void *, size_t);
using close_fn = int (*)(int);
using clock_settime_fn = int (*)(clockid_t, const struct timespec *);
using settimeofday_fn = int (*)(const struct timeval *, const void *);
using stime_fn = int (*)(const time_t *);
using vsyslog_fn = void (*)(int, const char *, va_list);
using vsyslog_chk_fn = void (*)(int, int, const char *, va_list);
using openlog_fn = void (*)(const char *, int, int);
using closelog_fn = void (*)();

ssize_t write_real(int fd, const void *buf, size_t n)
{
    REAL(write, write_fn);
    return real_write(fd, buf, n);
}

int close_real(int fd)
{
    REAL(close, close_fn);
    return real_close(fd);
}

// One open I2C bus descriptor and the slave address selected on it.
struct lcd_slot {
    std::atomic<int> fd{-1}; // the descriptor; -1: slot free
    int addr = -1;           // selected slave address, -1: none; guarded by mutex_sim
};

// The simulated platform in the daemon. Created once by the constructor
// and never destroyed: the daemon's threads may still call in while the
// process exits.
struct platform {
    explicit platform(const sim_config &c) : cfg(c), board(c) {}

    sim_config cfg;
    sim_board board;
    sim_adc adc;
    sim_lcd lcd;
    std::uint64_t delivered = 0;     // frames handed from the board to the driver
    std::size_t lcd_errors_seen = 0; // errors of the LCD model already written out
    sim_status *status = nullptr;    // shared with the launcher; may stay null
    bool end_scheduled = false;      // simulated time: the end after the last frame is set
    int fd_syslog = -1;              // observation files, opened for appending
    int fd_lcd = -1;
    bool screen_stale =
        false; // lcd.txt lags behind the LCD (simulated time: until the clock moves)
    int fd_lcd_tr = -1;
    std::string lcd_tr_pending; // simulated time: transfers not yet in lcd-transfers.txt
    int lcd_model_fd = -1;      // what every open of the I2C bus is a duplicate of
    int fd_lcd_err = -1;
    int fd_tx = -1;
    int fd_clock = -1;
    int fd_proc = -1;
};

std::mutex mutex_sim;                     // guards *plat and the lcd slots' addresses
platform *plat = nullptr;                 // set once before main, read by every wrapper
std::atomic<bool> active{false};          // this process is the daemon under simulation
std::atomic<int> adc_fd{-1};              // the open ADC device, -1 when closed
std::array<lcd_slot, LCD_FD_MAX> lcd_fds; // open I2C bus descriptors

bool is_adc(int fd)
{
    return fd >= 0 && active.load(std::memory_order_acquire) && adc_fd.load() == fd;
}

lcd_slot *find_lcd(int fd)
{
    if (fd < 0 || !active.load(std::memory_order_acquire))
        return nullptr;
    for (auto &s : lcd_fds)
        if (s.fd.load() == fd)
            return &s;
    return nullptr;
}

void write_all(int fd, const std::string &s)
{
    driver_write_all(fd, s, write_real);
}

std::string stamp(const platform &)
{
    return driver_stamp(time_since_start());
}

// Copies the driver's tallies into the shared block. Called with mutex_sim held.
void publish(platform &p)
{
    sim_status *st = p.status;
    if (st == nullptr)
        return;
    auto set = [](std::atomic<std::uint32_t> &a, std::uint64_t v) {
        a.store(static_cast<std::uint32_t>(v), std::memory_order_relaxed);
    };
    set(st->queued, p.adc.queued);
    set(st->fetched, p.adc.fetched);
    set(st->cleared, p.adc.cleared);
    set(st->overrun, p.adc.overrun);
    set(st->fetch_empty, p.adc.fetch_empty);
    set(st->count_requests, p.adc.count_requests);
    set(st->clear_requests, p.adc.clear_requests);
    set(st->bad_requests, p.adc.bad_requests);
    set(st->waiting, p.adc.waiting());
    set(st->tx_packets, p.adc.packets().size());
    st->tx_len.store(p.adc.tx_len, std::memory_order_relaxed);
    const bool done = p.board.limit() != 0 && p.delivered >= p.board.limit();
    st->board_done.store(done ? 1u : 0u, std::memory_order_release);
}

// Hands the driver every frame the board has sent by now. The board starts
// sending when the daemon first looks for data (clear, count, fetch or
// select), so no frame is lost to the driver's start-up clear. Called with
// mutex_sim held.
void pump(platform &p)
{
    const std::int64_t now = time_since_start();
    if (!p.board.started()) {
        if (p.cfg.start_at_look && !time_simulated())
            p.board.start_on_wall(now, time_epoch_ns());
        else
            p.board.start(now);
    }
    driver_frames_deliver(p.cfg, p.board, p.adc, p.delivered, now);
}

// lcd.txt: the screen as it is now. Called with mutex_sim held.
void screen_write(platform &p)
{
    if (!p.screen_stale || p.fd_lcd < 0)
        return;
    p.screen_stale = false;
    const std::string screen = p.lcd.render();
    (void)pwrite(p.fd_lcd, screen.data(), screen.size(), 0);
}

constexpr std::size_t LCD_TR_PENDING_MAX = 64 * 1024;

// lcd-transfers.txt: the transfers not yet written out. Called with
// mutex_sim held.
void lcd_transfers_flush(platform &p)
{
    if (p.lcd_tr_pending.empty())
        return;
    write_all(p.fd_lcd_tr, p.lcd_tr_pending);
    p.lcd_tr_pending.clear();
}

// ---- opens ----

bool is_path(const char *path, const char *dev)
{
    return path != nullptr && std::strcmp(path, dev) == 0;
}

// Serves an open of one of the simulated devices. Returns true when the
// path is one of them, with the result (descriptor or -1 with errno) in rc.
bool open_sim(const char *path, int &rc)
{
    if (!active.load(std::memory_order_acquire) || path == nullptr)
        return false;
    const bool adc = is_path(path, ADC_PATH);
    const bool i2c = is_path(path, I2C_PATH);
    if (!adc && !i2c)
        return false;
    std::lock_guard lock(mutex_sim);
    platform &p = *plat;
    if (adc) {
        if (p.cfg.no_adc) {
            errno = ENOENT;
            rc = -1;
            return true;
        }
        const int fd = p.adc.open_fd();
        if (fd < 0) {
            errno = -fd;
            rc = -1;
            return true;
        }
        adc_fd.store(fd);
        if (p.status != nullptr)
            p.status->adc_opens.fetch_add(1, std::memory_order_relaxed);
        publish(p);
        rc = fd;
        return true;
    }
    if (p.cfg.no_lcd) {
        if (p.status != nullptr)
            p.status->lcd_open_fails.fetch_add(1, std::memory_order_relaxed);
        errno = ENOENT;
        rc = -1;
        return true;
    }
    auto slot = std::find_if(lcd_fds.begin(), lcd_fds.end(),
                             [](const lcd_slot &s) { return s.fd.load() < 0; });
    if (slot == lcd_fds.end()) {
        errno = EMFILE;
        rc = -1;
        return true;
    }
    // A descriptor of no file of its own, as every request on it is
    // answered here: a duplicate of one made at the first open.
    if (p.lcd_model_fd < 0)
        p.lcd_model_fd = eventfd(0, EFD_CLOEXEC);
    const int fd = p.lcd_model_fd < 0 ? -1 : fcntl(p.lcd_model_fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        rc = -1;
        return true;
    }
    slot->addr = -1;
    slot->fd.store(fd);
    if (p.status != nullptr)
        p.status->lcd_opens.fetch_add(1, std::memory_order_relaxed);
    rc = fd;
    return true;
}

// ---- requests ----

int ioctl_adc(unsigned long req, void *arg)
{
    std::lock_guard lock(mutex_sim);
    platform &p = *plat;
    if (driver_adc_looks(req))
        pump(p);
    std::string tx_line;
    const int r = driver_adc_request(p.adc, req, arg, tx_line);
    write_all(p.fd_tx, tx_line);
    publish(p);
    // Under simulated time the run ends grace seconds after the board's
    // last frame has been taken (or dropped).
    if (!p.end_scheduled && p.board.limit() != 0 && p.delivered >= p.board.limit() &&
        p.adc.waiting() == 0 && time_simulated()) {
        p.end_scheduled = true;
        time_end_in(p.cfg.grace_ns);
    }
    if (r < 0) {
        errno = -r;
        return -1;
    }
    return r;
}

int ioctl_lcd(lcd_slot &slot, unsigned long req, void *arg)
{
    std::lock_guard lock(mutex_sim);
    if (req == DRIVER_I2C_SLAVE || req == DRIVER_I2C_SLAVE_FORCE) {
        const auto addr = reinterpret_cast<std::uintptr_t>(arg);
        if (const int r = driver_i2c_slave_check(addr); r < 0) {
            errno = -r;
            return -1;
        }
        slot.addr = static_cast<int>(addr);
        return 0;
    }
    if (req == DRIVER_I2C_FUNCS && arg != nullptr) {
        const unsigned long funcs = DRIVER_I2C_FUNC_I2C;
        std::memcpy(arg, &funcs, sizeof funcs);
        return 0;
    }
    errno = ENOTTY;
    return -1;
}

int ioctl_any(int fd, unsigned long req, void *arg, ioctl_fn real)
{
    if (is_adc(fd))
        return ioctl_adc(req, arg);
    if (lcd_slot *s = find_lcd(fd))
        return ioctl_lcd(*s, req, arg);
    return real(fd, req, arg);
}

// ---- select ----

// A select that includes the ADC device: the board is pumped before each
// wait and the wait is cut short when the next frame falls due, so the
// device's descriptor turns readable on time. `wait` calls the C library's
// select with a timeout in nanoseconds (negative: none).
template <typename Wait>
int select_adc(int n, fd_set *r, fd_set *w, fd_set *e, std::int64_t timeout_ns,
               std::int64_t &left_ns, Wait wait)
{
    const std::int64_t start = time_since_start();
    const std::int64_t deadline = timeout_ns < 0 ? SIM_NEVER : start + timeout_ns;
    const fd_set r0 = *r;
    const fd_set w0 = w ? *w : fd_set{};
    const fd_set e0 = e ? *e : fd_set{};
    for (;;) {
        std::int64_t next = SIM_NEVER;
        {
            std::lock_guard lock(mutex_sim);
            platform &p = *plat;
            pump(p);
            publish(p);
            next = p.adc.waiting() > 0 ? 0 : p.board.due_at(p.delivered);
        }
        const std::int64_t now = time_since_start();
        const std::int64_t until = std::min(deadline, next);
        *r = r0;
        if (w)
            *w = w0;
        if (e)
            *e = e0;
        const std::int64_t t = until == SIM_NEVER ? -1 : std::max<std::int64_t>(0, until - now);
        const int rc = wait(n, r, w, e, t);
        const std::int64_t after = time_since_start();
        left_ns = deadline == SIM_NEVER ? 0 : std::max<std::int64_t>(0, deadline - after);
        if (rc != 0)
            return rc;
        if (after >= deadline)
            return 0;
    }
}

bool select_is_adc(int n, fd_set *r)
{
    const int fd = adc_fd.load();
    return active.load(std::memory_order_acquire) && fd >= 0 && fd < n && fd < FD_SETSIZE &&
           r != nullptr && FD_ISSET(fd, r);
}

// ---- clock ----

int clock_capture(std::int64_t sec, const char *call)
{
    std::lock_guard lock(mutex_sim);
    platform &p = *plat;
    const auto t = static_cast<time_t>(sec);
    struct tm tm {
    };
    gmtime_r(&t, &tm);
    char buf[96];
    std::snprintf(buf, sizeof buf, " %04d-%02d-%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    write_all(p.fd_clock, std::to_string(sec) + buf + stamp(p) + " " + call + "\n");
    if (p.status != nullptr)
        p.status->clock_sets.fetch_add(1, std::memory_order_relaxed);
    if (p.cfg.clock_refuse) {
        errno = EPERM;
        return -1;
    }
    time_clock_set(sec);
    return 0;
}

// ---- syslog ----

[[gnu::format(printf, 2, 0)]] void syslog_capture(int pri, const char *fmt, va_list ap)
{
    const int saved = errno;
    std::string text;
    if (fmt != nullptr) {
        va_list ap2;
        va_copy(ap2, ap);
        char small[512];
        errno = saved; // for %m
        const int n = std::vsnprintf(small, sizeof small, fmt, ap2);
        va_end(ap2);
        if (n >= static_cast<int>(sizeof small)) {
            text.resize(static_cast<std::size_t>(n) + 1);
            errno = saved;
            va_list ap3;
            va_copy(ap3, ap);
            std::vsnprintf(text.data(), text.size(), fmt, ap3);
            va_end(ap3);
            text.resize(static_cast<std::size_t>(n));
        } else if (n > 0) {
            text.assign(small, static_cast<std::size_t>(n));
        }
    }
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    // One line per message: a newline inside the text is written as \n.
    std::string line = std::to_string(LOG_PRI(pri)) + "\t";
    for (char c : text) {
        if (c == '\n')
            line += "\\n";
        else
            line += c;
    }
    line += '\n';
    {
        std::lock_guard lock(mutex_sim);
        write_all(plat->fd_syslog, line);
        if (plat->status != nullptr)
            plat->status->syslog_lines.fetch_add(1, std::memory_order_release);
        if (plat->cfg.stop_on_syslog && text.find(plat->cfg.stop_text) != std::string::npos)
            time_end_in(0);
    }
    errno = saved;
}

// ---- start ----

int open_out(int dirfd, const char *name)
{
    using openat_real_fn = int (*)(int, const char *, int, ...);
    REAL(openat, openat_real_fn);
    return real_openat(dirfd, name, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

[[noreturn]] void init_fail(const std::string &why)
{
    const std::string s = "libtarvik-sim: " + why + "\n";
    write_all(STDERR_FILENO, s);
    _exit(125);
}

void set_cloexec(int fd)
{
    if (fd >= 0)
        fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// Takes over only in the process the launcher named: the daemon itself,
// not the shell or mkdir it may start (which get a clean environment).
[[gnu::constructor]] void sim_start()
{
    const char *env = std::getenv("TARVIK_SIM");
    if (env == nullptr)
        return;
    sim_config cfg;
    std::string err;
    if (!sim_config_parse(env, cfg, err))
        init_fail("bad TARVIK_SIM: " + err);
    if (cfg.pid != static_cast<long>(getpid()))
        return;
    auto *p = new (std::nothrow) platform(cfg);
    if (p == nullptr)
        init_fail("out of memory");
    if (cfg.status_fd >= 0) {
        void *m =
            mmap(nullptr, sizeof(sim_status), PROT_READ | PROT_WRITE, MAP_SHARED, cfg.status_fd, 0);
        if (m == MAP_FAILED)
            init_fail(std::string("status block: ") + std::strerror(errno));
        p->status = static_cast<sim_status *>(m);
    }
    if (cfg.out_fd >= 0) {
        p->fd_syslog = open_out(cfg.out_fd, "syslog.txt");
        p->fd_lcd_tr = open_out(cfg.out_fd, "lcd-transfers.txt");
        p->fd_lcd_err = open_out(cfg.out_fd, "lcd-errors.txt");
        p->fd_tx = open_out(cfg.out_fd, "tx-packets.txt");
        p->fd_clock = open_out(cfg.out_fd, "clock.txt");
        p->fd_proc = open_out(cfg.out_fd, "processes.txt");
        using openat_real_fn = int (*)(int, const char *, int, ...);
        REAL(openat, openat_real_fn);
        p->fd_lcd = real_openat(cfg.out_fd, "lcd.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (p->fd_syslog < 0 || p->fd_lcd < 0 || p->fd_lcd_tr < 0 || p->fd_lcd_err < 0 ||
            p->fd_tx < 0 || p->fd_clock < 0 || p->fd_proc < 0)
            init_fail(std::string("observation files: ") + std::strerror(errno));
    }
    set_cloexec(cfg.out_fd);
    set_cloexec(cfg.status_fd);
    set_cloexec(cfg.replay_fd);
    plat = p;
    unsetenv("TARVIK_SIM");
    unsetenv("LD_PRELOAD");
    time_start(cfg, p->status);
    active.store(true, std::memory_order_release);
    if (p->status != nullptr)
        p->status->magic.store(SIM_STATUS_MAGIC, std::memory_order_release);
}

} // namespace

// ---- shared with preload_time.cpp ----

bool preload_active()
{
    return active.load(std::memory_order_acquire);
}

int preload_adc_fd()
{
    return preload_active() ? adc_fd.load() : -1;
}

void preload_process_note(const std::string &command)
{
    if (!preload_active())
        return;
    std::lock_guard lock(mutex_sim);
    write_all(plat->fd_proc, stamp(*plat) + "\t" + command + "\n");
}

void preload_settle()
{
    if (!preload_active())
        return;
    std::lock_guard lock(mutex_sim);
    screen_write(*plat);
    lcd_transfers_flush(*plat);
}

std::int64_t preload_adc_pump()
{
    std::lock_guard lock(mutex_sim);
    platform &p = *plat;
    pump(p);
    publish(p);
    return p.adc.waiting() > 0 ? 0 : p.board.due_at(p.delivered);
}

// ---- the open family ----

extern "C" SIM_EXPORT int open(const char *path, int flags, ...)
{
    REAL(open, open_fn);
    va_list ap;
    va_start(ap, flags);
    const mode_t mode =
        (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(ap, mode_t) : 0;
    va_end(ap);
    int rc = -1;
    if (open_sim(path, rc))
        return rc;
    return real_open(path, flags, mode);
}

extern "C" SIM_EXPORT int open64(const char *path, int flags, ...)
{
    REAL(open64, open_fn);
    va_list ap;
    va_start(ap, flags);
    const mode_t mode =
        (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(ap, mode_t) : 0;
    va_end(ap);
    int rc = -1;
    if (open_sim(path, rc))
        return rc;
    return real_open64(path, flags, mode);
}

extern "C" SIM_EXPORT int __open_2(const char *path, int flags)
{
    REAL(__open_2, open2_fn);
    int rc = -1;
    if (open_sim(path, rc))
        return rc;
    return real___open_2(path, flags);
}

extern "C" SIM_EXPORT int __open64_2(const char *path, int flags)
{
    REAL(__open64_2, open2_fn);
    int rc = -1;
    if (open_sim(path, rc))
        return rc;
    return real___open64_2(path, flags);
}

extern "C" SIM_EXPORT int openat(int dirfd, const char *path, int flags, ...)
{
    REAL(openat, openat_fn);
    va_list ap;
    va_start(ap, flags);
    const mode_t mode =
        (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(ap, mode_t) : 0;
    va_end(ap);
    int rc = -1;
    if (open_sim(path, rc))
        return rc;
    return real_openat(dirfd, path, flags, mode);
}

extern "C" SIM_EXPORT int openat64(int dirfd, const char *path, int flags, ...)
{
    REAL(openat64, openat_fn);
    va_list ap;
    va_start(ap, flags);
    const mode_t mode =
        (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(ap, mode_t) : 0;
    va_end(ap);
    int rc = -1;
    if (open_sim(path, rc))
        return rc;
    return real_openat64(dirfd, path, flags, mode);
}

extern "C" SIM_EXPORT int __openat_2(int dirfd, const char *path, int flags)
{
    REAL(__openat_2, openat2_fn);
    int rc = -1;
    if (open_sim(path, rc))
        return rc;
    return real___openat_2(dirfd, path, flags);
}

extern "C" SIM_EXPORT int __openat64_2(int dirfd, const char *path, int flags)
{
    REAL(__openat64_2, openat2_fn);
    int rc = -1;
    if (open_sim(path, rc))
        return rc;
    return real___openat64_2(dirfd, path, flags);
}

// ---- requests ----

extern "C" SIM_EXPORT int ioctl(int fd, unsigned long req, ...) noexcept
{
    REAL(ioctl, ioctl_fn);
    va_list ap;
    va_start(ap, req);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    return ioctl_any(fd, req, arg, real_ioctl);
}

#if SIM_TIME64_VARIANTS
extern "C" SIM_EXPORT int __ioctl_time64(int fd, unsigned long req, ...) noexcept
{
    REAL(__ioctl_time64, ioctl_fn);
    va_list ap;
    va_start(ap, req);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    return ioctl_any(fd, req, arg, real___ioctl_time64);
}
#endif

// ---- select ----

extern "C" SIM_EXPORT int select(int n, fd_set *r, fd_set *w, fd_set *e, struct timeval *tv)
{
    REAL(select, select_fn);
    if (time_followed()) {
        std::int64_t left = 0;
        const int rc = time_select(
            n, r, w, e,
            tv == nullptr ? -1
                          : static_cast<std::int64_t>(tv->tv_sec) * 1000000000 + tv->tv_usec * 1000,
            left, sim_call::select);
        if (tv != nullptr) {
            tv->tv_sec = static_cast<time_t>(left / 1000000000);
            tv->tv_usec = static_cast<suseconds_t>((left % 1000000000) / 1000);
        }
        return rc;
    }
    if (!select_is_adc(n, r))
        return real_select(n, r, w, e, tv);
    const std::int64_t timeout =
        tv == nullptr ? -1
                      : static_cast<std::int64_t>(tv->tv_sec) * 1000000000 + tv->tv_usec * 1000;
    std::int64_t left = 0;
    const int rc = select_adc(n, r, w, e, timeout, left,
                              [](int nn, fd_set *rr, fd_set *ww, fd_set *ee, std::int64_t t) {
                                  struct timeval tt {
                                  };
                                  tt.tv_sec = static_cast<time_t>(t / 1000000000);
                                  tt.tv_usec = static_cast<suseconds_t>((t % 1000000000) / 1000);
                                  return real_select(nn, rr, ww, ee, t < 0 ? nullptr : &tt);
                              });
    if (tv != nullptr) {
        tv->tv_sec = static_cast<time_t>(left / 1000000000);
        tv->tv_usec = static_cast<suseconds_t>((left % 1000000000) / 1000);
    }
    return rc;
}

#if SIM_TIME64_VARIANTS
extern "C" SIM_EXPORT int __select64(int n, fd_set *r, fd_set *w, fd_set *e, sim_timeval64 *tv)
{
    using select64_fn = int (*)(int, fd_set *, fd_set *, fd_set *, sim_timeval64 *);
    REAL(__select64, select64_fn);
    if (time_followed()) {
        std::int64_t left = 0;
        const int rc = time_select(
            n, r, w, e, tv == nullptr ? -1 : tv->tv_sec * 1000000000 + tv->tv_usec * 1000, left,
            sim_call::select);
        if (tv != nullptr) {
            tv->tv_sec = left / 1000000000;
            tv->tv_usec = (left % 1000000000) / 1000;
        }
        return rc;
    }
    if (!select_is_adc(n, r))
        return real___select64(n, r, w, e, tv);
    const std::int64_t timeout = tv == nullptr ? -1 : tv->tv_sec * 1000000000 + tv->tv_usec * 1000;
    std::int64_t left = 0;
    const int rc = select_adc(n, r, w, e, timeout, left,
                              [](int nn, fd_set *rr, fd_set *ww, fd_set *ee, std::int64_t t) {
                                  sim_timeval64 tt{t / 1000000000, (t % 1000000000) / 1000};
                                  return real___select64(nn, rr, ww, ee, t < 0 ? nullptr : &tt);
                              });
    if (tv != nullptr) {
        tv->tv_sec = left / 1000000000;
        tv->tv_usec = (left % 1000000000) / 1000;
    }
    return rc;
}
#endif

// ---- write and close ----

extern "C" SIM_EXPORT ssize_t write(int fd, const void *buf, size_t n)
{
    if (is_adc(fd)) {
        // The driver takes commands only through its requests.
        std::lock_guard lock(mutex_sim);
        ++plat->adc.bad_requests;
        publish(*plat);
        errno = EINVAL;
        return -1;
    }
    lcd_slot *slot = find_lcd(fd);
    if (slot == nullptr) {
        time_notify_sent();
        return write_real(fd, buf, n);
    }
    std::lock_guard lock(mutex_sim);
    platform &p = *plat;
    const driver_i2c_write_t w =
        driver_i2c_write(p.lcd, p.lcd_errors_seen, slot->addr,
                         std::span(static_cast<const std::uint8_t *>(buf), n), stamp(p));
    write_all(p.fd_lcd_err, w.errors);
    if (p.status != nullptr)
        p.status->lcd_errors.fetch_add(static_cast<std::uint32_t>(w.error_lines),
                                       std::memory_order_relaxed);
    if (w.refused) {
        errno = static_cast<int>(-w.result);
        return -1;
    }
    // Under simulated time the transfers are written out in one go once the
    // clock moves on, as the screen is.
    if (time_simulated()) {
        p.lcd_tr_pending += w.transfer;
        if (p.lcd_tr_pending.size() >= LCD_TR_PENDING_MAX)
            lcd_transfers_flush(p);
    } else {
        write_all(p.fd_lcd_tr, w.transfer);
    }
    // Under simulated time the screen is written out once the clock moves
    // on: nobody can look at it in between.
    p.screen_stale = true;
    if (!time_simulated())
        screen_write(p);
    if (p.status != nullptr)
        p.status->lcd_transfers.fetch_add(1, std::memory_order_release);
    return static_cast<ssize_t>(n);
}

extern "C" SIM_EXPORT int close(int fd)
{
    if (is_adc(fd)) {
        std::lock_guard lock(mutex_sim);
        // Forget the descriptor before it is really closed, so that a number
        // the kernel hands out again is never taken for the device.
        adc_fd.store(-1);
        const int real_fd = plat->adc.release_fd();
        if (plat->status != nullptr)
            plat->status->adc_closes.fetch_add(1, std::memory_order_relaxed);
        publish(*plat);
        return close_real(real_fd);
    }
    if (lcd_slot *slot = find_lcd(fd)) {
        {
            std::lock_guard lock(mutex_sim);
            slot->addr = -1;
        }
        slot->fd.store(-1);
        return close_real(fd);
    }
    return close_real(fd);
}

// ---- the clock ----

extern "C" SIM_EXPORT int clock_settime(clockid_t id, const struct timespec *ts) noexcept
{
    REAL(clock_settime, clock_settime_fn);
    if (!active.load(std::memory_order_acquire) || id != CLOCK_REALTIME)
        return real_clock_settime(id, ts);
    return clock_capture(static_cast<std::int64_t>(ts->tv_sec), "clock_settime");
}

extern "C" SIM_EXPORT int settimeofday(const struct timeval *tv, const struct timezone *tz) noexcept
{
    REAL(settimeofday, settimeofday_fn);
    if (!active.load(std::memory_order_acquire) || tv == nullptr)
        return real_settimeofday(tv, tz);
    return clock_capture(static_cast<std::int64_t>(tv->tv_sec), "settimeofday");
}

extern "C" SIM_EXPORT int stime(const time_t *t) noexcept
{
    REAL(stime, stime_fn);
    if (!active.load(std::memory_order_acquire)) {
        if (real_stime != nullptr)
            return real_stime(t);
        errno = ENOSYS;
        return -1;
    }
    if (t == nullptr) {
        errno = EFAULT;
        return -1;
    }
    return clock_capture(static_cast<std::int64_t>(*t), "stime");
}

#if SIM_TIME64_VARIANTS
extern "C" SIM_EXPORT int __clock_settime64(clockid_t id, const sim_timespec64 *ts) noexcept
{
    using fn = int (*)(clockid_t, const sim_timespec64 *);
    REAL(__clock_settime64, fn);
    if (!active.load(std::memory_order_acquire) || id != CLOCK_REALTIME)
        return real___clock_settime64(id, ts);
    if (ts == nullptr) {
        errno = EFAULT;
        return -1;
    }
    return clock_capture(ts->tv_sec, "clock_settime64");
}

extern "C" SIM_EXPORT int __settimeofday64(const sim_timeval64 *tv, const void *tz) noexcept
{
    using fn = int (*)(const sim_timeval64 *, const void *);
    REAL(__settimeofday64, fn);
    if (!active.load(std::memory_order_acquire) || tv == nullptr)
        return real___settimeofday64(tv, tz);
    return clock_capture(tv->tv_sec, "settimeofday64");
}
#endif

// ---- syslog ----

extern "C" SIM_EXPORT void syslog(int pri, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    if (active.load(std::memory_order_acquire)) {
        syslog_capture(pri, fmt, ap);
    } else {
        REAL(vsyslog, vsyslog_fn);
        real_vsyslog(pri, fmt, ap);
    }
    va_end(ap);
}

extern "C" SIM_EXPORT void vsyslog(int pri, const char *fmt, va_list ap)
{
    if (active.load(std::memory_order_acquire)) {
        syslog_capture(pri, fmt, ap);
        return;
    }
    REAL(vsyslog, vsyslog_fn);
    real_vsyslog(pri, fmt, ap);
}

extern "C" SIM_EXPORT void __syslog_chk(int pri, int flag, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    if (active.load(std::memory_order_acquire)) {
        syslog_capture(pri, fmt, ap);
    } else {
        REAL(__vsyslog_chk, vsyslog_chk_fn);
        real___vsyslog_chk(pri, flag, fmt, ap);
    }
    va_end(ap);
}

extern "C" SIM_EXPORT void __vsyslog_chk(int pri, int flag, const char *fmt, va_list ap)
{
    if (active.load(std::memory_order_acquire)) {
        syslog_capture(pri, fmt, ap);
        return;
    }
    REAL(__vsyslog_chk, vsyslog_chk_fn);
    real___vsyslog_chk(pri, flag, fmt, ap);
}

extern "C" SIM_EXPORT void openlog(const char *ident, int option, int facility)
{
    if (active.load(std::memory_order_acquire))
        return; // there is no log daemon to connect to; messages are captured
    REAL(openlog, openlog_fn);
    real_openlog(ident, option, facility);
}

extern "C" SIM_EXPORT void closelog()
{
    if (active.load(std::memory_order_acquire))
        return;
    REAL(closelog, closelog_fn);
    real_closelog();
}
