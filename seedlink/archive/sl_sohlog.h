#pragma once
// The SOH log: the LOG records the server has served, each under its number,
// kept on disk beside the archive index. A LOG record's text cannot be made
// again from the data files, so its 512 bytes are kept as they went out;
// the index names it, the log holds it. Entries are appended in number
// order and go when the index forgets their numbers.

#include "sl_pack.h"

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

constexpr size_t SL_SOHLOG_HEAD_LEN = 64;
constexpr size_t SL_SOHLOG_ENTRY_LEN = 8 + 8 + SL_RECLEN + 4; // number, time, record, check

class sl_sohlog_t
{
  public:
    sl_sohlog_t() = default;
    ~sl_sohlog_t();
    sl_sohlog_t(const sl_sohlog_t &) = delete;
    sl_sohlog_t &operator=(const sl_sohlog_t &) = delete;

    // How open found the file.
    enum class found_t { intact, created, damaged };
    // Opens the log at path for the stream codes named by key, or makes a
    // new one. A file that fails its checks or was written for other codes
    // is set aside (path plus ".damaged" or ".old") and *why says why; a
    // torn last entry is cut. Returns -1 with *err set when the file cannot
    // be opened or written at all.
    [[nodiscard]] int open(const std::string &path, const std::string &key, found_t *found,
                           std::string *why, std::string *err);

    // One record kept.
    struct kept_t {
        uint64_t seq = 0;
        int64_t start_us = 0;
        std::array<uint8_t, SL_RECLEN> rec{};
    };
    // Adds the record of a number above every number kept (written at sync()).
    void append(const kept_t &k);
    // Writes what was appended and makes it durable; 0, or -1 with *err.
    [[nodiscard]] int sync(std::string *err);
    // The record of a number; false when it is not kept.
    [[nodiscard]] bool get(uint64_t seq, kept_t *k) const;
    // Forgets the records numbered below seq; the file is written anew once
    // enough of it is forgotten. Returns how many went, -1 with *err.
    [[nodiscard]] int64_t trim(uint64_t seq, std::string *err);
    // Forgets the records numbered from seq on (numbers the index never
    // got, after a failed write); the file is written anew. Returns how many
    // went, -1 with *err.
    [[nodiscard]] int64_t cut(uint64_t seq, std::string *err);
    // Every record kept, oldest first.
    [[nodiscard]] std::vector<kept_t> all() const;
    // Forgets every record (they are taken under new numbers); 0 or -1.
    [[nodiscard]] int clear(std::string *err);
    [[nodiscard]] size_t size() const
    {
        return at_.size();
    }

  private:
    int create(std::string *err);
    int rewrite(std::string *err);

    std::string path_;
    int fd_ = -1;
    uint32_t key_hash_ = 0;
    std::vector<std::pair<uint64_t, off_t>> at_; // number and place of each record kept
    off_t end_ = 0;                              // where the next entry goes
    std::vector<uint8_t> pending_;               // appended entries not yet written
    std::vector<uint64_t> pending_seq_;
    size_t dropped_ = 0; // entries forgotten that are still in the file
};
