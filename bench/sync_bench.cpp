// What it costs that every batch ends on the storage: one batch of 60 sec
// lines or 10 high records appended by the recorder's own file operations
// (open, write, flush, fdatasync, close), against the same bytes appended
// with the same calls but without the fdatasync. Reported per batch.
//
// The data root is bound to a folder on the disk under test: $TARVIK_BENCH_DIR,
// or /var/tmp (a tmpfs would make the sync free). Needs root or user
// namespaces, as rec_bench does.
#include <benchmark/benchmark.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "ad_file.h"
#include "ad_record.h"
#include "paths.h"

namespace
{

ad_data_t bench_record(int i)
{
    ad_data_t rec{};
    rec.year = 2024;
    rec.month = 5;
    rec.day = 1;
    rec.hour = 12;
    rec.minute = static_cast<std::uint8_t>((i / 60) % 60);
    rec.second = static_cast<std::uint8_t>(i % 60);
    rec.tm.tm_year = 124;
    rec.tm.tm_mon = 4;
    rec.tm.tm_mday = 1;
    rec.tm.tm_hour = 12;
    rec.msec = static_cast<std::uint32_t>(i % 1000);
    rec.flags = 0x07;
    rec.freq = AD_SAMPLE;
    for (int c = 0; c < AD_CHNUM; ++c) {
        rec.sec_data[c] = (i * 7919 + c * 104729) % 16777216 - 8388608;
        for (int j = 0; j < AD_SAMPLE; ++j)
            rec.high_data[c][j] = (i * 31 + c * 1000 + j * 977) % 16777216 - 8388608;
    }
    return rec;
}

std::string temp_root;

// The data root bound over a fresh folder on the disk under test; empty
// text when ready, else why not.
std::string data_root_ready()
{
    static std::string why = [] {
        const char *env = std::getenv("TARVIK_BENCH_DIR");
        std::string tmpl =
            std::string(env != nullptr && *env != '\0' ? env : "/var/tmp") + "/sync_bench.XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr)
            return std::string("mkdtemp: ") + std::strerror(errno);
        temp_root = tmpl;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(temp_root, ec);
        });
        if (unshare(CLONE_NEWNS) != 0)
            return std::string("unshare: ") + std::strerror(errno);
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("sync-bench", "/home", "tmpfs", 0, "size=1m,mode=755") != 0 ||
            mkdir(TARVIK_DATA_ROOT, 0755) != 0 ||
            mount(temp_root.c_str(), TARVIK_DATA_ROOT, nullptr, MS_BIND, nullptr) != 0)
            return std::string("mount: ") + std::strerror(errno);
        std::filesystem::create_directories(std::string(TARVIK_DATA_ROOT) + "/2024/05");
        return std::string();
    }();
    return why;
}

// The files grow as on the board, and are dropped now and then outside the
// timing so that a long run does not fill the disk.
void files_trim(benchmark::State &state, std::int64_t &count)
{
    if (++count % 512 != 0)
        return;
    state.PauseTiming();
    std::error_code ec;
    for (const auto &e :
         std::filesystem::directory_iterator(std::string(TARVIK_DATA_ROOT) + "/2024/05", ec))
        std::filesystem::remove(e.path(), ec);
    state.ResumeTiming();
}

// One batch's bytes: 60 sec lines, or 10 high records.
std::string batch_bytes(bool sec)
{
    std::string out;
    for (int i = 0; i < (sec ? 60 : 10); ++i) {
        const ad_data_t rec = bench_record(i);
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
    const ad_data_t rec = bench_record(0);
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
