#pragma once
// SeedLink 4's packet header: "SE", the payload's format and subformat
// codes, its length (32 bits) and the sequence number (64 bits), both
// little-endian, and the station ID with its length in one byte; the
// payload follows. (SeedLink 3.1's header, "SL" and six hex digits, goes
// with each packet in the server's memory.)

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

constexpr size_t SL_FRAME4_FIXED = 17; // bytes before the station ID

// The header of a payload of len bytes.
[[nodiscard]] std::string sl_frame4_head(char format, char subformat, uint32_t len, uint64_t seq,
                                         std::string_view station_id);
