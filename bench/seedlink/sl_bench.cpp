// Measurements of tarvik-seedlink on loopback, with the server binary as a
// child process:
//   Latency: a high batch of 10 records appended to its file, to the last
//            record it completes arriving on a client socket.
//   FanOut:  200 clients following a live stream of 100 frames a second;
//            every client must get every record; server CPU per client.
//   Archive: one client fetching a day of 50 Hz data by TIME window.
//   Metrics: GET /metrics with 100 clients following the live stream, over
//            a card of a year of files (goal: within 5 ms).
//   Windows: 50 clients at once, each a 12-hour TIME window of a day's files;
//            server CPU per record sent.
//   PackRate: libmseed's own packing rate, one call for a day of samples
//            (the floor of the server's CPU per record), and the server's
//            packer over the same day.
//   SteadyHour: an hour of 50 Hz records appended at 100 frames a second
//            with a 1 s flush; records per channel against the fewest
//            records of a fresh compression history each (as the server
//            packs them) that libmseed packs the same samples into.
//   StartMemory: the server restarted with a state of 100000 records; its
//            memory peak while packing them again against its memory after.
//   IndexBuild: the first start beside 30 days of 50 Hz files: the time the
//            archive index takes to build, its size per day, the server's
//            memory with it.
//   FetchDay: one client fetching a whole day by number from 0 (records
//            packed again from the files under their numbers).
//   FetchTls: one client fetching a day by TIME window over the plain port
//            (arg 0) and over TLS (arg 1): records a second and the server's
//            CPU per record.
//   TlsSessionMemory: 100 sessions open after HELLO, plain (arg 0) or TLS
//            (arg 1): the server's resident memory per session.
// Run: build/release/bench/seedlink/sl_bench [--benchmark_filter=...]

#include "sl_helper.h"
#include "sl_pack.h"
#include "sl_tls_helper.h"

#include <benchmark/benchmark.h>
#include <libmseed.h>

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
    // Closes the part-filled records, as the server does with the files it
    // finds at its start.
    size_t flush()
    {
        packer_.flush_all([&](sl_rec_t &&) { ++n_; });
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
        // What the server packed from the file it found, then the stream.
        predict_t pred;
        (void)pred.add(batch(fx::stamp_t{}, 10));
        size_t want = pred.flush();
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

// A day of 50 Hz records, as the recorder's hourly files, below dir/data.
void day_write(fx::dir_t &dir, const fx::stamp_t &day)
{
    for (int h = 0; h < 24; ++h)
        sl::append(dir.at("data/" + fx::high_name(day.plus(h * 3600))),
                   fx::high_run(day.plus(h * 3600), 3600));
}

std::string time_arg(const fx::stamp_t &t)
{
    char b[96];
    std::snprintf(b, sizeof b, "%04d,%02d,%02d,%02d,%02d,%02d", t.year, t.month, t.day, t.hour,
                  t.minute, t.second);
    return b;
}

void BM_Windows(benchmark::State &state)
{
    const int clients = 50;
    fx::dir_t dir;
    const fx::stamp_t day{2024, 5, 1, 0, 0, 0};
    day_write(dir, day);
    sl::server_t srv;
    if (!srv.start(
            {"--data", dir.at("data"), "--state", dir.at("state"), "--max-connections", "1000"},
            dir.at("log"))) {
        state.SkipWithError("server did not start");
        return;
    }
    const pid_t spid = server_pid(srv.port());
    for (auto _ : state) {
        std::vector<std::unique_ptr<sl::client_t>> cs;
        const double cpu0 = cpu_seconds(spid);
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < clients; ++i) {
            cs.push_back(std::make_unique<sl::client_t>(srv.port()));
            // Twelve hours each, starting every 13 minutes.
            const fx::stamp_t from = day.plus(i * 13 * 60);
            cs.back()->send("TIME " + time_arg(from) + " " + time_arg(from.plus(12 * 3600)));
        }
        // Until each has its END: packets of 520 bytes, then 3.
        std::vector<size_t> bytes(clients, 0);
        std::vector<bool> done(clients, false);
        std::vector<std::array<char, 3>> tail(clients);
        int left = clients;
        const auto until = start + std::chrono::seconds(300);
        while (left > 0 && std::chrono::steady_clock::now() < until) {
            std::vector<pollfd> p;
            for (const auto &c : cs)
                p.push_back({c->fd(), POLLIN, 0});
            if (::poll(p.data(), p.size(), 100) <= 0)
                continue;
            for (size_t i = 0; i < p.size(); ++i) {
                if ((p[i].revents & (POLLIN | POLLHUP)) == 0 || done[i])
                    continue;
                char buf[65536];
                const ssize_t n = ::recv(p[i].fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n <= 0)
                    continue;
                bytes[i] += size_t(n);
                for (ssize_t k = 0; k < n; ++k)
                    tail[i] = {tail[i][1], tail[i][2], buf[k]};
                if (bytes[i] % PACKET == 3 && std::string(tail[i].data(), 3) == "END") {
                    done[i] = true;
                    --left;
                }
            }
        }
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double cpu = cpu_seconds(spid) - cpu0;
        size_t records = 0;
        for (size_t b : bytes)
            records += b / PACKET;
        state.SetIterationTime(wall);
        state.counters["records"] = double(records);
        state.counters["server_cpu_s"] = cpu;
        state.counters["cpu_us_per_record"] = 1e6 * cpu / double(records);
        if (left > 0)
            state.SkipWithError("a client did not get its END");
    }
}
BENCHMARK(BM_Windows)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The samples of channel ch over n seconds from t, as the fixture writes them.
std::vector<int32_t> channel_samples(const fx::stamp_t &t, int n, unsigned ch)
{
    return sl::fixture_samples(t, n, ch);
}

