// The limit of the miniSEED conversion: libmseed packing the samples of a
// day of high files at freq 50 (the fixture's, the same as
// tools_fixture_gen writes) from memory alone, Steim-2 in 4096-byte
// records, into nothing. Bytes per second count the high files' bytes
// (914 a second), so the figure compares with tarvik-data mseed's rate.

#include "fixture.h"

#include <libmseed.h>

#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <vector>

namespace
{

constexpr int SECONDS = 86400;
constexpr unsigned FREQ = 50;
constexpr size_t HIGH_BYTES = size_t{SECONDS} * (14 + 18 * FREQ);

// The six channels of the day, sample by sample.
const std::array<std::vector<int32_t>, 6> &day_samples()
{
    static const std::array<std::vector<int32_t>, 6> day = [] {
        std::array<std::vector<int32_t>, 6> d;
        const fx::stamp_t t0{2024, 5, 1, 0, 0, 0};
        for (auto &v : d)
            v.reserve(size_t{SECONDS} * FREQ);
        for (int s = 0; s < SECONDS; ++s) {
            fx::rec_t r;
            r.t = t0.plus(s);
            for (unsigned c = 0; c < 6; ++c)
                for (unsigned j = 0; j < FREQ; ++j)
                    d[c].push_back(fx::rec_sample(r, c, j));
        }
        return d;
    }();
    return day;
}

void record_drop(char *, int len, void *data)
{
    *static_cast<uint64_t *>(data) += static_cast<uint64_t>(len);
}

void BM_PackDayFromMemory(benchmark::State &state)
{
    const auto &day = day_samples();
    uint64_t out = 0;
    for (auto _ : state) {
        for (unsigned c = 0; c < 6; ++c) {
            MSRecord *msr = msr_init(nullptr);
            std::snprintf(msr->network, sizeof msr->network, "XX");
            std::snprintf(msr->station, sizeof msr->station, "TARV");
            std::snprintf(msr->location, sizeof msr->location, "00");
            std::snprintf(msr->channel, sizeof msr->channel, "BH%c", "123UVW"[c]);
            msr->reclen = 4096;
            msr->encoding = DE_STEIM2;
            msr->byteorder = 1;
            msr->sampletype = 'i';
            msr->dataquality = 'D';
            msr->samprate = FREQ;
            msr->starttime = MS_EPOCH2HPTIME(int64_t{1714521600});
            msr->datasamples = const_cast<int32_t *>(day[c].data());
            msr->numsamples = static_cast<int64_t>(day[c].size());
            msr->samplecnt = msr->numsamples;
            int64_t packed = 0;
            if (msr_pack(msr, record_drop, &out, &packed, 1, 0) < 0)
                state.SkipWithError("msr_pack failed");
            msr->datasamples = nullptr;
            msr_free(&msr);
        }
    }
    benchmark::DoNotOptimize(out);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(HIGH_BYTES));
}
BENCHMARK(BM_PackDayFromMemory)->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace
