// The recorder's files in a benchmark: records with every field filled, and
// the data root bound over a fresh folder in a private mount namespace (with
// a tmpfs over /home), so that nothing reaches the host's data root. Needs
// root or user namespaces.
#pragma once

#include <benchmark/benchmark.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "ad_record.h"
#include "paths.h"

namespace bench_files
{

// Record i of a run from 2024-05-01 12:00:00, one a second.
inline ad_data_t record(int i)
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

inline std::string root_folder; // what the data root is bound over

// The data root bound over a fresh folder NAME.XXXXXX in dir, removed at
// exit, with the month directory 2024/05 in it (as it is but once a month);
// the first call decides. Empty text when ready, else why not.
inline std::string root_ready(const std::string &dir, const char *name)
{
    static std::string why = [&] {
        std::string tmpl = dir + "/" + name + ".XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr)
            return std::string("mkdtemp: ") + std::strerror(errno);
        root_folder = tmpl;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(root_folder, ec);
        });
        if (unshare(CLONE_NEWNS) != 0)
            return std::string("unshare: ") + std::strerror(errno);
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(name, "/home", "tmpfs", 0, "size=1m,mode=755") != 0 ||
            mkdir(TARVIK_DATA_ROOT, 0755) != 0 ||
            mount(root_folder.c_str(), TARVIK_DATA_ROOT, nullptr, MS_BIND, nullptr) != 0)
            return std::string("mount: ") + std::strerror(errno);
        std::filesystem::create_directories(std::string(TARVIK_DATA_ROOT) + "/2024/05");
        return std::string();
    }();
    return why;
}

// The files grow as on the board; every `every` calls those written so far
// are dropped, outside the timing, so that a long run does not fill the disk.
inline void trim(benchmark::State &state, std::int64_t &count, std::int64_t every)
{
    if (++count % every != 0)
        return;
    state.PauseTiming();
    std::error_code ec;
    for (const auto &e :
         std::filesystem::directory_iterator(std::string(TARVIK_DATA_ROOT) + "/2024/05", ec))
        std::filesystem::remove(e.path(), ec);
    state.ResumeTiming();
}

} // namespace bench_files
