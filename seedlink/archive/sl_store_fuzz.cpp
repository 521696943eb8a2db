// libFuzzer target: the server's own files (the archive index and the state
// file) damaged byte by byte and cut short, as an SD card may leave them,
// opened, read whole and extended; neither may crash, hang or take memory
// out of bounds.

#include "sl_index.h"
#include "sl_state.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace
{

void files_drop(const std::string &path)
{
    for (const char *end : {"", ".damaged", ".old", ".new"})
        (void)::unlink((path + end).c_str());
}

// Whole files as the server writes them, then damaged as the input says:
// three bytes a change (file and offset, new value); a last odd pair cuts
// the file there.
void files_make(const std::string &ipath, const std::string &spath, const uint8_t *data,
                size_t size)
{
    std::string err;
    {
        sl_index_t idx;
        sl_index_t::found_t found{};
        std::string why;
        if (idx.open(ipath, "K", 0xFFFFF0, &found, &why, &err) != 0)
            std::abort();
        for (int i = 0; i < 40; ++i)
            idx.append({1700000000000000 + int64_t{i} * 4000000, 200, uint8_t(i % 6), 50,
                        i % 7 != 0, true});
        if (idx.sync(&err) != 0)
            std::abort();
    }
    {
        sl_state_t st;
        if (st.open(spath, 64, "K", &err) != 0)
            std::abort();
        for (uint64_t q = 1; q <= 20; ++q)
            if (st.put({q, int64_t(q) * 1000000, 100, uint8_t(q % 6), 50, true, true}, &err) != 0)
                std::abort();
    }
    size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        const bool index = (data[i] & 0x80) != 0;
        const long at = long((data[i] & 0x7f) << 8 | data[i + 1]);
        const std::string &path = index ? ipath : spath;
        FILE *f = std::fopen(path.c_str(), "r+b");
        if (f == nullptr)
            std::abort();
        if (std::fseek(f, at, SEEK_SET) == 0)
            std::fputc(data[i + 2], f);
        std::fclose(f);
    }
    if (size - i == 2)
        (void)::truncate(((data[i] & 0x80) != 0 ? ipath : spath).c_str(),
                         long((data[i] & 0x7f) << 8 | data[i + 1]));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const std::string dir = "/tmp/sl_store_fuzz." + std::to_string(::getpid());
    const std::string ipath = dir + ".index", spath = dir + ".state";
    files_drop(ipath);
    files_drop(spath);
    files_make(ipath, spath, data, size);
    std::string err, why;
    {
        sl_index_t idx;
        sl_index_t::found_t found{};
        if (idx.open(ipath, "K", 1, &found, &why, &err) != 0)
            std::abort();
        if (found != sl_index_t::found_t::intact && idx.size() != 0)
            std::abort(); // a new index starts empty
        uint64_t n = 0;
        for (uint64_t s = idx.first_seq(); s < idx.next_seq(); s += 4096)
            n += idx.read(s, 4096).size();
        if (n != idx.size())
            std::abort(); // every entry it holds can be read
        (void)idx.find_wire(0x000001);
        (void)idx.find_time(0, idx.first_seq());
        idx.append({1700000000000000, 50, 1, 50, true, true});
        if (idx.sync(&err) != 0 || idx.trim(1700000000000001, &err) < 0)
            std::abort();
    }
    {
        sl_state_t st;
        if (st.open(spath, 64, "K", &err) != 0)
            std::abort();
        if (st.entries().size() > 64)
            std::abort(); // never more than one lap of its capacity
    }
    files_drop(ipath);
    files_drop(spath);
    return 0;
}
