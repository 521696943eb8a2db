// A thread's readiness ring: what the kernel tells in memory about the
// descriptors a thread watches, read by any thread.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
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
#define RING_OR_SKIP(ring, fds)                                                                   \
    if (!sim_ready_watch(ring, fds)) {                                                             \
        ASSERT_TRUE(ring.failed);                                                                  \
        GTEST_SKIP() << "no io_uring here";                                                        \
    }

TEST(sim_ready, a_write_from_another_thread_is_seen_and_a_new_watch_starts_afresh)
{
    pipe_pair a;
    pipe_pair b;
    const std::array<pollfd, 2> fds{pollfd{a.r, POLLIN, 0}, pollfd{b.r, POLLIN, 0}};
    sim_ready_ring ring;
    RING_OR_SKIP(ring, fds);
    for (int round = 0; round < 200; ++round) {
        EXPECT_FALSE(sim_ready_seen(ring)) << round;
        pipe_pair &p = round % 2 == 0 ? a : b;
        std::thread([&p] { p.put(); }).join();
        // The kernel posts the answer as the write is made.
        EXPECT_TRUE(sim_ready_seen(ring)) << round;
        EXPECT_TRUE(sim_ready_seen(ring)) << "looking takes nothing away";
        p.take();
        ASSERT_TRUE(sim_ready_watch(ring, fds)) << round;
    }
    EXPECT_FALSE(sim_ready_seen(ring)) << "the requests taken back leave nothing behind";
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
