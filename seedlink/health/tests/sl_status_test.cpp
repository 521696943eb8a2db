// /status.json and /metrics over a table of the board's states: recording,
// a write error on a full card, a stopped recorder, a board time not valid,
// no status file. Each case is a data folder and a status file made here,
// and the answer at a chosen moment of this machine's clock.

#include "sl_status.h"

#include "fixture.h"

#define BOOST_BIND_GLOBAL_PLACEHOLDERS // the JSON parser still includes the old bind header
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pt = boost::property_tree;

namespace
{

const fx::stamp_t DAY1{2026, 12, 23, 0, 0, 0}; // a whole day before
const fx::stamp_t LAST{2026, 12, 24, 5, 0, 0}; // the newest record of each case

std::int64_t epoch_ms(const fx::stamp_t &t)
{
    std::tm tm{};
    tm.tm_year = t.year - 1900;
    tm.tm_mon = t.month - 1;
    tm.tm_mday = t.day;
    tm.tm_hour = t.hour;
    tm.tm_min = t.minute;
    tm.tm_sec = t.second;
    return static_cast<std::int64_t>(::timegm(&tm)) * 1000;
}

// The status file's lines for a recorder at LAST.
std::string status_text(const char *state, int code, int valid)
{
    return std::string("status=") + state +
           " 2026-12-24 05:00:00, 600 written, 0 lost\nstate=" + state +
           "\nstate_code=" + std::to_string(code) +
           "\nwritten_sec=600\nwritten_high=610\nlost_sec=0\nlost_high=3\nframes=620\n"
           "newest=2026-12-24 05:00:00\nnewest_valid=" +
           std::to_string(valid) + "\nmismatches=2\nstarted=1766550000\nversion=0.1.0\n";
}

pt::ptree json_of(const std::string &text)
{
    pt::ptree t;
    std::istringstream in(text);
    pt::read_json(in, t);
    return t;
}

// A tmpfs of a few kilobytes in a mount namespace of this test process
// (each test runs in a process of its own), or why there is none.
std::string small_tmpfs(const std::string &dir, size_t bytes)
{
    if (::unshare(CLONE_NEWNS) != 0)
        return std::string("no private mount namespace: ") + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("mount --make-rprivate: ") + std::strerror(errno);
    ::mkdir(dir.c_str(), 0755);
    const std::string opt = "size=" + std::to_string(bytes);
    if (::mount("sl-status-test", dir.c_str(), "tmpfs", 0, opt.c_str()) != 0)
        return std::string("tmpfs: ") + std::strerror(errno);
    return {};
}

struct case_t {
    const char *what;
    const char *state; // of the status file; null: no status file
    int code;
    int status_age_s;   // of the status file at the answer
    std::uint8_t flags; // of the records
    int newest_age_s;   // of the newest record at the answer
    bool full;          // the data on a card that is full
};

const case_t CASES[] = {
    {"recording", "RECORDING", 4, 0, 0x07, 2, false},
    {"write error on a full card", "WRITE ERROR", 6, 1, 0x07, 40, true},
    {"recorder stopped, status file old", "RECORDING", 4, 120, 0x07, 121, false},
    {"board time not valid", "WAIT TIME FIX", 1, 0, 0x03, 1, false},
    {"no status file", nullptr, 0, 0, 0x07, 3, false},
};

class sl_status_state : public testing::TestWithParam<case_t>
{
};

TEST_P(sl_status_state, json_and_metrics_agree_with_the_files)
{
    const case_t &c = GetParam();
    fx::dir_t dir;
    const std::string data = dir.at("data");
    if (c.full) {
        if (const std::string why = small_tmpfs(data, 256 * 1024); !why.empty())
            GTEST_SKIP() << why;
    }
    // A whole day of a few records, and the newest hour up to LAST.
    dir.write("data/" + fx::sec_name(DAY1), fx::sec_run(DAY1, 100));
    dir.write("data/" + fx::high_name(DAY1), fx::high_run(DAY1, 100));
    std::vector<uint8_t> hour;
    for (int i = 29; i >= 0; --i) {
        fx::rec_t r;
        r.t = LAST.plus(-i);
        r.flags = c.flags;
        const auto b = fx::high_rec(r);
        hour.insert(hour.end(), b.begin(), b.end());
    }
    const std::string newest_path = dir.write("data/" + fx::high_name(LAST), hour);
    if (c.full) {
        // Fill the card to its last bytes with files of an older day.
        std::vector<uint8_t> block(4096, 0);
        for (int n = 0;; ++n) {
            const std::string p = data + "/2026/12/filler" + std::to_string(n);
            const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT, 0644);
            ASSERT_GE(fd, 0);
            const ssize_t w = ::write(fd, block.data(), block.size());
            ::close(fd);
            if (w != static_cast<ssize_t>(block.size()))
                break;
        }
    }
    const std::int64_t now_ms = epoch_ms(LAST) + c.newest_age_s * 1000;
    const std::string status_path = dir.at("status");
    if (c.state != nullptr) {
        const std::string text = status_text(c.state, c.code, c.flags == 0x07 ? 1 : 0);
        dir.write("status", std::vector<uint8_t>(text.begin(), text.end()));
        const std::int64_t mtime_ms = now_ms - c.status_age_s * 1000;
        const timespec times[2] = {{mtime_ms / 1000, 0}, {mtime_ms / 1000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, status_path.c_str(), times, 0), 0);
    }
    sl_status_set({.on = true, .status_path = status_path, .data_dir = data, .version = "9.8.7"});

