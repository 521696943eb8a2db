/*
 * Draws six-channel records as a picture by writing a gnuplot program with the data inline and
 * running gnuplot on it. plot_main turns the command line into options and plot_run does the work.
 * When an end of the time range is not given, a first walk over the inputs finds it; the walk that
 * draws then gathers the samples into columns of minima and maxima, grouped into segments without
 * gaps. One plotter_t receives the records of both formats in both walks: span_only_ tells the
 * walks apart, and range_set must come before the drawing one. script_write turns the segments
 * into the program and gnuplot_run hands it to the child process.
 */
#include "data_plot.h"

#include "data_cli.h"
#include "data_file.h"
#include "data_seed.h"
#include "data_select.h"
#include "data_time.h"
#include "high_read.h"
#include "sec_read.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves the declaration of environ to the program; gnuplot_run passes it on, so that
// gnuplot runs in the same environment.
extern char **environ;

namespace
{

// Sizes the arrays of a point as well as the stack of panels; script_write keeps one colour for
// each channel, so its list has to follow a change here.
constexpr unsigned CHNUM = 6;

constexpr const char *HELP = R"(Usage: tarvik-data plot [OPTION]... -o OUT.png|OUT.svg FILE|DIR...

Draws the six channels of data files ("-": standard input; a directory's
data files in time order, only those whose names can hold the range) as stacked
traces over a time axis with gnuplot, which must be on PATH (Debian:
gnuplot-nox). Each panel is labelled with its channel code and shows counts,
the recorder's raw unit. Long ranges are drawn as the minimum and maximum of
each pixel column. Every segment of the data (a run of records that follow
each other second by second at one freq) is drawn on its own: gaps stay
empty and overlapping records are not joined. The time axis is UTC and shows
the date when the range spans more than one day.

  -o, --output OUT     the picture: .png or .svg by its name; "-" writes a
                       PNG to standard output
  --from TIME          the first instant shown (default: the first record)
  --to TIME            the first instant not shown (default: after the
                       last record). TIME is ISO 8601 (2024-05-01T12:00:00Z,
                       2024-05-01T12, 2024-05-01T14:00+02:00, 2024-122T12:00,
                       20240501T120000Z), YYYY,DDD[,HH[,MM[,SS[.F]]]],
                       YYYY,MM,DD,HH,MM,SS[.F] or @EPOCH seconds; UTC unless
                       it says otherwise (man tarvik-data, TIMES)
  --size WxH           picture size in pixels, 640x480 at least (default
                       1400x1000)
  --title TEXT         title (default: the files and the range)
  --channels C1,...,C6 the panels' labels (default: the SEED channel codes
                       of the data's rate, as mseed gives them: BH1 BH2 BH3
                       BHU BHV BHW for high files at freq 50, LH1 ... LHW
                       for sec files)
  --uneven             draw records whose freq does not divide 50, each
                       second on its own with its samples at their true
                       times (20 ms x (50 / freq) apart); without it they
                       are refused, as their samples are not evenly spaced
  --type KIND          read every file as sec or high, whatever its name
  -h, --help           this text
  -V, --version        the version of tarvik-data

Exit status: 0 success, 1 a damaged, unreadable or refused input, nothing
in the range, or gnuplot missing or failing; 2 usage error.

