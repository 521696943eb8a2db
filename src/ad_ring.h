// The AD ring: the last 300 AD records by value, one writer (the receive
// thread), a sec reader (0) and a high reader (1), and the newest slot.
#pragma once

#include "ad_record.h"

inline constexpr int AD_RING_SIZE = 300;

int ad_ring_init();
void ad_ring_clear_sec();
void ad_ring_clear_high();
void ad_ring_clear_latest();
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
