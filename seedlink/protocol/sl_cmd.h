#pragma once
// SeedLink command lines: splitting the client's bytes into lines and
// parsing one line into a command. Pure functions over their arguments, so
// that a fuzzer can drive them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

constexpr size_t SL_LINE_MAX = 255; // bytes of one command line, terminator excluded

enum class sl_verb_t {
    hello,
    cat,
    bye,
    info,
    station,
    select,
    data,
    fetch,
    time,
    end,
    batch,
    // SeedLink 4
    slproto,
    useragent,
    getcapabilities,
    auth,
    endfetch,
};

// INFO levels; unknown: a level the server does not have (answered with an
// error document, so that no client waits for a reply that never comes).
// formats: SeedLink 4 only.
enum class sl_info_t {
    id,
    capabilities,
    stations,
    streams,
    gaps,
    connections,
    all,
    unknown,
    formats
};

// One selector: [!][LL]CCC[.T], each position a character or '?'. An empty
// location is written "--" (or left out, which means any location).
struct sl_selector_t {
    bool negate = false;
    bool any_location = true; // no location given
    char location[3] = {0, 0, 0};
    char channel[4] = {0, 0, 0, 0};
    char type = 0; // 0: any type
};

// A SeedLink 4 selector: [!]STREAM[.FORMAT][:FILTER]. STREAM is a pattern
// of the stream ID (LOC_B_S_SS), FORMAT one of the format and subformat
// codes ("2D"), each with '*' and '?'. A selector of the 3.1 form
// ("BH?", "00BHZ.D": no '_', no '*'), which libslink's clients send as they
// were given whatever version they speak, is kept as one and matched by the
// 3.1 rules.
struct sl_select4_t {
    bool negate = false;
    std::string stream;
    std::string format; // empty: any
    std::string filter; // empty: none
    std::optional<sl_selector_t> v3;
};

// A parsed command. Times are microseconds since 1970 (UTC).
struct sl_cmd_t {
    sl_verb_t verb = sl_verb_t::hello;
    sl_info_t info = sl_info_t::id;
    std::string station;                   // STATION: station pattern (may hold ? and *)
    std::string network;                   // STATION: network pattern, empty if not given
    std::optional<sl_selector_t> selector; // SELECT: none means "clear"
    std::optional<uint32_t> seq;           // DATA/FETCH: sequence number, modulo 2^24
    std::optional<int64_t> begin;          // DATA/FETCH/TIME
    std::optional<int64_t> end;            // TIME; SeedLink 4 DATA/FETCH
    // SeedLink 4
    std::optional<uint64_t> seq64;         // DATA/FETCH: the number (none: -1 or none given)
    bool all = false;                      // DATA/FETCH ALL: from the oldest record held
    std::optional<sl_select4_t> select4;   // SELECT
    std::string text;                      // SLPROTO: the version; USERAGENT, AUTH: the words
    std::string info_station, info_stream; // INFO: the patterns given ("*": all)
};

// Result of parsing a line: the command, or why it was refused.
struct sl_parse_t {
    bool ok = false;
    sl_cmd_t cmd;
    const char *why = nullptr;  // set when !ok
    const char *code = nullptr; // SeedLink 4: the error code (UNSUPPORTED, ARGUMENTS)
};

// Parses one command line (without its terminator). Verbs and arguments are
// case-insensitive; arguments are separated by blanks.
[[nodiscard]] sl_parse_t sl_cmd_parse(std::string_view line);
// The same in SeedLink 4's forms (after SLPROTO 4.0): decimal 64-bit
// numbers, ISO 8601 times, NET_STA stations and LOC_B_S_SS streams.
[[nodiscard]] sl_parse_t sl_cmd4_parse(std::string_view line);

// The SeedLink 4 stream ID of a channel code in a location: "00_B_H_1".
[[nodiscard]] std::string sl_stream_id(std::string_view location, std::string_view channel);
// Whether a stream (its location, channel and record type, served as
// miniSEED 2: stream ID LOC_B_S_SS, format "2" and the type as subformat)
// passes a SeedLink 4 selector's pattern, ignoring its negation. A
// one-letter format pattern that names no format (".D", ".L", the type of
// a SeedLink 3 selector) is taken as the subformat.
[[nodiscard]] bool sl_select4_match(const sl_select4_t &sel, std::string_view location,
                                    std::string_view channel, char type);

// Parses a selector; nullopt when malformed.
[[nodiscard]] std::optional<sl_selector_t> sl_selector_parse(std::string_view text);

// Whether a stream (location, channel, type) passes one selector's pattern,
// ignoring its negation.
[[nodiscard]] bool sl_selector_match(const sl_selector_t &sel, std::string_view location,
                                     std::string_view channel, char type);

// A time of a TIME command in epoch microseconds: "YYYY,MM,DD,hh,mm,ss" with
// an optional fraction of the second, or any other form time_parse takes;
// nullopt when malformed or outside 1970..2999.
[[nodiscard]] std::optional<int64_t> sl_time_parse(std::string_view text);

// Glob of a station or network name against a pattern of '?' and '*'.
[[nodiscard]] bool sl_name_match(std::string_view pattern, std::string_view name);

// Splits a byte stream into command lines ended by CR, LF or CR LF. A line
// longer than SL_LINE_MAX is reported once as over-long and its bytes up to
// the next terminator dropped.
class sl_lines_t
{
  public:
    enum class kind_t { line, too_long };
    // Feeds bytes; calls fn(kind, line) for each line completed. Empty lines
    // are skipped. fn returns false to stop; the bytes after that are kept.
    template <typename Fn> size_t feed(std::span<const uint8_t> bytes, Fn &&fn)
    {
        size_t i = 0;
        while (i < bytes.size()) {
            const uint8_t c = bytes[i++];
            if (c == '\r' || c == '\n') {
                const bool was_long = dropping_;
                dropping_ = false;
                if (was_long) {
                    buf_.clear();
                    continue;
                }
                if (buf_.empty())
                    continue;
                std::string line;
                line.swap(buf_);
                if (!fn(kind_t::line, std::string_view(line)))
                    return i;
                continue;
            }
            if (dropping_)
                continue;
            if (buf_.size() == SL_LINE_MAX) {
                dropping_ = true;
                buf_.clear();
                if (!fn(kind_t::too_long, std::string_view()))
                    return i;
                continue;
            }
            buf_.push_back(static_cast<char>(c));
        }
        return i;
    }

  private:
    std::string buf_;       // the line being gathered
    bool dropping_ = false; // inside an over-long line
};
