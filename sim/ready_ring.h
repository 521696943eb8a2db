// Whether one of a few descriptors has become ready, told by the kernel in
// memory: a ring (io_uring) of one thread, on which that thread asks once
// to be told when any of them is ready; any thread can then look at the
// ring without a system call. The kernel marks the ring as the descriptor
// becomes ready, usually within the call that makes it so (the answer
// itself may come later). Where the kernel offers no such ring, or refuses it,
// nothing can be watched and the caller polls instead.
#pragma once

#include <poll.h>

#include <cstdint>
#include <span>

struct sim_ready_ring {
    int fd = -1;
    bool failed = false; // no ring can be had: never tried again
    const unsigned *sq_flags = nullptr;
    unsigned *sq_head = nullptr;
    unsigned *sq_tail = nullptr;
    unsigned sq_mask = 0;
    unsigned sq_entries = 0;
    unsigned *sq_array = nullptr;
    void *sqes = nullptr;
    unsigned *cq_head = nullptr;
    const unsigned *cq_tail = nullptr;
    unsigned cq_mask = 0;
    const void *cqes = nullptr;
    std::uint64_t gen = 0;    // of the descriptors watched now
    unsigned watching = 0;    // how many of them
    bool seen = false;        // one of them was found ready as the watch began
};

inline constexpr unsigned SIM_READY_FDS_MAX = 16;

// By the ring's own thread: watches fds (their events) from now on, in
// place of what it watched before; makes the ring at the first call.
// False when nothing can be watched (no ring, too many descriptors).
bool sim_ready_watch(sim_ready_ring &r, std::span<const pollfd> fds);

// By any thread, the ring's own thread being parked or busy elsewhere:
// whether one of the descriptors watched may have become ready since the
// watch began (true at times when none did; false for a moment after one
// did when the kernel marks the ring late, as it can under load, so a no is
// a hint to be confirmed). No system call.
bool sim_ready_seen(const sim_ready_ring &r);
