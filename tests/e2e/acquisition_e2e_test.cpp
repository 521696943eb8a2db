// Acquisition end to end, seen in the data files: frames that arrive in
// bursts, frames the daemon must refuse, and a driver that reports more
// frames than it holds.
#include <gtest/gtest.h>

#include <syslog.h>

#include <string>
#include <vector>

#include "e2e.h"
#include "rec_frames.h"

namespace
{

using e2e::utc;

using rec_frames::check_recorded;

struct acq_case {
    const char *name;
    std::vector<std::string> board; // launcher options of the board
    std::vector<int> bad_mark;      // frames sent without the start mark
    std::vector<int> year0;         // frames sent with year 0
    bool empty_fetch = false;       // the daemon asks for a frame that is not there
};

void PrintTo(const acq_case &c, std::ostream *os)
{
    *os << c.name;
}

class acquisition_e2e : public ::testing::TestWithParam<acq_case>
{
};

// Every accepted frame is recorded once, in order, byte for byte; a refused
// frame leaves its second out while its neighbours are there.
TEST_P(acquisition_e2e, accepted_frames_recorded_once)
{
    const acq_case &c = GetParam();
    e2e::sim_run run;
    auto s = rec_frames::script(utc(2024, 5, 1, 12, 0, 0), 240);
    for (const int k : c.bad_mark) {
        s.frames[static_cast<std::size_t>(k)].mark = 0x00;
        s.accepted[static_cast<std::size_t>(k)] = false;
    }
    for (const int k : c.year0) {
        s.frames[static_cast<std::size_t>(k)].year = 0;
        s.accepted[static_cast<std::size_t>(k)] = false;
    }
    std::vector<std::string> args{"--replay", run.write("frames.bin", s.replay()), "--grace", "2"};
    args.insert(args.end(), c.board.begin(), c.board.end());
    ASSERT_EQ(run.run(args), 0) << run.launcher_stderr();
    if (c.empty_fetch) {
        EXPECT_GE(run.frames().at("fetch_empty"), 1) << "the count fault took effect";
    }
    const auto r = check_recorded(run, s, 50);
    const int accepted = static_cast<int>(s.accepted_indices().size());
    EXPECT_LE(r.first, 20);
    EXPECT_LT(accepted - (r.first + r.sec_n), 60);
    EXPECT_LT(accepted - (r.first + r.high_n), 10);
    // The refused seconds lie inside what was recorded.
    for (const int k : c.bad_mark)
        EXPECT_GT(k, s.accepted_indices()[static_cast<std::size_t>(r.first)]);
    for (const int k : c.year0)
        EXPECT_GT(k, s.accepted_indices()[static_cast<std::size_t>(r.first)]);
}

INSTANTIATE_TEST_SUITE_P(
    cases, acquisition_e2e,
    ::testing::Values(acq_case{"steady", {}, {}, {}},
                      acq_case{"bursts_of_5", {"--burst", "5"}, {}, {}},
                      acq_case{"refused_frames", {}, {50, 51}, {80, 150}},
                      acq_case{"refused_frames_in_bursts", {"--burst", "4"}, {60}, {61, 100}},
                      acq_case{"count_larger_than_delivered",
                               {"--extra-count", "60:1", "--extra-count", "120:3"},
                               {},
                               {},
                               true}),
    [](const ::testing::TestParamInfo<acq_case> &p) { return std::string(p.param.name); });

} // namespace
