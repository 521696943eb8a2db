#include "sl_soh.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <deque>
#include <fstream>
#include <optional>

namespace
{

struct soh_t {
    bool on = false;
    sl_codes_t codes;
    std::deque<sl_rec_t> waiting; // LOG records made, not yet numbered
    uint64_t made = 0;            // LOG records made since sl_soh_set
    std::function<void()> on_waiting;
    // The status file at the last look; nullopt before the first one.
    std::optional<std::vector<std::pair<std::string, std::string>>> status;
    bool status_present = false;
    // The server's own lines: how many may go now, since when that holds,
    // and how many were left out since the last one that went.
    unsigned own_left = SL_SOH_OWN_BURST;
    int64_t own_since_us = INT64_MIN;
    uint64_t own_dropped = 0;
};
soh_t soh; // the event loop's thread only

// "2026-12-25T15:04:05Z" of a wall clock time.
std::string iso_time(int64_t us)
{
    const std::time_t s = static_cast<std::time_t>(us / 1000000);
    std::tm tm{};
    gmtime_r(&s, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

const std::string *value(const std::vector<std::pair<std::string, std::string>> &v,
                         std::string_view key)
{
    for (const auto &kv : v)
        if (kv.first == key)
            return &kv.second;
    return nullptr;
}

// The status file's keys whose change is told, with how it is told.
struct told_t {
    const char *key;
    const char *what;
};
constexpr std::array<told_t, 7> TOLD{{
    {"state", "state"},
    {"newest_valid", "board time valid"},
    {"lost_sec", "sec records lost"},
    {"lost_high", "high records lost"},
    {"mismatches", "check-value mismatches"},
    {"started", "started"},
    {"version", "version"},
}};

constexpr std::string_view RECORDER = "recorder";

// Whether one more of the server's own lines may go now.
bool own_allowed(int64_t now_us)
{
    if (soh.own_since_us == INT64_MIN || now_us < soh.own_since_us)
        soh.own_since_us = now_us;
    const int64_t gained = (now_us - soh.own_since_us) / SL_SOH_OWN_EVERY_US;
    if (gained > 0) {
        soh.own_left = static_cast<unsigned>(
            std::min<int64_t>(SL_SOH_OWN_BURST, int64_t{soh.own_left} + gained));
        soh.own_since_us += gained * SL_SOH_OWN_EVERY_US;
    }
    if (soh.own_left == 0)
        return false;
    --soh.own_left;
    return true;
}

} // namespace

void sl_soh_set(bool on, const sl_codes_t &codes)
{
    std::function<void()> fn = std::move(soh.on_waiting);
    soh = soh_t{};
    soh.on = on;
    soh.codes = codes;
    soh.on_waiting = std::move(fn);
}

bool sl_soh_on()
{
    return soh.on;
}

void sl_soh_waiting_set(std::function<void()> fn)
{
    soh.on_waiting = std::move(fn);
}

bool sl_soh_lcq_pack(const sl_codes_t &codes, int64_t start_us, uint32_t nsamp, bool locked,
                     sl_rec_t *out)
{
    if (nsamp == 0 || nsamp > SL_REC_SAMPLES_MAX)
        return false;
    const std::vector<int32_t> samples(nsamp, locked ? SL_SOH_GOOD : 0);
    sl_rec_form_t form;
    form.chan = SL_CHAN_LCQ;
    form.channel = std::string(SL_SOH_LCQ);
    form.start_us = start_us;
    form.freq = 1;
    form.locked = locked;
    if (sl_pack_one(codes, form, samples, true, out) != static_cast<int>(nsamp))
        return false;
    out->full = false;
    return true;
}

bool sl_lcq_t::next(const sl_codes_t &codes, const sl_rec_t &r, sl_rec_t *out)
{
    if (r.chan != 0 || r.nsamp == 0 || r.freq == 0)
        return false;
    // One sample at every whole second the record covers, none twice.
    int64_t s = (r.start_us + 999999) / 1000000 * 1000000;
    if (seen_)
        s = std::max(s, end_us_);
    const int64_t end = r.end_us();
    if (s >= end)
        return false;
    const auto n = static_cast<size_t>((end - s + 999999) / 1000000);
    // As many as one record holds: packed once to learn how many, and
    // exactly those, so that the archive's entry makes the same bytes.
    const std::vector<int32_t> samples(std::min(n, SL_REC_SAMPLES_MAX), r.locked ? SL_SOH_GOOD : 0);
    const int k = sl_steim2_take(samples);
    if (k <= 0 || !sl_soh_lcq_pack(codes, s, static_cast<uint32_t>(k), r.locked, out))
        return false;
    seen_ = true;
    end_us_ = s + int64_t{k} * 1000000;
    return true;
}

void sl_soh_log(std::string_view source, std::string_view text, int64_t now_us)
{
    if (!soh.on)
        return;
    // A record's time has tenths of milliseconds: the archive and INFO give
    // the time it carries.
    now_us = now_us / 100 * 100;
    if (source != RECORDER && !own_allowed(now_us)) {
        ++soh.own_dropped;
        return;
    }
    std::string line = iso_time(now_us);
    line += ' ';
    line += source;
    line += ": ";
    line += text.substr(0, SL_SOH_TEXT_MAX);
    if (source != RECORDER && soh.own_dropped > 0) {
        line += " (" + std::to_string(soh.own_dropped) + " lines before left out)";
        soh.own_dropped = 0;
    }
    line += "\r\n";
    sl_rec_t r;
    if (sl_pack_ascii(soh.codes, soh.codes.station, std::string(SL_SOH_LOG), line, now_us,
                      &r.mseed) <= 0)
        return;
    r.chan = SL_CHAN_LOG;
    r.channel = std::string(SL_SOH_LOG);
    r.start_us = now_us;
    r.nsamp = 1;
    r.freq = 0;
    // A live side that stopped taking them (its card gone) keeps the newest.
    if (soh.waiting.size() >= SL_SOH_PENDING_MAX)
        soh.waiting.pop_front();
    soh.waiting.push_back(std::move(r));
    ++soh.made;
    if (soh.on_waiting)
        soh.on_waiting();
}

std::vector<sl_rec_t> sl_soh_take()
{
    std::vector<sl_rec_t> v(std::make_move_iterator(soh.waiting.begin()),
                            std::make_move_iterator(soh.waiting.end()));
    soh.waiting.clear();
    return v;
}

bool sl_soh_status_take(const std::vector<std::pair<std::string, std::string>> *values,
                        int64_t now_us)
{
    if (!soh.on)
        return false;
    const uint64_t before = soh.made;
    const bool first = !soh.status.has_value();
    if (values == nullptr) {
        if (!first && soh.status_present)
            sl_soh_log(RECORDER, "status file gone", now_us);
        soh.status = std::vector<std::pair<std::string, std::string>>{};
        soh.status_present = false;
        return soh.made != before;
    }
    std::string changes;
    for (const told_t &t : TOLD) {
        const std::string *now = value(*values, t.key);
        const std::string *was = soh.status_present ? value(*soh.status, t.key) : nullptr;
        if (now == nullptr || (was != nullptr && *was == *now))
            continue;
        if (!changes.empty())
            changes += ", ";
        changes += t.what;
        changes += ' ';
        changes += *now;
    }
    if (!changes.empty()) {
        const std::string *line = value(*values, "status");
        std::string text = changes;
        if (line != nullptr && !line->empty())
            text += " (" + *line + ")";
        sl_soh_log(RECORDER, text, now_us);
    }
    soh.status = *values;
    soh.status_present = true;
    return soh.made != before;
}

bool sl_soh_status_poll(const std::string &path, int64_t now_us)
{
    if (!soh.on)
        return false;
    std::ifstream in(path);
    if (!in)
        return sl_soh_status_take(nullptr, now_us);
    std::vector<std::pair<std::string, std::string>> v;
    std::string line;
    while (std::getline(in, line)) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos && eq > 0)
            v.emplace_back(line.substr(0, eq), line.substr(eq + 1));
    }
    // A file caught empty (between its creation and its first lines) is
    // looked at again next time.
    if (v.empty())
        return false;
    return sl_soh_status_take(&v, now_us);
}
