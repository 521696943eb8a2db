#include "launch_io.h"

#include <dirent.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

void launch_say(const std::string &s)
{
    std::fprintf(stderr, "tarvik-sim: %s\n", s.c_str());
}

void launch_usage_error(const std::string &s)
{
    launch_say(s);
    std::fprintf(stderr, "Try 'tarvik-sim --help'.\n");
    std::exit(LAUNCH_EXIT_USAGE);
}

void launch_setup_error(const std::string &s)
{
    launch_say(s);
    std::exit(LAUNCH_EXIT_SETUP);
}

std::string launch_errtext(const std::string &what)
{
    return what + ": " + std::strerror(errno);
}

double launch_mono()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

int launch_dir_open(const std::string &path, const char *what)
{
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec)
        launch_setup_error(std::string(what) + " " + path + ": " + ec.message());
    const int fd = open(path.c_str(), O_PATH | O_DIRECTORY);
    if (fd < 0)
        launch_setup_error(launch_errtext(std::string(what) + " " + path));
    return fd;
}

bool launch_file_read(const std::string &path, std::string &out)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    out.clear();
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int err = errno;
            close(fd);
            errno = err;
            return n == 0;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
}

bool launch_file_write_at(int dirfd, const char *name, const std::string &text, int flags)
{
    const int fd = openat(dirfd, name, O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644);
    if (fd < 0)
        return false;
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    close(fd);
    return done == text.size();
}

bool launch_tree_copy(const std::string &src, int dst_fd)
{
    DIR *dir = opendir(src.c_str());
    if (dir == nullptr)
        return false;
    bool ok = true;
    while (dirent *e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string path = src + "/" + name;
        struct stat st {
        };
        if (lstat(path.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            if (mkdirat(dst_fd, name.c_str(), 0755) != 0 && errno != EEXIST) {
                ok = false;
                continue;
            }
            const int sub = openat(dst_fd, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (sub < 0) {
                ok = false;
                continue;
            }
            ok = launch_tree_copy(path, sub) && ok;
            close(sub);
        } else if (S_ISREG(st.st_mode)) {
            std::string text;
            ok = launch_file_read(path, text) && launch_file_write_at(dst_fd, name.c_str(), text) &&
                 ok;
        }
    }
    closedir(dir);
    return ok;
}
