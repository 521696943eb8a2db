#pragma once
// The streams of the station, numbered as records and the archive index
// number them: the six data channels of the high files, then the two state
// of health streams, LCQ (the clock's quality) and LOG (text).

#include "high_read.h"

inline constexpr unsigned SL_CHAN_LCQ = HIGH_CHNUM;     // clock quality, one sample a second
inline constexpr unsigned SL_CHAN_LOG = HIGH_CHNUM + 1; // text records, no samples
inline constexpr unsigned SL_STREAMS = HIGH_CHNUM + 2;

// The SEED record type of a stream for the selectors: 'L' for text, else 'D'.
[[nodiscard]] constexpr char sl_stream_type(unsigned chan)
{
    return chan == SL_CHAN_LOG ? 'L' : 'D';
}
