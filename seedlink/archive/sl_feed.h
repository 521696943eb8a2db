#pragma once
// The live side of the server: follows the high files as the recorder
// appends to them (inotify, and a rescan now and then in case an event was
// missed), packs the new samples, numbers the records with the state of
// health records made beside them (one sequence for the station), writes
// them into the archive index, the SOH log and the state file and puts the
// packets into the server's memory. Files that come late (older than the
// one followed) are taken whole, under the next numbers.
//
// Beside the files, the daemon's live tap: the records it holds after the
// last one packed are packed at once, and when the recorder's batch brings
// them to the high file they are known again and passed over. The tap is
// only taken up from a record the server already has, so that whatever it
// missed (a restart, the server too slow for its few slots, no tap at all)
// comes from the files.

#include "sl_index.h"
#include "sl_pack.h"
#include "sl_reader.h"
#include "sl_replay.h"
#include "sl_ring.h"
#include "sl_soh.h"
#include "sl_sohlog.h"
#include "sl_state.h"
#include "sl_tap.h"
#include "sl_text.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <deque>
#include <functional>
#include <memory>
#include <string>

constexpr int SL_RESCAN_MS = 5000;     // rescan of the data tree when no event came
constexpr int SL_FLUSH_CHECK_MS = 250; // how often part-filled records are looked at
constexpr size_t SL_READ_BATCH = 600;  // high records taken per turn of the event loop
constexpr int SL_TAP_POLL_MS = 50;     // how often the live tap is looked at
constexpr int SL_TAP_LOOK_MS = 500;    // how often its file is looked for (a new run, gone)
// Records packed from the tap and not yet seen in the files that are kept
// in mind: the recorder writes a record within its ring of 300 or never.
constexpr size_t SL_TAP_PENDING_MAX = 600;
// After a restart, how long records of the index that no file holds yet
// (the tap gave them) are waited for before they are holes.
constexpr int64_t SL_AWAIT_MS = 60000;

struct sl_feed_opts_t {
    std::string data_dir = "/home/data";
    std::string state_path; // the state file; the index and the SOH log are beside it
    sl_codes_t codes;
    int flush_sec = 10;
    size_t buffer = 10000; // records held in memory
    std::string tap_path;  // the daemon's live tap; empty: the files alone
};

class sl_feed_t
{
  public:
    sl_feed_t(boost::asio::io_context &io, const sl_feed_opts_t &opts, sl_ring_t &ring,
              sl_log_fn log, std::function<void()> on_new);
    ~sl_feed_t();
    sl_feed_t(const sl_feed_t &) = delete;
    sl_feed_t &operator=(const sl_feed_t &) = delete;

    // Reads the state file, the archive index and the SOH log (building
    // the index from the files when there is none), packs again the newest
    // records for the memory, and starts following the files. Returns 0, or
    // -1 with *err set.
    [[nodiscard]] int start(std::string *err);
    // Closes the part-filled records, numbers them and the LOG records
    // waiting, and stops.
    void stop();
    // Numbers the LOG records waiting and puts them out.
    void soh_publish();

    // The time the live packer's next sample of channel ch has: of the
    // oldest one waiting, else of the next one to come (0 before any).
    [[nodiscard]] int64_t next_us(unsigned ch) const;
    // The streams seen, data and state of health, for INFO.
    [[nodiscard]] std::vector<sl_info_stream_t> streams() const;
    // The archive index and the SOH log.
    [[nodiscard]] const sl_index_t &index() const
    {
        return index_;
    }
    [[nodiscard]] const sl_sohlog_t &sohlog() const
    {
        return sohlog_;
    }

    // Records packed from the tap since the start.
    [[nodiscard]] uint64_t tap_taken() const
    {
        return tap_taken_;
    }

  private:
    // What tells one high record from another: its head and its samples.
    struct mark_t {
        high_head_t head;
        uint32_t hash = 0;
        bool operator==(const mark_t &o) const;
    };
    static mark_t mark_of(const high_rec_t &rec);
    // A record of either source to the packer.
    void offer(const high_rec_t &rec, int64_t now, const sl_emit_t &emit);
    // A record of the files: false when the tap gave it already.
    bool file_new(const high_rec_t &rec);
    // Packs the records awaited since the start that the files hold now.
    void awaited_pack();
    void tap_wait();
    void tap_poll();
    // The tap's number of the record last offered; 0 when it is not there.
    uint32_t tap_find_last();
    void poll();
    void poll_soon();
    void watch_tree();
    void events_wait();
    void rescan_wait();
    void flush_wait();
    void publish(std::vector<sl_rec_t> &recs);
    int index_start(std::string *err);
    int sohlog_start(bool renumber, std::string *err);
    void seen_note(const sl_rec_t &r);
    void look_around(); // the folder, pruned files, late files
    void reread();      // the file followed is read again from its start

    boost::asio::io_context &io_;
    const sl_feed_opts_t &opts_;
    sl_ring_t &ring_;
    sl_log_fn log_;
    std::function<void()> on_new_;
    sl_reader_t reader_;
    sl_packer_t packer_;
    sl_state_t state_;
    sl_index_t index_;
    sl_sohlog_t sohlog_;
    sl_lcq_t lcq_;          // the LCQ records of the data records published
    bool dir_gone_ = false; // the data folder was not there at the last look
    std::vector<std::pair<std::string, uint64_t>>
        late_seen_;                      // late files and their sizes at the last look
    std::vector<std::string> late_done_; // late files taken (or found to hold nothing)
    int ino_ = -1;                       // inotify descriptor
    std::unique_ptr<boost::asio::posix::stream_descriptor> ev_; // its wait
    boost::asio::steady_timer rescan_, flush_;
    bool poll_posted_ = false; // a poll is queued on the event loop
    bool stopped_ = false;
    unsigned refused_freq_ = 0; // freq last refused, to log a change once
    std::array<sl_info_stream_t, SL_STREAMS> seen_{};
    sl_tap_t tap_;
    boost::asio::steady_timer tap_timer_;
    int64_t tap_looked_ms_ = -SL_TAP_LOOK_MS; // when its file was last looked for
    std::deque<mark_t> tap_pending_;          // packed from the tap, not yet seen in the files
    bool last_any_ = false;                   // a record was offered
    mark_t last_;                             // the record offered last
    uint64_t last_run_ = 0;                   // its tap's run and number; 0: it came from the files
    uint32_t last_n_ = 0;
    uint32_t tap_searched_ = 0; // the tap's count when last_ was last looked for in vain
    uint64_t tap_taken_ = 0;
    std::vector<sl_replay_item_t> awaited_; // in the ring as awaited, since the start
    int64_t awaited_since_ms_ = 0;
};
