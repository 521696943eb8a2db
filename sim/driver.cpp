#include "driver.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

std::string driver_stamp(std::int64_t ns)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%lld.%06lld", static_cast<long long>(ns / 1000000000),
                  static_cast<long long>((ns % 1000000000) / 1000));
    return buf;
}

std::string driver_hex(std::span<const std::uint8_t> bytes)
{
    std::string s;
    char buf[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(buf, sizeof buf, i == 0 ? "%02X" : " %02X", bytes[i]);
        s += buf;
    }
    return s;
}

void driver_write_all(int fd, std::string_view text, driver_write_fn write_fn)
{
    if (fd < 0)
        return;
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write_fn(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

// ---- the ADC driver ----

void driver_frames_deliver(const sim_config &cfg, const sim_board &board, sim_adc &adc,
                           std::uint64_t &delivered, std::int64_t now_ns)
{
    if (!board.started())
        return;
    const std::uint64_t due = board.due(now_ns);
    sim_frame_t frame{};
    while (delivered < due) {
        if (!board.frame(delivered, frame))
            frame.fill(0);
        adc.push(frame);
        for (const auto &f : cfg.extra_count)
            if (f.frame == delivered)
                adc.add_extra_count(static_cast<int>(f.value));
        ++delivered;
    }
}

bool driver_adc_looks(unsigned long req)
{
    return req == SIM_ADC_RX_GET || req == SIM_ADC_DNUM_GET || req == SIM_ADC_BUF_CLEAR;
}

int driver_adc_request(sim_adc &adc, unsigned long req, void *arg, std::string &tx_line)
{
    const std::size_t packets = adc.packets().size();
    const int r = adc.request(req, arg);
    tx_line.clear();
    if (adc.packets().size() > packets)
        tx_line = driver_hex(adc.packets().back()) + "\n";
    return r;
}

// ---- the I2C bus ----

int driver_i2c_slave_check(std::uintptr_t addr)
{
    return addr > DRIVER_I2C_ADDR_MAX ? -EINVAL : 0;
}

namespace
{

// The bus refuses the write: one line for lcd-errors.txt.
driver_i2c_write_t refusal(long err, const std::string &when, const std::string &text)
{
    driver_i2c_write_t out;
    out.result = err;
    out.refused = true;
    out.errors = when + " " + text + "\n";
    out.error_lines = 1;
    return out;
}

} // namespace

driver_i2c_write_t driver_i2c_write(sim_lcd &lcd, std::size_t &errors_seen, int addr,
                                    std::span<const std::uint8_t> bytes, const std::string &when)
{
    if (addr != SIM_LCD_ADDR) {
        char what[64];
        if (addr < 0)
            std::snprintf(what, sizeof what, "write without a slave address:");
        else
            std::snprintf(what, sizeof what, "write to absent slave 0x%02X:", addr);
        return refusal(-EREMOTEIO, when,
                       std::string(what) + (bytes.empty() ? "" : " ") +
                           driver_hex(bytes.first(std::min<std::size_t>(bytes.size(), 64))));
    }
    if (bytes.size() > DRIVER_I2C_WRITE_MAX)
        return refusal(-EINVAL, when,
                       "write of " + std::to_string(bytes.size()) +
                           " bytes, more than the bus takes");
    driver_i2c_write_t out;
    out.result = static_cast<long>(bytes.size());
    out.transfer = when + (bytes.empty() ? "" : " ") + driver_hex(bytes) + "\n";
    lcd.transfer(bytes);
    // The errors the bridge and its controllers have noted since the last look.
    std::vector<std::string> all = lcd.errors();
    for (int c = 0; c < 2; ++c)
        for (const auto &e : lcd.controller(c).errors())
            all.push_back("controller " + std::to_string(c) + ": " + e);
    for (std::size_t i = errors_seen; i < all.size(); ++i) {
        out.errors += when + " " + all[i] + "\n";
        ++out.error_lines;
    }
    errors_seen = all.size();
    return out;
}
