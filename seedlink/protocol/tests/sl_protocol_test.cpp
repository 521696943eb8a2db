// The protocol's pure parts exercised directly: the command parser and
// selectors, and the protocol state of one connection.
#include "sl_cmd.h"
#include "sl_helper.h"
#include "sl_session.h"

#include <gtest/gtest.h>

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

} // namespace
