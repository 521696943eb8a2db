// The LCD driver against a model of the bus device and the LCD bridge.
#include "lcd.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "fake_i2c.h"

// The driver's waits are recorded in the bus log, in order with the
// transfers, and take no time.
extern "C" int fake_usleep(useconds_t usec) __asm__("usleep");
extern "C" int fake_usleep(useconds_t usec)
{
    fake_i2c::note_sleep(static_cast<unsigned>(usec));
    return 0;
}

namespace
{

using bytes = std::vector<std::uint8_t>;
using fake_i2c::Event;

Event xfer(bytes b)
{
    return {Event::XFER, std::move(b), 0};
}

Event wait_us(unsigned us)
{
    return {Event::SLEEP, {}, us};
}

std::string show(const std::vector<Event> &ev)
{
    std::string s;
    char buf[8];
    for (const Event &e : ev) {
        if (e.kind == Event::SLEEP) {
            s += "sleep " + std::to_string(e.usec) + "\n";
            continue;
        }
        for (std::uint8_t b : e.bytes) {
            std::snprintf(buf, sizeof buf, "%02X ", b);
            s += buf;
        }
        s += "\n";
    }
    return s;
}

// A row of the glass: blanks with the texts at their columns.
std::string row_of(std::initializer_list<std::pair<std::size_t, const char *>> texts)
{
    std::string r(40, ' ');
    for (const auto &[col, text] : texts)
        r.replace(col, std::strlen(text), text);
    return r;
}

class Lcd : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        fake_i2c::set_missing(false);
        fake_i2c::reset();
    }

    void TearDown() override
    {
        // Every transfer was open, select 0x3E, one write, close; nothing
        // stays open between transfers.
        for (const std::string &e : fake_i2c::errors())
            ADD_FAILURE() << "bridge: " << e;
        EXPECT_FALSE(fake_i2c::device_open());
    }

    // An initialised, blank display and an empty log.
    static void fresh()
    {
        lcd_init();
        fake_i2c::clear_events();
    }
};

TEST_F(Lcd, InitWakesBothControllersThenClears)
{
    lcd_init();
    std::vector<Event> want{wait_us(10000)};
    for (const std::uint8_t c : {std::uint8_t{0x00}, std::uint8_t{0x01}}) {
        want.push_back(xfer({c, 0x30}));
        want.push_back(wait_us(5000));
        want.push_back(xfer({c, 0x30}));
        want.push_back(wait_us(2000));
        want.push_back(xfer({c, 0x30}));
        want.push_back(xfer({c, 0x38}));
        want.push_back(xfer({c, 0x0C}));
        want.push_back(xfer({c, 0x06}));
    }
    want.push_back(xfer({0x00, 0x01}));
    want.push_back(xfer({0x01, 0x01}));
    want.push_back(wait_us(2000));
    EXPECT_EQ(show(fake_i2c::events()), show(want));

    EXPECT_EQ(fake_i2c::opens(), 14); // one open per transfer
    EXPECT_EQ(fake_i2c::last_open_flags() & O_ACCMODE, O_RDWR);
    EXPECT_TRUE(fake_i2c::ready());
    for (const std::string &row : fake_i2c::screen())
        EXPECT_EQ(row, row_of({}));
}

TEST_F(Lcd, PosClampsAndAddressesTheRowsController)
{
    struct Case {
        int column, row;
        bytes want;
        const char *what;
    };
    const Case cases[] = {
        {0, 0, {0x00, 0x80}, "home of row 0"},
        {0, 1, {0x00, 0xC0}, "row 1 starts at 0x40"},
        {10, 2, {0x01, 0x8A}, "row 2 is controller 1 from 0x00"},
        {39, 3, {0x01, 0xE7}, "last cell"},
        {50, 7, {0x01, 0xE7}, "clamped to the last cell"},
        {39, 0, {0x00, 0xA7}, "end of row 0"},
        {40, 1, {0x00, 0xE7}, "column clamped on row 1"},
        {-3, -1, {0x00, 0x80}, "negative taken as 0"},
    };
    for (const Case &c : cases) {
        fake_i2c::clear_events();
        lcd_pos(c.column, c.row);
        EXPECT_EQ(show(fake_i2c::events()), show({xfer(c.want)})) << c.what;
    }
}

