// Modules of tarvik-seedlink exercised directly: the command parser and
// selectors, the protocol state, address ranges, packing, the state file,
// packing again after a restart, and the reader of growing files.

#include "sl_cmd.h"
#include "sl_helper.h"
#include "sl_net.h"
#include "sl_opts.h"
#include "sl_pack.h"
#include "sl_reader.h"
#include "sl_regen.h"
#include "sl_ring.h"
#include "sl_session.h"
#include "sl_soh.h"
#include "sl_state.h"

#include <gtest/gtest.h>
#include <libmseed.h>

#include <cmath>
#include <map>

namespace
{

// Microseconds in a second; record and request times here are int64 microseconds since 1970.
constexpr int64_t US = 1000000;

// Turns a calendar stamp into epoch microseconds. The default of 5 ms matches the default in
// run(), so epoch_us(t) is the start expected of a fixture record at t; times typed in a command
// need msec 0 or their own fraction.
int64_t epoch_us(const fx::stamp_t &t, int msec = 5)
{
    return time_epoch_get(data_time_t{t.year, t.month, t.day, t.hour, t.minute, t.second}) * US +
           msec * 1000;
}

// ---- command lines ----

struct cmd_case_t {
    const char *line;
    bool ok;
    // Compared when ok is true; in a refused case the value is just a filler.
    sl_verb_t verb;
    const char *what; // what the case shows
};

// Runs each line through sl_cmd_parse by itself, with no session behind it, so a line that parses
// here may still be refused by sl_session_t for its state or station.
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
            // A refused line has to carry a reason, since cmd means nothing then.
            EXPECT_NE(p.why, nullptr) << c.what;
        }
    }
}

TEST(SlCmd, ArgumentsAreTaken)
{
    const sl_parse_t d = sl_cmd_parse("DATA 00002A 2024,05,01,12,00,00");
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(*d.cmd.seq, 0x2Au);
    // The typed time has no fraction, so 0 replaces the fixture's default of 5 ms.
    EXPECT_EQ(*d.cmd.begin, epoch_us(fx::stamp_t{2024, 5, 1, 12, 0, 0}, 0));
    // Numbers past the wire's 24 bits are taken modulo 2^24.
    for (const auto &[line, seq] : {std::pair{"DATA 1000000", 0u},
                                    {"FETCH 1000005", 5u},
                                    {"DATA 3FFFFFF", 0xFFFFFFu},
                                    {"DATA FFFFFF", 0xFFFFFFu}}) {
        const sl_parse_t w = sl_cmd_parse(line);
        ASSERT_TRUE(w.ok && w.cmd.seq) << line;
        // Dropping the bits above the low 24 leaves 5 of 0x1000005 and 0xFFFFFF of 0x3FFFFFF,
        // while FFFFFF itself passes unchanged.
        EXPECT_EQ(*w.cmd.seq, seq) << line;
    }
    const sl_parse_t t = sl_cmd_parse("TIME 2024,05,01,12,00,00.25 2024,05,01,12,00,01");
    ASSERT_TRUE(t.ok);
    // The part after the point is a decimal fraction of a second: .25 is 250 ms, not 25.
    EXPECT_EQ(*t.cmd.begin, epoch_us(fx::stamp_t{2024, 5, 1, 12, 0, 0}, 250));
    EXPECT_EQ(*t.cmd.end, epoch_us(fx::stamp_t{2024, 5, 1, 12, 0, 1}, 0));
    // Names are raised to upper case as they are parsed, and the wildcard stays in the text for
    // sl_name_match to apply later.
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
    // The record type letter that follows the point in a selector, such as D in 00BH?.D.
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
        // Fatal, because the selector is dereferenced on the next line.
        ASSERT_TRUE(s) << c.pattern;
        EXPECT_EQ(sl_selector_match(*s, c.loc, c.chan, c.type), c.match)
            << c.pattern << " against '" << c.loc << "' " << c.chan;
    }
    // A star takes any rest of the name, a question mark exactly one character: "T?R" covers three
    // characters and so fails on the four of TARV.
    EXPECT_TRUE(sl_name_match("T*", "TARV"));
    EXPECT_TRUE(sl_name_match("*", "TARV"));
    EXPECT_TRUE(sl_name_match("T?R?", "TARV"));
    EXPECT_FALSE(sl_name_match("T?R", "TARV"));
    EXPECT_FALSE(sl_name_match("X*", "TARV"));
}

TEST(SlCmd, LinesSplitAtEveryTerminator)
{
    // One splitter serves both feeds, as it has to keep an unfinished line between them.
    sl_lines_t l;
    std::vector<std::string> got;
    // An overlong line is recorded as a marker, so the check does not depend on what text, if any,
    // comes with it.
    auto take = [&](sl_lines_t::kind_t k, std::string_view s) {
        got.push_back(k == sl_lines_t::kind_t::too_long ? "<long>" : std::string(s));
        return true;
    };
    // CR, LF and CR LF each end a line, and the empty lines between terminators are not reported.
    // The input stops inside a word, so SEL must wait for the next feed.
    const std::string in = "HELLO\rCAT\nINFO ID\r\n\r\nSEL";
    (void)l.feed(std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(in.data()), in.size()),
                 take);
    // ECT completes SELECT. The line of SL_LINE_MAX + 10 characters must be reported once, and its
    // terminator must bring the splitter back in step so that BYE is read as usual.
    const std::string rest = std::string("ECT\r") + std::string(SL_LINE_MAX + 10, 'x') + "\rBYE\r";
    (void)l.feed(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(rest.data()), rest.size()),
        take);
    EXPECT_EQ(got,
              (std::vector<std::string>{"HELLO", "CAT", "INFO ID", "SELECT", "<long>", "BYE"}));
}

// ---- protocol state ----

const sl_station_t STATION{"XX", "TARV", "test station", "test org", "1.0"};

