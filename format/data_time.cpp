/*
 * Converts between calendar fields, epoch seconds or milliseconds, and text. Both calendar
 * directions shift years by whole 400-year eras to stay within what std::chrono::year holds, and
 * use floor_div so that times before 1970 come out right. Parsing moves one scan_t cursor through
 * date_take, the time of day and zone_take in that order, and succeeds only if the whole text is
 * used up. The parser checks the real calendar, while time_fault_get checks plain ranges and the
 * formatters check nothing but year and msec.
 */
#include "data_time.h"

#include <charconv>
#include <chrono>
#include <cstdio>

namespace
{

namespace chr = std::chrono;

constexpr int64_t ERA_YEARS = 400;     // the Gregorian calendar repeats after 400 years ...
constexpr int64_t ERA_DAYS = 146097;   // ... of this many days
constexpr int64_t DAY_SECONDS = 86400; // UTC as POSIX counts it: no leap seconds

int64_t floor_div(int64_t a, int64_t b)
{
    // C++ division rounds toward zero; this takes one off when the signs differ and there is a
    // remainder, so -1 / 86400 gives -1, not 0.
    return a / b - (a % b != 0 && (a < 0) != (b < 0) ? 1 : 0);
}

// Days from 1970-01-01 to the first of the month. std::chrono::year holds
// only -32767..32767 while a high file's year goes to 65535, so the year is
// brought into one 400-year era first and the era's days added back.
int64_t month_days_get(int64_t year, int64_t month)
{
    // Months outside 1..12 carry into the year: month 0 becomes month 12 of the year before. The
    // year must be adjusted first, since the next line overwrites the month the carry comes from.
    year += floor_div(month - 1, 12);
    month -= 12 * floor_div(month - 1, 12);
    const int64_t era = floor_div(year, ERA_YEARS);
    // The year handed to chrono lies in 2000..2399, five eras above year 0, hence era - 5 below.
    // For 65535, era is 163 and the year used is 2335, with 158 eras of days added back.
    const chr::year_month_day ymd{chr::year{static_cast<int>(year - era * ERA_YEARS + 2000)},
                                  chr::month{static_cast<unsigned>(month)}, chr::day{1}};
    return chr::sys_days{ymd}.time_since_epoch().count() + (era - 5) * ERA_DAYS;
}

// Cursor over a time text.
struct scan_t {
    std::string_view s;
    size_t pos = 0;

