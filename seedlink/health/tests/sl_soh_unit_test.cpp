// The state of health streams' records made directly: the LOG records of
// the recorder's status changes and of the server's own lines, and LCQ.
#include "sl_helper.h"
#include "sl_soh.h"

#include <gtest/gtest.h>

namespace
{

constexpr int64_t US = 1000000;

// The text of an SOH LOG record.
std::string soh_text(const sl_rec_t &r)
{
    // Both numbers are big-endian byte pairs of the miniSEED header: the count of samples, which
    // for a LOG record is its characters, and the offset where the data begins. Bytes 0 and 64
    // give 64.
    const unsigned n = static_cast<unsigned>(r.mseed[30] << 8 | r.mseed[31]);
    const unsigned at = static_cast<unsigned>(r.mseed[44] << 8 | r.mseed[45]);
    return std::string(reinterpret_cast<const char *>(r.mseed.data()) + at, n);
}

// Each case starts afresh, takes the base status, then takes a second one a second later and looks
// at what that one added.
TEST(SlSoh, StatusChangesAreLoggedOnceEach)
{
    using kv_t = std::vector<std::pair<std::string, std::string>>;
    // The word in brackets at the end of the expected lines is "status", not "state": the case
    // with a new state still ends in "(recording)".
    const kv_t base{{"status", "recording"}, {"state", "recording"}, {"newest_valid", "1"},
                    {"written_high", "10"},  {"lost_high", "0"},     {"started", "100"}};
    // Replaces the value of a key that base already has; a key it lacks would leave the copy equal
    // to base.
    const auto with = [&](const std::string &k, const std::string &v) {
        kv_t r = base;
        for (auto &e : r)
            if (e.first == k)
                e.second = v;
        return r;
    };
    struct case_t {
        const char *what;
        std::optional<kv_t> next; // nullopt: the file is gone
        const char *logged;       // nullptr: nothing
    } const cases[] = {
        {"the same again", base, nullptr},
        {"only a count that always moves", with("written_high", "11"), nullptr},
        {"time no longer valid", with("newest_valid", "0"),
         "recorder: board time valid 0 (recording)"},
        {"a loss", with("lost_high", "3"), "recorder: high records lost 3 (recording)"},
        {"a new state", with("state", "write error"), "recorder: state write error (recording)"},
        {"a restart", with("started", "200"), "recorder: started 200 (recording)"},
        {"the file gone", std::nullopt, "recorder: status file gone"},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.what);
        // Starts the case without an earlier status, so the base below is logged in full and not
        // compared with the case before.
        sl_soh_set(true, sl_codes_t{});
        ASSERT_TRUE(sl_soh_status_take(&base, 1000000));
        // Empties the queue, so the later take holds only what the second status added.
        const std::vector<sl_rec_t> first = sl_soh_take();
        ASSERT_EQ(first.size(), 1u);
        EXPECT_EQ(soh_text(first[0]), "1970-01-01T00:00:01Z recorder: state recording, board time "
                                      "valid 1, high records lost 0, started 100 (recording)\r\n");
        // A null pointer is how a missing status file is told.
        const bool added =
            c.next ? sl_soh_status_take(&*c.next, 2000000) : sl_soh_status_take(nullptr, 2000000);
        EXPECT_EQ(added, c.logged != nullptr);
        const std::vector<sl_rec_t> got = sl_soh_take();
        ASSERT_EQ(got.size(), c.logged != nullptr ? 1u : 0u);
        if (c.logged != nullptr) {
            const sl_rec_t &r = got[0];
            EXPECT_EQ(r.channel, "LOG");
            EXPECT_EQ(r.chan, SL_CHAN_LOG);
            EXPECT_EQ(r.start_us, 2000000);
            EXPECT_EQ(r.end_us(), 2000000) << "a LOG record has no samples";
            EXPECT_EQ(soh_text(r), std::string("1970-01-01T00:00:02Z ") + c.logged + "\r\n");
        }
    }
    sl_soh_set(false, sl_codes_t{});
    // Once turned off, a status is neither accepted nor queued.
    EXPECT_FALSE(sl_soh_status_take(&base, 1000000));
    EXPECT_TRUE(sl_soh_take().empty());
}

