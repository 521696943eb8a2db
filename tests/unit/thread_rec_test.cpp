// The recorder's state machine over scripted rings: records are published
// into the real AD ring the way the receive thread does it, the recorder is
// stepped, and its status, files and messages are checked.
#include "thread_rec.h"

#include <gtest/gtest.h>

#include <ostream>

#include <syslog.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ad_file.h"
#include "ad_ring.h"
#include "conf.h"
#include "rec_sandbox.h"
#include "sts.h"
#include "thread_rcv.h"

namespace
{

using rec_sandbox::logged;
using rec_sandbox::record_at;
using rec_sandbox::utc;
using log_t = std::vector<rec_sandbox::log_line_t>;

// The writer's steps: fill the slot, make it latest, then publish it.
void publish(const ad_data_t &rec)
{
    const int w = ad_ring_write_get();
    *ad_ring_get(w) = rec;
    ad_ring_latest_set(w);
    ad_ring_write_plus();
}

std::string sec_bytes(const ad_data_t &rec)
{
    char line[SEC_LINE_MAX];
    sec_make_rec_data(&rec, line);
    return line;
}

std::string high_bytes(const ad_data_t &rec)
{
    unsigned char buf[HIGH_REC_MAX];
    high_make_rec_data(&rec, buf);
    return std::string(reinterpret_cast<char *>(buf), static_cast<std::size_t>(14 + 18 * rec.freq));
}

std::string sec_name(time_t t)
{
    struct tm u {
    };
    gmtime_r(&t, &u);
    char name[64];
    std::snprintf(name, sizeof name, "%04d/%02d/%04d%02d%02d.sec", u.tm_year + 1900, u.tm_mon + 1,
                  u.tm_year + 1900, u.tm_mon + 1, u.tm_mday);
    return name;
}

std::string high_name(time_t t)
{
    struct tm u {
    };
    gmtime_r(&t, &u);
    char name[64];
    std::snprintf(name, sizeof name, "%04d/%02d/%04d%02d%02d%02d.high", u.tm_year + 1900,
                  u.tm_mon + 1, u.tm_year + 1900, u.tm_mon + 1, u.tm_mday, u.tm_hour);
    return name;
}

const rec_sandbox::log_line_t FG_OK{LOG_INFO, "REC: FG file change OK\n"};
const rec_sandbox::log_line_t HIGH_OK{LOG_INFO, "REC: HIGH file change OK\n"};
const rec_sandbox::log_line_t HIGH_CHANGE_ERROR{LOG_INFO, "REC: HIGH file change ERROR\n"};
const rec_sandbox::log_line_t SEC_WRITE_ERROR{LOG_INFO, "REC: 1sec file write error\n"};
const rec_sandbox::log_line_t HIGH_WRITE_ERROR{LOG_INFO, "REC: HIGH file write error\n"};

class RecorderTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        std::string why;
        if (!rec_sandbox::enter(why))
            GTEST_SKIP() << "needs a private mount namespace: " << why;
        ASSERT_TRUE(rec_sandbox::data_root_reset());
        // The month most cases record in; making it would cost 3 seconds.
        std::filesystem::create_directories(rec_sandbox::data_path("2024/05"));
        fresh_ring();
        sts_init();
        conf_freq_set(AD_SAMPLE);
        logged.clear();
    }
    void TearDown() override
    {
        if (rec_sandbox::entered)
            rec_sandbox::data_root_reset();
    }

    // An empty ring; one step of ProcTimeFix on it brings the latest index
    // it remembers back to -1, as at process start.
    static void fresh_ring()
    {
        ASSERT_EQ(ad_ring_init(), 0);
        ASSERT_EQ(ProcTimeFix(), STS_WAIT_TIME_FIX);
    }

    // The newest record before recording starts has time t; the recorder
    // takes it, sets its readers and records from the next record on.
    static void start_recording(time_t t, int freq = AD_SAMPLE)
    {
        publish(record_at(t, freq));
        thread_rec_step();
        ASSERT_EQ(sts_get(), STS_REC_INIT);
        thread_rec_step();
        ASSERT_EQ(sts_get(), STS_RECORDING);
    }

    // n records from t0 on, one a second, with a recorder step after each.
    static void feed(time_t t0, int n, int freq = AD_SAMPLE)
    {
        for (int i = 0; i < n; ++i) {
            publish(record_at(t0 + i, freq));
            thread_rec_step();
        }
    }

    // What the files hold after records [t0, t0 + sec_n) went to the sec
    // files and [t0, t0 + high_n) to the high files.
    static std::map<std::string, std::string> expected_files(time_t t0, int sec_n, int high_n,
                                                             int freq = AD_SAMPLE)
    {
        std::map<std::string, std::string> files;
        for (int i = 0; i < sec_n; ++i)
            files[sec_name(t0 + i)] += sec_bytes(record_at(t0 + i, freq));
        for (int i = 0; i < high_n; ++i)
            files[high_name(t0 + i)] += high_bytes(record_at(t0 + i, freq));
        return files;
    }

    // 8092 bytes of whole records of t's hour, as an earlier run left them:
    // the open finds no torn tail to cut, and 100 bytes of an 8 KiB disk
    // stay free.
    static std::string earlier_whole_records(time_t t)
    {
        std::string out;
        for (const int freq : {50, 50, 50, 50, 50, 50, 50, 50, 39, 1, 1})
            out += high_bytes(record_at(t, freq));
        return out;
    }

    static std::map<std::string, std::string> actual_files()
    {
        std::map<std::string, std::string> files;
        for (const auto &f : rec_sandbox::data_files())
            files[f] = rec_sandbox::read_file(f);
        return files;
    }

    // Compares names and sizes first, so that a failure says which file.
    static void expect_files(const std::map<std::string, std::string> &want)
    {
        const auto got = actual_files();
        std::map<std::string, std::size_t> want_sizes, got_sizes;
        for (const auto &[name, bytes] : want)
            want_sizes[name] = bytes.size();
        for (const auto &[name, bytes] : got)
            got_sizes[name] = bytes.size();
        EXPECT_EQ(got_sizes, want_sizes);
        if (got_sizes != want_sizes)
            return;
        for (const auto &[name, bytes] : want) {
            EXPECT_TRUE(got.at(name) == bytes) << name << " differs";
        }
    }
};

