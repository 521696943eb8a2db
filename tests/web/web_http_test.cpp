// The server's answers to plain HTTP requests: the live view's page and its
// files at their exact paths, and a short plain "not found" for every other
// path, whatever it looks like.

#include "sl_http.h"
#include "sl_web.h"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>
#include <gtest/gtest.h>

#include <string>

namespace http = boost::beast::http;

namespace
{

sl_http_response_t ask(http::verb method, std::string_view target)
{
    sl_http_request_t req{method, target, 11};
    req.set(http::field::host, "board");
    return sl_http_answer(req, "tarvik-seedlink/test");
}

struct web_on_t {
    explicit web_on_t(bool on)
    {
        sl_web_on_set(on);
    }
    ~web_on_t()
    {
        sl_web_on_set(true);
    }
};

// Paths that are no file of the page: traversal, other spellings of a
// page's path, directories, absolute forms.
constexpr std::string_view NOT_PAGES[] = {
    "/x",
    "/index.html",
    "/../etc/passwd",
    "/%2e%2e/etc/passwd",
    "/..%2fetc%2fpasswd",
    "//etc/passwd",
    "/etc/passwd",
    "/./",
    "//",
    "/tarvik.js/",
    "/tarvik.js/../tarvik.css",
    "/./tarvik.js",
    "/TARVIK.JS",
    "/tarvik.js%00",
    "/tarvik.js\\",
    "/dist/",
    "/web/",
    "/node_modules/seisplotjs/package.json",
    "/seedlink/",
    "http://board/",
    "http://board/etc/passwd",
    "*",
    "",
};

TEST(WebHttp, EveryOtherPathIsNotFound)
{
    for (const std::string_view target : NOT_PAGES)
        for (const http::verb m : {http::verb::get, http::verb::head}) {
            const auto res = ask(m, target);
            EXPECT_EQ(res.result(), http::status::not_found) << target;
            EXPECT_EQ(res[http::field::content_type], "text/plain") << target;
            if (m == http::verb::get) {
                EXPECT_EQ(res.body(), "not found\n") << target;
            }
        }
}

// The first bytes of a connection: HTTP whatever its method, so that every
// request gets an HTTP answer; SeedLink commands in any case; and too few
// bytes to tell.
TEST(WebHttp, FirstBytesTellHttpFromSeedLink)
{
    struct {
        std::string_view head;
        sl_sniff_t want;
    } const cases[] = {
        {"GET / HTTP/1.1\r\n", sl_sniff_t::http},
        {"HEAD / HTTP/1.1\r\n", sl_sniff_t::http},
        {"POST / HTTP/1.1\r\n", sl_sniff_t::http},
        {"PUT /x HTTP/1.1\r\n", sl_sniff_t::http},
        {"DELETE ", sl_sniff_t::http},
        {"OPTIONS * HTTP/1.1\r\n", sl_sniff_t::http},
        {"PROPFIND ", sl_sniff_t::http},
        {"UNSUBSCRIBE ", sl_sniff_t::http},
        {"HELLO\r", sl_sniff_t::seedlink},
        {"HELLO\n", sl_sniff_t::seedlink},
        {"CAT\r\n", sl_sniff_t::seedlink},
        {"STATION TARV XX\r", sl_sniff_t::seedlink},
        {"SELECT ??.BHZ\r", sl_sniff_t::seedlink},
        {"DATA 00001F\r", sl_sniff_t::seedlink},
        {"INFO ID\r", sl_sniff_t::seedlink},
        {"END\r", sl_sniff_t::seedlink},
        {"get / HTTP/1.1\r\n", sl_sniff_t::seedlink},
        {"GET\r\n", sl_sniff_t::seedlink},
        {"NONSENSEWORDS", sl_sniff_t::seedlink},
        {"", sl_sniff_t::more},
        {"GE", sl_sniff_t::more},
        {"HEAD", sl_sniff_t::more},
        {"UNSUBSCRIB", sl_sniff_t::more},
    };
    for (const auto &c : cases)
        EXPECT_EQ(sl_http_sniff(c.head), c.want) << c.head;
}

TEST(WebHttp, OtherMethodsAreRefused)
{
    for (const http::verb m : {http::verb::post, http::verb::put, http::verb::delete_,
                               http::verb::options, http::verb::trace})
        EXPECT_EQ(ask(m, "/").result(), http::status::method_not_allowed) << http::to_string(m);
}

#if TARVIK_WEB_BUILT

// The page and each file it names, at that exact path, with its type.
TEST(WebHttp, PageAndItsFiles)
{
    ASSERT_TRUE(sl_web_built());
    const auto page = ask(http::verb::get, "/");
    ASSERT_EQ(page.result(), http::status::ok);
    EXPECT_EQ(page[http::field::content_type], "text/html; charset=utf-8");
    EXPECT_NE(page["Content-Security-Policy"].find("default-src 'none'"), std::string::npos);
    EXPECT_EQ(page["X-Content-Type-Options"], "nosniff");
    struct {
        std::string_view ref, path, type;
    } const files[] = {
        {R"(<link rel="stylesheet" href="/tarvik.css">)", "/tarvik.css", "text/css; charset=utf-8"},
        {R"(<script type="module" src="/tarvik.js">)", "/tarvik.js",
         "text/javascript; charset=utf-8"},
    };
    for (const auto &f : files) {
        EXPECT_NE(page.body().find(f.ref), std::string::npos) << f.path;
        const auto res = ask(http::verb::get, f.path);
        EXPECT_EQ(res.result(), http::status::ok) << f.path;
        EXPECT_EQ(res[http::field::content_type], f.type) << f.path;
        EXPECT_GT(res.body().size(), 100u) << f.path;
    }
    // Nothing from elsewhere: no other origin named in the page.
    EXPECT_EQ(page.body().find("//"), std::string::npos);
}

TEST(WebHttp, HeadHasTheLengthButNoBody)
{
    const auto get = ask(http::verb::get, "/");
    const auto head = ask(http::verb::head, "/");
    EXPECT_EQ(head.result(), http::status::ok);
    EXPECT_TRUE(head.body().empty());
    EXPECT_EQ(head[http::field::content_length], std::to_string(get.body().size()));
}

TEST(WebHttp, QueryIsIgnored)
{
    EXPECT_EQ(ask(http::verb::get, "/?minutes=10").body(), ask(http::verb::get, "/").body());
}

TEST(WebHttp, TurnedOffIsNotFound)
{
    const web_on_t off(false);
    for (const std::string_view target : {"/", "/tarvik.js", "/tarvik.css"}) {
        const auto res = ask(http::verb::get, target);
        EXPECT_EQ(res.result(), http::status::not_found) << target;
        EXPECT_EQ(res.body(), "not found\n") << target;
    }
}

#else

TEST(WebHttp, NotBuiltSaysSo)
{
    EXPECT_FALSE(sl_web_built());
    const auto res = ask(http::verb::get, "/");
    EXPECT_EQ(res.result(), http::status::not_found);
    EXPECT_EQ(res.body(), "the live view was not built into this tarvik-seedlink\n");
    const web_on_t off(false);
    EXPECT_EQ(ask(http::verb::get, "/").body(), "not found\n");
}

#endif

} // namespace
