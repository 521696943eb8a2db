/*
 * Stores integers as little-endian bytes, hashes byte runs, and does whole reads, writes and
 * durable renames. A failed system call leaves its cause in errno, which sl_store_why turns into
 * text, so call that before anything else can change errno.
 */
#include "sl_store.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

void sl_store_put_le(uint8_t *p, uint64_t v, int n)
{
    // Shifting makes the bytes independent of the host's order; 0x1234 with n = 2 is stored as 34
    // 12, and higher bytes of v are dropped.
    for (int i = 0; i < n; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t sl_store_get_le(const uint8_t *p, int n)
{
    uint64_t v = 0;
    for (int i = 0; i < n; ++i)
        v |= uint64_t{p[i]} << (8 * i);
    return v;
}

uint32_t sl_store_fnv(const uint8_t *p, size_t n, uint32_t h)
{
    for (size_t i = 0; i < n; ++i)
        h = (h ^ p[i]) * 16777619u;
    return h;
}

bool sl_store_write_all(int fd, const uint8_t *p, size_t n, off_t at)
{
    while (n > 0) {
        const ssize_t w = ::pwrite(fd, p, n, at);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // A short write moves all three on, so the next turn continues where this one stopped.
        p += w;
        n -= static_cast<size_t>(w);
        at += w;
    }
    return true;
}

bool sl_store_read_all(int fd, uint8_t *p, size_t n, off_t at)
{
    while (n > 0) {
        const ssize_t r = ::pread(fd, p, n, at);
        if (r < 0 && errno == EINTR)
            continue;
        // Zero means end of file, which leaves errno unset.
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<size_t>(r);
        at += r;
    }
    return true;
}

bool sl_store_sync_dir(const std::string &file)
{
    const size_t slash = file.rfind('/');
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : file.substr(0, slash);
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    // The close may overwrite errno, so the value from fsync is kept for the caller.
    const int err = errno;
    ::close(fd);
    errno = err;
    return ok;
}

bool sl_store_rename(const std::string &from, const std::string &to)
{
    return ::rename(from.c_str(), to.c_str()) == 0 && sl_store_sync_dir(to);
}

std::string sl_store_why(const char *what, const std::string &path)
{
    return std::string(what) + " " + path + ": " + std::strerror(errno);
}