    const auto page = sl_status_answer("/status.json", now_ms);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->type, "application/json");
    const pt::ptree j = json_of(page->body);
    char now_text[32];
    std::snprintf(now_text, sizeof now_text, "%02d:%02d", c.newest_age_s / 60, c.newest_age_s % 60);
    EXPECT_EQ(j.get<std::string>("now").substr(0, 19), std::string("2026-12-24T05:") + now_text);

    // The recorder, as its file says.
    EXPECT_EQ(j.get<bool>("recorder.present"), c.state != nullptr);
    if (c.state != nullptr) {
        EXPECT_EQ(j.get<std::string>("recorder.state"), c.state);
        EXPECT_EQ(j.get<int>("recorder.state_code"), c.code);
        EXPECT_DOUBLE_EQ(j.get<double>("recorder.age_s"), c.status_age_s);
        EXPECT_EQ(j.get<long>("recorder.written_sec"), 600);
        EXPECT_EQ(j.get<long>("recorder.lost_high"), 3);
        EXPECT_EQ(j.get<long>("recorder.mismatches"), 2);
        EXPECT_EQ(j.get<bool>("recorder.newest_valid"), c.flags == 0x07);
        EXPECT_EQ(j.get<std::string>("recorder.status"),
                  std::string(c.state) + " 2026-12-24 05:00:00, 600 written, 0 lost");
    } else {
        EXPECT_FALSE(j.get_optional<std::string>("recorder.state"));
    }

    // The newest record in the files, by its board time.
    EXPECT_TRUE(j.get<bool>("newest.present"));
    EXPECT_EQ(j.get<std::string>("newest.file"), fx::high_name(LAST));
    EXPECT_EQ(j.get<std::string>("newest.time").substr(0, 19), "2026-12-24T05:00:00");
    EXPECT_DOUBLE_EQ(j.get<double>("newest.age_s"), c.newest_age_s);
    EXPECT_EQ(j.get<bool>("newest.valid"), c.flags == 0x07);

    // The card: two days kept, the rate that of the whole day before.
    struct stat st1 {
    }, st2{};
    ASSERT_EQ(::stat((data + "/" + fx::sec_name(DAY1)).c_str(), &st1), 0);
    ASSERT_EQ(::stat((data + "/" + fx::high_name(DAY1)).c_str(), &st2), 0);
    const double day1 = static_cast<double>(st1.st_size + st2.st_size);
    EXPECT_EQ(j.get<int>("card.days_kept"), 2);
    EXPECT_DOUBLE_EQ(j.get<double>("card.bytes_per_day"), day1);
    const auto per_day = j.get_child("card.per_day");
    ASSERT_EQ(per_day.size(), 2u);
    EXPECT_EQ(per_day.front().second.get<std::string>("day"), "2026-12-23");
    EXPECT_EQ(per_day.front().second.get<double>("bytes"), day1);
    EXPECT_EQ(per_day.back().second.get<std::string>("day"), "2026-12-24");
    const double free_bytes = j.get<double>("card.free_bytes");
    EXPECT_NEAR(j.get<double>("card.days_left"), free_bytes / day1, 0.001);
    if (c.full) {
        EXPECT_LT(free_bytes, 4096);
        EXPECT_LT(j.get<double>("card.days_left"), 0.5);
        EXPECT_EQ(j.get<double>("card.size_bytes"), 256 * 1024);
    } else {
        EXPECT_GT(free_bytes, 0);
    }
    EXPECT_EQ(j.get<int>("server.clients"), 0);
    EXPECT_EQ(j.get<std::string>("server.version"), "9.8.7");

    // The metrics say the same.
    const auto m = sl_status_answer("/metrics", now_ms);
    ASSERT_TRUE(m);
    const std::string &text = m->body;
    const auto has = [&](const std::string &line) {
        return text.find("\n" + line + "\n") != std::string::npos;
    };
    EXPECT_TRUE(has("tarvik_recorder_status_present " + std::string(c.state ? "1" : "0"))) << text;
    EXPECT_TRUE(has("tarvik_data_newest_age_seconds " + std::to_string(c.newest_age_s) + ".000"))
        << text;
    EXPECT_TRUE(has("tarvik_data_time_valid " + std::string(c.flags == 0x07 ? "1" : "0")));
    EXPECT_TRUE(has("tarvik_card_kept_seconds 172800"));
    EXPECT_TRUE(
        has("tarvik_card_daily_use_bytes " + std::to_string(static_cast<long>(day1)) + ".000"))
        << text;
    if (c.state != nullptr) {
        EXPECT_TRUE(has("tarvik_recorder_written_records_total{file=\"sec\"} 600")) << text;
        EXPECT_TRUE(has("tarvik_recorder_lost_records_total{file=\"high\"} 3")) << text;
        EXPECT_TRUE(has("tarvik_recorder_state{state=\"" + std::string(c.state) + "\"} " +
                        std::to_string(c.code)))
            << text;
        EXPECT_TRUE(
            has("tarvik_recorder_status_age_seconds " + std::to_string(c.status_age_s) + ".000"));
    } else {
        EXPECT_EQ(text.find("tarvik_recorder_written_records_total"), std::string::npos);
    }
    (void)newest_path;
}

