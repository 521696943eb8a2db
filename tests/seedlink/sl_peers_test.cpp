// The field's own SeedLink clients against tarvik-seedlink and the real
// recorder on the simulated board, run as users run them: slinktool
// (dumping what it gets, -o), slarchive (into an SDS tree) and libslink's
// slclient (which lists what it gets), uni- and multi-station, with
// selectors, time windows and INFO, slinktool and slclient in SeedLink 4.0
// (their own choice) and in 3.1 (-3), slarchive in 3.1; a day in 4.0. What
// they received is held against tarvik-data's dump of the recorder's files
// and against what the server holds.

#include "sl_peers.h"
#include "sl_state.h"

#include <nlohmann/json.hpp>

namespace
{

using peers::expect_t;
using peers::peer_kind_t;
using peers::peer_t;
using peers::proto_t;
using peers::site_t;

const std::set<std::string> BH_NOT_V = {"BH1", "BH2", "BH3", "BHU", "BHW"};

// A client, the protocol it is told to speak and its selection, and what
// that selection passes.
struct stream_case_t {
    const char *name;
    peer_kind_t kind;
    proto_t proto;
    std::vector<std::string> select;
    expect_t expect;
};

const stream_case_t STREAM_CASES[] = {
    {"slinktool-uni-4.0", peer_kind_t::slinktool, proto_t::v4_0, {}, {}},
    {"slinktool-multi-4.0", peer_kind_t::slinktool, proto_t::v4_0, {"-S", "XX_TARV"}, {}},
    {"slinktool-uni-bh-not-v-4.0",
     peer_kind_t::slinktool,
     proto_t::v4_0,
     {"-s", "BH? !BHV"},
     {BH_NOT_V, false}},
    // Selectors in 4.0's own form: a stream ID, and one without a location.
    {"slinktool-multi-ids-bh1-lcq-4.0",
     peer_kind_t::slinktool,
     proto_t::v4_0,
     {"-S", "XX_TARV:00_B_H_1 L_C_Q"},
     {{"BH1", "LCQ"}, false}},
    {"slinktool-uni-3.1", peer_kind_t::slinktool, proto_t::v3_1, {}, {}},
    {"slinktool-multi-bh-not-v-3.1",
     peer_kind_t::slinktool,
     proto_t::v3_1,
     {"-S", "XX_TARV:BH? !BHV"},
     {BH_NOT_V, false}},
    {"slarchive-uni-3.1", peer_kind_t::slarchive, proto_t::v3_1, {}, {}},
    {"slarchive-multi-wildcard-data-lcq-not-bh2-3.1",
     peer_kind_t::slarchive,
     proto_t::v3_1,
     {"-S", "XX_T?RV:00BH?.D LCQ !BH2"},
     {{"BH1", "BH3", "BHU", "BHV", "BHW", "LCQ"}, false}},
    {"slclient-multi-4.0", peer_kind_t::slclient, proto_t::v4_0, {"-S", "XX_TARV"}, {}},
    {"slclient-multi-star-soh-bhw-4.0",
     peer_kind_t::slclient,
     proto_t::v4_0,
     {"-S", "XX_TA*:LOG.L LCQ BHW"},
     {{"LOG", "LCQ", "BHW"}, false}},
    {"slclient-multi-3.1", peer_kind_t::slclient, proto_t::v3_1, {"-S", "XX_TARV"}, {}},
    {"slclient-multi-star-soh-bhw-3.1",
     peer_kind_t::slclient,
     proto_t::v3_1,
     {"-S", "XX_TA*:LOG.L LCQ BHW"},
     {{"LOG", "LCQ", "BHW"}, false}},
};

// The value of a key=value line of the recorder's status file.
std::string status_value(const std::string &text, const std::string &key)
{
    const size_t at = text.find(key + "=");
    if (at == std::string::npos || (at > 0 && text[at - 1] != '\n'))
        return {};
    const size_t from = at + key.size() + 1;
    return text.substr(from, text.find('\n', from) - from);
}

// How the server keeps its numbers: its state file and archive index, or
// none (--state with an empty name).
struct keeping_t {
    const char *name;
    std::vector<std::string> args;
};

void PrintTo(const keeping_t &k, std::ostream *os)
{
    *os << k.name;
}

class PeersStream : public ::testing::TestWithParam<keeping_t>
{
};

// Every client connected before the recorder writes its first record gets
// every record the server makes for its selection once, under its number
// (whole in SeedLink 4.0, its low 24 bits in 3.1); the samples are the
// files' own. The recorder runs 4 minutes of board time
// three hours behind this machine's clock, with 20 seconds missing.
TEST_P(PeersStream, EveryRecordOnceWhateverTheClientAndSelection)
{
    PEERS_READY();
    site_t site(std::string("stream-") + GetParam().name);
    ASSERT_TRUE(site.server_start(GetParam().args)) << site.server_log();
    std::vector<std::unique_ptr<peer_t>> ps;
    for (const stream_case_t &c : STREAM_CASES) {
        ps.push_back(
            std::make_unique<peer_t>(c.kind, c.proto, site.at(c.name), c.select, site.port));
        ASSERT_TRUE(ps.back()->start()) << c.name;
    }
    ASSERT_TRUE(peers::wait_streaming(site.port, ps.size())) << site.server_log();

    const int64_t t0 = peers::wall_s() - 3 * 3600;
    ASSERT_EQ(site.recorder_run(t0, 240, {"--skip", "100:20"}), 0) << site.recorder_log();
    std::string err;
    const peers::files_t files = peers::files_dump(site.data, &err);
    ASSERT_EQ(err, "");
    ASSERT_GE(files[0].size(), 200u * 50) << "the recorder wrote too little";

    // After its clean stop the recorder's status file says that it stopped,
    // and the LOG stream tells it.
    const std::string status = fx::read_all(site.status);
    const std::string state = status_value(status, "state");
    EXPECT_NE(state, "RECORDING") << "the status file after the recorder's clean stop:\n" << status;

    for (size_t i = 0; i < ps.size(); ++i) {
        const stream_case_t &c = STREAM_CASES[i];
        SCOPED_TRACE(c.name);
        std::vector<peers::held_t> held;
        EXPECT_TRUE(peers::wait_all(*ps[i], site.port, 1, files, c.expect, &held))
            << "the client did not get everything in time\n"
            << ps[i]->log_tail();
        EXPECT_EQ(ps[i]->stop(), 0) << ps[i]->log_tail();
        peers::expect_exactly_once(*ps[i], held, files, c.expect);
        if (i == 0 && state != "RECORDING") {
            bool told = false;
            for (const peers::held_t &h : held)
                told = told || (h.rec.cha == "LOG" &&
                                h.rec.text.find("state " + state) != std::string::npos);
            EXPECT_TRUE(told) << "no LOG record tells the state " << state;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Server, PeersStream,
                         ::testing::Values(keeping_t{"state_and_index", {}},
                                           keeping_t{"no_state", {"--state", ""}}),
                         [](const auto &param) { return std::string(param.param.name); });

// A window of board time a client asks for with -tw, from the start of the
// recording on (seconds; no end: open).
struct window_case_t {
    const char *name;
    peer_kind_t kind;
    proto_t proto;
    std::vector<std::string> select;
    std::set<std::string> streams;
    int from_s;
    std::optional<int> to_s;
};

const window_case_t WINDOW_CASES[] = {
    {"slinktool-uni-across-the-hour-4.0",
     peer_kind_t::slinktool,
     proto_t::v4_0,
     {},
     peers::ALL_STREAMS,
     50,
     110},
    {"slarchive-uni-across-the-hour-3.1",
     peer_kind_t::slarchive,
     proto_t::v3_1,
     {},
     peers::ALL_STREAMS,
     50,
     110},
    {"slinktool-multi-bh1-within-the-hour-4.0",
     peer_kind_t::slinktool,
     proto_t::v4_0,
     {"-S", "XX_TARV:BH1"},
     {"BH1"},
     17,
     33},
    {"slarchive-multi-not-lcq-to-the-end-3.1",
     peer_kind_t::slarchive,
     proto_t::v3_1,
     {"-S", "XX_TARV:!LCQ"},
     {"BH1", "BH2", "BH3", "BHU", "BHV", "BHW", "LOG"},
     140,
     {}},
};

// A time window (-tw) as the server documents it: the records from the one
// that ends after the begin to the last that starts at or before the end,
// whole and under their own numbers, the transfer then ended; with no end,
// every record that ends after the begin, and on.
TEST(PeersWindow, TheRecordsOfTheWindowWholeUnderTheirNumbers)
{
    PEERS_READY();
    site_t site("window");
    ASSERT_TRUE(site.server_start()) << site.server_log();
    // Three minutes of board time over an hour's change, three hours behind
    // this machine's clock.
    const int64_t t0 = (peers::wall_s() - 3 * 3600) / 3600 * 3600 + 58 * 60 + 30;
    ASSERT_EQ(site.recorder_run(t0, 180), 0) << site.recorder_log();
    std::string err;
    const peers::files_t files = peers::files_dump(site.data, &err);
    ASSERT_EQ(err, "");
    std::vector<peers::held_t> held;
    ASSERT_TRUE(peers::wait_until([&] {
        held = peers::fetch(site.port, 1);
        return peers::held_covers(held, files);
    })) << site.server_log();

    for (const window_case_t &c : WINDOW_CASES) {
        SCOPED_TRACE(c.name);
        const int64_t from = t0 + c.from_s;
        const std::string tw =
            peers::sl_time(from) + ":" + (c.to_s ? peers::sl_time(t0 + *c.to_s) : "");
        std::vector<std::string> select = c.select;
        select.insert(select.end(), {"-tw", tw});
        peer_t p(c.kind, c.proto, site.at(c.name), select, site.port);
        ASSERT_TRUE(p.start());

        const expect_t e{c.streams, false, from * peers::US,
                         c.to_s ? (t0 + *c.to_s) * peers::US : INT64_MAX};
        std::vector<peers::held_t> want = held;
        if (c.to_s) {
            EXPECT_EQ(p.wait_exit(), 0) << "the transfer ends with the window\n" << p.log_tail();
        } else {
            EXPECT_TRUE(peers::wait_all(p, site.port, 1, files, e, &want)) << p.log_tail();
            EXPECT_EQ(p.stop(), 0) << p.log_tail();
        }
        std::erase_if(want, [&](const peers::held_t &h) { return !e.passes(h.rec); });
        ASSERT_FALSE(want.empty());
        // Within the window's records every stream's samples are the files'.
        peers::files_t cut;
        for (unsigned ch = 0; ch < 6; ++ch) {
            int64_t lo = INT64_MAX, hi = INT64_MIN;
            for (const peers::held_t &h : want)
                if (h.rec.cha == peers::CHANNELS[ch]) {
                    lo = std::min(lo, h.rec.start_us / 1000);
                    hi = std::max(hi, h.rec.end_us() / 1000);
                }
            for (const peers::sample_t &x : files[ch])
                if (x.t_ms >= lo && x.t_ms < hi)
                    cut[ch].push_back(x);
        }
        peers::expect_exactly_once(p, want, cut, e);
    }
}

// What INFO and a ping give, each level the clients ask for, formatted by
// slinktool (-I, -L, -Q, -G, -C, with -f for more) or raw (-i LEVEL).
struct info_case_t {
    const char *name;
    std::vector<std::string> args;
};

const info_case_t INFO_CASES[] = {
    {"ping", {"-P"}},
    {"id", {"-I"}},
    {"stations", {"-L"}},
    {"stations-with-numbers", {"-L", "-f"}},
    {"streams", {"-Q"}},
    {"gaps", {"-G"}},
    {"connections", {"-C", "-f"}},
    {"raw-id", {"-i", "ID"}},
    {"raw-capabilities", {"-i", "CAPABILITIES"}},
    {"raw-stations", {"-i", "STATIONS"}},
    {"raw-streams", {"-i", "STREAMS"}},
    {"raw-gaps", {"-i", "GAPS"}},
    {"raw-connections", {"-i", "CONNECTIONS"}},
    {"raw-all", {"-i", "ALL"}},
    {"raw-unknown-level", {"-i", "FORMATS"}},
};

// The lines of a text.
std::vector<std::string> lines_of(const std::string &t)
{
    std::vector<std::string> v;
    size_t from = 0;
    for (size_t nl; (nl = t.find('\n', from)) != std::string::npos; from = nl + 1)
        v.push_back(t.substr(from, nl - from));
    if (from < t.size())
        v.push_back(t.substr(from));
    return v;
}

// An XML attribute of the first element that has it.
std::string xml_attr(const std::string &xml, const std::string &name, size_t from = 0)
{
    const size_t at = xml.find(" " + name + "=\"", from);
    if (at == std::string::npos)
        return {};
    const size_t b = at + name.size() + 3;
    return xml.substr(b, xml.find('"', b) - b);
}

// The length of the time that starts at s[at] as INFO writes it, in 3.1
// (2024/05/01 12:00:00.0000, to 0.1 ms) or in 4.0
// (2024-05-01T12:00:00.000000Z); 0 when none starts there.
size_t info_time_len(const std::string &s, size_t at)
{
    auto digits = [&](size_t from, size_t n) {
        for (size_t k = from; k < from + n; ++k)
            if (k >= s.size() || s[k] < '0' || s[k] > '9')
                return false;
        return true;
    };
    if (!digits(at, 4))
        return 0;
    if (at + 24 <= s.size() && s[at + 4] == '/' && s[at + 7] == '/' && s[at + 19] == '.')
        return 24;
    if (at + 27 <= s.size() && s[at + 4] == '-' && s[at + 7] == '-' && s[at + 10] == 'T' &&
        s[at + 19] == '.' && s[at + 26] == 'Z')
        return 27;
    return 0;
}

// Whether two times as INFO writes them are the same to the last digit of
// 3.1's (0.1 ms): the server may round a time where a record's header
// truncates it.
bool info_time_same(const std::string &a, const std::string &b)
{
    const auto ta = peers::time_parse(a), tb = peers::time_parse(b);
    return ta && tb && std::llabs(*ta - *tb) <= 100;
}

// Whether two lines of INFO output say the same, their times equal as
// info_time_same has them.
bool info_line_same(const std::string &a, const std::string &b)
{
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const size_t la = info_time_len(a, i), lb = info_time_len(b, j);
        if (la != 0 && la == lb) {
            if (!info_time_same(a.substr(i, la), b.substr(j, lb)))
                return false;
            i += la;
            j += lb;
        } else if (a[i++] != b[j++]) {
            return false;
        }
    }
    return i == a.size() && j == b.size();
}

// A listing's lines (trailing empty ones aside) against the lines wanted,
// in any order, each as info_line_same takes it.
void expect_listing(std::vector<std::string> got, std::vector<std::string> want,
                    const std::string &shown)
{
    while (!got.empty() && got.back().empty())
        got.pop_back();
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    std::string wanted;
    for (const std::string &w : want)
        wanted += w + "\n";
    bool same = got.size() == want.size();
    for (size_t i = 0; same && i < got.size(); ++i)
        same = info_line_same(got[i], want[i]);
    EXPECT_TRUE(same) << "shown:\n" << shown << "held:\n" << wanted;
}

// The gaps of each channel's samples (breaks longer than a sample's
// spacing), as INFO times: from just after the last sample to the next.
std::map<std::string, std::vector<std::string>> gaps_of(const peers::files_t &files)
{
    std::map<std::string, std::vector<std::string>> g;
    for (unsigned ch = 0; ch < 6; ++ch) {
        auto &v = g[peers::CHANNELS[ch]];
        for (size_t i = 1; i < files[ch].size(); ++i)
            if (files[ch][i].t_ms - files[ch][i - 1].t_ms > 20)
                v.push_back("  Gap: " + peers::info_time((files[ch][i - 1].t_ms + 20) * 1000) +
                            " - " + peers::info_time(files[ch][i].t_ms * 1000));
    }
    return g;
}

// What the INFO cases ask: a server with its organization and description,
// two hundred seconds of board time recorded with thirty missing after the
// first hundred, a client (SeedLink 4.0) streaming all the while for the
// connections, what the server holds once it has all, and its HELLO.
class PeersInfo : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        PEERS_READY();
        ASSERT_TRUE(site.server_start({"--organization", "Test Org", "--description", "Hut 1"}))
            << site.server_log();
        ASSERT_TRUE(live.start());
        ASSERT_TRUE(peers::wait_streaming(site.port, 1));
        const int64_t t0 = peers::wall_s() - 2 * 3600;
        ASSERT_EQ(site.recorder_run(t0, 200, {"--skip", "100:30"}), 0) << site.recorder_log();
        std::string err;
        files = peers::files_dump(site.data, &err);
        ASSERT_EQ(err, "");
        ASSERT_TRUE(peers::wait_all(live, site.port, 1, files, {}, &held)) << live.log_tail();
        ASSERT_FALSE(held.empty());
        raw.emplace(site.port);
        raw->send("HELLO");
        hello1 = raw->line().value_or("");
        hello2 = raw->line().value_or("");
        id = raw->info("ID");
        gaps = gaps_of(files);
        ASSERT_FALSE(gaps.at("BH1").empty()) << "the recording has its gap";
    }
    void TearDown() override
    {
        if (live.running()) {
            EXPECT_EQ(live.stop(), 0) << live.log_tail();
        }
    }

