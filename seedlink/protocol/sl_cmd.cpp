#include "sl_cmd.h"
#include <algorithm>

#include "data_time.h"

#include <array>
#include <charconv>
#include <vector>

namespace
{

constexpr size_t ARGS_MAX = 4; // words after the verb that any command takes

char upper(char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool alnum(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool same(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (upper(a[i]) != upper(b[i]))
            return false;
    return true;
}

std::string upper_of(std::string_view s)
{
    std::string out(s);
    for (char &c : out)
        c = upper(c);
    return out;
}

// Splits at blanks and tabs; false when there are more than max words.
bool words(std::string_view line, std::vector<std::string_view> *out, size_t max)
{
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        if (i == line.size())
            break;
        const size_t from = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t')
            ++i;
        if (out->size() == max)
            return false;
        out->push_back(line.substr(from, i - from));
    }
    return true;
}

bool printable(std::string_view line)
{
    for (char c : line) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u > 0x7e)
            if (c != '\t')
                return false;
    }
    return true;
}

// A station or network pattern: letters, digits, '?' and '*'.
bool name_ok(std::string_view s, size_t max)
{
    if (s.empty() || s.size() > max)
        return false;
    for (char c : s)
        if (!alnum(c) && c != '?' && c != '*')
            return false;
    return true;
}

// A sequence number in hex, taken modulo 2^24: past FFFFFF clients go on
// counting (libslink asks for 1000000 after FFFFFF) while the wire wraps.
std::optional<uint32_t> hex_seq(std::string_view s)
{
    if (s.empty() || s.size() > 16)
        return std::nullopt;
    uint64_t v = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v, 16);
    if (r.ec != std::errc{} || r.ptr != s.data() + s.size())
        return std::nullopt;
    return static_cast<uint32_t>(v & 0xFFFFFF);
}

struct verb_name_t {
    const char *name;
    sl_verb_t verb;
    size_t min_args;
    size_t max_args;
};

constexpr std::array<verb_name_t, 11> VERBS{{
    {"HELLO", sl_verb_t::hello, 0, 0},
    {"CAT", sl_verb_t::cat, 0, 0},
    {"BYE", sl_verb_t::bye, 0, 0},
    {"INFO", sl_verb_t::info, 1, 1},
    {"STATION", sl_verb_t::station, 1, 2},
    {"SELECT", sl_verb_t::select, 0, 1},
    {"DATA", sl_verb_t::data, 0, 2},
    {"FETCH", sl_verb_t::fetch, 0, 2},
    {"TIME", sl_verb_t::time, 1, 2},
    {"END", sl_verb_t::end, 0, 0},
    {"BATCH", sl_verb_t::batch, 0, 0},
}};

struct info_name_t {
    const char *name;
    sl_info_t level;
};

constexpr std::array<info_name_t, 7> INFOS{{
    {"ID", sl_info_t::id},
    {"CAPABILITIES", sl_info_t::capabilities},
    {"STATIONS", sl_info_t::stations},
    {"STREAMS", sl_info_t::streams},
    {"GAPS", sl_info_t::gaps},
    {"CONNECTIONS", sl_info_t::connections},
    {"ALL", sl_info_t::all},
}};

sl_parse_t refuse(const char *why)
{
    sl_parse_t r;
    r.why = why;
    return r;
}

} // namespace

std::optional<int64_t> sl_time_parse(std::string_view text)
{
    // Any of the field's forms, SeedLink's own among them, between 1970 and
    // the end of 2999.
    constexpr int64_t END_US = int64_t{32503680000} * 1000000; // 3000-01-01
    int64_t us = 0;
    if (time_parse(text, &us) != nullptr || us < 0 || us >= END_US)
        return std::nullopt;
    return us;
}

