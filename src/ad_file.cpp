#include "ad_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "paths.h"

namespace
{

// What tells the two file kinds apart, apart from their names.
struct file_kind_t {
    const char *open_name; // function names in the messages
    const char *out_name;
    const char *close_name;
    bool text; // lines end in LF (sec); else fixed-length records (high)
};

constexpr file_kind_t SEC_KIND{"sec_file_open", "sec_file_out", "sec_file_close", true};
constexpr file_kind_t HIGH_KIND{"high_file_open", "high_file_out", "high_file_close", false};

constexpr std::size_t DIR_LEN = 64;  // data root, year and month fit easily
constexpr std::size_t NAME_LEN = 48; // so do the date and hour of a file name
constexpr std::size_t PATH_LEN = DIR_LEN + 1 + NAME_LEN;

// The stream a batch opened, remembered so that its close can cut the file
// back to whole lines or records after a failed write or close. One per file
// kind; only the recorder on the main thread touches them.
struct open_file_t {
    FILE *fp = nullptr;                // stream from the last open, null once closed
    off_t open_size = -1;              // file size when it was opened; -1 unknown
    int rec_len = 0;                   // length of the last record handed to out (high)
    bool failed = false;               // an out call on fp came back short
    int recs = 0;                      // whole records out accepted on fp
    int stored = 0;                    // records on the storage after the last close
    std::array<char, PATH_LEN> path{}; // the file's full path
    // The last file of this kind whose tail was checked; a file opened again
    // after it is whole, since this process wrote its end.
    std::array<char, PATH_LEN> checked{};
};

open_file_t sec_open{};  // the sec file of the current batch
open_file_t high_open{}; // the high file of the current batch

void month_dir_make(char *dir, std::size_t size, const ad_data_t *rec)
{
    // Built only from the fixed data root and numbers: mkdir_p hands it to
    // the command interpreter.
    std::snprintf(dir, size, "%s/%04d/%02d", TARVIK_DATA_ROOT, rec->tm.tm_year + 1900,
                  rec->tm.tm_mon + 1);
}

// The last line end at or above from, below size: the new size is one past
// it, or from when there is no line end there; -1 when the file cannot be
// read.
off_t last_line_end(int fd, off_t from, off_t size)
{
    std::array<char, 4096> chunk;
    off_t end = size;
    while (end > from) {
        const off_t begin = std::max(from, end - static_cast<off_t>(chunk.size()));
        const auto want = static_cast<std::size_t>(end - begin);
        const ssize_t got = pread(fd, chunk.data(), want, begin);
        if (got != static_cast<ssize_t>(want))
            return -1;
        for (std::size_t i = want; i > 0; --i)
            if (chunk[i - 1] == '\n')
                return begin + static_cast<off_t>(i);
        end = begin;
    }
    return from;
}

constexpr std::size_t HIGH_HEAD_LEN = 14;

// The length of the high record whose head is h, or 0 when h cannot begin a
// record of the file named for t: every record of a high file carries the
// date and hour of its name (both come from the same fields), and a freq
// of 1..AD_SAMPLE.
std::size_t high_rec_len(const unsigned char *h, const struct tm &t)
{
    const unsigned year = static_cast<unsigned>(t.tm_year + 1900) & 0xFFFF;
    const auto freq = static_cast<unsigned>(h[12] | (h[13] << 8));
    if (static_cast<unsigned>(h[0] | (h[1] << 8)) != year ||
        h[2] != static_cast<unsigned char>(t.tm_mon + 1) ||
        h[3] != static_cast<unsigned char>(t.tm_mday) ||
        h[4] != static_cast<unsigned char>(t.tm_hour) || freq < 1 || freq > AD_SAMPLE)
        return 0;
    return HIGH_HEAD_LEN + 18 * freq;
}

constexpr off_t UNREADABLE = -2;

// The first offset at or after from where a whole record of the file named
// for t begins (one that ends within size); -1 when there is none, and
// UNREADABLE when the file cannot be read.
off_t high_next_whole(int fd, off_t from, off_t size, const struct tm &t)
{
    std::array<unsigned char, 8192> chunk;
    constexpr auto HEAD = static_cast<off_t>(HIGH_HEAD_LEN);
    off_t base = from;
    while (size - base >= HEAD) {
        const auto want =
            static_cast<std::size_t>(std::min(static_cast<off_t>(chunk.size()), size - base));
        if (pread(fd, chunk.data(), want, base) != static_cast<ssize_t>(want))
            return UNREADABLE;
        for (std::size_t i = 0; i + HIGH_HEAD_LEN <= want; ++i) {
            const std::size_t len = high_rec_len(&chunk[i], t);
            if (len != 0 && size - (base + static_cast<off_t>(i)) >= static_cast<off_t>(len))
                return base + static_cast<off_t>(i);
        }
        // The next chunk starts with the last head that did not fit in this one.
        base += static_cast<off_t>(want) - (HEAD - 1);
    }
    return -1;
}

// The end of the last whole high record, walking the records by their own
// freq from the start. Where no whole record begins (a head that cannot be
// a record, or a record that runs past the end) the walk looks for the next
// one: found, the bytes between are damage inside the file, left as they
// are (an older run may have appended after a torn record), and the walk
// goes on from there; not found, they are the torn tail. size when the file
// cannot be read.
off_t high_whole_end(int fd, off_t size, const struct tm &t)
{
    off_t pos = 0;
    while (pos < size) {
        if (size - pos >= static_cast<off_t>(HIGH_HEAD_LEN)) {
            unsigned char head[HIGH_HEAD_LEN];
            if (pread(fd, head, sizeof head, pos) != static_cast<ssize_t>(sizeof head))
                return size;
            const std::size_t len = high_rec_len(head, t);
            if (len != 0 && size - pos >= static_cast<off_t>(len)) {
                pos += static_cast<off_t>(len);
                continue;
            }
        }
        const off_t next = high_next_whole(fd, pos + 1, size, t);
        if (next == UNREADABLE)
            return size;
        if (next < 0)
            return pos;
        pos = next;
    }
    return pos;
}

// A file this run has not written yet may end in part of a line or record,
// torn by a power cut: cut that tail off before anything is appended, or
// every record after it would be misread. Nothing else is cut: a sec file
// goes back to its last line end, a high file to the end of its last whole
// record, and a file that is whole is not touched.
void file_tail_check(const file_kind_t &kind, const char *path, const struct tm &t)
{
    const int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return; // a new file, or one the open for appending will report
    struct stat fs;
    if (fstat(fd, &fs) == 0 && S_ISREG(fs.st_mode) && fs.st_size > 0) {
        const off_t keep =
            kind.text ? last_line_end(fd, 0, fs.st_size) : high_whole_end(fd, fs.st_size, t);
        if (keep >= 0 && keep < fs.st_size) {
            if (ftruncate(fd, keep) != 0) {
                const int err = errno;
                syslog(LOG_ERR, "%s(): ftruncate() ERROR. %s", kind.open_name, std::strerror(err));
            } else {
                syslog(LOG_ERR, "%s(): %s ended in an incomplete %s: %lld bytes cut",
                       kind.open_name, path, kind.text ? "line" : "record",
                       static_cast<long long>(fs.st_size - keep));
            }
        }
    }
    close(fd);
}

int file_open(const file_kind_t &kind, open_file_t &st, FILE **fp, const ad_data_t *rec)
{
    char dir[DIR_LEN];
    month_dir_make(dir, sizeof dir, rec);
    struct stat sb;
    if (stat(dir, &sb) != 0)
        mkdir_p(dir, "755"); // the open below tells whether it worked

    const int year = rec->tm.tm_year + 1900;
    const int month = rec->tm.tm_mon + 1;
    char name[NAME_LEN];
    if (kind.text)
        std::snprintf(name, sizeof name, "%04d%02d%02d.sec", year, month, rec->tm.tm_mday);
    else
        std::snprintf(name, sizeof name, "%04d%02d%02d%02d.high", year, month, rec->tm.tm_mday,
                      rec->tm.tm_hour);
    char path[PATH_LEN];
    std::snprintf(path, sizeof path, "%s/%s", dir, name);

    const bool first = std::strncmp(path, st.checked.data(), sizeof path) != 0;
    if (first)
        file_tail_check(kind, path, rec->tm);
    *fp = std::fopen(path, "a");
    if (*fp == nullptr) {
        const int err = errno;
        syslog(LOG_ERR, "%s(): fopen() ERROR. %s", kind.open_name, std::strerror(err));
        return 1;
    }
    // Where this batch's part of the file begins: nothing before it is
    // ever cut away.
    st.fp = *fp;
    st.failed = false;
    st.rec_len = 0;
    st.recs = 0;
    struct stat fs;
    st.open_size = fstat(fileno(*fp), &fs) == 0 ? fs.st_size : -1;
    std::memcpy(st.path.data(), path, sizeof path);
    if (first)
        std::memcpy(st.checked.data(), path, sizeof path);
    return 0;
}

int file_out(const file_kind_t &kind, open_file_t &st, FILE *fp, const void *buf, int len)
{
    if (fp == nullptr)
        return 1;
    const std::size_t want = len > 0 ? static_cast<std::size_t>(len) : 0;
    const std::size_t n = std::fwrite(buf, 1, want, fp);
    const int err = errno;
    if (fp == st.fp)
        st.rec_len = len;
    if (static_cast<int>(n) < len) {
        if (fp == st.fp)
            st.failed = true;
        syslog(LOG_ERR, "%s(): fwrite() return %d < %d. %s", kind.out_name, static_cast<int>(n),
               len, std::strerror(err));
        return 1;
    }
    if (fp == st.fp)
        ++st.recs;
    return 0;
}

// Line ends in [from, to) of the file; -1 when it cannot be read.
int line_ends(int fd, off_t from, off_t to)
{
    std::array<char, 4096> chunk;
    int n = 0;
    for (off_t pos = from; pos < to;) {
        const auto want =
            static_cast<std::size_t>(std::min(static_cast<off_t>(chunk.size()), to - pos));
        if (pread(fd, chunk.data(), want, pos) != static_cast<ssize_t>(want))
            return -1;
        n += static_cast<int>(std::count(chunk.data(), chunk.data() + want, '\n'));
        pos += static_cast<off_t>(want);
    }
    return n;
}

// After a failed write or close the file may end in part of a line or
// record. Appending whole records after it would leave every later record of
// a high file misread, so cut it back to the last complete one. The whole
// records of the batch that stay are then synced and counted as stored.
void file_cut_back(const file_kind_t &kind, open_file_t &st)
{
    if (st.open_size < 0)
        return;
    const int fd = open(st.path.data(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        syslog(LOG_ERR, "%s(): open() ERROR. %s", kind.close_name, std::strerror(err));
        return;
    }
    struct stat fs;
    if (fstat(fd, &fs) == 0 && fs.st_size > st.open_size) {
        off_t keep = st.open_size;
        // An unreadable file keeps only what it held before the batch.
        if (kind.text)
            keep = std::max(st.open_size, last_line_end(fd, st.open_size, fs.st_size));
        else if (st.rec_len > 0)
            keep = st.open_size + (fs.st_size - st.open_size) / st.rec_len * st.rec_len;
        bool kept = true;
        if (keep < fs.st_size && ftruncate(fd, keep) != 0) {
            const int err = errno;
            kept = false;
            syslog(LOG_ERR, "%s(): ftruncate() ERROR. %s", kind.close_name, std::strerror(err));
        }
        if (kept && keep > st.open_size) {
            if (fdatasync(fd) != 0) {
                const int err = errno;
                syslog(LOG_ERR, "%s(): fdatasync() ERROR. %s", kind.close_name, std::strerror(err));
            } else {
                const int n = kind.text ? line_ends(fd, st.open_size, keep)
                                        : static_cast<int>((keep - st.open_size) / st.rec_len);
                st.stored = std::clamp(n, 0, st.recs);
            }
        }
    }
    close(fd);
}

int file_close(const file_kind_t &kind, open_file_t &st, FILE *fp)
{
    if (fp == nullptr)
        return 1;
    // An earlier failed write shows in the error indicator; the close then
    // writes what the buffer still holds, and that can fail too (a full disk
    // often accepts every fwrite and refuses the final flush).
    bool failed = std::ferror(fp) != 0;
    // The batch ends with its data on the storage, not only in the kernel's
    // cache: a power cut right after loses nothing of it.
    if (!failed) {
        const char *what = nullptr;
        if (std::fflush(fp) != 0)
            what = "fflush";
        else if (fdatasync(fileno(fp)) != 0)
            what = "fdatasync";
        if (what != nullptr) {
            const int err = errno;
            failed = true;
            syslog(LOG_ERR, "%s(): %s() ERROR. %s", kind.close_name, what, std::strerror(err));
        }
    }
    if (std::fclose(fp) != 0) {
        const int err = errno;
        failed = true;
        syslog(LOG_ERR, "%s(): fclose() ERROR. %s", kind.close_name, std::strerror(err));
    }
    if (fp == st.fp) {
        st.stored = 0;
        if (failed || st.failed)
            file_cut_back(kind, st);
        else
            st.stored = st.recs;
        st.fp = nullptr;
    }
    return failed ? 1 : 0;
}

// A name of n decimal digits followed by suffix; its digits' value in *v.
bool digits_name(const char *name, std::size_t n, const char *suffix, long *v)
{
    if (std::strlen(name) != n + std::strlen(suffix) || std::strcmp(name + n, suffix) != 0)
        return false;
    long value = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (name[i] < '0' || name[i] > '9')
            return false;
        value = value * 10 + (name[i] - '0');
    }
    *v = value;
    return true;
}

bool newer(const timespec &a, const timespec &b)
{
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// A directory or file of the data tree, with what orders it.
struct tree_entry_t {
    std::array<char, PATH_LEN> path{};
    long key = -1;    // the number its name gives; -1: none yet
    timespec mtime{}; // last modification
};

// Later by modification time, then by name.
bool entry_newer(const tree_entry_t &a, const tree_entry_t &b)
{
    if (b.key < 0)
        return true;
    if (a.mtime.tv_sec != b.mtime.tv_sec || a.mtime.tv_nsec != b.mtime.tv_nsec)
        return newer(a.mtime, b.mtime);
    return a.key > b.key;
}

// The month directories worth a look: the one last by name (a power cut
// tears the file named by the board's latest time) and the two last changed
// (a record with another date has made the one last by name, or a later
// one, since).
struct month_pick_t {
    tree_entry_t by_name;
    std::array<tree_entry_t, 2> changed;
};

void month_pick_add(month_pick_t &pick, const tree_entry_t &e)
{
    if (e.key > pick.by_name.key)
        pick.by_name = e;
    if (entry_newer(e, pick.changed[0])) {
        pick.changed[1] = pick.changed[0];
        pick.changed[0] = e;
    } else if (entry_newer(e, pick.changed[1])) {
        pick.changed[1] = e;
    }
}

// Every month directory "%04d/%02d" under the data root: a stat each, no
// file is looked at.
void months_scan(month_pick_t &pick)
{
    DIR *root = opendir(TARVIK_DATA_ROOT);
    if (root == nullptr)
        return;
    while (const dirent *y = readdir(root)) {
        long year = 0;
        if (!digits_name(y->d_name, 4, "", &year))
            continue;
        char year_dir[DIR_LEN];
        std::snprintf(year_dir, sizeof year_dir, "%s/%04ld", TARVIK_DATA_ROOT, year);
        DIR *yd = opendir(year_dir);
        if (yd == nullptr)
            continue;
        while (const dirent *m = readdir(yd)) {
            long month = 0;
            if (!digits_name(m->d_name, 2, "", &month))
                continue;
            tree_entry_t e;
            std::snprintf(e.path.data(), e.path.size(), "%s/%02ld", year_dir, month);
            struct stat sb;
            if (stat(e.path.data(), &sb) != 0 || !S_ISDIR(sb.st_mode))
                continue;
            e.key = year * 100 + month;
            e.mtime = sb.st_mtim;
            month_pick_add(pick, e);
        }
        closedir(yd);
    }
    closedir(root);
}

// The last modified sec and high file of one month directory join the
// newest so far.
void month_files_scan(const char *dir, tree_entry_t &sec, tree_entry_t &high)
{
    DIR *d = opendir(dir);
    if (d == nullptr)
        return;
    while (const dirent *f = readdir(d)) {
        long key = 0;
        tree_entry_t *best = nullptr;
        if (digits_name(f->d_name, 8, ".sec", &key))
            best = &sec;
        else if (digits_name(f->d_name, 10, ".high", &key))
            best = &high;
        else
            continue;
        struct stat sb;
        if (fstatat(dirfd(d), f->d_name, &sb, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(sb.st_mode))
            continue;
        tree_entry_t e;
        e.key = key;
        e.mtime = sb.st_mtim;
        if (!entry_newer(e, *best))
            continue;
        const std::size_t dir_len = std::strlen(dir);
        const std::size_t name_len = std::strlen(f->d_name);
        if (dir_len + 1 + name_len >= e.path.size())
            continue;
        std::memcpy(e.path.data(), dir, dir_len);
        e.path[dir_len] = '/';
        std::memcpy(e.path.data() + dir_len + 1, f->d_name, name_len + 1);
        *best = e;
    }
    closedir(d);
}

// The date (and hour) a file's name gives, as a record's tm has it.
struct tm name_tm(long key, bool by_hour)
{
    struct tm t {
    };
    if (by_hour) {
        t.tm_hour = static_cast<int>(key % 100);
        key /= 100;
    }
    t.tm_mday = static_cast<int>(key % 100);
    t.tm_mon = static_cast<int>(key / 100 % 100) - 1;
    t.tm_year = static_cast<int>(key / 10000) - 1900;
    return t;
}

// What handing a command line to the command interpreter came to.
enum class shell_result {
    not_started, // no process could be made
    no_shell,    // the interpreter could not be executed (as system()'s 127)
    ran,         // the interpreter ran and ended
};

// Runs the command line with /bin/sh -c and waits for the interpreter, as
// system() does, but leaves the daemon's signals alone: system() ignores
// SIGINT and SIGQUIT while it waits, which would drop a stop signal that
// arrives then. The interpreter starts with the stop signals unblocked and
// at their defaults, not with the daemon's mask.
shell_result shell_run(char *cmd)
{
    posix_spawnattr_t attr;
    if (posix_spawnattr_init(&attr) != 0)
        return shell_result::not_started;
    sigset_t none;
    sigemptyset(&none);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGQUIT);
    sigaddset(&stop, SIGTERM);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &stop);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    char sh[] = "sh";
    char dash_c[] = "-c";
    char *const argv[] = {sh, dash_c, cmd, nullptr};
    pid_t pid = -1;
    const int err = posix_spawn(&pid, "/bin/sh", nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    if (err == EAGAIN || err == ENOMEM)
        return shell_result::not_started;
    if (err != 0)
        return shell_result::no_shell; // the C library reports a failed exec here
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return shell_result::not_started;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 127 ? shell_result::no_shell
                                                           : shell_result::ran;
}

void put_le(unsigned char *&p, std::uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i) {
        *p++ = static_cast<unsigned char>(v & 0xFF);
        v >>= 8;
    }
}

// A 32-bit word at p, least significant byte first, at any alignment.
void put_le32(unsigned char *p, std::uint32_t v)
{
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(p, &v, sizeof v);
    } else {
        unsigned char *q = p;
        put_le(q, v, 4);
    }
}

