#pragma once
// Byte sources for the file readers: an open descriptor or a block of memory.

#include <cstddef>
#include <cstdint>
#include <span>

// Something the readers pull bytes from, front to back.
class data_source_t
{
  public:
    virtual ~data_source_t() = default;
    // Fills up to buf.size() bytes; returns the count, 0 at the end, -1 on a
    // read error with errno set.
    virtual long data_read(std::span<uint8_t> buf) = 0;
};

// Reads a descriptor the caller owns; EINTR is retried.
class data_fd_source_t final : public data_source_t
{
  public:
    explicit data_fd_source_t(int fd) : fd_(fd) {}
    long data_read(std::span<uint8_t> buf) override;

  private:
    int fd_;
};

// Hands out a block of memory, at most `step` bytes per call (0: all), so
// tests can cut the input at awkward places.
class data_mem_source_t final : public data_source_t
{
  public:
    explicit data_mem_source_t(std::span<const uint8_t> data, size_t step = 0)
        : data_(data), step_(step)
    {
    }
    long data_read(std::span<uint8_t> buf) override;

  private:
    std::span<const uint8_t> data_;
    size_t step_;
    size_t pos_ = 0;
};
