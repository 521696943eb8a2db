// The LCD behind the I2C bridge at 0x3E: two HD44780-compatible
// controllers of two 40-character lines each, making a 40x4 screen.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

inline constexpr int SIM_LCD_COLS = 40;
inline constexpr int SIM_LCD_ROWS = 4;
inline constexpr std::uint16_t SIM_LCD_ADDR = 0x3E; // the bridge's 7-bit I2C address

// One controller: display data memory of two lines (addresses 0x00..0x27
// and 0x40..0x67), an address counter and the entry mode.
class sim_hd44780
{
  public:
    sim_hd44780();

    void instruction(std::uint8_t ins);
    void data(std::uint8_t ch);

    // The line's 40 character codes (line 0 or 1).
    std::array<std::uint8_t, SIM_LCD_COLS> line(int n) const;
    std::uint8_t address() const
    {
        return ac_;
    }
    bool display_on() const
    {
        return display_on_;
    }
    bool two_lines() const
    {
        return two_lines_;
    }
    bool increment() const
    {
        return increment_;
    }
    // Things sent that the controller cannot take (write to an address
    // outside the display memory, and the like).
    const std::vector<std::string> &errors() const
    {
        return errors_;
    }

  private:
    void step();

    std::array<std::uint8_t, 0x80>
        ddram_{}; // indexed by address; only 0x00..0x27 and 0x40..0x67 exist
    std::array<std::uint8_t, 64> cgram_{};
    std::uint8_t ac_ = 0;   // address counter
    bool to_cgram_ = false; // data goes to the character generator memory
    bool increment_ = true; // entry mode I/D
    bool shift_ = false;    // entry mode S (display shift; kept, not drawn)
    bool display_on_ = false;
    bool cursor_ = false;
    bool blink_ = false;
    bool eight_bit_ = true;
    bool two_lines_ = false;
    std::vector<std::string> errors_;
};

// The bridge: one write is a control byte (bit 6: data, bit 0: controller,
// the other bits 0) followed by the payload.
class sim_lcd
{
  public:
    // Applies one write. False (and an entry in errors()) when the control
    // byte is malformed or the write is empty.
    bool transfer(std::span<const std::uint8_t> bytes);

    const sim_hd44780 &controller(int n) const
    {
        return ctl_[static_cast<std::size_t>(n)];
    }
    // Row r of the 40x4 screen: rows 0, 1 are controller 0's lines, rows 2, 3
    // controller 1's. Codes outside printable ASCII show as '?'; a controller
    // with its display off shows blanks.
    std::string row(int r) const;
    // The four rows, each followed by a newline.
    std::string render() const;
    const std::vector<std::string> &errors() const
    {
        return errors_;
    }

  private:
    std::array<sim_hd44780, 2> ctl_;
    std::vector<std::string> errors_;
};
