#include "launch_view.h"

#include <cstdio>

#include "launch_io.h"

namespace
{

constexpr double REDRAW_S = 0.1;

void draw(const launch_view &v, const std::string &screen, const sim_status &st)
{
    std::string s = "\033[H\033[2J" + v.banner + "+" + std::string(40, '-') + "+\n";
    std::size_t pos = 0;
    for (int r = 0; r < 4; ++r) {
        const std::size_t nl = screen.find('\n', pos);
        std::string line =
            screen.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        line.resize(40, ' ');
        s += "|" + line + "|\n";
        pos = nl == std::string::npos ? screen.size() : nl + 1;
    }
    s += "+" + std::string(40, '-') + "+\n";
    s += "frames fetched " + std::to_string(st.fetched.load()) + "  clock settings " +
         std::to_string(st.clock_sets.load()) + "  syslog " +
         std::to_string(st.syslog_lines.load()) + "\n";
    std::fputs(s.c_str(), stdout);
    std::fflush(stdout);
}

} // namespace

void launch_view_update(launch_view &v, int out_fd, const sim_status &st, double now)
{
    if (v.t_draw >= 0 && now - v.t_draw < REDRAW_S)
        return;
    v.t_draw = now;
    std::string screen;
    if (launch_file_read("/proc/self/fd/" + std::to_string(out_fd) + "/lcd.txt", screen) &&
        screen != v.screen_shown) {
        v.screen_shown = screen;
        draw(v, screen, st);
    }
}
