// The launcher's messages and exit codes, its clock, and the files and
// folders of a run.
#pragma once

#include <fcntl.h>

#include <string>

inline constexpr int LAUNCH_EXIT_USAGE = 2;
inline constexpr int LAUNCH_EXIT_TIMEOUT = 124;
inline constexpr int LAUNCH_EXIT_SETUP = 125;
inline constexpr int LAUNCH_EXIT_NOEXEC = 127;

// "tarvik-sim: TEXT" on standard error.
void launch_say(const std::string &s);
// The message, a hint at --help, exit 2.
[[noreturn]] void launch_usage_error(const std::string &s);
// The message, exit 125.
[[noreturn]] void launch_setup_error(const std::string &s);
// "WHAT: " and the text of errno.
std::string launch_errtext(const std::string &what);
// Seconds on the real monotonic clock.
double launch_mono();

// A folder opened as a path handle, created (with its parents) when
// missing; setup error when it cannot be. It stays reachable after /home is
// covered.
int launch_dir_open(const std::string &path, const char *what);
bool launch_file_read(const std::string &path, std::string &out);
bool launch_file_write_at(int dirfd, const char *name, const std::string &text,
                          int flags = O_TRUNC);
// Copies the tree under src (a path) into the folder dst_fd.
bool launch_tree_copy(const std::string &src, int dst_fd);
