#include "thread_rcv.h"

#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/select.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "ad_ring.h"
#include "conf.h"
#include "notify.h"
#include "spi.h"

namespace
{

// Frame layout: byte offsets of the fields.
constexpr std::size_t FRAME_MARK = 0;
constexpr std::size_t FRAME_HDR = 1;
constexpr std::size_t FRAME_TIME0 = 19;
constexpr std::size_t FRAME_MSEC = 23;
constexpr std::size_t FRAME_TIME2 = 27;
constexpr std::size_t FRAME_YEAR = 31;
constexpr std::size_t FRAME_MONTH = 33;
constexpr std::size_t FRAME_DAY = 34;
constexpr std::size_t FRAME_HOUR = 35;
constexpr std::size_t FRAME_MINUTE = 36;
constexpr std::size_t FRAME_SECOND = 37;
constexpr std::size_t FRAME_FLAGS = 38;
constexpr std::size_t FRAME_SEC_DATA = 39;
constexpr std::size_t FRAME_DATA = 63;
constexpr std::size_t FRAME_SUM = 963;
constexpr std::size_t FRAME_SUM_FIRST = 1; // check computation covers bytes 1..962
constexpr std::size_t FRAME_SUM_END = FRAME_SUM;

constexpr std::uint8_t FRAME_START = 0x24; // '$'

static_assert(FRAME_DATA + 3 * AD_CHNUM * AD_SAMPLE == FRAME_SUM);
static_assert(FRAME_SUM + 2 == AD_FRAME_LEN);
static_assert(sizeof(ad_data_t::hdr) == FRAME_TIME0 - FRAME_HDR);

// Little-endian fields at any byte position of the frame, read byte by byte.
constexpr std::uint16_t le16(const std::uint8_t *p)
{
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

constexpr std::uint32_t le32(const std::uint8_t *p)
{
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Mean of the n samples from p, truncated toward zero. Decoded samples are
// 24-bit, so their sum always fits 32 bits and is divided as such (cheap on
// the 32-bit board); the 64-bit sum keeps any other record from overflowing.
std::int32_t block_mean(const std::int32_t *p, int n)
{
    std::int64_t sum = 0;
    for (int k = 0; k < n; ++k)
        sum += p[k];
    if (sum >= INT32_MIN && sum <= INT32_MAX)
        return static_cast<std::int32_t>(sum) / n;
    return static_cast<std::int32_t>(sum / n);
}

// Frames whose check value differed from the computed one, reported at
// most once a minute with the count since the report before. Touched only
// by the thread that stores records (the receive thread).
constexpr auto SUM_REPORT_PERIOD = std::chrono::minutes(1);
long sum_bad_count = 0; // mismatches not yet reported
bool sum_reported = false;
std::chrono::steady_clock::time_point sum_report_time;

void sum_report(bool bad)
{
    if (bad)
        ++sum_bad_count;
    if (sum_bad_count == 0)
        return;
    const auto now = std::chrono::steady_clock::now();
    if (sum_reported && now - sum_report_time < SUM_REPORT_PERIOD)
        return;
    syslog(LOG_ERR, "%s: check value mismatch, %ld frames since the last report", "thread_rcv",
           sum_bad_count);
    sum_bad_count = 0;
    sum_reported = true;
    sum_report_time = now;
}

// The stop of the receive thread. The shutdown sets rcv_stop_asked, then
// looks at rcv_started; the thread sets rcv_started, then looks at
// rcv_stop_asked: one of the two always sees the other's store, so a thread
// that starts during the shutdown never touches the device.
std::atomic<bool> rcv_stop_asked{false};
std::atomic<bool> rcv_started{false};
// A pipe whose read end sits in the thread's select set beside the device:
// one byte from the shutdown ends the wait at once. Made by the thread
// before it sets rcv_started; -1 when it could not be made.
int rcv_wake_read = -1;
int rcv_wake_write = -1;
// Posted by the thread as it ends; the shutdown waits for it. A semaphore
// has no destructor that the exit could run while the thread still posts,
// and sem_post touches nothing after it has woken the waiter. Set up by the
// thread before it sets rcv_started.
sem_t rcv_ended;
constexpr int RCV_STOP_WAIT_S = 5;

void rcv_loop(std::uint8_t *buf, ad_data_t *rec)
{
    spi_buf_clear();
    spi_tx_len_set(SPI_PACKET_LEN);

    while (!rcv_stop_asked.load()) {
        const int fd = spi_get_fd();
        if (fd < 0 || fd >= FD_SETSIZE) {
            sleep(1); // no descriptor select could wait on
            continue;
        }
        fd_set rset;
        FD_ZERO(&rset);
        FD_SET(fd, &rset);
        int top = fd;
        if (rcv_wake_read >= 0 && rcv_wake_read < FD_SETSIZE) {
            FD_SET(rcv_wake_read, &rset);
            top = std::max(top, rcv_wake_read);
        }
        const int ret = select(top + 1, &rset, nullptr, nullptr, nullptr);
        // The shutdown's wake-up, or a frame that came with it: the thread
        // ends without touching the device again.
        if (rcv_stop_asked.load())
            break;
        if (ret < 1)
            syslog(LOG_ERR, "%s: select returned with signal or error. ret=%d\n", "thread_rcv",
                   ret);
        // A failed or interrupted select leaves the set as passed, so the
        // count is asked anyway; a count of 0 makes that pass harmless.
        if (!FD_ISSET(fd, &rset))
            continue;
        thread_rcv_pass(buf, rec);
    }
}

} // namespace

std::int32_t b3_to_long32(const std::uint8_t *b)
{
    std::uint32_t v = static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
                      (static_cast<std::uint32_t>(b[2]) << 16);
    if ((b[2] & 0x80) != 0)
        v |= 0xFF000000U; // two's complement: extend the sign into the top byte
    return static_cast<std::int32_t>(v);
}

int decode(const std::uint8_t *frame, ad_data_t *rec)
{
    if (frame[FRAME_MARK] != FRAME_START)
        return -1; // not a frame: the record stays as it was

    std::memcpy(rec->hdr, frame + FRAME_HDR, sizeof rec->hdr);
    rec->time0 = le32(frame + FRAME_TIME0);
    rec->msec = le32(frame + FRAME_MSEC);
    rec->time2 = le32(frame + FRAME_TIME2);
    rec->year = static_cast<std::int16_t>(le16(frame + FRAME_YEAR));
    rec->month = frame[FRAME_MONTH];
    rec->day = frame[FRAME_DAY];
    rec->hour = frame[FRAME_HOUR];
    rec->minute = frame[FRAME_MINUTE];
    rec->second = frame[FRAME_SECOND];
    rec->flags = frame[FRAME_FLAGS];
    for (std::size_t c = 0; c < AD_CHNUM; ++c)
        rec->sec_data[c] = static_cast<std::int32_t>(le32(frame + FRAME_SEC_DATA + 4 * c));
    // Samples come channel by channel, 50 of each, three bytes apiece.
    const std::uint8_t *p = frame + FRAME_DATA;
    for (auto &row : rec->data) {
        for (auto &sample : row) {
            sample = b3_to_long32(p);
            p += 3;
        }
    }
    rec->sum = le16(frame + FRAME_SUM);

    // Only these six members of tm: the caller's zero fill holds the rest
    // (and keeps the time-zone pointer null).
    rec->tm.tm_year = rec->year - 1900;
    rec->tm.tm_mon = rec->month - 1;
    rec->tm.tm_mday = rec->day;
    rec->tm.tm_hour = rec->hour;
    rec->tm.tm_min = rec->minute;
    rec->tm.tm_sec = rec->second;

    return rec->year == 0 ? -1 : 0; // year 0 marks a frame not to be used
}

int sum_calc(const std::uint8_t *frame)
{
    // A running byte sum and a running sum of those sums, both modulo 256.
    std::uint8_t a = 0;
    std::uint8_t b = 0;
    for (std::size_t i = FRAME_SUM_FIRST; i < FRAME_SUM_END; ++i) {
        a = static_cast<std::uint8_t>(a + frame[i]);
        b = static_cast<std::uint8_t>(b + a);
    }
    return b * 256 + a;
}

void do_avg(ad_data_t *rec)
{
    const int freq = conf_freq_get();
    // The configuration file refuses other rates, but a setter does not: a
    // rate outside 1..AD_SAMPLE would divide by zero or run past a row, so
    // such a record keeps high_data as it is (all zero after the zero fill).
    if (freq < 1 || freq > AD_SAMPLE)
        return;
    // Decimate by block means: output j is the mean of the n raw samples
    // n*j .. n*j+n-1, laid end to end from the first sample; a tail of
    // 50 - n*freq samples stays unused and so do the outputs from freq on.
    const int n = AD_SAMPLE / freq;
    for (int c = 0; c < AD_CHNUM; ++c) {
        const std::int32_t *raw = rec->data[c];
        std::int32_t *out = rec->high_data[c];
        for (int j = 0; j < freq; ++j)
            out[j] = block_mean(raw + n * j, n);
    }
}

void thread_rcv_publish(const ad_data_t *rec, bool sum_ok)
{
    // Copy, latest, advance: in this order under the ring's lock, so that a
    // reader that sees the new latest or write position finds the whole
    // record, and no reader copies the slot while it is being filled.
    ad_ring_put(rec, sum_ok);
}

int thread_rcv_record(const std::uint8_t *buf, ad_data_t *rec)
{
    std::memset(rec, 0, sizeof *rec);
    if (decode(buf, rec) != 0)
        return -1;
    // A frame that fails its check is still recorded and shown as the board
    // sent it; only the clock is not set from it.
    const bool sum_ok = sum_calc(buf) == static_cast<int>(rec->sum);
    rec->freq = conf_freq_get();
    do_avg(rec);
    thread_rcv_publish(rec, sum_ok);
    sum_report(!sum_ok);
    notify_frame_set(rec);
    return 0;
}

int thread_rcv_frame(std::uint8_t *buf, ad_data_t *rec)
{
    // The buffer is reused: without this a fetch that delivers nothing would
    // leave the previous frame in place and store it a second time. With the
    // start mark gone, decode rejects it.
    buf[FRAME_MARK] = 0;
    spi_rx_get(buf);
    return thread_rcv_record(buf, rec);
}

int thread_rcv_pass(std::uint8_t *buf, ad_data_t *rec)
{
    // A count of 0 or below (or a failed request, which reads as 0) fetches
    // nothing; a huge one is cut so that the thread waits again soon.
    const int n = std::min(spi_dnum_get(), RCV_PASS_MAX);
    int stored = 0;
    for (int k = 0; k < n; ++k) {
        if (thread_rcv_frame(buf, rec) == 0)
            ++stored;
    }
    return stored;
}

void *thread_rcv(void *)
{
    std::array<std::uint8_t, RCV_BUF_LEN> buf{}; // receive buffer, reused for every frame
    ad_data_t rec;                               // working record, zeroed for every frame

    int wake[2];
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) == 0) {
        rcv_wake_read = wake[0];
        rcv_wake_write = wake[1];
    }
    sem_init(&rcv_ended, 0, 0);
    rcv_started.store(true);
    if (!rcv_stop_asked.load())
        rcv_loop(buf.data(), &rec);
    // Nobody joins this thread: it gives its resources back as it ends.
    pthread_detach(pthread_self());
    sem_post(&rcv_ended);
    return nullptr;
}

bool thread_rcv_stop()
{
    rcv_stop_asked.store(true);
    if (!rcv_started.load())
        return true; // if it starts now, it ends before using the device
    if (rcv_wake_write >= 0) {
        const char byte = 1;
        // Should the byte not go in, the thread still sees the flag at its
        // next frame, and the wait below is bounded.
        [[maybe_unused]] const ssize_t woken = write(rcv_wake_write, &byte, 1);
    }
    // By the monotonic clock: the display thread may set the system clock
    // meanwhile.
    struct timespec until {
    };
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += RCV_STOP_WAIT_S;
    for (;;) {
        if (sem_clockwait(&rcv_ended, CLOCK_MONOTONIC, &until) == 0)
            return true;
        if (errno != EINTR)
            return false;
    }
}
