#include "ad_ring.h"

#include <array>
#include <cstdio>
#include <mutex>

#include "ring.h"

namespace
{

constexpr int AD_RING_SEC = 0;  // reader that feeds the sec files
constexpr int AD_RING_HIGH = 1; // reader that feeds the high files

// The last AD_RING_SIZE records by value, zero at process start. The receive
// thread fills the slot at the write position with no lock held; readers use
// their slots in place. The publishing order (copy, latest, advance) and the
// ring's distance keep them apart.
std::array<ad_data_t, AD_RING_SIZE> ad_ring_buf{};

// Index of ad_ring_buf; null until ad_ring_init succeeds. Written only by
// ad_ring_init, before the other threads start.
ring_t *ring = nullptr;

// Held by ad_ring_init, ad_ring_get and ad_ring_set; always taken before the
// ring index's own lock, never while holding it.
std::mutex mutex_ad_ring;

} // namespace

int ad_ring_init()
{
    const std::lock_guard lock(mutex_ad_ring);
    ring_t *const old = ring;
    ring = ring_create(2);
    // A ring from an earlier call is no longer reachable; the daemon calls
    // this once, before any other thread uses the ring.
    if (old != nullptr)
        ring_destroy(old);
    if (ring == nullptr) {
        std::fprintf(stderr, "%s() ", "ad_ring_init");
        std::fprintf(stderr, "ERROR ring_create() == NULL\n");
        return -1;
    }
    ring_init(ring, AD_RING_SIZE);
    return 0;
}

void ad_ring_clear_sec()
{
    ring_clear(ring, AD_RING_SEC);
}

void ad_ring_clear_high()
{
    ring_clear(ring, AD_RING_HIGH);
}

void ad_ring_clear_latest()
{
    ring_latest_set(ring, -1);
}

int ad_ring_read_get_sec()
{
    return ring_read_get(ring, AD_RING_SEC);
}

int ad_ring_read_get_high()
{
    return ring_read_get(ring, AD_RING_HIGH);
}

void ad_ring_read_set_sec(int slot)
{
    ring_read_set(ring, AD_RING_SEC, slot);
}

void ad_ring_read_set_high(int slot)
{
    ring_read_set(ring, AD_RING_HIGH, slot);
}

void ad_ring_read_plus_sec()
{
    ring_read_plus(ring, AD_RING_SEC);
}

void ad_ring_read_plus_high()
{
    ring_read_plus(ring, AD_RING_HIGH);
}

int ad_ring_write_get()
{
    return ring_write_get(ring);
}

void ad_ring_write_plus()
{
    ring_write_plus(ring);
}

int ad_ring_num_get_sec()
{
    return ring_num_get(ring, AD_RING_SEC);
}

int ad_ring_num_get_high()
{
    return ring_num_get(ring, AD_RING_HIGH);
}

int ad_ring_latest_get()
{
    return ring_latest_get(ring);
}

void ad_ring_latest_set(int slot)
{
    ring_latest_set(ring, slot);
}

ad_data_t *ad_ring_get(int slot)
{
    // The lock covers only the address computation; the caller reads or
    // writes the record with no lock held.
    const std::lock_guard lock(mutex_ad_ring);
    return ad_ring_buf.data() + slot;
}

void ad_ring_set(const ad_data_t *rec)
{
    const std::lock_guard lock(mutex_ad_ring);
    const int w = ring_write_get(ring);
    ad_ring_buf[static_cast<std::size_t>(w)] = *rec;
    ring_latest_set(ring, w);
}

int ad_ring_is_full()
{
    return ring_is_full(ring, AD_RING_SEC);
}
