// Any 965 bytes through decode, the check computation and decimation, with a
// rate taken from the input: nothing may crash or misbehave, and the results
// keep their invariants.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ad_record.h"
#include "conf.h"
#include "thread_rcv.h"

namespace
{

void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // The frame sits at an odd address inside a larger buffer, as in the
    // receive buffer; the bytes after it may be anything.
    std::array<std::uint8_t, 1 + AD_FRAME_LEN + 4> buf{};
    const std::size_t n = size < AD_FRAME_LEN ? size : AD_FRAME_LEN;
    std::memcpy(buf.data() + 1, data, n);
    const std::uint8_t *frame = buf.data() + 1;

    std::int32_t freq = 50;
    if (size >= AD_FRAME_LEN + 4) {
        std::uint32_t u = 0;
        std::memcpy(&u, data + AD_FRAME_LEN, 4);
        freq = static_cast<std::int32_t>(u);
    } else if (size > AD_FRAME_LEN) {
        freq = data[AD_FRAME_LEN] % 64; // mostly in range, sometimes not
    }

    ad_data_t rec;
    std::memset(&rec, 0xA5, sizeof rec);
    const ad_data_t before = rec;
    const int ret = decode(frame, &rec);
    if (frame[0] != 0x24) {
        check(ret == -1);
        check(std::memcmp(&rec, &before, sizeof rec) == 0);
        return 0;
    }
    check(ret == (rec.year == 0 ? -1 : 0));
    check(rec.year >= -32768 && rec.year <= 32767);
    check(rec.sum <= 0xFFFF);
    for (const auto &row : rec.data)
        for (const std::int32_t v : row)
            check(v >= -8388608 && v <= 8388607);
    check(rec.freq == before.freq);

    const int sum = sum_calc(frame);
    check(sum >= 0 && sum <= 0xFFFF);

    std::memset(rec.high_data, 0, sizeof rec.high_data);
    rec.freq = freq;
    conf_freq_set(freq);
    do_avg(&rec);
    const bool in_range = freq >= 1 && freq <= AD_SAMPLE;
    for (int c = 0; c < AD_CHNUM; ++c) {
        for (int j = 0; j < AD_SAMPLE; ++j) {
            const std::int32_t v = rec.high_data[c][j];
            if (!in_range || j >= freq)
                check(v == 0);
            else
                check(v >= -8388608 && v <= 8388607);
            if (freq == AD_SAMPLE)
                check(v == rec.data[c][j]);
        }
    }
    return 0;
}
