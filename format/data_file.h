#pragma once
// Opening a data file for the tools: the descriptor, what its name says and
// its kind, by extension or by a look at its first bytes. "-" is standard
// input.

#include "data_name.h"
#include "data_source.h"

#include <cstdint>
#include <string>
#include <vector>

// An open data file; closes its descriptor when it goes.
struct data_file_t {
    int fd = -1;
    data_kind_t kind = data_kind_t::unknown;
    data_name_t name;
    uint64_t size = 0; // 0 when not a regular file
    // Bytes already read from a pipe to tell its kind; the readers get them
    // first (data_file_source_t).
    std::vector<uint8_t> head;

    data_file_t() = default;
    data_file_t(const data_file_t &) = delete;
    data_file_t &operator=(const data_file_t &) = delete;
    ~data_file_t();
};

// Opens path for reading ("-": a copy of standard input). The kind is `force` if given, else the
// name's extension, else sniffed from the content. Returns 0, or -1 with a message for a person in
// *err (the file cannot be opened or read, is a directory, or its kind cannot be told).
[[nodiscard]] int data_file_open(const std::string &path, data_kind_t force, data_file_t *f,
                                 std::string *err);

// The kind that the first bytes of a file look like, unknown if neither.
// The bytes of an open data file from its start: f.head, then the descriptor.
class data_file_source_t final : public data_source_t
{
  public:
    explicit data_file_source_t(const data_file_t &f) : f_(f), fd_(f.fd) {}
    long data_read(std::span<uint8_t> buf) override;

  private:
    const data_file_t &f_;
    data_fd_source_t fd_;
    size_t head_pos_ = 0; // bytes of f_.head handed out
};

[[nodiscard]] data_kind_t data_kind_sniff(const uint8_t *p, size_t n);

[[nodiscard]] const char *data_kind_name(data_kind_t kind);
