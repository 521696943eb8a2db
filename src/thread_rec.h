// The recorder: waits for valid board time, then drains the AD ring into the
// sec and high files in batches. Runs on the main thread.
#pragma once

void *thread_rec(void *arg);

// One step of each state; each returns the next status.
int ProcTimeFix();
int ProcRecInit();
int ProcRec();
