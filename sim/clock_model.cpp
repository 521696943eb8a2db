/*
 * Passes a single turn among threads and moves simulated time when none of them can run. A thread
 * giving up its turn records its new state under one lock, picks a successor, sets that thread's
 * go word and sleeps on its own. Picking prefers ready threads, then polls worth retrying, and
 * only then advances the clock to the next deadline or alarm. A new thread must be added by the
 * turn's holder before it waits for its first turn, and ending must be its last call. An epoch
 * counter tells polls whether anything has happened since they last looked.
 */
#include "clock_model.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

namespace
{

constexpr std::int64_t SIGNAL_LOOK_NS = 1000000; // looks for outside signals at most this often
constexpr int SPIN = 200; // looks at the go word (or the lock) before parking

void futex_park(void *, std::atomic<std::uint32_t> *word, std::uint32_t val)
{
    // The kernel compares the word with val before sleeping and returns at once if they differ, so
    // a wake-up just before the call is not lost. The result is ignored because callers check the
    // word again in a loop.
    syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(word), FUTEX_WAIT_PRIVATE, val, nullptr,
            nullptr, 0);
}

void futex_unpark(void *, std::atomic<std::uint32_t> *word)
{
    // The count is the most threads to wake, large enough here to mean all of them.
    syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(word), FUTEX_WAKE_PRIVATE, 1 << 30,
            nullptr, nullptr, 0);
}

std::uint64_t no_signals(void *)
{
    return 0;
}

void no_raise(void *, int) {}

void no_settle(void *) {}

std::int64_t mono_wall(void *)
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void short_pause(void *)
{
    const timespec ts{0, 1000000};
    nanosleep(&ts, nullptr);
}

inline void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__arm__) || defined(__aarch64__)
    asm volatile("yield");
#endif
}

} // namespace

sim_clock::sim_clock(std::int64_t realtime_ns, const sim_clock_hooks &hooks,
                     sim_clock_report *report)
    : hooks_(hooks), report_(report)
{
    // Replaced as a pair: a parking hook and an unparking hook of different kinds would not find
    // each other's sleepers.
    if (hooks_.park == nullptr || hooks_.unpark == nullptr) {
        hooks_.park = futex_park;
        hooks_.unpark = futex_unpark;
    }
    if (hooks_.pending == nullptr)
        hooks_.pending = no_signals;
    if (hooks_.raise == nullptr)
        hooks_.raise = no_raise;
    if (hooks_.settle == nullptr)
        hooks_.settle = no_settle;
    if (hooks_.wall == nullptr)
        hooks_.wall = mono_wall;
    if (hooks_.idle == nullptr)
        hooks_.idle = short_pause;
    // The offset is system time minus simulated time. Simulated time starts at 0, so the offset
    // starts as the system time itself.
    rt_offset_.store(realtime_ns);
    spin_.store(SPIN, std::memory_order_relaxed);
    // The calling thread already runs, so it must not call thread_begin: nobody has set its go
    // word.
    threads_[0].state = sim_thread_state::running;
    nthreads_ = 1;
    if (report_ != nullptr) {
        std::snprintf(report_->threads[0].label, sizeof report_->threads[0].label, "main");
        // Stored with release after the label, so that a reader who acquires used also sees the
        // finished label.
        report_->threads[0].used.store(1, std::memory_order_release);
        report_->holder.store(0, std::memory_order_relaxed);
        report_->on.store(1, std::memory_order_release);
        report_thread(0);
    }
}

// ---- the lock over the scheduler's state ----

