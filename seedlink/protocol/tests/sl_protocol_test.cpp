// The protocol's pure parts exercised directly: the command parser and
// selectors of both versions, the protocol state of one connection, the
// choice of the version, SeedLink 4's packet header and INFO documents.
#include "sl_cmd.h"
#include "sl_frame.h"
#include "sl_helper.h"
#include "sl_session.h"
#include "sl_text.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace
{

constexpr int64_t US = 1000000;

int64_t epoch_us(const fx::stamp_t &t, int msec = 5)
{
    return time_epoch_get(data_time_t{t.year, t.month, t.day, t.hour, t.minute, t.second}) * US +
           msec * 1000;
}

// ---- command lines ----

struct cmd_case_t {
    const char *line;
    bool ok;
    sl_verb_t verb;
    const char *what; // what the case shows
};

TEST(SlCmd, LinesParseOrAreRefused)
{
    const cmd_case_t cases[] = {
        {"HELLO", true, sl_verb_t::hello, "plain verb"},
        {"hello", true, sl_verb_t::hello, "verbs are case-insensitive"},
        {"  CAT  ", true, sl_verb_t::cat, "blanks around"},
        {"BYE", true, sl_verb_t::bye, "BYE"},
        {"INFO ID", true, sl_verb_t::info, "INFO level"},
        {"INFO streams", true, sl_verb_t::info, "level case-insensitive"},
        {"INFO GAPS", true, sl_verb_t::info, "GAPS"},
        {"INFO all", true, sl_verb_t::info, "ALL"},
        {"INFO NOSUCH", true, sl_verb_t::info, "an unknown level is answered, not refused"},
        {"INFO", false, sl_verb_t::info, "INFO needs a level"},
        {"STATION TARV XX", true, sl_verb_t::station, "station and network"},
        {"STATION T?R*", true, sl_verb_t::station, "wildcards, no network"},
        {"STATION TA-RV XX", false, sl_verb_t::station, "bad station characters"},
        {"SELECT", true, sl_verb_t::select, "SELECT alone clears"},
        {"SELECT 00BH?.D", true, sl_verb_t::select, "location, channel and type"},
        {"SELECT BHZ", true, sl_verb_t::select, "channel only"},
        {"SELECT !--BH1", true, sl_verb_t::select, "negated, empty location"},
        {"SELECT 00BHZZ", false, sl_verb_t::select, "six characters"},
        {"SELECT 00BHZ.DD", false, sl_verb_t::select, "long type"},
        {"DATA", true, sl_verb_t::data, "DATA alone"},
        {"DATA 00002A", true, sl_verb_t::data, "DATA with a number"},
        {"DATA 1000000", true, sl_verb_t::data, "past FFFFFF, as libslink counts on"},
        {"DATA 12345678901234567", false, sl_verb_t::data, "seventeen hex digits"},
        {"DATA 00G000", false, sl_verb_t::data, "not hex"},
        {"DATA 2A 2024,05,01,12,00,00", true, sl_verb_t::data, "number and begin time"},
        {"FETCH 2A", true, sl_verb_t::fetch, "FETCH"},
        {"TIME 2024,05,01,12,00,00", true, sl_verb_t::time, "begin only"},
        {"TIME 2024,05,01,12,00,00.5 2024,05,01,13,00,00", true, sl_verb_t::time, "window"},
        {"TIME 2024,05,01,13,00,00 2024,05,01,12,00,00", false, sl_verb_t::time, "end first"},
        {"TIME 2024,13,01,12,00,00", false, sl_verb_t::time, "month 13"},
        {"TIME 2024,05,01,12,00", false, sl_verb_t::time, "five fields"},
        {"TIME 2024-122T12:00Z @1714568400", true, sl_verb_t::time, "the field's other forms"},
        {"TIME 2024,122,12 20240501T13", true, sl_verb_t::time, "day of the year, basic ISO"},
        {"TIME 1969,12,31,23,59,59", false, sl_verb_t::time, "before 1970"},
        {"TIME 3000,01,01,00,00,00", false, sl_verb_t::time, "after 2999"},
        {"TIME 2024,04,31,00,00,00", false, sl_verb_t::time, "no such day"},
        {"TIME", false, sl_verb_t::time, "no begin"},
        {"END", true, sl_verb_t::end, "END"},
        {"END NOW", false, sl_verb_t::end, "END takes nothing"},
        {"batch", true, sl_verb_t::batch, "BATCH"},
        {"GET / HTTP/1.1", false, sl_verb_t::hello, "unknown verb"},
        {"HEL\x01LO", false, sl_verb_t::hello, "control byte"},
        {"HELLO \xff", false, sl_verb_t::hello, "non-ASCII byte"},
        {"DATA 1 2 3 4 5 6", false, sl_verb_t::data, "too many words"},
    };
    for (const cmd_case_t &c : cases) {
        const sl_parse_t p = sl_cmd_parse(c.line);
        EXPECT_EQ(p.ok, c.ok) << c.what << ": " << c.line;
        if (p.ok) {
            EXPECT_EQ(p.cmd.verb, c.verb) << c.what;
        } else {
            EXPECT_NE(p.why, nullptr) << c.what;
        }
    }
}

TEST(SlCmd, ArgumentsAreTaken)
{
    const sl_parse_t d = sl_cmd_parse("DATA 00002A 2024,05,01,12,00,00");
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(*d.cmd.seq, 0x2Au);
    EXPECT_EQ(*d.cmd.begin, epoch_us(fx::stamp_t{2024, 5, 1, 12, 0, 0}, 0));
    // Numbers past the wire's 24 bits are taken modulo 2^24.
    for (const auto &[line, seq] : {std::pair{"DATA 1000000", 0u},
                                    {"FETCH 1000005", 5u},
                                    {"DATA 3FFFFFF", 0xFFFFFFu},
                                    {"DATA FFFFFF", 0xFFFFFFu}}) {
        const sl_parse_t w = sl_cmd_parse(line);
        ASSERT_TRUE(w.ok && w.cmd.seq) << line;
        EXPECT_EQ(*w.cmd.seq, seq) << line;
    }
    const sl_parse_t t = sl_cmd_parse("TIME 2024,05,01,12,00,00.25 2024,05,01,12,00,01");
    ASSERT_TRUE(t.ok);
    EXPECT_EQ(*t.cmd.begin, epoch_us(fx::stamp_t{2024, 5, 1, 12, 0, 0}, 250));
    EXPECT_EQ(*t.cmd.end, epoch_us(fx::stamp_t{2024, 5, 1, 12, 0, 1}, 0));
    const sl_parse_t s = sl_cmd_parse("station t?rv xx");
    ASSERT_TRUE(s.ok);
    EXPECT_EQ(s.cmd.station, "T?RV");
    EXPECT_EQ(s.cmd.network, "XX");
    EXPECT_EQ(sl_cmd_parse(std::string(SL_LINE_MAX + 1, 'A')).ok, false);
}

struct sel_case_t {
    const char *pattern;
    const char *loc;
    const char *chan;
    char type;
    bool match;
};

TEST(SlCmd, SelectorsMatchStreams)
{
    const sel_case_t cases[] = {
        {"00BHZ", "00", "BHZ", 'D', true},  {"00BHZ", "10", "BHZ", 'D', false},
        {"BHZ", "10", "BHZ", 'D', true},    {"BH?", "00", "BHN", 'D', true},
        {"BH", "00", "BHN", 'D', true},     {"??BH?.D", "00", "BH1", 'D', true},
        {"??BH?.D", "", "BH1", 'D', true},  {"--BH?", "", "BH1", 'D', true},
        {"--BH?", "00", "BH1", 'D', false}, {"00BH?.E", "00", "BH1", 'D', false},
        {"00bh1", "00", "BH1", 'D', true},  {"HH?", "00", "BH1", 'D', false},
    };
    for (const sel_case_t &c : cases) {
        const auto s = sl_selector_parse(c.pattern);
        ASSERT_TRUE(s) << c.pattern;
        EXPECT_EQ(sl_selector_match(*s, c.loc, c.chan, c.type), c.match)
            << c.pattern << " against '" << c.loc << "' " << c.chan;
    }
    EXPECT_TRUE(sl_name_match("T*", "TARV"));
    EXPECT_TRUE(sl_name_match("*", "TARV"));
    EXPECT_TRUE(sl_name_match("T?R?", "TARV"));
    EXPECT_FALSE(sl_name_match("T?R", "TARV"));
    EXPECT_FALSE(sl_name_match("X*", "TARV"));
}

TEST(SlCmd, LinesSplitAtEveryTerminator)
{
    sl_lines_t l;
    std::vector<std::string> got;
    auto take = [&](sl_lines_t::kind_t k, std::string_view s) {
        got.push_back(k == sl_lines_t::kind_t::too_long ? "<long>" : std::string(s));
        return true;
    };
    const std::string in = "HELLO\rCAT\nINFO ID\r\n\r\nSEL";
    (void)l.feed(std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(in.data()), in.size()),
                 take);
    const std::string rest = std::string("ECT\r") + std::string(SL_LINE_MAX + 10, 'x') + "\rBYE\r";
    (void)l.feed(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(rest.data()), rest.size()),
        take);
    EXPECT_EQ(got,
              (std::vector<std::string>{"HELLO", "CAT", "INFO ID", "SELECT", "<long>", "BYE"}));
}

