/*
 * Makes and holds records about the recorder itself: clock quality samples derived from data
 * records, and text lines from status changes. sl_soh_data and sl_soh_log each pack a record and
 * hand it to add, which numbers it and drops the oldest beyond the capacity. The status functions
 * compare the recorder's file with the last look and report through sl_soh_log. Readers go by id
 * from sl_soh_first to sl_soh_next and get a packet from sl_soh_packet. The state is one object
 * without a lock, so calls must not overlap, and nothing is made until sl_soh_set turns it on.
 */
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
    size_t capacity = SL_SOH_HELD;
    // next - first equals held.size() at all times; sl_soh_at relies on it to turn an id into an
    // index. Both are 1 when nothing has been added.
    uint64_t first = 1, next = 1;
    std::deque<sl_soh_rec_t> held; // held[i] has id first + i
    bool lcq_seen = false;         // any LCQ record made yet
    int64_t lcq_end_us = 0;        // the second after the last LCQ sample
    // The status file at the last look; nullopt before the first one.
    std::optional<std::vector<std::pair<std::string, std::string>>> status;
    bool status_present = false;
};
soh_t soh;

// Gives the record its id. Dropping from the front moves first along, so ids stay consecutive and
// are not reused until sl_soh_set starts over.
void add(sl_soh_rec_t &&r)
{
    r.id = soh.next++;
    soh.held.push_back(std::move(r));
    while (soh.held.size() > soh.capacity) {
        soh.held.pop_front();
        ++soh.first;
    }
}

