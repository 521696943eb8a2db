#pragma once
// The daemon's live tap (/run/tarvik/tap) as the server reads it: the
// newest high records, each there from the moment the receive thread has
// it, well before the recorder's batch reaches the card. Read without locks:
// a record copied while the daemon rewrote its slot is dropped.

#include "high_read.h"
#include "tap_layout.h"

#include <array>
#include <cstdint>
#include <string>

class sl_tap_t
{
  public:
    explicit sl_tap_t(std::string path) : path_(std::move(path)) {}
    ~sl_tap_t();
    sl_tap_t(const sl_tap_t &) = delete;
    sl_tap_t &operator=(const sl_tap_t &) = delete;

    // Looks for the file: maps it when it is there and new (another run),
    // lets a removed one go. True while a tap is mapped.
    bool refresh();
    [[nodiscard]] bool mapped() const
    {
        return map_ != nullptr;
    }
    // The run of the mapped tap; its records are numbered from 1.
    [[nodiscard]] uint64_t run() const
    {
        return run_;
    }
    // The number of the newest whole record; 0 before any.
    [[nodiscard]] uint32_t count() const;
    // The head bytes of record n, or null when its slot holds another one.
    // Only a hint: the record itself comes with get().
    [[nodiscard]] const uint8_t *head_peek(uint32_t n) const;
    // Record n as a high record, its samples in the tap's own buffer (valid
    // until the next get); false when n is no longer there, not yet there,
    // was being rewritten or is not a plausible record.
    [[nodiscard]] bool get(uint32_t n, high_rec_t *rec);

  private:
    void unmap();

    std::string path_;
    const uint8_t *map_ = nullptr;
    const uint32_t *words_ = nullptr; // the same, for its numbers
    uint64_t dev_ = 0, ino_ = 0;      // the mapped file
    uint64_t run_ = 0;
    std::array<uint8_t, tap_rec_len(TAP_FREQ_MAX)> raw_{}; // the slot's record
    std::array<uint8_t, HIGH_REC_MAX> buf_{};              // as the high file has it
};