// Without a STATION command the session serves its one station directly: SELECT is answered, and
// DATA starts the stream at once instead of waiting for END.
TEST(SlSession, UniStationStartsAtDataWithoutReply)
{
    sl_session_t s(STATION);
    EXPECT_EQ(s.command("SELECT 00BH1.D").text, "OK\r\n");
    const auto a = s.command("DATA");
    EXPECT_EQ(a.what, sl_session_t::do_t::start);
    // Packets follow straight after DATA, so an OK here would land in the middle of what the
    // client reads as the stream.
    EXPECT_TRUE(a.text.empty());
    EXPECT_TRUE(s.streaming());
    EXPECT_TRUE(s.selected("00", "BH1", 'D'));
    EXPECT_FALSE(s.selected("00", "BH2", 'D'));
    // While data flows, commands other than INFO and BYE are dropped.
    EXPECT_EQ(s.command("HELLO").what, sl_session_t::do_t::ignore);
    // The session only says what is to be done; building the INFO answer and closing the
    // connection are left to its caller.
    EXPECT_EQ(s.command("INFO ID").what, sl_session_t::do_t::info);
    EXPECT_EQ(s.command("BYE").what, sl_session_t::do_t::close);
}

// After STATION the stream commands are merely noted and answered with OK, and END starts the
// flow. A refused station leaves no station to select for until a later STATION is accepted.
TEST(SlSession, MultiStationTakesItsStationOnly)
{
    sl_session_t s(STATION);
    EXPECT_EQ(s.command("STATION OTHER XX").text, "ERROR\r\n");
    EXPECT_EQ(s.command("SELECT BH1").text, "ERROR\r\n"); // for the refused station
    EXPECT_EQ(s.command("STATION TARV XX").text, "OK\r\n");
    EXPECT_EQ(s.command("SELECT !00BH1").text, "OK\r\n");
    EXPECT_EQ(s.command("TIME 2024,05,01,00,00,00").text, "OK\r\n");
    // TIME has set the request, but nothing may flow before END.
    EXPECT_FALSE(s.streaming());
    EXPECT_EQ(s.command("END").what, sl_session_t::do_t::start);
    EXPECT_EQ(s.request().kind, sl_request_t::kind_t::time);
    // With nothing but a negated selector, the streams it does not name are still sent: BH1 is
    // shut out and BH2 passes.
    EXPECT_FALSE(s.selected("00", "BH1", 'D'));
    EXPECT_TRUE(s.selected("00", "BH2", 'D'));
}

// Once BATCH is acknowledged, station and stream commands bring no reply, not even for a station
// that is refused, so a client can send them without waiting. Their effect shows only after END.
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
    // The number given while silent must have been kept; the check is fatal because the optional
    // is dereferenced next.
    ASSERT_TRUE(s.request().seq);
    EXPECT_EQ(*s.request().seq, 0x2Au);
    // The selector sent after the accepted station is in force although it was never acknowledged.
    EXPECT_TRUE(s.selected("00", "BH1", 'D'));
    EXPECT_FALSE(s.selected("00", "BH2", 'D'));
}

TEST(SlSession, EndWithoutStationAndTooManyErrorsClose)
{
    sl_session_t a(STATION);
    // Nothing was asked for, so there is no stream to start and the session ends.
    EXPECT_EQ(a.command("END").what, sl_session_t::do_t::close);
    sl_session_t b(STATION);
    // Counting from 1 gives SL_ERRORS_MAX - 1 answered errors; the one that reaches the limit
    // closes the session.
    for (unsigned i = 1; i < SL_ERRORS_MAX; ++i)
        EXPECT_EQ(b.command("NONSENSE").what, sl_session_t::do_t::reply);
    EXPECT_EQ(b.command("NONSENSE").what, sl_session_t::do_t::close);
    sl_session_t c(STATION);
    // This limit counts differently from the one for errors: SL_COMMANDS_MAX commands are all
    // answered, and the one after them closes.
    for (unsigned i = 0; i < SL_COMMANDS_MAX; ++i)
        EXPECT_EQ(c.command("HELLO").what, sl_session_t::do_t::reply);
    EXPECT_EQ(c.command("HELLO").what, sl_session_t::do_t::close);
}

// ---- address ranges ----

TEST(SlNet, RangesAllowTheirAddresses)
{
    // Parses a bare address with the range parser and takes its 16 bytes. A fatal ASSERT cannot be
    // used in a lambda that returns a value, so a failed parse is reported and zeros are returned.
    auto addr = [](const char *text) {
        const auto c = sl_cidr_parse(text);
        EXPECT_TRUE(c) << text;
        return c ? c->addr : std::array<uint8_t, 16>{};
    };
    // IPv4 and IPv6 ranges share one list, and each address is compared with both.
    const std::vector<sl_cidr_t> allow{*sl_cidr_parse("192.0.2.0/24"),
                                       *sl_cidr_parse("2001:db8::/32")};
    EXPECT_TRUE(sl_allowed(allow, addr("192.0.2.77")));
    EXPECT_FALSE(sl_allowed(allow, addr("192.0.3.1")));
    EXPECT_TRUE(sl_allowed(allow, addr("2001:db8:1::5")));
    // A /32 in IPv6 fixes the first two groups, so 2001:db8:1::5 is inside and 2001:db9::1 is
    // outside.
    EXPECT_FALSE(sl_allowed(allow, addr("2001:db9::1")));
    // An empty list means no restriction; it does not shut the door.
    EXPECT_TRUE(sl_allowed({}, addr("198.51.100.1")));
    EXPECT_TRUE(sl_allowed({*sl_cidr_parse("0.0.0.0/0")}, addr("198.51.100.1")));
    // A prefix length of 0 covers its own address family and no more: the IPv4 range for
    // everything does not let an IPv6 address in.
    EXPECT_FALSE(sl_allowed({*sl_cidr_parse("0.0.0.0/0")}, addr("::1")));
    // Prefix lengths past 32 or 128, an address of three octets, a name and a slash without a
    // length are refused.
    for (const char *bad : {"192.0.2.0/33", "192.0.2/24", "::/129", "host", "10.0.0.0/"})
        EXPECT_FALSE(sl_cidr_parse(bad)) << bad;
    std::string h;
    uint16_t p = 0;
    // The brackets set an IPv6 address apart from the port and are removed from the host returned.
    EXPECT_TRUE(sl_listen_parse("[::]:18000", &h, &p));
    EXPECT_EQ(h, "::");
    EXPECT_EQ(p, 18000);
    EXPECT_TRUE(sl_listen_parse("127.0.0.1:0", &h, &p)); // the system picks the port
    // Refused are a missing host, a missing colon after the bracket, an IPv6 address without
    // brackets, a port above 65535, and a name where a numeric address is needed.
    for (const char *bad : {"18000", "[::]18000", "::1:18000", "1.2.3.4:70000", "name:18000"})
        EXPECT_FALSE(sl_listen_parse(bad, &h, &p)) << bad;
}

// ---- packing ----

