#include "notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "sts.h"

namespace
{

constexpr std::int64_t US_PER_S = 1000000;
constexpr std::int64_t STATUS_GAP_US = US_PER_S; // status lines at most once a second
constexpr std::size_t MSG_MAX = 160;             // "STATUS=" and the longest line, with room
constexpr std::size_t PASSED_MAX = 8;            // statuses held back by the rate limit
constexpr int STATUS_NONE = INT_MIN;             // no recorder status seen yet

// Where the messages go: an unbound datagram socket and the address from
// NOTIFY_SOCKET. Set by notify_init before the receive thread exists; used
// by the recorder's steps only afterwards.
int notify_fd = -1;
sockaddr_un notify_addr = {};
socklen_t notify_addr_len = 0;
std::int64_t watchdog_us = 0; // keep-alive period for this process; 0: none

// Written by the receive thread (notify_frame_set), read by the steps: the
// frames so far and the board time of the newest (time_pack). Each is a
// value in its own right: a time one frame newer than the count is harmless.
std::atomic<std::uint32_t> frame_n{0};
std::atomic<std::uint64_t> frame_time{0};
std::atomic<std::uint64_t> frame_mismatches{0}; // frames whose check value failed

// The protocol's own state, used by notify_ready and the steps only, which
// run on the recorder's thread (and by notify_init before that).
bool ready_pending = false;     // READY=1 still to be sent
std::uint32_t frame_n_seen = 0; // frame_n at the last step
std::int64_t frame_at_us = -1;  // when a step last saw a new frame; -1: never
std::int64_t status_at_us = -1; // when the last status line went out; -1: never
std::int64_t ping_at_us = -1;   // when the last keep-alive went out; -1: never
int status_seen = STATUS_NONE;  // recorder status at the last step
// Labels of the statuses passed through and not yet reported, oldest first.
std::array<const char *, PASSED_MAX> passed{};
std::size_t passed_n = 0;
std::array<char, MSG_MAX> status_sent{}; // the last status message that went out
bool send_failing = false;               // a send failed and was logged; the next success clears it

// The recorder's counts as the status line shows them.
struct shown_t {
    unsigned long long written; // records in both their files
    unsigned long long lost;    // records lost to a reader, the larger count of the two
};

shown_t shown_get(const notify_counts_t &c)
{
    return {std::min(c.written_sec, c.written_high), std::max(c.lost_sec, c.lost_high)};
}

constexpr int VALID_SHIFT = 56; // the bit of time_pack that marks a valid board time

// The board's date and time of a record and its validity in one word, so
// that the receive thread publishes them with one store. The year came from
// 16 bits of the frame.
std::uint64_t time_pack(const ad_data_t &rec)
{
    return (static_cast<std::uint64_t>(ad_time_valid(rec) ? 1 : 0) << VALID_SHIFT) |
           (static_cast<std::uint64_t>(static_cast<std::uint16_t>(rec.year)) << 40) |
           (static_cast<std::uint64_t>(rec.month) << 32) |
           (static_cast<std::uint64_t>(rec.day) << 24) |
           (static_cast<std::uint64_t>(rec.hour) << 16) |
           (static_cast<std::uint64_t>(rec.minute) << 8) | rec.second;
}

int field(std::uint64_t packed, int shift)
{
    return static_cast<int>((packed >> shift) & 0xFF);
}

std::int64_t monotonic_us()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * US_PER_S + ts.tv_nsec / 1000;
}

// A whole decimal number, nothing before or after it.
bool number_get(const char *text, long long &value)
{
    const char *end = text + std::strlen(text);
    const auto [p, ec] = std::from_chars(text, end, value);
    return ec == std::errc() && p == end && p != text;
}

// NOTIFY_SOCKET: the path of a file-system socket, or after '@' the name of
// an abstract one.
bool addr_set(const char *name)
{
    const std::size_t len = std::strlen(name);
    if (len < 2 || (name[0] != '/' && name[0] != '@') || len >= sizeof notify_addr.sun_path)
        return false;
    notify_addr = {};
    notify_addr.sun_family = AF_UNIX;
    std::memcpy(notify_addr.sun_path, name, len);
    if (name[0] == '@') {
        // An abstract name is exactly its bytes after a leading NUL; a
        // terminating NUL would be part of the name.
        notify_addr.sun_path[0] = '\0';
        notify_addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
    } else {
        notify_addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len + 1);
    }
    return true;
}

