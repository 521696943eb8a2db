// Files left torn by a power cut: the next run cuts each back to its last
// whole line or record before it appends, says how much it cut, and leaves
// everything before untouched.
#include <gtest/gtest.h>

#include <syslog.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "e2e.h"
#include "rec_frames.h"

namespace
{

using e2e::utc;

struct tail_case {
    const char *name;
    int freq_before; // freq of the records already in the high file
    int sec_cut;     // bytes of a line left after the whole lines (0: none)
    int high_cut;    // bytes of a record left after the whole records (0: none)
};

void PrintTo(const tail_case &c, std::ostream *os)
{
    *os << c.name;
}

class torn_tail_e2e : public ::testing::TestWithParam<tail_case>
{
};

TEST_P(torn_tail_e2e, a_run_continues_after_the_last_whole_record)
{
    const tail_case &c = GetParam();
    e2e::sim_run run;
    // An earlier run wrote 12:00:00 .. 12:00:29 and was cut off in the middle
    // of the next line and record.
    const auto before = rec_frames::script(utc(2024, 5, 1, 12, 0, 0), 31);
    std::string sec, high;
    for (int i = 0; i < 30; ++i) {
        sec += rec_frames::sec_line(before.frames[static_cast<std::size_t>(i)]);
        high += rec_frames::high_record(before.frames[static_cast<std::size_t>(i)], c.freq_before);
    }
    const std::string torn_sec =
        rec_frames::sec_line(before.frames[30]).substr(0, static_cast<std::size_t>(c.sec_cut));
    const std::string torn_high = rec_frames::high_record(before.frames[30], c.freq_before)
                                      .substr(0, static_cast<std::size_t>(c.high_cut));
    const std::string sec_rel = rec_frames::sec_name(before.frames[0]);
    const std::string high_rel = rec_frames::high_name(before.frames[0]);
    std::filesystem::create_directories(run.data_dir() + "/2024/05");
    run.write("data/" + sec_rel, sec + torn_sec);
    run.write("data/" + high_rel, high + torn_high);

    // This run, at freq 50, starts ten minutes later in the same hour.
    const auto s = rec_frames::script(utc(2024, 5, 1, 12, 10, 0), 26);
    ASSERT_EQ(run.run({"--replay", run.write("frames.bin", s.replay()), "--grace", "1", "--conf",
                       run.conf("freq = 50\n")}),
              0)
        << run.launcher_stderr();

    const std::map<std::string, std::string> kept{{sec_rel, sec}, {high_rel, high}};
    const auto r = rec_frames::check_recorded(run, s, 50, kept);
    EXPECT_EQ(r.sec_n, 26 - r.first) << "every record of the run follows the whole ones";
    EXPECT_EQ(r.high_n, 26 - r.first);

    std::vector<std::string> cuts;
    for (const auto &l : run.syslog())
        if (l.text.find("bytes cut") != std::string::npos) {
            EXPECT_EQ(l.prio, LOG_ERR) << l.text;
            cuts.push_back(l.text);
        }
    std::vector<std::string> want;
    if (c.sec_cut > 0)
        want.push_back("sec_file_open(): /home/data/" + sec_rel +
                       " ended in an incomplete line: " + std::to_string(c.sec_cut) + " bytes cut");
    if (c.high_cut > 0)
        want.push_back("high_file_open(): /home/data/" + high_rel +
                       " ended in an incomplete record: " + std::to_string(c.high_cut) +
                       " bytes cut");
    // The high file is opened first: its batch of 10 comes before 60 lines.
    std::sort(want.begin(), want.end());
    std::sort(cuts.begin(), cuts.end());
    EXPECT_EQ(cuts, want);
}

INSTANTIATE_TEST_SUITE_P(
    cases, torn_tail_e2e,
    ::testing::Values(tail_case{"whole_files_are_not_touched", 50, 0, 0},
                      tail_case{"whole_files_of_another_freq_are_not_touched", 10, 0, 0},
                      tail_case{"one_byte_of_each", 50, 1, 1},
                      tail_case{"a_line_without_its_newline_and_a_head_alone", 50, 77, 14},
                      tail_case{"part_of_the_head", 10, 40, 13},
                      tail_case{"freq_10_before_the_tear", 10, 20, 100},
                      tail_case{"freq_1_before_the_tear", 1, 5, 31},
                      tail_case{"all_but_the_last_byte", 50, 5, 913}),
    [](const ::testing::TestParamInfo<tail_case> &p) { return std::string(p.param.name); });

// The earlier run's files torn, and this run starting in another hour, day
// or month, or years later: the start-up cuts the files last written back
// before recording begins, with the same lines as a first append, and this
// run's records follow in their own files.
struct newest_case {
    const char *name;
    std::int64_t before; // the earlier run's first record
    std::int64_t now;    // this run's first frame
    int sec_cut;         // bytes of a line left after the whole lines (0: none)
    int high_cut;        // bytes of a record left after the whole records (0: none)
};

void PrintTo(const newest_case &c, std::ostream *os)
{
    *os << c.name;
}

class torn_newest_e2e : public ::testing::TestWithParam<newest_case>
{
};

TEST_P(torn_newest_e2e, the_start_cuts_the_last_files_written)
{
    const newest_case &c = GetParam();
    e2e::sim_run run;
    const auto before = rec_frames::script(c.before, 31);
    std::string sec, high;
    for (int i = 0; i < 30; ++i) {
        sec += rec_frames::sec_line(before.frames[static_cast<std::size_t>(i)]);
        high += rec_frames::high_record(before.frames[static_cast<std::size_t>(i)], 50);
    }
    const std::string sec_rel = rec_frames::sec_name(before.frames[0]);
    const std::string high_rel = rec_frames::high_name(before.frames[0]);
    std::filesystem::create_directories(run.data_dir() + "/" +
                                        sec_rel.substr(0, sec_rel.find_last_of('/')));
    run.write(
        "data/" + sec_rel,
        sec +
            rec_frames::sec_line(before.frames[30]).substr(0, static_cast<std::size_t>(c.sec_cut)));
    run.write("data/" + high_rel, high + rec_frames::high_record(before.frames[30], 50)
                                             .substr(0, static_cast<std::size_t>(c.high_cut)));

    const auto s = rec_frames::script(c.now, 26);
    ASSERT_EQ(run.run({"--replay", run.write("frames.bin", s.replay()), "--grace", "1"}), 0)
        << run.launcher_stderr();

    const std::map<std::string, std::string> kept{{sec_rel, sec}, {high_rel, high}};
    const auto r = rec_frames::check_recorded(run, s, 50, kept);
    EXPECT_EQ(r.sec_n, 26 - r.first);
    EXPECT_EQ(r.high_n, 26 - r.first);
    EXPECT_NE(rec_frames::high_name(s.frames[0]), high_rel) << "this run writes other files";

    std::vector<std::string> cuts;
    for (const auto &l : run.syslog())
        if (l.text.find("bytes cut") != std::string::npos) {
            EXPECT_EQ(l.prio, LOG_ERR) << l.text;
            cuts.push_back(l.text);
        }
    std::vector<std::string> want;
    if (c.sec_cut > 0)
        want.push_back("sec_file_open(): /home/data/" + sec_rel +
                       " ended in an incomplete line: " + std::to_string(c.sec_cut) + " bytes cut");
    if (c.high_cut > 0)
        want.push_back("high_file_open(): /home/data/" + high_rel +
                       " ended in an incomplete record: " + std::to_string(c.high_cut) +
                       " bytes cut");
    EXPECT_EQ(cuts, want) << "the sec file is checked first";
}

INSTANTIATE_TEST_SUITE_P(
    cases, torn_newest_e2e,
    ::testing::Values(newest_case{"sec_torn_next_day", utc(2024, 5, 1, 12, 0, 0),
                                  utc(2024, 5, 2, 13, 30, 0), 30, 0},
                      newest_case{"high_torn_next_hour", utc(2024, 5, 1, 12, 0, 0),
                                  utc(2024, 5, 1, 13, 5, 0), 0, 440},
                      newest_case{"both_torn_next_month", utc(2024, 5, 31, 22, 0, 0),
                                  utc(2024, 6, 1, 8, 0, 0), 77, 14},
                      newest_case{"whole_files_next_day", utc(2024, 5, 1, 12, 0, 0),
                                  utc(2024, 5, 2, 0, 0, 5), 0, 0},
                      newest_case{"only_files_years_old", utc(2021, 1, 10, 5, 0, 0),
                                  utc(2024, 5, 1, 12, 0, 0), 1, 913}),
    [](const ::testing::TestParamInfo<newest_case> &p) { return std::string(p.param.name); });

} // namespace
