#include "sec_read.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace
{

constexpr size_t CHUNK = size_t{256} << 10; // bytes read at once

// Cursor over one line.
struct scan_t {
    std::string_view s;
    size_t pos = 0;

    bool lit(char c)
    {
        if (pos < s.size() && s[pos] == c) {
            ++pos;
            return true;
        }
        return false;
    }
    void blanks()
    {
        while (pos < s.size() && s[pos] == ' ')
            ++pos;
    }
    template <typename T> bool num(T *v, int base = 10)
    {
        const char *b = s.data() + pos;
        const char *e = s.data() + s.size();
        if (b == e || *b == '+' || *b == ' ')
            return false;
        const auto r = std::from_chars(b, e, *v, base);
        if (r.ec != std::errc{})
            return false;
        pos = static_cast<size_t>(r.ptr - s.data());
        return true;
    }
};

bool byte_take(scan_t &sc, unsigned *out)
{
    unsigned v = 0;
    if (!sc.num(&v) || v > 255)
        return false;
    *out = v;
    return true;
}

} // namespace

const char *sec_line_parse(std::string_view line, sec_line_t *out)
{
    if (line.size() + 1 > SEC_LINE_MAX)
        return "line too long";
    scan_t sc{line};
    sec_line_t r;
    if (!sc.num(&r.year) || r.year < -32768 || r.year > 32767 || !sc.lit('/') ||
        !byte_take(sc, &r.month) || !sc.lit('/') || !byte_take(sc, &r.day))
        return "no date";
    if (!sc.lit(' ') || !byte_take(sc, &r.hour) || !sc.lit(':') || !byte_take(sc, &r.minute) ||
        !sc.lit(':') || !byte_take(sc, &r.second))
        return "no time";
    sc.blanks();
    if (!sc.lit(','))
        return "no milliseconds";
    sc.blanks();
    if (sc.pos < line.size() && line[sc.pos] == '-')
        return "no milliseconds";
    if (!sc.num(&r.msec))
        return "no milliseconds";
    if (!sc.lit(',') || !sc.num(&r.flags, 16) || r.flags > 255)
        return "no status";
    for (unsigned c = 0; c < SEC_CHNUM; ++c) {
        if (!sc.lit(','))
            return "fewer than six values";
        sc.blanks();
        const bool plus = sc.lit('+');
        if ((plus && sc.pos < line.size() && line[sc.pos] == '-') || !sc.num(&r.values[c]))
            return "bad value";
    }
    if (sc.pos != line.size())
        return "characters after the sixth value";
    // The fields read; the text must also be exactly what the recorder writes
    // (paddings, widths, signs, upper-case hexadecimal).
    char again[SEC_LINE_MAX];
    const size_t n = sec_line_format(r, again);
    if (n != line.size() + 1 || std::memcmp(again, line.data(), line.size()) != 0)
        return "not in the recorder's layout";
    *out = r;
    return nullptr;
}

size_t sec_line_format(const sec_line_t &s, char *buf)
{
    int n = std::snprintf(buf, SEC_LINE_MAX, "%04d/%02u/%02u %02u:%02u:%02u,%3lu,%02X", s.year,
                          s.month, s.day, s.hour, s.minute, s.second,
                          static_cast<unsigned long>(s.msec), s.flags);
    for (unsigned c = 0; c < SEC_CHNUM && n > 0; ++c)
        n += std::snprintf(buf + n, SEC_LINE_MAX - static_cast<size_t>(n), ",%+7ld",
                           static_cast<long>(s.values[c]));
    if (n > 0 && static_cast<size_t>(n) + 2 <= SEC_LINE_MAX) {
        buf[n++] = '\n';
        buf[n] = '\0';
    }
    return n < 0 ? 0 : static_cast<size_t>(n);
}

data_time_t sec_time_get(const sec_line_t &s)
{
    return data_time_t{s.year,
                       static_cast<int>(s.month),
                       static_cast<int>(s.day),
                       static_cast<int>(s.hour),
                       static_cast<int>(s.minute),
                       static_cast<int>(s.second)};
}

int sec_walk(data_source_t &src, sec_visitor_t &vis)
{
    const std::unique_ptr<uint8_t[]> buf(new uint8_t[CHUNK]);
    std::vector<char> line; // the line being gathered, up to SEC_LINE_MAX bytes
    line.reserve(SEC_LINE_MAX);
    bool too_long = false; // the current line passed SEC_LINE_MAX; its rest is skipped
    uint64_t line_no = 1, line_off = 0, off = 0;
    for (;;) {
        const long r = src.data_read(std::span<uint8_t>(buf.get(), CHUNK));
        if (r < 0)
            return -1;
        if (r == 0)
            break;
        const uint8_t *p = buf.get();
        const uint8_t *end = p + r;
        while (p < end) {
            const auto *lf =
                static_cast<const uint8_t *>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
            const uint8_t *stop = lf != nullptr ? lf : end;
            const size_t n = static_cast<size_t>(stop - p);
            if (!too_long) {
                if (line.size() + n >= SEC_LINE_MAX)
                    too_long = true;
                else
                    line.insert(line.end(), p, stop);
            }
            off += n;
            p = stop;
            if (lf == nullptr)
                break;
            ++p;
            ++off;
            if (too_long) {
                vis.sec_fault(line_no, line_off, "line too long");
            } else {
                sec_line_t s;
                if (const char *why =
                        sec_line_parse(std::string_view(line.data(), line.size()), &s))
                    vis.sec_fault(line_no, line_off, why);
                else if (!vis.sec_line(line_no, line_off, s))
                    return 0;
            }
            line.clear();
            too_long = false;
            ++line_no;
            line_off = off;
        }
    }
    if (off != line_off)
        vis.sec_fault(line_no, line_off, "last line cut short (no end of line)");
    return 0;
}
