// The recorder: waits for valid board time, then drains the AD ring into the
// sec and high files in batches. Runs on the main thread.
#pragma once

#include <cstdint>

// The recorder loop: a step every 10 ms, for ever. The argument is unused.
void *thread_rec(void *arg);

// One step of the loop: the action of the current status, whose result
// becomes the new status.
void thread_rec_step();

// For the shutdown: waits until a step under way has ended (at most 10
// seconds) and keeps the recorder from starting another. While recording,
// every record still pending is then written, sec lines first, then high
// records, whatever the batch sizes, with the same file changes and write
// errors as a batch.
void thread_rec_stop();

// Records written to the sec files and the high files since start-up: the
// records on the storage, counted as each file is closed (and so synced):
// all of its batch after a good close, the whole ones that stayed after a
// failed write or close. Any thread may read them at any time.
std::uint64_t thread_rec_written_get_sec();
std::uint64_t thread_rec_written_get_high();

// One step of each state; each returns the next status.
int ProcTimeFix();
int ProcRecInit();
int ProcRec();
