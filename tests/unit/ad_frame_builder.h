// Test frames built byte by byte from the board's frame layout, with no help
// from the decoder: a layout mistake on either side shows as a failure.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "ad_record.h"

namespace test
{

using frame_t = std::array<std::uint8_t, AD_FRAME_LEN>;

struct Frame {
    frame_t b{};

    Frame()
    {
        b[0] = 0x24;
    } // start mark '$'

    Frame &u8(std::size_t off, std::uint8_t v)
    {
        b[off] = v;
        return *this;
    }
    Frame &le16(std::size_t off, std::uint16_t v)
    {
        b[off] = static_cast<std::uint8_t>(v);
        b[off + 1] = static_cast<std::uint8_t>(v >> 8);
        return *this;
    }
    Frame &le32(std::size_t off, std::uint32_t v)
    {
        for (std::size_t i = 0; i < 4; ++i)
            b[off + i] = static_cast<std::uint8_t>(v >> (8 * i));
        return *this;
    }
    Frame &year(std::uint16_t y)
    {
        return le16(31, y);
    }
    Frame &second(std::uint8_t s)
    {
        return u8(37, s);
    }
    // 24-bit two's complement sample s of channel c.
    Frame &sample(std::size_t c, std::size_t s, std::int32_t v)
    {
        const auto u = static_cast<std::uint32_t>(v);
        const std::size_t off = 63 + 3 * (50 * c + s);
        b[off] = static_cast<std::uint8_t>(u);
        b[off + 1] = static_cast<std::uint8_t>(u >> 8);
        b[off + 2] = static_cast<std::uint8_t>(u >> 16);
        return *this;
    }
};

} // namespace test
