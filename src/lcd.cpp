#include "lcd.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/types.h>
#include <unistd.h>

#if __has_include(<linux/i2c-dev.h>)
#include <linux/i2c-dev.h>
#endif

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "paths.h"

namespace
{

// Request that binds an i2c-dev descriptor to one 7-bit bus address.
#ifdef I2C_SLAVE
constexpr unsigned long LCD_I2C_SLAVE = I2C_SLAVE;
#else
constexpr unsigned long LCD_I2C_SLAVE = 0x0703;
#endif
static_assert(LCD_I2C_SLAVE == 0x0703);

constexpr long LCD_I2C_ADDR = 0x3E; // the LCD bridge on the bus

// Control byte, sent first in every transfer: register select (display data
// rather than an instruction) and the controller (0: rows 0-1, 1: rows 2-3).
constexpr std::uint8_t LCD_CTRL_DATA = 0x40;
constexpr std::uint8_t LCD_CTRL_CTRL1 = 0x01;

// HD44780 instructions: the instruction's own bit or'ed with its parameter
// masked to the instruction's field.
constexpr std::uint8_t LCD_CLEAR = 0x01;
constexpr std::uint8_t LCD_HOME = 0x02;
constexpr std::uint8_t lcd_entry_mode(std::uint8_t p)
{
    return static_cast<std::uint8_t>(0x04 | (p & 0x03));
}
constexpr std::uint8_t lcd_display_ctrl(std::uint8_t p)
{
    return static_cast<std::uint8_t>(0x08 | (p & 0x07));
}
constexpr std::uint8_t lcd_function_set(std::uint8_t p)
{
    return static_cast<std::uint8_t>(0x20 | (p & 0x1F));
}
constexpr std::uint8_t lcd_ddram_addr(std::uint8_t a)
{
    return static_cast<std::uint8_t>(0x80 | (a & 0x7F));
}

constexpr std::uint8_t LCD_WAKE = 0x30;                         // function set, 8-bit interface
constexpr std::uint8_t LCD_FUNC = lcd_function_set(0x18);       // 8-bit, two lines, 5x8 font
constexpr std::uint8_t LCD_DISPLAY_ON = lcd_display_ctrl(0x04); // display on, no cursor, no blink
constexpr std::uint8_t LCD_ENTRY_INC = lcd_entry_mode(0x02);    // increment, no shift
static_assert(LCD_FUNC == 0x38 && LCD_DISPLAY_ON == 0x0C && LCD_ENTRY_INC == 0x06);

constexpr int LCD_COLS = 40;
constexpr int LCD_ROWS = 4;
constexpr unsigned LCD_TEXT_MAX = 255; // characters in one data transfer

struct lcd_row_t {
    std::uint8_t ctrl; // controller that shows the row
    std::uint8_t base; // display-data address of column 0
};
constexpr std::array<lcd_row_t, LCD_ROWS> lcd_rows{{{0, 0x00}, {0, 0x40}, {1, 0x00}, {1, 0x40}}};

// Bus device descriptor while one transfer is under way, -1 between
// transfers. Used by whichever single thread drives the LCD.
int fh = -1;

// Controller chosen by the last lcd_pos, where lcd_print writes; lcd_init,
// lcd_clear and lcd_home set it back to 0. Same single user as fh.
std::uint8_t lcd_no = 0;

int lcd_open()
{
    fh = open(TARVIK_I2C_DEVICE, O_RDWR);
    return fh;
}

void lcd_close()
{
    close(fh);
    fh = -1;
}

// One transfer: open, select the bridge, one write, close. The bridge gives
// no acknowledgement, so the select and write results are not looked at.
void lcd_transfer(const char *name, const std::uint8_t *buf, std::size_t len)
{
    if (lcd_open() < 0) {
        std::fprintf(stderr, "%s() ERROR lcd_open()\n", name);
        return;
    }
    ioctl(fh, LCD_I2C_SLAVE, LCD_I2C_ADDR);
    [[maybe_unused]] const ssize_t n = write(fh, buf, len);
    lcd_close();
}

// One instruction, or one character when data is non-zero, to one controller.
void lcd_out(std::uint8_t byte, std::uint8_t data, std::uint8_t no)
{
    if (no > 1)
        return;
    std::array<std::uint8_t, 2> buf{};
    buf[0] =
        static_cast<std::uint8_t>((data != 0 ? LCD_CTRL_DATA : 0) | (no != 0 ? LCD_CTRL_CTRL1 : 0));
    buf[1] = byte;
    lcd_transfer("lcd_out", buf.data(), buf.size());
}

// Up to LCD_TEXT_MAX characters as display data to one controller, in one
// transfer; a longer text is cut.
void lcd_out_mul(const char *text, unsigned len, std::uint8_t no)
{
    if (no > 1)
        return;
    if (len > LCD_TEXT_MAX)
        len = LCD_TEXT_MAX;
    std::array<std::uint8_t, LCD_TEXT_MAX + 1> buf{};
    buf[0] = static_cast<std::uint8_t>(LCD_CTRL_DATA | (no != 0 ? LCD_CTRL_CTRL1 : 0));
    if (len > 0)
        std::memcpy(buf.data() + 1, text, len);
    lcd_transfer("lcd_out_mul", buf.data(), len + 1);
}

void lcd_instr_both(std::uint8_t instr)
{
    lcd_out(instr, 0, 0);
    lcd_out(instr, 0, 1);
}

} // namespace

void lcd_init()
{
    usleep(10000); // power-on settling before the first wake-up
    for (std::uint8_t no = 0; no < 2; ++no) {
        // The wake-up sequence the controller needs when its interface
        // width is unknown: the first two need time to be taken.
        lcd_out(LCD_WAKE, 0, no);
        usleep(5000);
        lcd_out(LCD_WAKE, 0, no);
        usleep(2000);
        lcd_out(LCD_WAKE, 0, no);
        lcd_out(LCD_FUNC, 0, no);
        lcd_out(LCD_DISPLAY_ON, 0, no);
        lcd_out(LCD_ENTRY_INC, 0, no);
    }
    lcd_clear();
}

void lcd_pos(int column, int row)
{
    // Callers pass non-negative positions; anything below the display is
    // taken as its first row or column.
    row = row < 0 ? 0 : (row > LCD_ROWS - 1 ? LCD_ROWS - 1 : row);
    column = column < 0 ? 0 : (column > LCD_COLS - 1 ? LCD_COLS - 1 : column);
    const lcd_row_t &r = lcd_rows[static_cast<std::size_t>(row)];
    const auto addr = static_cast<std::uint8_t>(r.base + column);
    lcd_no = r.ctrl;
    lcd_out(lcd_ddram_addr(addr), 0, lcd_no);
}

void lcd_print(const char *text)
{
    const std::size_t len = text != nullptr ? std::strlen(text) : 0;
    // Anything past the one transfer's limit is cut there anyway.
    const auto n = static_cast<unsigned>(len > LCD_TEXT_MAX ? LCD_TEXT_MAX : len);
    lcd_out_mul(text, n, lcd_no);
}

void lcd_clear()
{
    lcd_instr_both(LCD_CLEAR);
    usleep(2000); // a clear takes the controllers up to 1.6 ms
    lcd_no = 0;
}

void lcd_home()
{
    lcd_instr_both(LCD_HOME);
    usleep(2000);
    lcd_no = 0;
}
