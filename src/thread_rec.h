// The recorder: waits for valid board time, then drains the AD ring into the
// sec and high files in batches. Runs on the main thread.
#pragma once

// The recorder loop: a step every 10 ms, for ever. The argument is unused.
void *thread_rec(void *arg);

// One step of the loop: the action of the current status, whose result
// becomes the new status.
void thread_rec_step();

// One step of each state; each returns the next status.
int ProcTimeFix();
int ProcRecInit();
int ProcRec();
