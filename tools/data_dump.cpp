/*
 * Prints the records of high and sec data files on standard output as text rows, one CSV row per
 * record or one CSV row per sample. dump_main turns the command line into a dump_opts_t; dump_run
 * opens the files in turn and hands the reader a fresh file_dump_t for each, which is called back
 * with records and faults. The *_put functions write at a pointer and return the new end, straight
 * into the buffer of one out_t shared by the files. Headers and notes go through out_t::line,
 * which flushes first, so they keep their place among the rows. A failed write ends the run.
 */
#include "data_dump.h"

#include "data_cli.h"
#include "data_file.h"
#include "data_seed.h"
#include "data_time.h"
#include "high_read.h"
#include "sec_read.h"

#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <unistd.h>

namespace
{

constexpr size_t OUT_FLUSH = size_t{1} << 20; // bytes gathered before a write
constexpr size_t ROW_MAX = 4096; // room asked for one row: 300 samples of at most 9 characters

constexpr const char *HELP =
    R"(Usage: tarvik-data dump [--csv [--long]] [--type sec|high] [--from TIME]
                        [--to TIME] FILE|DIR...

Prints the records of data files ("-": standard input), one row per record;
a directory's data files are dumped in time order.

Text (the default): date, time, milliseconds, status flags in hexadecimal,
then for high files freq and the samples channel by channel (channels
separated by "|"), for sec files the six one-second values. Damaged
stretches show as "#" lines and are reported on standard error.

  --csv        comma-separated values with one header line, for files of one
               kind. The time is ISO 8601 UTC with milliseconds
               (2024-05-01T12:00:05.005Z; an msec of 1000 or more, which is
               not a valid time, gives .000), msec is the record's own field,
               flags a decimal number (7: the board's time is valid when its
               low three bits are set). High files:
                 time,msec,flags,freq,ch1_0,...,ch1_49,ch2_0,...,ch6_49
               (cells past a record's freq stay empty); sec files:
                 time,msec,flags,ch1,ch2,ch3,ch4,ch5,ch6
  --long       with --csv: one row per sample, time,channel,value, the shape
               pandas and R load as it is. Sample j of a high record is at its
               true time, j x 20 ms x (50 / freq) after the record's time;
               channel is 1 to 6.
  --type KIND  read every file as sec or high, whatever its name; of a
               directory only the files of that kind
  --from TIME  only the records whose time is at or after TIME (with --long:
               the samples)
  --to TIME    only the records (samples) before TIME. TIME: ISO 8601
               (2024-05-01T12:00:00Z, 2024-05-01T12, 2024-122T12:00,
               20240501T120000Z), 2024,122,12,00,00, 2024,05,01,12,00,00
               or @EPOCH seconds (man tarvik-data, TIMES). Only the files
               whose names can hold the window are read
  -h, --help     this text
  -V, --version  the version of tarvik-data

A freq that does not divide 50 (20, for example) leaves a hole at the end of
every second; dump says so once per file on standard error.

Exit status: 0 success, 1 a damaged or unreadable file or a failed write,
2 usage error.

Examples:
  tarvik-data dump /home/data/2024/05/2024050112.high | less -S
  tarvik-data dump --csv /home/data/2024/05/20240501.sec > 0501.csv
  tarvik-data dump --csv --long - < 2024050112.high > samples.csv
)";

// Standard output, gathered into large writes. Rows are written in place:
// room() gives a pointer with ROW_MAX bytes behind it, commit() takes what
// was written.
class out_t
{
  public:
    out_t() : buf_(new char[CAP]) {}
    ~out_t()
    {
        // The result is lost here, so dump_run flushes by itself before it returns its status.
        flush();
    }
    out_t(const out_t &) = delete;
    out_t &operator=(const out_t &) = delete;

    // commit() flushes from OUT_FLUSH on, so len_ is below 1048576 here and 4096 more bytes fit in
    // CAP; the test is a backstop. The callers check no bounds themselves and rely on this room.
    char *room()
    {
        if (len_ + ROW_MAX > CAP)
            flush();
        return buf_.get() + len_;
    }
    // end must come from the latest room() with no flush() or line() in between. The length is
    // taken from the start of the buffer, so after a flush the rows already written would be
    // counted, and written, a second time.
    void commit(const char *end)
    {
        len_ = static_cast<size_t>(end - buf_.get());
        if (len_ >= OUT_FLUSH)
            flush();
    }
    // A line of text of any length, with its LF.
    void line(std::string_view s)
    {
        // Rows still in the buffer are older than this line and must leave before it. The text
        // then bypasses the buffer, which is why ROW_MAX does not bind it.
        flush();
        write(s.data(), s.size());
        write("\n", 1);
    }
    // The length goes back to 0 even when the write failed: the rows are dropped, the buffer
    // cannot overflow, and the result stays false from then on.
    bool flush()
    {
        write(buf_.get(), len_);
        len_ = 0;
        return !failed_;
    }
    bool failed() const
    {
        return failed_;
    }

