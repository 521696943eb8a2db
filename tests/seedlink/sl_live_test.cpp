// The live path: the real recorder runs on the simulated board and writes
// its high files while the server follows them; a connected client must get
// every record the recorder wrote exactly once, across an hour, a day and a
// month change.

#include "sl_helper.h"
#include "sl_reader.h"

#include <gtest/gtest.h>

#include <map>

namespace
{

// What the recorder wrote, read back from its files, against what the
// client gets: each channel's samples in order, numbers one after the other.
void expect_files_served_once(const std::string &data, sl::client_t &c, const sl::server_t &srv,
                              size_t at_least)
{
    // What the recorder wrote, read back from its files.
    std::array<std::vector<int32_t>, 6> written;
    sl_reader_t rd(data, [](int, const std::string &t) { ADD_FAILURE() << t; });
    rd.start_at_time(0);
    bool at_end = false;
    size_t records = 0;
    while (!at_end)
        records += rd.read(
            1000,
            [&](const high_rec_t &r) {
                for (unsigned ch = 0; ch < 6; ++ch)
                    for (unsigned j = 0; j < r.head.freq; ++j)
                        written[ch].push_back(high_sample_get(r, ch, j));
                return true;
            },
            &at_end);
    ASSERT_GE(records, at_least) << "the recorder wrote too little";

    // What the client got: each channel's samples in order, and numbers
    // one after the other across every stream.
    std::map<std::string, std::vector<int32_t>> got;
    auto complete = [&] {
        for (unsigned ch = 0; ch < 6; ++ch)
            if (got[sl::fixture_channel(ch)].size() < written[ch].size())
                return false;
        return true;
    };
    while (!complete()) {
        const auto p = c.packet();
        ASSERT_TRUE(p && !p->end) << "the server stopped sending; log:\n" << srv.log();
        const sl::got_t g = sl::got_of(*p);
        auto &v = got[g.channel];
        v.insert(v.end(), g.samples.begin(), g.samples.end());
    }
    for (unsigned ch = 0; ch < 6; ++ch)
        EXPECT_EQ(got[sl::fixture_channel(ch)], written[ch]) << sl::fixture_channel(ch);
    // The clock quality came along in the same sequence, each record right
    // after the record of the first channel it comes from.
    EXPECT_TRUE(sl::consecutive(c.numbers(), c.numbers().front()));
    size_t lcq = 0;
    for (const auto &s : c.soh())
        if (sl::got_of(s.p).channel == "LCQ") {
            ++lcq;
            EXPECT_EQ(s.data_before.value_or(0) + 1, s.p.seq);
        }
    EXPECT_GT(lcq, 0u);
}

TEST(SlLive, EveryRecordTheRecorderWritesArrivesOnce)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the simulator needs root (its private mount namespace)";
    fx::dir_t dir;
    const std::string data = dir.at("data");
    std::filesystem::create_directories(data);
    sl::server_t srv;
    ASSERT_TRUE(srv.start({"--data", data, "--state", dir.at("state"), "--flush", "1"},
                          dir.at("server.log")));
    sl::client_t c(srv.port());
    ASSERT_TRUE(c.ok());
    c.send("DATA 000001"); // from the first record the server will pack

    // 100 s of board time at ten frames a second, over midnight at the end
    // of May.
    const int status = sl::sim_run(
        {"--data", data, "--out", dir.at("out"), "--start", "2024-05-31 23:59:20", "--msec", "5",
         "--rate", "10", "--frames", "100", "--wave", "1:noise:3000000:7", "--wave", "4:ramp:977"},
        dir.at("sim.log"));
    ASSERT_EQ(status, 0) << fx::read_all(dir.at("sim.log"));
    for (const char *f : {"2024/05/2024053123.high", "2024/06/2024060100.high"})
        EXPECT_TRUE(std::filesystem::exists(data + "/" + f)) << f;

    expect_files_served_once(data, c, srv, 80);
    // Nothing more comes: no record twice.
    EXPECT_FALSE(c.packet(3000));
}

TEST(SlLive, RecorderKilledAndRestartedAfterATornTailLosesAndRepeatsNothing)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the simulator needs root (its private mount namespace)";
    fx::dir_t dir;
    const std::string data = dir.at("data");
    std::filesystem::create_directories(data);
    sl::server_t srv;
    ASSERT_TRUE(srv.start({"--data", data, "--state", dir.at("state"), "--flush", "1"},
                          dir.at("server.log")));
    sl::client_t c(srv.port());
    ASSERT_TRUE(c.ok());
    c.send("DATA 000001");
    // Killed while it writes (no stop, no flush of what it holds), then
    // started again on the same files: it cuts what the kill left torn
    // and appends.
    const std::vector<std::string> waves{"--wave", "1:noise:3000000:7", "--wave", "4:ramp:977"};
    std::vector<std::string> first{
        "--data",   data,  "--out",  dir.at("out1"), "--start",   "2024-05-31 23:59:20",
        "--msec",   "5",   "--rate", "10",           "--seconds", "5.37",
        "--signal", "KILL"};
    first.insert(first.end(), waves.begin(), waves.end());
    (void)sl::sim_run(first, dir.at("sim1.log"));
    std::vector<std::string> second{
        "--data", data, "--out",  dir.at("out2"), "--start",  "2024-06-01 00:01:30",
        "--msec", "5",  "--rate", "10",           "--frames", "60"};
    second.insert(second.end(), waves.begin(), waves.end());
    ASSERT_EQ(sl::sim_run(second, dir.at("sim2.log")), 0) << fx::read_all(dir.at("sim2.log"));
    expect_files_served_once(data, c, srv, 60);
    EXPECT_FALSE(c.packet(3000)) << "nothing twice";
}

} // namespace
