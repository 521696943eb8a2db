#include "ring.h"
// placeholder until the ring index lands
ring_t *ring_create(int) { return nullptr; }
void ring_destroy(ring_t *) {}
void ring_init(ring_t *, int) {}
void ring_clear(ring_t *, int) {}
int ring_read_get(ring_t *, int) { return 0; }
void ring_read_set(ring_t *, int, int) {}
void ring_read_plus(ring_t *, int) {}
int ring_write_get(ring_t *) { return 0; }
void ring_write_plus(ring_t *) {}
int ring_num_get(ring_t *, int) { return 0; }
int ring_latest_get(ring_t *) { return -1; }
void ring_latest_set(ring_t *, int) {}
int ring_is_full(ring_t *, int) { return 0; }
