#pragma once
// The archive index and the data files together: building the index from
// the files (all of them, or one file that came late), and packing the
// records its entries name again, the data records from the files with the
// same samples, the LCQ records from their entries and the LOG records from
// the SOH log, so that a number always carries the same bytes.

#include "sl_index.h"
#include "sl_pack.h"
#include "sl_reader.h"
#include "sl_soh.h"
#include "sl_sohlog.h"

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

// One record's entry under its number.
struct sl_replay_item_t {
    uint64_t seq = 0;
    sl_index_entry_t e;
};

// The warning for records of a freq that does not divide 50, not served.
[[nodiscard]] std::string sl_uneven_text(unsigned freq);

// The hour (since 1970) a high file's name gives, -1 when it names none.
[[nodiscard]] int64_t sl_files_hour(const std::string &rel);

// The entry of a packed record.
[[nodiscard]] sl_index_entry_t sl_index_entry_of(const sl_rec_t &r);

// Packs the records of the high files, as the live side does but without
// its flush timer: every file from the first on when file is empty, else
// that one file (a path relative to the root); each channel's last part
// filled record is closed at the end. emit returns false to stop; then so
// does this.
[[nodiscard]] bool sl_files_pack(const std::string &root, const sl_codes_t &codes,
                                 const std::string &file, const sl_log_fn &log,
                                 const std::function<bool(sl_rec_t &&)> &emit);

// Packs the records of the high files into index entries, appended under
// the next numbers: every file from the first on when file is empty, else
// that one file (a path relative to the root), each record of the first
// channel followed by the LCQ record lcq makes of it (none when lcq is
// null). Each channel's last part filled record is closed at the end.
// Returns the entries added, or -1 with *err set when the index cannot be
// written.
[[nodiscard]] int64_t sl_index_build(const std::string &root, const sl_codes_t &codes,
                                     sl_index_t &idx, const std::string &file, sl_lcq_t *lcq,
                                     const sl_log_fn &log, std::string *err);

class sl_replay_t
{
  public:
    // sohlog: where the LOG records are kept (null: none are).
    sl_replay_t(const std::string &root, const sl_codes_t &codes, const sl_sohlog_t *sohlog,
                sl_log_fn log)
        : codes_(codes), sohlog_(sohlog), reader_(root, std::move(log))
    {
    }

    // Packs the record of each item, in the order given, and hands it to
    // out. Items whose samples are no longer in the files (pruned, or
    // changed), and LOG records no longer kept, are passed over and counted.
    void pack(std::span<const sl_replay_item_t> items,
              const std::function<void(uint64_t, sl_rec_t &&)> &out);
    // Items passed over so far.
    [[nodiscard]] uint64_t lost() const
    {
        return lost_;
    }

  private:
    // One channel's samples as read from the files, each with its time.
    struct chan_t {
        std::vector<int32_t> vals;
        std::vector<int64_t> times;
        size_t from = 0;        // samples before this index are used up
        int64_t used_to_us = 0; // times before this are gone from the buffer
    };
    void reset(int64_t t_us);
    void run(std::span<const sl_replay_item_t> items,
             const std::function<void(uint64_t, sl_rec_t &&)> &out);
    // The record of a state of health item, made from its entry or taken
    // from the SOH log; false when it cannot be.
    bool soh(const sl_replay_item_t &it, sl_rec_t *r) const;
    // Packs a data item from the samples read; false when they are not there.
    bool data(const sl_replay_item_t &it, sl_rec_t *r);

    sl_codes_t codes_;
    const sl_sohlog_t *sohlog_;
    sl_reader_t reader_;
    bool started_ = false;
    int64_t read_to_us_ = 0; // the end of the newest high record read
    std::array<chan_t, HIGH_CHNUM> ch_;
    uint64_t lost_ = 0;
};
