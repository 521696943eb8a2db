// The state of health streams with the real recorder on the simulated
// board: LCQ follows the board time's validity second by second as the
// high files hold it, LOG tells the recorder's status changes, both are
// listed by INFO STREAMS, and --no-soh leaves them out.

#include "rec_frames.h"
#include "sl_helper.h"
#include "sl_reader.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

namespace
{

std::string channel_of(const sl::packet_t &p)
{
    return std::string(reinterpret_cast<const char *>(p.rec.data()) + 15, 3);
}

// The text of an ASCII record.
std::string text_of(const sl::packet_t &p)
{
    const unsigned n = static_cast<unsigned>(p.rec[30] << 8 | p.rec[31]);
    const unsigned at = static_cast<unsigned>(p.rec[44] << 8 | p.rec[45]);
    if (at + n > p.rec.size())
        return {};
    return std::string(reinterpret_cast<const char *>(p.rec.data()) + at, n);
}

struct soh_got_t {
    std::map<int64_t, int32_t> lcq; // sample time (us) -> value
    std::string log;                // every LOG record's text
    size_t lcq_twice = 0;           // LCQ samples whose second came before
};

// Takes one SOH packet.
bool soh_one(sl::client_t &c, soh_got_t *g)
{
    {
        const auto p = c.packet_any();
        if (!p || p->end || p->info)
            return false;
        const std::string cha = channel_of(*p);
        if (cha == "LOG") {
            g->log += text_of(*p);
        } else if (cha == "LCQ") {
            const sl::got_t d = sl::got_of(*p);
            for (size_t i = 0; i < d.samples.size(); ++i)
                if (!g->lcq.emplace(d.start_us + static_cast<int64_t>(i) * 1000000, d.samples[i])
                         .second)
                    ++g->lcq_twice;
        } else {
            ADD_FAILURE() << "a record of " << cha << " that was not asked for";
            return false;
        }
    }
    return true;
}

// Takes SOH packets until the LOG text holds want (from the offset from).
bool soh_until(sl::client_t &c, soh_got_t *g, const std::string &want, size_t from = 0)
{
    while (g->log.find(want, from) == std::string::npos)
        if (!soh_one(c, g))
            return false;
    return true;
}

TEST(SlSoh, ClockQualityFollowsTheBoardTimesValidityAndTheLogTellsTheRecordersChanges)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the simulator needs root (its private mount namespace)";
    fx::dir_t dir;
    const std::string data = dir.at("data");
    std::filesystem::create_directories(data);
    const std::string out = dir.at("out");
    const std::string status = out + "/run-tarvik/status";
    sl::server_t srv;
    ASSERT_TRUE(srv.start(
        {"--data", data, "--state", dir.at("state"), "--flush", "1", "--status-file", status},
        dir.at("server.log")));
    sl::client_t c(srv.port());
    ASSERT_TRUE(c.ok());
    c.send("SELECT LCQ");
    ASSERT_EQ(c.line(), "OK");
    c.send("SELECT LOG.L");
    ASSERT_EQ(c.line(), "OK");
    c.send("DATA");
    soh_got_t g;

    // One run of the recorder whose board time is valid, then not, then
    // valid again: 20 frames each (the recorder starts at the first valid
    // one and writes every frame from there on, valid or not).
    const time_t t0 = 1717200000; // 2024-06-01 00:00:00
    rec_frames::script_t sc;
    for (int i = 0; i < 60; ++i) {
        rec_frames::frame_t f = rec_frames::frame_at(t0, i);
        f.msec = 5;
        f.flags = i >= 20 && i < 40 ? 0x00 : 0x07;
        sc.frames.push_back(f);
    }
    const std::string replay = dir.at("frames.bin");
    {
        std::ofstream o(replay, std::ios::binary);
        o << sc.replay();
    }
    ASSERT_EQ(sl::sim_run({"--data", data, "--out", out, "--replay", replay, "--rate", "10"},
                          dir.at("sim.log")),
              0)
        << fx::read_all(dir.at("sim.log"));
    // Up to the end of the last second, flushed a second after it came.
    const int64_t last_s = t0 + 60;
    while (g.lcq.empty() || g.lcq.rbegin()->first < last_s * 1000000)
        ASSERT_TRUE(soh_one(c, &g)) << "no LCQ up to the end; log:\n" << srv.log();
    // The recorder's status as the server first found it.
    ASSERT_TRUE(soh_until(c, &g, "recorder: state ")) << srv.log();
    EXPECT_NE(g.log.find("started "), std::string::npos) << g.log;

    // What the files say of each second: its validity.
    std::map<int64_t, bool> valid; // high record start (us) -> valid
    sl_reader_t rd(data, [](int, const std::string &t) { ADD_FAILURE() << t; });
    rd.start_at_time(0);
    bool at_end = false;
    while (!at_end)
        (void)rd.read(
            1000,
            [&](const high_rec_t &r) {
                valid[sl_head_time_us(r.head)] = seed_time_valid(r.head.flags, r.head.msec);
                return true;
            },
            &at_end);
    // LCQ: one sample on every whole second the files' samples cover, 100
    // where the record holding it has a valid time, 0 where not.
    std::map<int64_t, int32_t> want;
    for (const auto &[t, v] : valid)
        for (int64_t s = (t + 999999) / 1000000 * 1000000; s < t + 1000000; s += 1000000)
            want[s] = v ? 100 : 0;
    EXPECT_EQ(g.lcq, want);
    EXPECT_EQ(g.lcq_twice, 0u);
    // The run went valid, not valid, valid again, and so does LCQ.
    std::vector<int32_t> turns;
    for (const auto &[t, v] : g.lcq)
        if (turns.empty() || turns.back() != v)
            turns.push_back(v);
    EXPECT_EQ(turns, (std::vector<int32_t>{100, 0, 100}));
    EXPECT_GE(valid.size(), 55u) << "the recorder wrote too little";

    // Listed in the data's station and location.
    sl::client_t i(srv.port());
    const std::string xml = i.info("STREAMS");
    EXPECT_NE(xml.find(R"(location="00" seedname="LCQ" type="D")"), std::string::npos) << xml;
    EXPECT_NE(xml.find(R"(location="00" seedname="LOG" type="L")"), std::string::npos) << xml;
    srv.stop();

    // Without them: not listed, and nothing of them is sent.
    sl::server_t off;
    ASSERT_TRUE(
        off.start({"--data", data, "--state", dir.at("state"), "--no-soh", "--status-file", status},
                  dir.at("off.log")));
    sl::client_t j(off.port());
    const std::string none = j.info("STREAMS");
    EXPECT_NE(none.find(R"(seedname="BH1")"), std::string::npos) << none;
    EXPECT_EQ(none.find("LCQ"), std::string::npos) << none;
    EXPECT_EQ(none.find("LOG"), std::string::npos) << none;
    sl::client_t k(off.port());
    k.send("SELECT LCQ");
    ASSERT_EQ(k.line(), "OK");
    k.send("SELECT LOG");
    ASSERT_EQ(k.line(), "OK");
    k.send("DATA 000001");
    EXPECT_FALSE(k.packet_any(2000));
}

} // namespace