// Feeds high records built by the fixture into a packer; returns the
// records packed.
std::vector<sl_rec_t> pack(sl_packer_t &p, const std::vector<fx::rec_t> &recs, bool flush = true)
{
    std::vector<sl_rec_t> out;
    // The packer calls this during add or flush_all as each record is finished, so out holds them
    // in the order they were closed.
    const sl_emit_t emit = [&](sl_rec_t &&r) { out.push_back(std::move(r)); };
    // Each fixture record is walked in a source of its own, while the packer carries its
    // unfinished records over from one to the next, and also from one call of pack() to another on
    // the same packer.
    for (const fx::rec_t &r : recs) {
        const std::vector<uint8_t> b = fx::high_rec(r);
        data_mem_source_t src(b);
        // A local class cannot use the variables of the enclosing function, so the packer and the
        // emitter are handed in as references.
        struct one_t final : high_visitor_t {
            sl_packer_t &p;
            const sl_emit_t &emit;
            one_t(sl_packer_t &pp, const sl_emit_t &e) : p(pp), emit(e) {}
            // The time of arrival given to add is 0, as it matters only to flush_due, which is not
            // used here.
            bool high_record(const high_rec_t &rec) override
            {
                (void)p.add(rec, 0, emit);
                return true;
            }
            void high_fault(const high_fault_t &) override {}
        } v(p, emit);
        EXPECT_EQ(high_walk(src, v), 0);
    }
    // With flush false, records still being filled stay in the packer, and the caller sees just
    // what add gave out by itself.
    if (flush)
        p.flush_all(emit);
    return out;
}

// Makes n consecutive fixture records one second apart from the given stamp, with the same rate
// and the same milliseconds in each. At 50 Hz each one joins the next without a gap.
std::vector<fx::rec_t> run(fx::stamp_t from, int n, unsigned freq = 50, uint32_t msec = 5)
{
    std::vector<fx::rec_t> v;
    for (int i = 0; i < n; ++i) {
        fx::rec_t r;
        r.t = from.plus(i);
        r.freq = freq;
        r.msec = msec;
        v.push_back(r);
    }
    return v;
}

// The samples of one channel over all records, and the records' starts.
std::vector<int32_t> samples_of(const std::vector<sl_rec_t> &recs, unsigned ch,
                                std::vector<int64_t> *starts = nullptr)
{
    std::vector<int32_t> v;
    for (const sl_rec_t &r : recs) {
        if (r.chan != ch)
            continue;
        const auto s = sl_unpack(r.mseed);
        // The count kept beside the record must agree with what its bytes decode to.
        EXPECT_EQ(s.size(), r.nsamp);
        v.insert(v.end(), s.begin(), s.end());
        if (starts != nullptr)
            starts->push_back(r.start_us);
    }
    return v;
}

// Packs 30 s of six channels and unpacks them again, comparing each channel's samples with the
// fixture and the start of each record with the end of the one before.
TEST(SlPack, SamplesComeBackInContinuousRecords)
{
    const sl_codes_t codes;
    sl_packer_t p(codes);
    const fx::stamp_t t0{2024, 5, 1, 12, 0, 0};
    const auto recs = pack(p, run(t0, 30));
    for (unsigned ch = 0; ch < 6; ++ch) {
        std::vector<int64_t> starts;
        // Values and order are compared over the whole run, so a sample lost or doubled at a
        // record boundary would show here.
        EXPECT_EQ(samples_of(recs, ch, &starts), sl::fixture_samples(t0, 30, ch)) << ch;
        // Each record starts where the one before ended: one segment.
        int64_t next = epoch_us(t0);
        // The first record must start at 12:00:00.005. The comparison is exact, so rounding that
        // crept in from record to record would fail.
        for (const sl_rec_t &r : recs)
            if (r.chan == ch) {
                EXPECT_EQ(r.start_us, next);
                next = r.end_us();
            }
    }
    // Channel codes by freq, the record length, the clock flag.
    for (const sl_rec_t &r : recs)
        EXPECT_EQ(r.channel, sl::fixture_channel(r.chan));
    for (const sl_rec_t &r : recs) {
        // Byte 37 of the miniSEED 2 fixed header holds the I/O and clock flags; the mask leaves
        // the other bits unchecked.
        EXPECT_EQ(r.mseed[37] & SL_IO_CLOCK_LOCKED, SL_IO_CLOCK_LOCKED);
        EXPECT_LE(r.nsamp, SL_REC_SAMPLES_MAX);
    }
}

TEST(SlPack, FullRecordsGoWithoutWaitingForTheFlush)
{
    // Noisy samples take a few bytes each: ten seconds fill records, and
    // each goes out as soon as the next sample does not fit into it.
    const sl_codes_t codes;
    sl_packer_t p(codes);
    const fx::stamp_t t0{2024, 5, 1, 12, 0, 0};
    // No flush, so what comes back was closed by add because it was full.
    const auto recs = pack(p, run(t0, 10), false);
    size_t n = 0;
    for (const sl_rec_t &r : recs)
        if (r.chan == 0) {
            EXPECT_TRUE(r.full);
            n += r.nsamp;
        }
    // Ten seconds at 50 Hz are 500 samples; at least half of them must have left without a flush.
    EXPECT_GE(n, 250u);
    // The packer's pending start must be the first sample not yet given out: with n = 300, for
    // example, 300 * 20 ms puts it 6 s after t0.
    EXPECT_EQ(p.pending_us(0), epoch_us(t0) + int64_t(n) * US / 50);
}

