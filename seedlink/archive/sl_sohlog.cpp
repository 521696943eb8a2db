/*
 * Keeps SOH records on disk as a head and fixed-size entries, each with a check value, and finds
 * them by number. at_ maps rising numbers to file offsets; appended entries wait in pending_, with
 * offsets from end_ on, and can be read before sync() writes them. open() must succeed before the
 * other calls, as it sets the path, the key hash and the descriptor they share. Removal from the
 * front is mostly done in memory, while removal from the back writes the file anew.
 */
#include "sl_sohlog.h"

#include "sl_store.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

constexpr char MAGIC[8] = {'T', 'V', 'S', 'L', 'S', 'H', '1', '\n'};
constexpr size_t CHECK_AT = SL_SOHLOG_ENTRY_LEN - 4;
constexpr size_t REWRITE_MIN = 256; // forgotten entries worth writing the file anew for

// Layout: number in bytes 0 to 7, start time in 8 to 15, then the record. The check value comes
// last and covers everything before it, so it must be computed after the other fields are in
// place.
void entry_put(uint8_t *b, const sl_sohlog_t::kept_t &k)
{
    sl_store_put_le(b, k.seq, 8);
    sl_store_put_le(b + 8, static_cast<uint64_t>(k.start_us), 8);
    std::memcpy(b + 16, k.rec.data(), SL_RECLEN);
    sl_store_put_le(b + CHECK_AT, sl_store_fnv(b, CHECK_AT), 4);
}

bool entry_get(const uint8_t *b, sl_sohlog_t::kept_t *k)
{
    if (sl_store_get_le(b + CHECK_AT, 4) != sl_store_fnv(b, CHECK_AT))
        return false;
    k->seq = sl_store_get_le(b, 8);
    k->start_us = static_cast<int64_t>(sl_store_get_le(b + 8, 8));
    std::memcpy(k->rec.data(), b + 16, SL_RECLEN);
    // Number 0 is refused even when the check value fits; *k has been overwritten by then.
    return k->seq != 0;
}

off_t entry_off(size_t i)
{
    return static_cast<off_t>(SL_SOHLOG_HEAD_LEN + i * SL_SOHLOG_ENTRY_LEN);
}

} // namespace

// Closes without a sync, so entries still pending are not written.
sl_sohlog_t::~sl_sohlog_t()
{
    if (fd_ >= 0)
        ::close(fd_);
}

// Needs an open fd_. The lists are emptied before the file is touched, so after a failure the log
// is empty in memory as well.
int sl_sohlog_t::create(std::string *err)
{
    uint8_t h[SL_SOHLOG_HEAD_LEN] = {};
    std::memcpy(h, MAGIC, 8);
    sl_store_put_le(h + 8, key_hash_, 4);
    sl_store_put_le(h + 60, sl_store_fnv(h, 60), 4);
    at_.clear();
    pending_.clear();
    dropped_ = 0;
    end_ = entry_off(0);
    // The file may be new: its name is made durable with it.
    if (::ftruncate(fd_, 0) != 0 || !sl_store_write_all(fd_, h, sizeof h, 0) ||
        ::fdatasync(fd_) != 0 || !sl_store_sync_dir(path_)) {
        *err = sl_store_why("cannot write", path_);
        return -1;
    }
    return 0;
}

