// The drivers' side of the simulated devices, whichever front end hands
// them the calls (the preload library in the daemon, tarvik-board as
// kernel devices): the ADC driver's buffer fed from the board, its
// numbered requests, and i2c-dev's writes to the LCD bridge. Plain
// functions over the models; they write no file: the lines for the
// observation files come back to the caller, which writes them its own way.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "adc_model.h"
#include "board.h"
#include "lcd_model.h"

inline constexpr unsigned long DRIVER_I2C_SLAVE = 0x0703;        // select the slave address
inline constexpr unsigned long DRIVER_I2C_FUNCS = 0x0705;        // the adapter's functions
inline constexpr unsigned long DRIVER_I2C_SLAVE_FORCE = 0x0706;  // same, even when in use
inline constexpr unsigned long DRIVER_I2C_FUNC_I2C = 0x00000001; // plain I2C transfers
inline constexpr std::size_t DRIVER_I2C_WRITE_MAX = 8192;        // what i2c-dev takes in one write
inline constexpr std::uintptr_t DRIVER_I2C_ADDR_MAX = 0x7F;      // 7-bit slave addresses

// "S.UUUUUU": nanoseconds as seconds with microseconds, as the observation
// files stamp their lines.
std::string driver_stamp(std::int64_t ns);
// "24 47 01": bytes in upper-case hex, one space between.
std::string driver_hex(std::span<const std::uint8_t> bytes);

// The caller's write call (for the preload library, the C library's, never
// its own).
using driver_write_fn = ssize_t (*)(int fd, const void *buf, std::size_t n);
// The whole of `text` to fd through `write_fn`, again after EINTR; a failure
// drops the rest. Nothing for fd < 0 (an observation file not kept).
void driver_write_all(int fd, std::string_view text, driver_write_fn write_fn);

// The frames the board has sent by now go into the driver's buffer, with
// the count faults set for them. `delivered` counts the frames handed over
// so far. Nothing before the board has started.
void driver_frames_deliver(const sim_config &cfg, const sim_board &board, sim_adc &adc,
                           std::uint64_t &delivered, std::int64_t now_ns);
// The request looks for data: the board starts, if it has not, and the
// frames due by now are delivered before it is answered.
bool driver_adc_looks(unsigned long req);
// A numbered request on the driver: 0 or -errno. A command packet it sends
// to the board comes back as its line for tx-packets.txt ("" when none).
int driver_adc_request(sim_adc &adc, unsigned long req, void *arg, std::string &tx_line);

// What one write on the I2C bus came to.
struct driver_i2c_write_t {
    long result = 0;      // bytes taken, or -errno
    bool refused = false; // the bus refused it: `errors` holds the one line why
    std::string transfer; // taken: its line for lcd-transfers.txt
    std::string errors;   // lines for lcd-errors.txt
    std::size_t error_lines = 0;
};

// I2C_SLAVE and I2C_SLAVE_FORCE: the address as the request's value.
// 0, or -EINVAL for one beyond 7 bits.
int driver_i2c_slave_check(std::uintptr_t addr);
// One write of `bytes` to the slave at `addr` (-1: none selected) at the
// time `when` (driver_stamp). Taken by the bridge at SIM_LCD_ADDR; its
// errors from errors_seen on are reported, and errors_seen moves on to all
// it has noted (the bridge's and its controllers').
driver_i2c_write_t driver_i2c_write(sim_lcd &lcd, std::size_t &errors_seen, int addr,
                                    std::span<const std::uint8_t> bytes, const std::string &when);