// In each case five seconds are followed by something that cannot continue the same record. The
// packer must close the record there and start the next exactly at the change.
TEST(SlPack, GapOverlapFreqAndClockStartNewRecords)
{
    const sl_codes_t codes;
    const fx::stamp_t t0{2024, 5, 1, 12, 0, 0};
    struct case_t {
        const char *what;
        std::vector<fx::rec_t> second; // follows 5 records from t0
        int64_t expect_start_us;       // start of the first record after the change
    };
    // Applies f to each record of a run and returns the changed copy, which lets a case be written
    // in one expression.
    auto with = [](std::vector<fx::rec_t> v, auto f) {
        for (fx::rec_t &r : v)
            f(r);
        return v;
    };
    // The first two cases break the time line: data reaches to 5 s, then goes on at 8 s or goes
    // back to 3 s. The last two are continuous in time, so only the new rate or the lost clock can
    // force the cut.
    const case_t cases[] = {
        {"gap of 3 s", run(t0.plus(8), 2), epoch_us(t0.plus(8))},
        {"overlap", run(t0.plus(3), 2), epoch_us(t0.plus(3))},
        {"freq change", run(t0.plus(5), 2, 25), epoch_us(t0.plus(5))},
        {"clock lost", with(run(t0.plus(5), 2), [](fx::rec_t &r) { r.flags = 0x03; }),
         epoch_us(t0.plus(5))},
    };
    for (const case_t &c : cases) {
        sl_packer_t p(codes);
        auto all = run(t0, 5);
        all.insert(all.end(), c.second.begin(), c.second.end());
        const auto recs = pack(p, all);
        std::vector<int64_t> starts;
        const auto s = samples_of(recs, 0, &starts);
        // Nothing is dropped at the change. For the overlap both versions of the repeated seconds
        // are kept, 250 + 100 samples; after the change to 25 Hz it is 250 + 50.
        EXPECT_EQ(s.size(), 5u * 50 + c.second.size() * c.second[0].freq) << c.what;
        EXPECT_NE(std::find(starts.begin(), starts.end(), c.expect_start_us), starts.end())
            << c.what;
    }
    // After the freq change the band code follows the rate (25 Hz is still B).
    sl_packer_t p(codes);
    auto all = run(t0, 2);
    const auto one = run(t0.plus(2), 2, 5);
    all.insert(all.end(), one.begin(), one.end());
    const auto recs = pack(p, all);
    // The last record comes from the final flush and so holds 5 Hz samples, for which the band
    // letter is M.
    EXPECT_EQ(recs.back().channel, "MHW");
}

// The sample rate a record's header gives.
double samprate_of(const sl_rec_t &r)
{
    // msr_unpack takes a pointer to non-const data, so it gets a copy.
    std::vector<char> copy(r.mseed.begin(), r.mseed.end());
    MSRecord *msr = nullptr;
    // Stays at -1 when the header cannot be read, which no expected rate comes near.
    double rate = -1;
    // The data flag is 0: the header is parsed and the samples are left packed.
    if (msr_unpack(copy.data(), static_cast<int>(copy.size()), &msr, 0, 0) == MS_NOERROR)
        rate = msr->samprate;
    // The structure may have been allocated even when unpacking failed, so it is freed on both
    // paths.
    if (msr != nullptr)
        msr_free(&msr);
    return rate;
}

TEST(SlPack, UnevenFreqIsRefusedUnlessAllowed)
{
    const fx::stamp_t t0{2024, 5, 1, 12, 0, 0};
    // freq, the true spacing of its samples, the default code of channel 1:
    // each sample is the mean of 50 / freq raw samples 20 ms apart, so 20
    // samples cover 0.8 s at 25 a second, 9 cover 0.9 s at 10 a second.
    struct case_t {
        unsigned freq;
        // From the whole quotient 50 / freq: 20 gives 2 raw samples or 40 ms, hence 25 Hz; 9 gives
        // 5, hence 10 Hz; 7 gives 7, hence 50/7 Hz; 30 gives 1, hence 50 Hz.
        double rate;
        const char *code;
    };
    for (const case_t &c : {case_t{20, 25.0, "BH1"}, case_t{9, 10.0, "BH1"},
                            case_t{7, 50.0 / 7, "MH1"}, case_t{30, 50.0, "BH1"}}) {
        sl_codes_t codes;
        sl_packer_t strict(codes);
        // By default such a rate yields no records at all, not even after the flush.
        EXPECT_TRUE(pack(strict, run(t0, 3, c.freq)).empty()) << c.freq;
        codes.uneven = true;
        sl_packer_t loose(codes);
        // The flush is left out on purpose: all 18 records must come from add alone, the last
        // second included.
        const auto recs = pack(loose, run(t0, 3, c.freq), false);
        // One record a second and channel, each at its own second, its
        // samples at their true times.
        ASSERT_EQ(recs.size(), 3u * 6) << c.freq;
        // Rounded, because the division by 50/7 in floating point may land just beside the true
        // 140000 us.
        const int64_t step = std::llround(US / c.rate);
        for (size_t i = 0; i < recs.size(); ++i) {
            const sl_rec_t &r = recs[i];
            EXPECT_EQ(r.nsamp, c.freq);
            // The records come second by second with six channels in each, so indexes 0 to 5
            // belong to the first second and 6 to 11 to the next.
            EXPECT_EQ(r.start_us, epoch_us(t0.plus(static_cast<int>(i / 6)))) << c.freq;
            // The end follows the true spacing, not the full second: 20 samples of 40 ms end 0.8 s
            // after the start, which leaves 0.2 s without data.
            EXPECT_EQ(r.end_us(), r.start_us + int64_t{c.freq} * step) << c.freq;
            // 50/7 has no exact binary form, hence the tolerance.
            EXPECT_NEAR(samprate_of(r), c.rate, 1e-4) << c.freq;
        }
        EXPECT_EQ(recs[0].channel, c.code) << c.freq;
        // Asking for the code directly must agree with the code in the record; index 0 is what the
        // table calls channel 1.
        EXPECT_EQ(sl_channel_code(codes, 0, c.freq), c.code) << c.freq;
    }
}

// Time quality as the data tools write it: valid board time gives quality D
// and the clock-locked flag, time not valid gives quality Q and the time
// tag questionable flag.
TEST(SlPack, TimeQualityFollowsTheBoardsValidity)
{
    const sl_codes_t codes;
    sl_packer_t p(codes);
    const fx::stamp_t t0{2024, 5, 1, 12, 0, 0};
    auto all = run(t0, 3);
    auto lost = run(t0.plus(3), 3);
    for (fx::rec_t &r : lost)
        r.flags = 0x03;
    all.insert(all.end(), lost.begin(), lost.end());
    const auto recs = pack(p, all);
    size_t valid = 0;
    size_t invalid = 0;
    for (const sl_rec_t &r : recs) {
        // The start alone decides which half a record belongs to, as the change of validity closes
        // the running record and none holds samples from both sides.
        const bool before = r.start_us < epoch_us(t0.plus(3));
        EXPECT_EQ(r.locked, before);
        // Byte 6 of the miniSEED header is the quality letter, and the top bit of byte 38 is the
        // time tag questionable flag.
        EXPECT_EQ(r.mseed[6], before ? 'D' : 'Q');
        EXPECT_EQ(r.mseed[37] & SL_IO_CLOCK_LOCKED, before ? SL_IO_CLOCK_LOCKED : 0);
        EXPECT_EQ(r.mseed[38] & 0x80, before ? 0 : 0x80);
        ++(before ? valid : invalid);
    }
    // Both halves must have produced records, or the checks in the loop would have shown nothing
    // about one of them.
    EXPECT_GT(valid, 0u);
    EXPECT_GT(invalid, 0u);
}

