// The board's figures in a real Prometheus: the simulated recorder writes a
// run, tarvik-seedlink serves it with the recorder's status file, a
// Prometheus started here (its configuration and storage in the test's
// folder, on a loopback port) scrapes /metrics, and the values read back
// through its query API are those of /status.json, of the status file and
// of the data files. promtool checks the exposition itself.

#include "sl_helper.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#define BOOST_BIND_GLOBAL_PLACEHOLDERS // the JSON parser still includes the old bind header
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>

namespace http = boost::beast::http;
namespace pt = boost::property_tree;

namespace
{

constexpr int FRAMES = 200;
constexpr const char *START = "2026-12-25 10:00:00";

// One GET; the status and the body, or status 0 when nothing answered.
std::pair<int, std::string> get(uint16_t port, const std::string &target)
{
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    if (ec)
        return {0, {}};
    http::request<http::string_body> req{http::verb::get, target, 11};
    req.set(http::field::host, "127.0.0.1");
    http::write(s, req, ec);
    boost::beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(s, buf, res, ec);
    // end_of_stream: closed before any answer (a message read to the end of
    // the connection ends without an error), which a default response would
    // otherwise show as 200.
    if (ec)
        return {0, {}};
    return {static_cast<int>(res.result_int()), res.body()};
}

pt::ptree json_of(const std::string &text)
{
    pt::ptree t;
    std::istringstream in(text);
    pt::read_json(in, t);
    return t;
}

// A loopback port free at this moment.
uint16_t free_port()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

int wait_exit(pid_t pid)
{
    int st = 0;
    ::waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// A program started by the test and ended by its pid.
struct child_t {
    pid_t pid = -1;
    ~child_t()
    {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            wait_exit(pid);
        }
    }
};

// The values of a query, by the label named: label value -> sample value.
std::map<std::string, std::string> values_of(const pt::ptree &answer, const std::string &label)
{
    std::map<std::string, std::string> out;
    const auto result = answer.get_child_optional("data.result");
    if (!result)
        return out; // no answer (yet)
    for (const auto &[_, r] : *result) {
        const std::string key = label.empty() ? "" : r.get<std::string>("metric." + label, "");
        auto it = r.get_child("value").begin();
        ++it; // the time, then the value as text
        out[key] = it->second.get_value<std::string>();
    }
    return out;
}

std::string url_encode(const std::string &s)
{
    std::string o;
    for (const char c : s) {
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') {
            o += c;
        } else {
            char b[4];
            std::snprintf(b, sizeof b, "%%%02X", static_cast<unsigned char>(c));
            o += b;
        }
    }
    return o;
}

long long lines_in(const std::string &text)
{
    return static_cast<long long>(std::count(text.begin(), text.end(), '\n'));
}