  private:
    static constexpr size_t CAP = OUT_FLUSH + 2 * ROW_MAX;

    // Goes on after a short write with the rest and repeats a write that a signal interrupted. A
    // result of 0 counts as a failure, or the loop would spin.
    void write(const char *p, size_t n)
    {
        while (n != 0 && !failed_) {
            const ssize_t w = ::write(STDOUT_FILENO, p, n);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                failed_ = true;
                break;
            }
            p += w;
            n -= static_cast<size_t>(w);
        }
    }

    std::unique_ptr<char[]> buf_; // rows not yet written
    size_t len_ = 0;
    bool failed_ = false; // a write to standard output failed (closed pipe, full disk)
};

// A long long takes at most 20 characters with its sign, so 24 are enough and the error code of
// to_chars needs no look. No terminator is written.
char *num_put(char *p, long long v)
{
    return std::to_chars(p, p + 24, v).ptr;
}

// The four decimal digits of 0 to 9999 as characters, the first in the
// lowest byte (a little-endian load puts them in order).
struct digits4_t {
    std::array<uint32_t, 10000> v;
};
// Filled at compile time. Entry 1234 is 0x34333231: '1' in the lowest byte and '4' in the highest,
// so storing it on a little-endian machine gives "1234".
constexpr digits4_t DIGITS4 = [] {
    digits4_t t{};
    for (uint32_t i = 0; i < 10000; ++i)
        t.v[i] = (uint32_t{'0'} + i / 1000) | (uint32_t{'0'} + i / 100 % 10) << 8 |
                 (uint32_t{'0'} + i / 10 % 10) << 16 | (uint32_t{'0'} + i % 10) << 24;
    return t;
}();

// A sample (24 bits: at most 7 digits and a sign) in decimal. This is the
// hot loop of a CSV dump, twice as fast as std::to_chars: no branch on the
// sign (signs of seismic samples are random), the eight digits gathered in
// a register from two table loads, the leading zeros counted in one step.
// It always stores 9 bytes at p, of which the returned end says how many
// count; rows are written into a buffer with room to spare.
char *sample_put(char *p, int32_t v)
{
    // The byte tricks below depend on the lowest byte being stored first, so other machines take
    // the library's way.
    if constexpr (std::endian::native != std::endian::little)
        return std::to_chars(p, p + 12, v).ptr;
    const uint32_t neg = static_cast<uint32_t>(v >> 31); // all ones when negative
    // Flipping the bits and subtracting all ones negates a negative value: -5 becomes 4, then 5.
    // With neg 0 the value stays as it is. The '-' is stored in both cases, and for a value that
    // is not negative p does not move, so the digits overwrite it.
    const uint32_t u = (static_cast<uint32_t>(v) ^ neg) - neg;
    *p = '-';
    p += neg & 1u;
    // The upper four digits go into the low half, since the low half is stored first. For 1234 the
    // bytes read "00001234".
    uint64_t w = DIGITS4.v[u / 10000 % 10000] | uint64_t{DIGITS4.v[u % 10000]} << 32;
    // Leading '0' bytes become zero bytes; the top bit keeps the last digit.
    const uint64_t x = (w ^ 0x3030303030303030u) | uint64_t{1} << 63;
    // Counts whole zero bytes from the first digit on. For 1234 the lowest set bit is bit 32, so
    // lead is 4; for 0 only bit 63 is set, 63 / 8 gives 7, and a single '0' is left.
    const unsigned lead = static_cast<unsigned>(std::countr_zero(x)) / 8;
    w >>= 8 * lead;
    // Eight bytes are stored whatever the length: "1234" is followed by four zero bytes, which the
    // next write at the returned end covers.
    std::memcpy(p, &w, 8);
    return p + 8 - lead;
}

char *str_put(char *p, std::string_view s)
{
    std::memcpy(p, s.data(), s.size());
    return p + s.size();
}

