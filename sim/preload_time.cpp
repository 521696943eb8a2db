// The interception layer of the simulated clock: clock reads, sleeps, the
// timeouts of select and poll, timed waits, signal waits, futex waits,
// thread creation and the processes the daemon starts. Under simulated
// time every one of them goes to the scheduler (clock_model.h); otherwise, and
// for every thread the scheduler does not follow, to the C library.
//
// Built without _FILE_OFFSET_BITS/_TIME_BITS, like preload.cpp: the 64-bit
// time variants of 32-bit targets are written out by hand.

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#include <spawn.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "clock_model.h"
#include "cpu_pick.h"
#include "notify.h"
#include "preload.h"
#include "ready_ring.h"

#if defined(__SIZEOF_POINTER__) && __SIZEOF_POINTER__ == 4
#define SIM_TIME64_VARIANTS 1
#else
#define SIM_TIME64_VARIANTS 0
#endif

#define SIM_EXPORT __attribute__((visibility("default")))

#if SIM_TIME64_VARIANTS
// glibc's 64-bit time structures on 32-bit targets.
struct sim_ts64 {
    std::int64_t tv_sec;
    std::int32_t tv_nsec;
    std::int32_t pad;
};
struct sim_tv64 {
    std::int64_t tv_sec;
    std::int64_t tv_usec;
};
#endif

extern "C" {
int __poll_chk(struct pollfd *fds, nfds_t n, int timeout, size_t fdslen);
int __ppoll_chk(struct pollfd *fds, nfds_t n, const struct timespec *t, const sigset_t *m,
                size_t fdslen);
#if SIM_TIME64_VARIANTS
int __clock_gettime64(clockid_t id, sim_ts64 *ts) noexcept;
int __gettimeofday64(sim_tv64 *tv, void *tz) noexcept;
std::int64_t __time64(std::int64_t *t) noexcept;
int __nanosleep64(const sim_ts64 *req, sim_ts64 *rem);
int __clock_nanosleep_time64(clockid_t id, int flags, const sim_ts64 *req, sim_ts64 *rem);
int __pselect64(int n, fd_set *r, fd_set *w, fd_set *e, const sim_ts64 *t, const sigset_t *m);
int __ppoll64(struct pollfd *fds, nfds_t n, const sim_ts64 *t, const sigset_t *m);
int __ppoll64_chk(struct pollfd *fds, nfds_t n, const sim_ts64 *t, const sigset_t *m,
                  size_t fdslen);
int __pthread_cond_timedwait64(pthread_cond_t *c, pthread_mutex_t *m, const sim_ts64 *t);
int __pthread_cond_clockwait64(pthread_cond_t *c, pthread_mutex_t *m, clockid_t id,
                               const sim_ts64 *t);
int __pthread_mutex_timedlock64(pthread_mutex_t *m, const sim_ts64 *t);
int __pthread_mutex_clocklock64(pthread_mutex_t *m, clockid_t id, const sim_ts64 *t);
int __sigtimedwait64(const sigset_t *set, siginfo_t *info, const sim_ts64 *t);
int __sem_timedwait64(sem_t *s, const sim_ts64 *t);
int __sem_clockwait64(sem_t *s, clockid_t id, const sim_ts64 *t);
#endif
}