std::optional<sl_selector_t> sl_selector_parse(std::string_view text)
{
    sl_selector_t s;
    if (!text.empty() && text[0] == '!') {
        s.negate = true;
        text.remove_prefix(1);
    }
    const size_t dot = text.find('.');
    if (dot != std::string_view::npos) {
        const std::string_view t = text.substr(dot + 1);
        if (t.size() != 1 || !(alnum(t[0]) || t[0] == '?'))
            return std::nullopt;
        s.type = t[0] == '?' ? 0 : upper(t[0]);
        text = text.substr(0, dot);
    }
    auto code_ok = [](std::string_view c) {
        for (char x : c)
            if (!alnum(x) && x != '?')
                return false;
        return true;
    };
    std::string_view loc, chan;
    if (text.size() == 5) {
        loc = text.substr(0, 2);
        chan = text.substr(2);
    } else if (text.size() >= 1 && text.size() <= 3) {
        chan = text;
    } else {
        return std::nullopt;
    }
    if (loc == "--") {
        s.any_location = false;
        s.location[0] = ' ';
        s.location[1] = ' ';
    } else if (!loc.empty()) {
        if (!code_ok(loc))
            return std::nullopt;
        s.any_location = false;
        s.location[0] = upper(loc[0]);
        s.location[1] = upper(loc[1]);
    }
    if (!code_ok(chan))
        return std::nullopt;
    // A short channel pattern matches the first characters only: "BH"
    // stands for "BH?".
    for (size_t k = 0; k < 3; ++k)
        s.channel[k] = k < chan.size() ? upper(chan[k]) : '?';
    return s;
}

bool sl_selector_match(const sl_selector_t &sel, std::string_view location,
                       std::string_view channel, char type)
{
    if (sel.type != 0 && sel.type != upper(type))
        return false;
    if (!sel.any_location) {
        // Locations compare padded to two characters: an empty one is "  ",
        // which "--" names and "??" matches.
        char have[2] = {' ', ' '};
        for (size_t i = 0; i < location.size() && i < 2; ++i)
            have[i] = upper(location[i]);
        if (location.size() > 2)
            return false;
        for (size_t i = 0; i < 2; ++i)
            if (sel.location[i] != '?' && sel.location[i] != have[i])
                return false;
    }
    if (channel.size() != 3)
        return false;
    for (size_t i = 0; i < 3; ++i)
        if (sel.channel[i] != '?' && sel.channel[i] != upper(channel[i]))
            return false;
    return true;
}

bool sl_name_match(std::string_view pattern, std::string_view name)
{
    // Iterative glob with one backtracking point for the last '*'.
    size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || upper(pattern[p]) == upper(name[n]))) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = n;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            n = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

sl_parse_t sl_cmd_parse(std::string_view line)
{
    if (line.size() > SL_LINE_MAX)
        return refuse("line too long");
    if (!printable(line))
        return refuse("not text");
    std::vector<std::string_view> w;
    if (!words(line, &w, ARGS_MAX + 1))
        return refuse("too many arguments");
    if (w.empty())
        return refuse("empty command");
    const verb_name_t *v = nullptr;
    for (const verb_name_t &x : VERBS)
        if (same(w[0], x.name))
            v = &x;
    if (v == nullptr)
        return refuse("unknown command");
    const size_t nargs = w.size() - 1;
    if (nargs < v->min_args || nargs > v->max_args)
        return refuse("wrong number of arguments");

    sl_parse_t r;
    r.cmd.verb = v->verb;
    switch (v->verb) {
    case sl_verb_t::info: {
        r.cmd.info = sl_info_t::unknown;
        for (const info_name_t &x : INFOS)
            if (same(w[1], x.name))
                r.cmd.info = x.level;
        break;
    }
    case sl_verb_t::station:
        if (!name_ok(w[1], 10) || (nargs == 2 && !name_ok(w[2], 10)))
            return refuse("bad station or network");
        r.cmd.station = upper_of(w[1]);
        if (nargs == 2)
            r.cmd.network = upper_of(w[2]);
        break;
    case sl_verb_t::select:
        if (nargs == 1) {
            r.cmd.selector = sl_selector_parse(w[1]);
            if (!r.cmd.selector)
                return refuse("bad selector");
        }
        break;
    case sl_verb_t::data:
    case sl_verb_t::fetch:
        if (nargs >= 1) {
            r.cmd.seq = hex_seq(w[1]);
            if (!r.cmd.seq)
                return refuse("bad sequence number");
        }
        if (nargs == 2) {
            r.cmd.begin = sl_time_parse(w[2]);
            if (!r.cmd.begin)
                return refuse("bad begin time");
        }
        break;
    case sl_verb_t::time:
        r.cmd.begin = sl_time_parse(w[1]);
        if (!r.cmd.begin)
            return refuse("bad begin time");
        if (nargs == 2) {
            r.cmd.end = sl_time_parse(w[2]);
            if (!r.cmd.end || *r.cmd.end < *r.cmd.begin)
                return refuse("bad end time");
        }
        break;
    default:
        break;
    }
    r.ok = true;
    return r;
}