int sl_sohlog_t::open(const std::string &path, const std::string &key, found_t *found,
                      std::string *why_bad, std::string *err)
{
    path_ = path;
    key_hash_ = sl_store_fnv(reinterpret_cast<const uint8_t *>(key.data()), key.size());
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        *err = sl_store_why("cannot open", path);
        return -1;
    }
    struct stat st {
    };
    if (::fstat(fd_, &st) != 0) {
        *err = sl_store_why("cannot look at", path);
        return -1;
    }
    if (st.st_size == 0) {
        *found = found_t::created;
        return create(err);
    }
    std::string bad;
    const char *aside = ".damaged";
    uint8_t h[SL_SOHLOG_HEAD_LEN];
    // The order matters: the key hash means something only once the magic and the head's check
    // value have passed.
    if (static_cast<size_t>(st.st_size) < SL_SOHLOG_HEAD_LEN ||
        !sl_store_read_all(fd_, h, sizeof h, 0) || std::memcmp(h, MAGIC, 8) != 0) {
        bad = "not an SOH log";
    } else if (sl_store_get_le(h + 60, 4) != sl_store_fnv(h, 60)) {
        bad = "its head fails its check value";
    } else if (sl_store_get_le(h + 8, 4) != key_hash_) {
        bad = "it was written for other stream codes";
        aside = ".old";
    }
    const auto size = static_cast<uint64_t>(st.st_size);
    // The min keeps a file shorter than the head from wrapping below zero. The division leaves out
    // a part entry at the end.
    const auto count = static_cast<size_t>(
        (size - std::min<uint64_t>(size, SL_SOHLOG_HEAD_LEN)) / SL_SOHLOG_ENTRY_LEN);
    std::vector<uint8_t> b(SL_SOHLOG_ENTRY_LEN);
    size_t good = 0; // entries that passed, from the first
    bool failed = false;
    for (size_t i = 0; i < count && bad.empty(); ++i) {
        kept_t k;
        if (!sl_store_read_all(fd_, b.data(), b.size(), entry_off(i))) {
            *err = sl_store_why("cannot read", path);
            return -1;
        }
        // Numbers must rise strictly because get() uses a binary search, so a repeated or lower
        // number counts as a failing entry. Reading goes on after a failure to see whether a good
        // entry follows.
        if (!entry_get(b.data(), &k) || (!at_.empty() && k.seq <= at_.back().first)) {
            failed = true;
            continue;
        }
        if (failed) {
            // A good entry after a failing one: not a write cut short.
            bad = "entry " + std::to_string(good) + " fails its check value";
            break;
        }
        at_.emplace_back(k.seq, entry_off(i));
        good = i + 1;
    }
    if (bad.empty()) {
        // A write cut short leaves a part entry or failing ones at the end.
        end_ = entry_off(good);
        // If entries 3 and 4 of 0 to 4 fail, good is 3 and the file is cut after entry 2. Had
        // entry 4 passed, the whole file would have been set aside instead.
        if (static_cast<uint64_t>(st.st_size) != static_cast<uint64_t>(end_) &&
            ::ftruncate(fd_, end_) != 0) {
            *err = sl_store_why("cannot write", path);
            return -1;
        }
        *found = found_t::intact;
        return 0;
    }
    *why_bad = bad;
    *found = found_t::damaged;
    ::close(fd_);
    fd_ = -1;
    at_.clear();
    // The old file is kept under a second name, .old for other stream codes and .damaged
    // otherwise, and an empty log takes its place.
    if (!sl_store_rename(path, path + aside)) {
        *err = sl_store_why("cannot rename", path);
        return -1;
    }
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        *err = sl_store_why("cannot open", path);
        return -1;
    }
    return create(err);
}

// Touches memory alone. k.seq must be above the last number held; this is not checked here, and
// both get() and open() rely on it.
void sl_sohlog_t::append(const kept_t &k)
{
    const size_t at = pending_.size();
    pending_.resize(at + SL_SOHLOG_ENTRY_LEN);
    entry_put(&pending_[at], k);
    at_.emplace_back(k.seq, end_ + static_cast<off_t>(at));
}

int sl_sohlog_t::sync(std::string *err)
{
    if (pending_.empty())
        return 0;
    // end_ and pending_ change after the data is durable, so a failed sync can be repeated and
    // writes the same bytes at the same place.
    if (!sl_store_write_all(fd_, pending_.data(), pending_.size(), end_) || ::fdatasync(fd_) != 0) {
        *err = sl_store_why("cannot write", path_);
        return -1;
    }
    end_ += static_cast<off_t>(pending_.size());
    pending_.clear();
    return 0;
}

