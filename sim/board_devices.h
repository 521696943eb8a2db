// The devices of the board test bed as one driver serves them: the ADC
// device (the board, the driver's buffer, the numbered requests, read
// readiness) and the I2C bus with the LCD bridge, and the observation files
// they write. A plain class: a front end hands it the requests as they come,
// with the time, in nanoseconds since the front end started.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "adc_model.h"
#include "board.h"
#include "driver.h"
#include "lcd_model.h"

inline constexpr std::size_t BOARD_I2C_OPEN_MAX = 16; // I2C bus descriptors at once

class board_devices
{
  public:
    explicit board_devices(const sim_config &cfg);
    ~board_devices();
    board_devices(const board_devices &) = delete;
    board_devices &operator=(const board_devices &) = delete;

    // The board's time taken from the wall clock when it starts, read by
    // wall() in nanoseconds since the epoch (sim_board::start_on_wall), in
    // place of the start time of the settings.
    void start_on_wall(std::int64_t (*wall)())
    {
        wall_ = wall;
    }

    // Opens the observation files in the folder out_fd, each empty and the
    // screen blank. 0 or -errno. Without it nothing is written.
    int observe(int out_fd);

    // ---- the ADC device: one open at a time ----
    // 0; -ENOENT when the device is left out (no_adc), -EBUSY when open.
    int adc_open();
    void adc_release();
    // A numbered request with its argument buffer (the caller's memory as
    // copied in, or to be copied out). 0 or -errno. The count, fetch and
    // clear requests first take in the frames due by now.
    int adc_request(unsigned long req, void *arg, std::int64_t now_ns);
    // A write on the device: the driver takes commands only by request.
    int adc_write();
    // Read readiness as select sees it: frames wait. Looking starts the board.
    bool adc_readable(std::int64_t now_ns);
    // The frames the board has sent by now go into the driver's buffer.
    // Nothing before the board starts: it does when the daemon first looks
    // for data (the count, fetch and clear requests and read readiness).
    void pump(std::int64_t now_ns);
    // When the next frame is due: SIM_NEVER before the board starts and
    // after its last frame.
    std::int64_t next_due() const;
    std::size_t waiting() const
    {
        return adc_.waiting();
    }

    // ---- the I2C bus device ----
    // A descriptor slot (0 ..) or -ENOENT (no_lcd), -EMFILE.
    int i2c_open();
    void i2c_release(int slot);
    // I2C_SLAVE and I2C_SLAVE_FORCE take the address as the value itself.
    int i2c_set_slave(int slot, std::uintptr_t addr);
    // A write on the slot: bytes written, or -errno.
    long i2c_write(int slot, std::span<const std::uint8_t> bytes, std::int64_t now_ns);

    // "name value" lines of the driver's tallies, as frames.txt holds them.
    std::string tallies() const;
    // frames.txt written afresh (a whole file, replaced at once).
    void tallies_write() const;
    const sim_lcd &lcd() const
    {
        return lcd_;
    }
    const sim_adc &adc() const
    {
        return adc_;
    }

  private:
    void look(std::int64_t now_ns);

    sim_config cfg_;
    sim_board board_;
    std::int64_t (*wall_)() = nullptr; // the wall clock the board starts on; null: cfg_.start
    sim_adc adc_;
    sim_lcd lcd_;
    std::uint64_t delivered_ = 0; // frames handed from the board to the driver
    bool adc_is_open_ = false;
    std::array<int, BOARD_I2C_OPEN_MAX> i2c_addr_{}; // per slot: -2 free, -1 no address
    std::size_t lcd_errors_seen_ = 0;                // errors of the LCD model already written out
    std::uint64_t adc_opens_ = 0;
    std::uint64_t adc_closes_ = 0;
    std::uint64_t lcd_opens_ = 0;
    std::uint64_t lcd_open_fails_ = 0;
    std::uint64_t lcd_transfers_ = 0;
    std::uint64_t lcd_errors_ = 0;
    int out_fd_ = -1; // the observation files' folder and the files, -1: none
    int fd_lcd_ = -1;
    int fd_lcd_tr_ = -1;
    int fd_lcd_err_ = -1;
    int fd_tx_ = -1;
};
