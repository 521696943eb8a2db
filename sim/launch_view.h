// What a person watching the run sees on a terminal: the LCD as it is now,
// under the launcher's banner, and the tallies of the run.
#pragma once

#include <string>

#include "status.h"

struct launch_view {
    std::string banner;       // kept above the screen at every redraw
    std::string screen_shown; // the screen last drawn
    double t_draw = -1;       // when it was drawn
};

// Redraws the view when the screen in lcd.txt (in the folder out_fd) has
// changed, at most ten times a second.
void launch_view_update(launch_view &v, int out_fd, const sim_status &st, double now);
