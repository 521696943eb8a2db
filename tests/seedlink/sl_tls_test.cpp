// The server's TLS port and its users, as clients see them: the TLS
// versions it takes, HTTPS and its logins, SeedLink 4's AUTH and what a
// login may read, the anonymous settings, a handshake that never comes,
// the certificate reloaded on SIGHUP, the configuration file, the passwd
// command and the delays after failed logins.

#include "sl_tls_helper.h"

#include <nlohmann/json.hpp>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <sys/stat.h>

namespace
{

using sl::tls_client_t;
using sl::tls_server_t;

const fx::stamp_t T0{2024, 5, 1, 12, 0, 0};
constexpr int SECONDS = 120; // of records in the data tree

// The users the tests log in as: name, password, streams, rights.
struct user_row_t {
    const char *name, *password, *streams, *rights;
};
constexpr user_row_t USERS[] = {
    {"alice", "alice-pw", "XX_TARV:00_B_H_1", "status"},
    {"bob", "bob-pw", "XX_TARV:00_B_H_2,XX_TARV:00_B_H_3", ""},
    {"carol", "carol-pw", "YY_*", ""}, // another station's streams only
};

// Adds a user with the passwd command; its exit status, its output in *out.
int passwd(const std::vector<std::string> &args, const std::string &password, std::string *out)
{
    std::string cmd = "printf '%s\\n' '" + password + "' | '" TARVIK_SEEDLINK_BIN "' passwd";
    for (const std::string &a : args)
        cmd += " '" + a + "'";
    return sl::sh(cmd, out);
}

// A data tree of SECONDS records, a certificate, a users file, and the
// server with a plain and a TLS port.
class TlsTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        std::map<std::string, std::vector<uint8_t>> files;
        for (int i = 0; i < SECONDS; ++i) {
            fx::rec_t r;
            r.t = T0.plus(i);
            const auto b = fx::high_rec(r);
            auto &f = files[fx::high_name(r.t)];
            f.insert(f.end(), b.begin(), b.end());
        }
        for (const auto &[name, bytes] : files)
            sl::append(dir.at("data/" + name), bytes);
        cert = sl::cert_make(dir.path(), "server");
        ASSERT_EQ(cert.error, "");
        for (const user_row_t &u : USERS) {
            std::string out;
            ASSERT_EQ(passwd({users(), u.name, "--streams", u.streams, "--rights", u.rights},
                             u.password, &out),
                      0)
                << out;
        }
    }
    void TearDown() override
    {
        srv.stop();
        // Nothing secret is ever logged.
        const std::string l = fx::read_all(log_path());
        for (const user_row_t &u : USERS)
            EXPECT_EQ(l.find(u.password), std::string::npos) << u.name << "'s password in the log";
        EXPECT_EQ(l.find("$y$"), std::string::npos) << "a hash in the log";
        EXPECT_EQ(l.find("Basic "), std::string::npos) << "an Authorization header in the log";
    }
    std::string users() const
    {
        return dir.at("users");
    }
    std::string log_path() const
    {
        return dir.at("server.log");
    }
    std::vector<std::string> args(std::vector<std::string> more = {}) const
    {
        std::vector<std::string> a{"--config",     "",
                                   "--data",       dir.at("data"),
                                   "--state",      "",
                                   "--listen",     "127.0.0.1:0",
                                   "--tls-listen", "127.0.0.1:0",
                                   "--cert",       cert.cert,
                                   "--key",        cert.key,
                                   "--users",      users(),
                                   "--anonymous",  "data"};
        a.insert(a.end(), more.begin(), more.end());
        return a;
    }
    bool start(std::vector<std::string> more = {})
    {
        return srv.start(args(std::move(more)), log_path());
    }

    fx::dir_t dir;
    sl::cert_t cert;
    tls_server_t srv;
};

// Whether s_client's output shows a handshake that went through.
bool handshake_done(const std::string &out)
{
    return out.find("Cipher is (NONE)") == std::string::npos &&
           out.find("Cipher is ") != std::string::npos;
}

TEST_F(TlsTest, TakesTls12And13AndRefusesOlderVersions)
{
    ASSERT_TRUE(start()) << srv.log();
    struct row_t {
        const char *flags;
        bool taken;
        const char *shows;
    };
    // The old versions are offered for real: OpenSSL's own client leaves
    // them out at its default security level, which would prove nothing.
    const row_t rows[] = {
        {"-tls1_3", true, "TLSv1.3"},
        {"-tls1_2", true, "ECDHE-"},
        {"-tls1_1 -cipher DEFAULT@SECLEVEL=0", false, "alert protocol version"},
        {"-tls1 -cipher DEFAULT@SECLEVEL=0", false, "alert protocol version"},
        // 1.2 without forward secrecy or without an AEAD: no common cipher.
        {"-tls1_2 -cipher AES128-SHA256", false, "handshake failure"},
    };
    for (const row_t &r : rows) {
        std::string out;
        (void)sl::sh("openssl s_client -connect 127.0.0.1:" + std::to_string(srv.tls_port()) +
                         " -CAfile '" + cert.cert + "' " + r.flags + " </dev/null",
                     &out);
        EXPECT_EQ(handshake_done(out), r.taken) << r.flags << "\n" << out;
        EXPECT_NE(out.find(r.shows), std::string::npos) << r.flags << "\n" << out;
        if (r.taken) {
            EXPECT_NE(out.find("Verify return code: 0 (ok)"), std::string::npos) << out;
        }
    }
    EXPECT_TRUE(srv.log_wait("TLS handshake: ", 3)) << srv.log();
}

TEST_F(TlsTest, HttpsServesThePageAndAsksForALoginForTheHealthPages)
{
    ASSERT_TRUE(start()) << srv.log();
    struct row_t {
        bool tls;
        const char *path;
        const char *login; // user:password, or empty
        int code;
        const char *shows; // in the headers or body
        const char *why;
    };
    const row_t rows[] = {
        {true, "/", "", 200, "Content-Security-Policy", "the page, to anyone"},
        {true, "/metrics", "", 401, "WWW-Authenticate: Basic realm=\"tarvik-seedlink\"",
         "no login: asked for one"},
        {true, "/metrics", "alice:alice-pw", 200, "tarvik_", "a user with the status right"},
        {true, "/status.json", "alice:alice-pw", 200, "{", "the JSON too"},
        {true, "/metrics", "alice:wrong", 401, "WWW-Authenticate", "a wrong password"},
        {true, "/metrics", "nobody:alice-pw", 401, "WWW-Authenticate", "an unknown user"},
        {true, "/status.json", "bob:bob-pw", 403, "may not see", "a user without the right"},
        {false, "/metrics", "", 403, "over HTTPS only", "plain HTTP: no login offered"},
        {false, "/metrics", "alice:alice-pw", 403, "over HTTPS only",
         "plain HTTP: no password taken"},
        {false, "/", "", 200, "Content-Security-Policy", "the page over plain HTTP"},
    };
    for (const row_t &r : rows) {
        const std::string url = std::string(r.tls ? "https" : "http") + "://localhost:" +
                                std::to_string(r.tls ? srv.tls_port() : srv.port()) + r.path;
        std::string cmd = "curl -s -i --max-time 60 --cacert '" + cert.cert + "' ";
        if (*r.login != '\0')
            cmd += "-u '" + std::string(r.login) + "' ";
        std::string out;
        (void)sl::sh(cmd + "'" + url + "'", &out);
        const std::string first = out.substr(0, out.find('\r'));
        const std::string code = ' ' + std::to_string(r.code);
        EXPECT_NE(first.find(code), std::string::npos) << r.why << ": " << first;
        EXPECT_NE(out.find(r.shows), std::string::npos) << r.why << "\n" << out.substr(0, 600);
    }
}

