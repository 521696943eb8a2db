#pragma once
// Test fixtures for the data tools: high records and sec lines built byte by
// byte from the file layout, written into a private temporary tree.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fx
{

// The date and time fields of one record, stepped second by second.
struct stamp_t {
    int year = 2024, month = 5, day = 1, hour = 12, minute = 0, second = 0;

    stamp_t plus(int secs) const
    {
        std::tm tm{};
        tm.tm_year = year - 1900;
        tm.tm_mon = month - 1;
        tm.tm_mday = day;
        tm.tm_hour = hour;
        tm.tm_min = minute;
        tm.tm_sec = second;
        const std::time_t t = ::timegm(&tm) + secs;
        std::tm out{};
        ::gmtime_r(&t, &out);
        return stamp_t{out.tm_year + 1900, out.tm_mon + 1, out.tm_mday,
                       out.tm_hour,        out.tm_min,     out.tm_sec};
    }
};

// A known, varied 24-bit sample for (second, channel, index), both signs
// and the extremes included.
inline int32_t sample(const stamp_t &t, unsigned ch, unsigned j)
{
    const uint32_t x =
        static_cast<uint32_t>(t.minute * 60 + t.second) * 2654435761u + ch * 40503u + j * 977u;
    if (j == 0 && ch == 5)
        return -8388608;
    if (j == 1 && ch == 5)
        return 8388607;
    return static_cast<int32_t>(x % 16777216u) - 8388608;
}

struct rec_t {
    stamp_t t;
    uint32_t msec = 5;
    uint8_t flags = 0x07;
    unsigned freq = 50;
    int sample_shift = 0; // added to every sample, to tell records apart
};

inline void put_le(std::vector<uint8_t> &out, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

inline int32_t rec_sample(const rec_t &r, unsigned ch, unsigned j)
{
    int64_t v = int64_t{sample(r.t, ch, j)} + r.sample_shift;
    if (v > 8388607)
        v -= 16777216;
    if (v < -8388608)
        v += 16777216;
    return static_cast<int32_t>(v);
}

// One high record: 14-byte head, then channel by channel freq 3-byte samples.
inline std::vector<uint8_t> high_rec(const rec_t &r)
{
    std::vector<uint8_t> out;
    put_le(out, static_cast<uint16_t>(r.t.year), 2);
    out.push_back(static_cast<uint8_t>(r.t.month));
    out.push_back(static_cast<uint8_t>(r.t.day));
    out.push_back(static_cast<uint8_t>(r.t.hour));
    out.push_back(static_cast<uint8_t>(r.t.minute));
    out.push_back(static_cast<uint8_t>(r.t.second));
    put_le(out, r.msec, 4);
    out.push_back(r.flags);
    put_le(out, r.freq, 2);
    for (unsigned c = 0; c < 6; ++c)
        for (unsigned j = 0; j < r.freq; ++j)
            put_le(out, static_cast<uint32_t>(rec_sample(r, c, j)) & 0xFFFFFFu, 3);
    return out;
}

// n consecutive records from `first`, one a second.
inline std::vector<uint8_t> high_run(stamp_t first, int n, unsigned freq = 50, uint32_t msec = 5)
{
    std::vector<uint8_t> out;
    for (int i = 0; i < n; ++i) {
        rec_t r;
        r.t = first.plus(i);
        r.freq = freq;
        r.msec = msec;
        const auto b = high_rec(r);
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

// The one-second value of channel ch for a sec line.
inline long sec_value(const stamp_t &t, unsigned ch)
{
    return static_cast<long>(sample(t, ch, 3)) * (ch == 2 ? 100 : 1);
}

inline std::string sec_line(const stamp_t &t, unsigned long msec = 5, unsigned flags = 7)
{
    char buf[160];
    int n = std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d,%3lu,%02X", t.year,
                          t.month, t.day, t.hour, t.minute, t.second, msec, flags);
    for (unsigned c = 0; c < 6; ++c)
        n += std::snprintf(buf + n, sizeof buf - static_cast<size_t>(n), ",%+7ld", sec_value(t, c));
    return std::string(buf, static_cast<size_t>(n)) + "\n";
}

inline std::string sec_run(stamp_t first, int n)
{
    std::string s;
    for (int i = 0; i < n; ++i)
        s += sec_line(first.plus(i));
    return s;
}

inline std::string high_name(const stamp_t &t)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d/%02d/%04d%02d%02d%02d.high", t.year, t.month, t.year,
                  t.month, t.day, t.hour);
    return buf;
}

inline std::string sec_name(const stamp_t &t)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d/%02d/%04d%02d%02d.sec", t.year, t.month, t.year, t.month,
                  t.day);
    return buf;
}

// A private directory, removed with everything in it when the test ends.
class dir_t
{
  public:
    dir_t()
    {
        std::string tmpl =
            (std::filesystem::temp_directory_path() / "tarvik-tools-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr)
            std::abort();
        path_ = tmpl;
    }
    ~dir_t()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    dir_t(const dir_t &) = delete;
    dir_t &operator=(const dir_t &) = delete;

    const std::string &path() const
    {
        return path_;
    }
    std::string at(const std::string &rel) const
    {
        return path_ + "/" + rel;
    }

    template <typename Bytes> std::string write(const std::string &rel, const Bytes &bytes) const
    {
        const std::string p = at(rel);
        std::filesystem::create_directories(std::filesystem::path(p).parent_path());
        std::ofstream f(p, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char *>(bytes.data()),
                static_cast<std::streamsize>(bytes.size()));
        return p;
    }

  private:
    std::string path_;
};

inline std::string read_all(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

} // namespace fx
