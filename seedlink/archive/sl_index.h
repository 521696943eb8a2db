#pragma once
// The archive index: one small entry for every miniSEED record the server
// has served, in number order, kept on disk beside the state file: the
// records packed from the high files and the state of health records made
// beside them, all in the station's one sequence. An entry says what the
// record is made of (stream, first sample's time, sample count, freq, clock
// validity), so that any record can be packed again, identically, under its
// own number: a data record from the files, an LCQ record from the entry
// alone, a LOG record from the text kept in the SOH log. Numbers are kept
// whole (64 bits); the wire carries their low 24 bits.

#include "sl_stream.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

constexpr size_t SL_INDEX_HEAD_LEN = 64;     // bytes of the file's head
constexpr size_t SL_INDEX_ENTRY_LEN = 16;    // bytes of one entry with its check value
constexpr size_t SL_INDEX_BLOCK = 1024;      // entries summed up by one time span in memory
constexpr uint32_t SL_INDEX_NSAMP_MAX = 800; // more samples than any record holds
constexpr uint64_t SL_SEQ_WIRE = 0xFFFFFF;   // the numbers on the wire wrap here
constexpr size_t SL_INDEX_SPANS_MAX = 4096;  // stretches without gap kept per channel
constexpr size_t SL_INDEX_HELD = 32;         // blocks of entries kept in memory once read

struct sl_index_entry_t {
    int64_t start_us = 0; // first sample's time (LOG: when the text was written)
    uint32_t nsamp = 0;   // 0: no record has this number (a hole); LOG: 1
    uint8_t chan = 0;     // the stream: 0..5 data, SL_CHAN_LCQ, SL_CHAN_LOG
    uint8_t freq = 0;     // LCQ: 1; LOG: 0
    bool locked = false;
    bool full = false; // closed because full (else flushed part-filled)

    [[nodiscard]] int64_t end_us() const; // time just after the last sample
};

class sl_index_t
{
  public:
    sl_index_t() = default;
    ~sl_index_t();
    sl_index_t(const sl_index_t &) = delete;
    sl_index_t &operator=(const sl_index_t &) = delete;

    // How open found the file.
    enum class found_t { intact, created, damaged };
    // Opens the index at path for the stream codes named by key, or makes a
    // new one whose first number is first_seq. A file that fails its checks,
    // or was written for other codes, is set aside (renamed to path plus
    // ".damaged" or ".old") and *why says what was wrong with it; the caller
    // then builds the index again. Returns -1 with *err set when the file
    // cannot be opened or written at all.
    [[nodiscard]] int open(const std::string &path, const std::string &key, uint64_t first_seq,
                           found_t *found, std::string *why, std::string *err);

    // The numbers held: first_seq() up to next_seq() - 1.
    [[nodiscard]] uint64_t first_seq() const
    {
        return first_;
    }
    [[nodiscard]] uint64_t next_seq() const
    {
        return next_;
    }
    [[nodiscard]] uint64_t size() const
    {
        return next_ - first_;
    }

    // The entry of a number; false when the number is not held.
    [[nodiscard]] bool get(uint64_t seq, sl_index_entry_t *e) const;
    // Up to n entries from seq on (fewer at the end).
    [[nodiscard]] std::vector<sl_index_entry_t> read(uint64_t seq, size_t n) const;

    // Adds the entry of the next number (written at sync()).
    void append(const sl_index_entry_t &e);
    // Moves the next number on to seq, the numbers between without a record.
    void skip_to(uint64_t seq);
    // Writes what was appended and makes it durable; 0, or -1 with *err.
    [[nodiscard]] int sync(std::string *err);
    // Forgets the entries from the first on whose records start before
    // t_us (their files are gone), up to the first data or LCQ record that
    // does not; LOG records (which carry this machine's time, not the
    // board's) go with the data records around them. Returns how many were
    // forgotten; -1 with *err on a write failure.
    [[nodiscard]] int64_t trim(int64_t t_us, std::string *err);

    // The newest held number whose low 24 bits are seq24; nullopt when none.
    [[nodiscard]] std::optional<uint64_t> find_wire(uint32_t seq24) const;
    // The first number at or after from of a block that holds a record
    // ending after t_us: every later record that does lies at or after it.
    [[nodiscard]] uint64_t find_time(int64_t t_us, uint64_t from) const;
    // The first number at or after from of a block that holds a record
    // with samples between lo_us and hi_us; next_seq() when none.
    [[nodiscard]] uint64_t find_span(uint64_t from, int64_t lo_us, int64_t hi_us) const;

    // Per stream (data channels, LCQ, LOG): the oldest held record's start
    // and the newest's end, and the newest's freq (0: none of the stream;
    // LOG: 1 when there is one).
    struct chan_span_t {
        int64_t begin_us = 0, end_us = 0;
        unsigned freq = 0;
    };
    [[nodiscard]] chan_span_t span(unsigned ch) const
    {
        return span_[ch];
    }
    // The stretches of time data channel ch has records for, in time order;
    // the breaks between them are its gaps. At most SL_INDEX_SPANS_MAX:
    // beyond, the newest stretches join the one before.
    using stretch_t = std::pair<int64_t, int64_t>;
    [[nodiscard]] const std::vector<stretch_t> &stretches(unsigned ch) const
    {
        return stretches_[ch];
    }
    // Whether some held data record has samples in this hour (epoch hour
    // number).
    [[nodiscard]] bool hour_held(int64_t hour) const;

  private:
    // The times of one block's records, per channel.
    struct block_t {
        std::array<int64_t, SL_STREAMS> min_start, max_end;
        block_t()
        {
            min_start.fill(INT64_MAX);
            max_end.fill(INT64_MIN);
        }
    };
    // A whole block of the file, read and checked once, kept for the
    // readers that come after (clients reading the same stretch of time).
    struct held_block_t {
        uint64_t first = 0; // its first number; 0: none
        uint64_t used = 0;  // when last read, for the least recently used to go
        size_t valid = 0;   // entries from the first that passed their check
        std::vector<sl_index_entry_t> e;
    };
    const held_block_t *block_held(uint64_t seq) const;
    void blocks_forget() const;

    void note(uint64_t seq, const sl_index_entry_t &e); // summaries of a new entry
    void spans_recount();
    int head_write(std::string *err);
    int compact(std::string *err);
    int create(uint64_t first_seq, std::string *err);

    std::string path_;
    int fd_ = -1;
    uint32_t key_hash_ = 0;
    uint64_t base_ = 1;  // the number of the file's first entry
    uint64_t first_ = 1; // the first number held (at or after base_)
    uint64_t next_ = 1;
    uint64_t written_ = 1;         // numbers below this are in the file
    std::vector<uint8_t> pending_; // appended entries not yet written
    std::vector<block_t> blocks_;  // block i: numbers base_ + i * SL_INDEX_BLOCK on
    std::vector<uint64_t> hours_;  // hours with samples, sorted
    std::array<chan_span_t, SL_STREAMS> span_{};
    std::array<std::vector<stretch_t>, HIGH_CHNUM> stretches_;
    mutable std::array<held_block_t, SL_INDEX_HELD> held_;
    mutable uint64_t reads_ = 0;
};
