// The simulated clock and its scheduler with plain threads: who has the
// turn, when the clock moves and to where, and that a run depends on
// nothing but what its threads do.

#include <gtest/gtest.h>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "clock_model.h"

namespace
{

constexpr std::int64_t MS = 1000000;
constexpr std::int64_t RT0 = 1367930096LL * 1000000000; // system clock at the start

// Threads on one simulated clock, and a log of what each did when. The log
// is written only by the thread with the turn.
class harness
{
  public:
    explicit harness(const sim_clock_hooks &hooks = {}) : clock(RT0, hooks) {}
    ~harness()
    {
        for (auto &t : threads_)
            if (t.joinable())
                t.join();
    }

    // A thread running body(id) on the clock.
    int spawn(std::function<void(int)> body)
    {
        const int id = clock.thread_add("test");
        threads_.emplace_back([this, id, body] {
            clock.thread_begin(id);
            body(id);
            clock.thread_end(id);
        });
        ids_.push_back(id);
        return id;
    }

    // By thread 0: waits until every spawned thread has ended.
    void join_all()
    {
        for (int id : ids_) {
            sim_wait w;
            w.kind = sim_wait_kind::event;
            w.object = clock.thread_object(id);
            while (!clock.thread_gone(id))
                clock.block(0, w);
        }
        for (auto &t : threads_)
            t.join();
    }

    void say(int id, const std::string &what)
    {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%lld %d ", static_cast<long long>(clock.now() / MS), id);
        log.push_back(buf + what);
    }

    sim_wake sleep(int id, std::int64_t ms)
    {
        sim_wait w;
        w.deadline = clock.now() + ms * MS;
        return clock.block(id, w);
    }

    sim_wake wait_for(int id, const void *obj, std::int64_t ms = -1)
    {
        sim_wait w;
        w.kind = sim_wait_kind::event;
        w.object = obj;
        w.deadline = ms < 0 ? SIM_NEVER : clock.now() + ms * MS;
        return clock.block(id, w);
    }

    sim_clock clock;
    std::vector<std::string> log;

