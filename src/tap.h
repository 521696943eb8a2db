// The live tap: the newest records as the receive thread publishes them, in
// a small shared file of the run folder (/run/tarvik/tap), for readers that
// serve data live and cannot wait for the recorder's batches. Writing a
// record never blocks and never allocates: one encoding into a slot of the
// mapped file.
#pragma once

#include "ad_record.h"

// Makes the tap file in dir and maps it. Without it (a folder that is not
// there, a full file system) it says why once in the log and tap_put does
// nothing. 0, or -1 then; a null dir is no tap, without a word (tests and
// benchmarks). Called by start-up before the receive thread exists (and
// again by tests, which start afresh).
int tap_init(const char *dir);

// The record, just published to the AD ring, into the tap (receive thread
// only).
void tap_put(const ad_data_t *rec);

// Records put since tap_init (0 without a tap).
unsigned tap_count_get();
