// The run itself: the daemon started in the sandbox, watched to its end
// (the end conditions, forwarded signals, a stalled simulated clock), and
// what the run leaves (frames.txt, the exit status).
#pragma once

#include <sys/types.h>

#include <string>

#include "launch_options.h"
#include "status.h"

// Where things are once the sandbox is made.
struct launch_run_setup {
    std::string daemon_path;
    int daemon_fd = -1;  // executed through this when the daemon lies under /home
    std::string preload; // LD_PRELOAD for the daemon
    int out_fd = -1;     // --out
    int data_fd = -1;    // --data, -1: none
    int notify_fd = -1;  // the notification socket
    int notify_out = -1; // notify.txt
    sim_status *status = nullptr;
    ino_t host_ns = 0; // the host's mount namespace, where the daemon must never run
};

// Starts the daemon and watches it to its end. Returns the launcher's exit
// status (see --help).
int launch_run(launch_options &o, const launch_run_setup &s);
