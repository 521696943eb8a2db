// AD ring: positions and counts of the two readers and the latest slot, the
// record copies, a writer that overtakes a reader, and one writer against
// three readers at full speed, with and without stalls.
#include "ad_ring.h"

#include <gtest/gtest.h>

#include <syslog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "alloc_fail.h"
#include "syslog_capture.h"
#include "thread_rcv.h"

namespace
{

// A record whose every numeric field carries seq.
ad_data_t record_of(std::int32_t seq)
{
    ad_data_t rec;
    std::memset(&rec, 0, sizeof rec);
    const auto u = static_cast<std::uint32_t>(seq);
    rec.time0 = u;
    rec.msec = u;
    rec.time2 = u;
    rec.year = seq;
    rec.freq = seq;
    rec.sum = u;
    std::fill(std::begin(rec.sec_data), std::end(rec.sec_data), seq);
    for (auto &row : rec.data)
        std::fill(std::begin(row), std::end(row), seq);
    for (auto &row : rec.high_data)
        std::fill(std::begin(row), std::end(row), seq);
    return rec;
}

// The seq every field carries, or -1 when the fields disagree (a torn record).
std::int32_t seq_of(const ad_data_t &rec)
{
    const std::int32_t seq = rec.year;
    const auto u = static_cast<std::uint32_t>(seq);
    bool same = rec.time0 == u && rec.msec == u && rec.time2 == u && rec.freq == seq &&
                rec.sum == u &&
                std::all_of(std::begin(rec.sec_data), std::end(rec.sec_data),
                            [seq](std::int32_t v) { return v == seq; });
    for (const auto &row : rec.data)
        same = same && std::all_of(std::begin(row), std::end(row),
                                   [seq](std::int32_t v) { return v == seq; });
    for (const auto &row : rec.high_data)
        same = same && std::all_of(std::begin(row), std::end(row),
                                   [seq](std::int32_t v) { return v == seq; });
    return same ? seq : -1;
}

void publish_n(int n)
{
    for (int i = 0; i < n; ++i) {
        const ad_data_t rec = record_of(i + 1);
        thread_rcv_publish(&rec);
    }
}

// The ring index's own steps, fill, latest, advance, one by one: they keep
// no reader from being lapped.
void publish_steps_n(int n)
{
    for (int i = 0; i < n; ++i) {
        const int w = ad_ring_write_get();
        *ad_ring_get(w) = record_of(i + 1);
        ad_ring_latest_set(w);
        ad_ring_write_plus();
    }
}

class AdRingTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_EQ(ad_ring_init(), 0);
    }
};

struct State {
    int latest, write, read_sec, read_high, num_sec, num_high, full;
    bool operator==(const State &) const = default;
};

State state_now()
{
    return {ad_ring_latest_get(),    ad_ring_write_get(),   ad_ring_read_get_sec(),
            ad_ring_read_get_high(), ad_ring_num_get_sec(), ad_ring_num_get_high(),
            ad_ring_is_full()};
}

std::string show(const State &s)
{
    return "latest " + std::to_string(s.latest) + " write " + std::to_string(s.write) +
           " read sec/high " + std::to_string(s.read_sec) + "/" + std::to_string(s.read_high) +
           " count sec/high " + std::to_string(s.num_sec) + "/" + std::to_string(s.num_high) +
           " full " + std::to_string(s.full);
}

