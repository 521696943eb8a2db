#include "sl_feed.h"

#include "sl_regen.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <sys/inotify.h>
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
      reader_(opts.data_dir, log_), packer_(opts.codes), rescan_(io), flush_(io)
{
}

sl_feed_t::~sl_feed_t()
{
    ev_.reset();
    if (ino_ >= 0)
        ::close(ino_);
}

int sl_feed_t::start(std::string *err)
{
    std::array<int64_t, HIGH_CHNUM> resume{};
    if (!opts_.state_path.empty()) {
        if (state_.open(opts_.state_path, static_cast<uint32_t>(opts_.buffer),
                        codes_key(opts_.codes), err) != 0)
            return -1;
        have_state_ = true;
        const auto &entries = state_.entries();
        (void)sl_regen(opts_.data_dir, opts_.codes, entries, log_,
                       [this](uint64_t seq, sl_rec_t &&rec) {
                           seen_[rec.chan] = {opts_.codes.location, rec.channel, 'D',
                                              seen_[rec.chan].begin_us ? seen_[rec.chan].begin_us
                                                                       : rec.start_us,
                                              rec.end_us()};
                           ring_.push(sl_packet_make(seq, rec));
                       });
        for (const sl_state_entry_t &e : entries)
            resume[e.chan] =
                std::max(resume[e.chan], e.start_us + int64_t{e.nsamp} * seed_step_us(e.freq));
        ring_.skip_to(state_.last_seq() + 1);
        if (!entries.empty())
            log_(LOG_INFO, "resuming after record " + std::to_string(state_.last_seq()) + ", " +
                               std::to_string(ring_.next_seq() - ring_.first_seq()) +
                               " records packed again from the data files");
    }
    int64_t from = 0;
    for (unsigned ch = 0; ch < HIGH_CHNUM; ++ch)
        if (resume[ch] != 0) {
            packer_.resume_set(ch, resume[ch]);
            from = from == 0 ? resume[ch] : std::min(from, resume[ch]);
        }
    if (from != 0)
        reader_.start_at_time(from);
    else
        reader_.start_at_end();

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
    if (ev_)
        ev_->cancel();
}

int64_t sl_feed_t::next_us(unsigned ch) const
{
    const int64_t p = packer_.pending_us(ch);
    return p != 0 ? p : packer_.next_us(ch);
}

std::vector<sl_info_stream_t> sl_feed_t::streams() const
{
    std::vector<sl_info_stream_t> v;
    for (const sl_info_stream_t &s : seen_)
        if (!s.channel.empty())
            v.push_back(s);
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
            if (packer_.add(rec, now, emit) == sl_packer_t::add_t::refused) {
                if (refused_freq_ != rec.head.freq)
                    log_(LOG_WARNING, "freq " + std::to_string(rec.head.freq) +
                                          " does not divide 50: its samples are not evenly "
                                          "spaced and are not served (see --uneven)");
                refused_freq_ = rec.head.freq;
            } else {
                refused_freq_ = 0;
            }
            return true;
        },
        &at_end);
    publish(recs);
    if (!at_end)
        poll_soon(); // more is there: go on after the others had their turn
}

void sl_feed_t::publish(std::vector<sl_rec_t> &recs)
{
    if (recs.empty())
        return;
    uint64_t seq = ring_.next_seq();
    std::string err;
    bool failed = false;
    if (have_state_) {
        // The numbers are on record before any client sees them.
        for (size_t i = 0; i < recs.size() && !failed; ++i) {
            const sl_rec_t &r = recs[i];
            const sl_state_entry_t e{seq + i,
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
    }
    for (sl_rec_t &r : recs) {
        sl_info_stream_t &s = seen_[r.chan];
        if (s.channel != r.channel || s.begin_us == 0)
            s = {opts_.codes.location, r.channel, 'D', r.start_us, r.end_us()};
        s.end_us = r.end_us();
        ring_.push(sl_packet_make(seq++, r));
    }
    recs.clear();
    on_new_();
}
