#pragma once
// SEED conventions for the recorder's data: the band code of a sample rate,
// the default channel codes, whether a freq gives an even time base, where
// the samples of a second lie, and the time quality a record carries.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Band code of the SEED channel naming for a rate of freq samples a second,
// for a broadband sensor: 'L' at 1, 'M' from 2 to 9, 'B' from 10 to 79,
// 'H' from 80 to 249.
[[nodiscard]] char seed_band_code(unsigned freq);

// True when s is a stream code (network, station, location, channel) of min
// to max ASCII letters or digits.
[[nodiscard]] bool seed_code_ok(std::string_view s, size_t min, size_t max);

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

// Microseconds from one sample of a second to the next (freq 1..50): each
// sample is the mean of a block of 50 / freq raw samples taken 20 ms apart,
// the blocks laid end to end from the start of the second. For an even freq
// this is 1 s / freq; sample j of a record lies j steps after its time.
[[nodiscard]] constexpr int64_t seed_step_us(unsigned freq)
{
    return int64_t{20000} * (50 / freq);
}

// The rate the samples of one second are spaced at, 1 s / seed_step_us:
// freq itself when even, faster when not (freq 20: 25 samples a second for
// 0.8 s, then a hole).
[[nodiscard]] constexpr double seed_rate_get(unsigned freq)
{
    return 50.0 / (50 / freq);
}

// The default channel codes of records of this freq as converted: those of
// seed_channels_default at the rate the samples are spaced at (for an even
// freq, freq itself).
[[nodiscard]] std::array<std::string, 6> seed_channels_record(unsigned freq);

// What a person is told about an uneven freq, one sentence without a final
// full stop: "freq 20 does not divide 50: ...".
[[nodiscard]] std::string seed_uneven_text(unsigned freq);

// The recorder's test of a valid board time: the low three bits of the
// status flags all set and the milliseconds below 1000.
[[nodiscard]] constexpr bool seed_time_valid(unsigned flags, uint32_t msec)
{
    return (flags & 7u) == 7u && msec < 1000;
}

// Bit 5 of the I/O and clock flags of a miniSEED record: the clock was
// locked. Set for records whose board time is valid.
constexpr uint8_t SEED_IO_CLOCK_LOCKED = 0x20;

// Bit 7 of the data quality flags of a miniSEED record: the time tag is
// questionable. Set for records whose board time is not valid.
constexpr uint8_t SEED_DQ_TIME_QUESTIONABLE = 0x80;

// The data quality code of a miniSEED record: 'D' (data of undetermined
// quality) when its board time is valid, 'Q' (questionable) when not.
[[nodiscard]] constexpr char seed_quality_get(bool time_valid)
{
    return time_valid ? 'D' : 'Q';
}
