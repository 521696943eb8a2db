// The run's sandbox: a private mount namespace with its own /etc/tarvik.conf,
// /home/data and /run, and a daemon that cannot set the real clock.
#pragma once

#include <sys/types.h>

#include <string>

#include "launch_options.h"

// Enters a private mount namespace and makes the daemon's world in it: /etc
// with the chosen configuration (conf_text; null: none), a fresh /home with
// /home/data (the --data folder data_fd, or a tmpfs of --data-size), and a
// /run of its own, with the folder run_dir (a real path) bound over
// /run/tarvik (empty: no /run/tarvik). Exits with a setup error when any of
// it fails.
void launch_sandbox_setup(const launch_options &o, int data_fd, const std::string &run_dir,
                          const std::string *conf_text);

// Whether a path lies under /home (which the sandbox covers).
bool launch_under_home(const std::string &path);

// Takes CAP_SYS_TIME out of every capability set of the calling process.
bool launch_clock_capability_drop();

// The inode of the calling process's mount namespace; 0 when unknown.
ino_t launch_mount_ns();
