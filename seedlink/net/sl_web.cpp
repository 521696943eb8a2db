#include "sl_web.h"

#include "sl_web_assets.h"

namespace
{

bool web_on = true; // set by main before the event loop runs, read by it afterwards

} // namespace

bool sl_web_built()
{
    return !sl_web_assets().empty();
}

void sl_web_on_set(bool on)
{
    web_on = on;
}

bool sl_web_on_get()
{
    return web_on;
}

std::optional<sl_web_file_t> sl_web_find(std::string_view path)
{
    if (!web_on)
        return std::nullopt;
    // Exact paths only: nothing of the request is ever a file name.
    for (const sl_web_file_t &f : sl_web_assets())
        if (f.path == path)
            return f;
    return std::nullopt;
}
