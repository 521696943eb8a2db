#include "notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

int sim_notify_open(const char *path)
{
    sockaddr_un addr{};
    if (std::strlen(path) >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path);
    unlink(path);
    // Room for a burst of messages while nobody reads.
    const int size = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    if (bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
        const int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

std::string sim_notify_line(double seconds, std::string_view msg)
{
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%.6f\t", seconds);
    std::string line = stamp;
    for (char c : msg) {
        if (c == '\n')
            line += "\\n";
        else
            line += c;
    }
    line += '\n';
    return line;
}

std::size_t sim_notify_drain(int sock, int out_fd, double seconds)
{
    std::vector<char> buf(SIM_NOTIFY_MSG_MAX);
    std::size_t n = 0;
    for (;;) {
        const ssize_t got = recv(sock, buf.data(), buf.size(), MSG_DONTWAIT);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return n;
        ++n;
        const std::string line =
            sim_notify_line(seconds, std::string_view(buf.data(), static_cast<std::size_t>(got)));
        std::size_t done = 0;
        while (done < line.size()) {
            const ssize_t w = write(out_fd, line.data() + done, line.size() - done);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                break;
            done += static_cast<std::size_t>(w);
        }
    }
}