// "2026-12-25T15:04:05Z" of a wall clock time.
std::string iso_time(int64_t us)
{
    // The division drops the fraction, so the text shows whole seconds.
    const std::time_t s = static_cast<std::time_t>(us / 1000000);
    std::tm tm{};
    gmtime_r(&s, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// With a repeated key the first one counts. The pointer lives as long as the vector is unchanged.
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
// The changes appear in a log line in this order. A new state and a lost_sec going from 0 to 2
// read "state RECORDING, sec records lost 2".
constexpr std::array<told_t, 7> TOLD{{
    {"state", "state"},
    {"newest_valid", "board time valid"},
    {"lost_sec", "sec records lost"},
    {"lost_high", "high records lost"},
    {"mismatches", "check-value mismatches"},
    {"started", "started"},
    {"version", "version"},
}};

} // namespace

void sl_soh_set(bool on, const sl_codes_t &codes, size_t capacity)
{
    // A fresh state also forgets the end of the clock samples and the last status, and numbers
    // from 1 again; ids taken before this call mean nothing afterwards.
    soh = soh_t{};
    soh.on = on;
    soh.codes = codes;
    soh.capacity = std::max<size_t>(1, capacity);
}

bool sl_soh_on()
{
    return soh.on;
}

void sl_soh_data(const sl_rec_t &r)
{
    if (!soh.on || r.chan != 0 || r.nsamp == 0 || r.freq == 0)
        return;
    // One sample at every whole second the record covers, none twice.
    int64_t s = (r.start_us + 999999) / 1000000 * 1000000;
    // A record from 1.2 s to 5.5 s gives samples at 2, 3, 4 and 5 s and sets the end to 6 s. If
    // the next one starts at 5.0 s, this moves it on to 6 s, so second 5 is not given twice.
    if (soh.lcq_seen)
        s = std::max(s, soh.lcq_end_us);
    const int64_t end = r.end_us();
    // A short record may hold no whole second, such as 5.2 s to 5.9 s, whose first candidate is 6
    // s.
    if (s >= end)
        return;
    // Rounded up, because a sample at s counts even if less than a second follows: from 2 s to 5.5
    // s makes 4.
    const auto n = static_cast<size_t>((end - s + 999999) / 1000000);
    std::vector<int32_t> samples(std::min(n, SL_REC_SAMPLES_MAX),
                                 r.locked ? SL_SOH_GOOD : 0);
    sl_rec_form_t form;
    form.chan = 0;
    form.channel = std::string(SL_SOH_LCQ);
    form.start_us = s;
    form.freq = 1;
    form.locked = r.locked;
    sl_rec_t out;
    const int k = sl_pack_one(soh.codes, form, samples, true, &out);
    if (k <= 0)
        return;
    // Set only after the packing succeeded, and from the count k it returned, so a failed record
    // does not use up its seconds.
    soh.lcq_seen = true;
    soh.lcq_end_us = s + int64_t{k} * 1000000;
    sl_soh_rec_t h;
    h.type = 'D';
    h.channel = std::string(SL_SOH_LCQ);
    h.start_us = s;
    h.end_us = soh.lcq_end_us;
    h.mseed = out.mseed;
    add(std::move(h));
}

void sl_soh_log(std::string_view source, std::string_view text, int64_t now_us)
{
    if (!soh.on)
        return;
    std::string line = iso_time(now_us);
    line += ' ';
    line += source;
    line += ": ";
    // The limit applies to the text alone; the time, the source and the line end come on top of
    // it.
    line += text.substr(0, SL_SOH_TEXT_MAX);
    line += "\r\n";
    sl_soh_rec_t h;
    if (sl_pack_ascii(soh.codes, soh.codes.station, std::string(SL_SOH_LOG), line, now_us,
                      &h.mseed) <= 0)
        return;
    h.type = 'L';
    h.channel = std::string(SL_SOH_LOG);
    // Equal start and end mark a record without duration; sl_soh_find_time and sl_soh_packet
    // depend on this.
    h.start_us = h.end_us = now_us;
    add(std::move(h));
}

bool sl_soh_status_take(const std::vector<std::pair<std::string, std::string>> *values,
                        int64_t now_us)
{
    if (!soh.on)
        return false;
    // Comparing next before and after tells whether a record was really added, as sl_soh_log adds
    // none when packing fails.
    const uint64_t before = soh.next;
    const bool first = !soh.status.has_value();
    if (values == nullptr) {
        if (!first && soh.status_present)
            sl_soh_log("recorder", "status file gone", now_us);
        // An empty list, not nullopt, so that this counts as a look. With status_present false,
        // the file's return has nothing to compare with and its told keys are all logged again.
        soh.status = std::vector<std::pair<std::string, std::string>>{};
        soh.status_present = false;
        return soh.next != before;
    }
    std::string changes;
    for (const told_t &t : TOLD) {
        const std::string *now = value(*values, t.key);
        const std::string *was = soh.status_present ? value(*soh.status, t.key) : nullptr;
        // A key missing from the file is passed over. At the first look was is null, so the told
        // keys present are logged as a starting point.
        if (now == nullptr || (was != nullptr && *was == *now))
            continue;
        if (!changes.empty())
            changes += ", ";
        changes += t.what;
        changes += ' ';
        changes += *now;
    }
    if (!changes.empty()) {
        // The "status" line goes along in brackets but is not compared: a change in it alone makes
        // no record.
        const std::string *line = value(*values, "status");
        std::string text = changes;
        if (line != nullptr && !line->empty())
            text += " (" + *line + ")";
        sl_soh_log("recorder", text, now_us);
    }
    soh.status = *values;
    soh.status_present = true;
    return soh.next != before;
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

uint64_t sl_soh_first()
{
    return soh.first;
}

uint64_t sl_soh_next()
{
    return soh.next;
}

const sl_soh_rec_t *sl_soh_at(uint64_t id)
{
    // The pointer stays good until add drops this record or sl_soh_set clears the memory.
    if (id < soh.first || id >= soh.next)
        return nullptr;
    return &soh.held[static_cast<size_t>(id - soh.first)];
}

uint64_t sl_soh_find_time(int64_t t_us)
{
    // A record without duration never ends after its own start, so it is matched by its start, and
    // one exactly at t_us is included.
    for (const sl_soh_rec_t &r : soh.held)
        if (r.end_us > t_us || (r.end_us == r.start_us && r.start_us >= t_us))
            return r.id;
    return soh.next;
}

sl_packet_ptr sl_soh_packet(const sl_soh_rec_t &r, uint64_t seq)
{
    sl_rec_t rec;
    rec.channel = r.channel;
    rec.start_us = r.start_us;
    rec.freq = 1;
    // One sample a second for the clock records, so 2 s to 6 s gives 4; text records come out as
    // 0.
    rec.nsamp = static_cast<uint32_t>((r.end_us - r.start_us) / 1000000);
    rec.mseed = r.mseed;
    // A copy is taken so that the channel, type and end can be set before the packet is shared.
    auto p = std::make_shared<sl_packet_t>(*sl_packet_make(seq, rec));
    p->chan = HIGH_CHNUM; // none of the data channels
    p->type = r.type;
    p->end_us = r.end_us;
    return p;
}

std::vector<sl_info_stream_t> sl_soh_streams()
{
    std::vector<sl_info_stream_t> out;
    if (!soh.on)
        return out;
    for (const std::string_view ch : {SL_SOH_LCQ, SL_SOH_LOG}) {
        sl_info_stream_t s;
        s.location = soh.codes.location;
        s.channel = std::string(ch);
        s.type = ch == SL_SOH_LOG ? 'L' : 'D';
        for (const sl_soh_rec_t &r : soh.held)
            if (r.channel == ch) {
                // Zero stands for no record found yet; a stream with none held is left out of the
                // list.
                if (s.begin_us == 0)
                    s.begin_us = r.start_us;
                s.end_us = r.end_us;
            }
        if (s.begin_us != 0)
            out.push_back(std::move(s));
    }
    return out;
}
