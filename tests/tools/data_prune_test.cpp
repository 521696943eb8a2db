// Retention: which days go and in what order, what always stays (the newest
// day, today, every file that is not the recorder's, anything behind a
// symbolic link), over a tree with months, a year change and strangers.

#include "data_cli.h"
#include "data_prune.h"
#include "fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

namespace fs = std::filesystem;

int64_t day_number(int y, int m, int d)
{
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = m - 1;
    tm.tm_mday = d;
    return static_cast<int64_t>(::timegm(&tm)) / 86400;
}

// Seconds since 1970 of a UTC date and time.
int64_t utc_s(int y, int m, int d, int h = 0, int min = 0)
{
    return day_number(y, m, d) * 86400 + h * 3600 + min * 60;
}

// The file's modification time.
void mtime_set(const std::string &path, int64_t t)
{
    const timespec ts[2] = {{static_cast<time_t>(t), 0}, {static_cast<time_t>(t), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
}

// When a recorder's file was last written: at the end of the day or hour
// its name gives, as on a card whose files were written in their time.
int64_t written_at(const std::string &rel)
{
    const std::string n = rel.substr(rel.rfind('/') + 1);
    const int y = std::stoi(n.substr(0, 4)), m = std::stoi(n.substr(4, 2)),
              d = std::stoi(n.substr(6, 2));
    return n.ends_with(".high") ? utc_s(y, m, d, std::stoi(n.substr(8, 2)), 59)
                                : utc_s(y, m, d, 23, 59);
}

// The storage the files below root take, as the file system counts it.
uint64_t used(const std::string &root)
{
    uint64_t n = 0;
    for (const auto &e : fs::recursive_directory_iterator(root)) {
        struct stat st {
        };
        if (::lstat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
            n += static_cast<uint64_t>(st.st_blocks) * 512;
    }
    return n;
}

// A tree of five days (2023-12-30 to 2024-05-01) and files that are not
// the recorder's, beside a directory outside it.
struct tree_t {
    fx::dir_t d;
    std::string root = d.at("data");
    std::vector<std::string> days[5];   // the recorder's files of each day, relative to root
    std::vector<std::string> strangers; // everything else, relative to root
    std::string outside = d.at("outside");

    tree_t()
    {
        const std::string kb(4096, 'x'); // one block each, so sizes are easy to count
        auto put = [&](const std::string &rel) { d.write("data/" + rel, kb); };
        days[0] = {"2023/12/20231230.sec", "2023/12/2023123000.high", "2023/12/2023123023.high"};
        days[1] = {"2023/12/20231231.sec"};
        days[2] = {"2024/01/20240101.sec", "2024/01/2024010100.high"};
        days[3] = {"2024/03/20240301.sec", "2024/03/2024030112.high"};
        days[4] = {"2024/05/20240501.sec"};
        for (const auto &day : days)
            for (const std::string &f : day) {
                put(f);
                mtime_set(root + "/" + f, written_at(f));
            }
        strangers = {"2024/01/notes.txt",    "2024/01/20240102.high.bak",
                     "2024/01/20240132.sec", "2024/03/2024030125.high",
                     "2024/04/20240315.sec", "2024/01/2024010100.HIGH",
                     "2023/20231229.sec",    "20231228.sec"};
        for (const std::string &f : strangers)
            put(f);
        fs::create_directories(root + "/2024/02"); // an empty month stays as it is
        // Behind symbolic links: a month, a day file, a year.
        d.write("outside/2024/06/20240601.sec", kb);
        d.write("outside/20240302.sec", kb);
        fs::create_directory_symlink(outside + "/2024/06", root + "/2024/06");
        fs::create_symlink(outside + "/20240302.sec", root + "/2024/03/20240302.sec");
        fs::create_directory_symlink(outside + "/2024", root + "/2022");
        d.write("data/2025", kb); // a file named like a year
        strangers.push_back("2025");
    }

    // Runs a prune with the file system's size set so that `free_blocks`
    // of 4096 bytes are free now.
    int prune(prune_opts_t o, uint64_t free_blocks, std::string *out)
    {
        const uint64_t total = used(root) + free_blocks * 4096;
        o.dir = root;
        if (o.now == 0)
            o.now = o.today * 86400 + 12 * 3600;
        o.space_get = [this, total](int, prune_space_t *s) {
            s->total = total;
            s->avail = total - used(root);
            return 0;
        };
        char *buf = nullptr;
        size_t len = 0;
        FILE *f = open_memstream(&buf, &len);
        const int rc = prune_run(o, f);
        std::fclose(f);
        out->assign(buf, len);
        std::free(buf);
        return rc;
    }

    std::set<std::string> present() const
    {
        std::set<std::string> s;
        for (const auto &e : fs::recursive_directory_iterator(root))
            if (e.is_regular_file() || e.is_symlink())
                s.insert(e.path().string().substr(root.size() + 1));
        return s;
    }
};

TEST(DataPrune, OldestDaysGoFirstAndOnlyTheRecordersFiles)
{
    struct case_t {
        const char *what;
        bool min_free; // a goal of free space ...
        double pct;    // ... of this percentage
        int64_t keep_days = -1;
        bool dry_run = false;
        int status;
        int removed; // days removed, oldest first
    };
    // The tree takes 18 blocks; 5 free of 23 is 21.7%. Day 0 has 3 blocks,
    // day 1 one, day 2 two; day 3 is today and day 4 the newest.
    const case_t cases[] = {
        {"free space met already", true, 20, -1, false, 0, 0},
        {"the oldest day is enough", true, 30, -1, false, 0, 1},
        {"three days", true, 44, -1, false, 0, 3},
        {"cannot be met: today and the newest day stay", true, 90, -1, false, 1, 3},
        {"dry run", true, 90, -1, true, 1, 3},
        {"older than today only", false, 0, 0, false, 0, 3},
        {"nothing older than 61 days before today", false, 0, 61, false, 0, 1},
        {"nothing old enough", false, 0, 100, false, 0, 0},
        {"age and free space together", true, 30, 61, false, 0, 1},
        {"free space wants more than age", true, 36, 61, false, 0, 2},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.what);
        tree_t t;
        const std::set<std::string> before = t.present();
        prune_opts_t o;
        o.has_min_free = c.min_free;
        o.min_free_is_pct = true;
        o.min_free_pct = c.pct;
        o.has_keep_days = c.keep_days >= 0;
        o.keep_days = c.keep_days;
        o.dry_run = c.dry_run;
        o.today = day_number(2024, 3, 1);
        std::string out;
        EXPECT_EQ(t.prune(o, 5, &out), c.status) << out;
        std::set<std::string> want = before;
        for (int i = 0; i < c.removed && !c.dry_run; ++i)
            for (const std::string &f : t.days[i])
                want.erase(f);
        EXPECT_EQ(t.present(), want) << out;
        for (int i = 0; i < 5; ++i)
            for (const std::string &f : t.days[i]) {
                const std::string line = std::string(c.dry_run ? "would remove " : "removed ") +
                                         t.root + "/" + f + " (4096 bytes)\n";
                EXPECT_EQ(out.find(line) != std::string::npos, i < c.removed) << line << out;
            }
        // The strangers and what lies behind the links.
        EXPECT_TRUE(fs::exists(t.outside + "/2024/06/20240601.sec"));
        EXPECT_TRUE(fs::exists(t.outside + "/20240302.sec"));
        EXPECT_TRUE(fs::is_directory(t.root + "/2024/02"));
        // 2023/12 goes with the first two days; 2023 keeps a stranger.
        EXPECT_EQ(fs::exists(t.root + "/2023/12"), c.removed < 2 || c.dry_run);
        EXPECT_TRUE(fs::exists(t.root + "/2023"));
        EXPECT_EQ(out.find(" directory " + t.root + "/2023/12\n") != std::string::npos,
                  c.removed >= 2)
            << out;
        EXPECT_EQ(out.find(" directory " + t.root + "/2023\n"), std::string::npos) << out;
    }
}

TEST(DataPrune, AYearLeftEmptyGoesAndSizesAreBytes)
{
    tree_t t;
    fs::remove(t.root + "/2023/20231229.sec");
    prune_opts_t o;
    o.has_min_free = true;
    o.min_free_bytes = 9 * 4096; // 5 blocks free; day 0 and day 1 add 4
    o.today = day_number(2024, 6, 1);
    std::string out;
    EXPECT_EQ(t.prune(o, 5, &out), 0) << out;
    EXPECT_FALSE(fs::exists(t.root + "/2023")) << out;
    EXPECT_NE(out.find("removed directory " + t.root + "/2023\n"), std::string::npos) << out;
    // The sum in IEC units with the exact byte count; free space likewise.
    EXPECT_NE(out.find("removed 2 days, 2023-12-30 to 2023-12-31, 16.0 KiB (16384 bytes); "),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(" KiB ("), std::string::npos) << out;
    EXPECT_TRUE(fs::exists(t.root + "/2024/01/20240101.sec"));
}

TEST(DataPrune, OnePruneOfATreeAtATime)
{
    tree_t t;
    const int fd = ::open(t.root.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    prune_opts_t o;
    o.has_keep_days = true;
    o.today = day_number(2024, 6, 1);
    std::string out;
    EXPECT_EQ(t.prune(o, 5, &out), 1);
    EXPECT_TRUE(fs::exists(t.root + "/2023/12/20231230.sec")) << "nothing removed";
    ::close(fd);
    EXPECT_EQ(t.prune(o, 5, &out), 0) << out;
}

// A card on which the day being recorded is not the last by name (a record
// dated years ahead), or whose clock is not the board's, or whose older
// files are still being written: the days in use stay, in a dry run as in
// a real one, and each is named with its reason.
TEST(DataPrune, DaysInUseStay)
{
    struct file_case_t {
        const char *rel;
        int64_t mtime; // 0: when its name says
    };
    struct case_t {
        const char *what;
        int64_t today; // the system's day
        int64_t now;   // and time
        int64_t keep_days = 0;
        std::vector<file_case_t> files;
        std::vector<const char *> open; // files a process holds open
        std::set<std::string> removed;  // days, "YYYYMMDD"
        std::vector<std::string> kept;  // the lines about days kept
    };
    const int64_t may3 = utc_s(2024, 5, 3, 12, 0);
    const std::vector<file_case_t> three_days = {
        {"2024/05/20240501.sec", 0},           {"2024/05/2024050123.high", 0},
        {"2024/05/20240502.sec", 0},           {"2024/05/2024050223.high", 0},
        {"2024/05/20240503.sec", may3 - 30},   {"2024/05/2024050311.high", may3 - 10},
        {"2040/05/20400503.sec", may3 - 7200}, {"2040/05/2040050307.high", may3 - 7200},
    };
    const case_t cases[] = {
        {"a future name, the clock right",
         day_number(2024, 5, 3),
         may3,
         0,
         three_days,
         {},
         {"20240501", "20240502"},
         {}},
        {"a future name, the clock years ahead",
         day_number(2030, 1, 1),
         utc_s(2030, 1, 1),
         0,
         three_days,
         {},
         {"20240501", "20240502"},
         {}},
        {"a future name, the clock years behind",
         day_number(2001, 1, 1),
         utc_s(2001, 1, 1),
         0,
         three_days,
         {},
         {},
         {}},
        {"the day before written within the hour",
         day_number(2024, 5, 3),
         utc_s(2024, 5, 3, 0, 20),
         0,
         {{"2024/05/20240501.sec", 0},
          {"2024/05/20240502.sec", utc_s(2024, 5, 3, 0, 0)},
          {"2024/05/2024050223.high", utc_s(2024, 5, 2, 23, 59)},
          {"2024/05/20240503.sec", utc_s(2024, 5, 3, 0, 19)},
          {"2024/05/2024050300.high", utc_s(2024, 5, 3, 0, 19)}},
         {},
         {"20240501"},
         {"kept 2024-05-02: ROOT/2024/05/2024050223.high is modified within the last hour"}},
        {"the high file last modified in an older day",
         day_number(2024, 5, 3),
         may3,
         0,
         {{"2024/05/20240501.sec", 0},
          {"2024/05/2024050123.high", 0},
          {"2024/05/20240502.sec", 0},
          {"2024/05/2024050223.high", utc_s(2024, 5, 3, 2, 0)},
          {"2024/05/20240503.sec", may3 - 30}},
         {},
         {"20240501"},
         {"kept 2024-05-02: ROOT/2024/05/2024050223.high is the high file last modified"}},
        {"a file held open",
         day_number(2024, 5, 3),
         may3,
         0,
         three_days,
         {"2024/05/2024050123.high"},
         {"20240502"},
         {"kept 2024-05-01: ROOT/2024/05/2024050123.high is open"}},
    };
    for (const case_t &c : cases)
        for (const bool dry : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (dry ? ", dry run" : ""));
            fx::dir_t d;
            const std::string root = d.at("data");
            for (const file_case_t &f : c.files) {
                d.write("data/" + std::string(f.rel), std::string(4096, 'x'));
                mtime_set(root + "/" + f.rel, f.mtime != 0 ? f.mtime : written_at(f.rel));
            }
            std::vector<int> held;
            for (const char *rel : c.open)
                held.push_back(::open((root + "/" + rel).c_str(), O_RDONLY | O_CLOEXEC));
            prune_opts_t o;
            o.dir = root;
            o.has_keep_days = true;
            o.keep_days = c.keep_days;
            o.dry_run = dry;
            o.today = c.today;
            o.now = c.now;
            char *buf = nullptr;
            size_t len = 0;
            FILE *out = open_memstream(&buf, &len);
            EXPECT_EQ(prune_run(o, out), 0);
            std::fclose(out);
            const std::string text(buf, len);
            std::free(buf);
            for (const int fd : held)
                ::close(fd);

            std::set<std::string> removed;
            for (const file_case_t &f : c.files) {
                const std::string rel = f.rel;
                const std::string day = rel.substr(8, 8);
                const bool said = text.find(std::string(dry ? "would remove " : "removed ") + root +
                                            "/" + rel + " (") != std::string::npos;
                EXPECT_EQ(fs::exists(root + "/" + rel), dry || !said) << rel << "\n" << text;
                if (said)
                    removed.insert(day);
                EXPECT_EQ(said, c.removed.count(day) == 1) << rel << "\n" << text;
            }
            EXPECT_EQ(removed, c.removed) << text;
            std::vector<std::string> want;
            for (std::string k : c.kept) {
                k.replace(k.find("ROOT"), 4, root);
                if (dry)
                    k.replace(0, 4, "would keep");
                want.push_back(k);
            }
            std::vector<std::string> got;
            for (size_t at = 0; at < text.size();) {
                const size_t end = text.find('\n', at);
                const std::string line = text.substr(at, end - at);
                if (line.starts_with("kept ") || line.starts_with("would keep "))
                    got.push_back(line);
                at = end == std::string::npos ? text.size() : end + 1;
            }
            EXPECT_EQ(got, want) << text;
        }
}

// Each removal reaches the journal once: standard output goes there under
// systemd ($JOURNAL_STREAM names it), so syslog is left out; elsewhere
// (cron, a pipe, a file) syslog gets it too.
TEST(DataPrune, LoggedOnceUnderSystemd)
{
    fx::dir_t d;
    const std::string path = d.write("out.txt", std::string("x"));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct stat st {
    };
    ASSERT_EQ(::fstat(fd, &st), 0);
    const std::string same = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    const std::string other = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1);
    EXPECT_FALSE(prune_log_wanted(fd, same.c_str())) << "standard output is the journal";
    EXPECT_TRUE(prune_log_wanted(fd, other.c_str())) << "the journal is another stream";
    EXPECT_TRUE(prune_log_wanted(fd, nullptr)) << "not under systemd";
    EXPECT_TRUE(prune_log_wanted(fd, "garbage"));
    ::close(fd);
}

TEST(DataPrune, MinFreeSizes)
{
    struct case_t {
        const char *text;
        bool ok;
        bool pct;
        double value;
    };
    const case_t cases[] = {
        {"10%", true, true, 10},
        {"2.5%", true, true, 2.5},
        {"100%", true, true, 100},
        {"0", true, false, 0},
        {"4096", true, false, 4096},
        {"500M", true, false, 500.0 * 1024 * 1024},
        {"1.5G", true, false, 1.5 * 1024 * 1024 * 1024},
        {"2GiB", true, false, 2.0 * 1024 * 1024 * 1024},
        {"1tb", true, false, 1024.0 * 1024 * 1024 * 1024},
        {"8K", true, false, 8192},
        {"100B", true, false, 100},
        {"101%", false, false, 0},
        {"-1G", false, false, 0},
        {"+5%", false, false, 0},
        {"G", false, false, 0},
        {"5X", false, false, 0},
        {"5iB", false, false, 0},
        {"5 G", false, false, 0},
        {"", false, false, 0},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.text);
        prune_opts_t o;
        ASSERT_EQ(prune_min_free_parse(c.text, &o), c.ok);
        if (!c.ok)
            continue;
        EXPECT_TRUE(o.has_min_free);
        EXPECT_EQ(o.min_free_is_pct, c.pct);
        EXPECT_DOUBLE_EQ(c.pct ? o.min_free_pct : static_cast<double>(o.min_free_bytes), c.value);
    }
}

} // namespace

TEST(DataCli, SizesInIecUnitsWithTheByteCount)
{
    struct case_t {
        uint64_t bytes;
        const char *text;
    };
    const case_t cases[] = {
        {0, "0 bytes"},
        {1023, "1023 bytes"},
        {1024, "1.0 KiB (1024 bytes)"},
        {16384, "16.0 KiB (16384 bytes)"},
        {3290400, "3.1 MiB (3290400 bytes)"},
        {75263774720, "70.1 GiB (75263774720 bytes)"},
        {uint64_t{1} << 40, "1.0 TiB (1099511627776 bytes)"},
    };
    for (const case_t &c : cases)
        EXPECT_EQ(cli_size_text(c.bytes), c.text) << c.bytes;
}
