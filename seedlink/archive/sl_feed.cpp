#include "sl_feed.h"

#include "sl_replay.h"
#include "sl_soh.h"
#include "sl_status.h"
#include "sl_store.h"
#include "tap_layout.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace
{

int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Names the stream codes, so that a state file of other codes is not taken.
std::string codes_key(const sl_codes_t &c)
{
    std::string k = c.network + "." + c.station + "." + c.location + (c.uneven ? ".u" : ".e");
    for (const std::string &ch : c.channels)
        k += "." + ch;
    return k;
}

constexpr uint32_t WATCH_MASK = IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO;

} // namespace

sl_feed_t::sl_feed_t(boost::asio::io_context &io, const sl_feed_opts_t &opts, sl_ring_t &ring,
                     sl_log_fn log, std::function<void()> on_new)
    : io_(io), opts_(opts), ring_(ring), log_(std::move(log)), on_new_(std::move(on_new)),
      reader_(opts.data_dir, log_), packer_(opts.codes), rescan_(io), flush_(io),
      tap_(opts.tap_path), tap_timer_(io)
{
}

sl_feed_t::~sl_feed_t()
{
    ev_.reset();
    if (ino_ >= 0)
        ::close(ino_);
}

int sl_feed_t::index_start(std::string *err)
{
    const std::string path = opts_.state_path + ".index";
    sl_index_t::found_t found{};
    std::string why;
    // A new index numbers on after the state file's last number, so that a
    // number a client holds never names another record.
    if (index_.open(path, codes_key(opts_.codes), state_.last_seq() + 1, &found, &why, err) != 0)
        return -1;
    if (found == sl_index_t::found_t::damaged)
        log_(LOG_WARNING, "archive index " + path + " set aside: " + why +
                              "; it is built again from the data files");
    if (found != sl_index_t::found_t::intact) {
        const int64_t t0 = now_ms();
        const int64_t n = sl_index_build(opts_.data_dir, opts_.codes, index_, "",
                                         sl_soh_on() ? &lcq_ : nullptr, log_, err);
        if (n < 0)
            return -1;
        char secs[32];
        std::snprintf(secs, sizeof secs, "%.1f", static_cast<double>(now_ms() - t0) / 1000.0);
        log_(LOG_INFO, "archive index built from the data files: " + std::to_string(n) +
                           " records in " + secs + " s");
        return sohlog_start(true, err);
    }
    if (index_.next_seq() <= state_.last_seq()) {
        // The state file went on after the index (an index from before):
        // its entries join the index under their numbers.
        for (const sl_state_entry_t &e : state_.entries()) {
            if (e.seq < index_.next_seq())
                continue;
            index_.skip_to(e.seq);
            index_.append({e.start_us, e.nsamp, e.chan, e.freq, e.locked, e.full});
        }
        index_.skip_to(state_.last_seq() + 1);
        if (index_.sync(err) != 0)
            return -1;
    }
    return sohlog_start(false, err);
}

int sl_feed_t::sohlog_start(bool renumber, std::string *err)
{
    const std::string path = opts_.state_path + ".soh";
    sl_sohlog_t::found_t found{};
    std::string why;
    if (sohlog_.open(path, codes_key(opts_.codes), &found, &why, err) != 0)
        return -1;
    if (found == sl_sohlog_t::found_t::damaged)
        log_(LOG_WARNING, "SOH log " + path + " set aside: " + why +
                              "; the LOG records it held are no longer served");
    if (renumber && sohlog_.size() > 0) {
        // A new index: the LOG records kept go on under its numbers, after
        // the records of the files.
        std::vector<sl_sohlog_t::kept_t> kept = sohlog_.all();
        if (sohlog_.clear(err) != 0)
            return -1;
        for (sl_sohlog_t::kept_t &k : kept) {
            k.seq = index_.next_seq();
            index_.append({k.start_us, 1, static_cast<uint8_t>(SL_CHAN_LOG), 0, false, false});
            sohlog_.append(k);
        }
        if (index_.sync(err) != 0 || sohlog_.sync(err) != 0)
            return -1;
        log_(LOG_INFO, std::to_string(kept.size()) +
                           " LOG records of the SOH log taken into the new archive index");
        return 0;
    }
    // Records the index forgot, or never got (a write that failed between
    // the two), are not kept.
    if (sohlog_.trim(index_.first_seq(), err) < 0 || sohlog_.cut(index_.next_seq(), err) < 0)
        return -1;
    return 0;
}

