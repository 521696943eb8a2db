#include "data_dump.h"

#include "data_file.h"
#include "high_read.h"
#include "sec_read.h"

#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>

namespace
{

constexpr size_t OUT_FLUSH = size_t{1} << 20; // bytes gathered before a write

// Standard output, gathered into large writes.
class out_t
{
  public:
    out_t() : buf_(new char[CAP]) {}
    ~out_t()
    {
        flush();
    }
    out_t(const out_t &) = delete;
    out_t &operator=(const out_t &) = delete;

    void put(const char *p, size_t n)
    {
        if (len_ + n > CAP)
            flush();
        if (n > CAP) {
            write(p, n);
            return;
        }
        std::memcpy(buf_.get() + len_, p, n);
        len_ += n;
    }
    void put(char c)
    {
        if (len_ == CAP)
            flush();
        buf_[len_++] = c;
    }
    void put(std::string_view s)
    {
        put(s.data(), s.size());
    }
    void num(long long v)
    {
        char t[24];
        const auto r = std::to_chars(t, t + sizeof t, v);
        put(t, static_cast<size_t>(r.ptr - t));
    }
    void hex2(unsigned v)
    {
        static constexpr char D[] = "0123456789ABCDEF";
        put(D[v >> 4 & 15u]);
        put(D[v & 15u]);
    }
    void pad2(unsigned v)
    {
        if (v < 10)
            put('0');
        num(v);
    }
    void date(int year, unsigned month, unsigned day, char sep)
    {
        char t[16];
        const int n = std::snprintf(t, sizeof t, "%04d", year);
        put(t, static_cast<size_t>(n));
        put('/');
        pad2(month);
        put('/');
        pad2(day);
        put(sep);
    }
    void clock(unsigned h, unsigned m, unsigned s)
    {
        pad2(h);
        put(':');
        pad2(m);
        put(':');
        pad2(s);
    }
    void row_end()
    {
        put('\n');
        if (len_ >= OUT_FLUSH)
            flush();
    }
    bool flush()
    {
        write(buf_.get(), len_);
        len_ = 0;
        if (std::fflush(stdout) != 0)
            failed_ = true;
        return !failed_;
    }
    bool failed() const
    {
        return failed_;
    }

  private:
    static constexpr size_t CAP = OUT_FLUSH + 16384; // room for one more long row

    void write(const char *p, size_t n)
    {
        if (n != 0 && !failed_ && std::fwrite(p, 1, n, stdout) != n)
            failed_ = true;
    }

    std::unique_ptr<char[]> buf_; // rows not yet written
    size_t len_ = 0;
    bool failed_ = false; // a write to standard output failed (closed pipe, full disk)
};

class file_dump_t final : public high_visitor_t, public sec_visitor_t
{
  public:
    file_dump_t(out_t &out, const std::string &path, bool csv) : out_(out), path_(path), csv_(csv)
    {
    }

    bool high_record(const high_rec_t &rec) override
    {
        const high_head_t &h = rec.head;
        const char sep = csv_ ? ',' : ' ';
        out_.date(static_cast<int>(h.year), h.month, h.day, sep);
        out_.clock(h.hour, h.minute, h.second);
        out_.put(sep);
        if (!csv_) {
            // msec right-aligned to 3 as in the sec line.
            if (h.msec < 100)
                out_.put(h.msec < 10 ? "  " : " ");
        }
        out_.num(h.msec);
        out_.put(sep);
        out_.hex2(h.flags);
        out_.put(sep);
        out_.num(h.freq);
        for (unsigned c = 0; c < HIGH_CHNUM; ++c) {
            if (!csv_)
                out_.put(" |");
            for (unsigned j = 0; j < h.freq; ++j) {
                out_.put(sep);
                out_.num(high_sample_get(rec, c, j));
            }
            if (csv_)
                for (unsigned j = h.freq; j < HIGH_FREQ_MAX; ++j)
                    out_.put(',');
        }
        out_.row_end();
        return !out_.failed();
    }

    void high_fault(const high_fault_t &fault) override
    {
        if (fault.kind == high_fault_kind_t::change)
            return;
        damaged_ = true;
        std::fprintf(stderr, "tarvik-data: %s: offset %" PRIu64 ": %s\n", path_.c_str(),
                     fault.offset, fault.text.c_str());
        if (!csv_) {
            char t[256];
            std::snprintf(t, sizeof t, "# offset %" PRIu64 ": %s", fault.offset,
                          fault.text.c_str());
            out_.put(t);
            out_.row_end();
        }
    }

