// The receive path frame by frame: fetch, decode, drop, freq stamping,
// decimation and publishing, against a stand-in ADC driver.
#include "thread_rcv.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/ioctl.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

#include "ad_frame_builder.h"
#include "ad_ring.h"
#include "conf.h"
#include "spi.h"

namespace
{

using test::Frame;
using test::frame_t;

// The stand-in driver: frames waiting in arrival order and what it was asked.
struct FakeDriver {
    int fd = -1;                 // the descriptor spi_open got
    std::deque<frame_t> frames;  // waiting frames, oldest first
    bool count_override = false; // report `count` instead of the queue's length
    int count = 0;
    bool count_fails = false;            // request 14 fails without storing
    std::vector<unsigned long> requests; // every request number, in order
    int fetches = 0;                     // request 11 calls
};
FakeDriver drv;

using ioctl_fn = int (*)(int, unsigned long, ...);

} // namespace

// Requests on the test's device go to the stand-in driver; everything else
// goes to the C library.
extern "C" int ioctl(int fd, unsigned long req, ...)
{
    va_list ap;
    va_start(ap, req);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (fd != drv.fd || drv.fd < 0) {
        static auto real = reinterpret_cast<ioctl_fn>(dlsym(RTLD_NEXT, "ioctl"));
        return real(fd, req, arg);
    }
    drv.requests.push_back(req);
    switch (req) {
    case SPI_REQ_RX_GET:
        ++drv.fetches;
        if (drv.frames.empty()) {
            errno = EAGAIN; // nothing delivered, the buffer is not touched
            return -1;
        }
        std::memcpy(arg, drv.frames.front().data(), AD_FRAME_LEN);
        drv.frames.pop_front();
        return 0;
    case SPI_REQ_DNUM_GET:
        if (drv.count_fails) {
            errno = EIO;
            return -1;
        }
        *static_cast<int *>(arg) =
            drv.count_override ? drv.count : static_cast<int>(drv.frames.size());
        return 0;
    case SPI_REQ_TX_LEN_SET:
    case SPI_REQ_BUF_CLEAR:
        return 0;
    default:
        errno = ENOTTY;
        return -1;
    }
}

namespace
{

// A usable frame marked by its second and first sample.
frame_t frame_no(int k)
{
    Frame f;
    f.year(2024).u8(33, 6).u8(34, 1).second(static_cast<std::uint8_t>(k % 60)).u8(38, 0x07);
    for (std::size_t s = 0; s < AD_SAMPLE; ++s)
        f.sample(0, s, k * 1000 + static_cast<std::int32_t>(s));
    return f.b;
}

frame_t without_mark(int k)
{
    frame_t b = frame_no(k);
    b[0] = 0x23;
    return b;
}

frame_t with_year_zero(int k)
{
    Frame f;
    f.b = frame_no(k);
    return f.year(0).b;
}

int mark_of(const ad_data_t &rec)
{
    return rec.data[0][0] / 1000;
}

class RcvTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        drv = FakeDriver{};
        drv.fd = spi_open("/dev/null");
        ASSERT_GE(drv.fd, 0);
        ASSERT_EQ(ad_ring_init(), 0);
        conf_freq_set(50);
        buf.fill(0);
    }
    void TearDown() override
    {
        spi_close();
        drv.fd = -1;
        conf_freq_set(50);
    }
    int pass()
    {
        return thread_rcv_pass(buf.data(), &rec);
    }

    std::array<std::uint8_t, RCV_BUF_LEN> buf{};
    ad_data_t rec{};
};

TEST_F(RcvTest, ThreeFramesInOnePassAreStoredInFetchOrder)
{
    // Start two slots before the end so the batch wraps.
    for (int i = 0; i < AD_RING_SIZE - 2; ++i)
        ad_ring_write_plus();
    ad_ring_read_set_sec(AD_RING_SIZE - 2);
    ad_ring_read_set_high(AD_RING_SIZE - 2);
    for (int k = 1; k <= 3; ++k)
        drv.frames.push_back(frame_no(k));

    EXPECT_EQ(pass(), 3);
    EXPECT_EQ(drv.fetches, 3);
    EXPECT_EQ(mark_of(*ad_ring_get(298)), 1);
    EXPECT_EQ(mark_of(*ad_ring_get(299)), 2);
    EXPECT_EQ(mark_of(*ad_ring_get(0)), 3);
    EXPECT_EQ(ad_ring_get(0)->second, 3);
    EXPECT_EQ(ad_ring_latest_get(), 0);
    EXPECT_EQ(ad_ring_write_get(), 1);
    EXPECT_EQ(ad_ring_num_get_sec(), 3);
    EXPECT_EQ(ad_ring_num_get_high(), 3);
}

TEST_F(RcvTest, RejectedFramesLeaveNoTrace)
{
    drv.frames = {frame_no(1), without_mark(2), with_year_zero(3), frame_no(4), without_mark(5)};
    EXPECT_EQ(pass(), 2);
    EXPECT_EQ(drv.fetches, 5);
    EXPECT_EQ(mark_of(*ad_ring_get(0)), 1);
    EXPECT_EQ(mark_of(*ad_ring_get(1)), 4);
    EXPECT_EQ(ad_ring_latest_get(), 1);
    EXPECT_EQ(ad_ring_write_get(), 2);
    const ad_data_t zero{};
    EXPECT_EQ(std::memcmp(ad_ring_get(2), &zero, sizeof zero), 0)
        << "a dropped frame reached a slot";
}

