// The recorder stalls while the month directory is made (3 seconds): the
// ring holds what arrives meanwhile, and when it cannot, each reader loses
// only its oldest records and the log says exactly how many.
#include <gtest/gtest.h>

#include <syslog.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "e2e.h"
#include "rec_frames.h"

namespace
{

using e2e::utc;

// Frame numbers in the order a reader's files hold them: every line or
// record must be one of the script's frames, byte for byte.
std::vector<int> frames_in(const e2e::sim_run &run, const rec_frames::script_t &s, bool sec)
{
    std::map<std::string, int> index;
    for (std::size_t i = 0; i < s.frames.size(); ++i)
        index[sec ? rec_frames::sec_line(s.frames[i]) : rec_frames::high_record(s.frames[i], 50)] =
            static_cast<int>(i);
    std::vector<int> out;
    for (const auto &[name, bytes] : rec_frames::files_of(run, sec ? ".sec" : ".high")) {
        std::size_t pos = 0;
        while (pos < bytes.size()) {
            const std::size_t len = sec ? bytes.find('\n', pos) + 1 - pos : 914;
            const auto it = index.find(bytes.substr(pos, len));
            if (it == index.end()) {
                ADD_FAILURE() << name << ": bytes at " << pos << " are no frame of the run";
                return out;
            }
            out.push_back(it->second);
            pos += len;
        }
    }
    return out;
}

// The losses the log reports for a reader, in order.
std::vector<long long> losses_logged(const e2e::sim_run &run, const std::string &reader)
{
    std::vector<long long> out;
    const std::string head = "ad_ring_take_" + reader + "(): ";
    const std::string tail = " records lost, the " + reader + " reader was overtaken";
    for (const auto &l : run.syslog()) {
        const std::string &t = l.text;
        if (t.size() <= head.size() + tail.size() || t.rfind(head, 0) != 0 ||
            t.compare(t.size() - tail.size(), tail.size(), tail) != 0)
            continue;
        EXPECT_EQ(l.prio, LOG_ERR) << t;
        out.push_back(std::stoll(t.substr(head.size(), t.size() - head.size() - tail.size())));
    }
    return out;
}

struct stall_case {
    const char *name;
    const char *rate;
    int frames;
    bool loses; // more arrives during the stall than the ring holds
};

void PrintTo(const stall_case &c, std::ostream *os)
{
    *os << c.name;
}

class ring_loss_e2e : public ::testing::TestWithParam<stall_case>
{
};

// The data folder is empty, so the first batch makes the month directory
// and the recorder stands still for 3 seconds. Each reader's files then
// hold the frames in order, without a repeat, up to the last one sent (the
// stop writes what is pending), and every gap is one logged loss of exactly
// its size: the oldest records went, the newest stayed.
TEST_P(ring_loss_e2e, only_overwritten_records_are_lost_and_each_loss_is_logged)
{
    const stall_case &c = GetParam();
    e2e::sim_run run;
    const auto s = rec_frames::script(utc(2024, 5, 1, 12, 0, 0), c.frames);
    ASSERT_EQ(run.run({"--replay", run.write("frames.bin", s.replay()), "--rate", c.rate, "--grace",
                       "1", "--conf", run.conf("freq = 50\n")}),
              0)
        << run.launcher_stderr();
    const auto sec_got = frames_in(run, s, true);
    const auto high_got = frames_in(run, s, false);
    ASSERT_FALSE(sec_got.empty());
    ASSERT_FALSE(high_got.empty());
    // Both readers start at the same frame; the high reader takes it just
    // before its first batch makes the directory.
    const int start = std::min(sec_got.front(), high_got.front());
    EXPECT_LE(start, 20) << "recording starts with the first records";
    for (const bool sec : {true, false}) {
        const std::string reader = sec ? "sec" : "high";
        SCOPED_TRACE(reader);
        const auto &got = sec ? sec_got : high_got;
        EXPECT_EQ(got.back(), c.frames - 1) << "the stop writes everything pending";
        std::vector<long long> gaps;
        if (got.front() > start)
            gaps.push_back(got.front() - start); // lost before the first was written
        for (std::size_t i = 1; i < got.size(); ++i) {
            ASSERT_GT(got[i], got[i - 1]) << "frames out of order or repeated at " << i;
            if (got[i] > got[i - 1] + 1)
                gaps.push_back(got[i] - got[i - 1] - 1);
        }
        EXPECT_EQ(losses_logged(run, reader), gaps);
        if (c.loses) {
            EXPECT_FALSE(gaps.empty()) << "the stall outlasted the ring";
        } else {
            EXPECT_TRUE(gaps.empty());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    cases, ring_loss_e2e,
    // 90 a second: 270 records in the 3 seconds, which the ring's 299 hold.
    // 200 a second: 600, of which about 300 cannot be kept.
    ::testing::Values(stall_case{"rate_90_the_ring_holds_the_stall", "90", 600, false},
                      stall_case{"rate_200_the_stall_outlasts_the_ring", "200", 1200, true}),
    [](const ::testing::TestParamInfo<stall_case> &p) { return std::string(p.param.name); });

} // namespace