TEST(SlSoh, TheServersOwnLinesAreBoundedTheRecordersAreNot)
{
    sl_soh_set(true, sl_codes_t{});
    int waits = 0;
    sl_soh_waiting_set([&] { ++waits; });
    const int64_t t0 = 1000 * US;
    // The lines are a microsecond apart, far closer than the interval at which another is let
    // through, so the last five exceed the burst.
    for (unsigned i = 0; i < SL_SOH_OWN_BURST + 5; ++i)
        sl_soh_log("tarvik-seedlink", "refused", t0 + i);
    // These come after the server's allowance is used up, which shows that the recorder's lines do
    // not draw on it.
    for (int i = 0; i < 3; ++i)
        sl_soh_log("recorder", "state RECORDING", t0 + 100 + i);
    EXPECT_EQ(sl_soh_take().size(), SL_SOH_OWN_BURST + 3u) << "five of the server's left out";
    // The callback runs once for each line kept and not for those left out.
    EXPECT_EQ(waits, static_cast<int>(SL_SOH_OWN_BURST) + 3);
    // A minute on, one more goes, and says how many did not.
    sl_soh_log("tarvik-seedlink", "refused", t0 + SL_SOH_OWN_EVERY_US);
    const std::vector<sl_rec_t> late = sl_soh_take();
    ASSERT_EQ(late.size(), 1u);
    EXPECT_NE(soh_text(late[0]).find("refused (5 lines before left out)"), std::string::npos)
        << soh_text(late[0]);
    // Its time is the one its header carries, in tenths of milliseconds.
    sl_soh_log("recorder", "a line", t0 + 123456);
    const std::vector<sl_rec_t> one = sl_soh_take();
    ASSERT_EQ(one.size(), 1u);
    // 123456 microseconds are cut to whole hundreds, not rounded up: 123400.
    EXPECT_EQ(one[0].start_us, t0 + 123400);
    sl::packet_t p;
    p.rec.assign(one[0].mseed.begin(), one[0].mseed.end());
    // Reads the time back from the packed bytes, so the field and the header are shown to agree.
    EXPECT_EQ(sl::got_of(p).start_us, one[0].start_us);
    // The callback holds a reference to waits, so it must be taken away before that variable goes
    // out of scope.
    sl_soh_waiting_set(nullptr);
    sl_soh_set(false, sl_codes_t{});
}

TEST(SlSoh, ClockQualityHasEveryWholeSecondOnceAndPacksAgainTheSame)
{
    // The first channel's records at 50 Hz, 0.005 s past the second: the
    // next one starts where the last ended; another channel gives nothing.
    const auto rec = [](unsigned chan, int64_t start_us, uint32_t nsamp, bool locked) {
        sl_rec_t r;
        r.chan = chan;
        r.start_us = start_us;
        r.nsamp = nsamp;
        r.freq = 50;
        r.locked = locked;
        return r;
    };
    const sl_codes_t codes;
    // One object takes all the records in turn, because it has to remember the last second told
    // from one call to the next.
    sl_lcq_t lcq;
    std::vector<sl_rec_t> made;
    for (const sl_rec_t &r : {rec(0, 5000, 150, true),      // 0.005 .. 3.005: seconds 1, 2, 3
                              rec(1, 5000, 150, true),      // not the first channel
                              rec(0, 3005000, 10, false),   // 3.005 .. 3.205: no whole second
                              rec(0, 3205000, 100, false),  // .. 5.205: seconds 4, 5
                              rec(0, 5205000, 40, true),    // .. 6.005: second 6
                              rec(0, 5205000, 40, true)}) { // again: nothing twice
        sl_rec_t q;
        // Four of the six inputs should not all give a record: the other channel, the stretch
        // without a whole second and the repeat return false.
        if (lcq.next(codes, r, &q))
            made.push_back(q);
    }
    std::vector<std::pair<int64_t, std::vector<int32_t>>> got;
    for (const sl_rec_t &q : made) {
        EXPECT_EQ(q.channel, "LCQ");
        EXPECT_EQ(q.chan, SL_CHAN_LCQ);
        got.emplace_back(q.start_us, sl_unpack(q.mseed));
        // The archive's entry makes the very same bytes again.
        sl_rec_t again;
        // Start, count and lock state alone must be enough to make the record again.
        ASSERT_TRUE(sl_soh_lcq_pack(codes, q.start_us, q.nsamp, q.locked, &again));
        EXPECT_EQ(again.mseed, q.mseed);
        EXPECT_EQ(again.end_us(), q.end_us());
    }
    // One value for each whole second, 100 while locked and 0 while not; each record starts on its
    // first whole second, not at the 0.005 of its input.
    const std::vector<std::pair<int64_t, std::vector<int32_t>>> want{
        {1000000, {100, 100, 100}}, {4000000, {0, 0}}, {6000000, {100}}};
    EXPECT_EQ(got, want);
    // A restart goes on after the last second told.
    sl_lcq_t after;
    after.resume_set(7 * US);
    sl_rec_t q;
    // This record ends at 6.005, so its only whole second is 6, before the 7 where telling goes
    // on.
    EXPECT_FALSE(after.next(codes, rec(0, 5205000, 40, true), &q));
    // 100 samples at 50 Hz run from 6.005 to 8.005, so the first whole second is 7, exactly the
    // one to resume at.
    ASSERT_TRUE(after.next(codes, rec(0, 6005000, 100, true), &q));
    EXPECT_EQ(q.start_us, 7 * US);
}

} // namespace