    // Exactly `width` digits.
    bool digits(size_t width, int64_t *v)
    {
        // On failure pos stays where it was, since it moves only after the number has been read.
        if (pos + width > s.size())
            return false;
        for (size_t i = pos; i < pos + width; ++i)
            if (s[i] < '0' || s[i] > '9')
                return false;
        const auto r = std::from_chars(s.data() + pos, s.data() + pos + width, *v);
        if (r.ec != std::errc{})
            return false;
        pos += width;
        return true;
    }
    // The number of digits at the cursor.
    size_t run() const
    {
        size_t n = 0;
        while (pos + n < s.size() && s[pos + n] >= '0' && s[pos + n] <= '9')
            ++n;
        return n;
    }
    // Takes one character if it is in the set; otherwise the cursor stays, so optional parts can
    // be tried in turn.
    bool any(std::string_view chars)
    {
        if (pos < s.size() && chars.find(s[pos]) != std::string_view::npos) {
            ++pos;
            return true;
        }
        return false;
    }
    bool end() const
    {
        return pos == s.size();
    }
};

// The date part: days since 1970-01-01, or false.
bool date_take(scan_t &sc, int64_t *days)
{
    int64_t y = 0;
    if (!sc.digits(4, &y) || !sc.any("-/"))
        return false;
    // The digit count tells the two forms apart: in 2024-122 three digits follow, a day of the
    // year; in 2024-05-01 two do. Day 122 of the leap year 2024 is 1 January plus 121 days, 1 May.
    if (sc.run() == 3) {
        int64_t doy = 0;
        (void)sc.digits(3, &doy);
        const chr::year year{static_cast<int>(y)};
        if (doy < 1 || doy > (year.is_leap() ? 366 : 365))
            return false;
        *days = (chr::sys_days{year / chr::January / 1} + chr::days{doy - 1})
                    .time_since_epoch()
                    .count();
        return true;
    }
    int64_t m = 0, d = 0;
    if (!sc.digits(2, &m) || !sc.any("-/") || !sc.digits(2, &d))
        return false;
    const chr::year_month_day ymd{chr::year{static_cast<int>(y)},
                                  chr::month{static_cast<unsigned>(m)},
                                  chr::day{static_cast<unsigned>(d)}};
    // Without this check sys_days would turn 30 February into a day in March.
    if (!ymd.ok())
        return false;
    *days = chr::sys_days{ymd}.time_since_epoch().count();
    return true;
}

// "Z", "+HH", "+HHMM" or "+HH:MM" (or '-'): what to add to reach UTC, in ms.
bool zone_take(scan_t &sc, int64_t *to_utc_ms)
{
    *to_utc_ms = 0;
    if (sc.any("Z"))
        return true;
    // No zone means UTC. This also keeps the index in the next line inside the text.
    if (sc.end())
        return true;
    const char sign = sc.s[sc.pos];
    if (!sc.any("+-"))
        return false;
    int64_t h = 0, m = 0;
    if (!sc.digits(2, &h))
        return false;
    // The colon is optional but minutes must follow anything after the hours, so "+02:" fails.
    if (!sc.end()) {
        (void)sc.any(":");
        if (!sc.digits(2, &m))
            return false;
    }
    if (h > 23 || m > 59)
        return false;
    // A zone ahead of UTC is subtracted: +02:00 gives -7200000 ms.
    const int64_t off = (h * 60 + m) * 60000;
    *to_utc_ms = sign == '+' ? -off : off;
    return true;
}

// Two digits into buf.
char *two_put(char *p, unsigned v)
{
    // Only the last two digits are kept, so the output is two characters wide for any value.
    p[0] = static_cast<char>('0' + v / 10 % 10);
    p[1] = static_cast<char>('0' + v % 10);
    return p + 2;
}

} // namespace

int64_t time_epoch_get(const data_time_t &t)
{
    // The month's first day is the base and the day is added as an offset, so 31 April becomes 1
    // May.
    return month_days_get(t.year, t.month) * DAY_SECONDS + (int64_t{t.day} - 1) * DAY_SECONDS +
           int64_t{t.hour} * 3600 + int64_t{t.minute} * 60 + t.second;
}

data_time_t time_from_epoch(int64_t epoch)
{
    // Rounding down keeps secs in 0..86399: epoch -1 is day -1 and second 86399, 1969-12-31
    // 23:59:59.
    const int64_t days = floor_div(epoch, DAY_SECONDS);
    const int64_t secs = epoch - days * DAY_SECONDS;
    // As in month_days_get: one era of 400 years at a time.
    const int64_t era = floor_div(days, ERA_DAYS);
    // The days left lie within one era from 1970, so chrono sees years 1970..2370 at most; the
    // era's years are added back below.
    const chr::year_month_day ymd{chr::sys_days{chr::days{days - era * ERA_DAYS}}};
    data_time_t t;
    t.year = static_cast<int>(static_cast<int>(ymd.year()) + era * ERA_YEARS);
    t.month = static_cast<int>(unsigned{ymd.month()});
    t.day = static_cast<int>(unsigned{ymd.day()});
    t.hour = static_cast<int>(secs / 3600);
    t.minute = static_cast<int>(secs / 60 % 60);
    t.second = static_cast<int>(secs % 60);
    return t;
}