TEST_F(RecorderTest, ValidTimeNeverSeen)
{
    const time_t t0 = utc(2024, 5, 1, 12, 0, 0);
    for (int i = 0; i < 400; ++i) {
        ad_data_t rec = record_at(t0 + i);
        if (i % 2 == 0)
            rec.flags = 0x03;
        else
            rec.msec = 1000;
        publish(rec);
        thread_rec_step();
        ASSERT_EQ(sts_get(), STS_WAIT_TIME_FIX) << "record " << i;
    }
    EXPECT_EQ(ad_ring_write_get(), 400 - AD_RING_SIZE) << "the ring wrapped";
    EXPECT_TRUE(rec_sandbox::data_files().empty());
    EXPECT_TRUE(logged.empty());
}

// The board's time is valid when the low three flag bits are set and msec,
// unsigned, is below 1000.
TEST_F(RecorderTest, TimeValidity)
{
    struct Case {
        std::uint8_t flags;
        std::uint32_t msec;
        int next;
    };
    const Case cases[] = {
        {0x07, 0, STS_REC_INIT},         {0x07, 999, STS_REC_INIT},
        {0x0F, 5, STS_REC_INIT},         {0xFF, 5, STS_REC_INIT},
        {0x06, 5, STS_WAIT_TIME_FIX},    {0x05, 5, STS_WAIT_TIME_FIX},
        {0x03, 5, STS_WAIT_TIME_FIX},    {0xF8, 5, STS_WAIT_TIME_FIX},
        {0x07, 1000, STS_WAIT_TIME_FIX}, {0x07, 0xFFFFFFFFu, STS_WAIT_TIME_FIX},
    };
    for (const auto &c : cases) {
        fresh_ring();
        sts_init();
        ad_data_t rec = record_at(utc(2024, 5, 1, 12, 0, 0));
        rec.flags = c.flags;
        rec.msec = c.msec;
        publish(rec);
        thread_rec_step();
        EXPECT_EQ(sts_get(), c.next) << "flags " << int(c.flags) << " msec " << c.msec;
    }
}