int sl_feed_t::start(std::string *err)
{
    sl_files_log_set(log_);
    if (state_.open(opts_.state_path, static_cast<uint32_t>(opts_.buffer), codes_key(opts_.codes),
                    err) != 0)
        return -1;
    if (!state_.damage().empty())
        log_(LOG_WARNING, "state file " + opts_.state_path + " set aside as " + opts_.state_path +
                              ".damaged: " + state_.damage() +
                              "; the numbers go on from the archive index");
    if (index_start(err) != 0)
        return -1;
    // The memory holds the newest records of the index, packed again.
    const uint64_t next = index_.next_seq();
    const uint64_t from =
        std::max(index_.first_seq(), next > opts_.buffer ? next - opts_.buffer : uint64_t{0});
    sl_replay_t rp(opts_.data_dir, opts_.codes, &sohlog_, log_);
    std::vector<sl_replay_item_t> items;
    // The data records after the last one packed may be in no file yet: the
    // live tap gave them, and the recorder's batch is still to come.
    std::vector<sl_replay_item_t> tail;
    for (uint64_t s = from; s < next; s += SL_READ_BATCH) {
        items.clear();
        uint64_t q = s;
        for (const sl_index_entry_t &e : index_.read(s, SL_READ_BATCH))
            items.push_back({q++, e});
        size_t at = 0;
        rp.pack(items, [&](uint64_t seq, sl_rec_t &&r) {
            for (; at < items.size() && items[at].seq < seq; ++at)
                if (items[at].e.chan < HIGH_CHNUM && items[at].e.nsamp > 0)
                    tail.push_back(items[at]);
            if (at < items.size() && items[at].seq == seq) {
                if (r.chan < HIGH_CHNUM)
                    tail.clear();
                ++at;
            }
            ring_.push(sl_packet_make(seq, r));
        });
        for (; at < items.size(); ++at)
            if (items[at].e.chan < HIGH_CHNUM && items[at].e.nsamp > 0)
                tail.push_back(items[at]);
    }
    ring_.skip_to(next);
    if (tail.size() > SL_TAP_PENDING_MAX)
        tail.erase(tail.begin(), tail.end() - SL_TAP_PENDING_MAX);
    for (const sl_replay_item_t &it : tail)
        if (ring_.await(it.seq, it.e.start_us, it.e.end_us()))
            awaited_.push_back(it);
    awaited_since_ms_ = now_ms();
    if (!awaited_.empty())
        log_(LOG_INFO, std::to_string(awaited_.size()) +
                           " records of the archive index wait for the data files (the live "
                           "tap gave them before the recorder's batch)");
    if (rp.lost() > awaited_.size())
        log_(LOG_WARNING, std::to_string(rp.lost() - awaited_.size()) +
                              " records of the archive index are no longer in the data files "
                              "or the SOH log");
    std::array<int64_t, HIGH_CHNUM> resume{};
    for (unsigned ch = 0; ch < SL_STREAMS; ++ch) {
        const sl_index_t::chan_span_t sp = index_.span(ch);
        if (sp.freq == 0)
            continue;
        const std::string code = ch == SL_CHAN_LCQ   ? std::string(SL_SOH_LCQ)
                                 : ch == SL_CHAN_LOG ? std::string(SL_SOH_LOG)
                                                     : sl_channel_code(opts_.codes, ch, sp.freq);
        seen_[ch] = {opts_.codes.location, code, sl_stream_type(ch), sp.begin_us, sp.end_us, {}};
        if (ch < HIGH_CHNUM)
            resume[ch] = sp.end_us;
    }
    // The clock quality goes on after the last second it told.
    if (index_.span(SL_CHAN_LCQ).freq != 0)
        lcq_.resume_set(index_.span(SL_CHAN_LCQ).end_us);
    if (index_.size() > 0)
        log_(LOG_INFO, "resuming after record " + std::to_string(next - 1) + ", " +
                           std::to_string(ring_.next_seq() - ring_.first_seq()) +
                           " records packed again from the data files");
    reader_.reread_set([this] { reread(); });
    int64_t from_us = 0;
    for (unsigned ch = 0; ch < HIGH_CHNUM; ++ch)
        if (resume[ch] != 0) {
            packer_.resume_set(ch, resume[ch]);
            from_us = from_us == 0 ? resume[ch] : std::min(from_us, resume[ch]);
        }
    // With no data record in the index, whatever the files hold came after
    // the index was made (written while the server was down): all of it is
    // taken.
    reader_.start_at_time(from_us);

    ino_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (ino_ < 0) {
        // The rescan alone still finds the new data, only later.
        log_(LOG_WARNING, std::string("inotify_init1(): ") + std::strerror(errno) +
                              "; following the files by rescanning only");
    } else {
        ev_ = std::make_unique<boost::asio::posix::stream_descriptor>(io_, ino_);
        watch_tree();
        events_wait();
    }
    rescan_wait();
    flush_wait();
    poll_soon();
    if (!opts_.tap_path.empty())
        tap_wait();
    return 0;
}

