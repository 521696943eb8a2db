#pragma once
// Records for one client from the data files: a time window, or the part of
// a request older than the server's memory, packed afresh from the high
// files and cut where the memory takes over.

#include "sl_pack.h"
#include "sl_reader.h"
#include "sl_ring.h"

#include <array>
#include <functional>
#include <vector>

class sl_archive_t
{
  public:
    // begin_us: nothing earlier; limit_us[ch]: nothing of channel ch from
    // this time on; seq: the number the packets carry.
    sl_archive_t(const std::string &root, const sl_codes_t &codes, int64_t begin_us,
                 const std::array<int64_t, HIGH_CHNUM> &limit_us, uint64_t seq, sl_log_fn log);

    // Packs up to about max records into out, those that pass keep();
    // returns false once the window is done (everything packed).
    bool next(size_t max, const std::function<bool(const sl_packet_t &)> &keep,
              std::vector<sl_packet_ptr> *out);

  private:
    sl_codes_t codes_;
    sl_log_fn log_;
    sl_reader_t reader_;
    sl_packer_t packer_;
    std::array<int64_t, HIGH_CHNUM> limit_us_;
    int64_t last_limit_us_ = 0; // the latest of the limits: reading ends past it
    uint64_t seq_;
    bool done_ = false;
    unsigned refused_ = 0; // freq last refused, to log a change once
};
