#pragma once
// The live view's files as the build made them: from the bundled page, or
// none where the build had no Node.

#include "sl_web.h"

#include <span>

[[nodiscard]] std::span<const sl_web_file_t> sl_web_assets();
