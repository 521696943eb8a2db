#pragma once
// SEED conventions for the recorder's data: the band code of a sample rate,
// the default channel codes, whether a freq gives an even time base, and
// whether a record's board time is valid.

#include <array>
#include <cstdint>
#include <string>

// Band code of the SEED channel naming for a rate of freq samples a second,
// for a broadband sensor: 'L' at 1, 'M' from 2 to 9, 'B' from 10 to 79,
// 'H' from 80 to 249.
[[nodiscard]] char seed_band_code(unsigned freq);

// The six default channel codes at this freq: band code, instrument 'H'
// (high-gain seismometer), then the orientations 1, 2, 3 for channels 1 to
// 3 and U, V, W for channels 4 to 6 (at 50 Hz: BH1 BH2 BH3 BHU BHV BHW).
[[nodiscard]] std::array<std::string, 6> seed_channels_default(unsigned freq);

// True when freq samples of 50 / freq raw samples each cover the whole
// second: freq divides 50. Otherwise every second ends in a hole of
// (50 - n * freq) raw samples and the samples are not evenly spaced.
[[nodiscard]] constexpr bool seed_freq_even(unsigned freq)
{
    return freq >= 1 && freq <= 50 && 50 % freq == 0;
}

// The recorder's test of a valid board time: the low three bits of the
// status flags all set and the milliseconds below 1000.
[[nodiscard]] constexpr bool seed_time_valid(unsigned flags, uint32_t msec)
{
    return (flags & 7u) == 7u && msec < 1000;
}