namespace
{

constexpr std::int64_t NS = 1000000000;
// What CLOCK_MONOTONIC reads at the start of a simulated run: a fixed value,
// so that nothing in a run depends on when it was made.
constexpr std::int64_t MONO_BASE_NS = 1000 * NS;
constexpr std::size_t COND_CLOCKS_MAX = 64;
constexpr std::size_t SPAWNED_MAX = 64;
constexpr std::size_t JOINABLE_MAX = SIM_THREADS_MAX;

template <typename F> F next_fn(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
#define REAL(name, type) static const auto real_##name = next_fn<type>(#name)

using syscall_fn = long (*)(long, ...);
using select_fn = int (*)(int, fd_set *, fd_set *, fd_set *, struct timeval *);
using pselect_fn = int (*)(int, fd_set *, fd_set *, fd_set *, const struct timespec *,
                           const sigset_t *);
using poll_fn = int (*)(struct pollfd *, nfds_t, int);
using ppoll_fn = int (*)(struct pollfd *, nfds_t, const struct timespec *, const sigset_t *);
using sigtimedwait_fn = int (*)(const sigset_t *, siginfo_t *, const struct timespec *);
using mutex_fn = int (*)(pthread_mutex_t *);

// A condition variable made with a clock other than the system clock.
struct cond_clock {
    const void *cond = nullptr;
    clockid_t clock = CLOCK_REALTIME;
};

// A thread the scheduler follows, by its handle (for joins).
struct joinable {
    pthread_t handle{};
    int id = -1;
};

// The simulated clock in the daemon. Made once before main and never
// destroyed: the daemon's threads may still call in while the process exits.
struct time_state {
    sim_clock *sched = nullptr;
    sim_status *status = nullptr;
    sim_config cfg;
    // Threads of a thread-sanitized daemon begin in the sanitizer's start
    // function, which first waits for its creator: they take their first
    // turn at their first call into the simulator instead of at once.
    bool lazy_begin = false;
    int notify_fd = -1;                    // the notification socket, read here
    int notify_out = -1;                   // notify.txt
    std::atomic<bool> notify_maybe{false}; // something may have been sent to it
    // The rest is touched only by the thread with the turn.
    std::array<cond_clock, COND_CLOCKS_MAX> cond_clocks{};
    std::array<int, SPAWNED_MAX> spawned{}; // read ends: EOF once every process they went to ended
    std::size_t nspawned = 0;
    std::array<joinable, JOINABLE_MAX> joinables{};
    bool end_scheduled = false;
    // Where the daemon's threads run (see cpu_again), and what the next
    // choice compares: the processors allowed at the start, their idle
    // times and the daemon's own CPU time at the last look.
    bool cpu_keeper = false; // the idle times can be read, the processor chosen again
    int cpu = -1;            // the one processor; -1: none chosen
    int cpu_crowded = 0;     // looks in a row that found it busy with other work
    std::vector<bool> cpus_allowed;
    std::vector<std::uint64_t> cpus_idle;
    std::int64_t cpu_own_ns = 0;
    std::int64_t cpu_looked = 0;  // wall ns
    std::int64_t cpu_look_at = 0; // wall ns of the next look
};

// The C library's syscall, for parking and waking threads. Resolved before
// any thread is made: a thread parks and wakes others outside its turn, where
// the first use of a function-local static could find another thread in the
// middle of its initialisation and wait for it through the futex call that
// this library routes to the scheduler.
syscall_fn park_syscall = nullptr;

time_state *ts = nullptr;    // set once before main
std::int64_t wall_start = 0; // real monotonic ns at the library's start; set once before main

// The scheduler's id of this thread, -1: not followed. Set in the thread's
// own start, read by the thread alone.
__attribute__((tls_model("initial-exec"))) thread_local int self_id = -1;
__attribute__((tls_model("initial-exec"))) thread_local bool self_begun = false;
// Set while the scheduler runs this library's own work in its hooks: the
// locks taken there are the library's, never waited for on the clock.
__attribute__((tls_model("initial-exec"))) thread_local bool in_hook = false;

// A clock of the host, past the library's own clock_gettime.
std::int64_t host_ns(clockid_t clock)
{
    using fn = int (*)(clockid_t, struct timespec *);
    REAL(clock_gettime, fn);
    struct timespec t {
    };
    real_clock_gettime(clock, &t);
    return static_cast<std::int64_t>(t.tv_sec) * NS + t.tv_nsec;
}

std::int64_t wall_ns()
{
    return host_ns(CLOCK_MONOTONIC);
}

// The calling thread's id when the scheduler follows it, after its first
// turn has come; -1 otherwise.
int self()
{
    if (ts == nullptr)
        return -1;
    const int id = self_id;
    if (id >= 0 && !self_begun) {
        self_begun = true;
        ts->sched->thread_begin(id);
    }
    return id;
}

sim_clock &sched()
{
    return *ts->sched;
}

// What a clock id reads under simulated time.
enum class clock_kind { real, mono, system };

clock_kind kind_of(clockid_t id)
{
    switch (id) {
    case CLOCK_REALTIME:
    case CLOCK_REALTIME_COARSE:
    case CLOCK_REALTIME_ALARM:
    case CLOCK_TAI:
        return clock_kind::system;
    case CLOCK_MONOTONIC:
    case CLOCK_MONOTONIC_RAW:
    case CLOCK_MONOTONIC_COARSE:
    case CLOCK_BOOTTIME:
    case CLOCK_BOOTTIME_ALARM:
        return clock_kind::mono;
    default:
        return clock_kind::real; // the CPU-time clocks and descriptor clocks
    }
}

std::int64_t read_ns(clock_kind k)
{
    return k == clock_kind::system ? sched().realtime() : MONO_BASE_NS + sched().now();
}

// A deadline on the scheduler's clocks from an absolute time on clock k.
sim_wait at(clock_kind k, std::int64_t abs_ns, sim_wait_kind kind, sim_call call)
{
    sim_wait w;
    w.kind = kind;
    w.call = call;
    if (k == clock_kind::system) {
        w.deadline = abs_ns;
        w.realtime = true;
    } else {
        w.deadline = abs_ns - MONO_BASE_NS;
    }
    return w;
}

sim_wait after(std::int64_t rel_ns, sim_wait_kind kind, sim_call call)
{
    sim_wait w;
    w.kind = kind;
    w.call = call;
    w.deadline = rel_ns < 0 ? SIM_NEVER : sched().now() + rel_ns;
    return w;
}

bool ts_valid(std::int64_t sec, std::int64_t nsec)
{
    return sec >= 0 && nsec >= 0 && nsec < NS;
}

std::int64_t to_ns(std::int64_t sec, std::int64_t nsec)
{
    if (sec > (INT64_MAX - nsec) / NS)
        return INT64_MAX / 2;
    return sec * NS + nsec;
}

template <typename T> void put_ts(T *t, std::int64_t ns)
{
    t->tv_sec = static_cast<decltype(t->tv_sec)>(ns / NS);
    t->tv_nsec = static_cast<decltype(t->tv_nsec)>(ns % NS);
}

// ---- sleeps ----

int sleep_rel(sim_call call, std::int64_t ns)
{
    const int id = self();
    sched().block(id, after(ns, sim_wait_kind::timer, call));
    return 0;
}

// clock_nanosleep's answer: 0 or an error number.
int sleep_on(clockid_t clock, int flags, std::int64_t sec, std::int64_t nsec, sim_call call)
{
    if (!ts_valid(sec, nsec))
        return EINVAL;
    const clock_kind k = kind_of(clock);
    const int id = self();
    if ((flags & TIMER_ABSTIME) != 0)
        sched().block(id, at(k, to_ns(sec, nsec), sim_wait_kind::timer, call));
    else
        sched().block(id, after(to_ns(sec, nsec), sim_wait_kind::timer, call));
    return 0;
}

// ---- waits on descriptors ----

bool fd_in(int fd, int n, const fd_set *s)
{
    return s != nullptr && fd >= 0 && fd < n && fd < FD_SETSIZE && FD_ISSET(fd, s);
}

// Whether a set holds descriptors other than the ADC device.
bool others_in(int n, const fd_set *s, int adc)
{
    if (s == nullptr)
        return false;
    for (int fd = 0; fd < n && fd < FD_SETSIZE; ++fd)
        if (fd != adc && FD_ISSET(fd, s))
            return true;
    return false;
}

int select_now(int n, fd_set *r, fd_set *w, fd_set *e, const sigset_t *mask)
{
    REAL(pselect, pselect_fn);
    const struct timespec zero {
    };
    return real_pselect(n, r, w, e, &zero, mask);
}

// What a waiting select or poll waits for, looked at by the thread handing
// on the turn (see sim_wait::look): a retry only when one of its
// descriptors is ready (or gone bad), instead of one whenever another
// thread has run. The daemon's own pipes and sockets become ready at once
// when written; with nothing ready the turn stays with the thread that has
// it. The look is the waiter's ring (ready_ring.h), read without a system
// call, or where there is none a poll of no time. Kept on the waiter's
// stack while it waits.
constexpr std::size_t LOOK_FDS_MAX = SIM_READY_FDS_MAX;

__attribute__((tls_model("initial-exec"))) thread_local sim_ready_ring ready_ring;

struct fd_look {
    std::array<pollfd, LOOK_FDS_MAX> fds{};
    nfds_t n = 0;
    const sim_ready_ring *ring = nullptr; // the watch of the current wait, or none
    // Before each wait: the waiter's ring watches the descriptors.
    void watch()
    {
        ring = sim_ready_watch(ready_ring, std::span<const pollfd>(fds.data(), n)) ? &ready_ring
                                                                                   : nullptr;
    }
    bool add(int fd, short events)
    {
        for (nfds_t i = 0; i < n; ++i)
            if (fds[i].fd == fd) {
                fds[i].events = static_cast<short>(fds[i].events | events);
                return true;
            }
        if (n >= LOOK_FDS_MAX)
            return false;
        fds[n++] = pollfd{fd, events, 0};
        return true;
    }
};

bool fd_look_any(const void *ctx)
{
    const auto *w = static_cast<const fd_look *>(ctx);
    // The ring's yes is the kernel's word; its no is not always (under load
    // its mark can come after the write that made a descriptor ready), so a
    // no is confirmed by a poll of no time: a missed wake-up would move the
    // waiter's retry, and with it the simulated time, elsewhere.
    if (w->ring != nullptr && sim_ready_seen(*w->ring))
        return true;
    // Its own copy: the waiter's sets stay as they were. The system call
    // itself, as a thread sanitizer must not see this thread touch them.
    fd_look l = *w;
    struct timespec zero {
    };
    const long rc = park_syscall(SYS_ppoll, reinterpret_cast<long>(l.fds.data()),
                                 static_cast<long>(l.n), reinterpret_cast<long>(&zero), 0L, 0L, 0L);
    return rc != 0; // ready, or a failure the waiter had better see itself
}

// The look of a select's sets; false when there are too many descriptors.
bool fd_look_sets(fd_look &l, int n, const fd_set *r, const fd_set *w, const fd_set *e)
{
    for (int fd = 0; fd < n && fd < FD_SETSIZE; ++fd) {
        short ev = 0;
        if (fd_in(fd, n, r))
            ev = static_cast<short>(ev | POLLIN);
        if (fd_in(fd, n, w))
            ev = static_cast<short>(ev | POLLOUT);
        if (fd_in(fd, n, e))
            ev = static_cast<short>(ev | POLLPRI);
        if (ev != 0 && !l.add(fd, ev))
            return false;
    }
    return true;
}

int select_sim(int n, fd_set *r, fd_set *w, fd_set *e, std::int64_t timeout_ns,
               std::int64_t &left_ns, const sigset_t *mask, sim_call call)
{
    const int id = self();
    const int adc = preload_adc_fd();
    const bool has_adc = fd_in(adc, n, r);
    const bool others = others_in(n, r, adc) || others_in(n, w, -1) || others_in(n, e, -1);
    const fd_set r0 = r ? *r : fd_set{};
    const fd_set w0 = w ? *w : fd_set{};
    const fd_set e0 = e ? *e : fd_set{};
    const std::int64_t deadline = timeout_ns < 0 ? SIM_NEVER : sched().now() + timeout_ns;
    fd_look look;
    const bool can_look = others && fd_look_sets(look, n, r, w, e);
    for (;;) {
        const std::int64_t next = has_adc ? preload_adc_pump() : SIM_NEVER;
        if (r)
            *r = r0;
        if (w)
            *w = w0;
        if (e)
            *e = e0;
        const int rc = select_now(n, r, w, e, mask);
        const std::int64_t now = sched().now();
        left_ns = deadline == SIM_NEVER ? 0 : std::max<std::int64_t>(0, deadline - now);
        if (rc != 0 || now >= deadline)
            return rc;
        sim_wait wait = after(0, others ? sim_wait_kind::poll : sim_wait_kind::timer, call);
        wait.deadline = std::min(deadline, next);
        if (can_look) {
            look.watch();
            wait.look = fd_look_any;
            wait.look_ctx = &look;
        }
        sched().block(id, wait);
    }
}

int poll_sim(struct pollfd *fds, nfds_t n, std::int64_t timeout_ns, const sigset_t *mask,
             sim_call call)
{
    REAL(ppoll, ppoll_fn);
    const int id = self();
    const int adc = preload_adc_fd();
    bool has_adc = false;
    bool others = false;
    fd_look look;
    bool can_look = true;
    for (nfds_t i = 0; i < n; ++i) {
        if (fds[i].fd < 0)
            continue;
        if (fds[i].fd == adc && (fds[i].events & POLLIN) != 0)
            has_adc = true;
        else
            others = true;
        can_look = can_look && look.add(fds[i].fd, fds[i].events);
    }
    const std::int64_t deadline = timeout_ns < 0 ? SIM_NEVER : sched().now() + timeout_ns;
    const struct timespec zero {
    };
    for (;;) {
        const std::int64_t next = has_adc ? preload_adc_pump() : SIM_NEVER;
        const int rc = real_ppoll(fds, n, &zero, mask);
        if (rc != 0 || sched().now() >= deadline)
            return rc;
        sim_wait wait = after(0, others ? sim_wait_kind::poll : sim_wait_kind::timer, call);
        wait.deadline = std::min(deadline, next);
        if (can_look) {
            look.watch();
            wait.look = fd_look_any;
            wait.look_ctx = &look;
        }
        sched().block(id, wait);
    }
}

// ---- locks and condition variables ----

int mutex_trylock(pthread_mutex_t *m)
{
    REAL(pthread_mutex_trylock, mutex_fn);
    return real_pthread_mutex_trylock(m);
}

// Takes m, waiting on the simulated clock until wait's deadline.
int mutex_take(int id, pthread_mutex_t *m, sim_wait wait)
{
    int rc = mutex_trylock(m);
    if (rc != EBUSY)
        return rc;
    wait.kind = sim_wait_kind::poll;
    for (;;) {
        const sim_wake why = sched().block(id, wait);
        rc = mutex_trylock(m);
        if (rc != EBUSY) {
            sched().progress();
            return rc;
        }
        if (why == sim_wake::deadline)
            return ETIMEDOUT;
    }
}

// The thread sanitizer of clang 14 does not intercept
// pthread_mutex_clocklock, the timed lock of std::timed_mutex: it is told of
// the lock here, or it takes the owner's unlock for one of an unlocked mutex.
// Nothing is said where the sanitizer intercepts the call itself.
struct tsan_lock_notes {
    void (*pre)(void *, unsigned) = nullptr;
    void (*post)(void *, unsigned, int) = nullptr;
};

const tsan_lock_notes &tsan_notes()
{
    static const tsan_lock_notes notes = [] {
        tsan_lock_notes n;
        void *first = dlsym(RTLD_DEFAULT, "pthread_mutex_clocklock");
        void *pre = dlsym(RTLD_DEFAULT, "__tsan_mutex_pre_lock");
        void *post = dlsym(RTLD_DEFAULT, "__tsan_mutex_post_lock");
        // The first definition is this library's own: nobody before it
        // intercepts the call.
        Dl_info a{};
        Dl_info b{};
        const bool first_is_ours = first != nullptr && dladdr(first, &a) != 0 &&
                                   dladdr(reinterpret_cast<const void *>(&tsan_notes), &b) != 0 &&
                                   a.dli_fbase == b.dli_fbase;
        if (first_is_ours && pre != nullptr && post != nullptr) {
            n.pre = reinterpret_cast<void (*)(void *, unsigned)>(pre);
            n.post = reinterpret_cast<void (*)(void *, unsigned, int)>(post);
        }
        return n;
    }();
    return notes;
}

constexpr unsigned TSAN_MUTEX_TRY_LOCK = 1u << 4; // the sanitizer's flags of a try
constexpr unsigned TSAN_MUTEX_TRY_LOCK_FAILED = 1u << 5;

template <typename Lock> int clocklock_noted(pthread_mutex_t *m, Lock lock)
{
    const tsan_lock_notes &n = tsan_notes();
    if (n.pre != nullptr)
        n.pre(m, TSAN_MUTEX_TRY_LOCK);
    const int rc = lock();
    if (n.post != nullptr)
        n.post(m, TSAN_MUTEX_TRY_LOCK | (rc == 0 ? 0 : TSAN_MUTEX_TRY_LOCK_FAILED), 0);
    return rc;
}

clockid_t cond_clock_of(const void *c)
{
    for (const auto &cc : ts->cond_clocks)
        if (cc.cond == c)
            return cc.clock;
    return CLOCK_REALTIME;
}

// A condition wait: the scheduler's event is the condition variable.
int cond_wait(int id, pthread_cond_t *c, pthread_mutex_t *m, sim_wait wait)
{
    REAL(pthread_mutex_unlock, mutex_fn);
    wait.kind = sim_wait_kind::event;
    wait.object = c;
    real_pthread_mutex_unlock(m);
    const sim_wake why = sched().block(id, wait);
    sim_wait relock;
    relock.call = wait.call;
    mutex_take(id, m, relock);
    return why == sim_wake::deadline ? ETIMEDOUT : 0;
}

// A semaphore wait: the scheduler's event is the semaphore, which sem_post
// wakes. 0, or -1 with errno.
int sem_take(int id, sem_t *s, sim_wait wait)
{
    using fn = int (*)(sem_t *);
    REAL(sem_trywait, fn);
    wait.kind = sim_wait_kind::event;
    wait.object = s;
    for (;;) {
        if (real_sem_trywait(s) == 0)
            return 0;
        if (errno != EAGAIN)
            return -1;
        if (sched().block(id, wait) == sim_wake::deadline) {
            if (real_sem_trywait(s) == 0)
                return 0;
            errno = ETIMEDOUT;
            return -1;
        }
    }
}

// sem_timedwait and sem_clockwait: the semaphore if it can be had at once
// (whatever the time given), else a wait until the time on clock k.
int sem_until(int id, sem_t *s, clock_kind k, std::int64_t sec, std::int64_t nsec, sim_call call)
{
    using fn = int (*)(sem_t *);
    REAL(sem_trywait, fn);
    if (real_sem_trywait(s) == 0)
        return 0;
    if (errno != EAGAIN)
        return -1;
    if (!ts_valid(sec, nsec)) {
        errno = EINVAL;
        return -1;
    }
    return sem_take(id, s, at(k, to_ns(sec, nsec), sim_wait_kind::event, call));
}

// ---- signals ----

std::uint64_t mask_of(const sigset_t *set)
{
    std::uint64_t m = 0;
    for (int s = 1; s <= 64 && s < NSIG; ++s)
        if (sigismember(set, s) == 1)
            m |= std::uint64_t{1} << (s - 1);
    return m;
}

// sigtimedwait on the simulated clock: the signal, or -1 with errno.
int sigwait_sim(const sigset_t *set, siginfo_t *info, std::int64_t timeout_ns, sim_call call)
{
    REAL(sigtimedwait, sigtimedwait_fn);
    const int id = self();
    sim_wait wait = after(timeout_ns, sim_wait_kind::signal, call);
    wait.signals = mask_of(set);
    const struct timespec zero {
    };
    for (;;) {
        const int s = real_sigtimedwait(set, info, &zero);
        if (s > 0 || (errno != EAGAIN && errno != EINTR))
            return s;
        if (sched().now() >= wait.deadline) {
            errno = EAGAIN;
            return -1;
        }
        sched().block(id, wait);
    }
}

// ---- futex words ----

long futex_sim(int id, std::uint32_t *addr, int op, std::uint32_t val, std::int64_t timeout_ns,
               bool timeout_abs, syscall_fn real, long nr, long a3, long a4, long a5)
{
    const int cmd = op & ~(FUTEX_PRIVATE_FLAG | FUTEX_CLOCK_REALTIME);
    if (cmd == FUTEX_WAIT || cmd == FUTEX_WAIT_BITSET) {
        if (__atomic_load_n(addr, __ATOMIC_SEQ_CST) != val) {
            errno = EAGAIN;
            return -1;
        }
        sim_wait wait;
        if (timeout_ns < 0)
            wait = after(-1, sim_wait_kind::event, sim_call::futex);
        else if (timeout_abs)
            wait = at((op & FUTEX_CLOCK_REALTIME) != 0 ? clock_kind::system : clock_kind::mono,
                      timeout_ns, sim_wait_kind::event, sim_call::futex);
        else
            wait = after(timeout_ns, sim_wait_kind::event, sim_call::futex);
        wait.object = addr;
        if (sched().block(id, wait) == sim_wake::deadline) {
            errno = ETIMEDOUT;
            return -1;
        }
        return 0;
    }
    if (cmd == FUTEX_WAKE || cmd == FUTEX_WAKE_BITSET) {
        const int want = static_cast<int>(std::min<std::uint32_t>(val, INT_MAX));
        const int woken = sched().wake(addr, want);
        long more = 0;
        if (woken < want)
            more = real(nr, reinterpret_cast<long>(addr), static_cast<long>(op),
                        static_cast<long>(want - woken), a3, a4, a5);
        return woken + (more > 0 ? more : 0);
    }
    return real(nr, reinterpret_cast<long>(addr), static_cast<long>(op), static_cast<long>(val), a3,
                a4, a5);
}

// ---- processes the daemon starts ----

// A pipe whose write end goes to the new process (and to whatever it
// starts in turn): its read end sees EOF once every one of them has ended.
// The tokens are made and closed by whichever thread has the turn, in
// order through the scheduler. A thread sanitizer in the daemon does not see
// that order (this library is not instrumented), so they bypass its
// interceptors: the system calls themselves.
int token_close(int fd)
{
    return static_cast<int>(park_syscall(SYS_close, static_cast<long>(fd), 0L, 0L, 0L, 0L, 0L));
}

int spawn_token(int &write_end)
{
    write_end = -1;
    if (ts->nspawned >= SPAWNED_MAX)
        return -1;
    int p[2];
    if (park_syscall(SYS_pipe2, reinterpret_cast<long>(p), static_cast<long>(O_CLOEXEC), 0L, 0L, 0L,
                     0L) != 0)
        return -1;
    park_syscall(SYS_fcntl, static_cast<long>(p[1]), static_cast<long>(F_SETFD), 0L, 0L, 0L, 0L);
    write_end = p[1];
    return p[0];
}

void spawn_done(int read_end, int write_end, bool started)
{
    if (write_end >= 0)
        token_close(write_end);
    if (read_end < 0)
        return;
    if (started)
        ts->spawned[ts->nspawned++] = read_end;
    else
        token_close(read_end);
}

// "sh -c mkdir ..." for processes.txt.
std::string command_line(const char *path, char *const argv[])
{
    std::string s;
    for (int i = 0; argv != nullptr && argv[i] != nullptr; ++i)
        s += std::string(i == 0 ? "" : " ") + argv[i];
    return s.empty() && path != nullptr ? path : s;
}

// ---- hooks of the scheduler ----

void hook_park(void *, std::atomic<std::uint32_t> *word, std::uint32_t val)
{
    park_syscall(SYS_futex, reinterpret_cast<long>(word), static_cast<long>(FUTEX_WAIT_PRIVATE),
                 static_cast<long>(val), 0L, 0L, 0L);
}

void hook_unpark(void *, std::atomic<std::uint32_t> *word)
{
    park_syscall(SYS_futex, reinterpret_cast<long>(word), static_cast<long>(FUTEX_WAKE_PRIVATE),
                 static_cast<long>(INT_MAX), 0L, 0L, 0L);
}

std::uint64_t hook_pending(void *)
{
    using fn = int (*)(sigset_t *);
    REAL(sigpending, fn);
    sigset_t set;
    sigemptyset(&set);
    if (real_sigpending(&set) != 0)
        return 0;
    return mask_of(&set);
}

void hook_raise(void *, int sig)
{
    using fn = int (*)(pid_t, int);
    REAL(kill, fn);
    real_kill(getpid(), sig);
}

void notify_drain()
{
    if (ts->notify_fd < 0 || !ts->notify_maybe.exchange(false))
        return;
    sim_notify_drain(ts->notify_fd, ts->notify_out, static_cast<double>(sched().now()) / 1e9);
}

void cpu_again(time_state &t);

// Before the clock moves: every process the daemon started runs to its end
// first, and what the daemon sent to the notification socket is recorded
// with the time it was sent.
void hook_settle(void *)
{
    in_hook = true;
    REAL(poll, poll_fn);
    for (std::size_t i = 0; i < ts->nspawned; ++i) {
        pollfd p{ts->spawned[i], POLLIN, 0};
        while (real_poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
        token_close(ts->spawned[i]);
    }
    ts->nspawned = 0;
    notify_drain();
    preload_settle();
    cpu_again(*ts);
    in_hook = false;
}

std::int64_t hook_wall(void *)
{
    return wall_ns();
}

void hook_idle(void *)
{
    using fn = int (*)(const struct timespec *, struct timespec *);
    REAL(nanosleep, fn);
    const struct timespec t {
        0, 2000000
    };
    real_nanosleep(&t, nullptr);
}

void child_off()
{
    // A forked child is no part of the simulation.
    ts = nullptr;
}

[[gnu::destructor]] void time_stop()
{
    if (ts == nullptr)
        return;
    notify_drain();
    preload_settle();
}

// Where a thread starts: "tarvik+0x5a30", or with the function's name when known.
std::string thread_label(void *(*fn)(void *))
{
    std::string s;
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(fn), &info) != 0 && info.dli_fname != nullptr) {
        const char *base = std::strrchr(info.dli_fname, '/');
        char off[32];
        std::snprintf(off, sizeof off, "+0x%lx",
                      static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(fn) -
                                                 reinterpret_cast<std::uintptr_t>(info.dli_fbase)));
        if (info.dli_sname != nullptr)
            s += std::string(info.dli_sname) + ", ";
        s += std::string(base != nullptr ? base + 1 : info.dli_fname) + off;
    }
    return s;
}