TEST_F(TlsTest, WebSocketOverTlsCarriesSeedLinkWithItsLogin)
{
    namespace asio = boost::asio;
    namespace ws = boost::beast::websocket;
    ASSERT_TRUE(start({"--anonymous", "off"})) << srv.log();
    asio::io_context io;
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.load_verify_file(cert.cert);
    ctx.set_verify_mode(asio::ssl::verify_peer);
    ws::stream<asio::ssl::stream<asio::ip::tcp::socket>> w(io, ctx);
    const asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), srv.tls_port());
    boost::beast::get_lowest_layer(w).connect(ep);
    SSL_set_tlsext_host_name(w.next_layer().native_handle(), "localhost");
    w.next_layer().set_verify_callback(asio::ssl::host_name_verification("localhost"));
    w.next_layer().handshake(asio::ssl::stream_base::client);
    w.set_option(ws::stream_base::decorator([](ws::request_type &req) {
        req.set(boost::beast::http::field::sec_websocket_protocol, "SeedLink4.0");
    }));
    ws::response_type res;
    w.handshake(res, "localhost", "/seedlink");
    EXPECT_EQ(res[boost::beast::http::field::sec_websocket_protocol], "SeedLink4.0");
    auto ask = [&](const std::string &cmd) {
        w.write(asio::buffer(cmd + "\r\n"));
        boost::beast::flat_buffer b;
        w.read(b);
        return boost::beast::buffers_to_string(b.data());
    };
    EXPECT_EQ(ask("SLPROTO 4.0"), "OK\r\n");
    EXPECT_EQ(ask("STATION XX_TARV").rfind("ERROR UNAUTHORIZED", 0), 0u);
    EXPECT_EQ(ask("AUTH USERPASS bob bob-pw"), "OK\r\n");
    EXPECT_EQ(ask("STATION XX_TARV"), "OK\r\n");
    EXPECT_TRUE(srv.log_wait(": WebSocket")) << srv.log();
    w.close(ws::close_code::normal);
}

// A SeedLink 4 session over TLS as far as its AUTH; the reply to it.
std::string auth(tls_client_t &c, const std::string &words)
{
    EXPECT_TRUE(c.ok());
    EXPECT_EQ(c.ask("SLPROTO 4.0"), "OK");
    return c.ask("AUTH " + words);
}

TEST_F(TlsTest, AuthTakesTheRightPasswordAndAnswersEveryWrongOneAlike)
{
    ASSERT_TRUE(start()) << srv.log();
    struct row_t {
        const char *words;
        const char *reply; // its start
        const char *why;
    };
    const row_t rows[] = {
        {"USERPASS alice alice-pw", "OK", "the right password"},
        {"USERPASS alice bob-pw", "ERROR UNAUTHORIZED", "another user's password"},
        {"USERPASS nobody alice-pw", "ERROR UNAUTHORIZED", "an unknown user"},
        {"USERPASS alice", "ERROR ARGUMENTS", "no password"},
        {"JWT abc.def.ghi", "ERROR UNSUPPORTED", "another method"},
    };
    std::set<std::string> unauthorized;
    for (const row_t &r : rows) {
        tls_client_t c(srv.tls_port(), cert.cert);
        const std::string got = auth(c, r.words);
        EXPECT_EQ(got.rfind(r.reply, 0), 0u) << r.why << ": " << got;
        if (got.rfind("ERROR UNAUTHORIZED", 0) == 0)
            unauthorized.insert(got);
    }
    EXPECT_EQ(unauthorized.size(), 1u) << "a wrong password and an unknown user answered alike";

    // Over plain TCP no password is taken at all, right or wrong.
    sl::client_t plain(srv.port());
    plain.send("SLPROTO 4.0");
    EXPECT_EQ(plain.line(), "OK");
    plain.send("AUTH USERPASS alice alice-pw");
    const auto got = plain.line();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->rfind("ERROR UNAUTHORIZED", 0), 0u) << *got;
    EXPECT_EQ(srv.log().find("logged in"), srv.log().rfind("logged in")) << "one login only";
}