TEST_F(RecorderTest, EachNewestRecordExaminedOnce)
{
    thread_rec_step();
    EXPECT_EQ(sts_get(), STS_WAIT_TIME_FIX) << "empty ring";

    const time_t t0 = utc(2024, 5, 1, 12, 0, 0);
    ad_data_t rec = record_at(t0);
    rec.flags = 0;
    publish(rec);
    thread_rec_step();
    EXPECT_EQ(sts_get(), STS_WAIT_TIME_FIX);
    // The same newest slot, now with valid time: not looked at again.
    ad_ring_get(ad_ring_latest_get())->flags = 0x07;
    for (int i = 0; i < 5; ++i)
        thread_rec_step();
    EXPECT_EQ(sts_get(), STS_WAIT_TIME_FIX);

    publish(record_at(t0 + 1));
    thread_rec_step();
    EXPECT_EQ(sts_get(), STS_REC_INIT);
}

TEST_F(RecorderTest, RecInitWaitsForARecord)
{
    sts_set(STS_REC_INIT);
    thread_rec_step();
    EXPECT_EQ(sts_get(), STS_REC_INIT);
    EXPECT_EQ(ProcRecInit(), STS_REC_INIT);
}

// Records stored before the readers are set are skipped; the first high
// batch comes with the 10th record after, the first sec batch with the 60th.
// REC INIT against a receive thread that publishes all the while: both
// readers start at the same record, the one after the newest skipped,
// whenever the publishing falls. Run under the thread sanitizer, this also
// shows the start shares nothing with the writer outside the ring's lock.
TEST_F(RecorderTest, RecInitStartsBothFilesAtTheSameRecord)
{
    constexpr int ROUNDS = 3000;
    constexpr int BURST = 40; // records published against each start
    const time_t t0 = utc(2024, 5, 1, 12, 0, 0);
    std::atomic<int> go{0};      // rounds whose burst may begin
    std::atomic<int> started{0}; // rounds whose start has been made
    std::atomic<int> done{0};    // rounds whose burst is published
    std::thread writer([&] {
        int seq = 0;
        for (int r = 1; r <= ROUNDS; ++r) {
            while (go.load() < r)
                std::this_thread::yield();
            // All but the last record race the start; the last comes after
            // it, so that every start has a first record to compare.
            for (int i = 0; i < BURST; ++i) {
                if (i == BURST - 1)
                    while (started.load() < r)
                        std::this_thread::yield();
                const ad_data_t rec = record_at(t0 + seq++);
                thread_rcv_publish(&rec);
            }
            done.store(r);
        }
    });
    const ad_data_t first = record_at(t0 - 1);
    thread_rcv_publish(&first);
    int apart = 0; // starts where the two readers' first records differ
    for (int r = 1; r <= ROUNDS; ++r) {
        go.store(r);
        sts_set(STS_REC_INIT);
        thread_rec_step();
        started.store(r);
        EXPECT_EQ(sts_get(), STS_RECORDING);
        while (done.load() < r)
            std::this_thread::yield();
        ad_data_t sec{};
        ad_data_t high{};
        ASSERT_EQ(ad_ring_take_sec(&sec), 1);
        ASSERT_EQ(ad_ring_take_high(&high), 1);
        if (timegm(&sec.tm) != timegm(&high.tm))
            ++apart;
    }
    writer.join();
    EXPECT_EQ(apart, 0) << "of " << ROUNDS << " starts";
    EXPECT_EQ(rec_sandbox::data_files(), std::vector<std::string>{}) << "nothing written";
}

TEST_F(RecorderTest, FirstBatches)
{
    const time_t t0 = utc(2024, 5, 1, 12, 0, 10);
    publish(record_at(t0 - 5));
    thread_rec_step();
    ASSERT_EQ(sts_get(), STS_REC_INIT);
    publish(record_at(t0 - 1)); // arrives before the readers are set
    thread_rec_step();
    ASSERT_EQ(sts_get(), STS_RECORDING);
    EXPECT_EQ(ad_ring_num_get_sec(), 0);
    EXPECT_EQ(ad_ring_num_get_high(), 0);

    feed(t0, 9);
    EXPECT_TRUE(rec_sandbox::data_files().empty());
    feed(t0 + 9, 1);
    expect_files(expected_files(t0, 0, 10));
    feed(t0 + 10, 49);
    expect_files(expected_files(t0, 0, 50));
    EXPECT_EQ(ad_ring_num_get_sec(), 59);
    feed(t0 + 59, 1);
    expect_files(expected_files(t0, 60, 60));
    EXPECT_EQ(ad_ring_num_get_sec(), 0);
    EXPECT_EQ(ad_ring_num_get_high(), 0);
    EXPECT_EQ(sts_get(), STS_RECORDING);
    EXPECT_TRUE(logged.empty());
}