INSTANTIATE_TEST_SUITE_P(states, sl_status_state, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<case_t> &i) {
                             std::string n = i.param.what;
                             for (char &ch : n)
                                 if (!std::isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return n;
                         });

// Turned off, neither path answers; other paths never do.
TEST(sl_status, off_and_other_paths)
{
    fx::dir_t dir;
    sl_status_set(
        {.on = false, .status_path = dir.at("status"), .data_dir = dir.path(), .version = ""});
    EXPECT_FALSE(sl_status_answer("/status.json", 0));
    EXPECT_FALSE(sl_status_answer("/metrics", 0));
    sl_status_set(
        {.on = true, .status_path = dir.at("status"), .data_dir = dir.path(), .version = ""});
    EXPECT_TRUE(sl_status_answer("/status.json", 0));
    EXPECT_TRUE(sl_status_answer("/metrics", 0));
    for (const char *p : {"/status", "/status.json/", "/metrics/", "/Metrics", "/metrics.txt"})
        EXPECT_FALSE(sl_status_answer(p, 0)) << p;
}

// A status file's text travels into the JSON as text, whatever it holds.
TEST(sl_status, status_text_is_escaped)
{
    fx::dir_t dir;
    const std::string text = "status=a \"quoted\" \\ line\x01\nstate=RECORDING\nfoo=bar\n";
    dir.write("status", std::vector<uint8_t>(text.begin(), text.end()));
    sl_status_set(
        {.on = true, .status_path = dir.at("status"), .data_dir = dir.path(), .version = ""});
    const auto page = sl_status_answer("/status.json", 0);
    ASSERT_TRUE(page);
    const pt::ptree j = json_of(page->body);
    EXPECT_EQ(j.get<std::string>("recorder.status"), "a \"quoted\" \\ line\x01");
    EXPECT_EQ(j.get<std::string>("recorder.foo"), "bar");
}

} // namespace