// What a SeedLink 4 FETCH of everything brings, per channel: the numbers.
std::map<std::string, std::vector<uint64_t>> fetch_all(tls_client_t &c,
                                                       const std::string &select = "")
{
    std::map<std::string, std::vector<uint64_t>> got;
    EXPECT_EQ(c.ask("STATION XX_TARV"), "OK");
    if (!select.empty()) {
        EXPECT_EQ(c.ask("SELECT " + select), "OK");
    }
    EXPECT_EQ(c.ask("FETCH ALL"), "OK");
    c.send("END");
    std::string text;
    while (auto p = c.packet4(&text)) {
        if (p->format != '2')
            continue;
        got[p->payload.substr(15, 3)].push_back(p->seq);
    }
    EXPECT_EQ(text, "END");
    return got;
}

// Who else is connected is for those who may see the health pages: with
// anonymous data, INFO CONNECTIONS lists nobody to the anonymous and to a
// user without the status right, and every connection to one with it.
TEST_F(TlsTest, InfoConnectionsListsOthersOnlyToThoseWhoMaySeeTheHealth)
{
    ASSERT_TRUE(start()) << srv.log();
    tls_client_t other(srv.tls_port(), cert.cert);
    ASSERT_EQ(other.ask("SLPROTO 4.0"), "OK");
    struct row_t {
        const char *login; // AUTH words, or empty
        bool lists;
    };
    for (const row_t &r : {row_t{"", false}, row_t{"USERPASS bob bob-pw", false},
                           row_t{"USERPASS alice alice-pw", true}}) {
        SCOPED_TRACE(*r.login != '\0' ? r.login : "anonymous");
        tls_client_t c(srv.tls_port(), cert.cert);
        if (*r.login != '\0') {
            ASSERT_EQ(auth(c, r.login), "OK");
        } else {
            ASSERT_EQ(c.ask("SLPROTO 4.0"), "OK");
        }
        c.send("INFO CONNECTIONS");
        const auto info = c.packet4();
        ASSERT_TRUE(info);
        const auto doc = nlohmann::json::parse(info->payload, nullptr, false);
        ASSERT_FALSE(doc.is_discarded()) << info->payload;
        const auto &clients = doc["connections"]["client"];
        ASSERT_TRUE(clients.is_array()) << info->payload;
        EXPECT_EQ(clients.size() >= 2, r.lists) << info->payload;
        if (!r.lists) {
            EXPECT_TRUE(clients.empty()) << info->payload;
        }
    }
}

TEST_F(TlsTest, ALoginReadsItsStreamsOnlyAndEachRecordOnce)
{
    ASSERT_TRUE(start()) << srv.log();
    tls_client_t anon(srv.tls_port(), cert.cert);
    ASSERT_EQ(anon.ask("SLPROTO 4.0"), "OK");
    const auto all = fetch_all(anon);
    ASSERT_EQ(all.count("BH1"), 1u);
    ASSERT_EQ(all.count("BH2"), 1u);
    EXPECT_GE(all.size(), 6u) << "anonymous (data): every stream";

    struct row_t {
        const char *user, *password, *select;
        std::set<std::string> channels;
        const char *why;
    };
    const row_t rows[] = {
        {"alice", "alice-pw", "", {"BH1"}, "one stream"},
        {"bob", "bob-pw", "", {"BH2", "BH3"}, "two patterns"},
        {"bob", "bob-pw", "00_B_H_?", {"BH2", "BH3"}, "a selection wider than the patterns"},
        {"alice", "alice-pw", "00_B_H_2", {}, "a stream outside the patterns"},
    };
    for (const row_t &r : rows) {
        tls_client_t c(srv.tls_port(), cert.cert);
        ASSERT_EQ(auth(c, std::string("USERPASS ") + r.user + " " + r.password), "OK");
        const auto got = fetch_all(c, r.select);
        std::set<std::string> channels;
        for (const auto &[ch, seqs] : got) {
            channels.insert(ch);
            // The same records, under the same numbers, as everyone gets.
            EXPECT_EQ(seqs, all.at(ch)) << r.why << ": " << ch;
        }
        EXPECT_EQ(channels, r.channels) << r.why;
    }

    // INFO STREAMS lists what the login may read.
    tls_client_t c(srv.tls_port(), cert.cert);
    ASSERT_EQ(auth(c, "USERPASS alice alice-pw"), "OK");
    c.send("INFO STREAMS");
    const auto info = c.packet4();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->format, 'J');
    EXPECT_NE(info->payload.find("\"00_B_H_1\""), std::string::npos) << info->payload;
    EXPECT_EQ(info->payload.find("\"00_B_H_2\""), std::string::npos) << info->payload;

    // A user of another station's streams only does not find this one.
    tls_client_t other(srv.tls_port(), cert.cert);
    ASSERT_EQ(auth(other, "USERPASS carol carol-pw"), "OK");
    EXPECT_EQ(other.ask("STATION XX_TARV").rfind("ERROR ARGUMENTS", 0), 0u);
}