// A batch drains its reader completely, whatever has piled up.
TEST_F(RecorderTest, BatchTakesEverythingPending)
{
    const time_t t0 = utc(2024, 5, 1, 12, 0, 10);
    start_recording(t0 - 1);
    for (int i = 0; i < 250; ++i)
        publish(record_at(t0 + i));
    thread_rec_step();
    expect_files(expected_files(t0, 250, 250));
    EXPECT_EQ(sts_get(), STS_RECORDING);
}

// File changes by the records' own date and hour, one message each.
struct ChangeCase {
    const char *what;
    time_t latest; // newest record when the readers are set
    int n;         // records fed after it, a step after each
    log_t messages;
};

void PrintTo(const ChangeCase &c, std::ostream *os)
{
    *os << c.what;
}

class FileChangeTest : public RecorderTest, public ::testing::WithParamInterface<ChangeCase>
{
};

TEST_P(FileChangeTest, OneFilePerDayAndHour)
{
    const ChangeCase &c = GetParam();
    start_recording(c.latest);
    feed(c.latest + 1, c.n);
    const int sec_n = c.n / 60 * 60;
    const int high_n = c.n / 10 * 10;
    expect_files(expected_files(c.latest + 1, sec_n, high_n));
    EXPECT_EQ(logged, c.messages);
    EXPECT_EQ(sts_get(), STS_RECORDING);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FileChangeTest,
    ::testing::Values(
        ChangeCase{"same_hour", utc(2024, 5, 1, 12, 0, 0), 60, {}},
        ChangeCase{"hour_inside_high_batch", utc(2024, 5, 1, 12, 59, 55), 10, {HIGH_OK}},
        ChangeCase{
            "first_high_record_already_new_hour", utc(2024, 5, 1, 12, 59, 59), 10, {HIGH_OK}},
        ChangeCase{"midnight_and_month_inside_sec_batch",
                   utc(2024, 5, 31, 23, 59, 30),
                   60,
                   {HIGH_OK, FG_OK}},
        ChangeCase{
            "first_sec_record_already_new_day", utc(2024, 5, 1, 23, 59, 59), 60, {HIGH_OK, FG_OK}},
        ChangeCase{"new_hour_between_high_batches", utc(2024, 5, 1, 10, 58, 59), 120, {HIGH_OK}}),
    [](const ::testing::TestParamInfo<ChangeCase> &p) { return std::string(p.param.what); });

// Statuses without an action leave everything alone.
TEST_F(RecorderTest, StatusesWithoutAction)
{
    for (const int status : {0, 2, STS_RECORD_OFF, STS_WRITE_ERROR, 7, -1}) {
        fresh_ring();
        sts_set(status);
        feed(utc(2024, 5, 1, 12, 0, 0), 70);
        EXPECT_EQ(sts_get(), status);
        EXPECT_EQ(ad_ring_num_get_sec(), 70) << "status " << status;
        EXPECT_EQ(ad_ring_num_get_high(), 70) << "status " << status;
    }
    EXPECT_TRUE(rec_sandbox::data_files().empty());
    EXPECT_TRUE(logged.empty());
}

// No month directory can be made: the first batch is a high batch, it ends
// in the write error, and no sec line is ever written.
TEST_F(RecorderTest, NothingCanBeOpened)
{
    std::filesystem::remove_all(rec_sandbox::data_path("2024"));
    ASSERT_TRUE(rec_sandbox::write_text(rec_sandbox::data_path("2024").c_str(), "a file\n"));
    const time_t t0 = utc(2024, 5, 1, 12, 0, 10);
    start_recording(t0 - 1);
    feed(t0, 9);
    EXPECT_EQ(sts_get(), STS_RECORDING);
    feed(t0 + 9, 1);
    EXPECT_EQ(sts_get(), STS_WRITE_ERROR);
    EXPECT_EQ(ad_ring_num_get_high(), 0) << "the high reader is cleared";
    const log_t want{{LOG_ERR, "high_file_open(): fopen() ERROR. Not a directory"},
                     HIGH_WRITE_ERROR};
    EXPECT_EQ(logged, want);
    feed(t0 + 10, 100);
    EXPECT_EQ(sts_get(), STS_WRITE_ERROR);
    EXPECT_EQ(logged, want) << "nothing more is tried";
    EXPECT_EQ(rec_sandbox::data_files(), std::vector<std::string>{"2024"});
}