// The low 24 bits of n samples from s, 3 bytes each, from p on; returns the
// end. Four samples make three whole words.
unsigned char *put_samples24(unsigned char *p, const std::int32_t *s, int n)
{
    int i = 0;
    for (; i + 4 <= n; i += 4, p += 12) {
        const auto s0 = static_cast<std::uint32_t>(s[i]);
        const auto s1 = static_cast<std::uint32_t>(s[i + 1]);
        const auto s2 = static_cast<std::uint32_t>(s[i + 2]);
        const auto s3 = static_cast<std::uint32_t>(s[i + 3]);
        put_le32(p, (s0 & 0xFFFFFFU) | (s1 << 24));
        put_le32(p + 4, ((s1 >> 8) & 0xFFFFU) | (s2 << 16));
        put_le32(p + 8, ((s2 >> 16) & 0xFFU) | (s3 << 8));
    }
    for (; i < n; ++i)
        put_le(p, static_cast<std::uint32_t>(s[i]), 3);
    return p;
}

// Text fields of the sec line, as the printf conversions "%0Nd", "%Nlu",
// "%02X" and "%+Nld" write them. Each returns the end of what it wrote.

// The decimal digits of v.
struct digits_t {
    std::array<char, 10> d; // enough for any 32-bit value
    std::size_t n;
};

