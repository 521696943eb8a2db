#pragma once
// The TLS side of the server: the context its TLS port hands to each new
// connection, made from a certificate chain and a private key in PEM files.

#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <string>

using sl_tls_ctx_ptr = std::shared_ptr<boost::asio::ssl::context>;

// A server context over these files: TLS 1.2 and 1.3 only, the ciphers of
// forward secrecy with authenticated encryption for 1.2, no compression, no
// renegotiation, no session tickets; the key checked against the
// certificate. Null with *err set when a file is missing, unreadable or
// does not fit.
[[nodiscard]] sl_tls_ctx_ptr sl_tls_make(const std::string &cert_path, const std::string &key_path,
                                         std::string *err);