// ---- protocol state ----

const sl_station_t STATION{"XX", "TARV", "test station", "test org", "1.0"};

TEST(SlSession, UniStationStartsAtDataWithoutReply)
{
    sl_session_t s(STATION);
    EXPECT_EQ(s.command("SELECT 00BH1.D").text, "OK\r\n");
    const auto a = s.command("DATA");
    EXPECT_EQ(a.what, sl_session_t::do_t::start);
    EXPECT_TRUE(a.text.empty());
    EXPECT_TRUE(s.streaming());
    EXPECT_TRUE(s.selected("00", "BH1", 'D'));
    EXPECT_FALSE(s.selected("00", "BH2", 'D'));
    // While data flows, commands other than INFO and BYE are dropped.
    EXPECT_EQ(s.command("HELLO").what, sl_session_t::do_t::ignore);
    EXPECT_EQ(s.command("INFO ID").what, sl_session_t::do_t::info);
    EXPECT_EQ(s.command("BYE").what, sl_session_t::do_t::close);
}

TEST(SlSession, MultiStationTakesItsStationOnly)
{
    sl_session_t s(STATION);
    EXPECT_EQ(s.command("STATION OTHER XX").text, "ERROR\r\n");
    EXPECT_EQ(s.command("SELECT BH1").text, "ERROR\r\n"); // for the refused station
    EXPECT_EQ(s.command("STATION TARV XX").text, "OK\r\n");
    EXPECT_EQ(s.command("SELECT !00BH1").text, "OK\r\n");
    EXPECT_EQ(s.command("TIME 2024,05,01,00,00,00").text, "OK\r\n");
    EXPECT_FALSE(s.streaming());
    EXPECT_EQ(s.command("END").what, sl_session_t::do_t::start);
    EXPECT_EQ(s.request().kind, sl_request_t::kind_t::time);
    EXPECT_FALSE(s.selected("00", "BH1", 'D'));
    EXPECT_TRUE(s.selected("00", "BH2", 'D'));
}