    bool sec_line(uint64_t, uint64_t, const sec_line_t &s) override
    {
        const char sep = csv_ ? ',' : ' ';
        out_.date(s.year, s.month, s.day, sep);
        out_.clock(s.hour, s.minute, s.second);
        out_.put(sep);
        if (!csv_ && s.msec < 100)
            out_.put(s.msec < 10 ? "  " : " ");
        out_.num(s.msec);
        out_.put(sep);
        out_.hex2(s.flags);
        if (!csv_)
            out_.put(" |");
        for (int32_t v : s.values) {
            out_.put(sep);
            out_.num(v);
        }
        out_.row_end();
        return !out_.failed();
    }

    void sec_fault(uint64_t line_no, uint64_t, const char *why) override
    {
        damaged_ = true;
        std::fprintf(stderr, "tarvik-data: %s: line %" PRIu64 ": %s\n", path_.c_str(), line_no,
                     why);
        if (!csv_) {
            char t[160];
            std::snprintf(t, sizeof t, "# line %" PRIu64 ": %s", line_no, why);
            out_.put(t);
            out_.row_end();
        }
    }

    bool damaged_ = false;

  private:
    out_t &out_;
    const std::string &path_;
    bool csv_;
};

void header_put(out_t &out, data_kind_t kind, bool csv)
{
    if (kind == data_kind_t::high) {
        if (csv) {
            out.put("date,time,msec,flags,freq");
            for (unsigned c = 1; c <= HIGH_CHNUM; ++c)
                for (unsigned j = 0; j < HIGH_FREQ_MAX; ++j) {
                    out.put(",ch");
                    out.num(c);
                    out.put('_');
                    out.num(j);
                }
        } else {
            out.put("# date time msec flags freq | ch1 samples | ch2 | ch3 | ch4 | ch5 | ch6");
        }
    } else {
        out.put(csv ? "date,time,msec,flags,ch1,ch2,ch3,ch4,ch5,ch6"
                    : "# date time msec flags | ch1 ch2 ch3 ch4 ch5 ch6");
    }
    out.row_end();
}

} // namespace

int dump_run(const std::vector<std::string> &files, const dump_opts_t &opts)
{
    // A CSV has one header, so its files must be of one kind: look first.
    data_kind_t csv_kind = data_kind_t::unknown;
    if (opts.csv) {
        for (const std::string &path : files) {
            data_file_t f;
            std::string err;
            if (data_file_open(path, opts.force, &f, &err) != 0)
                continue; // reported below
            if (csv_kind != data_kind_t::unknown && csv_kind != f.kind) {
                std::fprintf(stderr,
                             "tarvik-data: dump: --csv takes files of one kind; %s is a %s file\n",
                             path.c_str(), data_kind_name(f.kind));
                return 2;
            }
            csv_kind = f.kind;
        }
    }
    out_t out;
    int status = 0;
    if (csv_kind != data_kind_t::unknown)
        header_put(out, csv_kind, true);
    for (const std::string &path : files) {
        if (out.failed())
            break;
        data_file_t f;
        std::string err;
        if (data_file_open(path, opts.force, &f, &err) != 0) {
            out.flush();
            std::fprintf(stderr, "tarvik-data: %s: %s\n", path.c_str(), err.c_str());
            status = 1;
            continue;
        }
        if (!opts.csv) {
            out.put("# ");
            out.put(path);
            out.put(f.kind == data_kind_t::high ? " (high file)" : " (sec file)");
            out.row_end();
            header_put(out, f.kind, false);
        }
        file_dump_t d(out, path, opts.csv);
        data_fd_source_t src(f.fd);
        const int rc = f.kind == data_kind_t::high ? high_walk(src, d) : sec_walk(src, d);
        if (rc != 0) {
            const int e = errno;
            out.flush();
            std::fprintf(stderr, "tarvik-data: %s: read error: %s\n", path.c_str(),
                         std::strerror(e));
            status = 1;
        }
        if (d.damaged_)
            status = 1;
    }
    if (!out.flush()) {
        std::fprintf(stderr, "tarvik-data: dump: cannot write the output\n");
        return 1;
    }
    return status;
}
