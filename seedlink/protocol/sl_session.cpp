#include "sl_session.h"

#include "sl_text.h"

#include <vector>

namespace
{

// Negative selectors drop what they match; of the positive ones, if any,
// one must match.
template <typename S, typename M> bool pass_selectors(const std::vector<S> &selectors, M matches)
{
    bool any_positive = false, pass = false;
    for (const S &s : selectors) {
        const bool m = matches(s);
        if (s.negate) {
            if (m)
                return false;
        } else {
            any_positive = true;
            pass = pass || m;
        }
    }
    return !any_positive || pass;
}

// Adds a SELECT line's selector, as the client wrote it, to the text INFO
// CONNECTIONS shows.
void selector_text_add(std::string *text, std::string_view line)
{
    std::string w(line.substr(line.find_first_of(" \t")));
    const size_t a = w.find_first_not_of(" \t");
    if (!text->empty())
        text->push_back(' ');
    text->append(w, a);
}

} // namespace

sl_session_t::answer_t sl_session_t::refuse()
{
    ++errors_;
    if (errors_ >= SL_ERRORS_MAX)
        return {do_t::close, std::string(SL_ERROR)};
    return {do_t::reply, std::string(SL_ERROR)};
}

sl_session_t::answer_t sl_session_t::refuse4(std::string_view code, std::string_view why)
{
    ++errors_;
    answer_t a{errors_ >= SL_ERRORS_MAX ? do_t::close : do_t::reply, sl_text_error4(code, why)};
    return a;
}

bool sl_access_permits(const sl_access_t &a, std::string_view station_id, std::string_view location,
                       std::string_view channel)
{
    if (!a.data)
        return false;
    if (a.all_streams)
        return true;
    const std::string id = sl_stream_id(location, channel);
    for (const std::string &p : a.patterns) {
        const size_t colon = p.find(':');
        const std::string_view pv = p;
        if (sl_name_match(pv.substr(0, colon), station_id) &&
            (colon == std::string::npos || sl_name_match(pv.substr(colon + 1), id)))
            return true;
    }
    return false;
}

bool sl_access_station(const sl_access_t &a, std::string_view station_id)
{
    if (!a.data)
        return false;
    if (a.all_streams)
        return true;
    for (const std::string &p : a.patterns)
        if (sl_name_match(std::string_view(p).substr(0, p.find(':')), station_id))
            return true;
    return false;
}

bool sl_session_t::permitted(std::string_view location, std::string_view channel) const
{
    return sl_access_permits(access_, st_.network + "_" + st_.station, location, channel);
}

sl_session_t::answer_t sl_session_t::auth_done(const sl_access_t *a)
{
    if (a == nullptr)
        return refuse4("UNAUTHORIZED", "wrong user name or password");
    access_ = *a;
    return {do_t::reply, std::string(SL_OK)};
}

sl_session_t::answer_t sl_session_t::too_long()
{
    if (streaming_)
        return {do_t::ignore, {}};
    if (proto_ == sl_proto_t::v4)
        return refuse4("ARGUMENTS", "command line too long");
    return refuse();
}

bool sl_session_t::selected(std::string_view location, std::string_view channel, char type) const
{
    if (!permitted(location, channel))
        return false;
    if (req_.v4)
        return pass_selectors(req_.select4, [&](const sl_select4_t &s) {
            return sl_select4_match(s, location, channel, type);
        });
    return pass_selectors(req_.selectors, [&](const sl_selector_t &s) {
        return sl_selector_match(s, location, channel, type);
    });
}

sl_session_t::answer_t sl_session_t::command(std::string_view line)
{
    const bool before = !streaming_;
    answer_t a = command_one(line);
    if (!before || !batch_ || a.what != do_t::reply)
        return a;
    // In batch mode the station and stream commands are taken silently.
    const sl_parse_t p = sl_cmd_parse(line);
    const sl_verb_t v = p.ok ? p.cmd.verb : sl_verb_t::hello;
    if (v == sl_verb_t::station || v == sl_verb_t::select || v == sl_verb_t::data ||
        v == sl_verb_t::fetch || v == sl_verb_t::time)
        return {do_t::ignore, {}};
    return a;
}

std::optional<sl_session_t::answer_t> sl_session_t::common(const sl_cmd_t &c)
{
    switch (c.verb) {
    case sl_verb_t::hello:
        return answer_t{do_t::reply, sl_text_hello(st_.version, st_.organization)};
    case sl_verb_t::useragent:
        agent_ = c.text;
        return answer_t{do_t::reply, std::string(SL_OK)};
    case sl_verb_t::getcapabilities:
        return answer_t{do_t::reply, sl_text_capabilities() + "\r\n"};
    case sl_verb_t::bye:
        return answer_t{do_t::close, {}};
    default:
        return std::nullopt;
    }
}