// The keep-alive period: WATCHDOG_USEC when WATCHDOG_PID is unset or names
// this process (a variable left over from a parent names another); 0: none,
// -1: not usable.
std::int64_t watchdog_get(const char *usec, const char *pid)
{
    if (usec == nullptr)
        return 0;
    long long value = 0;
    if (pid != nullptr) {
        if (!number_get(pid, value) || value <= 0)
            return -1;
        if (value != getpid())
            return 0;
    }
    if (!number_get(usec, value) || value <= 0)
        return -1;
    return value;
}

// One datagram, never waiting: a receiver that does not keep up must not
// hold up the recorder. A failure is logged once until a send succeeds.
bool notify_send(std::string_view msg)
{
    const ssize_t n = sendto(notify_fd, msg.data(), msg.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                             reinterpret_cast<const sockaddr *>(&notify_addr), notify_addr_len);
    if (n >= 0) {
        send_failing = false;
        return true;
    }
    const int err = errno;
    if (!send_failing)
        syslog(LOG_ERR, "notify_send(): sendto() ERROR. %s", std::strerror(err));
    send_failing = true;
    return false;
}

// "STATUS=" and the line.
std::string_view status_make(std::array<char, MSG_MAX> &buf, const char *label,
                             const notify_counts_t &counts)
{
    constexpr std::string_view PREFIX = "STATUS=";
    std::memcpy(buf.data(), PREFIX.data(), PREFIX.size());
    notify_frames_t frames = notify_frames_get();
    frames.n = frame_n_seen; // the frames as this step has seen them
    const std::size_t n = notify_line_make(buf.data() + PREFIX.size(), buf.size() - PREFIX.size(),
                                           label, counts, frames);
    return {buf.data(), PREFIX.size() + n};
}

// The status line: the oldest status passed through and not yet reported,
// else the current line when it differs from the last one sent.
void status_send(std::int64_t now_us, const char *label, const notify_counts_t &counts)
{
    const bool held = passed_n > 0;
    std::array<char, MSG_MAX> buf{};
    const std::string_view msg = status_make(buf, held ? passed[0] : label, counts);
    if (!held && msg == std::string_view(status_sent.data()))
        return;
    if (!notify_send(msg))
        return; // tried again at the next step
    if (held) {
        std::copy(passed.begin() + 1, passed.begin() + static_cast<std::ptrdiff_t>(passed_n),
                  passed.begin());
        --passed_n;
    }
    status_sent = buf;
    status_at_us = now_us;
}

bool healthy(std::int64_t now_us, int status)
{
    return status != STS_WRITE_ERROR && frame_at_us >= 0 && now_us - frame_at_us < watchdog_us / 2;
}

} // namespace

int notify_init()
{
    if (notify_fd >= 0)
        close(notify_fd);
    notify_fd = -1;
    watchdog_us = 0;
    frame_n.store(0);
    frame_time.store(0);
    frame_mismatches.store(0);
    ready_pending = false;
    frame_n_seen = 0;
    frame_at_us = -1;
    status_at_us = -1;
    ping_at_us = -1;
    status_seen = STATUS_NONE;
    passed_n = 0;
    status_sent = {};
    send_failing = false;

    const char *name = std::getenv("NOTIFY_SOCKET");
    if (name == nullptr)
        return 0;
    if (!addr_set(name)) {
        syslog(LOG_ERR, "notify_init(): NOTIFY_SOCKET=%s not usable", name);
        return -1;
    }
    int rc = 0;
    const char *usec = std::getenv("WATCHDOG_USEC");
    const char *pid = std::getenv("WATCHDOG_PID");
    const std::int64_t period = watchdog_get(usec, pid);
    if (period < 0) {
        syslog(LOG_ERR, "notify_init(): WATCHDOG_USEC=%s WATCHDOG_PID=%s not usable", usec,
               pid != nullptr ? pid : "(unset)");
        rc = -1;
    } else {
        watchdog_us = period;
    }
    notify_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (notify_fd < 0) {
        syslog(LOG_ERR, "notify_init(): socket() ERROR. %s", std::strerror(errno));
        return -1;
    }
    return rc;
}

