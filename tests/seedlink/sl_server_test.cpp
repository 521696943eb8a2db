// The server binary through raw TCP clients: replies, time windows from the
// files, station and stream selection, bad input, many and slow clients,
// and sequence numbers that hold across a restart.

#include "sl_helper.h"
#include "sl_server.h"
#include "sl_session.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <map>
#include <memory>

namespace
{

using sl::client_t;
using sl::got_t;
using sl::server_t;

constexpr int64_t US = 1000000;

int64_t epoch_us(const fx::stamp_t &t, int msec = 5)
{
    return time_epoch_get(data_time_t{t.year, t.month, t.day, t.hour, t.minute, t.second}) * US +
           msec * 1000;
}

std::string tw(const fx::stamp_t &t)
{
    char b[40];
    std::snprintf(b, sizeof b, "%04d,%02d,%02d,%02d,%02d,%02d", t.year, t.month, t.day, t.hour,
                  t.minute, t.second);
    return b;
}

// A data tree and a state file in a private folder.
struct site_t {
    fx::dir_t dir;
    std::string data() const
    {
        return dir.at("data");
    }
    std::string state() const
    {
        return dir.at("state");
    }
    std::string log() const
    {
        return dir.at("server.log");
    }
    // Appends n records from t, one batch per file as the recorder does.
    void add(fx::stamp_t t, int n) const
    {
        std::map<std::string, std::vector<uint8_t>> files;
        for (int i = 0; i < n; ++i) {
            fx::rec_t r;
            r.t = t.plus(i);
            const auto b = fx::high_rec(r);
            auto &f = files[fx::high_name(r.t)];
            f.insert(f.end(), b.begin(), b.end());
        }
        for (const auto &[name, bytes] : files)
            sl::append(dir.at("data/" + name), bytes);
    }
    std::vector<std::string> args(std::vector<std::string> more = {}) const
    {
        std::vector<std::string> a{"--data", data(), "--state", state()};
        a.insert(a.end(), more.begin(), more.end());
        return a;
    }
};

// Receives data packets until END, close or (with want) that many.
std::vector<got_t> receive(client_t &c, size_t want = SIZE_MAX, int timeout_ms = sl::WAIT_MS)
{
    std::vector<got_t> v;
    while (v.size() < want) {
        const auto p = c.packet(timeout_ms);
        if (!p || p->end)
            break;
        if (!p->info)
            v.push_back(sl::got_of(*p));
    }
    return v;
}

// The samples of one channel in the order received.
std::vector<int32_t> samples(const std::vector<got_t> &v, const std::string &channel)
{
    std::vector<int32_t> s;
    for (const got_t &g : v)
        if (g.channel == channel)
            s.insert(s.end(), g.samples.begin(), g.samples.end());
    return s;
}

const fx::stamp_t T0{2024, 5, 1, 0, 58, 0};

// Whether the records of one channel, in the order received, hold the
// recorder's samples without gap or repeat from the first record's start,
// and cover [from, to) (us) at least.
void expect_covers(const std::vector<got_t> &v, const std::string &channel, unsigned ch,
                   int64_t from_us, int64_t to_us)
{
    std::vector<const got_t *> recs;
    for (const got_t &g : v)
        if (g.channel == channel)
            recs.push_back(&g);
    ASSERT_FALSE(recs.empty()) << channel;
    const int64_t first = recs.front()->start_us;
    EXPECT_LE(first, from_us) << channel << ": from the record that holds the begin on";
    // The fixture's samples from the whole second before the first record.
    const int64_t base = (first - 5000) / US * US + 5000;
    const fx::stamp_t t = T0.plus(int((base - epoch_us(T0)) / US));
    const auto have = samples(v, channel);
    const int64_t last_end = recs.back()->start_us + int64_t(recs.back()->samples.size()) * 20000;
    EXPECT_GE(last_end, to_us) << channel << ": up to the end";
    const auto want = sl::fixture_samples(t, int(have.size() / 50 + 2), ch);
    const size_t skip = size_t((first - base) / 20000);
    ASSERT_GE(want.size(), skip + have.size());
    EXPECT_EQ(have, std::vector<int32_t>(want.begin() + long(skip),
                                         want.begin() + long(skip + have.size())))
        << channel << ": no gap, no repeat";
}

TEST(SlServer, HelloCatAndInfoReply)
{
    site_t s;
    s.add(T0, 30);
    server_t srv;
    ASSERT_TRUE(
        srv.start(s.args({"--organization", "Test Org", "--description", "Hut 1"}), s.log()));
    client_t c(srv.port());
    ASSERT_TRUE(c.ok());
    c.send("HELLO");
    const auto l1 = c.line(), l2 = c.line();
    ASSERT_TRUE(l1 && l2);
    // The highest version offered first, both offered after it: a client
    // that never asks for 4.0 speaks 3.1.
    EXPECT_EQ(l1->rfind("SeedLink v4.0 (tarvik-seedlink ", 0), 0u) << *l1;
    EXPECT_NE(l1->find("SLPROTO:4.0 SLPROTO:3.1"), std::string::npos) << *l1;
    EXPECT_EQ(*l2, "Test Org");
    c.send("CAT");
    EXPECT_EQ(c.line(), "XX TARV  Hut 1");
    EXPECT_EQ(c.line(), "END");
    const std::string id = c.info("ID");
    EXPECT_NE(id.find("<seedlink software=\"tarvik-seedlink"), std::string::npos) << id;
    EXPECT_NE(id.find("organization=\"Test Org\""), std::string::npos) << id;
    const std::string caps = c.info("CAPABILITIES");
    EXPECT_NE(caps.find("<capability name=\"dialup\"/>"), std::string::npos) << caps;
    const std::string st = c.info("STATIONS");
    EXPECT_NE(st.find("<station name=\"TARV\" network=\"XX\" description=\"Hut 1\""),
              std::string::npos)
        << st;
    const std::string conns = c.info("CONNECTIONS");
    EXPECT_NE(conns.find("<connection host=\"127.0.0.1\""), std::string::npos) << conns;
    // The server starts after what the files hold: new data makes streams.
    client_t live(srv.port());
    live.send("DATA 000001");
    s.add(T0.plus(30), 30);
    ASSERT_FALSE(receive(live, 1).empty());
    const std::string streams = c.info("STREAMS");
    for (const char *ch : {"BH1", "BH2", "BH3", "BHU", "BHV", "BHW"})
        EXPECT_NE(streams.find(std::string("seedname=\"") + ch + "\" type=\"D\""),
                  std::string::npos)
            << ch << " in " << streams;
}

TEST(SlServer, TimeWindowComesFromTheFilesAcrossTheHour)
{
    site_t s;
    s.add(T0, 240); // 00:58:00 to 01:01:59
    server_t srv;
    ASSERT_TRUE(srv.start(s.args({"--flush", "1"}), s.log()));
    const fx::stamp_t from = T0.plus(90), to = T0.plus(150); // 00:59:30 to 01:00:30
    client_t c(srv.port());
    c.send("SELECT 00BH1.D");
    EXPECT_EQ(c.line(), "OK");
    c.send("TIME " + tw(from) + " " + tw(to));
    const auto got = receive(c);
    EXPECT_TRUE(c.closed()) << "the window ends the transfer";
    ASSERT_FALSE(got.empty());
    for (const got_t &g : got)
        EXPECT_EQ(g.channel, "BH1");
    // Whole records under their own numbers: the one holding the begin
    // to the one holding the end.
    expect_covers(got, "BH1", 0, epoch_us(from), epoch_us(to));
    EXPECT_GT(got.front().start_us + int64_t(got.front().samples.size()) * 20000, epoch_us(from));
    EXPECT_LE(got.back().start_us, epoch_us(to));
    // With no end, the window runs on into what the recorder writes next.
    client_t d(srv.port());
    d.send("SELECT BHW");
    d.send("TIME " + tw(T0.plus(230)));
    EXPECT_EQ(d.line(), "OK");
    s.add(T0.plus(240), 20);
    std::vector<got_t> v;
    const int64_t until = epoch_us(T0.plus(255));
    while (v.empty() || v.back().start_us + int64_t(v.back().samples.size()) * 20000 < until) {
        const auto more = receive(d, 1);
        ASSERT_EQ(more.size(), 1u) << "stopped after " << samples(v, "BHW").size() << "; log:\n"
                                   << srv.log();
        v.push_back(more[0]);
    }
    expect_covers(v, "BHW", 5, epoch_us(T0.plus(230)), until);
}

TEST(SlServer, MultiStationSelectsStationsAndStreams)
{
    site_t s;
    s.add(T0, 60);
    server_t srv;
    ASSERT_TRUE(srv.start(s.args(), s.log()));
    client_t c(srv.port());
    c.send("STATION ELSE XX");
    EXPECT_EQ(c.line(), "ERROR");
    c.send("STATION T* X?");
    EXPECT_EQ(c.line(), "OK");
    c.send("SELECT 00BH?.D");
    EXPECT_EQ(c.line(), "OK");
    c.send("SELECT !BH2");
    EXPECT_EQ(c.line(), "OK");
    c.send("TIME " + tw(T0) + " " + tw(T0.plus(20)));
    EXPECT_EQ(c.line(), "OK");
    c.send("END");
    const auto got = receive(c);
    std::map<std::string, size_t> per;
    for (const got_t &g : got)
        per[g.channel] += g.samples.size();
    EXPECT_EQ(per.count("BH2"), 0u);
    const char *names[] = {"BH1", "BH2", "BH3", "BHU", "BHV", "BHW"};
    for (unsigned ch : {0u, 2u, 3u, 4u, 5u})
        expect_covers(got, names[ch], ch, epoch_us(T0), epoch_us(T0.plus(20)));
    for (const got_t &g : got)
        EXPECT_LE(g.start_us, epoch_us(T0.plus(20))) << "nothing that starts after the end";
}

TEST(SlServer, BadInputGetsErrorAndTouchesNoOneElse)
{
    site_t s;
    s.add(T0, 10);
    server_t srv;
    ASSERT_TRUE(srv.start(s.args(), s.log()));
    client_t good(srv.port());
    client_t bad(srv.port());
    const char *lines[] = {"NONSENSE", "SELECT 00BHZZZ", "DATA XYZ", "TIME 2024,13,01,00,00,00",
                           "STATION"};
    for (const char *l : lines) {
        bad.send(l);
        EXPECT_EQ(bad.line(), "ERROR") << l;
    }
    bad.send_raw(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc", 9) + "\r\n");
    EXPECT_EQ(bad.line(), "ERROR") << "binary bytes";
    bad.send(std::string(5000, 'A'));
    EXPECT_EQ(bad.line(), "ERROR") << "an over-long line";
    bad.send("NONSENSE");
    EXPECT_EQ(bad.line(), "ERROR");
    EXPECT_TRUE(bad.closed()) << "closed after too many errors";
    good.send("HELLO");
    EXPECT_TRUE(good.line());
    EXPECT_TRUE(good.line());
    // Commands without end before the transfer close the connection.
    client_t chatty(srv.port());
    for (unsigned i = 0; i < SL_COMMANDS_MAX + 1; ++i)
        chatty.send("SELECT BH1");
    EXPECT_TRUE(chatty.closed());
    // HTTP other than the WebSocket path is not found.
    client_t web(srv.port());
    web.send_raw("GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n");
    const auto status = web.line();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, "HTTP/1.1 404 Not Found");
    client_t web2(srv.port());
    web2.send_raw("GET /seedlink HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(web2.line(), "HTTP/1.1 426 Upgrade Required");
}

// A GET of one path in plain HTTP; the whole answer.
std::string http_get(uint16_t port, const std::string &path)
{
    client_t c(port);
    c.send_raw("GET " + path + " HTTP/1.0\r\nHost: x\r\n\r\n");
    std::string all;
    char buf[4096];
    for (;;) {
        pollfd p{c.fd(), POLLIN, 0};
        if (::poll(&p, 1, sl::WAIT_MS) <= 0)
            break;
        const ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
        if (n <= 0)
            break;
        all.append(buf, static_cast<size_t>(n));
    }
    return all;
}

// The figure of the server's SeedLink clients in /metrics; -1 when the
// answer holds none (no answer at all: the address was refused).
int clients_now(uint16_t port)
{
    const std::string m = http_get(port, "/metrics");
    const std::string key = "\ntarvik_seedlink_clients ";
    const size_t at = m.find(key);
    return at == std::string::npos ? -1 : std::stoi(m.substr(at + key.size()));
}

// Waits until /metrics counts n clients; false on timeout.
bool clients_become(uint16_t port, int n)
{
    const int64_t until = sl::ms_now() + sl::WAIT_MS;
    while (sl::ms_now() < until) {
        if (clients_now(port) == n)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

namespace ws = boost::beast::websocket;
using ws_stream_t = ws::stream<boost::asio::ip::tcp::socket>;

// A WebSocket client of the server that fetched everything and got END.
std::unique_ptr<ws_stream_t> ws_fetched(boost::asio::io_context &io, uint16_t port)
{
    auto w = std::make_unique<ws_stream_t>(io);
    const boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), port);
    w->next_layer().connect(ep);
    w->set_option(ws::stream_base::decorator([](ws::request_type &req) {
        req.set(boost::beast::http::field::sec_websocket_protocol, "SeedLink3.1");
    }));
    w->handshake("127.0.0.1", "/seedlink");
    w->binary(true);
    w->write(boost::asio::buffer(std::string("FETCH\r")));
    for (;;) {
        boost::beast::flat_buffer b;
        w->read(b);
        if (b.size() == 3 && std::memcmp(b.data().data(), "END", 3) == 0)
            return w;
    }
}

TEST(SlServer, EverySessionGivesBackItsCountAndItsSlot)
{
    site_t s;
    s.add(T0, 30);
    server_t srv;
    ASSERT_TRUE(srv.start(s.args({"--max-per-address", "3"}), s.log()));
    boost::asio::io_context io;
    // WebSocket sessions whose transfer ended: the server closes them. One
    // peer answers the close, the others never do.
    auto polite = ws_fetched(io, srv.port());
    std::vector<std::unique_ptr<ws_stream_t>> silent;
    silent.push_back(ws_fetched(io, srv.port()));
    boost::beast::flat_buffer b;
    boost::system::error_code ec;
    polite->read(b, ec); // answers the close frame
    EXPECT_EQ(ec, ws::error::closed);
    silent.push_back(ws_fetched(io, srv.port()));
    // The silent ones are dropped a few seconds after the close was sent:
    // their slots and counts come back, /metrics answers again.
    ASSERT_TRUE(clients_become(srv.port(), 0)) << srv.log();
    EXPECT_TRUE(srv.log_wait("did not answer the close within")) << srv.log();
    EXPECT_TRUE(srv.log_wait(": closed: done\n")) << srv.log();
    // A TCP session that says BYE, one cut off by its peer, one that never
    // starts a transfer but gives up: none stays counted.
    {
        client_t bye(srv.port());
        bye.send("HELLO");
        ASSERT_TRUE(bye.line() && bye.line());
        client_t cut(srv.port());
        cut.send("DATA");
        ASSERT_TRUE(clients_become(srv.port(), 2));
        bye.send("BYE");
        EXPECT_TRUE(bye.closed());
    }
    ASSERT_TRUE(clients_become(srv.port(), 0)) << srv.log();
    // Three more at once fit the address's three slots.
    std::vector<std::unique_ptr<client_t>> three;
    for (int i = 0; i < 3; ++i) {
        three.push_back(std::make_unique<client_t>(srv.port()));
        three.back()->send("HELLO");
        EXPECT_TRUE(three.back()->line()) << i;
    }
    EXPECT_EQ(clients_now(srv.port()), -1) << "a fourth connection from the address is refused";
}

TEST(SlServer, AllowListAndConnectionLimit)
{
    site_t s;
    s.add(T0, 10);
    {
        server_t srv;
        ASSERT_TRUE(
            srv.start(s.args({"--allow", "192.0.2.0/24", "--allow", "2001:db8::/32"}), s.log()));
        client_t c(srv.port());
        c.send("HELLO");
        EXPECT_TRUE(c.closed());
        EXPECT_FALSE(c.line(100));
        EXPECT_TRUE(srv.log_wait("127.0.0.1: refused"));
    }
    server_t srv;
    ASSERT_TRUE(srv.start(
        s.args({"--allow", "127.0.0.0/8", "--max-connections", "3", "--max-per-address", "3"}),
        s.log()));
    std::vector<std::unique_ptr<client_t>> open;
    for (int i = 0; i < 3; ++i) {
        open.push_back(std::make_unique<client_t>(srv.port()));
        open.back()->send("HELLO");
        EXPECT_TRUE(open.back()->line()) << i;
    }
    client_t extra(srv.port());
    extra.send("HELLO");
    EXPECT_TRUE(extra.closed());
    open.pop_back();
    // A place is free again once one has gone.
    for (int tries = 0;; ++tries) {
        client_t again(srv.port());
        again.send("HELLO");
        if (again.line(2000))
            break;
        ASSERT_LT(tries, 30);
    }
}

TEST(SlServer, ManyClientsGetTheSameRecords)
{
    site_t s;
    s.add(T0, 120);
    server_t srv;
    ASSERT_TRUE(srv.start(s.args({"--max-per-address", "100"}), s.log()));
    constexpr int N = 60;
    std::vector<std::unique_ptr<client_t>> cs;
    for (int i = 0; i < N; ++i) {
        cs.push_back(std::make_unique<client_t>(srv.port()));
        ASSERT_TRUE(cs.back()->ok());
        // From the first record on: the first to come, whenever the
        // server takes the command.
        cs.back()->send("DATA 000001");
    }
    s.add(T0.plus(120), 60);
    // The files of before the start are numbered too, from 1 on.
    const auto want = sl::fixture_samples(T0, 180, 2);
    for (int i = 0; i < N; ++i) {
        std::vector<got_t> v;
        while (samples(v, "BH3").size() < want.size() / 2) {
            const auto more = receive(*cs[size_t(i)], 1);
            ASSERT_EQ(more.size(), 1u) << "client " << i;
            v.push_back(more[0]);
        }
        const auto have = samples(v, "BH3");
        EXPECT_EQ(have, std::vector<int32_t>(want.begin(), want.begin() + long(have.size())))
            << "client " << i;
        EXPECT_EQ(v.front().seq, 1u) << "client " << i;
    }
}

TEST(SlServer, SlowClientIsDroppedOthersGoOn)
{
    site_t s;
    s.add(T0, 1);
    server_t srv;
    ASSERT_TRUE(srv.start(
        s.args({"--queue", "16", "--buffer", "200000", "--flush", "1", "--stall", "2"}), s.log()));
    client_t slow(srv.port(), 4096);
    slow.send("DATA 000001");
    client_t fast(srv.port());
    fast.send("DATA 000001");
    // Enough data to fill every socket buffer between the server and the
    // client that does not read.
    fx::stamp_t t = T0.plus(1);
    size_t got = 0;
    for (int round = 0; round < 40 && srv.log().find("too slow") == std::string::npos; ++round) {
        s.add(t, 900);
        t = t.plus(900);
        // The reading client keeps up all the while.
        const size_t want = got + 900 * 50;
        size_t have = 0;
        while (have < 900 * 50) {
            const auto more = receive(fast, 1);
            ASSERT_EQ(more.size(), 1u) << "round " << round;
            if (more[0].channel == "BH1")
                have += more[0].samples.size();
        }
        got = want;
    }
    EXPECT_TRUE(srv.log_wait("too slow: its send queue is full"));
    EXPECT_EQ(srv.log().find("closed: too slow", srv.log().find("too slow") + 1), std::string::npos)
        << "only the one that does not read";
}

TEST(SlServer, SequenceResumesExactlyAcrossARestart)
{
    site_t s;
    s.add(T0, 1);
    std::vector<got_t> first;
    uint32_t mid_seq = 0;
    uint32_t last_seq = 0; // of the last packet of any stream
    {
        server_t srv;
        ASSERT_TRUE(srv.start(s.args({"--flush", "1"}), s.log()));
        client_t c(srv.port());
        c.send("DATA 000001");
        s.add(T0.plus(1), 40);
        while (samples(first, "BHW").size() < 41 * 50) {
            const auto more = receive(c, 1);
            ASSERT_EQ(more.size(), 1u);
            first.push_back(more[0]);
        }
        EXPECT_TRUE(sl::consecutive(c.numbers(), 1));
        last_seq = c.numbers().back();
        ASSERT_EQ(srv.stop(), 0);
    }
    // Records flushed at the stop, then what the recorder wrote meanwhile.
    mid_seq = first[first.size() / 2].seq;
    s.add(T0.plus(41), 40);
    server_t srv;
    ASSERT_TRUE(srv.start(s.args({"--flush", "1"}), s.log()));
    // A client that had everything goes on with the next number.
    client_t c(srv.port());
    char seq[16];
    std::snprintf(seq, sizeof seq, "%06X", last_seq + 1);
    c.send(std::string("DATA ") + seq);
    std::vector<got_t> second;
    while (samples(first, "BHW").size() + samples(second, "BHW").size() < 81 * 50) {
        const auto more = receive(c, 1);
        ASSERT_EQ(more.size(), 1u);
        second.push_back(more[0]);
    }
    EXPECT_TRUE(sl::consecutive(c.numbers(), last_seq + 1));
    std::vector<got_t> all = first;
    all.insert(all.end(), second.begin(), second.end());
    const char *chans[] = {"BH1", "BH2", "BH3", "BHU", "BHV", "BHW"};
    for (unsigned ch = 0; ch < 6; ++ch) {
        const auto have = samples(all, chans[ch]);
        ASSERT_GE(have.size(), 81u * 50) << chans[ch];
        EXPECT_EQ(std::vector<int32_t>(have.begin(), have.begin() + 81 * 50),
                  sl::fixture_samples(T0, 81, ch))
            << chans[ch] << ": no duplicate, no gap";
    }
    // A client that had stopped half-way gets the same records again,
    // packed anew from the files under their old numbers.
    client_t late(srv.port());
    std::snprintf(seq, sizeof seq, "%06X", mid_seq + 1);
    late.send(std::string("FETCH ") + seq);
    const auto again = receive(late);
    ASSERT_FALSE(again.empty());
    EXPECT_TRUE(sl::consecutive(late.numbers(), mid_seq + 1));
    std::map<uint32_t, const got_t *> by_seq;
    for (const got_t &g : all)
        by_seq[g.seq] = &g;
    size_t compared = 0;
    for (const got_t &g : again) {
        const auto it = by_seq.find(g.seq);
        if (it == by_seq.end())
            continue;
        EXPECT_EQ(g.samples, it->second->samples) << "record " << g.seq;
        EXPECT_EQ(g.channel, it->second->channel);
        EXPECT_EQ(g.start_us, it->second->start_us);
        ++compared;
    }
    EXPECT_GE(compared, second.size() + first.size() / 2 - 1);
}

} // namespace