  private:
    std::vector<std::thread> threads_;
    std::vector<int> ids_;
};

using lines = std::vector<std::string>;

TEST(sim_clock, earliest_deadline_first_and_the_same_deadline_in_id_order)
{
    harness h;
    h.spawn([&](int id) {
        h.sleep(id, 30);
        h.say(id, "a");
        const std::int64_t before = h.clock.now();
        volatile std::uint64_t work = 0;
        for (int i = 0; i < 100000; ++i)
            work = work + static_cast<std::uint64_t>(i);
        EXPECT_EQ(h.clock.now(), before) << "the clock moved while a thread ran";
        h.sleep(id, 30);
        h.say(id, "b");
    });
    h.spawn([&](int id) {
        h.sleep(id, 20);
        h.say(id, "c");
        h.sleep(id, 40);
        h.say(id, "d");
    });
    h.sleep(0, 60);
    h.say(0, "main");
    h.join_all();
    EXPECT_EQ(h.log, (lines{"20 2 c", "30 1 a", "60 0 main", "60 1 b", "60 2 d"}));
    EXPECT_EQ(h.clock.now(), 60 * MS);
}

TEST(sim_clock, wake_takes_the_longest_waiting_first_and_deadlines_still_end_waits)
{
    harness h;
    int x = 0;
    int y = 0;
    h.spawn(
        [&](int id) { h.say(id, h.wait_for(id, &x) == sim_wake::event ? "woken" : "timed out"); });
    h.spawn([&](int id) {
        h.say(id, h.wait_for(id, &x, 50) == sim_wake::event ? "woken" : "timed out");
    });
    h.spawn([&](int id) {
        h.say(id, h.wait_for(id, &y, 5) == sim_wake::event ? "woken" : "timed out");
    });
    h.sleep(0, 10);
    EXPECT_EQ(h.clock.wake(&x, 1), 1);
    h.sleep(0, 10);
    EXPECT_EQ(h.clock.wake(&x, 5), 1) << "one left to wake";
    EXPECT_EQ(h.clock.wake(&y, 1), 0) << "that wait has ended";
    h.join_all();
    EXPECT_EQ(h.log, (lines{"5 3 timed out", "10 1 woken", "20 2 woken"}));
}

TEST(sim_clock, poll_looks_again_once_another_thread_has_run)
{
    harness h;
    bool flag = false; // written by the thread with the turn only
    int retries = 0;
    h.spawn([&](int id) {
        sim_wait w;
        w.kind = sim_wait_kind::poll;
        while (!flag) {
            EXPECT_EQ(h.clock.block(id, w), sim_wake::retry);
            ++retries;
        }
        h.clock.progress();
        h.say(id, "saw the flag");
    });
    h.sleep(0, 10);
    h.say(0, "set");
    flag = true;
    h.sleep(0, 10);
    h.say(0, "done");
    h.join_all();
    EXPECT_EQ(h.log, (lines{"10 0 set", "10 1 saw the flag", "20 0 done"}));
    EXPECT_EQ(retries, 1) << "one look after main ran; none while the clock moved to 10";
}

// What a poll waits for, as its look sees it.
struct look_probe {
    mutable std::atomic<int> looks{0};
    std::atomic<bool> there{false};
    static bool look(const void *ctx)
    {
        const auto *p = static_cast<const look_probe *>(ctx);
        p->looks.fetch_add(1);
        return p->there.load();
    }
};

TEST(sim_clock, a_poll_with_a_look_has_the_turn_only_once_the_look_finds_something)
{
    harness h;
    look_probe probe;
    int retries = 0;
    h.spawn([&](int id) {
        sim_wait w;
        w.kind = sim_wait_kind::poll;
        w.look = look_probe::look;
        w.look_ctx = &probe;
        while (!probe.there.load()) {
            EXPECT_EQ(h.clock.block(id, w), sim_wake::retry);
            ++retries;
        }
        h.clock.progress();
        h.say(id, "saw it");
    });
    for (int i = 0; i < 5; ++i)
        h.sleep(0, 10);
    h.say(0, "set");
    probe.there.store(true);
    h.sleep(0, 10);
    h.say(0, "done");
    h.join_all();
    EXPECT_EQ(h.log, (lines{"50 0 set", "50 1 saw it", "60 0 done"}));
    EXPECT_EQ(retries, 1);
    // One look after each of main's turns but its first (the waiter's first
    // wait began after it): four that found nothing, one that found it.
    EXPECT_EQ(probe.looks.load(), 5);
    // To the waiter and back at its start and once it is let look again;
    // without the look, two more at each of main's four turns in between.
    EXPECT_EQ(h.clock.switches(), 4u);
}

// Signals of a pretend process: raise sets the bit, a waiter takes it.
struct fake_signals {
    std::atomic<std::uint64_t> pending{0};
    static std::uint64_t look(void *ctx)
    {
        return static_cast<fake_signals *>(ctx)->pending.load();
    }
    static void raise(void *ctx, int sig)
    {
        static_cast<fake_signals *>(ctx)->pending.fetch_or(std::uint64_t{1} << (sig - 1));
    }
};

TEST(sim_clock, scheduled_signals_wake_their_waiters_at_their_time)
{
    fake_signals sigs;
    sim_clock_hooks hooks;
    hooks.ctx = &sigs;
    hooks.pending = fake_signals::look;
    hooks.raise = fake_signals::raise;
    harness h(hooks);
    h.clock.signal_at(25 * MS, 15);
    h.clock.signal_at(25 * MS, 2);
    h.clock.signal_at(70 * MS, 10);
    h.spawn([&](int id) {
        for (int n = 0; n < 3;) {
            sim_wait w;
            w.kind = sim_wait_kind::signal;
            w.signals =
                (std::uint64_t{1} << 14) | (std::uint64_t{1} << 1) | (std::uint64_t{1} << 9);
            h.clock.block(id, w);
            const std::uint64_t p = sigs.pending.exchange(0);
            for (int s = 1; s <= 64; ++s)
                if ((p >> (s - 1)) & 1) {
                    h.say(id, "signal " + std::to_string(s));
                    ++n;
                }
        }
    });
    h.sleep(0, 100);
    h.join_all();
    EXPECT_EQ(h.log, (lines{"25 1 signal 2", "25 1 signal 15", "70 1 signal 10"}));
}

TEST(sim_clock, deadlines_on_the_system_clock_move_with_its_setting)
{
    harness h;
    EXPECT_EQ(h.clock.realtime(), RT0);
    auto wait_100ms = [&](int id) {
        sim_wait w;
        w.deadline = h.clock.realtime() + 100 * MS;
        w.realtime = true;
        h.clock.block(id, w);
        h.say(id, "woken");
    };
    h.spawn(wait_100ms);
    h.sleep(0, 10);
    h.clock.realtime_set(RT0 + 1000 * MS); // 990 ms ahead: thread 1 is due at once
    h.sleep(0, 1);
    h.spawn(wait_100ms); // until RT0 + 1101 ms
    h.sleep(0, 1);
    h.clock.realtime_set(RT0 + 2 * MS); // back by 1010 ms: thread 2 waits that much longer
    h.join_all();
    EXPECT_EQ(h.log, (lines{"10 1 woken", "1111 2 woken"}));
    EXPECT_EQ(h.clock.realtime(), RT0 + 1101 * MS);
}

TEST(sim_clock, yield_lets_the_ready_threads_run_first)
{
    harness h;
    for (int i = 0; i < 2; ++i)
        h.spawn([&](int id) {
            h.say(id, "runs");
            h.sleep(id, 1);
            h.say(id, "again");
        });
    h.say(0, "yields");
    h.clock.yield(0);
    h.say(0, "back");
    h.clock.yield(0); // nothing is ready: the turn stays
    h.say(0, "still");
    h.join_all();
    EXPECT_EQ(h.log, (lines{"0 0 yields", "0 1 runs", "0 2 runs", "0 0 back", "0 0 still",
                            "1 1 again", "1 2 again"}));
}

// Exactly one thread has the turn; a thread that hands it on has it no
// more, even while it still runs the hand-over (waking the next, parking).
TEST(sim_clock, the_turn_is_one_threads_and_leaves_with_the_hand_over)
{
    thread_local int me = -1; // the test thread's id on the clock
    static std::atomic<sim_clock *> clock{nullptr};
    static std::atomic<int> unparks_with_the_turn{0};
    sim_clock_hooks hooks;
    hooks.park = [](void *, std::atomic<std::uint32_t> *word, std::uint32_t val) {
        syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(word), FUTEX_WAIT_PRIVATE, val,
                nullptr, nullptr, 0);
    };
    hooks.unpark = [](void *, std::atomic<std::uint32_t> *word) {
        sim_clock *c = clock.load();
        if (c != nullptr && me >= 0 && c->has_turn(me))
            unparks_with_the_turn.fetch_add(1);
        syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(word), FUTEX_WAKE_PRIVATE, 1 << 30,
                nullptr, nullptr, 0);
    };
    harness h(hooks);
    clock.store(&h.clock);
    me = 0;
    auto holders = [&h](int n) {
        std::string s;
        for (int i = 0; i < n; ++i)
            s += h.clock.has_turn(i) ? "1" : "0";
        return s;
    };
    for (int i = 0; i < 3; ++i)
        h.spawn([&](int id) {
            me = id;
            for (int k = 0; k < 3; ++k) {
                h.say(id, holders(4));
                h.sleep(id, 10 * (id + 1));
            }
        });
    EXPECT_EQ(holders(4), "1000");
    h.join_all();
    EXPECT_EQ(holders(4), "1000");
    clock.store(nullptr);
    // Thread id sleeps 10 * (id + 1) ms between its looks.
    EXPECT_EQ(h.log, (lines{"0 1 0100", "0 2 0010", "0 3 0001", "20 1 0100", "30 2 0010",
                            "40 1 0100", "40 3 0001", "60 2 0010", "80 3 0001"}));
    EXPECT_EQ(unparks_with_the_turn.load(), 0) << "a thread woke the next with the turn in hand";
}