// Keeps the column two wide whatever v is: 5 gives "05", and 123, as a damaged time field may
// hold, gives "23".
char *two_put(char *p, unsigned v)
{
    p[0] = static_cast<char>('0' + v / 10 % 10);
    p[1] = static_cast<char>('0' + v % 10);
    return p + 2;
}

// The text rows' "YYYY/MM/DD HH:MM:SS" and msec right-aligned to 3, as in
// the sec line.
char *text_time_put(char *p, const data_time_t &t, uint32_t msec)
{
    // The year goes through snprintf because it is not bound to four digits; the buffer has room
    // for an int of any size, sign included.
    char year[16];
    const int n = std::snprintf(year, sizeof year, "%04d", t.year);
    p = str_put(p, std::string_view(year, static_cast<size_t>(n)));
    *p++ = '/';
    p = two_put(p, static_cast<unsigned>(t.month));
    *p++ = '/';
    p = two_put(p, static_cast<unsigned>(t.day));
    *p++ = ' ';
    p = two_put(p, static_cast<unsigned>(t.hour));
    *p++ = ':';
    p = two_put(p, static_cast<unsigned>(t.minute));
    *p++ = ':';
    p = two_put(p, static_cast<unsigned>(t.second));
    *p++ = ' ';
    // An msec of 5 gets two blanks and 42 gets one, after the separating space. An msec of 1000 or
    // more is printed in full and widens the column.
    if (msec < 100)
        p = str_put(p, msec < 10 ? "  " : " ");
    return num_put(p, msec);
}

// Takes the low eight bits of v: flags of 7 print as "07".
char *hex2_put(char *p, unsigned v)
{
    static constexpr char D[] = "0123456789ABCDEF";
    p[0] = D[v >> 4 & 15u];
    p[1] = D[v & 15u];
    return p + 2;
}

// The times of the samples of one record for --long: the record's second
// and the next one, so a sample's time needs no calendar work.
class sample_clock_t
{
  public:
    sample_clock_t(const data_time_t &t, uint32_t msec)
    {
        // Adding a second by way of the epoch carries over minutes, days and years, but it needs a
        // real calendar time to start from, hence the check first.
        const bool plausible = time_fault_get(t) == nullptr;
        base_ms_ = msec < 1000 ? msec : 0;
        len_[0] = time_iso_format(t, 0, text_[0]);
        // A damaged sec line's time is shown as it is, never carried over.
        len_[1] = plausible ? time_iso_format(time_from_epoch(time_epoch_get(t) + 1), 0, text_[1])
                            : len_[0];
        if (!plausible)
            std::memcpy(text_[1], text_[0], sizeof text_[0]);
    }
    // "YYYY-MM-DDTHH:MM:SS.mmmZ" of the instant ms after the record's second.
    char *put(char *p, int64_t offset_ms) const
    {
        // The sum must stay below 2000, as there are texts for two seconds only. The last of 50
        // samples is 980 ms in, so with a start of at most 999 the sum reaches 1979. A start of 30
        // ms and an offset of 980 give 1010: the next second's text with ".010".
        int64_t ms = base_ms_ + offset_ms;
        const int i = ms >= 1000 ? 1 : 0;
        ms -= 1000 * i;
        // The formatted text ends in ".000Z", five characters that are replaced by the sample's
        // own milliseconds.
        const size_t head = len_[i] - 5; // up to the '.'
        p = str_put(p, std::string_view(text_[i], head));
        *p++ = '.';
        *p++ = static_cast<char>('0' + ms / 100);
        p = two_put(p, static_cast<unsigned>(ms % 100));
        *p++ = 'Z';
        return p;
    }

  private:
    int64_t base_ms_ = 0;
    char text_[2][32]{};
    size_t len_[2]{};
};

// text is the default, wide is --csv alone, long_rows is --csv with --long.
enum class shape_t { text, wide, long_rows };

// Made anew for each file, so that the damage mark and the freqs already told start afresh. The
// record methods return true for a record the window leaves out and false once standard output has
// failed.
class file_dump_t final : public high_visitor_t, public sec_visitor_t
{
  public:
    file_dump_t(out_t &out, const std::string &path, shape_t shape, const select_window_t &w)
        : out_(out), path_(path), shape_(shape), window_(w)
    {
    }