void notify_ready()
{
    if (notify_fd < 0)
        return;
    ready_pending = !notify_send("READY=1");
}

void notify_frame_set(const ad_data_t *rec, bool sum_ok)
{
    if (!sum_ok)
        frame_mismatches.fetch_add(1, std::memory_order_relaxed);
    frame_time.store(time_pack(*rec), std::memory_order_relaxed);
    frame_n.fetch_add(1, std::memory_order_relaxed);
}

notify_frames_t notify_frames_get()
{
    const std::uint32_t n = frame_n.load(std::memory_order_relaxed);
    const std::uint64_t t = frame_time.load(std::memory_order_relaxed);
    return {.n = n,
            .year = static_cast<std::int16_t>(static_cast<std::uint16_t>(t >> 40)),
            .month = field(t, 32),
            .day = field(t, 24),
            .hour = field(t, 16),
            .minute = field(t, 8),
            .second = field(t, 0),
            .valid = ((t >> VALID_SHIFT) & 1) != 0,
            .mismatches = frame_mismatches.load(std::memory_order_relaxed)};
}

std::size_t notify_line_make(char *buf, std::size_t size, const char *label,
                             const notify_counts_t &counts, const notify_frames_t &frames)
{
    int len = static_cast<int>(std::strlen(label));
    while (len > 0 && label[len - 1] == ' ')
        --len;
    const shown_t c = shown_get(counts);
    int n = 0;
    if (frames.n == 0) {
        n = std::snprintf(buf, size, "%.*s, no frame yet, %llu written, %llu lost", len, label,
                          c.written, c.lost);
    } else {
        n = std::snprintf(buf, size, "%.*s %04d-%02d-%02d %02d:%02d:%02d, %llu written, %llu lost",
                          len, label, frames.year, frames.month, frames.day, frames.hour,
                          frames.minute, frames.second, c.written, c.lost);
    }
    return std::min(static_cast<std::size_t>(std::max(n, 0)), size - 1);
}

void notify_step(const notify_counts_t &counts)
{
    if (notify_fd < 0)
        return; // no clock read, nothing: the daemon as without systemd
    notify_step_at(monotonic_us(), sts_get(), sts_get_str(), counts);
}

void notify_step_at(std::int64_t now_us, int status, const char *label,
                    const notify_counts_t &counts)
{
    if (notify_fd < 0)
        return;
    if (ready_pending)
        ready_pending = !notify_send("READY=1");

    // A frame is dated by the step that first sees it: within one step
    // (10 ms) of its arrival, later only while the recorder is held up.
    const std::uint32_t n = frame_n.load(std::memory_order_relaxed);
    if (n != frame_n_seen) {
        frame_n_seen = n;
        frame_at_us = now_us;
    }

    // A status that lasts a single step (REC INIT) is still reported, after
    // the one before it, so the line shows every status passed through.
    if (status != status_seen) {
        status_seen = status;
        if (passed_n == passed.size())
            --passed_n; // the newest replaces the last held back
        passed[passed_n++] = label;
    }
    if (status_at_us < 0 || now_us - status_at_us >= STATUS_GAP_US)
        status_send(now_us, label, counts);

    // Keep-alives every quarter period: a step held up for three quarters
    // of it (a new month directory takes 3 s) still comes in time.
    if (watchdog_us > 0 && healthy(now_us, status) &&
        (ping_at_us < 0 || now_us - ping_at_us >= watchdog_us / 4)) {
        if (notify_send("WATCHDOG=1"))
            ping_at_us = now_us;
    }
}

std::int64_t notify_watchdog_usec_get()
{
    return watchdog_us;
}