// Threads that sleep at random and wake each other: two runs from the same
// seed give the same log, whatever the machine does meanwhile.
lines random_run(std::uint32_t seed)
{
    harness h;
    std::array<int, 8> objects{};
    constexpr int THREADS = 6;
    for (int t = 0; t < THREADS; ++t) {
        h.spawn([&, t](int id) {
            std::mt19937 rng(seed * 31 + static_cast<std::uint32_t>(t));
            for (int step = 0; step < 200; ++step) {
                const auto r = rng();
                const auto obj = &objects[r % objects.size()];
                switch ((r >> 8) % 4) {
                case 0:
                    h.sleep(id, static_cast<std::int64_t>((r >> 12) % 7));
                    break;
                case 1:
                    h.wait_for(id, obj, static_cast<std::int64_t>((r >> 12) % 20));
                    break;
                case 2:
                    h.clock.wake(obj, static_cast<int>((r >> 12) % 3));
                    break;
                default:
                    h.clock.yield(id);
                    break;
                }
                h.say(id, std::to_string(step));
            }
        });
    }
    h.join_all();
    return h.log;
}

TEST(sim_clock, a_run_depends_on_nothing_but_its_threads)
{
    for (std::uint32_t seed : {1u, 2u, 3u}) {
        const lines first = random_run(seed);
        EXPECT_EQ(first.size(), 6u * 200u);
        EXPECT_EQ(random_run(seed), first) << "seed " << seed;
    }
}

} // namespace
