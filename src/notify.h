// Service notification for systemd: start-up finished, a one-line status and
// watchdog keep-alives while the daemon is healthy, each a datagram to the
// socket named by $NOTIFY_SOCKET. Without that variable nothing is sent.
#pragma once

#include <cstdint>

#include "ad_record.h"

// Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID and opens the socket.
// Called by start-up before the receive thread exists (and again by tests,
// which starts afresh). 0, or -1 when a variable cannot be used (logged;
// then nothing is sent, or no keep-alives).
int notify_init();

// Start-up has finished: READY=1. Should the socket refuse it for now, the
// next step sends it.
void notify_ready();

// The receive thread has published rec: a frame has arrived; sum_ok false
// when its check value did not match. A few stores, no lock, no system call.
void notify_frame_set(const ad_data_t *rec, bool sum_ok = true);

// The frames the receive thread has published since notify_init: how many,
// the board time of the newest and whether it was valid, and how many failed
// their check value. Any thread.
struct notify_frames_t {
    std::uint32_t n;
    int year, month, day, hour, minute, second;
    bool valid;
    std::uint64_t mismatches;
};
notify_frames_t notify_frames_get();

// The recorder's counts since start-up, per reader: records in files closed
// without error, and records lost to the ring's writer (the numbers its
// "records lost" lines in the log give). The status line shows the records
// in both kinds of file and the larger loss of the two.
struct notify_counts_t {
    std::uint64_t written_sec;
    std::uint64_t written_high;
    std::uint64_t lost_sec;
    std::uint64_t lost_high;
};

// The status line without its "STATUS=": "RECORDING 2026-12-22 04:53:23,
// 5400 written, 0 lost", or "..., no frame yet, ..." while frames.n is 0.
// Cut to fit size (at least 1); gives the length written.
std::size_t notify_line_make(char *buf, std::size_t size, const char *label,
                             const notify_counts_t &counts, const notify_frames_t &frames);

// One step on the recorder's thread, after each recorder step: the status
// line when it has changed (at most one a second, every recorder status
// passed through in order), and WATCHDOG=1 while healthy (a frame within
// the last half watchdog period and the recorder not in WRITE ERROR).
void notify_step(const notify_counts_t &counts);

// notify_step at a given reading of the monotonic clock (microseconds), with
// the recorder status and its label (a string that lives for ever) given.
void notify_step_at(std::int64_t now_us, int status, const char *label,
                    const notify_counts_t &counts);

// The watchdog period for this process (WATCHDOG_USEC), or 0: none.
std::int64_t notify_watchdog_usec_get();