sl_session_t::answer_t sl_session_t::command_one(std::string_view line)
{
    if (proto_ == sl_proto_t::v4)
        return command4(sl_cmd4_parse(line), line);
    sl_parse_t p = sl_cmd_parse(line);
    if (streaming_) {
        // While data flows only INFO and BYE are taken; anything else is
        // dropped, since a reply would land in the middle of the packets.
        if (p.ok && p.cmd.verb == sl_verb_t::info)
            return {do_t::info, {}, p.cmd.info};
        if (p.ok && p.cmd.verb == sl_verb_t::bye)
            return {do_t::close, {}};
        return {do_t::ignore, {}};
    }
    if (++commands_ > SL_COMMANDS_MAX)
        return {do_t::close, std::string(SL_ERROR)};
    if (!p.ok) {
        // The commands of SeedLink 4 that a 3.1 session takes too: the
        // choice of the version, and what a client tells of itself.
        const sl_parse_t q = sl_cmd4_parse(line);
        if (q.ok && q.cmd.verb == sl_verb_t::slproto) {
            const std::string &v = q.cmd.text;
            if (asked_)
                return refuse4("UNEXPECTED", "SLPROTO comes before any command but HELLO");
            if (v == "4.0" || v == "4") {
                proto_ = sl_proto_t::v4;
                req_ = sl_request_t{};
                req_.v4 = true;
                return {do_t::reply, std::string(SL_OK)};
            }
            if (v == "3.1" || v == "3.0" || v == "3")
                return {do_t::reply, std::string(SL_OK)};
            return refuse4("ARGUMENTS", "protocol versions offered: 4.0 and 3.1");
        }
        if (q.ok &&
            (q.cmd.verb == sl_verb_t::useragent || q.cmd.verb == sl_verb_t::getcapabilities))
            p = q;
        else
            return refuse();
    }
    const sl_cmd_t &c = p.cmd;
    if (c.verb != sl_verb_t::hello)
        asked_ = true;
    if (auto a = common(c))
        return *a;
    const bool data_verb = c.verb == sl_verb_t::station || c.verb == sl_verb_t::select ||
                           c.verb == sl_verb_t::data || c.verb == sl_verb_t::fetch ||
                           c.verb == sl_verb_t::time || c.verb == sl_verb_t::end;
    // SeedLink 3.1 has no login: with no anonymous access, nothing.
    if (data_verb && !sl_access_station(access_, st_.network + "_" + st_.station))
        return refuse();
    switch (c.verb) {
    case sl_verb_t::cat:
        return {do_t::reply, sl_text_cat(st_.network, st_.station, st_.description) + "\r\n"};
    case sl_verb_t::info:
        return {do_t::info, {}, c.info};
    case sl_verb_t::station:
        multi_ = true;
        ours_ = sl_name_match(c.station, st_.station) &&
                (c.network.empty() || sl_name_match(c.network, st_.network));
        if (!ours_)
            return refuse();
        if (!accepted_) {
            accepted_ = true;
            req_ = sl_request_t{};
            sel_text_.clear();
        }
        return {do_t::reply, std::string(SL_OK)};
    case sl_verb_t::select:
        if (multi_ && !ours_)
            return refuse();
        if (!c.selector) {
            req_.selectors.clear();
            sel_text_.clear();
        } else {
            if (req_.selectors.size() >= SL_SELECTORS_MAX)
                return refuse();
            req_.selectors.push_back(*c.selector);
            selector_text_add(&sel_text_, line);
        }
        return {do_t::reply, std::string(SL_OK)};
    case sl_verb_t::data:
    case sl_verb_t::fetch:
    case sl_verb_t::time: {
        if (multi_ && !ours_)
            return refuse();
        req_.kind = c.verb == sl_verb_t::data    ? sl_request_t::kind_t::data
                    : c.verb == sl_verb_t::fetch ? sl_request_t::kind_t::fetch
                                                 : sl_request_t::kind_t::time;
        req_.seq = c.seq;
        req_.begin = c.begin;
        req_.end = c.end;
        if (multi_)
            return {do_t::reply, std::string(SL_OK)};
        // A single station: the transfer starts at once, without a reply.
        streaming_ = true;
        return {do_t::start, {}};
    }
    case sl_verb_t::batch:
        batch_ = true;
        return {do_t::reply, std::string(SL_OK)};
    case sl_verb_t::end:
        if (!multi_ || !accepted_)
            return {do_t::close, std::string(SL_ERROR)};
        streaming_ = true;
        return {do_t::start, {}};
    default:
        break;
    }
    return refuse();
}