bool sl_sohlog_t::get(uint64_t seq, kept_t *k) const
{
    const auto it =
        std::lower_bound(at_.begin(), at_.end(), std::pair<uint64_t, off_t>{seq, 0},
                         [](const auto &a, const auto &b) { return a.first < b.first; });
    if (it == at_.end() || it->first != seq)
        return false;
    // An offset at or past end_ lies in pending_: the difference is the byte position there.
    // Either way the check value and number are tested again on each read.
    if (it->second >= end_) {
        const size_t i = static_cast<size_t>(it->second - end_);
        return entry_get(&pending_[i], k) && k->seq == seq;
    }
    uint8_t b[SL_SOHLOG_ENTRY_LEN];
    return sl_store_read_all(fd_, b, sizeof b, it->second) && entry_get(b, k) && k->seq == seq;
}

// Entries that fail to read or to pass their check are left out, so the result can be shorter than
// at_.
std::vector<sl_sohlog_t::kept_t> sl_sohlog_t::all() const
{
    std::vector<kept_t> v;
    for (const auto &[seq, off] : at_) {
        kept_t k;
        if (get(seq, &k))
            v.push_back(k);
    }
    return v;
}

int sl_sohlog_t::clear(std::string *err)
{
    return create(err);
}

// Both callers sync first. Entries still pending would go into the new file through all() and be
// written again by the next sync.
int sl_sohlog_t::rewrite(std::string *err)
{
    // The records kept, into a new file that then takes the old one's name.
    const std::vector<kept_t> keep = all();
    const std::string tmp = path_ + ".new";
    const int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        *err = sl_store_why("cannot open", tmp);
        return -1;
    }
    uint8_t h[SL_SOHLOG_HEAD_LEN] = {};
    std::memcpy(h, MAGIC, 8);
    sl_store_put_le(h + 8, key_hash_, 4);
    sl_store_put_le(h + 60, sl_store_fnv(h, 60), 4);
    std::vector<uint8_t> body(keep.size() * SL_SOHLOG_ENTRY_LEN);
    for (size_t i = 0; i < keep.size(); ++i)
        entry_put(&body[i * SL_SOHLOG_ENTRY_LEN], keep[i]);
    // fsync comes before the rename, so the log's name does not pass to a file whose contents are
    // not yet on disk. On failure the old descriptor and offsets stay in use.
    const bool ok = sl_store_write_all(fd, h, sizeof h, 0) &&
                    sl_store_write_all(fd, body.data(), body.size(), entry_off(0)) &&
                    ::fsync(fd) == 0 && sl_store_rename(tmp, path_);
    if (!ok) {
        *err = sl_store_why("cannot rewrite", path_);
        ::close(fd);
        (void)::unlink(tmp.c_str());
        return -1;
    }
    ::close(fd_);
    fd_ = fd;
    at_.clear();
    for (size_t i = 0; i < keep.size(); ++i)
        at_.emplace_back(keep[i].seq, entry_off(i));
    end_ = entry_off(keep.size());
    dropped_ = 0;
    return 0;
}

// Forgets the entries below seq in memory and writes the file anew once at least 256 are forgotten
// and they are no fewer than those kept. With 1000 kept, 300 forgotten ones stay in the file, and
// open() would list them again.
int64_t sl_sohlog_t::trim(uint64_t seq, std::string *err)
{
    size_t n = 0;
    while (n < at_.size() && at_[n].first < seq)
        ++n;
    if (n == 0)
        return 0;
    if (sync(err) != 0)
        return -1;
    at_.erase(at_.begin(), at_.begin() + static_cast<long>(n));
    dropped_ += n;
    if (dropped_ >= REWRITE_MIN && dropped_ >= at_.size() && rewrite(err) != 0)
        return -1;
    return static_cast<int64_t>(n);
}

// Writes the file anew at once when something was removed. Left in place, the higher numbers would
// stand before lower ones appended later, which open() would take for failing entries.
int64_t sl_sohlog_t::cut(uint64_t seq, std::string *err)
{
    if (sync(err) != 0)
        return -1;
    size_t n = 0;
    while (!at_.empty() && at_.back().first >= seq) {
        at_.pop_back();
        ++n;
    }
    if (n > 0 && rewrite(err) != 0)
        return -1;
    return static_cast<int64_t>(n);
}