void report_tid(int id)
{
    if (ts->status != nullptr && id >= 0 && id < SIM_THREADS_MAX)
        ts->status->sched.threads[id].tid.store(static_cast<std::int32_t>(gettid()),
                                                std::memory_order_relaxed);
}

struct start_ctx {
    void *(*fn)(void *);
    void *arg;
    int id;
};

void *thread_start(void *p)
{
    const start_ctx ctx = *static_cast<start_ctx *>(p);
    delete static_cast<start_ctx *>(p);
    self_id = ctx.id;
    report_tid(ctx.id);
    if (!ts->lazy_begin) {
        self_begun = true;
        sched().thread_begin(ctx.id);
    }
    void *r = ctx.fn(ctx.arg);
    self();
    self_id = -1;
    sched().thread_end(ctx.id);
    return r;
}

// A runtime's helper thread (a sanitizer's) is made with every signal
// blocked; the daemon's never are (it takes its faults).
bool helper_thread()
{
    sigset_t cur;
    sigemptyset(&cur);
    pthread_sigmask(SIG_BLOCK, nullptr, &cur);
    return sigismember(&cur, SIGSEGV) == 1 && sigismember(&cur, SIGBUS) == 1 &&
           sigismember(&cur, SIGILL) == 1;
}

// Where the daemon's threads run (see cpu_pick.h): all on one processor,
// the one idle the longest at the start, where a thread handing on its turn
// wakes the next on its own processor and the next runs as soon as the
// first parks; chosen again when other work keeps it busy. --sim-cpus
// gives the processors instead, for good.
constexpr std::int64_t CPU_FIRST_LOOK_NS = 30000000; // wall time the first choice looks over
constexpr std::int64_t CPU_LOOK_NS = 500000000;      // between two later looks