digits_t digits_of(std::uint32_t v)
{
    digits_t r;
    r.n = static_cast<std::size_t>(std::to_chars(r.d.begin(), r.d.end(), v).ptr - r.d.begin());
    return r;
}

// fill up to width characters in all, then the digits.
char *put_padded(char *p, const digits_t &v, std::size_t width, char fill)
{
    for (std::size_t i = v.n; i < width; ++i)
        *p++ = fill;
    std::memcpy(p, v.d.data(), v.n);
    return p + v.n;
}

// "%0Nd": the sign, then the digits padded with zeros to width characters
// with the sign.
char *put_zero_padded(char *p, std::int32_t v, std::size_t width)
{
    if (v >= 0)
        return put_padded(p, digits_of(static_cast<std::uint32_t>(v)), width, '0');
    *p++ = '-';
    return put_padded(p, digits_of(0U - static_cast<std::uint32_t>(v)), width - 1, '0');
}

// "%+Nld": blanks, then the sign (always), then the digits, width characters
// with the sign.
char *put_signed(char *p, std::int32_t v, std::size_t width)
{
    const std::uint32_t mag =
        v < 0 ? 0U - static_cast<std::uint32_t>(v) : static_cast<std::uint32_t>(v);
    const digits_t d = digits_of(mag);
    for (std::size_t i = d.n + 1; i < width; ++i)
        *p++ = ' ';
    *p++ = v < 0 ? '-' : '+';
    std::memcpy(p, d.d.data(), d.n);
    return p + d.n;
}