namespace
{

constexpr size_t AGENT_WORDS_MAX = 32; // program_or_library/version words of USERAGENT

constexpr std::array<verb_name_t, 14> VERBS4{{
    {"HELLO", sl_verb_t::hello, 0, 0},
    {"BYE", sl_verb_t::bye, 0, 0},
    {"INFO", sl_verb_t::info, 1, 3},
    {"STATION", sl_verb_t::station, 1, 1},
    {"SELECT", sl_verb_t::select, 0, 1},
    {"DATA", sl_verb_t::data, 0, 3},
    {"FETCH", sl_verb_t::fetch, 0, 3},
    {"END", sl_verb_t::end, 0, 0},
    {"ENDFETCH", sl_verb_t::endfetch, 0, 0},
    {"SLPROTO", sl_verb_t::slproto, 1, 1},
    {"USERAGENT", sl_verb_t::useragent, 0, AGENT_WORDS_MAX},
    {"GETCAPABILITIES", sl_verb_t::getcapabilities, 0, 0},
    {"AUTH", sl_verb_t::auth, 1, ARGS_MAX},
    {"CAT", sl_verb_t::cat, 0, 0}, // SeedLink 3 only: refused as not supported
}};

constexpr std::array<info_name_t, 5> INFOS4{{
    {"ID", sl_info_t::id},
    {"FORMATS", sl_info_t::formats},
    {"STATIONS", sl_info_t::stations},
    {"STREAMS", sl_info_t::streams},
    {"CONNECTIONS", sl_info_t::connections},
}};

sl_parse_t refuse4(const char *code, const char *why)
{
    sl_parse_t r;
    r.why = why;
    r.code = code;
    return r;
}

// Letters, digits, '_', '-', '*' and '?': a station or stream pattern.
bool id_pattern_ok(std::string_view s, size_t max)
{
    if (s.size() > max)
        return false;
    for (char c : s)
        if (!alnum(c) && c != '_' && c != '-' && c != '*' && c != '?')
            return false;
    return true;
}

// A SeedLink 4 sequence number: decimal, 64 bits.
std::optional<uint64_t> dec_seq(std::string_view s)
{
    uint64_t v = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v, 10);
    if (s.empty() || r.ec != std::errc{} || r.ptr != s.data() + s.size())
        return std::nullopt;
    return v;
}

std::optional<sl_select4_t> select4_parse(std::string_view text)
{
    sl_select4_t s;
    if (text.find('_') == std::string_view::npos && text.find(':') == std::string_view::npos) {
        s.v3 = sl_selector_parse(text);
        if (s.v3) {
            s.negate = s.v3->negate;
            return s;
        }
    }
    if (!text.empty() && text[0] == '!') {
        s.negate = true;
        text.remove_prefix(1);
    }
    if (const size_t colon = text.find(':'); colon != std::string_view::npos) {
        s.filter = upper_of(text.substr(colon + 1));
        text = text.substr(0, colon);
        if (s.filter.empty() || s.negate || !id_pattern_ok(s.filter, 16))
            return std::nullopt;
    }
    if (const size_t dot = text.find('.'); dot != std::string_view::npos) {
        s.format = upper_of(text.substr(dot + 1));
        text = text.substr(0, dot);
        if (s.format.empty() || s.format.size() > 2 || !id_pattern_ok(s.format, 2))
            return std::nullopt;
    }
    if (text.empty() || !id_pattern_ok(text, 32))
        return std::nullopt;
    s.stream = upper_of(text);
    // B_S_SS without the location ("B_H_?", as slinktool's usage writes
    // them) stands for that stream at any location.
    if (std::count(s.stream.begin(), s.stream.end(), '_') == 2)
        s.stream.insert(0, "*_");
    return s;
}

} // namespace

std::string sl_stream_id(std::string_view location, std::string_view channel)
{
    std::string id(location);
    for (const char c : channel) {
        id += '_';
        id += c;
    }
    return id;
}

