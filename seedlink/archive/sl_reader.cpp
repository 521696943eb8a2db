#include "sl_reader.h"

#include "data_name.h"
#include "data_source.h"
#include "data_time.h"
#include "sl_pack.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace
{

constexpr size_t READ_CHUNK = size_t{256} << 10; // bytes read from a file at a time

sl_log_fn links_log;                 // where refused links are told (sl_files_log_set)
std::vector<std::string> links_told; // links refused so far, each told once

// Whether path (below root) is a symbolic link that leads outside root:
// such links are not followed, and each is logged once.
bool link_outside(const std::string &root, const std::string &path)
{
    struct stat st {
    };
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
        return false;
    char *to = ::realpath(path.c_str(), nullptr);
    char *top = ::realpath(root.c_str(), nullptr);
    bool out = true;
    if (to != nullptr && top != nullptr) {
        const size_t n = std::strlen(top);
        out = !(std::strncmp(to, top, n) == 0 && (to[n] == '/' || to[n] == 0 || n == 1));
    }
    std::free(to);
    std::free(top);
    if (out && std::find(links_told.begin(), links_told.end(), path) == links_told.end()) {
        links_told.push_back(path);
        if (links_log)
            links_log(LOG_WARNING,
                      path + ": a symbolic link that leads outside " + root + "; not followed");
    }
    return out;
}

// Names in a directory below root that pass keep(), sorted; links that
// lead outside the root are left out.
template <typename Keep>
std::vector<std::string> dir_list(const std::string &root, const std::string &path, Keep keep)
{
    std::vector<std::string> out;
    DIR *d = ::opendir(path.c_str());
    if (d == nullptr)
        return out;
    while (const dirent *e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (!keep(n))
            continue;
        if ((e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) && link_outside(root, path + "/" + n))
            continue;
        out.push_back(n);
    }
    ::closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

bool digits(const std::string &s, size_t n)
{
    return s.size() == n &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_high(const std::string &n)
{
    return n.size() == 15 && digits(n.substr(0, 10), 10) && n.substr(10) == ".high";
}

// Every high file's relative path in time order, visited lazily: years,
// then months, then files, starting at or after the given parts.
template <typename Visit>
void files_walk(const std::string &root, const std::string &from_year,
                const std::string &from_month, Visit visit)
{
    for (const std::string &y :
         dir_list(root, root, [](const std::string &n) { return digits(n, 4); })) {
        if (y < from_year)
            continue;
        for (const std::string &m :
             dir_list(root, root + "/" + y, [](const std::string &n) { return digits(n, 2); })) {
            if (y == from_year && m < from_month)
                continue;
            for (const std::string &f : dir_list(root, root + "/" + y + "/" + m, is_high))
                if (!visit(y + "/" + m + "/" + f))
                    return;
        }
    }
}

} // namespace

std::string sl_files_next(const std::string &root, const std::string &after)
{
    std::string y, m;
    if (after.size() > 8) {
        y = after.substr(0, 4);
        m = after.substr(5, 2);
    }
    std::string found;
    files_walk(root, y, m, [&](const std::string &rel) {
        if (rel > after) {
            found = rel;
            return false;
        }
        return true;
    });
    return found;
}

std::vector<std::string> sl_files_list(const std::string &root, const std::string &before)
{
    std::vector<std::string> out;
    files_walk(root, "", "", [&](const std::string &rel) {
        if (!before.empty() && rel >= before)
            return false;
        out.push_back(rel);
        return true;
    });
    return out;
}

std::string sl_files_newest(const std::string &root)
{
    const auto years = dir_list(root, root, [](const std::string &n) { return digits(n, 4); });
    for (auto y = years.rbegin(); y != years.rend(); ++y) {
        const auto months =
            dir_list(root, root + "/" + *y, [](const std::string &n) { return digits(n, 2); });
        for (auto m = months.rbegin(); m != months.rend(); ++m) {
            const auto files = dir_list(root, root + "/" + *y + "/" + *m, is_high);
            if (!files.empty())
                return *y + "/" + *m + "/" + files.back();
        }
    }
    return {};
}

std::string sl_files_name(int64_t t_us)
{
    const int64_t s = t_us >= 0 ? t_us / 1000000 : (t_us - 999999) / 1000000;
    const data_time_t t = time_from_epoch(s);
    char name[48];
    name_format(data_kind_t::high, t.year, t.month, t.day, t.hour, name);
    char rel[80];
    std::snprintf(rel, sizeof rel, "%04d/%02d/%s", t.year, t.month, name);
    return rel;
}

sl_reader_t::sl_reader_t(std::string root, sl_log_fn log)
    : root_(std::move(root)), log_(std::move(log))
{
}

void sl_files_log_set(sl_log_fn log)
{
    links_log = std::move(log);
}

void sl_reader_t::start_at_time(int64_t t_us)
{
    started_ = true;
    skip_before_ = t_us;
    buf_.clear();
    offset_ = 0;
    ino_ = 0;
    last_len_ = 0;
    // Records of this time live in the file named by its hour, or a later one.
    const std::string name = sl_files_name(t_us);
    if (::access((root_ + "/" + name).c_str(), F_OK) == 0 &&
        !link_outside(root_, root_ + "/" + name))
        file_ = name;
    else
        file_ = sl_files_next(root_, name);
}

void sl_reader_t::start_at_end()
{
    started_ = true;
    skip_before_ = 0;
    buf_.clear();
    file_ = sl_files_newest(root_);
    offset_ = 0;
    ino_ = 0;
    last_len_ = 0;
    if (file_.empty())
        return;
    // Walk the newest file once to find where its last whole record ends,
    // so that a half-written record at the end is read when it is done.
    bool at_end = false;
    read(
        SIZE_MAX, [](const high_rec_t &) { return true; }, &at_end);
}

namespace
{

// Collects what the walker reports over a stretch of bytes.
class collect_t final : public high_visitor_t
{
  public:
    collect_t(const std::function<bool(const high_rec_t &)> &fn, size_t max, int64_t skip_before)
        : fn_(fn), max_(max), skip_before_(skip_before)
    {
    }
    bool high_record(const high_rec_t &rec) override
    {
        taken_ = rec.offset + high_rec_len(rec.head.freq);
        if (sl_head_time_us(rec.head) + 1000000 <= skip_before_)
            return true;
        ++delivered_;
        return fn_(rec) && delivered_ < max_;
    }
    void high_fault(const high_fault_t &f) override
    {
        if (f.kind == high_fault_kind_t::change)
            return;
        faults_.push_back(f);
        // Skipped stretches are taken; a cut tail waits for its remainder.
        if (f.kind != high_fault_kind_t::tail)
            taken_ = f.offset + f.length;
    }

    const std::function<bool(const high_rec_t &)> &fn_;
    size_t max_;
    int64_t skip_before_;
    size_t delivered_ = 0;
    uint64_t taken_ = 0; // bytes from the start of the stretch that are done with
    std::vector<high_fault_t> faults_;
};

} // namespace

bool sl_reader_t::step(size_t max, const std::function<bool(const high_rec_t &)> &fn, size_t *n,
                       bool finished)
{
    const std::string path = root_ + "/" + file_;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT)
            log_(LOG_ERR, "cannot open " + path + ": " + std::strerror(errno));
        return false;
    }
    // The file is followed by its identity: one cut short below what was
    // taken (a torn tail cut off, a rewrite) or a new file under the name
    // (replaced, or the folder made again) is read once more from its start.
    struct stat st {
    };
    if (::fstat(fd, &st) == 0) {
        const bool other = ino_ != 0 && (st.st_ino != ino_ || st.st_dev != dev_);
        bool shrank = static_cast<uint64_t>(st.st_size) < offset_;
        if (!other && !shrank && last_len_ > 0) {
            // Cut and written on at once (a torn tail or garbage after a
            // power cut cut off, new records after it): the last bytes taken
            // are not what they were.
            uint8_t now[HIGH_HEAD_LEN];
            shrank = ::pread(fd, now, sizeof now, static_cast<off_t>(last_at_)) !=
                         static_cast<ssize_t>(sizeof now) ||
                     std::memcmp(now, last_head_, sizeof now) != 0;
        }
        if (other || shrank) {
            log_(LOG_WARNING,
                 path +
                     (other ? ": another file under this name"
                            : ": shrank from " + std::to_string(offset_) + " to " +
                                  std::to_string(st.st_size) + " bytes" + " or was written over") +
                     "; read again from its start");
            offset_ = 0;
            last_len_ = 0;
            if (reread_)
                reread_();
        }
        dev_ = st.st_dev;
        ino_ = st.st_ino;
    }
    // Enough for the records asked for and the head after them, which the
    // walker looks at to tell a whole record from a torn one.
    const size_t want =
        max - *n > READ_CHUNK / HIGH_REC_MAX ? READ_CHUNK : (max - *n + 2) * HIGH_REC_MAX;
    std::vector<uint8_t> &chunk = buf_;
    chunk.resize(want);
    const ssize_t got = ::pread(fd, chunk.data(), chunk.size(), static_cast<off_t>(offset_));
    const int err = errno;
    ::close(fd);
    if (got < 0) {
        log_(LOG_ERR, "cannot read " + path + ": " + std::strerror(err));
        return false;
    }
    if (got == 0)
        return false;
    const bool full_chunk = static_cast<size_t>(got) == want;
    chunk.resize(static_cast<size_t>(got));
    data_mem_source_t src(chunk);
    collect_t c(fn, max - *n, skip_before_);
    (void)high_walk(src, c);
    for (const high_fault_t &f : c.faults_) {
        const bool cut = f.kind == high_fault_kind_t::tail;
        if (cut && !finished)
            continue; // the recorder is still writing it, or the chunk ended
        char at[64];
        std::snprintf(at, sizeof at, "%llu", static_cast<unsigned long long>(offset_ + f.offset));
        log_(LOG_WARNING, path + ": offset " + at + ": " + f.text + "; not served");
        if (cut)
            c.taken_ = f.offset + f.length;
    }
    // Garbage filling a whole chunk is skipped, not waited on.
    if (c.taken_ == 0 && full_chunk && want == READ_CHUNK)
        c.taken_ = chunk.size();
    if (c.taken_ >= HIGH_HEAD_LEN) {
        // The last bytes taken, to see later that they are still there.
        std::memcpy(last_head_, chunk.data() + c.taken_ - HIGH_HEAD_LEN, HIGH_HEAD_LEN);
        last_at_ = offset_ + c.taken_ - HIGH_HEAD_LEN;
        last_len_ = HIGH_HEAD_LEN;
    }
    offset_ += c.taken_;
    *n += c.delivered_;
    return c.taken_ > 0;
}

size_t sl_reader_t::read(size_t max, const std::function<bool(const high_rec_t &)> &fn,
                         bool *at_end)
{
    size_t n = 0;
    *at_end = false;
    bool stop = false;
    auto wrapped = [&](const high_rec_t &r) {
        if (!fn(r)) {
            stop = true;
            return false;
        }
        return true;
    };
    while (n < max && !stop) {
        if (file_.empty()) {
            file_ = sl_files_next(root_, "");
            offset_ = 0;
            ino_ = 0;
            last_len_ = 0;
            if (file_.empty()) {
                *at_end = true;
                return n;
            }
        }
        if (step(max, wrapped, &n, false))
            continue;
        // Nothing more in this file for now. It is finished once a later
        // file exists: then its last bytes are read for good.
        const std::string next = sl_files_next(root_, file_);
        if (next.empty()) {
            *at_end = true;
            return n;
        }
        while (n < max && !stop && step(max, wrapped, &n, true)) {
        }
        if (n >= max || stop)
            break;
        file_ = next;
        offset_ = 0;
        ino_ = 0;
        last_len_ = 0;
    }
    return n;
}
