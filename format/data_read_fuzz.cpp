// Fuzz target of the readers: any bytes as a high file and as a sec file.
// The high walk must cover every byte exactly once with records and faults.
// The same bytes as a time given on the command line: a time that parses
// must read back the same from its ISO 8601 text.

#include "data_file.h"
#include "data_time.h"
#include "high_read.h"
#include "sec_read.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace
{

class high_cover_t final : public high_visitor_t
{
  public:
    bool high_record(const high_rec_t &rec) override
    {
        at(rec.offset, high_rec_len(rec.head.freq));
        if (high_head_fault_get(rec.head) != nullptr || rec.samples.size() != 18u * rec.head.freq)
            std::abort();
        for (unsigned c = 0; c < HIGH_CHNUM; ++c)
            for (unsigned j = 0; j < rec.head.freq; ++j) {
                const int32_t v = high_sample_get(rec, c, j);
                if (v < -8388608 || v > 8388607)
                    std::abort();
            }
        return true;
    }
    void high_fault(const high_fault_t &f) override
    {
        if (f.kind == high_fault_kind_t::change) {
            if (f.offset != covered_ || f.length != 0)
                std::abort();
            return;
        }
        if (f.length == 0 || f.text.empty())
            std::abort();
        at(f.offset, f.length);
    }
    uint64_t covered_ = 0; // bytes accounted for so far, from the start

  private:
    void at(uint64_t offset, uint64_t length)
    {
        if (offset != covered_)
            std::abort();
        covered_ += length;
    }
};

class sec_count_t final : public sec_visitor_t
{
  public:
    bool sec_line(uint64_t line_no, uint64_t, const sec_line_t &line) override
    {
        char buf[SEC_LINE_MAX];
        if (line_no != ++lines_ || sec_line_format(line, buf) == 0)
            std::abort();
        return true;
    }
    void sec_fault(uint64_t line_no, uint64_t, const char *why) override
    {
        if (why == nullptr || line_no != ++lines_)
            std::abort();
    }
    uint64_t lines_ = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Small read steps cut the input at every place the window can be cut.
    const size_t step = size == 0 ? 0 : (data[0] % 7 == 0 ? 0 : data[0] % 61 + 1);
    {
        data_mem_source_t src({data, size}, step);
        high_cover_t v;
        if (high_walk(src, v) != 0 || v.covered_ != size)
            std::abort();
    }
    {
        data_mem_source_t src({data, size}, step);
        sec_count_t v;
        if (sec_walk(src, v) != 0)
            std::abort();
    }
    (void)data_kind_sniff(data, size);
    int64_t ms = 0;
    if (time_text_parse(std::string_view(reinterpret_cast<const char *>(data), size), &ms) == 0) {
        char iso[40];
        int64_t again = 0;
        time_iso_format_ms(ms, iso);
        // Years 0..9999 print in four digits, the form the parser takes.
        if (ms >= -62167219200000 && ms < 253402300800000 &&
            (time_text_parse(iso, &again) != 0 || again != ms))
            std::abort();
    }
    return 0;
}
