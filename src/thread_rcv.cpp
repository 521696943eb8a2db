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
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "ad_ring.h"
#include "conf.h"
#include "notify.h"
#include "spi.h"
#include "tap.h"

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

// Little-endian fields at any byte position of the frame: copied out as
// bytes (safe at any alignment, one load where the machine allows it) and
// put in host order.
template <typename T> T le_load(const std::uint8_t *p)
{
    T v = 0;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(&v, p, sizeof v);
    } else {
        for (std::size_t i = 0; i < sizeof v; ++i)
            v = static_cast<T>(v | static_cast<T>(static_cast<T>(p[i]) << (8 * i)));
    }
    return v;
}

inline std::uint32_t le32(const std::uint8_t *p)
{
    return le_load<std::uint32_t>(p);
}

inline std::uint16_t le16(const std::uint8_t *p)
{
    return le_load<std::uint16_t>(p);
}

// 128-bit vectors of the compiler (GCC and clang): on machines with vector
// registers each operation below handles 16 bytes or 4 samples at once. On
// others the compiler would split them into word operations that cost more
// than the plain loops, which those machines use instead.
#if defined(__SSE2__) || defined(__ARM_NEON)
constexpr bool HAVE_VEC128 = std::endian::native == std::endian::little;
#else
constexpr bool HAVE_VEC128 = false;
#endif
using u8x16 = std::uint8_t __attribute__((vector_size(16)));
using i32x4 = std::int32_t __attribute__((vector_size(16)));

// The 24-bit samples from p on, each shifted up into the top of a 32-bit
// lane and back down with the sign of bit 23. count is at least 8 and a
// multiple of 4; the byte before p is read too (it lies in the frame).
void samples_decode(const std::uint8_t *p, std::int32_t *out, std::size_t count)
{
    if constexpr (HAVE_VEC128) {
        // Eight samples from 24 bytes: the 16 bytes from p - 1 hold sample 0
        // in the top of their first lane and sample 4 in the top of their
        // last; those from p + 2, p + 5 and p + 8 the next ones likewise.
        // The last eight are taken from the end, overlapping the ones before
        // when count is not a multiple of 8.
        const auto eight = [](const std::uint8_t *g, std::int32_t *o) {
            i32x4 v[4];
            for (std::size_t k = 0; k < 4; ++k)
                std::memcpy(&v[k], g - 1 + 3 * k, sizeof v[k]);
            const i32x4 ab = __builtin_shufflevector(v[0], v[1], 0, 3, 4, 7);
            const i32x4 cd = __builtin_shufflevector(v[2], v[3], 0, 3, 4, 7);
            const i32x4 first = __builtin_shufflevector(ab, cd, 0, 2, 4, 6) >> 8;
            const i32x4 second = __builtin_shufflevector(ab, cd, 1, 3, 5, 7) >> 8;
            std::memcpy(o, &first, sizeof first);
            std::memcpy(o + 4, &second, sizeof second);
        };
        std::size_t i = 0;
        for (; i + 8 <= count; i += 8)
            eight(p + 3 * i, out + i);
        if (i < count)
            eight(p + 3 * (count - 8), out + count - 8);
    } else {
        // Three 32-bit words hold four samples.
        for (std::size_t i = 0; i < count; i += 4, p += 12) {
            const std::uint32_t w0 = le32(p);
            const std::uint32_t w1 = le32(p + 4);
            const std::uint32_t w2 = le32(p + 8);
            out[i] = static_cast<std::int32_t>(w0 << 8) >> 8;
            out[i + 1] = static_cast<std::int32_t>((w0 >> 16) | (w1 << 16)) >> 8;
            out[i + 2] = static_cast<std::int32_t>((w1 >> 8) | (w2 << 24)) >> 8;
            out[i + 3] = static_cast<std::int32_t>(w2) >> 8;
        }
    }
}

// Where the samples of a record come from, for the sums of its blocks.
enum class samples_t {
    decoded, // from decode: 24-bit, so 50 of them sum within 32 bits
    any,     // any 32-bit values: summed in 64 bits
};

// The mean of each block of n raw samples of every row. N > 0 gives n when
// compiled, so that the division is a multiplication; N = 0 takes it from
// the argument. A sum that fits 32 bits is divided as such (cheap on the
// 32-bit board); the 64-bit sum keeps any other record from overflowing.
// Both divisions truncate toward zero and give the same quotient.
template <samples_t S, int N> void block_means(ad_data_t *rec, int freq, int n_arg = N)
{
    const int n = N > 0 ? N : n_arg;
    for (int c = 0; c < AD_CHNUM; ++c) {
        const std::int32_t *raw = rec->data[c];
        std::int32_t *out = rec->high_data[c];
        for (int j = 0; j < freq; ++j, raw += n) {
            if constexpr (S == samples_t::decoded) {
                std::int32_t sum = 0;
                for (int k = 0; k < n; ++k)
                    sum += raw[k];
                out[j] = sum / n;
            } else {
                std::int64_t sum = 0;
                for (int k = 0; k < n; ++k)
                    sum += raw[k];
                if (sum >= INT32_MIN && sum <= INT32_MAX)
                    out[j] = static_cast<std::int32_t>(sum) / n;
                else
                    out[j] = static_cast<std::int32_t>(sum / n);
            }
        }
    }
}

