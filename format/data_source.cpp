/*
 * Fills a reader's buffer from a descriptor or from memory; either may return fewer bytes than
 * asked for before the end.
 */
#include "data_source.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

long data_fd_source_t::data_read(std::span<uint8_t> buf)
{
    for (;;) {
        const ssize_t n = ::read(fd_, buf.data(), buf.size());
        if (n >= 0 || errno != EINTR)
            return static_cast<long>(n);
    }
}

long data_mem_source_t::data_read(std::span<uint8_t> buf)
{
    size_t n = std::min(buf.size(), data_.size() - pos_);
    if (step_ != 0)
        n = std::min(n, step_);
    // An empty block may have a null pointer, which memcpy must not get.
    if (n != 0)
        std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return static_cast<long>(n);
}
