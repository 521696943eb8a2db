// Run-time settings (freq, gain, linux_time_set) and the configuration file.
#pragma once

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