TEST(SlSession, BatchModeTakesStationAndStreamCommandsSilently)
{
    sl_session_t s(STATION);
    EXPECT_EQ(s.command("BATCH").text, "OK\r\n");
    using d = sl_session_t::do_t;
    EXPECT_EQ(s.command("STATION OTHER XX").what, d::ignore);
    EXPECT_EQ(s.command("STATION TARV XX").what, d::ignore);
    EXPECT_EQ(s.command("SELECT BH1").what, d::ignore);
    EXPECT_EQ(s.command("DATA 00002A").what, d::ignore);
    EXPECT_EQ(s.command("HELLO").what, d::reply) << "other commands are answered";
    EXPECT_EQ(s.command("INFO ID").what, d::info);
    EXPECT_EQ(s.command("END").what, d::start);
    ASSERT_TRUE(s.request().seq);
    EXPECT_EQ(*s.request().seq, 0x2Au);
    EXPECT_TRUE(s.selected("00", "BH1", 'D'));
    EXPECT_FALSE(s.selected("00", "BH2", 'D'));
}

TEST(SlSession, EndWithoutStationAndTooManyErrorsClose)
{
    sl_session_t a(STATION);
    EXPECT_EQ(a.command("END").what, sl_session_t::do_t::close);
    sl_session_t b(STATION);
    for (unsigned i = 1; i < SL_ERRORS_MAX; ++i)
        EXPECT_EQ(b.command("NONSENSE").what, sl_session_t::do_t::reply);
    EXPECT_EQ(b.command("NONSENSE").what, sl_session_t::do_t::close);
    sl_session_t c(STATION);
    for (unsigned i = 0; i < SL_COMMANDS_MAX; ++i)
        EXPECT_EQ(c.command("HELLO").what, sl_session_t::do_t::reply);
    EXPECT_EQ(c.command("HELLO").what, sl_session_t::do_t::close);
}

