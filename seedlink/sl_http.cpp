#include "sl_http.h"

#include <array>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <string>

namespace http = boost::beast::http;

namespace
{

// A page the server answers GET and HEAD with.
struct page_t {
    std::string_view path;
    std::string_view type; // Content-Type
    std::string_view (*body)();
};

// The pages served. None yet: every path but the WebSocket one is not found.
constexpr std::array<page_t, 0> PAGES{};

sl_http_response_t answer(const sl_http_request_t &req, http::status st, std::string_view type,
                          std::string body, std::string_view server)
{
    sl_http_response_t res{st, req.version()};
    res.set(http::field::server, server);
    res.set(http::field::content_type, type);
    res.keep_alive(false);
    res.body() = std::move(body);
    res.prepare_payload();
    if (req.method() == http::verb::head)
        res.body().clear();
    return res;
}

} // namespace

std::string_view sl_http_path(std::string_view target)
{
    return target.substr(0, target.find('?'));
}

bool sl_ws_protocol_offered(std::string_view header)
{
    size_t i = 0;
    while (i <= header.size()) {
        size_t j = header.find(',', i);
        if (j == std::string_view::npos)
            j = header.size();
        std::string_view item = header.substr(i, j - i);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
            item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t'))
            item.remove_suffix(1);
        if (item == SL_WS_PROTOCOL)
            return true;
        i = j + 1;
    }
    return false;
}

sl_http_response_t sl_http_answer(const sl_http_request_t &req, std::string_view server)
{
    const std::string_view path = sl_http_path(req.target());
    if (req.method() != http::verb::get && req.method() != http::verb::head)
        return answer(req, http::status::method_not_allowed, "text/plain", "method not allowed\n",
                      server);
    for (const page_t &p : PAGES)
        if (p.path == path)
            return answer(req, http::status::ok, p.type, std::string(p.body()), server);
    if (path == SL_WS_PATH)
        return answer(req, http::status::upgrade_required, "text/plain",
                      "SeedLink over WebSocket: subprotocol SeedLink3.1\n", server);
    return answer(req, http::status::not_found, "text/plain", "not found\n", server);
}
