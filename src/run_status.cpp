#include "run_status.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "sts.h"

#ifndef TARVIK_VERSION
#define TARVIK_VERSION "unknown"
#endif

namespace
{

constexpr std::int64_t US_PER_S = 1000000;
constexpr std::int64_t CHECK_GAP_US = US_PER_S; // the figures are looked at once a second
constexpr std::size_t PATH_MAX_LEN = 128;       // the run directory and a file name
constexpr std::size_t TEXT_MAX = 640;           // every line at its longest, with room

// All of it is used under the recorder's step lock only: by the recorder's
// steps, and by the stop once it holds that lock (and by run_status_init
// before the other threads exist).
bool enabled = false;                       // the directory was usable at start-up
std::array<char, PATH_MAX_LEN> path_file{}; // DIR/status
std::array<char, PATH_MAX_LEN> path_new{};  // DIR/status.new, renamed over it
long long started_s = 0;                    // the daemon's start, seconds since the epoch
std::int64_t checked_at_us = -1;            // the last look at the figures; -1: never
std::array<char, TEXT_MAX> text_written{};  // the file's contents as last written
std::size_t text_written_len = 0;
bool write_failing = false; // a write failed and was logged; the next success clears it

void fail_report(const char *what, int err)
{
    if (!write_failing)
        syslog(LOG_ERR, "run_status_step(): %s %s ERROR. %s", what, path_file.data(),
               std::strerror(err));
    write_failing = true;
}

// The new contents beside the file, then renamed over it: a reader sees the
// old file or the new one, never a part.
bool text_write(std::string_view text)
{
    const int fd = open(path_new.data(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        fail_report("open()", errno);
        return false;
    }
    const ssize_t n = write(fd, text.data(), text.size());
    const int err = errno;
    if (close(fd) != 0 || n != static_cast<ssize_t>(text.size())) {
        fail_report("write()", n < 0 ? err : ENOSPC);
        unlink(path_new.data());
        return false;
    }
    if (rename(path_new.data(), path_file.data()) != 0) {
        fail_report("rename()", errno);
        unlink(path_new.data());
        return false;
    }
    write_failing = false;
    return true;
}

std::int64_t monotonic_us()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * US_PER_S + ts.tv_nsec / 1000;
}

void step_at(std::int64_t now_us, int status, const char *label, const notify_counts_t &counts,
             const char *last_label)
{
    if (!enabled)
        return;
    if (checked_at_us >= 0 && now_us - checked_at_us < CHECK_GAP_US)
        return;
    checked_at_us = now_us;
    std::array<char, TEXT_MAX> text{};
    const std::size_t len = run_status_make(text.data(), text.size(), status, label, counts,
                                            notify_frames_get(), last_label);
    if (len == text_written_len && std::memcmp(text.data(), text_written.data(), len) == 0)
        return;
    if (!text_write({text.data(), len}))
        return; // tried again a second later
    text_written = text;
    text_written_len = len;
}

} // namespace

int run_status_init(const char *dir)
{
    enabled = false;
    checked_at_us = -1;
    text_written_len = 0;
    write_failing = false;
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    started_s = static_cast<long long>(ts.tv_sec);

    const int a = std::snprintf(path_file.data(), path_file.size(), "%s/status", dir);
    const int b = std::snprintf(path_new.data(), path_new.size(), "%s/status.new", dir);
    if (a < 0 || b < 0 || static_cast<std::size_t>(b) >= path_new.size()) {
        syslog(LOG_ERR, "run_status_init(): %s too long, no status file", dir);
        return -1;
    }
    struct stat st {
    };
    int err = 0;
    if (stat(dir, &st) != 0)
        err = errno;
    else if (!S_ISDIR(st.st_mode))
        err = ENOTDIR;
    else if (access(dir, W_OK) != 0)
        err = errno;
    if (err != 0) {
        syslog(LOG_INFO, "run_status_init(): no status file, %s not usable. %s", dir,
               std::strerror(err));
        return -1;
    }
    enabled = true;
    return 0;
}

namespace
{

// The length of a label without its padding.
int label_len(const char *label)
{
    int len = static_cast<int>(std::strlen(label));
    while (len > 0 && label[len - 1] == ' ')
        --len;
    return len;
}

} // namespace

std::size_t run_status_make(char *buf, std::size_t size, int status, const char *label,
                            const notify_counts_t &counts, const notify_frames_t &frames,
                            const char *last_label)
{
    std::array<char, 160> line{};
    notify_line_make(line.data(), line.size(), label, counts, frames);
    const int len = label_len(label);
    std::array<char, 40> last{};
    if (last_label != nullptr)
        std::snprintf(last.data(), last.size(), "last_state=%.*s\n", label_len(last_label),
                      last_label);
    std::array<char, 32> newest{};
    if (frames.n > 0)
        std::snprintf(newest.data(), newest.size(), "%04d-%02d-%02d %02d:%02d:%02d", frames.year,
                      frames.month, frames.day, frames.hour, frames.minute, frames.second);
    const int n = std::snprintf(
        buf, size,
        "status=%s\nstate=%.*s\nstate_code=%d\n%swritten_sec=%llu\nwritten_high=%llu\n"
        "lost_sec=%llu\nlost_high=%llu\nframes=%lu\nnewest=%s\nnewest_valid=%d\n"
        "mismatches=%llu\nstarted=%lld\nversion=%s\n",
        line.data(), len, label, status, last.data(),
        static_cast<unsigned long long>(counts.written_sec),
        static_cast<unsigned long long>(counts.written_high),
        static_cast<unsigned long long>(counts.lost_sec),
        static_cast<unsigned long long>(counts.lost_high), static_cast<unsigned long>(frames.n),
        newest.data(), frames.n > 0 && frames.valid ? 1 : 0,
        static_cast<unsigned long long>(frames.mismatches), started_s, TARVIK_VERSION);
    return std::min(static_cast<std::size_t>(std::max(n, 0)), size - 1);
}

void run_status_step(const notify_counts_t &counts)
{
    if (!enabled)
        return; // no clock read, nothing: the daemon as without the file
    run_status_step_at(monotonic_us(), sts_get(), sts_get_str(), counts);
}

void run_status_stop(const notify_counts_t &counts)
{
    if (!enabled)
        return;
    // Readers tell a stopped recorder from one that records: not a status
    // of the recorder's own, but of the daemon that is gone.
    checked_at_us = -1;
    step_at(monotonic_us(), RUN_STATUS_STOPPED, RUN_STATUS_STOPPED_LABEL, counts, sts_get_str());
}

void run_status_step_at(std::int64_t now_us, int status, const char *label,
                        const notify_counts_t &counts)
{
    step_at(now_us, status, label, counts, nullptr);
}
