// The cache of packed archive records: its bound and what it lets go, and
// a server sending from it the same bytes as one packing afresh.

#include "sl_cache.h"
#include "sl_helper.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>

namespace
{

sl_packet_ptr packet(uint64_t seq)
{
    sl_rec_t r;
    r.channel = "BH1";
    r.nsamp = 1;
    r.freq = 50;
    r.mseed.fill(static_cast<uint8_t>(seq));
    return sl_packet_make(seq, r);
}

TEST(SlCache, BoundAndLeastRecentlyAskedForGoesFirst)
{
    const size_t cap = 40;
    sl_cache_t c(cap * sl_cache_t::slot_bytes() + sl_cache_t::slot_bytes() - 1);
    ASSERT_EQ(c.capacity(), cap) << "as many as the bound holds, no more";
    std::weak_ptr<const sl_packet_t> first;
    for (uint64_t s = 1; s <= cap; ++s) {
        c.put(packet(s));
        if (s == 2)
            first = c.find(2);
    }
    EXPECT_EQ(c.size(), cap);
    EXPECT_NE(c.find(1), nullptr); // asked for again: now the most recent
    c.put(packet(cap + 1));
    EXPECT_EQ(c.size(), cap);
    EXPECT_EQ(c.find(2), nullptr) << "the least recently asked for went";
    EXPECT_TRUE(first.expired()) << "and its memory with it";
    EXPECT_NE(c.find(1), nullptr);
    EXPECT_NE(c.find(cap + 1), nullptr);
    // The same number again replaces, it does not add.
    const sl_packet_ptr again = packet(5);
    c.put(again);
    EXPECT_EQ(c.size(), cap);
    EXPECT_EQ(c.find(5), again);
    // Far more than it holds: never more than the bound, the newest there.
    for (uint64_t s = 100; s < 10000; ++s) {
        c.put(packet(s));
        ASSERT_LE(c.size(), cap);
    }
    for (uint64_t s = 10000 - cap; s < 10000; ++s)
        ASSERT_NE(c.find(s), nullptr) << s;
    EXPECT_EQ(c.find(10000 - cap - 1), nullptr);
    c.clear();
    EXPECT_EQ(c.size(), 0u);
    EXPECT_EQ(c.find(9999), nullptr);
    c.put(packet(7));
    ASSERT_NE(c.find(7), nullptr);
    EXPECT_EQ(c.find(7)->wire[8 + 100], 7);
    EXPECT_EQ(sl_cache_t(sl_cache_t::slot_bytes() - 1).capacity(), 0u) << "a bound below one";
}

// A packet's head: "SL", the number in hex, and the record's own sequence
// field in decimal.
TEST(SlCache, PacketHeadsCarryTheirNumber)
{
    const struct {
        uint64_t seq;
        const char *head; // 8 bytes of SeedLink head then 6 of the record's
    } cases[] = {
        {1, "SL000001000001"},
        {0xABCDEF, "SLABCDEF259375"},
        {0x1000000 + 0x12, "SL000012777234"},
        {999999, "SL0F423F999999"},
        {1000000, "SL0F4240000000"},
    };
    for (const auto &k : cases) {
        const sl_packet_ptr p = packet(k.seq);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(p->wire.data()), 14), k.head) << k.seq;
        EXPECT_STREQ(p->channel, "BH1");
    }
}

std::string tw(const fx::stamp_t &t)
{
    char b[40];
    std::snprintf(b, sizeof b, "%04d,%02d,%02d,%02d,%02d,%02d", t.year, t.month, t.day, t.hour,
                  t.minute, t.second);
    return b;
}

// A time window's packets by number, until END.
std::map<uint32_t, std::vector<uint8_t>> window(uint16_t port, const fx::stamp_t &from,
                                                const fx::stamp_t &to)
{
    sl::client_t c(port);
    c.send("TIME " + tw(from) + " " + tw(to));
    std::map<uint32_t, std::vector<uint8_t>> got;
    for (;;) {
        const auto p = c.packet();
        if (!p || p->end)
            break;
        EXPECT_TRUE(got.emplace(p->seq, p->rec).second) << "number " << p->seq << " twice";
    }
    return got;
}

TEST(SlCache, OverlappingWindowsGetTheBytesOfAFreshPack)
{
    fx::dir_t dir;
    const fx::stamp_t t0{2024, 5, 1, 0, 50, 0};
    sl::append(dir.at("data/" + fx::high_name(t0)), fx::high_run(t0, 600));
    sl::append(dir.at("data/" + fx::high_name(t0.plus(600))), fx::high_run(t0.plus(600), 900));
    const std::vector<std::string> args{"--data",        dir.at("data"), "--state",
                                        dir.at("state"), "--buffer",     "64"};
    // One client packs a window afresh; a second, overlapping it, gets the
    // part in common from the cache and packs the rest.
    std::map<uint32_t, std::vector<uint8_t>> a, b, cold;
    {
        sl::server_t srv;
        ASSERT_TRUE(srv.start(args, dir.at("log")));
        a = window(srv.port(), t0.plus(60), t0.plus(900));
        b = window(srv.port(), t0.plus(300), t0.plus(1200));
        // Again, everything from the cache.
        EXPECT_EQ(window(srv.port(), t0.plus(300), t0.plus(1200)), b);
        // At once, one far ahead of the other: the one ahead waits for
        // the one behind, and both get all of theirs.
        const auto alone = window(srv.port(), t0.plus(1400), t0.plus(1495));
        sl::client_t behind(srv.port()), ahead(srv.port());
        behind.send("TIME " + tw(t0) + " " + tw(t0.plus(1495)));
        ahead.send("TIME " + tw(t0.plus(1400)) + " " + tw(t0.plus(1495)));
        std::map<uint32_t, std::vector<uint8_t>> got_behind, got_ahead;
        for (auto [c, got] : {std::pair{&behind, &got_behind}, std::pair{&ahead, &got_ahead}})
            for (;;) {
                const auto p = c->packet();
                ASSERT_TRUE(p) << "no END";
                if (p->end)
                    break;
                got->emplace(p->seq, p->rec);
            }
        EXPECT_EQ(got_ahead, alone);
        ASSERT_GT(got_behind.size(), a.size());
        for (const auto &[seq, rec] : a)
            EXPECT_EQ(got_behind.at(seq), rec) << "number " << seq;
    }
    // A server just started packs every one of them afresh.
    {
        sl::server_t srv;
        ASSERT_TRUE(srv.start(args, dir.at("log")));
        cold = window(srv.port(), t0.plus(300), t0.plus(1200));
    }
    ASSERT_GT(a.size(), 500u);
    ASSERT_GT(b.size(), 500u);
    EXPECT_EQ(b, cold);
    size_t common = 0;
    for (const auto &[seq, rec] : b)
        if (const auto it = a.find(seq); it != a.end()) {
            ++common;
            EXPECT_EQ(it->second, rec) << "number " << seq;
        }
    EXPECT_GT(common, 300u);
    EXPECT_LT(common, b.size());
}

} // namespace
