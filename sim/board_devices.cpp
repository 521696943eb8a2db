#include "board_devices.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace
{

constexpr int SLOT_FREE = -2;
constexpr int SLOT_NO_ADDR = -1;

void write_all(int fd, const std::string &s)
{
    driver_write_all(fd, s, ::write);
}

int open_out(int dirfd, const char *name)
{
    return openat(dirfd, name, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
}

} // namespace

board_devices::board_devices(const sim_config &cfg) : cfg_(cfg), board_(cfg)
{
    i2c_addr_.fill(SLOT_FREE);
}

board_devices::~board_devices()
{
    for (int fd : {fd_lcd_, fd_lcd_tr_, fd_lcd_err_, fd_tx_})
        if (fd >= 0)
            close(fd);
}

int board_devices::observe(int out_fd)
{
    fd_lcd_tr_ = open_out(out_fd, "lcd-transfers.txt");
    fd_lcd_err_ = open_out(out_fd, "lcd-errors.txt");
    fd_tx_ = open_out(out_fd, "tx-packets.txt");
    fd_lcd_ = openat(out_fd, "lcd.txt", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_lcd_tr_ < 0 || fd_lcd_err_ < 0 || fd_tx_ < 0 || fd_lcd_ < 0)
        return -errno;
    out_fd_ = out_fd;
    const std::string screen = lcd_.render();
    if (pwrite(fd_lcd_, screen.data(), screen.size(), 0) < 0)
        return -errno;
    tallies_write();
    return 0;
}

// ---- the ADC device ----

int board_devices::adc_open()
{
    if (cfg_.no_adc)
        return -ENOENT;
    if (adc_is_open_)
        return -EBUSY;
    adc_is_open_ = true;
    ++adc_opens_;
    return 0;
}

void board_devices::adc_release()
{
    if (!adc_is_open_)
        return;
    adc_is_open_ = false;
    ++adc_closes_;
}

void board_devices::look(std::int64_t now_ns)
{
    if (!board_.started()) {
        if (wall_ != nullptr)
            board_.start_on_wall(now_ns, wall_());
        else
            board_.start(now_ns);
    }
    pump(now_ns);
}

void board_devices::pump(std::int64_t now_ns)
{
    driver_frames_deliver(cfg_, board_, adc_, delivered_, now_ns);
}

std::int64_t board_devices::next_due() const
{
    return board_.started() ? board_.due_at(delivered_) : SIM_NEVER;
}

int board_devices::adc_request(unsigned long req, void *arg, std::int64_t now_ns)
{
    if (driver_adc_looks(req))
        look(now_ns);
    std::string tx_line;
    const int r = driver_adc_request(adc_, req, arg, tx_line);
    write_all(fd_tx_, tx_line);
    return r;
}

int board_devices::adc_write()
{
    ++adc_.bad_requests;
    return -EINVAL;
}

bool board_devices::adc_readable(std::int64_t now_ns)
{
    look(now_ns);
    return adc_.waiting() > 0;
}

// ---- the I2C bus device ----

int board_devices::i2c_open()
{
    if (cfg_.no_lcd) {
        ++lcd_open_fails_;
        return -ENOENT;
    }
    const auto it = std::find(i2c_addr_.begin(), i2c_addr_.end(), SLOT_FREE);
    if (it == i2c_addr_.end())
        return -EMFILE;
    *it = SLOT_NO_ADDR;
    ++lcd_opens_;
    return static_cast<int>(it - i2c_addr_.begin());
}

void board_devices::i2c_release(int slot)
{
    if (slot >= 0 && static_cast<std::size_t>(slot) < i2c_addr_.size())
        i2c_addr_[static_cast<std::size_t>(slot)] = SLOT_FREE;
}

int board_devices::i2c_set_slave(int slot, std::uintptr_t addr)
{
    if (slot < 0 || static_cast<std::size_t>(slot) >= i2c_addr_.size() ||
        i2c_addr_[static_cast<std::size_t>(slot)] == SLOT_FREE)
        return -EBADF;
    if (const int r = driver_i2c_slave_check(addr); r < 0)
        return r;
    i2c_addr_[static_cast<std::size_t>(slot)] = static_cast<int>(addr);
    return 0;
}

long board_devices::i2c_write(int slot, std::span<const std::uint8_t> bytes, std::int64_t now_ns)
{
    if (slot < 0 || static_cast<std::size_t>(slot) >= i2c_addr_.size() ||
        i2c_addr_[static_cast<std::size_t>(slot)] == SLOT_FREE)
        return -EBADF;
    const driver_i2c_write_t w =
        driver_i2c_write(lcd_, lcd_errors_seen_, i2c_addr_[static_cast<std::size_t>(slot)], bytes,
                         driver_stamp(now_ns));
    write_all(fd_lcd_err_, w.errors);
    lcd_errors_ += w.error_lines;
    if (w.refused)
        return w.result;
    write_all(fd_lcd_tr_, w.transfer);
    if (fd_lcd_ >= 0) {
        const std::string screen = lcd_.render();
        (void)pwrite(fd_lcd_, screen.data(), screen.size(), 0);
    }
    ++lcd_transfers_;
    return w.result;
}

// ---- tallies ----

std::string board_devices::tallies() const
{
    std::string s;
    auto add = [&s](const char *name, std::uint64_t v) {
        s += std::string(name) + " " + std::to_string(v) + "\n";
    };
    add("queued", adc_.queued);
    add("fetched", adc_.fetched);
    add("cleared", adc_.cleared);
    add("overrun", adc_.overrun);
    add("fetch_empty", adc_.fetch_empty);
    add("waiting", adc_.waiting());
    add("count_requests", adc_.count_requests);
    add("clear_requests", adc_.clear_requests);
    add("bad_requests", adc_.bad_requests);
    add("tx_packets", adc_.packets().size());
    s += "tx_len " + std::to_string(adc_.tx_len) + "\n";
    add("adc_opens", adc_opens_);
    add("adc_closes", adc_closes_);
    add("lcd_opens", lcd_opens_);
    add("lcd_open_fails", lcd_open_fails_);
    add("board_limit", board_.limit());
    add("board_done", board_.limit() != 0 && delivered_ >= board_.limit() ? 1 : 0);
    add("lcd_transfers", lcd_transfers_);
    add("lcd_errors", lcd_errors_);
    return s;
}

void board_devices::tallies_write() const
{
    if (out_fd_ < 0)
        return;
    const int fd =
        openat(out_fd_, "frames.txt.new", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    write_all(fd, tallies());
    close(fd);
    (void)renameat(out_fd_, "frames.txt.new", out_fd_, "frames.txt");
}