sl_session_t::answer_t sl_session_t::command4(const sl_parse_t &p, std::string_view line)
{
    if (streaming_) {
        // While data flows only INFO and BYE are taken.
        if (p.ok && p.cmd.verb == sl_verb_t::info)
            return {do_t::info, {}, p.cmd.info, p.cmd.info_station, p.cmd.info_stream};
        if (p.ok && p.cmd.verb == sl_verb_t::bye)
            return {do_t::close, {}};
        return {do_t::ignore, {}};
    }
    if (++commands_ > SL_COMMANDS_MAX)
        return {do_t::close, sl_text_error4("LIMIT", "too many commands before the transfer")};
    if (!p.ok)
        return refuse4(p.code != nullptr ? p.code : "ARGUMENTS", p.why != nullptr ? p.why : "");
    const sl_cmd_t &c = p.cmd;
    if (auto a = common(c))
        return *a;
    const std::string station_id = st_.network + "_" + st_.station;
    const bool data_verb = c.verb == sl_verb_t::station || c.verb == sl_verb_t::select ||
                           c.verb == sl_verb_t::data || c.verb == sl_verb_t::fetch ||
                           c.verb == sl_verb_t::end || c.verb == sl_verb_t::endfetch;
    if (data_verb && !access_.data)
        return refuse4("UNAUTHORIZED", "log in first (AUTH, over TLS)");
    switch (c.verb) {
    case sl_verb_t::slproto:
        return refuse4("UNEXPECTED", "the protocol version is chosen once");
    case sl_verb_t::auth: {
        // No password travels in the clear: over plain TCP AUTH is refused
        // before its words are looked at.
        if (!secure_)
            return refuse4("UNAUTHORIZED", "AUTH only over TLS");
        const size_t a = c.text.find(' ');
        const size_t b = a == std::string::npos ? a : c.text.find(' ', a + 1);
        const std::string method = c.text.substr(0, a);
        if (method != "USERPASS" && method != "userpass")
            return refuse4("UNSUPPORTED", "AUTH USERPASS only");
        if (b == std::string::npos || c.text.find(' ', b + 1) != std::string::npos)
            return refuse4("ARGUMENTS", "AUTH USERPASS user password");
        answer_t r{do_t::auth, {}};
        r.user = c.text.substr(a + 1, b - a - 1);
        r.password = c.text.substr(b + 1);
        return r;
    }
    case sl_verb_t::info:
        return {do_t::info, {}, c.info, c.info_station, c.info_stream};
    case sl_verb_t::station:
        multi_ = true;
        // A station already matched by an earlier STATION is not again:
        // the commands that follow this one are then without effect.
        ours_ = !accepted_ && sl_name_match(c.station, station_id) &&
                sl_access_station(access_, station_id);
        if (ours_) {
            accepted_ = true;
            req_ = sl_request_t{};
            req_.v4 = true;
            sel_text_.clear();
        } else if (!sl_name_match(c.station, station_id) ||
                   !sl_access_station(access_, station_id)) {
            return refuse4("ARGUMENTS", "no station matches " + c.station);
        }
        return {do_t::reply, std::string(SL_OK)};
    case sl_verb_t::select:
        if (!multi_)
            return refuse4("UNEXPECTED", "SELECT comes after STATION");
        if (!ours_)
            return {do_t::reply, std::string(SL_OK)};
        if (req_.select4.size() >= SL_SELECTORS_MAX)
            return refuse4("LIMIT", "too many SELECT commands");
        req_.select4.push_back(*c.select4);
        selector_text_add(&sel_text_, line);
        return {do_t::reply, std::string(SL_OK)};
    case sl_verb_t::data:
    case sl_verb_t::fetch:
        if (!multi_)
            return refuse4("UNEXPECTED", "DATA and FETCH come after STATION");
        if (!ours_)
            return {do_t::reply, std::string(SL_OK)};
        req_.kind =
            c.verb == sl_verb_t::data ? sl_request_t::kind_t::data : sl_request_t::kind_t::fetch;
        req_.seq64 = c.seq64;
        req_.all = c.all;
        req_.begin = c.begin;
        req_.end = c.end;
        return {do_t::reply, std::string(SL_OK)};
    case sl_verb_t::end:
    case sl_verb_t::endfetch:
        if (!accepted_)
            return refuse4("UNEXPECTED", "no station requested (STATION)");
        if (c.verb == sl_verb_t::endfetch)
            req_.kind = sl_request_t::kind_t::fetch;
        streaming_ = true;
        return {do_t::start, {}};
    default:
        break;
    }
    return refuse4("UNSUPPORTED", "command not supported in SeedLink 4");
}
