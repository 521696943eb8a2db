// Cost of recording: formatting a sec line and a high record, writing a
// whole batch to a file, the recorder's step over a ring of records, and
// what the status file adds to a frame.
// The file benchmarks run in a private mount namespace in which the data
// root is a temporary folder (bound over it), so nothing reaches the host's
// data root; they need root or user namespaces.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <stdlib.h>
#include <unistd.h>

#include "ad_file.h"
#include "ad_record.h"
#include "ad_ring.h"
#include "bench_files.h"
#include "conf.h"
#include "notify.h"
#include "paths.h"
#include "run_status.h"
#include "sts.h"
#include "thread_rec.h"

namespace
{

// The data root as a temporary folder in a namespace of our own.
std::string data_root_ready()
{
    return bench_files::root_ready("/tmp", "rec_bench");
}

void files_trim(benchmark::State &state, std::int64_t &count)
{
    bench_files::trim(state, count, 256);
}

void BM_sec_make_rec_data(benchmark::State &state)
{
    const ad_data_t rec = bench_files::record(12345);
    char line[SEC_LINE_MAX];
    for (auto _ : state) {
        sec_make_rec_data(&rec, line);
        benchmark::DoNotOptimize(line);
    }
}
BENCHMARK(BM_sec_make_rec_data);

void BM_high_make_rec_data(benchmark::State &state)
{
    const ad_data_t rec = bench_files::record(12345);
    unsigned char buf[HIGH_REC_MAX];
    for (auto _ : state) {
        high_make_rec_data(&rec, buf);
        benchmark::DoNotOptimize(buf);
    }
}
BENCHMARK(BM_high_make_rec_data);

// One batch as the recorder writes it: open, format and write each record,
// close. Reported per record.
void BM_sec_batch(benchmark::State &state)
{
    if (const std::string why = data_root_ready(); !why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    const int n = static_cast<int>(state.range(0));
    const ad_data_t rec = bench_files::record(1);
    char line[SEC_LINE_MAX];
    std::int64_t count = 0;
    for (auto _ : state) {
        files_trim(state, count);
        FILE *fp = nullptr;
        sec_file_open(&fp, &rec);
        for (int i = 0; i < n; ++i) {
            sec_make_rec_data(&rec, line);
            sec_file_out(fp, line, static_cast<int>(std::strlen(line)));
        }
        sec_file_close(fp);
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_sec_batch)->Arg(60);

void BM_high_batch(benchmark::State &state)
{
    if (const std::string why = data_root_ready(); !why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    const int n = static_cast<int>(state.range(0));
    const ad_data_t rec = bench_files::record(1);
    unsigned char buf[HIGH_REC_MAX];
    std::int64_t count = 0;
    for (auto _ : state) {
        files_trim(state, count);
        FILE *fp = nullptr;
        high_file_open(&fp, &rec);
        for (int i = 0; i < n; ++i) {
            high_make_rec_data(&rec, buf);
            high_file_out(fp, buf, HIGH_REC_MAX);
        }
        high_file_close(fp);
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_high_batch)->Arg(10);

// The recorder's whole cost of one record: 60 records published, then the
// step that writes the sec batch and the high batch. Reported per record.
void BM_recorder_step(benchmark::State &state)
{
    if (const std::string why = data_root_ready(); !why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    conf_freq_set(AD_SAMPLE);
    ad_ring_init();
    sts_init();
    ad_data_t rec = bench_files::record(0);
    auto publish = [&rec] {
        const int w = ad_ring_write_get();
        *ad_ring_get(w) = rec;
        ad_ring_latest_set(w);
        ad_ring_write_plus();
    };
    publish();
    sts_set(ProcTimeFix());
    sts_set(ProcRecInit());
    if (sts_get() != STS_RECORDING) {
        state.SkipWithError("the recorder did not start");
        return;
    }
    std::int64_t count = 0;
    for (auto _ : state) {
        files_trim(state, count);
        state.PauseTiming();
        for (int i = 0; i < 60; ++i)
            publish();
        state.ResumeTiming();
        if (ProcRec() != STS_RECORDING) {
            state.SkipWithError("write error");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * 60);
}
BENCHMARK(BM_recorder_step);

// The start-up's check of the files last written, on a data root holding a
// year of files (2023: 365 sec files, 8760 high files; the last day and hour
// full, as a run leaves them, the others empty: only their names and times
// are looked at). Warm cache; the files are whole, so nothing is cut.
void BM_newest_check_year(benchmark::State &state)
{
    if (const std::string why = data_root_ready(); !why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    const std::string year = std::string(TARVIK_DATA_ROOT) + "/2023";
    std::string last_sec, last_high;
    for (int m = 1; m <= 12; ++m) {
        char dir[64];
        std::snprintf(dir, sizeof dir, "%s/%02d", year.c_str(), m);
        std::filesystem::create_directories(dir);
        constexpr int DAYS[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        for (int d = 1; d <= DAYS[m - 1]; ++d) {
            char name[96];
            std::snprintf(name, sizeof name, "%s/2023%02d%02d.sec", dir, m, d);
            std::FILE *f = std::fopen(name, "w");
            if (f != nullptr)
                std::fclose(f);
            last_sec = name;
            for (int h = 0; h < 24; ++h) {
                std::snprintf(name, sizeof name, "%s/2023%02d%02d%02d.high", dir, m, d, h);
                f = std::fopen(name, "w");
                if (f != nullptr)
                    std::fclose(f);
                last_high = name;
            }
        }
    }
    // A day of lines and an hour of records of 2023-12-31 23:00.
    ad_data_t rec = bench_files::record(0);
    rec.year = 2023;
    rec.month = 12;
    rec.day = 31;
    rec.hour = 23;
    rec.tm.tm_year = 123;
    rec.tm.tm_mon = 11;
    rec.tm.tm_mday = 31;
    rec.tm.tm_hour = 23;
    {
        std::FILE *f = std::fopen(last_sec.c_str(), "w");
        char line[SEC_LINE_MAX];
        sec_make_rec_data(&rec, line);
        for (int i = 0; f != nullptr && i < 86400; ++i)
            std::fputs(line, f);
        if (f != nullptr)
            std::fclose(f);
        f = std::fopen(last_high.c_str(), "w");
        unsigned char buf[HIGH_REC_MAX];
        high_make_rec_data(&rec, buf);
        for (int i = 0; f != nullptr && i < 3600; ++i)
            std::fwrite(buf, 1, 14 + 18 * AD_SAMPLE, f);
        if (f != nullptr)
            std::fclose(f);
    }
    for (auto _ : state)
        ad_file_newest_check();
    std::error_code ec;
    std::filesystem::remove_all(year, ec);
}
BENCHMARK(BM_newest_check_year)->Unit(benchmark::kMillisecond);

// What the status file adds to one frame: the frame's note for it, and a
// second's worth of recorder steps (100 at 10 ms), of which one looks at the
// figures and replaces the file, since the newest record has changed. The
// run directory is on a tmpfs, as /run is on the board.
void BM_status_file_per_frame(benchmark::State &state)
{
    char tmpl[] = "/dev/shm/rec_bench_run.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        state.SkipWithError("no folder in /dev/shm");
        return;
    }
    const std::string dir = tmpl;
    notify_init();
    if (run_status_init(dir.c_str()) != 0) {
        state.SkipWithError("run directory not usable");
        return;
    }
    ad_data_t rec = bench_files::record(0);
    notify_counts_t counts{};
    std::int64_t now_us = 0;
    for (auto _ : state) {
        rec.second = static_cast<std::uint8_t>((rec.second + 1) % 60);
        notify_frame_set(&rec, true);
        ++counts.written_high;
        for (int step = 0; step < 100; ++step) {
            run_status_step_at(now_us, STS_RECORDING, "RECORDING    ", counts);
            now_us += 10000;
        }
    }
    state.SetItemsProcessed(state.iterations());
    unlink((dir + "/status").c_str());
    rmdir(dir.c_str());
}
BENCHMARK(BM_status_file_per_frame);

} // namespace
