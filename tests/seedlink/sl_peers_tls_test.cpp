// slinktool (-T) and slclient over the server's TLS port, as a user with a
// login runs them (SEEDLINK_USERNAME, SEEDLINK_PASSWORD, the site's
// certificate in LIBSLINK_CA_CERT_FILE): a login gets every record of its
// streams once and nothing else; without one, what the anonymous setting
// gives. slclient speaks TLS on SeedLink's TLS port 18500 alone, so its
// cases run when that port is free here.

#include "sl_peers.h"
#include "sl_tls_helper.h"

#include <cstdio>
#include <cstdlib>

namespace
{

using peers::expect_t;
using peers::peer_kind_t;
using peers::peer_t;
using peers::site_t;

struct tls_case_t {
    const char *name;
    peer_kind_t kind;
    const char *user, *password; // nullptr: no login
    std::vector<std::string> select;
    expect_t expect;
};

const tls_case_t TLS_CASES[] = {
    {"slinktool-alice-one-stream",
     peer_kind_t::slinktool,
     "alice",
     "alice-pw",
     {},
     {{"BH1"}, false}},
    {"slinktool-bob-two-streams-of-a-wider-selection",
     peer_kind_t::slinktool,
     "bob",
     "bob-pw",
     {"-S", "XX_TARV:BH?"},
     {{"BH2", "BH3"}, false}},
    {"slinktool-anonymous", peer_kind_t::slinktool, nullptr, nullptr, {}, {}},
    {"slclient-bob",
     peer_kind_t::slclient,
     "bob",
     "bob-pw",
     {"-S", "XX_TARV"},
     {{"BH2", "BH3"}, false}},
    {"slclient-anonymous", peer_kind_t::slclient, nullptr, nullptr, {"-S", "XX_TARV"}, {}},
};

// The client's environment for one start: the login (or none) and the CA.
class env_t
{
  public:
    env_t(const char *user, const char *password, const std::string &ca)
    {
        ::setenv("LIBSLINK_CA_CERT_FILE", ca.c_str(), 1);
        if (user != nullptr) {
            ::setenv("SEEDLINK_USERNAME", user, 1);
            ::setenv("SEEDLINK_PASSWORD", password, 1);
        }
    }
    ~env_t()
    {
        ::unsetenv("LIBSLINK_CA_CERT_FILE");
        ::unsetenv("SEEDLINK_USERNAME");
        ::unsetenv("SEEDLINK_PASSWORD");
    }
    env_t(const env_t &) = delete;
    env_t &operator=(const env_t &) = delete;
};

// The recorder writes two minutes first; each client then takes the
// archive over TLS from the first record on.
TEST(PeersTls, ALoginGetsEveryRecordOfItsStreamsOnceAndNothingElse)
{
    PEERS_READY();
    site_t site("tls");
    const int64_t t0 = peers::wall_s() - 3 * 3600;
    ASSERT_EQ(site.recorder_run(t0, 120), 0) << site.recorder_log();
    std::string err;
    const peers::files_t files = peers::files_dump(site.data, &err);
    ASSERT_EQ(err, "");

    const sl::cert_t cert = sl::cert_make(site.at(""), "server");
    ASSERT_EQ(cert.error, "");
    const std::string users = site.at("users");
    for (const auto &[name, pw, streams] :
         {std::tuple{"alice", "alice-pw", "XX_TARV:00_B_H_1"},
          std::tuple{"bob", "bob-pw", "XX_TARV:00_B_H_2,XX_TARV:00_B_H_3"}}) {
        std::string out;
        ASSERT_EQ(sl::sh(std::string("printf '%s\\n' ") + pw +
                             " | " TARVIK_SEEDLINK_BIN " passwd " + users + " " + name +
                             " --streams " + streams,
                         &out),
                  0)
            << out;
    }
    uint16_t tls_port = peers::port_free(18500);
    const bool on_18500 = tls_port != 0;
    if (!on_18500) {
        tls_port = peers::port_free();
        std::printf("port 18500 is taken here: slclient's cases are left out\n");
    }
    ASSERT_TRUE(site.server_start({"--config", "", "--tls-listen",
                                   "127.0.0.1:" + std::to_string(tls_port), "--cert", cert.cert,
                                   "--key", cert.key, "--users", users, "--anonymous", "data"}))
        << site.server_log();

    // How often the server's log says that user logged in.
    const auto logins = [&](const char *user) {
        const std::string l = site.server_log(), what = std::string("logged in as ") + user;
        size_t n = 0;
        for (size_t at = l.find(what); at != std::string::npos; at = l.find(what, at + 1))
            ++n;
        return n;
    };
    for (const tls_case_t &c : TLS_CASES) {
        SCOPED_TRACE(c.name);
        if (c.kind == peer_kind_t::slclient && !on_18500)
            continue;
        const size_t logins_before = c.user != nullptr ? logins(c.user) : 0;
        peer_t p(c.kind, peers::proto_t::v4_0, site.at(c.name), c.select, tls_port);
        peers::state_write(p, c.select.empty() ? "*" : "XX_TARV", 0);
        {
            const env_t env(c.user, c.password, cert.cert);
            ASSERT_TRUE(p.start(c.kind == peer_kind_t::slinktool ? std::vector<std::string>{"-T"}
                                                                 : std::vector<std::string>{}));
        }
        std::vector<peers::held_t> held;
        EXPECT_TRUE(peers::wait_all(p, site.port, 1, files, c.expect, &held)) << p.log_tail();
        EXPECT_EQ(p.stop(), 0) << p.log_tail();
        peers::expect_exactly_once(p, held, files, c.expect);
        const std::string l = p.log_tail(100000);
        EXPECT_NE(l.find("TLS connection established"), std::string::npos) << l;
        if (c.user != nullptr) {
            EXPECT_GT(logins(c.user), logins_before) << site.server_log();
        }
    }
    EXPECT_EQ(site.server_log().find("-pw"), std::string::npos) << "a password in the log";
}

} // namespace
