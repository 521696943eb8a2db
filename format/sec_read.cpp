#include "sec_read.h"

#include <algorithm>
#include <bit>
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

// One printf field of an integer: at least `width` characters, padded on
// the left with `pad` ('0': after the sign, as %0Nd), a '+' before positive
// numbers when `plus`; upper-case digits in base 16.
inline char *field_put(char *p, int64_t v, int width, char pad, bool plus, int base = 10)
{
    char digits[24];
    const uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    const auto r = std::to_chars(digits, digits + sizeof digits, mag, base);
    const int nd = static_cast<int>(r.ptr - digits);
    if (base == 16)
        for (int i = 0; i < nd; ++i)
            if (digits[i] >= 'a')
                digits[i] = static_cast<char>(digits[i] - 'a' + 'A');
    const char sign = v < 0 ? '-' : plus ? '+' : '\0';
    const int len = nd + (sign != '\0' ? 1 : 0);
    if (pad == ' ')
        for (int i = len; i < width; ++i)
            *p++ = ' ';
    if (sign != '\0')
        *p++ = sign;
    if (pad == '0')
        for (int i = len; i < width; ++i)
            *p++ = '0';
    std::memcpy(p, digits, static_cast<size_t>(nd));
    return p + nd;
}

bool byte_take(scan_t &sc, unsigned *out)
{
    unsigned v = 0;
    if (!sc.num(&v) || v > 255)
        return false;
    *out = v;
    return true;
}

// Of eight bytes in memory order (little-endian), a nonzero byte for each
// that is not a decimal digit.
constexpr uint64_t digits_off(uint64_t w)
{
    constexpr uint64_t ONES = 0x0101010101010101;
    // A byte is a digit when its high nibble is 3 and its low one below 10.
    return ((w & (ONES * 0xF0)) ^ (ONES * 0x30)) |
           (((w & (ONES * 0x0F)) + ONES * 0x06) & (ONES * 0xF0));
}

// The eight bytes of a pattern as a word: 0xFF for each 'x', else 0.
constexpr uint64_t byte_mask(const char (&pat)[9])
{
    uint64_t m = 0;
    for (int i = 7; i >= 0; --i)
        m = m << 8 | (pat[i] == 'x' ? 0xFF : 0);
    return m;
}

// Eight bytes in memory order as a word.
constexpr uint64_t bytes_of(const char (&b)[9])
{
    uint64_t m = 0;
    for (int i = 7; i >= 0; --i)
        m = m << 8 | static_cast<uint8_t>(b[i]);
    return m;
}

// Of eight bytes in memory order (little-endian), how many lead that are
// decimal digits.
inline int digits_lead(uint64_t w)
{
    constexpr uint64_t ONES = 0x0101010101010101;
    const uint64_t off = digits_off(w);
    const uint64_t nonzero = (((off & (ONES * 0x7F)) + ONES * 0x7F) | off) & (ONES * 0x80);
    return nonzero == 0 ? 8 : std::countr_zero(nonzero) / 8;
}

// The value of the first n (1..8) bytes of w, all decimal digits.
inline uint64_t digits_value(uint64_t w, int n)
{
    constexpr uint64_t ONES = 0x0101010101010101;
    w = ((w & (ONES * 0x0F)) << (8 * (8 - n)));
    w = (w * 10 + (w >> 8)) & 0x00FF00FF00FF00FF;
    w = (w * 100 + (w >> 16)) & 0x0000FFFF0000FFFF;
    return (w * 10000 + (w >> 32)) & 0xFFFFFFFF;
}

