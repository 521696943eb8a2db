/*
 * Reads a path's kind from its extension, then, for a known kind, a date from the digits of the
 * base name and a year and month from the two directories above. name_parse cuts the path with
 * base_get and parent_get and tests the pieces with digits_get. Name and directories are judged
 * separately, so either can hold without the other. name_format goes the other way, from fields to
 * a base name.
 */
#include "data_name.h"

#include <cstdio>

namespace
{

// Value of text[from, from + n) when all of it are digits, else -1.
int digits_get(std::string_view text, size_t from, size_t n)
{
    if (from + n > text.size())
        return -1;
    int v = 0;
    for (size_t i = from; i < from + n; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return -1;
        v = v * 10 + (text[i] - '0');
    }
    return v;
}

bool ends_with(std::string_view text, std::string_view tail)
{
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// Drops the last component of a path and any slashes before it.
std::string_view parent_get(std::string_view path)
{
    while (!path.empty() && path.back() == '/')
        path.remove_suffix(1);
    const size_t slash = path.rfind('/');
    // A bare file name has no parent; the empty result then fails the size tests in name_parse.
    if (slash == std::string_view::npos)
        return {};
    path = path.substr(0, slash);
    while (!path.empty() && path.back() == '/')
        path.remove_suffix(1);
    return path;
}

std::string_view base_get(std::string_view path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

} // namespace

data_name_t name_parse(std::string_view path)
{
    data_name_t n;
    const std::string_view base = base_get(path);
    size_t digits = 0;
    if (ends_with(base, ".sec")) {
        n.kind = data_kind_t::sec;
        digits = 8;
    } else if (ends_with(base, ".high")) {
        n.kind = data_kind_t::high;
        digits = 10;
    } else {
        return n;
    }
    const size_t ext = n.kind == data_kind_t::sec ? 4 : 5;
    // The length must match exactly: 20240501.sec (8 + 4) can carry a date, 20240501a.sec cannot.
    // Only digits are tested, not the calendar, so month 13 passes.
    if (base.size() == digits + ext) {
        const int y = digits_get(base, 0, 4), m = digits_get(base, 4, 2),
                  d = digits_get(base, 6, 2);
        const int h = n.kind == data_kind_t::high ? digits_get(base, 8, 2) : 0;
        if (y >= 0 && m >= 0 && d >= 0 && h >= 0) {
            n.dated = true;
            n.year = y;
            n.month = m;
            n.day = d;
            n.hour = n.kind == data_kind_t::high ? h : -1;
        }
    }
    const std::string_view mdir = parent_get(path);
    const std::string_view ydir = parent_get(mdir);
    const std::string_view mname = base_get(mdir), yname = base_get(ydir);
    // For a/2024/05/x.sec, mdir is a/2024/05, mname is 05 and yname is 2024. The sizes are tested
    // first because digits_get reads a fixed width and would accept longer names.
    if (mname.size() == 2 && yname.size() == 4 && digits_get(mname, 0, 2) >= 0 &&
        digits_get(yname, 0, 4) >= 0 && !mdir.empty() && mdir.size() > mname.size()) {
        n.in_month_dir = true;
        n.dir_month = digits_get(mname, 0, 2);
        n.dir_year = digits_get(yname, 0, 4);
    }
    return n;
}

void name_format(data_kind_t kind, int year, int month, int day, int hour, char *buf)
{
    if (kind == data_kind_t::high)
        std::snprintf(buf, 48, "%04d%02d%02d%02d.high", year, month, day, hour);
    else
        std::snprintf(buf, 48, "%04d%02d%02d.sec", year, month, day);
}
