// Writes data trees for the command-line tests and the throughput
// measurement, byte by byte from the file layout:
//   tools_fixture_gen DIR YYYY MM DD FREQ [HOURS]
// makes DIR/YYYY/MM/YYYYMMDDHH.high for HOURS hours (default 24) from 00:00
// at FREQ samples a second, and DIR/YYYY/MM/YYYYMMDD.sec for the same span.

#include "fixture.h"

#include <charconv>
#include <cstdio>
#include <string_view>

namespace
{

int arg(const char *s)
{
    int v = -1;
    const std::string_view t = s;
    const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
    return r.ec == std::errc{} && r.ptr == t.data() + t.size() ? v : -1;
}

bool write_file(const std::string &path, const void *data, size_t n)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    const bool ok = std::fwrite(data, 1, n, f) == n;
    return std::fclose(f) == 0 && ok;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 6 || argc > 7) {
        std::fprintf(stderr, "usage: %s DIR YYYY MM DD FREQ [HOURS]\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    fx::stamp_t t{arg(argv[2]), arg(argv[3]), arg(argv[4]), 0, 0, 0};
    const int freq = arg(argv[5]);
    const int hours = argc == 7 ? arg(argv[6]) : 24;
    if (t.year < 0 || t.month < 1 || t.month > 12 || t.day < 1 || freq < 1 || freq > 50 ||
        hours < 1 || hours > 24) {
        std::fprintf(stderr, "%s: bad arguments\n", argv[0]);
        return 2;
    }
    std::string sec;
    const fx::stamp_t day = t;
    for (int h = 0; h < hours; ++h) {
        const fx::stamp_t hour = day.plus(h * 3600);
        const auto bytes = fx::high_run(hour, 3600, static_cast<unsigned>(freq));
        if (!write_file(dir + "/" + fx::high_name(hour), bytes.data(), bytes.size()))
            return 1;
        sec += fx::sec_run(hour, 3600);
    }
    return write_file(dir + "/" + fx::sec_name(day), sec.data(), sec.size()) ? 0 : 1;
}