    site_t site{"info"};
    peer_t live{peer_kind_t::slinktool, proto_t::v4_0, site.at("live"), {}, site.port};
    peers::files_t files;
    std::vector<peers::held_t> held;
    std::optional<sl::client_t> raw; // a SeedLink 3.1 session, after HELLO
    std::string hello1, hello2;      // the HELLO reply's lines
    std::string id;                  // INFO ID's XML
    std::map<std::string, std::vector<std::string>> gaps;
};

// Every INFO level a client speaking SeedLink 3.1 asks for is parsed by it
// without error (the XML inside miniSEED log records), and
// what it shows is what the server holds: its station, its numbers, each
// stream's first and last times, the gaps in the files, the connections.
TEST_F(PeersInfo, EveryLevelIn3_1ParsedAndTrue)
{
    for (const info_case_t &c : INFO_CASES) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        args.push_back("-3");
        const peers::ran_t r =
            peers::run_once(peer_kind_t::slinktool, args, site.port, site.at("live"));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find("rror"), std::string::npos) << r.err;
        const std::vector<std::string> l = lines_of(r.out);
        const std::string arg = c.args[0];
        if (arg == "-P") {
            EXPECT_EQ(r.out, hello1 + "\n" + hello2 + "\n") << r.out;
        } else if (arg == "-I") {
            EXPECT_NE(r.out.find("SeedLink server: " + xml_attr(id, "software") + "\n"),
                      std::string::npos)
                << r.out;
            EXPECT_NE(r.out.find("Organization   : Test Org\n"), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("Start time     : " + xml_attr(id, "started") + "\n"),
                      std::string::npos)
                << r.out;
        } else if (arg == "-L") {
            // With -f the server's own lines (as -I) come first.
            std::string want = "XX_TARV      Hut 1";
            if (c.args.size() > 1)
                want += ", start seq: " + peers::hex6(held.front().seq) +
                        ", end seq: " + peers::hex6(held.back().seq);
            EXPECT_TRUE(!l.empty() && l.back() == want) << r.out << "held: " << want;
        } else if (arg == "-Q" || arg == "-G") {
            // Each stream with its first and last times: those of the files
            // for the data, of the records held for the state of health.
            std::vector<std::string> want;
            for (const std::string cha : {"BH1", "BH2", "BH3", "BHU", "BHV", "BHW", "LCQ", "LOG"}) {
                int64_t b = INT64_MAX, e = INT64_MIN;
                const auto ch = std::find(peers::CHANNELS.begin(), peers::CHANNELS.end(), cha);
                if (ch != peers::CHANNELS.end()) {
                    const auto &f = files[static_cast<size_t>(ch - peers::CHANNELS.begin())];
                    b = f.front().t_ms * 1000;
                    e = (f.back().t_ms + 20) * 1000;
                } else {
                    for (const peers::held_t &h : held)
                        if (h.rec.cha == cha) {
                            b = std::min(b, h.rec.start_us);
                            e = std::max(e, h.rec.end_us());
                        }
                    if (b == INT64_MAX)
                        continue;
                }
                char line[160];
                std::snprintf(line, sizeof line, "%-12s %-12s  %s - %s", "XX_TARV",
                              ("00_" + cha).c_str(), peers::info_time(b).c_str(),
                              peers::info_time(e).c_str());
                want.push_back(line);
                if (arg == "-G" && gaps.count(cha))
                    want.insert(want.end(), gaps.at(cha).begin(), gaps.at(cha).end());
            }
            expect_listing(l, want, r.out);
        } else if (arg == "-C") {
            // The streaming client, as the server counts it.
            const std::string conns = raw->info("CONNECTIONS");
            const size_t at = conns.find("realtime=\"yes\"");
            ASSERT_NE(at, std::string::npos) << conns;
            const size_t el = conns.rfind("<connection", at);
            const std::string port = xml_attr(conns, "port", el);
            const size_t me = r.out.find("127.0.0.1 [:" + port + "], connected at " +
                                         xml_attr(conns, "ctime", el));
            ASSERT_NE(me, std::string::npos) << r.out << conns;
            const std::string entry = r.out.substr(me, r.out.find("\n\n", me) - me);
            EXPECT_NE(entry.find("  Station ID: XX_TARV\n"), std::string::npos) << entry;
            EXPECT_NE(entry.find("  Realtime: yes"), std::string::npos) << entry;
            EXPECT_NE(entry.find("  Transmit: " + xml_attr(conns, "txcount", el) + " packets"),
                      std::string::npos)
                << entry << "\n"
                << conns;
        } else if (c.args[1] == "CONNECTIONS" || c.args[1] == "ALL") {
            // Whole, and with the connection asking among them.
            EXPECT_NE(r.out.find("</seedlink>"), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("<connection host=\"127.0.0.1\""), std::string::npos) << r.out;
            if (c.args[1] == "ALL") {
                EXPECT_NE(r.out.find("seedname=\"BHW\""), std::string::npos) << r.out;
            }
        } else {
            // As the server sends it to anyone who asks.
            const std::string want = raw->info(c.args[1]);
            EXPECT_EQ(r.out, want + "\n") << r.out;
            if (c.args[1] == "FORMATS") {
                EXPECT_NE(r.out.find("<error"), std::string::npos) << r.out;
            }
        }
    }
}

