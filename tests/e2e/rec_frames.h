// Frames for replay files, written from the board's frame layout, and what
// the data files must hold for them: the sec line and the high record of
// each frame, computed here without any of the daemon's code.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "e2e.h"

namespace rec_frames
{

struct frame_t {
    std::uint8_t mark = 0x24;
    std::uint32_t msec = 0;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    std::uint8_t flags = 0x07;
    std::int32_t sec[6] = {};
    std::int32_t data[6][50] = {}; // 24-bit values
};

// Frame i of a run starting at UTC second t0: one board second per frame,
// values that change from frame to frame over the whole 24-bit range.
inline frame_t frame_at(time_t t0, int i)
{
    frame_t f;
    const time_t t = t0 + i;
    struct tm u {
    };
    gmtime_r(&t, &u);
    f.year = u.tm_year + 1900;
    f.month = u.tm_mon + 1;
    f.day = u.tm_mday;
    f.hour = u.tm_hour;
    f.minute = u.tm_min;
    f.second = u.tm_sec;
    f.msec = static_cast<std::uint32_t>((i * 37) % 1000);
    std::uint32_t x = 2463534242u ^ static_cast<std::uint32_t>(i * 2654435761u);
    auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    };
    for (int c = 0; c < 6; ++c) {
        // Signs, widths up to the 7-character field and beyond it.
        const auto r = static_cast<std::int32_t>(next() % 20000001u) - 10000000;
        f.sec[c] = c == 5 ? r * 100 : r >> (4 * c);
        for (int s = 0; s < 50; ++s)
            f.data[c][s] = static_cast<std::int32_t>(next() % 16777216u) - 8388608;
    }
    return f;
}

inline void put(std::string &b, std::size_t off, std::uint64_t v, int n)
{
    for (int k = 0; k < n; ++k)
        b[off + static_cast<std::size_t>(k)] = static_cast<char>((v >> (8 * k)) & 0xFF);
}

// The 965 bytes the board sends.
inline std::string encode(const frame_t &f)
{
    std::string b(965, '\0');
    b[0] = static_cast<char>(f.mark);
    for (int k = 1; k <= 18; ++k)
        b[static_cast<std::size_t>(k)] = static_cast<char>(0x40 + k); // header, carried
    put(b, 19, 0x11223344u, 4);
    put(b, 23, f.msec, 4);
    put(b, 27, 0x55667788u, 4);
    put(b, 31, static_cast<std::uint16_t>(f.year), 2);
    b[33] = static_cast<char>(f.month);
    b[34] = static_cast<char>(f.day);
    b[35] = static_cast<char>(f.hour);
    b[36] = static_cast<char>(f.minute);
    b[37] = static_cast<char>(f.second);
    b[38] = static_cast<char>(f.flags);
    for (int c = 0; c < 6; ++c)
        put(b, 39 + 4 * static_cast<std::size_t>(c), static_cast<std::uint32_t>(f.sec[c]), 4);
    for (int c = 0; c < 6; ++c)
        for (int s = 0; s < 50; ++s)
            put(b, 63 + 3 * static_cast<std::size_t>(50 * c + s),
                static_cast<std::uint32_t>(f.data[c][s]) & 0xFFFFFF, 3);
    std::uint8_t a = 0, h = 0;
    for (std::size_t k = 1; k <= 962; ++k) {
        a = static_cast<std::uint8_t>(a + static_cast<std::uint8_t>(b[k]));
        h = static_cast<std::uint8_t>(h + a);
    }
    put(b, 963, static_cast<std::uint32_t>(h) << 8 | a, 2);
    return b;
}

inline std::string sec_line(const frame_t &f)
{
    char line[160];
    std::snprintf(line, sizeof line,
                  "%04d/%02d/%02d %02d:%02d:%02d,%3u,%02X,%+7d,%+7d,%+7d,%+7d,%+7d,%+7d\n", f.year,
                  f.month, f.day, f.hour, f.minute, f.second, f.msec, f.flags, f.sec[0], f.sec[1],
                  f.sec[2], f.sec[3], f.sec[4], f.sec[5]);
    return line;
}

// The high record at freq: block means of 50 / freq samples.
inline std::string high_record(const frame_t &f, int freq)
{
    std::string b(14 + 18 * static_cast<std::size_t>(freq), '\0');
    put(b, 0, static_cast<std::uint16_t>(f.year), 2);
    b[2] = static_cast<char>(f.month);
    b[3] = static_cast<char>(f.day);
    b[4] = static_cast<char>(f.hour);
    b[5] = static_cast<char>(f.minute);
    b[6] = static_cast<char>(f.second);
    put(b, 7, f.msec, 4);
    b[11] = static_cast<char>(f.flags);
    put(b, 12, static_cast<std::uint16_t>(freq), 2);
    const int n = 50 / freq;
    std::size_t off = 14;
    for (int c = 0; c < 6; ++c)
        for (int j = 0; j < freq; ++j) {
            long long sum = 0;
            for (int k = 0; k < n; ++k)
                sum += f.data[c][n * j + k];
            put(b, off, static_cast<std::uint64_t>(sum / n) & 0xFFFFFF, 3);
            off += 3;
        }
    return b;
}

inline std::string sec_name(const frame_t &f)
{
    char name[64];
    std::snprintf(name, sizeof name, "%04d/%02d/%04d%02d%02d.sec", f.year, f.month, f.year, f.month,
                  f.day);
    return name;
}

inline std::string high_name(const frame_t &f)
{
    char name[64];
    std::snprintf(name, sizeof name, "%04d/%02d/%04d%02d%02d%02d.high", f.year, f.month, f.year,
                  f.month, f.day, f.hour);
    return name;
}