void record_count(char *, int, void *data)
{
    ++*static_cast<size_t *>(data);
}

// Records libmseed makes of samples in one call, the fewest 512-byte
// Steim-2 records hold them in.
size_t libmseed_records(std::vector<int32_t> s)
{
    MSRecord *msr = msr_init(nullptr);
    std::strcpy(msr->network, "XX");
    std::strcpy(msr->station, "TARV");
    std::strcpy(msr->location, "00");
    std::strcpy(msr->channel, "BH1");
    msr->reclen = int32_t(SL_RECLEN);
    msr->byteorder = 1;
    msr->encoding = DE_STEIM2;
    msr->sampletype = 'i';
    msr->samprate = 50;
    msr->starttime = 1714521600LL * HPTMODULUS;
    msr->datasamples = s.data();
    msr->numsamples = int64_t(s.size());
    size_t n = 0;
    int64_t packed = 0;
    (void)msr_pack(msr, record_count, &n, &packed, 1, 0);
    msr->datasamples = nullptr;
    msr_free(&msr);
    return n;
}

void first_keep(char *rec, int, void *data)
{
    auto *n = static_cast<int *>(data);
    if (*n == 0)
        *n = rec[30] << 8 | static_cast<uint8_t>(rec[31]);
}

// The fewest records of a fresh compression history each (as the server's)
// that hold the samples: each as full as libmseed packs it.
size_t fewest_records(const std::vector<int32_t> &s)
{
    MSRecord *msr = msr_init(nullptr);
    std::strcpy(msr->network, "XX");
    std::strcpy(msr->station, "TARV");
    std::strcpy(msr->channel, "BH1");
    msr->reclen = int32_t(SL_RECLEN);
    msr->byteorder = 1;
    msr->encoding = DE_STEIM2;
    msr->sampletype = 'i';
    msr->samprate = 50;
    size_t records = 0;
    for (size_t at = 0; at < s.size(); ++records) {
        std::vector<int32_t> part(s.begin() + long(at),
                                  s.begin() + long(std::min(s.size(), at + SL_REC_SAMPLES_MAX)));
        msr->starttime = 1714521600LL * HPTMODULUS;
        msr->datasamples = part.data();
        msr->numsamples = int64_t(part.size());
        if (msr->ststate != nullptr)
            *msr->ststate = StreamState{};
        int n = 0;
        int64_t packed = 0;
        if (msr_pack(msr, first_keep, &n, &packed, 1, 0) < 0 || n <= 0)
            break;
        at += size_t(n);
    }
    msr->datasamples = nullptr;
    msr_free(&msr);
    return records;
}

