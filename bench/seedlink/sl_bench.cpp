// Measurements of tarvik-seedlink on loopback, with the server binary as a
// child process:
//   Latency: a high batch of 10 records appended to its file, to the last
//            record it completes arriving on a client socket.
//   FanOut:  200 clients following a live stream of 100 frames a second;
//            every client must get every record; server CPU per client.
//   Archive: one client fetching a day of 50 Hz data by TIME window.
//   Metrics: GET /metrics with 100 clients following the live stream, over
//            a card of a year of files (goal: within 5 ms).
// Run: build/release/bench/seedlink/sl_bench [--benchmark_filter=...]

#include "sl_helper.h"
#include "sl_pack.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <numeric>
#include <sstream>

namespace
{

constexpr size_t PACKET = 8 + SL_RECLEN;

// Seconds of CPU the process has used (user and system).
double cpu_seconds(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), {});
    std::istringstream in(s.substr(s.rfind(')') + 2));
    std::string field;
    long long ut = 0, st = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
        if (i == 14)
            ut = std::stoll(field);
        if (i == 15)
            st = std::stoll(field);
    }
    return double(ut + st) / double(::sysconf(_SC_CLK_TCK));
}

pid_t server_pid(uint16_t port)
{
    // The server is this process's child: the newest one listening there.
    (void)port;
    std::ifstream f("/proc/self/task/" + std::to_string(::getpid()) + "/children");
    pid_t p = 0, last = 0;
    while (f >> p)
        last = p;
    return last;
}

// High records of n seconds from t as the recorder writes them.
std::vector<uint8_t> batch(fx::stamp_t t, int n)
{
    return fx::high_run(t, n);
}

// How many records a packer makes of the records so far: the server's
// packer does the same with the same input (its flush timer set far off).
class predict_t
{
  public:
    size_t add(const std::vector<uint8_t> &bytes)
    {
        data_mem_source_t src(bytes);
        struct v_t final : high_visitor_t {
            sl_packer_t &p;
            size_t &n;
            v_t(sl_packer_t &pp, size_t &nn) : p(pp), n(nn) {}
            bool high_record(const high_rec_t &r) override
            {
                (void)p.add(r, 0, [&](sl_rec_t &&) { ++n; });
                return true;
            }
            void high_fault(const high_fault_t &) override {}
        } v(packer_, n_);
        (void)high_walk(src, v);
        return n_;
    }

  private:
    sl_codes_t codes_;
    sl_packer_t packer_{codes_};
    size_t n_ = 0;
};

void BM_Latency(benchmark::State &state)
{
    fx::dir_t dir;
    const std::string file = dir.at("data/" + fx::high_name(fx::stamp_t{}));
    fx::stamp_t t{};
    sl::append(file, batch(t, 10));
    t = t.plus(10);
    sl::server_t srv;
    if (!srv.start({"--data", dir.at("data"), "--state", dir.at("state"), "--flush", "3600"},
                   dir.at("log"))) {
        state.SkipWithError("server did not start");
        return;
    }
    sl::client_t c(srv.port());
    c.send("DATA 000001");
    predict_t pred;
    size_t received = 0;
    std::vector<double> ms;
    for (auto _ : state) {
        const auto b = batch(t, 10);
        t = t.plus(10);
        const size_t want = pred.add(b);
        const auto t0 = std::chrono::steady_clock::now();
        sl::append(file, b);
        while (received < want) {
            if (!c.packet()) {
                state.SkipWithError("no packet");
                return;
            }
            ++received;
        }
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count());
        state.SetIterationTime(ms.back() / 1000);
    }
    std::sort(ms.begin(), ms.end());
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    state.counters["max_ms"] = ms.back();
}
BENCHMARK(BM_Latency)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

