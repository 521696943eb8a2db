/*
 * Frees space in a dated data tree by deleting whole days of files, oldest first, until a
 * free-space goal, an age limit or both are met. prune_main turns the command line into options,
 * and prune_run hands them to a pruner_t, whose run locks the tree, scans it into a map keyed by
 * day, marks the files in use and then walks the map. The order matters: the marks point into the
 * scanned days, so the map must not change after they are set. Free space is read again after each
 * day handled, which is what ends the walk. Below the root, directories are opened and files
 * removed relative to open descriptors, without following symbolic links.
 */
#include "data_prune.h"

#include "data_cli.h"
#include "data_time.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

namespace
{

constexpr const char *HELP =
    R"(Usage: tarvik-data prune [--min-free SIZE|PCT] [--keep-days N] [--dry-run] DIR

Keeps a data tree from filling its card: removes whole days of the
recorder's files below DIR (the day's sec file YYYY/MM/YYYYMMDD.sec and its
hourly high files YYYY/MM/YYYYMMDDHH.high), oldest day first, and then the
month and year directories they leave empty, until
  --min-free SIZE|PCT  this much of the file system of DIR is free: a size
                       in bytes with K, M, G or T (powers of 1024), or a
                       percentage of the file system's size, like 10%. Free
                       is what an ordinary user may still write (df's
                       "Avail").
and/or
  --keep-days N        no day older than N days is left: the current UTC
                       day and the N days before it stay (0: only today).
With both, both goals are met.

It never removes the newest day present nor the current UTC day, nor a
day holding a file the recorder may still be writing: a file modified
within the last hour, the last modified sec file or high file, or a file
some process has open. The newest day is both the last by name and the day
of the file last modified (a record dated years ahead does not make the day
being recorded old). It never removes a file whose name and place are not
the recorder's (other files, and the directories holding them, stay), never
anything outside DIR, and follows no symbolic link below DIR.

  --dry-run            list what would be removed, remove nothing
  -h, --help           this text
  -V, --version        the version of tarvik-data

Every removal, and every day kept for a file in use, is printed on standard
output; when standard output is neither a terminal nor the journal (cron,
a pipe) it is also logged to syslog at LOG_INFO.
Two prunes of one tree do not run at once: the second one fails.

Exit status: 0 the goal is met (also when nothing had to go); 1 it cannot be
met with the days that may be removed, or DIR or a file could not be read or
removed; 2 usage error.

Examples:
  tarvik-data prune --min-free 10% /home/data
  tarvik-data prune --keep-days 90 --dry-run /home/data
)";

// An open descriptor, closed when it goes.
class fd_t
{
  public:
    explicit fd_t(int fd = -1) : fd_(fd) {}
    ~fd_t()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    fd_t(fd_t &&o) noexcept : fd_(o.fd_)
    {
        o.fd_ = -1;
    }
    fd_t &operator=(fd_t &&o) noexcept
    {
        // The swap hands the old descriptor to o, whose destructor closes it, so assigning over an
        // open fd_t leaks nothing.
        std::swap(fd_, o.fd_);
        return *this;
    }
    fd_t(const fd_t &) = delete;
    fd_t &operator=(const fd_t &) = delete;
    int get() const
    {
        return fd_;
    }

  private:
    int fd_;
};