// The age of a part-filled record counts from the arrival time given to add, in milliseconds, and
// not from the time of its samples.
TEST(SlPack, FlushClosesOldPartRecordsOnly)
{
    const sl_codes_t codes;
    sl_packer_t p(codes);
    const fx::stamp_t t0{2024, 5, 1, 12, 0, 0};
    std::vector<sl_rec_t> out;
    const sl_emit_t emit = [&](sl_rec_t &&r) { out.push_back(std::move(r)); };
    const auto b = fx::high_rec(run(t0, 1)[0]);
    data_mem_source_t src(b);
    struct v_t final : high_visitor_t {
        sl_packer_t &p;
        const sl_emit_t &e;
        v_t(sl_packer_t &pp, const sl_emit_t &ee) : p(pp), e(ee) {}
        // The second argument is the arrival time: 1000 ms, from which the two flush calls below
        // measure the age.
        bool high_record(const high_rec_t &r) override
        {
            (void)p.add(r, 1000, e);
            return true;
        }
        void high_fault(const high_fault_t &) override {}
    } v(p, emit);
    ASSERT_EQ(high_walk(src, v), 0);
    p.flush_due(5000, 10000, emit);
    EXPECT_TRUE(out.empty()) << "4 s old, flush after 10 s";
    // 11000 - 1000 is exactly the 10000 ms allowed, so reaching the limit is enough.
    p.flush_due(11000, 10000, emit);
    EXPECT_EQ(out.size(), 6u);
    // Zero stands for nothing pending, whereas next_us keeps the end of the last sample, so that
    // data arriving later can still be seen to continue it.
    EXPECT_EQ(p.pending_us(0), 0);
    EXPECT_EQ(p.next_us(0), epoch_us(t0.plus(1)));
}

// ---- state file and packing again ----

TEST(SlState, EntriesSurviveAndTornOnesAreDropped)
{
    fx::dir_t dir;
    const std::string path = dir.at("state");
    std::string err;
    {
        sl_state_t s;
        ASSERT_EQ(s.open(path, 8, "A", &err), 0) << err;
        EXPECT_EQ(s.last_seq(), 0u);
        // Eleven entries go into eight slots, so 9, 10 and 11 take the places of 1, 2 and 3.
        for (uint64_t q = 1; q <= 11; ++q)
            ASSERT_EQ(s.put({q, int64_t(q) * US, 100, uint8_t(q % 6), 50, true, true}, &err), 0);
    }
    {
        sl_state_t s;
        ASSERT_EQ(s.open(path, 8, "A", &err), 0) << err;
        EXPECT_EQ(s.last_seq(), 11u);
        ASSERT_EQ(s.entries().size(), 8u); // one lap: 4..11
        EXPECT_EQ(s.entries().front().seq, 4u);
        EXPECT_EQ(s.entries().back().start_us, 11 * US);
    }
    {
        // A torn entry (the newest) is not taken.
        FILE *f = std::fopen(path.c_str(), "r+b");
        // Entry 11 lies in slot 11 % 8 = 3. Behind the 64 byte header and three entries of 32
        // bytes, byte 10 of the entry is at 64 + 96 + 10 = 170. A change to the file's layout
        // needs a change here.
        std::fseek(f, 64 + (11 % 8) * 32 + 10, SEEK_SET);
        std::fputc(0x5a, f);
        std::fclose(f);
        sl_state_t s;
        ASSERT_EQ(s.open(path, 8, "A", &err), 0) << err;
        // The damaged newest entry is left out and the one before it becomes the last.
        EXPECT_EQ(s.entries().back().seq, 10u);
    }
    {
        // Other codes: the numbers go on, the entries do not apply.
        sl_state_t s;
        ASSERT_EQ(s.open(path, 8, "B", &err), 0) << err;
        EXPECT_TRUE(s.entries().empty());
        // The count goes on from 10, because the torn entry 11 gives no number either.
        EXPECT_EQ(s.last_seq(), 10u);
    }
}

TEST(SlRegen, RecordsPackedAgainHoldTheSameSamples)
{
    fx::dir_t dir;
    const sl_codes_t codes;
    // Thirty of the 60 seconds fall before midnight and thirty after, so packing again has to
    // carry on from one file into the next.
    const fx::stamp_t t0{2024, 5, 1, 23, 59, 30};
    // Two files across the day change, packed record by record with
    // flushes in between as the server does.
    const auto recs_in = run(t0, 60);
    // The file is chosen by each record's own time, which splits the run at midnight.
    for (const fx::rec_t &r : recs_in)
        sl::append(dir.at(fx::high_name(r.t)), fx::high_rec(r));
    sl_packer_t p(codes);
    std::vector<sl_rec_t> packed;
    // Seven records at a time, flushed after every second part. This mixes full records, records
    // cut short by a flush, and records that run on from one part into the next. The last part
    // starts at 56, which is even, so nothing is left in the packer.
    for (size_t i = 0; i < recs_in.size(); i += 7) {
        const std::vector<fx::rec_t> part(recs_in.begin() + long(i),
                                          recs_in.begin() + long(std::min(i + 7, recs_in.size())));
        auto got = pack(p, part, i % 2 == 0);
        packed.insert(packed.end(), got.begin(), got.end());
    }
    std::vector<sl_state_entry_t> entries;
    // Numbers start at 100, so entry number minus 100 is the index into packed; the comparison
    // below relies on it, also after the older entries are erased.
    for (size_t i = 0; i < packed.size(); ++i)
        entries.push_back({100 + i, packed[i].start_us, packed[i].nsamp, uint8_t(packed[i].chan),
                           uint8_t(packed[i].freq), packed[i].locked, packed[i].full});
    // The server remembers only the newer part.
    entries.erase(entries.begin(), entries.begin() + long(entries.size() / 3));
    std::vector<std::string> logs;
    std::vector<std::pair<uint64_t, sl_rec_t>> again;
    // The return value is the number of records made again, here one for each entry.
    EXPECT_EQ(sl_regen(
                  dir.path(), codes, entries, [&](int, const std::string &t) { logs.push_back(t); },
                  [&](uint64_t seq, sl_rec_t &&r) { again.emplace_back(seq, std::move(r)); }),
              entries.size());
    ASSERT_EQ(again.size(), entries.size());
    for (size_t i = 0; i < again.size(); ++i) {
        const sl_rec_t &orig = packed[again[i].first - 100];
        EXPECT_EQ(again[i].first, entries[i].seq);
        EXPECT_EQ(again[i].second.start_us, orig.start_us);
        EXPECT_EQ(again[i].second.channel, orig.channel);
        EXPECT_EQ(sl_unpack(again[i].second.mseed), sl_unpack(orig.mseed)) << "record " << i;
        // The whole record must be the same byte for byte, header and padding included; comparing
        // the samples first tells a wrong cut from a wrong header.
        EXPECT_EQ(again[i].second.mseed, orig.mseed) << "record " << i;
    }
    EXPECT_TRUE(logs.empty());

    // A record among the others whose samples are gone (pruned): the others
    // still come, in number order, and the loss is logged.
    const auto gone = std::find_if(entries.begin() + 1, entries.end(),
                                   [](const sl_state_entry_t &e) { return e.chan == 3; });
    ASSERT_NE(gone, entries.end());
    // An hour earlier is 22:59 or later on the first day, before the first sample at 23:59:30, so
    // no data can be found for it.
    gone->start_us -= 3600 * US;
    again.clear();
    EXPECT_EQ(sl_regen(
                  dir.path(), codes, entries, [&](int, const std::string &t) { logs.push_back(t); },
                  [&](uint64_t seq, sl_rec_t &&r) { again.emplace_back(seq, std::move(r)); }),
              entries.size() - 1);
    ASSERT_EQ(again.size(), entries.size() - 1);
    // Strictly rising numbers: leaving one out must neither disturb the order nor repeat a record.
    for (size_t i = 1; i < again.size(); ++i)
        EXPECT_LT(again[i - 1].first, again[i].first);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0], "1 records of the state file are no longer in the data files");
}

