// ADC device requests and the command packet.
#include "spi.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/ioctl.h>

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <vector>

namespace
{

// What the test's stand-in driver saw and answers.
struct FakeDriver {
    int fd = -1;                         // the descriptor spi_open got
    std::vector<unsigned long> requests; // every request number, in order
    std::vector<std::array<std::uint8_t, 24>>
        packets;       // request 13 payloads, with 4 bytes of overrun guard
    int dnum = 0;      // what request 14 stores
    bool fail = false; // fail every request without storing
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
    if (drv.fail) {
        errno = EIO;
        return -1;
    }
    switch (req) {
    case 13: {
        std::array<std::uint8_t, 24> p{};
        std::memcpy(p.data(), arg, SPI_PACKET_LEN);
        drv.packets.push_back(p);
        return 0;
    }
    case 14:
        *static_cast<int *>(arg) = drv.dnum;
        return 0;
    case 20:
        *static_cast<int *>(arg) = 77;
        return 0;
    case 11:
    case 12:
    case 15:
        return 0;
    default:
        errno = ENOTTY;
        return -1;
    }
}

namespace
{

class SpiTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        drv = FakeDriver{};
        drv.fd = spi_open("/dev/null");
        ASSERT_GE(drv.fd, 0);
    }
    void TearDown() override
    {
        EXPECT_EQ(spi_close(), 0);
        drv.fd = -1;
    }
};

std::array<std::uint8_t, 24> packet(std::initializer_list<std::uint8_t> head)
{
    std::array<std::uint8_t, 24> p{};
    std::copy(head.begin(), head.end(), p.begin());
    return p;
}

TEST_F(SpiTest, OpenKeepsTheDescriptor)
{
    EXPECT_EQ(spi_get_fd(), drv.fd);
}

TEST(SpiOpen, MissingNodeIsNegativeWithErrno)
{
    errno = 0;
    EXPECT_LT(spi_open("/nonexistent/vorel-ad"), 0);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(SpiTest, GainPackets)
{
    spi_cmd_send_gain(1);
    spi_cmd_send_gain(261); // only the low 8 bits reach the board
    spi_cmd_send_gain(-1);
    ASSERT_EQ(drv.packets.size(), 3u);
    EXPECT_EQ(drv.packets[0], packet({0x24, 0x01, 1, 1, 1, 1, 1, 1}));
    EXPECT_EQ(drv.packets[1], packet({0x24, 0x01, 5, 5, 5, 5, 5, 5}));
    EXPECT_EQ(drv.packets[2], packet({0x24, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(drv.requests, (std::vector<unsigned long>{13, 13, 13}));
}

TEST_F(SpiTest, PayloadIsCutTo18Bytes)
{
    std::array<std::uint8_t, 25> payload;
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<std::uint8_t>(0xA0 + i);
    spi_cmd_send(0x42, payload.data(), 25);
    spi_cmd_send(0x07, payload.data(), 0);
    ASSERT_EQ(drv.packets.size(), 2u);
    auto full = packet({0x24, 0x42});
    for (int i = 0; i < 18; ++i)
        full[static_cast<std::size_t>(2 + i)] = static_cast<std::uint8_t>(0xA0 + i);
    EXPECT_EQ(drv.packets[0], full); // bytes 20..23 of the guard stay zero
    EXPECT_EQ(drv.packets[1], packet({0x24, 0x07}));
}

TEST_F(SpiTest, EveryRequestUsesItsPlainNumber)
{
    drv.dnum = 3;
    std::array<std::uint8_t, 965> frame{};
    spi_rx_get(frame.data());
    spi_tx_len_set(20);
    std::array<std::uint8_t, 20> pkt{};
    spi_tx_set(pkt.data());
    EXPECT_EQ(spi_dnum_get(), 3);
    spi_buf_clear();
    EXPECT_EQ(spi_rcvd_len_get(), 77);
    EXPECT_EQ(spi_ioctl(99, nullptr), -1);
    EXPECT_EQ(drv.requests, (std::vector<unsigned long>{11, 12, 13, 14, 15, 20, 99}));
}

TEST_F(SpiTest, FailedCountsReadZero)
{
    drv.fail = true;
    drv.dnum = 5;
    EXPECT_EQ(spi_dnum_get(), 0);
    EXPECT_EQ(spi_rcvd_len_get(), 0);
}

} // namespace
