#include "data_time.h"

#include <charconv>
#include <cstdio>

namespace
{

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t days_from_civil(int64_t y, int64_t m, int64_t d)
{
    y -= m <= 2 ? 1 : 0;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// Reads exactly `width` digits (or at least one when width is 0) at text[*pos].
bool digits_take(std::string_view text, size_t *pos, size_t width, int64_t *value)
{
    size_t end = *pos;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9' &&
           (width == 0 || end - *pos < width))
        ++end;
    if (end == *pos || (width != 0 && end - *pos != width))
        return false;
    const auto res = std::from_chars(text.data() + *pos, text.data() + end, *value);
    if (res.ec != std::errc{})
        return false;
    *pos = end;
    return true;
}

bool char_take(std::string_view text, size_t *pos, std::string_view any)
{
    if (*pos < text.size() && any.find(text[*pos]) != std::string_view::npos) {
        ++*pos;
        return true;
    }
    return false;
}

} // namespace

int64_t time_epoch_get(const data_time_t &t)
{
    return days_from_civil(t.year, t.month, 1) * 86400 + (int64_t{t.day} - 1) * 86400 +
           int64_t{t.hour} * 3600 + int64_t{t.minute} * 60 + t.second;
}

data_time_t time_from_epoch(int64_t epoch)
{
    int64_t days = epoch / 86400;
    int64_t secs = epoch % 86400;
    if (secs < 0) {
        secs += 86400;
        --days;
    }
    // Inverse of days_from_civil.
    const int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const int64_t m = mp < 10 ? mp + 3 : mp - 9;
    data_time_t t;
    t.year = static_cast<int>(yoe + era * 400 + (m <= 2 ? 1 : 0));
    t.month = static_cast<int>(m);
    t.day = static_cast<int>(d);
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

int time_text_parse(std::string_view text, int64_t *epoch_ms)
{
    size_t pos = 0;
    int64_t y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
    if (!digits_take(text, &pos, 4, &y) || !char_take(text, &pos, "-/") ||
        !digits_take(text, &pos, 2, &mo) || !char_take(text, &pos, "-/") ||
        !digits_take(text, &pos, 2, &d))
        return -1;
    if (pos < text.size()) {
        if (!char_take(text, &pos, " T") || !digits_take(text, &pos, 2, &h) ||
            !char_take(text, &pos, ":") || !digits_take(text, &pos, 2, &mi))
            return -1;
        if (char_take(text, &pos, ":")) {
            if (!digits_take(text, &pos, 2, &s))
                return -1;
            if (char_take(text, &pos, ".")) {
                const size_t start = pos;
                int64_t frac = 0;
                if (!digits_take(text, &pos, 0, &frac) || pos - start > 3)
                    return -1;
                for (size_t i = pos - start; i < 3; ++i)
                    frac *= 10;
                ms = frac;
            }
        }
    }
    if (pos != text.size())
        return -1;
    data_time_t t{static_cast<int>(y), static_cast<int>(mo), static_cast<int>(d),
                  static_cast<int>(h), static_cast<int>(mi), static_cast<int>(s)};
    if (time_fault_get(t) != nullptr || t.second > 59)
        return -1;
    *epoch_ms = time_epoch_get(t) * 1000 + ms;
    return 0;
}
