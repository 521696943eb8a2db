// The daemon's frame: start-up in a fixed order, the shutdown routine and
// what it releases.
#pragma once

// Ends the process with status 0: stops the receive thread, lets the
// recorder write every record still pending, flushes standard output and
// error and closes the ADC device. Only the first call does this; every
// later call, on any thread, returns at once. signal 0: a failed start-up.
void sig_handler(int signal);

// Releases what shutdown must release: the ADC device.
void cleanup();