void sl_feed_t::stop()
{
    if (stopped_)
        return;
    std::vector<sl_rec_t> recs;
    packer_.flush_all([&](sl_rec_t &&r) { recs.push_back(std::move(r)); });
    publish(recs);
    stopped_ = true;
    rescan_.cancel();
    flush_.cancel();
    tap_timer_.cancel();
    if (ev_)
        ev_->cancel();
}

int64_t sl_feed_t::next_us(unsigned ch) const
{
    const int64_t p = packer_.pending_us(ch);
    return p != 0 ? p : packer_.next_us(ch);
}

void sl_feed_t::soh_publish()
{
    if (stopped_)
        return;
    std::vector<sl_rec_t> none;
    publish(none);
}

std::vector<sl_info_stream_t> sl_feed_t::streams() const
{
    std::vector<sl_info_stream_t> v;
    for (unsigned ch = 0; ch < SL_STREAMS; ++ch)
        if (!seen_[ch].channel.empty() && (ch < HIGH_CHNUM || sl_soh_on()))
            v.push_back(seen_[ch]);
    return v;
}

void sl_feed_t::watch_tree()
{
    if (ino_ < 0)
        return;
    auto add = [&](const std::string &dir) {
        if (::inotify_add_watch(ino_, dir.c_str(), WATCH_MASK) < 0 && errno != ENOENT)
            log_(LOG_WARNING, "inotify_add_watch(" + dir + "): " + std::strerror(errno));
    };
    auto subdirs = [](const std::string &dir, size_t len) {
        std::vector<std::string> out;
        if (DIR *d = ::opendir(dir.c_str())) {
            while (const dirent *e = ::readdir(d)) {
                const std::string n = e->d_name;
                if (n.size() == len && std::all_of(n.begin(), n.end(), ::isdigit))
                    out.push_back(dir + "/" + n);
            }
            ::closedir(d);
        }
        return out;
    };
    add(opts_.data_dir);
    for (const std::string &y : subdirs(opts_.data_dir, 4)) {
        add(y);
        for (const std::string &m : subdirs(y, 2))
            add(m);
    }
}

void sl_feed_t::events_wait()
{
    ev_->async_wait(boost::asio::posix::stream_descriptor::wait_read,
                    [this](const boost::system::error_code &ec) {
                        if (ec || stopped_)
                            return;
                        alignas(inotify_event) char buf[4096];
                        bool dir_made = false;
                        for (;;) {
                            const ssize_t n = ::read(ino_, buf, sizeof buf);
                            if (n <= 0)
                                break;
                            for (ssize_t i = 0; i < n;) {
                                inotify_event ev;
                                std::memcpy(&ev, buf + i, sizeof ev);
                                if ((ev.mask & IN_ISDIR) != 0 || (ev.mask & IN_Q_OVERFLOW) != 0)
                                    dir_made = true;
                                i += static_cast<ssize_t>(sizeof ev + ev.len);
                            }
                        }
                        if (dir_made)
                            watch_tree();
                        poll_soon();
                        events_wait();
                    });
}

void sl_feed_t::rescan_wait()
{
    rescan_.expires_after(std::chrono::milliseconds(SL_RESCAN_MS));
    rescan_.async_wait([this](const boost::system::error_code &ec) {
        if (ec || stopped_)
            return;
        watch_tree();
        look_around();
        awaited_pack();
        poll_soon();
        rescan_wait();
    });
}