void BM_PackRate_libmseed(benchmark::State &state)
{
    const fx::stamp_t day{2024, 5, 1, 0, 0, 0};
    std::array<std::vector<int32_t>, HIGH_CHNUM> s;
    for (unsigned ch = 0; ch < HIGH_CHNUM; ++ch)
        s[ch] = channel_samples(day, 86400, ch);
    size_t records = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state)
        for (unsigned ch = 0; ch < HIGH_CHNUM; ++ch)
            records += libmseed_records(s[ch]);
    state.counters["us_per_record"] =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() /
        double(records);
    state.counters["records"] = double(records) / double(state.iterations());
}
BENCHMARK(BM_PackRate_libmseed)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_PackRate_packer(benchmark::State &state)
{
    const fx::stamp_t day{2024, 5, 1, 0, 0, 0};
    const std::vector<uint8_t> bytes = fx::high_run(day, 86400);
    size_t records = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        predict_t p;
        records += p.add(bytes);
    }
    state.counters["us_per_record"] =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() /
        double(records);
    state.counters["records"] = double(records) / double(state.iterations());
}
BENCHMARK(BM_PackRate_packer)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_SteadyHour(benchmark::State &state)
{
    const fx::stamp_t t0{2024, 5, 1, 10, 0, 0};
    size_t fewest = 0;
    for (unsigned ch = 0; ch < HIGH_CHNUM; ++ch)
        fewest += fewest_records(channel_samples(t0, 3600, ch));
    for (auto _ : state) {
        fx::dir_t dir;
        const std::string file = dir.at("data/" + fx::high_name(t0));
        std::filesystem::create_directories(dir.at("data"));
        fx::stamp_t t = t0;
        sl::server_t srv;
        if (!srv.start({"--data", dir.at("data"), "--state", dir.at("state"), "--flush", "1"},
                       dir.at("log"))) {
            state.SkipWithError("server did not start");
            return;
        }
        sl::client_t c(srv.port());
        c.send("DATA 000001");
        size_t got = 0;
        size_t part = 0;
        std::vector<uint8_t> last;
        const auto start = std::chrono::steady_clock::now();
        // 100 frames a second: a batch of 10 every 100 ms.
        for (int k = 1; k <= 360; ++k) {
            sl::append(file, batch(t, 10));
            t = t.plus(10);
            const auto due = start + std::chrono::milliseconds(100 * k);
            while (std::chrono::steady_clock::now() < due) {
                const auto p = c.packet(5);
                if (!p)
                    continue;
                ++got;
                const unsigned n = unsigned(p->rec[30] << 8 | p->rec[31]);
                part += n < 180 ? 1 : 0;
            }
        }
        // The end of the hour: what the flush timer closes.
        while (const auto p = c.packet(3000)) {
            ++got;
            const unsigned n = unsigned(p->rec[30] << 8 | p->rec[31]);
            part += n < 180 ? 1 : 0;
        }
        state.counters["records_per_channel"] = double(got) / HIGH_CHNUM;
        state.counters["fewest_per_channel"] = double(fewest) / HIGH_CHNUM;
        state.counters["over_fewest_pct"] = 100.0 * (double(got) / double(fewest) - 1);
        state.counters["under_180_samples"] = double(part);
    }
}
BENCHMARK(BM_SteadyHour)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// kB of a /proc/PID/status line.
double status_kb(pid_t pid, const std::string &key)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.compare(0, key.size(), key) == 0)
            return std::stod(line.substr(key.size() + 1));
    return 0;
}

