#pragma once
// Test helpers for tarvik-seedlink's TLS port: certificates made with the
// openssl command at test time, a SeedLink client over TLS (OpenSSL's
// client side), and programs run to their end with their output.

#include "sl_helper.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <cstdio>
#include <string>
#include <sys/time.h>

namespace sl
{

// Runs a shell command to its end; its exit status, its output (standard
// output and error together) in *out.
inline int sh(const std::string &cmd, std::string *out = nullptr)
{
    FILE *p = ::popen((cmd + " 2>&1").c_str(), "r");
    if (p == nullptr)
        return -1;
    std::string s;
    char buf[4096];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        s.append(buf, n);
    const int st = ::pclose(p);
    if (out != nullptr)
        *out = s;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// A self-signed certificate for localhost and 127.0.0.1 with its key, made
// fresh: cert and key files under dir, named by stem.
struct cert_t {
    std::string cert, key;
    std::string error; // the openssl command's output when it failed
};
inline cert_t cert_make(const std::string &dir, const std::string &stem)
{
    cert_t c{dir + "/" + stem + ".pem", dir + "/" + stem + ".key", {}};
    std::string out;
    const int st = sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2"
                      " -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1"
                      " -keyout '" +
                          c.key + "' -out '" + c.cert + "'",
                      &out);
    if (st != 0)
        c.error = out.empty() ? "openssl failed" : out;
    return c;
}

// The SHA-256 fingerprint of a certificate, as hex.
inline std::string fingerprint(X509 *x)
{
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned n = 0;
    if (x == nullptr || X509_digest(x, EVP_sha256(), md.data(), &n) != 1)
        return {};
    std::string s;
    char b[3];
    for (unsigned i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", md[i]);
        s += b;
    }
    return s;
}
inline std::string fingerprint_of(const std::string &pem)
{
    FILE *f = std::fopen(pem.c_str(), "r");
    if (f == nullptr)
        return {};
    X509 *x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    const std::string s = fingerprint(x);
    X509_free(x);
    return s;
}

// A SeedLink client over TLS that checks the server's certificate against
// ca (the test's own). Reads time out after timeout_ms.
class tls_client_t
{
  public:
    tls_client_t(uint16_t port, const std::string &ca, int timeout_ms = WAIT_MS)
    {
        // OpenSSL writes with write(): a server that closed must not end
        // the test with SIGPIPE.
        ::signal(SIGPIPE, SIG_IGN);
        ctx_ = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        if (SSL_CTX_load_verify_locations(ctx_, ca.c_str(), nullptr) != 1)
            return;
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
            return;
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, fd_);
        SSL_set_tlsext_host_name(ssl_, "localhost");
        SSL_set1_host(ssl_, "localhost");
        ok_ = SSL_connect(ssl_) == 1;
    }
    ~tls_client_t()
    {
        if (ssl_ != nullptr)
            SSL_free(ssl_);
        if (fd_ >= 0)
            ::close(fd_);
        SSL_CTX_free(ctx_);
    }
    tls_client_t(const tls_client_t &) = delete;
    tls_client_t &operator=(const tls_client_t &) = delete;

