#include "ad_ring.h"
// placeholder until the AD ring lands
namespace {
ad_data_t placeholder_slot;
}
int ad_ring_init() { return 0; }
void ad_ring_clear_sec() {}
void ad_ring_clear_high() {}
void ad_ring_clear_latest() {}
int ad_ring_read_get_sec() { return 0; }
int ad_ring_read_get_high() { return 0; }
void ad_ring_read_set_sec(int) {}
void ad_ring_read_set_high(int) {}
void ad_ring_read_plus_sec() {}
void ad_ring_read_plus_high() {}
int ad_ring_write_get() { return 0; }
void ad_ring_write_plus() {}
int ad_ring_num_get_sec() { return 0; }
int ad_ring_num_get_high() { return 0; }
int ad_ring_latest_get() { return -1; }
void ad_ring_latest_set(int) {}
ad_data_t *ad_ring_get(int) { return &placeholder_slot; }
void ad_ring_set(const ad_data_t *) {}
int ad_ring_is_full() { return 0; }