// "%02X": two upper-case hexadecimal digits.
char *put_hex2(char *p, std::uint8_t v)
{
    constexpr char HEX[] = "0123456789ABCDEF";
    *p++ = HEX[v >> 4];
    *p++ = HEX[v & 0xF];
    return p;
}

// The sec line of rec into p: every character of it and the NUL. The
// longest line of a year with at most six characters has SEC_LINE_MAX - 1
// characters.
char *sec_line_put(char *p, const ad_data_t *rec)
{
    p = put_zero_padded(p, rec->year, 4);
    *p++ = '/';
    p = put_zero_padded(p, rec->month, 2);
    *p++ = '/';
    p = put_zero_padded(p, rec->day, 2);
    *p++ = ' ';
    p = put_zero_padded(p, rec->hour, 2);
    *p++ = ':';
    p = put_zero_padded(p, rec->minute, 2);
    *p++ = ':';
    p = put_zero_padded(p, rec->second, 2);
    *p++ = ',';
    p = put_padded(p, digits_of(rec->msec), 3, ' ');
    *p++ = ',';
    p = put_hex2(p, rec->flags);
    for (const std::int32_t v : rec->sec_data) {
        *p++ = ',';
        p = put_signed(p, v, 7);
    }
    *p++ = '\n';
    *p = '\0';
    return p;
}

} // namespace