bool sl_select4_match(const sl_select4_t &sel, std::string_view location, std::string_view channel,
                      char type)
{
    if (sel.v3)
        return sl_selector_match(*sel.v3, location, channel, type);
    const std::string_view format = upper(type) == 'L' ? "2L" : "2D";
    if (!sl_name_match(sel.stream, sl_stream_id(location, channel)))
        return false;
    if (sel.format.empty())
        return true;
    // Anchored at the start only: "2" is every miniSEED 2 subformat.
    if (sel.format.size() == 1 && format.size() == 2 &&
        (sel.format[0] < '0' || sel.format[0] > '9') && sel.format[0] != 'J' &&
        sel.format[0] != 'X' && sel.format[0] != '*')
        return sl_name_match(sel.format, format.substr(1));
    return sl_name_match(sel.format + "*", format);
}

sl_parse_t sl_cmd4_parse(std::string_view line)
{
    if (line.size() > SL_LINE_MAX)
        return refuse4("ARGUMENTS", "line too long");
    if (!printable(line))
        return refuse4("ARGUMENTS", "not text");
    std::vector<std::string_view> w;
    if (!words(line, &w, AGENT_WORDS_MAX + 1))
        return refuse4("ARGUMENTS", "too many arguments");
    if (w.empty())
        return refuse4("ARGUMENTS", "empty command");
    const verb_name_t *v = nullptr;
    for (const verb_name_t &x : VERBS4)
        if (same(w[0], x.name))
            v = &x;
    if (v == nullptr || v->verb == sl_verb_t::cat)
        return refuse4("UNSUPPORTED", "command not supported in SeedLink 4");
    const size_t nargs = w.size() - 1;
    if (nargs < v->min_args || nargs > v->max_args)
        return refuse4("ARGUMENTS", "wrong number of arguments");

    sl_parse_t r;
    r.cmd.verb = v->verb;
    switch (v->verb) {
    case sl_verb_t::info:
        r.cmd.info = sl_info_t::unknown;
        for (const info_name_t &x : INFOS4)
            if (same(w[1], x.name))
                r.cmd.info = x.level;
        r.cmd.info_station = nargs >= 2 ? upper_of(w[2]) : "*";
        r.cmd.info_stream = nargs >= 3 ? upper_of(w[3]) : "*";
        if (!id_pattern_ok(r.cmd.info_station, 32) ||
            !id_pattern_ok(
                std::string_view(r.cmd.info_stream).substr(0, r.cmd.info_stream.find('.')), 32))
            return refuse4("ARGUMENTS", "bad station or stream pattern");
        break;
    case sl_verb_t::station:
        if (w[1].empty() || !id_pattern_ok(w[1], 32))
            return refuse4("ARGUMENTS", "bad station pattern");
        r.cmd.station = upper_of(w[1]);
        break;
    case sl_verb_t::select:
        if (nargs == 0)
            return refuse4("ARGUMENTS", "empty SELECT is not allowed in SeedLink 4");
        r.cmd.select4 = select4_parse(w[1]);
        if (!r.cmd.select4)
            return refuse4("ARGUMENTS", "bad selector");
        if (!r.cmd.select4->filter.empty() && r.cmd.select4->filter != "NATIVE")
            return refuse4("UNSUPPORTED",
                           "no such filter; the data are served as they are (native)");
        break;
    case sl_verb_t::data:
    case sl_verb_t::fetch:
        if (nargs >= 1) {
            if (same(w[1], "ALL")) {
                r.cmd.all = true;
            } else if (w[1] != "-1") {
                r.cmd.seq64 = dec_seq(w[1]);
                if (!r.cmd.seq64)
                    return refuse4("ARGUMENTS", "bad sequence number");
            }
        }
        if (nargs >= 2) {
            r.cmd.begin = sl_time_parse(w[2]);
            if (!r.cmd.begin)
                return refuse4("ARGUMENTS", "bad start time");
        }
        if (nargs == 3) {
            r.cmd.end = sl_time_parse(w[3]);
            if (!r.cmd.end || *r.cmd.end < *r.cmd.begin)
                return refuse4("ARGUMENTS", "bad end time");
        }
        break;
    case sl_verb_t::slproto:
    case sl_verb_t::useragent:
    case sl_verb_t::auth:
        for (size_t i = 1; i < w.size(); ++i) {
            if (i > 1)
                r.cmd.text += ' ';
            r.cmd.text.append(w[i]);
        }
        break;
    default:
        break;
    }
    r.ok = true;
    return r;
}