void BM_FanOut(benchmark::State &state)
{
    const int clients = static_cast<int>(state.range(0));
    const int seconds = 20; // of wall time: 2000 frames
    fx::dir_t dir;
    fx::stamp_t t{};
    const std::string data = dir.at("data");
    sl::append(dir.at("data/" + fx::high_name(t)), batch(t, 10));
    t = t.plus(10);
    sl::server_t srv;
    if (!srv.start({"--data", data, "--state", dir.at("state"), "--flush", "3600",
                    "--max-connections", "1000"},
                   dir.at("log"))) {
        state.SkipWithError("server did not start");
        return;
    }
    const pid_t spid = server_pid(srv.port());
    for (auto _ : state) {
        std::vector<std::unique_ptr<sl::client_t>> cs;
        for (int i = 0; i < clients; ++i) {
            cs.push_back(std::make_unique<sl::client_t>(srv.port()));
            cs.back()->send("DATA 000001");
        }
        std::vector<size_t> bytes(size_t(clients), 0);
        predict_t pred;
        size_t want = 0;
        const double cpu0 = cpu_seconds(spid);
        const auto start = std::chrono::steady_clock::now();
        // 100 frames a second: a batch of 10 every 100 ms, while all
        // clients read.
        for (int k = 0; k < seconds * 10; ++k) {
            const auto b = batch(t, 10);
            want = pred.add(b);
            sl::append(dir.at("data/" + fx::high_name(t)), b);
            t = t.plus(10);
            const auto due = start + std::chrono::milliseconds(100 * (k + 1));
            while (std::chrono::steady_clock::now() < due) {
                std::vector<pollfd> p;
                for (const auto &c : cs)
                    p.push_back({c->fd(), POLLIN, 0});
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      due - std::chrono::steady_clock::now())
                                      .count();
                if (::poll(p.data(), p.size(), int(std::max<long long>(0, left))) <= 0)
                    continue;
                for (size_t i = 0; i < p.size(); ++i)
                    if (p[i].revents & POLLIN) {
                        char buf[65536];
                        const ssize_t n = ::recv(p[i].fd, buf, sizeof buf, MSG_DONTWAIT);
                        if (n > 0)
                            bytes[i] += size_t(n);
                    }
            }
        }
        // The rest of what is on its way.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (size_t i = 0; i < cs.size(); ++i)
            while (bytes[i] < want * PACKET && std::chrono::steady_clock::now() < until) {
                char buf[65536];
                pollfd p{cs[i]->fd(), POLLIN, 0};
                if (::poll(&p, 1, 100) > 0) {
                    const ssize_t n = ::recv(cs[i]->fd(), buf, sizeof buf, 0);
                    if (n > 0)
                        bytes[i] += size_t(n);
                }
            }
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double cpu = cpu_seconds(spid) - cpu0;
        const size_t complete = size_t(std::count(bytes.begin(), bytes.end(), want * PACKET));
        state.counters["clients_complete"] = double(complete);
        state.counters["records"] = double(want);
        state.counters["server_cpu_pct"] = 100 * cpu / wall;
        state.counters["cpu_us_per_client_s"] = 1e6 * cpu / wall / clients;
        state.counters["cpu_us_per_packet"] = 1e6 * cpu / double(want * size_t(clients));
        if (complete != size_t(clients))
            state.SkipWithError("a client missed records");
    }
}
BENCHMARK(BM_FanOut)->Arg(200)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void BM_Archive(benchmark::State &state)
{
    fx::dir_t dir;
    // A day of 50 Hz records, as the recorder's hourly files.
    const fx::stamp_t day{2024, 5, 1, 0, 0, 0};
    for (int h = 0; h < 24; ++h)
        sl::append(dir.at("data/" + fx::high_name(day.plus(h * 3600))),
                   fx::high_run(day.plus(h * 3600), 3600));
    sl::server_t srv;
    if (!srv.start({"--data", dir.at("data"), "--state", dir.at("state")}, dir.at("log"))) {
        state.SkipWithError("server did not start");
        return;
    }
    size_t total = 0;
    for (auto _ : state) {
        sl::client_t c(srv.port());
        c.send("TIME 2024,05,01,00,00,00 2024,05,01,23,59,59");
        size_t bytes = 0;
        for (;;) {
            const auto p = c.packet();
            if (!p || p->end)
                break;
            bytes += PACKET;
        }
        total += bytes;
        state.counters["MB"] = double(bytes) / 1e6;
    }
    state.SetBytesProcessed(int64_t(total));
}
// One GET on a fresh connection, as a scraper makes it: the whole answer
// read, to the server's close.
bool http_get(uint16_t port, const std::string &target)
{
    sl::client_t c(port);
    if (!c.ok())
        return false;
    c.send_raw("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    return c.closed(sl::WAIT_MS);
}

void BM_Metrics(benchmark::State &state)
{
    const int clients = static_cast<int>(state.range(0));
    fx::dir_t dir;
    const std::string data = dir.at("data");
    // A year of days (small files: only their sizes are counted), then the
    // hour being written.
    const fx::stamp_t first{2023, 5, 1, 0, 0, 0};
    for (int d = 0; d < 365; ++d) {
        const fx::stamp_t day = first.plus(d * 86400);
        dir.write("data/" + fx::sec_name(day), std::string(100, 'x'));
        for (int h = 0; h < 24; ++h)
            dir.write("data/" + fx::high_name(day.plus(h * 3600)), std::string(100, 'x'));
    }
    fx::stamp_t t = first.plus(365 * 86400);
    sl::append(dir.at("data/" + fx::high_name(t)), batch(t, 1800));
    t = t.plus(1800);
    const std::string status_file = dir.write(
        "status", std::string("status=RECORDING 2024-04-30 00:30:00, 1800 written, 0 lost\n"
                              "state=RECORDING\nstate_code=4\nwritten_sec=1800\n"
                              "written_high=1800\nlost_sec=0\nlost_high=0\n"));
    sl::server_t srv;
    if (!srv.start({"--data", data, "--state", "", "--status-file", status_file,
                    "--max-connections", "1000"},
                   dir.at("log"))) {
        state.SkipWithError("server did not start");
        return;
    }
    std::vector<std::unique_ptr<sl::client_t>> cs;
    for (int i = 0; i < clients; ++i) {
        cs.push_back(std::make_unique<sl::client_t>(srv.port(), 1 << 20));
        cs.back()->send("DATA 000001");
    }
    // The first answer counts the year's files (again each minute after).
    const auto first_start = std::chrono::steady_clock::now();
    if (!http_get(srv.port(), "/metrics")) {
        state.SkipWithError("no answer");
        return;
    }
    state.counters["first_ms"] =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - first_start).count() *
        1000;
    double worst = 0;
    int k = 0;
    for (auto _ : state) {
        // The recorder goes on: a batch of 10 every tenth request.
        if (++k % 10 == 0) {
            sl::append(dir.at("data/" + fx::high_name(t)), batch(t, 10));
            t = t.plus(10);
        }
        const auto start = std::chrono::steady_clock::now();
        if (!http_get(srv.port(), "/metrics")) {
            state.SkipWithError("no answer");
            return;
        }
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        worst = std::max(worst, s);
        state.SetIterationTime(s);
    }
    state.counters["worst_ms"] = worst * 1000;
}
BENCHMARK(BM_Metrics)->Arg(100)->Iterations(300)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK(BM_Archive)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
