// The launcher's command line: its options after parsing, and --help.
#pragma once

#include <signal.h>

#include <cstdint>
#include <string>
#include <vector>

#include "board.h"

struct launch_options {
    sim_config cfg = sim_config_default();
    std::string daemon;
    std::string lib;
    std::string data;
    std::uint64_t data_size = 0;
    std::string conf;
    bool have_conf = false;
    bool run_dir = true; // the daemon finds /run/tarvik
    std::string out = "tarvik-sim-out";
    std::vector<int> signals{SIGTERM};
    double seconds = -1;           // the end, seconds after the daemon started; -1: none
    std::vector<double> signal_at; // further times the end signals go out, in order
    double grace = 1;
    double kill_after = 60;
    double watchdog = 0; // seconds; 0: no watchdog
    bool sim_time = false;
    bool sim_cpus = false; // --sim-cpus given (the list is cfg.cpus)
    double stall_after = 60;
    bool summary = false; // print the summary of the run at its end
    bool stop_on_syslog = false;
    std::string stop_text;
    std::string replay;
    std::vector<std::string> args;
};

// The options of argv; exits with --help's text (0) or a usage error (2).
// daemon and lib are what the defaults are unless given.
launch_options launch_options_parse(int argc, char **argv, const std::string &daemon,
                                    const std::string &lib);

// "TERM" for SIGTERM, "?" for a signal without a name here.
const char *launch_signal_name(int sig);