// A scripted run: the frames in sending order, and which of them the
// daemon must accept (rejected frames are never recorded).
struct script_t {
    std::vector<frame_t> frames;
    std::vector<bool> accepted;

    std::string replay() const
    {
        std::string out;
        for (const auto &f : frames)
            out += encode(f);
        return out;
    }
    std::vector<int> accepted_indices() const
    {
        std::vector<int> out;
        for (std::size_t i = 0; i < frames.size(); ++i)
            if (accepted[i])
                out.push_back(static_cast<int>(i));
        return out;
    }
};

inline script_t script(time_t t0, int n)
{
    script_t s;
    for (int i = 0; i < n; ++i) {
        s.frames.push_back(frame_at(t0, i));
        s.accepted.push_back(true);
    }
    return s;
}

// What the daemon recorded: the run of accepted frames, as positions in
// the accepted list, that the sec files and the high files hold.
struct recorded_t {
    int first = -1; // position of the first recorded frame
    int sec_n = 0;  // frames in the sec files
    int high_n = 0; // frames in the high files
};

inline std::map<std::string, std::string> files_of(const e2e::sim_run &run,
                                                   const std::string &suffix)
{
    std::map<std::string, std::string> out;
    for (const auto &rel : run.data_files())
        if (rel.size() > suffix.size() &&
            rel.compare(rel.size() - suffix.size(), suffix.size(), suffix) == 0)
            out[rel] = run.data_file(rel);
    return out;
}

// Checks that the data files hold, byte for byte, one contiguous run of
// the accepted frames, each once, the sec and the high files starting with
// the same frame; `before` is what the files held before this run.
inline recorded_t check_recorded(const e2e::sim_run &run, const script_t &s, int freq,
                                 const std::map<std::string, std::string> &before = {})
{
    recorded_t r;
    const auto idx = s.accepted_indices();
    auto sec_files = files_of(run, ".sec");
    auto high_files = files_of(run, ".high");
    // What this run added to each file.
    for (auto *files : {&sec_files, &high_files})
        for (auto &[name, bytes] : *files) {
            const auto it = before.find(name);
            if (it == before.end())
                continue;
            EXPECT_TRUE(bytes.compare(0, it->second.size(), it->second) == 0)
                << name << ": what was written before changed";
            bytes.erase(0, it->second.size());
        }
    std::string first_line;
    for (const auto &[name, bytes] : sec_files)
        if (!bytes.empty()) {
            first_line = bytes.substr(0, bytes.find('\n') + 1);
            break;
        }
    std::size_t sec_total = 0, high_total = 0;
    for (const auto &[name, bytes] : sec_files)
        sec_total += bytes.size();
    for (const auto &[name, bytes] : high_files)
        high_total += bytes.size();
    for (std::size_t p = 0; p < idx.size() && r.first < 0; ++p)
        if (sec_total > 0 ? sec_line(s.frames[idx[p]]) == first_line
                          : high_total > 0 && high_files.begin()->second.compare(
                                                  0, 14 + 18 * static_cast<std::size_t>(freq),
                                                  high_record(s.frames[idx[p]], freq)) == 0)
            r.first = static_cast<int>(p);
    if (r.first < 0) {
        ADD_FAILURE() << "the files begin with no frame of the script";
        return r;
    }
    // Lay the expected lines and records out over the files, frame by
    // frame, as far as the files reach.
    std::map<std::string, std::string> want_sec, want_high;
    std::size_t sec_len = 0, high_len = 0;
    for (std::size_t p = static_cast<std::size_t>(r.first); p < idx.size(); ++p) {
        const frame_t &f = s.frames[idx[p]];
        const std::string line = sec_line(f);
        if (sec_len + line.size() <= sec_total) {
            want_sec[sec_name(f)] += line;
            sec_len += line.size();
            ++r.sec_n;
        }
        const std::string rec = high_record(f, freq);
        if (high_len + rec.size() <= high_total) {
            want_high[high_name(f)] += rec;
            high_len += rec.size();
            ++r.high_n;
        }
    }
    EXPECT_EQ(sec_len, sec_total) << "the sec files end in the middle of a line";
    EXPECT_EQ(high_len, high_total) << "the high files end in the middle of a record";
    for (auto *files : {&sec_files, &high_files})
        for (auto it = files->begin(); it != files->end();)
            it = it->second.empty() ? files->erase(it) : std::next(it);
    auto names = [](const std::map<std::string, std::string> &m) {
        std::vector<std::string> v;
        for (const auto &[name, bytes] : m)
            v.push_back(name + " (" + std::to_string(bytes.size()) + ")");
        return v;
    };
    EXPECT_EQ(names(sec_files), names(want_sec));
    EXPECT_EQ(names(high_files), names(want_high));
    for (const auto &[name, bytes] : want_sec)
        EXPECT_TRUE(sec_files[name] == bytes) << name << " differs from the frames";
    for (const auto &[name, bytes] : want_high)
        EXPECT_TRUE(high_files[name] == bytes) << name << " differs from the frames";
    return r;
}

inline long count_syslog(const e2e::sim_run &run, int prio, const std::string &text)
{
    long n = 0;
    for (const auto &l : run.syslog())
        n += l.prio == prio && l.text == text ? 1 : 0;
    return n;
}

inline long count_syslog_prefix(const e2e::sim_run &run, const std::string &prefix)
{
    long n = 0;
    for (const auto &l : run.syslog())
        n += l.text.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
}

} // namespace rec_frames
