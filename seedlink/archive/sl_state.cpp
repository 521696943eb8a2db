#include "sl_state.h"

#include "sl_store.h"
#include "sl_stream.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

constexpr char MAGIC[8] = {'T', 'V', 'S', 'L', 'S', 'T', '2', '\n'};
constexpr char MAGIC_1[8] = {'T', 'V', 'S', 'L', 'S', 'T', '1', '\n'}; // a head without check value
constexpr size_t HEAD_LEN = 64; // magic, capacity, key hash, last number, check value
constexpr uint32_t CAPACITY_MAX = uint32_t{1} << 20; // more entries than any memory holds
constexpr uint64_t SEQ_MAX = uint64_t{1} << 48;      // more numbers than a server ever gives
constexpr size_t ENTRY_LEN = 32;                     // one entry with its check value

std::array<uint8_t, ENTRY_LEN> entry_bytes(const sl_state_entry_t &e)
{
    std::array<uint8_t, ENTRY_LEN> b{};
    sl_store_put_le(&b[0], e.seq, 8);
    sl_store_put_le(&b[8], static_cast<uint64_t>(e.start_us), 8);
    sl_store_put_le(&b[16], e.nsamp, 4);
    b[20] = e.chan;
    b[21] = e.freq;
    b[22] = static_cast<uint8_t>((e.locked ? 1 : 0) | (e.full ? 2 : 0));
    sl_store_put_le(&b[28], sl_store_fnv(b.data(), 28), 4);
    return b;
}

bool entry_parse(const uint8_t *b, sl_state_entry_t *e)
{
    if (sl_store_get_le(b + 28, 4) != sl_store_fnv(b, 28))
        return false;
    e->seq = sl_store_get_le(b, 8);
    e->start_us = static_cast<int64_t>(sl_store_get_le(b + 8, 8));
    e->nsamp = static_cast<uint32_t>(sl_store_get_le(b + 16, 4));
    e->chan = b[20];
    e->freq = b[21];
    e->locked = (b[22] & 1) != 0;
    e->full = (b[22] & 2) != 0;
    if (e->seq == 0 || e->nsamp == 0)
        return false;
    if (e->chan == SL_CHAN_LOG)
        return e->freq == 0 && e->nsamp == 1;
    if (e->chan == SL_CHAN_LCQ)
        return e->freq == 1;
    return e->chan < HIGH_CHNUM && e->freq >= 1 && e->freq <= 50;
}

} // namespace

sl_state_t::~sl_state_t()
{
    if (fd_ >= 0)
        ::close(fd_);
}

int sl_state_t::open(const std::string &path, uint32_t capacity, const std::string &key,
                     std::string *err)
{
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        *err = sl_store_why("cannot open", path);
        return -1;
    }
    capacity_ = capacity;
    const uint32_t key_hash =
        sl_store_fnv(reinterpret_cast<const uint8_t *>(key.data()), key.size());
    std::array<uint8_t, HEAD_LEN> head{};
    const ssize_t got = ::pread(fd_, head.data(), head.size(), 0);
    bool keep = false; // the entries belong to these codes
    const bool v1 =
        got == static_cast<ssize_t>(HEAD_LEN) && std::memcmp(head.data(), MAGIC_1, 8) == 0;
    const bool v2 =
        got == static_cast<ssize_t>(HEAD_LEN) && std::memcmp(head.data(), MAGIC, 8) == 0;
    const uint32_t old_cap = static_cast<uint32_t>(sl_store_get_le(&head[8], 4));
    if (got != 0) {
        // A head that fails its checks is not trusted with a number or a
        // size: the file is set aside and started anew.
        if (!v1 && !v2)
            damage_ = "not a state file";
        else if (v2 && sl_store_get_le(&head[60], 4) != sl_store_fnv(head.data(), 60))
            damage_ = "its head fails its check value";
        else if (old_cap == 0 || old_cap > CAPACITY_MAX || sl_store_get_le(&head[16], 8) > SEQ_MAX)
            damage_ = "its head holds sizes out of bounds";
        if (!damage_.empty()) {
            ::close(fd_);
            const std::string to = path + ".damaged";
            if (!sl_store_rename(path, to)) {
                *err = sl_store_why("cannot rename", path);
                fd_ = -1;
                return -1;
            }
            fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd_ < 0) {
                *err = sl_store_why("cannot open", path);
                return -1;
            }
        }
    }
    if (damage_.empty() && (v1 || v2)) {
        last_seq_ = sl_store_get_le(&head[16], 8);
        keep = sl_store_get_le(&head[12], 4) == key_hash;
        // Read whatever the old file holds, for its numbers at least.
        std::vector<uint8_t> body(size_t{old_cap} * ENTRY_LEN);
        const ssize_t b = ::pread(fd_, body.data(), body.size(), HEAD_LEN);
        for (size_t i = 0; b > 0 && (i + 1) * ENTRY_LEN <= static_cast<size_t>(b); ++i) {
            sl_state_entry_t e;
            if (entry_parse(&body[i * ENTRY_LEN], &e) && e.seq <= SEQ_MAX) {
                last_seq_ = std::max(last_seq_, e.seq);
                if (keep)
                    entries_.push_back(e);
            }
        }
        if (old_cap != capacity || v1)
            keep = false; // written anew in this layout, with the entries that apply
    }
    std::sort(entries_.begin(), entries_.end(),
              [](const sl_state_entry_t &a, const sl_state_entry_t &b) { return a.seq < b.seq; });
    // Only one lap of numbers ending at the last one belongs together.
    while (!entries_.empty() && entries_.front().seq + capacity <= last_seq_)
        entries_.erase(entries_.begin());
    if (!keep) {
        // A new layout: the head carries the last number on, the slots start empty.
        std::array<uint8_t, HEAD_LEN> h{};
        std::memcpy(h.data(), MAGIC, 8);
        sl_store_put_le(&h[8], capacity, 4);
        sl_store_put_le(&h[12], key_hash, 4);
        sl_store_put_le(&h[16], last_seq_, 8);
        sl_store_put_le(&h[60], sl_store_fnv(h.data(), 60), 4);
        // The file may be new: its name is made durable with it.
        if (::ftruncate(fd_, 0) != 0 || !sl_store_write_all(fd_, h.data(), h.size(), 0) ||
            ::ftruncate(fd_, static_cast<off_t>(HEAD_LEN + size_t{capacity} * ENTRY_LEN)) != 0 ||
            ::fdatasync(fd_) != 0 || !sl_store_sync_dir(path)) {
            *err = sl_store_why("cannot write", path);
            return -1;
        }
        // Entries of the same codes move into the new slots.
        for (const sl_state_entry_t &e : entries_)
            if (put(e, err) != 0)
                return -1;
    }
    return 0;
}

int sl_state_t::put(const sl_state_entry_t &e, std::string *err)
{
    const auto b = entry_bytes(e);
    const off_t at = static_cast<off_t>(HEAD_LEN + (e.seq % capacity_) * ENTRY_LEN);
    if (!sl_store_write_all(fd_, b.data(), b.size(), at)) {
        *err = std::string("cannot write the state file: ") + std::strerror(errno);
        return -1;
    }
    last_seq_ = std::max(last_seq_, e.seq);
    return 0;
}

int sl_state_t::sync(std::string *err)
{
    if (::fdatasync(fd_) != 0) {
        *err = std::string("cannot sync the state file: ") + std::strerror(errno);
        return -1;
    }
    return 0;
}
