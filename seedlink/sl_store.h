// The byte-level pieces of the server's own files (state file, archive
// index): little-endian fields, the FNV-1a check value, whole reads and
// writes at an offset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

void sl_store_put_le(uint8_t *p, uint64_t v, int n);
uint64_t sl_store_get_le(const uint8_t *p, int n);
// FNV-1a of n bytes, continued from h.
uint32_t sl_store_fnv(const uint8_t *p, size_t n, uint32_t h = 2166136261u);
// All n bytes at offset at, again after EINTR; false on a failure (errno
// set) or, for the read, an end of file first.
[[nodiscard]] bool sl_store_write_all(int fd, const uint8_t *p, size_t n, off_t at);
[[nodiscard]] bool sl_store_read_all(int fd, uint8_t *p, size_t n, off_t at);
// "WHAT PATH: the system's error text", from errno.
std::string sl_store_why(const char *what, const std::string &path);
