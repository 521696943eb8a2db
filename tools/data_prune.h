#pragma once
// Retention of a data tree: removes whole days of the recorder's files,
// oldest first, until enough of the file system is free and/or no day older
// than a number of days is left. The newest day present (by name, and the
// day of the file last modified) and the current UTC day are always kept,
// and so is every day holding a file that may still be being written: one
// modified within the last hour, the last modified sec or high file, or a
// file some process has open. Nothing but the recorder's own files (and the month
// and year directories they leave empty) is ever removed, nothing outside
// the tree, and no symbolic link is followed inside it.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

// The free space of a file system, in bytes.
struct prune_space_t {
    uint64_t avail = 0; // free for an ordinary user (statvfs f_bavail)
    uint64_t total = 0; // the file system's size (f_blocks)
};

struct prune_opts_t {
    std::string dir;
    bool has_min_free = false;
    bool min_free_is_pct = false;
    double min_free_pct = 0;     // 0..100, of the file system's size
    uint64_t min_free_bytes = 0; // or bytes
    bool has_keep_days = false;
    int64_t keep_days = 0; // keep the current UTC day and this many before it
    bool dry_run = false;  // list what would go, remove nothing
    int64_t today = 0;     // the current UTC day, days since 1970-01-01
    int64_t now = 0;       // the current time, seconds since 1970-01-01 UTC
    bool log = false;      // also log every removal to syslog at LOG_INFO
    // Reads the free space of the file system of a directory; 0 or -1 with
    // errno. Empty: statvfs.
    std::function<int(int dirfd, prune_space_t *)> space_get;
    // The files some process has open, as (device, inode) pairs. Empty:
    // every process's descriptors in /proc.
    std::function<std::vector<std::pair<uint64_t, uint64_t>>()> open_files_get;
};

// Whether the removals go to syslog as well as to out: only when out, on
// fd, is neither a terminal nor the journal already (a systemd service's
// standard output, named by journal_stream, $JOURNAL_STREAM "DEV:INODE";
// null when unset), so that each removal is logged once.
[[nodiscard]] bool prune_log_wanted(int fd, const char *journal_stream);

// Parses SIZE|PCT of --min-free: "10%", "2.5%", "500M", "1.5G", "4096"
// (K, M, G, T are powers of 1024; a B or iB after them is allowed).
[[nodiscard]] bool prune_min_free_parse(const char *s, prune_opts_t *opts);

// Prunes; every removal (or, with dry_run, every removal it would make) is
// a line on out. Returns the exit status: 0 the goal is met, 1 it cannot be
// met (only kept days are left) or something could not be read or removed.
int prune_run(const prune_opts_t &opts, FILE *out);

// The command line of `tarvik-data prune` (argv[0] is "prune"); returns the
// exit status (2 for a usage error).
int prune_main(int argc, char **argv);
