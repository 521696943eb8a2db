// The receive thread itself: its set-up requests, waiting for readiness and
// publishing frames as they arrive, against a stand-in driver whose device
// is a FIFO that is readable exactly while frames wait.
#include "thread_rcv.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ad_frame_builder.h"
#include "ad_ring.h"
#include "conf.h"
#include "spi.h"

namespace
{

using test::Frame;
using test::frame_t;

// The stand-in driver, shared by the test and the receive thread. It lives
// until the process ends (the thread is never stopped), so it is never
// destroyed.
struct FakeDriver {
    std::mutex lock;                     // guards everything below
    int fd = -1;                         // the device descriptor the daemon's module holds
    std::deque<frame_t> frames;          // waiting frames, oldest first
    std::vector<unsigned long> requests; // every request number, in order
    std::vector<int> tx_lens;            // values handed over with request 12
    int counts = 0;                      // request 14 calls
};
FakeDriver *const drv = new FakeDriver;

using ioctl_fn = int (*)(int, unsigned long, ...);

// Readiness follows the queue: one byte in the FIFO while frames wait.
void ready_update(FakeDriver &d)
{
    char c = 0;
    if (d.frames.empty()) {
        while (read(d.fd, &c, 1) == 1) {
        }
    } else if (write(d.fd, &c, 1) != 1) {
        std::abort();
    }
}

} // namespace

extern "C" int ioctl(int fd, unsigned long req, ...)
{
    va_list ap;
    va_start(ap, req);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    std::unique_lock guard(drv->lock);
    if (fd != drv->fd || drv->fd < 0) {
        guard.unlock();
        static auto real = reinterpret_cast<ioctl_fn>(dlsym(RTLD_NEXT, "ioctl"));
        return real(fd, req, arg);
    }
    drv->requests.push_back(req);
    switch (req) {
    case SPI_REQ_RX_GET:
        if (drv->frames.empty()) {
            errno = EAGAIN;
            return -1;
        }
        std::memcpy(arg, drv->frames.front().data(), AD_FRAME_LEN);
        drv->frames.pop_front();
        ready_update(*drv);
        return 0;
    case SPI_REQ_DNUM_GET:
        ++drv->counts;
        *static_cast<int *>(arg) = static_cast<int>(drv->frames.size());
        return 0;
    case SPI_REQ_TX_LEN_SET:
        drv->tx_lens.push_back(*static_cast<int *>(arg));
        return 0;
    case SPI_REQ_BUF_CLEAR:
        return 0;
    default:
        errno = ENOTTY;
        return -1;
    }
}

namespace
{

void frames_arrive(std::initializer_list<int> marks)
{
    const std::lock_guard guard(drv->lock);
    for (const int k : marks) {
        Frame f;
        f.year(2025).second(static_cast<std::uint8_t>(k)).sample(2, 0, k);
        drv->frames.push_back(f.b);
    }
    ready_update(*drv);
}

// Polls for cond, for a long time on a loaded machine.
template <typename F> bool eventually(F cond)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

TEST(RcvLoop, WaitsForFramesAndPublishesThemInOrder)
{
    static bool started = false; // the thread runs once per program: its stop is for good
    if (started)
        GTEST_SKIP() << "the receive thread already runs in this program";
    started = true;
    const std::string path = testing::TempDir() + "rcv_loop_fifo." + std::to_string(getpid());
    unlink(path.c_str());
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
    {
        const std::lock_guard guard(drv->lock);
        drv->fd = spi_open(path.c_str()); // read-write: never blocks, never sees end-of-file
        ASSERT_GE(drv->fd, 0) << std::strerror(errno);
        ASSERT_EQ(fcntl(drv->fd, F_SETFL, O_RDWR | O_NONBLOCK), 0);
    }
    unlink(path.c_str());
    ASSERT_EQ(ad_ring_init(), 0);
    conf_freq_set(10);

    pthread_t th;
    // Never joined, like the daemon's: it detaches itself when it is stopped.
    ASSERT_EQ(pthread_create(&th, nullptr, thread_rcv, nullptr), 0);

    // Set-up comes first: clear the driver, then the packet length 20.
    ASSERT_TRUE(eventually([] {
        const std::lock_guard guard(drv->lock);
        return drv->requests.size() >= 2;
    }));
    {
        const std::lock_guard guard(drv->lock);
        EXPECT_EQ(drv->requests[0], static_cast<unsigned long>(SPI_REQ_BUF_CLEAR));
        EXPECT_EQ(drv->requests[1], static_cast<unsigned long>(SPI_REQ_TX_LEN_SET));
        EXPECT_EQ(drv->tx_lens, std::vector<int>{20});
    }

    frames_arrive({1});
    ASSERT_TRUE(eventually([] { return ad_ring_num_get_sec() == 1; }));
    frames_arrive({2, 3, 4});
    ASSERT_TRUE(eventually([] { return ad_ring_num_get_sec() == 4; }));
    EXPECT_EQ(ad_ring_latest_get(), 3);
    for (int slot = 0; slot < 4; ++slot) {
        const ad_data_t &r = *ad_ring_get(slot);
        EXPECT_EQ(r.second, slot + 1);
        EXPECT_EQ(r.data[2][0], slot + 1);
        EXPECT_EQ(r.freq, 10);
    }

    // With nothing waiting the thread sleeps in select instead of asking
    // again and again.
    int counts_before = 0;
    {
        const std::lock_guard guard(drv->lock);
        counts_before = drv->counts;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    {
        const std::lock_guard guard(drv->lock);
        EXPECT_LE(drv->counts - counts_before, 1) << "the thread polls an idle device";
    }
    EXPECT_EQ(ad_ring_write_get(), 4);

    // The stop wakes the thread from its wait on the idle device, and the
    // thread has ended when it returns true: nothing uses the device after.
    std::size_t requests_before = 0;
    {
        const std::lock_guard guard(drv->lock);
        requests_before = drv->requests.size();
    }
    EXPECT_TRUE(thread_rcv_stop());
    {
        const std::lock_guard guard(drv->lock);
        EXPECT_EQ(drv->requests.size(), requests_before) << "the woken thread asked the device";
    }
}

} // namespace
