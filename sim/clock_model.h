// The simulated clock and its scheduler: the daemon's threads take turns,
// one at a time, and the clock jumps to the earliest deadline whenever every
// thread waits. A run therefore depends on nothing but its inputs.
//
// Every thread has an id, in the order the threads were made (the first,
// the one that makes the scheduler, is 0). Exactly one thread has the turn;
// it keeps it until it waits (block), yields or ends. The others are
// waiting, or ready: woken and queued for their turn, in the order they
// were woken (threads woken by the same clock step in id order).
//
// Waiting ends on a deadline, on wake() of an object (a condition variable,
// a futex word, a thread's end), on a pending signal, or, for a poll, with
// a retry whenever some other thread has run since the last look (the
// waiter looks again at what it waits for, a lock or a descriptor, and
// blocks again if it is not there yet; a poll with a look of its own is
// looked at in its place, and retries only when the look finds something).
// When nothing is ready and no poll
// is due for a retry, the clock moves to the earliest deadline or scheduled
// signal.
//
// The class knows nothing of the C library: it parks threads, looks at
// pending signals and raises them through hooks, so that tests run it with
// plain threads.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "board.h"
#include "status.h"

enum class sim_wait_kind : std::uint8_t {
    timer,  // only the deadline ends it
    event,  // wake() of the object, or the deadline
    poll,   // a retry once another thread has run, or the deadline
    signal, // a pending signal of the set, or the deadline
};

enum class sim_wake : std::uint8_t {
    deadline, // the deadline came
    event,    // wake(), a signal, a yield's turn, the first turn
    retry,    // look again (poll)
};

struct sim_wait {
    sim_wait_kind kind = sim_wait_kind::timer;
    std::int64_t deadline = SIM_NEVER; // nanoseconds on the clock below; SIM_NEVER: none
    bool realtime = false;             // the deadline is on the system clock: it moves when
                                       // the clock is set
    const void *object = nullptr;      // event
    std::uint64_t signals = 0;         // signal: bit s-1 for signal s
    sim_call call = sim_call::none;    // for reports
    // poll (may be null): whether what the waiter waits for may be there
    // now. Called in place of a retry by the thread handing on the turn,
    // with the scheduler's lock held; false: the retry is left out (the
    // waiter would only have looked and waited again), and the turn needs
    // no hand-over to it.
    bool (*look)(const void *ctx) = nullptr;
    const void *look_ctx = nullptr;
};

struct sim_clock_hooks {
    void *ctx = nullptr;
    // Parks the caller while *word == val (spurious returns allowed), wakes
    // every thread parked on word.
    void (*park)(void *ctx, std::atomic<std::uint32_t> *word, std::uint32_t val) = nullptr;
    void (*unpark)(void *ctx, std::atomic<std::uint32_t> *word) = nullptr;
    // The signals pending for the process, bit s-1 for signal s.
    std::uint64_t (*pending)(void *ctx) = nullptr;
    // Sends signal sig to the process.
    void (*raise)(void *ctx, int sig) = nullptr;
    // Called before the clock moves, with nothing running: work outside the
    // simulation (processes the daemon started) finishes in no simulated time.
    void (*settle)(void *ctx) = nullptr;
    // Real monotonic nanoseconds; a short real pause when nothing is due at all.
    std::int64_t (*wall)(void *ctx) = nullptr;
    void (*idle)(void *ctx) = nullptr;
};

inline constexpr std::size_t SIM_CLOCK_THREADS_MAX = 256;

class sim_clock
{
  public:
    // The calling thread becomes thread 0 and has the turn. The system clock
    // starts at realtime_ns; hooks left empty park on futexes, see no
    // signals and raise none. report (may be null) is kept up to date.
    sim_clock(std::int64_t realtime_ns, const sim_clock_hooks &hooks,
              sim_clock_report *report = nullptr);
    sim_clock(const sim_clock &) = delete;
    sim_clock &operator=(const sim_clock &) = delete;

