// Cost of one display update (14 LCD transfers, each opening and closing the
// bus device) and of an idle poll, with the real display thread.
//
// The bus device is stood in for by /dev/null: every transfer makes the
// same system calls as on the board (open, the bridge selection, one write,
// close), so what is measured is the driver and the per-transfer system
// calls; the time the bytes take on the I2C wire comes on top and is given
// as a counter (bus_us_100kHz: 9 clocks per byte, address byte included,
// plus start and stop, at 100 kHz).
//
// The thread's 100 ms sleep is replaced by a hand-over: each benchmark
// iteration lets the thread make exactly one poll.
#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "ad_record.h"
#include "ad_ring.h"
#include "conf.h"
#include "lcd.h"
#include "thread_disp.h"

namespace
{

thread_local bool on_disp = false; // set on the display thread only

// ---- the bus device, counted

std::atomic<int> bus_fd{-1};        // descriptor handed out for the bus device
std::atomic<long> bus_transfers{0}; // writes to it
std::atomic<long> bus_bytes{0};     // bytes written to it
std::atomic<long> disp_allocs{0};   // allocations made on the display thread
bool counts_checked = false;        // the allocation counter was seen counting

template <typename Fn> Fn real(const char *name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

using open_fn = int (*)(const char *, int, ...);

int bus_open(const char *path, int flags, const char *name, int mode)
{
    static const auto r_open = real<open_fn>("open");
    static const auto r_open64 = real<open_fn>("open64");
    const auto r = std::strcmp(name, "open") == 0 ? r_open : r_open64;
    if (path != nullptr && std::strcmp(path, "/dev/i2c-3") == 0) {
        const int fd = r("/dev/null", O_RDWR);
        bus_fd.store(fd);
        return fd;
    }
    return r(path, flags, mode);
}

// ---- the poll, handed over one at a time

struct Stepper {
    std::mutex m;
    std::condition_variable cv;
    long entered = 0;
    long allowed = 0;
};

Stepper &stepper()
{
    static Stepper *s = new Stepper; // the parked thread still waits on it at exit
    return *s;
}

void poll_park()
{
    Stepper &s = stepper();
    std::unique_lock lock(s.m);
    const long me = ++s.entered;
    s.cv.notify_all();
    s.cv.wait(lock, [&] { return s.allowed >= me; });
}

void step()
{
    Stepper &s = stepper();
    std::unique_lock lock(s.m);
    s.allowed = s.entered;
    s.cv.notify_all();
    s.cv.wait(lock, [&] { return s.entered > s.allowed; });
}

void *disp_entry(void *)
{
    on_disp = true;
    return thread_disp(nullptr);
}

// ---- the daemon's start, once

ad_data_t record(int n)
{
    ad_data_t rec{};
    rec.tm.tm_year = 113;
    rec.tm.tm_mon = 4;
    rec.tm.tm_mday = 7;
    rec.tm.tm_hour = 12;
    rec.tm.tm_min = 34;
    rec.tm.tm_sec = 20 + n % 30; // never 10: no clock setting here
    rec.flags = 0x07;
    for (int i = 0; i < AD_CHNUM; ++i)
        rec.sec_data[i] = (n * 7919 + i * 104729) % 16777216 - 8388608;
    return rec;
}

void publish(const ad_data_t &rec)
{
    const int w = ad_ring_write_get();
    *ad_ring_get(w) = rec;
    ad_ring_latest_set(w);
    ad_ring_write_plus();
}

void start_once()
{
    static const bool started = [] {
        // The allocation counter must see an allocation made on the thread
        // it watches, or its zero would prove nothing.
        on_disp = true;
        void *p = std::malloc(16);
        benchmark::DoNotOptimize(p);
        std::free(p);
        on_disp = false;
        counts_checked = disp_allocs.exchange(0) > 0;
        conf_linux_time_set_set(1);
        ad_ring_init();
        lcd_init();
        pthread_t th{};
        thread_disp_lcd_release();
        if (pthread_create(&th, nullptr, disp_entry, nullptr) != 0)
            std::abort();
        pthread_detach(th);
        Stepper &s = stepper();
        std::unique_lock lock(s.m);
        s.cv.wait(lock, [&] { return s.entered > s.allowed; });
        return true;
    }();
    (void)started;
}

struct Counts {
    long transfers, bytes, allocs;
};

Counts counts()
{
    return {bus_transfers.load(), bus_bytes.load(), disp_allocs.load()};
}

void report(benchmark::State &state, const Counts &from, long polls)
{
    const Counts to = counts();
    const double n = static_cast<double>(polls);
    const double transfers = static_cast<double>(to.transfers - from.transfers);
    const double bytes = static_cast<double>(to.bytes - from.bytes);
    state.counters["transfers"] = transfers / n;
    state.counters["bytes"] = bytes / n;
    if (counts_checked)
        state.counters["allocs"] = static_cast<double>(to.allocs - from.allocs) / n;
    // Wire time: address byte + payload, 9 clocks each, plus start and stop.
    state.counters["bus_us_100kHz"] = (9.0 * (transfers + bytes) + 2.0 * transfers) * 10.0 / n;
}

// One poll that finds a new record: the whole update.
void BM_display_update(benchmark::State &state)
{
    start_once();
    int n = 0;
    const Counts from = counts();
    for (auto _ : state) {
        publish(record(++n));
        step();
    }
    report(state, from, n);
}
BENCHMARK(BM_display_update)->UseRealTime();

// One poll with nothing new: a look at the ring and nothing else.
void BM_idle_poll(benchmark::State &state)
{
    start_once();
    long n = 0;
    const Counts from = counts();
    for (auto _ : state) {
        step();
        ++n;
    }
    report(state, from, n);
}
BENCHMARK(BM_idle_poll)->UseRealTime();

// One LCD transfer from this thread, for scale.
void BM_lcd_transfer(benchmark::State &state)
{
    start_once(); // the display thread is parked: this thread may use the LCD
    long n = 0;
    const Counts from = counts();
    for (auto _ : state) {
        lcd_pos(static_cast<int>(n % 40), 1);
        ++n;
    }
    report(state, from, n);
}
BENCHMARK(BM_lcd_transfer);

} // namespace

// ---- the C library's entry points this program takes, by link name

extern "C" int bench_open(const char *path, int flags, ...) __asm__("open");
extern "C" int bench_open(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const int mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? va_arg(ap, int) : 0;
    va_end(ap);
    return bus_open(path, flags, "open", mode);
}

extern "C" int bench_open64(const char *path, int flags, ...) __asm__("open64");
extern "C" int bench_open64(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const int mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? va_arg(ap, int) : 0;
    va_end(ap);
    return bus_open(path, flags, "open64", mode);
}

extern "C" ssize_t bench_write(int fd, const void *buf, size_t n) __asm__("write");
extern "C" ssize_t bench_write(int fd, const void *buf, size_t n)
{
    using fn = ssize_t (*)(int, const void *, size_t);
    static const auto r = real<fn>("write");
    if (fd >= 0 && fd == bus_fd.load()) {
        bus_transfers.fetch_add(1);
        bus_bytes.fetch_add(static_cast<long>(n));
    }
    return r(fd, buf, n);
}

extern "C" int bench_usleep(useconds_t usec) __asm__("usleep");
extern "C" int bench_usleep(useconds_t usec)
{
    if (on_disp && usec == 100000) {
        poll_park();
        return 0;
    }
    if (on_disp || usec <= 10000)
        return 0; // the LCD's settling waits would only measure the sleep
    using fn = int (*)(useconds_t);
    static const auto r = real<fn>("usleep");
    return r(usec);
}

// Allocations on the display thread, counted; everything goes to the C
// library's allocator. Not with a sanitizer, which brings its own.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define DISP_BENCH_NO_MALLOC_COUNT 1
#endif
#endif
#if !defined(DISP_BENCH_NO_MALLOC_COUNT) && !defined(__SANITIZE_ADDRESS__) &&                      \
    !defined(__SANITIZE_THREAD__)
extern "C" void *__libc_malloc(size_t n);
extern "C" void *__libc_calloc(size_t n, size_t size);
extern "C" void *__libc_realloc(void *p, size_t n);

extern "C" void *malloc(size_t n)
{
    if (on_disp)
        disp_allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}

extern "C" void *calloc(size_t n, size_t size)
{
    if (on_disp)
        disp_allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, size);
}

extern "C" void *realloc(void *p, size_t n)
{
    if (on_disp)
        disp_allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}
#endif
