#include "ready_ring.h"

#include <linux/io_uring.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

namespace
{

constexpr unsigned ENTRIES = 2 * SIM_READY_FDS_MAX; // a watch's removals and additions
constexpr std::uint64_t REMOVAL = ~std::uint64_t{0}; // user data of a removal's answer

// A field of a ring the kernel laid out: at the offset it gave, aligned.
template <typename T> T *at(void *base, unsigned off)
{
    return static_cast<T *>(static_cast<void *>(static_cast<char *>(base) + off));
}

bool ring_make(sim_ready_ring &r)
{
#if defined(SYS_io_uring_setup) && defined(SYS_io_uring_enter)
    // A descriptor's readiness reaches the ring as work for the ring's own
    // thread, which posts the answer when it next enters the kernel; the
    // flag of that work pending is set at once, by the thread that made the
    // descriptor ready (kernels since 5.19).
    io_uring_params p{};
    p.flags = IORING_SETUP_COOP_TASKRUN | IORING_SETUP_TASKRUN_FLAG;
    const long fd = syscall(SYS_io_uring_setup, ENTRIES, &p);
    if (fd < 0)
        return false;
    const std::size_t sq_size = p.sq_off.array + p.sq_entries * sizeof(unsigned);
    const std::size_t cq_size = p.cq_off.cqes + p.cq_entries * sizeof(io_uring_cqe);
    void *sq = mmap(nullptr, sq_size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE,
                    static_cast<int>(fd), IORING_OFF_SQ_RING);
    void *cq = mmap(nullptr, cq_size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE,
                    static_cast<int>(fd), IORING_OFF_CQ_RING);
    void *sqes = mmap(nullptr, p.sq_entries * sizeof(io_uring_sqe), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_POPULATE, static_cast<int>(fd), IORING_OFF_SQES);
    if (sq == MAP_FAILED || cq == MAP_FAILED || sqes == MAP_FAILED || p.sq_entries < ENTRIES) {
        if (sq != MAP_FAILED)
            munmap(sq, sq_size);
        if (cq != MAP_FAILED)
            munmap(cq, cq_size);
        if (sqes != MAP_FAILED)
            munmap(sqes, p.sq_entries * sizeof(io_uring_sqe));
        close(static_cast<int>(fd));
        return false;
    }
    r.fd = static_cast<int>(fd);
    r.sq_head = at<unsigned>(sq, p.sq_off.head);
    r.sq_tail = at<unsigned>(sq, p.sq_off.tail);
    r.sq_flags = at<unsigned>(sq, p.sq_off.flags);
    r.sq_mask = *at<unsigned>(sq, p.sq_off.ring_mask);
    r.sq_entries = p.sq_entries;
    r.sq_array = at<unsigned>(sq, p.sq_off.array);
    r.sqes = sqes;
    r.cq_head = at<unsigned>(cq, p.cq_off.head);
    r.cq_tail = at<unsigned>(cq, p.cq_off.tail);
    r.cq_mask = *at<unsigned>(cq, p.cq_off.ring_mask);
    r.cqes = at<void>(cq, p.cq_off.cqes);
    return true;
#else
    (void)r;
    return false;
#endif
}

io_uring_sqe &sqe_next(sim_ready_ring &r, unsigned &tail)
{
    const unsigned i = tail & r.sq_mask;
    auto *s = static_cast<io_uring_sqe *>(r.sqes) + i;
    std::memset(s, 0, sizeof *s);
    r.sq_array[i] = i;
    ++tail;
    return *s;
}

// Takes every answer the kernel has given; true when one is of the
// descriptors watched now.
bool answers_take(sim_ready_ring &r)
{
    bool now = false;
    unsigned head = *r.cq_head;
    const unsigned tail = __atomic_load_n(r.cq_tail, __ATOMIC_ACQUIRE);
    for (; head != tail; ++head) {
        const auto *c = static_cast<const io_uring_cqe *>(r.cqes) + (head & r.cq_mask);
        if (c->user_data != REMOVAL && (c->user_data >> 8) == r.gen)
            now = true;
    }
    __atomic_store_n(r.cq_head, head, __ATOMIC_RELEASE);
    return now;
}

} // namespace

bool sim_ready_watch(sim_ready_ring &r, std::span<const pollfd> fds)
{
    if (r.failed || fds.size() > SIM_READY_FDS_MAX)
        return false;
    if (r.fd < 0 && !ring_make(r)) {
        r.failed = true;
        return false;
    }
    unsigned tail = *r.sq_tail;
    // What was watched before: its requests are taken back.
    for (unsigned i = 0; i < r.watching; ++i) {
        io_uring_sqe &s = sqe_next(r, tail);
        s.opcode = IORING_OP_POLL_REMOVE;
        s.fd = -1;
        s.addr = (r.gen << 8) | i;
        s.user_data = REMOVAL;
    }
    ++r.gen;
    for (unsigned i = 0; i < fds.size(); ++i) {
        io_uring_sqe &s = sqe_next(r, tail);
        s.opcode = IORING_OP_POLL_ADD;
        s.fd = fds[i].fd;
        s.poll32_events = static_cast<std::uint16_t>(fds[i].events);
        s.user_data = (r.gen << 8) | i;
    }
    const unsigned n = tail - *r.sq_tail;
    __atomic_store_n(r.sq_tail, tail, __ATOMIC_RELEASE);
    long done = 0;
    while (done < static_cast<long>(n)) {
        const long rc = syscall(SYS_io_uring_enter, r.fd, n - static_cast<unsigned>(done), 0, 0,
                                nullptr, 0);
        if (rc <= 0) {
            // The ring no longer takes requests: nothing is watched.
            r.watching = 0;
            r.failed = true;
            return false;
        }
        done += rc;
    }
    r.watching = static_cast<unsigned>(fds.size());
    r.seen = answers_take(r);
    return true;
}

bool sim_ready_seen(const sim_ready_ring &r)
{
    return r.seen || __atomic_load_n(r.cq_tail, __ATOMIC_ACQUIRE) != *r.cq_head ||
           (__atomic_load_n(r.sq_flags, __ATOMIC_ACQUIRE) & IORING_SQ_TASKRUN) != 0;
}