TEST_F(Lcd, TextGoesWherePosPutIt)
{
    fresh();
    lcd_pos(10, 2);
    lcd_print("ABCDEFGHI");
    bytes data{0x41};
    for (char ch : std::string("ABCDEFGHI"))
        data.push_back(static_cast<std::uint8_t>(ch));
    EXPECT_EQ(show(fake_i2c::events()), show({xfer({0x01, 0x8A}), xfer(data)}));

    // One text on every row, on the glass.
    lcd_pos(0, 0);
    lcd_print("top");
    lcd_pos(37, 1);
    lcd_print("one");
    lcd_pos(39, 3);
    lcd_print("z");
    const auto s = fake_i2c::screen();
    EXPECT_EQ(s[0], row_of({{0, "top"}}));
    EXPECT_EQ(s[1], row_of({{37, "one"}}));
    EXPECT_EQ(s[2], row_of({{10, "ABCDEFGHI"}}));
    EXPECT_EQ(s[3], row_of({{39, "z"}}));
}

TEST_F(Lcd, PrintLengths)
{
    fresh();
    lcd_print("");
    lcd_print(std::string(300, 'x').c_str());
    lcd_print(std::string(255, 'y').c_str());
    const auto t = fake_i2c::transfers();
    ASSERT_EQ(t.size(), 3U);
    EXPECT_EQ(t[0], bytes{0x40}) << "an empty text is the control byte alone";
    ASSERT_EQ(t[1].size(), 256U) << "a text is cut at 255 characters";
    EXPECT_EQ(t[1][0], 0x40);
    EXPECT_EQ(t[1][255], 'x');
    ASSERT_EQ(t[2].size(), 256U);
    EXPECT_EQ(t[2][255], 'y');
}

TEST_F(Lcd, ClearAndHomeSelectController0)
{
    fresh();
    lcd_pos(5, 3);
    lcd_print("A");
    lcd_clear();
    lcd_print("B");
    auto ev = fake_i2c::events();
    ASSERT_EQ(ev.size(), 6U);
    EXPECT_EQ(show({ev.begin() + 2, ev.end()}),
              show({xfer({0x00, 0x01}), xfer({0x01, 0x01}), wait_us(2000), xfer({0x40, 'B'})}));
    auto s = fake_i2c::screen();
    EXPECT_EQ(s[0], row_of({{0, "B"}}));
    EXPECT_EQ(s[3], row_of({})) << "the clear wiped controller 1 too";

    // Home keeps what is shown and moves both address counters to 0.
    lcd_pos(20, 2);
    lcd_print("C");
    fake_i2c::clear_events();
    lcd_home();
    lcd_print("D");
    EXPECT_EQ(show(fake_i2c::events()),
              show({xfer({0x00, 0x02}), xfer({0x01, 0x02}), wait_us(2000), xfer({0x40, 'D'})}));
    s = fake_i2c::screen();
    EXPECT_EQ(s[0], row_of({{0, "D"}}));
    EXPECT_EQ(s[2], row_of({{20, "C"}}));
}

TEST_F(Lcd, MissingDeviceCostsOneMessagePerTransfer)
{
    fake_i2c::set_missing(true);
    ::testing::internal::CaptureStderr();
    lcd_pos(3, 1);
    lcd_print("lost");
    lcd_clear();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "lcd_out() ERROR lcd_open()\n"
                   "lcd_out_mul() ERROR lcd_open()\n"
                   "lcd_out() ERROR lcd_open()\n"
                   "lcd_out() ERROR lcd_open()\n");
    EXPECT_TRUE(fake_i2c::transfers().empty());

    // The next transfer tries again from the start.
    fake_i2c::set_missing(false);
    lcd_print("ok");
    EXPECT_EQ(fake_i2c::transfers(), (std::vector<bytes>{{0x40, 'o', 'k'}}));
}

} // namespace
