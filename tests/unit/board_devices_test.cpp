// tarvik-board's devices as a plain class: the board's start at the first
// look for data, the driver buffer across opens, the I2C bus's slots and
// refusals, and the observation files they write.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "adc_model.h"
#include "board.h"
#include "board_devices.h"

namespace
{

constexpr std::int64_t S = 1000000000;

sim_config test_cfg()
{
    sim_config c = sim_config_default();
    c.start = 1700000000;
    c.rate = 1;
    return c;
}

class BoardDevices : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/board_devices_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        out_fd = open(tmpl, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(out_fd, 0);
    }
    void TearDown() override
    {
        close(out_fd);
        std::filesystem::remove_all(dir);
    }
    std::string file(const char *name) const
    {
        std::ifstream f(dir + "/" + name);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    std::string dir;
    int out_fd = -1;
};

TEST_F(BoardDevices, BoardStartsAtTheFirstLookAndTheBufferOutlivesTheOpen)
{
    board_devices dev(test_cfg());
    ASSERT_EQ(dev.adc_open(), 0);
    dev.pump(10 * S);
    EXPECT_EQ(dev.waiting(), 0u) << "no frame before the daemon looks";
    EXPECT_EQ(dev.next_due(), SIM_NEVER);
    int n = -1;
    ASSERT_EQ(dev.adc_request(SIM_ADC_BUF_CLEAR, nullptr, 10 * S), 0);
    EXPECT_EQ(dev.next_due(), 11 * S);
    EXPECT_FALSE(dev.adc_readable(10 * S + S / 2));
    dev.adc_release();
    // The board goes on while nobody holds the device; the frames wait.
    dev.pump(13 * S);
    EXPECT_EQ(dev.waiting(), 3u);
    ASSERT_EQ(dev.adc_open(), 0);
    ASSERT_EQ(dev.adc_request(SIM_ADC_DNUM_GET, &n, 13 * S), 0);
    EXPECT_EQ(n, 3);
    sim_frame_t got{};
    sim_frame_t want{};
    ASSERT_EQ(dev.adc_request(SIM_ADC_RX_GET, got.data(), 13 * S), 0);
    ASSERT_TRUE(sim_board(test_cfg()).frame(0, want));
    EXPECT_EQ(got, want) << "the first frame after the start, not one lost to the clear";
    EXPECT_NE(dev.tallies().find("adc_opens 2\nadc_closes 1\n"), std::string::npos)
        << dev.tallies();
}

std::int64_t wall_at_quarter()
{
    return 1800000000 * S + S / 4;
}

// Without a start time of its own the board takes the wall clock's when the
// daemon first looks, not when the devices were made: frame 0 names the
// next whole second and arrives as it begins.
TEST_F(BoardDevices, OnTheWallClockTheBoardsTimeIsTakenAtTheFirstLook)
{
    board_devices dev(test_cfg());
    dev.start_on_wall(wall_at_quarter);
    ASSERT_EQ(dev.adc_open(), 0);
    ASSERT_EQ(dev.adc_request(SIM_ADC_BUF_CLEAR, nullptr, 10 * S), 0);
    EXPECT_EQ(dev.next_due(), 10 * S + 3 * S / 4) << "frame 0 as the wall clock's second begins";
    EXPECT_FALSE(dev.adc_readable(10 * S + 3 * S / 4 - 1));
    EXPECT_TRUE(dev.adc_readable(10 * S + 3 * S / 4));
    sim_frame_t got{};
    ASSERT_EQ(dev.adc_request(SIM_ADC_RX_GET, got.data(), 10 * S + 3 * S / 4), 0);
    sim_config c = test_cfg();
    c.start = 1800000001;
    sim_frame_t want{};
    ASSERT_TRUE(sim_board(c).frame(0, want));
    EXPECT_EQ(got, want) << "frame 0 names the second that began as it arrived";
}

TEST_F(BoardDevices, OpensAreRefusedAsThePlatformSays)
{
    struct row {
        bool no_adc, no_lcd;
        int adc, adc_again, i2c;
        const char *what;
    };
    const row rows[] = {
        {false, false, 0, -EBUSY, 0, "both devices; the ADC device once at a time"},
        {true, false, -ENOENT, -ENOENT, 0, "no ADC device"},
        {false, true, 0, -EBUSY, -ENOENT, "no I2C bus device"},
    };
    for (const auto &r : rows) {
        sim_config c = test_cfg();
        c.no_adc = r.no_adc;
        c.no_lcd = r.no_lcd;
        board_devices dev(c);
        EXPECT_EQ(dev.adc_open(), r.adc) << r.what;
        EXPECT_EQ(dev.adc_open(), r.adc_again) << r.what;
        const int slot = dev.i2c_open();
        EXPECT_EQ(slot >= 0 ? 0 : slot, r.i2c) << r.what;
    }
    board_devices dev(test_cfg());
    std::vector<int> slots;
    for (std::size_t i = 0; i < BOARD_I2C_OPEN_MAX; ++i)
        slots.push_back(dev.i2c_open());
    EXPECT_EQ(dev.i2c_open(), -EMFILE);
    dev.i2c_release(slots[3]);
    EXPECT_EQ(dev.i2c_open(), slots[3]) << "a released slot is taken again";
    EXPECT_EQ(dev.i2c_set_slave(slots[3], 0x3E), 0);
    dev.i2c_release(slots[3]);
    EXPECT_EQ(dev.i2c_open(), slots[3]);
    const std::uint8_t data[] = {0x40, 'x'};
    EXPECT_EQ(dev.i2c_write(slots[3], data, 0), -EREMOTEIO) << "a new open has no slave address";
}

TEST_F(BoardDevices, ObservationFilesHoldPacketsTransfersErrorsScreenAndTallies)
{
    board_devices dev(test_cfg());
    ASSERT_EQ(dev.observe(out_fd), 0);
    EXPECT_EQ(file("lcd.txt"), dev.lcd().render()) << "a blank screen at the start";
    ASSERT_EQ(dev.adc_open(), 0);
    sim_packet_t packet{0x24, 0x47, 0x01};
    ASSERT_EQ(dev.adc_request(SIM_ADC_TX_SET, packet.data(), 0), 0);
    EXPECT_EQ(dev.adc_write(), -EINVAL);

    const int slot = dev.i2c_open();
    ASSERT_EQ(dev.i2c_set_slave(slot, 0x27), 0);
    const std::uint8_t on[] = {0x00, 0x38, 0x0C};
    EXPECT_EQ(dev.i2c_write(slot, on, S + 2000), -EREMOTEIO);
    ASSERT_EQ(dev.i2c_set_slave(slot, 0x3E), 0);
    EXPECT_EQ(dev.i2c_write(slot, on, 2 * S), 3);
    const std::uint8_t text[] = {0x40, 'O', 'K'};
    EXPECT_EQ(dev.i2c_write(slot, text, 3 * S + 500000), 3);
    const std::uint8_t bad[] = {0x80, 0x01};
    EXPECT_EQ(dev.i2c_write(slot, bad, 4 * S), 2) << "the bus takes it; the bridge refuses it";
    const std::vector<std::uint8_t> big(DRIVER_I2C_WRITE_MAX + 1, 0x40);
    EXPECT_EQ(dev.i2c_write(slot, big, 5 * S), -EINVAL);
    dev.tallies_write();

    EXPECT_EQ(file("tx-packets.txt"),
              "24 47 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n");
    EXPECT_EQ(file("lcd-transfers.txt"), "2.000000 00 38 0C\n3.000500 40 4F 4B\n4.000000 80 01\n");
    const std::string errors = file("lcd-errors.txt");
    EXPECT_EQ(errors.rfind("1.000002 write to absent slave 0x27: 00 38 0C\n", 0), 0u) << errors;
    EXPECT_NE(errors.find("\n4.000000 "), std::string::npos) << errors;
    EXPECT_NE(errors.find("\n5.000000 write of 8193 bytes, more than the bus takes\n"),
              std::string::npos)
        << errors;
    EXPECT_EQ(file("lcd.txt").substr(0, 2), "OK");
    const std::string tallies = file("frames.txt");
    EXPECT_EQ(tallies, dev.tallies());
    for (const char *line : {"tx_packets 1\n", "bad_requests 1\n", "lcd_transfers 3\n",
                             "lcd_errors 3\n", "lcd_opens 1\n"})
        EXPECT_NE(tallies.find(line), std::string::npos) << line << " in\n" << tallies;
}

TEST_F(BoardDevices, FaultsAndTheFrameLimitFollowTheBoardsSettings)
{
    sim_config c = test_cfg();
    c.frames = 2;
    c.extra_count.push_back({1, 3});
    board_devices dev(c);
    ASSERT_EQ(dev.adc_open(), 0);
    int n = 0;
    ASSERT_EQ(dev.adc_request(SIM_ADC_DNUM_GET, &n, 0), 0);
    EXPECT_EQ(n, 0);
    ASSERT_EQ(dev.adc_request(SIM_ADC_DNUM_GET, &n, 5 * S), 0);
    EXPECT_EQ(n, 2 + 3) << "two frames, and the count fault once frame 1 arrived";
    ASSERT_EQ(dev.adc_request(SIM_ADC_DNUM_GET, &n, 5 * S), 0);
    EXPECT_EQ(n, 2) << "the fault is reported once";
    EXPECT_EQ(dev.next_due(), SIM_NEVER) << "no frame after the last";
    EXPECT_NE(dev.tallies().find("board_limit 2\nboard_done 1\n"), std::string::npos);
}

} // namespace
