// The server binary and its archive index: every record of the files has
// its number from the first start on, a client resumes after any number
// however long it was away, a begin time resumes after the record that
// starts at it, and files that shrink, are replaced, vanish with their
// folder or come late out of time order lose no record and repeat none.

#include "sl_helper.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace
{

using sl::client_t;
using sl::got_t;
using sl::server_t;

constexpr int64_t US = 1000000;
constexpr int64_t STEP_US = 20000; // 50 Hz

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

std::vector<uint8_t> recs_of(fx::stamp_t t, int n)
{
    std::vector<uint8_t> b;
    for (int i = 0; i < n; ++i) {
        fx::rec_t r;
        r.t = t.plus(i);
        const auto one = fx::high_rec(r);
        b.insert(b.end(), one.begin(), one.end());
    }
    return b;
}

struct site_t {
    fx::dir_t dir;
    std::string data() const
    {
        return dir.at("data");
    }
    std::string log() const
    {
        return dir.at("server.log");
    }
    std::string file(const fx::stamp_t &t) const
    {
        return dir.at("data/" + fx::high_name(t));
    }
    // Appends n records from t, one write per file.
    void add(fx::stamp_t t, int n) const
    {
        std::map<std::string, std::vector<uint8_t>> files;
        for (int i = 0; i < n; ++i) {
            const auto b = recs_of(t.plus(i), 1);
            auto &f = files[fx::high_name(t.plus(i))];
            f.insert(f.end(), b.begin(), b.end());
        }
        for (const auto &[name, bytes] : files)
            sl::append(dir.at("data/" + name), bytes);
    }
    std::vector<std::string> args(std::vector<std::string> more = {}) const
    {
        std::vector<std::string> a{"--data", data(), "--state", dir.at("state"), "--flush", "1"};
        a.insert(a.end(), more.begin(), more.end());
        return a;
    }
};

std::vector<got_t> receive(client_t &c, size_t want = SIZE_MAX)
{
    std::vector<got_t> v;
    while (v.size() < want) {
        const auto p = c.packet();
        if (!p || p->end)
            break;
        if (!p->info)
            v.push_back(sl::got_of(*p));
    }
    return v;
}

// Receives until every channel's records reach until_us.
std::vector<got_t> receive_until(client_t &c, int64_t until_us, const server_t &srv)
{
    std::vector<got_t> v;
    std::map<std::string, int64_t> end;
    auto done = [&] {
        if (end.size() < 6)
            return false;
        for (const auto &[ch, e] : end)
            if (e < until_us)
                return false;
        return true;
    };
    while (!done()) {
        const auto p = c.packet();
        if (!p || p->end) {
            ADD_FAILURE() << "the transfer stopped; log:\n" << srv.log();
            break;
        }
        if (p->info)
            continue;
        v.push_back(sl::got_of(*p));
        end[v.back().channel] = v.back().start_us + int64_t(v.back().samples.size()) * STEP_US;
    }
    return v;
}

// Each channel's samples, in the order received, are the recorder's from
// first_us on without gap or repeat, up to at least to_us.
void expect_once(const std::vector<got_t> &v, const fx::stamp_t &ref, int64_t first_us,
                 int64_t to_us)
{
    for (unsigned ch = 0; ch < 6; ++ch) {
        const std::string name = sl::fixture_channel(ch);
        std::vector<int32_t> have;
        int64_t first = -1;
        for (const got_t &g : v)
            if (g.channel == name) {
                if (first < 0)
                    first = g.start_us;
                have.insert(have.end(), g.samples.begin(), g.samples.end());
            }
        ASSERT_EQ(first, first_us) << name;
        const auto all = sl::fixture_samples(ref, int((to_us - epoch_us(ref)) / US + 600), ch);
        const size_t skip = size_t((first_us - epoch_us(ref)) / STEP_US);
        ASSERT_GE(have.size(), size_t((to_us - first_us) / STEP_US)) << name << ": up to the end";
        ASSERT_LE(skip + have.size(), all.size()) << name;
        EXPECT_EQ(have, std::vector<int32_t>(all.begin() + long(skip),
                                             all.begin() + long(skip + have.size())))
            << name << ": no gap, no repeat";
    }
}

std::string hex(uint64_t seq)
{
    char b[16];
    std::snprintf(b, sizeof b, "%06X", unsigned(seq & 0xFFFFFF));
    return b;
}

const fx::stamp_t T0{2024, 5, 1, 0, 30, 0};

TEST(SlArchive, EveryRecordOfTheFilesHasItsNumberAndResumesExactly)
{
    site_t s;
    s.add(T0, 2 * 3600); // two hours before the server first starts
    server_t srv;
    ASSERT_TRUE(srv.start(s.args({"--buffer", "64"}), s.log()));
    EXPECT_NE(srv.log().find("archive index built from the data files"), std::string::npos);
    // The streams cover the whole archive.
    {
        client_t c(srv.port());
        const std::string streams = c.info("STREAMS");
        for (unsigned ch = 0; ch < 6; ++ch)
            EXPECT_NE(streams.find("seedname=\"" + sl::fixture_channel(ch) +
                                   "\" type=\"D\" begin_time=\"2024/05/01 00:30:00.0050\""),
                      std::string::npos)
                << streams;
    }
    // Every record under its own number, from the first.
    client_t all(srv.port());
    all.send("FETCH 000000");
    const auto v = receive(all);
    ASSERT_GT(v.size(), 64u * 10) << "far more than the memory holds";
    ASSERT_TRUE(sl::consecutive(all.numbers(), 1)) << "data and clock quality in one sequence";
    expect_once(v, T0, epoch_us(T0), epoch_us(T0.plus(2 * 3600 - 1)));

    // A client away for longer than the memory resumes right at its
    // number, with the same bytes.
    const size_t mid = v.size() / 3;
    client_t back(srv.port());
    back.send("FETCH " + hex(v[mid].seq) + " " + tw(T0));
    const auto w = receive(back);
    ASSERT_EQ(w.size(), v.size() - mid);
    for (size_t i = 0; i < w.size(); ++i) {
        EXPECT_EQ(w[i].seq, v[mid + i].seq);
        EXPECT_EQ(w[i].samples, v[mid + i].samples) << "record " << w[i].seq;
    }

    // A number no longer held with the begin time of the client's last
    // record (whole seconds): per stream, from the first record that ends
    // after that time.
    const got_t &last = v[mid];
    const int64_t begin_us = last.start_us / US * US;
    const fx::stamp_t bt = T0.plus(int(begin_us / US - epoch_us(T0) / US));
    client_t away(srv.port());
    away.send("FETCH FFFFF0 " + tw(bt));
    const auto x = receive(away);
    ASSERT_FALSE(x.empty());
    std::map<std::string, int64_t> first_of;
    for (const got_t &g : x)
        first_of.emplace(g.channel, g.start_us);
    EXPECT_EQ(first_of.size(), 6u);
    for (const auto &[ch, t] : first_of)
        for (const got_t &g : v)
            if (g.channel == ch && g.start_us + int64_t(g.samples.size()) * STEP_US > begin_us) {
                EXPECT_EQ(g.start_us, t) << ch << ": none of the stream left out";
                break;
            }
    EXPECT_NE(srv.log().find("from the records that end after the time given"), std::string::npos);
}

// Every packet of a FETCH from number 1, of every stream, by number.
std::map<uint32_t, sl::packet_t> fetch_all(uint16_t port, const std::string &begin = "")
{
    client_t c(port);
    c.send("FETCH 000001" + (begin.empty() ? "" : " " + begin));
    std::map<uint32_t, sl::packet_t> m;
    for (;;) {
        auto p = c.packet_any();
        if (!p || p->end)
            break;
        if (!p->info)
            m.emplace(p->seq, std::move(*p));
    }
    EXPECT_TRUE(sl::consecutive(c.numbers(), 1));
    return m;
}

std::string channel_of(const sl::packet_t &p)
{
    return std::string(reinterpret_cast<const char *>(p.rec.data()) + 15, 3);
}

// The recorder's status file as the daemon writes it.
void status_write(const std::string &path, const std::string &state)
{
    std::ofstream(path + ".new") << "status=" << state
                                 << " 2024-05-01 00:35:00, 300 written, 0 lost\n"
                                 << "state=" << state << "\nnewest_valid=1\nstarted=100\n";
    std::filesystem::rename(path + ".new", path);
}

TEST(SlArchive, StateOfHealthRecordsKeepTheirNumbersAndTheirBytes)
{
    site_t s;
    s.add(T0, 300);
    const std::string status = s.dir.at("status");
    status_write(status, "RECORDING");
    const auto args = s.args({"--status-file", status});
    std::map<uint32_t, sl::packet_t> before;
    {
        server_t srv;
        ASSERT_TRUE(srv.start(args, s.log()));
        // The recorder's state, once read, is a LOG record of its own number.
        const auto logs = [](const std::map<uint32_t, sl::packet_t> &m) {
            size_t n = 0;
            for (const auto &[seq, p] : m)
                n += channel_of(p) == "LOG" ? 1 : 0;
            return n;
        };
        const int64_t until = sl::ms_now() + sl::WAIT_MS;
        while (logs(before = fetch_all(srv.port())) < 1 && sl::ms_now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        status_write(status, "WRITE ERROR");
        while (logs(before = fetch_all(srv.port())) < 2 && sl::ms_now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_EQ(logs(before), 2u) << srv.log();
        std::map<std::string, size_t> kinds;
        for (const auto &[seq, p] : before)
            ++kinds[channel_of(p)];
        EXPECT_GT(kinds["LCQ"], 10u);
        EXPECT_GT(kinds["BH1"], 10u);
        // A held number wins over any time: the whole archive again.
        const auto late = fetch_all(srv.port(), tw(T0.plus(299)));
        EXPECT_EQ(late.size(), before.size());
        ASSERT_EQ(srv.stop(), 0);
    }
    // After a restart, every number names the same bytes, the state of
    // health's as the data's.
    {
        server_t srv;
        ASSERT_TRUE(srv.start(args, s.log()));
        const auto after = fetch_all(srv.port());
        for (const auto &[seq, p] : before) {
            const auto it = after.find(seq);
            ASSERT_NE(it, after.end()) << "record " << seq << " " << channel_of(p);
            EXPECT_EQ(it->second.rec, p.rec) << "record " << seq << " " << channel_of(p);
        }
        ASSERT_EQ(srv.stop(), 0);
    }
    // Without the SOH log, its LOG records are passed over; the rest keep
    // their numbers and bytes.
    ASSERT_TRUE(std::filesystem::remove(s.dir.at("state.soh")));
    server_t srv;
    ASSERT_TRUE(srv.start(args, s.log()));
    EXPECT_TRUE(srv.log_wait("no longer in the data files or the SOH log"));
    client_t c(srv.port());
    c.send("FETCH 000001");
    std::map<uint32_t, sl::packet_t> after;
    for (;;) {
        auto p = c.packet_any();
        if (!p || p->end)
            break;
        after.emplace(p->seq, std::move(*p));
    }
    for (const auto &[seq, p] : before) {
        const auto it = after.find(seq);
        if (channel_of(p) == "LOG") {
            EXPECT_EQ(it, after.end()) << "record " << seq;
            continue;
        }
        ASSERT_NE(it, after.end()) << "record " << seq << " " << channel_of(p);
        EXPECT_EQ(it->second.rec, p.rec) << "record " << seq;
    }
}

TEST(SlArchive, WhatTheRecorderWroteWhileTheServerWasDownIsServedFromItsFirstRecord)
{
    // The server's first start finds no data; it stops (its index holding
    // only a LOG record, or nothing); the recorder writes; the next start
    // numbers every record of the files.
    site_t s;
    std::filesystem::create_directories(s.data());
    for (const bool soh : {true, false}) {
        SCOPED_TRACE(soh ? "with a LOG record in the index" : "with an empty index");
        std::filesystem::remove(s.dir.at("state.index"));
        std::filesystem::remove(s.dir.at("state"));
        std::filesystem::remove_all(s.data());
        std::filesystem::create_directories(s.data());
        const std::string status = s.dir.at("status");
        std::filesystem::remove(status);
        if (soh)
            status_write(status, "RECORDING");
        {
            server_t srv;
            ASSERT_TRUE(srv.start(s.args({"--status-file", status}), s.log()));
            if (soh) {
                const int64_t until = sl::ms_now() + sl::WAIT_MS;
                while (fetch_all(srv.port()).empty() && sl::ms_now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            ASSERT_EQ(srv.stop(), 0);
        }
        s.add(T0, 60);
        server_t srv;
        ASSERT_TRUE(srv.start(s.args({"--status-file", status}), s.log()));
        client_t c(srv.port());
        c.send("DATA 000001");
        const auto v = receive_until(c, epoch_us(T0.plus(59)), srv);
        expect_once(v, T0, epoch_us(T0), epoch_us(T0.plus(59)));
    }
}

TEST(SlArchive, ShrunkReplacedAndVanishedFilesLoseNothingAndRepeatNothing)
{
    site_t s;
    s.add(T0, 30);
    server_t srv;
    ASSERT_TRUE(srv.start(s.args(), s.log()));
    client_t c(srv.port());
    c.send("DATA 000001");
    std::vector<got_t> v = receive_until(c, epoch_us(T0.plus(29)), srv);

    // Replaced: a new file under the name, with what was there and more.
    const std::string f = s.file(T0);
    {
        const std::string tmp = f + ".tmp";
        sl::append(tmp, recs_of(T0, 60));
        std::filesystem::rename(tmp, f);
    }
    auto more = receive_until(c, epoch_us(T0.plus(59)), srv);
    v.insert(v.end(), more.begin(), more.end());
    EXPECT_NE(srv.log().find(": another file under this name; read again from its start"),
              std::string::npos)
        << srv.log();

    // Garbage after a power cut, then cut off by the recorder and written
    // on at once: the new records start where the garbage did.
    const size_t one = recs_of(T0, 1).size();
    sl::append(f, std::vector<uint8_t>(3 * one + 100, 0));
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // the server reads it
    {
        const auto all = recs_of(T0, 70);
        std::filesystem::resize_file(f, 60 * one);
        sl::append(f, std::vector<uint8_t>(all.begin() + long(60 * one), all.end()));
    }
    more = receive_until(c, epoch_us(T0.plus(69)), srv);
    v.insert(v.end(), more.begin(), more.end());

    // The folder goes away and comes back with the recorder's new file.
    std::filesystem::remove_all(s.data());
    ASSERT_TRUE(srv.log_wait(" is gone; waiting for it"));
    s.add(T0.plus(70), 30);
    ASSERT_TRUE(srv.log_wait(" is there again"));
    more = receive_until(c, epoch_us(T0.plus(99)), srv);
    v.insert(v.end(), more.begin(), more.end());
    expect_once(v, T0, epoch_us(T0), epoch_us(T0.plus(99)));
    EXPECT_TRUE(sl::consecutive(c.numbers()));
    EXPECT_FALSE(c.packet(2000)) << "nothing more, nothing twice";
}

TEST(SlArchive, FilesArrivingOutOfTimeOrderLeaveNoHole)
{
    site_t s;
    const fx::stamp_t h2{2024, 5, 1, 2, 0, 0}, h10{2024, 5, 1, 10, 0, 0}, h13{2024, 5, 1, 13, 0, 0};
    s.add(h2, 120);
    server_t srv;
    ASSERT_TRUE(srv.start(s.args(), s.log()));
    s.add(h13, 120);
    client_t live(srv.port());
    live.send("DATA");
    ASSERT_FALSE(receive(live, 1).empty());
    s.add(h10, 120);
    ASSERT_TRUE(srv.log_wait("2024050110.high: came after later files"));
    // The late hour is served by a time window, under its own numbers.
    client_t c(srv.port());
    c.send("TIME " + tw(h10) + " " + tw(h10.plus(119)));
    const auto v = receive(c);
    expect_once(v, h10, epoch_us(h10), epoch_us(h10.plus(119)));
    for (size_t i = 1; i < v.size(); ++i)
        EXPECT_GT(v[i].seq, v[i - 1].seq);
    // And a restart keeps it.
    ASSERT_EQ(srv.stop(), 0);
    server_t again;
    ASSERT_TRUE(again.start(s.args(), s.log()));
    client_t d(again.port());
    d.send("TIME " + tw(h10) + " " + tw(h10.plus(119)));
    const auto w = receive(d);
    ASSERT_EQ(w.size(), v.size());
    for (size_t i = 0; i < w.size(); ++i)
        EXPECT_EQ(w[i].seq, v[i].seq);
}

TEST(SlArchive, EveryInfoLevelGetsATerminatedReply)
{
    site_t s;
    s.add(T0, 60);
    s.add(T0.plus(120), 60); // a minute missing
    server_t srv;
    ASSERT_TRUE(srv.start(s.args(), s.log()));
    client_t c(srv.port());
    struct level_t {
        const char *level;
        const char *holds;
    };
    const level_t levels[] = {
        {"ID", "<seedlink"},
        {"CAPABILITIES", "<capability name=\"info:gaps\"/>"},
        {"STATIONS", "<station name=\"TARV\""},
        {"STREAMS", "seedname=\"BHV\""},
        {"GAPS",
         "<gap begin_time=\"2024/05/01 00:31:00.0050\" end_time=\"2024/05/01 00:32:00.0050\"/>"},
        {"CONNECTIONS", "<connection host=\"127.0.0.1\""},
        {"ALL", "<connection host=\"127.0.0.1\""},
        {"ALL", "<gap begin_time=\"2024/05/01 00:31:00.0050\""},
        {"NOSUCH", "<error message=\"unknown INFO level\"/>"},
    };
    for (const level_t &l : levels) {
        const std::string xml = c.info(l.level);
        EXPECT_NE(xml.find(l.holds), std::string::npos) << l.level << ":\n" << xml;
        EXPECT_EQ(xml.substr(xml.size() - 12), "</seedlink>\n") << l.level << ": whole";
    }
}

TEST(SlArchive, RequestsFasterThanReadsAreBoundedByTheQueue)
{
    site_t s;
    s.add(T0, 600);
    server_t srv;
    ASSERT_TRUE(srv.start(s.args({"--queue", "64"}), s.log()));
    client_t other(srv.port());
    other.send("DATA");
    // Asks and asks during a transfer, never reading.
    client_t greedy(srv.port(), 4096);
    greedy.send("FETCH 000000");
    std::string burst;
    for (int i = 0; i < 200; ++i)
        burst += "INFO ALL\r\n";
    for (int i = 0; i < 50 && srv.log().find("full of replies") == std::string::npos; ++i)
        greedy.send_raw(burst);
    EXPECT_TRUE(srv.log_wait(": closed: its send queue is full of replies it does not read"));
    // The other one is served on.
    s.add(T0.plus(600), 10);
    EXPECT_FALSE(receive(other, 1).empty());
}

// A connection from a given loopback address; true when the server
// answers HELLO on it.
bool hello_from(const char *from, uint16_t port, int *fd_out)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        return false;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        return false;
    *fd_out = fd;
    const std::string hello = "HELLO\r\n";
    if (::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) < 0)
        return false;
    pollfd p{fd, POLLIN, 0};
    char b[256];
    return ::poll(&p, 1, sl::WAIT_MS) == 1 && ::recv(fd, b, sizeof b, 0) > 0;
}

TEST(SlArchive, OneAddressCannotTakeEveryConnection)
{
    site_t s;
    s.add(T0, 10);
    server_t srv;
    ASSERT_TRUE(srv.start(s.args({"--max-connections", "8"}), s.log()));
    std::vector<int> fds;
    auto open = [&](const char *from) {
        int fd = -1;
        const bool ok = hello_from(from, srv.port(), &fd);
        if (fd >= 0)
            fds.push_back(fd);
        return ok;
    };
    // A quarter of the connections for one address by default.
    EXPECT_TRUE(open("127.0.0.1"));
    EXPECT_TRUE(open("127.0.0.1"));
    EXPECT_FALSE(open("127.0.0.1"));
    EXPECT_TRUE(srv.log_wait("127.0.0.1: refused: 2 connections from this address are open"));
    EXPECT_TRUE(open("127.0.0.2")) << "another address still gets in";
    for (int fd : fds)
        ::close(fd);
    EXPECT_TRUE(srv.log_wait(": connected"));
    EXPECT_NE(srv.log().find("127.0.0.2:"), std::string::npos) << "with its port";
}

TEST(SlArchive, PostWithABodyIsAnsweredNotAllowed)
{
    site_t s;
    s.add(T0, 5);
    server_t srv;
    ASSERT_TRUE(srv.start(s.args(), s.log()));
    for (const char *req : {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello",
                            "POST / HTTP/1.1\r\nHost: x\r\n\r\n"}) {
        client_t c(srv.port());
        c.send_raw(req);
        const auto status = c.line();
        ASSERT_TRUE(status) << req;
        EXPECT_EQ(status->substr(0, 12), "HTTP/1.1 405") << req;
    }
}

TEST(SlArchive, RecordsOfAnUnevenFreqInTheFilesAreNamedInTheLog)
{
    site_t s;
    std::vector<uint8_t> b;
    for (int i = 0; i < 10; ++i) {
        fx::rec_t r;
        r.t = T0.plus(i);
        r.freq = 20;
        const auto one = fx::high_rec(r);
        b.insert(b.end(), one.begin(), one.end());
    }
    sl::append(s.file(T0), b);
    server_t srv;
    ASSERT_TRUE(srv.start(s.args(), s.log()));
    EXPECT_NE(srv.log().find("freq 20 does not divide 50"), std::string::npos) << srv.log();
}

// A byte of a file changed in place.
void byte_flip(const std::string &path, long at, int mask)
{
    FILE *f = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fseek(f, at, SEEK_SET);
    const int old = std::fgetc(f);
    std::fseek(f, at, SEEK_SET);
    std::fputc(old ^ mask, f);
    std::fclose(f);
}

TEST(SlArchive, DamagedStateAndIndexAreSetAsideAndTheServerGoesOn)
{
    site_t s;
    s.add(T0, 300);
    std::vector<got_t> before;
    {
        server_t srv;
        ASSERT_TRUE(srv.start(s.args({"--buffer", "64"}), s.log()));
        client_t c(srv.port());
        c.send("FETCH 000000");
        before = receive(c);
        ASSERT_FALSE(before.empty());
    }
    // One bit of the state's capacity, one of an index entry in the middle.
    byte_flip(s.dir.at("state"), 11, 0x80);
    byte_flip(s.dir.at("state.index"), 64 + 16 * 40 + 3, 0x10);
    s.add(T0.plus(300), 20);
    server_t srv;
    ASSERT_TRUE(srv.start(s.args({"--buffer", "64"}), s.log())) << s.log();
    const std::string log = srv.log();
    EXPECT_NE(log.find(".damaged: its head"), std::string::npos) << log;
    EXPECT_NE(log.find("set aside: entry "), std::string::npos) << log;
    EXPECT_TRUE(std::filesystem::exists(s.dir.at("state.damaged")));
    EXPECT_TRUE(std::filesystem::exists(s.dir.at("state.index.damaged")));
    // Built again from the files: every record, numbered anew.
    client_t c(srv.port());
    c.send("FETCH 000000");
    const auto v = receive(c);
    expect_once(v, T0, epoch_us(T0), epoch_us(T0.plus(319)));
    EXPECT_TRUE(sl::consecutive(c.numbers()));
}

TEST(SlArchive, ResumesAsLibslinkClientsDoFromTheirStateFile)
{
    site_t s;
    s.add(T0, 600);
    server_t srv;
    ASSERT_TRUE(srv.start(s.args({"--buffer", "64"}), s.log()));
    client_t all(srv.port());
    all.send("FETCH 000000");
    const auto v = receive(all);
    ASSERT_GT(v.size(), 200u);
    // The client's state file: "XX TARV <seq> <begin>" of its last packet;
    // it asks for the next number with that packet's start, in whole
    // seconds, in multi-station mode.
    const got_t &last = v[v.size() / 2];
    const int64_t begin_s = last.start_us / US;
    const fx::stamp_t bt = T0.plus(int(begin_s - epoch_us(T0) / US));
    struct resume_t {
        std::string seq;
        size_t from; // index in v of the first record expected
        const char *what;
    };
    // Held: right after it, whatever the time says. Not held: per stream
    // from the first record that ends after the time, in number order.
    const resume_t cases[] = {
        {hex(last.seq + 1), v.size() / 2 + 1, "the next number is held"},
        {"FFFFF0", 0, "a number not held"},
    };
    for (const resume_t &r : cases) {
        client_t c(srv.port());
        c.send("STATION TARV XX");
        EXPECT_EQ(c.line(), "OK");
        c.send("DATA " + r.seq + " " + tw(bt));
        EXPECT_EQ(c.line(), "OK");
        c.send("END");
        std::vector<got_t> want;
        if (r.seq == "FFFFF0") {
            for (const got_t &g : v)
                if (g.start_us + int64_t(g.samples.size()) * STEP_US > begin_s * US)
                    want.push_back(g);
        } else {
            want.assign(v.begin() + long(r.from), v.end());
        }
        const auto got = receive(c, want.size());
        ASSERT_EQ(got.size(), want.size()) << r.what;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].seq, want[i].seq) << r.what << ": record " << i;
            EXPECT_EQ(got[i].samples, want[i].samples) << r.what << ": record " << i;
        }
    }
}

