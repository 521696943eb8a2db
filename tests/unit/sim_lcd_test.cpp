// The simulated LCD: the bridge's control byte and two HD44780 controllers'
// addressing, as the 40x4 screen shows it.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "lcd_model.h"

namespace
{

void send(sim_lcd &lcd, std::vector<std::uint8_t> bytes)
{
    lcd.transfer(bytes);
}

void text(sim_lcd &lcd, int ctl, const std::string &s)
{
    std::vector<std::uint8_t> b{static_cast<std::uint8_t>(0x40 | ctl)};
    b.insert(b.end(), s.begin(), s.end());
    lcd.transfer(b);
}

// Both controllers set up as the daemon does it: 8-bit, two lines, display
// on, increment, cleared.
sim_lcd ready_lcd()
{
    sim_lcd lcd;
    for (int ctl : {0x00, 0x01})
        for (int ins : {0x30, 0x30, 0x30, 0x38, 0x0C, 0x06})
            send(lcd, {static_cast<std::uint8_t>(ctl), static_cast<std::uint8_t>(ins)});
    send(lcd, {0x00, 0x01});
    send(lcd, {0x01, 0x01});
    return lcd;
}

std::string pad(const std::string &s)
{
    return s + std::string(40 - s.size(), ' ');
}

TEST(sim_lcd, blank_until_the_display_is_switched_on)
{
    sim_lcd lcd;
    text(lcd, 0, "hidden");
    EXPECT_EQ(lcd.row(0), pad(""));
    send(lcd, {0x00, 0x0C});
    EXPECT_EQ(lcd.row(0), pad("hidden"));
    EXPECT_EQ(lcd.row(2), pad("")) << "controller 1 is still off";
}

TEST(sim_lcd, rows_map_to_controllers_and_lines)
{
    sim_lcd lcd = ready_lcd();
    EXPECT_TRUE(lcd.controller(0).two_lines());
    send(lcd, {0x00, 0xC6}); // controller 0, line 2, column 6
    text(lcd, 0, "Tarvikon");
    send(lcd, {0x01, 0xC0}); // controller 1, line 2, column 0
    text(lcd, 1, "*");
    text(lcd, 1, "*");
    send(lcd, {0x01, 0x8A}); // controller 1, line 1, column 10
    text(lcd, 1, "abc");
    send(lcd, {0x00, 0x80});
    text(lcd, 0, "13/05/07 12:34:56 07");
    EXPECT_EQ(lcd.render(), pad("13/05/07 12:34:56 07") + "\n" + pad("      Tarvikon") + "\n" +
                                pad("          abc") + "\n" + pad("**") + "\n");
    EXPECT_EQ(lcd.controller(1).address(), 0x8A - 0x80 + 3);
}

TEST(sim_lcd, address_runs_from_line_to_line_and_wraps)
{
    sim_lcd lcd = ready_lcd();
    send(lcd, {0x00, 0x80 | 0x26});
    text(lcd, 0, "ABC"); // 0x26, 0x27, then line 2 at 0x40
    EXPECT_EQ(lcd.row(0).substr(38), "AB");
    EXPECT_EQ(lcd.row(1).substr(0, 1), "C");
    send(lcd, {0x00, 0x80 | 0x67});
    text(lcd, 0, "YZ"); // 0x67, then back to 0x00
    EXPECT_EQ(lcd.row(1).substr(39), "Y");
    EXPECT_EQ(lcd.row(0).substr(0, 1), "Z");
    EXPECT_EQ(lcd.controller(0).address(), 0x01);
    EXPECT_TRUE(lcd.controller(0).errors().empty());
}

TEST(sim_lcd, clear_home_and_entry_mode)
{
    sim_lcd lcd = ready_lcd();
    text(lcd, 0, "hello");
    send(lcd, {0x00, 0x02}); // home: address 0, contents stay
    EXPECT_EQ(lcd.controller(0).address(), 0);
    text(lcd, 0, "J");
    EXPECT_EQ(lcd.row(0), pad("Jello"));
    send(lcd, {0x00, 0x04}); // entry mode: decrement
    send(lcd, {0x00, 0x84});
    text(lcd, 0, "xy");
    EXPECT_EQ(lcd.row(0), pad("Jelyx"));
    text(lcd, 1, "other");
    send(lcd, {0x00, 0x01}); // clear: blanks, address 0, increment again
    EXPECT_EQ(lcd.row(0), pad(""));
    EXPECT_EQ(lcd.controller(0).address(), 0);
    EXPECT_TRUE(lcd.controller(0).increment());
    EXPECT_EQ(lcd.row(2), pad("other")) << "the other controller keeps its text";
}

TEST(sim_lcd, malformed_transfers_are_errors_and_change_nothing)
{
    sim_lcd lcd = ready_lcd();
    EXPECT_FALSE(lcd.transfer(std::vector<std::uint8_t>{}));
    EXPECT_FALSE(lcd.transfer(std::vector<std::uint8_t>{0x80, 0x41}));
    EXPECT_FALSE(lcd.transfer(std::vector<std::uint8_t>{0x42, 0x41}));
    EXPECT_EQ(lcd.errors().size(), 3u);
    EXPECT_EQ(lcd.row(0), pad(""));
    send(lcd, {0x00, 0x80 | 0x28}); // between the lines: no memory there
    text(lcd, 0, "q");
    EXPECT_EQ(lcd.controller(0).errors().size(), 2u);
    EXPECT_EQ(lcd.row(0), pad(""));
    EXPECT_EQ(lcd.row(1), pad(""));
}

TEST(sim_lcd, codes_outside_printable_ascii_show_as_question_marks)
{
    sim_lcd lcd = ready_lcd();
    send(lcd, {0x40, 0x41, 0x00, 0x7F, 0xDF, 0x7E});
    EXPECT_EQ(lcd.row(0), pad("A???~"));
}

} // namespace
