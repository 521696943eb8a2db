/*
 * Models a card whose sector writes wait in memory until a flush puts them into the image behind
 * fd_. pending_ holds the writes in order of arrival and newest_ maps a sector to the index of its
 * latest one, so reads see unflushed data. flush lands the newest version of each sector, while
 * cut lands a random selection in random order and forgets the rest. Both lists must change
 * together, or the indices in newest_ point at the wrong write.
 */
#include "card_model.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

namespace
{

// Fills all n bytes or returns -errno. A short read moves buffer, count and offset on together, so
// the next turn asks only for what is left.
int pread_all(int fd, std::uint8_t *buf, std::size_t n, std::uint64_t off)
{
    while (n > 0) {
        const ssize_t r = ::pread(fd, buf, n, static_cast<off_t>(off));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return -errno;
        if (r == 0) { // past the end of a sparse image: zeros
            std::memset(buf, 0, n);
            return 0;
        }
        buf += r;
        n -= static_cast<std::size_t>(r);
        off += static_cast<std::uint64_t>(r);
    }
    return 0;
}

int pwrite_all(int fd, const std::uint8_t *buf, std::size_t n, std::uint64_t off)
{
    while (n > 0) {
        const ssize_t r = ::pwrite(fd, buf, n, static_cast<off_t>(off));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return -errno;
        buf += r;
        n -= static_cast<std::size_t>(r);
        off += static_cast<std::uint64_t>(r);
    }
    return 0;
}

} // namespace

std::string card_cut_describe(const card_cut_t &c)
{
    std::string s = "cut: " + std::to_string(c.pending) + " sector writes since the last flush, ";
    if (c.pending == 0)
        s += "nothing to lose";
    else if (c.all_dropped)
        s += "all dropped";
    else
        s += std::to_string(c.kept) + " kept in random order";
    return s + " (seed " + std::to_string(c.seed) + ")";
}

card_model::card_model(int fd, std::uint64_t size) : fd_(fd), size_(size) {}

int card_model::sector_read(std::uint64_t sector, std::uint8_t *out) const
{
    // A waiting write hides what the image holds for that sector, so the file is read only when
    // none is pending.
    if (const auto it = newest_.find(sector); it != newest_.end()) {
        std::memcpy(out, pending_[it->second].data.data(), CARD_SECTOR);
        return 0;
    }
    return pread_all(fd_, out, CARD_SECTOR, sector * CARD_SECTOR);
}

int card_model::sector_put(const sector_write_t &w) const
{
    return pwrite_all(fd_, w.data.data(), CARD_SECTOR, w.sector * CARD_SECTOR);
}

int card_model::read(std::span<std::uint8_t> buf, std::uint64_t off) const
{
    // Testing off first keeps size_ - off from wrapping, and comparing with that difference avoids
    // an overflow in off + size. An empty buffer exactly at the end is accepted.
    if (off > size_ || buf.size() > size_ - off)
        return -EINVAL;
    std::array<std::uint8_t, CARD_SECTOR> sec{};
    std::size_t done = 0;
    while (done < buf.size()) {
        const std::uint64_t at = off + done;
        const std::uint64_t s = at / CARD_SECTOR;
        const std::size_t in = static_cast<std::size_t>(at % CARD_SECTOR);
        const std::size_t n = std::min<std::size_t>(CARD_SECTOR - in, buf.size() - done);
        if (const int rc = sector_read(s, sec.data()); rc != 0)
            return rc;
        std::memcpy(buf.data() + done, sec.data() + in, n);
        done += n;
    }
    return 0;
}

// Splits the buffer into whole-sector records. With 512-byte sectors, 100 bytes at offset 500
// become 12 bytes at the end of sector 0 and 88 at the start of sector 1. With fua the call
// flushes everything pending, not just this write.
int card_model::write(std::span<const std::uint8_t> buf, std::uint64_t off, bool fua)
{
    if (off > size_ || buf.size() > size_ - off)
        return -EINVAL;
    std::size_t done = 0;
    while (done < buf.size()) {
        const std::uint64_t at = off + done;
        sector_write_t w{at / CARD_SECTOR, {}};
        const std::size_t in = static_cast<std::size_t>(at % CARD_SECTOR);
        const std::size_t n = std::min<std::size_t>(CARD_SECTOR - in, buf.size() - done);
        // A part of a sector: the rest of it as it reads now.
        if (n < CARD_SECTOR)
            if (const int rc = sector_read(w.sector, w.data.data()); rc != 0)
                return rc;
        std::memcpy(w.data.data() + in, buf.data() + done, n);
        // The index is taken before the push, when size() is the place the new record will get. An
        // older write of the same sector stays in pending_, where cut may still pick it.
        newest_[w.sector] = pending_.size();
        pending_.push_back(w);
        done += n;
    }
    return fua ? flush() : 0;
}

int card_model::flush()
{
    // Only the newest write of each sector matters once all of them land.
    for (const auto &[sector, i] : newest_)
        if (const int rc = sector_put(pending_[i]); rc != 0)
            return rc;
    // Reached only when all the writes succeeded; after an error both lists remain, so a later
    // flush puts the same sectors again.
    pending_.clear();
    newest_.clear();
    return 0;
}

int card_model::cut(std::uint64_t seed, card_cut_t &out)
{
    out = card_cut_t{};
    out.seed = seed;
    out.pending = pending_.size();
    // All choices come from this one generator, so the order of the draws matters: adding or
    // moving one changes what a given seed does.
    std::mt19937_64 rng(seed);
    // One cut in four loses everything; the others keep each sector write
    // with a probability of their own, from almost none to almost all.
    out.all_dropped = rng() % 4 == 0;
    std::vector<std::size_t> kept;
    if (!out.all_dropped) {
        // rng() % 999 + 1 is 1 to 999, so the probability runs from 0.001 to 0.999.
        std::bernoulli_distribution keep(static_cast<double>(rng() % 999 + 1) / 1000.0);
        for (std::size_t i = 0; i < pending_.size(); ++i)
            if (keep(rng))
                kept.push_back(i);
        // Shuffling lets an older write of a sector land after a newer one, leaving the old data
        // in the image.
        std::shuffle(kept.begin(), kept.end(), rng);
    }
    int rc = 0;
    for (const std::size_t i : kept)
        if (rc == 0)
            rc = sector_put(pending_[i]);
    out.kept = kept.size();
    // What was not kept is gone even if a put failed, and reads from now on show only the image.
    pending_.clear();
    newest_.clear();
    return rc;
}
