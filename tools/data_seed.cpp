#include "data_seed.h"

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

std::array<std::string, 6> seed_channels_default(unsigned freq)
{
    static constexpr char ORIENT[6] = {'1', '2', '3', 'U', 'V', 'W'};
    std::array<std::string, 6> codes;
    for (unsigned i = 0; i < codes.size(); ++i)
        codes[i] = {seed_band_code(freq), 'H', ORIENT[i]};
    return codes;
}