// The fields of a line in the recorder's layout, read in one pass that also
// checks the layout: fixed-width date and time, "%3lu" msec below 1000, two
// upper-case hexadecimal digits, then ",%+7ld" six times. True only when
// formatting the fields back gives exactly the line; anything else (wider
// fields, damage) is left to the full parse, which names the fault.
bool fast_parse(std::string_view line, sec_line_t *out)
{
    const char *p = line.data();
    const char *const end = p + line.size();
    // Words are read in memory order as a little-endian machine does.
    if (std::endian::native != std::endian::little || line.size() < 27 + SEC_CHNUM * 7)
        return false;
    const auto dig = [](char c) { return static_cast<unsigned>(c - '0'); };
    // "YYYY/MM/DD HH:MM:SS,mmm,FL," eight bytes at a time: digits where
    // the layout has them, the separators in place.
    uint64_t head[3];
    std::memcpy(head, p, sizeof head);
    if ((digits_off(head[0]) & byte_mask("xxxx-xx-")) != 0 ||
        (digits_off(head[1]) & byte_mask("xx-xx-xx")) != 0 ||
        (digits_off(head[2]) & byte_mask("-xx-----")) != 0 ||
        (head[0] & byte_mask("----x--x")) != bytes_of("\0\0\0\0/\0\0/") ||
        (head[1] & byte_mask("--x--x--")) != bytes_of("\0\0 \0\0:\0\0") ||
        (head[2] & byte_mask("x--x---x")) != bytes_of(":\0\0,\0\0\0,") || p[26] != ',')
        return false;
    sec_line_t r;
    r.year = static_cast<int>(dig(p[0]) * 1000 + dig(p[1]) * 100 + dig(p[2]) * 10 + dig(p[3]));
    r.month = dig(p[5]) * 10 + dig(p[6]);
    r.day = dig(p[8]) * 10 + dig(p[9]);
    r.hour = dig(p[11]) * 10 + dig(p[12]);
    r.minute = dig(p[14]) * 10 + dig(p[15]);
    r.second = dig(p[17]) * 10 + dig(p[18]);
    // msec: "  d", " dd" or "ddd", no leading zero but a lone "0".
    {
        const char a = p[20], b = p[21], c = p[22];
        if (dig(c) > 9)
            return false;
        if (a == ' ' && b == ' ') {
            r.msec = dig(c);
        } else if (a == ' ') {
            if (dig(b) - 1 > 8)
                return false;
            r.msec = dig(b) * 10 + dig(c);
        } else {
            if (dig(a) - 1 > 8 || dig(b) > 9)
                return false;
            r.msec = dig(a) * 100 + dig(b) * 10 + dig(c);
        }
    }
    // Status: two upper-case hexadecimal digits.
    unsigned fl = 0;
    for (int i = 24; i < 26; ++i) {
        const char c = p[i];
        unsigned d;
        if (dig(c) <= 9)
            d = dig(c);
        else if (c >= 'A' && c <= 'F')
            d = static_cast<unsigned>(c - 'A' + 10);
        else
            return false;
        fl = fl * 16 + d;
    }
    r.flags = fl;
    p += 26;
    for (unsigned ch = 0; ch < SEC_CHNUM; ++ch) {
        // ",", blanks, a sign, the digits: seven characters at least, blanks
        // only to fill up to seven, no leading zero but a lone "0", "+0".
        if (p == end || *p != ',')
            return false;
        const char *const field = ++p;
        while (p != end && *p == ' ')
            ++p;
        if (p == end || (*p != '+' && *p != '-'))
            return false;
        const bool neg = *p == '-';
        const char *const digits = ++p;
        uint64_t mag = 0;
        if (end - p >= 8) {
            // Eight bytes at once: how many digits lead, and their value.
            uint64_t w;
            std::memcpy(&w, p, 8);
            const int lead = digits_lead(w);
            if (lead > 0)
                mag = digits_value(w, lead);
            p += lead;
        }
        while (p != end && dig(*p) <= 9) {
            mag = mag * 10 + dig(*p);
            ++p;
        }
        const size_t nd = static_cast<size_t>(p - digits);
        if (nd == 0 || nd > 10 || (nd > 1 && *digits == '0') || (neg && mag == 0) ||
            mag > (neg ? uint64_t{2147483648} : uint64_t{2147483647}))
            return false;
        const size_t blanks = static_cast<size_t>(digits - 1 - field);
        if (blanks != (nd >= 6 ? 0 : 6 - nd))
            return false;
        r.values[ch] = static_cast<int32_t>(neg ? 0 - mag : mag);
    }
    if (p != end)
        return false;
    *out = r;
    return true;
}

// The full parse: every field as from_chars reads it, then the line formatted
// back and compared, so a line off the layout gets the reason of its first
// fault.
const char *sec_line_check(std::string_view line, sec_line_t *out)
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

} // namespace

const char *sec_line_parse(std::string_view line, sec_line_t *out)
{
    if (fast_parse(line, out))
        return nullptr;
    return sec_line_check(line, out);
}

size_t sec_line_format(const sec_line_t &s, char *buf)
{
    // As snprintf("%04d/%02u/%02u %02u:%02u:%02u,%3lu,%02X" and ",%+7ld" six
    // times, then LF), without its cost per field: the check of a month of
    // sec files formats every line once more. Built whole, then cut to
    // SEC_LINE_MAX as snprintf would.
    char line[256];
    char *p = line;
    p = field_put(p, s.year, 4, '0', false);
    *p++ = '/';
    p = field_put(p, s.month, 2, '0', false);
    *p++ = '/';
    p = field_put(p, s.day, 2, '0', false);
    *p++ = ' ';
    p = field_put(p, s.hour, 2, '0', false);
    *p++ = ':';
    p = field_put(p, s.minute, 2, '0', false);
    *p++ = ':';
    p = field_put(p, s.second, 2, '0', false);
    *p++ = ',';
    p = field_put(p, s.msec, 3, ' ', false);
    *p++ = ',';
    p = field_put(p, s.flags, 2, '0', false, 16);
    for (unsigned c = 0; c < SEC_CHNUM; ++c) {
        *p++ = ',';
        p = field_put(p, s.values[c], 7, ' ', true);
    }
    size_t n = static_cast<size_t>(p - line);
    if (n + 2 <= SEC_LINE_MAX)
        line[n++] = '\n';
    const size_t kept = std::min(n, SEC_LINE_MAX - 1);
    std::memcpy(buf, line, kept);
    buf[kept] = '\0';
    return n;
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
            if (lf != nullptr && line.empty() && !too_long && n < SEC_LINE_MAX) {
                // A whole line in the block: read in place.
                sec_line_t s;
                if (const char *why =
                        sec_line_parse(std::string_view(reinterpret_cast<const char *>(p), n), &s))
                    vis.sec_fault(line_no, line_off, why);
                else if (!vis.sec_line(line_no, line_off, s))
                    return 0;
                off += n + 1;
                p = lf + 1;
                ++line_no;
                line_off = off;
                continue;
            }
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
