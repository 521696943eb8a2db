// The status block the preload library keeps in shared memory for the
// launcher: running tallies of the simulated devices and, under simulated
// time, the clock and the daemon's threads as the scheduler sees them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>

// The calls a daemon thread waits in, as the scheduler names them.
enum class sim_call : std::uint8_t {
    none,
    start, // a thread's first turn
    nanosleep,
    clock_nanosleep,
    usleep,
    sleep,
    select,
    pselect,
    poll,
    ppoll,
    cond_wait,
    cond_timedwait,
    cond_clockwait,
    mutex_lock,
    mutex_timedlock,
    mutex_clocklock,
    futex,
    sigwait,
    sigwaitinfo,
    sigtimedwait,
    sched_yield,
    join,
    sem_wait,
    sem_timedwait,
    sem_clockwait,
    count
};

inline constexpr const char *SIM_CALL_NAMES[] = {"(nothing yet)",
                                                 "its start",
                                                 "nanosleep",
                                                 "clock_nanosleep",
                                                 "usleep",
                                                 "sleep",
                                                 "select",
                                                 "pselect",
                                                 "poll",
                                                 "ppoll",
                                                 "pthread_cond_wait",
                                                 "pthread_cond_timedwait",
                                                 "pthread_cond_clockwait",
                                                 "pthread_mutex_lock",
                                                 "pthread_mutex_timedlock",
                                                 "pthread_mutex_clocklock",
                                                 "futex",
                                                 "sigwait",
                                                 "sigwaitinfo",
                                                 "sigtimedwait",
                                                 "sched_yield",
                                                 "pthread_join",
                                                 "sem_wait",
                                                 "sem_timedwait",
                                                 "sem_clockwait"};
static_assert(std::size(SIM_CALL_NAMES) == static_cast<std::size_t>(sim_call::count));

enum class sim_thread_state : std::uint8_t { ready, running, waiting, gone };

inline constexpr int SIM_THREADS_MAX = 32; // threads the report keeps

// One daemon thread in the report. The label is written before `used`
// is set and never changes after.
struct sim_thread_report {
    std::atomic<std::uint32_t> used;
    std::atomic<std::int32_t> tid;
    std::atomic<std::uint8_t> state; // sim_thread_state
    std::atomic<std::uint8_t> call;  // sim_call: the call it waits in or last came back from
    char label[64];                  // "main", "thread 1 (tarvik+0x5a30)", ...
};

// The scheduler's side of the block.
struct sim_clock_report {
    std::atomic<std::uint32_t> on;       // 1: the daemon runs in simulated time
    std::atomic<std::int64_t> now_ns;    // simulated nanoseconds since the start
    std::atomic<std::uint64_t> turns;    // every wait that ended: moves while threads run
    std::atomic<std::int32_t> holder;    // the thread that has its turn, -1: none
    std::atomic<std::uint32_t> settling; // 1: the clock waits for processes the daemon started
    std::atomic<std::uint32_t> end_sent; // 1 once the end signal went out
    sim_thread_report threads[SIM_THREADS_MAX];
};

struct sim_status {
    std::atomic<std::uint32_t> magic;          // SIM_STATUS_MAGIC once the daemon's side is up
    std::atomic<std::uint32_t> adc_opens;      // successful opens of the ADC device
    std::atomic<std::uint32_t> adc_closes;     // closes of the open ADC device
    std::atomic<std::uint32_t> lcd_opens;      // successful opens of the I2C bus device
    std::atomic<std::uint32_t> lcd_open_fails; // opens of the I2C bus device refused (absent)
    std::atomic<std::uint32_t> queued;         // frames the board delivered
    std::atomic<std::uint32_t> fetched;        // frames the daemon fetched
    std::atomic<std::uint32_t> cleared;        // frames dropped by the clear request
    std::atomic<std::uint32_t> overrun;        // frames dropped on a full buffer
    std::atomic<std::uint32_t> fetch_empty;    // fetches with nothing waiting
    std::atomic<std::uint32_t> count_requests;
    std::atomic<std::uint32_t> clear_requests;
    std::atomic<std::uint32_t> bad_requests;
    std::atomic<std::uint32_t> waiting;    // frames waiting now
    std::atomic<std::uint32_t> board_done; // 1 once the board has sent its last frame
    std::atomic<std::uint32_t> tx_packets;
    std::atomic<std::int32_t> tx_len;
    std::atomic<std::uint32_t> lcd_transfers;
    std::atomic<std::uint32_t> lcd_errors;
    std::atomic<std::uint32_t> clock_sets;
    std::atomic<std::uint32_t> syslog_lines;
    sim_clock_report sched;
};

inline constexpr std::uint32_t SIM_STATUS_MAGIC = 0x7A51u;

static_assert(std::atomic<std::uint32_t>::is_always_lock_free,
              "the status block is shared between processes");
