// slinktool over the server's TLS port (-T), as a user with a login runs it
// (SEEDLINK_USERNAME, SEEDLINK_PASSWORD, the site's certificate in
// LIBSLINK_CA_CERT_FILE): a login gets every record of its streams once and
// nothing else; without one, what the anonymous setting gives.

#include "sl_peers.h"
#include "sl_tls_helper.h"

#include <cstdlib>

namespace
{

using peers::expect_t;
using peers::peer_kind_t;
using peers::peer_t;
using peers::site_t;

struct tls_case_t {
    const char *name;
    const char *user, *password; // nullptr: no login
    std::vector<std::string> select;
    expect_t expect;
};

const tls_case_t TLS_CASES[] = {
    {"slinktool-alice-one-stream", "alice", "alice-pw", {}, {{"BH1"}, false}},
    {"slinktool-bob-two-streams-of-a-wider-selection",
     "bob",
     "bob-pw",
     {"-S", "XX_TARV:BH?"},
     {{"BH2", "BH3"}, false}},
    {"slinktool-anonymous", nullptr, nullptr, {}, {}},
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
    const uint16_t tls_port = peers::port_free();
    ASSERT_TRUE(site.server_start({"--config", "", "--tls-listen",
                                   "127.0.0.1:" + std::to_string(tls_port), "--cert", cert.cert,
                                   "--key", cert.key, "--users", users, "--anonymous", "data"}))
        << site.server_log();

    for (const tls_case_t &c : TLS_CASES) {
        SCOPED_TRACE(c.name);
        peer_t p(peer_kind_t::slinktool, peers::proto_t::v4_0, site.at(c.name), c.select, tls_port);
        peers::state_write(p, c.select.empty() ? "*" : "XX_TARV", 0);
        {
            const env_t env(c.user, c.password, cert.cert);
            ASSERT_TRUE(p.start({"-T"}));
        }
        std::vector<peers::held_t> held;
        EXPECT_TRUE(peers::wait_all(p, site.port, 1, files, c.expect, &held)) << p.log_tail();
        EXPECT_EQ(p.stop(), 0) << p.log_tail();
        peers::expect_exactly_once(p, held, files, c.expect);
        const std::string l = p.log_tail(100000);
        EXPECT_NE(l.find("TLS connection established"), std::string::npos) << l;
        if (c.user != nullptr) {
            EXPECT_NE(site.server_log().find(std::string("logged in as ") + c.user),
                      std::string::npos)
                << site.server_log();
        }
    }
    EXPECT_EQ(site.server_log().find("-pw"), std::string::npos) << "a password in the log";
}

} // namespace
