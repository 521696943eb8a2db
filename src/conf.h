// Run-time settings (freq, gain, linux_time_set) and the configuration file.
#pragma once

// The values start-up gives the settings before it reads the file.
inline constexpr int CONF_FREQ_DEFAULT = 50;
inline constexpr int CONF_GAIN_DEFAULT = 1;
inline constexpr int CONF_LINUX_TIME_SET_DEFAULT = 1;

void conf_freq_set(int value);
int conf_freq_get();
void conf_gain_set(int value);
int conf_gain_get();
void conf_linux_time_set_set(int value);
int conf_linux_time_set_get();

// Reads the fixed configuration file once. 0: read to its end; -1: it could
// not be opened (the settings keep their values).
int conf_read();

// The same reading from any path; conf_read() is this with the fixed path.
int conf_read_path(const char *path);

// Where the reading's messages go: the system log, unless a function is set
// (the data tools show them instead). prio is the message's syslog priority.
using conf_log_fn = void (*)(int prio, const char *text);
void conf_log_set(conf_log_fn fn);

// Called with each trimmed line that sets nothing, unless null (the default:
// the daemon skips such lines without a word).
using conf_skip_fn = void (*)(const char *line);
void conf_skip_set(conf_skip_fn fn);