void sim_clock::lock()
{
    // Free, as it nearly always is: taken as taken without waiters, so that
    // the unlock has nobody to wake (no system call).
    std::uint32_t c = 0;
    if (lock_.compare_exchange_strong(c, 1, std::memory_order_acquire))
        return;
    const int spin = spin_.load(std::memory_order_relaxed);
    for (int i = 0; i < spin; ++i) {
        cpu_relax();
        // A failed exchange writes the value it found into c, so the expected 0 must be put back
        // for each try.
        c = 0;
        if (lock_.compare_exchange_weak(c, 1, std::memory_order_acquire))
            return;
    }
    // c is the last value seen. With 2 the lock is already marked as having sleepers; otherwise
    // the mark is set now, and getting 0 back means the lock was free and is ours.
    if (c != 2)
        c = lock_.exchange(2, std::memory_order_acquire);
    // A thread that has slept takes the lock as 2, not 1, since it cannot know whether others
    // still sleep. At worst this costs one needless wake-up.
    while (c != 0) {
        hooks_.park(hooks_.ctx, &lock_, 2);
        c = lock_.exchange(2, std::memory_order_acquire);
    }
}

void sim_clock::unlock()
{
    if (lock_.exchange(0, std::memory_order_release) == 2)
        hooks_.unpark(hooks_.ctx, &lock_);
}

// ---- turns ----

void sim_clock::make_ready(int id, sim_wake why)
{
    // Needs the lock. The fresh number puts the thread behind those already ready, as pick takes
    // the lowest.
    thread_rec &t = threads_[static_cast<std::size_t>(id)];
    t.state = sim_thread_state::ready;
    t.wake = why;
    t.seq = ++seq_;
    report_thread(id);
}

std::int64_t sim_clock::due(const thread_rec &t) const
{
    // SIM_NEVER is returned untouched, as subtracting the offset would turn it into a real time. A
    // system-clock deadline of 1500 with an offset of 1000 is due at simulated 500; if the offset
    // becomes 1200, it is due at 300.
    if (t.wait.deadline == SIM_NEVER || !t.wait.realtime)
        return t.wait.deadline;
    return t.wait.deadline - rt_offset_.load(std::memory_order_relaxed);
}

void sim_clock::signals_check(bool force)
{
    const std::int64_t now = now_.load(std::memory_order_relaxed);
    // Alarms are sorted by time, so the loop can stop at the first one still ahead.
    while (!alarms_.empty() && alarms_.front().t <= now) {
        hooks_.raise(hooks_.ctx, alarms_.front().sig);
        alarms_.erase(alarms_.begin());
        raised_ = true;
        if (report_ != nullptr)
            report_->end_sent.store(1, std::memory_order_release);
    }
    bool waiters = false;
    for (std::size_t i = 0; i < nthreads_; ++i)
        waiters = waiters || (threads_[i].state == sim_thread_state::waiting &&
                              threads_[i].wait.kind == sim_wait_kind::signal);
    if (!waiters)
        return;
    if (!raised_ && !force) {
        // Signals from outside the simulation come at no simulated time:
        // they are looked for now and then.
        if (hooks_.wall(hooks_.ctx) - signals_seen_ < SIGNAL_LOOK_NS)
            return;
    }
    // Reaching this point means a signal was just raised here, the caller insisted, or enough real
    // time has passed.
    raised_ = false;
    signals_seen_ = hooks_.wall(hooks_.ctx);
    const std::uint64_t pending = hooks_.pending(hooks_.ctx);
    if (pending == 0)
        return;
    // A pending signal readies each waiter whose set contains it, not just one, in id order.
    for (std::size_t i = 0; i < nthreads_; ++i) {
        const thread_rec &t = threads_[i];
        if (t.state == sim_thread_state::waiting && t.wait.kind == sim_wait_kind::signal &&
            (t.wait.signals & pending) != 0)
            make_ready(static_cast<int>(i), sim_wake::event);
    }
}

