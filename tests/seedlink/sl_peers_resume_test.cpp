// The field's own SeedLink clients resuming from their state files (-x):
// after a client's stop, a server's restart and a recorder's restart, when
// stopped right after a LOG or an LCQ packet, with the board's time ahead of
// this machine's clock and behind it; across 2^24, where SeedLink 3.1's
// numbers wrap and 4.0's go on; and in random cycles of all of these,
// slinktool and slclient in 4.0 and in 3.1. In the end each client must
// hold every record once, the data sample for sample as the recorder's
// files hold them.

#include "sl_peers.h"
#include "sl_state.h"

#include <random>

namespace
{

using peers::expect_t;
using peers::listed_t;
using peers::peer_kind_t;
using peers::peer_t;
using peers::proto_t;
using peers::resume_t;
using peers::site_t;

const std::set<std::string> BH1_SOH = {"BH1", "LCQ", "LOG"};

bool is_log(const listed_t &p)
{
    return p.cha == "LOG";
}
bool is_lcq(const listed_t &p)
{
    return p.cha == "LCQ";
}

// Waits until a client has listed n packets in all.
bool listed_wait(peer_t &p, size_t n)
{
    return peers::wait_until([&] { return p.listed().size() >= n; });
}

// How a stop right after a packet of a kind went.
enum class stop_t {
    landed, // that packet was the last the client had
    later,  // others came after it before the client ended
    none,   // none came
};

// Stops a client as soon as it lists a packet that `is` picks, among those
// after what it had (cause, when given, makes one come).
stop_t stop_right_after(peer_t &p, bool (*is)(const listed_t &), const std::function<void()> &cause)
{
    const size_t n0 = p.listed().size();
    if (cause)
        cause();
    const bool seen = peers::wait_until([&] {
        const std::vector<listed_t> &v = p.listed();
        for (size_t i = n0; i < v.size(); ++i)
            if (is(v[i]))
                return true;
        return false;
    });
    EXPECT_EQ(p.stop(), 0) << p.log_tail();
    EXPECT_TRUE(seen) << p.name() << ": none came\n" << p.log_tail();
    if (!seen)
        return stop_t::none;
    return !p.listed().empty() && is(p.listed().back()) ? stop_t::landed : stop_t::later;
}

// A client of the roster, with what its selection passes; lcq_lands: its
// selection leaves time after each LCQ packet before the next packet, so
// that a stop right after one is sure to come in time.
struct roster_t {
    const char *name;
    peer_kind_t kind;
    proto_t proto;
    std::vector<std::string> select;
    expect_t expect;
    bool lcq_lands;
};

const roster_t ROSTER[] = {
    {"slinktool-uni-4.0", peer_kind_t::slinktool, proto_t::v4_0, {}, {}, false},
    {"slinktool-uni-3.1", peer_kind_t::slinktool, proto_t::v3_1, {}, {}, false},
    {"slarchive-multi-3.1", peer_kind_t::slarchive, proto_t::v3_1, {"-S", "XX_TARV"}, {}, false},
    {"slclient-multi-4.0", peer_kind_t::slclient, proto_t::v4_0, {"-S", "XX_TARV"}, {}, false},
    {"slclient-multi-3.1", peer_kind_t::slclient, proto_t::v3_1, {"-S", "XX_TARV"}, {}, false},
    {"slinktool-uni-bh1-soh-4.0",
     peer_kind_t::slinktool,
     proto_t::v4_0,
     {"-s", "BH1 LCQ LOG"},
     {BH1_SOH, false},
     true},
    {"slarchive-multi-bh1-soh-3.1",
     peer_kind_t::slarchive,
     proto_t::v3_1,
     {"-S", "XX_T?RV:BH1 LCQ LOG"},
     {BH1_SOH, false},
     true},
    {"slclient-multi-bh1-soh-4.0",
     peer_kind_t::slclient,
     proto_t::v4_0,
     {"-S", "XX_TARV:BH1 LCQ LOG"},
     {BH1_SOH, false},
     true},
};

// The board's time against this machine's clock; tap: the server packs
// from the recorder's live tap as well as from its files.
struct board_t {
    const char *name;
    int64_t offset_s;
    bool tap;
};

void PrintTo(const board_t &b, std::ostream *os)
{
    *os << b.name;
}

class PeersResume : public ::testing::TestWithParam<board_t>
{
};

// One after the other: each client stopped and started again; the server
// restarted under the running clients, then while they are stopped; the
// recorder restarted while they are stopped; each stopped right after a LOG
// packet, then right after an LCQ packet. At every point each goes on with
// the next record the server holds for it, and in the end it holds every
// record once.
TEST_P(PeersResume, EachClientGoesOnWhereItStopped)
{
    PEERS_READY();
    site_t site(std::string("resume-") + GetParam().name);
    site.tap = GetParam().tap;
    ASSERT_TRUE(site.server_start()) << site.server_log();
    std::vector<std::unique_ptr<peer_t>> ps;
    for (const roster_t &r : ROSTER) {
        ps.push_back(
            std::make_unique<peer_t>(r.kind, r.proto, site.at(r.name), r.select, site.port));
        ASSERT_TRUE(ps.back()->start());
    }
    ASSERT_TRUE(peers::wait_streaming(site.port, ps.size())) << site.server_log();
    ASSERT_TRUE(site.recorder_start(peers::wall_s() + GetParam().offset_s));
    std::vector<std::vector<resume_t>> points(ps.size());
    // Packets each client must have listed since the last step.
    auto progress = [&](size_t n) {
        for (auto &p : ps)
            EXPECT_TRUE(listed_wait(*p, p->listed().size() + n))
                << p->name() << ": nothing more came\n"
                << p->log_tail();
    };
    auto mark = [&](size_t i, const char *event) {
        points[i].push_back({event, ps[i]->listed().size()});
    };

    progress(3);
    for (size_t i = 0; i < ps.size(); ++i) {
        EXPECT_EQ(ps[i]->stop(), 0) << ps[i]->log_tail();
        mark(i, "a stop of the client");
        ASSERT_TRUE(ps[i]->start());
    }

    const std::string taken = "live tap " + site.tap_path() + " taken up";
    auto count_of = [&](const std::string &what) {
        const std::string l = site.server_log();
        size_t n = 0;
        for (size_t at = l.find(what); at != std::string::npos; at = l.find(what, at + 1))
            ++n;
        return n;
    };
    size_t taken_before = 0;
    if (GetParam().tap) {
        // The server took the tap up once the files met it; removed under
        // the running clients, the files alone go on (the recorder keeps
        // writing into its own mapping) until the recorder's next start.
        progress(3);
        EXPECT_TRUE(peers::wait_until([&] { return count_of(taken) > 0; })) << site.server_log();
        taken_before = count_of(taken);
        ASSERT_TRUE(std::filesystem::remove(site.tap_path()));
        EXPECT_TRUE(peers::wait_until([&] {
            return site.server_log().find("is gone; the high files alone") != std::string::npos;
        })) << site.server_log();
    }

    progress(3);
    size_t written = site.records_written();
    ASSERT_EQ(site.server_stop(), 0);
    ASSERT_TRUE(site.records_wait(written, 5)) << site.recorder_log();
    for (size_t i = 0; i < ps.size(); ++i)
        mark(i, "a restart of the server under the running client");
    ASSERT_TRUE(site.server_start()) << site.server_log();

    progress(3);
    for (size_t i = 0; i < ps.size(); ++i) {
        EXPECT_EQ(ps[i]->stop(), 0) << ps[i]->log_tail();
        mark(i, "a restart of the server while the client was stopped");
    }
    written = site.records_written();
    ASSERT_EQ(site.server_stop(), 0);
    ASSERT_TRUE(site.records_wait(written, 5)) << site.recorder_log();
    ASSERT_TRUE(site.server_start()) << site.server_log();
    for (auto &p : ps)
        ASSERT_TRUE(p->start());

    progress(3);
    for (size_t i = 0; i < ps.size(); ++i) {
        EXPECT_EQ(ps[i]->stop(), 0) << ps[i]->log_tail();
        mark(i, "a restart of the recorder while the client was stopped");
    }
    ASSERT_EQ(site.recorder_stop(), 0) << site.recorder_log();
    ASSERT_TRUE(site.recorder_start(peers::board_after_newest(site.data)));
    written = site.records_written();
    ASSERT_TRUE(site.records_wait(written, 5)) << site.recorder_log();
    for (auto &p : ps)
        ASSERT_TRUE(p->start());

    // Right after a LOG packet (one made on purpose) and right after an LCQ
    // packet, a few tries each: another packet may come first. From the tap
    // the records come one by one, as the board sends them, not in the
    // recorder's batches with a pause after each: a stop then lands right
    // after such a packet only by chance, and only the other boards must.
    const bool must_land = !GetParam().tap;
    progress(3);
    for (size_t i = 0; i < ps.size(); ++i) {
        stop_t how = stop_t::later;
        for (int t = 0; t < 6 && how == stop_t::later; ++t) {
            how = stop_right_after(*ps[i], is_log, [&] { EXPECT_TRUE(site.log_poke()); });
            mark(i, how == stop_t::landed ? "a stop right after a LOG packet"
                                          : "a stop after a LOG packet");
            ASSERT_TRUE(ps[i]->start());
        }
        EXPECT_TRUE(how != stop_t::later || !must_land)
            << ps[i]->name() << ": never stopped right after a LOG packet";
    }
    // A client of every stream gets the other channels' records right
    // behind each LCQ record (which follows the first channel's), so that a
    // stop does not land right after it: one stop after an LCQ packet for
    // it, a few tries for a selection that leaves room (an LCQ record a
    // second).
    for (size_t i = 0; i < ps.size(); ++i) {
        stop_t how = stop_t::later;
        const int tries = ROSTER[i].lcq_lands ? 6 : 1;
        for (int t = 0; t < tries && how == stop_t::later; ++t) {
            how = stop_right_after(*ps[i], is_lcq, {});
            mark(i, how == stop_t::landed ? "a stop right after an LCQ packet"
                                          : "a stop after an LCQ packet");
            ASSERT_TRUE(ps[i]->start());
        }
        if (ROSTER[i].lcq_lands && must_land) {
            EXPECT_NE(how, stop_t::later)
                << ps[i]->name() << ": never stopped right after an LCQ packet";
        }
    }
    progress(3);

    ASSERT_EQ(site.recorder_stop(), 0) << site.recorder_log();
    if (GetParam().tap) {
        // The recorder's restart made a new tap, taken up again.
        EXPECT_GT(count_of(taken), taken_before) << site.server_log();
    }
    std::string err;
    const peers::files_t files = peers::files_dump(site.data, &err);
    ASSERT_EQ(err, "");
    for (size_t i = 0; i < ps.size(); ++i) {
        SCOPED_TRACE(ROSTER[i].name);
        std::vector<peers::held_t> held;
        EXPECT_TRUE(peers::wait_all(*ps[i], site.port, 1, files, ROSTER[i].expect, &held))
            << ps[i]->log_tail();
        EXPECT_EQ(ps[i]->stop(), 0) << ps[i]->log_tail();
        peers::expect_resumes(*ps[i], points[i], held, ROSTER[i].expect);
        peers::expect_exactly_once(*ps[i], held, files, ROSTER[i].expect);
    }
}

INSTANTIATE_TEST_SUITE_P(Board, PeersResume,
                         ::testing::Values(board_t{"ahead", 2 * 3600, false},
                                           board_t{"behind", -3 * 3600, false},
                                           board_t{"tap", 0, true}),
                         [](const auto &param) { return std::string(param.param.name); });

// The server restarted while records it had from the recorder's live tap are
// in no file yet: it holds their numbers, and packs them when the recorder's
// batch brings them (every 10 s at one frame a second). A client stopped
// before the tap gave them resumes among them after the restart and gets
// each once, in order; another one watches what the tap gives.
TEST(PeersTap, AServerRestartBeforeTheFilesHoldWhatTheTapGaveLosesNothing)
{
    PEERS_READY();
    site_t site("tap-restart");
    site.tap = true;
    ASSERT_TRUE(site.server_start()) << site.server_log();
    peer_t watch(peer_kind_t::slinktool, proto_t::v4_0, site.at("watch"), {}, site.port);
    peer_t p(peer_kind_t::slinktool, proto_t::v4_0, site.at("slinktool"), {}, site.port);
    ASSERT_TRUE(watch.start());
    ASSERT_TRUE(p.start());
    ASSERT_TRUE(peers::wait_streaming(site.port, 2)) << site.server_log();
    ASSERT_TRUE(site.recorder_start(peers::wall_s(), 1));
    ASSERT_TRUE(listed_wait(p, 3)) << p.log_tail();
    const std::string waits = "records of the archive index wait for the data files";
    // A data record the watcher has, after `from` of its list, whose samples
    // go past what the files hold: the tap's.
    auto ahead_of_files = [&](size_t from) {
        const int64_t files_end_us = (peers::board_after_newest(site.data) - 1) * 1000000 + 500000;
        const std::vector<listed_t> &v = watch.listed();
        for (size_t i = from; i < v.size(); ++i)
            if (v[i].nsamp > 0 && !v[i].cha.empty() && v[i].cha[0] == 'B' &&
                v[i].start_us + v[i].nsamp * 20000 > files_end_us)
                return true;
        return false;
    };
    // The restart may come too late now and then (the batch was there
    // first): a few tries, one of which must land before the batch.
    bool landed = false;
    for (int t = 0; t < 4 && !landed; ++t) {
        EXPECT_EQ(p.stop(), 0) << p.log_tail();
        const size_t from = watch.listed().size();
        ASSERT_TRUE(peers::wait_until([&] { return ahead_of_files(from); })) << site.server_log();
        ASSERT_EQ(site.server_stop(), 0);
        ASSERT_TRUE(site.server_start()) << site.server_log();
        landed = peers::wait_until(
            [&] { return site.server_log().find(waits) != std::string::npos; }, 3000);
        ASSERT_TRUE(p.start());
        ASSERT_TRUE(listed_wait(p, p.listed().size() + 3)) << p.log_tail();
    }
    EXPECT_TRUE(landed) << "no restart came before the recorder's batch\n" << site.server_log();
    peers::expect_all_once(site, p);
    EXPECT_EQ(site.server_log().find("no longer in the data files"), std::string::npos)
        << site.server_log();
}

// Sequence numbers across 2^24: in SeedLink 3.1 (libslink 4's clients forced
// to it; slarchive speaks nothing else) the wire's six hex digits wrap after
// FFFFFF; in 4.0 (libslink 4's own choice) the numbers go on, decimal,
// 16777215, 16777216, ... The server's state file names 0xFFFFE0 as its
// last number, so that the archive index it builds numbers on from there:
// the first recording stays below FFFFFF, the next passes it. One roster
// stops before FFFFFF and goes on after it, stops after it and goes on
// again; another resumes from a state that names FFFFFF as the last number
// received (libslink then asks for DATA 1000000 in 3.1 and DATA 16777216 in
// 4.0, libslink 2 for DATA 000000), over a restart of the server.
TEST(PeersWrap, NumbersPassFFFFFFWithNothingLostOrRepeated)
{
    PEERS_READY();
    site_t site("wrap");
    const int64_t t0 = peers::wall_s() - 3 * 3600;
    ASSERT_EQ(site.recorder_run(t0, 6), 0) << site.recorder_log();
    {
        sl_state_t st;
        std::string err;
        ASSERT_EQ(st.open(site.state, 10000, "", &err), 0) << err;
        ASSERT_EQ(st.put({0xFFFFE0, t0 * peers::US, 50, 0, 50, true, true}, &err), 0) << err;
        ASSERT_EQ(st.sync(&err), 0) << err;
    }
    ASSERT_TRUE(site.server_start()) << site.server_log();
    const uint32_t first = 0xFFFFE1;
    struct wrap_client_t {
        const char *name;
        peer_kind_t kind;
        proto_t proto;
        std::vector<std::string> select;
        const char *id; // the station as the client's state file names it
        expect_t expect;
    };
    const std::set<std::string> data = {"BH1", "BH2", "BH3", "BHU", "BHV", "BHW"};
    const wrap_client_t clients[] = {
        {"slinktool-uni-4.0", peer_kind_t::slinktool, proto_t::v4_0, {}, "*", {}},
        {"slinktool-uni-3.1", peer_kind_t::slinktool, proto_t::v3_1, {}, "*", {}},
        {"slarchive-uni-3.1", peer_kind_t::slarchive, proto_t::v3_1, {}, "XX UNI", {}},
        {"slclient-multi-4.0",
         peer_kind_t::slclient,
         proto_t::v4_0,
         {"-S", "XX_TARV"},
         "XX_TARV",
         {}},
        {"slclient-multi-3.1",
         peer_kind_t::slclient,
         proto_t::v3_1,
         {"-S", "XX_TARV"},
         "XX_TARV",
         {}},
        // The data alone: the numbers apart from how the state of health goes.
        {"slinktool-uni-data-4.0",
         peer_kind_t::slinktool,
         proto_t::v4_0,
         {"-s", "BH?.D"},
         "*",
         {data, false}},
        {"slinktool-uni-data-3.1",
         peer_kind_t::slinktool,
         proto_t::v3_1,
         {"-s", "BH?.D"},
         "*",
         {data, false}},
    };
    std::vector<std::unique_ptr<peer_t>> before, at_end;
    for (const wrap_client_t &c : clients) {
        before.push_back(std::make_unique<peer_t>(
            c.kind, c.proto, site.at(std::string(c.name) + "-before"), c.select, site.port));
        peers::state_write(*before.back(), c.id, first - 1);
        at_end.push_back(std::make_unique<peer_t>(
            c.kind, c.proto, site.at(std::string(c.name) + "-ffffff"), c.select, site.port));
        peers::state_write(*at_end.back(), c.id, 0xFFFFFF);
    }
    std::string err;
    peers::files_t files = peers::files_dump(site.data, &err);
    ASSERT_EQ(err, "");
    std::vector<peers::held_t> held;
    ASSERT_TRUE(peers::wait_until([&] {
        held = peers::fetch(site.port, first);
        return peers::held_covers(held, files);
    })) << site.server_log();
    ASSERT_FALSE(held.empty());
    EXPECT_EQ(held.front().seq, first) << "the index numbers on after the state file's last";

    // Up to what there is, below the wrap.
    std::vector<std::vector<resume_t>> points(before.size());
    for (size_t i = 0; i < before.size(); ++i) {
        peer_t &p = *before[i];
        ASSERT_TRUE(p.start());
        EXPECT_TRUE(peers::wait_all(p, site.port, first, files, clients[i].expect, &held))
            << p.log_tail();
        EXPECT_EQ(p.stop(), 0) << p.log_tail();
        ASSERT_FALSE(p.listed().empty());
        EXPECT_TRUE(p.listed().back().seq >= first && p.listed().back().seq < 0xFFFFFF)
            << "stopped before FFFFFF: " << peers::listed_text(p.listed().back());
        points[i].push_back({"a stop before the wrap", p.listed().size()});
    }
    // The next recording passes FFFFFF.
    ASSERT_EQ(site.recorder_run(peers::board_after_newest(site.data), 40), 0)
        << site.recorder_log();
    files = peers::files_dump(site.data, &err);
    ASSERT_EQ(err, "");
    for (size_t i = 0; i < before.size(); ++i) {
        peer_t &p = *before[i];
        ASSERT_TRUE(p.start());
        EXPECT_TRUE(peers::wait_all(p, site.port, first, files, clients[i].expect, &held))
            << p.log_tail();
        EXPECT_EQ(p.stop(), 0) << p.log_tail();
        // 3.1: the wire's numbers begun again; 4.0: past FFFFFF.
        const uint64_t last = p.listed().back().seq;
        EXPECT_TRUE(p.proto() == proto_t::v4_0 ? last >= peers::WIRE && last < peers::WIRE + 0x1000
                                               : last < 0x1000)
            << "stopped after FFFFFF: " << peers::listed_text(p.listed().back());
        points[i].push_back({"a stop after the wrap", p.listed().size()});
    }
    // The numbers, the index and the state file over a restart of the server.
    ASSERT_EQ(site.server_stop(), 0);
    ASSERT_EQ(site.recorder_run(peers::board_after_newest(site.data), 20), 0)
        << site.recorder_log();
    ASSERT_TRUE(site.server_start()) << site.server_log();
    files = peers::files_dump(site.data, &err);
    ASSERT_EQ(err, "");
    for (auto &p : before)
        ASSERT_TRUE(p->start());
    for (auto &p : at_end)
        ASSERT_TRUE(p->start());
    for (size_t i = 0; i < before.size(); ++i) {
        SCOPED_TRACE(before[i]->name());
        const expect_t &e = clients[i].expect;
        EXPECT_TRUE(peers::wait_all(*before[i], site.port, first, files, e, &held))
            << before[i]->log_tail();
        EXPECT_EQ(before[i]->stop(), 0) << before[i]->log_tail();
        peers::expect_resumes(*before[i], points[i], held, e);
        peers::expect_exactly_once(*before[i], held, files, e);
    }
    for (size_t i = 0; i < at_end.size(); ++i) {
        peer_t &p = *at_end[i];
        SCOPED_TRACE(p.name());
        const expect_t &e = clients[i].expect;
        // From the record after FFFFFF on.
        std::vector<peers::held_t> after;
        EXPECT_TRUE(peers::wait_all(p, site.port, peers::WIRE, files, e, &after)) << p.log_tail();
        EXPECT_EQ(p.stop(), 0) << p.log_tail();
        std::erase_if(after, [&](const peers::held_t &h) { return !e.passes(h.rec); });
        ASSERT_FALSE(after.empty());
        ASSERT_FALSE(p.listed().empty()) << p.log_tail();
        EXPECT_EQ(p.listed().front().seq, p.seen(after.front().seq))
            << "the first record after FFFFFF is " << peers::seq_text(after.front().seq);
        peers::expect_exactly_once(p, after, peers::files_within(files, after), e);
    }
}

// Random stops and restarts for one client in the protocol it is told to
// speak (slinktool and slclient in 4.0, their own choice, and in 3.1):
// stopped after a random number
// of packets, or right after a LOG or an LCQ packet; now and then the
// server restarted (with the client stopped or running) or the recorder
// restarted, once with the board's time jumping from three hours behind this
// machine's clock to two hours ahead of it. TARVIK_PEERS_CYCLES sets the
// cycles (3), TARVIK_PEERS_SEED repeats a run.
struct cycled_t {
    peer_kind_t kind;
    proto_t proto;
};

std::string cycled_name(const cycled_t &c)
{
    return std::string(peers::peer_name(c.kind)) + (c.proto == proto_t::v4_0 ? "_4_0" : "_3_1");
}

void PrintTo(const cycled_t &c, std::ostream *os)
{
    *os << cycled_name(c);
}

class PeersCycles : public ::testing::TestWithParam<cycled_t>
{
};

TEST_P(PeersCycles, EveryRecordOnceOverRandomStopsAndRestarts)
{
    PEERS_READY();
    const unsigned seed = peers::env_unsigned("TARVIK_PEERS_SEED", std::random_device{}());
    const unsigned cycles = std::max(1u, peers::env_unsigned("TARVIK_PEERS_CYCLES", 3));
    std::printf("seed %u, %u cycles (TARVIK_PEERS_SEED=%u repeats this run)\n", seed, cycles, seed);
    SCOPED_TRACE("TARVIK_PEERS_SEED=" + std::to_string(seed));
    std::mt19937 rng(seed);
    auto chance = [&](unsigned in) { return rng() % in == 0; };

    site_t site("cycles-" + cycled_name(GetParam()));
    ASSERT_TRUE(site.server_start()) << site.server_log();
    const std::vector<std::string> select = GetParam().kind == peer_kind_t::slclient
                                                ? std::vector<std::string>{"-S", "XX_TARV"}
                                                : std::vector<std::string>{};
    peer_t p(GetParam().kind, GetParam().proto, site.at("client"), select, site.port);
    ASSERT_TRUE(p.start());
    ASSERT_TRUE(peers::wait_streaming(site.port, 1)) << site.server_log();
    ASSERT_TRUE(site.recorder_start(peers::wall_s() - 3 * 3600));
    bool ahead = false;
    std::vector<resume_t> points;
    for (unsigned c = 0; c < cycles; ++c) {
        std::string what;
        switch (rng() % 3) {
        case 0: {
            const size_t k = 1 + rng() % 40;
            what = "after " + std::to_string(k) + " packets";
            ASSERT_TRUE(listed_wait(p, p.listed().size() + k)) << p.log_tail();
            EXPECT_EQ(p.stop(), 0) << p.log_tail();
            break;
        }
        case 1:
            what =
                stop_right_after(p, is_log, [&] { EXPECT_TRUE(site.log_poke()); }) == stop_t::landed
                    ? "right after a LOG packet"
                    : "after a LOG packet";
            break;
        default:
            what = stop_right_after(p, is_lcq, {}) == stop_t::landed ? "right after an LCQ packet"
                                                                     : "after an LCQ packet";
            break;
        }
        if (chance(3)) {
            what += ", the server restarted";
            const size_t written = site.records_written();
            ASSERT_EQ(site.server_stop(), 0);
            ASSERT_TRUE(site.records_wait(written, 1 + rng() % 5)) << site.recorder_log();
            ASSERT_TRUE(site.server_start()) << site.server_log();
        }
        if (chance(3) || (!ahead && c + 1 >= (cycles + 1) / 2)) {
            ASSERT_EQ(site.recorder_stop(), 0) << site.recorder_log();
            if (!ahead) {
                what += ", the recorder restarted two hours ahead";
                ahead = true;
                ASSERT_TRUE(site.recorder_start(peers::wall_s() + 2 * 3600));
            } else {
                what += ", the recorder restarted";
                ASSERT_TRUE(site.recorder_start(peers::board_after_newest(site.data)));
            }
        }
        const size_t written = site.records_written();
        ASSERT_TRUE(site.records_wait(written, rng() % 4)) << site.recorder_log();
        points.push_back(
            {"cycle " + std::to_string(c + 1) + ": stopped " + what, p.listed().size()});
        ASSERT_TRUE(p.start());
        if (chance(4)) {
            what += "; the server restarted under it";
            ASSERT_TRUE(listed_wait(p, p.listed().size() + 1)) << p.log_tail();
            ASSERT_EQ(site.server_stop(), 0);
            ASSERT_TRUE(site.server_start()) << site.server_log();
        }
        std::printf("cycle %u: stopped %s\n", c + 1, what.c_str());
        std::fflush(stdout);
    }
    ASSERT_TRUE(listed_wait(p, p.listed().size() + 1)) << p.log_tail();
    peers::expect_all_once(site, p, &points);
}

INSTANTIATE_TEST_SUITE_P(Client, PeersCycles,
                         ::testing::Values(cycled_t{peer_kind_t::slinktool, proto_t::v4_0},
                                           cycled_t{peer_kind_t::slinktool, proto_t::v3_1},
                                           cycled_t{peer_kind_t::slarchive, proto_t::v3_1},
                                           cycled_t{peer_kind_t::slclient, proto_t::v4_0},
                                           cycled_t{peer_kind_t::slclient, proto_t::v3_1}),
                         [](const auto &param) { return cycled_name(param.param); });

} // namespace