// Only the sec file fails: the high batches go on until the first sec
// batch, whose step then skips the high part.
TEST_F(RecorderTest, OnlySecFileFails)
{
    const time_t t0 = utc(2024, 5, 1, 12, 0, 10);
    std::filesystem::create_directories(rec_sandbox::data_path(sec_name(t0)));
    start_recording(t0 - 1);
    feed(t0, 59);
    expect_files(expected_files(t0, 0, 50));
    feed(t0 + 59, 1);
    EXPECT_EQ(sts_get(), STS_WRITE_ERROR);
    EXPECT_EQ(ad_ring_num_get_sec(), 0);
    EXPECT_EQ(ad_ring_num_get_high(), 10) << "the high part did not run";
    const log_t want{{LOG_ERR, "sec_file_open(): fopen() ERROR. Is a directory"}, SEC_WRITE_ERROR};
    EXPECT_EQ(logged, want);
    feed(t0 + 60, 20);
    EXPECT_EQ(sts_get(), STS_WRITE_ERROR);
    EXPECT_EQ(logged, want);
    const auto files = rec_sandbox::data_files();
    EXPECT_EQ(files, std::vector<std::string>{high_name(t0)});
}

// The high file of the new hour cannot be opened, in the step whose sec
// batch succeeds: the sec lines stay, the status is the write error.
TEST_F(RecorderTest, HighFailsAfterGoodSecBatch)
{
    const time_t t0 = utc(2024, 5, 1, 12, 59, 1);
    std::filesystem::create_directories(rec_sandbox::data_path(high_name(t0 + 59)));
    start_recording(t0 - 1);
    feed(t0, 60); // 12:59:01 .. 13:00:00
    EXPECT_EQ(sts_get(), STS_WRITE_ERROR);
    EXPECT_EQ(ad_ring_num_get_sec(), 0);
    EXPECT_EQ(ad_ring_num_get_high(), 0);
    EXPECT_EQ(logged, (log_t{{LOG_ERR, "high_file_open(): fopen() ERROR. Is a directory"},
                             HIGH_CHANGE_ERROR,
                             HIGH_WRITE_ERROR}));
    auto want = expected_files(t0, 60, 59);
    EXPECT_EQ(rec_sandbox::read_file(sec_name(t0)), want[sec_name(t0)]);
    EXPECT_TRUE(rec_sandbox::read_file(high_name(t0)) == want[high_name(t0)]);
}

// A full disk: the batch that does not fit ends in the write error, and
// each file holds whole records only, those written in order.
TEST_F(RecorderTest, FullDisk)
{
    ASSERT_TRUE(rec_sandbox::data_root_reset(16));
    const time_t t0 = utc(2024, 5, 1, 12, 0, 10);
    std::filesystem::create_directories(rec_sandbox::data_path("2024/05"));
    const std::uint64_t written_before = thread_rec_written_get_high();
    start_recording(t0 - 1);
    int fed = 0;
    while (sts_get() == STS_RECORDING && fed < 200) {
        feed(t0 + fed, 1);
        ++fed;
    }
    ASSERT_EQ(sts_get(), STS_WRITE_ERROR);
    EXPECT_EQ(logged.back(), HIGH_WRITE_ERROR);
    const std::string high = rec_sandbox::read_file(high_name(t0));
    ASSERT_EQ(high.size() % 914, 0u);
    const auto want = expected_files(t0, 0, static_cast<int>(high.size() / 914));
    EXPECT_TRUE(high == want.at(high_name(t0)));
    EXPECT_GE(high.size() / 914, 10u) << "the first batch is whole";
    EXPECT_LT(static_cast<int>(high.size() / 914), fed) << "the last batch did not fit";
    EXPECT_FALSE(rec_sandbox::exists(sec_name(t0)));
    EXPECT_NE(high.size() / 914 % 10, 0u) << "the failed batch left some of its records";
    EXPECT_EQ(thread_rec_written_get_high() - written_before, high.size() / 914)
        << "written counts every record on the storage";
}