// ---- SeedLink 4 ----

struct cmd4_case_t {
    const char *line;
    const char *code; // nullptr: taken
    sl_verb_t verb;
    const char *what;
};

TEST(SlCmd4, LinesParseOrAreRefusedWithTheirCode)
{
    const cmd4_case_t cases[] = {
        {"SLPROTO 4.0", nullptr, sl_verb_t::slproto, "the version"},
        {"USERAGENT slinktool/5.0.0 libslink/4.2.0", nullptr, sl_verb_t::useragent, "agents"},
        {"USERAGENT tarvik/1 (seisplotjs/3.1)", nullptr, sl_verb_t::useragent, "any words"},
        {"GETCAPABILITIES", nullptr, sl_verb_t::getcapabilities, "capabilities"},
        {"STATION XX_TARV", nullptr, sl_verb_t::station, "NET_STA"},
        {"station xx_t*", nullptr, sl_verb_t::station, "wildcards, any case"},
        {"STATION", "ARGUMENTS", sl_verb_t::station, "no station"},
        {"STATION TARV XX", "ARGUMENTS", sl_verb_t::station, "SeedLink 3's two words"},
        {"SELECT", "ARGUMENTS", sl_verb_t::select, "an empty SELECT"},
        {"SELECT 00_B_H_?.2D", nullptr, sl_verb_t::select, "stream and format"},
        {"SELECT !*.2L", nullptr, sl_verb_t::select, "excluded"},
        {"SELECT *_B_H_?:native", nullptr, sl_verb_t::select, "the native filter"},
        {"SELECT *_B_H_?:3", "UNSUPPORTED", sl_verb_t::select, "a filter not offered"},
        {"SELECT !*_B_H_?:native", "ARGUMENTS", sl_verb_t::select, "a filter with !"},
        {"SELECT 00_B/H_1", "ARGUMENTS", sl_verb_t::select, "a character not in a pattern"},
        {"DATA", nullptr, sl_verb_t::data, "from the next"},
        {"DATA 16777300", nullptr, sl_verb_t::data, "a number past 2^24"},
        {"DATA -1", nullptr, sl_verb_t::data, "the next, by name"},
        {"DATA ALL", nullptr, sl_verb_t::data, "everything held"},
        {"DATA ALL 2024-05-01T12:00:00Z 2024-05-01T13:00:00.5Z", nullptr, sl_verb_t::data,
         "a window"},
        {"DATA 0000FF", "ARGUMENTS", sl_verb_t::data, "hex digits"},
        {"DATA 5 yesterday", "ARGUMENTS", sl_verb_t::data, "a bad time"},
        {"DATA 5 2024-05-01T13:00:00Z 2024-05-01T12:00:00Z", "ARGUMENTS", sl_verb_t::data,
         "an end before the start"},
        {"FETCH 5", nullptr, sl_verb_t::fetch, "FETCH"},
        {"END", nullptr, sl_verb_t::end, "END"},
        {"ENDFETCH", nullptr, sl_verb_t::endfetch, "ENDFETCH"},
        {"INFO STREAMS XX_* 00_B_H_?.2D", nullptr, sl_verb_t::info, "INFO with patterns"},
        {"INFO GAPS", nullptr, sl_verb_t::info, "an item not offered is answered, not refused"},
        {"INFO", "ARGUMENTS", sl_verb_t::info, "INFO needs an item"},
        {"AUTH USERPASS a b", nullptr, sl_verb_t::auth, "AUTH is parsed"},
        {"CAT", "UNSUPPORTED", sl_verb_t::cat, "gone in SeedLink 4"},
        {"TIME 2024,05,01,00,00,00", "UNSUPPORTED", sl_verb_t::time, "gone in SeedLink 4"},
        {"BATCH", "UNSUPPORTED", sl_verb_t::batch, "gone in SeedLink 4"},
        {"FROBNICATE", "UNSUPPORTED", sl_verb_t::hello, "unknown"},
    };
    for (const cmd4_case_t &c : cases) {
        const sl_parse_t p = sl_cmd4_parse(c.line);
        EXPECT_EQ(p.ok, c.code == nullptr) << c.what << ": " << c.line;
        if (p.ok)
            EXPECT_EQ(p.cmd.verb, c.verb) << c.what;
        else
            EXPECT_STREQ(p.code, c.code) << c.what;
    }
    const sl_parse_t d =
        sl_cmd4_parse("DATA 16777300 2024-05-01T12:00:00.25Z 2024-05-01T12:00:01Z");
    ASSERT_TRUE(d.ok && d.cmd.seq64);
    EXPECT_EQ(*d.cmd.seq64, 16777300u);
    EXPECT_EQ(*d.cmd.begin, epoch_us(fx::stamp_t{2024, 5, 1, 12, 0, 0}, 250));
    EXPECT_EQ(*d.cmd.end, epoch_us(fx::stamp_t{2024, 5, 1, 12, 0, 1}, 0));
    EXPECT_TRUE(sl_cmd4_parse("DATA ALL").cmd.all);
    EXPECT_FALSE(sl_cmd4_parse("DATA -1").cmd.seq64);
    const sl_parse_t i = sl_cmd4_parse("INFO STREAMS XX_* 00_B_H_?.2D");
    EXPECT_EQ(i.cmd.info, sl_info_t::streams);
    EXPECT_EQ(i.cmd.info_station, "XX_*");
    EXPECT_EQ(i.cmd.info_stream, "00_B_H_?.2D");
}

