// libFuzzer target: arbitrary client bytes through the line splitter, the
// command parser and the protocol state of one connection, batch mode and
// every INFO level included, over plain TCP or TLS, its logins answered
// right and wrong by turns.

#include "sl_cmd.h"
#include "sl_session.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const sl_station_t st{"XX", "TARV", "fuzz", "tarvik", "0"};
    sl_session_t sess(st);
    // The first byte chooses the transport and what the anonymous may do.
    const bool secure = size > 0 && (data[0] & 1) != 0;
    sess.secure_set(secure);
    sl_access_t anon;
    anon.data = size > 0 && (data[0] & 2) != 0;
    sess.access_set(anon);
    sl_access_t user;
    user.user = "fuzz";
    user.all_streams = false;
    user.patterns = {"XX_TARV:00_B_H_1"};
    unsigned logins = 0;
    bool batch = false; // a BATCH command was parsed
    sl_lines_t lines;
    (void)lines.feed(
        std::span<const uint8_t>(data, size), [&](sl_lines_t::kind_t kind, std::string_view line) {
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
                // Every INFO level is answered, a known one or the error document.
                if (p.ok && p.cmd.verb == sl_verb_t::info &&
                    static_cast<int>(p.cmd.info) > static_cast<int>(sl_info_t::unknown))
                    std::abort();
                if (p.ok && p.cmd.verb == sl_verb_t::batch)
                    batch = true;
            }
            const bool before = !sess.streaming();
            auto a = kind == sl_lines_t::kind_t::too_long ? sess.too_long() : sess.command(line);
            if (a.what == sl_session_t::do_t::auth) {
                if (!secure)
                    std::abort(); // no password is taken over plain TCP
                a = sess.auth_done(++logins % 2 == 0 ? &user : nullptr);
                if (logins % 2 == 0 && sess.permitted("00", "BH2"))
                    std::abort(); // a login narrows the streams to its own
            }
            // In batch mode station and stream commands get no reply.
            if (batch && before && kind == sl_lines_t::kind_t::line &&
                a.what == sl_session_t::do_t::reply) {
                const sl_parse_t q = sl_cmd_parse(line);
                if (q.ok && (q.cmd.verb == sl_verb_t::station || q.cmd.verb == sl_verb_t::select ||
                             q.cmd.verb == sl_verb_t::data || q.cmd.verb == sl_verb_t::fetch ||
                             q.cmd.verb == sl_verb_t::time))
                    std::abort();
            }
            return a.what != sl_session_t::do_t::close;
        });
    return 0;
}
