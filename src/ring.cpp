#include "ring.h"

#include <mutex>
#include <new>

namespace
{

// Guards every field of every ring_t in the process. Each operation holds it
// for exactly its own loads and stores and never calls another operation
// while holding it. Callers that hold a lock of their own take that one
// first (the AD ring's lock before this one). std::mutex is
// constant-initialised, so it is ready before any code runs.
std::mutex mutex_ring;

constexpr int RING_READERS_MAX = 256;

// One step forward with wrap-around at the ring's size.
constexpr std::int32_t ring_next(std::int32_t pos, std::int32_t size)
{
    const std::int32_t next = pos + 1;
    return next >= size ? 0 : next;
}

} // namespace

ring_t *ring_create(int read_num)
{
    if (read_num < 1 || read_num > RING_READERS_MAX)
        return nullptr;
    auto *ring = new (std::nothrow) ring_t;
    if (ring == nullptr)
        return nullptr;
    ring->read = new (std::nothrow) std::int32_t[static_cast<std::size_t>(read_num)];
    if (ring->read == nullptr) {
        delete ring;
        return nullptr;
    }
    ring->read_num = read_num;
    return ring;
}

void ring_destroy(ring_t *ring)
{
    delete[] ring->read;
    delete ring;
}

void ring_init(ring_t *ring, int size)
{
    const std::lock_guard lock(mutex_ring);
    ring->write = 0;
    for (std::int32_t i = 0; i < ring->read_num; ++i)
        ring->read[i] = 0;
    ring->latest = -1;
    ring->size = size;
}

void ring_clear(ring_t *ring, int r)
{
    // Two lock sections: a record published in between stays pending (count
    // 1), which loses nothing and leaves every position valid.
    ring_read_set(ring, r, ring_write_get(ring));
}

int ring_read_get(ring_t *ring, int r)
{
    const std::lock_guard lock(mutex_ring);
    return ring->read[r];
}

void ring_read_set(ring_t *ring, int r, int pos)
{
    const std::lock_guard lock(mutex_ring);
    ring->read[r] = pos;
}

void ring_read_plus(ring_t *ring, int r)
{
    const std::lock_guard lock(mutex_ring);
    ring->read[r] = ring_next(ring->read[r], ring->size);
}

int ring_write_get(ring_t *ring)
{
    const std::lock_guard lock(mutex_ring);
    return ring->write;
}

void ring_write_plus(ring_t *ring)
{
    const std::lock_guard lock(mutex_ring);
    ring->write = ring_next(ring->write, ring->size);
}

int ring_num_get(ring_t *ring, int r)
{
    const std::lock_guard lock(mutex_ring);
    std::int32_t d = ring->write - ring->read[r];
    if (d < 0)
        d += ring->size;
    return d;
}

int ring_latest_get(ring_t *ring)
{
    const std::lock_guard lock(mutex_ring);
    return ring->latest;
}

void ring_latest_set(ring_t *ring, int slot)
{
    const std::lock_guard lock(mutex_ring);
    ring->latest = slot;
}

int ring_is_full(ring_t *ring, int r)
{
    // size is written only by ring_init, before the ring is shared.
    return ring_num_get(ring, r) >= ring->size - 1 ? 1 : 0;
}

int ring_publish(ring_t *ring, std::int64_t *dropped)
{
    const std::lock_guard lock(mutex_ring);
    const std::int32_t w = ring->write;
    const std::int32_t next = ring_next(w, ring->size);
    ring->latest = w;
    for (std::int32_t r = 0; r < ring->read_num; ++r) {
        // Reader r is size - 1 behind: its oldest record sits in the slot
        // after the one just filled.
        if (ring->read[r] == next) {
            ring->read[r] = ring_next(next, ring->size);
            if (dropped != nullptr)
                ++dropped[r];
        }
    }
    ring->write = next;
    return w;
}