TEST(SlCmd4, SelectorsMatchStreamIdsAndFormats)
{
    struct case_t {
        const char *selector;
        const char *location;
        const char *channel;
        char type;
        bool match;
    } const cases[] = {
        {"00_B_H_?", "00", "BH1", 'D', true},
        {"00_B_H_?", "00", "LCQ", 'D', false},
        {"*_B_H_?", "00", "BHW", 'D', true},
        {"_B_H_?", "00", "BHW", 'D', false}, // an empty location
        {"*", "00", "LOG", 'L', true},
        {"*.2L", "00", "LOG", 'L', true},
        {"*.2L", "00", "BH1", 'D', false},
        {"*.2", "00", "BH1", 'D', true}, // the format alone
        {"*.D", "00", "BH1", 'D', true}, // a SeedLink 3 type as the subformat
        {"*.D", "00", "LOG", 'L', false},
        {"*_?_?_Q", "00", "LCQ", 'D', true},
        {"00_b_h_1", "00", "BH1", 'D', true}, // not case-sensitive
        {"B_H_?", "00", "BH1", 'D', true},    // no location: any location
        {"B_H_?", "", "BH1", 'D', true},
        {"B_H_?", "00", "LCQ", 'D', false},
        // The 3.1 form, as libslink's clients send what they were given.
        {"BH?", "00", "BH2", 'D', true},
        {"BH?", "00", "LCQ", 'D', false},
        {"!BHV", "00", "BHV", 'D', true},
        {"00BH?.D", "00", "BHU", 'D', true},
        {"00BH?.D", "10", "BHU", 'D', false},
        {"LOG.L", "00", "LOG", 'L', true},
        {"LOG.L", "00", "LOG", 'D', false},
    };
    for (const case_t &c : cases) {
        const sl_parse_t p = sl_cmd4_parse(std::string("SELECT ") + c.selector);
        ASSERT_TRUE(p.ok && p.cmd.select4) << c.selector;
        EXPECT_EQ(sl_select4_match(*p.cmd.select4, c.location, c.channel, c.type), c.match)
            << c.selector << " against " << c.location << c.channel << "." << c.type;
        EXPECT_EQ(p.cmd.select4->negate, c.selector[0] == '!') << c.selector;
    }
    EXPECT_EQ(sl_stream_id("00", "BH1"), "00_B_H_1");
    EXPECT_EQ(sl_stream_id("", "LOG"), "_L_O_G");
}

