#pragma once
// Who may connect: address ranges in CIDR notation, IPv4 and IPv6, and the
// parsing of a listening address.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sl_cidr_t {
    std::array<uint8_t, 16> addr{}; // IPv4 as IPv4-mapped IPv6
    unsigned bits = 0;              // prefix length over the 128 bits
};

// "192.0.2.0/24", "2001:db8::/32", or a single address; nullopt when malformed.
[[nodiscard]] std::optional<sl_cidr_t> sl_cidr_parse(std::string_view text);

// Whether an address (16 bytes, IPv4 mapped) lies in one of the ranges; an
// empty list allows every address.
[[nodiscard]] bool sl_allowed(const std::vector<sl_cidr_t> &allow,
                              const std::array<uint8_t, 16> &addr);

// "[::]:18000", "0.0.0.0:18000", "127.0.0.1:18000", "[::1]:18000" into the
// address text and the port; false when malformed.
[[nodiscard]] bool sl_listen_parse(std::string_view text, std::string *host, uint16_t *port);
