// The recorder: waits for valid board time, then drains the AD ring into the
// sec and high files in batches. Runs on the main thread.
#pragma once

// The recorder loop: a step every 10 ms, for ever. The argument is unused.
void *thread_rec(void *arg);

// One step of the loop: the action of the current status, whose result
// becomes the new status.
void thread_rec_step();

// For the shutdown: waits until a step under way has ended and keeps the
// recorder from starting another. Returns at the latest after 10 seconds.
void thread_rec_stop();

// One step of each state; each returns the next status.
int ProcTimeFix();
int ProcRecInit();
int ProcRec();
