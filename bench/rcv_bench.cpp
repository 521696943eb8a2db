// The receive path's cost per frame: decoding, decimation, publishing, and
// the whole path from zero fill to publish, with a plain copy of one frame's
// bytes for scale.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ad_record.h"
#include "ad_ring.h"
#include "conf.h"
#include "thread_rcv.h"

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

void ring_ready()
{
    static const bool ok = ad_ring_init() == 0;
    if (!ok)
        std::abort();
}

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

// Zero fill, decode, check computation, freq, decimation and publish: all of
// a frame's work after the fetch.
void BM_receive_path(benchmark::State &state)
{
    ring_ready();
    const auto frame = bench_frame();
    conf_freq_set(static_cast<int>(state.range(0)));
    ad_data_t rec;
    for (auto _ : state) {
        benchmark::DoNotOptimize(frame.data());
        if (thread_rcv_record(frame.data(), &rec) != 0)
            std::abort();
        benchmark::ClobberMemory();
    }
    conf_freq_set(50);
}
BENCHMARK(BM_receive_path)->Arg(50)->Arg(1);

} // namespace
