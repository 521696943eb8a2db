// libFuzzer target: arbitrary client bytes through the line splitter, the
// command parser and the protocol state of one connection.

#include "sl_cmd.h"
#include "sl_session.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const sl_station_t st{"XX", "TARV", "fuzz", "tarvik", "0"};
    sl_session_t sess(st);
    sl_lines_t lines;
    (void)lines.feed(std::span<const uint8_t>(data, size), [&](sl_lines_t::kind_t kind,
                                                               std::string_view line) {
        if (kind == sl_lines_t::kind_t::line) {
            if (line.size() > SL_LINE_MAX)
                std::abort(); // the splitter lets no longer line through
            const sl_parse_t p = sl_cmd_parse(line);
            if (!p.ok && p.why == nullptr)
                std::abort(); // a refusal always says why
            if (p.ok && p.cmd.seq && *p.cmd.seq > 0xFFFFFF)
                std::abort();
            if (p.ok && p.cmd.begin && p.cmd.end && *p.cmd.end < *p.cmd.begin)
                std::abort();
        }
        const auto a = kind == sl_lines_t::kind_t::too_long ? sess.too_long() : sess.command(line);
        return a.what != sl_session_t::do_t::close;
    });
    return 0;
}
