#pragma once
// What the tests that run the field's own SeedLink clients (slinktool,
// slarchive and libslink's slclient, built from their sources) against
// tarvik-seedlink and the real recorder on the simulated board share: a site (data
// tree, recorder, server on a port of its own), each client as the process
// a user runs, with its state file, what it kept and what it listed, the
// recorder's files as tarvik-data dumps them, and the checks that hold the
// one against the other.

#include "sl_helper.h"
#include "sl_reader.h"

#include <gtest/gtest.h>
#include <libmseed.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace peers
{

constexpr int64_t US = 1000000;
constexpr uint32_t WIRE = 0x1000000; // the numbers on the wire wrap here
// How long a test waits for what takes a second or two normally (a client's
// catch-up, a packet of a kind): generous for a loaded machine; once the test
// has failed, shorter, so that a server that loses records does not keep
// every later wait to its end.
inline int long_wait_ms()
{
    return ::testing::Test::HasFailure() ? 10000 : 90000;
}
constexpr const char *STDBUF = "/usr/bin/stdbuf";
const std::array<std::string, 6> CHANNELS = {"BH1", "BH2", "BH3", "BHU", "BHV", "BHW"};
const std::set<std::string> ALL_STREAMS = {"BH1", "BH2", "BH3", "BHU", "BHV", "BHW", "LCQ", "LOG"};

// Why these tests cannot run here; empty when they can.
inline std::string why_not()
{
    if (::geteuid() != 0)
        return "the simulator needs root (its private mount namespace)";
    for (const char *p : {"slinktool", "slarchive", "slclient"}) {
        const std::string path = std::string(TARVIK_PEERS_BIN) + "/" + p;
        if (::access(path.c_str(), X_OK) != 0)
            return path + " is not there (the test sl_peers_setup builds it): the field's "
                          "SeedLink clients are not tested";
    }
    if (::access(STDBUF, X_OK) != 0)
        return std::string(STDBUF) + " (coreutils) is not there";
    return {};
}

// Skips the test, saying why, where the clients cannot run.
#define PEERS_READY()                                                                              \
    do {                                                                                           \
        if (const std::string why = peers::why_not(); !why.empty())                                \
            GTEST_SKIP() << why;                                                                   \
    } while (0)

// Waits until f() holds, looking every few milliseconds; false on timeout.
inline bool wait_until(const std::function<bool()> &f, int timeout_ms = -1)
{
    const int64_t until = sl::ms_now() + (timeout_ms < 0 ? long_wait_ms() : timeout_ms);
    for (;;) {
        if (f())
            return true;
        if (sl::ms_now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
}

// An unsigned number from the environment; dflt when it is not set.
inline unsigned env_unsigned(const char *name, unsigned dflt)
{
    const char *v = std::getenv(name);
    unsigned n = dflt;
    if (v != nullptr)
        std::from_chars(v, v + std::strlen(v), n);
    return n;
}

// Sleeps ms milliseconds; true, for use inside a condition.
inline bool sleep_ms(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return true;
}

// ---- Times ----

inline int64_t wall_s()
{
    return static_cast<int64_t>(std::time(nullptr));
}

inline int64_t utc_us(int y, int mo, int d, int h, int mi, int s)
{
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d; // timegm carries a day of the year over into the months
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return static_cast<int64_t>(::timegm(&tm)) * US;
}

// The time forms the clients and the server print: 2027-01-04T11:13:01.000000Z
// (libslink 4), 2027,004,16:15:37.000000 (libslink 2, day of the year),
// 2027/01/04 16:15:37.0000 (INFO), 2024-05-01T12:00:05.005Z (tarvik-data).
inline std::optional<int64_t> time_parse(std::string_view s)
{
    std::vector<std::pair<int64_t, size_t>> f; // each run of digits: value, length
    for (size_t i = 0; i < s.size();) {
        if (s[i] < '0' || s[i] > '9') {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < s.size() && s[j] >= '0' && s[j] <= '9')
            ++j;
        int64_t v = 0;
        std::from_chars(s.data() + i, s.data() + j, v);
        f.push_back({v, j - i});
        i = j;
    }
    if (f.size() < 5 || f[0].second != 4)
        return std::nullopt;
    const bool doy = f[1].second == 3;
    const size_t whole = doy ? 5 : 6; // fields before the fraction
    if (f.size() < whole)
        return std::nullopt;
    auto at = [&](size_t i) { return static_cast<int>(f[i].first); };
    int64_t t = doy ? utc_us(at(0), 1, at(1), at(2), at(3), at(4))
                    : utc_us(at(0), at(1), at(2), at(3), at(4), at(5));
    if (f.size() > whole) {
        int64_t frac = f[whole].first;
        for (size_t n = f[whole].second; n < 6; ++n)
            frac *= 10;
        for (size_t n = f[whole].second; n > 6; --n)
            frac /= 10;
        t += frac;
    }
    return t;
}

inline std::tm utc_tm(int64_t s)
{
    const std::time_t t = static_cast<std::time_t>(s);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    return tm;
}

// The simulator's --start form of an epoch second.
inline std::string sim_start(int64_t s)
{
    const std::tm t = utc_tm(s);
    char b[64];
    std::snprintf(b, sizeof b, "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1,
                  t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    return b;
}

// SeedLink's comma form, as the clients' -tw takes it.
inline std::string sl_time(int64_t s)
{
    const std::tm t = utc_tm(s);
    char b[64];
    std::snprintf(b, sizeof b, "%04d,%02d,%02d,%02d,%02d,%02d", t.tm_year + 1900, t.tm_mon + 1,
                  t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    return b;
}

// The INFO form of a time (to 0.1 ms).
inline std::string info_time(int64_t us)
{
    const std::tm t = utc_tm(us / US);
    char b[80];
    std::snprintf(b, sizeof b, "%04d/%02d/%02d %02d:%02d:%02d.%04d", t.tm_year + 1900, t.tm_mon + 1,
                  t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, static_cast<int>(us % US / 100));
    return b;
}

inline std::string hex6(uint64_t seq)
{
    char b[16];
    std::snprintf(b, sizeof b, "%06" PRIX64, seq % WIRE);
    return b;
}

// A number as the clients print it (decimal) and in hex.
inline std::string seq_text(uint64_t seq)
{
    char b[48];
    std::snprintf(b, sizeof b, "%" PRIu64 " (%" PRIX64 ")", seq, seq);
    return b;
}

// Whether wire number b comes after a (numbers less than half a lap apart).
inline bool seq_after(uint32_t a, uint32_t b)
{
    return a != b && ((b - a) & (WIRE - 1)) < WIRE / 2;
}

// ---- The recorder's files ----

struct sample_t {
    int64_t t_ms = 0;
    int32_t v = 0;
    bool operator==(const sample_t &) const = default;
};
using files_t = std::array<std::vector<sample_t>, 6>; // per channel, in time order

// Every sample of the high files below data, as `tarvik-data dump --csv
// --long` lists them: per channel, its true time and value.
inline files_t files_dump(const std::string &data, std::string *err)
{
    files_t out;
    const std::string cmd =
        std::string("'") + TARVIK_DATA_BIN + "' dump --csv --long --type high '" + data + "' 2>&1";
    FILE *p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) {
        *err = "cannot run tarvik-data";
        return out;
    }
    char line[256];
    std::string prefix; // the date and hour of the rows, whose start in epoch ms is base
    int64_t base = 0;
    bool head = true;
    while (std::fgets(line, sizeof line, p) != nullptr) {
        const std::string_view l(line);
        if (head) {
            head = false;
            if (l.rfind("time,channel,value", 0) != 0) {
                *err = "tarvik-data dump: " + std::string(l);
                break;
            }
            continue;
        }
        // 2024-05-01T12:00:05.005Z,3,-1234
        if (l.size() < 28 || l[24] != ',') {
            *err = "tarvik-data dump: " + std::string(l);
            break;
        }
        if (prefix != l.substr(0, 13)) {
            prefix = std::string(l.substr(0, 13));
            base = *time_parse(prefix + ":00:00Z") / 1000;
        }
        auto num = [&](size_t at, size_t n) {
            int v = 0;
            std::from_chars(line + at, line + at + n, v);
            return v;
        };
        const int64_t t = base + (num(14, 2) * 60 + num(17, 2)) * 1000 + num(20, 3);
        const unsigned ch = static_cast<unsigned>(l[25] - '1');
        int32_t v = 0;
        const char *end = line + l.size();
        while (end > line && (end[-1] == '\n' || end[-1] == '\r'))
            --end;
        std::from_chars(line + 27, end, v);
        if (ch < 6)
            out[ch].push_back({t, v});
    }
    const int st = ::pclose(p);
    if (err->empty() && st != 0)
        *err = "tarvik-data dump failed";
    return out;
}

// Board time (epoch s) of the first second after the newest record.
inline int64_t board_after_newest(const std::string &data)
{
    sl_reader_t rd(data, [](int, const std::string &) {});
    rd.start_at_time(0);
    int64_t last = 0;
    bool at_end = false;
    while (!at_end)
        (void)rd.read(
            10000,
            [&](const high_rec_t &r) {
                last = sl_head_time_us(r.head);
                return true;
            },
            &at_end);
    return last / US + 1;
}

// ---- miniSEED records as the clients keep them ----

struct mrec_t {
    std::string sta, loc, cha;
    char quality = 0;
    int64_t start_us = 0;
    double rate = 0;
    int64_t nsamp = 0;
    std::vector<int32_t> samples; // data records
    std::string text;             // log records
    std::vector<uint8_t> bytes;   // the record as it came

    [[nodiscard]] int64_t end_us() const
    {
        return rate > 0 ? start_us + std::llround(static_cast<double>(nsamp) * 1e6 / rate)
                        : start_us;
    }
    // What makes it this record whatever number it went under: all past
    // the record's own six-digit sequence field.
    [[nodiscard]] std::string content() const
    {
        return bytes.size() > 6 ? std::string(bytes.begin() + 6, bytes.end()) : std::string();
    }
};

// Decodes one record with libmseed; nullopt when it is not one.
inline std::optional<mrec_t> mrec_parse(const uint8_t *p, size_t n)
{
    std::vector<char> buf(p, p + n);
    MSRecord *msr = nullptr;
    if (msr_parse(buf.data(), static_cast<int>(n), &msr, static_cast<int>(n), 1, 0) != MS_NOERROR ||
        msr == nullptr) {
        msr_free(&msr);
        return std::nullopt;
    }
    mrec_t r;
    r.sta = msr->station;
    r.loc = msr->location;
    r.cha = msr->channel;
    r.quality = msr->dataquality;
    r.start_us = msr->starttime; // HPTMODULUS is a million
    r.rate = msr->samprate;
    r.nsamp = msr->samplecnt;
    if (msr->sampletype == 'i') {
        const int32_t *s = static_cast<const int32_t *>(msr->datasamples);
        r.samples.assign(s, s + msr->numsamples);
    } else if (msr->sampletype == 'a') {
        r.text.assign(static_cast<const char *>(msr->datasamples),
                      static_cast<size_t>(msr->numsamples));
    }
    r.bytes.assign(p, p + n);
    msr_free(&msr);
    return r;
}

// The 512-byte records of one file, in file order.
inline std::vector<mrec_t> mseed_read(const std::string &path)
{
    std::vector<mrec_t> v;
    const std::string b = fx::read_all(path);
    for (size_t at = 0; at + SL_RECLEN <= b.size(); at += SL_RECLEN) {
        auto r = mrec_parse(reinterpret_cast<const uint8_t *>(b.data()) + at, SL_RECLEN);
        if (!r) {
            ADD_FAILURE() << path << ": offset " << at << " is not a miniSEED record";
            continue;
        }
        v.push_back(std::move(*r));
    }
    return v;
}

// Every record of every file below dir (an SDS tree).
inline std::vector<mrec_t> tree_read(const std::string &dir)
{
    std::vector<mrec_t> v;
    std::error_code ec;
    if (!std::filesystem::exists(dir, ec))
        return v;
    std::vector<std::string> files;
    for (const auto &e : std::filesystem::recursive_directory_iterator(dir, ec))
        if (e.is_regular_file())
            files.push_back(e.path().string());
    std::sort(files.begin(), files.end());
    for (const std::string &f : files) {
        auto r = mseed_read(f);
        v.insert(v.end(), std::make_move_iterator(r.begin()), std::make_move_iterator(r.end()));
    }
    return v;
}

// ---- What the server holds ----

struct held_t {
    uint64_t seq = 0; // the whole number, as a SeedLink 4.0 session sees it
    mrec_t rec;
};

// Everything the server sends to a SeedLink 4.0 FETCH from number first on
// (all streams), in the order sent, under the numbers of the archive index,
// which never wrap (a 3.1 session sees their low 24 bits).
inline std::vector<held_t> fetch(uint16_t port, uint64_t first)
{
    std::vector<held_t> v;
    sl::client_t c(port);
    if (!c.ok())
        return v;
    for (const std::string &cmd : std::vector<std::string>{"SLPROTO 4.0", "STATION XX_TARV",
                                                           "DATA " + std::to_string(first)}) {
        c.send(cmd);
        if (c.line() != "OK") {
            ADD_FAILURE() << "the server refused " << cmd << " in a SeedLink 4.0 session";
            return v;
        }
    }
    c.send("ENDFETCH");
    for (;;) {
        const auto p = c.packet_v4(sl::WAIT_MS);
        if (!p || p->end)
            break;
        if (p->info)
            continue;
        auto r = mrec_parse(p->rec.data(), p->rec.size());
        if (r)
            v.push_back({p->number, std::move(*r)});
    }
    return v;
}

// ---- The clients ----

enum class peer_kind_t { slinktool, slarchive, slclient };

inline const char *peer_name(peer_kind_t k)
{
    switch (k) {
    case peer_kind_t::slinktool:
        return "slinktool";
    case peer_kind_t::slarchive:
        return "slarchive";
    case peer_kind_t::slclient:
        return "slclient";
    }
    return "?";
}

// For the names of parameterised tests.
inline void PrintTo(peer_kind_t k, std::ostream *os)
{
    *os << peer_name(k);
}

// The protocol a client is told to speak: libslink 4's clients (slinktool,
// slclient) choose 4.0 by themselves, and speak 3.1 when told so (-3);
// slarchive (libslink 2) speaks 3.1 alone.
enum class proto_t { v4_0, v3_1 };

// One packet as a client listed it in its output.
struct listed_t {
    uint64_t seq = 0;   // 4.0: the whole number; 3.1: the wire's 24 bits
    std::string cha;    // empty until its description line came
    int64_t nsamp = -1; // samples (characters of a log record)
    int64_t start_us = 0;
    bool operator<(const listed_t &o) const
    {
        return std::tie(seq, cha, nsamp, start_us) < std::tie(o.seq, o.cha, o.nsamp, o.start_us);
    }
};

// The channel code of a source name as the clients print it:
// FDSN:XX_TARV_00_B_H_1 (libslink 4) or XX_TARV_00_BH1 (libslink 2).
inline std::string sid_channel(std::string_view sid)
{
    std::vector<std::string> parts;
    size_t from = sid.rfind(':') == std::string_view::npos ? 0 : sid.rfind(':') + 1;
    for (;;) {
        const size_t at = sid.find('_', from);
        parts.emplace_back(sid.substr(from, at - from));
        if (at == std::string_view::npos)
            break;
        from = at + 1;
    }
    if (sid.rfind("FDSN:", 0) == 0 && parts.size() >= 6)
        return parts[3] + parts[4] + parts[5];
    return parts.size() >= 4 ? parts[3] : std::string();
}

// Takes one line of a client's output into the listing: "..., seq N,
// Received ..." opens a packet, the line naming its source, samples and
// start time describes it.
inline void listing_take(std::string_view l, std::vector<listed_t> *v)
{
    const size_t seq = l.find(", seq ");
    if (seq != std::string_view::npos && l.find("Received", seq) != std::string_view::npos) {
        listed_t p;
        const char *b = l.data() + seq + 6;
        uint64_t n = 0;
        std::from_chars(b, l.data() + l.size(), n);
        p.seq = n;
        v->push_back(p);
        return;
    }
    const size_t samples = l.find(" samples, ");
    if (samples == std::string_view::npos || v->empty() || !v->back().cha.empty())
        return;
    const size_t comma = l.find(", ");
    const size_t sp = l.rfind(' ', comma);
    const std::string_view sid = l.substr(sp == std::string_view::npos ? 0 : sp + 1,
                                          comma - (sp == std::string_view::npos ? 0 : sp + 1));
    listed_t &p = v->back();
    p.cha = sid_channel(sid);
    size_t ns = l.rfind(' ', samples - 1);
    ns = ns == std::string_view::npos ? 0 : ns + 1;
    std::from_chars(l.data() + ns, l.data() + samples, p.nsamp);
    // The start follows the rate ("50 Hz, " or "50 sps, ").
    size_t rate = l.find(" Hz, ", samples);
    size_t skip = 5;
    if (rate == std::string_view::npos) {
        rate = l.find(" sps, ", samples);
        skip = 6;
    }
    if (rate != std::string_view::npos) {
        std::string_view t = l.substr(rate + skip);
        t = t.substr(0, t.find(' '));
        if (const auto us = time_parse(t))
            p.start_us = *us;
    }
}

// The server of the running site, which a client's stop may hold still for
// a moment (see peer_t::stop); -1 while none runs.
inline pid_t &server_held()
{
    static pid_t pid = -1;
    return pid;
}

// Whether a process sleeps in a wait for input (select, poll and their
// kin), as /proc tells it.
inline bool waits_for_input(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    long nr = -1;
    if (!(in >> nr))
        return false;
#if defined(__x86_64__)
    return nr == 7 || nr == 23 || nr == 270 || nr == 271; // poll, select, pselect6, ppoll
#else
    return false;
#endif
}

// One client as a user runs it, in a folder of its own: its state file (-x),
// what it keeps (slinktool: a dump file, -o; slarchive: an SDS tree;
// slclient: nothing but what it prints) and the output of each run, which
// it prints line by line as it would on a terminal.
class peer_t
{
  public:
    peer_t(peer_kind_t kind, proto_t proto, std::string dir, std::vector<std::string> select,
           uint16_t port)
        : kind_(kind), proto_(proto), dir_(std::move(dir)), select_(std::move(select)), port_(port)
    {
        std::filesystem::create_directories(dir_);
    }
    ~peer_t()
    {
        (void)stop();
    }
    peer_t(const peer_t &) = delete;
    peer_t &operator=(const peer_t &) = delete;

    [[nodiscard]] peer_kind_t kind() const
    {
        return kind_;
    }
    [[nodiscard]] proto_t proto() const
    {
        return proto_;
    }
    // A number of the server's as this client sees and lists it: whole in
    // 4.0, its low 24 bits in 3.1.
    [[nodiscard]] uint64_t seen(uint64_t seq) const
    {
        return proto_ == proto_t::v4_0 ? seq : seq % WIRE;
    }
    [[nodiscard]] std::string state_path() const
    {
        return dir_ + "/state";
    }
    [[nodiscard]] std::string dump_path() const
    {
        return dir_ + "/dump.mseed";
    }
    [[nodiscard]] std::string sds_path() const
    {
        return dir_ + "/sds";
    }

    // A new run; its output goes to run-N.log.
    bool start(const std::vector<std::string> &more = {})
    {
        if (pid_ > 0)
            return false;
        if (kind_ == peer_kind_t::slarchive && proto_ != proto_t::v3_1) {
            ADD_FAILURE() << "slarchive speaks SeedLink 3.1 alone";
            return false;
        }
        take();
        std::vector<std::string> a{STDBUF, "-oL", "-eL",
                                   std::string(TARVIK_PEERS_BIN) + "/" + peer_name(kind_)};
        switch (kind_) {
        case peer_kind_t::slinktool:
            a.insert(a.end(), {"-v", "-p", "-nd", "1", "-x", state_path(), "-o", dump_path()});
            break;
        case peer_kind_t::slarchive:
            a.insert(a.end(), {"-v", "-p", "-nd", "1", "-x", state_path(), "-SDS", sds_path()});
            break;
        case peer_kind_t::slclient:
            a.insert(a.end(), {"-v", "-nd", "1", "-x", state_path()});
            break;
        }
        if (kind_ != peer_kind_t::slarchive && proto_ == proto_t::v3_1)
            a.push_back("-3");
        a.insert(a.end(), select_.begin(), select_.end());
        a.insert(a.end(), more.begin(), more.end());
        a.push_back("127.0.0.1:" + std::to_string(port_));
        log_ = dir_ + "/run-" + std::to_string(runs_.size() + 1) + ".log";
        runs_.push_back(listed_.size());
        read_at_ = 0;
        partial_.clear();
        pid_ = sl::spawn(std::move(a), log_);
        return pid_ > 0;
    }

    // SIGTERM, as at a system's shutdown, and wait: its exit status (-1
    // when it was not running; 128 + 9 when it had to be killed).
    int stop()
    {
        if (pid_ <= 0)
            return -1;
        // slarchive's signal handler logs through localtime(), which
        // deadlocks when the signal lands while slarchive itself is inside
        // localtime(), as it is for every packet it prints (seen here: it
        // never ended, its state file never written). It is signalled only
        // while it waits for data, the server held still for that moment.
        const pid_t hold = kind_ == peer_kind_t::slarchive ? server_held() : -1;
        if (hold > 0) {
            ::kill(hold, SIGSTOP);
            (void)wait_until(
                [&] { return waits_for_input(pid_) && sleep_ms(20) && waits_for_input(pid_); },
                5000);
        }
        ::kill(pid_, SIGTERM);
        const int st = wait_exit();
        if (hold > 0)
            ::kill(hold, SIGCONT);
        if (st < 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
            take();
            return 128 + SIGKILL;
        }
        return status_;
    }
    // Waits for it to end by itself; its exit status, -1 on timeout.
    int wait_exit(int timeout_ms = -1)
    {
        const bool ended = wait_until(
            [&] {
                int st = 0;
                if (::waitpid(pid_, &st, WNOHANG) != pid_)
                    return false;
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                return true;
            },
            timeout_ms);
        if (!ended)
            return -1;
        pid_ = -1;
        take();
        return status_;
    }
    [[nodiscard]] bool running() const
    {
        return pid_ > 0;
    }

    // Every packet listed so far, by all runs in turn.
    const std::vector<listed_t> &listed()
    {
        take();
        return listed_;
    }
    // What it kept: the dump file or the SDS tree (slclient keeps nothing).
    [[nodiscard]] std::vector<mrec_t> kept() const
    {
        switch (kind_) {
        case peer_kind_t::slinktool:
            return mseed_read(dump_path());
        case peer_kind_t::slarchive:
            return tree_read(sds_path());
        case peer_kind_t::slclient:
            break;
        }
        return {};
    }
    [[nodiscard]] bool keeps() const
    {
        return kind_ != peer_kind_t::slclient;
    }

    // The last lines of every run's output, for a failure's message.
    [[nodiscard]] std::string log_tail(size_t n = 1500) const
    {
        std::string s;
        for (size_t i = 1; i <= runs_.size(); ++i) {
            const std::string l = fx::read_all(dir_ + "/run-" + std::to_string(i) + ".log");
            s += "--- " + std::string(peer_name(kind_)) + " run " + std::to_string(i) + ":\n" +
                 (l.size() > n ? "..." + l.substr(l.size() - n) : l);
        }
        return s;
    }
    [[nodiscard]] std::string name() const
    {
        return std::string(peer_name(kind_)) + " " + dir_.substr(dir_.rfind('/') + 1);
    }

  private:
    // Reads what the current run printed since the last look.
    void take()
    {
        if (log_.empty())
            return;
        std::ifstream in(log_, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(read_at_));
        std::string more((std::istreambuf_iterator<char>(in)), {});
        read_at_ += more.size();
        partial_ += more;
        size_t from = 0;
        for (size_t nl; (nl = partial_.find('\n', from)) != std::string::npos; from = nl + 1)
            listing_take(std::string_view(partial_).substr(from, nl - from), &listed_);
        partial_.erase(0, from);
    }

    peer_kind_t kind_;
    proto_t proto_;
    std::string dir_;
    std::vector<std::string> select_;
    uint16_t port_;
    pid_t pid_ = -1;
    int status_ = 0;
    std::string log_;              // the current run's output
    size_t read_at_ = 0;           // bytes of it taken
    std::string partial_;          // a line not yet ended
    std::vector<listed_t> listed_; // every run's packets in turn
    std::vector<size_t> runs_;     // where each run's packets begin in listed_
};

// A client run once to its end (an INFO request, a ping), what it printed
// on its standard output and error apart.
struct ran_t {
    int status = -1;
    std::string out, err;
};
inline ran_t run_once(peer_kind_t kind, const std::vector<std::string> &args, uint16_t port,
                      const std::string &dir)
{
    const std::string out = dir + "/once.out", err = dir + "/once.err";
    std::filesystem::remove(out);
    std::filesystem::remove(err);
    std::vector<std::string> a{"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>\"" + err + "\"",
                               std::string(TARVIK_PEERS_BIN) + "/" + peer_name(kind)};
    a.insert(a.end(), args.begin(), args.end());
    a.push_back("127.0.0.1:" + std::to_string(port));
    const pid_t pid = sl::spawn(std::move(a), out);
    ran_t r;
    int st = 0;
    const bool ended = pid > 0 && wait_until([&] { return ::waitpid(pid, &st, WNOHANG) == pid; });
    if (ended) {
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    } else if (pid > 0) {
        ::kill(pid, SIGKILL); // it hangs: the status stays -1
        ::waitpid(pid, &st, 0);
    }
    r.out = fx::read_all(out);
    r.err = fx::read_all(err);
    return r;
}

// Writes a state file as libslink keeps it, naming `last` as the last number
// received for the station: the client resumes with DATA last + 1. id is
// what the client names the station by: "*" in libslink 4's uni-station
// mode, "XX_TARV" in its multi-station mode; libslink 2 (slarchive) keeps
// "XX UNI" or "XX TARV" and no header.
inline void state_write(const peer_t &p, const std::string &id, uint64_t last)
{
    std::ofstream o(p.state_path());
    if (p.kind() == peer_kind_t::slarchive)
        o << id << " " << last << "\n";
    else
        o << "#V2 StationID  Sequence  [Timestamp]\n" << id << " " << last << "\n";
}

// ---- A site: data tree, recorder, server ----

// A free TCP port on the loopback address (the server keeps one port over its
// restarts, as clients reconnect to it).
// A free port on 127.0.0.1: any, or the one wanted (0 when it is taken).
inline uint16_t port_free(uint16_t want = 0)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(want);
    socklen_t n = sizeof a;
    uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

class site_t
{
  public:
    explicit site_t(const std::string &name)
    {
        std::string tmpl =
            (std::filesystem::temp_directory_path() / ("tarvik-peers-" + name + "-XXXXXX"))
                .string();
        if (::mkdtemp(tmpl.data()) == nullptr)
            std::abort();
        dir_ = tmpl;
        data = dir_ + "/data";
        out = dir_ + "/out";
        status = out + "/run-tarvik/status";
        state = dir_ + "/server.state";
        std::filesystem::create_directories(data);
        port = port_free();
    }
    ~site_t()
    {
        (void)recorder_stop();
        srv_.stop();
        std::error_code ec;
        if (::testing::Test::HasFailure())
            std::printf("the site is kept in %s\n", dir_.c_str());
        else
            std::filesystem::remove_all(dir_, ec);
    }
    site_t(const site_t &) = delete;
    site_t &operator=(const site_t &) = delete;

    [[nodiscard]] std::string at(const std::string &rel) const
    {
        return dir_ + "/" + rel;
    }

    // The server on the site's port, following the recorder's files and its
    // status file, and its live tap when `tap` is set; clients from other
    // addresses than 127.0.0.1 are refused (see log_poke).
    bool server_start(const std::vector<std::string> &more = {})
    {
        std::vector<std::string> a{"--data",        data,
                                   "--state",       state,
                                   "--flush",       "1",
                                   "--status-file", status,
                                   "--allow",       "127.0.0.1/32",
                                   "--listen",      "127.0.0.1:" + std::to_string(port),
                                   "--tap",         tap ? tap_path() : ""};
        a.insert(a.end(), more.begin(), more.end());
        const bool ok = srv_.start(a, at("server.log"));
        server_held() = srv_.pid();
        return ok;
    }
    int server_stop()
    {
        server_held() = -1;
        return srv_.stop();
    }
    [[nodiscard]] std::string server_log() const
    {
        return srv_.log();
    }

    // The recorder in real time at rate frames a second from board time
    // board_s (epoch s), until recorder_stop().
    bool recorder_start(int64_t board_s, int rate = 10)
    {
        if (rec_pid_ > 0)
            return false;
        rec_from_ = records_written();
        rec_pid_ =
            sl::spawn({TARVIK_SIM_BIN, "--daemon", TARVIK_DAEMON_BIN, "--data", data, "--out", out,
                       "--start", sim_start(board_s), "--rate", std::to_string(rate)},
                      at("recorder.log"));
        return rec_pid_ > 0;
    }
    // Its clean stop (SIGTERM): the exit status, -1 when it was not running.
    // A recorder just started is first let write a record of its own, so
    // that the signal does not come before it has taken it over (a slow
    // start, under a sanitizer, would end by the signal instead).
    int recorder_stop()
    {
        if (rec_pid_ <= 0)
            return -1;
        (void)records_wait(rec_from_, 1);
        ::kill(rec_pid_, SIGTERM);
        int st = 0;
        ::waitpid(rec_pid_, &st, 0);
        rec_pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    // The recorder on the simulated clock for `seconds` of board time from
    // board_s, to its end: the exit status.
    int recorder_run(int64_t board_s, int seconds, const std::vector<std::string> &more = {})
    {
        std::vector<std::string> a{"--data",     data,        "--out",
                                   out,          "--start",   sim_start(board_s),
                                   "--sim-time", "--seconds", std::to_string(seconds)};
        a.insert(a.end(), more.begin(), more.end());
        return sl::sim_run(a, at("recorder.log"));
    }
    [[nodiscard]] std::string recorder_log() const
    {
        return fx::read_all(at("recorder.log"));
    }
    // The records the high files hold (of 50 samples a channel).
    [[nodiscard]] size_t records_written() const
    {
        std::error_code ec;
        size_t n = 0;
        for (const auto &e : std::filesystem::recursive_directory_iterator(data, ec))
            if (e.is_regular_file() && e.path().extension() == ".high")
                n += static_cast<size_t>(e.file_size(ec)) / high_rec_len(50);
        return n;
    }
    // Waits until the files hold n records more than `since` (a count from
    // records_written()).
    bool records_wait(size_t since, size_t n)
    {
        return wait_until([&] { return records_written() >= since + n; });
    }

    // A LOG record on demand: the server logs a connection from an address
    // it does not allow, and each such line of its log is a LOG record.
    bool log_poke() const
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(0x7F000002); // 127.0.0.2
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = ::bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) == 0 &&
                  ::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0;
        if (ok) {
            pollfd p{fd, POLLIN, 0};
            ok = ::poll(&p, 1, sl::WAIT_MS) == 1; // closed by the server
        }
        ::close(fd);
        return ok;
    }

    // The recorder's live tap, as the server finds it.
    [[nodiscard]] std::string tap_path() const
    {
        return out + "/run-tarvik/tap";
    }

    std::string data, out, status, state;
    uint16_t port = 0;
    bool tap = false; // the server reads the recorder's live tap

  private:
    std::string dir_;
    sl::server_t srv_;
    pid_t rec_pid_ = -1;
    size_t rec_from_ = 0; // records in the files when the recorder started
};

// Waits until n clients are in their live transfer (INFO CONNECTIONS).
inline bool wait_streaming(uint16_t port, size_t n)
{
    return wait_until([&] {
        sl::client_t c(port);
        const std::string xml = c.info("CONNECTIONS");
        size_t k = 0;
        for (size_t at = 0; (at = xml.find("realtime=\"yes\"", at)) != std::string::npos; ++at)
            ++k;
        return k >= n;
    });
}

// ---- The checks ----

// What a client's selection passes, and what its numbers must look like.
struct expect_t {
    std::set<std::string> streams = ALL_STREAMS; // channel codes passed
    bool every_number = true;                    // all streams: n, n + 1, n + 2, ...
    int64_t from_us = INT64_MIN;                 // a window: records that end after this
    int64_t to_us = INT64_MAX;                   // ... and start at or before this

    [[nodiscard]] bool passes(const mrec_t &r) const
    {
        return streams.count(r.cha) && r.end_us() > from_us && r.start_us <= to_us;
    }
};

inline std::string listed_text(const listed_t &p)
{
    return seq_text(p.seq) + " " + (p.cha.empty() ? "?" : p.cha) + " " +
           (p.start_us != 0 ? info_time(p.start_us) : "?") + " (" + std::to_string(p.nsamp) + ")";
}

// The numbers a client listed: strictly increasing from the first to the
// last, and with every_number one after the other; in 3.1 the wire's 24
// bits wrapping after FFFFFF, in 4.0 never.
inline void expect_numbers(const std::vector<listed_t> &v, bool every_number, proto_t proto,
                           const std::string &who)
{
    size_t bad = 0;
    for (size_t i = 1; i < v.size() && bad < 5; ++i) {
        const uint64_t a = v[i - 1].seq, b = v[i].seq;
        bool ok = false;
        if (proto == proto_t::v4_0)
            ok = every_number ? b == a + 1 : b > a;
        else
            ok = a < WIRE && b < WIRE &&
                 (every_number ? b == ((a + 1) & (WIRE - 1))
                               : seq_after(static_cast<uint32_t>(a), static_cast<uint32_t>(b)));
        if (!ok) {
            ++bad;
            ADD_FAILURE() << who << ": packet " << i << " is " << listed_text(v[i]) << " after "
                          << listed_text(v[i - 1])
                          << (every_number ? " (numbers one after the other)"
                                           : " (numbers increasing)");
        }
    }
}

// The samples of records of one channel in time order, each at its true
// time (ms).
inline std::vector<sample_t> samples_of(const std::vector<const mrec_t *> &recs)
{
    std::vector<sample_t> v;
    for (const mrec_t *r : recs)
        for (size_t i = 0; i < r->samples.size(); ++i)
            v.push_back(
                {(r->start_us + std::llround(static_cast<double>(i) * 1e6 / r->rate) + 500) / 1000,
                 r->samples[i]});
    std::stable_sort(v.begin(), v.end(),
                     [](const sample_t &a, const sample_t &b) { return a.t_ms < b.t_ms; });
    return v;
}

inline std::string sample_text(const sample_t &s)
{
    return info_time(s.t_ms * 1000) + " = " + std::to_string(s.v);
}

// Each channel's samples from these records against the files: every sample
// once, at its time, with its value.
inline void expect_samples(const std::vector<const mrec_t *> &recs, const files_t &files,
                           const std::set<std::string> &streams, const std::string &who)
{
    for (unsigned ch = 0; ch < 6; ++ch) {
        if (!streams.count(CHANNELS[ch]))
            continue;
        std::vector<const mrec_t *> mine;
        for (const mrec_t *r : recs)
            if (r->cha == CHANNELS[ch])
                mine.push_back(r);
        const std::vector<sample_t> got = samples_of(mine);
        const std::vector<sample_t> &want = files[ch];
        for (size_t i = 1; i < got.size(); ++i)
            if (got[i].t_ms == got[i - 1].t_ms) {
                ADD_FAILURE() << who << " " << CHANNELS[ch] << ": the sample at "
                              << sample_text(got[i]) << " came twice";
                break;
            }
        if (got == want)
            continue;
        size_t at = 0;
        while (at < got.size() && at < want.size() && got[at] == want[at])
            ++at;
        ADD_FAILURE() << who << " " << CHANNELS[ch] << ": " << got.size()
                      << " samples received, the files hold " << want.size()
                      << "; the first difference at sample " << at << ": received "
                      << (at < got.size() ? sample_text(got[at]) : "nothing") << ", the files "
                      << (at < want.size() ? sample_text(want[at]) : "nothing");
    }
}

// Every record the server holds that the selection passes, exactly once at
// the client, under its own number, and each channel's samples against the
// files. held: a FETCH from the first number once the client has it all.
inline void expect_exactly_once(peer_t &p, const std::vector<held_t> &held, const files_t &files,
                                const expect_t &e)
{
    const std::string who = p.name();
    const std::vector<listed_t> &listed = p.listed();
    expect_numbers(listed, e.every_number, p.proto(), who);

    // The packets listed against the records held, by number, stream,
    // samples and start (to the 0.1 ms a record's start has): none missing,
    // none twice, none the server does not hold.
    auto key = [](listed_t l) {
        l.start_us = l.start_us / 100 * 100;
        return l;
    };
    std::vector<listed_t> want, got;
    std::map<std::pair<uint64_t, std::string>, const held_t *> by_seq;
    for (const held_t &h : held)
        if (e.passes(h.rec)) {
            want.push_back(key({p.seen(h.seq), h.rec.cha, h.rec.nsamp, h.rec.start_us}));
            by_seq[{p.seen(h.seq), h.rec.cha}] = &h;
        }
    for (const listed_t &l : listed)
        got.push_back(key(l));
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    std::vector<listed_t> miss, more;
    std::set_difference(want.begin(), want.end(), got.begin(), got.end(), std::back_inserter(miss));
    std::set_difference(got.begin(), got.end(), want.begin(), want.end(), std::back_inserter(more));
    auto few = [](const std::vector<listed_t> &v) {
        std::string s;
        for (size_t i = 0; i < v.size() && i < 8; ++i)
            s += "\n    " + listed_text(v[i]);
        return s + (v.size() > 8 ? "\n    ..." : "");
    };
    EXPECT_TRUE(miss.empty()) << who << ": " << miss.size() << " of the " << want.size()
                              << " records the server holds for its selection never came:"
                              << few(miss);
    EXPECT_TRUE(more.empty()) << who << ": " << more.size()
                              << " packets that the server does not hold so, or that came "
                                 "more than once:"
                              << few(more);

    // The records themselves.
    std::vector<const mrec_t *> recs;
    std::vector<mrec_t> kept;
    if (p.keeps()) {
        kept = p.kept();
        std::multiset<std::string> k, w;
        for (const mrec_t &r : kept)
            k.insert(r.content());
        for (const held_t &h : held)
            if (e.passes(h.rec))
                w.insert(h.rec.content());
        size_t twice = 0, foreign = 0, absent = 0;
        for (const std::string &c : k)
            if (!w.count(c))
                ++foreign;
            else if (k.count(c) > 1)
                ++twice;
        for (const std::string &c : w)
            if (!k.count(c))
                ++absent;
        EXPECT_EQ(twice + foreign + absent, 0u)
            << who << ": of " << kept.size() << " records kept, " << twice << " kept twice, "
            << foreign << " not the server's; " << absent << " of the server's " << w.size()
            << " not kept";
        for (const mrec_t &r : kept)
            recs.push_back(&r);
    } else {
        // What slclient shows is the number, stream, samples and start of
        // each: the records so named are the server's.
        for (const listed_t &l : listed)
            if (const auto it = by_seq.find({l.seq, l.cha}); it != by_seq.end())
                recs.push_back(&it->second->rec);
    }
    expect_samples(recs, files, e.streams, who);
}

// Whether the server's records reach as far as the files for every
// channel (it has flushed what the recorder wrote last).
inline bool held_covers(const std::vector<held_t> &held, const files_t &files)
{
    std::array<int64_t, 6> end{};
    end.fill(INT64_MIN);
    for (const held_t &h : held)
        for (unsigned ch = 0; ch < 6; ++ch)
            if (h.rec.cha == CHANNELS[ch])
                end[ch] = std::max(end[ch], h.rec.end_us());
    for (unsigned ch = 0; ch < 6; ++ch)
        if (!files[ch].empty() && end[ch] < (files[ch].back().t_ms + 19) * 1000)
            return false;
    return true;
}

// Waits until the server's records reach as far as the files and the client
// has listed every record of the server's from number first on that its
// selection passes; *held is then what the server holds. False when that
// did not come within the time (timeout_ms, or long_wait_ms()).
inline bool wait_all(peer_t &p, uint16_t port, uint64_t first, const files_t &files,
                     const expect_t &e, std::vector<held_t> *held, int timeout_ms = -1)
{
    // By stream and start, not by number: a client that got a record under
    // another number has it all the same (expect_exactly_once tells).
    auto has_all = [&] {
        std::set<std::pair<std::string, int64_t>> got;
        for (const listed_t &l : p.listed())
            if (!l.cha.empty())
                got.insert({l.cha, l.start_us / 100});
        for (const held_t &h : *held)
            if (e.passes(h.rec) && !got.count({h.rec.cha, h.rec.start_us / 100}))
                return false;
        return true;
    };
    const int64_t until = sl::ms_now() + (timeout_ms < 0 ? long_wait_ms() : timeout_ms);
    while (sl::ms_now() < until) {
        *held = fetch(port, first);
        if (!held_covers(*held, files)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        // Looked at again until the client's listing is complete against
        // the newest view of the server.
        if (wait_until(has_all, 2000)) {
            *held = fetch(port, first);
            if (has_all())
                return true;
        }
    }
    std::set<std::pair<std::string, int64_t>> got;
    for (const listed_t &l : p.listed())
        got.insert({l.cha, l.start_us / 100});
    std::string miss;
    size_t n = 0;
    for (const held_t &h : *held)
        if (e.passes(h.rec) && !got.count({h.rec.cha, h.rec.start_us / 100}) && n++ < 8)
            miss += " " + seq_text(h.seq) + " " + h.rec.cha + " " + info_time(h.rec.start_us) + ";";
    ADD_FAILURE() << p.name() << ": "
                  << (held_covers(*held, files) ? ""
                                                : "the server does not hold all the files hold; ")
                  << n << " records held not received:" << miss;
    return false;
}

// The files' samples within the times these records cover, per channel
// (what a client that asked for part of the stream must hold).
inline files_t files_within(const files_t &files, const std::vector<held_t> &recs)
{
    files_t cut;
    for (unsigned ch = 0; ch < 6; ++ch) {
        int64_t lo = INT64_MAX, hi = INT64_MIN;
        for (const held_t &h : recs)
            if (h.rec.cha == CHANNELS[ch]) {
                lo = std::min(lo, h.rec.start_us / 1000);
                hi = std::max(hi, h.rec.end_us() / 1000);
            }
        for (const sample_t &x : files[ch])
            if (x.t_ms >= lo && x.t_ms < hi)
                cut[ch].push_back(x);
    }
    return cut;
}

// A point where a client went on after something happened: the first
// packet it listed after it (an index into peer_t::listed()).
struct resume_t {
    std::string event;
    size_t at = 0;
};

// At each resume point the client went on with the next record the server
// holds for its selection after the one it had last: none lost, none again.
inline void expect_resumes(peer_t &p, const std::vector<resume_t> &points,
                           const std::vector<held_t> &held, const expect_t &e)
{
    std::vector<const held_t *> sel;
    for (const held_t &h : held)
        if (e.passes(h.rec))
            sel.push_back(&h);
    const std::vector<listed_t> &v = p.listed();
    for (const resume_t &r : points) {
        if (r.at == 0 || r.at >= v.size()) {
            ADD_FAILURE() << p.name() << ", after " << r.event
                          << ": nothing listed on one side of it (" << r.at << " of " << v.size()
                          << " packets)";
            continue;
        }
        const listed_t &last = v[r.at - 1], &next = v[r.at];
        size_t i = 0;
        while (i < sel.size() && !(p.seen(sel[i]->seq) == last.seq && sel[i]->rec.cha == last.cha))
            ++i;
        if (i + 1 >= sel.size()) {
            ADD_FAILURE() << p.name() << ", after " << r.event << ": the last packet before it, "
                          << listed_text(last)
                          << ", is none of the server's records (by number and stream) or its last";
            continue;
        }
        const held_t &want = *sel[i + 1];
        EXPECT_TRUE(next.seq == p.seen(want.seq) && next.cha == want.rec.cha)
            << p.name() << ", after " << r.event << ": went on with " << listed_text(next)
            << " after " << listed_text(last) << "; the next record held is " << seq_text(want.seq)
            << " " << want.rec.cha << " " << info_time(want.rec.start_us);
    }
}

// The end of a run: the recorder stopped, the client let receive every
// sample of its files and stopped, then held to each once (and to its
// resume points, when given).
inline void expect_all_once(site_t &site, peer_t &p, const std::vector<resume_t> *points = nullptr)
{
    ASSERT_EQ(site.recorder_stop(), 0) << site.recorder_log();
    std::string err;
    const files_t files = files_dump(site.data, &err);
    ASSERT_EQ(err, "");
    std::vector<held_t> held;
    EXPECT_TRUE(wait_all(p, site.port, 1, files, {}, &held)) << p.log_tail();
    EXPECT_EQ(p.stop(), 0) << p.log_tail();
    if (points != nullptr)
        expect_resumes(p, *points, held, {});
    expect_exactly_once(p, held, files, {});
}

} // namespace peers
