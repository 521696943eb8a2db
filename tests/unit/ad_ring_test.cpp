// AD ring: positions and counts of the two readers and the latest slot, the
// record copies, and one writer against three readers at full speed.
#include "ad_ring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "alloc_fail.h"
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
        {"the 300th publish empties it again", [] { publish_n(300); }, {299, 0, 0, 0, 0, 0, 0}},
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

} // namespace