int sec_file_open(FILE **fp, const ad_data_t *rec)
{
    return file_open(SEC_KIND, sec_open, fp, rec);
}

int sec_file_out(FILE *fp, const void *buf, int len)
{
    return file_out(SEC_KIND, sec_open, fp, buf, len);
}

int sec_file_close(FILE *fp)
{
    return file_close(SEC_KIND, sec_open, fp);
}

int sec_file_stored_get()
{
    return sec_open.stored;
}

int sec_make_rec_data(const ad_data_t *rec, char *buf)
{
    // A year from a frame has at most six characters ("-32768"), and its
    // line always fits. A wider year, which only a record made otherwise
    // can have, makes a line that is cut to the buffer as a formatted
    // print into it would cut it.
    if (rec->year >= -99999 && rec->year <= 999999) {
        sec_line_put(buf, rec);
        return 0;
    }
    std::array<char, SEC_LINE_MAX + 16> line;
    sec_line_put(line.data(), rec);
    std::memcpy(buf, line.data(), SEC_LINE_MAX - 1);
    buf[SEC_LINE_MAX - 1] = '\0';
    return 0;
}

int high_file_open(FILE **fp, const ad_data_t *rec)
{
    return file_open(HIGH_KIND, high_open, fp, rec);
}

int high_file_out(FILE *fp, const void *buf, int len)
{
    return file_out(HIGH_KIND, high_open, fp, buf, len);
}

