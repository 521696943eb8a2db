#pragma once
// tarvik-data conf: what the daemon would take from a configuration file,
// read by the daemon's own reader.

#include <string>
#include <vector>

// One reading of a configuration file as the daemon does it at start-up.
struct conf_report_t {
    int freq = 0;
    int gain = 0;
    int linux_time_set = 0;
    bool opened = false;
    // In the order of the file: the messages the daemon would log (syslog
    // priority, text) and, with priority -1, the lines that set nothing
    // (comments and blank lines aside), which the daemon skips unsaid.
    std::vector<std::pair<int, std::string>> notes;
    int refused = 0; // messages at LOG_ERR
};

// Reads path from the daemon's defaults on. Not reentrant: the daemon's
// reader keeps its settings in one place.
[[nodiscard]] conf_report_t conf_report_get(const std::string &path);

// The command: tarvik-data conf [FILE].
int conf_main(int argc, char **argv);
