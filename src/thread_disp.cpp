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
            seen = ad_ring_latest_get();
            // latest never goes back to -1 once set; a slot is needed all the same.
            if (seen >= 0) {
                const ad_data_t &rec = *ad_ring_get(seen); // in place: stays put for 299 records
                scr_disp_time(rec);
                scr_disp_ad(rec);
                // Once a minute, in this order: second 10, allowed, valid board time.
                if (rec.tm.tm_sec == DISP_CLOCK_SECOND && conf_linux_time_set_get() != 0 &&
                    (rec.flags & 7) == 7 && rec.msec < 1000)
                    systime_set(&rec.tm);
            }
        }
        usleep(DISP_POLL_US);
    }
}