void BM_StartMemory(benchmark::State &state)
{
    fx::dir_t dir;
    const fx::stamp_t day{2024, 5, 1, 0, 0, 0};
    const std::vector<std::string> args{"--data",        dir.at("data"), "--state",
                                        dir.at("state"), "--buffer",     "100000"};
    {
        // A live run that packs a day: the state names its last 100000.
        std::filesystem::create_directories(dir.at("data"));
        sl::server_t srv;
        if (!srv.start(args, dir.at("log1"))) {
            state.SkipWithError("server did not start");
            return;
        }
        sl::client_t c(srv.port());
        c.send("DATA");
        size_t n = 0;
        // An hour's file at a time, as the recorder makes them.
        for (int h = 0; h < 24; ++h) {
            sl::append(dir.at("data/" + fx::high_name(day.plus(h * 3600))),
                       fx::high_run(day.plus(h * 3600), 3600));
            while (const auto p = c.packet(1000))
                ++n;
        }
        state.counters["live_records"] = double(n);
        state.counters["live_rss_MB"] = status_kb(server_pid(srv.port()), "VmRSS") / 1024;
    }
    for (auto _ : state) {
        sl::server_t srv;
        if (!srv.start(args, dir.at("log2")) || !srv.log_wait("packed again")) {
            state.SkipWithError("server did not start");
            return;
        }
        const pid_t pid = server_pid(srv.port());
        state.counters["peak_MB"] = status_kb(pid, "VmHWM") / 1024;
        state.counters["after_MB"] = status_kb(pid, "VmRSS") / 1024;
        state.counters["peak_over_after"] = status_kb(pid, "VmHWM") / status_kb(pid, "VmRSS");
    }
}
BENCHMARK(BM_StartMemory)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// Seconds the log's "archive index built ... in S s" line gives.
double built_seconds(const std::string &log)
{
    const size_t at = log.rfind(" records in ");
    return at == std::string::npos ? -1 : std::stod(log.substr(at + 12));
}

void BM_IndexBuild(benchmark::State &state)
{
    const int days = int(state.range(0));
    fx::dir_t dir;
    for (int d = 0; d < days; ++d)
        day_write(dir, fx::stamp_t{2024, 5, 1, 0, 0, 0}.plus(d * 86400));
    for (auto _ : state) {
        std::filesystem::remove(dir.at("state"));
        std::filesystem::remove(dir.at("state.index"));
        sl::server_t srv;
        const int64_t t0 = sl::ms_now();
        if (!srv.start({"--data", dir.at("data"), "--state", dir.at("state")}, dir.at("log"))) {
            state.SkipWithError("server did not start");
            return;
        }
        state.SetIterationTime(double(sl::ms_now() - t0) / 1000);
        const pid_t pid = server_pid(srv.port());
        state.counters["build_s"] = built_seconds(srv.log());
        state.counters["index_MB_per_day"] =
            double(std::filesystem::file_size(dir.at("state.index"))) / 1e6 / days;
        state.counters["rss_MB"] = status_kb(pid, "VmRSS") / 1024;
        state.counters["peak_MB"] = status_kb(pid, "VmHWM") / 1024;
        // Once more, the index as it is: opened and checked only.
        srv.stop();
        sl::server_t again;
        const int64_t t1 = sl::ms_now();
        if (!again.start({"--data", dir.at("data"), "--state", dir.at("state")}, dir.at("log2"))) {
            state.SkipWithError("server did not start again");
            return;
        }
        state.counters["restart_s"] = double(sl::ms_now() - t1) / 1000;
        state.counters["restart_rss_MB"] = status_kb(server_pid(again.port()), "VmRSS") / 1024;
    }
}
BENCHMARK(BM_IndexBuild)->Arg(30)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_FetchDay(benchmark::State &state)
{
    fx::dir_t dir;
    day_write(dir, fx::stamp_t{2024, 5, 1, 0, 0, 0});
    sl::server_t srv;
    if (!srv.start({"--data", dir.at("data"), "--state", dir.at("state")}, dir.at("log"))) {
        state.SkipWithError("server did not start");
        return;
    }
    size_t total = 0;
    for (auto _ : state) {
        sl::client_t c(srv.port());
        c.send("FETCH 000000");
        size_t bytes = 0;
        for (;;) {
            const auto p = c.packet();
            if (!p || p->end)
                break;
            bytes += PACKET;
        }
        total += bytes;
        state.counters["records"] = double(bytes / PACKET);
    }
    state.SetBytesProcessed(int64_t(total));
}
BENCHMARK(BM_FetchDay)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// The server with a plain and a TLS port over a day of files, and a
// certificate made for it.
struct tls_site_t {
    fx::dir_t dir;
    sl::cert_t cert;
    sl::tls_server_t srv;
    bool start(const std::vector<std::string> &more = {})
    {
        cert = sl::cert_make(dir.path(), "server");
        if (!cert.error.empty())
            return false;
        std::vector<std::string> a{
            "--config",      "",         "--data",      dir.at("data"), "--state",
            dir.at("state"), "--listen", "127.0.0.1:0", "--tls-listen", "127.0.0.1:0",
            "--cert",        cert.cert,  "--key",       cert.key};
        a.insert(a.end(), more.begin(), more.end());
        return srv.start(a, dir.at("log"));
    }
};