TEST_F(AdRingTest, PositionsAndCountsAfterEachScenario)
{
    struct Case {
        const char *what;
        std::function<void()> act;
        State want;
    };
    const ad_data_t rec = record_of(77);
    const Case cases[] = {
        {"fresh ring", [] {}, {-1, 0, 0, 0, 0, 0, 0}},
        {"one publish cycle", [] { publish_n(1); }, {0, 1, 0, 0, 1, 1, 0}},
        {"clear of sec keeps high",
         [] {
             publish_n(5);
             ad_ring_clear_sec();
         },
         {4, 5, 5, 0, 0, 5, 0}},
        {"clear of high keeps sec",
         [] {
             publish_n(5);
             ad_ring_clear_high();
         },
         {4, 5, 0, 5, 5, 0, 0}},
        {"clear of latest moves no position",
         [] {
             publish_n(3);
             ad_ring_read_plus_high();
             ad_ring_clear_latest();
         },
         {-1, 3, 0, 1, 3, 2, 0}},
        {"299 publishes fill the ring", [] { publish_n(299); }, {298, 299, 0, 0, 299, 299, 1}},
        {"the 300th publish moves both readers on by one",
         [] { publish_n(300); },
         {299, 0, 1, 1, 299, 299, 1}},
        {"400 publishes: the readers keep the newest 299",
         [] { publish_n(400); },
         {99, 100, 101, 101, 299, 299, 1}},
        {"a reader that took one record is not moved by the 300th",
         [] {
             publish_n(299);
             ad_ring_read_plus_high();
             publish_n(1);
         },
         {299, 0, 1, 1, 299, 299, 1}},
        {"the index's own steps: the 300th empties the ring again",
         [] { publish_steps_n(300); },
         {299, 0, 0, 0, 0, 0, 0}},
        {"full is judged on the sec reader only",
         [] {
             publish_n(299);
             ad_ring_clear_sec();
         },
         {298, 299, 299, 0, 0, 299, 0}},
        {"sec at 299, write at 0", [] { ad_ring_read_set_sec(299); }, {-1, 0, 299, 0, 1, 0, 0}},
        {"sec advanced from 299 wraps to 0",
         [] {
             ad_ring_read_set_sec(299);
             ad_ring_read_plus_sec();
         },
         {-1, 0, 0, 0, 0, 0, 0}},
        {"high advanced from 299 wraps to 0",
         [] {
             ad_ring_read_set_high(299);
             ad_ring_read_plus_high();
         },
         {-1, 0, 0, 0, 0, 0, 0}},
        {"writer advanced from 299 wraps to 0",
         [] {
             for (int i = 0; i < 300; ++i)
                 ad_ring_write_plus();
         },
         {-1, 0, 0, 0, 0, 0, 0}},
        {"set fills the write slot and makes it latest without advancing",
         [&rec] {
             publish_n(2);
             ad_ring_set(&rec);
         },
         {2, 2, 0, 0, 2, 2, 0}},
        {"latest set by hand", [] { ad_ring_latest_set(123); }, {123, 0, 0, 0, 0, 0, 0}},
        {"reader advanced with nothing pending passes the writer",
         [] { ad_ring_read_plus_sec(); },
         {-1, 0, 1, 0, 299, 0, 1}},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(ad_ring_init(), 0);
        c.act();
        const State got = state_now();
        EXPECT_EQ(got, c.want) << c.what << ": got " << show(got) << ", want " << show(c.want);
    }
}

TEST_F(AdRingTest, SlotsAreConsecutiveRecords)
{
    for (int i = 0; i < AD_RING_SIZE - 1; ++i)
        ASSERT_EQ(ad_ring_get(i + 1), ad_ring_get(i) + 1) << "slot " << i;
    const auto start = reinterpret_cast<std::uintptr_t>(ad_ring_get(0));
    const auto last = reinterpret_cast<std::uintptr_t>(ad_ring_get(AD_RING_SIZE - 1));
    EXPECT_EQ(last - start, (AD_RING_SIZE - 1) * sizeof(ad_data_t));
}

TEST_F(AdRingTest, PublishAndSetCopyTheWholeRecordIntoTheWriteSlot)
{
    publish_n(3);
    for (int slot = 0; slot < 3; ++slot)
        EXPECT_EQ(seq_of(*ad_ring_get(slot)), slot + 1) << "slot " << slot;

    const ad_data_t rec = record_of(4242);
    ad_ring_set(&rec);
    EXPECT_EQ(std::memcmp(ad_ring_get(3), &rec, sizeof rec), 0);
    EXPECT_EQ(ad_ring_latest_get(), 3);
    EXPECT_EQ(ad_ring_write_get(), 3);
    EXPECT_EQ(seq_of(*ad_ring_get(2)), 3); // the slot before is untouched
}