    bool high_record(const high_rec_t &rec) override
    {
        const high_head_t &h = rec.head;
        if (window_.any()) {
            const int64_t t = record_ms(high_time_get(h), h.msec);
            // Time of the last sample. A record that begins before the window can still have
            // samples in it, so long rows test the whole span, at freq 50 from t to t + 980 ms,
            // and leave the choice of samples to high_long. The other shapes print a record whole
            // or not at all, by its start.
            const int64_t last = t + seed_step_us(h.freq) / 1000 * (int64_t{h.freq} - 1);
            if (shape_ == shape_t::long_rows ? !window_.meets(t, last + 1) : !window_.holds(t))
                return true;
        }
        // This has to come before room(), because uneven_tell may write a line and thereby flush
        // the buffer. A freq is at most 50, so it fits the 64 bits of the mask.
        if (!seed_freq_even(h.freq) && (uneven_told_ >> h.freq & 1u) == 0)
            uneven_tell(h.freq);
        if (shape_ == shape_t::long_rows) {
            high_long(rec);
            return !out_.failed();
        }
        char *p = out_.room();
        const data_time_t t = high_time_get(h);
        if (shape_ == shape_t::text) {
            p = text_time_put(p, t, h.msec);
            *p++ = ' ';
            p = hex2_put(p, h.flags);
            *p++ = ' ';
        } else {
            p += time_iso_format(t, h.msec, p);
            *p++ = ',';
            p = num_put(p, h.msec);
            *p++ = ',';
            p = num_put(p, h.flags);
            *p++ = ',';
        }
        p = num_put(p, h.freq);
        const bool text = shape_ == shape_t::text;
        const char sep = text ? ' ' : ',';
        // The file holds the samples in the row's order, channel by channel.
        // Locals, so that the writes through p need not reload them.
        const unsigned freq = h.freq;
        const uint8_t *q = rec.samples.data();
        for (unsigned c = 0; c < HIGH_CHNUM; ++c) {
            if (text)
                p = str_put(p, " |");
            for (unsigned j = 0; j < freq; ++j, q += 3) {
                // Three bytes, lowest first. Flipping bit 23 and subtracting 0x800000 extends the
                // sign: 0xFFFFFF becomes 0x7FFFFF and then -1.
                const uint32_t u = uint32_t{q[0]} | uint32_t{q[1]} << 8 | uint32_t{q[2]} << 16;
                *p++ = sep;
                p = sample_put(p, static_cast<int32_t>(u ^ 0x800000u) - 0x800000);
            }
            // One comma for each sample the record lacks keeps the next channel in its columns: at
            // freq 20 a channel gets 30 empty cells, at freq 50 none.
            if (!text) {
                std::memset(p, ',', HIGH_FREQ_MAX - freq);
                p += HIGH_FREQ_MAX - freq;
            }
        }
        *p++ = '\n';
        out_.commit(p);
        return !out_.failed();
    }

    // A fault of kind change is no damage and goes unmentioned. Others are noted in the output in
    // text form only, since a CSV must hold nothing but rows.
    void high_fault(const high_fault_t &fault) override
    {
        if (fault.kind == high_fault_kind_t::change)
            return;
        damaged_ = true;
        std::fprintf(stderr, "tarvik-data: %s: offset %" PRIu64 ": %s\n", path_.c_str(),
                     fault.offset, fault.text.c_str());
        if (shape_ == shape_t::text)
            out_.line("# offset " + std::to_string(fault.offset) + ": " + fault.text);
    }

    bool sec_line(uint64_t, uint64_t, const sec_line_t &s) override
    {
        const data_time_t t = sec_time_get(s);
        if (window_.any() && !window_.holds(record_ms(t, s.msec)))
            return true;
        char *p = out_.room();
        // The six values share the line's own time, so the offset is 0. They go through num_put,
        // because sample_put handles no more than eight digits and these are full 32-bit values.
        if (shape_ == shape_t::long_rows) {
            const sample_clock_t clock(t, s.msec);
            for (unsigned c = 0; c < SEC_CHNUM; ++c) {
                p = clock.put(p, 0);
                *p++ = ',';
                *p++ = static_cast<char>('1' + c);
                *p++ = ',';
                p = num_put(p, s.values[c]);
                *p++ = '\n';
            }
            out_.commit(p);
            return !out_.failed();
        }
        if (shape_ == shape_t::text) {
            p = text_time_put(p, t, s.msec);
            *p++ = ' ';
            p = hex2_put(p, s.flags);
            p = str_put(p, " |");
        } else {
            p += time_iso_format(t, s.msec, p);
            *p++ = ',';
            p = num_put(p, s.msec);
            *p++ = ',';
            p = num_put(p, s.flags);
        }
        const char sep = shape_ == shape_t::text ? ' ' : ',';
        for (int32_t v : s.values) {
            *p++ = sep;
            p = num_put(p, v);
        }
        *p++ = '\n';
        out_.commit(p);
        return !out_.failed();
    }