TEST(SlAccess, PatternsLetThroughTheirStationsAndStreamsOnly)
{
    struct row_t {
        std::vector<std::string> patterns;
        const char *station, *location, *channel;
        bool permits, station_permits;
        const char *why;
    };
    const row_t rows[] = {
        {{"XX_TARV"}, "XX_TARV", "00", "BH1", true, true, "a station: all its streams"},
        {{"XX_TARV:00_B_H_1"}, "XX_TARV", "00", "BH1", true, true, "the one stream"},
        {{"XX_TARV:00_B_H_1"}, "XX_TARV", "00", "BH2", false, true, "another stream"},
        {{"XX_TARV:*_B_H_?"}, "XX_TARV", "", "BHZ", true, true, "wildcards, empty location"},
        {{"XX_TARV:00_B_H_?"}, "XX_TARV", "00", "LOG", false, true, "not the SOH streams"},
        {{"XX_*"}, "XX_TARV", "00", "LOG", true, true, "a network"},
        {{"YY_*"}, "XX_TARV", "00", "BH1", false, false, "another network"},
        {{}, "XX_TARV", "00", "BH1", false, false, "no patterns: nothing"},
        {{"YY_A", "XX_TARV:00_B_H_3"}, "XX_TARV", "00", "BH3", true, true, "the second pattern"},
    };
    for (const row_t &r : rows) {
        sl_access_t a;
        a.all_streams = false;
        a.patterns = r.patterns;
        EXPECT_EQ(sl_access_permits(a, r.station, r.location, r.channel), r.permits) << r.why;
        EXPECT_EQ(sl_access_station(a, r.station), r.station_permits) << r.why;
        a.data = false;
        EXPECT_FALSE(sl_access_permits(a, r.station, r.location, r.channel)) << r.why;
    }
}

TEST(SlSession4, AuthOverTlsHandsTheLoginToTheServerAndTakesItsAccess)
{
    using d = sl_session_t::do_t;
    sl_session_t s(STATION);
    s.secure_set(true);
    sl_access_t none;
    none.data = false;
    none.status = false;
    s.access_set(none);
    EXPECT_EQ(s.command("SLPROTO 4.0").text, "OK\r\n");
    EXPECT_EQ(s.command("STATION XX_TARV").text.rfind("ERROR UNAUTHORIZED ", 0), 0u);
    const auto a = s.command("AUTH USERPASS alice secret");
    EXPECT_EQ(a.what, d::auth);
    EXPECT_EQ(a.user, "alice");
    EXPECT_EQ(a.password, "secret");
    EXPECT_EQ(s.command("AUTH USERPASS alice").text.rfind("ERROR ARGUMENTS ", 0), 0u);
    EXPECT_EQ(s.command("AUTH JWT x").text.rfind("ERROR UNSUPPORTED ", 0), 0u);
    EXPECT_EQ(s.auth_done(nullptr).text.rfind("ERROR UNAUTHORIZED ", 0), 0u);
    EXPECT_EQ(s.command("STATION XX_TARV").text.rfind("ERROR UNAUTHORIZED ", 0), 0u);
    sl_access_t user;
    user.user = "alice";
    user.all_streams = false;
    user.patterns = {"XX_TARV:00_B_H_1"};
    EXPECT_EQ(s.auth_done(&user).text, "OK\r\n");
    EXPECT_TRUE(s.permitted("00", "BH1"));
    EXPECT_FALSE(s.permitted("00", "BH2"));
    EXPECT_EQ(s.command("STATION XX_TARV").text, "OK\r\n");
    EXPECT_EQ(s.command("SELECT 00_B_H_?").text, "OK\r\n");
    EXPECT_TRUE(s.selected("00", "BH1", 'D'));
    EXPECT_FALSE(s.selected("00", "BH2", 'D')) << "selected, but not the user's";
}

