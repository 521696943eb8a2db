// tarvik-sim: runs the unmodified daemon against the simulated platform in
// a private mount namespace and collects what the hardware would have seen.
// main reads as the order of a run: options, what is taken from the host,
// the observation files, the status block shared with the preload library,
// the sandbox, the run.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "board.h"
#include "board_options.h"
#include "launch_io.h"
#include "launch_options.h"
#include "launch_run.h"
#include "launch_sandbox.h"
#include "notify.h"
#include "status.h"

#ifndef TARVIK_SIM_DAEMON
#define TARVIK_SIM_DAEMON "tarvik"
#endif
#ifndef TARVIK_SIM_LIB
#define TARVIK_SIM_LIB "libtarvik-sim.so"
#endif
#ifndef TARVIK_SIM_PRELOAD_FIRST
#define TARVIK_SIM_PRELOAD_FIRST ""
#endif

namespace
{

// Frames of a --replay file, opened before /home is covered.
void replay_open(launch_options &o)
{
    std::string err;
    if (!board_replay_open(o.replay, o.cfg, err))
        launch_setup_error(err);
}

// Every observation file starts empty (the screen blank), each run anew.
void observations_clear(const launch_options &o, int out_fd)
{
    std::string blank;
    for (int r = 0; r < 4; ++r)
        blank += std::string(40, ' ') + "\n";
    for (const char *name :
         {"syslog.txt", "lcd-transfers.txt", "lcd-errors.txt", "tx-packets.txt", "clock.txt",
          "stdout.txt", "stderr.txt", "frames.txt", "notify.txt", "processes.txt"})
        if (!launch_file_write_at(out_fd, name, ""))
            launch_setup_error(launch_errtext(o.out + "/" + name));
    if (!launch_file_write_at(out_fd, "lcd.txt", blank))
        launch_setup_error(launch_errtext(o.out + "/lcd.txt"));
    for (const char *name : {"run-tarvik/status", "run-tarvik/status.new"})
        if (unlinkat(out_fd, name, 0) != 0 && errno != ENOENT && errno != ENOTDIR)
            launch_setup_error(launch_errtext(o.out + "/" + name));
}

// The folder of the observations bound over the daemon's /run/tarvik, as a
// real path; empty when the daemon is to find none.
std::string run_dir_make(const launch_options &o, int out_fd)
{
    if (!o.run_dir)
        return {};
    if (mkdirat(out_fd, "run-tarvik", 0755) != 0 && errno != EEXIST)
        launch_setup_error(launch_errtext(o.out + "/run-tarvik"));
    char *real = realpath((o.out + "/run-tarvik").c_str(), nullptr);
    if (real == nullptr)
        launch_setup_error(launch_errtext(o.out + "/run-tarvik"));
    std::string path = real;
    std::free(real);
    return path;
}

// The daemon and the library may lie under /home: keep them reachable.
void programs_keep(const launch_options &o, launch_run_setup &s)
{
    s.daemon_path = o.daemon;
    if (launch_under_home(o.daemon)) {
        s.daemon_fd = open(o.daemon.c_str(), O_PATH | O_CLOEXEC);
        if (s.daemon_fd < 0)
            launch_setup_error(launch_errtext("daemon " + o.daemon));
    }
    std::string lib_path = o.lib;
    if (o.lib.find('$') == std::string::npos && launch_under_home(o.lib)) {
        const int lib_fd = open(o.lib.c_str(), O_RDONLY);
        if (lib_fd < 0)
            launch_setup_error(launch_errtext("--lib " + o.lib));
        lib_path = "/proc/self/fd/" + std::to_string(lib_fd);
    } else if (o.lib.find('$') == std::string::npos && access(o.lib.c_str(), R_OK) != 0) {
        launch_setup_error(launch_errtext("--lib " + o.lib));
    }
    s.preload = lib_path;
    if (std::strlen(TARVIK_SIM_PRELOAD_FIRST) != 0)
        s.preload = std::string(TARVIK_SIM_PRELOAD_FIRST) + ":" + s.preload;
}

// The block the preload library and the launcher share.
sim_status *status_block(int &fd)
{
    fd = memfd_create("tarvik-sim-status", 0);
    if (fd < 0 || ftruncate(fd, sizeof(sim_status)) != 0)
        launch_setup_error(launch_errtext("status block"));
    void *map = mmap(nullptr, sizeof(sim_status), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED)
        launch_setup_error(launch_errtext("status block"));
    return new (map) sim_status{};
}

// Under simulated time the run's end is the library's.
void sim_time_ends(launch_options &o)
{
    if (!o.sim_time)
        return;
    o.cfg.sim_time = true;
    o.cfg.end_signals = o.signals;
    o.cfg.grace_ns = static_cast<std::int64_t>(o.grace * 1e9);
    std::vector<double> times = o.signal_at;
    if (o.seconds >= 0)
        times.push_back(o.seconds);
    std::sort(times.begin(), times.end());
    for (double t : times)
        o.cfg.end_at.push_back(static_cast<std::int64_t>(t * 1e9));
    o.cfg.stop_on_syslog = o.stop_on_syslog;
    o.cfg.stop_text = o.stop_text;
}

} // namespace

int main(int argc, char **argv)
{
    launch_options o = launch_options_parse(argc, argv, TARVIK_SIM_DAEMON, TARVIK_SIM_LIB);
    if (geteuid() != 0)
        launch_setup_error("must run as root: the daemon runs in a private mount namespace");
    if (access(o.daemon.c_str(), X_OK) != 0)
        launch_setup_error(launch_errtext("daemon " + o.daemon));

    // Everything from the host is opened before /home is covered.
    std::string conf_text;
    if (o.have_conf && !launch_file_read(o.conf, conf_text))
        launch_setup_error(launch_errtext("--conf " + o.conf));
    if (!o.replay.empty())
        replay_open(o);
    launch_run_setup s;
    s.out_fd = launch_dir_open(o.out, "--out");
    s.data_fd = o.data.empty() ? -1 : launch_dir_open(o.data, "--data");
    if (s.data_fd >= 0)
        fcntl(s.data_fd, F_SETFD, FD_CLOEXEC);
    observations_clear(o, s.out_fd);
    programs_keep(o, s);

    int status_fd = -1;
    s.status = status_block(status_fd);
    o.cfg.out_fd = s.out_fd;
    o.cfg.status_fd = status_fd;
    sim_time_ends(o);

    s.host_ns = launch_mount_ns();
    launch_sandbox_setup(o, s.data_fd, run_dir_make(o, s.out_fd),
                         o.have_conf ? &conf_text : nullptr);
    s.notify_fd = sim_notify_open(SIM_NOTIFY_PATH);
    if (s.notify_fd < 0)
        launch_setup_error(launch_errtext(std::string("notification socket ") + SIM_NOTIFY_PATH));
    s.notify_out = openat(s.out_fd, "notify.txt", O_WRONLY | O_APPEND | O_CLOEXEC);
    if (s.notify_out < 0)
        launch_setup_error(launch_errtext(o.out + "/notify.txt"));
    if (o.sim_time)
        o.cfg.notify_fd = s.notify_fd;

    return launch_run(o, s);
}
