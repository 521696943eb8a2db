#include "sts.h"

#include <array>
#include <cstddef>

namespace
{

// The recorder status; 0 until sts_init. Used by the main thread only
// (sts_init runs before the other threads exist), so it takes no lock.
int sts = 0;

constexpr const char *STS_UNKNOWN = "UNKNOWN      ";

// Labels by status value, each padded to 13 characters.
constexpr std::array<const char *, 7> STS_LABELS{
    STS_UNKNOWN,     // 0
    "WAIT TIME FIX", // 1 STS_WAIT_TIME_FIX
    STS_UNKNOWN,     // 2
    "REC INIT     ", // 3 STS_REC_INIT
    "RECORDING    ", // 4 STS_RECORDING
    "RECORD OFF   ", // 5 STS_RECORD_OFF
    "WRITE ERROR  ", // 6 STS_WRITE_ERROR
};

} // namespace

void sts_init()
{
    sts = STS_WAIT_TIME_FIX;
}

int sts_get()
{
    return sts;
}

void sts_set(int status)
{
    sts = status;
}

const char *sts_get_str()
{
    if (sts < 0 || sts >= static_cast<int>(STS_LABELS.size()))
        return STS_UNKNOWN;
    return STS_LABELS[static_cast<std::size_t>(sts)];
}
