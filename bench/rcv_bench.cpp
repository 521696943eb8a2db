// The receive path's cost per frame: decoding, decimation, publishing, and
// the whole path from zero fill to publish (with and without the live tap),
// the tap's own share, with a plain copy of one frame's bytes for scale. The floor is what no
// receive path can do without: the zero fill of the working record, one pass over the frame's bytes
// (a copy) and the copy of the record into a ring slot. Every run of the whole path measures the
// floor beside it and reports the ratio as x_floor.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ad_record.h"
#include "ad_ring.h"
#include "conf.h"
#include "tap.h"
#include "thread_rcv.h"

#include <filesystem>
#include <string>
#include <unistd.h>

namespace
{

// A usable frame with varied samples; the bytes are chosen here, not by the
// decoder's inverse, and only need to be plausible.
std::array<std::uint8_t, RCV_BUF_LEN> bench_frame()
{
    std::array<std::uint8_t, RCV_BUF_LEN> b{};
    std::uint32_t x = 12345;
    for (auto &v : b) {
        x = x * 1103515245U + 12345U;
        v = static_cast<std::uint8_t>(x >> 16);
    }
    b[0] = 0x24;
    b[31] = 0xE8; // year 2024
    b[32] = 0x07;
    return b;
}

// A live tap in a folder of its own (removed at exit), or none.
void tap_ready(bool on)
{
    static std::string dir;
    if (!on) {
        (void)tap_init(nullptr); // no tap: tap_put returns at once
        return;
    }
    if (dir.empty()) {
        std::string t =
            (std::filesystem::temp_directory_path() / "tarvik-bench-tap-XXXXXX").string();
        if (::mkdtemp(t.data()) == nullptr)
            std::abort();
        dir = t;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        });
    }
    if (tap_init(dir.c_str()) != 0)
        std::abort();
}

void ring_ready()
{
    static const bool ok = ad_ring_init() == 0;
    if (!ok)
        std::abort();
}

// Slots as many and as large as the AD ring's, filled in turn like it.
std::array<ad_data_t, AD_RING_SIZE> floor_slots{};

void floor_step(const std::uint8_t *frame, ad_data_t *rec, std::size_t &slot)
{
    std::memset(rec, 0, sizeof *rec);
    std::memcpy(rec, frame, AD_FRAME_LEN);
    benchmark::DoNotOptimize(rec);
    std::memcpy(&floor_slots[slot], rec, sizeof *rec);
    slot = slot + 1 == floor_slots.size() ? 0 : slot + 1;
    benchmark::ClobberMemory();
}

// Nanoseconds of one floor step, from a run of about 20 ms.
double floor_ns(const std::uint8_t *frame)
{
    ad_data_t rec;
    std::size_t slot = 0;
    using clock = std::chrono::steady_clock;
    constexpr int BATCH = 1000;
    long steps = 0;
    const auto t0 = clock::now();
    auto t1 = t0;
    do {
        for (int i = 0; i < BATCH; ++i)
            floor_step(frame, &rec, slot);
        steps += BATCH;
        t1 = clock::now();
    } while (t1 - t0 < std::chrono::milliseconds(20));
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / static_cast<double>(steps);
}

void BM_floor(benchmark::State &state)
{
    const auto frame = bench_frame();
    ad_data_t rec;
    std::size_t slot = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(frame.data());
        floor_step(frame.data(), &rec, slot);
    }
}
BENCHMARK(BM_floor);

void BM_memcpy_frame(benchmark::State &state)
{
    const auto frame = bench_frame();
    ad_data_t rec{};
    for (auto _ : state) {
        benchmark::DoNotOptimize(frame.data());
        std::memcpy(&rec, frame.data(), AD_FRAME_LEN);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_memcpy_frame);

void BM_decode(benchmark::State &state)
{
    const auto frame = bench_frame();
    ad_data_t rec{};
    for (auto _ : state) {
        benchmark::DoNotOptimize(frame.data());
        benchmark::DoNotOptimize(decode(frame.data(), &rec));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_decode);

void BM_sum_calc(benchmark::State &state)
{
    const auto frame = bench_frame();
    for (auto _ : state) {
        benchmark::DoNotOptimize(frame.data());
        benchmark::DoNotOptimize(sum_calc(frame.data()));
    }
}
BENCHMARK(BM_sum_calc);

void BM_do_avg(benchmark::State &state)
{
    const auto frame = bench_frame();
    ad_data_t rec{};
    if (decode(frame.data(), &rec) != 0)
        std::abort();
    conf_freq_set(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(&rec);
        do_avg(&rec);
        benchmark::ClobberMemory();
    }
    conf_freq_set(50);
}
BENCHMARK(BM_do_avg)->Arg(50)->Arg(1);

void BM_publish(benchmark::State &state)
{
    ring_ready();
    const auto frame = bench_frame();
    ad_data_t rec{};
    if (decode(frame.data(), &rec) != 0)
        std::abort();
    for (auto _ : state) {
        thread_rcv_publish(&rec);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_publish);

// One record into the live tap: its high record encoded into a slot of the
// shared file, the slot's number and the count stored.
void BM_tap_put(benchmark::State &state)
{
    tap_ready(true);
    const auto frame = bench_frame();
    ad_data_t rec{};
    if (decode(frame.data(), &rec) != 0)
        std::abort();
    rec.freq = static_cast<int>(state.range(0));
    for (auto _ : state) {
        tap_put(&rec);
        benchmark::ClobberMemory();
    }
    tap_ready(false);
}
BENCHMARK(BM_tap_put)->Arg(50)->Arg(1);

// Zero fill, decode, check computation, freq, decimation and publish: all of
// a frame's work after the fetch; the second argument 1: into the live tap
// too. x_floor: its time over the floor's, measured just before it.
void BM_receive_path(benchmark::State &state)
{
    ring_ready();
    tap_ready(state.range(1) != 0);
    const auto frame = bench_frame();
    const double floor = floor_ns(frame.data());
    conf_freq_set(static_cast<int>(state.range(0)));
    ad_data_t rec;
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        benchmark::DoNotOptimize(frame.data());
        if (thread_rcv_record(frame.data(), &rec) != 0)
            std::abort();
        benchmark::ClobberMemory();
    }
    const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - t0;
    conf_freq_set(50);
    tap_ready(false);
    const double ns = took.count() / static_cast<double>(state.iterations());
    state.counters["floor_ns"] = floor;
    state.counters["x_floor"] = ns / floor;
}
BENCHMARK(BM_receive_path)->ArgsProduct({{50, 1}, {0, 1}});

} // namespace
