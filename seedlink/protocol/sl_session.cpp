#include "sl_session.h"

#include "sl_text.h"

sl_session_t::answer_t sl_session_t::refuse()
{
    ++errors_;
    if (errors_ >= SL_ERRORS_MAX)
        return {do_t::close, std::string(SL_ERROR)};
    return {do_t::reply, std::string(SL_ERROR)};
}

sl_session_t::answer_t sl_session_t::too_long()
{
    if (streaming_)
        return {do_t::ignore, {}};
    return refuse();
}

bool sl_session_t::selected(std::string_view location, std::string_view channel, char type) const
{
    bool any_positive = false, pass = false;
    for (const sl_selector_t &s : req_.selectors) {
        const bool m = sl_selector_match(s, location, channel, type);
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

sl_session_t::answer_t sl_session_t::command_one(std::string_view line)
{
    const sl_parse_t p = sl_cmd_parse(line);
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
    if (!p.ok)
        return refuse();
    const sl_cmd_t &c = p.cmd;
    switch (c.verb) {
    case sl_verb_t::hello:
        return {do_t::reply, sl_text_hello(st_.version, st_.organization)};
    case sl_verb_t::cat:
        return {do_t::reply, sl_text_cat(st_.network, st_.station, st_.description) + "\r\n"};
    case sl_verb_t::bye:
        return {do_t::close, {}};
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
            std::string w(line.substr(line.find_first_of(" \t")));
            const size_t a = w.find_first_not_of(" \t");
            if (!sel_text_.empty())
                sel_text_.push_back(' ');
            sel_text_.append(w, a);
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
    }
    return refuse();
}
