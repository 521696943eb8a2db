#include "frame.h"

namespace
{

void put8(sim_frame_t &out, std::size_t off, std::uint8_t v)
{
    out[off] = v;
}

void put16(sim_frame_t &out, std::size_t off, std::uint16_t v)
{
    out[off] = static_cast<std::uint8_t>(v & 0xFF);
    out[off + 1] = static_cast<std::uint8_t>(v >> 8);
}

void put24(sim_frame_t &out, std::size_t off, std::uint32_t v)
{
    out[off] = static_cast<std::uint8_t>(v & 0xFF);
    out[off + 1] = static_cast<std::uint8_t>((v >> 8) & 0xFF);
    out[off + 2] = static_cast<std::uint8_t>((v >> 16) & 0xFF);
}

void put32(sim_frame_t &out, std::size_t off, std::uint32_t v)
{
    for (std::size_t i = 0; i < 4; ++i)
        out[off + i] = static_cast<std::uint8_t>((v >> (8 * i)) & 0xFF);
}

} // namespace

void sim_frame_encode(const sim_frame_fields &f, sim_frame_t &out)
{
    out.fill(0);
    put8(out, SIM_OFF_MARK, f.mark);
    for (std::size_t i = 0; i < f.hdr.size(); ++i)
        put8(out, SIM_OFF_HDR + i, f.hdr[i]);
    put32(out, SIM_OFF_TIME0, f.time0);
    put32(out, SIM_OFF_MSEC, f.msec);
    put32(out, SIM_OFF_TIME2, f.time2);
    put16(out, SIM_OFF_YEAR, static_cast<std::uint16_t>(f.year));
    put8(out, SIM_OFF_MONTH, f.month);
    put8(out, SIM_OFF_DAY, f.day);
    put8(out, SIM_OFF_HOUR, f.hour);
    put8(out, SIM_OFF_MINUTE, f.minute);
    put8(out, SIM_OFF_SECOND, f.second);
    put8(out, SIM_OFF_FLAGS, f.flags);
    for (int c = 0; c < SIM_CHNUM; ++c)
        put32(out, SIM_OFF_SEC + 4 * static_cast<std::size_t>(c),
              static_cast<std::uint32_t>(f.sec[static_cast<std::size_t>(c)]));
    for (int c = 0; c < SIM_CHNUM; ++c)
        for (int s = 0; s < SIM_SAMPLES; ++s)
            put24(out, sim_sample_offset(c, s),
                  static_cast<std::uint32_t>(
                      f.data[static_cast<std::size_t>(c)][static_cast<std::size_t>(s)]));
    put16(out, SIM_OFF_CHECK, sim_frame_check(out));
}

std::uint16_t sim_frame_check(std::span<const std::uint8_t, SIM_FRAME_LEN> frame)
{
    unsigned a = 0;
    unsigned b = 0;
    for (std::size_t i = 1; i < SIM_OFF_CHECK; ++i) {
        a = (a + frame[i]) & 0xFFu;
        b = (b + a) & 0xFFu;
    }
    return static_cast<std::uint16_t>((b << 8) | a);
}
