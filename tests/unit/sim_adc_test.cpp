// The simulated ADC driver: its queue, read readiness and requests.

#include <gtest/gtest.h>

#include <poll.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "adc_model.h"

namespace
{

bool readable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

sim_frame_t frame_no(std::uint8_t n)
{
    sim_frame_t f{};
    f[0] = 0x24;
    f[19] = n;
    f[964] = n;
    return f;
}

class sim_adc_test : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_GE(adc.open_fd(), 0);
    }
    int count()
    {
        int n = -1;
        EXPECT_EQ(adc.request(SIM_ADC_DNUM_GET, &n), 0);
        return n;
    }
    sim_adc adc;
};

TEST_F(sim_adc_test, readable_exactly_while_frames_wait)
{
    EXPECT_FALSE(readable(adc.fd()));
    adc.push(frame_no(1));
    adc.push(frame_no(2));
    EXPECT_TRUE(readable(adc.fd()));
    sim_frame_t buf{};
    ASSERT_EQ(adc.request(SIM_ADC_RX_GET, buf.data()), 0);
    EXPECT_TRUE(readable(adc.fd())) << "one frame still waits";
    ASSERT_EQ(adc.request(SIM_ADC_RX_GET, buf.data()), 0);
    EXPECT_FALSE(readable(adc.fd()));
    adc.push(frame_no(3));
    EXPECT_TRUE(readable(adc.fd()));
    EXPECT_EQ(adc.request(SIM_ADC_BUF_CLEAR, nullptr), 0);
    EXPECT_FALSE(readable(adc.fd()));
    EXPECT_EQ(adc.cleared, 1u);
}

TEST_F(sim_adc_test, frames_come_out_oldest_first_and_whole)
{
    for (std::uint8_t n = 1; n <= 3; ++n)
        adc.push(frame_no(n));
    EXPECT_EQ(count(), 3);
    for (std::uint8_t n = 1; n <= 3; ++n) {
        std::array<std::uint8_t, SIM_FRAME_LEN + 8> buf{};
        buf.fill(0xEE);
        ASSERT_EQ(adc.request(SIM_ADC_RX_GET, buf.data()), 0);
        EXPECT_EQ(buf[19], n);
        EXPECT_EQ(buf[964], n);
        EXPECT_EQ(buf[965], 0xEE) << "nothing beyond the frame is written";
    }
    EXPECT_EQ(count(), 0);
    EXPECT_EQ(adc.fetched, 3u);
}

TEST_F(sim_adc_test, fetch_with_nothing_waiting_fails_and_leaves_the_buffer)
{
    sim_frame_t buf{};
    buf.fill(0xAB);
    EXPECT_EQ(adc.request(SIM_ADC_RX_GET, buf.data()), -EAGAIN);
    EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](std::uint8_t b) { return b == 0xAB; }));
    EXPECT_EQ(adc.fetch_empty, 1u);
}

TEST_F(sim_adc_test, the_other_requests)
{
    int len = 20;
    EXPECT_EQ(adc.request(SIM_ADC_TX_LEN_SET, &len), 0);
    EXPECT_EQ(adc.tx_len, 20);
    std::array<std::uint8_t, 24> packet{};
    for (std::size_t i = 0; i < packet.size(); ++i)
        packet[i] = static_cast<std::uint8_t>(i + 1);
    EXPECT_EQ(adc.request(SIM_ADC_TX_SET, packet.data()), 0);
    packet[0] = 0x99;
    EXPECT_EQ(adc.request(SIM_ADC_TX_SET, packet.data()), 0);
    ASSERT_EQ(adc.packets().size(), 2u);
    EXPECT_EQ(adc.packets()[0][0], 1);
    EXPECT_EQ(adc.packets()[0][19], 20) << "20 bytes taken";
    EXPECT_EQ(adc.packets()[1][0], 0x99);
    int rcvd = -1;
    EXPECT_EQ(adc.request(SIM_ADC_RCVD_LEN_GET, &rcvd), 0);
    EXPECT_EQ(rcvd, 0);
    adc.push(frame_no(1));
    sim_frame_t buf{};
    ASSERT_EQ(adc.request(SIM_ADC_RX_GET, buf.data()), 0);
    EXPECT_EQ(adc.request(SIM_ADC_RCVD_LEN_GET, &rcvd), 0);
    EXPECT_EQ(rcvd, 965);
    for (unsigned long req : {0ul, 10ul, 16ul, 21ul, 0x0703ul, 0x80046B0Eul})
        EXPECT_EQ(adc.request(req, &rcvd), -ENOTTY) << req;
    for (unsigned long req : {SIM_ADC_RX_GET, SIM_ADC_TX_LEN_SET, SIM_ADC_TX_SET, SIM_ADC_DNUM_GET,
                              SIM_ADC_RCVD_LEN_GET})
        EXPECT_EQ(adc.request(req, nullptr), -EFAULT) << req;
}

TEST_F(sim_adc_test, count_fault_reports_extra_frames_once)
{
    adc.push(frame_no(1));
    adc.add_extra_count(2);
    EXPECT_EQ(count(), 3);
    EXPECT_EQ(count(), 1);
    sim_frame_t buf{};
    EXPECT_EQ(adc.request(SIM_ADC_RX_GET, buf.data()), 0);
    EXPECT_EQ(adc.request(SIM_ADC_RX_GET, buf.data()), -EAGAIN);
}

TEST_F(sim_adc_test, full_buffer_drops_the_oldest)
{
    for (std::size_t i = 0; i < SIM_ADC_QUEUE_MAX + 2; ++i)
        adc.push(frame_no(static_cast<std::uint8_t>(i)));
    EXPECT_EQ(adc.waiting(), SIM_ADC_QUEUE_MAX);
    EXPECT_EQ(adc.overrun, 2u);
    sim_frame_t buf{};
    ASSERT_EQ(adc.request(SIM_ADC_RX_GET, buf.data()), 0);
    EXPECT_EQ(buf[19], 2);
}

TEST(sim_adc, one_open_at_a_time)
{
    sim_adc adc;
    ASSERT_GE(adc.open_fd(), 0);
    EXPECT_EQ(adc.open_fd(), -EBUSY);
}

} // namespace
