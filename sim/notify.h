// The service manager's notification socket as the simulator provides it: a
// datagram socket the daemon sends its state to, and the lines of
// notify.txt that record each message with the time it came.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Where the socket lies inside the sandbox (NOTIFY_SOCKET).
inline constexpr char SIM_NOTIFY_PATH[] = "/run/tarvik-sim/notify";
inline constexpr std::size_t SIM_NOTIFY_MSG_MAX = 65536; // longer messages are cut

// A datagram socket bound at path (its folder must exist), non-blocking and
// closed on exec; -1 with errno on failure.
int sim_notify_open(const char *path);

// One line of notify.txt: seconds (microseconds shown), a tab, the message
// with every newline written as \n.
std::string sim_notify_line(double seconds, std::string_view msg);

// Receives every message waiting on sock and appends its line, stamped
// `seconds`, to out_fd. Returns the number of messages.
std::size_t sim_notify_drain(int sock, int out_fd, double seconds);
