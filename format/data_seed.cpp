/*
 * Names channels by sample rate, checks the form of stream codes and puts an uneven freq into
 * words.
 */
#include "data_seed.h"

#include <cstdio>

char seed_band_code(unsigned freq)
{
    if (freq <= 1)
        return 'L';
    if (freq < 10)
        return 'M';
    if (freq < 80)
        return 'B';
    return 'H';
}

bool seed_code_ok(std::string_view s, size_t min, size_t max)
{
    if (s.size() < min || s.size() > max)
        return false;
    // Explicit ranges keep the test to ASCII in any locale.
    for (char c : s)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')))
            return false;
    return true;
}

std::array<std::string, 6> seed_channels_default(unsigned freq)
{
    static constexpr char ORIENT[6] = {'1', '2', '3', 'U', 'V', 'W'};
    std::array<std::string, 6> codes;
    for (unsigned i = 0; i < codes.size(); ++i)
        codes[i] = {seed_band_code(freq), 'H', ORIENT[i]};
    return codes;
}

std::array<std::string, 6> seed_channels_record(unsigned freq)
{
    // Freq 0 must leave here, as the next line divides by it; above 50 the inner quotient would be
    // 0.
    if (freq < 1 || freq > 50 || seed_freq_even(freq))
        return seed_channels_default(freq);
    // Freq 9 averages 50 / 9 = 5 raw samples, so its samples lie 50 / 5 = 10 to the second and the
    // band is B, not M.
    return seed_channels_default(50 / (50 / freq));
}

std::string seed_uneven_text(unsigned freq)
{
    if (freq < 1 || freq > 50 || seed_freq_even(freq))
        return {};
    const unsigned n = 50 / freq;
    const unsigned used = n * freq; // raw samples of a second in use, 20 ms each
    char buf[256];
    // At freq 20, n is 2 and used is 40: 0.80 s covered, 0.20 s of hole. Doubling turns 20 ms
    // samples into hundredths.
    std::snprintf(buf, sizeof buf,
                  "freq %u does not divide 50: each second's %u samples (means of %u raw samples) "
                  "cover %u.%02u s and a hole of %u.%02u s follows, so they are not evenly spaced",
                  freq, freq, n, used / 50, used % 50 * 2, (50 - used) / 50, (50 - used) % 50 * 2);
    return buf;
}