    // As high_fault does, but placed by line number.
    void sec_fault(uint64_t line_no, uint64_t, const char *why) override
    {
        damaged_ = true;
        std::fprintf(stderr, "tarvik-data: %s: line %" PRIu64 ": %s\n", path_.c_str(), line_no,
                     why);
        if (shape_ == shape_t::text)
            out_.line("# line " + std::to_string(line_no) + ": " + why);
    }

    // Read by dump_run after the walk, for the exit status.
    bool damaged_ = false;

  private:
    // One row per sample: time,channel,value; a record of 50 samples makes
    // 300 rows, written in steps of one channel.
    void high_long(const high_rec_t &rec)
    {
        const high_head_t &h = rec.head;
        const sample_clock_t clock(high_time_get(h), h.msec);
        // Whole milliseconds: 20 at freq 50, 40 at freq 20.
        const int64_t step_ms = seed_step_us(h.freq) / 1000;
        const int64_t t0 = record_ms(high_time_get(h), h.msec);
        for (unsigned c = 0; c < HIGH_CHNUM; ++c) {
            // A row takes up to 36 characters: 24 of time, three for channel and commas, 8 of
            // sample and the LF. One channel needs 1800 bytes and fits ROW_MAX; the 10800 of a
            // whole record would not.
            char *p = out_.room();
            for (unsigned j = 0; j < h.freq; ++j) {
                // high_record only found that the record's span meets the window, so samples at
                // its edges are still sorted out one by one.
                if (window_.any() && !window_.holds(t0 + step_ms * j))
                    continue;
                p = clock.put(p, step_ms * j);
                *p++ = ',';
                *p++ = static_cast<char>('1' + c);
                *p++ = ',';
                p = sample_put(p, high_sample_get(rec, c, j));
                *p++ = '\n';
            }
            out_.commit(p);
        }
    }

    // Once per file and freq.
    void uneven_tell(unsigned freq)
    {
        uneven_told_ |= uint64_t{1} << freq;
        const std::string why = seed_uneven_text(freq);
        std::fprintf(stderr, "tarvik-data: %s: %s\n", path_.c_str(), why.c_str());
        if (shape_ == shape_t::text)
            out_.line("# note: " + why);
    }

    // A record's time in epoch milliseconds; an msec that is no valid time
    // counts as 0, as the rows show it.
    static int64_t record_ms(const data_time_t &t, uint32_t msec)
    {
        return time_epoch_get(t) * 1000 + (msec < 1000 ? msec : 0);
    }

    // These refer to objects of dump_run and its caller, which must outlive the visitor.
    out_t &out_;
    const std::string &path_;
    shape_t shape_;
    const select_window_t &window_;
    uint64_t uneven_told_ = 0; // bit f: this file was said to have the uneven freq f
};

void header_put(out_t &out, data_kind_t kind, shape_t shape)
{
    if (shape == shape_t::long_rows) {
        out.line("time,channel,value");
        return;
    }
    if (kind == data_kind_t::high) {
        if (shape == shape_t::text) {
            out.line("# date time msec flags freq | ch1 samples | ch2 | ch3 | ch4 | ch5 | ch6");
            return;
        }
        // Gives 4 + 6 x 50 = 304 columns, the number high_record fills with its padding. The two
        // must change together.
        std::string h = "time,msec,flags,freq";
        for (unsigned c = 1; c <= HIGH_CHNUM; ++c)
            for (unsigned j = 0; j < HIGH_FREQ_MAX; ++j)
                h += ",ch" + std::to_string(c) + "_" + std::to_string(j);
        out.line(h);
        return;
    }
    out.line(shape == shape_t::text ? "# date time msec flags | ch1 ch2 ch3 ch4 ch5 ch6"
                                    : "time,msec,flags,ch1,ch2,ch3,ch4,ch5,ch6");
}

} // namespace

