#include "tap.h"

#include "ad_file.h"
#include "tap_layout.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace
{

static_assert(TAP_CHNUM == AD_CHNUM && TAP_FREQ_MAX == AD_SAMPLE);

unsigned char *map = nullptr; // the mapped file; null: no tap
uint32_t *words = nullptr;    // the same as words, for the numbers
unsigned count = 0;           // records put (receive thread only)

std::atomic_ref<uint32_t> word(size_t off)
{
    return std::atomic_ref<uint32_t>(words[off / 4]);
}

void put32(unsigned char *p, uint32_t v)
{
    std::memcpy(p, &v, sizeof v);
}

// What failed, once.
int fail(const char *what, const char *path, int err)
{
    syslog(LOG_ERR, "tap_init(): %s %s failed, no live tap. %s", what, path, std::strerror(err));
    return -1;
}

} // namespace

int tap_init(const char *dir)
{
    static_assert(std::atomic_ref<uint32_t>::is_always_lock_free);
    if (map != nullptr)
        munmap(map, TAP_FILE_LEN);
    map = nullptr;
    count = 0;
    if (dir == nullptr)
        return -1;
    std::array<char, 256> path{};
    std::array<char, 256> path_new{};
    const int a = std::snprintf(path.data(), path.size(), "%s/%s", dir, TAP_NAME);
    const int b = std::snprintf(path_new.data(), path_new.size(), "%s/%s.new", dir, TAP_NAME);
    if (a < 0 || b < 0 || static_cast<size_t>(b) >= path_new.size()) {
        syslog(LOG_ERR, "tap_init(): %s too long, no live tap", dir);
        return -1;
    }
    unlink(path_new.data());
    const int fd = open(path_new.data(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return fail("open", path_new.data(), errno);
    // Readable by the server's user whatever the umask; every page taken
    // now, so that a full tmpfs says so here and not as a signal on the
    // receive thread.
    int err = fchmod(fd, 0644) != 0 ? errno : 0;
    if (err == 0)
        err = posix_fallocate(fd, 0, TAP_FILE_LEN);
    if (err != 0) {
        close(fd);
        unlink(path_new.data());
        return fail("sizing", path_new.data(), err);
    }
    void *m = mmap(nullptr, TAP_FILE_LEN, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    const int map_err = errno;
    close(fd);
    if (m == MAP_FAILED) {
        unlink(path_new.data());
        return fail("mmap", path_new.data(), map_err);
    }
    auto *p = static_cast<unsigned char *>(m);
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    std::memcpy(p, TAP_MAGIC, sizeof TAP_MAGIC);
    put32(p + TAP_OFF_VERSION, TAP_VERSION);
    put32(p + TAP_OFF_SLOTS, TAP_SLOTS);
    put32(p + TAP_OFF_SLOT_LEN, TAP_SLOT_LEN);
    put32(p + TAP_OFF_RUN, static_cast<uint32_t>(ts.tv_sec));
    put32(p + TAP_OFF_RUN + 4, static_cast<uint32_t>(ts.tv_nsec));
    if (rename(path_new.data(), path.data()) != 0) {
        err = errno;
        munmap(m, TAP_FILE_LEN);
        unlink(path_new.data());
        return fail("rename to", path.data(), err);
    }
    map = p;
    words = static_cast<uint32_t *>(m);
    return 0;
}

void tap_put(const ad_data_t *rec)
{
    if (map == nullptr || rec->freq < 1 || rec->freq > AD_SAMPLE)
        return;
    const uint32_t n = ++count;
    const size_t off = tap_slot_off(n);
    // The slot's number goes first: a reader in the middle of it sees the
    // number change and drops what it copied.
    word(off).store(0, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    unsigned char *slot = map + off;
    const auto freq = static_cast<size_t>(rec->freq);
    put32(slot + 4, static_cast<uint32_t>(tap_rec_len(static_cast<unsigned>(freq))));
    // The head as the high file has it, then the samples as they are: one
    // copy, which a reader turns into the file's 24-bit form.
    unsigned char *p = slot + TAP_SLOT_HEAD;
    high_make_head(rec, p);
    p[14] = p[15] = 0;
    p += TAP_REC_HEAD;
    if (freq == AD_SAMPLE) {
        std::memcpy(p, &rec->high_data[0][0], sizeof rec->high_data);
    } else {
        for (int c = 0; c < AD_CHNUM; ++c, p += 4 * freq)
            std::memcpy(p, rec->high_data[c], 4 * freq);
    }
    word(off).store(n, std::memory_order_release);
    word(TAP_OFF_COUNT).store(n, std::memory_order_release);
}

unsigned tap_count_get()
{
    return count;
}
