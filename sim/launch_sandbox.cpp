#include "launch_sandbox.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "launch_io.h"

namespace
{

void do_mount(const char *src, const char *target, const char *type, unsigned long flags,
              const std::string &data)
{
    if (mount(src, target, type, flags, data.empty() ? nullptr : data.c_str()) != 0)
        launch_setup_error(
            launch_errtext(std::string("mount ") + (type ? type : "bind") + " on " + target));
}

} // namespace

bool launch_under_home(const std::string &path)
{
    char *real = realpath(path.c_str(), nullptr);
    if (real == nullptr)
        return false;
    const std::string r = real;
    std::free(real);
    return r == "/home" || r.rfind("/home/", 0) == 0;
}

void launch_sandbox_setup(const launch_options &o, int data_fd, const std::string &run_dir,
                          const std::string *conf_text)
{
    if (unshare(CLONE_NEWNS) != 0)
        launch_setup_error(
            launch_errtext("unshare(CLONE_NEWNS) (a private mount namespace is needed)"));
    do_mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, "");
    // The data folder may lie under /home: take a detached copy of its
    // mount now, to be attached at /home/data once /home is covered.
    int data_tree = -1;
    if (o.data_size == 0 && data_fd >= 0) {
        char *real = realpath(o.data.c_str(), nullptr);
        if (real == nullptr)
            launch_setup_error(launch_errtext("--data " + o.data));
        const std::string path = real;
        std::free(real);
        data_tree = static_cast<int>(
            syscall(SYS_open_tree, AT_FDCWD, path.c_str(), OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC));
        if (data_tree < 0)
            launch_setup_error(launch_errtext("open_tree of --data " + o.data));
    }
    // The same for the folder that becomes /run/tarvik.
    int run_tree = -1;
    if (!run_dir.empty()) {
        run_tree = static_cast<int>(
            syscall(SYS_open_tree, AT_FDCWD, run_dir.c_str(), OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC));
        if (run_tree < 0)
            launch_setup_error(launch_errtext("open_tree of " + run_dir));
    }
    struct stat st {
    };
    if (stat("/home", &st) != 0 || !S_ISDIR(st.st_mode))
        launch_setup_error("/home does not exist: no place for /home/data");
    // A staging tmpfs on /home holds the upper layer of /etc; a second tmpfs
    // over it hides the staging from the daemon.
    do_mount("tarvik-sim", "/home", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755");
    if (mkdir("/home/upper", 0755) != 0 || mkdir("/home/work", 0755) != 0)
        launch_setup_error(launch_errtext("staging folders"));
    do_mount("overlay", "/etc", "overlay", 0,
             "lowerdir=/etc,upperdir=/home/upper,workdir=/home/work");
    if (conf_text != nullptr) {
        if (!launch_file_write_at(AT_FDCWD, "/etc/tarvik.conf", *conf_text))
            launch_setup_error(launch_errtext("/etc/tarvik.conf"));
    } else if (unlink("/etc/tarvik.conf") != 0 && errno != ENOENT) {
        launch_setup_error(launch_errtext("removing /etc/tarvik.conf"));
    }
    do_mount("tarvik-sim", "/home", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755");
    // A /run of the sandbox's own holds the notification socket.
    do_mount("tarvik-sim-run", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755");
    if (mkdir("/run/tarvik-sim", 0755) != 0)
        launch_setup_error(launch_errtext("/run/tarvik-sim"));
    // The daemon's run directory is a folder of the observations: its status
    // file is replaced by a rename, which a bound file would not follow.
    if (run_tree >= 0) {
        if (mkdir("/run/tarvik", 0755) != 0)
            launch_setup_error(launch_errtext("/run/tarvik"));
        if (syscall(SYS_move_mount, run_tree, "", AT_FDCWD, "/run/tarvik",
                    MOVE_MOUNT_F_EMPTY_PATH) != 0)
            launch_setup_error(launch_errtext("attaching the run folder at /run/tarvik"));
        close(run_tree);
    }
    if (mkdir("/home/data", 0755) != 0)
        launch_setup_error(launch_errtext("/home/data"));
    if (o.data_size != 0) {
        do_mount("tarvik-sim-data", "/home/data", "tmpfs", MS_NOSUID | MS_NODEV,
                 "mode=0755,size=" + std::to_string(o.data_size));
    } else if (data_tree >= 0) {
        if (syscall(SYS_move_mount, data_tree, "", AT_FDCWD, "/home/data",
                    MOVE_MOUNT_F_EMPTY_PATH) != 0)
            launch_setup_error(launch_errtext("attaching --data " + o.data + " at /home/data"));
        close(data_tree);
    }
}

// The daemon can never set the real clock, whatever the preload library does.
bool launch_clock_capability_drop()
{
    if (prctl(PR_CAPBSET_DROP, CAP_SYS_TIME, 0, 0, 0) != 0 && errno != EINVAL)
        return false;
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_LOWER, CAP_SYS_TIME, 0, 0);
    __user_cap_header_struct hdr{};
    hdr.version = _LINUX_CAPABILITY_VERSION_3;
    hdr.pid = 0;
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (syscall(SYS_capget, &hdr, data) != 0)
        return false;
    const unsigned idx = CAP_SYS_TIME / 32;
    const std::uint32_t bit = 1u << (CAP_SYS_TIME % 32);
    data[idx].effective &= ~bit;
    data[idx].permitted &= ~bit;
    data[idx].inheritable &= ~bit;
    return syscall(SYS_capset, &hdr, data) == 0;
}

ino_t launch_mount_ns()
{
    struct stat st {
    };
    if (stat("/proc/self/ns/mnt", &st) != 0)
        return 0;
    return st.st_ino;
}
