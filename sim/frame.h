// The board's AD frame as the simulated board writes it: 965 bytes, fields
// little-endian at unaligned offsets, a check value over bytes 1..962.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

inline constexpr std::size_t SIM_FRAME_LEN = 965;
inline constexpr int SIM_CHNUM = 6;                      // channels
inline constexpr int SIM_SAMPLES = 50;                   // raw samples per channel and frame
inline constexpr std::uint8_t SIM_FRAME_MARK = 0x24;     // '$'
inline constexpr std::int32_t SIM_SAMPLE_MIN = -8388608; // 24-bit two's complement
inline constexpr std::int32_t SIM_SAMPLE_MAX = 8388607;

using sim_frame_t = std::array<std::uint8_t, SIM_FRAME_LEN>;

// Byte offsets within a frame.
inline constexpr std::size_t SIM_OFF_MARK = 0;
inline constexpr std::size_t SIM_OFF_HDR = 1;    // 18 header bytes
inline constexpr std::size_t SIM_OFF_TIME0 = 19; // 32-bit word
inline constexpr std::size_t SIM_OFF_MSEC = 23;  // unsigned 32-bit
inline constexpr std::size_t SIM_OFF_TIME2 = 27; // 32-bit word
inline constexpr std::size_t SIM_OFF_YEAR = 31;  // signed 16-bit
inline constexpr std::size_t SIM_OFF_MONTH = 33;
inline constexpr std::size_t SIM_OFF_DAY = 34;
inline constexpr std::size_t SIM_OFF_HOUR = 35;
inline constexpr std::size_t SIM_OFF_MINUTE = 36;
inline constexpr std::size_t SIM_OFF_SECOND = 37;
inline constexpr std::size_t SIM_OFF_FLAGS = 38;
inline constexpr std::size_t SIM_OFF_SEC = 39;    // 6 x signed 32-bit
inline constexpr std::size_t SIM_OFF_DATA = 63;   // 300 x signed 24-bit, channel by channel
inline constexpr std::size_t SIM_OFF_CHECK = 963; // unsigned 16-bit

// Everything a frame carries, in host form.
struct sim_frame_fields {
    std::uint8_t mark = SIM_FRAME_MARK;
    std::array<std::uint8_t, 18> hdr{};
    std::uint32_t time0 = 0;
    std::uint32_t msec = 0;
    std::uint32_t time2 = 0;
    std::int16_t year = 0;
    std::uint8_t month = 0;
    std::uint8_t day = 0;
    std::uint8_t hour = 0;
    std::uint8_t minute = 0;
    std::uint8_t second = 0;
    std::uint8_t flags = 0;
    std::array<std::int32_t, SIM_CHNUM> sec{};
    // Samples are stored as their low 24 bits.
    std::array<std::array<std::int32_t, SIM_SAMPLES>, SIM_CHNUM> data{};
};

// Writes every field and then the check value at bytes 963..964.
void sim_frame_encode(const sim_frame_fields &f, sim_frame_t &out);

// The check computation over bytes 1..962: a running byte sum in the low
// byte, the running sum of those sums in the high byte, both modulo 256.
std::uint16_t sim_frame_check(std::span<const std::uint8_t, SIM_FRAME_LEN> frame);

// Offset of sample s of channel c.
constexpr std::size_t sim_sample_offset(int c, int s)
{
    return SIM_OFF_DATA + 3 * static_cast<std::size_t>(SIM_SAMPLES * c + s);
}