void sl_feed_t::flush_wait()
{
    flush_.expires_after(std::chrono::milliseconds(SL_FLUSH_CHECK_MS));
    flush_.async_wait([this](const boost::system::error_code &ec) {
        if (ec || stopped_)
            return;
        std::vector<sl_rec_t> recs;
        packer_.flush_due(now_ms(), int64_t{opts_.flush_sec} * 1000,
                          [&](sl_rec_t &&r) { recs.push_back(std::move(r)); });
        publish(recs);
        flush_wait();
    });
}

void sl_feed_t::poll_soon()
{
    if (poll_posted_ || stopped_)
        return;
    poll_posted_ = true;
    boost::asio::post(io_, [this] { poll(); });
}

void sl_feed_t::poll()
{
    poll_posted_ = false;
    if (stopped_)
        return;
    std::vector<sl_rec_t> recs;
    const sl_emit_t emit = [&](sl_rec_t &&r) { recs.push_back(std::move(r)); };
    const int64_t now = now_ms();
    bool at_end = false;
    (void)reader_.read(
        SL_READ_BATCH,
        [&](const high_rec_t &rec) {
            if (file_new(rec))
                offer(rec, now, emit);
            return true;
        },
        &at_end);
    publish(recs);
    awaited_pack();
    if (!at_end)
        poll_soon(); // more is there: go on after the others had their turn
}

void sl_feed_t::awaited_pack()
{
    if (awaited_.empty())
        return;
    // The files bring them with the recorder's next batch, or never (it
    // stopped without writing them): after a minute they are holes.
    const bool give_up = now_ms() - awaited_since_ms_ >= SL_AWAIT_MS;
    sl_replay_t rp(opts_.data_dir, opts_.codes, &sohlog_, log_);
    std::vector<uint64_t> done;
    rp.pack(awaited_, [&](uint64_t seq, sl_rec_t &&r) {
        ring_.fill(sl_packet_make(seq, r));
        done.push_back(seq);
    });
    std::erase_if(awaited_, [&](const sl_replay_item_t &it) {
        return std::find(done.begin(), done.end(), it.seq) != done.end();
    });
    if (give_up) {
        for (const sl_replay_item_t &it : awaited_)
            ring_.forget(it.seq);
        log_(LOG_WARNING, std::to_string(awaited_.size()) +
                              " records of the archive index did not come to the data files");
        awaited_.clear();
    }
    if (!done.empty() || give_up)
        on_new_();
}

bool sl_feed_t::mark_t::operator==(const mark_t &o) const
{
    const high_head_t &a = head;
    const high_head_t &b = o.head;
    return hash == o.hash && a.year == b.year && a.month == b.month && a.day == b.day &&
           a.hour == b.hour && a.minute == b.minute && a.second == b.second && a.msec == b.msec &&
           a.flags == b.flags && a.freq == b.freq;
}

sl_feed_t::mark_t sl_feed_t::mark_of(const high_rec_t &rec)
{
    return {rec.head, sl_store_fnv(rec.samples.data(), rec.samples.size())};
}

void sl_feed_t::offer(const high_rec_t &rec, int64_t now, const sl_emit_t &emit)
{
    last_any_ = true;
    last_ = mark_of(rec);
    last_run_ = 0;
    tap_searched_ = 0; // another record to look for in the tap
    if (packer_.add(rec, now, emit) == sl_packer_t::add_t::refused) {
        if (refused_freq_ != rec.head.freq)
            log_(LOG_WARNING, sl_uneven_text(rec.head.freq));
        refused_freq_ = rec.head.freq;
    } else {
        refused_freq_ = 0;
    }
}

bool sl_feed_t::file_new(const high_rec_t &rec)
{
    if (tap_pending_.empty())
        return true;
    const mark_t m = mark_of(rec);
    const auto it = std::find(tap_pending_.begin(), tap_pending_.end(), m);
    if (it != tap_pending_.end()) {
        // Packed from the tap already. Those the tap gave before it never
        // reached the files (the recorder lost them) and never will.
        tap_pending_.erase(tap_pending_.begin(), it + 1);
        return false;
    }
    // A record the tap never gave: the recorder went on without those it did
    // (a restart after a crash), which will not come any more.
    tap_pending_.clear();
    return true;
}

void sl_feed_t::tap_wait()
{
    tap_timer_.expires_after(std::chrono::milliseconds(SL_TAP_POLL_MS));
    tap_timer_.async_wait([this](const boost::system::error_code &ec) {
        if (ec || stopped_)
            return;
        tap_poll();
        tap_wait();
    });
}

