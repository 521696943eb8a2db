#include "sl_tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace ssl = boost::asio::ssl;

namespace
{

// For TLS 1.2: ECDHE key exchange (and DHE for older clients is left out,
// as it needs parameters of its own), AES-GCM and ChaCha20-Poly1305 only.
// TLS 1.3's suites are OpenSSL's defaults, all of them of that kind.
constexpr const char *CIPHERS_12 = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                                   "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                                   "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// The newest reason OpenSSL queued, or what went wrong without one.
std::string ssl_reason(const char *fallback)
{
    unsigned long e = 0, last = 0;
    while ((e = ERR_get_error()) != 0)
        last = e;
    if (last == 0)
        return fallback;
    char buf[256];
    ERR_error_string_n(last, buf, sizeof buf);
    return buf;
}

// Whether the file opens for reading; the system's reason in *err if not.
bool readable(const std::string &what, const std::string &path, std::string *err)
{
    if (path.empty()) {
        *err = "no " + what + " file given";
        return false;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *err = what + " " + path + ": " + std::strerror(errno);
        return false;
    }
    ::close(fd);
    return true;
}

} // namespace

sl_tls_ctx_ptr sl_tls_make(const std::string &cert_path, const std::string &key_path,
                           std::string *err)
{
    if (!readable("certificate", cert_path, err) || !readable("key", key_path, err))
        return nullptr;
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
    SSL_CTX *c = ctx->native_handle();
    ERR_clear_error();
    if (SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION) != 1) {
        *err = "TLS versions: " + ssl_reason("not settable");
        return nullptr;
    }
    SSL_CTX_set_options(c, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET |
                               SSL_OP_SINGLE_ECDH_USE);
    // Mobile clients without AES in hardware pick ChaCha20 themselves.
    SSL_CTX_clear_options(c, SSL_OP_CIPHER_SERVER_PREFERENCE);
    if (SSL_CTX_set_cipher_list(c, CIPHERS_12) != 1) {
        *err = "TLS 1.2 ciphers: " + ssl_reason("none usable");
        return nullptr;
    }
    if (SSL_CTX_use_certificate_chain_file(c, cert_path.c_str()) != 1) {
        *err = "certificate " + cert_path + ": " + ssl_reason("not a PEM certificate");
        return nullptr;
    }
    if (SSL_CTX_use_PrivateKey_file(c, key_path.c_str(), SSL_FILETYPE_PEM) != 1) {
        const std::string why = ssl_reason("not a PEM private key");
        *err = why.find("mismatch") != std::string::npos
                   ? "key " + key_path + " does not belong to certificate " + cert_path
                   : "key " + key_path + ": " + why;
        return nullptr;
    }
    if (SSL_CTX_check_private_key(c) != 1) {
        *err = "key " + key_path + " does not belong to certificate " + cert_path + ": " +
               ssl_reason("no match");
        return nullptr;
    }
    return ctx;
}
