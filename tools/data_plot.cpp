#include "data_plot.h"

#include "data_file.h"
#include "data_time.h"
#include "high_read.h"
#include "sec_read.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace
{

constexpr unsigned CHNUM = 6;
constexpr int64_t BREAK_MS = 1500; // a silence longer than this (beyond a bucket) breaks the traces

bool ends_with_nocase(const std::string &s, const char *tail)
{
    const size_t n = std::strlen(tail);
    if (s.size() < n)
        return false;
    for (size_t i = 0; i < n; ++i) {
        char c = s[s.size() - n + i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != tail[i])
            return false;
    }
    return true;
}

// One column of the plot: extremes of every channel over its time span.
struct bucket_t {
    uint32_t count = 0;
    int64_t first_ms = 0; // time of the first point that fell in
    std::array<int32_t, CHNUM> lo{};
    std::array<int32_t, CHNUM> hi{};
};

// Reads the files twice over: once for the time span (when not given),
// once to fill the buckets.
class plotter_t final : public high_visitor_t, public sec_visitor_t
{
  public:
    bool high_record(const high_rec_t &rec) override
    {
        const int64_t t = rec_ms(high_time_get(rec.head), rec.head.msec);
        if (span_only_) {
            span_see(t, t + 1000);
            return true;
        }
        std::array<int32_t, CHNUM> v{};
        for (unsigned j = 0; j < rec.head.freq; ++j) {
            for (unsigned c = 0; c < CHNUM; ++c)
                v[c] = high_sample_get(rec, c, j);
            point(t + int64_t{j} * 1000 / rec.head.freq, v);
        }
        return true;
    }
    void high_fault(const high_fault_t &fault) override
    {
        if (fault.kind == high_fault_kind_t::change || span_only_)
            return;
        ++faults_;
        std::fprintf(stderr, "tarvik-data: %s: offset %" PRIu64 ": %s\n", path_.c_str(),
                     fault.offset, fault.text.c_str());
    }
    bool sec_line(uint64_t, uint64_t, const sec_line_t &s) override
    {
        const data_time_t tm = sec_time_get(s);
        if (time_fault_get(tm) != nullptr) {
            sec_fault(0, 0, "implausible time");
            return true;
        }
        const int64_t t = rec_ms(tm, s.msec);
        if (span_only_) {
            span_see(t, t + 1);
            return true;
        }
        std::array<int32_t, CHNUM> v{};
        for (unsigned c = 0; c < CHNUM; ++c)
            v[c] = s.values[c];
        point(t, v);
        return true;
    }
    void sec_fault(uint64_t line_no, uint64_t, const char *why) override
    {
        if (span_only_)
            return;
        ++faults_;
        std::fprintf(stderr, "tarvik-data: %s: line %" PRIu64 ": %s\n", path_.c_str(), line_no,
                     why);
    }

    void span_see(int64_t a, int64_t b)
    {
        if (!have_span_) {
            span_from_ = a;
            span_to_ = b;
            have_span_ = true;
        }
        span_from_ = std::min(span_from_, a);
        span_to_ = std::max(span_to_, b);
    }

    void range_set(int64_t from, int64_t to, size_t buckets)
    {
        from_ = from;
        to_ = to;
        buckets_.assign(buckets, bucket_t{});
        width_ = std::max<int64_t>(1, (to - from + static_cast<int64_t>(buckets) - 1) /
                                          static_cast<int64_t>(buckets));
    }

    bool span_only_ = true; // first pass: only the time span is wanted
    bool have_span_ = false;
    int64_t span_from_ = 0, span_to_ = 0;
    uint64_t faults_ = 0;
    uint64_t points_ = 0;
    std::string path_;
    std::vector<bucket_t> buckets_;
    int64_t from_ = 0, to_ = 0, width_ = 1;

  private:
    static int64_t rec_ms(const data_time_t &t, uint32_t msec)
    {
        return time_epoch_get(t) * 1000 + (msec < 1000 ? int64_t{msec} : 0);
    }

    void point(int64_t t, const std::array<int32_t, CHNUM> &v)
    {
        if (t < from_ || t >= to_)
            return;
        bucket_t &b = buckets_[static_cast<size_t>((t - from_) / width_)];
        if (b.count == 0) {
            b.first_ms = t;
            b.lo = v;
            b.hi = v;
        } else {
            b.first_ms = std::min(b.first_ms, t);
            for (unsigned c = 0; c < CHNUM; ++c) {
                b.lo[c] = std::min(b.lo[c], v[c]);
                b.hi[c] = std::max(b.hi[c], v[c]);
            }
        }
        ++b.count;
        ++points_;
    }
};

// Text safe inside a single-quoted gnuplot string: printable ASCII only,
// quotes doubled.
std::string gnuplot_quote(const std::string &s)
{
    std::string q = "'";
    for (char c : s) {
        if (c == '\'')
            q += "''";
        else if (c >= 0x20 && c < 0x7f)
            q += c;
        else
            q += '?';
    }
    return q + "'";
}

std::string base_name(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string time_text(int64_t ms)
{
    char buf[48];
    int64_t s = ms / 1000;
    int64_t m = ms % 1000;
    if (m < 0) {
        m += 1000;
        --s;
    }
    const size_t n = time_format(time_from_epoch(s), buf);
    std::snprintf(buf + n, sizeof buf - n, ".%03d", static_cast<int>(m));
    return buf;
}

// Writes the gnuplot program with the data inline; returns false on a write error.
bool script_write(FILE *fp, const plotter_t &p, const plot_opts_t &opts,
                  const std::vector<std::string> &files)
{
    const bool svg = ends_with_nocase(opts.out, ".svg");
    std::fprintf(fp, "$DATA << EOD\n");
    int64_t last = INT64_MIN;
    for (const bucket_t &b : p.buckets_) {
        if (b.count == 0)
            continue;
        if (last != INT64_MIN && b.first_ms - last > p.width_ + BREAK_MS)
            std::fputc('\n', fp); // a blank line breaks the traces at a gap
        last = b.first_ms;
        const double t = static_cast<double>(b.first_ms) / 1000.0;
        std::fprintf(fp, "%.3f", t);
        for (unsigned c = 0; c < CHNUM; ++c)
            std::fprintf(fp, " %" PRId32, b.lo[c]);
        std::fputc('\n', fp);
        if (b.count > 1) {
            std::fprintf(fp, "%.3f", t + static_cast<double>(p.width_) / 2000.0);
            for (unsigned c = 0; c < CHNUM; ++c)
                std::fprintf(fp, " %" PRId32, b.hi[c]);
            std::fputc('\n', fp);
        }
    }
    std::fprintf(fp, "EOD\n");
    if (svg)
        std::fprintf(fp,
                     "set terminal svg size %d,%d noenhanced font 'sans,10' background '#ffffff'\n",
                     opts.width, opts.height);
    else
        std::fprintf(
            fp, "set terminal pngcairo size %d,%d noenhanced font 'sans,9' background '#ffffff'\n",
            opts.width, opts.height);
    const int64_t range_s = (p.to_ - p.from_) / 1000;
    const char *fmt = range_s > 2 * 86400 ? "%m/%d\\n%H:%M" : range_s > 600 ? "%H:%M" : "%H:%M:%S";
    std::string title = opts.title;
    if (title.empty()) {
        title = base_name(files.front());
        if (files.size() > 1)
            title += " .. " + base_name(files.back());
        title += ": " + time_text(p.from_) + " to " + time_text(p.to_);
    }
    std::fprintf(fp,
                 "set xdata time\n"
                 "set timefmt '%%s'\n"
                 "set xrange [%.3f:%.3f]\n"
                 "set grid xtics ytics lc rgb '#dddddd'\n"
                 "set lmargin 12\n"
                 "set rmargin 3\n"
                 "set tmargin 0.6\n"
                 "set bmargin 0.6\n"
                 "set ytics font ',8'\n"
                 "set format y '%%.0f'\n"
                 "set multiplot layout %u,1 title %s\n",
                 static_cast<double>(p.from_) / 1000.0, static_cast<double>(p.to_) / 1000.0, CHNUM,
                 gnuplot_quote(title).c_str());
    static constexpr const char *COLOURS[CHNUM] = {"#1f77b4", "#d62728", "#2ca02c",
                                                   "#9467bd", "#ff7f0e", "#17becf"};
    for (unsigned c = 0; c < CHNUM; ++c) {
        const bool last_panel = c + 1 == CHNUM;
        if (last_panel)
            std::fprintf(fp, "set bmargin 3\nset format x '%s'\nset xlabel 'board time (UTC)'\n",
                         fmt);
        else
            std::fprintf(fp, "set format x ''\n");
        std::fprintf(
            fp, "set ylabel 'ch%u'\nplot $DATA using 1:%u with lines lw 1 lc rgb '%s' notitle\n",
            c + 1, c + 2, COLOURS[c]);
    }
    std::fprintf(fp, "unset multiplot\n");
    return std::fflush(fp) == 0 && std::ferror(fp) == 0;
}

int walk_file(plotter_t &p, const std::string &path, data_kind_t force, bool report)
{
    data_file_t f;
    std::string err;
    if (data_file_open(path, force, &f, &err) != 0) {
        if (report)
            std::fprintf(stderr, "tarvik-data: %s: %s\n", path.c_str(), err.c_str());
        return 1;
    }
    p.path_ = path;
    data_fd_source_t src(f.fd);
    const int rc = f.kind == data_kind_t::high ? high_walk(src, p) : sec_walk(src, p);
    if (rc != 0) {
        if (report)
            std::fprintf(stderr, "tarvik-data: %s: read error: %s\n", path.c_str(),
                         std::strerror(errno));
        return 1;
    }
    return 0;
}

// Runs gnuplot on the program in script_fd, its output going to out_fd.
int gnuplot_run(const std::string &gnuplot, int script_fd, int out_fd)
{
    posix_spawn_file_actions_t fa;
    if (posix_spawn_file_actions_init(&fa) != 0)
        return -1;
    posix_spawn_file_actions_adddup2(&fa, script_fd, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, out_fd, STDOUT_FILENO);
    char *argv[] = {const_cast<char *>(gnuplot.c_str()), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, gnuplot.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

} // namespace

const char *plot_opts_check(const plot_opts_t &opts)
{
    if (!ends_with_nocase(opts.out, ".png") && !ends_with_nocase(opts.out, ".svg"))
        return "the output must be named .png or .svg";
    if (opts.width < 200 || opts.width > 10000 || opts.height < 200 || opts.height > 10000)
        return "the size must lie between 200x200 and 10000x10000";
    if (opts.has_from && opts.has_to && opts.to_ms <= opts.from_ms)
        return "--to must come after --from";
    return nullptr;
}

std::string plot_gnuplot_find()
{
    const char *path = std::getenv("PATH");
    if (path == nullptr)
        return {};
    std::string dirs = path;
    size_t from = 0;
    for (;;) {
        const size_t colon = dirs.find(':', from);
        const std::string dir =
            dirs.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
        char cand[PATH_MAX];
        const int n =
            std::snprintf(cand, sizeof cand, "%s/gnuplot", dir.empty() ? "." : dir.c_str());
        struct stat st {
        };
        if (n > 0 && static_cast<size_t>(n) < sizeof cand && ::stat(cand, &st) == 0 &&
            S_ISREG(st.st_mode) && ::access(cand, X_OK) == 0)
            return cand;
        if (colon == std::string::npos)
            break;
        from = colon + 1;
    }
    return {};
}

int plot_run(const std::vector<std::string> &files, const plot_opts_t &opts)
{
    const std::string gnuplot = plot_gnuplot_find();
    if (gnuplot.empty()) {
        std::fprintf(
            stderr,
            "tarvik-data: plot: gnuplot not found on PATH (Debian: apt-get install gnuplot-nox)\n");
        return 1;
    }
    plotter_t p;
    int status = 0;
    if (!opts.has_from || !opts.has_to) {
        for (const std::string &f : files)
            (void)walk_file(p, f, opts.force, false);
        if (!p.have_span_) {
            for (const std::string &f : files)
                (void)walk_file(p, f, opts.force, true);
            std::fprintf(stderr, "tarvik-data: plot: no records in the files\n");
            return 1;
        }
    }
    const int64_t from = opts.has_from ? opts.from_ms : p.span_from_;
    const int64_t to = opts.has_to ? opts.to_ms : p.span_to_;
    if (to <= from) {
        std::fprintf(stderr, "tarvik-data: plot: the time range is empty\n");
        return 1;
    }
    p.span_only_ = false;
    p.range_set(from, to, static_cast<size_t>(opts.width));
    for (const std::string &f : files)
        status |= walk_file(p, f, opts.force, true);
    if (p.faults_ > 0)
        status = 1;
    if (p.points_ == 0) {
        std::fprintf(stderr, "tarvik-data: plot: no records between %s and %s\n",
                     time_text(from).c_str(), time_text(to).c_str());
        return 1;
    }

    // The program and its data go through an unnamed temporary file; the
    // picture comes back on gnuplot's standard output. No name given by the
    // user reaches gnuplot.
    FILE *script = std::tmpfile();
    if (script == nullptr) {
        std::fprintf(stderr, "tarvik-data: plot: cannot make a temporary file: %s\n",
                     std::strerror(errno));
        return 1;
    }
    if (!script_write(script, p, opts, files) || std::fseek(script, 0, SEEK_SET) != 0) {
        std::fprintf(stderr, "tarvik-data: plot: cannot write the temporary file: %s\n",
                     std::strerror(errno));
        std::fclose(script);
        return 1;
    }
    const int out = ::open(opts.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out < 0) {
        std::fprintf(stderr, "tarvik-data: plot: cannot create %s: %s\n", opts.out.c_str(),
                     std::strerror(errno));
        std::fclose(script);
        return 1;
    }
    const int rc = gnuplot_run(gnuplot, fileno(script), out);
    const int e = errno;
    std::fclose(script);
    struct stat st {
    };
    const bool empty = ::fstat(out, &st) != 0 || st.st_size == 0;
    const bool closed = ::close(out) == 0;
    if (rc != 0 || empty || !closed) {
        if (rc < 0)
            std::fprintf(stderr, "tarvik-data: plot: cannot run %s: %s\n", gnuplot.c_str(),
                         std::strerror(e));
        else if (rc != 0)
            std::fprintf(stderr, "tarvik-data: plot: gnuplot failed (status %d)\n", rc);
        else
            std::fprintf(stderr, "tarvik-data: plot: gnuplot wrote nothing to %s\n",
                         opts.out.c_str());
        std::remove(opts.out.c_str());
        return 1;
    }
    return status;
}
