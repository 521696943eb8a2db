// The network's pure parts and the program's command line exercised
// directly: address ranges, the options.
#include "sl_helper.h"
#include "sl_net.h"
#include "sl_opts.h"

#include <gtest/gtest.h>

namespace
{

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
        std::vector<char *> argv;
        for (std::string &w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        sl_opts_t o;
        std::string err;
        SCOPED_TRACE(words[1]);
        EXPECT_EQ(sl_opts_parse(static_cast<int>(words.size()), argv.data(), &o, &err), c.result)
            << err;
        if (c.result == sl_opts_result_t::run && words[1] == "--state") {
            EXPECT_EQ(o.feed.state_path, "/tmp/s");
            EXPECT_EQ(o.server.port, 0);
            EXPECT_EQ(o.server.max_connections, 5u);
        }
    }
}

} // namespace
