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
    return a / b - (a % b != 0 && (a < 0) != (b < 0) ? 1 : 0);
}

// Days from 1970-01-01 to the first of the month. std::chrono::year holds
// only -32767..32767 while a high file's year goes to 65535, so the year is
// brought into one 400-year era first and the era's days added back.
int64_t month_days_get(int64_t year, int64_t month)
{
    year += floor_div(month - 1, 12);
    month -= 12 * floor_div(month - 1, 12);
    const int64_t era = floor_div(year, ERA_YEARS);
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

constexpr const char *NOT_A_TIME = "not a time in any of the forms";

// Days from 1970-01-01 to a calendar date, or the reason there is no such
// date.
const char *ymd_days(int64_t y, int64_t m, int64_t d, int64_t *days)
{
    if (m < 1 || m > 12)
        return "month outside 1..12";
    const chr::year_month_day ymd{chr::year{static_cast<int>(y)},
                                  chr::month{static_cast<unsigned>(m)},
                                  chr::day{static_cast<unsigned>(d)}};
    if (!ymd.ok())
        return "no such day in that month";
    *days = chr::sys_days{ymd}.time_since_epoch().count();
    return nullptr;
}

// Days from 1970-01-01 to a day of the year, or the reason there is none.
const char *doy_days(int64_t y, int64_t doy, int64_t *days)
{
    const chr::year year{static_cast<int>(y)};
    if (doy < 1 || doy > (year.is_leap() ? 366 : 365))
        return year.is_leap() ? "day of the year outside 1..366" : "day of the year outside 1..365";
    *days =
        (chr::sys_days{year / chr::January / 1} + chr::days{doy - 1}).time_since_epoch().count();
    return nullptr;
}

// The time of day: the reason it is out of range, or null.
const char *hms_fault(int64_t h, int64_t mi, int64_t s)
{
    if (h > 23)
        return "hour outside 0..23";
    if (mi > 59)
        return "minute outside 0..59";
    if (s > 59)
        return "second outside 0..59";
    return nullptr;
}

// A fraction of a second after its mark: 1 to 9 digits, kept to the
// microsecond.
bool frac_take(scan_t &sc, int64_t *us)
{
    const size_t n = sc.run();
    if (n == 0 || n > 9)
        return false;
    int64_t frac = 0;
    (void)sc.digits(n, &frac);
    for (size_t i = n; i < 9; ++i)
        frac *= 10;
    *us = frac / 1000;
    return true;
}

// One to two digits.
bool short_take(scan_t &sc, int64_t *v)
{
    const size_t n = sc.run();
    return n >= 1 && n <= 2 && sc.digits(n, v);
}

// The ISO date after its year: MM-DD or DDD, '-' or '/' between.
const char *iso_date_take(scan_t &sc, int64_t y, int64_t *days)
{
    if (sc.run() == 3) {
        int64_t doy = 0;
        (void)sc.digits(3, &doy);
        return doy_days(y, doy, days);
    }
    int64_t m = 0, d = 0;
    if (!sc.digits(2, &m) || !sc.any("-/") || !sc.digits(2, &d))
        return NOT_A_TIME;
    return ymd_days(y, m, d, days);
}

// "Z", "+HH", "+HHMM" or "+HH:MM" (or '-'): what to add to reach UTC, in ms.
bool zone_take(scan_t &sc, int64_t *to_utc_ms)
{
    *to_utc_ms = 0;
    if (sc.any("Z"))
        return true;
    if (sc.end())
        return true;
    const char sign = sc.s[sc.pos];
    if (!sc.any("+-"))
        return false;
    int64_t h = 0, m = 0;
    if (!sc.digits(2, &h))
        return false;
    if (!sc.end()) {
        (void)sc.any(":");
        if (!sc.digits(2, &m))
            return false;
    }
    if (h > 23 || m > 59)
        return false;
    const int64_t off = (h * 60 + m) * 60000;
    *to_utc_ms = sign == '+' ? -off : off;
    return true;
}

// Two digits into buf.
char *two_put(char *p, unsigned v)
{
    p[0] = static_cast<char>('0' + v / 10 % 10);
    p[1] = static_cast<char>('0' + v % 10);
    return p + 2;
}

} // namespace

int64_t time_epoch_get(const data_time_t &t)
{
    return month_days_get(t.year, t.month) * DAY_SECONDS + (int64_t{t.day} - 1) * DAY_SECONDS +
           int64_t{t.hour} * 3600 + int64_t{t.minute} * 60 + t.second;
}

data_time_t time_from_epoch(int64_t epoch)
{
    const int64_t days = floor_div(epoch, DAY_SECONDS);
    const int64_t secs = epoch - days * DAY_SECONDS;
    // As in month_days_get: one era of 400 years at a time.
    const int64_t era = floor_div(days, ERA_DAYS);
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
    const int64_t s = floor_div(epoch_ms, 1000);
    return time_iso_format(time_from_epoch(s), static_cast<uint32_t>(epoch_ms - s * 1000), buf);
}

