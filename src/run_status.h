// The recorder's status for other programs: a few "key=value" lines in the
// file "status" of the run directory (/run/tarvik), replaced whole (written
// beside it, then renamed over it) at most once a second and only when a
// line has changed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "notify.h"

// The run directory and the daemon's start; the status file is written from
// the first step on. Without a usable directory it says so once in the log
// and the steps do nothing. 0, or -1 then. Called by start-up before the
// receive thread exists (and again by tests, which starts afresh).
int run_status_init(const char *dir);

// One step on the recorder's thread, after each recorder step.
void run_status_step(const notify_counts_t &counts);

// The state the file gives after a clean stop, with its code.
inline constexpr int RUN_STATUS_STOPPED = 0;
inline constexpr char RUN_STATUS_STOPPED_LABEL[] = "STOPPED";

// The last step, at the daemon's stop: the figures as they are now, whenever
// the last step was, with the state STOPPED.
void run_status_stop(const notify_counts_t &counts);

// run_status_step at a given reading of the monotonic clock (microseconds),
// with the recorder status and its label (a string that lives for ever).
void run_status_step_at(std::int64_t now_us, int status, const char *label,
                        const notify_counts_t &counts);

// The file's lines for these figures, as the step writes them, into buf;
// gives their length (cut to fit size, at least 1). last_label: after a
// stop, the recorder's status it stopped in (a line "last_state=").
std::size_t run_status_make(char *buf, std::size_t size, int status, const char *label,
                            const notify_counts_t &counts, const notify_frames_t &frames,
                            const char *last_label = nullptr);