const char *time_fault_get(const data_time_t &t)
{
    // The first field out of range names the fault. The year is not checked.
    if (t.month < 1 || t.month > 12)
        return "month outside 1..12";
    if (t.day < 1 || t.day > 31)
        return "day outside 1..31";
    if (t.hour < 0 || t.hour > 23)
        return "hour outside 0..23";
    if (t.minute < 0 || t.minute > 59)
        return "minute outside 0..59";
    if (t.second < 0 || t.second > 60)
        return "second outside 0..60";
    return nullptr;
}

size_t time_format(const data_time_t &t, char *buf)
{
    const int n = std::snprintf(buf, 32, "%04d/%02d/%02d %02d:%02d:%02d", t.year, t.month, t.day,
                                t.hour, t.minute, t.second);
    return n < 0 ? 0 : static_cast<size_t>(n);
}

size_t time_iso_format(const data_time_t &t, uint32_t msec, char *buf)
{
    char *p = buf;
    if (t.year >= 0 && t.year <= 9999) {
        p = two_put(p, static_cast<unsigned>(t.year) / 100);
        p = two_put(p, static_cast<unsigned>(t.year) % 100);
    } else {
        p += std::snprintf(p, 8, "%d", t.year);
    }
    // Fields a damaged line may carry outside two digits are clamped to
    // their last two, as they would not make a time anyway.
    *p++ = '-';
    p = two_put(p, static_cast<unsigned>(t.month));
    *p++ = '-';
    p = two_put(p, static_cast<unsigned>(t.day));
    *p++ = 'T';
    p = two_put(p, static_cast<unsigned>(t.hour));
    *p++ = ':';
    p = two_put(p, static_cast<unsigned>(t.minute));
    *p++ = ':';
    p = two_put(p, static_cast<unsigned>(t.second));
    const unsigned ms = msec < 1000 ? msec : 0;
    *p++ = '.';
    *p++ = static_cast<char>('0' + ms / 100);
    p = two_put(p, ms % 100);
    *p++ = 'Z';
    *p = '\0';
    return static_cast<size_t>(p - buf);
}

size_t time_iso_format_ms(int64_t epoch_ms, char *buf)
{
    // Rounding down leaves 0..999 ms for negative times too: -1 ms is second -1 and .999.
    const int64_t s = floor_div(epoch_ms, 1000);
    return time_iso_format(time_from_epoch(s), static_cast<uint32_t>(epoch_ms - s * 1000), buf);
}

int time_text_parse(std::string_view text, int64_t *epoch_ms)
{
    scan_t sc{text};
    int64_t days = 0;
    if (!date_take(sc, &days))
        return -1;
    int64_t h = 0, mi = 0, s = 0, ms = 0, to_utc = 0;
    // A date alone means midnight UTC; a zone cannot follow it without a time.
    if (!sc.end()) {
        if (!sc.any(" T") || !sc.digits(2, &h) || !sc.any(":") || !sc.digits(2, &mi))
            return -1;
        if (sc.any(":")) {
            if (!sc.digits(2, &s))
                return -1;
            if (sc.any(".,")) {
                const size_t n = sc.run();
                // Nine digits is the limit because the fraction is scaled to nanoseconds.
                if (n == 0 || n > 9)
                    return -1;
                int64_t frac = 0;
                (void)sc.digits(n, &frac);
                // Padding to nine digits gives each its place: "5" becomes 500000000, thus 500 ms.
                for (size_t i = n; i < 9; ++i)
                    frac *= 10;
                ms = frac / 1000000;
            }
        }
        if (!zone_take(sc, &to_utc) || !sc.end())
            return -1;
        // Second 60 is refused here, though time_fault_get allows it in a record.
        if (h > 23 || mi > 59 || s > 59)
            return -1;
    }
    *epoch_ms = days * DAY_SECONDS * 1000 + ((h * 60 + mi) * 60 + s) * 1000 + ms + to_utc;
    return 0;
}
