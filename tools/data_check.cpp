#include "data_check.h"

#include "data_cli.h"
#include "data_file.h"
#include "data_seed.h"
#include "data_select.h"
#include "data_time.h"
#include "high_read.h"
#include "sec_read.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cinttypes>
#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace
{

constexpr size_t LIST_CAP = 10; // findings of one sort listed per file without --all
constexpr size_t CHECK_THREADS = 4; // files checked at once

constexpr const char *HELP =
    R"(Usage: tarvik-data check [--all] [--quiet] [--type sec|high] [--from TIME]
                         [--to TIME] PATH...

Checks data files, and data trees where a PATH is a directory (every file
named like a data file below it). "-" is standard input.

For each file: the records, the first and last time, freq, and its problems:
  - damaged, torn or implausible records with their byte offset (a head is
    implausible when freq is outside 1..50, month outside 1..12, day 0 or
    above 31, hour above 23, minute above 59 or second above 60; a freq
    that differs from both neighbours' is damage too); the walk
    resynchronises on the next plausible record
  - sec lines not in the recorder's layout, with their line number
  - gaps and overlaps in the records' seconds
  - records whose date (and hour) do not belong in the file's name, a file
    outside its month directory, an empty file
and as notes, not problems: a lasting change of freq; a freq that does not
divide 50 (its samples are not evenly spaced: mseed and plot refuse it
without --uneven); records whose board time is not valid (the status
flags' low three bits not all set, or msec 1000 or more: miniSEED marks them
questionable, quality Q; the others get the clock-locked flag).

Then files of the same kind are compared in time order, the last record of
one with the first of the next: gaps and overlaps between files are
problems too, given with their length. A summary per kind ends the report:
first and last time, seconds covered and seconds missing between them, and
the time quality.

  --all        list every finding (default: the first 10 of each sort)
  -q, --quiet  report only files with problems, and the summary
  --type KIND  read every file as sec or high, whatever its name
  --from TIME  check only the files whose names can hold records at or
  --to TIME      after --from and before --to (the files whole; TIME as
                 for mseed: man tarvik-data, TIMES)
  -h, --help     this text
  -V, --version  the version of tarvik-data

A progress bar is drawn on standard error when it is a terminal and the job
is large.

Exit status: 0 nothing wrong, 1 a problem found or a file unreadable,
2 usage error.

Examples:
  tarvik-data check /home/data
  tarvik-data check --quiet --all /home/data/2024/05
)";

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
    // What the comparison between files needs, handed over once at the end.
    check_span_t span_take()
    {
        span_.records = records_;
        span_.first_t = first_;
        span_.last_t = last_;
        span_.first = time_epoch_get(first_);
        span_.last = time_epoch_get(last_);
        return std::move(span_);
    }

    finding_list_t damage_{"damaged stretches", {}, 0};
    finding_list_t gaps_{"gaps", {}, 0};
    finding_list_t overlaps_{"overlaps", {}, 0};
    finding_list_t names_{"records of another file", {}, 0};
    finding_list_t other_{"problems", {}, 0};
    std::vector<std::string> notes_; // remarks that are not problems
    uint64_t records_ = 0;
    check_span_t span_; // first and last record, runs, time quality

  private:
    void time_see(const data_time_t &t, uint32_t msec, unsigned flags);
    void where_format(char *buf, size_t n) const;
    void uneven_note(unsigned freq);

    const data_file_t &f_;
    const check_opts_t &opts_;
    data_time_t first_{}, last_{};
    uint32_t first_msec_ = 0, last_msec_ = 0;
    int64_t last_epoch_ = 0;
    std::vector<unsigned> freqs_; // distinct freqs in order of appearance
    unsigned last_freq_ = 0;      // freq of the last record
    uint64_t at_ = 0;             // offset (high) or line number (sec) of the record in hand
    bool month_known_ = false;    // month_start_ holds for month_year_/month_
    int month_year_ = 0, month_ = 0;
    int64_t month_start_ = 0; // epoch second of the month's first second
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
void file_check_t::time_see(const data_time_t &t, uint32_t msec, unsigned flags)
{
    // The epoch second; the month's start kept from the record before, which
    // is nearly always of the same month.
    const int64_t in_month = (int64_t{t.day} - 1) * 86400 + int64_t{t.hour} * 3600 +
                             int64_t{t.minute} * 60 + t.second;
    if (!month_known_ || t.year != month_year_ || t.month != month_) {
        month_start_ = time_epoch_get(t) - in_month;
        month_year_ = t.year;
        month_ = t.month;
        month_known_ = true;
    }
    const int64_t epoch = month_start_ + in_month;
    if (seed_time_valid(flags, msec))
        ++span_.time_valid;
    else
        ++span_.time_invalid;
    if (records_ == 0) {
        first_ = t;
        first_msec_ = msec;
        span_.runs.push_back(check_run_t{epoch, epoch});
    } else {
        const int64_t d = epoch - last_epoch_;
        // 23:59:60 and the 00:00:00 after it are one epoch second apart from
        // 23:59:59 and from each other by none.
        const bool leap = last_.second == 60 && d == 0;
        if (d == 1)
            span_.runs.back().last = epoch;
        else if (!leap)
            span_.runs.push_back(check_run_t{epoch, epoch});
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

// Once per file and freq.
void file_check_t::uneven_note(unsigned freq)
{
    char at[48];
    where_format(at, sizeof at);
    notes_.push_back(std::string(at) + ": " + seed_uneven_text(freq) +
                     " (mseed and plot refuse it without --uneven)");
}

bool file_check_t::high_record(const high_rec_t &rec)
{
    at_ = rec.offset;
    if (rec.head.freq != last_freq_) {
        last_freq_ = rec.head.freq;
        if (std::find(freqs_.begin(), freqs_.end(), rec.head.freq) == freqs_.end()) {
            freqs_.push_back(rec.head.freq);
            if (!seed_freq_even(rec.head.freq))
                uneven_note(rec.head.freq);
        }
    }
    time_see(high_time_get(rec.head), rec.head.msec, rec.head.flags);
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
    time_see(t, line.msec, line.flags);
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
    if (span_.time_invalid > 0)
        std::fprintf(out,
                     "  note: %" PRIu64 " record%s without a valid board time (miniSEED: quality "
                     "Q), %" PRIu64 " with one (miniSEED: clock locked)\n",
                     span_.time_invalid, span_.time_invalid == 1 ? "" : "s", span_.time_valid);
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

// The check of one file by a worker, its report kept for the printer.
struct file_job_t {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;     // under mu
    bool buffered = false; // the report is in `report` (else: check again to stdout)
    std::string report;
    check_totals_t totals;
};

std::vector<std::thread> workers;

// Checks every file on worker threads, a file at a time each, while the
// caller prints the reports in order. Standard input is read on one thread
// in order, as it is one stream.
void jobs_run(const std::vector<std::string> &files, const check_opts_t &opts,
              std::vector<check_span_t> &spans, std::vector<file_job_t> &jobs)
{
    const bool stdin_read = std::find(files.begin(), files.end(), "-") != files.end();
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const size_t n = stdin_read ? 1 : std::min<size_t>({CHECK_THREADS, cores, files.size()});
    auto next = std::make_shared<std::atomic<size_t>>(0);
    const auto work = [&files, &opts, &spans, &jobs, next] {
        for (size_t i = next->fetch_add(1); i < files.size(); i = next->fetch_add(1)) {
            file_job_t &job = jobs[i];
            char *buf = nullptr;
            size_t len = 0;
            FILE *mem = ::open_memstream(&buf, &len);
            if (mem != nullptr) {
                check_file_run(files[i], opts, mem, &job.totals, &spans[i]);
                std::fclose(mem);
                job.report.assign(buf, len);
                std::free(buf);
            }
            const std::lock_guard lock(job.mu);
            job.buffered = mem != nullptr;
            job.done = true;
            job.cv.notify_one();
        }
    };
    for (size_t w = 0; w < n; ++w) {
        try {
            workers.emplace_back(work);
        } catch (const std::system_error &) {
            break; // fewer threads than asked; the ones started share the files
        }
    }
    if (workers.empty())
        work(); // no thread at all: every file checked here, then printed
}

void jobs_join()
{
    for (std::thread &t : workers)
        t.join();
    workers.clear();
}

} // namespace

uint64_t check_file_run(const std::string &path, const check_opts_t &opts, FILE *out,
                        check_totals_t *totals, check_span_t *span)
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
    data_file_source_t src(f);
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
    if (span != nullptr) {
        *span = fc.span_take();
        span->path = path;
        span->kind = f.kind;
    }
    return p;
}

uint64_t check_between_run(std::vector<check_span_t> spans, const check_opts_t &opts, FILE *out)
{
    std::erase_if(spans, [](const check_span_t &s) { return s.records == 0; });
    std::stable_sort(spans.begin(), spans.end(), [](const check_span_t &a, const check_span_t &b) {
        return a.kind != b.kind ? a.kind < b.kind : a.first < b.first;
    });
    uint64_t problems = 0;
    bool headed = false; // the "between files:" line is out
    size_t listed = 0;
    std::vector<std::string> summary;
    for (size_t from = 0; from < spans.size();) {
        size_t to = from;
        while (to < spans.size() && spans[to].kind == spans[from].kind)
            ++to;
        const char *kind = data_kind_name(spans[from].kind);
        uint64_t gaps = 0, overlaps = 0, records = 0, valid = 0, invalid = 0;
        std::vector<check_run_t> runs;
        size_t ahead = from; // of the files so far, the one that reaches furthest
        for (size_t i = from; i < to; ++i) {
            const check_span_t &b = spans[i];
            records += b.records;
            valid += b.time_valid;
            invalid += b.time_invalid;
            runs.insert(runs.end(), b.runs.begin(), b.runs.end());
            if (i == from)
                continue;
            const check_span_t &a = spans[ahead];
            if (b.last > a.last)
                ahead = i;
            const int64_t d = b.first - a.last;
            const bool leap = a.last_t.second == 60 && d == 0;
            if (d == 1 || leap)
                continue;
            ++problems;
            (d > 1 ? gaps : overlaps) += 1;
            if (!opts.all && listed >= LIST_CAP)
                continue;
            ++listed;
            if (!headed) {
                std::fprintf(out, "between files:\n");
                headed = true;
            }
            char at[32], next[32];
            time_format(a.last_t, at);
            time_format(b.first_t, next);
            if (d > 1)
                std::fprintf(out, "  %s: gap of %" PRId64 " s after %s (%s) before %s (%s)\n", kind,
                             d - 1, at, a.path.c_str(), next, b.path.c_str());
            else
                std::fprintf(out,
                             "  %s: overlap of %" PRId64 " s: %s starts at %s, %s ends at %s\n",
                             kind, std::min(a.last, b.last) - b.first + 1, b.path.c_str(), next,
                             a.path.c_str(), at);
        }
        // Seconds covered: the union of every file's runs.
        std::sort(runs.begin(), runs.end(),
                  [](const check_run_t &x, const check_run_t &y) { return x.first < y.first; });
        int64_t covered = 0, lo = runs.front().first, hi = runs.front().first - 1;
        int64_t first = runs.front().first, last = runs.front().last;
        for (const check_run_t &r : runs) {
            last = std::max(last, r.last);
            if (r.first > hi + 1) {
                covered += hi - lo + 1;
                lo = r.first;
                hi = r.last;
            } else {
                hi = std::max(hi, r.last);
            }
        }
        covered += hi - lo + 1;
        char a[32], b[32], line[512];
        time_format(time_from_epoch(first), a);
        time_format(time_from_epoch(last), b);
        std::snprintf(line, sizeof line,
                      "%s files: %zu, %" PRIu64 " records, %s to %s: %" PRId64
                      " s covered, %" PRId64 " s missing; %" PRIu64 " gap%s and %" PRIu64
                      " overlap%s between files; %" PRIu64
                      " records with a valid board time, %" PRIu64 " without",
                      kind, to - from, records, a, b, covered, last - first + 1 - covered, gaps,
                      gaps == 1 ? "" : "s", overlaps, overlaps == 1 ? "" : "s", valid, invalid);
        summary.emplace_back(line);
        from = to;
    }
    if (problems > listed)
        std::fprintf(out, "  ... and %" PRIu64 " more gaps and overlaps between files\n",
                     problems - listed);
    for (const std::string &l : summary)
        std::fprintf(out, "%s\n", l.c_str());
    return problems;
}

std::vector<std::string> check_paths_collect(const std::vector<std::string> &paths, FILE *err,
                                             uint64_t *problems)
{
    return select_paths_collect(paths, data_kind_t::unknown, select_window_t{}, err, problems);
}

int check_run(const std::vector<std::string> &paths, const check_opts_t &opts)
{
    check_totals_t totals;
    uint64_t walk_problems = 0;
    const std::vector<std::string> files =
        select_paths_collect(paths, data_kind_t::unknown, opts.window, stdout, &walk_problems);
    progress_t bar;
    bar.files = files.size();
    std::vector<uint64_t> sizes(files.size(), 0);
    if (::isatty(STDERR_FILENO) != 0) {
        for (size_t i = 0; i < files.size(); ++i) {
            struct stat st {
            };
            if (::stat(files[i].c_str(), &st) == 0)
                sizes[i] = static_cast<uint64_t>(st.st_size);
            bar.total += sizes[i];
        }
        bar.on = files.size() >= 48 || bar.total >= (uint64_t{64} << 20);
    }
    const bool same_screen = bar.on && ::isatty(STDOUT_FILENO) != 0;
    std::vector<check_span_t> spans(files.size());
    std::vector<file_job_t> jobs(files.size());
    jobs_run(files, opts, spans, jobs);
    for (size_t i = 0; i < files.size(); ++i) {
        file_job_t &job = jobs[i];
        {
            std::unique_lock lock(job.mu);
            job.cv.wait(lock, [&job] { return job.done; });
        }
        if (!job.buffered) // no memory stream: checked again, straight to stdout
            check_file_run(files[i], opts, stdout, &job.totals, &spans[i]);
        totals.files += job.totals.files;
        totals.records += job.totals.records;
        totals.files_bad += job.totals.files_bad;
        totals.problems += job.totals.problems;
        // Reports go out whole, in the files' order; on a shared terminal
        // the bar steps aside.
        if (!job.report.empty()) {
            if (same_screen)
                bar.clear();
            std::fwrite(job.report.data(), 1, job.report.size(), stdout);
            std::fflush(stdout);
        }
        std::string().swap(job.report);
        bar.done += sizes[i];
        ++bar.files_done;
        bar.draw(false);
    }
    jobs_join();
    bar.draw(true);
    bar.clear();
    const uint64_t between = check_between_run(std::move(spans), opts, stdout);
    totals.problems += walk_problems + between;
    std::printf("checked %" PRIu64 " file%s, %" PRIu64 " records: ", totals.files,
                totals.files == 1 ? "" : "s", totals.records);
    if (totals.problems == 0) {
        std::printf("no problems\n");
    } else {
        const uint64_t p = totals.problems;
        const char *ps = p == 1 ? "" : "s";
        const char *fs = totals.files_bad == 1 ? "" : "s";
        if (between == 0)
            std::printf("%" PRIu64 " problem%s in %" PRIu64 " file%s\n", p, ps, totals.files_bad,
                        fs);
        else if (between == p)
            std::printf("%" PRIu64 " problem%s between files\n", p, ps);
        else
            std::printf("%" PRIu64 " problems: %" PRIu64 " in %" PRIu64 " file%s, %" PRIu64
                        " between files\n",
                        p, p - between, totals.files_bad, fs, between);
    }
    std::fflush(stdout);
    if (files.empty() && walk_problems == 0) {
        std::fprintf(stderr, "tarvik-data check: no data files found\n");
        return 1;
    }
    return totals.problems == 0 ? 0 : 1;
}

int check_main(int argc, char **argv)
{
    static constexpr option LONGOPTS[] = {{"all", no_argument, nullptr, 'a'},
                                          {"quiet", no_argument, nullptr, 'q'},
                                          {"type", required_argument, nullptr, 't'},
                                          {"from", required_argument, nullptr, CLI_OPT_FROM},
                                          {"to", required_argument, nullptr, CLI_OPT_TO},
                                          {nullptr, 0, nullptr, 0}};
    const cli_command_t cmd{"check", HELP, "q", LONGOPTS};
    check_opts_t o;
    std::vector<std::string> paths;
    const int rc = cli_parse(
        argc, argv, cmd,
        [&](int opt, const char *arg) {
            switch (opt) {
            case 'a':
                o.all = true;
                break;
            case 'q':
                o.quiet = true;
                break;
            case 't':
                if (!cli_type_parse(arg, &o.force))
                    return cli_usage_error("check", "--type takes sec or high, not '%s'", arg);
                break;
            case CLI_OPT_FROM:
            case CLI_OPT_TO:
                return cli_window_take("check", opt, arg, &o.window);
            }
            return 0;
        },
        &paths);
    if (rc != 0)
        return rc < 0 ? 0 : rc;
    if (paths.empty())
        return cli_usage_error("check", "no files or directories given");
    if (const int bad = cli_operands_check("check", paths); bad != 0)
        return bad;
    if (const int bad = cli_window_check("check", o.window); bad != 0)
        return bad;
    return check_run(paths, o);
}