// What a reader takes after a script of publishes, clears and takes: the
// records it gets, and the loss it reports when its episode ends.
TEST_F(AdRingTest, AnOvertakenReaderLosesOnlyItsOldestRecords)
{
    struct Step {
        int publish; // records published first (numbered on from the last)
        int take;    // then records the sec reader takes (-1: all), or
        bool clear;  // the sec reader is cleared instead
    };
    struct Case {
        const char *what;
        std::vector<Step> steps;
        std::vector<std::int32_t> first_taken; // first record of each take, -1 for none
        std::vector<std::string> lines;        // LOG_ERR lines, in order
        std::uint64_t lost;                    // ad_ring_lost_get_sec at the end
    };
    auto lost_line = [](int n) {
        return "ad_ring_take_sec(): " + std::to_string(n) +
               " records lost, the sec reader was overtaken";
    };
    const Case cases[] = {
        {"a reader that keeps up loses nothing", {{299, -1, false}}, {1}, {}, 0},
        {"one record too many loses the oldest", {{300, -1, false}}, {2}, {lost_line(1)}, 1},
        {"a stall of 400 loses the oldest 101", {{400, -1, false}}, {102}, {lost_line(101)}, 101},
        {"two episodes, two lines",
         {{350, 10, false}, {100, -1, false}},
         {52, 152},
         {lost_line(51), lost_line(90)},
         141},
        {"a clear drops the episode without a report",
         {{400, 0, true}, {5, -1, false}},
         {-1, 401},
         {},
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(ad_ring_init(), 0);
        syslog_capture::take();
        std::int32_t next = 1;
        std::vector<std::int32_t> firsts;
        for (const Step &st : c.steps) {
            for (int i = 0; i < st.publish; ++i) {
                const ad_data_t rec = record_of(next++);
                thread_rcv_publish(&rec);
            }
            if (st.clear) {
                ad_ring_clear_sec();
                firsts.push_back(-1);
                continue;
            }
            // The records taken follow each other without a gap.
            ad_data_t rec;
            std::int32_t first = -1, last = -1;
            for (int k = 0; (st.take < 0 || k < st.take) && ad_ring_take_sec(&rec) == 1; ++k) {
                const std::int32_t seq = seq_of(rec);
                if (first < 0)
                    first = seq;
                else
                    EXPECT_EQ(seq, last + 1) << "a gap after record " << last;
                last = seq;
            }
            firsts.push_back(first);
            if (st.take < 0) {
                EXPECT_EQ(last, next - 1) << "the newest record is taken last";
            }
        }
        EXPECT_EQ(firsts, c.first_taken);
        std::vector<std::string> lines;
        for (const auto &[prio, text] : syslog_capture::take()) {
            EXPECT_EQ(prio, LOG_ERR) << text;
            lines.push_back(text);
        }
        EXPECT_EQ(lines, c.lines);
        EXPECT_EQ(ad_ring_lost_get_sec(), c.lost);
        EXPECT_EQ(ad_ring_lost_get_high(), 0U) << "the high reader took nothing: no episode ended";
    }
}

TEST(AdRingInit, FailedCreationReportsAndReturnsMinusOne)
{
    SKIP_WITHOUT_ALLOC_FAIL();
    testing::internal::CaptureStderr();
    test::nothrow_allocs_left = 0;
    const int ret = ad_ring_init();
    test::nothrow_allocs_left = -1;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ret, -1);
    EXPECT_EQ(err, "ad_ring_init() ERROR ring_create() == NULL\n");

    // A later call works normally.
    testing::internal::CaptureStderr();
    EXPECT_EQ(ad_ring_init(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(ad_ring_latest_get(), -1);
    EXPECT_EQ(ad_ring_write_get(), 0);
}

#if defined(__SANITIZE_THREAD__)
#define TARVIK_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TARVIK_TSAN 1
#endif
#endif

#ifdef TARVIK_TSAN
constexpr std::int32_t RECORDS = 50'000; // the race detector slows every access down
#else
constexpr std::int32_t RECORDS = 200'000;
#endif

// Slack the writer keeps to every reader: a reader never has more than this
// many records pending, so no slot is overwritten while it is being read and
// every reader sees every record.
constexpr int LEAD_MAX = 200;

// The recorder's two readers and the display's follower against the receive
// thread's publishing steps, all at full speed.
TEST_F(AdRingTest, ReadersTakeOnlyCompleteRecordsUnderLoad)
{
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::seconds(240);
    std::atomic<bool> give_up{false};
    std::atomic<std::int32_t> follower_seen{0};

    auto drain = [&](int (*num_get)(), int (*read_get)(), void (*read_plus)(), int &bad,
                     int &max_count, std::int32_t &last) {
        while (last < RECORDS && !give_up.load()) {
            const int n = num_get();
            max_count = std::max(max_count, n);
            if (n == 0) {
                if (clock::now() > deadline)
                    give_up = true;
                std::this_thread::yield();
                continue;
            }
            const std::int32_t seq = seq_of(*ad_ring_get(read_get()));
            if (seq != last + 1)
                ++bad;
            last = seq;
            read_plus();
        }
    };

    int bad_sec = 0, bad_high = 0, bad_follow = 0;
    int max_sec = 0, max_high = 0;
    std::int32_t last_sec = 0, last_high = 0;
    std::thread sec(drain, ad_ring_num_get_sec, ad_ring_read_get_sec, ad_ring_read_plus_sec,
                    std::ref(bad_sec), std::ref(max_sec), std::ref(last_sec));
    std::thread high(drain, ad_ring_num_get_high, ad_ring_read_get_high, ad_ring_read_plus_high,
                     std::ref(bad_high), std::ref(max_high), std::ref(last_high));
    std::thread follow([&] {
        int seen_slot = -1;
        std::int32_t last = 0;
        while (last < RECORDS && !give_up.load()) {
            const int slot = ad_ring_latest_get();
            if (slot == seen_slot) {
                if (clock::now() > deadline)
                    give_up = true;
                std::this_thread::yield();
                continue;
            }
            seen_slot = slot;
            const std::int32_t seq = seq_of(*ad_ring_get(slot));
            if (seq <= last)
                ++bad_follow; // torn (-1) or older than what it saw before
            last = seq;
            follower_seen = seq;
        }
    });

    for (std::int32_t seq = 1; seq <= RECORDS && !give_up.load(); ++seq) {
        while (!give_up.load() &&
               (ad_ring_num_get_sec() >= LEAD_MAX || ad_ring_num_get_high() >= LEAD_MAX ||
                seq - follower_seen.load() > LEAD_MAX)) {
            if (clock::now() > deadline)
                give_up = true;
            std::this_thread::yield();
        }
        const ad_data_t rec = record_of(seq);
        thread_rcv_publish(&rec);
    }
    sec.join();
    high.join();
    follow.join();

    EXPECT_FALSE(give_up.load()) << "the run did not finish in time";
    EXPECT_EQ(bad_sec, 0);
    EXPECT_EQ(bad_high, 0);
    EXPECT_EQ(bad_follow, 0);
    EXPECT_EQ(last_sec, RECORDS);
    EXPECT_EQ(last_high, RECORDS);
    EXPECT_LE(max_sec, AD_RING_SIZE - 1);
    EXPECT_LE(max_high, AD_RING_SIZE - 1);
    EXPECT_EQ(ad_ring_num_get_sec(), 0);
    EXPECT_EQ(ad_ring_num_get_high(), 0);
    EXPECT_EQ(seq_of(*ad_ring_get(ad_ring_latest_get())), RECORDS);
}

// Readers that stall, so that the writer overtakes them again and again,
// against a writer at full speed: every record a reader takes is whole and
// newer than the one before, and what it lost is exactly what the loss
// reports count. Under the thread sanitizer this also shows that no copy
// out of a slot meets the writer filling it.
TEST_F(AdRingTest, StalledReadersLoseOnlyWhatTheyAreToldOf)
{
    syslog_capture::take();
    std::atomic<bool> writer_done{false};
    struct Seen {
        int torn = 0;          // records whose fields disagree
        int backwards = 0;     // records not newer than the one before
        std::int64_t gaps = 0; // records skipped between two taken
        std::int32_t last = 0;
    };
    auto reader = [&](int (*take)(ad_data_t *), Seen &seen, int stall_every) {
        ad_data_t rec;
        int taken = 0;
        for (;;) {
            const bool done = writer_done.load();
            if (take(&rec) == 0) {
                if (done)
                    return; // the writer ended before this empty look: all is taken
                std::this_thread::yield();
                continue;
            }
            const std::int32_t seq = seq_of(rec);
            if (seq < 0)
                ++seen.torn;
            else if (seq <= seen.last)
                ++seen.backwards;
            else
                seen.gaps += seq - seen.last - 1;
            seen.last = std::max(seen.last, seq);
            // Now and then the reader stops for long enough to be lapped.
            if (++taken % stall_every == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    };
    Seen sec, high;
    int follow_torn = 0;
    std::thread sec_th(reader, ad_ring_take_sec, std::ref(sec), 50);
    std::thread high_th(reader, ad_ring_take_high, std::ref(high), 170);
    std::thread follow([&] {
        ad_data_t rec;
        bool sum_ok = false;
        while (!writer_done.load())
            if (ad_ring_latest_copy(&rec, &sum_ok) >= 0 && (seq_of(rec) < 0 || !sum_ok))
                ++follow_torn;
    });
    for (std::int32_t seq = 1; seq <= RECORDS; ++seq) {
        const ad_data_t rec = record_of(seq);
        thread_rcv_publish(&rec);
    }
    writer_done = true;
    sec_th.join();
    high_th.join();
    follow.join();

    EXPECT_EQ(sec.torn, 0);
    EXPECT_EQ(high.torn, 0);
    EXPECT_EQ(follow_torn, 0);
    EXPECT_EQ(sec.backwards, 0);
    EXPECT_EQ(high.backwards, 0);
    EXPECT_EQ(sec.last, RECORDS);
    EXPECT_EQ(high.last, RECORDS);
    EXPECT_EQ(static_cast<std::int64_t>(ad_ring_lost_get_sec()), sec.gaps);
    EXPECT_EQ(static_cast<std::int64_t>(ad_ring_lost_get_high()), high.gaps);
    std::int64_t reported = 0;
    for (const auto &[prio, text] : syslog_capture::take()) {
        long long n = 0;
        char who[8] = {};
        ASSERT_EQ(std::sscanf(text.c_str(), "ad_ring_take_%4[a-z](): %lld records lost", who, &n),
                  2)
            << text;
        EXPECT_EQ(prio, LOG_ERR);
        EXPECT_GT(n, 0);
        reported += n;
    }
    EXPECT_EQ(reported, sec.gaps + high.gaps) << "every loss reported once";
    // How often the writer got past the readers depends on the machine.
    std::printf("lost: sec %lld, high %lld of %d records\n", static_cast<long long>(sec.gaps),
                static_cast<long long>(high.gaps), RECORDS);
}

} // namespace