    // The handshake went through and the certificate checked out.
    bool ok() const
    {
        return ok_;
    }
    std::string peer_fingerprint() const
    {
        X509 *x = SSL_get1_peer_certificate(ssl_);
        const std::string s = fingerprint(x);
        X509_free(x);
        return s;
    }
    void send(const std::string &line)
    {
        const std::string b = line + "\r\n";
        if (ok_)
            (void)SSL_write(ssl_, b.data(), static_cast<int>(b.size()));
    }
    // Reads until n bytes are held; false at the end or on time-out.
    bool fill(size_t n)
    {
        while (ok_ && buf_.size() < n) {
            char tmp[16384];
            const int r = SSL_read(ssl_, tmp, sizeof tmp);
            if (r <= 0) {
                const int e = SSL_get_error(ssl_, r);
                eof_ = e == SSL_ERROR_ZERO_RETURN || e == SSL_ERROR_SSL ||
                       (e == SSL_ERROR_SYSCALL && errno != EAGAIN && errno != EWOULDBLOCK);
                return false;
            }
            buf_.append(tmp, static_cast<size_t>(r));
        }
        return buf_.size() >= n;
    }
    std::optional<std::string> line()
    {
        for (;;) {
            const size_t at = buf_.find("\r\n");
            if (at != std::string::npos) {
                std::string l = buf_.substr(0, at);
                buf_.erase(0, at + 2);
                return l;
            }
            if (!fill(buf_.size() + 1))
                return std::nullopt;
        }
    }
    // Sends a command and reads the one line of its reply.
    std::string ask(const std::string &cmd)
    {
        send(cmd);
        return line().value_or("(none)");
    }
    // One SeedLink 4 packet: format, subformat, payload; nullopt on END
    // (then "END" in *text), on a line of text (in *text) or at the end.
    struct pkt4_t {
        char format = 0, subformat = 0;
        uint64_t seq = 0;
        std::string station, payload;
    };
    std::optional<pkt4_t> packet4(std::string *text = nullptr)
    {
        if (!fill(3))
            return std::nullopt;
        if (buf_.compare(0, 3, "END") == 0) {
            buf_.erase(0, 3);
            if (text != nullptr)
                *text = "END";
            return std::nullopt;
        }
        if (buf_.compare(0, 2, "SE") != 0) {
            const auto l = line();
            if (text != nullptr)
                *text = l.value_or("");
            return std::nullopt;
        }
        if (!fill(17))
            return std::nullopt;
        pkt4_t p;
        p.format = buf_[2];
        p.subformat = buf_[3];
        uint32_t len = 0;
        for (int i = 0; i < 4; ++i)
            len |= uint32_t{static_cast<uint8_t>(buf_[4 + i])} << (8 * i);
        for (int i = 0; i < 8; ++i)
            p.seq |= uint64_t{static_cast<uint8_t>(buf_[8 + i])} << (8 * i);
        const size_t sn = static_cast<uint8_t>(buf_[16]);
        if (!fill(17 + sn + len))
            return std::nullopt;
        p.station = buf_.substr(17, sn);
        p.payload = buf_.substr(17 + sn, len);
        buf_.erase(0, 17 + sn + len);
        return p;
    }
    // Reads to the end of the stream; the bytes read (those already held
    // among them), the last three in *tail.
    size_t drain(std::string *tail)
    {
        size_t n = buf_.size();
        std::string last = buf_;
        buf_.clear();
        char tmp[16384];
        for (;;) {
            const int r = ok_ ? SSL_read(ssl_, tmp, sizeof tmp) : 0;
            if (r <= 0)
                break;
            n += static_cast<size_t>(r);
            last.append(tmp, static_cast<size_t>(r));
            if (last.size() > 3)
                last.erase(0, last.size() - 3);
        }
        *tail = last.size() > 3 ? last.substr(last.size() - 3) : last;
        return n;
    }
    // Whether the server closed the connection.
    bool closed()
    {
        while (fill(buf_.size() + 1))
            buf_.clear();
        return eof_;
    }

  private:
    SSL_CTX *ctx_ = nullptr;
    SSL *ssl_ = nullptr;
    int fd_ = -1;
    bool ok_ = false;
    bool eof_ = false; // the server closed (not a time-out)
    std::string buf_;
};

// The server with a TLS port, as a child process; the ports it listens on
// read from its log.
class tls_server_t
{
  public:
    ~tls_server_t()
    {
        (void)stop();
    }
    // Starts it with these arguments and waits until it serves; false when
    // it ends first (its exit status then in exit_status()).
    bool start(const std::vector<std::string> &args, const std::string &log_path)
    {
        log_ = log_path;
        seen_ = fx::read_all(log_).size();
        std::vector<std::string> a{TARVIK_SEEDLINK_BIN};
        a.insert(a.end(), args.begin(), args.end());
        pid_ = spawn(std::move(a), log_path);
        const int64_t until = ms_now() + WAIT_MS;
        while (ms_now() < until) {
            const std::string l = fx::read_all(log_).substr(seen_);
            const size_t at = l.find("serving ");
            const size_t end = at == std::string::npos ? at : l.find('\n', at);
            if (end != std::string::npos) {
                const std::string s = l.substr(at, end - at);
                const size_t p = s.find(" on port "), t = s.find("TLS port ");
                port_ =
                    p == std::string::npos ? 0 : static_cast<uint16_t>(std::stoi(s.substr(p + 9)));
                tls_port_ =
                    t == std::string::npos ? 0 : static_cast<uint16_t>(std::stoi(s.substr(t + 9)));
                return true;
            }
            int st = 0;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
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
    pid_t pid() const
    {
        return pid_;
    }
    int exit_status() const
    {
        return status_;
    }
    uint16_t port() const
    {
        return port_;
    }
    uint16_t tls_port() const
    {
        return tls_port_;
    }
    // What it logged in this run.
    std::string log() const
    {
        const std::string l = fx::read_all(log_);
        return l.size() > seen_ ? l.substr(seen_) : std::string();
    }
    // Waits until this run's log holds text n times; false on time-out.
    bool log_wait(const std::string &text, size_t n = 1) const
    {
        const int64_t until = ms_now() + WAIT_MS;
        while (ms_now() < until) {
            const std::string l = log();
            size_t count = 0;
            for (size_t at = l.find(text); at != std::string::npos; at = l.find(text, at + 1))
                ++count;
            if (count >= n)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

  private:
    pid_t pid_ = -1;
    int status_ = -1;
    uint16_t port_ = 0, tls_port_ = 0;
    size_t seen_ = 0;
    std::string log_;
};

} // namespace sl