int dump_run(const std::vector<std::string> &paths, const dump_opts_t &opts)
{
    uint64_t walk_problems = 0;
    const std::vector<std::string> files =
        select_paths_collect(paths, opts.force, opts.window, stderr, &walk_problems);
    const shape_t shape = !opts.csv        ? shape_t::text
                          : opts.long_rows ? shape_t::long_rows
                                           : shape_t::wide;
    // With walk problems and no files the function goes on instead: the loop has nothing to do and
    // the status is already 1.
    if (files.empty() && walk_problems == 0) {
        std::fprintf(stderr, "tarvik-data dump: no data files found%s\n",
                     opts.window.any() ? " whose names can hold the window" : "");
        return 1;
    }
    out_t out;
    int status = walk_problems > 0 ? 1 : 0;
    // A CSV has one header, so its files must be of one kind: the first
    // file's kind decides, and a file of the other kind is refused before
    // anything of it is written.
    data_kind_t csv_kind = data_kind_t::unknown;
    for (const std::string &path : files) {
        if (out.failed())
            break;
        data_file_t f;
        std::string err;
        if (data_file_open(path, opts.force, &f, &err) != 0) {
            // Flushing before a message on standard error keeps the two streams in order where
            // both go to one terminal.
            out.flush();
            std::fprintf(stderr, "tarvik-data: %s: %s\n", path.c_str(), err.c_str());
            status = 1;
            continue;
        }
        // The first file that opens decides; one that failed to open has no say, and if none opens
        // no header is written.
        if (opts.csv && csv_kind == data_kind_t::unknown) {
            csv_kind = f.kind;
            header_put(out, f.kind, shape);
        } else if (opts.csv && f.kind != csv_kind) {
            out.flush();
            std::fprintf(stderr,
                         "tarvik-data dump: --csv takes files of one kind; %s is a %s file, the "
                         "files before it %s files\n",
                         path.c_str(), data_kind_name(f.kind), data_kind_name(csv_kind));
            // The rows of the earlier files have been written by now and stay.
            return 2;
        }
        if (!opts.csv) {
            out.line("# " + path + (f.kind == data_kind_t::high ? " (high file)" : " (sec file)"));
            header_put(out, f.kind, shape);
        }
        file_dump_t d(out, path, shape, opts.window);
        data_file_source_t src(f);
        const int rc = f.kind == data_kind_t::high ? high_walk(src, d) : sec_walk(src, d);
        if (rc != 0) {
            // The flush below may write and change errno, so the read error is kept first.
            const int e = errno;
            out.flush();
            std::fprintf(stderr, "tarvik-data: %s: read error: %s\n", path.c_str(),
                         std::strerror(e));
            status = 1;
        }
        if (d.damaged_)
            status = 1;
    }
    // Also catches a failure from earlier in the run, since out_t remembers it. It outranks the
    // status gathered so far.
    if (!out.flush()) {
        std::fprintf(stderr, "tarvik-data dump: cannot write the output: %s\n",
                     std::strerror(errno));
        return 1;
    }
    return status;
}

int dump_main(int argc, char **argv)
{
    // The letters are merely codes for the switch below: the short option string is empty, so -c,
    // -l and -t are not options.
    static constexpr option LONGOPTS[] = {{"csv", no_argument, nullptr, 'c'},
                                          {"long", no_argument, nullptr, 'l'},
                                          {"type", required_argument, nullptr, 't'},
                                          {"from", required_argument, nullptr, CLI_OPT_FROM},
                                          {"to", required_argument, nullptr, CLI_OPT_TO},
                                          {nullptr, 0, nullptr, 0}};
    const cli_command_t cmd{"dump", HELP, "", LONGOPTS};
    dump_opts_t o;
    std::vector<std::string> files;
    const int rc = cli_parse(
        argc, argv, cmd,
        [&](int opt, const char *arg) {
            switch (opt) {
            case 'c':
                o.csv = true;
                break;
            case 'l':
                o.long_rows = true;
                break;
            case 't':
                if (!cli_type_parse(arg, &o.force))
                    return cli_usage_error("dump", "--type takes sec or high, not '%s'", arg);
                break;
            case CLI_OPT_FROM:
            case CLI_OPT_TO:
                return cli_window_take("dump", opt, arg, &o.window);
            }
            return 0;
        },
        &files);
    // -1 means that help or the version was printed, which is a success.
    if (rc != 0)
        return rc < 0 ? 0 : rc;
    // Checked after parsing, so that --long may stand before --csv.
    if (o.long_rows && !o.csv)
        return cli_usage_error("dump", "--long is a shape of --csv; give both");
    if (files.empty())
        return cli_usage_error("dump", "no files given");
    if (const int bad = cli_operands_check("dump", files); bad != 0)
        return bad;
    if (const int bad = cli_window_check("dump", o.window); bad != 0)
        return bad;
    return dump_run(files, o);
}