Examples:
  tarvik-data plot --from '2024-05-01 12:00' --to '2024-05-01 12:10' \
      -o quake.png /home/data/2024/05/2024050112.high
  tarvik-data plot -o may.png /home/data/2024/05/*.sec
)";

// Only s is folded to lower case, so tail has to be given in lower case: "OUT.PNG" ends with
// ".png". The folding covers ASCII letters alone and does not depend on the locale.
bool ends_with_nocase(const std::string &s, const char *tail)
{
    const size_t n = std::strlen(tail);
    // Without this, s.size() - n would wrap around for a name shorter than the tail.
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
    // Zero marks a column that no point fell in; its lo and hi are then meaningless zeros, so
    // count has to be looked at first.
    uint32_t count = 0;
    int64_t first_ms = 0; // time of the first point that fell in
    std::array<int32_t, CHNUM> lo{};
    std::array<int32_t, CHNUM> hi{};
};

// A run of records that follow each other: its columns from column `base`.
struct segment_t {
    // Columns are counted from the start of the range, and buckets[i] stands for column base + i:
    // with base 700, three buckets cover columns 700 to 702.
    int64_t base = 0;
    std::vector<bucket_t> buckets;
};

// How the last record of one kind ended, to tell whether the next one
// continues it.
struct follow_t {
    bool have = false;
    int64_t next_ms = 0; // time a continuing record starts at
    unsigned freq = 0;   // 0 for sec lines
    bool even = true;
    // An index and not a pointer, because segments_ may move its elements when it grows.
    int segment = -1; // its segment, -1 while none of it fell in the range
};

// One input: a file read from its name, or standard input held in memory
// (it is read twice).
struct input_t {
    std::string path;
    // Set for standard input only, together with bytes and kind. For a named file kind stays
    // unknown here, and walk_input takes it from the opened file.
    bool in_memory = false;
    std::vector<uint8_t> bytes;
    data_kind_t kind = data_kind_t::unknown;
};

// Reads the files twice over: once for the time span (when not given),
// once to fill the segments.
class plotter_t final : public high_visitor_t, public sec_visitor_t
{
  public:
    explicit plotter_t(bool uneven) : uneven_(uneven) {}

    // Takes one second of samples. The first pass only widens the span; the second decides whether
    // the record continues the segment before it and gives each sample to point(). Returns true on
    // every path, for refused records too.
    bool high_record(const high_rec_t &rec) override
    {
        const high_head_t &h = rec.head;
        const bool even = seed_freq_even(h.freq);
        // A refused record is skipped in both passes, so it does not widen the span either; it is
        // counted in the second pass alone, so that it counts once.
        if (!even && !uneven_) {
            if (!span_only_) {
                if (refused_ == 0)
                    refused_freq_ = h.freq;
                ++refused_;
            }
            return true;
        }
        const int64_t t = rec_ms(high_time_get(h), h.msec);
        // Microseconds to whole milliseconds: 20 at freq 50.
        const int64_t step = seed_step_us(h.freq) / 1000;
        if (span_only_) {
            // At freq 50 the last sample lies 49 * 20 = 980 ms after t, so the end is t + 981. The
            // end of the range is exclusive, and the extra millisecond keeps that sample inside.
            span_see(t, t + int64_t{h.freq - 1} * step + 1); // to just after its last sample
            return true;
        }
        if (high_freq_ == 0)
            high_freq_ = h.freq;
        follow_t &f = follow_[1];
        // The record may start up to half a sample early or late, 10 ms at freq 50. A change of
        // freq, or uneven samples on either side, starts a new segment.
        const bool goes_on =
            f.have && even && f.even && f.freq == h.freq && std::abs(t - f.next_ms) <= step / 2;
        if (!goes_on)
            f.segment = -1;
        // The next record is measured against this one's own time, so small deviations do not add
        // up over a long run. The segment index is carried over, as point() may not have given it
        // one yet.
        f = follow_t{true, t + 1000, h.freq, even, f.segment};
        // Only the background band depends on this; the samples are drawn either way.
        if (!seed_time_valid(h.flags, h.msec))
            invalid_see(t, t + int64_t{h.freq} * step);
        std::array<int32_t, CHNUM> v{};
        for (unsigned j = 0; j < h.freq; ++j) {
            for (unsigned c = 0; c < CHNUM; ++c)
                v[c] = high_sample_get(rec, c, j);
            point(f, t + int64_t{j} * step, v);
        }
        // A second of uneven samples stands alone.
        if (!even)
            f.segment = -1;
        return true;
    }
    // A change is no damage and is not counted. Nothing is printed or counted in the first pass,
    // so that a fault read twice is reported once.
    void high_fault(const high_fault_t &fault) override
    {
        if (fault.kind == high_fault_kind_t::change || span_only_)
            return;
        ++faults_;
        std::fprintf(stderr, "tarvik-data: %s: offset %" PRIu64 ": %s\n", path_.c_str(),
                     fault.offset, fault.text.c_str());
    }
    bool sec_line(uint64_t line_no, uint64_t, const sec_line_t &s) override
    {
        const data_time_t tm = sec_time_get(s);
        // Such a line goes through sec_fault, so it counts towards the exit status in the second
        // pass, and its time reaches neither the span nor the segments.
        if (time_fault_get(tm) != nullptr) {
            sec_fault(line_no, 0, "implausible time");
            return true;
        }
        const int64_t t = rec_ms(tm, s.msec);
        if (span_only_) {
            // A line is a single point, so the exclusive end lies one millisecond after it.
            span_see(t, t + 1);
            return true;
        }
        follow_t &f = follow_[0];
        // Points are one second apart here, so half a step is 500 ms.
        if (!(f.have && std::abs(t - f.next_ms) <= 500))
            f.segment = -1;
        f = follow_t{true, t + 1000, 0, true, f.segment};
        if (!seed_time_valid(s.flags, s.msec))
            invalid_see(t, t + 1000);
        std::array<int32_t, CHNUM> v{};
        for (unsigned c = 0; c < CHNUM; ++c)
            v[c] = s.values[c];
        point(f, t, v);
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

    // Widens the span to hold [a, b). Minimum and maximum make the result independent of the order
    // of the files.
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

    // A stretch [a, b) of records without a valid board time, kept within
    // the range; stretches less than a column apart are joined.
    void invalid_see(int64_t a, int64_t b)
    {
        a = std::max(a, from_);
        b = std::min(b, to_);
        if (a >= b)
            return;
        // Only the last stretch is tried, which is enough for records in time order. With a width_
        // of 2572, a stretch that ends at 10000 takes in one starting at 12000 but not one
        // starting at 13000. Records in order thus give gnuplot at most about one band a column
        // and not one a record.
        if (!invalid_.empty() && a <= invalid_.back().second + width_ &&
            b >= invalid_.back().first - width_) {
            invalid_.back().first = std::min(invalid_.back().first, a);
            invalid_.back().second = std::max(invalid_.back().second, b);
            return;
        }
        invalid_.emplace_back(a, b);
    }

    // Has to be called before the drawing pass, as point() and invalid_see() work with these
    // values. The width is rounded up so that the range fits into the columns: one hour on 1400
    // columns gives 3600000 / 1400 = 2571.4, so 2572 ms, and the last millisecond falls in column
    // 1399.
    void range_set(int64_t from, int64_t to, size_t columns)
    {
        from_ = from;
        to_ = to;
        width_ = std::max<int64_t>(1, (to - from + static_cast<int64_t>(columns) - 1) /
                                          static_cast<int64_t>(columns));
    }

    void file_set(const std::string &path)
    {
        // Segments run on from one file into the next.
        path_ = path;
        // Counted for one file at a time because walk_input reports it after each; faults_ goes on
        // adding up over all of them.
        refused_ = 0;
    }

    // While this is set, no point is stored and no fault or refusal is counted or printed.
    // plot_run clears it before the drawing pass.
    bool span_only_ = true; // first pass: only the time span is wanted
    bool have_span_ = false;
    int64_t span_from_ = 0, span_to_ = 0;
    uint64_t faults_ = 0;
    // Points that fell inside the range; plot_run stops before it starts gnuplot when there are
    // none.
    uint64_t points_ = 0;
    uint64_t refused_ = 0;      // records of this file refused for an uneven freq
    unsigned refused_freq_ = 0; // the first such freq
    unsigned high_freq_ = 0;    // freq of the first high record drawn, for the labels
    std::vector<segment_t> segments_;
    std::vector<std::pair<int64_t, int64_t>> invalid_; // no valid board time, ms
    // Milliseconds since the epoch, to_ exclusive; width_ is the time one column covers.
    int64_t from_ = 0, to_ = 0, width_ = 1;

  private:
    // A msec of 1000 or more is taken as 0, so a record never moves out of the second that its
    // time names.
    static int64_t rec_ms(const data_time_t &t, uint32_t msec)
    {
        return time_epoch_get(t) * 1000 + (msec < 1000 ? int64_t{msec} : 0);
    }

    void point(follow_t &f, int64_t t, const std::array<int32_t, CHNUM> &v)
    {
        // Samples are cut one by one, so a record across an edge is drawn in part. The test also
        // keeps t - from_ from being negative, so the division below rounds down: with a width_ of
        // 2572, a point 5000 ms into the range goes to column 1.
        if (t < from_ || t >= to_)
            return;
        const int64_t col = (t - from_) / width_;
        // A segment is made only when its first point falls in the range, so runs wholly outside
        // leave no empty segment behind. The index goes back through f, where the next record
        // finds it.
        if (f.segment < 0) {
            f.segment = static_cast<int>(segments_.size());
            segments_.push_back(segment_t{col, {}});
        }
        segment_t &s = segments_[static_cast<size_t>(f.segment)];
        if (col < s.base) { // a record slightly early, within half a sample
            // Empty columns are put in front and base moves with them, so that col - base stays a
            // valid index: base 700 and column 699 insert one bucket and make base 699.
            s.buckets.insert(s.buckets.begin(), static_cast<size_t>(s.base - col), bucket_t{});
            s.base = col;
        }
        const size_t i = static_cast<size_t>(col - s.base);
        // Columns that are skipped stay at count 0. This is usual on short ranges, where samples
        // 20 ms apart may meet columns 1 ms wide; script_write leaves such columns out.
        if (i >= s.buckets.size())
            s.buckets.resize(i + 1);
        bucket_t &b = s.buckets[i];
        // The first point has to replace the zeros. Taken into the minimum and maximum, they would
        // pull every column towards 0.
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

    bool uneven_;
    std::string path_;
    std::array<follow_t, 2> follow_{}; // sec, high
};

// Text safe inside a single-quoted gnuplot string: printable ASCII only,
// quotes doubled.
std::string gnuplot_quote(const std::string &s)
{
    // "it's" becomes 'it''s'. A line break turns into a question mark and so cannot end the
    // gnuplot command, and a UTF-8 character gives one question mark for each of its bytes. The
    // range test holds whether char is signed or not.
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

// A path without a slash, "-" among them, comes back as it is.
std::string base_name(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string time_text(int64_t ms)
{
    char buf[40];
    time_iso_format_ms(ms, buf);
    return buf;
}

// Division rounds towards zero, which would put the last day of 1969 and the first of 1970 both on
// day 0. The shift makes it round down: -1 gives -86400000 / 86400000 = -1.
int64_t day_of(int64_t ms)
{
    return ms >= 0 ? ms / 86400000 : (ms - 86399999) / 86400000;
}

// A tick mark: its place on the axis and its label.
struct tick_t {
    // Counts on a panel's own axis, seconds from the start of the range on the time axis.
    double at;
    std::string label;
};

// Ticks for a panel's counts: about five steps of 1, 2 or 5 times a power
// of ten, labelled with one unit for the whole panel (k, M) so that seven
// digit counts stay short: -2.2M -2.0M -1.8M, 800k 900k, 0 50 100.
std::vector<tick_t> count_ticks(double lo, double hi)
{
    // Needs hi above lo, as the logarithm of 0 has no finite value; script_write widens a flat
    // channel first. For 0 to 130, raw is 26 and mag 10; the loop passes over 10 and 20 and stops
    // at 50, which gives the ticks 0, 50 and 100.
    const double raw = (hi - lo) / 5;
    const double mag = std::pow(10.0, std::floor(std::log10(raw)));
    double step = mag;
    for (const double m : {1.0, 2.0, 5.0, 10.0}) {
        step = m * mag;
        if (step >= raw)
            break;
    }
    // Counts are whole numbers. A span of 2 would otherwise come out with steps of 0.5.
    step = std::max(step, 1.0);
    const double amax = std::max(std::fabs(lo), std::fabs(hi));
    // The larger end chooses the unit for all the ticks: M from a million, k from ten thousand,
    // the plain count below that.
    const double unit = amax >= 1e6 ? 1e6 : amax >= 1e4 ? 1e3 : 1;
    const char *suffix = unit == 1e6 ? "M" : unit == 1e3 ? "k" : "";
    // Just enough digits to tell neighbouring ticks apart: a step of 200000 in M is 0.2, whose
    // negative logarithm 0.7 rounds up to one decimal, as in -2.2M. The small amount taken off
    // keeps a step of 0.1 from getting two decimals through rounding.
    const int decimals =
        step / unit >= 1 ? 0 : static_cast<int>(std::ceil(-std::log10(step / unit) - 1e-9));
    std::vector<tick_t> ticks;
    // Starts at the first multiple of step not below lo. The tolerance keeps a last tick that
    // repeated addition has carried a hair past hi.
    for (double v = std::ceil(lo / step) * step; v <= hi + step * 1e-9; v += step) {
        char label[32];
        // Repeated addition can miss zero by a tiny amount, which would print as -0 or with a
        // unit.
        if (std::fabs(v) < step / 2)
            std::snprintf(label, sizeof label, "0");
        else
            std::snprintf(label, sizeof label, "%.*f%s", decimals, v / unit, suffix);
        ticks.push_back(tick_t{v, label});
    }
    return ticks;
}

// Ticks for the time axis, in seconds from `from`: a step from 0.1 s to a
// week giving at most `most` ticks, on round UTC times. The date goes under
// the first tick and under every tick where it changes, when the range
// spans days; a step of a day or more shows the date alone.
std::vector<tick_t> time_ticks(int64_t from, int64_t to, int most, bool days)
{
    static constexpr int64_t STEPS_MS[] = {
        100,     200,      500,      1000,     2000,     5000,      10000,    15000,
        30000,   60000,    120000,   300000,   600000,   900000,    1800000,  3600000,
        7200000, 10800000, 21600000, 43200000, 86400000, 172800000, 604800000};
    // The longest step stays in force when none of them brings the count down to `most`.
    int64_t step = STEPS_MS[std::size(STEPS_MS) - 1];
    // Steps are tried from the shortest up. Ten minutes with `most` at 9: steps of one minute give
    // 10, too many, and steps of two minutes give 5, so ticks come every two minutes.
    for (const int64_t s : STEPS_MS)
        if ((to - from) / s <= most) {
            step = s;
            break;
        }
    std::vector<tick_t> ticks;
    // No real day has this number, so the first tick gets its date.
    int64_t day_shown = INT64_MIN;
    // Rounds up to a multiple of step: 1234 with a step of 500 gives 1500. Before 1970 the
    // division already rounds up, as it goes towards zero. The epoch began at midnight UTC, so
    // multiples of these steps fall on round clock times.
    const int64_t first = from >= 0 ? (from + step - 1) / step * step : from / step * step;
    for (int64_t t = first; t <= to; t += step) {
        char iso[40];
        time_iso_format_ms(t, iso); // YYYY-MM-DDTHH:MM:SS.mmmZ
        const std::string text = iso;
        std::string label;
        // Cut from a text such as 2024-05-01T12:00:05.200Z: 12:00:05.2 for steps under a second,
        // 12:00:05 under a minute, 12:00 under a day.
        if (step < 1000)
            label = text.substr(11, 10);
        else if (step < 60000)
            label = text.substr(11, 8);
        else if (step < 86400000)
            label = text.substr(11, 5);
        if (step >= 86400000) {
            label = text.substr(0, 10);
        } else if (days && day_of(t) != day_shown) {
            // A backslash and an n are written, not a line break; gnuplot makes the break itself,
            // inside the double quotes that tics_set puts around the label.
            label += "\\n" + text.substr(0, 10);
            day_shown = day_of(t);
        }
        // The same origin as the first data column in script_write, so ticks and traces line up.
        ticks.push_back(tick_t{static_cast<double>(t - from) / 1000.0, label});
    }
    return ticks;
}

// "set xtics (...)" or "set ytics (...)" from ticks, with their labels or
// without (for the panels above the last one: the grid lines only).
std::string tics_set(const char *axis, const std::vector<tick_t> &ticks, bool labels)
{
    // Gives for example: set ytics ("0" 0.000000, "50" 50.000000). An empty label still leaves the
    // tick, and the grid line with it.
    std::string s = std::string("set ") + axis + "tics (";
    for (size_t i = 0; i < ticks.size(); ++i) {
        char at[32];
        std::snprintf(at, sizeof at, " %.6f", ticks[i].at);
        s += (i == 0 ? "\"" : ", \"") + (labels ? ticks[i].label : std::string()) + "\"" + at;
    }
    return s + ")\n";
}

constexpr int PLOT_W_MIN = 640; // below, labels and title no longer fit
constexpr int PLOT_H_MIN = 480;
// script_write estimates with it whether a title with file names fits the width.
constexpr double TITLE_CHAR_PX = 6.5;           // width of a character of the title's font, at most
constexpr const char *INVALID_FILL = "#fbe3e0"; // the live page's tint
constexpr const char *INVALID_BORDER = "#e7b3ad"; // and its swatch's border
constexpr int LEGEND_OBJECT = 1000000;            // above any band's number

// The legend of the band: a swatch and "time not valid" at the bottom left,
// below the panels' labels and left of the time axis' label.
void legend_set(FILE *fp, const plot_opts_t &opts)
{
    // Screen coordinates are fractions of the picture from its bottom left corner, so pixels are
    // divided by the size. At 1400x1000 the swatch reaches from 10 to 22 pixels across and from 6
    // to 17 up.
    const double w = opts.width, h = opts.height;
    const double left = 10.0 / w, bottom = 6.0 / h, top = 17.0 / h;
    std::fprintf(fp,
                 "set object %d rect from screen %.4f, screen %.4f to screen %.4f, screen %.4f "
                 "front fillcolor rgb '%s' fillstyle solid 1.0 border lc rgb '%s'\n"
                 "set label 1 'time not valid' at screen %.4f, screen %.4f left front\n",
                 LEGEND_OBJECT, left, bottom, left + 12.0 / w, top, INVALID_FILL, INVALID_BORDER,
                 left + 17.0 / w, (top + bottom) / 2.0);
}

// Writes the gnuplot program with the data inline; returns false on a write error.
bool script_write(FILE *fp, const plotter_t &p, const plot_opts_t &opts,
                  const std::vector<input_t> &inputs, const std::array<std::string, 6> &labels)
{
    // Standard output, named "-", has no ending and so gets a PNG.
    const bool svg = ends_with_nocase(opts.out, ".svg");
    // The data, time in seconds from the start of the range; the extremes
    // of every channel for its axis.
    std::array<double, CHNUM> lo, hi;
    // Started the wrong way round, so that the first value of a channel replaces both.
    lo.fill(INT32_MAX);
    hi.fill(INT32_MIN);
    // A named data block: the points are written once and all six plot commands read them from it.
    std::fprintf(fp, "$DATA << EOD\n");
    for (const segment_t &s : p.segments_) {
        for (const bucket_t &b : s.buckets) {
            // Leaving the column out lets the line run straight between its neighbours, where a
            // row of zeros would make it dip.
            if (b.count == 0)
                continue;
            const double t = static_cast<double>(b.first_ms - p.from_) / 1000.0;
            std::fprintf(fp, "%.3f", t);
            for (unsigned c = 0; c < CHNUM; ++c) {
                std::fprintf(fp, " %" PRId32, b.lo[c]);
                lo[c] = std::min(lo[c], static_cast<double>(b.lo[c]));
                hi[c] = std::max(hi[c], static_cast<double>(b.hi[c]));
            }
            std::fputc('\n', fp);
            // A column with several points becomes two rows, the minima at its first point and the
            // maxima half a column later, so the line sweeps the whole extent of the column. With
            // a width_ of 2572 the second row lies 1.286 s after the first. A single point has
            // equal extremes and needs one row, at its true time.
            if (b.count > 1) {
                std::fprintf(fp, "%.3f", t + static_cast<double>(p.width_) / 2000.0);
                for (unsigned c = 0; c < CHNUM; ++c)
                    std::fprintf(fp, " %" PRId32, b.hi[c]);
                std::fputc('\n', fp);
            }
        }
        std::fputc('\n', fp); // a blank line: the next segment is drawn on its own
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
    // to_ is exclusive: a range that ends at midnight still lies within one day.
    const bool days = day_of(p.from_) != day_of(p.to_ - 1);
    // About one tick for every 150 pixels: 9 at a width of 1400, 4 at 640.
    const std::vector<tick_t> xt = time_ticks(p.from_, p.to_, std::max(3, opts.width / 150), days);
    std::string xlabel = "time (UTC)";
    if (!days)
        xlabel += ", " + time_text(p.from_).substr(0, 10);
    std::string title = opts.title;
    // A given title is used at any length. The one made here keeps the file names only while it
    // fits: at a width of 1400 there is room for 1380 / 6.5 = 212 characters. The range alone has
    // 52, about 338 pixels, which fits the smallest width too.
    if (title.empty()) {
        title = base_name(inputs.front().path);
        if (inputs.size() > 1)
            title += " .. " + base_name(inputs.back().path);
        // The last instant shown, so the end is inclusive.
        title += ": " + time_text(p.from_) + " to " + time_text(p.to_ - 1);
        // On a narrow picture the range alone, which always fits.
        if (static_cast<double>(title.size()) * TITLE_CHAR_PX > opts.width - 20)
            title = time_text(p.from_) + " to " + time_text(p.to_ - 1);
    }
    // These settings hold for every panel, so one time lies at the same place in all six; the loop
    // below changes only what differs from panel to panel.
    std::fprintf(fp,
                 "set xrange [0:%.3f]\n"
                 "set grid xtics ytics lc rgb '#dddddd'\n"
                 "set ytics font ',8'\n"
                 // Panels of one height, the room for the axis labels
                 // around them all: margins left, right, bottom, top and the
                 // spacing between panels, as fractions of the picture.
                 "set multiplot layout %u,1 title %s margins %.4f,%.4f,%.4f,%.4f spacing 0,%.4f\n",
                 static_cast<double>(p.to_ - p.from_) / 1000.0, CHNUM, gnuplot_quote(title).c_str(),
                 // A date under the last tick needs more room on the right.
                 110.0 / opts.width, 1.0 - (days ? 45.0 : 30.0) / opts.width,
                 (days ? 80.0 : 60.0) / opts.height, 1.0 - 25.0 / opts.height, 12.0 / opts.height);
    static constexpr const char *COLOURS[CHNUM] = {"#1f77b4", "#d62728", "#2ca02c",
                                                   "#9467bd", "#ff7f0e", "#17becf"};
    // Records without a valid board time lie on a tinted band across every
    // panel, as on the live page, with its legend at the top right.
    int obj = 0;
    // Graph coordinates 0 to 1 span a panel's full height whatever its counts, and "behind" puts
    // the band under the trace. The bands are not unset, so each of the six plots draws them
    // again.
    for (const auto &[a, b] : p.invalid_)
        std::fprintf(fp,
                     "set object %d rect from %.3f, graph 0 to %.3f, graph 1 behind "
                     "fillcolor rgb '%s' fillstyle solid 1.0 noborder\n",
                     ++obj, static_cast<double>(a - p.from_) / 1000.0,
                     static_cast<double>(b - p.from_) / 1000.0, INVALID_FILL);
    const bool legend = !p.invalid_.empty();
    for (unsigned c = 0; c < CHNUM; ++c) {
        const bool last_panel = c + 1 == CHNUM;
        if (lo[c] > hi[c]) { // nothing of it in the range
            lo[c] = -1;
            hi[c] = 1;
        }
        // A channel that stays at 500 would have an axis without height; it becomes 499 to 501.
        // count_ticks relies on this difference as well.
        if (hi[c] - lo[c] < 2) {
            lo[c] -= 1;
            hi[c] += 1;
        }
        // Five percent of room above and below: 0 to 1000 is shown as -50 to 1050. The ticks are
        // still worked out from the extremes without this room.
        const double pad = (hi[c] - lo[c]) * 0.05;
        std::fprintf(fp, "set yrange [%.1f:%.1f]\n", lo[c] - pad, hi[c] + pad);
        std::fputs(tics_set("y", count_ticks(lo[c], hi[c]), true).c_str(), fp);
        std::fputs(tics_set("x", xt, last_panel).c_str(), fp);
        if (last_panel)
            // Ticks of two lines need the axis label a line lower.
            std::fprintf(fp, "set xlabel %s offset 0,%d\n", gnuplot_quote(xlabel).c_str(),
                         days ? -1 : 0);
        if (legend && c == 0)
            legend_set(fp, opts);
        // Data column 1 is the time, so channel c is in column c + 2. The label stands in double
        // quotes because gnuplot has to turn the \n into a line break; plot_main has had given
        // labels checked to be letters and digits.
        std::fprintf(fp,
                     "set ylabel \"%s\\n(counts)\"\n"
                     "plot $DATA using 1:%u with lines lw 1 lc rgb '%s' notitle\n",
                     labels[c].c_str(), c + 2, COLOURS[c]);
        // Objects and labels stay set for later plots, so without this every further panel would
        // draw the legend again.
        if (legend && c == 0)
            std::fprintf(fp, "unset object %d\nunset label 1\n", LEGEND_OBJECT);
    }
    std::fprintf(fp, "unset multiplot\n");
    // The stream keeps its error flag, so this one test covers all the writes above; the flush
    // brings out an error that was still waiting in the buffer.
    return std::fflush(fp) == 0 && std::ferror(fp) == 0;
}

// Runs one input through the walker for its kind and returns 0 or 1. report is false in the first
// pass, as the second meets the same problems again and prints them then.
int walk_input(plotter_t &p, const input_t &in, data_kind_t force, bool report)
{
    p.file_set(in.path);
    int rc = 0;
    data_kind_t kind = in.kind;
    if (in.in_memory) {
        // A new source for each call, so every pass reads the bytes from the beginning.
        data_mem_source_t src(in.bytes);
        rc = kind == data_kind_t::high ? high_walk(src, p) : sec_walk(src, p);
    } else {
        data_file_t f;
        std::string err;
        if (data_file_open(in.path, force, &f, &err) != 0) {
            if (report)
                std::fprintf(stderr, "tarvik-data: %s: %s\n", in.path.c_str(), err.c_str());
            return 1;
        }
        data_file_source_t src(f);
        kind = f.kind;
        rc = kind == data_kind_t::high ? high_walk(src, p) : sec_walk(src, p);
    }
    if (rc != 0) {
        if (report)
            std::fprintf(stderr, "tarvik-data: %s: read error: %s\n", in.path.c_str(),
                         std::strerror(errno));
        return 1;
    }
    // The file's other records are drawn all the same; only the exit status and this message tell
    // of the refused ones.
    if (report && p.refused_ > 0) {
        std::fprintf(stderr,
                     "tarvik-data: %s: %s; its %" PRIu64
                     " records of such a freq are not drawn (--uneven draws each second on its "
                     "own, at the samples' true times)\n",
                     in.path.c_str(), seed_uneven_text(p.refused_freq_).c_str(), p.refused_);
        return 1;
    }
    return 0;
}

// Standard input, read whole: the plot reads its inputs twice.
int stdin_read(input_t *in, data_kind_t force)
{
    data_file_t f;
    std::string err;
    if (data_file_open("-", force, &f, &err) != 0) {
        std::fprintf(stderr, "tarvik-data: -: %s\n", err.c_str());
        return 1;
    }
    // Kept because the later walks read the bytes and do not open the input again.
    in->kind = f.kind;
    in->in_memory = true;
    data_file_source_t src(f);
    uint8_t buf[65536];
    for (;;) {
        // Reads may come back shorter than the buffer; only 0 means the end, and a negative result
        // is an error.
        const long r = src.data_read(buf);
        if (r < 0) {
            std::fprintf(stderr, "tarvik-data: -: read error: %s\n", std::strerror(errno));
            return 1;
        }
        if (r == 0)
            return 0;
        in->bytes.insert(in->bytes.end(), buf, buf + r);
    }
}

// Runs gnuplot on the program in script_fd, its output going to out_fd.
int gnuplot_run(const std::string &gnuplot, int script_fd, int out_fd)
{
    // Returns gnuplot's exit status, 128 plus the signal number when a signal ended it (137 for
    // signal 9), or -1 when it could not be started or waited for.
    posix_spawn_file_actions_t fa;
    if (posix_spawn_file_actions_init(&fa) != 0)
        return -1;
    // With no file named, gnuplot reads its program from standard input. The copies made by dup2
    // do not carry the close-on-exec flag, so an output opened with O_CLOEXEC still reaches
    // gnuplot as its standard output.
    posix_spawn_file_actions_adddup2(&fa, script_fd, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, out_fd, STDOUT_FILENO);
    char *argv[] = {const_cast<char *>(gnuplot.c_str()), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, gnuplot.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        // posix_spawn returns the error number and need not set errno, which plot_run uses for its
        // message.
        errno = rc;
        return -1;
    }
    int status = 0;
    // A signal that arrives during the wait must not be taken for the end of gnuplot.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

} // namespace

// Returns null or the first reason found. Standard output is accepted without an ending.
const char *plot_opts_check(const plot_opts_t &opts)
{
    if (opts.out != "-" && !ends_with_nocase(opts.out, ".png") &&
        !ends_with_nocase(opts.out, ".svg"))
        return "the output must be named .png or .svg (or be - for a PNG on standard output)";
    if (opts.width < PLOT_W_MIN || opts.width > 10000 || opts.height < PLOT_H_MIN ||
        opts.height > 10000)
        return "the size must lie between 640x480 and 10000x10000";
    // With only one end given there is nothing to compare yet; plot_run tests the range again once
    // the data have supplied the other.
    if (opts.has_from && opts.has_to && opts.to_ms <= opts.from_ms)
        return "--to must come after --from";
    // An empty first label means that none were given, and plot_run then fills in the defaults.
    // Otherwise all six are checked.
    if (!opts.channels[0].empty())
        for (const std::string &c : opts.channels)
            if (!seed_code_ok(c, 1, 8))
                return "channel labels: 1 to 8 letters or digits each";
    return nullptr;
}

// Tries the directories of PATH in order and returns the first match, or an empty string. An empty
// entry means the current directory: "/usr/local/bin::/usr/bin" tries /usr/local/bin/gnuplot,
// ./gnuplot and /usr/bin/gnuplot.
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
        // snprintf returns the length it needed, so a path that was cut short is passed over and
        // not tried in its shortened form. The regular file test is needed because directories
        // usually pass X_OK as well.
        if (n > 0 && static_cast<size_t>(n) < sizeof cand && ::stat(cand, &st) == 0 &&
            S_ISREG(st.st_mode) && ::access(cand, X_OK) == 0)
            return cand;
        if (colon == std::string::npos)
            break;
        from = colon + 1;
    }
    return {};
}

// Looks for gnuplot before reading any input, and opens the output only when the whole program is
// written. A range without records therefore leaves an existing picture untouched.
int plot_run(const std::vector<std::string> &paths, const plot_opts_t &opts)
{
    select_window_t window;
    window.has_from = opts.has_from;
    window.has_to = opts.has_to;
    window.from_ms = opts.from_ms;
    window.to_ms = opts.to_ms;
    uint64_t walk_problems = 0;
    const std::vector<std::string> files =
        select_paths_collect(paths, opts.force, window, stderr, &walk_problems);
    if (walk_problems > 0)
        return 1;
    // Files whose names cannot hold the range are not read: as if read, the
    // range then holds nothing of them.
    if (files.empty() && !window.any()) {
        std::fprintf(stderr, "tarvik-data plot: no data files found\n");
        return 1;
    }
    if (files.empty() && opts.has_from && opts.has_to) {
        std::fprintf(stderr, "tarvik-data plot: no records between %s and %s\n",
                     time_text(opts.from_ms).c_str(), time_text(opts.to_ms).c_str());
        return 1;
    }
    if (files.empty()) {
        std::fprintf(stderr, "tarvik-data plot: the time range is empty\n");
        return 1;
    }
    const std::string gnuplot = plot_gnuplot_find();
    if (gnuplot.empty()) {
        std::fprintf(
            stderr,
            "tarvik-data plot: gnuplot not found on PATH (Debian: apt-get install gnuplot-nox)\n");
        return 1;
    }
    std::vector<input_t> inputs;
    for (const std::string &f : files) {
        input_t in;
        in.path = f;
        // Standard input can be read only once, so its bytes are taken here and both passes work
        // from memory.
        if (f == "-" && stdin_read(&in, opts.force) != 0)
            return 1;
        inputs.push_back(std::move(in));
    }
    plotter_t p(opts.uneven);
    int status = 0;
    // With both ends given this pass is left out and each file is read once.
    if (!opts.has_from || !opts.has_to) {
        for (const input_t &in : inputs)
            (void)walk_input(p, in, opts.force, false);
        if (!p.have_span_) {
            // The first pass was silent, so the files are walked again just for their messages.
            // The range is still empty at this point, so no point could be stored.
            p.span_only_ = false;
            for (const input_t &in : inputs)
                (void)walk_input(p, in, opts.force, true);
            std::fprintf(stderr, "tarvik-data plot: no records to draw in the files\n");
            return 1;
        }
    }
    // A given end wins over the data. The span's end is already exclusive, like a given --to.
    const int64_t from = opts.has_from ? opts.from_ms : p.span_from_;
    const int64_t to = opts.has_to ? opts.to_ms : p.span_to_;
    if (to <= from) {
        std::fprintf(stderr, "tarvik-data plot: the time range is empty\n");
        return 1;
    }
    // The first pass returned before it touched follow_, faults_ or refused_, so the same plotter
    // can go straight on to the second.
    p.span_only_ = false;
    p.range_set(from, to, static_cast<size_t>(opts.width));
    // A failing file sets the status to 1 and the rest are still drawn.
    for (const input_t &in : inputs)
        status |= walk_input(p, in, opts.force, true);
    if (p.faults_ > 0)
        status = 1;
    if (p.points_ == 0) {
        std::fprintf(stderr, "tarvik-data plot: no records between %s and %s\n",
                     time_text(from).c_str(), time_text(to).c_str());
        return 1;
    }
    std::array<std::string, 6> labels = opts.channels;
    // One sample a second, as in sec files, when no high record was drawn; with both kinds in the
    // picture the first high record decides.
    if (labels[0].empty())
        labels = seed_channels_record(p.high_freq_ != 0 ? p.high_freq_ : 1);

    // The program and its data go through an unnamed temporary file; the
    // picture comes back on gnuplot's standard output. No name given by the
    // user reaches gnuplot.
    FILE *script = std::tmpfile();
    if (script == nullptr) {
        std::fprintf(stderr, "tarvik-data plot: cannot make a temporary file: %s\n",
                     std::strerror(errno));
        return 1;
    }
    // The child shares this file's offset. Without going back to the start, gnuplot would begin at
    // the end and find no program.
    if (!script_write(script, p, opts, inputs, labels) || std::fseek(script, 0, SEEK_SET) != 0) {
        std::fprintf(stderr, "tarvik-data plot: cannot write the temporary file: %s\n",
                     std::strerror(errno));
        std::fclose(script);
        return 1;
    }
    const bool to_stdout = opts.out == "-";
    const int out = to_stdout
                        ? STDOUT_FILENO
                        : ::open(opts.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out < 0) {
        std::fprintf(stderr, "tarvik-data plot: cannot create %s: %s\n", opts.out.c_str(),
                     std::strerror(errno));
        std::fclose(script);
        return 1;
    }
    const int rc = gnuplot_run(gnuplot, fileno(script), out);
    // Saved at once, as closing the script or the output may change errno before the message is
    // printed.
    const int e = errno;
    std::fclose(script);
    struct stat st {
    };
    // gnuplot can end with status 0 and yet write nothing, which only a file of our own can show.
    // The result of close counts too, because some file systems report a failed write only then.
    const bool empty = !to_stdout && (::fstat(out, &st) != 0 || st.st_size == 0);
    const bool closed = to_stdout || ::close(out) == 0;
    if (rc != 0 || empty || !closed) {
        if (rc < 0)
            std::fprintf(stderr, "tarvik-data plot: cannot run %s: %s\n", gnuplot.c_str(),
                         std::strerror(e));
        else if (rc != 0)
            std::fprintf(stderr, "tarvik-data plot: gnuplot failed (status %d)\n", rc);
        else
            std::fprintf(stderr, "tarvik-data plot: gnuplot wrote nothing to %s\n",
                         opts.out.c_str());
        // A picture that failed is not left behind; what went to standard output cannot be taken
        // back.
        if (!to_stdout)
            std::remove(opts.out.c_str());
        return 1;
    }
    // May be 1 although the picture was written, when an input was damaged, unreadable or refused
    // in part.
    return status;
}

int plot_main(int argc, char **argv)
{
    // Values from 256 up cannot meet the character of a short option such as 'o'.
    enum { FROM = 256, TO, SIZE, TITLE, CHANNELS, UNEVEN, TYPE };
    static constexpr option LONGOPTS[] = {{"output", required_argument, nullptr, 'o'},
                                          {"from", required_argument, nullptr, FROM},
                                          {"to", required_argument, nullptr, TO},
                                          {"size", required_argument, nullptr, SIZE},
                                          {"title", required_argument, nullptr, TITLE},
                                          {"channels", required_argument, nullptr, CHANNELS},
                                          {"uneven", no_argument, nullptr, UNEVEN},
                                          {"type", required_argument, nullptr, TYPE},
                                          {nullptr, 0, nullptr, 0}};
    const cli_command_t cmd{"plot", HELP, "o:", LONGOPTS};
    plot_opts_t o;
    std::vector<std::string> files;
    const int rc = cli_parse(
        argc, argv, cmd,
        [&](int opt, const char *arg) {
            switch (opt) {
            case 'o':
                o.out = arg;
                break;
            case FROM:
            case TO:
                // A flag goes with each time because 0 is itself an instant, the start of 1970; it
                // is set only after the text has been understood.
                if (const int bad = cli_time_parse("plot", opt == FROM ? "--from" : "--to", arg,
                                                   opt == FROM ? &o.from_ms : &o.to_ms);
                    bad != 0)
                    return bad;
                (opt == FROM ? o.has_from : o.has_to) = true;
                break;
            case SIZE: {
                const std::string s = arg;
                const size_t x = s.find('x');
                long long w = 0, h = 0;
                // The bounds here only keep the casts to int in range; plot_opts_check applies the
                // real limits of the picture later.
                if (x == std::string::npos ||
                    !cli_int_parse(s.substr(0, x).c_str(), 1, 100000, &w) ||
                    !cli_int_parse(s.substr(x + 1).c_str(), 1, 100000, &h))
                    return cli_usage_error("plot", "--size takes WIDTHxHEIGHT, not '%s'", arg);
                o.width = static_cast<int>(w);
                o.height = static_cast<int>(h);
                break;
            }
            case TITLE:
                o.title = arg;
                break;
            case CHANNELS: {
                const std::string s = arg;
                size_t n = 0, from = 0;
                // n counts the commas, so six codes end the loop at 5. Further codes are counted
                // but not stored: seven end it at 6, which is refused without a write past the
                // array.
                for (;; ++n) {
                    const size_t comma = s.find(',', from);
                    if (n < 6)
                        o.channels[n] = s.substr(
                            from, comma == std::string::npos ? std::string::npos : comma - from);
                    if (comma == std::string::npos)
                        break;
                    from = comma + 1;
                }
                if (n != 5)
                    return cli_usage_error(
                        "plot", "--channels takes six codes separated by commas, not '%s'", arg);
                break;
            }
            case UNEVEN:
                o.uneven = true;
                break;
            case TYPE:
                if (!cli_type_parse(arg, &o.force))
                    return cli_usage_error("plot", "--type takes sec or high, not '%s'", arg);
                break;
            }
            return 0;
        },
        &files);
    // A negative result ends the command with success; a positive one is the exit status itself.
    if (rc != 0)
        return rc < 0 ? 0 : rc;
    if (o.out.empty())
        return cli_usage_error("plot", "no output given (-o OUT.png or OUT.svg)");
    if (files.empty())
        return cli_usage_error("plot", "no files given");
    if (const int bad = cli_operands_check("plot", files); bad != 0)
        return bad;
    // A second "-" would find the input already read to its end.
    if (std::count(files.begin(), files.end(), std::string("-")) > 1)
        return cli_usage_error("plot", "standard input (-) can be given once");
    // Checked after all options are in, since --from and --to may come in either order.
    if (const char *why = plot_opts_check(o))
        return cli_usage_error("plot", "%s", why);
    return plot_run(files, o);
}