int high_file_close(FILE *fp)
{
    return file_close(HIGH_KIND, high_open, fp);
}

int high_file_stored_get()
{
    return high_open.stored;
}

void high_make_head(const ad_data_t *rec, unsigned char *buf)
{
    unsigned char *p = buf;
    put_le(p, static_cast<std::uint32_t>(rec->year), 2);
    *p++ = rec->month;
    *p++ = rec->day;
    *p++ = rec->hour;
    *p++ = rec->minute;
    *p++ = rec->second;
    put_le(p, rec->msec, 4);
    *p++ = rec->flags;
    put_le(p, static_cast<std::uint32_t>(rec->freq), 2);
}

int high_make_rec_data(const ad_data_t *rec, unsigned char *buf)
{
    high_make_head(rec, buf);
    unsigned char *p = buf + 14;
    // freq lies in 1..AD_SAMPLE (the settings refuse anything else). At the
    // full rate the rows lie end to end as the record takes them: one run.
    if (rec->freq == AD_SAMPLE) {
        (void)put_samples24(p, &rec->high_data[0][0], AD_CHNUM * AD_SAMPLE);
        return 0;
    }
    for (int c = 0; c < AD_CHNUM; ++c)
        p = put_samples24(p, rec->high_data[c], rec->freq);
    return 0;
}