// block_means for n if it is one of Ns; false if it is none of them.
template <samples_t S, int... Ns> bool means_by(ad_data_t *rec, int freq, int n)
{
    return ((n == Ns && (block_means<S, Ns>(rec, freq), true)) || ...);
}

// Decimation at a rate already read from the settings.
template <samples_t S> void avg_at(ad_data_t *rec, int freq)
{
    // The configuration file refuses other rates, but a setter does not: a
    // rate outside 1..AD_SAMPLE would divide by zero or run past a row, so
    // such a record keeps high_data as it is (all zero after the zero fill).
    if (freq < 1 || freq > AD_SAMPLE)
        return;
    // Decimate by block means: output j is the mean of the n raw samples
    // n*j .. n*j+n-1, laid end to end from the first sample; a tail of
    // 50 - n*freq samples stays unused and so do the outputs from freq on.
    const int n = AD_SAMPLE / freq;
    if (n == 1) { // a mean of one sample is the sample
        if (freq == AD_SAMPLE) {
            std::memcpy(rec->high_data, rec->data, sizeof rec->data); // one copy of all rows
            return;
        }
        for (int c = 0; c < AD_CHNUM; ++c)
            std::memcpy(rec->high_data[c], rec->data[c], sizeof rec->data[c][0] * freq);
        return;
    }
    // Every other n that 50 / freq gives, each known when compiled.
    if (!means_by<S, 2, 3, 4, 5, 6, 7, 8, 10, 12, 16, 25, 50>(rec, freq, n))
        block_means<S, 0>(rec, freq, n);
}

// Frames whose check value differed from the computed one, reported at
// most once a minute with the count since the report before. Touched only
// by the thread that stores records (the receive thread).
constexpr auto SUM_REPORT_PERIOD = std::chrono::minutes(1);
long sum_bad_count = 0; // mismatches not yet reported
bool sum_reported = false;
std::chrono::steady_clock::time_point sum_report_time;

void sum_report_send(std::chrono::steady_clock::time_point now)
{
    syslog(LOG_ERR, "%s: check value mismatch, %ld frames since the last report", "thread_rcv",
           sum_bad_count);
    sum_bad_count = 0;
    sum_reported = true;
    sum_report_time = now;
}

void sum_report(bool bad)
{
    if (bad)
        ++sum_bad_count;
    if (sum_bad_count == 0)
        return;
    const auto now = std::chrono::steady_clock::now();
    if (sum_reported && now - sum_report_time < SUM_REPORT_PERIOD)
        return;
    sum_report_send(now);
}