// What a client speaking SeedLink 4.0 (slinktool's own choice) is given:
// the ping, each INFO item formatted by slinktool (-I, -L, -Q, -C, with -f
// for more) or raw (-i ITEM, the JSON as it came), and GAPS, which 4.0 does
// not have.
const info_case_t INFO4_CASES[] = {
    {"ping", {"-P"}},
    {"id", {"-I"}},
    {"stations", {"-L"}},
    {"stations-with-numbers", {"-L", "-f"}},
    {"streams", {"-Q"}},
    {"connections", {"-C", "-f"}},
    {"gaps-refused", {"-G"}},
    {"raw-id", {"-i", "ID"}},
    {"raw-formats", {"-i", "FORMATS"}},
    {"raw-stations", {"-i", "STATIONS"}},
    {"raw-streams", {"-i", "STREAMS"}},
    {"raw-connections", {"-i", "CONNECTIONS"}},
    {"raw-gaps-refused", {"-i", "GAPS"}},
};

// A time as INFO writes it in 4.0: 2024-05-01T12:00:00.000000Z.
std::string info_iso(int64_t us)
{
    const std::tm t = peers::utc_tm(us / peers::US);
    char b[80];
    std::snprintf(b, sizeof b, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", t.tm_year + 1900,
                  t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                  static_cast<int>(us % peers::US));
    return b;
}