// ---- following growing files ----

struct follow_t {
    std::vector<int64_t> times; // of the records delivered
    std::vector<std::string> logs;
    // Declared after logs, since its callback writes there and logs must exist by the time the
    // reader is constructed. The callback holds this, so a follow_t must stay where it was made.
    sl_reader_t rd;
    explicit follow_t(const std::string &root)
        : rd(root, [this](int, const std::string &t) { logs.push_back(t); })
    {
    }
    // Repeats the reader's call until it reports the end of the data, and returns how many records
    // came in total; one call may stop before the end.
    size_t read()
    {
        bool at_end = false;
        size_t n = 0;
        do
            n += rd.read(
                100,
                [&](const high_rec_t &r) {
                    times.push_back(sl_head_time_us(r.head));
                    return true;
                },
                &at_end);
        while (!at_end);
        return n;
    }
};

TEST(SlReader, FollowsAppendsAcrossHourDayAndMonth)
{
    fx::dir_t dir;
    // Ten seconds before the end of May: records 0 to 9 go to the May file, and record 10 opens
    // June.
    const fx::stamp_t t0{2024, 5, 31, 23, 59, 50};
    auto add = [&](int from, int n) {
        for (const fx::rec_t &r : run(t0.plus(from), n))
            sl::append(dir.at(fx::high_name(r.t)), fx::high_rec(r));
    };
    add(0, 5);
    follow_t f(dir.path());
    // The five records already in the file are passed over; reading begins with what is appended
    // later.
    f.rd.start_at_end();
    EXPECT_EQ(f.read(), 0u) << "starts after what is there";
    add(5, 5);
    EXPECT_EQ(f.read(), 5u);
    // Half a record: not delivered until its rest is there.
    const auto next = fx::high_rec(run(t0.plus(10), 1)[0]);
    const std::string june = dir.at(fx::high_name(t0.plus(10)));
    sl::append(june, std::vector<uint8_t>(next.begin(), next.begin() + 100));
    EXPECT_EQ(f.read(), 0u);
    sl::append(june, std::vector<uint8_t>(next.begin() + 100, next.end()));
    add(11, 4);
    // The completed record and the four added after it; the half read earlier must not have been
    // lost or counted.
    EXPECT_EQ(f.read(), 5u);
    ASSERT_EQ(f.times.size(), 10u);
    // Records 5 to 14, each once and in order across the change of file.
    for (size_t i = 0; i < f.times.size(); ++i)
        EXPECT_EQ(f.times[i], epoch_us(t0.plus(5 + int(i))));
    // An unfinished record at the end of a file is waited for and is not reported as torn.
    EXPECT_TRUE(f.logs.empty());
}

TEST(SlReader, TornAndDamagedRecordsAreSkippedAndLogged)
{
    fx::dir_t dir;
    const fx::stamp_t t0{2024, 5, 1, 12, 0, 0};
    const std::string path = dir.at(fx::high_name(t0));
    std::vector<uint8_t> b;
    for (int i = 0; i < 3; ++i) {
        const auto r = fx::high_rec(run(t0.plus(i), 1)[0]);
        b.insert(b.end(), r.begin(), r.end());
    }
    // A torn record (its first 300 bytes) and then whole ones again, as a
    // recorder restarted after a crash leaves it.
    const auto torn = fx::high_rec(run(t0.plus(3), 1)[0]);
    b.insert(b.end(), torn.begin(), torn.begin() + 300);
    // These records begin right behind the 300 bytes, not where the torn record would have ended,
    // so the reader must find the next start inside the length it expected to skip.
    for (int i = 4; i < 7; ++i) {
        const auto r = fx::high_rec(run(t0.plus(i), 1)[0]);
        b.insert(b.end(), r.begin(), r.end());
    }
    sl::append(path, b);
    follow_t f(dir.path());
    // The start time is inclusive: the record at t0 itself is delivered.
    f.rd.start_at_time(epoch_us(t0));
    EXPECT_EQ(f.read(), 6u);
    ASSERT_EQ(f.times.size(), 6u);
    // The fourth record delivered is that of second 4; second 3 is the torn one.
    EXPECT_EQ(f.times[3], epoch_us(t0.plus(4)));
    // One tear gives one line, however many bytes are skipped to get past it.
    ASSERT_EQ(f.logs.size(), 1u);
    EXPECT_NE(f.logs[0].find("torn"), std::string::npos) << f.logs[0];
}

