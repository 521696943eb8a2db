// The live view was not built (no Node at build time): no files.
#include "sl_web_assets.h"

std::span<const sl_web_file_t> sl_web_assets()
{
    return {};
}
