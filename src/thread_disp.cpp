#include "thread_disp.h"

#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>

#include "ad_record.h"
#include "ad_ring.h"
#include "conf.h"
#include "lcd.h"

namespace
{

constexpr useconds_t DISP_POLL_US = 100000; // between two looks at the ring
constexpr int DISP_CLOCK_SECOND = 10;       // the record of the minute that sets the clock

// Start-up owns the LCD until it has written its last progress mark; the
// display thread waits here before its first transfer. Set once by start-up
// (thread_disp_lcd_release), so a release that comes before the wait is kept.
// An atomic has no destructor: the shutdown's exit, which may come from the
// signal thread in the middle of start-up, leaves it usable.
std::atomic<bool> lcd_gate_open{false};

void lcd_gate_wait()
{
    lcd_gate_open.wait(false);
}

// Row 0: the board's date and time and its status flags.
void scr_disp_time(const ad_data_t &rec)
{
    char buf[96];
    std::snprintf(buf, sizeof buf, "%02d/%02d/%02d %02d:%02d:%02d %02X", rec.tm.tm_year % 100,
                  rec.tm.tm_mon + 1, rec.tm.tm_mday, rec.tm.tm_hour, rec.tm.tm_min, rec.tm.tm_sec,
                  static_cast<unsigned>(rec.flags));
    lcd_pos(0, 0);
    lcd_print(buf);
}

// Rows 1 to 3: channels 1-3 from column 0, channels 4-6 from column 10.
void scr_disp_ad(const ad_data_t &rec)
{
    for (int i = 0; i < AD_CHNUM; ++i) {
        char buf[32];
        // The value is the record's signed 32-bit field whatever the width of long.
        std::snprintf(buf, sizeof buf, "%d% 8ld", i + 1, static_cast<long>(rec.sec_data[i]));
        if (i < 3)
            lcd_pos(0, i + 1);
        else
            lcd_pos(10, i - 2);
        lcd_print(buf);
    }
}

// Sets the system clock to the whole second of a board time taken as UTC.
// The board's century is not trusted: the year goes to 2000..2099.
void systime_set(const struct tm *t)
{
    struct tm copy = *t;
    copy.tm_year = copy.tm_year % 100 + 100;
    const time_t sec = timegm(&copy);
    if (sec == static_cast<time_t>(-1)) {
        syslog(LOG_ERR, "systime_set(): mktime err\n");
        return;
    }
    struct timespec ts {
    };
    ts.tv_sec = sec;
    ts.tv_nsec = 0;
    if (clock_settime(CLOCK_REALTIME, &ts) != 0)
        syslog(LOG_ERR, "systime_set(): stime err\n");
}

constexpr bool leap_year(int year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// The board's date and time name a real second: month 1..12, a day of that
// month (of the board's own year), hour, minute and second in range. A
// corrupted frame can carry anything there, and timegm would quietly roll
// it over into some other date.
bool clock_fields_valid(const ad_data_t &rec)
{
    constexpr int DAYS[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (rec.month < 1 || rec.month > 12)
        return false;
    int days = DAYS[rec.month - 1];
    if (rec.month == 2 && leap_year(rec.year))
        days = 29;
    return rec.day >= 1 && rec.day <= days && rec.hour < 24 && rec.minute < 60 && rec.second < 60;
}

// The record for which the display thread sets the clock: its second is
// 10, the setting allows it and the board's time is valid (tested in this
// order), and, beyond that, its frame passed its check value and its date
// and time fields are in range.
bool clock_from(const ad_data_t &rec, bool sum_ok)
{
    return rec.tm.tm_sec == DISP_CLOCK_SECOND && conf_linux_time_set_get() != 0 &&
           (rec.flags & 7) == 7 && rec.msec < 1000 && sum_ok && clock_fields_valid(rec);
}

// The newest record, copied out of its slot: the writer may come back to
// that slot while the LCD transfers run (at high frame rates it does).
ad_data_t disp_rec;

} // namespace

void thread_disp_lcd_release()
{
    lcd_gate_open.store(true);
    lcd_gate_open.notify_all();
}

void *thread_disp(void *)
{
    // The record already in the ring is not shown: only what arrives later.
    int seen = ad_ring_latest_get();
    lcd_gate_wait();
    lcd_clear(); // wipes the banner and the start-up marks
    for (;;) {
        if (ad_ring_latest_get() != seen) {
            bool sum_ok = true;
            seen = ad_ring_latest_copy(&disp_rec, &sum_ok);
            // latest never goes back to -1 once set; a slot is needed all the same.
            if (seen >= 0) {
                scr_disp_time(disp_rec);
                scr_disp_ad(disp_rec);
                if (clock_from(disp_rec, sum_ok))
                    systime_set(&disp_rec.tm);
            }
        }
        usleep(DISP_POLL_US);
    }
}
