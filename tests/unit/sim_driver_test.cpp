// The drivers' rules shared by both front ends of the simulator: what the
// I2C bus takes and refuses, the lines it reports, the slave addresses it
// accepts, and the writes of the observation lines.

#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "driver.h"
#include "lcd_model.h"

namespace
{

std::vector<std::uint8_t> bytes_of(std::size_t n, std::uint8_t b)
{
    return std::vector<std::uint8_t>(n, b);
}

TEST(sim_driver, i2c_writes_are_taken_or_refused_as_i2c_dev_does)
{
    const std::vector<std::uint8_t> ins{0x00, 0x0C};
    std::string absent70 = "1.000002 write to absent slave 0x27:";
    for (int i = 0; i < 64; ++i)
        absent70 += " 40";
    struct row {
        int addr;
        std::vector<std::uint8_t> bytes;
        long result;
        std::string errors, transfer;
        const char *what;
    };
    const row rows[] = {
        {-1, ins, -EREMOTEIO, "1.000002 write without a slave address: 00 0C\n", "",
         "no slave address selected"},
        {-1,
         {},
         -EREMOTEIO,
         "1.000002 write without a slave address:\n",
         "",
         "an empty write: no space after the colon"},
        {0x27, ins, -EREMOTEIO, "1.000002 write to absent slave 0x27: 00 0C\n", "",
         "a slave that is not there"},
        {0x27, bytes_of(70, 0x40), -EREMOTEIO, absent70 + "\n", "",
         "a refused write shows its first 64 bytes"},
        {SIM_LCD_ADDR, ins, 2, "", "1.000002 00 0C\n", "the bridge takes it"},
        {SIM_LCD_ADDR,
         {},
         0,
         "1.000002 empty write\n",
         "1.000002\n",
         "an empty write: the bus takes it, the bridge notes it"},
        {SIM_LCD_ADDR, bytes_of(DRIVER_I2C_WRITE_MAX + 1, 0x40), -EINVAL,
         "1.000002 write of 8193 bytes, more than the bus takes\n", "",
         "one byte more than the bus takes"},
    };
    for (const auto &r : rows) {
        sim_lcd lcd;
        std::size_t seen = 0;
        const driver_i2c_write_t w = driver_i2c_write(lcd, seen, r.addr, r.bytes, "1.000002");
        EXPECT_EQ(w.result, r.result) << r.what;
        EXPECT_EQ(w.refused, r.result < 0) << r.what;
        EXPECT_EQ(w.errors, r.errors) << r.what;
        EXPECT_EQ(w.error_lines, r.errors.empty() ? 0u : 1u) << r.what;
        EXPECT_EQ(w.transfer, r.transfer) << r.what;
    }
    sim_lcd lcd;
    std::size_t seen = 0;
    const auto most = bytes_of(DRIVER_I2C_WRITE_MAX, 0x40);
    EXPECT_EQ(driver_i2c_write(lcd, seen, SIM_LCD_ADDR, most, "0.000000").result,
              static_cast<long>(DRIVER_I2C_WRITE_MAX))
        << "the most the bus takes in one write";
}

TEST(sim_driver, the_bridges_errors_are_reported_once)
{
    sim_lcd lcd;
    std::size_t seen = 0;
    const std::vector<std::uint8_t> bad{0x80, 0x01};
    const driver_i2c_write_t first = driver_i2c_write(lcd, seen, SIM_LCD_ADDR, bad, "4.000000");
    EXPECT_EQ(first.result, 2) << "the bus takes it; the bridge refuses it";
    EXPECT_FALSE(first.refused);
    ASSERT_GE(first.error_lines, 1u);
    EXPECT_EQ(first.errors.rfind("4.000000 ", 0), 0u) << first.errors;
    EXPECT_EQ(seen, first.error_lines);
    const std::vector<std::uint8_t> good{0x00, 0x0C};
    const driver_i2c_write_t next = driver_i2c_write(lcd, seen, SIM_LCD_ADDR, good, "5.000000");
    EXPECT_EQ(next.errors, "") << "the earlier errors are not reported again";
    EXPECT_EQ(next.error_lines, 0u);
    EXPECT_EQ(seen, first.error_lines);
}

TEST(sim_driver, slave_addresses_are_seven_bits)
{
    EXPECT_EQ(driver_i2c_slave_check(0x00), 0);
    EXPECT_EQ(driver_i2c_slave_check(0x7F), 0);
    EXPECT_EQ(driver_i2c_slave_check(0x80), -EINVAL);
    EXPECT_EQ(driver_i2c_slave_check(static_cast<std::uintptr_t>(-1)), -EINVAL);
}

// A write call that takes at most three bytes at a time and is interrupted
// before the first.
std::string written;
int calls = 0;
ssize_t short_write(int, const void *buf, std::size_t n)
{
    if (calls++ == 0) {
        errno = EINTR;
        return -1;
    }
    const std::size_t k = n < 3 ? n : 3;
    written.append(static_cast<const char *>(buf), k);
    return static_cast<ssize_t>(k);
}

ssize_t failing_write(int, const void *, std::size_t)
{
    ++calls;
    errno = EIO;
    return -1;
}

TEST(sim_driver, observation_lines_are_written_whole)
{
    written.clear();
    calls = 0;
    driver_write_all(7, "0.000000 00 38 0C\n", short_write);
    EXPECT_EQ(written, "0.000000 00 38 0C\n") << "short writes and EINTR go on";
    calls = 0;
    driver_write_all(-1, "dropped\n", short_write);
    EXPECT_EQ(calls, 0) << "no file kept: no write";
    driver_write_all(7, "lost\n", failing_write);
    EXPECT_EQ(calls, 1) << "a failure is not retried";
}

} // namespace