uint32_t sl_feed_t::tap_find_last()
{
    const uint32_t count = tap_.count();
    if (count == tap_searched_)
        return 0; // nothing new since the last look
    uint8_t head[HIGH_HEAD_LEN];
    high_rec_t rec;
    const uint32_t low = count > TAP_SLOTS - 1 ? count - (TAP_SLOTS - 1) : 1;
    for (uint32_t n = count; n >= low && n > 0; --n) {
        const uint8_t *p = tap_.head_peek(n);
        if (p == nullptr)
            continue;
        std::memcpy(head, p, sizeof head);
        const high_head_t h = high_head_parse(head);
        mark_t m{h, last_.hash};
        if (!(m == last_))
            continue;
        if (tap_.get(n, &rec) && mark_of(rec) == last_)
            return n;
    }
    tap_searched_ = count;
    return 0;
}

void sl_feed_t::tap_poll()
{
    const int64_t now = now_ms();
    if (now - tap_looked_ms_ >= SL_TAP_LOOK_MS) {
        tap_looked_ms_ = now;
        const uint64_t run = tap_.run();
        const bool had = tap_.mapped();
        if (tap_.refresh() && tap_.run() != run)
            tap_searched_ = 0;
        if (had && !tap_.mapped())
            log_(LOG_INFO, "live tap " + opts_.tap_path + " is gone; the high files alone");
    }
    if (!tap_.mapped() || !last_any_)
        return; // the files first: the tap goes on only from a record they gave
    uint32_t from = 0;
    if (last_run_ != 0 && last_run_ == tap_.run()) {
        from = last_n_ + 1;
    } else {
        const uint32_t n = tap_find_last();
        if (n == 0)
            return;
        // The record offered last is the tap's n: the tap goes on from it.
        last_run_ = tap_.run();
        last_n_ = n;
        from = n + 1;
        log_(LOG_INFO, "live tap " + opts_.tap_path + " taken up after the record of " +
                           sl_text_iso(sl_head_time_us(last_.head)));
    }
    const uint32_t count = tap_.count();
    if (count < from)
        return;
    std::vector<sl_rec_t> recs;
    const sl_emit_t emit = [&](sl_rec_t &&r) { recs.push_back(std::move(r)); };
    high_rec_t rec;
    for (uint32_t n = from; n <= count; ++n) {
        if (!tap_.get(n, &rec)) {
            // Gone before it was read (the server fell behind its slots):
            // the files bring it, and the tap is taken up again after them.
            last_run_ = 0;
            tap_searched_ = 0;
            break;
        }
        offer(rec, now, emit);
        tap_pending_.push_back(last_);
        if (tap_pending_.size() > SL_TAP_PENDING_MAX)
            tap_pending_.pop_front();
        last_run_ = tap_.run();
        last_n_ = n;
        ++tap_taken_;
        sl_status_tap_add(1);
    }
    publish(recs);
}

void sl_feed_t::seen_note(const sl_rec_t &r)
{
    sl_info_stream_t &s = seen_[r.chan];
    if (s.channel != r.channel || s.begin_us == 0)
        s = {opts_.codes.location, r.channel, sl_stream_type(r.chan), r.start_us, r.end_us(), {}};
    s.end_us = std::max(s.end_us, r.end_us());
}