TEST_F(TlsTest, AnonymousOffGivesNothingWithoutALogin)
{
    ASSERT_TRUE(start({"--anonymous", "off"})) << srv.log();
    tls_client_t c(srv.tls_port(), cert.cert);
    ASSERT_EQ(c.ask("SLPROTO 4.0"), "OK");
    EXPECT_EQ(c.ask("STATION XX_TARV").rfind("ERROR UNAUTHORIZED", 0), 0u);
    EXPECT_EQ(c.ask("AUTH USERPASS alice alice-pw"), "OK");
    EXPECT_EQ(c.ask("STATION XX_TARV"), "OK");

    // SeedLink 3.1 has no login: nothing on the plain port.
    sl::client_t plain(srv.port());
    plain.send("STATION TARV XX");
    EXPECT_EQ(plain.line(), "ERROR");
    // The page's files are no data; the health pages want a login.
    std::string out;
    (void)sl::sh("curl -s -o /dev/null -w '%{http_code}' --cacert '" + cert.cert +
                     "' https://localhost:" + std::to_string(srv.tls_port()) + "/metrics",
                 &out);
    EXPECT_EQ(out, "401");
}

TEST_F(TlsTest, AStalledHandshakeIsDroppedAfterItsTimeOut)
{
    ASSERT_TRUE(start({"--tls-handshake-timeout", "1"})) << srv.log();
    sl::client_t mute(srv.tls_port()); // TCP, and not a byte of TLS
    ASSERT_TRUE(mute.ok());
    EXPECT_TRUE(mute.closed());
    EXPECT_TRUE(srv.log_wait("TLS handshake not done within 1 s")) << srv.log();
    // Logged once, and the slot given back: a new client is served.
    tls_client_t c(srv.tls_port(), cert.cert);
    EXPECT_EQ(c.ask("HELLO").rfind("SeedLink v4.0", 0), 0u);
    const std::string l = srv.log();
    EXPECT_EQ(l.find("not done within"), l.rfind("not done within")) << l;
}

TEST_F(TlsTest, ConnectionLimitsHoldBeforeTheHandshake)
{
    ASSERT_TRUE(start({"--max-per-address", "1"})) << srv.log();
    auto mute = std::make_unique<sl::client_t>(srv.tls_port()); // takes the one slot
    ASSERT_TRUE(mute->ok());
    ASSERT_TRUE(srv.log_wait("connected over TLS")) << srv.log();
    {
        tls_client_t refused(srv.tls_port(), cert.cert);
        EXPECT_FALSE(refused.ok());
    }
    EXPECT_TRUE(srv.log_wait("refused: 1 connections from this address are open")) << srv.log();
    // Plain and TLS connections count alike.
    sl::client_t plain(srv.port());
    EXPECT_TRUE(plain.closed());
    EXPECT_TRUE(srv.log_wait("refused: 1 connections from this address are open", 2)) << srv.log();
    mute.reset(); // its slot comes back once the server sees it go
    ASSERT_TRUE(srv.log_wait("closed: TLS handshake")) << srv.log();
    tls_client_t served(srv.tls_port(), cert.cert);
    EXPECT_EQ(served.ask("HELLO").rfind("SeedLink v4.0", 0), 0u);
}