    // Simulated nanoseconds since the start; the system clock.
    std::int64_t now() const
    {
        return now_.load(std::memory_order_relaxed);
    }
    std::int64_t realtime() const
    {
        return now() + rt_offset_.load(std::memory_order_relaxed);
    }
    // Sets the system clock (deadlines on it move with it).
    void realtime_set(std::int64_t ns);

    // By the thread with the turn: a new thread, ready to run after the
    // threads already ready. Returns its id, -1 when there are too many
    // (SIM_CLOCK_THREADS_MAX, or SIM_THREADS_MAX with a report).
    int thread_add(const std::string &label);
    // The new thread could not be made after all.
    void thread_drop(int id);
    // By the new thread: waits for its first turn.
    void thread_begin(int id);
    // The thread's last act: the turn goes on, wake(thread_object(id)).
    void thread_end(int id);
    // What wake() is called with when thread id ends (for joins).
    const void *thread_object(int id) const;
    bool thread_gone(int id);

    // By the thread with the turn: waits as w says, then has the turn again.
    sim_wake block(int id, const sim_wait &w);
    // The turn goes to the threads ready now, if any, and comes back.
    void yield(int id);
    // Wakes up to `count` threads waiting for object, the longest-waiting
    // first. Returns how many.
    int wake(const void *object, int count);
    // A poll that has found what it waited for: others' polls look again.
    void progress();
    // Raises sig at simulated time t (a time already past: at the next turn).
    void signal_at(std::int64_t t, int sig);
    // Notes the call thread id is in, for reports.
    void note(int id, sim_call call);
    // Whether thread id has the turn. By thread id itself: true from the
    // moment its turn comes until it hands the turn on (then false, also
    // while it still runs the hand-over and parks).
    bool has_turn(int id) const
    {
        return holder_.load(std::memory_order_relaxed) == id;
    }

    // All threads run on one processor (true): a thread handing on its turn
    // parks at once instead of looking a while at whether the turn comes
    // back, as the next cannot run before it does.
    void one_cpu_set(bool one);

    std::uint64_t turns() const
    {
        return turns_.load(std::memory_order_relaxed);
    }
    std::uint64_t switches() const
    {
        return switches_.load(std::memory_order_relaxed);
    }

  private:
    struct thread_rec {
        sim_thread_state state = sim_thread_state::ready;
        sim_wait wait;
        sim_wake wake = sim_wake::event;
        std::uint64_t seq = 0;                // order of becoming ready, or of starting to wait
        std::uint64_t polled_epoch = 0;       // poll: the epoch of its last look
        std::atomic<std::uint32_t> go{0};     // 1: its turn has come
        std::atomic<std::uint32_t> parked{0}; // 1: it sleeps on go (else it looks at go, or runs)
        char object = 0;                      // its address is what a join waits for
    };
    struct alarm_rec {
        std::int64_t t;
        int sig;
    };

    void lock();
    void unlock();
    int pick();
    void make_ready(int id, sim_wake why);
    std::int64_t due(const thread_rec &t) const;
    void signals_check(bool force);
    void hand_over(int from, int to);
    void park(int id);
    void report_thread(int id);

    sim_clock_hooks hooks_;
    sim_clock_report *report_;
    std::atomic<std::uint32_t> lock_{0}; // 0 free, 1 taken, 2 taken with threads parked
    std::atomic<std::int64_t> now_{0};
    std::atomic<std::int64_t> rt_offset_{0};
    std::atomic<int> holder_{0}; // the thread with the turn, -1: none
    std::atomic<int> spin_{0};   // looks before parking
    std::atomic<std::uint64_t> turns_{0};
    std::atomic<std::uint64_t> switches_{0};
    // Guarded by lock_, but for each record's go word. Records never move:
    // a thread parks on its own without the lock.
    std::array<thread_rec, SIM_CLOCK_THREADS_MAX> threads_;
    std::size_t nthreads_ = 0;
    std::vector<alarm_rec> alarms_; // scheduled signals, by time
    std::uint64_t seq_ = 0;
    std::uint64_t epoch_ = 1; // moves whenever a thread has run for a reason other than a retry
    std::int64_t signals_seen_ = 0; // wall time of the last look at pending signals
    bool raised_ = false;           // a signal was raised since the last look
};