// A directory below another one, never through a symbolic link.
fd_t dir_open(int parent, const char *name)
{
    // O_NOFOLLOW covers the last path component only, which is enough because callers pass a
    // single name relative to an open parent.
    return fd_t(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The names in a directory, "." and ".." left out; false on a read error.
bool names_list(int dirfd, std::vector<std::string> *names)
{
    // closedir closes the descriptor it was given, so the listing works on a duplicate and the
    // caller's stays open. For the root this also keeps the flock, which lasts while a descriptor
    // of the same open file remains. The duplicate shares its read position with the original,
    // hence the rewind before reading.
    const int fd = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        return false;
    DIR *d = ::fdopendir(fd);
    if (d == nullptr) {
        ::close(fd);
        // On failure fdopendir has not taken the descriptor over, so it is closed by hand here;
        // after success closedir does that.
        return false;
    }
    ::rewinddir(d);
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared before each call so that a value left by other code is not taken for a read error.
    errno = 0;
    while (const dirent *e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names->emplace_back(e->d_name);
        errno = 0;
    }
    const bool ok = errno == 0;
    ::closedir(d);
    return ok;
}

// The value of exactly n digits at s[from], or -1.
int digits_get(std::string_view s, size_t from, size_t n)
{
    if (from + n > s.size())
        return -1;
    // Signs and blanks are refused as well, which -1 reports without ambiguity since a valid
    // result is never negative. For "2024050112.high", from 4 and n 2 give 5, the month.
    int v = 0;
    for (size_t i = from; i < from + n; ++i) {
        if (s[i] < '0' || s[i] > '9')
            return -1;
        v = v * 10 + (s[i] - '0');
    }
    return v;
}

bool date_ok(int y, int m, int d)
{
    namespace chr = std::chrono;
    return chr::year_month_day{chr::year{y}, chr::month{static_cast<unsigned>(m)},
                               chr::day{static_cast<unsigned>(d)}}
        .ok();
}

// One of the recorder's files.
struct file_t {
    std::string name;                       // "2024050112.high"
    int hour = -1;                          // high files; -1 for the sec file
    uint64_t size = 0;                      // bytes
    // Can differ from size: a sparse file takes less storage than its length, and a small one is
    // rounded up to whole blocks. The dry run's estimate of free space is built on this value.
    uint64_t freed = 0;                     // bytes of storage it takes (st_blocks)
    int64_t mtime_ns = 0;                   // last modification
    // Compared with the open files by identity rather than by path, so a file opened under another
    // path is still recognised.
    std::pair<uint64_t, uint64_t> id{0, 0}; // device and inode
};

constexpr int64_t NS_PER_S = 1000000000;
constexpr int64_t RECENT_S = 3600; // a file modified since may still be written

// Every file some process has open: the targets of the descriptors in
// /proc/PID/fd that can be read.
std::vector<std::pair<uint64_t, uint64_t>> proc_open_files()
{
    std::vector<std::pair<uint64_t, uint64_t>> out;
    DIR *proc = ::opendir("/proc");
    if (proc == nullptr)
        return out;
    while (const dirent *p = ::readdir(proc)) {
        // Process directories are the ones with numeric names; the rest of /proc is skipped.
        if (p->d_name[0] < '0' || p->d_name[0] > '9')
            continue;
        const std::string fd_dir = std::string("/proc/") + p->d_name + "/fd";
        DIR *fds = ::opendir(fd_dir.c_str());
        // A process may have ended, or its descriptors may be closed to this user, so it is passed
        // over. Run as an ordinary user, the list therefore covers only the processes that user
        // may inspect.
        if (fds == nullptr)
            continue;
        while (const dirent *f = ::readdir(fds)) {
            struct stat st {
            };
            // The flag 0 makes fstatat follow the link in /proc to the open file itself, giving
            // the device and inode to compare. Pipes, sockets and devices are dropped. A file
            // opened several times appears several times, which does no harm to the later search.
            if (f->d_name[0] != '.' && ::fstatat(::dirfd(fds), f->d_name, &st, 0) == 0 &&
                S_ISREG(st.st_mode))
                out.emplace_back(static_cast<uint64_t>(st.st_dev),
                                 static_cast<uint64_t>(st.st_ino));
        }
        ::closedir(fds);
    }
    ::closedir(proc);
    return out;
}

// One day of the recorder's files.
struct day_t {
    int year = 0, month = 0, day = 0;
    std::vector<file_t> files; // high files by hour, then the sec file
};

// A month directory: the entries it holds, and how many of them go.
struct month_t {
    // Counts every name found by the scan, including those that are not the recorder's, so a
    // directory with a foreign file never reaches removed == entries.
    size_t entries = 0;
    size_t removed = 0;
};

// One prune of one tree, meant for a single run: the maps, totals and error flag start empty and
// are never reset. Problems with single files or days set errors_ and the work goes on, while
// failing to open or lock the root, or to read the free space, ends the run at once.
class pruner_t
{
  public:
    pruner_t(const prune_opts_t &opts, FILE *out) : opts_(opts), out_(out) {}
    int run();

  private:
    bool scan();
    bool month_scan(int year, int month, int fd);
    bool space_read(prune_space_t *s);
    bool goal_met(const prune_space_t &s) const;
    bool day_remove(const day_t &d);
    void in_use_find();
    const char *in_use_why(const file_t &f) const;
    void tell(int priority, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
    std::string where(int year, int month, const std::string &name) const;

    // A reference, so the options must outlive the pruner.
    const prune_opts_t &opts_;
    FILE *out_;
    // Stays open for the whole run: year directories are opened relative to it, the free space is
    // read through it and the lock is held on it. Destroying the pruner closes it and so releases
    // the lock.
    fd_t root_;
    // The ordered map gives the removal order: iterating it goes from the oldest day to the
    // newest.
    std::map<int64_t, day_t> days_;                 // by day since 1970
    std::map<std::pair<int, int>, month_t> months_; // (year, month) directories seen
    std::map<int, size_t> years_;                   // year directories and their entries
    uint64_t freed_ = 0;                            // storage freed (or, dry, that would be)
    uint64_t bytes_ = 0;                            // file bytes removed
    bool errors_ = false;
    int64_t newest_modified_ = INT64_MIN;             // day of the file last modified
    // This and last_high_ point into the file vectors of days_, so nothing may add to, sort or
    // erase from those once in_use_find has run.
    const file_t *last_sec_ = nullptr;                // the sec file last modified
    const file_t *last_high_ = nullptr;               // the high file last modified
    std::vector<std::pair<uint64_t, uint64_t>> open_; // files some process has open, sorted
};

// Later by modification time, then by name (which for one kind is by date).
bool modified_later(const file_t &a, const file_t &b)
{
    // The name settles equal times, so the choice does not depend on the order in which files are
    // visited.
    return a.mtime_ns != b.mtime_ns ? a.mtime_ns > b.mtime_ns : a.name > b.name;
}

// Must run after scan, when days_ has its final content and order. One pass finds the last
// modified file of each kind and, over both kinds, the day of the last modified file.
void pruner_t::in_use_find()
{
    const file_t *last = nullptr;
    for (const auto &[key, d] : days_)
        for (const file_t &f : d.files) {
            // A reference to the pointer itself, so the assignment below updates the member for
            // this file's kind.
            const file_t *&kind = f.hour < 0 ? last_sec_ : last_high_;
            if (kind == nullptr || modified_later(f, *kind))
                kind = &f;
            if (last == nullptr || modified_later(f, *last)) {
                last = &f;
                newest_modified_ = key;
            }
        }
    open_ = opts_.open_files_get ? opts_.open_files_get() : proc_open_files();
    // in_use_why looks files up with a binary search, which needs this order whichever source gave
    // the list.
    std::sort(open_.begin(), open_.end());
}

// Why the recorder may still be writing f, or null.
const char *pruner_t::in_use_why(const file_t &f) const
{
    // Compares addresses, so f must be the element stored in days_; a copy of it would not match.
    if (&f == last_sec_)
        return "the sec file last modified";
    if (&f == last_high_)
        return "the high file last modified";
    // With now at 10000 s the limit is 6400 s: a file modified at exactly 6400 s does not count,
    // one nanosecond later does. A time in the future counts as recent too.
    if (f.mtime_ns > (opts_.now - RECENT_S) * NS_PER_S)
        return "modified within the last hour";
    if (std::binary_search(open_.begin(), open_.end(), f.id))
        return "open";
    return nullptr;
}

// Builds paths for messages only; the removals use descriptors. An empty name gives the month
// directory: "/home/data/" with 2024 and 5 becomes "/home/data/2024/05".
std::string pruner_t::where(int year, int month, const std::string &name) const
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "/%04d/%02d", year, month);
    std::string p = opts_.dir;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    return p + buf + (name.empty() ? "" : "/" + name);
}

// Sends errors and warnings to standard error with the program's name in front, the rest to out_,
// and copies both to syslog when logging is on. A message longer than 511 bytes is cut.
void pruner_t::tell(int priority, const char *fmt, ...)
{
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    // Syslog priorities grow as severity falls (LOG_ERR is 3, LOG_WARNING 4, LOG_INFO 6), so <=
    // selects warnings and anything worse.
    FILE *to = priority <= LOG_WARNING ? stderr : out_;
    std::fprintf(to, "%s%s\n", priority <= LOG_WARNING ? "tarvik-data prune: " : "", text);
    std::fflush(to);
    if (opts_.log)
        ::syslog(priority, "%s", text);
}

// Adds the month's files to days_, grouped by the date in their names. Names that do not fit are
// passed over silently but still count as entries, which later keeps the directory from being
// removed.
bool pruner_t::month_scan(int year, int month, int fd)
{
    std::vector<std::string> names;
    if (!names_list(fd, &names)) {
        tell(LOG_ERR, "cannot read %s: %s", where(year, month, "").c_str(), std::strerror(errno));
        return false;
    }
    months_[{year, month}].entries = names.size();
    for (const std::string &n : names) {
        // Exactly the recorder's names, of this very month directory.
        const bool sec = n.size() == 12 && n.compare(8, 4, ".sec") == 0;
        const bool high = n.size() == 15 && n.compare(10, 5, ".high") == 0;
        if (!sec && !high)
            continue;
        const int y = digits_get(n, 0, 4), m = digits_get(n, 4, 2), d = digits_get(n, 6, 2);
        const int h = high ? digits_get(n, 8, 2) : -1;
        // Requiring m to equal the directory's month, already known to be 1 to 12, and d to be at
        // least 1 means date_ok only has to reject days such as 30 February. A file lying in the
        // wrong month's directory is left alone.
        if (y != year || m != month || d < 1 || !date_ok(y, m, d) || (high && (h < 0 || h > 23)))
            continue;
        struct stat st {
        };
        if (::fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        // Midnight is an exact multiple of 86400, so the division loses nothing: 2024-05-01 is
        // 1714521600 s, day 19844. The options' today is counted the same way, so the two compare
        // directly.
        const int64_t key = time_epoch_get(data_time_t{y, m, d, 0, 0, 0}) / 86400;
        day_t &day = days_[key];
        day.year = y;
        day.month = m;
        day.day = d;
        day.files.push_back(
            file_t{n,
                   h,
                   static_cast<uint64_t>(st.st_size),
                   static_cast<uint64_t>(st.st_blocks) * 512,
                   static_cast<int64_t>(st.st_mtim.tv_sec) * NS_PER_S + st.st_mtim.tv_nsec,
                   {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)}});
    }
    return true;
}

// Walks the year and month directories below the root. An unreadable one makes the result false
// but does not stop the walk, so run can still work with the days that were found.
bool pruner_t::scan()
{
    std::vector<std::string> years;
    if (!names_list(root_.get(), &years)) {
        tell(LOG_ERR, "cannot read %s: %s", opts_.dir.c_str(), std::strerror(errno));
        return false;
    }
    bool ok = true;
    for (const std::string &yn : years) {
        // Exactly four digits, so a year is 0 to 9999 and "%04d" later gives back the very same
        // directory name.
        const int y = yn.size() == 4 ? digits_get(yn, 0, 4) : -1;
        if (y < 0)
            continue;
        const fd_t yfd = dir_open(root_.get(), yn.c_str());
        if (yfd.get() < 0)
            continue; // a file or a symbolic link named like a year: not ours
        std::vector<std::string> months;
        if (!names_list(yfd.get(), &months)) {
            tell(LOG_ERR, "cannot read %s/%s: %s", opts_.dir.c_str(), yn.c_str(),
                 std::strerror(errno));
            ok = false;
            continue;
        }
        // Counts every entry, not just months, so day_remove takes the year directory away only if
        // all it held were month directories that went.
        years_[y] = months.size();
        for (const std::string &mn : months) {
            const int m = mn.size() == 2 ? digits_get(mn, 0, 2) : -1;
            if (m < 1 || m > 12)
                continue;
            const fd_t mfd = dir_open(yfd.get(), mn.c_str());
            if (mfd.get() >= 0 && !month_scan(y, m, mfd.get()))
                ok = false;
        }
    }
    for (auto &[key, d] : days_)
        std::sort(d.files.begin(), d.files.end(), [](const file_t &a, const file_t &b) {
            // High files by hour, the sec file (hour -1) last.
            return (a.hour < 0 ? 99 : a.hour) < (b.hour < 0 ? 99 : b.hour);
        });
    return ok;
}

// Fills in the space now free, from the caller's function if one is set, else from the file
// system. Run calls it again after each day, so the real effect of the removals is measured rather
// than added up.
bool pruner_t::space_read(prune_space_t *s)
{
    int rc = 0;
    if (opts_.space_get) {
        rc = opts_.space_get(root_.get(), s);
    } else {
        struct statvfs v {
        };
        rc = ::fstatvfs(root_.get(), &v);
        if (rc == 0) {
            // f_bavail leaves out the blocks reserved for root, and both counts are in units of
            // f_frsize, not f_bsize.
            s->avail = static_cast<uint64_t>(v.f_bavail) * v.f_frsize;
            s->total = static_cast<uint64_t>(v.f_blocks) * v.f_frsize;
        }
    }
    if (rc != 0) {
        tell(LOG_ERR, "cannot read the free space of %s: %s", opts_.dir.c_str(),
             std::strerror(errno));
        return false;
    }
    // Nothing was really removed in a dry run, so the storage that would have gone is added: 5 GiB
    // free and 3 GiB listed count as 8 GiB, never more than the whole size.
    if (opts_.dry_run)
        s->avail = std::min(s->total, s->avail + freed_);
    return true;
}

// Judges the free space only; the age limit is checked in run. Without a free-space goal it is met
// from the start. With 10% of a 200 GiB file system, at least 20 GiB must be free.
bool pruner_t::goal_met(const prune_space_t &s) const
{
    if (!opts_.has_min_free)
        return true;
    if (opts_.min_free_is_pct)
        return static_cast<double>(s.avail) >=
               opts_.min_free_pct / 100.0 * static_cast<double>(s.total);
    return s.avail >= opts_.min_free_bytes;
}

// Removes one day's files, or lists them in a dry run, then the month and year directories this
// empties. A file that cannot be removed is reported and makes the result false, but the others
// are still tried.
bool pruner_t::day_remove(const day_t &d)
{
    char ym[8];
    std::snprintf(ym, sizeof ym, "%02d", d.month);
    char yn[8];
    std::snprintf(yn, sizeof yn, "%04d", d.year);
    const fd_t yfd = dir_open(root_.get(), yn);
    const fd_t mfd = yfd.get() >= 0 ? dir_open(yfd.get(), ym) : fd_t();
    if (mfd.get() < 0) {
        tell(LOG_ERR, "cannot open %s: %s", where(d.year, d.month, "").c_str(),
             std::strerror(errno));
        return false;
    }
    bool ok = true;
    month_t &month = months_[{d.year, d.month}];
    for (const file_t &f : d.files) {
        const std::string path = where(d.year, d.month, f.name);
        if (opts_.dry_run) {
            tell(LOG_INFO, "would remove %s (%" PRIu64 " bytes)", path.c_str(), f.size);
        } else {
            // Still the regular file it was when the tree was read.
            struct stat st {
            };
            if (::fstatat(mfd.get(), f.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISREG(st.st_mode) || ::unlinkat(mfd.get(), f.name.c_str(), 0) != 0) {
                tell(LOG_ERR, "cannot remove %s: %s", path.c_str(),
                     errno != 0 ? std::strerror(errno) : "no longer a regular file");
                ok = false;
                continue;
            }
            tell(LOG_INFO, "removed %s (%" PRIu64 " bytes)", path.c_str(), f.size);
        }
        // Reached only for files removed or listed. A failed one is not counted, so its month
        // stays short of its entries and the directory is kept.
        freed_ += f.freed;
        bytes_ += f.size;
        ++month.removed;
    }
    // The month directory, and its year's, when nothing else is in them.
    if (month.removed == month.entries) {
        const std::string mpath = where(d.year, d.month, "");
        bool gone = opts_.dry_run;
        // Removing a directory fails if it is not empty, so a file created since the scan keeps
        // the month in place, and the year's count is then left as it was.
        if (!opts_.dry_run)
            gone = ::unlinkat(yfd.get(), ym, AT_REMOVEDIR) == 0;
        if (gone) {
            tell(LOG_INFO, "%s directory %s", opts_.dry_run ? "would remove" : "removed",
                 mpath.c_str());
            // Goes down by one for each month directory gone. A year read with 12 entries is
            // removed along with the twelfth, and the check for zero keeps the unsigned count from
            // wrapping.
            size_t &left = years_[d.year];
            if (left > 0 && --left == 0) {
                // Cuts the last three characters, the slash and two-digit month:
                // "/home/data/2024/05" becomes "/home/data/2024".
                const std::string ypath = mpath.substr(0, mpath.size() - 3);
                if (opts_.dry_run || ::unlinkat(root_.get(), yn, AT_REMOVEDIR) == 0)
                    tell(LOG_INFO, "%s directory %s", opts_.dry_run ? "would remove" : "removed",
                         ypath.c_str());
            }
        }
    }
    return ok;
}

int pruner_t::run()
{
    // No O_NOFOLLOW here: the root itself may be a symbolic link, unlike the directories below it.
    root_ = fd_t(::open(opts_.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root_.get() < 0 && errno == ENOTDIR) {
        tell(LOG_ERR, "%s is a file, not a directory: give the data root (as /home/data)",
             opts_.dir.c_str());
        return 1;
    }
    if (root_.get() < 0) {
        tell(LOG_ERR, "cannot open %s: %s", opts_.dir.c_str(), std::strerror(errno));
        return 1;
    }
    // Taken before the scan so that two runs never act on the same listing. LOCK_NB makes a second
    // run fail at once instead of waiting.
    if (::flock(root_.get(), LOCK_EX | LOCK_NB) != 0) {
        tell(LOG_ERR, "%s: %s", opts_.dir.c_str(),
             errno == EWOULDBLOCK ? "another prune of this tree is running" : std::strerror(errno));
        return 1;
    }
    if (!scan())
        errors_ = true;
    // Kept whatever the goal: the newest day present, by name and by the
    // files' times, today, and every day with a file in use.
    const int64_t newest = days_.empty() ? INT64_MIN : days_.rbegin()->first;
    in_use_find();
    prune_space_t space;
    if (!space_read(&space))
        return 1;
    uint64_t days_removed = 0;
    const day_t *first = nullptr;
    const day_t *last = nullptr;
    for (const auto &[key, d] : days_) {
        // These days are skipped rather than ending the loop, as later ones may still be
        // removable: with a file dated years ahead, today is not the last key.
        if (key == newest || key == newest_modified_ || key == opts_.today)
            continue;
        // With today at 20000 and 90 days to keep, day 19909 is too old and day 19910 stays.
        const bool too_old = opts_.has_keep_days && key < opts_.today - opts_.keep_days;
        // Stops at the first day that is young enough once the space goal is met. With only an age
        // limit goal_met is always true, so age alone decides; with only a space goal too_old is
        // always false, so space alone does.
        if (!too_old && goal_met(space))
            break; // every later day is newer still
        // One file in use keeps the whole day, so a day is never removed in part for that reason.
        // The first such file is the one named in the message.
        const file_t *busy = nullptr;
        for (const file_t &f : d.files)
            if (busy == nullptr && in_use_why(f) != nullptr)
                busy = &f;
        if (busy != nullptr) {
            tell(LOG_INFO, "%s %04d-%02d-%02d: %s is %s", opts_.dry_run ? "would keep" : "kept",
                 d.year, d.month, d.day, where(d.year, d.month, busy->name).c_str(),
                 in_use_why(*busy));
            continue;
        }
        if (!day_remove(d))
            errors_ = true;
        ++days_removed;
        if (first == nullptr)
            first = &d;
        last = &d;
        if (!space_read(&space))
            return 1;
    }
    const bool met = goal_met(space);
    char pct[32] = "";
    if (space.total > 0)
        std::snprintf(pct, sizeof pct, "%.1f%%",
                      100.0 * static_cast<double>(space.avail) / static_cast<double>(space.total));
    char goal[96] = "";
    if (opts_.has_min_free) {
        if (opts_.min_free_is_pct)
            std::snprintf(goal, sizeof goal, " (goal %g%%)", opts_.min_free_pct);
        else
            std::snprintf(goal, sizeof goal, " (goal %s)",
                          cli_size_text(opts_.min_free_bytes).c_str());
    }
    const char *verb = opts_.dry_run ? "would remove" : "removed";
    if (days_removed == 0) {
        std::fprintf(out_, "%s: nothing to remove; %s free, %s%s\n", opts_.dir.c_str(),
                     cli_size_text(space.avail).c_str(), pct, goal);
    } else {
        char a[16], b[16];
        std::snprintf(a, sizeof a, "%04d-%02d-%02d", first->year, first->month, first->day);
        std::snprintf(b, sizeof b, "%04d-%02d-%02d", last->year, last->month, last->day);
        std::fprintf(out_, "%s: %s %" PRIu64 " day%s, %s to %s, %s; %s free, %s%s\n",
                     opts_.dir.c_str(), verb, days_removed, days_removed == 1 ? "" : "s", a, b,
                     cli_size_text(bytes_).c_str(), cli_size_text(space.avail).c_str(), pct, goal);
    }
    std::fflush(out_);
    // Skipped days can use up the map before enough space is free, so the goal is judged once more
    // from the last reading.
    if (!met) {
        tell(LOG_WARNING,
             "%s: the goal%s cannot be met: only the newest day and today are left to remove, "
             "and they are kept",
             opts_.dir.c_str(), goal);
        return 1;
    }
    return errors_ ? 1 : 0;
}

} // namespace

// Reads a number with an optional unit, in either letter case, and writes to opts only when all of
// it is valid. A repeated option overrides the earlier one, switching between size and percentage
// as needed.
bool prune_min_free_parse(const char *s, prune_opts_t *opts)
{
    const std::string_view t = s;
    double v = 0;
    const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
    // from_chars accepts "inf" and "nan", hence the test for a finite value. The test on the first
    // character also refuses "-0", which v < 0 lets through.
    if (t.empty() || r.ec != std::errc{} || !std::isfinite(v) || v < 0 || t[0] == '-' ||
        t[0] == '+')
        return false;
    std::string unit(r.ptr, t.data() + t.size());
    for (char &c : unit)
        c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    if (unit == "%") {
        if (v > 100)
            return false;
        opts->min_free_is_pct = true;
        opts->min_free_pct = v;
        opts->has_min_free = true;
        return true;
    }
    static constexpr std::string_view UNITS = "KMGT";
    double scale = 1;
    size_t at = 0; // where the unit's B or iB starts
    if (!unit.empty() && UNITS.find(unit[0]) != std::string_view::npos) {
        // Multiplies once per step up to the unit's place in UNITS: G is at index 2, so three
        // times, and "2G" gives 2147483648. Fractions work too: "1.5K" is 1536.
        for (size_t i = 0; i <= UNITS.find(unit[0]); ++i)
            scale *= 1024;
        at = 1;
    }
    const std::string rest = unit.substr(at);
    // "B" may stand alone or follow a unit letter, but "iB" needs one: "10B", "10KB" and "10KiB"
    // pass, "10iB" does not.
    if (!(rest.empty() || rest == "B" || (at == 1 && rest == "IB")))
        return false;
    const double bytes = v * scale;
    // Just below 2^64 (about 1.845e19), because converting a larger double to uint64_t is
    // undefined.
    if (bytes > 1.8e19)
        return false;
    opts->min_free_is_pct = false;
    opts->min_free_bytes = static_cast<uint64_t>(bytes);
    opts->has_min_free = true;
    return true;
}

// Says whether messages should also go to syslog. They should not when a person sees them on a
// terminal or when the journal already receives standard output.
bool prune_log_wanted(int fd, const char *journal_stream)
{
    if (::isatty(fd) != 0)
        return false;
    unsigned long long dev = 0, ino = 0;
    char end = 0;
    struct stat st {
    };
    // JOURNAL_STREAM holds the device and inode of the stream joined to the journal. The trailing
    // %c must find nothing, so "8:123x" is refused. Comparing with fd matters because the variable
    // is inherited and stays set when the output has been redirected elsewhere.
    if (journal_stream != nullptr &&
        std::sscanf(journal_stream, "%llu:%llu%c", &dev, &ino, &end) == 2 &&
        ::fstat(fd, &st) == 0 && static_cast<unsigned long long>(st.st_dev) == dev &&
        static_cast<unsigned long long>(st.st_ino) == ino)
        return false; // the journal has every line of standard output already
    return true;
}

// Runs one prune and returns its exit status. The pruner goes at the return, which closes the root
// and lets another prune take the lock.
int prune_run(const prune_opts_t &opts, FILE *out)
{
    pruner_t p(opts, out);
    return p.run();
}

int prune_main(int argc, char **argv)
{
    // Values from 256 up cannot collide with option characters, which fit in a byte.
    enum { MIN_FREE = 256, KEEP_DAYS, DRY_RUN };
    static constexpr option LONGOPTS[] = {{"min-free", required_argument, nullptr, MIN_FREE},
                                          {"keep-days", required_argument, nullptr, KEEP_DAYS},
                                          {"dry-run", no_argument, nullptr, DRY_RUN},
                                          {nullptr, 0, nullptr, 0}};
    const cli_command_t cmd{"prune", HELP, "", LONGOPTS};
    prune_opts_t o;
    std::vector<std::string> dirs;
    const int rc = cli_parse(
        argc, argv, cmd,
        [&](int opt, const char *arg) {
            long long v = 0;
            switch (opt) {
            case MIN_FREE:
                if (!prune_min_free_parse(arg, &o))
                    return cli_usage_error(
                        "prune",
                        "--min-free takes a size (500M, 2G) or a percentage (10%%), not '%s'", arg);
                break;
            case KEEP_DAYS:
                if (!cli_int_parse(arg, 0, 1000000, &v))
                    return cli_usage_error("prune", "--keep-days takes a number of days, not '%s'",
                                           arg);
                o.has_keep_days = true;
                o.keep_days = v;
                break;
            case DRY_RUN:
                o.dry_run = true;
                break;
            }
            return 0;
        },
        &dirs);
    // A negative result means the command is finished without an error, so it becomes status 0; a
    // positive one is passed on as the status.
    if (rc != 0)
        return rc < 0 ? 0 : rc;
    // Without a goal there would be nothing to decide how much to remove, so at least one must be
    // given.
    if (!o.has_min_free && !o.has_keep_days)
        return cli_usage_error("prune", "give --min-free SIZE|PCT and/or --keep-days N");
    if (dirs.size() != 1)
        return cli_usage_error("prune", dirs.empty() ? "no directory given" : "one directory only");
    o.dir = dirs[0];
    const auto now = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
    // Whole days since 1970 in UTC, the same count as the keys of the scanned days.
    o.today = now.time_since_epoch().count();
    o.now = std::chrono::duration_cast<std::chrono::seconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
    o.log = prune_log_wanted(STDOUT_FILENO, ::getenv("JOURNAL_STREAM"));
    if (o.log)
        ::openlog("tarvik-data", LOG_PID, LOG_USER);
    const int status = prune_run(o, stdout);
    if (o.log)
        ::closelog();
    return status;
}
