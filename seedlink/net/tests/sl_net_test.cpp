// The network's pure parts and the program's command line exercised
// directly: address ranges, the options, the users file, HTTP Basic.
#include "sl_helper.h"
#include "sl_http.h"
#include "sl_net.h"
#include "sl_opts.h"
#include "sl_users.h"

#include <gtest/gtest.h>

namespace
{

// The options of a command line, its words as given.
sl_opts_result_t opts_parse(std::vector<std::string> words, sl_opts_t *o, std::string *err)
{
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    return sl_opts_parse(static_cast<int>(words.size()), argv.data(), o, err);
}

// ---- address ranges ----

TEST(SlNet, RangesAllowTheirAddresses)
{
    auto addr = [](const char *text) {
        const auto c = sl_cidr_parse(text);
        EXPECT_TRUE(c) << text;
        return c ? c->addr : std::array<uint8_t, 16>{};
    };
    const std::vector<sl_cidr_t> allow{*sl_cidr_parse("192.0.2.0/24"),
                                       *sl_cidr_parse("2001:db8::/32")};
    EXPECT_TRUE(sl_allowed(allow, addr("192.0.2.77")));
    EXPECT_FALSE(sl_allowed(allow, addr("192.0.3.1")));
    EXPECT_TRUE(sl_allowed(allow, addr("2001:db8:1::5")));
    EXPECT_FALSE(sl_allowed(allow, addr("2001:db9::1")));
    EXPECT_TRUE(sl_allowed({}, addr("198.51.100.1")));
    EXPECT_TRUE(sl_allowed({*sl_cidr_parse("0.0.0.0/0")}, addr("198.51.100.1")));
    EXPECT_FALSE(sl_allowed({*sl_cidr_parse("0.0.0.0/0")}, addr("::1")));
    for (const char *bad : {"192.0.2.0/33", "192.0.2/24", "::/129", "host", "10.0.0.0/"})
        EXPECT_FALSE(sl_cidr_parse(bad)) << bad;
    std::string h;
    uint16_t p = 0;
    EXPECT_TRUE(sl_listen_parse("[::]:18000", &h, &p));
    EXPECT_EQ(h, "::");
    EXPECT_EQ(p, 18000);
    EXPECT_TRUE(sl_listen_parse("127.0.0.1:0", &h, &p)); // the system picks the port
    for (const char *bad : {"18000", "[::]18000", "::1:18000", "1.2.3.4:70000", "name:18000"})
        EXPECT_FALSE(sl_listen_parse(bad, &h, &p)) << bad;
}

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
        std::vector<std::string> words{"tarvik-seedlink"};
        words.insert(words.end(), c.args.begin(), c.args.end());
        sl_opts_t o;
        std::string err;
        SCOPED_TRACE(words[1]);
        EXPECT_EQ(opts_parse(words, &o, &err), c.result) << err;
        if (c.result == sl_opts_result_t::run && words[1] == "--state") {
            EXPECT_EQ(o.feed.state_path, "/tmp/s");
            EXPECT_EQ(o.server.port, 0);
            EXPECT_EQ(o.server.max_connections, 5u);
        }
    }
}

TEST(SlOpts, TlsPortsAndTheAnonymousSetting)
{
    struct case_t {
        std::vector<std::string> args;
        bool ok;
        const char *host;
        unsigned tls_port;
        bool plain;
        const char *says; // in the error
    };
    const std::vector<std::string> files{"--cert", "c.pem", "--key", "k.pem"};
    const case_t cases[] = {
        {{"--tls-listen", "18500"}, true, "::", 18500, true, ""},
        {{"--tls-listen", "127.0.0.1:0"}, true, "127.0.0.1", 0, true, ""},
        {{"--tls-listen", "[::1]:18501", "--listen", "off"}, true, "::1", 18501, false, ""},
        {{"--tls-listen", "localhost:1"}, false, "", 0, true, "--tls-listen takes"},
        {{"--tls-listen", "70000"}, false, "", 0, true, "--tls-listen takes"},
        {{"--listen", "off", "--tls-listen", "18000", "--listen", "[::]:18000"},
         false,
         "",
         0,
         true,
         "same port"},
    };
    for (const case_t &c : cases) {
        std::vector<std::string> words{"tarvik-seedlink", "--config", ""};
        words.insert(words.end(), files.begin(), files.end());
        words.insert(words.end(), c.args.begin(), c.args.end());
        sl_opts_t o;
        std::string err;
        SCOPED_TRACE(c.args[1]);
        const auto r = opts_parse(words, &o, &err);
        EXPECT_EQ(r == sl_opts_result_t::run, c.ok) << err;
        if (c.ok) {
            EXPECT_TRUE(o.server.tls);
            EXPECT_EQ(o.server.tls_host, c.host);
            EXPECT_EQ(o.server.tls_port, c.tls_port);
            EXPECT_EQ(o.server.plain, c.plain);
            EXPECT_EQ(o.cert_path, "c.pem");
        } else {
            EXPECT_NE(err.find(c.says), std::string::npos) << err;
        }
    }
}

// ---- the users file ----

