#include "sl_frame.h"

#include <algorithm>

std::string sl_frame4_head(char format, char subformat, uint32_t len, uint64_t seq,
                           std::string_view station_id)
{
    const size_t n = std::min<size_t>(station_id.size(), 255);
    std::string h(SL_FRAME4_FIXED + n, '\0');
    h[0] = 'S';
    h[1] = 'E';
    h[2] = format;
    h[3] = subformat;
    for (int i = 0; i < 4; ++i)
        h[static_cast<size_t>(4 + i)] = static_cast<char>((len >> (8 * i)) & 0xFF);
    for (int i = 0; i < 8; ++i)
        h[static_cast<size_t>(8 + i)] = static_cast<char>((seq >> (8 * i)) & 0xFF);
    h[16] = static_cast<char>(n);
    h.replace(SL_FRAME4_FIXED, n, station_id.substr(0, n));
    return h;
}
