/*
 * Builds the two monitoring pages from a snapshot gathered anew for each request. sl_status_answer
 * matches the path, figures_get reads the recorder's file, the newest high record and the file
 * system, and json_make or metrics_make turns the result into text. The day counts and the
 * position in the newest high file are kept between requests in plain globals, so answers must be
 * made on one thread; the server's counters are atomics. sl_status_set has to run first, since it
 * replaces the options and drops what was kept. A source that cannot be read marks its part as
 * absent and the page still goes out.
 */
#include "sl_status.h"

#include "data_name.h"
#include "data_source.h"
#include "data_time.h"
#include "high_read.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace
{

constexpr std::int64_t SCAN_GAP_MS = 60 * 1000; // the day sizes are counted again after this

// Set before the server starts, read by its thread.
sl_status_opts_t opts;

// The server's figures, from its connections.
std::atomic<int> clients{0};
std::atomic<std::uint64_t> served{0};
std::atomic<std::uint64_t> tapped{0};
// The newest data record's last sample and its delay, in microseconds
// (0: none yet). Written by the feed, read by the pages, on one thread.
std::atomic<std::int64_t> live_last_us{0};
std::atomic<std::int64_t> live_delay_us{0};

// The recorder's status file as read for one answer.
struct recorder_t {
    bool present = false;
    double age_s = 0; // since the file was last replaced
    // Holds every key of the file, known or not: the JSON passes all of them on, while the metrics
    // pick theirs by name.
    std::map<std::string, std::string> values;
};

// The newest record in the data files.
struct newest_t {
    bool present = false;
    std::string file; // relative to the data directory
    // Whole seconds since the epoch; newest_age_s scales them to milliseconds.
    std::int64_t epoch = 0;
    bool valid = false;
};

// Bytes of the data files per day (YYYYMMDD), counted every SCAN_GAP_MS.
// Used by the server's thread only.
std::map<int, std::uint64_t> day_bytes;
// A negative value forces a count at the next answer, whatever the clock says.
std::int64_t scanned_at_ms = -1;

// Where the walk of the newest high file stands, so that each answer reads
// only what was appended since the one before.
struct walk_t {
    std::string path;
    std::uint64_t offset = 0; // of the last whole record seen
    // Stays set when a later walk of the same file fails, so that answer falls back on the head
    // kept here.
    bool have = false;
    high_head_t head;
};
walk_t walk;

// Reads the key=value lines and the file's age. If the file cannot be opened or its time cannot be
// read, present stays false and the values stay empty.
recorder_t recorder_read(std::int64_t now_ms)
{
    recorder_t r;
    struct stat st {
    };
    std::ifstream in(opts.status_path);
    if (!in || ::stat(opts.status_path.c_str(), &st) != 0)
        return r;
    r.present = true;
    // Seconds and nanoseconds joined into milliseconds: 1000 s and 250000000 ns give 1000250.
    const std::int64_t mtime_ms =
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    // Negative when the file's time lies ahead of now_ms; it is reported as it comes.
    r.age_s = static_cast<double>(now_ms - mtime_ms) / 1000.0;
    std::string line;
    while (std::getline(in, line)) {
        // Split at the first '=', so "a=b=c" gives key "a" and value "b=c". Lines without '=' or
        // with nothing before it are passed over, and a repeated key keeps its last value.
        const size_t eq = line.find('=');
        if (eq != std::string::npos && eq > 0)
            r.values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return r;
}

// The entries of a directory whose names pass keep, sorted.
template <typename F> std::vector<std::string> entries(const std::string &dir, F keep)
{
    std::vector<std::string> out;
    // A directory that cannot be opened gives an empty list, the same as one with no matching
    // names.
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return out;
    while (const dirent *e = readdir(d))
        if (keep(std::string_view(e->d_name)))
            out.emplace_back(e->d_name);
    closedir(d);
    // readdir promises no order, and the callers rely on the newest name coming last.
    std::sort(out.begin(), out.end());
    return out;
}

// The fixed width matters: names of equal length made of digits sort as text in the order of their
// numbers. It also keeps "." and ".." out.
bool digits(std::string_view s, size_t n)
{
    if (s.size() != n)
        return false;
    for (const char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

std::vector<std::string> years()
{
    return entries(opts.data_dir, [](std::string_view n) { return digits(n, 4); });
}

std::vector<std::string> months(const std::string &year)
{
    return entries(opts.data_dir + "/" + year, [](std::string_view n) { return digits(n, 2); });
}

// Every dated data file of a month directory ("YYYY/MM").
std::vector<std::string> data_files(const std::string &month_dir)
{
    // Undated names are dropped because month_count builds its key from the date in the name.
    return entries(opts.data_dir + "/" + month_dir, [](std::string_view n) {
        const data_name_t dn = name_parse(n);
        return dn.kind != data_kind_t::unknown && dn.dated;
    });
}

// One month directory's bytes per day, and the directory's change time
// when they were counted: a month other than the newest is counted again
// only when a file has come or gone in it.
struct month_t {
    std::int64_t mtime_ns = -1;
    std::map<int, std::uint64_t> days;
};
std::map<std::string, month_t> months_seen; // by "YYYY/MM"; the server's thread

// Adds up file sizes by the date in each name, so several files of one day go into one sum. The
// sizes are lengths, not blocks taken on the disk.
void month_count(const std::string &dir, month_t &m)
{
    m.days.clear();
    for (const std::string &f : data_files(dir)) {
        const data_name_t dn = name_parse(f);
        struct stat st {
        };
        // A file removed between the listing and this call is left out of the sum.
        if (::stat((opts.data_dir + "/" + dir + "/" + f).c_str(), &st) != 0)
            continue;
        // The date packed as decimal digits: 2024, 5 and 9 give 20240000 + 500 + 9 = 20240509, so
        // the order of the map's keys is the order of the days.
        m.days[dn.year * 10000 + dn.month * 100 + dn.day] += static_cast<std::uint64_t>(st.st_size);
    }
}

void days_scan(std::int64_t now_ms)
{
    // With the last count at 100000, a call at 159999 returns early and one at 160000 counts. A
    // call at 90000 counts too: without the last test, a clock set back would hold the old sums
    // until it had caught up.
    if (scanned_at_ms >= 0 && now_ms - scanned_at_ms < SCAN_GAP_MS && now_ms >= scanned_at_ms)
        return;
    scanned_at_ms = now_ms;
    // Years and months both come sorted, so the list runs from oldest to newest and its last entry
    // is the newest month.
    std::vector<std::string> dirs;
    for (const std::string &y : years())
        for (const std::string &m : months(y))
            dirs.push_back(y + "/" + m);
    // Filled from the directories found now, so a month that has gone from the disk drops out when
    // this replaces months_seen.
    std::map<std::string, month_t> seen;
    for (size_t i = 0; i < dirs.size(); ++i) {
        struct stat st {
        };
        if (::stat((opts.data_dir + "/" + dirs[i]).c_str(), &st) != 0)
            continue;
        // Adding or removing a name changes a directory's time, but appending to a file in it does
        // not. That is why the newest month cannot rely on this time and is counted at every scan.
        const std::int64_t mtime_ns =
            static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        month_t &m = seen[dirs[i]];
        const auto old = months_seen.find(dirs[i]);
        const bool newest = i + 1 == dirs.size(); // its files still grow
        if (!newest && old != months_seen.end() && old->second.mtime_ns == mtime_ns) {
            // Brings the old time along with the sums; the two times were just found equal. The
            // emptied entry goes away with the old map below.
            m = std::move(old->second);
        } else {
            m.mtime_ns = mtime_ns;
            month_count(dirs[i], m);
        }
    }
    months_seen = std::move(seen);
    // Built anew from all months. The sums are added, not assigned, because nothing ties the date
    // in a file's name to the directory it lies in.
    day_bytes.clear();
    for (const auto &[_, m] : months_seen)
        for (const auto &[day, bytes] : m.days)
            day_bytes[day] += bytes;
}

// The newest high file: the last name of the last month that has one.
std::string newest_high_file()
{
    const std::vector<std::string> ys = years();
    // Goes backwards and returns at the first match, so older directories are listed only when the
    // newer ones hold no high file.
    for (auto y = ys.rbegin(); y != ys.rend(); ++y) {
        const std::vector<std::string> ms = months(*y);
        for (auto m = ms.rbegin(); m != ms.rend(); ++m) {
            const std::vector<std::string> fs = data_files(*y + "/" + *m);
            // Other kinds of data file are skipped; a month with only those falls through to the
            // month before.
            for (auto f = fs.rbegin(); f != fs.rend(); ++f)
                if (name_parse(*f).kind == data_kind_t::high)
                    return *y + "/" + *m + "/" + *f;
        }
    }
    // An empty path tells newest_read that there is no high file.
    return {};
}

// Takes the last whole record of a walk.
class last_record_t final : public high_visitor_t
{
  public:
    bool high_record(const high_rec_t &rec) override
    {
        // Each call overwrites the one before, so after the walk the fields hold the last record
        // delivered.
        have = true;
        offset = rec.offset;
        head = rec.head;
        return true;
    }
    // Faults leave no trace here; only the records delivered count.
    void high_fault(const high_fault_t &) override {}
    bool have = false;
    std::uint64_t offset = 0;
    high_head_t head;
};

// Finds the last record of the newest high file, going on from where the answer before stopped.
// When no file can be opened or no record has been found in it, present stays false.
newest_t newest_read()
{
    newest_t n;
    const std::string rel = newest_high_file();
    if (rel.empty())
        return n;
    const std::string path = opts.data_dir + "/" + rel;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return n;
    struct stat st {
    };
    // Asks the open descriptor, so the size belongs to the very file that is walked below, even if
    // the name has changed hands.
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return n;
    }
    // A file that is new or shorter than where the last walk stood is walked
    // from its start; else from its last record on.
    if (walk.path != path || static_cast<std::uint64_t>(st.st_size) < walk.offset) {
        walk = {};
        walk.path = path;
    }
    if (::lseek(fd, static_cast<off_t>(walk.offset), SEEK_SET) >= 0) {
        data_fd_source_t src(fd);
        last_record_t last;
        // If the walk fails or delivers no record, the kept position and head stay as they were.
        if (high_walk(src, last) == 0 && last.have) {
            // The record's offset counts from where this walk began, hence the addition. If the
            // first walk from 0 ends on a record at 5000, the next begins there and meets that
            // record again at 0; with one more record 100 bytes on, the position becomes 5100, and
            // with nothing appended it stays 5000.
            walk.offset += last.offset;
            walk.head = last.head;
            walk.have = true;
        }
    }
    ::close(fd);
    if (!walk.have)
        return n;
    n.present = true;
    n.file = rel;
    n.epoch = time_epoch_get(high_time_get(walk.head));
    // All three low flag bits must be set: flags of 5 give 5 & 7 = 5 and fail. A millisecond field
    // of 1000 or more fails too.
    n.valid = (walk.head.flags & 7u) == 7u && walk.head.msec < 1000;
    return n;
}

struct card_t {
    bool present = false;
    std::uint64_t size = 0;
    std::uint64_t free = 0;
    // Days that have files; days without any are not counted, so this is not the span from first
    // to last.
    int days_kept = 0;
    std::vector<std::pair<int, std::uint64_t>> last_days; // newest last
    // Set only when the free space is known and the rate is above zero; days_left means nothing
    // without it.
    bool have_rate = false;
    double bytes_per_day = 0; // over the whole days among the last ones
    double days_left = 0;
};

// Joins the file system's space with the counted days. The two are independent: the days are
// filled in even when statvfs fails.
card_t card_read(std::int64_t now_ms)
{
    card_t c;
    struct statvfs vfs {
    };
    if (::statvfs(opts.data_dir.c_str(), &vfs) == 0) {
        c.present = true;
        // Block counts are in units of f_frsize. The cast comes before the multiplication so that
        // the product is made in 64 bits.
        c.size = static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize;
        // f_bavail is what an ordinary user may still fill; blocks reserved for the superuser are
        // not in it.
        c.free = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    }
    // Has to come before day_bytes is read; within the scan gap it returns at once and the earlier
    // sums are used.
    days_scan(now_ms);
    c.days_kept = static_cast<int>(day_bytes.size());
    // Takes the newest days from the end of the map and puts each in front, so the list ends up
    // oldest first.
    for (auto it = day_bytes.rbegin();
         it != day_bytes.rend() && c.last_days.size() < SL_STATUS_DAYS_SHOWN; ++it)
        c.last_days.insert(c.last_days.begin(), *it);
    // The newest day is still being written: the rate is of the whole days
    // before it.
    if (c.last_days.size() >= 2) {
        std::uint64_t sum = 0;
        for (size_t i = 0; i + 1 < c.last_days.size(); ++i)
            sum += c.last_days[i].second;
        // Days of 100, 200, 300 and, newest, 40 bytes give 600 / 3 = 200 a day; with 1000 bytes
        // free that makes 5 days left. Days without files are not in the divisor.
        c.bytes_per_day = static_cast<double>(sum) / static_cast<double>(c.last_days.size() - 1);
        // Days of empty files give a rate of zero, which must not become a divisor; the zero rate
        // itself is still reported.
        if (c.present && c.bytes_per_day > 0) {
            c.have_rate = true;
            c.days_left = static_cast<double>(c.free) / c.bytes_per_day;
        }
    }
    return c;
}

// Appends s as a quoted JSON string. Bytes from 0x80 up pass unchanged, so UTF-8 text stays as it
// is.
void json_string(std::string &out, std::string_view s)
{
    out += '"';
    for (const char ch : s) {
        // Where char is signed, a UTF-8 byte is negative and would pass for a control character in
        // the test below; the cast prevents that.
        const auto u = static_cast<unsigned char>(ch);
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += ch;
        } else if (u < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", u);
            out += buf;
        } else {
            out += ch;
        }
    }
    out += '"';
}

// Fixed notation with three decimals: 1.5 gives "1.500".
std::string number(double v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f", v);
    return buf;
}

std::string iso(std::int64_t epoch)
{
    char buf[48];
    const size_t n = time_iso_format(time_from_epoch(epoch), 0, buf);
    return std::string(buf, n);
}

// Takes the packed date apart: 20240509 / 10000 is 2024, 202405 % 100 is 5 and 20240509 % 100 is
// 9, giving "2024-05-09".
std::string day_text(int ymd)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", ymd / 10000, ymd / 100 % 100, ymd % 100);
    return buf;
}

// The status file's whole numbers, and the text keys, as the JSON takes them.
constexpr const char *RECORDER_NUMBERS[] = {"state_code", "written_sec", "written_high",
                                            "lost_sec",   "lost_high",   "frames",
                                            "mismatches", "started",     "newest_valid"};

// Decides what may leave unquoted. The digits are copied as text and not converted, so a long
// count cannot overflow; signs, points and blanks are refused, so "-5" and "1.5" go as strings in
// the JSON and are left out of the metrics.
bool whole_number(const std::string &s)
{
    if (s.empty() || s.size() > 20)
        return false;
    for (const char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

struct figures_t {
    std::int64_t now_ms = 0;
    recorder_t rec;
    newest_t newest;
    card_t card;
};

// One now_ms serves all the ages on a page, so they can be compared with each other.
figures_t figures_get(std::int64_t now_ms)
{
    return {now_ms, recorder_read(now_ms), newest_read(), card_read(now_ms)};
}

// Means something only when newest.present is set. The epoch has no fraction, so the record's
// milliseconds are not taken off; a board time ahead of this clock gives a negative age.
double newest_age_s(const figures_t &f)
{
    return static_cast<double>(f.now_ms - f.newest.epoch * 1000) / 1000.0;
}

std::string json_make(const figures_t &f)
{
    char now[48];
    const size_t now_len = time_iso_format_ms(f.now_ms, now);
    std::string o = "{\"now\":\"" + std::string(now, now_len) + "\"";
    o += ",\"recorder\":{\"present\":";
    o += f.rec.present ? "true" : "false";
    if (f.rec.present) {
        o += ",\"age_s\":" + number(f.rec.age_s);
        // The keys come out in the map's sorted order, not in the order of the file.
        for (const auto &[k, v] : f.rec.values) {
            o += ',';
            json_string(o, k);
            o += ':';
            bool is_number = false;
            for (const char *n : RECORDER_NUMBERS)
                is_number = is_number || k == n;
            // This key is also in the list of numbers, so it has to be tested first to become a
            // boolean. "1" gives true, other digits false, and text that is no whole number falls
            // through to a string.
            if (k == "newest_valid" && whole_number(v))
                o += v == "1" ? "true" : "false";
            else if (is_number && whole_number(v))
                o += v;
            else
                json_string(o, v);
        }
    }
    o += "},\"newest\":{\"present\":";
    o += f.newest.present ? "true" : "false";
    if (f.newest.present) {
        o += ",\"file\":";
        json_string(o, f.newest.file);
        o += ",\"time\":\"" + iso(f.newest.epoch) + "\"";
        o += ",\"age_s\":" + number(newest_age_s(f));
        o += ",\"valid\":";
        o += f.newest.valid ? "true" : "false";
    }
    o += "},\"card\":{\"present\":";
    o += f.card.present ? "true" : "false";
    if (f.card.present) {
        o += ",\"size_bytes\":" + std::to_string(f.card.size);
        o += ",\"free_bytes\":" + std::to_string(f.card.free);
    }
    // Outside the branch above because the days come from the data files, not from statvfs.
    o += ",\"days_kept\":" + std::to_string(f.card.days_kept);
    o += ",\"per_day\":[";
    for (size_t i = 0; i < f.card.last_days.size(); ++i) {
        if (i > 0)
            o += ',';
        o += "{\"day\":\"" + day_text(f.card.last_days[i].first) +
             "\",\"bytes\":" + std::to_string(f.card.last_days[i].second) + "}";
    }
    o += "],\"bytes_per_day\":";
    // With fewer than two days there is no whole day to average, and null keeps that apart from a
    // rate of zero.
    o += f.card.last_days.size() >= 2 ? number(f.card.bytes_per_day) : "null";
    o += ",\"days_left\":";
    o += f.card.have_rate ? number(f.card.days_left) : "null";
    o += "},\"server\":{\"clients\":" + std::to_string(clients.load());
    o += ",\"records_served\":" + std::to_string(served.load());
    o += ",\"live_delay_s\":";
    o +=
        live_last_us.load() != 0 ? number(static_cast<double>(live_delay_us.load()) / 1e6) : "null";
    o += ",\"version\":";
    json_string(o, opts.version);
    o += "}}\n";
    return o;
}

// One metric family: its HELP and TYPE lines and its samples.
class metrics_t
{
  public:
    // The text keeps the order of the calls, so a family has to be followed by its own samples
    // before the next family begins.
    void family(const char *name, const char *type, const char *help)
    {
        out_ += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
    }
    // Labels go in as given; the caller escapes their values with label_value.
    void sample(const char *name, const std::string &labels, const std::string &value)
    {
        out_ += name;
        if (!labels.empty())
            out_ += "{" + labels + "}";
        out_ += " " + value + "\n";
    }
    std::string take()
    {
        return std::move(out_);
    }

  private:
    std::string out_;
};

// Puts a backslash before backslashes and quotes, as a label's value needs.
std::string label_value(std::string_view v)
{
    std::string o;
    for (const char c : v) {
        if (c == '\\' || c == '"')
            o += '\\';
        // A raw newline would end the sample's line, so it is written as a backslash and an n, and
        // the character itself is skipped.
        if (c == '\n') {
            o += "\\n";
            continue;
        }
        o += c;
    }
    return o;
}

std::string metrics_make(const figures_t &f)
{
    metrics_t m;
    // Gives a value only if it is all digits. Without one the callers leave the whole family out,
    // so a missing figure does not look like a zero.
    const auto value = [&](const char *key) -> std::optional<std::string> {
        const auto it = f.rec.values.find(key);
        if (!f.rec.present || it == f.rec.values.end() || !whole_number(it->second))
            return std::nullopt;
        return it->second;
    };
    m.family("tarvik_recorder_status_present", "gauge",
             "Whether the recorder's status file is there (1) or not (0).");
    m.sample("tarvik_recorder_status_present", "", f.rec.present ? "1" : "0");
    if (f.rec.present) {
        m.family("tarvik_recorder_status_age_seconds", "gauge",
                 "Seconds since the recorder last replaced its status file.");
        m.sample("tarvik_recorder_status_age_seconds", "", number(f.rec.age_s));
    }
    if (const auto v = value("state_code")) {
        m.family("tarvik_recorder_state", "gauge",
                 "The recorder's status: 1 WAIT TIME FIX, 3 REC INIT, 4 RECORDING, 6 WRITE ERROR; "
                 "0 STOPPED after a clean stop.");
        // The code is the sample's value and the text its label; a file without the text gives an
        // empty label.
        const auto it = f.rec.values.find("state");
        m.sample("tarvik_recorder_state",
                 "state=\"" + label_value(it != f.rec.values.end() ? it->second : "") + "\"", *v);
    }
    const auto by_file = [&](const char *name, const char *help, const char *sec_key,
                             const char *high_key) {
        const auto s = value(sec_key);
        const auto h = value(high_key);
        // The family's lines must come once and only if a sample follows; with one key missing,
        // the other still goes out.
        if (!s && !h)
            return;
        m.family(name, "counter", help);
        if (s)
            m.sample(name, "file=\"sec\"", *s);
        if (h)
            m.sample(name, "file=\"high\"", *h);
    };
    by_file("tarvik_recorder_written_records_total",
            "Records the recorder has written to files closed without error since its start.",
            "written_sec", "written_high");
    by_file("tarvik_recorder_lost_records_total",
            "Records lost because the recorder fell behind, since its start.", "lost_sec",
            "lost_high");
    const auto single = [&](const char *name, const char *type, const char *help, const char *key) {
        if (const auto v = value(key)) {
            m.family(name, type, help);
            m.sample(name, "", *v);
        }
    };
    single("tarvik_recorder_frames_total", "counter",
           "Frames the recorder has received since its start.", "frames");
    single("tarvik_recorder_check_mismatches_total", "counter",
           "Frames whose check value did not match, since the recorder's start.", "mismatches");
    single("tarvik_recorder_time_valid", "gauge",
           "Whether the newest frame the recorder received had a valid board time.",
           "newest_valid");
    single("tarvik_recorder_start_time_seconds", "gauge",
           "The recorder's start, seconds since the epoch.", "started");
    if (f.newest.present) {
        m.family("tarvik_data_newest_age_seconds", "gauge",
                 "Age of the newest record in the data files, from its board time to this "
                 "machine's clock.");
        m.sample("tarvik_data_newest_age_seconds", "", number(newest_age_s(f)));
        m.family("tarvik_data_newest_time_seconds", "gauge",
                 "Board time of the newest record in the data files, seconds since the epoch.");
        m.sample("tarvik_data_newest_time_seconds", "", std::to_string(f.newest.epoch));
        m.family("tarvik_data_time_valid", "gauge",
                 "Whether the newest record in the data files has a valid board time.");
        m.sample("tarvik_data_time_valid", "", f.newest.valid ? "1" : "0");
    }
    if (f.card.present) {
        m.family("tarvik_card_size_bytes", "gauge", "Size of the file system of the data.");
        m.sample("tarvik_card_size_bytes", "", std::to_string(f.card.size));
        m.family("tarvik_card_free_bytes", "gauge", "Bytes free for the data on its file system.");
        m.sample("tarvik_card_free_bytes", "", std::to_string(f.card.free));
    }
    // Prometheus counts time in seconds: the days go out as seconds.
    m.family("tarvik_card_kept_seconds", "gauge",
             "The days with data files, in seconds (86400 a day).");
    // The long long factor makes the product in 64 bits: 30 days give 2592000.
    m.sample("tarvik_card_kept_seconds", "", std::to_string(f.card.days_kept * 86400LL));
    if (f.card.last_days.size() >= 2) {
        m.family("tarvik_card_daily_use_bytes", "gauge",
                 "Bytes of data files per whole day, over the last days.");
        m.sample("tarvik_card_daily_use_bytes", "", number(f.card.bytes_per_day));
    }
    if (f.card.have_rate) {
        m.family("tarvik_card_full_in_seconds", "gauge",
                 "Time until the card is full at that daily use.");
        // 5 days left give 432000.000.
        m.sample("tarvik_card_full_in_seconds", "", number(f.card.days_left * 86400.0));
    }
    m.family("tarvik_seedlink_clients", "gauge", "SeedLink clients connected.");
    m.sample("tarvik_seedlink_clients", "", std::to_string(clients.load()));
    m.family("tarvik_seedlink_records_served_total", "counter",
             "miniSEED records sent to SeedLink clients since the server's start.");
    m.sample("tarvik_seedlink_records_served_total", "", std::to_string(served.load()));
    m.family("tarvik_seedlink_tap_records_total", "counter",
             "High records taken from the recorder's live tap before they reached the files.");
    m.sample("tarvik_seedlink_tap_records_total", "", std::to_string(tapped.load()));
    // Zero means no record has been sent yet, and then the family is left out.
    if (live_last_us.load() != 0) {
        m.family("tarvik_seedlink_live_delay_seconds", "gauge",
                 "From the board's time of the newest record's last sample to when the "
                 "server sent the record.");
        m.sample("tarvik_seedlink_live_delay_seconds", "",
                 number(static_cast<double>(live_delay_us.load()) / 1e6));
    }
    m.family("tarvik_seedlink_build_info", "gauge", "The server's version.");
    // The value is a constant 1; what is told sits in the label.
    m.sample("tarvik_seedlink_build_info", "version=\"" + label_value(opts.version) + "\"", "1");
    return m.take();
}

} // namespace

// Drops the kept counts and the file position because they may belong to another data directory.
// The server's counters go on. There is no lock here, so it must not run while answers are being
// made.
void sl_status_set(const sl_status_opts_t &o)
{
    opts = o;
    scanned_at_ms = -1;
    day_bytes.clear();
    months_seen.clear();
    walk = {};
}

void sl_status_client_add(int delta)
{
    clients.fetch_add(delta);
}

void sl_status_served_add(std::uint64_t records)
{
    served.fetch_add(records);
}

void sl_status_tap_add(std::uint64_t records)
{
    tapped.fetch_add(records);
}

void sl_status_live_set(std::int64_t last_sample_us, std::int64_t sent_us)
{
    // A record no newer than the last one told changes nothing, so data sent again from the past
    // cannot pass for the live delay.
    if (last_sample_us <= live_last_us.load())
        return;
    live_last_us.store(last_sample_us);
    // A last sample at 10000000 sent at 11500000 gives 1500000, shown as 1.500 seconds. It is
    // negative when the board's clock is ahead.
    live_delay_us.store(sent_us - last_sample_us);
}

// The path must match exactly, so one with a query string gets nothing. The figures are gathered
// only after a match; other paths cost no disk reads.
std::optional<sl_status_page_t> sl_status_answer(std::string_view path, std::int64_t now_ms)
{
    if (!opts.on)
        return std::nullopt;
    if (path == SL_STATUS_JSON_PATH)
        return sl_status_page_t{"application/json", json_make(figures_get(now_ms))};
    if (path == SL_STATUS_METRICS_PATH)
        return sl_status_page_t{"text/plain; version=0.0.4; charset=utf-8",
                                metrics_make(figures_get(now_ms))};
    return std::nullopt;
}

std::optional<sl_status_page_t> sl_status_answer(std::string_view path)
{
    // Has to be the wall clock, as it is set against file times and board times.
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return sl_status_answer(path,
                            std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}
