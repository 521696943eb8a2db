// Ring index: positions of one writer and 1 to 256 readers over a ring of
// slots that the caller owns. Every operation takes the one process-wide
// ring lock for exactly its own loads and stores.
#pragma once

#include <cstdint>

struct ring_t {
    std::int32_t *read;    // read position of each reader, read_num entries
    std::int32_t write;    // slot the writer fills next
    std::int32_t latest;   // newest complete slot, -1 for none
    std::int32_t size;     // number of slots
    std::int32_t read_num; // number of readers
};

ring_t *ring_create(int read_num);
void ring_destroy(ring_t *ring);
void ring_init(ring_t *ring, int size);
void ring_clear(ring_t *ring, int r);
int ring_read_get(ring_t *ring, int r);
void ring_read_set(ring_t *ring, int r, int pos);
void ring_read_plus(ring_t *ring, int r);
int ring_write_get(ring_t *ring);
void ring_write_plus(ring_t *ring);
int ring_num_get(ring_t *ring, int r);
int ring_latest_get(ring_t *ring);
void ring_latest_set(ring_t *ring, int slot);
int ring_is_full(ring_t *ring, int r);

// The writer's step after filling the slot at the write position, in one
// lock section: that slot becomes the latest and the write position
// advances. A reader with size - 1 records pending would see none after the
// advance and lose a whole ring; it moves on by one with the writer instead,
// losing only its oldest pending record (whose slot the writer fills next),
// and dropped[r] grows by one. dropped holds read_num counters, or is null.
// Returns the slot published.
int ring_publish(ring_t *ring, std::int64_t *dropped);