// A stream's ID in 4.0 (location, band, source, subsource): 00_B_H_1.
std::string stream_id(const std::string &cha)
{
    return std::string("00_") + cha[0] + "_" + cha[1] + "_" + cha[2];
}

// Each stream's first and last times (the end of its last record): those
// of the files for the data, of the records held for the state of health.
std::map<std::string, std::pair<int64_t, int64_t>> spans_of(const peers::files_t &files,
                                                            const std::vector<peers::held_t> &held)
{
    std::map<std::string, std::pair<int64_t, int64_t>> m;
    for (unsigned ch = 0; ch < 6; ++ch)
        if (!files[ch].empty())
            m[peers::CHANNELS[ch]] = {files[ch].front().t_ms * 1000,
                                      (files[ch].back().t_ms + 20) * 1000};
    for (const peers::held_t &h : held)
        if (h.rec.cha == "LCQ" || h.rec.cha == "LOG") {
            auto [it, fresh] = m.try_emplace(h.rec.cha, h.rec.start_us, h.rec.end_us());
            it->second.first = std::min(it->second.first, h.rec.start_us);
            it->second.second = std::max(it->second.second, h.rec.end_us());
        }
    return m;
}

// The value at a JSON pointer ("/station/0/id"); null where there is none.
nlohmann::json json_at(const nlohmann::json &j, const std::string &ptr)
{
    const nlohmann::json::json_pointer p(ptr);
    return j.contains(p) ? j.at(p) : nlohmann::json();
}

