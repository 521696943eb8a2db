#include "sl_http.h"

#include "sl_status.h"
#include "sl_web.h"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>
#include <openssl/evp.h>
#include <string>
#include <vector>

namespace http = boost::beast::http;

namespace
{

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

sl_sniff_t sl_http_sniff(std::string_view head)
{
    // The longest method Beast knows (UNSUBSCRIBE) and its space.
    constexpr size_t METHOD_MAX = 12;
    const size_t end = head.find_first_of(" \r\n");
    if (end == std::string_view::npos)
        return head.size() < METHOD_MAX ? sl_sniff_t::more : sl_sniff_t::seedlink;
    if (head[end] != ' ')
        return sl_sniff_t::seedlink;
    // Methods are case-sensitive and upper case; SeedLink's verbs are none
    // of them in any case.
    return http::string_to_verb(head.substr(0, end)) == http::verb::unknown ? sl_sniff_t::seedlink
                                                                            : sl_sniff_t::http;
}

bool sl_http_protected(std::string_view target)
{
    const std::string_view path = sl_http_path(target);
    return path == SL_STATUS_JSON_PATH || path == SL_STATUS_METRICS_PATH;
}

bool sl_http_basic(std::string_view header, std::string *user, std::string *password)
{
    constexpr std::string_view SCHEME = "basic ";
    if (header.size() <= SCHEME.size())
        return false;
    for (size_t i = 0; i < SCHEME.size(); ++i)
        if ((header[i] | 0x20) != SCHEME[i])
            return false;
    std::string_view b64 = header.substr(SCHEME.size());
    while (!b64.empty() && b64.front() == ' ')
        b64.remove_prefix(1);
    while (!b64.empty() && b64.back() == ' ')
        b64.remove_suffix(1);
    if (b64.empty() || b64.size() % 4 != 0 || b64.size() > 1024)
        return false;
    std::vector<unsigned char> out(b64.size() / 4 * 3 + 1);
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char *>(b64.data()),
                                  static_cast<int>(b64.size()));
    if (n < 0)
        return false;
    // The decoder counts the padding's bytes too.
    size_t len = static_cast<size_t>(n);
    for (size_t i = b64.size(); i > 0 && b64[i - 1] == '='; --i)
        --len;
    const std::string_view text(reinterpret_cast<const char *>(out.data()), len);
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return false;
    *user = text.substr(0, colon);
    *password = text.substr(colon + 1);
    std::fill(out.begin(), out.end(), 0);
    return true;
}

sl_http_response_t sl_http_refuse(const sl_http_request_t &req, std::string_view server, bool ask)
{
    if (!ask)
        return answer(req, http::status::forbidden, "text/plain",
                      "this page needs a login, which is taken over HTTPS only\n", server);
    sl_http_response_t res =
        answer(req, http::status::unauthorized, "text/plain", "this page needs a login\n", server);
    res.set(http::field::www_authenticate, "Basic realm=\"tarvik-seedlink\", charset=\"UTF-8\"");
    return res;
}

sl_http_response_t sl_http_forbidden(const sl_http_request_t &req, std::string_view server,
                                     std::string_view user)
{
    return answer(req, http::status::forbidden, "text/plain",
                  "user " + std::string(user) + " may not see this page\n", server);
}

std::string_view sl_http_path(std::string_view target)
{
    return target.substr(0, target.find('?'));
}

std::string_view sl_ws_protocol_pick(std::string_view header)
{
    for (const std::string_view ours : SL_WS_PROTOCOLS) {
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
            if (item == ours)
                return ours;
            i = j + 1;
        }
    }
    return {};
}

sl_http_response_t sl_http_answer(const sl_http_request_t &req, std::string_view server)
{
    const std::string_view path = sl_http_path(req.target());
    if (req.method() != http::verb::get && req.method() != http::verb::head)
        return answer(req, http::status::method_not_allowed, "text/plain", "method not allowed\n",
                      server);
    if (auto page = sl_status_answer(path)) {
        sl_http_response_t res =
            answer(req, http::status::ok, page->type, std::move(page->body), server);
        res.set(http::field::cache_control, "no-store");
        res.set("X-Content-Type-Options", "nosniff");
        return res;
    }
    if (const auto f = sl_web_find(path)) {
        sl_http_response_t res =
            answer(req, http::status::ok, f->type, std::string(f->body), server);
        // The page loads nothing but its own files and talks only to the
        // server it came from.
        res.set("Content-Security-Policy",
                "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
                "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
        res.set("X-Content-Type-Options", "nosniff");
        res.set("Referrer-Policy", "no-referrer");
        res.set(http::field::cache_control, "no-cache");
        return res;
    }
    if (path == "/" && sl_web_on_get() && !sl_web_built())
        return answer(req, http::status::not_found, "text/plain",
                      "the live view was not built into this tarvik-seedlink\n", server);
    if (path == SL_WS_PATH)
        return answer(req, http::status::upgrade_required, "text/plain",
                      "SeedLink over WebSocket: subprotocol SeedLink3.1\n", server);
    return answer(req, http::status::not_found, "text/plain", "not found\n", server);
}