void ad_file_newest_check()
{
    month_pick_t pick;
    months_scan(pick);
    tree_entry_t sec;
    tree_entry_t high;
    const tree_entry_t *dirs[] = {&pick.by_name, &pick.changed[0], &pick.changed[1]};
    for (std::size_t i = 0; i < std::size(dirs); ++i) {
        const tree_entry_t &d = *dirs[i];
        bool seen = d.key < 0;
        for (std::size_t j = 0; j < i && !seen; ++j)
            seen = dirs[j]->key == d.key;
        if (!seen)
            month_files_scan(d.path.data(), sec, high);
    }
    // Each is then as a file this run has opened before: its first open
    // leaves it alone.
    if (sec.key >= 0) {
        file_tail_check(SEC_KIND, sec.path.data(), name_tm(sec.key, false));
        sec_open.checked = sec.path;
    }
    if (high.key >= 0) {
        file_tail_check(HIGH_KIND, high.path.data(), name_tm(high.key, true));
        high_open.checked = high.path;
    }
}

int mkdir_p(const char *path, const char *mode)
{
    struct stat sb;
    if (stat(path, &sb) == 0)
        return 0;
    // In the background, so that the interpreter returns at once; the wait
    // below gives the creation its time.
    char cmd[2 * PATH_LEN];
    const int n =
        std::snprintf(cmd, sizeof cmd, "mkdir -p -m %s %s > /dev/null 2> /dev/null &", mode, path);
    // A command cut short would lose its redirections and the "&": not started.
    const shell_result r =
        n > 0 && n < static_cast<int>(sizeof cmd) ? shell_run(cmd) : shell_result::not_started;
    if (r == shell_result::not_started) {
        syslog(LOG_ERR, "mkdir_p(): system() error");
        return -1;
    }
    if (r == shell_result::no_shell) {
        syslog(LOG_ERR, "mkdir_p(): system() shell exec error");
        return -1;
    }
    sleep(3);
    return 0;
}