// The string at a JSON pointer; empty where there is none or it is no string.
std::string json_str(const nlohmann::json &j, const std::string &ptr)
{
    const nlohmann::json v = json_at(j, ptr);
    return v.is_string() ? v.get<std::string>() : std::string();
}

// The unsigned number at a JSON pointer; 0 where there is none.
uint64_t json_uint(const nlohmann::json &j, const std::string &ptr)
{
    const nlohmann::json v = json_at(j, ptr);
    return v.is_number_unsigned() ? v.get<uint64_t>() : 0;
}

// The entry of an INFO CONNECTIONS document (4.0) for the client on a port.
nlohmann::json json_client(const nlohmann::json &j, const std::string &port)
{
    for (const nlohmann::json &c : json_at(j, "/connections/client"))
        if (json_str(c, "/client_port") == port)
            return c;
    return {};
}

// Every INFO item slinktool asks for in SeedLink 4.0, which it speaks by
// itself, is parsed by it (one JSON packet each), GAPS (no item of 4.0)
// refused with an error document that it shows as an error; and what it
// shows is what the server holds: its station with its numbers (the oldest
// held and the next one, whole), each stream's ID, format and first and
// last times, the connections with the one streaming. The JSON that -i
// prints is read again here.
TEST_F(PeersInfo, EveryItemIn4_0ParsedAndTrue)
{
    const auto spans = spans_of(files, held);
    ASSERT_EQ(spans.size(), 8u) << "six data streams, LCQ and LOG";
    const uint64_t begin_seq = held.front().seq, end_seq = held.back().seq + 1;
    const std::string started = xml_attr(id, "started");
    // The streaming client, as the server counts it (3.1's XML says which
    // one streams), and as 4.0's INFO CONNECTIONS has it.
    const std::string conns = raw->info("CONNECTIONS");
    const size_t rt = conns.find("realtime=\"yes\"");
    ASSERT_NE(rt, std::string::npos) << conns;
    const std::string live_port = xml_attr(conns, "port", conns.rfind("<connection", rt));
    const peers::ran_t c4 =
        peers::run_once(peer_kind_t::slinktool, {"-i", "CONNECTIONS"}, site.port, site.at("live"));
    const nlohmann::json live4 =
        json_client(nlohmann::json::parse(c4.out, nullptr, false), live_port);
    ASSERT_TRUE(live4.is_object()) << "port " << live_port << "\n" << c4.out;

    for (const info_case_t &c : INFO4_CASES) {
        SCOPED_TRACE(c.name);
        const peers::ran_t r =
            peers::run_once(peer_kind_t::slinktool, c.args, site.port, site.at("live"));
        EXPECT_EQ(r.status, 0) << r.err;
        const std::vector<std::string> l = lines_of(r.out);
        const std::string arg = c.args[0];
        if (arg == "-G") {
            // The error document, which slinktool shows as an error.
            EXPECT_EQ(r.out, "");
            EXPECT_NE(r.err.find("error: ARGUMENTS, "), std::string::npos) << r.err;
            continue;
        }
        EXPECT_EQ(r.err.find("rror"), std::string::npos) << r.err;
        if (arg == "-P") {
            EXPECT_EQ(r.out, hello1 + "\n" + hello2 + "\n") << r.out;
            EXPECT_NE(hello1.find(" SLPROTO:4.0 "), std::string::npos) << hello1;
        } else if (arg == "-I") {
            ASSERT_GE(l.size(), 3u) << r.out;
            EXPECT_EQ(l[0], "SeedLink server: " + hello1);
            EXPECT_EQ(l[1], "Organization   : Test Org");
            const std::string pre = "Start time     : ";
            EXPECT_TRUE(l[2].rfind(pre, 0) == 0 && info_time_len(l[2], pre.size()) == 27 &&
                        info_time_same(l[2].substr(pre.size()), started))
                << r.out << "started, as 3.1's INFO ID says: " << started;
        } else if (arg == "-L") {
            std::string want = "XX_TARV      Hut 1";
            if (c.args.size() > 1) {
                want += ", start seq: " + std::to_string(begin_seq) +
                        ", end seq: " + std::to_string(end_seq);
                EXPECT_TRUE(!l.empty() && l[0] == "SeedLink server: " + hello1) << r.out;
            }
            EXPECT_TRUE(!l.empty() && l.back() == want) << r.out << "held: " << want;
        } else if (arg == "-Q") {
            std::vector<std::string> want;
            for (const auto &[cha, span] : spans) {
                char line[160];
                std::snprintf(line, sizeof line, "%-12s %-12s  %s - %s", "XX_TARV",
                              stream_id(cha).c_str(), info_iso(span.first).c_str(),
                              info_iso(span.second).c_str());
                want.push_back(line);
            }
            expect_listing(l, want, r.out);
        } else if (arg == "-C") {
            const std::string head = "127.0.0.1 [127.0.0.1:" + live_port +
                                     "] using SeedLink 4 over TCP on port " +
                                     std::to_string(site.port) + ", connected at " +
                                     json_str(live4, "/connect_time") + "\n";
            const size_t me = r.out.find(head);
            ASSERT_NE(me, std::string::npos) << r.out << head;
            const std::string entry = r.out.substr(me, r.out.find("\n\n", me) - me);
            EXPECT_NE(entry.find("  Client ID: slinktool/"), std::string::npos) << entry;
            // Its packets as the server counts them now.
            const peers::ran_t now = peers::run_once(peer_kind_t::slinktool, {"-i", "CONNECTIONS"},
                                                     site.port, site.at("live"));
            const nlohmann::json live_now =
                json_client(nlohmann::json::parse(now.out, nullptr, false), live_port);
            EXPECT_NE(entry.find("  Transmit: " +
                                 std::to_string(json_uint(live_now, "/transmit_packets")) +
                                 " packets"),
                      std::string::npos)
                << entry << "\n"
                << now.out;
        } else {
            const nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
            ASSERT_FALSE(j.is_discarded()) << r.out;
            const std::string item = c.args[1];
            EXPECT_EQ(json_str(j, "/software"), hello1) << r.out;
            EXPECT_EQ(json_str(j, "/organization"), "Test Org") << r.out;
            EXPECT_EQ(j.contains("error"), item == "GAPS") << r.out;
            if (item == "ID") {
                EXPECT_TRUE(info_time_same(json_str(j, "/server_start"), started))
                    << r.out << "started, as 3.1's INFO ID says: " << started;
            } else if (item == "FORMATS") {
                for (const char *ptr : {"/format/2/subformat/D", "/format/2/subformat/L",
                                        "/format/J/subformat/I", "/format/J/subformat/E"})
                    EXPECT_FALSE(json_str(j, ptr).empty()) << ptr << "\n" << r.out;
            } else if (item == "STATIONS" || item == "STREAMS") {
                EXPECT_EQ(json_at(j, "/station").size(), 1u) << r.out;
                EXPECT_EQ(json_str(j, "/station/0/id"), "XX_TARV");
                EXPECT_EQ(json_str(j, "/station/0/description"), "Hut 1");
                EXPECT_EQ(json_at(j, "/station/0/begin_seq"), begin_seq) << r.out;
                EXPECT_EQ(json_at(j, "/station/0/start_seq"), begin_seq) << r.out;
                EXPECT_EQ(json_at(j, "/station/0/end_seq"), end_seq) << r.out;
                EXPECT_EQ(j.contains(nlohmann::json::json_pointer("/station/0/stream")),
                          item == "STREAMS")
                    << r.out;
                std::set<std::string> ids, want;
                for (const auto &[cha, span] : spans)
                    want.insert(stream_id(cha));
                for (const nlohmann::json &st : json_at(j, "/station/0/stream")) {
                    const std::string sid = json_str(st, "/id");
                    ids.insert(sid);
                    const auto it = std::find_if(spans.begin(), spans.end(), [&](const auto &x) {
                        return stream_id(x.first) == sid;
                    });
                    if (it == spans.end())
                        continue;
                    SCOPED_TRACE(sid);
                    EXPECT_EQ(json_str(st, "/format"), "2");
                    EXPECT_EQ(json_str(st, "/subformat"), it->first == "LOG" ? "L" : "D");
                    EXPECT_TRUE(
                        info_time_same(json_str(st, "/begin_time"), info_iso(it->second.first)))
                        << st.dump() << "\nheld from " << info_iso(it->second.first);
                    EXPECT_TRUE(
                        info_time_same(json_str(st, "/end_time"), info_iso(it->second.second)))
                        << st.dump() << "\nheld to " << info_iso(it->second.second);
                    EXPECT_EQ(json_str(st, "/start_time"), json_str(st, "/begin_time"));
                }
                if (item == "STREAMS") {
                    EXPECT_EQ(ids, want) << r.out;
                }
            } else if (item == "CONNECTIONS") {
                // The streaming client among them, as counted before, and
                // the one asking.
                const nlohmann::json me = json_client(j, live_port);
                EXPECT_EQ(json_str(me, "/type"), "SeedLink 4 over TCP") << r.out;
                EXPECT_EQ(json_str(me, "/client_id").rfind("slinktool/", 0), 0u) << r.out;
                EXPECT_EQ(json_str(me, "/connect_time"), json_str(live4, "/connect_time"));
                EXPECT_GE(json_uint(me, "/transmit_packets"), held.size())
                    << "it has received every record held\n"
                    << r.out;
                EXPECT_GE(json_at(j, "/connections/client").size(), 2u) << r.out;
            } else {
                EXPECT_EQ(json_str(j, "/error/code"), "ARGUMENTS") << r.out;
                EXPECT_FALSE(j.contains("station")) << r.out;
            }
        }
    }
}

