// The board test bed's lossy card: a disk image whose writes since the last
// completed flush are held apart, as an SD card's cache holds them, and
// which a power cut drops, or keeps a random subset of in any order, torn at
// 512-byte sectors. Reads see every write at once. A plain class over the
// image's descriptor: the nbdkit plugin (card_plugin.cpp) hands it the
// requests, the tests drive it directly.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

inline constexpr std::uint32_t CARD_SECTOR = 512;

// What a power cut did with the writes it found pending.
struct card_cut_t {
    std::uint64_t seed = 0;    // the cut's random choices came from it
    std::uint64_t pending = 0; // sector writes since the last flush (a sector written twice: two)
    std::uint64_t kept = 0;    // of them, reached the image
    bool all_dropped = false;  // the cut kept none by choice (not only by chance)
};

// "cut: 412 sector writes since the last flush, 97 kept in random order (seed 7)".
std::string card_cut_describe(const card_cut_t &c);

class card_model
{
  public:
    // fd: the image, read and written with pread/pwrite, not owned; size in
    // bytes, a whole number of sectors.
    card_model(int fd, std::uint64_t size);

    std::uint64_t size() const
    {
        return size_;
    }
    // 0 or -errno. Requests beyond the end are refused with -EINVAL; a
    // request need not be sector-aligned.
    int read(std::span<std::uint8_t> buf, std::uint64_t off) const;
    // Held apart until the next flush; with fua the card flushes at once
    // (everything pending: more than asked, as a card may).
    int write(std::span<const std::uint8_t> buf, std::uint64_t off, bool fua);
    // Every pending write reaches the image, in order.
    int flush();
    std::uint64_t pending() const
    {
        return pending_.size();
    }
    // The power cut: from seed, either every pending sector write is
    // dropped, or each is kept with one probability for the cut and those
    // kept reach the image in a random order (so an older write to a sector
    // may win over a newer one). Nothing is pending afterwards.
    int cut(std::uint64_t seed, card_cut_t &out);

  private:
    struct sector_write_t {
        std::uint64_t sector;
        std::array<std::uint8_t, CARD_SECTOR> data;
    };
    int sector_read(std::uint64_t sector, std::uint8_t *out) const;
    int sector_put(const sector_write_t &w) const;

    int fd_;
    std::uint64_t size_;
    std::vector<sector_write_t> pending_;                   // in the order written
    std::unordered_map<std::uint64_t, std::size_t> newest_; // sector -> its newest in pending_
};
