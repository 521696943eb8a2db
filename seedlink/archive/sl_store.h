// The byte-level pieces of the server's own files (state file, archive
// index, SOH log): little-endian fields, the FNV-1a check value, whole reads and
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
// Syncs the folder that holds file, so that a file it just got (made or
// renamed into it) is there after a power cut; false on a failure (errno
// set).
[[nodiscard]] bool sl_store_sync_dir(const std::string &file);
// Renames from over to and makes the new name durable (the folder's entry
// synced too, so that a power cut cannot bring the old file back); false on
// a failure (errno set).
[[nodiscard]] bool sl_store_rename(const std::string &from, const std::string &to);
// "WHAT PATH: the system's error text", from errno.
std::string sl_store_why(const char *what, const std::string &path);
