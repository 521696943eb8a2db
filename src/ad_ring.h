// The AD ring: the last 300 AD records by value, one writer (the receive
// thread), a sec reader (0) and a high reader (1), and the newest slot.
#pragma once

#include <cstdint>

#include "ad_record.h"

inline constexpr int AD_RING_SIZE = 300;

int ad_ring_init();
void ad_ring_clear_sec();
void ad_ring_clear_high();
void ad_ring_clear_latest();
// Both readers cleared, the sec reader first, in one step under the ring's
// lock: no record is published between the two, so both start at the same
// record. A copy of the latest record (the newest one skipped) goes to
// *latest; returns its slot, or -1 and nothing copied while there is none.
int ad_ring_clear_readers(ad_data_t *latest);
int ad_ring_read_get_sec();
int ad_ring_read_get_high();
void ad_ring_read_set_sec(int slot);
void ad_ring_read_set_high(int slot);
void ad_ring_read_plus_sec();
void ad_ring_read_plus_high();
int ad_ring_write_get();
void ad_ring_write_plus();
int ad_ring_num_get_sec();
int ad_ring_num_get_high();
int ad_ring_latest_get();
void ad_ring_latest_set(int slot);
ad_data_t *ad_ring_get(int slot);
void ad_ring_set(const ad_data_t *rec);
int ad_ring_is_full();

// The writer's whole publishing step under the ring's lock: copy rec into
// the slot at the write position, make it the latest and advance. A reader
// that would be overtaken loses only its oldest pending record (see
// ring_publish). sum_ok false marks a record whose frame failed its check
// value: it is stored and shown like any other but must not set the clock.
void ad_ring_put(const ad_data_t *rec, bool sum_ok);

// Copies of a slot taken under the ring's lock, so that no copy overlaps the
// writer filling the same slot.
void ad_ring_copy(int slot, ad_data_t *out);
// The latest slot and a copy of its record, with its check mark when sum_ok
// is not null; -1 and nothing copied while there is none.
int ad_ring_latest_copy(ad_data_t *out, bool *sum_ok);

// A reader's next record: copied out and the reader advanced, in one lock
// section. 1 when a record was taken, 0 when none is pending. The first take
// after the writer overtook the reader ends that episode: one LOG_ERR line
// names the reader and the number of records it lost.
int ad_ring_take_sec(ad_data_t *out);
int ad_ring_take_high(ad_data_t *out);

// Records each reader has lost to the writer since start-up, counted when
// an episode ends (the numbers the LOG_ERR lines gave). Any thread may read
// them at any time.
std::uint64_t ad_ring_lost_get_sec();
std::uint64_t ad_ring_lost_get_high();