TEST(SlSession4, ChosenBeforeAnyOtherCommandThenSpokenToTheEnd)
{
    using d = sl_session_t::do_t;
    sl_session_t s(STATION);
    const auto hello = s.command("HELLO");
    EXPECT_NE(hello.text.find(":: SLPROTO:4.0 SLPROTO:3.1"), std::string::npos) << hello.text;
    EXPECT_EQ(hello.text.rfind("SeedLink v4.0 (tarvik-seedlink 1.0)", 0), 0u) << hello.text;
    EXPECT_EQ(s.command("SLPROTO 4.0").text, "OK\r\n");
    EXPECT_EQ(s.proto(), sl_proto_t::v4);
    EXPECT_EQ(s.command("SLPROTO 4.0").text.rfind("ERROR UNEXPECTED ", 0), 0u) << "once";
    EXPECT_EQ(s.command("USERAGENT slinktool/5.0.0 libslink/4.2.0").text, "OK\r\n");
    EXPECT_EQ(s.agent(), "slinktool/5.0.0 libslink/4.2.0");
    EXPECT_EQ(s.command("GETCAPABILITIES").text, "SLPROTO:4.0 SLPROTO:3.1 TIME\r\n");
    EXPECT_EQ(s.command("CAT").text.rfind("ERROR UNSUPPORTED ", 0), 0u);
    EXPECT_EQ(s.command("AUTH USERPASS a b").text.rfind("ERROR UNAUTHORIZED ", 0), 0u)
        << "not over plain TCP";
    EXPECT_EQ(s.command("SELECT *").text.rfind("ERROR UNEXPECTED ", 0), 0u) << "before STATION";
    EXPECT_EQ(s.command("END").text.rfind("ERROR UNEXPECTED ", 0), 0u) << "no station";
    EXPECT_EQ(s.command("STATION YY_*").text.rfind("ERROR ARGUMENTS ", 0), 0u);
    EXPECT_EQ(s.command("STATION XX_T*").text, "OK\r\n");
    EXPECT_EQ(s.command("SELECT 00_B_H_?").text, "OK\r\n");
    EXPECT_EQ(s.command("SELECT !00_B_H_2").text, "OK\r\n");
    EXPECT_EQ(s.command("DATA 16777300").text, "OK\r\n");
    // The station matched already: what follows a second STATION is
    // without effect.
    EXPECT_EQ(s.command("STATION XX_TARV").text, "OK\r\n");
    EXPECT_EQ(s.command("SELECT 00_L_O_G").text, "OK\r\n");
    EXPECT_EQ(s.command("DATA 5").text, "OK\r\n");
    EXPECT_EQ(s.command("ENDFETCH").what, d::start);
    const sl_request_t &r = s.request();
    EXPECT_TRUE(r.v4);
    EXPECT_EQ(r.kind, sl_request_t::kind_t::fetch);
    ASSERT_TRUE(r.seq64);
    EXPECT_EQ(*r.seq64, 16777300u);
    EXPECT_TRUE(s.selected("00", "BH1", 'D'));
    EXPECT_FALSE(s.selected("00", "BH2", 'D'));
    EXPECT_FALSE(s.selected("00", "LOG", 'L'));
    // While data flows: INFO with its patterns, and BYE.
    const auto info = s.command("INFO STREAMS XX_TARV 00_B_H_?");
    EXPECT_EQ(info.what, d::info);
    EXPECT_EQ(info.info, sl_info_t::streams);
    EXPECT_EQ(info.info_stream, "00_B_H_?");
    EXPECT_EQ(s.command("STATION XX_TARV").what, d::ignore);
    EXPECT_EQ(s.command("BYE").what, d::close);
}

