#pragma once
// The HTTP side of the port: the WebSocket path of the SeedLink protocol,
// and the answers to plain requests, looked up in one table of pages.

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <string_view>

inline constexpr std::string_view SL_WS_PATH = "/seedlink";
// The WebSocket subprotocols, best first: SeedLink 4 (as the protocol names
// it, and as seisplotjs's client has spelt it), then 3.1.
inline constexpr std::string_view SL_WS_PROTOCOLS[] = {"SeedLink4.0", "SLPROTO4.0", "SeedLink3.1"};
constexpr size_t SL_HTTP_HEADER_MAX = 8192; // bytes of a request's header
constexpr size_t SL_WS_MESSAGE_MAX = 4096;  // bytes of a message a client sends

using sl_http_request_t = boost::beast::http::request<boost::beast::http::string_body>;
using sl_http_response_t = boost::beast::http::response<boost::beast::http::string_body>;

// What the first bytes of a connection are: an HTTP request (its line starts
// with a method, which no SeedLink command is), SeedLink commands, or too
// few bytes to tell.
enum class sl_sniff_t { more, http, seedlink };
[[nodiscard]] sl_sniff_t sl_http_sniff(std::string_view head);

// The path of a request target, without its query.
[[nodiscard]] std::string_view sl_http_path(std::string_view target);

// The subprotocol to answer a Sec-WebSocket-Protocol header with: the best
// of ours it offers; empty when it offers none of them.
[[nodiscard]] std::string_view sl_ws_protocol_pick(std::string_view header);

// Whether a target is one of the health pages, which may need a login.
[[nodiscard]] bool sl_http_protected(std::string_view target);

// The user name and password of an Authorization header of the Basic
// scheme; false when it is none or malformed.
[[nodiscard]] bool sl_http_basic(std::string_view header, std::string *user, std::string *password);

// The answer to a request for a health page without a login that may see
// it: 401 asking for Basic credentials (ask, over TLS), else 403 saying
// that logins go over HTTPS.
[[nodiscard]] sl_http_response_t sl_http_refuse(const sl_http_request_t &req,
                                                std::string_view server, bool ask);
// 403 for a user without the right to the health pages.
[[nodiscard]] sl_http_response_t sl_http_forbidden(const sl_http_request_t &req,
                                                   std::string_view server, std::string_view user);

// The answer to a request that is not a WebSocket upgrade of SL_WS_PATH.
[[nodiscard]] sl_http_response_t sl_http_answer(const sl_http_request_t &req,
                                                std::string_view server);