TEST(SlMetrics, PrometheusHoldsTheFiguresOfTheRun)
{
    if (std::string(TARVIK_PROMETHEUS).empty() || std::string(TARVIK_PROMTOOL).empty())
        GTEST_SKIP() << "prometheus or promtool not found (Debian: prometheus)";
    if (::geteuid() != 0)
        GTEST_SKIP() << "the simulator needs root (its private mount namespace)";
    fx::dir_t dir;
    const std::string data = dir.at("data");
    std::filesystem::create_directories(data);

    // The recorder's run, to its end: its files and its status file.
    {
        std::vector<std::string> a{
            TARVIK_SIM_BIN, "--daemon", TARVIK_DAEMON_BIN, "--sim-time",
            "--data",       data,       "--out",           dir.at("out"),
            "--start",      START,      "--frames",        std::to_string(FRAMES),
            "--grace",      "2"};
        ASSERT_EQ(wait_exit(sl::spawn(std::move(a), dir.at("sim.log"))), 0)
            << fx::read_all(dir.at("sim.log"));
    }
    const std::string status_file = dir.at("out/run-tarvik/status");
    ASSERT_TRUE(std::filesystem::exists(status_file));
    const long long sec_lines = lines_in(fx::read_all(data + "/2026/12/20261225.sec"));
    const long long high_records =
        static_cast<long long>(std::filesystem::file_size(data + "/2026/12/2026122510.high")) / 914;
    ASSERT_GE(sec_lines, 60);

    sl::server_t srv;
    ASSERT_TRUE(srv.start({"--data", data, "--state", "", "--status-file", status_file},
                          dir.at("server.log")));
    // One client takes a window of the run and leaves; another stays.
    sl::client_t once(srv.port());
    once.send("TIME 2026,12,25,10,00,00 2026,12,25,10,01,00");
    for (;;) {
        const auto p = once.packet();
        if (!p || p->end)
            break;
    }
    // Every packet counts, the clock quality's with the data's.
    const auto served = static_cast<long long>(once.numbers().size());
    ASSERT_GT(served, 0);
    EXPECT_TRUE(once.closed()) << "the window ends the transfer";
    sl::client_t stays(srv.port());
    stays.send("SELECT BH1");
    ASSERT_EQ(stays.line(), "OK");
    stays.send("TIME 2026,12,25,11,00,00");

    // The exposition passes promtool.
    const auto [code, metrics] = get(srv.port(), "/metrics");
    ASSERT_EQ(code, 200);
    {
        std::ofstream(dir.at("metrics.txt")) << metrics;
        const std::string cmd =
            std::string(TARVIK_PROMTOOL) + " check metrics < " + dir.at("metrics.txt");
        EXPECT_EQ(wait_exit(sl::spawn({"/bin/sh", "-c", cmd}, dir.at("promtool.log"))), 0)
            << fx::read_all(dir.at("promtool.log")) << metrics;
    }

    // Prometheus scrapes the server every second.
    const uint16_t prom_port = free_port();
    std::ofstream(dir.at("prometheus.yml"))
        << "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
           "scrape_configs:\n  - job_name: tarvik\n    static_configs:\n"
           "      - targets: ['127.0.0.1:"
        << srv.port() << "']\n";
    child_t prom;
    prom.pid = sl::spawn({TARVIK_PROMETHEUS, "--config.file=" + dir.at("prometheus.yml"),
                          "--storage.tsdb.path=" + dir.at("tsdb"),
                          "--web.listen-address=127.0.0.1:" + std::to_string(prom_port)},
                         dir.at("prometheus.log"));
    const auto query = [&](const std::string &q) {
        const auto [c, body] = get(prom_port, "/api/v1/query?query=" + url_encode(q));
        return c == 200 ? json_of(body) : pt::ptree{};
    };
    // Until its first scrape has landed.
    std::map<std::string, std::string> written;
    const int64_t until = sl::ms_now() + sl::WAIT_MS;
    while (sl::ms_now() < until) {
        written = values_of(query("tarvik_recorder_written_records_total"), "file");
        if (written.size() == 2)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_EQ(written.size(), 2u) << fx::read_all(dir.at("prometheus.log"));

    const pt::ptree status = json_of(get(srv.port(), "/status.json").second);
    const auto one = [&](const std::string &q) {
        const auto v = values_of(query(q), "");
        return v.size() == 1 ? v.begin()->second : std::string("(none)");
    };

    // What the run wrote and lost, three ways.
    EXPECT_EQ(written["sec"], std::to_string(sec_lines));
    EXPECT_EQ(written["high"], std::to_string(high_records));
    EXPECT_EQ(written["sec"], status.get<std::string>("recorder.written_sec"));
    EXPECT_EQ(written["high"], status.get<std::string>("recorder.written_high"));
    const auto lost = values_of(query("tarvik_recorder_lost_records_total"), "file");
    EXPECT_EQ(lost.at("sec"), "0");
    EXPECT_EQ(lost.at("high"), "0");
    EXPECT_EQ(one("tarvik_recorder_frames_total"), std::to_string(FRAMES));
    EXPECT_EQ(one("tarvik_recorder_frames_total"), status.get<std::string>("recorder.frames"));
    // The run ended with a clean stop, which the status file tells.
    EXPECT_EQ(one("tarvik_recorder_state"), "0");
    EXPECT_EQ(status.get<std::string>("recorder.state"), "STOPPED");
    EXPECT_EQ(one("tarvik_recorder_time_valid"), "1");
    EXPECT_EQ(one("tarvik_recorder_check_mismatches_total"), "0");
    // The newest record: the run's last frame, by its board time.
    EXPECT_EQ(one("tarvik_data_newest_time_seconds"), std::to_string(1798192800 + FRAMES - 1));
    EXPECT_EQ(status.get<std::string>("newest.time").substr(0, 19), "2026-12-25T10:03:19");
    EXPECT_EQ(one("tarvik_data_time_valid"), "1");
    EXPECT_EQ(one("tarvik_card_size_bytes"), status.get<std::string>("card.size_bytes"));
    EXPECT_EQ(one("tarvik_card_kept_seconds"), "86400");
    // The server's own.
    EXPECT_EQ(one("tarvik_seedlink_clients"), "1");
    EXPECT_EQ(status.get<int>("server.clients"), 1);
    EXPECT_EQ(one("tarvik_seedlink_records_served_total"), std::to_string(served));
    EXPECT_EQ(status.get<long long>("server.records_served"), served);
    EXPECT_EQ(one("up{job=\"tarvik\"}"), "1");
}

// --no-status turns both paths off; --no-web leaves them on; --allow keeps
// them from other addresses as it does the page.
TEST(SlMetrics, NoStatusTurnsBothPathsOff)
{
    fx::dir_t dir;
    std::filesystem::create_directories(dir.at("data"));
    for (const bool off : {true, false}) {
        sl::server_t srv;
        std::vector<std::string> args{"--data", dir.at("data"), "--state", ""};
        args.emplace_back(off ? "--no-status" : "--no-web");
        ASSERT_TRUE(srv.start(args, dir.at(off ? "off.log" : "on.log")));
        for (const char *p : {"/status.json", "/metrics"})
            EXPECT_EQ(get(srv.port(), p).first, off ? 404 : 200) << p;
    }
    sl::server_t srv;
    ASSERT_TRUE(srv.start({"--data", dir.at("data"), "--state", "", "--allow", "192.0.2.0/24"},
                          dir.at("allow.log")));
    for (const char *p : {"/status.json", "/metrics"})
        EXPECT_EQ(get(srv.port(), p).first, 0) << p << ": an address outside --allow gets nothing";
    EXPECT_TRUE(srv.log_wait("refused"));
}

} // namespace