TEST(SlArchive, PrunedFilesLeaveTheIndexAnEmptyTreeDoesNot)
{
    site_t s;
    const fx::stamp_t h0{2024, 5, 1, 0, 59, 0}, h1{2024, 5, 1, 1, 0, 0};
    s.add(h0, 120); // 00:59:00 to 01:00:59
    server_t srv;
    ASSERT_TRUE(srv.start(s.args(), s.log()));
    // The whole tree away for a moment (a card not mounted): nothing goes.
    const std::string keep = s.dir.at("kept");
    std::filesystem::rename(s.data() + "/2024", keep);
    std::this_thread::sleep_for(std::chrono::milliseconds(5500)); // a rescan
    std::filesystem::rename(keep, s.data() + "/2024");
    {
        client_t c(srv.port());
        c.send("FETCH 000000");
        const auto v = receive(c);
        ASSERT_FALSE(v.empty());
        EXPECT_EQ(v.front().seq, 1u);
        EXPECT_EQ(v.front().start_us, epoch_us(h0));
    }
    EXPECT_EQ(srv.log().find("left the archive index"), std::string::npos) << srv.log();
    // The older hour pruned: its records leave, the rest keep their numbers.
    std::filesystem::remove(s.file(h0));
    ASSERT_TRUE(srv.log_wait("records of removed data files left the archive index"));
    client_t c(srv.port());
    c.send("FETCH 000000");
    const auto v = receive(c);
    ASSERT_FALSE(v.empty());
    EXPECT_GT(v.front().seq, 1u);
    for (const got_t &g : v)
        EXPECT_GE(g.start_us, epoch_us(h1) - 5000) << "nothing of the pruned hour";
}

} // namespace
