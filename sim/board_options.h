// The board's options, shared by tarvik-sim and tarvik-board: their names,
// their help text, their parsing into the board's settings, and the replay
// file.
#pragma once

#include <string>
#include <string_view>

#include "board.h"

// The option lines of --help's section on the board (rate, start time,
// validity, waveforms, replay and faults), each indented by four blanks.
extern const char BOARD_OPTIONS_HELP[];

// name ("--rate") is one of the board's options. Every one takes a value.
bool board_option_is(std::string_view name);

// Applies one board option with its value to cfg (--replay: the path goes to
// replay, the file is opened by board_replay_open). False when the value is
// not one the option takes; cfg is then unchanged.
bool board_option_apply(std::string_view name, std::string_view value, sim_config &cfg,
                        std::string &replay);

// Opens the replay file of raw frames at path into cfg (replay_fd,
// replay_frames). False with the reason in err when it is missing, empty or
// not a whole number of frames.
bool board_replay_open(const std::string &path, sim_config &cfg, std::string &err);
