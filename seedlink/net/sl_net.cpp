#include "sl_net.h"

#include <arpa/inet.h>
#include <charconv>
#include <cstring>

std::optional<sl_cidr_t> sl_cidr_parse(std::string_view text)
{
    const size_t slash = text.find('/');
    const std::string host(text.substr(0, slash));
    sl_cidr_t c;
    unsigned max_bits = 128;
    in_addr v4{};
    in6_addr v6{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        c.addr[10] = 0xff;
        c.addr[11] = 0xff;
        std::memcpy(&c.addr[12], &v4, 4);
        max_bits = 32;
    } else if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        std::memcpy(c.addr.data(), &v6, 16);
    } else {
        return std::nullopt;
    }
    unsigned bits = max_bits;
    if (slash != std::string_view::npos) {
        const std::string_view b = text.substr(slash + 1);
        const auto r = std::from_chars(b.data(), b.data() + b.size(), bits);
        if (b.empty() || r.ec != std::errc{} || r.ptr != b.data() + b.size() || bits > max_bits)
            return std::nullopt;
    }
    c.bits = bits + (max_bits == 32 ? 96 : 0);
    return c;
}

bool sl_allowed(const std::vector<sl_cidr_t> &allow, const std::array<uint8_t, 16> &addr)
{
    if (allow.empty())
        return true;
    for (const sl_cidr_t &c : allow) {
        bool in = true;
        for (unsigned i = 0; i < c.bits && in; ++i) {
            const unsigned byte = i / 8, bit = 7 - i % 8;
            in = ((addr[byte] >> bit) & 1) == ((c.addr[byte] >> bit) & 1);
        }
        if (in)
            return true;
    }
    return false;
}

bool sl_listen_parse(std::string_view text, std::string *host, uint16_t *port)
{
    std::string_view h, p;
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return false;
        h = text.substr(1, close - 1);
        p = text.substr(close + 2);
    } else {
        const size_t colon = text.rfind(':');
        if (colon == std::string_view::npos || text.find(':') != colon)
            return false;
        h = text.substr(0, colon);
        p = text.substr(colon + 1);
    }
    unsigned v = 0;
    const auto r = std::from_chars(p.data(), p.data() + p.size(), v);
    if (p.empty() || r.ec != std::errc{} || r.ptr != p.data() + p.size() || v > 65535)
        return false;
    const std::string hs(h);
    in6_addr a6{};
    in_addr a4{};
    if (::inet_pton(AF_INET6, hs.c_str(), &a6) != 1 && ::inet_pton(AF_INET, hs.c_str(), &a4) != 1)
        return false;
    *host = hs;
    *port = static_cast<uint16_t>(v);
    return true;
}