void sl_feed_t::publish(std::vector<sl_rec_t> &recs)
{
    // One sequence for the station: each record of the first channel is
    // followed by the LCQ record it makes, the LOG records waiting come last.
    std::vector<sl_rec_t> all;
    all.reserve(recs.size() + recs.size() / HIGH_CHNUM + 1);
    for (sl_rec_t &r : recs) {
        sl_rec_t q;
        const bool lcq = sl_soh_on() && lcq_.next(opts_.codes, r, &q);
        all.push_back(std::move(r));
        if (lcq)
            all.push_back(std::move(q));
    }
    recs.clear();
    for (sl_rec_t &r : sl_soh_take())
        all.push_back(std::move(r));
    if (all.empty())
        return;
    // Into the archive first: every number served is found there, a LOG
    // record's bytes in the SOH log.
    index_.skip_to(ring_.next_seq());
    const uint64_t first = index_.next_seq();
    bool logs = false;
    for (size_t i = 0; i < all.size(); ++i) {
        const sl_rec_t &r = all[i];
        index_.append(sl_index_entry_of(r));
        if (r.chan == SL_CHAN_LOG) {
            sohlog_.append({first + i, r.start_us, r.mseed});
            logs = true;
        }
    }
    std::string err;
    if (index_.sync(&err) != 0) {
        log_(LOG_ERR, err);
        err.clear();
    }
    if (logs && sohlog_.sync(&err) != 0) {
        log_(LOG_ERR, err);
        err.clear();
    }
    // The numbers are on record before any client sees them.
    bool failed = false;
    for (size_t i = 0; i < all.size() && !failed; ++i) {
        const sl_rec_t &r = all[i];
        const sl_state_entry_t e{first + i,
                                 r.start_us,
                                 r.nsamp,
                                 static_cast<uint8_t>(r.chan),
                                 static_cast<uint8_t>(r.freq),
                                 r.locked,
                                 r.full};
        failed = state_.put(e, &err) != 0;
    }
    if (!failed)
        failed = state_.sync(&err) != 0;
    if (failed)
        log_(LOG_ERR, err);
    const int64_t sent_us = std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
    uint64_t seq = first;
    for (sl_rec_t &r : all) {
        if (r.chan < HIGH_CHNUM && r.freq != 0 && r.nsamp > 0)
            sl_status_live_set(r.end_us() - seed_step_us(r.freq), sent_us);
        seen_note(r);
        ring_.push(sl_packet_make(seq++, r));
    }
    on_new_();
}

void sl_feed_t::reread()
{
    // What was packed, or waits to be, is not taken again.
    for (unsigned ch = 0; ch < HIGH_CHNUM; ++ch)
        if (packer_.next_us(ch) != 0)
            packer_.resume_set(ch, packer_.next_us(ch));
}

void sl_feed_t::look_around()
{
    struct stat st {
    };
    const bool there = ::stat(opts_.data_dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (there == dir_gone_) {
        dir_gone_ = !there;
        log_(LOG_WARNING, "data directory " + opts_.data_dir +
                              (there ? " is there again" : " is gone; waiting for it"));
    }
    if (!there)
        return;
    std::string err;
    const std::vector<std::string> older = sl_files_list(opts_.data_dir, reader_.file());
    // Files pruned: their records leave the index. Only an oldest file
    // that is there says so: an empty tree (a card not mounted) says
    // nothing.
    struct stat fs0 {
    };
    if (!older.empty() || (!reader_.file().empty() &&
                           ::stat((opts_.data_dir + "/" + reader_.file()).c_str(), &fs0) == 0)) {
        const std::string &first = older.empty() ? reader_.file() : older.front();
        const int64_t hour = sl_files_hour(first);
        const int64_t n = hour < 0 ? 0 : index_.trim(hour * 3600 * 1000000, &err);
        if (n < 0 || sohlog_.trim(index_.first_seq(), &err) < 0)
            log_(LOG_ERR, err);
        else if (n > 0)
            log_(LOG_INFO,
                 std::to_string(n) + " records of removed data files left the archive index");
    }
    // Files older than the one followed that the index has nothing of came
    // late (copied in out of time order): each is taken whole once its size
    // has stood still between two looks.
    std::vector<std::pair<std::string, uint64_t>> seen;
    for (const std::string &f : older) {
        const int64_t hour = sl_files_hour(f);
        if (hour < 0 || index_.hour_held(hour) ||
            std::find(late_done_.begin(), late_done_.end(), f) != late_done_.end())
            continue;
        struct stat fs {
        };
        if (::stat((opts_.data_dir + "/" + f).c_str(), &fs) != 0)
            continue;
        const std::pair<std::string, uint64_t> now{f, static_cast<uint64_t>(fs.st_size)};
        if (std::find(late_seen_.begin(), late_seen_.end(), now) == late_seen_.end()) {
            seen.push_back(now);
            continue;
        }
        std::vector<sl_rec_t> recs;
        (void)sl_files_pack(opts_.data_dir, opts_.codes, f, log_, [&](sl_rec_t &&r) {
            recs.push_back(std::move(r));
            return true;
        });
        // A file with nothing to serve (damaged, or of a freq not served)
        // was told about as it was read.
        if (!recs.empty())
            log_(LOG_WARNING, opts_.data_dir + "/" + f + ": came after later files; " +
                                  std::to_string(recs.size()) +
                                  " records taken into the archive under new numbers");
        late_done_.push_back(f);
        publish(recs);
    }
    late_seen_ = std::move(seen);
}