TEST_F(RcvTest, NoCountFetchesNothing)
{
    struct Case {
        const char *what;
        bool fails;
        int count;
    };
    for (const Case c : {Case{"count 0", false, 0}, Case{"count -1", false, -1},
                         Case{"count INT_MIN", false, INT_MIN}, Case{"failed count", true, 5}}) {
        drv.frames = {frame_no(1), frame_no(2)};
        drv.count_override = true;
        drv.count = c.count;
        drv.count_fails = c.fails;
        drv.requests.clear();
        EXPECT_EQ(pass(), 0) << c.what;
        EXPECT_EQ(drv.requests, std::vector<unsigned long>{SPI_REQ_DNUM_GET}) << c.what;
        EXPECT_EQ(ad_ring_write_get(), 0) << c.what;
        EXPECT_EQ(ad_ring_latest_get(), -1) << c.what;
        EXPECT_EQ(ad_ring_num_get_sec(), 0) << c.what;
    }
}

TEST_F(RcvTest, AFetchThatDeliversNothingDoesNotRepeatTheFrameBefore)
{
    // The driver counts three but has only one: the buffer still holds that
    // frame after the empty fetches, and it must not be stored again.
    drv.frames = {frame_no(7)};
    drv.count_override = true;
    drv.count = 3;
    EXPECT_EQ(pass(), 1);
    EXPECT_EQ(drv.fetches, 3);
    EXPECT_EQ(ad_ring_write_get(), 1);
    EXPECT_EQ(mark_of(*ad_ring_get(0)), 7);
}

TEST_F(RcvTest, AHugeCountIsTakenInBoundedPasses)
{
    for (int k = 0; k < RCV_PASS_MAX + 20; ++k)
        drv.frames.push_back(frame_no(k));
    drv.count_override = true;
    drv.count = INT_MAX;
    EXPECT_EQ(pass(), RCV_PASS_MAX);
    EXPECT_EQ(drv.fetches, RCV_PASS_MAX);
    EXPECT_EQ(drv.frames.size(), 20U);
    // The next pass fetches the rest; the empty fetches after them store nothing.
    EXPECT_EQ(pass(), 20);
    EXPECT_EQ(drv.fetches, 2 * RCV_PASS_MAX);
    EXPECT_EQ(ad_ring_write_get(), (RCV_PASS_MAX + 20) % AD_RING_SIZE);
    EXPECT_EQ(mark_of(*ad_ring_get(ad_ring_latest_get())), RCV_PASS_MAX + 19);
}

TEST_F(RcvTest, EveryStoredRecordCarriesTheConfiguredFreqAndItsMeans)
{
    for (const int freq : {50, 10, 1}) {
        ASSERT_EQ(ad_ring_init(), 0);
        conf_freq_set(freq);
        drv.frames = {frame_no(1), frame_no(2)};
        ASSERT_EQ(pass(), 2);
        for (int slot = 0; slot < 2; ++slot) {
            const ad_data_t &r = *ad_ring_get(slot);
            EXPECT_EQ(r.freq, freq);
            // Channel 0 holds k*1000 + s: a block of n from s0 has mean k*1000 + s0 + (n-1)/2.
            const int n = AD_SAMPLE / freq;
            const int k = slot + 1;
            for (int j = 0; j < freq; ++j)
                EXPECT_EQ(r.high_data[0][j], k * 1000 + n * j + (n - 1) / 2)
                    << "freq " << freq << " entry " << j;
            for (int j = freq; j < AD_SAMPLE; ++j)
                EXPECT_EQ(r.high_data[0][j], 0) << "freq " << freq << " entry " << j;
        }
    }
}

TEST_F(RcvTest, TheWorkingRecordStartsZeroForEveryFrame)
{
    // What decode does not write comes from the zero fill, whatever the
    // working record held before.
    std::memset(&rec, 0x5A, sizeof rec);
    conf_freq_set(5);
    drv.frames = {frame_no(1)};
    ASSERT_EQ(pass(), 1);
    const ad_data_t &r = *ad_ring_get(0);
    EXPECT_EQ(r.tm.tm_wday, 0);
    EXPECT_EQ(r.tm.tm_yday, 0);
    EXPECT_EQ(r.tm.tm_isdst, 0);
    EXPECT_EQ(r.high_data[0][5], 0);
    EXPECT_EQ(r.high_data[5][49], 0);
    ad_data_t zero_tm{};
    struct tm t = r.tm;
    t.tm_year = t.tm_mon = t.tm_mday = t.tm_hour = t.tm_min = t.tm_sec = 0;
    EXPECT_EQ(std::memcmp(&t, &zero_tm.tm, sizeof t), 0)
        << "tm carries bytes from an earlier record";
}

TEST_F(RcvTest, AnUnusableFreqStillStoresTheRecordWithoutMeans)
{
    for (const int freq : {0, -5, 51}) {
        ASSERT_EQ(ad_ring_init(), 0);
        conf_freq_set(freq);
        drv.frames = {frame_no(3)};
        ASSERT_EQ(pass(), 1) << "freq " << freq;
        const ad_data_t &r = *ad_ring_get(0);
        EXPECT_EQ(r.freq, freq);
        EXPECT_EQ(mark_of(r), 3);
        const ad_data_t zero{};
        EXPECT_EQ(std::memcmp(r.high_data, zero.high_data, sizeof zero.high_data), 0)
            << "freq " << freq;
    }
}

} // namespace
