#include "ad_ring.h"

#include <syslog.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <mutex>

#include "ring.h"

namespace
{

constexpr int AD_RING_SEC = 0;  // reader that feeds the sec files
constexpr int AD_RING_HIGH = 1; // reader that feeds the high files
constexpr int AD_RING_READERS = 2;

constexpr const char *READER_NAME[AD_RING_READERS] = {"sec", "high"};
constexpr const char *TAKE_NAME[AD_RING_READERS] = {"ad_ring_take_sec", "ad_ring_take_high"};

// Held by ad_ring_init, ad_ring_get, ad_ring_set, ad_ring_write_plus and by
// every operation that fills or copies a slot; always taken before the ring index's own lock,
// never while holding it. Guards the slots' contents for the operations
// that copy under it, and the state marked below.
std::mutex mutex_ad_ring;

// The last AD_RING_SIZE records by value, zero at process start. The
// receive thread fills the slot at the write position under mutex_ad_ring
// (ad_ring_put) and the readers copy records out under it, so a copy never
// meets a slot being filled. ad_ring_get hands out a slot's address for
// callers that keep the older rule of the publishing order and the ring's
// distance.
std::array<ad_data_t, AD_RING_SIZE> ad_ring_buf{};

// Per slot: the frame of the record failed its check value. Guarded by
// mutex_ad_ring; false for records stored without a check (ad_ring_set).
std::array<bool, AD_RING_SIZE> ad_ring_sum_bad{};

// Records each reader has lost in the episode under way: the writer counts
// them as it overtakes, the reader's next take reports and clears them.
// Guarded by mutex_ad_ring.
std::array<std::int64_t, AD_RING_READERS> lost_now{};

// Records lost in every episode that has ended, per reader. Written under
// mutex_ad_ring, read from any thread without it.
std::array<std::atomic<std::uint64_t>, AD_RING_READERS> lost_total{};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

// Index of ad_ring_buf; null until ad_ring_init succeeds. Written only by
// ad_ring_init, before the other threads start.
ring_t *ring = nullptr;

// The index's write position as this module last set it. Every operation
// here that moves the write position holds mutex_ad_ring and keeps this
// equal to it, so that the writer finds its slot without a round trip
// through the index's lock. Guarded by mutex_ad_ring.
int write_slot = 0;

// Drops what is pending for reader r; what it lost before is no longer
// news, since everything up to now is skipped on purpose. Needs
// mutex_ad_ring held.
void clear_locked(int r)
{
    ring_clear(ring, r);
    lost_now[static_cast<std::size_t>(r)] = 0;
}

void clear(int r)
{
    const std::lock_guard lock(mutex_ad_ring);
    clear_locked(r);
}

int take(int r, ad_data_t *out)
{
    std::int64_t lost = 0;
    {
        const std::lock_guard lock(mutex_ad_ring);
        if (ring_num_get(ring, r) <= 0)
            return 0;
        *out = ad_ring_buf[static_cast<std::size_t>(ring_read_get(ring, r))];
        ring_read_plus(ring, r);
        const auto i = static_cast<std::size_t>(r);
        lost = lost_now[i];
        lost_now[i] = 0;
        if (lost > 0)
            lost_total[i].fetch_add(static_cast<std::uint64_t>(lost));
    }
    if (lost > 0)
        syslog(LOG_ERR, "%s(): %lld records lost, the %s reader was overtaken", TAKE_NAME[r],
               static_cast<long long>(lost), READER_NAME[r]);
    return 1;
}

} // namespace

int ad_ring_init()
{
    const std::lock_guard lock(mutex_ad_ring);
    ring_t *const old = ring;
    ring = ring_create(AD_RING_READERS);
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
    write_slot = 0;
    ad_ring_sum_bad.fill(false);
    lost_now.fill(0);
    for (auto &t : lost_total)
        t.store(0);
    return 0;
}

void ad_ring_clear_sec()
{
    clear(AD_RING_SEC);
}

void ad_ring_clear_high()
{
    clear(AD_RING_HIGH);
}

int ad_ring_clear_readers(ad_data_t *latest)
{
    const std::lock_guard lock(mutex_ad_ring);
    clear_locked(AD_RING_SEC);
    clear_locked(AD_RING_HIGH);
    const int slot = ring_latest_get(ring);
    if (slot >= 0)
        *latest = ad_ring_buf[static_cast<std::size_t>(slot)];
    return slot;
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
    const std::lock_guard lock(mutex_ad_ring);
    ring_write_plus(ring);
    write_slot = ring_write_get(ring);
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
    ad_ring_sum_bad[static_cast<std::size_t>(w)] = false;
    ring_latest_set(ring, w);
}

int ad_ring_is_full()
{
    return ring_is_full(ring, AD_RING_SEC);
}

void ad_ring_put(const ad_data_t *rec, bool sum_ok)
{
    const std::lock_guard lock(mutex_ad_ring);
    // The write position moves only under mutex_ad_ring, so it stays w
    // until the publish below.
    const auto w = static_cast<std::size_t>(write_slot);
    ad_ring_buf[w] = *rec;
    ad_ring_sum_bad[w] = !sum_ok;
    const int published = ring_publish(ring, lost_now.data());
    write_slot = published + 1 == AD_RING_SIZE ? 0 : published + 1;
}

void ad_ring_copy(int slot, ad_data_t *out)
{
    const std::lock_guard lock(mutex_ad_ring);
    *out = ad_ring_buf[static_cast<std::size_t>(slot)];
}

int ad_ring_latest_copy(ad_data_t *out, bool *sum_ok)
{
    const std::lock_guard lock(mutex_ad_ring);
    const int slot = ring_latest_get(ring);
    if (slot < 0)
        return slot;
    const auto i = static_cast<std::size_t>(slot);
    *out = ad_ring_buf[i];
    if (sum_ok != nullptr)
        *sum_ok = !ad_ring_sum_bad[i];
    return slot;
}

int ad_ring_take_sec(ad_data_t *out)
{
    return take(AD_RING_SEC, out);
}

int ad_ring_take_high(ad_data_t *out)
{
    return take(AD_RING_HIGH, out);
}

std::uint64_t ad_ring_lost_get_sec()
{
    return lost_total[AD_RING_SEC].load();
}

std::uint64_t ad_ring_lost_get_high()
{
    return lost_total[AD_RING_HIGH].load();
}