// The next thread to have the turn, moving the clock when every thread
// waits; -1 when no thread is left. Called with the lock held; may let go
// of it while outside work settles or nothing is due.
int sim_clock::pick()
{
    for (;;) {
        // Comes before the choice, so that a waiter woken by an alarm due now can be chosen in
        // this same pass.
        signals_check(false);
        int best = -1;
        for (std::size_t i = 0; i < nthreads_; ++i) {
            const thread_rec &t = threads_[i];
            if (t.state == sim_thread_state::ready &&
                (best < 0 || t.seq < threads_[static_cast<std::size_t>(best)].seq))
                best = static_cast<int>(i);
        }
        if (best >= 0)
            return best;
        // Polls are tried only when no thread is ready. The epoch is noted before the look, so a
        // look that finds nothing is not repeated until the epoch moves.
        for (std::size_t i = 0; i < nthreads_; ++i) {
            thread_rec &t = threads_[i];
            if (t.state == sim_thread_state::waiting && t.wait.kind == sim_wait_kind::poll &&
                t.polled_epoch != epoch_) {
                t.polled_epoch = epoch_;
                if (t.wait.look != nullptr && !t.wait.look(t.wait.look_ctx))
                    continue;
                make_ready(static_cast<int>(i), sim_wake::retry);
                return static_cast<int>(i);
            }
        }
        bool live = false;
        for (std::size_t i = 0; i < nthreads_; ++i)
            live = live || threads_[i].state != sim_thread_state::gone;
        if (!live)
            return -1;

        // Every thread waits: the clock moves.
        if (report_ != nullptr)
            report_->settling.store(1, std::memory_order_relaxed);
        // Released around the hook, so that other callers of the scheduler are not held up while
        // it works.
        unlock();
        hooks_.settle(hooks_.ctx);
        lock();
        if (report_ != nullptr)
            report_->settling.store(0, std::memory_order_relaxed);
        // Computed after the lock is taken again, so alarms added during settling count as well.
        std::int64_t next = alarms_.empty() ? SIM_NEVER : alarms_.front().t;
        for (std::size_t i = 0; i < nthreads_; ++i)
            if (threads_[i].state == sim_thread_state::waiting)
                next = std::min(next, due(threads_[i]));
        if (next == SIM_NEVER) {
            // Nothing will ever come but a signal from outside.
            unlock();
            hooks_.idle(hooks_.ctx);
            lock();
            signals_check(true);
            continue;
        }
        // Time never runs backwards. If setting the system clock puts a deadline at 300 while now
        // is 500, the clock stays at 500 and the deadline counts as reached.
        const std::int64_t now = std::max(next, now_.load(std::memory_order_relaxed));
        now_.store(now, std::memory_order_relaxed);
        if (report_ != nullptr)
            report_->now_ns.store(now, std::memory_order_relaxed);
        // If only an alarm is due, this readies nobody, and the next pass of the outer loop raises
        // the signal.
        for (std::size_t i = 0; i < nthreads_; ++i) {
            const thread_rec &t = threads_[i];
            if (t.state == sim_thread_state::waiting && due(t) <= now)
                make_ready(static_cast<int>(i), sim_wake::deadline);
        }
    }
}

// Gives the turn to `to` and lets go of the lock.
void sim_clock::hand_over(int from, int to)
{
    thread_rec &t = threads_[static_cast<std::size_t>(to)];
    t.state = sim_thread_state::running;
    holder_.store(to, std::memory_order_relaxed);
    // A retry must not move the epoch. Two polls that both find nothing would otherwise keep
    // giving each other a reason to look, and the clock would never advance.
    if (t.wake != sim_wake::retry)
        ++epoch_;
    turns_.fetch_add(1, std::memory_order_relaxed);
    if (report_ != nullptr) {
        report_->turns.fetch_add(1, std::memory_order_relaxed);
        report_->holder.store(to, std::memory_order_relaxed);
    }
    report_thread(to);
    // The caller keeps running and will not park, so go stays 0. Setting it would make its next
    // park return without a turn.
    if (to == from) {
        unlock();
        return;
    }
    switches_.fetch_add(1, std::memory_order_relaxed);
    unlock();
    // A thread still looking at its go word needs no wake-up. Both sides
    // store, then load the other's word (sequentially consistent): either
    // this side sees it parked, or it sees go set before it parks.
    t.go.store(1, std::memory_order_seq_cst);
    if (t.parked.load(std::memory_order_seq_cst) != 0)
        hooks_.unpark(hooks_.ctx, &t.go);
}

