#include "data_check.h"

#include "data_file.h"
#include "data_time.h"
#include "high_read.h"
#include "sec_read.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace
{

constexpr size_t LIST_CAP = 10; // findings of one sort listed per file without --all

// Findings of one sort in one file: the first few as text, and the count.
struct finding_list_t {
    const char *plural; // "gaps", ... for the "and N more" line
    std::vector<std::string> lines;
    uint64_t count = 0;
};

class file_check_t final : public high_visitor_t, public sec_visitor_t
{
  public:
    file_check_t(const data_file_t &f, const check_opts_t &opts) : f_(f), opts_(opts) {}

    bool high_record(const high_rec_t &rec) override;
    void high_fault(const high_fault_t &fault) override;
    bool sec_line(uint64_t line_no, uint64_t offset, const sec_line_t &line) override;
    void sec_fault(uint64_t line_no, uint64_t offset, const char *why) override;

    void problem(finding_list_t &list, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
    uint64_t problems() const
    {
        return damage_.count + gaps_.count + overlaps_.count + names_.count + other_.count;
    }
    void report(const std::string &path, FILE *out) const;

    finding_list_t damage_{"damaged stretches", {}, 0};
    finding_list_t gaps_{"gaps", {}, 0};
    finding_list_t overlaps_{"overlaps", {}, 0};
    finding_list_t names_{"records of another file", {}, 0};
    finding_list_t other_{"problems", {}, 0};
    std::vector<std::string> notes_; // remarks that are not problems
    uint64_t records_ = 0;

  private:
    void time_see(const data_time_t &t, uint32_t msec);
    void where_format(char *buf, size_t n) const;

    const data_file_t &f_;
    const check_opts_t &opts_;
    data_time_t first_{}, last_{};
    uint32_t first_msec_ = 0, last_msec_ = 0;
    int64_t last_epoch_ = 0;
    uint64_t invalid_time_ = 0;   // records whose board time is not valid
    std::vector<unsigned> freqs_; // distinct freqs in order of appearance
    unsigned last_freq_ = 0;      // freq of the last record
    uint64_t at_ = 0;             // offset (high) or line number (sec) of the record in hand
};

void file_check_t::problem(finding_list_t &list, const char *fmt, ...)
{
    ++list.count;
    if (!opts_.all && list.lines.size() >= LIST_CAP)
        return;
    char text[320];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    list.lines.emplace_back(text);
}

// Where a record is, for a finding: "record N at offset O" or "line N".
void file_check_t::where_format(char *buf, size_t n) const
{
    if (f_.kind == data_kind_t::high)
        std::snprintf(buf, n, "record %" PRIu64 " at offset %" PRIu64, records_ + 1, at_);
    else
        std::snprintf(buf, n, "line %" PRIu64, at_);
}

// Texts are made only for findings: this runs for every record.
void file_check_t::time_see(const data_time_t &t, uint32_t msec)
{
    const int64_t epoch = time_epoch_get(t);
    if (records_ == 0) {
        first_ = t;
        first_msec_ = msec;
    } else {
        const int64_t d = epoch - last_epoch_;
        // 23:59:60 and the 00:00:00 after it are one epoch second apart from
        // 23:59:59 and from each other by none.
        const bool leap = last_.second == 60 && d == 0;
        if (d > 1 || (d <= 0 && !leap)) {
            char where[64], now[32], before[32];
            where_format(where, sizeof where);
            time_format(t, now);
            time_format(last_, before);
            if (d > 1)
                problem(gaps_, "%s: gap of %" PRId64 " s after %s (next record %s)", where, d - 1,
                        before, now);
            else
                problem(overlaps_, "%s: %s %s follows %s", where,
                        d == 0 ? "repeated second" : "time going back,", now, before);
        }
    }
    const data_name_t &n = f_.name;
    if (n.dated && (t.year != n.year || t.month != n.month || t.day != n.day ||
                    (f_.kind == data_kind_t::high && n.hour >= 0 && t.hour != n.hour))) {
        char where[64], now[32], belongs[48];
        where_format(where, sizeof where);
        time_format(t, now);
        name_format(f_.kind, t.year, t.month, t.day, t.hour, belongs);
        problem(names_, "%s: record of %s belongs in %s", where, now, belongs);
    }
    last_ = t;
    last_msec_ = msec;
    last_epoch_ = epoch;
    ++records_;
}

bool file_check_t::high_record(const high_rec_t &rec)
{
    at_ = rec.offset;
    if (rec.head.freq != last_freq_) {
        last_freq_ = rec.head.freq;
        if (std::find(freqs_.begin(), freqs_.end(), rec.head.freq) == freqs_.end())
            freqs_.push_back(rec.head.freq);
    }
    if ((rec.head.flags & 7u) != 7u || rec.head.msec >= 1000)
        ++invalid_time_;
    time_see(high_time_get(rec.head), rec.head.msec);
    return true;
}

void file_check_t::high_fault(const high_fault_t &fault)
{
    if (fault.kind == high_fault_kind_t::change) {
        notes_.push_back("offset " + std::to_string(fault.offset) + ": " + fault.text);
        return;
    }
    problem(damage_, "offset %" PRIu64 ": %s", fault.offset, fault.text.c_str());
}

bool file_check_t::sec_line(uint64_t line_no, uint64_t, const sec_line_t &line)
{
    at_ = line_no;
    const data_time_t t = sec_time_get(line);
    if (const char *why = time_fault_get(t)) {
        problem(damage_, "line %" PRIu64 ": implausible time (%s)", line_no, why);
        return true;
    }
    if ((line.flags & 7u) != 7u || line.msec >= 1000)
        ++invalid_time_;
    time_see(t, line.msec);
    return true;
}

void file_check_t::sec_fault(uint64_t line_no, uint64_t offset, const char *why)
{
    problem(damage_, "line %" PRIu64 " (offset %" PRIu64 "): %s", line_no, offset, why);
}

void file_check_t::report(const std::string &path, FILE *out) const
{
    const uint64_t n = problems();
    if (opts_.quiet && n == 0)
        return;
    std::fprintf(out, "%s: %s file, %" PRIu64 " record%s", path.c_str(), data_kind_name(f_.kind),
                 records_, records_ == 1 ? "" : "s");
    if (records_ > 0) {
        char a[32], b[32];
        time_format(first_, a);
        time_format(last_, b);
        std::fprintf(out, ", %s,%3" PRIu32 " to %s,%3" PRIu32, a, first_msec_, b, last_msec_);
    }
    for (size_t i = 0; i < freqs_.size(); ++i)
        std::fprintf(out, "%s%u", i == 0 ? ", freq " : "/", freqs_[i]);
    if (n == 0)
        std::fprintf(out, ": ok\n");
    else
        std::fprintf(out, ": %" PRIu64 " problem%s\n", n, n == 1 ? "" : "s");
    for (const finding_list_t *l : {&other_, &damage_, &names_, &gaps_, &overlaps_}) {
        for (const std::string &s : l->lines)
            std::fprintf(out, "  %s\n", s.c_str());
        if (l->count > l->lines.size())
            std::fprintf(out, "  ... and %" PRIu64 " more %s\n", l->count - l->lines.size(),
                         l->plural);
    }
    for (const std::string &s : notes_)
        std::fprintf(out, "  note: %s\n", s.c_str());
    if (invalid_time_ > 0)
        std::fprintf(out, "  note: %" PRIu64 " record%s without a valid board time\n",
                     invalid_time_, invalid_time_ == 1 ? "" : "s");
}

// Progress of a check on a terminal: one line on stderr, redrawn in place.
struct progress_t {
    bool on = false;    // stderr is a terminal and the job is large
    uint64_t total = 0; // bytes of all files
    uint64_t done = 0;  // bytes of the files checked so far
    size_t files = 0;
    size_t files_done = 0;
    bool shown = false; // the line is on the screen now
    std::chrono::steady_clock::time_point last{};

    void draw(bool force)
    {
        if (!on)
            return;
        const auto now = std::chrono::steady_clock::now();
        if (!force && shown && now - last < std::chrono::milliseconds(100))
            return;
        last = now;
        constexpr int WIDTH = 40;
        const double frac =
            total == 0 ? 1.0 : static_cast<double>(done) / static_cast<double>(total);
        const int fill = static_cast<int>(frac * WIDTH);
        char bar[WIDTH + 1];
        for (int i = 0; i < WIDTH; ++i)
            bar[i] = i < fill ? '#' : '.';
        bar[WIDTH] = '\0';
        std::fprintf(stderr, "\r[%s] %3d%% %zu/%zu files", bar, static_cast<int>(frac * 100.0),
                     files_done, files);
        std::fflush(stderr);
        shown = true;
    }
    void clear()
    {
        if (on && shown) {
            std::fputs("\r\033[K", stderr);
            std::fflush(stderr);
            shown = false;
        }
    }
};

} // namespace

uint64_t check_file_run(const std::string &path, const check_opts_t &opts, FILE *out,
                        check_totals_t *totals)
{
    ++totals->files;
    data_file_t f;
    std::string err;
    if (data_file_open(path, opts.force, &f, &err) != 0) {
        std::fprintf(out, "%s: %s\n", path.c_str(), err.c_str());
        ++totals->files_bad;
        ++totals->problems;
        return 1;
    }
    file_check_t fc(f, opts);
    const data_name_t &n = f.name;
    if (n.dated && n.in_month_dir && (n.dir_year != n.year || n.dir_month != n.month))
        fc.problem(fc.other_, "file is in directory %04d/%02d, its name belongs in %04d/%02d",
                   n.dir_year, n.dir_month, n.year, n.month);
    if (!n.dated)
        fc.notes_.emplace_back("the name carries no date; records not checked against it");
    data_fd_source_t src(f.fd);
    const int rc = f.kind == data_kind_t::high ? high_walk(src, fc) : sec_walk(src, fc);
    if (rc != 0)
        fc.problem(fc.other_, "read error: %s", std::strerror(errno));
    if (fc.records_ == 0 && fc.problems() == 0)
        fc.problem(fc.other_, "no records");
    fc.report(path, out);
    const uint64_t p = fc.problems();
    totals->records += fc.records_;
    totals->problems += p;
    totals->files_bad += p != 0 ? 1 : 0;
    return p;
}

std::vector<std::string> check_paths_collect(const std::vector<std::string> &paths, FILE *err,
                                             uint64_t *problems)
{
    namespace fs = std::filesystem;
    std::vector<std::string> files;
    for (const std::string &p : paths) {
        std::error_code ec;
        if (!fs::is_directory(p, ec)) {
            files.push_back(p); // a file, or something that fails with its own message
            continue;
        }
        std::vector<std::string> found;
        fs::recursive_directory_iterator it(p, fs::directory_options::none, ec);
        const fs::recursive_directory_iterator end;
        while (!ec && it != end) {
            std::error_code fe;
            if (it->is_regular_file(fe)) {
                const std::string s = it->path().string();
                if (name_parse(s).dated)
                    found.push_back(s);
            }
            it.increment(ec);
        }
        if (ec) {
            std::fprintf(err, "%s: cannot walk the directory: %s\n", p.c_str(),
                         ec.message().c_str());
            ++*problems;
        }
        std::sort(found.begin(), found.end());
        files.insert(files.end(), found.begin(), found.end());
    }
    return files;
}

int check_run(const std::vector<std::string> &paths, const check_opts_t &opts)
{
    check_totals_t totals;
    uint64_t walk_problems = 0;
    const std::vector<std::string> files = check_paths_collect(paths, stdout, &walk_problems);
    progress_t bar;
    bar.files = files.size();
    if (::isatty(STDERR_FILENO) != 0) {
        for (const std::string &p : files) {
            struct stat st {
            };
            if (::stat(p.c_str(), &st) == 0)
                bar.total += static_cast<uint64_t>(st.st_size);
        }
        bar.on = files.size() >= 48 || bar.total >= (uint64_t{64} << 20);
    }
    const bool same_screen = bar.on && ::isatty(STDOUT_FILENO) != 0;
    for (const std::string &p : files) {
        // Reports go out whole; on a shared terminal the bar steps aside.
        std::string report;
        {
            char *buf = nullptr;
            size_t len = 0;
            FILE *mem = ::open_memstream(&buf, &len);
            if (mem == nullptr) {
                check_file_run(p, opts, stdout, &totals);
            } else {
                check_file_run(p, opts, mem, &totals);
                std::fclose(mem);
                report.assign(buf, len);
                std::free(buf);
            }
        }
        if (!report.empty()) {
            if (same_screen)
                bar.clear();
            std::fwrite(report.data(), 1, report.size(), stdout);
            std::fflush(stdout);
        }
        struct stat st {
        };
        if (bar.on && ::stat(p.c_str(), &st) == 0)
            bar.done += static_cast<uint64_t>(st.st_size);
        ++bar.files_done;
        bar.draw(false);
    }
    bar.draw(true);
    bar.clear();
    totals.problems += walk_problems;
    std::printf("checked %" PRIu64 " file%s, %" PRIu64 " records: ", totals.files,
                totals.files == 1 ? "" : "s", totals.records);
    if (totals.problems == 0)
        std::printf("no problems\n");
    else
        std::printf("%" PRIu64 " problem%s in %" PRIu64 " file%s\n", totals.problems,
                    totals.problems == 1 ? "" : "s", totals.files_bad,
                    totals.files_bad == 1 ? "" : "s");
    std::fflush(stdout);
    if (files.empty() && walk_problems == 0) {
        std::fprintf(stderr, "tarvik-data: check: no data files found\n");
        return 1;
    }
    return totals.problems == 0 ? 0 : 1;
}