namespace
{

// @SECONDS[.FRACTION] since 1970-01-01 00:00:00 UTC; a leading '-' before.
const char *epoch_take(scan_t &sc, int64_t *epoch_us)
{
    const bool neg = sc.any("-");
    const size_t n = sc.run();
    int64_t secs = 0, us = 0;
    if (n == 0)
        return NOT_A_TIME;
    if (n > 12)
        return "epoch seconds out of range";
    (void)sc.digits(n, &secs);
    if (sc.any(".") && !frac_take(sc, &us))
        return NOT_A_TIME;
    if (!sc.end())
        return NOT_A_TIME;
    *epoch_us = neg ? -(secs * 1000000 + us) : secs * 1000000 + us;
    return nullptr;
}

// After "YYYY,": DDD[,HH[,MM[,SS[.F]]]] (':' also between the parts of the
// time of day) or MM,DD,HH,MM,SS[.F] (SeedLink's TIME and slinktool's -tw).
const char *comma_take(scan_t &sc, int64_t y, int64_t *epoch_us)
{
    size_t commas = 1;
    for (size_t i = sc.pos; i < sc.s.size(); ++i)
        commas += sc.s[i] == ',' ? 1 : 0;
    int64_t days = 0, f[3] = {0, 0, 0}, us = 0;
    const char *why = nullptr;
    size_t parts = 0; // of the time of day
    if (commas == 5) {
        int64_t m = 0, d = 0;
        if (!short_take(sc, &m) || !sc.any(",") || !short_take(sc, &d))
            return NOT_A_TIME;
        if ((why = ymd_days(y, m, d, &days)) != nullptr)
            return why;
        for (parts = 0; parts < 3; ++parts)
            if (!sc.any(",") || !short_take(sc, &f[parts]))
                return NOT_A_TIME;
    } else {
        int64_t doy = 0;
        if (sc.run() != 3 || !sc.digits(3, &doy))
            return NOT_A_TIME;
        if ((why = doy_days(y, doy, &days)) != nullptr)
            return why;
        while (parts < 3 && sc.any(parts == 0 ? "," : ",:")) {
            if (!short_take(sc, &f[parts]))
                return NOT_A_TIME;
            ++parts;
        }
    }
    if (parts == 3 && sc.any(".") && !frac_take(sc, &us))
        return NOT_A_TIME;
    if (!sc.end())
        return NOT_A_TIME;
    if ((why = hms_fault(f[0], f[1], f[2])) != nullptr)
        return why;
    *epoch_us = (days * DAY_SECONDS + (f[0] * 60 + f[1]) * 60 + f[2]) * 1000000 + us;
    return nullptr;
}

// The time of day after a date: HH[:MM[:SS[.F]]] (ISO's extended form) or,
// with `compact`, HH[MM[SS[.F]]]; then Z or an offset. Adds it to *us.
const char *day_time_take(scan_t &sc, bool compact, int64_t *us)
{
    int64_t f[3] = {0, 0, 0}, frac = 0, to_utc_ms = 0;
    if (!sc.digits(2, &f[0]))
        return NOT_A_TIME;
    size_t parts = 1;
    while (parts < 3 && (compact ? sc.run() >= 2 : sc.any(":"))) {
        if (!sc.digits(2, &f[parts]))
            return NOT_A_TIME;
        ++parts;
    }
    if (parts == 3 && sc.any(compact ? "." : ".,") && !frac_take(sc, &frac))
        return NOT_A_TIME;
    if (!zone_take(sc, &to_utc_ms) || !sc.end())
        return NOT_A_TIME;
    if (const char *why = hms_fault(f[0], f[1], f[2]); why != nullptr)
        return why;
    *us += ((f[0] * 60 + f[1]) * 60 + f[2]) * 1000000 + frac + to_utc_ms * 1000;
    return nullptr;
}

} // namespace

const char *time_parse(std::string_view text, int64_t *epoch_us)
{
    scan_t sc{text};
    if (sc.any("@"))
        return epoch_take(sc, epoch_us);
    int64_t y = 0, days = 0;
    if (sc.run() == 8) { // YYYYMMDD[THH[MM[SS[.F]]]][Z]
        int64_t m = 0, d = 0;
        (void)sc.digits(4, &y);
        (void)sc.digits(2, &m);
        (void)sc.digits(2, &d);
        if (const char *why = ymd_days(y, m, d, &days); why != nullptr)
            return why;
        int64_t us = days * DAY_SECONDS * 1000000;
        if (!sc.end()) {
            if (!sc.any("T"))
                return NOT_A_TIME;
            if (const char *why = day_time_take(sc, true, &us); why != nullptr)
                return why;
        }
        *epoch_us = us;
        return nullptr;
    }
    if (!sc.digits(4, &y))
        return NOT_A_TIME;
    if (sc.any(","))
        return comma_take(sc, y, epoch_us);
    if (!sc.any("-/"))
        return NOT_A_TIME;
    if (const char *why = iso_date_take(sc, y, &days); why != nullptr)
        return why;
    int64_t us = days * DAY_SECONDS * 1000000;
    if (!sc.end()) {
        if (!sc.any(" T"))
            return NOT_A_TIME;
        if (const char *why = day_time_take(sc, false, &us); why != nullptr)
            return why;
    }
    *epoch_us = us;
    return nullptr;
}

int time_text_parse(std::string_view text, int64_t *epoch_ms)
{
    int64_t us = 0;
    if (time_parse(text, &us) != nullptr)
        return -1;
    *epoch_ms = floor_div(us, 1000);
    return 0;
}