TEST(SlUsers, TheFileTakesItsLinesAndNamesTheFirstBadOne)
{
    struct case_t {
        const char *text;
        size_t users;
        const char *says; // empty: taken
    };
    const case_t cases[] = {
        {"# none\n\n", 0, ""},
        {"a:$y$j9T$s$h:XX_TARV:status\n", 1, ""},
        {"a:$y$j9T$s$h:XX_TARV:00_B_H_1,XX_*:\n", 1, ""},
        {"a:$y$j9T$s$h::\nb:$y$j9T$s$h:*:status\r\n", 2, ""},
        {"a:$y$j9T$s$h:XX_TARV\n", 0, "f:1: not NAME:HASH:STREAMS:RIGHTS"},
        {"# c\na:nohash:*:\n", 0, "f:2: user a: the password hash"},
        {"a b:$y$j9T$s$h:*:\n", 0, "f:1: user name 'a b'"},
        {"a:$y$j9T$s$h:*:root\n", 0, "f:1: user a: right 'root'"},
        {"a:$y$j9T$s$h:XX TARV:\n", 0, "f:1: user a: stream pattern 'XX TARV'"},
        {"a:$y$j9T$s$h:*:\na:$y$j9T$s$h:*:\n", 0, "f:2: user a again"},
    };
    for (const case_t &c : cases) {
        std::vector<sl_user_t> users;
        std::string err;
        const bool ok = sl_users_parse(c.text, "f", &users, &err);
        EXPECT_EQ(ok, *c.says == '\0') << c.text << err;
        if (ok) {
            EXPECT_EQ(users.size(), c.users) << c.text;
            // Written out and read again, the same.
            std::vector<sl_user_t> again;
            ASSERT_TRUE(sl_users_parse(sl_users_format(users), "g", &again, &err)) << err;
            ASSERT_EQ(again.size(), users.size());
            for (size_t i = 0; i < users.size(); ++i) {
                EXPECT_EQ(again[i].name, users[i].name);
                EXPECT_EQ(again[i].hash, users[i].hash);
                EXPECT_EQ(again[i].streams, users[i].streams);
                EXPECT_EQ(again[i].rights, users[i].rights);
            }
        } else {
            EXPECT_EQ(err.rfind(c.says, 0), 0u) << err;
        }
    }
}

TEST(SlUsers, APasswordChecksAgainstItsOwnHashOnly)
{
    std::string h1, h2, err;
    ASSERT_TRUE(sl_users_hash("one", &h1, &err)) << err;
    ASSERT_TRUE(sl_users_hash("one", &h2, &err)) << err;
    EXPECT_EQ(h1.rfind("$y$", 0), 0u) << h1;
    EXPECT_NE(h1, h2) << "a fresh salt each time";
    const std::vector<sl_user_t> users{{"a", h1, {"*"}, {"status"}}, {"b", h2, {"XX_TARV"}, {}}};
    struct case_t {
        const char *name, *password;
        const char *found; // nullptr: none
    };
    const case_t cases[] = {
        {"a", "one", "a"},  {"b", "one", "b"},     {"a", "One", nullptr},
        {"a", "", nullptr}, {"c", "one", nullptr}, {"", "one", nullptr},
    };
    for (const case_t &c : cases) {
        const sl_user_t *u = sl_users_verify(users, c.name, c.password);
        EXPECT_EQ(u == nullptr ? std::string("(none)") : u->name,
                  c.found == nullptr ? std::string("(none)") : std::string(c.found))
            << c.name << "/" << c.password;
    }
    const sl_access_t a = sl_user_access(users[0]);
    EXPECT_TRUE(a.status);
    EXPECT_FALSE(a.all_streams);
    EXPECT_FALSE(sl_user_access(users[1]).status);
}

TEST(SlHttp, BasicCredentialsAreTakenApart)
{
    struct case_t {
        const char *header;
        const char *user, *password; // nullptr: refused
    };
    const case_t cases[] = {
        {"Basic YWxpY2U6c2VjcmV0", "alice", "secret"},
        {"basic YWxpY2U6c2VjcmV0", "alice", "secret"},
        {"Basic YWxpY2U6YTpi", "alice", "a:b"},   // a colon in the password
        {"Basic YWxpY2U6", "alice", ""},          // an empty password
        {"Basic YTpi", "a", "b"},                 // no padding needed
        {"Basic YWJjOmQ=", "abc", "d"},           // one '='
        {"Basic OnNlY3JldA==", nullptr, nullptr}, // no user
        {"Basic YWxpY2U=", nullptr, nullptr},     // no colon
        {"Bearer YWxpY2U6c2VjcmV0", nullptr, nullptr},
        {"Basic !!!!", nullptr, nullptr},
        {"Basic YWxp", nullptr, nullptr},
        {"", nullptr, nullptr},
    };
    for (const case_t &c : cases) {
        std::string u, p;
        const bool ok = sl_http_basic(c.header, &u, &p);
        EXPECT_EQ(ok, c.user != nullptr) << c.header;
        if (ok && c.user != nullptr) {
            EXPECT_EQ(u, c.user) << c.header;
            EXPECT_EQ(p, c.password) << c.header;
        }
    }
    EXPECT_TRUE(sl_http_protected("/metrics"));
    EXPECT_TRUE(sl_http_protected("/status.json?x=1"));
    EXPECT_FALSE(sl_http_protected("/"));
}

} // namespace
