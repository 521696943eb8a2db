#pragma once
// Reading the recorder's high files in time order under the data root
// (YYYY/MM/YYYYMMDDHH.high): from a given time or from the newest data on,
// record by record as the files grow, across hour, day and month files.
// Damaged and torn records are skipped with a log line, never delivered.

#include "high_read.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The high file that follows `after` (a path relative to the root, or empty
// for the first), in time order; empty when there is none yet.
[[nodiscard]] std::string sl_files_next(const std::string &root, const std::string &after);

// Every high file before `before` (all when empty), relative to the root,
// in time order.
[[nodiscard]] std::vector<std::string> sl_files_list(const std::string &root,
                                                     const std::string &before);

// The newest high file, relative to the root; empty when there is none.
[[nodiscard]] std::string sl_files_newest(const std::string &root);

// The relative path of the file that records of this time (us) belong in.
[[nodiscard]] std::string sl_files_name(int64_t t_us);

using sl_log_fn = std::function<void(int prio, const std::string &text)>;

// Symbolic links below the root that lead outside it are never followed;
// each is told here once (none told before this is set).
void sl_files_log_set(sl_log_fn log);

class sl_reader_t
{
  public:
    sl_reader_t(std::string root, sl_log_fn log);

    // Starts at the first record of time t_us or later.
    void start_at_time(int64_t t_us);
    // Starts after what the newest file holds now.
    void start_at_end();

    // Delivers the complete records that are there now, at most max of them,
    // to fn (which returns false to stop early). Returns how many were
    // delivered; *at_end tells whether everything there now was read.
    size_t read(size_t max, const std::function<bool(const high_rec_t &)> &fn, bool *at_end);

    // Called when the file being read shrank below what was taken of it, or
    // another file took its name: it is read again from its start, and the
    // owner passes over what it already has.
    void reread_set(std::function<void()> fn)
    {
        reread_ = std::move(fn);
    }

    // The file being read, relative to the root, and the bytes taken of it.
    [[nodiscard]] const std::string &file() const
    {
        return file_;
    }
    [[nodiscard]] uint64_t offset() const
    {
        return offset_;
    }

  private:
    // Reads on in the current file; false when it has nothing more now.
    bool step(size_t max, const std::function<bool(const high_rec_t &)> &fn, size_t *n,
              bool finished);

    std::string root_;
    sl_log_fn log_;
    std::string file_;                      // relative path of the file being read; empty: none yet
    uint64_t offset_ = 0;                   // bytes of it taken (records delivered or skipped)
    int64_t skip_before_ = 0;               // records earlier than this (us) are passed over
    bool started_ = false;                  // start_at_* was called
    std::vector<uint8_t> buf_;              // bytes read from the file, not yet walked
    uint64_t dev_ = 0, ino_ = 0;            // the file's identity when first opened; 0: not yet
    uint8_t last_head_[HIGH_HEAD_LEN] = {}; // the last bytes taken of the file
    uint64_t last_at_ = 0;                  // and where they are
    size_t last_len_ = 0;                   // 0: none taken of this file yet
    std::function<void()> reread_;
};
