// A thread's readiness ring: what the kernel tells in memory about the
// descriptors a thread watches, read by any thread.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "ready_ring.h"

namespace
{

struct pipe_pair {
    int r = -1;
    int w = -1;
    pipe_pair()
    {
        int p[2];
        if (pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) {
            r = p[0];
            w = p[1];
        }
    }
    ~pipe_pair()
    {
        close_write();
        if (r >= 0)
            close(r);
    }
    void put()
    {
        const char c = 'x';
        ASSERT_EQ(write(w, &c, 1), 1);
    }
    void take()
    {
        char c = 0;
        ASSERT_EQ(read(r, &c, 1), 1);
    }
    void close_write()
    {
        if (w >= 0)
            close(w);
        w = -1;
    }
};

// A ring, or the test is skipped where the kernel offers none.
#define RING_OR_SKIP(ring, fds)                                                                    \
    if (!sim_ready_watch(ring, fds)) {                                                             \
        ASSERT_TRUE(ring.failed);                                                                  \
        GTEST_SKIP() << "no io_uring here";                                                        \
    }

// The ring's own thread watches and sleeps; the writer looks after its
// write, while the sleeper has not been near the kernel. The kernel's mark
// usually comes within the write, but under load it can come a moment later
// (the simulator confirms a no by a poll): the writer waits for it, bounded
// only against a hang.
TEST(sim_ready, a_write_is_seen_while_the_watcher_sleeps_and_a_new_watch_starts_afresh)
{
    pipe_pair a;
    pipe_pair b;
    const std::array<pollfd, 2> fds{pollfd{a.r, POLLIN, 0}, pollfd{b.r, POLLIN, 0}};
    sim_ready_ring ring;
    {
        sim_ready_ring probe;
        RING_OR_SKIP(probe, fds);
    }
    constexpr int ROUNDS = 200;
    std::atomic<int> watched{-1}; // the round whose watch has begun
    std::atomic<int> looked{-1};  // the round the writer is done with
    std::atomic<bool> ok{true};
    std::atomic<bool> left_behind{false};
    std::thread owner([&] {
        for (int round = 0; round < ROUNDS; ++round) {
            if (!sim_ready_watch(ring, fds))
                ok = false;
            watched.store(round);
            watched.notify_one();
            looked.wait(round - 1);
            (round % 2 == 0 ? a : b).take();
        }
        // The ring is its thread's: the last watch, too.
        if (!sim_ready_watch(ring, fds) || sim_ready_seen(ring))
            left_behind = true;
    });
    // The mark can also be between the kernel's flag and its answer for a
    // moment (the flag cleared as the answer is being made): a look is
    // repeated until it sees, bounded only against a hang.
    auto seen_soon = [&ring] {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            if (sim_ready_seen(ring))
                return true;
            if (std::chrono::steady_clock::now() >= give_up)
                return false;
            std::this_thread::yield();
        }
    };
    for (int round = 0; round < ROUNDS; ++round) {
        watched.wait(round - 1);
        EXPECT_FALSE(sim_ready_seen(ring)) << round;
        (round % 2 == 0 ? a : b).put();
        EXPECT_TRUE(seen_soon()) << round;
        EXPECT_TRUE(seen_soon()) << "looking takes nothing away";
        looked.store(round);
        looked.notify_one();
    }
    owner.join();
    EXPECT_TRUE(ok.load());
    EXPECT_FALSE(left_behind.load()) << "the requests taken back leave nothing behind";
}

TEST(sim_ready, ready_as_the_watch_begins_gone_bad_and_too_many)
{
    pipe_pair a;
    pipe_pair b;
    std::vector<pollfd> fds{pollfd{a.r, POLLIN, 0}};
    sim_ready_ring ring;
    RING_OR_SKIP(ring, fds);
    a.put();
    ASSERT_TRUE(sim_ready_watch(ring, fds));
    EXPECT_TRUE(sim_ready_seen(ring)) << "ready before the watch";
    a.take();
    ASSERT_TRUE(sim_ready_watch(ring, fds));
    EXPECT_FALSE(sim_ready_seen(ring));
    a.close_write();
    EXPECT_TRUE(sim_ready_seen(ring)) << "the writer's end closed: hang-up";
    fds = {pollfd{b.w, POLLOUT, 0}};
    ASSERT_TRUE(sim_ready_watch(ring, fds));
    EXPECT_TRUE(sim_ready_seen(ring)) << "room to write";
    fds = {pollfd{b.r, POLLIN, 0}};
    ASSERT_TRUE(sim_ready_watch(ring, fds));
    EXPECT_FALSE(sim_ready_seen(ring));
    fds = {pollfd{1000000, POLLIN, 0}};
    ASSERT_TRUE(sim_ready_watch(ring, fds));
    EXPECT_TRUE(sim_ready_seen(ring)) << "a bad descriptor: the waiter sees for itself";
    fds.assign(SIM_READY_FDS_MAX + 1, pollfd{b.r, POLLIN, 0});
    EXPECT_FALSE(sim_ready_watch(ring, fds)) << "more than a ring's watch takes";
    EXPECT_FALSE(ring.failed) << "and the ring stays for smaller ones";
}

} // namespace