TEST(SlRing, NumbersFindTheirPackets)
{
    // Room for four packets: after six pushes 1 and 2 are gone and 3 to 6 remain.
    sl_ring_t ring(4);
    sl_rec_t r;
    // 50 samples at 50 Hz make each packet one second long, starting at as many seconds as its
    // number.
    r.freq = 50;
    r.nsamp = 50;
    for (uint64_t s = 1; s <= 6; ++s) {
        r.start_us = int64_t(s) * US;
        ring.push(sl_packet_make(s, r));
    }
    EXPECT_EQ(ring.first_seq(), 3u);
    EXPECT_EQ(ring.next_seq(), 7u);
    EXPECT_EQ(ring.at(2), nullptr);
    ASSERT_NE(ring.at(3), nullptr);
    // A packet on the wire begins with SL and the number as six hex digits.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>((*ring.at(3))->wire.data()), 8),
              "SL000003");
    EXPECT_EQ(ring.find_wire(5), 5u);
    EXPECT_EQ(ring.find_wire(7), 7u) << "the next to come";
    // Number 1 has been pushed out, so the answer is empty and not the oldest packet kept.
    EXPECT_FALSE(ring.find_wire(1));
    // One microsecond after 4 s still lies in packet 4, which reaches to 5 s.
    EXPECT_EQ(ring.find_time(int64_t(4) * US + 1), 4u);
    // Takes the numbers past 24 bits: the low 24 bits of 0x1000002 are 2, so wire number 2 must
    // now be found as the full number.
    ring.skip_to(0x1000002);
    EXPECT_EQ(ring.find_wire(0x000002), 0x1000002u) << "wrapped numbers";
}

} // namespace

namespace
{

// ---- the command line ----

TEST(SlOpts, ShortOptionsKeepToTheFieldsHabits)
{
    struct case_t {
        std::vector<std::string> args;
        sl_opts_result_t result;
    };
    const case_t cases[] = {
        {{"--state", "/tmp/s", "--listen", "127.0.0.1:0", "--max-connections", "5"},
         sl_opts_result_t::run},
        {{"-d", "/tmp", "-a", "127.0.0.0/8", "-f", "2", "-b", "100", "-q", "16"},
         sl_opts_result_t::run},
        // -s STA, -l, -c mean other things to SeedLink people: refused
        {{"-s", "TARV"}, sl_opts_result_t::error},
        {{"-l", "127.0.0.1:0"}, sl_opts_result_t::error},
        {{"-c", "5"}, sl_opts_result_t::error},
        {{"-V"}, sl_opts_result_t::version},
        {{"-h"}, sl_opts_result_t::help},
    };
    for (const case_t &c : cases) {
        // The first word is the program name, as in the argv of main.
        std::vector<std::string> words{"tarvik-seedlink"};
        words.insert(words.end(), c.args.begin(), c.args.end());
        // Holds pointers into the strings of words, so words must not grow or go away before
        // parsing is done.
        std::vector<char *> argv;
        for (std::string &w : words)
            argv.push_back(w.data());
        // The closing null that argv has in main; it is not part of the count passed.
        argv.push_back(nullptr);
        sl_opts_t o;
        std::string err;
        SCOPED_TRACE(words[1]);
        EXPECT_EQ(sl_opts_parse(static_cast<int>(words.size()), argv.data(), &o, &err), c.result)
            << err;
        // The values are checked for the long options; for the other accepted case it is enough
        // that the line parses.
        if (c.result == sl_opts_result_t::run && words[1] == "--state") {
            EXPECT_EQ(o.feed.state_path, "/tmp/s");
            EXPECT_EQ(o.server.port, 0);
            EXPECT_EQ(o.server.max_connections, 5u);
        }
    }
}

// The text of an SOH LOG record.
std::string soh_text(const sl_rec_t &r)
{
    // Big-endian header fields: bytes 30 and 31 hold the sample count, which for a text record is
    // its length in characters, and bytes 44 and 45 the offset of the data. Bytes 01 02 give 258.
    const unsigned n = static_cast<unsigned>(r.mseed[30] << 8 | r.mseed[31]);
    const unsigned at = static_cast<unsigned>(r.mseed[44] << 8 | r.mseed[45]);
    return std::string(reinterpret_cast<const char *>(r.mseed.data()) + at, n);
}

TEST(SlSoh, StatusChangesAreLoggedOnceEach)
{
    using kv_t = std::vector<std::pair<std::string, std::string>>;
    const kv_t base{{"status", "recording"}, {"state", "recording"}, {"newest_valid", "1"},
                    {"written_high", "10"},  {"lost_high", "0"},     {"started", "100"}};
    // Copies the base status and replaces the value of one key, so each case differs from the base
    // in a single field.
    const auto with = [&](const std::string &k, const std::string &v) {
        kv_t r = base;
        for (auto &e : r)
            if (e.first == k)
                e.second = v;
        return r;
    };
    struct case_t {
        const char *what;
        std::optional<kv_t> next; // nullopt: the file is gone
        const char *logged;       // nullptr: nothing
    } const cases[] = {
        {"the same again", base, nullptr},
        {"only a count that always moves", with("written_high", "11"), nullptr},
        {"time no longer valid", with("newest_valid", "0"),
         "recorder: board time valid 0 (recording)"},
        {"a loss", with("lost_high", "3"), "recorder: high records lost 3 (recording)"},
        {"a new state", with("state", "write error"), "recorder: state write error (recording)"},
        {"a restart", with("started", "200"), "recorder: started 200 (recording)"},
        {"the file gone", std::nullopt, "recorder: status file gone"},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.what);
        // Switching on again for each case must forget the status of the case before, as the base
        // status has to be logged in full once more.
        sl_soh_set(true, sl_codes_t{});
        ASSERT_TRUE(sl_soh_status_take(&base, 1000000));
        // Taking empties the queue, so the second take below returns just what the change has
        // added.
        const std::vector<sl_rec_t> first = sl_soh_take();
        ASSERT_EQ(first.size(), 1u);
        EXPECT_EQ(soh_text(first[0]), "1970-01-01T00:00:01Z recorder: state recording, board time "
                                      "valid 1, high records lost 0, started 100 (recording)\r\n");
        // A null pointer tells that the status file is gone; the optional is dereferenced only
        // when it holds a value.
        const bool added =
            c.next ? sl_soh_status_take(&*c.next, 2000000) : sl_soh_status_take(nullptr, 2000000);
        EXPECT_EQ(added, c.logged != nullptr);
        const std::vector<sl_rec_t> got = sl_soh_take();
        ASSERT_EQ(got.size(), c.logged != nullptr ? 1u : 0u);
        if (c.logged != nullptr) {
            const sl_rec_t &r = got[0];
            EXPECT_EQ(r.channel, "LOG");
            EXPECT_EQ(r.chan, SL_CHAN_LOG);
            EXPECT_EQ(r.start_us, 2000000);
            // The header counts characters, but the record covers no time, so its end equals its
            // start.
            EXPECT_EQ(r.end_us(), 2000000) << "a LOG record has no samples";
            EXPECT_EQ(soh_text(r), std::string("1970-01-01T00:00:02Z ") + c.logged + "\r\n");
        }
    }
    // The log's state is shared by the whole process, so it is switched off for the tests that
    // follow; while off, a status is neither taken nor queued.
    sl_soh_set(false, sl_codes_t{});
    EXPECT_FALSE(sl_soh_status_take(&base, 1000000));
    EXPECT_TRUE(sl_soh_take().empty());
}