// Two hours recorded on the simulated clock, then served with the archive
// index and the recorder's status file: slinktool in uni-station mode,
// resuming from a state file that names no record yet (number 0), gets
// every number of the station once, in order, with no jump, and the
// samples are the files'.
TEST(PeersLong, TwoHoursUniStationEveryNumberOnceInOrder)
{
    PEERS_READY();
    site_t site("long");
    const int64_t t0 = (peers::wall_s() - 5 * 3600) / 3600 * 3600;
    ASSERT_EQ(site.recorder_run(t0, 7200), 0) << site.recorder_log();
    std::string err;
    const peers::files_t files = peers::files_dump(site.data, &err);
    ASSERT_EQ(err, "");
    ASSERT_GE(files[0].size(), 7100u * 50) << "the recorder wrote too little";
    ASSERT_TRUE(std::filesystem::exists(site.status));
    ASSERT_TRUE(site.server_start()) << site.server_log();

    peer_t p(peer_kind_t::slinktool, proto_t::v4_0, site.at("slinktool"), {}, site.port);
    peers::state_write(p, "*", 0);
    ASSERT_TRUE(p.start());
    std::vector<peers::held_t> held;
    EXPECT_TRUE(peers::wait_all(p, site.port, 1, files, {}, &held)) << p.log_tail();
    EXPECT_EQ(p.stop(), 0) << p.log_tail();
    ASSERT_FALSE(held.empty());
    ASSERT_FALSE(p.listed().empty());
    EXPECT_EQ(held.front().seq, 1u);
    EXPECT_EQ(p.listed().front().seq, 1u);
    EXPECT_EQ(p.listed().size(), held.size());
    peers::expect_exactly_once(p, held, files, {});
}