// At the stop, once the receive thread has ended (or never ran): the
// mismatches not yet reported are, whatever the time since the last report.
void sum_report_pending()
{
    if (sum_bad_count > 0)
        sum_report_send(std::chrono::steady_clock::now());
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
// Stored by the thread just before it posts rcv_ended and read by the
// shutdown once its wait has ended: the hand-over of the thread's counts,
// in a form the thread sanitizer also sees (it does not follow
// sem_clockwait).
std::atomic<bool> rcv_ended_flag{false};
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
    constexpr std::size_t samples = std::size_t{AD_CHNUM} * AD_SAMPLE;
    static_assert(samples % 4 == 0 && samples >= 8 && FRAME_DATA >= 1);
    samples_decode(frame + FRAME_DATA, &rec->data[0][0], samples);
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
    // A running byte sum a and a running sum b of those sums, both modulo
    // 256. Taken in lanes: lane j adds the bytes j, j + L, j + 2L, ... of
    // the first blocks of L bytes into la[j], and before each block adds
    // la[j] into lb[j]. A byte at position g of those n bytes then counts in
    // b n - g times, once for every sum a from its own on, which is L times
    // its count in lb plus L - j. The bytes after the last whole block go
    // one at a time.
    std::uint32_t a = 0;
    std::uint32_t b = 0;
    const std::uint8_t *p = frame + FRAME_SUM_FIRST;
    const std::uint8_t *const end = frame + FRAME_SUM_END;
    if constexpr (HAVE_VEC128) {
        // 32 lanes in two vectors, two chains of additions side by side.
        // The fold is done in bytes too, everything being modulo 256: lane
        // j of the first vector counts 32 - j times, of the second 16 - j.
        u8x16 la0 = {};
        u8x16 lb0 = {};
        u8x16 la1 = {};
        u8x16 lb1 = {};
        for (; end - p >= 32; p += 32) {
            u8x16 x0;
            u8x16 x1;
            std::memcpy(&x0, p, sizeof x0);
            std::memcpy(&x1, p + 16, sizeof x1);
            lb0 += la0;
            la0 += x0;
            lb1 += la1;
            la1 += x1;
        }
        constexpr u8x16 w0 = {32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17};
        constexpr u8x16 w1 = {16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
        const u8x16 bs = ((lb0 + lb1) << 5) + la0 * w0 + la1 * w1; // << 5: 32 times
        const u8x16 as = la0 + la1;
        // The 16 bytes of a vector added in 16-bit lanes of two words, which
        // cannot overflow, then the lanes added into the lowest.
        const auto bytes_sum = [](u8x16 v) {
            std::uint64_t w[2];
            std::memcpy(w, &v, sizeof w);
            constexpr std::uint64_t even = 0x00FF00FF00FF00FFU;
            std::uint64_t t =
                (w[0] & even) + ((w[0] >> 8) & even) + (w[1] & even) + ((w[1] >> 8) & even);
            t += t >> 32;
            t += t >> 16;
            return static_cast<std::uint32_t>(t & 0xFFFFU);
        };
        a += bytes_sum(as);
        b += bytes_sum(bs);
    } else {
        // Eight byte lanes of one word added modulo 256, each lane on its
        // own: the low seven bits of every lane add without reaching the
        // next one, and the top bit is added without carry.
        const auto lanes_add = [](std::uint64_t x, std::uint64_t y) {
            constexpr std::uint64_t top = 0x8080808080808080U;
            return ((x & ~top) + (y & ~top)) ^ ((x ^ y) & top);
        };
        std::uint64_t la = 0;
        std::uint64_t lb = 0;
        for (; end - p >= 8; p += 8) {
            lb = lanes_add(lb, la);
            la = lanes_add(la, le_load<std::uint64_t>(p));
        }
        for (std::uint32_t j = 0; j < 8; ++j) {
            const std::uint32_t aj = (la >> (8 * j)) & 0xFFU;
            const std::uint32_t bj = (lb >> (8 * j)) & 0xFFU;
            a += aj;
            b += 8 * bj + (8 - j) * aj;
        }
    }
    for (; p < end; ++p) {
        a += *p;
        b += a;
    }
    return static_cast<int>((b & 0xFFU) * 256 + (a & 0xFFU));
}

void do_avg(ad_data_t *rec)
{
    avg_at<samples_t::any>(rec, conf_freq_get());
}

void thread_rcv_publish(const ad_data_t *rec, bool sum_ok)
{
    // Copy, latest, advance: in this order under the ring's lock, so that a
    // reader that sees the new latest or write position finds the whole
    // record, and no reader copies the slot while it is being filled.
    ad_ring_put(rec, sum_ok);
    // Then for the live readers outside the daemon, who cannot wait for the
    // recorder's batches.
    tap_put(rec);
}

int thread_rcv_record(const std::uint8_t *buf, ad_data_t *rec)
{
    std::memset(rec, 0, sizeof *rec);
    if (decode(buf, rec) != 0)
        return -1;
    // A frame that fails its check is still recorded and shown as the board
    // sent it; only the clock is not set from it.
    const bool sum_ok = sum_calc(buf) == static_cast<int>(rec->sum);
    // One read of the setting for both the stamp and the means.
    rec->freq = conf_freq_get();
    avg_at<samples_t::decoded>(rec, rec->freq);
    thread_rcv_publish(rec, sum_ok);
    sum_report(!sum_ok);
    notify_frame_set(rec, sum_ok);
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
    rcv_ended_flag.store(false, std::memory_order_relaxed);
    rcv_started.store(true);
    if (!rcv_stop_asked.load())
        rcv_loop(buf.data(), &rec);
    // Nobody joins this thread: it gives its resources back as it ends.
    pthread_detach(pthread_self());
    rcv_ended_flag.store(true, std::memory_order_release);
    sem_post(&rcv_ended);
    return nullptr;
}

bool thread_rcv_stop()
{
    rcv_stop_asked.store(true);
    if (!rcv_started.load()) {
        sum_report_pending(); // frames stored without the thread (its steps on their own)
        return true;          // if it starts now, it ends before using the device
    }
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
        if (sem_clockwait(&rcv_ended, CLOCK_MONOTONIC, &until) == 0) {
            // The thread's counts are ours now.
            if (rcv_ended_flag.load(std::memory_order_acquire))
                sum_report_pending();
            return true;
        }
        if (errno != EINTR)
            return false;
    }
}
