#include "board_devices.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

namespace
{

constexpr int SLOT_FREE = -2;
constexpr int SLOT_NO_ADDR = -1;

void write_all(int fd, const std::string &s)
{
    if (fd < 0)
        return;
    std::size_t done = 0;
    while (done < s.size()) {
        const ssize_t n = write(fd, s.data() + done, s.size() - done);
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

std::string hex_bytes(std::span<const std::uint8_t> b)
{
    std::string s;
    char buf[4];
    for (std::size_t i = 0; i < b.size(); ++i) {
        std::snprintf(buf, sizeof buf, i == 0 ? "%02X" : " %02X", b[i]);
        s += buf;
    }
    return s;
}

int open_out(int dirfd, const char *name)
{
    return openat(dirfd, name, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
}

} // namespace

std::string board_stamp(std::int64_t ns)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%lld.%06lld", static_cast<long long>(ns / 1000000000),
                  static_cast<long long>((ns % 1000000000) / 1000));
    return buf;
}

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
    if (!board_.started())
        board_.start(now_ns);
    pump(now_ns);
}

void board_devices::pump(std::int64_t now_ns)
{
    if (!board_.started())
        return;
    const std::uint64_t due = board_.due(now_ns);
    sim_frame_t frame{};
    while (delivered_ < due) {
        if (!board_.frame(delivered_, frame))
            frame.fill(0);
        adc_.push(frame);
        for (const auto &f : cfg_.extra_count)
            if (f.frame == delivered_)
                adc_.add_extra_count(static_cast<int>(f.value));
        ++delivered_;
    }
}

std::int64_t board_devices::next_due() const
{
    return board_.started() ? board_.due_at(delivered_) : SIM_NEVER;
}

int board_devices::adc_request(unsigned long req, void *arg, std::int64_t now_ns)
{
    if (req == SIM_ADC_RX_GET || req == SIM_ADC_DNUM_GET || req == SIM_ADC_BUF_CLEAR)
        look(now_ns);
    const std::size_t packets = adc_.packets().size();
    const int r = adc_.request(req, arg);
    if (adc_.packets().size() > packets)
        write_all(fd_tx_, hex_bytes(adc_.packets().back()) + "\n");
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
    if (addr > 0x7F)
        return -EINVAL;
    i2c_addr_[static_cast<std::size_t>(slot)] = static_cast<int>(addr);
    return 0;
}

void board_devices::lcd_error(const std::string &when, const std::string &text)
{
    write_all(fd_lcd_err_, when + " " + text + "\n");
    ++lcd_errors_;
}

// The errors the bridge and its controllers have noted since the last look.
void board_devices::lcd_errors_flush(const std::string &when)
{
    std::vector<std::string> all = lcd_.errors();
    for (int c = 0; c < 2; ++c)
        for (const auto &e : lcd_.controller(c).errors())
            all.push_back("controller " + std::to_string(c) + ": " + e);
    for (std::size_t i = lcd_errors_seen_; i < all.size(); ++i)
        lcd_error(when, all[i]);
    lcd_errors_seen_ = all.size();
}

long board_devices::i2c_write(int slot, std::span<const std::uint8_t> bytes, std::int64_t now_ns)
{
    if (slot < 0 || static_cast<std::size_t>(slot) >= i2c_addr_.size() ||
        i2c_addr_[static_cast<std::size_t>(slot)] == SLOT_FREE)
        return -EBADF;
    const int addr = i2c_addr_[static_cast<std::size_t>(slot)];
    const std::string when = board_stamp(now_ns);
    if (addr != SIM_LCD_ADDR) {
        char what[64];
        if (addr < 0)
            std::snprintf(what, sizeof what, "write without a slave address:");
        else
            std::snprintf(what, sizeof what, "write to absent slave 0x%02X:", addr);
        lcd_error(when, std::string(what) + (bytes.empty() ? "" : " ") +
                            hex_bytes(bytes.first(std::min<std::size_t>(bytes.size(), 64))));
        return -EREMOTEIO;
    }
    if (bytes.size() > BOARD_I2C_WRITE_MAX) {
        lcd_error(when,
                  "write of " + std::to_string(bytes.size()) + " bytes, more than the bus takes");
        return -EINVAL;
    }
    write_all(fd_lcd_tr_, when + (bytes.empty() ? "" : " ") + hex_bytes(bytes) + "\n");
    lcd_.transfer(bytes);
    lcd_errors_flush(when);
    if (fd_lcd_ >= 0) {
        const std::string screen = lcd_.render();
        (void)pwrite(fd_lcd_, screen.data(), screen.size(), 0);
    }
    ++lcd_transfers_;
    return static_cast<long>(bytes.size());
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