TEST_F(TlsTest, SighupTakesANewCertificateForNewConnectionsOnly)
{
    ASSERT_TRUE(start()) << srv.log();
    const std::string first = sl::fingerprint_of(cert.cert);
    tls_client_t open(srv.tls_port(), cert.cert);
    ASSERT_TRUE(open.ok());
    ASSERT_EQ(open.ask("SLPROTO 4.0"), "OK");

    // A new pair in place of the old, as a renewal writes it.
    const sl::cert_t next = sl::cert_make(dir.path(), "next");
    ASSERT_EQ(next.error, "");
    const std::string second = sl::fingerprint_of(next.cert);
    ASSERT_NE(first, second);
    std::filesystem::copy_file(next.cert, cert.cert,
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(next.key, cert.key,
                               std::filesystem::copy_options::overwrite_existing);
    ::kill(srv.pid(), SIGHUP);
    ASSERT_TRUE(srv.log_wait("reloaded the certificate")) << srv.log();
    tls_client_t fresh(srv.tls_port(), next.cert);
    ASSERT_TRUE(fresh.ok());
    EXPECT_EQ(fresh.peer_fingerprint(), second);
    // The session opened before goes on, with the old certificate.
    EXPECT_EQ(open.peer_fingerprint(), first);
    EXPECT_EQ(open.ask("GETCAPABILITIES").rfind("SLPROTO:4.0", 0), 0u);

    // Broken files: the pair in use stays, and the log says why.
    {
        FILE *f = std::fopen(cert.key.c_str(), "w");
        std::fputs("not a key\n", f);
        std::fclose(f);
    }
    ::kill(srv.pid(), SIGHUP);
    ASSERT_TRUE(srv.log_wait("the certificate in use is kept")) << srv.log();
    tls_client_t after(srv.tls_port(), next.cert);
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(after.peer_fingerprint(), second);
    EXPECT_EQ(open.ask("GETCAPABILITIES").rfind("SLPROTO:4.0", 0), 0u);
}

TEST_F(TlsTest, SighupReadsTheUsersAgain)
{
    ASSERT_TRUE(start()) << srv.log();
    std::string out;
    ASSERT_EQ(passwd({users(), "dave"}, "dave-pw", &out), 0) << out;
    {
        tls_client_t c(srv.tls_port(), cert.cert);
        EXPECT_EQ(auth(c, "USERPASS dave dave-pw").rfind("ERROR UNAUTHORIZED", 0), 0u);
    }
    ::kill(srv.pid(), SIGHUP);
    ASSERT_TRUE(srv.log_wait("reloaded 4 users")) << srv.log();
    tls_client_t c(srv.tls_port(), cert.cert);
    EXPECT_EQ(auth(c, "USERPASS dave dave-pw"), "OK");
}

TEST_F(TlsTest, StartFailsClearlyOnMissingOrBadFiles)
{
    const sl::cert_t other = sl::cert_make(dir.path(), "other");
    ASSERT_EQ(other.error, "");
    const std::string wrong_key = other.key;
    {
        FILE *f = std::fopen(dir.at("bad.conf").c_str(), "w");
        std::fputs("# a comment\nanonymous = data\nqueue: 12\n", f);
        std::fclose(f);
        f = std::fopen(dir.at("bad-users").c_str(), "w");
        std::fputs("eve:notahash:*:\n", f);
        std::fclose(f);
    }
    struct row_t {
        std::vector<std::string> more;
        int status;
        std::string says;
    };
    const row_t rows[] = {
        {{"--cert", dir.at("none.pem")}, 1, "certificate " + dir.at("none.pem") + ": No such file"},
        {{"--key", wrong_key}, 1, "does not belong to certificate"},
        {{"--users", dir.at("none")}, 1, "users file " + dir.at("none") + ": No such file"},
        {{"--users", dir.at("bad-users")}, 1, dir.at("bad-users") + ":1: "},
        {{"--config", dir.at("bad.conf")}, 2, dir.at("bad.conf") + ":3: "},
        {{"--config", dir.at("none.conf")}, 2, "configuration file " + dir.at("none.conf")},
        {{"--listen", "off", "--tls-listen", "0", "--cert", dir.at("none.pem")},
         1,
         "certificate " + dir.at("none.pem")},
        {{"--anonymous", "some"}, 2, "--anonymous takes off, data or all"},
    };
    for (const row_t &r : rows) {
        tls_server_t s;
        const std::string log = dir.at("start-" + std::to_string(&r - rows) + ".log");
        EXPECT_FALSE(s.start(args(r.more), log)) << r.says;
        EXPECT_EQ(s.exit_status(), r.status) << r.says << "\n" << s.log();
        EXPECT_NE(s.log().find(r.says), std::string::npos) << s.log();
    }
}

TEST_F(TlsTest, TheConfigurationFileSetsWhatTheCommandLineDoesNot)
{
    {
        FILE *f = std::fopen(dir.at("tarvik-seedlink.conf").c_str(), "w");
        const std::string text =
            "# TLS only\nlisten = off\ntls-listen = 127.0.0.1:0\ncert = " + cert.cert +
            "\nkey = " + cert.key + "\nusers = " + users() +
            "\nanonymous = off\nno-web = yes\nno-soh = no\n";
        std::fputs(text.c_str(), f);
        std::fclose(f);
    }
    // The command line wins: anonymous data, whatever the file says.
    ASSERT_TRUE(srv.start({"--config", dir.at("tarvik-seedlink.conf"), "--data", dir.at("data"),
                           "--state", "", "--anonymous", "data"},
                          log_path()))
        << srv.log();
    EXPECT_EQ(srv.port(), 0) << "listen = off";
    ASSERT_NE(srv.tls_port(), 0);
    EXPECT_NE(srv.log().find("configuration from " + dir.at("tarvik-seedlink.conf")),
              std::string::npos);
    tls_client_t c(srv.tls_port(), cert.cert);
    ASSERT_EQ(c.ask("SLPROTO 4.0"), "OK");
    EXPECT_EQ(c.ask("STATION XX_TARV"), "OK");
    std::string out;
    (void)sl::sh("curl -s -o /dev/null -w '%{http_code}' --cacert '" + cert.cert +
                     "' https://localhost:" + std::to_string(srv.tls_port()) + "/",
                 &out);
    EXPECT_EQ(out, "404") << "no-web = yes";
}

TEST_F(TlsTest, FailedLoginsFromOneAddressAreAnsweredLaterAndLoggedOnce)
{
    ASSERT_TRUE(start()) << srv.log();
    tls_client_t c(srv.tls_port(), cert.cert);
    ASSERT_EQ(c.ask("SLPROTO 4.0"), "OK");
    // Five are free, the sixth is held back a second, the next two.
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(
            c.ask("AUTH USERPASS alice guess" + std::to_string(i)).rfind("ERROR UNAUTHORIZED", 0),
            0u);
    EXPECT_TRUE(srv.log_wait("5 failed logins within 60 s")) << srv.log();
    const std::string l = srv.log();
    EXPECT_EQ(l.find("failed logins within"), l.rfind("failed logins within")) << l;
    EXPECT_EQ(l.find("guess"), std::string::npos) << l;
    // The right password still goes through, late.
    EXPECT_EQ(c.ask("AUTH USERPASS alice alice-pw"), "OK");
    // Nothing of it in INFO CONNECTIONS or the status page either.
    c.send("INFO CONNECTIONS");
    const auto info = c.packet4();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->payload.find("alice-pw"), std::string::npos);
    EXPECT_EQ(info->payload.find("guess"), std::string::npos);
}

