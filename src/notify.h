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

// The receive thread has published rec: a frame has arrived. Two stores,
// no lock, no system call.
void notify_frame_set(const ad_data_t *rec);

// Counts of the recorder for the status line: one record appended to a sec
// file (high false) or a high file (high true); n records dropped unwritten.
void notify_written_plus(bool high);
void notify_lost_add(bool high, int n);

// One step on the recorder's thread, after each recorder step: the status
// line when it has changed (at most one a second, every recorder status
// passed through in order), and WATCHDOG=1 while healthy (a frame within
// the last half watchdog period and the recorder not in WRITE ERROR).
void notify_step();

// notify_step at a given reading of the monotonic clock (microseconds), with
// the recorder status and its label (a string that lives for ever) given.
void notify_step_at(std::int64_t now_us, int status, const char *label);

// The watchdog period for this process (WATCHDOG_USEC), or 0: none.
std::int64_t notify_watchdog_usec_get();