TEST(SlSoh, TheServersOwnLinesAreBoundedTheRecordersAreNot)
{
    sl_soh_set(true, sl_codes_t{});
    int waits = 0;
    // Counts the calls that announce a waiting line.
    sl_soh_waiting_set([&] { ++waits; });
    const int64_t t0 = 1000 * US;
    // These lines are a microsecond apart, so the allowance cannot refill on the way and the last
    // five are refused.
    for (unsigned i = 0; i < SL_SOH_OWN_BURST + 5; ++i)
        sl_soh_log("tarvik-seedlink", "refused", t0 + i);
    // Lines from the recorder come after the allowance is used up and must still go through.
    for (int i = 0; i < 3; ++i)
        sl_soh_log("recorder", "state RECORDING", t0 + 100 + i);
    EXPECT_EQ(sl_soh_take().size(), SL_SOH_OWN_BURST + 3u) << "five of the server's left out";
    // Called once for each line kept, and not for those left out.
    EXPECT_EQ(waits, static_cast<int>(SL_SOH_OWN_BURST) + 3);
    // A minute on, one more goes, and says how many did not.
    sl_soh_log("tarvik-seedlink", "refused", t0 + SL_SOH_OWN_EVERY_US);
    const std::vector<sl_rec_t> late = sl_soh_take();
    ASSERT_EQ(late.size(), 1u);
    EXPECT_NE(soh_text(late[0]).find("refused (5 lines before left out)"), std::string::npos)
        << soh_text(late[0]);
    // Its time is the one its header carries, in tenths of milliseconds.
    sl_soh_log("recorder", "a line", t0 + 123456);
    const std::vector<sl_rec_t> one = sl_soh_take();
    ASSERT_EQ(one.size(), 1u);
    // 123456 us is cut down to 123400, as the header has no room for less than 100 us.
    EXPECT_EQ(one[0].start_us, t0 + 123400);
    sl::packet_t p;
    p.rec.assign(one[0].mseed.begin(), one[0].mseed.end());
    // Reads the start back from the record's bytes, to show that the field and the header agree.
    EXPECT_EQ(sl::got_of(p).start_us, one[0].start_us);
    // The callback refers to the local variable waits, so it must be removed before the test
    // returns.
    sl_soh_waiting_set(nullptr);
    sl_soh_set(false, sl_codes_t{});
}

TEST(SlSoh, ClockQualityHasEveryWholeSecondOnceAndPacksAgainTheSame)
{
    // The first channel's records at 50 Hz, 0.005 s past the second: the
    // next one starts where the last ended; another channel gives nothing.
    const auto rec = [](unsigned chan, int64_t start_us, uint32_t nsamp, bool locked) {
        sl_rec_t r;
        r.chan = chan;
        r.start_us = start_us;
        r.nsamp = nsamp;
        r.freq = 50;
        r.locked = locked;
        return r;
    };
    const sl_codes_t codes;
    sl_lcq_t lcq;
    std::vector<sl_rec_t> made;
    // At 50 Hz a sample takes 20 ms: 150 samples last 3 s, 10 last 0.2 s and 40 last 0.8 s. This
    // gives the end times noted beside the records.
    for (const sl_rec_t &r : {rec(0, 5000, 150, true),      // 0.005 .. 3.005: seconds 1, 2, 3
                              rec(1, 5000, 150, true),      // not the first channel
                              rec(0, 3005000, 10, false),   // 3.005 .. 3.205: no whole second
                              rec(0, 3205000, 100, false),  // .. 5.205: seconds 4, 5
                              rec(0, 5205000, 40, true),    // .. 6.005: second 6
                              rec(0, 5205000, 40, true)}) { // again: nothing twice
        sl_rec_t q;
        // False means the record adds no whole second not yet told, and q is not used then.
        if (lcq.next(codes, r, &q))
            made.push_back(q);
    }
    std::vector<std::pair<int64_t, std::vector<int32_t>>> got;
    for (const sl_rec_t &q : made) {
        EXPECT_EQ(q.channel, "LCQ");
        EXPECT_EQ(q.chan, SL_CHAN_LCQ);
        got.emplace_back(q.start_us, sl_unpack(q.mseed));
        // The archive's entry makes the very same bytes again.
        sl_rec_t again;
        // Start, count and lock state are enough to build the record again, so these can be stored
        // in place of the samples.
        ASSERT_TRUE(sl_soh_lcq_pack(codes, q.start_us, q.nsamp, q.locked, &again));
        EXPECT_EQ(again.mseed, q.mseed);
        EXPECT_EQ(again.end_us(), q.end_us());
    }
    // One sample for each whole second, 100 while locked and 0 while not. Seconds 4 and 5 form a
    // record of their own because the lock state differs.
    const std::vector<std::pair<int64_t, std::vector<int32_t>>> want{
        {1000000, {100, 100, 100}}, {4000000, {0, 0}}, {6000000, {100}}};
    EXPECT_EQ(got, want);
    // A restart goes on after the last second told.
    sl_lcq_t after;
    // The argument is the first second still to be told, since the record made below starts at 7
    // itself.
    after.resume_set(7 * US);
    sl_rec_t q;
    // This record ends at 6.005 s, so it holds second 6 and nothing newer.
    EXPECT_FALSE(after.next(codes, rec(0, 5205000, 40, true), &q));
    ASSERT_TRUE(after.next(codes, rec(0, 6005000, 100, true), &q));
    EXPECT_EQ(q.start_us, 7 * US);
}

} // namespace