// Every fwrite of the batch fits the stream's buffer and only the flush at
// its end finds the disk full: that is a write error too, and the file is
// cut back.
TEST_F(RecorderTest, CloseFailsAtBatchEnd)
{
    ASSERT_TRUE(rec_sandbox::data_root_reset(8));
    const time_t t0 = utc(2024, 5, 1, 12, 0, 10);
    const std::string old = earlier_whole_records(t0);
    ASSERT_EQ(old.size(), 8192u - 100);
    std::filesystem::create_directories(rec_sandbox::data_path("2024/05"));
    ASSERT_TRUE(rec_sandbox::write_text(rec_sandbox::data_path(high_name(t0)).c_str(), old));
    conf_freq_set(1);
    const std::uint64_t written_before = thread_rec_written_get_high();
    start_recording(t0 - 1, 1);
    feed(t0, 10, 1);
    EXPECT_EQ(sts_get(), STS_WRITE_ERROR);
    EXPECT_EQ(logged,
              (log_t{{LOG_ERR, "high_file_close(): fflush() ERROR. No space left on device"},
                     HIGH_WRITE_ERROR}));
    const auto want = expected_files(t0, 0, 3, 1); // 3 records of 32 bytes fit in 100
    EXPECT_TRUE(rec_sandbox::read_file(high_name(t0)) == old + want.at(high_name(t0)));
    EXPECT_EQ(thread_rec_written_get_high() - written_before, 3u);
}

// The same when the flush that a new hour brings finds the disk full: the
// records of the old hour that did not fit are a write error, and nothing
// is opened for the new hour.
TEST_F(RecorderTest, CloseFailsAtFileChange)
{
    ASSERT_TRUE(rec_sandbox::data_root_reset(8));
    const time_t t0 = utc(2024, 5, 1, 12, 59, 55);
    const std::string old = earlier_whole_records(t0);
    ASSERT_EQ(old.size(), 8192u - 100);
    std::filesystem::create_directories(rec_sandbox::data_path("2024/05"));
    ASSERT_TRUE(rec_sandbox::write_text(rec_sandbox::data_path(high_name(t0)).c_str(), old));
    conf_freq_set(1);
    const std::uint64_t written_before = thread_rec_written_get_high();
    start_recording(t0 - 1, 1);
    feed(t0, 10, 1); // 12:59:55 .. 13:00:04
    EXPECT_EQ(sts_get(), STS_WRITE_ERROR);
    EXPECT_EQ(logged,
              (log_t{{LOG_ERR, "high_file_close(): fflush() ERROR. No space left on device"},
                     HIGH_WRITE_ERROR}));
    EXPECT_EQ(rec_sandbox::data_files(), std::vector<std::string>{high_name(t0)});
    const auto want = expected_files(t0, 0, 3, 1);
    EXPECT_TRUE(rec_sandbox::read_file(high_name(t0)) == old + want.at(high_name(t0)));
    EXPECT_EQ(thread_rec_written_get_high() - written_before, 3u);
}

// The sec files fill the disk: written counts the whole lines on it, those
// of the failed batch too, and no more.
TEST_F(RecorderTest, FullDiskCountsTheLinesStored)
{
    ASSERT_TRUE(rec_sandbox::data_root_reset(12));
    const time_t t0 = utc(2024, 5, 1, 12, 0, 10);
    std::filesystem::create_directories(rec_sandbox::data_path("2024/05"));
    conf_freq_set(1); // high records of 32 bytes: the sec file fills the disk first
    const std::uint64_t sec_before = thread_rec_written_get_sec();
    start_recording(t0 - 1, 1);
    int fed = 0;
    while (sts_get() == STS_RECORDING && fed < 400) {
        feed(t0 + fed, 1, 1);
        ++fed;
    }
    ASSERT_EQ(sts_get(), STS_WRITE_ERROR);
    EXPECT_EQ(logged.back(), SEC_WRITE_ERROR);
    const std::string sec = rec_sandbox::read_file(sec_name(t0));
    const auto lines = static_cast<std::uint64_t>(std::count(sec.begin(), sec.end(), '\n'));
    ASSERT_FALSE(sec.empty());
    EXPECT_EQ(sec.back(), '\n');
    EXPECT_NE(lines % 60, 0u) << "the failed batch left some of its lines";
    EXPECT_EQ(thread_rec_written_get_sec() - sec_before, lines);
}

} // namespace