void sim_clock::park(int id)
{
    thread_rec &t = threads_[static_cast<std::size_t>(id)];
    const int spin = spin_.load(std::memory_order_relaxed);
    for (int i = 0; i < spin && t.go.load(std::memory_order_acquire) == 0; ++i)
        cpu_relax();
    if (t.go.load(std::memory_order_acquire) == 0) {
        t.parked.store(1, std::memory_order_seq_cst);
        // Hooks may return without a wake-up, so only the go word decides.
        while (t.go.load(std::memory_order_seq_cst) == 0)
            hooks_.park(hooks_.ctx, &t.go, 0);
        t.parked.store(0, std::memory_order_relaxed);
    }
    // Uses up the turn signal. Nobody sets it again before this thread has given up its turn.
    t.go.store(0, std::memory_order_relaxed);
}

sim_wake sim_clock::block(int id, const sim_wait &w)
{
    lock();
    thread_rec &t = threads_[static_cast<std::size_t>(id)];
    t.wait = w;
    t.state = sim_thread_state::waiting;
    // This number marks when the wait began; wake uses it to find the longest-waiting thread.
    t.seq = ++seq_;
    // The caller has just looked for itself, so a retry makes sense only after the epoch moves.
    if (w.kind == sim_wait_kind::poll)
        t.polled_epoch = epoch_;
    if (report_ != nullptr && static_cast<std::size_t>(id) < SIM_THREADS_MAX)
        report_->threads[id].call.store(static_cast<std::uint8_t>(w.call),
                                        std::memory_order_relaxed);
    report_thread(id);
    // Never -1 here, as this thread is waiting and so counts as live. It may be this thread
    // itself, for instance when its own deadline comes first; it then goes on without parking.
    const int next = pick();
    hand_over(id, next);
    if (next != id)
        park(id);
    // Readable without the lock: only a new wait or yield by this thread leads to another write.
    return t.wake;
}

void sim_clock::yield(int id)
{
    lock();
    bool others = false;
    for (std::size_t i = 0; i < nthreads_; ++i)
        others =
            others || (static_cast<int>(i) != id && threads_[i].state == sim_thread_state::ready);
    // With nobody else ready the turn is simply kept: no turn is counted and the epoch stays put.
    if (!others) {
        unlock();
        return;
    }
    // The new number puts the caller behind all threads ready now, so they run before it returns.
    make_ready(id, sim_wake::event);
    const int next = pick();
    hand_over(id, next);
    if (next != id)
        park(id);
}

int sim_clock::wake(const void *object, int count)
{
    lock();
    int woken = 0;
    // Each round readies the lowest-numbered waiter, which takes it out of the next search. The
    // caller keeps its turn, and the woken threads only join the queue.
    while (woken < count) {
        int first = -1;
        for (std::size_t i = 0; i < nthreads_; ++i) {
            const thread_rec &t = threads_[i];
            if (t.state == sim_thread_state::waiting && t.wait.kind == sim_wait_kind::event &&
                t.wait.object == object &&
                (first < 0 || t.seq < threads_[static_cast<std::size_t>(first)].seq))
                first = static_cast<int>(i);
        }
        if (first < 0)
            break;
        make_ready(first, sim_wake::event);
        ++woken;
    }
    unlock();
    return woken;
}

void sim_clock::progress()
{
    lock();
    // Needed because hand_over leaves the epoch alone when the turn was given for a retry.
    ++epoch_;
    unlock();
}

void sim_clock::signal_at(std::int64_t t, int sig)
{
    lock();
    // upper_bound places a new alarm after those of equal time, so signals for the same moment are
    // raised in the order they were scheduled.
    auto pos = std::upper_bound(alarms_.begin(), alarms_.end(), t,
                                [](std::int64_t v, const alarm_rec &a) { return v < a.t; });
    alarms_.insert(pos, alarm_rec{t, sig});
    unlock();
}