TEST(SlSession4, TooLateOrUnknownVersionsAndASeedLink3SessionUntouched)
{
    sl_session_t late(STATION);
    EXPECT_EQ(late.command("HELLO").what, sl_session_t::do_t::reply);
    EXPECT_EQ(late.command("STATION TARV XX").text, "OK\r\n");
    EXPECT_EQ(late.command("SLPROTO 4.0").text.rfind("ERROR UNEXPECTED ", 0), 0u);
    EXPECT_EQ(late.proto(), sl_proto_t::v3);
    sl_session_t other(STATION);
    EXPECT_EQ(other.command("SLPROTO 5.0").text.rfind("ERROR ARGUMENTS ", 0), 0u);
    EXPECT_EQ(other.command("SLPROTO 3.1").text, "OK\r\n");
    EXPECT_EQ(other.proto(), sl_proto_t::v3);
    // A 3.1 client may ask for the capabilities and say what it is too.
    EXPECT_EQ(other.command("GETCAPABILITIES").text, "SLPROTO:4.0 SLPROTO:3.1 TIME\r\n");
    EXPECT_EQ(other.command("STATION TARV XX").text, "OK\r\n");
    EXPECT_EQ(other.command("SELECT 00BH?.D").text, "OK\r\n");
    EXPECT_EQ(other.command("DATA 00002A 2024,05,01,12,00,00").text, "OK\r\n");
    EXPECT_EQ(other.command("END").what, sl_session_t::do_t::start);
    EXPECT_FALSE(other.request().v4);
    EXPECT_EQ(*other.request().seq, 0x2Au);
}

TEST(SlFrame4, HeaderCarriesFormatLengthNumberAndStation)
{
    const std::string h = sl_frame4_head('2', 'D', 512, 0x0102030405060708ULL, "XX_TARV");
    ASSERT_EQ(h.size(), SL_FRAME4_FIXED + 7);
    const std::string want("SE2D\x00\x02\x00\x00\x08\x07\x06\x05\x04\x03\x02\x01\x07XX_TARV", 24);
    EXPECT_EQ(h, want);
    EXPECT_EQ(sl_frame4_head('J', 'I', 5, 0, {}).size(), SL_FRAME4_FIXED) << "INFO: no station";
}

TEST(SlText4, InfoDocumentsParseAndNameTheStreamsAndTheirNumbers)
{
    sl_info_t_data d;
    d.hello = "SeedLink v4.0 (tarvik-seedlink 1.0) :: SLPROTO:4.0 SLPROTO:3.1";
    d.organization = "test org";
    d.network = "XX";
    d.station = "TARV";
    d.description = "test station";
    d.begin_seq = 16777200;
    d.end_seq = 16777299; // the newest
    d.streams = {{"00", "BH1", 'D', 1714564800000000, 1714564860000000, {}},
                 {"00", "LCQ", 'D', 1714564801000000, 1714564861000000, {}},
                 {"00", "LOG", 'L', 1799000000100000, 1799000000100000, {}}};
    bool error = true;
    const auto j = nlohmann::json::parse(sl_text_info4(sl_info_t::streams, d, "*", "*", &error));
    EXPECT_FALSE(error);
    EXPECT_EQ(j["software"], d.hello);
    ASSERT_EQ(j["station"].size(), 1u);
    const auto &st = j["station"][0];
    EXPECT_EQ(st["id"], "XX_TARV");
    EXPECT_EQ(st["begin_seq"], 16777200u);
    EXPECT_EQ(st["end_seq"], 16777300u) << "the next number";
    EXPECT_EQ(st["start_seq"], 16777200u) << "as slinktool reads it";
    ASSERT_EQ(st["stream"].size(), 3u);
    EXPECT_EQ(st["stream"][0]["id"], "00_B_H_1");
    EXPECT_EQ(st["stream"][0]["begin_time"], "2024-05-01T12:00:00.000000Z");
    EXPECT_EQ(st["stream"][0]["start_time"], "2024-05-01T12:00:00.000000Z");
    EXPECT_EQ(st["stream"][0]["end_time"], "2024-05-01T12:01:00.000000Z");
    EXPECT_EQ(st["stream"][2]["subformat"], "L");
    // Patterns pick streams and stations.
    const auto b =
        nlohmann::json::parse(sl_text_info4(sl_info_t::streams, d, "XX_*", "*.2L", &error));
    ASSERT_EQ(b["station"][0]["stream"].size(), 1u);
    EXPECT_EQ(b["station"][0]["stream"][0]["id"], "00_L_O_G");
    const auto none =
        nlohmann::json::parse(sl_text_info4(sl_info_t::stations, d, "YY_*", "*", &error));
    EXPECT_TRUE(none["station"].empty());
    const auto bad = nlohmann::json::parse(sl_text_info4(sl_info_t::gaps, d, "*", "*", &error));
    EXPECT_TRUE(error);
    EXPECT_EQ(bad["error"]["code"], "ARGUMENTS");
}

} // namespace