// A day (TARVIK_PEERS_DAY seconds of board time, from 23:00 over midnight;
// two hours unless told) recorded on the simulated clock, then served
// from an archive whose numbers start just below 2^24 (the server's state
// file names 2^24 - 1001 as its last): slinktool and slclient, speaking
// SeedLink 4.0 as they choose, resuming from state files that name the
// number before the first, get every record of the day once, under numbers
// one after the other that pass 2^24 without wrapping, and every sample of
// the day once.
TEST(PeersDay, EverySampleOnceIn4_0NumbersPast2To24)
{
    PEERS_READY();
    const unsigned span = std::max(3600u, peers::env_unsigned("TARVIK_PEERS_DAY", 2 * 3600));
    std::printf("%u s of board time (TARVIK_PEERS_DAY=86400 for a whole day)\n", span);
    site_t site("day");
    const int64_t t0 = (peers::wall_s() - span - 5 * 3600) / 86400 * 86400 - 3600;
    ASSERT_EQ(site.recorder_run(t0, static_cast<int>(span)), 0) << site.recorder_log();
    std::string err;
    const peers::files_t files = peers::files_dump(site.data, &err);
    ASSERT_EQ(err, "");
    ASSERT_GE(files[0].size(), (span - 60) * 50u) << "the recorder wrote too little";
    const uint64_t first = peers::WIRE - 1000;
    {
        sl_state_t st;
        ASSERT_EQ(st.open(site.state, 10000, "", &err), 0) << err;
        ASSERT_EQ(st.put({first - 1, t0 * peers::US, 50, 0, 50, true, true}, &err), 0) << err;
        ASSERT_EQ(st.sync(&err), 0) << err;
    }
    ASSERT_TRUE(site.server_start()) << site.server_log();

    struct day_client_t {
        const char *name;
        peer_kind_t kind;
        std::vector<std::string> select;
        const char *id; // the station as the client's state file names it
    };
    const day_client_t clients[] = {
        {"slinktool-uni-4.0", peer_kind_t::slinktool, {}, "*"},
        {"slclient-multi-4.0", peer_kind_t::slclient, {"-S", "XX_TARV"}, "XX_TARV"},
    };
    std::vector<std::unique_ptr<peer_t>> ps;
    for (const day_client_t &c : clients) {
        ps.push_back(
            std::make_unique<peer_t>(c.kind, proto_t::v4_0, site.at(c.name), c.select, site.port));
        peers::state_write(*ps.back(), c.id, first - 1);
        ASSERT_TRUE(ps.back()->start());
    }
    // A day's records take a while to list on a loaded machine.
    const int wait_ms = peers::long_wait_ms() + static_cast<int>(span) * 2;
    for (size_t i = 0; i < ps.size(); ++i) {
        peer_t &p = *ps[i];
        SCOPED_TRACE(clients[i].name);
        std::vector<peers::held_t> held;
        EXPECT_TRUE(peers::wait_all(p, site.port, first, files, {}, &held, wait_ms))
            << p.log_tail();
        EXPECT_EQ(p.stop(), 0) << p.log_tail();
        ASSERT_FALSE(held.empty());
        ASSERT_FALSE(p.listed().empty()) << p.log_tail();
        EXPECT_EQ(held.front().seq, first) << "the index numbers on after the state file's last";
        EXPECT_GT(held.back().seq, peers::WIRE) << "the day passes 2^24";
        EXPECT_EQ(p.listed().front().seq, first);
        EXPECT_EQ(p.listed().size(), held.size());
        peers::expect_exactly_once(p, held, files, {});
    }
}

} // namespace
