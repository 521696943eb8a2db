#pragma once
// The HTTP side of the port: the WebSocket path of the SeedLink protocol,
// and the answers to plain requests, looked up in one table of pages.

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <string_view>

inline constexpr std::string_view SL_WS_PATH = "/seedlink";
inline constexpr std::string_view SL_WS_PROTOCOL = "SeedLink3.1";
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

// Whether a Sec-WebSocket-Protocol header offers the SeedLink subprotocol.
[[nodiscard]] bool sl_ws_protocol_offered(std::string_view header);

// The answer to a request that is not a WebSocket upgrade of SL_WS_PATH.
[[nodiscard]] sl_http_response_t sl_http_answer(const sl_http_request_t &req,
                                                std::string_view server);