std::vector<std::uint64_t> cpus_idle_read()
{
    using fn = int (*)(const char *, int, ...);
    REAL(open, fn);
    const int fd = real_open("/proc/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    return sim_cpu_idle_parse(text);
}

std::int64_t own_cpu_ns()
{
    using fn = int (*)(clockid_t, struct timespec *);
    REAL(clock_gettime, fn);
    struct timespec t {
    };
    real_clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<std::int64_t>(t.tv_sec) * NS + t.tv_nsec;
}

cpu_set_t cpu_set_of(const std::vector<int> &cpus)
{
    cpu_set_t where;
    CPU_ZERO(&where);
    for (int c : cpus)
        if (c >= 0 && c < CPU_SETSIZE)
            CPU_SET(c, &where);
    return where;
}

// By thread 0 before any other thread of the daemon is made: the threads
// made later inherit where their maker runs.
void cpu_first(time_state &t)
{
    if (!t.cfg.cpus.empty()) {
        const cpu_set_t where = cpu_set_of(t.cfg.cpus);
        if (sched_setaffinity(0, sizeof where, &where) == 0)
            sched().one_cpu_set(t.cfg.cpus.size() == 1);
        return;
    }
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &allowed)) {
            t.cpus_allowed.resize(static_cast<std::size_t>(c) + 1, false);
            t.cpus_allowed[static_cast<std::size_t>(c)] = true;
        }
    const int here = sched_getcpu();
    int cpu = here;
    // With a single processor allowed there is nothing to choose.
    const std::vector<std::uint64_t> before =
        CPU_COUNT(&allowed) > 1 ? cpus_idle_read() : std::vector<std::uint64_t>{};
    if (!before.empty()) {
        using fn = int (*)(const struct timespec *, struct timespec *);
        REAL(nanosleep, fn);
        const struct timespec look {
            0, CPU_FIRST_LOOK_NS
        };
        real_nanosleep(&look, nullptr);
        t.cpus_idle = cpus_idle_read();
        t.cpu_own_ns = own_cpu_ns();
        t.cpu_looked = wall_ns();
        t.cpu_look_at = t.cpu_looked + CPU_LOOK_NS;
        t.cpu_keeper = !t.cpus_idle.empty();
        const int idlest = sim_cpu_idlest(before, t.cpus_idle, t.cpus_allowed, here);
        if (idlest >= 0)
            cpu = idlest;
    }
    if (cpu < 0)
        return;
    const cpu_set_t where = cpu_set_of({cpu});
    if (sched_setaffinity(0, sizeof where, &where) != 0) {
        t.cpu_keeper = false;
        return;
    }
    t.cpu = cpu;
    sched().one_cpu_set(true);
}

// With nothing running: every thread of the daemon moves to where it runs
// next, if that changed.
void cpu_again(time_state &t)
{
    const std::int64_t now = wall_ns();
    if (!t.cpu_keeper || now < t.cpu_look_at)
        return;
    const std::vector<std::uint64_t> idle = cpus_idle_read();
    const std::int64_t own = own_cpu_ns();
    const std::int64_t tick_ns = NS / std::max(1L, sysconf(_SC_CLK_TCK));
    const auto own_ticks = static_cast<std::uint64_t>((own - t.cpu_own_ns) / tick_ns);
    const auto interval = static_cast<std::uint64_t>((now - t.cpu_looked) / tick_ns);
    const int next =
        sim_cpu_pick(t.cpus_idle, idle, t.cpus_allowed, t.cpu, own_ticks, interval, t.cpu_crowded);
    t.cpus_idle = idle;
    t.cpu_own_ns = own;
    t.cpu_looked = now;
    t.cpu_look_at = now + CPU_LOOK_NS;
    if (next == t.cpu || next < 0 || t.status == nullptr)
        return;
    const cpu_set_t where = cpu_set_of({next});
    // The threads that have not ended; a thread made later inherits the
    // processor of its maker.
    for (int i = 0; i < SIM_THREADS_MAX; ++i) {
        const sim_thread_report &r = t.status->sched.threads[i];
        if (r.used.load(std::memory_order_acquire) == 0 ||
            r.state.load() == static_cast<std::uint8_t>(sim_thread_state::gone))
            continue;
        const pid_t tid = r.tid.load();
        if (tid > 0)
            sched_setaffinity(tid, sizeof where, &where);
    }
    t.cpu = next;
}

} // namespace

