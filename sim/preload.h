// What the two routing files of libtarvik-sim.so share: preload.cpp routes
// the devices, the clock settings and syslog to their models,
// preload_time.cpp the clock reads, sleeps, timed waits and threads to the
// simulated clock. Nothing here leaves the library.
#pragma once

#include <sys/select.h>

#include <cstdint>
#include <string>

#include "board.h"
#include "status.h"

// ---- preload.cpp ----

// This process is the daemon under simulation.
bool preload_active();
// The open ADC device, -1 when closed.
int preload_adc_fd();
// The daemon starts a process (processes.txt).
void preload_process_note(const std::string &command);
// Before the simulated clock moves on, and at the end: what waits to be
// written out is.
void preload_settle();
// Hands the driver every frame due by now. Returns when the next frame is
// due on the simulated clock: 0 when frames wait now, SIM_NEVER when no
// more will come.
std::int64_t preload_adc_pump();

// ---- preload_time.cpp ----

// Takes over the clock when the run is in simulated time. Called once,
// before main, by the thread that runs main.
void time_start(const sim_config &cfg, sim_status *status);
// The run is in simulated time.
bool time_simulated();
// The calling thread waits on the simulated clock.
bool time_followed();
// Nanoseconds since the library started, on the clock the run goes by.
std::int64_t time_since_start();
// The time of day, nanoseconds since the epoch, as the host has it (real
// time only: the daemon's clock settings never reach it).
std::int64_t time_epoch_ns();
// The daemon set the system clock to sec (simulated time only).
void time_clock_set(std::int64_t sec);
// The end signals go out `after_ns` from now (simulated time only).
void time_end_in(std::int64_t after_ns);
// A message may have gone to the notification socket (simulated time only).
void time_notify_sent();

// select on the simulated clock. timeout_ns < 0: none. left_ns: what
// remains of the timeout.
int time_select(int n, fd_set *r, fd_set *w, fd_set *e, std::int64_t timeout_ns,
                std::int64_t &left_ns, sim_call call);
