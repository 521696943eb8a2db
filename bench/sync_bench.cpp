// What it costs that every batch ends on the storage: one batch of 60 sec
// lines or 10 high records appended by the recorder's own file operations
// (open, write, flush, fdatasync, close), against the same bytes appended
// with the same calls but without the fdatasync. Reported per batch.
//
// The data root is bound to a folder on the disk under test: $TARVIK_BENCH_DIR,
// or /var/tmp (a tmpfs would make the sync free). Needs root or user
// namespaces, as rec_bench does.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ad_file.h"
#include "ad_record.h"
#include "bench_files.h"
#include "paths.h"

namespace
{

// The data root bound to a fresh folder on the disk under test.
std::string data_root_ready()
{
    const char *env = std::getenv("TARVIK_BENCH_DIR");
    return bench_files::root_ready(env != nullptr && *env != '\0' ? env : "/var/tmp", "sync_bench");
}

void files_trim(benchmark::State &state, std::int64_t &count)
{
    bench_files::trim(state, count, 512);
}

// One batch's bytes: 60 sec lines, or 10 high records.
std::string batch_bytes(bool sec)
{
    std::string out;
    for (int i = 0; i < (sec ? 60 : 10); ++i) {
        const ad_data_t rec = bench_files::record(i);
        if (sec) {
            char line[SEC_LINE_MAX];
            sec_make_rec_data(&rec, line);
            out += line;
        } else {
            unsigned char buf[HIGH_REC_MAX];
            high_make_rec_data(&rec, buf);
            out.append(reinterpret_cast<char *>(buf), HIGH_REC_MAX);
        }
    }
    return out;
}

// One batch the recorder's way: open, one write per record, close, which
// flushes the stream, syncs the file and closes it. Without the sync, the
// same stream is flushed and closed directly: what a batch cost before.
void batch(benchmark::State &state, bool sync)
{
    if (const std::string why = data_root_ready(); !why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    const bool sec = state.range(0) != 0;
    const std::string bytes = batch_bytes(sec);
    const std::size_t rec_len = sec ? bytes.size() / 60 : HIGH_REC_MAX;
    const ad_data_t rec = bench_files::record(0);
    std::int64_t count = 0;
    for (auto _ : state) {
        files_trim(state, count);
        FILE *fp = nullptr;
        if ((sec ? sec_file_open(&fp, &rec) : high_file_open(&fp, &rec)) != 0) {
            state.SkipWithError("open failed");
            return;
        }
        for (std::size_t off = 0; off < bytes.size(); off += rec_len) {
            const int len = static_cast<int>(rec_len);
            if (sec)
                sec_file_out(fp, bytes.data() + off, len);
            else
                high_file_out(fp, bytes.data() + off, len);
        }
        int failed = 0;
        if (sync) {
            failed = sec ? sec_file_close(fp) : high_file_close(fp);
        } else {
            failed = std::fflush(fp) != 0 ? 1 : 0;
            std::fclose(fp);
        }
        if (failed != 0) {
            state.SkipWithError("close failed");
            return;
        }
    }
    state.SetLabel(sec ? "sec, 60 lines" : "high, 10 records");
}

void BM_batch_synced(benchmark::State &state)
{
    batch(state, true);
}
BENCHMARK(BM_batch_synced)->Arg(1)->Arg(0)->UseRealTime();

void BM_batch_unsynced(benchmark::State &state)
{
    batch(state, false);
}
BENCHMARK(BM_batch_unsynced)->Arg(1)->Arg(0)->UseRealTime();

} // namespace