// ---- The passwd command ----

struct passwd_row_t {
    std::vector<std::string> args; // after the file
    const char *password;
    int status;
    const char *says;
    const char *why;
};

TEST_F(TlsTest, PasswdAddsChangesAndRemovesUsers)
{
    const std::string f = users();
    auto line_of = [&](const std::string &name) {
        const std::string t = fx::read_all(f);
        const size_t at = t.find("\n" + name + ":");
        return at == std::string::npos ? std::string()
                                       : t.substr(at + 1, t.find('\n', at + 1) - at - 1);
    };
    const std::string alice_before = line_of("alice");
    ASSERT_FALSE(alice_before.empty());
    const passwd_row_t rows[] = {
        {{"erin", "--streams", "XX_TARV:00_*"}, "erin-pw", 0, "user erin added", "add"},
        {{"alice"}, "new-pw", 0, "user alice changed", "change: streams and rights kept"},
        {{"bob", "--remove"}, "", 0, "user bob removed", "remove"},
        {{"bob", "--remove"}, "", 1, "no user bob", "remove one not there"},
        {{"bad:name"}, "pw", 2, "user name 'bad:name'", "a bad name"},
        {{"frank", "--rights", "root"}, "pw", 2, "right 'root'", "an unknown right"},
        {{"frank", "--streams", "XX TARV"}, "pw", 2, "stream pattern", "a bad pattern"},
        {{"frank"}, "", 1, "", "an empty password"},
        {{"frank"}, "two words", 1, "blank", "a password AUTH cannot carry"},
    };
    for (const passwd_row_t &r : rows) {
        std::vector<std::string> a{f};
        a.insert(a.end(), r.args.begin(), r.args.end());
        std::string out;
        EXPECT_EQ(passwd(a, r.password, &out), r.status) << r.why << ": " << out;
        EXPECT_NE(out.find(r.says), std::string::npos) << r.why << ": " << out;
    }
    const std::string erin = line_of("erin");
    EXPECT_EQ(erin.rfind("erin:$y$", 0), 0u) << erin;
    EXPECT_NE(erin.find(":XX_TARV:00_*:"), std::string::npos) << erin;
    const std::string alice = line_of("alice");
    EXPECT_NE(alice, alice_before) << "a new hash";
    EXPECT_EQ(alice.substr(alice.find(":XX_TARV")),
              alice_before.substr(alice_before.find(":XX_TARV")));
    EXPECT_TRUE(line_of("bob").empty());
    EXPECT_TRUE(line_of("frank").empty());
    struct stat st {
    };
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // No temporary file left beside it.
    size_t n = 0;
    for (const auto &e : std::filesystem::directory_iterator(dir.path()))
        n += e.path().filename().string().rfind("users.", 0) == 0 ? 1 : 0;
    EXPECT_EQ(n, 0u);

    // The server takes the changed password.
    ASSERT_TRUE(start()) << srv.log();
    tls_client_t c(srv.tls_port(), cert.cert);
    EXPECT_EQ(auth(c, "USERPASS alice new-pw"), "OK");
}

TEST_F(TlsTest, PasswdLeavesAFileItCannotWriteAsItWas)
{
    std::string out;
    const std::string nowhere = dir.at("no-such-folder/users");
    EXPECT_EQ(passwd({nowhere, "gina"}, "pw", &out), 1) << out;
    EXPECT_NE(out.find("cannot write beside " + nowhere), std::string::npos) << out;
    // A file that is not a users file is not overwritten.
    const std::string other = dir.at("not-users");
    {
        FILE *f = std::fopen(other.c_str(), "w");
        std::fputs("root:x:0:0:root:/root:/bin/bash\n", f);
        std::fclose(f);
    }
    EXPECT_EQ(passwd({other, "gina"}, "pw", &out), 1) << out;
    EXPECT_NE(out.find(other + ":1: "), std::string::npos) << out;
    EXPECT_EQ(fx::read_all(other), "root:x:0:0:root:/root:/bin/bash\n");
}

} // namespace
