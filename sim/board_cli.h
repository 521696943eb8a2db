// tarvik-board's command line: the devices, where they appear, the
// observation folder, and the board's options shared with tarvik-sim.
#pragma once

#include <string>

#include "board.h"

struct board_cli {
    sim_config cfg = sim_config_default(); // the board; no_adc / no_lcd leave a device out
    std::string replay;                    // --replay file, opened by the caller
    std::string out;                       // folder for the observation files; empty: none
    std::string adc_name = "vorel-ad";     // device names under /dev
    std::string i2c_name = "i2c-3";
    unsigned adc_major = 0; // device numbers; major 0: chosen by the kernel
    unsigned adc_minor = 0;
    unsigned i2c_major = 0;
    unsigned i2c_minor = 0;
    bool start_given = false; // --start named the board time; otherwise the wall clock's
    bool debug = false;       // libfuse's trace of every request on standard error
    bool help = false;
};

// Parses argv into cli. False with the reason in err on a usage error.
bool board_cli_parse(int argc, char **argv, board_cli &cli, std::string &err);

// --help's text.
std::string board_cli_help();