void sim_clock::one_cpu_set(bool one)
{
    // The same count governs lock(), so with one processor a contended lock also sleeps at once.
    spin_.store(one ? 0 : SPIN, std::memory_order_relaxed);
}

void sim_clock::realtime_set(std::int64_t ns)
{
    // Only the offset changes, never simulated time. With now at 300, setting 1000 stores 700; due
    // uses the new offset from then on.
    rt_offset_.store(ns - now(), std::memory_order_relaxed);
}

// ---- threads ----

int sim_clock::thread_add(const std::string &label)
{
    lock();
    // Ids are not reused: a dropped or ended thread keeps its slot and still counts towards the
    // limit.
    const auto id = static_cast<int>(nthreads_);
    if (nthreads_ >= threads_.size() || (report_ != nullptr && id >= SIM_THREADS_MAX)) {
        unlock();
        return -1;
    }
    ++nthreads_;
    // Ready before it has called thread_begin. If its turn comes early, the go word is already 1
    // and park returns at once.
    make_ready(id, sim_wake::event);
    if (report_ != nullptr) {
        sim_thread_report &r = report_->threads[id];
        std::snprintf(r.label, sizeof r.label, "%s", label.c_str());
        r.call.store(static_cast<std::uint8_t>(sim_call::start), std::memory_order_relaxed);
        r.used.store(1, std::memory_order_release);
        report_thread(id);
    }
    unlock();
    return id;
}

void sim_clock::thread_drop(int id)
{
    lock();
    // Must happen before the caller gives up its turn, or pick could choose a thread that will
    // never run.
    threads_[static_cast<std::size_t>(id)].state = sim_thread_state::gone;
    report_thread(id);
    unlock();
}

void sim_clock::thread_begin(int id)
{
    park(id);
}

void sim_clock::thread_end(int id)
{
    lock();
    threads_[static_cast<std::size_t>(id)].state = sim_thread_state::gone;
    report_thread(id);
    // Does the work of wake() in place, as the lock is already held and cannot be taken twice.
    // Every joiner is readied, not just a given number.
    const void *obj = &threads_[static_cast<std::size_t>(id)].object;
    for (std::size_t i = 0; i < nthreads_; ++i) {
        const thread_rec &t = threads_[i];
        if (t.state == sim_thread_state::waiting && t.wait.kind == sim_wait_kind::event &&
            t.wait.object == obj)
            make_ready(static_cast<int>(i), sim_wake::event);
    }
    const int next = pick();
    // The ending thread hands on the turn but does not park, since no turn will come back to it.
    // With no live thread left, nobody holds the turn.
    if (next >= 0) {
        hand_over(id, next);
    } else {
        holder_.store(-1, std::memory_order_relaxed);
        unlock();
    }
}

const void *sim_clock::thread_object(int id) const
{
    // Records never move, so this address stays valid and differs for each thread; the byte's
    // content is not used.
    return &threads_[static_cast<std::size_t>(id)].object;
}

bool sim_clock::thread_gone(int id)
{
    lock();
    const bool gone = threads_[static_cast<std::size_t>(id)].state == sim_thread_state::gone;
    unlock();
    return gone;
}

void sim_clock::note(int id, sim_call call)
{
    // Needs no lock, as the report field is atomic. Ids outside the report's table are ignored.
    if (report_ != nullptr && id >= 0 && id < SIM_THREADS_MAX)
        report_->threads[id].call.store(static_cast<std::uint8_t>(call), std::memory_order_relaxed);
}

void sim_clock::report_thread(int id)
{
    if (report_ == nullptr || id < 0 || id >= SIM_THREADS_MAX)
        return;
    report_->threads[id].state.store(
        static_cast<std::uint8_t>(threads_[static_cast<std::size_t>(id)].state),
        std::memory_order_relaxed);
}
