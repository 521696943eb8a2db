// Support for the tests of the data files and the recorder: a private mount
// namespace in which the data root is a fresh tmpfs (so nothing reaches the
// host's /home/data), captured syslog, and AD records built from a date.
//
// Include it in exactly one source file of a test program: it defines the
// program's syslog().
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "ad_record.h"
#include "paths.h"

namespace rec_sandbox
{

struct log_line_t {
    int prio;
    std::string text;
    bool operator==(const log_line_t &) const = default;
    friend std::ostream &operator<<(std::ostream &os, const log_line_t &l)
    {
        return os << "<" << l.prio << "> \"" << l.text << "\"";
    }
};

// Every syslog call of the program, in order.
inline std::vector<log_line_t> logged;

// Set once the private namespace with its tmpfs over /home is in place;
// nothing touches the data root before.
inline bool entered = false;

[[gnu::format(printf, 2, 0)]] inline void capture(int prio, const char *fmt, va_list ap)
{
    char buf[1024];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    logged.push_back({LOG_PRI(prio), buf});
}

inline std::vector<std::string> logged_at(int prio)
{
    std::vector<std::string> out;
    for (const auto &l : logged)
        if (l.prio == prio)
            out.push_back(l.text);
    return out;
}

inline bool write_text(const char *path, const std::string &text)
{
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

// The namespace is made once per process; false with the reason when it
// cannot be (not root and no user namespaces, no /home to mount over).
inline bool enter(std::string &why)
{
    static int state = 0; // 1 entered, -1 impossible
    static std::string reason;
    if (state != 0) {
        why = reason;
        return state > 0;
    }
    state = -1;
    char before[64] = {}, after[64] = {};
    if (readlink("/proc/self/ns/mnt", before, sizeof before - 1) < 0) {
        reason = "no /proc/self/ns/mnt";
        why = reason;
        return false;
    }
    if (unshare(CLONE_NEWNS) != 0) {
        // Not root: a user namespace of our own gives the right to mount.
        const uid_t uid = getuid();
        const gid_t gid = getgid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
            reason = std::string("cannot make a mount namespace: ") + std::strerror(errno);
            why = reason;
            return false;
        }
        write_text("/proc/self/setgroups", "deny");
        write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
        write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        reason = std::string("cannot make the mounts private: ") + std::strerror(errno);
        why = reason;
        return false;
    }
    if (readlink("/proc/self/ns/mnt", after, sizeof after - 1) < 0 ||
        std::strcmp(before, after) == 0) {
        reason = "still in the host's mount namespace";
        why = reason;
        return false;
    }
    struct stat sb;
    if (stat("/home", &sb) != 0 || !S_ISDIR(sb.st_mode)) {
        reason = "no /home to mount a tmpfs over";
        why = reason;
        return false;
    }
    if (mount("rec-test", "/home", "tmpfs", 0, "size=64m,mode=755") != 0 ||
        mkdir(TARVIK_DATA_ROOT, 0755) != 0) {
        reason = std::string("cannot mount the test data root: ") + std::strerror(errno);
        why = reason;
        return false;
    }
    state = 1;
    entered = true;
    return true;
}

// An empty data root; with size_kib > 0 a file system of that size, to fill.
inline bool data_root_reset(int size_kib = 0)
{
    if (!entered)
        return false;
    while (umount2(TARVIK_DATA_ROOT, MNT_DETACH) == 0) {
    }
    std::error_code ec;
    std::filesystem::remove_all(TARVIK_DATA_ROOT, ec);
    if (mkdir(TARVIK_DATA_ROOT, 0755) != 0)
        return false;
    if (size_kib > 0) {
        const std::string opt = "size=" + std::to_string(size_kib) + "k,mode=755";
        if (mount("rec-test-small", TARVIK_DATA_ROOT, "tmpfs", 0, opt.c_str()) != 0)
            return false;
    }
    return true;
}

inline std::string data_path(const std::string &rel)
{
    return std::string(TARVIK_DATA_ROOT) + "/" + rel;
}

inline bool exists(const std::string &rel)
{
    struct stat sb;
    return stat(data_path(rel).c_str(), &sb) == 0;
}

inline std::string read_file(const std::string &rel)
{
    std::ifstream in(data_path(rel), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every regular file under the data root, relative, sorted.
inline std::vector<std::string> data_files()
{
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(TARVIK_DATA_ROOT, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (it->is_regular_file())
            out.push_back(std::filesystem::relative(it->path(), TARVIK_DATA_ROOT).string());
    std::sort(out.begin(), out.end());
    return out;
}

// A record of the given UTC time with valid board time, freq samples per
// channel and values that differ from second to second.
inline ad_data_t record_at(time_t t, int freq = AD_SAMPLE)
{
    ad_data_t rec{};
    struct tm tm_utc {
    };
    gmtime_r(&t, &tm_utc);
    rec.year = tm_utc.tm_year + 1900;
    rec.month = static_cast<std::uint8_t>(tm_utc.tm_mon + 1);
    rec.day = static_cast<std::uint8_t>(tm_utc.tm_mday);
    rec.hour = static_cast<std::uint8_t>(tm_utc.tm_hour);
    rec.minute = static_cast<std::uint8_t>(tm_utc.tm_min);
    rec.second = static_cast<std::uint8_t>(tm_utc.tm_sec);
    rec.tm.tm_year = tm_utc.tm_year;
    rec.tm.tm_mon = tm_utc.tm_mon;
    rec.tm.tm_mday = tm_utc.tm_mday;
    rec.tm.tm_hour = tm_utc.tm_hour;
    rec.tm.tm_min = tm_utc.tm_min;
    rec.tm.tm_sec = tm_utc.tm_sec;
    rec.msec = static_cast<std::uint32_t>(t % 1000);
    rec.flags = 0x07;
    rec.freq = freq;
    const auto v = static_cast<std::int32_t>(t % 100000);
    for (int c = 0; c < AD_CHNUM; ++c) {
        rec.sec_data[c] = (c % 2 == 0 ? v : -v) * (c + 1);
        for (int j = 0; j < freq; ++j)
            rec.high_data[c][j] = ((v * 7 + c * 1000 + j * 13) % 16777216) - 8388608;
    }
    return rec;
}

// UTC seconds of a date and time.
inline time_t utc(int year, int month, int day, int hour, int minute, int second)
{
    struct tm t {
    };
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return timegm(&t);
}

} // namespace rec_sandbox

// The modules log through syslog(); these definitions take their calls.
extern "C" void syslog(int prio, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    rec_sandbox::capture(prio, fmt, ap);
    va_end(ap);
}

extern "C" [[gnu::format(printf, 3, 4)]] void __syslog_chk(int prio, int flag, const char *fmt,
                                                           ...);
extern "C" void __syslog_chk(int prio, int, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    rec_sandbox::capture(prio, fmt, ap);
    va_end(ap);
}
