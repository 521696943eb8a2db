/*
 * Maps the daemon's tap file read-only and copies records out of its slots while the daemon may be
 * rewriting them. A successful refresh() sets the mapping and run the other calls use; without one
 * they return 0, null or false. Each slot starts with its record number, which get() compares
 * before and after the copy, converting the samples only from its private buffer.
 */
#include "sl_tap.h"

#include "tap_layout.h"

#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// The number at byte offset off of the mapping. The daemon stores these
// words atomically; the mapping is read-only here, and a load writes nothing.
uint32_t load32(const uint32_t *words, size_t off, std::memory_order o)
{
    // The offset is in bytes and must be a multiple of 4: 8 reads words[2].
    return std::atomic_ref<uint32_t>(const_cast<uint32_t &>(words[off / 4])).load(o);
}

uint32_t get32(const uint8_t *p)
{
    uint32_t v = 0;
    std::memcpy(&v, p, sizeof v);
    return v;
}

} // namespace

sl_tap_t::~sl_tap_t()
{
    unmap();
}

void sl_tap_t::unmap()
{
    if (map_ != nullptr)
        ::munmap(const_cast<uint8_t *>(map_), TAP_FILE_LEN);
    map_ = nullptr;
    words_ = nullptr;
    dev_ = ino_ = 0;
    run_ = 0;
}

bool sl_tap_t::refresh()
{
    struct stat st {
    };
    if (path_.empty() || ::stat(path_.c_str(), &st) != 0) {
        unmap();
        return false;
    }
    // The mapping keeps its inode in use, so a new file cannot get the same number meanwhile.
    if (map_ != nullptr && st.st_dev == dev_ && st.st_ino == ino_)
        return true;
    unmap();
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat fs {
    };
    void *m = MAP_FAILED;
    // The exact size matters because reading mapped pages beyond the file's end raises SIGBUS.
    if (::fstat(fd, &fs) == 0 && S_ISREG(fs.st_mode) && fs.st_size == off_t{TAP_FILE_LEN})
        m = ::mmap(nullptr, TAP_FILE_LEN, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (m == MAP_FAILED)
        return false;
    const auto *p = static_cast<const uint8_t *>(m);
    if (std::memcmp(p, TAP_MAGIC, sizeof TAP_MAGIC) != 0 ||
        get32(p + TAP_OFF_VERSION) != TAP_VERSION || get32(p + TAP_OFF_SLOTS) != TAP_SLOTS ||
        get32(p + TAP_OFF_SLOT_LEN) != TAP_SLOT_LEN) {
        ::munmap(m, TAP_FILE_LEN);
        return false;
    }
    map_ = p;
    words_ = static_cast<const uint32_t *>(m);
    // Identity comes from the opened descriptor, since the path may have been replaced after the
    // stat.
    dev_ = fs.st_dev;
    ino_ = fs.st_ino;
    run_ = uint64_t{get32(p + TAP_OFF_RUN)} << 32 | get32(p + TAP_OFF_RUN + 4);
    return true;
}

uint32_t sl_tap_t::count() const
{
    return map_ == nullptr ? 0 : load32(words_, TAP_OFF_COUNT, std::memory_order_acquire);
}

const uint8_t *sl_tap_t::head_peek(uint32_t n) const
{
    if (map_ == nullptr || n == 0)
        return nullptr;
    const size_t off = tap_slot_off(n);
    return load32(words_, off, std::memory_order_acquire) == n ? map_ + off + TAP_SLOT_HEAD
                                                               : nullptr;
}

bool sl_tap_t::get(uint32_t n, high_rec_t *rec)
{
    if (map_ == nullptr || n == 0)
        return false;
    const size_t off = tap_slot_off(n);
    const uint8_t *slot = map_ + off;
    if (load32(words_, off, std::memory_order_acquire) != n)
        return false;
    const uint32_t len = get32(slot + 4);
    // The length is bounded before the copy, as raw_ holds just the largest record.
    if (len < tap_rec_len(1) || len > tap_rec_len(TAP_FREQ_MAX))
        return false;
    std::memcpy(raw_.data(), slot + TAP_SLOT_HEAD, len);
    // The fence keeps the copy's reads ahead of the second number check; without it a rewrite
    // could go unnoticed.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (load32(words_, off, std::memory_order_relaxed) != n)
        return false; // rewritten while it was copied
    const high_head_t h = high_head_parse(raw_.data());
    if (high_head_fault_get(h) != nullptr || tap_rec_len(h.freq) != len)
        return false;
    // The high file's form: the head, then the low 24 bits of each sample.
    std::memcpy(buf_.data(), raw_.data(), HIGH_HEAD_LEN);
    const uint8_t *s = raw_.data() + TAP_REC_HEAD;
    uint8_t *o = buf_.data() + HIGH_HEAD_LEN;
    // Each 4-byte sample shrinks to 3, low byte first: 0x00123456 becomes 56 34 12.
    for (size_t i = 0; i < TAP_CHNUM * h.freq; ++i, s += 4, o += 3) {
        const uint32_t v = get32(s);
        o[0] = static_cast<uint8_t>(v);
        o[1] = static_cast<uint8_t>(v >> 8);
        o[2] = static_cast<uint8_t>(v >> 16);
    }
    rec->offset = 0;
    rec->head = h;
    rec->samples =
        std::span<const uint8_t>(buf_.data() + HIGH_HEAD_LEN, high_rec_len(h.freq) - HIGH_HEAD_LEN);
    return true;
}
