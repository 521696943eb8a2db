#include "lcd_model.h"

#include <cstdio>

namespace
{

constexpr bool ddram_valid(std::uint8_t a)
{
    return a <= 0x27 || (a >= 0x40 && a <= 0x67);
}

std::string hex2(std::uint8_t b)
{
    char buf[4];
    std::snprintf(buf, sizeof buf, "%02X", b);
    return buf;
}

} // namespace

sim_hd44780::sim_hd44780()
{
    ddram_.fill(0x20);
}

// After each character the counter moves by one; in two-line mode the end of
// line 1 runs into line 2 and the end of line 2 back to line 1.
void sim_hd44780::step()
{
    if (to_cgram_) {
        ac_ = static_cast<std::uint8_t>((ac_ + (increment_ ? 1 : 63)) & 0x3F);
        return;
    }
    if (increment_) {
        if (ac_ == 0x27)
            ac_ = 0x40;
        else if (ac_ == 0x67)
            ac_ = 0x00;
        else
            ac_ = static_cast<std::uint8_t>((ac_ + 1) & 0x7F);
    } else {
        if (ac_ == 0x40)
            ac_ = 0x27;
        else if (ac_ == 0x00)
            ac_ = 0x67;
        else
            ac_ = static_cast<std::uint8_t>((ac_ - 1) & 0x7F);
    }
}

void sim_hd44780::instruction(std::uint8_t ins)
{
    if (ins & 0x80) { // set display data address
        ac_ = ins & 0x7F;
        to_cgram_ = false;
        if (!ddram_valid(ac_))
            errors_.push_back("set address " + hex2(ac_) + " outside the display memory");
    } else if (ins & 0x40) { // set character generator address
        ac_ = ins & 0x3F;
        to_cgram_ = true;
    } else if (ins & 0x20) { // function set
        eight_bit_ = (ins & 0x10) != 0;
        two_lines_ = (ins & 0x08) != 0;
    } else if (ins & 0x10) { // cursor or display shift
        if ((ins & 0x08) == 0) {
            const bool inc = increment_;
            increment_ = (ins & 0x04) != 0;
            step();
            increment_ = inc;
        }
    } else if (ins & 0x08) { // display control
        display_on_ = (ins & 0x04) != 0;
        cursor_ = (ins & 0x02) != 0;
        blink_ = (ins & 0x01) != 0;
    } else if (ins & 0x04) { // entry mode
        increment_ = (ins & 0x02) != 0;
        shift_ = (ins & 0x01) != 0;
    } else if (ins & 0x02) { // return home
        ac_ = 0;
        to_cgram_ = false;
    } else if (ins & 0x01) { // clear: blanks, address 0, increment
        ddram_.fill(0x20);
        ac_ = 0;
        to_cgram_ = false;
        increment_ = true;
    }
    // 0x00 is no instruction at all; the controller ignores it.
}

void sim_hd44780::data(std::uint8_t ch)
{
    if (to_cgram_) {
        cgram_[ac_ & 0x3F] = ch;
    } else if (ddram_valid(ac_)) {
        ddram_[ac_] = ch;
    } else {
        errors_.push_back("character " + hex2(ch) + " at address " + hex2(ac_) +
                          " outside the display memory");
    }
    step();
}

std::array<std::uint8_t, SIM_LCD_COLS> sim_hd44780::line(int n) const
{
    std::array<std::uint8_t, SIM_LCD_COLS> out{};
    const std::size_t base = n == 0 ? 0x00 : 0x40;
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = ddram_[base + i];
    return out;
}

bool sim_lcd::transfer(std::span<const std::uint8_t> bytes)
{
    if (bytes.empty()) {
        errors_.push_back("empty write");
        return false;
    }
    const std::uint8_t ctl = bytes[0];
    if (ctl & ~0x41u) {
        errors_.push_back("control byte " + hex2(ctl) + " has bits other than 0x40 and 0x01");
        return false;
    }
    sim_hd44780 &c = ctl_[ctl & 0x01];
    const bool is_data = (ctl & 0x40) != 0;
    for (std::size_t i = 1; i < bytes.size(); ++i) {
        if (is_data)
            c.data(bytes[i]);
        else
            c.instruction(bytes[i]);
    }
    return true;
}

std::string sim_lcd::row(int r) const
{
    const sim_hd44780 &c = ctl_[static_cast<std::size_t>(r / 2)];
    std::string s(SIM_LCD_COLS, ' ');
    if (!c.display_on())
        return s;
    const auto codes = c.line(r % 2);
    for (std::size_t i = 0; i < codes.size(); ++i)
        s[i] = codes[i] >= 0x20 && codes[i] < 0x7F ? static_cast<char>(codes[i]) : '?';
    return s;
}

std::string sim_lcd::render() const
{
    std::string s;
    for (int r = 0; r < SIM_LCD_ROWS; ++r) {
        s += row(r);
        s += '\n';
    }
    return s;
}
