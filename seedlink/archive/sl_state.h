#pragma once
// The server's state file: which record got which sequence number. A ring of
// small fixed-size entries (channel, first sample's time, sample count),
// one written per record before the record is served, so that after a
// restart the numbers go on where they stopped and the records still in
// memory can be packed again, identically, from the data files.

#include <cstdint>
#include <string>
#include <vector>

struct sl_state_entry_t {
    uint64_t seq = 0;     // the record's sequence number (not wrapped)
    int64_t start_us = 0; // its first sample's time
    uint32_t nsamp = 0;
    uint8_t chan = 0; // its stream: 0..5 data, SL_CHAN_LCQ, SL_CHAN_LOG
    uint8_t freq = 0;
    bool locked = false;
    bool full = false; // closed because full (else flushed part-filled)
};

class sl_state_t
{
  public:
    sl_state_t() = default;
    ~sl_state_t();
    sl_state_t(const sl_state_t &) = delete;
    sl_state_t &operator=(const sl_state_t &) = delete;

    // Opens or creates the file for `capacity` entries. `key` names the
    // stream codes: a file written for other codes keeps its last number but
    // none of its entries. Returns 0, or -1 with *err set.
    [[nodiscard]] int open(const std::string &path, uint32_t capacity, const std::string &key,
                           std::string *err);

    // The entries found at open, oldest first, and the last number used.
    [[nodiscard]] const std::vector<sl_state_entry_t> &entries() const
    {
        return entries_;
    }
    [[nodiscard]] uint64_t last_seq() const
    {
        return last_seq_;
    }

    // Why the file found at open was set aside (renamed to its name plus
    // ".damaged") and started anew; empty when it was not.
    [[nodiscard]] const std::string &damage() const
    {
        return damage_;
    }

    // Writes one entry; returns 0, or -1 with *err set.
    [[nodiscard]] int put(const sl_state_entry_t &e, std::string *err);
    // Makes the entries written so far durable.
    [[nodiscard]] int sync(std::string *err);

  private:
    int fd_ = -1;
    uint32_t capacity_ = 0;
    uint64_t last_seq_ = 0;
    std::vector<sl_state_entry_t> entries_;
    std::string damage_;
};