// ---- shared with preload.cpp ----

void time_start(const sim_config &cfg, sim_status *status)
{
    wall_start = wall_ns();
    if (!cfg.sim_time)
        return;
    park_syscall = next_fn<syscall_fn>("syscall");
    if (park_syscall == nullptr)
        return;
    auto *t = new (std::nothrow) time_state;
    if (t == nullptr)
        return;
    t->cfg = cfg;
    t->status = status;
    t->lazy_begin = dlsym(RTLD_DEFAULT, "__tsan_init") != nullptr;
    sim_clock_hooks hooks;
    hooks.park = hook_park;
    hooks.unpark = hook_unpark;
    hooks.pending = hook_pending;
    hooks.raise = hook_raise;
    hooks.settle = hook_settle;
    hooks.wall = hook_wall;
    hooks.idle = hook_idle;
    t->sched = new (std::nothrow)
        sim_clock(cfg.start * NS, hooks, status != nullptr ? &status->sched : nullptr);
    if (t->sched == nullptr)
        return;
    t->notify_fd = cfg.notify_fd;
    if (cfg.notify_fd >= 0) {
        fcntl(cfg.notify_fd, F_SETFD, FD_CLOEXEC);
        using openat_fn = int (*)(int, const char *, int, ...);
        REAL(openat, openat_fn);
        t->notify_out =
            real_openat(cfg.out_fd, "notify.txt", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    }
    for (std::int64_t when : cfg.end_at)
        for (int sig : cfg.end_signals)
            t->sched->signal_at(when, sig);
    self_id = 0;
    self_begun = true;
    ts = t;
    report_tid(0);
    cpu_first(*t);
    pthread_atfork(nullptr, nullptr, child_off);
}

bool time_simulated()
{
    return ts != nullptr;
}

bool time_followed()
{
    return ts != nullptr && self_id >= 0;
}

std::int64_t time_epoch_ns()
{
    return host_ns(CLOCK_REALTIME);
}

std::int64_t time_since_start()
{
    return ts != nullptr ? sched().now() : wall_ns() - wall_start;
}

void time_clock_set(std::int64_t sec)
{
    if (ts != nullptr)
        sched().realtime_set(sec * NS);
}

void time_end_in(std::int64_t after_ns)
{
    if (ts == nullptr || ts->end_scheduled)
        return;
    ts->end_scheduled = true;
    for (int sig : ts->cfg.end_signals)
        sched().signal_at(sched().now() + after_ns, sig);
}

void time_notify_sent()
{
    if (ts != nullptr)
        ts->notify_maybe.store(true, std::memory_order_relaxed);
}

int time_select(int n, fd_set *r, fd_set *w, fd_set *e, std::int64_t timeout_ns,
                std::int64_t &left_ns, sim_call call)
{
    return select_sim(n, r, w, e, timeout_ns, left_ns, nullptr, call);
}

// ---- clock reads ----

extern "C" SIM_EXPORT int clock_gettime(clockid_t id, struct timespec *t) noexcept
{
    using fn = int (*)(clockid_t, struct timespec *);
    REAL(clock_gettime, fn);
    const clock_kind k = kind_of(id);
    if (ts == nullptr || k == clock_kind::real)
        return real_clock_gettime(id, t);
    put_ts(t, read_ns(k));
    return 0;
}

extern "C" SIM_EXPORT int gettimeofday(struct timeval *tv, void *tz) noexcept
{
    using fn = int (*)(struct timeval *, void *);
    REAL(gettimeofday, fn);
    if (ts == nullptr)
        return real_gettimeofday(tv, tz);
    const std::int64_t ns = sched().realtime();
    tv->tv_sec = static_cast<time_t>(ns / NS);
    tv->tv_usec = static_cast<suseconds_t>((ns % NS) / 1000);
    if (tz != nullptr)
        std::memset(tz, 0, sizeof(struct timezone));
    return 0;
}

extern "C" SIM_EXPORT time_t time(time_t *t) noexcept
{
    using fn = time_t (*)(time_t *);
    REAL(time, fn);
    if (ts == nullptr)
        return real_time(t);
    const auto s = static_cast<time_t>(sched().realtime() / NS);
    if (t != nullptr)
        *t = s;
    return s;
}

#if SIM_TIME64_VARIANTS
extern "C" SIM_EXPORT int __clock_gettime64(clockid_t id, sim_ts64 *t) noexcept
{
    using fn = int (*)(clockid_t, sim_ts64 *);
    REAL(__clock_gettime64, fn);
    const clock_kind k = kind_of(id);
    if (ts == nullptr || k == clock_kind::real || t == nullptr)
        return real___clock_gettime64(id, t);
    const std::int64_t ns = read_ns(k);
    t->tv_sec = ns / NS;
    t->tv_nsec = static_cast<std::int32_t>(ns % NS);
    t->pad = 0;
    return 0;
}

extern "C" SIM_EXPORT int __gettimeofday64(sim_tv64 *tv, void *tz) noexcept
{
    using fn = int (*)(sim_tv64 *, void *);
    REAL(__gettimeofday64, fn);
    if (ts == nullptr)
        return real___gettimeofday64(tv, tz);
    if (tv != nullptr) {
        const std::int64_t ns = sched().realtime();
        tv->tv_sec = ns / NS;
        tv->tv_usec = (ns % NS) / 1000;
    }
    if (tz != nullptr)
        std::memset(tz, 0, sizeof(struct timezone));
    return 0;
}

extern "C" SIM_EXPORT std::int64_t __time64(std::int64_t *t) noexcept
{
    using fn = std::int64_t (*)(std::int64_t *);
    REAL(__time64, fn);
    if (ts == nullptr)
        return real___time64(t);
    const std::int64_t s = sched().realtime() / NS;
    if (t != nullptr)
        *t = s;
    return s;
}
#endif

// ---- sleeps ----

extern "C" SIM_EXPORT int nanosleep(const struct timespec *req, struct timespec *rem)
{
    using fn = int (*)(const struct timespec *, struct timespec *);
    REAL(nanosleep, fn);
    if (self_id < 0 || ts == nullptr || req == nullptr)
        return real_nanosleep(req, rem);
    const int err = sleep_on(CLOCK_MONOTONIC, 0, req->tv_sec, req->tv_nsec, sim_call::nanosleep);
    if (err != 0) {
        errno = err;
        return -1;
    }
    return 0;
}

extern "C" SIM_EXPORT int clock_nanosleep(clockid_t id, int flags, const struct timespec *req,
                                          struct timespec *rem)
{
    using fn = int (*)(clockid_t, int, const struct timespec *, struct timespec *);
    REAL(clock_nanosleep, fn);
    if (self_id < 0 || ts == nullptr || req == nullptr || kind_of(id) == clock_kind::real)
        return real_clock_nanosleep(id, flags, req, rem);
    return sleep_on(id, flags, req->tv_sec, req->tv_nsec, sim_call::clock_nanosleep);
}

extern "C" SIM_EXPORT int usleep(useconds_t us)
{
    using fn = int (*)(useconds_t);
    REAL(usleep, fn);
    if (self_id < 0 || ts == nullptr)
        return real_usleep(us);
    return sleep_rel(sim_call::usleep, static_cast<std::int64_t>(us) * 1000);
}

extern "C" SIM_EXPORT unsigned int sleep(unsigned int s)
{
    using fn = unsigned int (*)(unsigned int);
    REAL(sleep, fn);
    if (self_id < 0 || ts == nullptr)
        return real_sleep(s);
    sleep_rel(sim_call::sleep, static_cast<std::int64_t>(s) * NS);
    return 0;
}

#if SIM_TIME64_VARIANTS
extern "C" SIM_EXPORT int __nanosleep64(const sim_ts64 *req, sim_ts64 *rem)
{
    using fn = int (*)(const sim_ts64 *, sim_ts64 *);
    REAL(__nanosleep64, fn);
    if (self_id < 0 || ts == nullptr || req == nullptr)
        return real___nanosleep64(req, rem);
    const int err = sleep_on(CLOCK_MONOTONIC, 0, req->tv_sec, req->tv_nsec, sim_call::nanosleep);
    if (err != 0) {
        errno = err;
        return -1;
    }
    return 0;
}

extern "C" SIM_EXPORT int __clock_nanosleep_time64(clockid_t id, int flags, const sim_ts64 *req,
                                                   sim_ts64 *rem)
{
    using fn = int (*)(clockid_t, int, const sim_ts64 *, sim_ts64 *);
    REAL(__clock_nanosleep_time64, fn);
    if (self_id < 0 || ts == nullptr || req == nullptr || kind_of(id) == clock_kind::real)
        return real___clock_nanosleep_time64(id, flags, req, rem);
    return sleep_on(id, flags, req->tv_sec, req->tv_nsec, sim_call::clock_nanosleep);
}
#endif

// ---- select and poll (select itself lives with the devices) ----

extern "C" SIM_EXPORT int pselect(int n, fd_set *r, fd_set *w, fd_set *e, const struct timespec *t,
                                  const sigset_t *mask)
{
    REAL(pselect, pselect_fn);
    if (self_id < 0 || ts == nullptr ||
        (t != nullptr && t->tv_sec == 0 && t->tv_nsec == 0 && !fd_in(preload_adc_fd(), n, r)))
        return real_pselect(n, r, w, e, t, mask);
    if (t != nullptr && !ts_valid(t->tv_sec, t->tv_nsec)) {
        errno = EINVAL;
        return -1;
    }
    std::int64_t left = 0;
    return select_sim(n, r, w, e, t == nullptr ? -1 : to_ns(t->tv_sec, t->tv_nsec), left, mask,
                      sim_call::pselect);
}

extern "C" SIM_EXPORT int poll(struct pollfd *fds, nfds_t n, int timeout)
{
    REAL(poll, poll_fn);
    if (self_id < 0 || ts == nullptr)
        return real_poll(fds, n, timeout);
    return poll_sim(fds, n, timeout < 0 ? -1 : std::int64_t{timeout} * 1000000, nullptr,
                    sim_call::poll);
}

extern "C" SIM_EXPORT int __poll_chk(struct pollfd *fds, nfds_t n, int timeout, size_t fdslen)
{
    using fn = int (*)(struct pollfd *, nfds_t, int, size_t);
    REAL(__poll_chk, fn);
    if (self_id < 0 || ts == nullptr || fdslen / sizeof *fds < n)
        return real___poll_chk(fds, n, timeout, fdslen);
    return poll(fds, n, timeout);
}

extern "C" SIM_EXPORT int ppoll(struct pollfd *fds, nfds_t n, const struct timespec *t,
                                const sigset_t *mask)
{
    REAL(ppoll, ppoll_fn);
    if (self_id < 0 || ts == nullptr)
        return real_ppoll(fds, n, t, mask);
    if (t != nullptr && !ts_valid(t->tv_sec, t->tv_nsec)) {
        errno = EINVAL;
        return -1;
    }
    return poll_sim(fds, n, t == nullptr ? -1 : to_ns(t->tv_sec, t->tv_nsec), mask,
                    sim_call::ppoll);
}

extern "C" SIM_EXPORT int __ppoll_chk(struct pollfd *fds, nfds_t n, const struct timespec *t,
                                      const sigset_t *mask, size_t fdslen)
{
    using fn = int (*)(struct pollfd *, nfds_t, const struct timespec *, const sigset_t *, size_t);
    REAL(__ppoll_chk, fn);
    if (self_id < 0 || ts == nullptr || fdslen / sizeof *fds < n)
        return real___ppoll_chk(fds, n, t, mask, fdslen);
    return ppoll(fds, n, t, mask);
}

#if SIM_TIME64_VARIANTS
extern "C" SIM_EXPORT int __pselect64(int n, fd_set *r, fd_set *w, fd_set *e, const sim_ts64 *t,
                                      const sigset_t *mask)
{
    using fn = int (*)(int, fd_set *, fd_set *, fd_set *, const sim_ts64 *, const sigset_t *);
    REAL(__pselect64, fn);
    if (self_id < 0 || ts == nullptr)
        return real___pselect64(n, r, w, e, t, mask);
    if (t != nullptr && !ts_valid(t->tv_sec, t->tv_nsec)) {
        errno = EINVAL;
        return -1;
    }
    std::int64_t left = 0;
    return select_sim(n, r, w, e, t == nullptr ? -1 : to_ns(t->tv_sec, t->tv_nsec), left, mask,
                      sim_call::pselect);
}

extern "C" SIM_EXPORT int __ppoll64(struct pollfd *fds, nfds_t n, const sim_ts64 *t,
                                    const sigset_t *mask)
{
    using fn = int (*)(struct pollfd *, nfds_t, const sim_ts64 *, const sigset_t *);
    REAL(__ppoll64, fn);
    if (self_id < 0 || ts == nullptr)
        return real___ppoll64(fds, n, t, mask);
    if (t != nullptr && !ts_valid(t->tv_sec, t->tv_nsec)) {
        errno = EINVAL;
        return -1;
    }
    return poll_sim(fds, n, t == nullptr ? -1 : to_ns(t->tv_sec, t->tv_nsec), mask,
                    sim_call::ppoll);
}

extern "C" SIM_EXPORT int __ppoll64_chk(struct pollfd *fds, nfds_t n, const sim_ts64 *t,
                                        const sigset_t *mask, size_t fdslen)
{
    using fn = int (*)(struct pollfd *, nfds_t, const sim_ts64 *, const sigset_t *, size_t);
    REAL(__ppoll64_chk, fn);
    if (self_id < 0 || ts == nullptr || fdslen / sizeof *fds < n)
        return real___ppoll64_chk(fds, n, t, mask, fdslen);
    return __ppoll64(fds, n, t, mask);
}
#endif

// ---- threads ----

extern "C" SIM_EXPORT int pthread_create(pthread_t *th, const pthread_attr_t *attr,
                                         void *(*fn)(void *), void *arg)
{
    using fn_t = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
    REAL(pthread_create, fn_t);
    const int me = self();
    if (me < 0 || helper_thread())
        return real_pthread_create(th, attr, fn, arg);
    auto *ctx = new (std::nothrow) start_ctx{fn, arg, -1};
    if (ctx == nullptr)
        return EAGAIN;
    ctx->id = sched().thread_add(thread_label(fn));
    if (ctx->id < 0) {
        delete ctx;
        return EAGAIN; // more threads than the simulator follows
    }
    const int id = ctx->id;
    const int rc = real_pthread_create(th, attr, thread_start, ctx);
    if (rc != 0) {
        sched().thread_drop(id);
        delete ctx;
        return rc;
    }
    for (auto &j : ts->joinables)
        if (j.id < 0) {
            j.handle = *th;
            j.id = id;
            break;
        }
    return 0;
}

extern "C" SIM_EXPORT void pthread_exit(void *ret)
{
    using fn = void (*)(void *);
    REAL(pthread_exit, fn);
    const int id = self();
    if (id >= 0) {
        self_id = -1;
        sched().thread_end(id);
    }
    real_pthread_exit(ret);
    __builtin_unreachable();
}

extern "C" SIM_EXPORT int pthread_join(pthread_t th, void **ret)
{
    using fn = int (*)(pthread_t, void **);
    REAL(pthread_join, fn);
    const int me = self();
    if (me >= 0) {
        for (auto &j : ts->joinables) {
            if (j.id < 0 || !pthread_equal(j.handle, th))
                continue;
            sim_wait wait;
            wait.kind = sim_wait_kind::event;
            wait.object = sched().thread_object(j.id);
            wait.call = sim_call::join;
            while (!sched().thread_gone(j.id))
                sched().block(me, wait);
            j.id = -1;
            break;
        }
    }
    return real_pthread_join(th, ret);
}

extern "C" SIM_EXPORT int sched_yield() noexcept
{
    using fn = int (*)();
    REAL(sched_yield, fn);
    const int id = self();
    if (id < 0)
        return real_sched_yield();
    sched().note(id, sim_call::sched_yield);
    sched().yield(id);
    return 0;
}

// ---- condition variables and timed locks ----

extern "C" SIM_EXPORT int pthread_cond_init(pthread_cond_t *c, const pthread_condattr_t *a)
{
    using fn = int (*)(pthread_cond_t *, const pthread_condattr_t *);
    REAL(pthread_cond_init, fn);
    if (self() >= 0) {
        clockid_t clock = CLOCK_REALTIME;
        if (a != nullptr)
            pthread_condattr_getclock(a, &clock);
        cond_clock *slot = nullptr;
        for (auto &cc : ts->cond_clocks) {
            if (cc.cond == c) {
                slot = &cc;
                break;
            }
            if (cc.cond == nullptr && slot == nullptr)
                slot = &cc;
        }
        // A condition variable on the system clock needs no entry.
        if (slot != nullptr && (clock != CLOCK_REALTIME || slot->cond == c)) {
            slot->cond = clock != CLOCK_REALTIME ? c : nullptr;
            slot->clock = clock;
        }
    }
    return real_pthread_cond_init(c, a);
}

extern "C" SIM_EXPORT int pthread_cond_wait(pthread_cond_t *c, pthread_mutex_t *m)
{
    using fn = int (*)(pthread_cond_t *, pthread_mutex_t *);
    REAL(pthread_cond_wait, fn);
    const int id = self();
    if (id < 0)
        return real_pthread_cond_wait(c, m);
    sim_wait wait;
    wait.call = sim_call::cond_wait;
    return cond_wait(id, c, m, wait);
}

extern "C" SIM_EXPORT int pthread_cond_timedwait(pthread_cond_t *c, pthread_mutex_t *m,
                                                 const struct timespec *t)
{
    using fn = int (*)(pthread_cond_t *, pthread_mutex_t *, const struct timespec *);
    REAL(pthread_cond_timedwait, fn);
    const int id = self();
    if (id < 0)
        return real_pthread_cond_timedwait(c, m, t);
    if (!ts_valid(t->tv_sec, t->tv_nsec))
        return EINVAL;
    return cond_wait(id, c, m,
                     at(kind_of(cond_clock_of(c)), to_ns(t->tv_sec, t->tv_nsec),
                        sim_wait_kind::event, sim_call::cond_timedwait));
}

extern "C" SIM_EXPORT int pthread_cond_clockwait(pthread_cond_t *c, pthread_mutex_t *m,
                                                 clockid_t clock, const struct timespec *t)
{
    using fn = int (*)(pthread_cond_t *, pthread_mutex_t *, clockid_t, const struct timespec *);
    REAL(pthread_cond_clockwait, fn);
    const int id = self();
    if (id < 0 || kind_of(clock) == clock_kind::real)
        return real_pthread_cond_clockwait(c, m, clock, t);
    if (!ts_valid(t->tv_sec, t->tv_nsec))
        return EINVAL;
    return cond_wait(id, c, m,
                     at(kind_of(clock), to_ns(t->tv_sec, t->tv_nsec), sim_wait_kind::event,
                        sim_call::cond_clockwait));
}

extern "C" SIM_EXPORT int pthread_cond_signal(pthread_cond_t *c)
{
    using fn = int (*)(pthread_cond_t *);
    REAL(pthread_cond_signal, fn);
    if (self() >= 0 && sched().wake(c, 1) > 0)
        return 0;
    return real_pthread_cond_signal(c);
}

extern "C" SIM_EXPORT int pthread_cond_broadcast(pthread_cond_t *c)
{
    using fn = int (*)(pthread_cond_t *);
    REAL(pthread_cond_broadcast, fn);
    if (self() >= 0)
        sched().wake(c, INT_MAX);
    return real_pthread_cond_broadcast(c);
}

// A lock another thread holds is waited for on the simulated clock: the
// holder may sleep with it (or, stopping the daemon, keep it for good), and
// the clock goes on meanwhile as it would for the board.
extern "C" SIM_EXPORT int pthread_mutex_lock(pthread_mutex_t *m)
{
    REAL(pthread_mutex_lock, mutex_fn);
    const int id = self_id >= 0 && !in_hook ? self() : -1;
    if (id < 0 || !sched().has_turn(id))
        return real_pthread_mutex_lock(m);
    const int rc = mutex_trylock(m);
    if (rc != EBUSY)
        return rc;
    sim_wait wait;
    wait.call = sim_call::mutex_lock;
    return mutex_take(id, m, wait);
}

extern "C" SIM_EXPORT int pthread_mutex_timedlock(pthread_mutex_t *m, const struct timespec *t)
{
    using fn = int (*)(pthread_mutex_t *, const struct timespec *);
    REAL(pthread_mutex_timedlock, fn);
    const int id = self();
    if (id < 0)
        return real_pthread_mutex_timedlock(m, t);
    const int rc = mutex_trylock(m);
    if (rc != EBUSY)
        return rc;
    if (!ts_valid(t->tv_sec, t->tv_nsec))
        return EINVAL;
    return mutex_take(id, m,
                      at(clock_kind::system, to_ns(t->tv_sec, t->tv_nsec), sim_wait_kind::poll,
                         sim_call::mutex_timedlock));
}

extern "C" SIM_EXPORT int pthread_mutex_clocklock(pthread_mutex_t *m, clockid_t clock,
                                                  const struct timespec *t)
{
    using fn = int (*)(pthread_mutex_t *, clockid_t, const struct timespec *);
    REAL(pthread_mutex_clocklock, fn);
    return clocklock_noted(m, [=] {
        const int id = self();
        if (id < 0 || kind_of(clock) == clock_kind::real)
            return real_pthread_mutex_clocklock(m, clock, t);
        const int rc = mutex_trylock(m);
        if (rc != EBUSY)
            return rc;
        if (!ts_valid(t->tv_sec, t->tv_nsec))
            return EINVAL;
        return mutex_take(id, m,
                          at(kind_of(clock), to_ns(t->tv_sec, t->tv_nsec), sim_wait_kind::poll,
                             sim_call::mutex_clocklock));
    });
}

#if SIM_TIME64_VARIANTS
extern "C" SIM_EXPORT int __pthread_cond_timedwait64(pthread_cond_t *c, pthread_mutex_t *m,
                                                     const sim_ts64 *t)
{
    using fn = int (*)(pthread_cond_t *, pthread_mutex_t *, const sim_ts64 *);
    REAL(__pthread_cond_timedwait64, fn);
    const int id = self();
    if (id < 0)
        return real___pthread_cond_timedwait64(c, m, t);
    if (!ts_valid(t->tv_sec, t->tv_nsec))
        return EINVAL;
    return cond_wait(id, c, m,
                     at(kind_of(cond_clock_of(c)), to_ns(t->tv_sec, t->tv_nsec),
                        sim_wait_kind::event, sim_call::cond_timedwait));
}

extern "C" SIM_EXPORT int __pthread_cond_clockwait64(pthread_cond_t *c, pthread_mutex_t *m,
                                                     clockid_t clock, const sim_ts64 *t)
{
    using fn = int (*)(pthread_cond_t *, pthread_mutex_t *, clockid_t, const sim_ts64 *);
    REAL(__pthread_cond_clockwait64, fn);
    const int id = self();
    if (id < 0 || kind_of(clock) == clock_kind::real)
        return real___pthread_cond_clockwait64(c, m, clock, t);
    if (!ts_valid(t->tv_sec, t->tv_nsec))
        return EINVAL;
    return cond_wait(id, c, m,
                     at(kind_of(clock), to_ns(t->tv_sec, t->tv_nsec), sim_wait_kind::event,
                        sim_call::cond_clockwait));
}

extern "C" SIM_EXPORT int __pthread_mutex_timedlock64(pthread_mutex_t *m, const sim_ts64 *t)
{
    using fn = int (*)(pthread_mutex_t *, const sim_ts64 *);
    REAL(__pthread_mutex_timedlock64, fn);
    const int id = self();
    if (id < 0)
        return real___pthread_mutex_timedlock64(m, t);
    const int rc = mutex_trylock(m);
    if (rc != EBUSY)
        return rc;
    if (!ts_valid(t->tv_sec, t->tv_nsec))
        return EINVAL;
    return mutex_take(id, m,
                      at(clock_kind::system, to_ns(t->tv_sec, t->tv_nsec), sim_wait_kind::poll,
                         sim_call::mutex_timedlock));
}

extern "C" SIM_EXPORT int __pthread_mutex_clocklock64(pthread_mutex_t *m, clockid_t clock,
                                                      const sim_ts64 *t)
{
    using fn = int (*)(pthread_mutex_t *, clockid_t, const sim_ts64 *);
    REAL(__pthread_mutex_clocklock64, fn);
    const int id = self();
    if (id < 0 || kind_of(clock) == clock_kind::real)
        return real___pthread_mutex_clocklock64(m, clock, t);
    const int rc = mutex_trylock(m);
    if (rc != EBUSY)
        return rc;
    if (!ts_valid(t->tv_sec, t->tv_nsec))
        return EINVAL;
    return mutex_take(id, m,
                      at(kind_of(clock), to_ns(t->tv_sec, t->tv_nsec), sim_wait_kind::poll,
                         sim_call::mutex_clocklock));
}
#endif

// ---- semaphores ----

extern "C" SIM_EXPORT int sem_wait(sem_t *s)
{
    using fn = int (*)(sem_t *);
    REAL(sem_wait, fn);
    const int id = self();
    if (id < 0)
        return real_sem_wait(s);
    return sem_take(id, s, after(-1, sim_wait_kind::event, sim_call::sem_wait));
}

extern "C" SIM_EXPORT int sem_timedwait(sem_t *s, const struct timespec *t)
{
    using fn = int (*)(sem_t *, const struct timespec *);
    REAL(sem_timedwait, fn);
    const int id = self();
    if (id < 0)
        return real_sem_timedwait(s, t);
    return sem_until(id, s, clock_kind::system, t->tv_sec, t->tv_nsec, sim_call::sem_timedwait);
}

extern "C" SIM_EXPORT int sem_clockwait(sem_t *s, clockid_t clock, const struct timespec *t)
{
    using fn = int (*)(sem_t *, clockid_t, const struct timespec *);
    REAL(sem_clockwait, fn);
    const int id = self();
    if (id < 0 || kind_of(clock) == clock_kind::real)
        return real_sem_clockwait(s, clock, t);
    return sem_until(id, s, kind_of(clock), t->tv_sec, t->tv_nsec, sim_call::sem_clockwait);
}

#if SIM_TIME64_VARIANTS
extern "C" SIM_EXPORT int __sem_timedwait64(sem_t *s, const sim_ts64 *t)
{
    using fn = int (*)(sem_t *, const sim_ts64 *);
    REAL(__sem_timedwait64, fn);
    const int id = self();
    if (id < 0)
        return real___sem_timedwait64(s, t);
    return sem_until(id, s, clock_kind::system, t->tv_sec, t->tv_nsec, sim_call::sem_timedwait);
}

extern "C" SIM_EXPORT int __sem_clockwait64(sem_t *s, clockid_t clock, const sim_ts64 *t)
{
    using fn = int (*)(sem_t *, clockid_t, const sim_ts64 *);
    REAL(__sem_clockwait64, fn);
    const int id = self();
    if (id < 0 || kind_of(clock) == clock_kind::real)
        return real___sem_clockwait64(s, clock, t);
    return sem_until(id, s, kind_of(clock), t->tv_sec, t->tv_nsec, sim_call::sem_clockwait);
}
#endif

extern "C" SIM_EXPORT int sem_post(sem_t *s)
{
    using fn = int (*)(sem_t *);
    REAL(sem_post, fn);
    const int rc = real_sem_post(s);
    if (rc == 0 && ts != nullptr)
        sched().wake(s, 1);
    return rc;
}

// ---- signal waits ----

extern "C" SIM_EXPORT int sigwait(const sigset_t *set, int *sig)
{
    using fn = int (*)(const sigset_t *, int *);
    REAL(sigwait, fn);
    if (self_id < 0 || ts == nullptr)
        return real_sigwait(set, sig);
    const int s = sigwait_sim(set, nullptr, -1, sim_call::sigwait);
    if (s < 0)
        return errno;
    *sig = s;
    return 0;
}

extern "C" SIM_EXPORT int sigwaitinfo(const sigset_t *set, siginfo_t *info)
{
    using fn = int (*)(const sigset_t *, siginfo_t *);
    REAL(sigwaitinfo, fn);
    if (self_id < 0 || ts == nullptr)
        return real_sigwaitinfo(set, info);
    return sigwait_sim(set, info, -1, sim_call::sigwaitinfo);
}

extern "C" SIM_EXPORT int sigtimedwait(const sigset_t *set, siginfo_t *info,
                                       const struct timespec *t)
{
    REAL(sigtimedwait, sigtimedwait_fn);
    if (self_id < 0 || ts == nullptr)
        return real_sigtimedwait(set, info, t);
    if (t != nullptr && !ts_valid(t->tv_sec, t->tv_nsec)) {
        errno = EINVAL;
        return -1;
    }
    return sigwait_sim(set, info, t == nullptr ? -1 : to_ns(t->tv_sec, t->tv_nsec),
                       sim_call::sigtimedwait);
}

#if SIM_TIME64_VARIANTS
extern "C" SIM_EXPORT int __sigtimedwait64(const sigset_t *set, siginfo_t *info, const sim_ts64 *t)
{
    using fn = int (*)(const sigset_t *, siginfo_t *, const sim_ts64 *);
    REAL(__sigtimedwait64, fn);
    if (self_id < 0 || ts == nullptr)
        return real___sigtimedwait64(set, info, t);
    if (t != nullptr && !ts_valid(t->tv_sec, t->tv_nsec)) {
        errno = EINVAL;
        return -1;
    }
    return sigwait_sim(set, info, t == nullptr ? -1 : to_ns(t->tv_sec, t->tv_nsec),
                       sim_call::sigtimedwait);
}
#endif

// ---- futex words (std::atomic's wait and notify) ----

// syscall() takes as many arguments as the call needs and passes six on, as
// the C library's own does: those the caller did not pass are read from its
// frame (the sixth from its stack), which the address sanitizer of clang
// reports as a read outside a variable. Their values go unused.
extern "C" SIM_EXPORT __attribute__((no_sanitize("address"))) long syscall(long nr, ...)
{
    REAL(syscall, syscall_fn);
    va_list ap;
    va_start(ap, nr);
    long a[6];
    for (long &v : a)
        v = va_arg(ap, long);
    va_end(ap);
    const int id = self_id >= 0 ? self() : -1;
    bool futex = nr == SYS_futex;
    bool ts64 = sizeof(long) == 8;
#if defined(SYS_futex_time64) && SIM_TIME64_VARIANTS
    if (nr == SYS_futex_time64) {
        futex = true;
        ts64 = true;
    }
#endif
    // Only the thread with the turn waits on the simulated clock. Outside
    // its turn (handing it on, parking) a thread waits in the kernel, as on
    // a lock: whatever it waits for is done without the clock.
    if (!futex || id < 0 || !sched().has_turn(id))
        return real_syscall(nr, a[0], a[1], a[2], a[3], a[4], a[5]);
    auto *addr = reinterpret_cast<std::uint32_t *>(a[0]);
    const int op = static_cast<int>(a[1]);
    const int cmd = op & ~(FUTEX_PRIVATE_FLAG | FUTEX_CLOCK_REALTIME);
    std::int64_t timeout = -1;
    if ((cmd == FUTEX_WAIT || cmd == FUTEX_WAIT_BITSET) && a[3] != 0) {
        if (ts64) {
            std::int64_t sec = 0;
            long nsec = 0;
            if (sizeof(long) == 8) {
                const auto *t = reinterpret_cast<const struct timespec *>(a[3]);
                sec = t->tv_sec;
                nsec = t->tv_nsec;
            } else {
                std::memcpy(&sec, reinterpret_cast<const char *>(a[3]), 8);
                std::int32_t n32 = 0;
                std::memcpy(&n32, reinterpret_cast<const char *>(a[3]) + 8, 4);
                nsec = n32;
            }
            timeout = to_ns(sec, nsec);
        } else {
            const auto *t = reinterpret_cast<const struct timespec *>(a[3]);
            timeout = to_ns(t->tv_sec, t->tv_nsec);
        }
    }
    return futex_sim(id, addr, op, static_cast<std::uint32_t>(a[2]), timeout,
                     cmd == FUTEX_WAIT_BITSET, real_syscall, nr, a[3], a[4], a[5]);
}

// ---- processes the daemon starts ----

extern "C" SIM_EXPORT int posix_spawn(pid_t *pid, const char *path,
                                      const posix_spawn_file_actions_t *fa,
                                      const posix_spawnattr_t *attr, char *const argv[],
                                      char *const envp[])
{
    using fn = int (*)(pid_t *, const char *, const posix_spawn_file_actions_t *,
                       const posix_spawnattr_t *, char *const[], char *const[]);
    REAL(posix_spawn, fn);
    preload_process_note(command_line(path, argv));
    if (self() < 0)
        return real_posix_spawn(pid, path, fa, attr, argv, envp);
    int w = -1;
    const int r = spawn_token(w);
    const int rc = real_posix_spawn(pid, path, fa, attr, argv, envp);
    spawn_done(r, w, rc == 0);
    return rc;
}

extern "C" SIM_EXPORT int posix_spawnp(pid_t *pid, const char *file,
                                       const posix_spawn_file_actions_t *fa,
                                       const posix_spawnattr_t *attr, char *const argv[],
                                       char *const envp[])
{
    using fn = int (*)(pid_t *, const char *, const posix_spawn_file_actions_t *,
                       const posix_spawnattr_t *, char *const[], char *const[]);
    REAL(posix_spawnp, fn);
    preload_process_note(command_line(file, argv));
    if (self() < 0)
        return real_posix_spawnp(pid, file, fa, attr, argv, envp);
    int w = -1;
    const int r = spawn_token(w);
    const int rc = real_posix_spawnp(pid, file, fa, attr, argv, envp);
    spawn_done(r, w, rc == 0);
    return rc;
}

extern "C" SIM_EXPORT int system(const char *cmd)
{
    using fn = int (*)(const char *);
    REAL(system, fn);
    if (cmd != nullptr)
        preload_process_note(std::string("sh -c ") + cmd);
    if (self() < 0 || cmd == nullptr)
        return real_system(cmd);
    int w = -1;
    const int r = spawn_token(w);
    const int rc = real_system(cmd);
    spawn_done(r, w, true);
    return rc;
}

extern "C" SIM_EXPORT pid_t fork()
{
    using fn = pid_t (*)();
    REAL(fork, fn);
    preload_process_note("(fork)");
    if (self() < 0)
        return real_fork();
    int w = -1;
    const int r = spawn_token(w);
    const pid_t pid = real_fork();
    if (pid == 0) {
        if (r >= 0)
            close(r);
        return 0; // the child holds the write end; it is no part of the simulation
    }
    spawn_done(r, w, pid > 0);
    return pid;
}

// ---- sends: a message may have gone to the notification socket ----

extern "C" SIM_EXPORT ssize_t send(int fd, const void *buf, size_t n, int flags)
{
    using fn = ssize_t (*)(int, const void *, size_t, int);
    REAL(send, fn);
    time_notify_sent();
    return real_send(fd, buf, n, flags);
}

extern "C" SIM_EXPORT ssize_t sendto(int fd, const void *buf, size_t n, int flags,
                                     const struct sockaddr *addr, socklen_t len)
{
    using fn = ssize_t (*)(int, const void *, size_t, int, const struct sockaddr *, socklen_t);
    REAL(sendto, fn);
    time_notify_sent();
    return real_sendto(fd, buf, n, flags, addr, len);
}

extern "C" SIM_EXPORT ssize_t sendmsg(int fd, const struct msghdr *msg, int flags)
{
    using fn = ssize_t (*)(int, const struct msghdr *, int);
    REAL(sendmsg, fn);
    time_notify_sent();
    return real_sendmsg(fd, msg, flags);
}
