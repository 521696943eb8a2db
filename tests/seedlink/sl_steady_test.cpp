// A steady stream from the simulated recorder: while samples flow, every
// record the server sends is full; the flush timer closes a part-filled
// record only once no record has gone for its seconds.

#include "sl_helper.h"
#include "sl_reader.h"

#include <gtest/gtest.h>

#include <map>

namespace
{

TEST(SlSteady, OnlyFullRecordsWhileTheStreamFlows)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the simulator needs root (its private mount namespace)";
    fx::dir_t dir;
    const std::string data = dir.at("data");
    std::filesystem::create_directories(data);
    sl::server_t srv;
    // Records fill every half second of wall time here: a part-filled
    // record goes only after 12 s without one.
    ASSERT_TRUE(srv.start({"--data", data, "--state", dir.at("state"), "--flush", "12"},
                          dir.at("server.log")));
    sl::client_t c(srv.port());
    ASSERT_TRUE(c.ok());
    c.send("DATA");

    // 300 s of board time at ten frames a second.
    const int status = sl::sim_run({"--data", data, "--out", dir.at("out"), "--start",
                                    "2024-05-01 00:00:00", "--rate", "10", "--seconds", "30"},
                                   dir.at("sim.log"));
    ASSERT_EQ(status, 0) << fx::read_all(dir.at("sim.log"));

    // The full records of the stream, packed from the files without any
    // flush: what the server must have sent, in this order per channel.
    const sl_codes_t codes;
    sl_packer_t p(codes);
    std::map<std::string, std::vector<sl_rec_t>> want;
    size_t total = 0;
    sl_reader_t rd(data, [](int, const std::string &t) { ADD_FAILURE() << t; });
    rd.start_at_time(0);
    bool at_end = false;
    while (!at_end)
        (void)rd.read(
            1000,
            [&](const high_rec_t &r) {
                (void)p.add(r, 0, [&](sl_rec_t &&rec) {
                    ++total;
                    want[rec.channel].push_back(std::move(rec));
                });
                return true;
            },
            &at_end);
    ASSERT_GE(total, 6u * 40) << "the recorder wrote too little";

    std::map<std::string, size_t> got;
    for (size_t n = 0; n < total; ++n) {
        const auto pk = c.packet();
        ASSERT_TRUE(pk && !pk->end) << "the server stopped sending; log:\n" << srv.log();
        const std::string ch(reinterpret_cast<const char *>(pk->rec.data()) + 15, 3);
        const auto &w = want[ch];
        size_t &i = got[ch];
        ASSERT_LT(i, w.size()) << ch << ": more records than the stream fills";
        // Byte for byte past the record's own number: a record flushed
        // early would hold fewer samples and shift all after it.
        EXPECT_TRUE(std::equal(pk->rec.begin() + 6, pk->rec.end(), w[i].mseed.begin() + 6))
            << ch << ": record " << i << " of " << w[i].nsamp << " samples differs, the server's "
            << (pk->rec[30] << 8 | pk->rec[31]) << " samples";
        ++i;
    }
}

} // namespace