void BM_FetchTls(benchmark::State &state)
{
    const bool tls = state.range(0) != 0;
    tls_site_t site;
    day_write(site.dir, fx::stamp_t{2024, 5, 1, 0, 0, 0});
    if (!site.start()) {
        state.SkipWithError("server did not start");
        return;
    }
    const std::string window = "TIME 2024,05,01,00,00,00 2024,05,01,23,59,59";
    size_t records = 0;
    double cpu = 0;
    for (auto _ : state) {
        const double c0 = cpu_seconds(site.srv.pid());
        size_t n = 0;
        if (tls) {
            sl::tls_client_t c(site.srv.tls_port(), site.cert.cert);
            c.send(window);
            std::string tail;
            const size_t bytes = c.drain(&tail);
            if (tail != "END") {
                state.SkipWithError("no END over TLS");
                return;
            }
            n = (bytes - 3) / PACKET;
        } else {
            sl::client_t c(site.srv.port());
            c.send(window);
            for (;;) {
                const auto p = c.packet_any();
                if (!p || p->end)
                    break;
                ++n;
            }
        }
        cpu += cpu_seconds(site.srv.pid()) - c0;
        records += n;
    }
    state.counters["records_per_s"] =
        benchmark::Counter(double(records), benchmark::Counter::kIsRate);
    state.counters["server_cpu_us_per_record"] = records > 0 ? cpu * 1e6 / double(records) : 0;
    state.counters["records"] = double(records) / double(state.iterations());
}
BENCHMARK(BM_FetchTls)->Arg(0)->Arg(1)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_TlsSessionMemory(benchmark::State &state)
{
    constexpr int SESSIONS = 100;
    const bool tls = state.range(0) != 0;
    tls_site_t site;
    std::filesystem::create_directories(site.dir.at("data"));
    if (!site.start({"--max-connections", "1000", "--max-per-address", "1000"})) {
        state.SkipWithError("server did not start");
        return;
    }
    for (auto _ : state) {
        const double before = status_kb(site.srv.pid(), "VmRSS");
        std::vector<std::unique_ptr<sl::tls_client_t>> t;
        std::vector<std::unique_ptr<sl::client_t>> p;
        for (int i = 0; i < SESSIONS; ++i) {
            std::optional<std::string> hello;
            if (tls) {
                t.push_back(
                    std::make_unique<sl::tls_client_t>(site.srv.tls_port(), site.cert.cert));
                hello = t.back()->ask("HELLO");
            } else {
                p.push_back(std::make_unique<sl::client_t>(site.srv.port()));
                p.back()->send("HELLO");
                hello = p.back()->line();
            }
            if (!hello || hello->rfind("SeedLink", 0) != 0) {
                state.SkipWithError("a session got no HELLO");
                return;
            }
        }
        const double after = status_kb(site.srv.pid(), "VmRSS");
        state.counters["kB_per_session"] = (after - before) / SESSIONS;
        state.counters["rss_MB"] = after / 1024;
    }
}
BENCHMARK(BM_TlsSessionMemory)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
