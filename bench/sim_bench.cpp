// How fast the simulated ADC driver hands frames to a reader that fetches
// as fast as it can: readiness (poll), count request, fetch request.

#include <benchmark/benchmark.h>

#include <poll.h>

#include "adc_model.h"
#include "board.h"

namespace
{

// What the receive thread does: while the device is readable, ask the count
// and fetch that many frames.
void drain(sim_adc &adc, sim_frame_t &buf)
{
    pollfd p{adc.fd(), POLLIN, 0};
    while (poll(&p, 1, 0) == 1) {
        int n = 0;
        adc.request(SIM_ADC_DNUM_GET, &n);
        for (int i = 0; i < n; ++i)
            adc.request(SIM_ADC_RX_GET, buf.data());
    }
}

// One frame at a time, already encoded: the driver alone.
void sim_adc_deliver(benchmark::State &state)
{
    sim_adc adc;
    if (adc.open_fd() < 0) {
        state.SkipWithError("eventfd");
        return;
    }
    const auto burst = static_cast<int>(state.range(0));
    sim_frame_t frame{};
    frame[0] = 0x24;
    sim_frame_t buf{};
    for (auto _ : state) {
        for (int i = 0; i < burst; ++i)
            adc.push(frame);
        drain(adc, buf);
        benchmark::DoNotOptimize(buf);
    }
    state.SetItemsProcessed(state.iterations() * burst);
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations() * burst),
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(sim_adc_deliver)->Arg(1)->Arg(10);

// The same with the synthetic board encoding every frame (six sines).
void sim_board_and_adc_deliver(benchmark::State &state)
{
    const sim_board board(sim_config_default());
    sim_adc adc;
    if (adc.open_fd() < 0) {
        state.SkipWithError("eventfd");
        return;
    }
    sim_frame_t frame{};
    sim_frame_t buf{};
    std::uint64_t index = 0;
    for (auto _ : state) {
        board.frame(index++, frame);
        adc.push(frame);
        drain(adc, buf);
        benchmark::DoNotOptimize(buf);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["frames/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(sim_board_and_adc_deliver);

} // namespace
