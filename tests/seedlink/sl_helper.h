#pragma once
// Test helpers for tarvik-seedlink: the server binary run as a child
// process, and a raw SeedLink client over TCP.

#include "fixture.h"
#include "sl_pack.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace sl
{

// How long a test waits for something that normally takes milliseconds:
// generous, so that a loaded machine does not fail a test.
constexpr int WAIT_MS = 60000;

inline int64_t ms_now()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Starts program a[0] with the arguments a[1..] as a child process, its
// standard input /dev/null, its standard output and error appended to log.
inline pid_t spawn(std::vector<std::string> a, const std::string &log)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Ends with the test: one killed at its time limit leaves nothing
        // running behind it.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        const int null = ::open("/dev/null", O_RDONLY);
        if (fd < 0 || null < 0)
            ::_exit(126);
        ::dup2(null, 0);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        std::vector<char *> argv;
        for (std::string &s : a)
            argv.push_back(s.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

#ifdef TARVIK_SIM_BIN
// Runs the simulator on the daemon with these arguments to its end; its
// exit status (128+N for a signal N).
inline int sim_run(const std::vector<std::string> &args, const std::string &log)
{
    std::vector<std::string> a{TARVIK_SIM_BIN, "--daemon", TARVIK_DAEMON_BIN};
    a.insert(a.end(), args.begin(), args.end());
    const pid_t pid = spawn(std::move(a), log);
    int st = 0;
    ::waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}
#endif

// The server as a child process, its output in a file.
class server_t
{
  public:
    server_t() = default;
    server_t(const server_t &) = delete;
    server_t &operator=(const server_t &) = delete;
    ~server_t()
    {
        stop();
    }

    // Starts it with these arguments (a free port is asked for) and waits
    // until it listens; false when it does not come up.
    bool start(const std::vector<std::string> &args, const std::string &log_path)
    {
        log_ = log_path;
        seen_ = fx::read_all(log_).size(); // earlier runs wrote before this
        // No configuration file: the host's /etc/tarvik-seedlink.conf (an
        // installed package's, with its TLS port) is not the test's.
        std::vector<std::string> a{TARVIK_SEEDLINK_BIN, "--config", "", "--listen", "127.0.0.1:0"};
        a.insert(a.end(), args.begin(), args.end());
        pid_ = spawn(std::move(a), log_path);
        const int64_t until = ms_now() + WAIT_MS;
        while (ms_now() < until) {
            const std::string l = fx::read_all(log_);
            const size_t at = l.find("on port ", seen_);
            if (at != std::string::npos) {
                port_ = static_cast<uint16_t>(std::stoi(l.substr(at + 8)));
                return true;
            }
            int st = 0;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // SIGTERM and wait; returns the exit status (-1 if not running).
    int stop()
    {
        if (pid_ <= 0)
            return -1;
        ::kill(pid_, SIGTERM);
        int st = 0;
        ::waitpid(pid_, &st, 0);
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }

    uint16_t port() const
    {
        return port_;
    }
    // Its process while it runs, else -1.
    pid_t pid() const
    {
        return pid_;
    }
    std::string log() const
    {
        return fx::read_all(log_);
    }
    // Waits until the log holds text; false on timeout.
    bool log_wait(const std::string &text) const
    {
        const int64_t until = ms_now() + WAIT_MS;
        while (ms_now() < until) {
            if (log().find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

  private:
    pid_t pid_ = -1;
    uint16_t port_ = 0;
    size_t seen_ = 0;
    std::string log_;
};

// One SeedLink packet as a client gets it.
struct packet_t {
    bool end = false;         // "END": the transfer is over
    bool info = false;        // an INFO packet
    bool info_last = false;   // ... the last of its reply
    uint32_t seq = 0;         // data packets: the header's number
    uint64_t number = 0;      // SeedLink 4.0 data packets: the whole number
    std::vector<uint8_t> rec; // the 512-byte record (4.0 INFO: the JSON)
};

class client_t
{
  public:
    explicit client_t(uint16_t port, int rcvbuf = 0)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (rcvbuf > 0)
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = ::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    }
    ~client_t()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    client_t(const client_t &) = delete;
    client_t &operator=(const client_t &) = delete;

    bool ok() const
    {
        return ok_;
    }
    void send_raw(const std::string &bytes)
    {
        size_t off = 0;
        while (off < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            off += static_cast<size_t>(n);
        }
    }
    void send(const std::string &line)
    {
        send_raw(line + "\r\n");
    }
    // Reads until the buffer holds n bytes; false at end of stream or timeout.
    bool fill(size_t n, int timeout_ms = WAIT_MS)
    {
        const int64_t until = ms_now() + timeout_ms;
        while (buf_.size() < n) {
            const int64_t left = until - ms_now();
            if (left <= 0)
                return false;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0)
                continue;
            char tmp[65536];
            const ssize_t r = ::recv(fd_, tmp, sizeof tmp, 0);
            if (r <= 0) {
                eof_ = true;
                return false;
            }
            buf_.insert(buf_.end(), tmp, tmp + r);
        }
        return true;
    }
    // One text line of a reply (without CR LF); nullopt on timeout or end.
    std::optional<std::string> line(int timeout_ms = WAIT_MS)
    {
        const int64_t until = ms_now() + timeout_ms;
        for (;;) {
            for (size_t i = 0; i + 1 < buf_.size(); ++i)
                if (buf_[i] == '\r' && buf_[i + 1] == '\n') {
                    std::string l(buf_.begin(), buf_.begin() + static_cast<long>(i));
                    buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(i) + 2);
                    return l;
                }
            const int64_t left = until - ms_now();
            if (left <= 0 || !fill(buf_.size() + 1, static_cast<int>(left)))
                return std::nullopt;
        }
    }
    // The next packet, the state of health streams' (LOG, LCQ) set aside
    // (see soh()); nullopt on timeout or when the server closed.
    std::optional<packet_t> packet(int timeout_ms = WAIT_MS)
    {
        for (;;) {
            auto p = packet_any(timeout_ms);
            if (!p || p->end || p->info)
                return p;
            const std::string cha(reinterpret_cast<const char *>(p->rec.data()) + 15, 3);
            if (cha != "LOG" && cha != "LCQ") {
                last_data_ = p->seq;
                return p;
            }
            soh_.push_back({std::move(*p), last_data_});
        }
    }
    // A state of health packet set aside, with the number of the data
    // packet received before it (nullopt: none yet).
    struct soh_t {
        packet_t p;
        std::optional<uint32_t> data_before;
    };
    const std::vector<soh_t> &soh() const
    {
        return soh_;
    }
    // The number of every packet received so far, of any stream, in order.
    const std::vector<uint32_t> &numbers() const
    {
        return numbers_;
    }
    // The next packet of any stream.
    std::optional<packet_t> packet_any(int timeout_ms = WAIT_MS)
    {
        if (!fill(3, timeout_ms))
            return std::nullopt;
        packet_t p;
        if (std::memcmp(buf_.data(), "END", 3) == 0) {
            buf_.erase(buf_.begin(), buf_.begin() + 3);
            p.end = true;
            return p;
        }
        if (!fill(8 + SL_RECLEN, timeout_ms))
            return std::nullopt;
        const std::string head(buf_.begin(), buf_.begin() + 8);
        if (head.compare(0, 6, "SLINFO") == 0) {
            p.info = true;
            p.info_last = head[7] != '*';
        } else if (head.compare(0, 2, "SL") == 0) {
            p.seq = static_cast<uint32_t>(std::stoul(head.substr(2), nullptr, 16));
            numbers_.push_back(p.seq);
        } else {
            return std::nullopt;
        }
        p.rec.assign(buf_.begin() + 8, buf_.begin() + 8 + SL_RECLEN);
        buf_.erase(buf_.begin(), buf_.begin() + 8 + SL_RECLEN);
        return p;
    }
    // The next packet of a SeedLink 4.0 session: "SE", format, subformat,
    // the payload's length (32 bits) and the number (64 bits), both
    // little-endian, the station ID's length and the ID, the payload; or
    // "END". A JSON packet (format J) is an INFO reply, its text in rec.
    std::optional<packet_t> packet_v4(int timeout_ms = WAIT_MS)
    {
        if (!fill(3, timeout_ms))
            return std::nullopt;
        packet_t p;
        if (std::memcmp(buf_.data(), "END", 3) == 0) {
            buf_.erase(buf_.begin(), buf_.begin() + 3);
            p.end = true;
            return p;
        }
        constexpr size_t HEAD = 17;
        if (!fill(HEAD, timeout_ms) || buf_[0] != 'S' || buf_[1] != 'E')
            return std::nullopt;
        uint32_t len = 0;
        for (size_t i = 0; i < 4; ++i)
            len |= uint32_t{buf_[4 + i]} << (8 * i);
        for (size_t i = 0; i < 8; ++i)
            p.number |= uint64_t{buf_[8 + i]} << (8 * i);
        const size_t at = HEAD + buf_[16];
        if (!fill(at + len, timeout_ms))
            return std::nullopt;
        p.info = buf_[2] == 'J';
        p.info_last = p.info;
        p.seq = static_cast<uint32_t>(p.number & 0xFFFFFF);
        p.rec.assign(buf_.begin() + static_cast<long>(at),
                     buf_.begin() + static_cast<long>(at + len));
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(at + len));
        return p;
    }
    // The XML of an INFO reply.
    std::string info(const std::string &level)
    {
        send("INFO " + level);
        std::string xml;
        for (;;) {
            const auto p = packet();
            if (!p || !p->info)
                return xml;
            // The text starts where the fixed header says the data does.
            const unsigned n = static_cast<unsigned>(p->rec[30] << 8 | p->rec[31]);
            const unsigned at = static_cast<unsigned>(p->rec[44] << 8 | p->rec[45]);
            if (at + n > p->rec.size())
                return xml;
            xml.append(reinterpret_cast<const char *>(p->rec.data()) + at, n);
            if (p->info_last)
                return xml;
        }
    }
    // Whether the server closed the connection (waits for it).
    bool closed(int timeout_ms = WAIT_MS)
    {
        while (fill(buf_.size() + 1, timeout_ms))
            buf_.clear();
        return eof_;
    }
    int fd() const
    {
        return fd_;
    }

  private:
    int fd_ = -1;
    bool ok_ = false;
    bool eof_ = false;
    std::vector<uint8_t> buf_;
    std::optional<uint32_t> last_data_;
    std::vector<soh_t> soh_;
    std::vector<uint32_t> numbers_;
};

// Whether numbers go on one by one (the wire's 24 bits wrapping), from
// first when given: one sequence for every stream of the station.
inline ::testing::AssertionResult consecutive(const std::vector<uint32_t> &v,
                                              std::optional<uint32_t> first = std::nullopt)
{
    if (first && !v.empty() && v.front() != *first)
        return ::testing::AssertionFailure() << "starts at " << v.front() << ", not " << *first;
    for (size_t i = 1; i < v.size(); ++i)
        if (v[i] != ((v[i - 1] + 1) & 0xFFFFFF))
            return ::testing::AssertionFailure()
                   << "number " << v[i] << " after " << v[i - 1] << " (packet " << i << ")";
    return ::testing::AssertionSuccess();
}

// The samples of a record with its stream, time and number.
struct got_t {
    uint32_t seq = 0;
    std::string channel;
    int64_t start_us = 0;
    std::vector<int32_t> samples;
    uint8_t io_flags = 0;
};

inline got_t got_of(const packet_t &p)
{
    got_t g;
    g.seq = p.seq;
    g.channel = std::string(reinterpret_cast<const char *>(p.rec.data()) + 15, 3);
    g.samples = sl_unpack(p.rec);
    g.io_flags = p.rec[37];
    // Start time from the fixed header: BTIME at byte 20, big-endian.
    const int year = p.rec[20] << 8 | p.rec[21];
    const int doy = p.rec[22] << 8 | p.rec[23];
    const int64_t days = [&] {
        int64_t d = 0;
        for (int y = 1970; y < year; ++y)
            d += (y % 4 == 0 && y % 100 != 0) || y % 400 == 0 ? 366 : 365;
        return d + doy - 1;
    }();
    const int64_t tenth_ms = p.rec[28] << 8 | p.rec[29];
    g.start_us = ((days * 24 + p.rec[24]) * 60 + p.rec[25]) * 60 * 1000000 +
                 int64_t{p.rec[26]} * 1000000 + tenth_ms * 100;
    return g;
}

// The fixture's samples of channel ch for the seconds [from, from + n).
inline std::vector<int32_t> fixture_samples(fx::stamp_t from, int n, unsigned ch,
                                            unsigned freq = 50)
{
    std::vector<int32_t> v;
    for (int i = 0; i < n; ++i) {
        fx::rec_t r;
        r.t = from.plus(i);
        r.freq = freq;
        for (unsigned j = 0; j < freq; ++j)
            v.push_back(fx::rec_sample(r, ch, j));
    }
    return v;
}

// The default channel code of channel ch at 50 Hz.
inline std::string fixture_channel(unsigned ch)
{
    static const char *const CODES[] = {"BH1", "BH2", "BH3", "BHU", "BHV", "BHW"};
    return CODES[ch];
}

// Appends bytes to a file (as the recorder does, in one write).
inline void append(const std::string &path, const std::vector<uint8_t> &bytes)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    FILE *f = std::fopen(path.c_str(), "ab");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

} // namespace sl
