// The archive index of tarvik-seedlink: built from the files, extended,
// trimmed, numbers wrapping on the wire, damage set aside; and its records
// packed again from the files with the same bytes.

#include "sl_helper.h"
#include "sl_index.h"
#include "sl_replay.h"
#include "sl_resume.h"
#include "sl_sohlog.h"
#include "sl_state.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/stat.h>

namespace
{

constexpr int64_t US = 1000000;

// High files of n seconds from t0 on.
void files_write(const fx::dir_t &dir, fx::stamp_t t0, int n, unsigned freq = 50)
{
    for (int i = 0; i < n; ++i) {
        fx::rec_t r;
        r.t = t0.plus(i);
        r.freq = freq;
        r.msec = 5;
        sl::append(dir.at(fx::high_name(r.t)), fx::high_rec(r));
    }
}

std::string quiet_err;
const sl_log_fn no_log = [](int, const std::string &) {};

bool file_there(const std::string &p)
{
    struct stat st {
    };
    return ::stat(p.c_str(), &st) == 0;
}

// The records every entry names, packed again, by number.
std::map<uint64_t, sl_rec_t> replay_all(const std::string &root, const sl_codes_t &codes,
                                        const sl_index_t &idx, uint64_t *lost = nullptr)
{
    std::vector<sl_replay_item_t> items;
    for (uint64_t s = idx.first_seq(); s < idx.next_seq(); ++s) {
        sl_replay_item_t it{s, {}};
        EXPECT_TRUE(idx.get(s, &it.e));
        items.push_back(it);
    }
    std::map<uint64_t, sl_rec_t> out;
    sl_replay_t rp(root, codes, nullptr, no_log);
    // In small steps, as the server asks.
    for (size_t i = 0; i < items.size(); i += 7)
        rp.pack(std::span(items).subspan(i, std::min<size_t>(7, items.size() - i)),
                [&](uint64_t s, sl_rec_t &&r) { out.emplace(s, std::move(r)); });
    if (lost != nullptr)
        *lost = rp.lost();
    return out;
}

TEST(SlIndex, BuiltFromTheFilesEveryRecordPacksAgainIdentically)
{
    fx::dir_t dir;
    const sl_codes_t codes;
    // Across an hour and a day, with a change of freq in between.
    files_write(dir, {2024, 5, 1, 23, 55, 0}, 400);
    files_write(dir, {2024, 5, 2, 0, 1, 40}, 100, 25);
    const std::string path = dir.at("state.index");
    std::string err, why;
    sl_index_t::found_t found{};
    uint64_t next = 0;
    {
        sl_index_t idx;
        ASSERT_EQ(idx.open(path, "K", 7, &found, &why, &err), 0) << err;
        EXPECT_EQ(found, sl_index_t::found_t::created);
        sl_lcq_t lcq;
        const int64_t n = sl_index_build(dir.path(), codes, idx, "", &lcq, no_log, &err);
        ASSERT_GT(n, 0) << err;
        EXPECT_EQ(idx.first_seq(), 7u);
        EXPECT_EQ(idx.next_seq(), 7u + uint64_t(n));
        next = idx.next_seq();
        // Every sample of every channel is in exactly one record, and every
        // second of the clock's quality, each LCQ record right after the
        // record of the first channel it comes from.
        std::array<uint64_t, SL_STREAMS> samples{};
        sl_index_entry_t before;
        for (uint64_t s = idx.first_seq(); s < idx.next_seq(); ++s) {
            sl_index_entry_t e;
            ASSERT_TRUE(idx.get(s, &e));
            samples[e.chan] += e.nsamp;
            if (e.chan == SL_CHAN_LCQ) {
                EXPECT_EQ(before.chan, 0u) << "record " << s;
            }
            before = e;
        }
        for (unsigned ch = 0; ch < 6; ++ch)
            EXPECT_EQ(samples[ch], 400u * 50 + 100u * 25) << "channel " << ch;
        EXPECT_EQ(samples[SL_CHAN_LCQ], 500u) << "one a second";
        EXPECT_EQ(idx.span(SL_CHAN_LCQ).end_us, time_epoch_get({2024, 5, 2, 0, 3, 21}) * US);
        EXPECT_EQ(idx.span(0).begin_us, time_epoch_get({2024, 5, 1, 23, 55, 0}) * US + 5000);
        EXPECT_EQ(idx.span(0).freq, 25u);
        EXPECT_TRUE(idx.hour_held(time_epoch_get({2024, 5, 2, 0, 0, 0}) / 3600));
        EXPECT_FALSE(idx.hour_held(time_epoch_get({2024, 5, 2, 1, 0, 0}) / 3600));
    }
    sl_index_t idx;
    ASSERT_EQ(idx.open(path, "K", 1, &found, &why, &err), 0) << err;
    EXPECT_EQ(found, sl_index_t::found_t::intact) << why;
    EXPECT_EQ(idx.next_seq(), next);

    // The same records as one packer going through the files gives.
    sl_packer_t p(codes);
    std::vector<sl_rec_t> direct;
    sl_reader_t rd(dir.path(), no_log);
    rd.start_at_time(0);
    bool at_end = false;
    while (!at_end)
        (void)rd.read(
            100,
            [&](const high_rec_t &r) {
                (void)p.add(r, 0, [&](sl_rec_t &&x) { direct.push_back(std::move(x)); });
                return true;
            },
            &at_end);
    p.flush_all([&](sl_rec_t &&x) { direct.push_back(std::move(x)); });
    sl_lcq_t lcq;
    for (size_t i = 0; i < direct.size(); ++i) {
        sl_rec_t q;
        if (lcq.next(codes, direct[i], &q))
            direct.insert(direct.begin() + static_cast<long>(++i), q);
    }
    ASSERT_EQ(direct.size(), idx.size());
    uint64_t lost = 0;
    const auto again = replay_all(dir.path(), codes, idx, &lost);
    EXPECT_EQ(lost, 0u);
    ASSERT_EQ(again.size(), direct.size());
    for (size_t i = 0; i < direct.size(); ++i) {
        const sl_rec_t &a = again.at(idx.first_seq() + i);
        EXPECT_EQ(a.mseed, direct[i].mseed) << "record " << i;
        EXPECT_EQ(a.full, direct[i].full);
    }
}

TEST(SlIndex, ExtendedTrimmedAndCompactedAcrossReopens)
{
    fx::dir_t dir;
    const std::string path = dir.at("idx");
    std::string err, why;
    sl_index_t::found_t found{};
    const uint64_t total = 3 * 65536 + 100; // enough to rewrite the file when trimmed
    {
        sl_index_t idx;
        ASSERT_EQ(idx.open(path, "K", 1, &found, &why, &err), 0) << err;
        for (uint64_t i = 0; i < total; ++i)
            idx.append(
                {int64_t(1700000000) * US + int64_t(i) * US, 50, uint8_t(i % 6), 50, true, true});
        // Read before and after writing.
        sl_index_entry_t e;
        ASSERT_TRUE(idx.get(total, &e));
        EXPECT_EQ(e.chan, (total - 1) % 6);
        ASSERT_EQ(idx.sync(&err), 0) << err;
        ASSERT_TRUE(idx.get(10, &e));
        EXPECT_EQ(e.start_us, int64_t(1700000009) * US);
        // Files before this time are gone: their records are forgotten.
        EXPECT_EQ(idx.trim(int64_t(1700000000 + 2 * 65536 + 5) * US, &err), 2 * 65536 + 5);
        EXPECT_EQ(idx.first_seq(), 2u * 65536 + 6);
        EXPECT_FALSE(idx.get(2 * 65536 + 5, &e));
        EXPECT_EQ(idx.span(3).begin_us / US, 1700000000 + 2 * 65536 + 1); // its block's earliest
        EXPECT_EQ(idx.trim(0, &err), 0) << "nothing older";
        idx.append({int64_t(1800000000) * US, 10, 2, 50, false, false});
        ASSERT_EQ(idx.sync(&err), 0) << err;
    }
    struct stat st {
    };
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(uint64_t(st.st_size), (total + 2 - (2 * 65536 + 1)) * SL_INDEX_ENTRY_LEN + 64)
        << "the forgotten whole blocks left the file";
    sl_index_t idx;
    ASSERT_EQ(idx.open(path, "K", 1, &found, &why, &err), 0) << err;
    EXPECT_EQ(found, sl_index_t::found_t::intact) << why;
    EXPECT_EQ(idx.first_seq(), 2u * 65536 + 6);
    EXPECT_EQ(idx.next_seq(), total + 2);
    sl_index_entry_t e;
    ASSERT_TRUE(idx.get(total + 1, &e));
    EXPECT_EQ(e.start_us, int64_t(1800000000) * US);
    EXPECT_FALSE(e.locked);
    EXPECT_EQ(idx.find_time(int64_t(1800000000) * US - 1, idx.first_seq()),
              (total + 1) / SL_INDEX_BLOCK * SL_INDEX_BLOCK + 1)
        << "the block holding the newest record";
    EXPECT_EQ(idx.find_time(int64_t(1900000000) * US, idx.first_seq()), idx.next_seq());
}

TEST(SlIndex, WireNumbersWrapAndFindTheNewest)
{
    fx::dir_t dir;
    std::string err, why;
    sl_index_t::found_t found{};
    sl_index_t idx;
    ASSERT_EQ(idx.open(dir.at("idx"), "K", 0xFFFFF0, &found, &why, &err), 0) << err;
    for (int i = 0; i < 40; ++i)
        idx.append({int64_t(1700000000 + i) * US, 50, 0, 50, true, true});
    ASSERT_EQ(idx.sync(&err), 0) << err;
    EXPECT_EQ(idx.find_wire(0xFFFFF5), 0xFFFFF5u);
    EXPECT_EQ(idx.find_wire(0x000003), 0x1000003u) << "past the wrap";
    EXPECT_FALSE(idx.find_wire(0xFFFFE0)) << "older than the oldest";
    EXPECT_FALSE(idx.find_wire(0x000020)) << "not yet given";
    // Holes carry no record but keep their numbers.
    idx.skip_to(0x1000020);
    idx.append({int64_t(1700000100) * US, 50, 1, 50, true, true});
    ASSERT_EQ(idx.sync(&err), 0) << err;
    sl_index_entry_t e;
    ASSERT_TRUE(idx.get(0x100001A, &e));
    EXPECT_EQ(e.nsamp, 0u);
    ASSERT_TRUE(idx.get(0x1000020, &e));
    EXPECT_EQ(e.chan, 1);
}

// What becomes of a file damaged at one byte.
struct damage_t {
    long at;           // byte offset, from the end when negative
    int value;         // written there; -1: the file is cut there instead
    const char *key;   // the codes it is opened for
    bool intact;       // still taken (a torn tail is cut off)
    uint64_t next;     // the number after the last one kept, when taken
    const char *aside; // the name it is set aside under, when not
    const char *what;
};

TEST(SlIndex, DamageIsSetAsideAndTheIndexStartsAnew)
{
    const damage_t cases[] = {
        {0, 'X', "K", false, 0, ".damaged", "not an index file"},
        {20, 0x40, "K", false, 0, ".damaged", "a number in the head"},
        {64 + 3 * 16 + 9, 0x80, "K", false, 0, ".damaged", "an entry in the middle"},
        {64 + 3 * 16 + 8, 0xff, "K", false, 0, ".damaged", "a sample count out of bounds"},
        {-1, 0x11, "K", true, 10, nullptr, "the newest entry torn"},
        {-8, -1, "K", true, 10, nullptr, "a part entry at the end"},
        {64 + 16, -1, "K", true, 2, nullptr, "cut after the first entry"},
        {5, -1, "K", false, 0, ".damaged", "cut inside the head"},
        {0, -2, "L", false, 0, ".old", "other stream codes"},
    };
    for (const damage_t &c : cases) {
        fx::dir_t dir;
        const std::string path = dir.at("idx");
        std::string err, why;
        sl_index_t::found_t found{};
        {
            sl_index_t idx;
            ASSERT_EQ(idx.open(path, "K", 1, &found, &why, &err), 0) << err;
            for (int i = 0; i < 10; ++i)
                idx.append({int64_t(1700000000 + i) * US, 50, uint8_t(i % 6), 50, true, true});
            ASSERT_EQ(idx.sync(&err), 0) << err;
        }
        struct stat st {
        };
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        const long at = c.at < 0 ? long(st.st_size) + c.at : c.at;
        if (c.value == -1) {
            ASSERT_EQ(::truncate(path.c_str(), at), 0);
        } else if (c.value >= 0) {
            FILE *f = std::fopen(path.c_str(), "r+b");
            ASSERT_NE(f, nullptr);
            std::fseek(f, at, SEEK_SET);
            const int old = std::fgetc(f);
            std::fseek(f, at, SEEK_SET);
            std::fputc(old ^ c.value, f);
            std::fclose(f);
        }
        sl_index_t idx;
        ASSERT_EQ(idx.open(path, c.key, 50, &found, &why, &err), 0) << c.what << ": " << err;
        if (c.intact) {
            EXPECT_EQ(found, sl_index_t::found_t::intact) << c.what << ": " << why;
            EXPECT_EQ(idx.next_seq(), c.next) << c.what;
            // What comes next goes on from there and survives.
            idx.append({int64_t(1700000100) * US, 50, 0, 50, true, true});
            ASSERT_EQ(idx.sync(&err), 0);
            sl_index_t again;
            ASSERT_EQ(again.open(path, "K", 50, &found, &why, &err), 0);
            EXPECT_EQ(found, sl_index_t::found_t::intact) << c.what << ": " << why;
            EXPECT_EQ(again.next_seq(), c.next + 1) << c.what;
        } else {
            EXPECT_EQ(found, sl_index_t::found_t::damaged) << c.what;
            EXPECT_FALSE(why.empty()) << c.what;
            EXPECT_EQ(idx.first_seq(), 50u) << c.what << ": numbered anew from where it was told";
            EXPECT_EQ(idx.size(), 0u) << c.what;
            EXPECT_TRUE(file_there(path + c.aside)) << c.what;
        }
    }
}

// What becomes of a state file whose head is damaged or old.
struct state_case_t {
    int at;         // byte of the head changed
    uint8_t set;    // to this value
    bool old_magic; // the head of the layout before check values (no check)
    bool taken;     // kept, with its entries
    const char *what;
};

TEST(SlState, DamagedHeadsAreSetAsideAndNeverTrustedWithASize)
{
    const state_case_t cases[] = {
        {11, 0x80, false, false, "capacity with bit 31 set"},
        {17, 0x01, false, false, "a number changed under the check value"},
        {0, 'X', false, false, "not a state file"},
        {11, 0x80, true, false, "an old head with a capacity out of bounds"},
        {60, 0x00, true, true, "an old head: taken and written anew"},
    };
    for (const state_case_t &c : cases) {
        fx::dir_t dir;
        const std::string path = dir.at("state");
        std::string err;
        {
            sl_state_t s;
            ASSERT_EQ(s.open(path, 8, "A", &err), 0) << err;
            for (uint64_t q = 1; q <= 5; ++q)
                ASSERT_EQ(s.put({q, int64_t(q) * US, 100, 0, 50, true, true}, &err), 0);
        }
        FILE *f = std::fopen(path.c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        if (c.old_magic) {
            std::fseek(f, 6, SEEK_SET);
            std::fputc('1', f);
            std::fseek(f, 60, SEEK_SET);
            for (int i = 0; i < 4; ++i)
                std::fputc(0, f);
        }
        std::fseek(f, c.at, SEEK_SET);
        std::fputc(c.set, f);
        std::fclose(f);
        sl_state_t s;
        ASSERT_EQ(s.open(path, 8, "A", &err), 0) << c.what << ": " << err;
        if (c.taken) {
            EXPECT_TRUE(s.damage().empty()) << c.what << ": " << s.damage();
            EXPECT_EQ(s.last_seq(), 5u) << c.what;
            EXPECT_EQ(s.entries().size(), 5u) << c.what;
            sl_state_t again; // in the new layout now
            ASSERT_EQ(again.open(path, 8, "A", &err), 0);
            EXPECT_TRUE(again.damage().empty()) << c.what;
            EXPECT_EQ(again.entries().size(), 5u) << c.what;
        } else {
            EXPECT_FALSE(s.damage().empty()) << c.what;
            EXPECT_TRUE(file_there(path + ".damaged")) << c.what;
            EXPECT_EQ(s.last_seq(), 0u) << c.what;
            EXPECT_TRUE(s.entries().empty()) << c.what;
        }
    }
}

TEST(SlReplay, RecordsOfLateFilesAndPickedEntriesPackAgain)
{
    fx::dir_t dir;
    const sl_codes_t codes;
    // Hour 10 first; hour 8 comes late and is taken on its own.
    files_write(dir, {2024, 5, 1, 10, 0, 0}, 120);
    std::string err, why;
    sl_index_t::found_t found{};
    sl_index_t idx;
    ASSERT_EQ(idx.open(dir.at("idx"), "K", 1, &found, &why, &err), 0) << err;
    const int64_t a = sl_index_build(dir.path(), codes, idx, "", nullptr, no_log, &err);
    ASSERT_GT(a, 0) << err;
    files_write(dir, {2024, 5, 1, 8, 59, 0}, 30);
    for (const char *none : {"2024/05/2024050107.high", "2024/05/x.high", "high"})
        EXPECT_EQ(sl_index_build(dir.path(), codes, idx, none, nullptr, no_log, &err), 0) << none;
    const int64_t b =
        sl_index_build(dir.path(), codes, idx, "2024/05/2024050108.high", nullptr, no_log, &err);
    ASSERT_GT(b, 0) << err;
    EXPECT_EQ(idx.size(), uint64_t(a + b));
    // Every record, the late ones after the others in number but earlier in
    // time, packs again; so does a pick of them in any order.
    uint64_t lost = 0;
    const auto all = replay_all(dir.path(), codes, idx, &lost);
    EXPECT_EQ(lost, 0u);
    EXPECT_EQ(all.size(), idx.size());
    std::vector<sl_replay_item_t> pick;
    for (uint64_t s : {idx.next_seq() - 1, uint64_t{3}, idx.next_seq() - 2, uint64_t{1}}) {
        pick.push_back({s, {}});
        ASSERT_TRUE(idx.get(s, &pick.back().e));
    }
    sl_replay_t rp(dir.path(), codes, nullptr, no_log);
    std::vector<uint64_t> order;
    rp.pack(pick, [&](uint64_t s, sl_rec_t &&r) {
        order.push_back(s);
        EXPECT_EQ(r.mseed, all.at(s).mseed) << "record " << s;
    });
    EXPECT_EQ(order.size(), 4u);
    EXPECT_EQ(order[0], idx.next_seq() - 1);
    // Samples gone from the files: passed over, counted.
    ASSERT_EQ(::unlink(dir.at("2024/05/2024050108.high").c_str()), 0);
    sl_replay_t gone(dir.path(), codes, nullptr, no_log);
    std::vector<uint64_t> got;
    gone.pack(pick, [&](uint64_t s, sl_rec_t &&) { got.push_back(s); });
    EXPECT_EQ(got, (std::vector<uint64_t>{3, 1}));
    EXPECT_EQ(gone.lost(), 2u);
}

TEST(SlReader, LinksOutsideTheDataFolderAreNotFollowed)
{
    fx::dir_t dir, away;
    files_write(dir, {2024, 5, 1, 10, 0, 0}, 5);
    files_write(away, {2024, 6, 1, 10, 0, 0}, 5);
    files_write(away, {2024, 5, 1, 11, 0, 0}, 5);
    std::filesystem::create_directories(dir.at("2024/07"));
    files_write(dir, {2024, 7, 1, 10, 0, 0}, 5);
    // A month folder and a file that lead away, and one that stays inside.
    std::filesystem::create_directory_symlink(away.at("2024/06"), dir.at("2024/06"));
    std::filesystem::create_symlink(away.at("2024/05/2024050111.high"),
                                    dir.at("2024/05/2024050111.high"));
    std::filesystem::create_symlink(dir.at("2024/05/2024050110.high"),
                                    dir.at("2024/05/2024050112.high"));
    std::vector<std::string> logs;
    sl_files_log_set([&](int, const std::string &t) { logs.push_back(t); });
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(sl_files_list(dir.path(), ""),
                  (std::vector<std::string>{"2024/05/2024050110.high", "2024/05/2024050112.high",
                                            "2024/07/2024070110.high"}));
    EXPECT_EQ(logs.size(), 2u) << "each link once";
    sl_reader_t rd(dir.path(), no_log);
    rd.start_at_time(time_epoch_get({2024, 5, 1, 11, 0, 0}) * US);
    EXPECT_EQ(rd.file(), "2024/05/2024050112.high");
    sl_files_log_set(nullptr);
}

// ---- the SOH log ----

sl_sohlog_t::kept_t kept_of(uint64_t seq)
{
    sl_sohlog_t::kept_t k;
    k.seq = seq;
    k.start_us = int64_t(seq) * US;
    for (size_t i = 0; i < k.rec.size(); ++i)
        k.rec[i] = static_cast<uint8_t>(seq + i);
    return k;
}

TEST(SlSohlog, RecordsKeptAcrossReopensTornTailCutDamageSetAside)
{
    fx::dir_t dir;
    const std::string path = dir.at("state.soh");
    std::string err, why;
    sl_sohlog_t::found_t found{};
    {
        sl_sohlog_t log;
        ASSERT_EQ(log.open(path, "K", &found, &why, &err), 0) << err;
        EXPECT_EQ(found, sl_sohlog_t::found_t::created);
        for (uint64_t seq : {5, 9, 20, 21, 30})
            log.append(kept_of(seq));
        sl_sohlog_t::kept_t k;
        ASSERT_TRUE(log.get(9, &k)) << "found before it is written";
        EXPECT_EQ(k.rec, kept_of(9).rec);
        ASSERT_EQ(log.sync(&err), 0) << err;
        EXPECT_FALSE(log.get(10, &k));
    }
    struct case_t {
        const char *what;
        std::function<void()> damage;
        sl_sohlog_t::found_t found;
        std::vector<uint64_t> kept;
    };
    const auto size = [&] { return std::filesystem::file_size(path); };
    const case_t cases[] = {
        {"intact", [] {}, sl_sohlog_t::found_t::intact, {5, 9, 20, 21, 30}},
        {"a write cut short: the part entry goes",
         [&] { std::filesystem::resize_file(path, size() - 100); },
         sl_sohlog_t::found_t::intact,
         {5, 9, 20, 21}},
        {"a bit flipped in the middle: set aside",
         [&] {
             std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(SL_SOHLOG_HEAD_LEN + SL_SOHLOG_ENTRY_LEN + 40);
             f.put('\x55');
         },
         sl_sohlog_t::found_t::damaged,
         {}},
    };
    for (const case_t &c : cases) {
        c.damage();
        sl_sohlog_t log;
        ASSERT_EQ(log.open(path, "K", &found, &why, &err), 0) << err;
        EXPECT_EQ(found, c.found) << c.what << ": " << why;
        std::vector<uint64_t> got;
        for (const auto &k : log.all()) {
            got.push_back(k.seq);
            EXPECT_EQ(k.rec, kept_of(k.seq).rec) << c.what;
        }
        EXPECT_EQ(got, c.kept) << c.what;
    }
    EXPECT_TRUE(file_there(path + ".damaged"));
    // Other stream codes: set aside as old.
    {
        sl_sohlog_t log;
        ASSERT_EQ(log.open(path, "K", &found, &why, &err), 0) << err;
        log.append(kept_of(3));
        ASSERT_EQ(log.sync(&err), 0);
    }
    {
        sl_sohlog_t log;
        ASSERT_EQ(log.open(path, "OTHER", &found, &why, &err), 0) << err;
        EXPECT_EQ(found, sl_sohlog_t::found_t::damaged);
        EXPECT_EQ(log.size(), 0u);
        EXPECT_TRUE(file_there(path + ".old"));
    }
}

TEST(SlSohlog, TrimmedWithTheIndexAndCutPastIt)
{
    fx::dir_t dir;
    const std::string path = dir.at("state.soh");
    std::string err, why;
    sl_sohlog_t::found_t found{};
    {
        sl_sohlog_t log;
        ASSERT_EQ(log.open(path, "K", &found, &why, &err), 0) << err;
        for (uint64_t seq = 1; seq <= 1000; ++seq)
            log.append(kept_of(seq * 2));
        ASSERT_EQ(log.sync(&err), 0) << err;
        EXPECT_EQ(log.trim(501, &err), 250) << "the numbers below 501";
        EXPECT_EQ(log.size(), 750u);
        EXPECT_EQ(log.trim(501, &err), 0);
        // Enough forgotten: the file is written anew, smaller.
        const auto big = std::filesystem::file_size(path);
        EXPECT_EQ(log.trim(1201, &err), 350);
        EXPECT_LT(std::filesystem::file_size(path), big);
        EXPECT_EQ(log.cut(1991, &err), 5) << "1992 to 2000";
        sl_sohlog_t::kept_t k;
        EXPECT_FALSE(log.get(1200, &k));
        ASSERT_TRUE(log.get(1202, &k));
        EXPECT_EQ(k.rec, kept_of(1202).rec);
        log.append(kept_of(1995));
        ASSERT_EQ(log.sync(&err), 0) << err;
    }
    sl_sohlog_t log;
    ASSERT_EQ(log.open(path, "K", &found, &why, &err), 0) << err;
    EXPECT_EQ(found, sl_sohlog_t::found_t::intact) << why;
    const auto all = log.all();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back().seq, 1995u);
    EXPECT_EQ(all[all.size() - 2].seq, 1990u);
}

// ---- where a transfer starts ----

struct resume_case_t {
    std::optional<uint32_t> seq;
    std::optional<int64_t> begin;
    sl_resume_t::how_t how;
    uint64_t seq_want;
    int64_t since_want;
    const char *what;
};

TEST(SlResume, NumbersAndBeginTimesGiveTheirStart)
{
    fx::dir_t dir;
    std::string err, why;
    sl_index_t::found_t found{};
    sl_index_t idx;
    ASSERT_EQ(idx.open(dir.at("idx"), "K", 10, &found, &why, &err), 0) << err;
    // Records 10..2057, 4 s each from T on (two blocks of the index); the
    // memory holds the last four. A time is looked for from the start of
    // the block of the index that holds it (blocks begin at 10, 1034).
    const int64_t t = int64_t(1714521600) * US + 5000;
    sl_ring_t ring(4);
    for (int i = 0; i < 2048; ++i) {
        idx.append({t + int64_t(i) * 4 * US, 200, 0, 50, true, true});
        sl_rec_t r;
        r.freq = 50;
        r.nsamp = 200;
        r.start_us = t + int64_t(i) * 4 * US;
        ring.push(sl_packet_make(10 + uint64_t(i), r));
    }
    ASSERT_EQ(idx.sync(&err), 0);
    using h = sl_resume_t::how_t;
    const int64_t k1500 = t + 1490 * 4 * US; // record 1500's start
    const resume_case_t cases[] = {
        {2055, std::nullopt, h::held, 2055, INT64_MIN, "in the memory"},
        {20, std::nullopt, h::held, 20, INT64_MIN, "in the index only"},
        {20, k1500, h::held, 20, INT64_MIN, "held: a later begin time does not move it"},
        {2055, t, h::held, 2055, INT64_MIN, "held: an earlier begin time does not either"},
        {2058, k1500, h::held, 2058, INT64_MIN, "the next to come is held"},
        {5, std::nullopt, h::oldest, 10, INT64_MIN, "not held: the oldest"},
        {0xABCDEF, k1500 / US * US, h::since, 10 + SL_INDEX_BLOCK, k1500 / US * US,
         "not held, with a time: what ends after it"},
        {5, t - 100 * US, h::since, 10, t - 100 * US, "gone, with a time before everything"},
        {std::nullopt, k1500, h::since, 10 + SL_INDEX_BLOCK, k1500,
         "a begin alone: what ends after it"},
        {std::nullopt, std::nullopt, h::live, 2058, INT64_MIN, "neither: live"},
    };
    for (const resume_case_t &c : cases) {
        sl_request_t r;
        r.seq = c.seq;
        r.begin = c.begin;
        const sl_resume_t got = sl_resume_find(r, ring, idx);
        EXPECT_EQ(got.how, c.how) << c.what;
        EXPECT_EQ(got.seq, c.seq_want) << c.what;
        EXPECT_EQ(got.since_us, c.since_want) << c.what;
    }
    // SeedLink 4: whole numbers, the next one available for one not held,
    // and every time given applies.
    struct case4_t {
        std::optional<uint64_t> seq;
        bool all;
        std::optional<int64_t> begin;
        h how;
        uint64_t seq_want;
        int64_t since_want;
        const char *what;
    } const cases4[] = {
        {2055, false, std::nullopt, h::held, 2055, INT64_MIN, "in the memory"},
        {20, false, std::nullopt, h::held, 20, INT64_MIN, "in the index only"},
        {5, false, std::nullopt, h::oldest, 10, INT64_MIN, "too old: the oldest"},
        {uint64_t{1} << 40, false, std::nullopt, h::live, 2058, INT64_MIN, "beyond: the next new"},
        {20, false, k1500, h::held, 10 + SL_INDEX_BLOCK, k1500, "a number and a time: both apply"},
        {std::nullopt, true, std::nullopt, h::oldest, 10, INT64_MIN, "ALL"},
        {std::nullopt, true, k1500, h::since, 10 + SL_INDEX_BLOCK, k1500, "ALL with a time"},
        {std::nullopt, false, std::nullopt, h::live, 2058, INT64_MIN, "nothing: live"},
    };
    for (const case4_t &c : cases4) {
        sl_request_t r;
        r.v4 = true;
        r.seq64 = c.seq;
        r.all = c.all;
        r.begin = c.begin;
        const sl_resume_t got = sl_resume_find(r, ring, idx);
        EXPECT_EQ(got.how, c.how) << c.what;
        EXPECT_EQ(got.seq, c.seq_want) << c.what;
        EXPECT_EQ(got.since_us, c.since_want) << c.what;
    }
}

} // namespace
