// The miniSEED conversion, read back with libmseed sample by sample: traces,
// codes, time quality, uneven freq, and the SDS archive extended by parts.

#include "data_mseed.h"
#include "data_sds.h"
#include "data_seed.h"
#include "data_select.h"
#include "data_time.h"
#include "fixture.h"

#include <libmseed.h>

#include <gtest/gtest.h>

#include <map>

namespace
{

// One trace as libmseed reads it back.
struct trace_t {
    std::string id; // NET_STA_LOC_CHAN
    hptime_t start;
    double rate;
    std::vector<int32_t> samples;

    // Compares all the members, samples included, so that whole archives can be compared with one
    // equality.
    bool operator==(const trace_t &) const = default;
};

std::vector<trace_t> read_back(const std::string &path)
{
    MSTraceGroup *g = nullptr;
    // Record length 0 lets libmseed find it out, and the negative tolerances choose its defaults.
    // Quality is not told apart, so D and Q records can end up in one trace; the last 1 asks for
    // the samples to be decoded, which the copy below needs.
    const int rc = ms_readtraces(&g, const_cast<char *>(path.c_str()), 0, -1.0, -1.0, 0, 1, 1, 0);
    EXPECT_EQ(rc, MS_NOERROR) << path;
    std::vector<trace_t> out;
    if (g == nullptr)
        return out;
    // Records appended to a day file later may lie before the ones there:
    // the pieces are joined as any reader of an archive does.
    mst_groupheal(g, -1.0, -1.0);
    // Sorts by name and then by start time. The tests rely on it when they index the traces: the
    // pieces of one channel stand side by side, the earlier first.
    mst_groupsort(g, 1);
    for (MSTrace *t = g->traces; t != nullptr; t = t->next) {
        trace_t r;
        r.id = std::string(t->network) + "_" + t->station + "_" + t->location + "_" + t->channel;
        r.start = t->starttime;
        r.rate = t->samprate;
        EXPECT_EQ(t->sampletype, 'i');
        // The samples belong to the group and are untyped; the check for type i above is what
        // makes the cast to 32-bit integers right. They are copied out because the group is freed
        // before the return.
        const auto *s = static_cast<const int32_t *>(t->datasamples);
        r.samples.assign(s, s + t->numsamples);
        out.push_back(r);
    }
    mst_freegroup(&g);
    return out;
}

// One record as it is in the file.
struct record_t {
    std::string channel;
    char quality;
    uint8_t io_flags;
    uint8_t dq_flags;
    hptime_t start;
    int64_t samples;
    int32_t sequence;
};

std::vector<record_t> records_read(const std::string &path)
{
    std::vector<record_t> out;
    MSFileParam *fp = nullptr;
    MSRecord *msr = nullptr;
    // Reads the heads without decoding the samples. Any result other than success ends the loop,
    // the end of the file and an error alike, so a caller has to look at what it got.
    while (ms_readmsr_r(&fp, &msr, path.c_str(), 0, nullptr, nullptr, 1, 0, 0) == MS_NOERROR)
        out.push_back(record_t{msr->channel, msr->dataquality, msr->fsdh->io_flags,
                               msr->fsdh->dq_flags, msr->starttime, msr->samplecnt,
                               msr->sequence_number});
    // A call without a file name closes the file and frees the record that the calls before it
    // kept between them.
    ms_readmsr_r(&fp, &msr, nullptr, 0, nullptr, nullptr, 0, 0, 0);
    return out;
}

hptime_t hp(int y, int mo, int d, int h, int mi, int s, int ms)
{
    // libmseed takes the day of the year and microseconds, so the month and day are converted
    // first, 1 May 2024 to day 122, and the milliseconds are multiplied by 1000.
    int doy = 0;
    ms_md2doy(y, mo, d, &doy);
    return ms_time2hptime(y, doy, h, mi, s, ms * 1000);
}

// The samples of channel ch over n records from t at freq.
std::vector<int32_t> expected(fx::stamp_t t, int n, unsigned freq, unsigned ch)
{
    std::vector<int32_t> v;
    for (int i = 0; i < n; ++i) {
        fx::rec_t r;
        r.t = t.plus(i);
        r.freq = freq;
        for (unsigned j = 0; j < freq; ++j)
            v.push_back(fx::rec_sample(r, ch, j));
    }
    return v;
}

// Serves for the bytes of files and for lists of samples; the type follows from the parts, which
// must all have the same one.
template <typename T> std::vector<T> cat(std::initializer_list<std::vector<T>> parts)
{
    std::vector<T> out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

mseed_opts_t to_file(const fx::dir_t &d)
{
    // Sets the output file and leaves the rest at the defaults, so the names read back begin with
    // XX_TARV_00.
    mseed_opts_t o;
    o.out = d.at("out.mseed");
    return o;
}

TEST(DataMseed, TracesRunOnAcrossFilesAndBreakAtGaps)
{
    fx::dir_t d;
    // The 60 s from 12:59:00 end where the second file begins, so they make one trace across the
    // two files. That file stops at 13:01:00 and goes on at 13:05:00, which starts a second trace.
    // Two for each of six channels make 12.
    const fx::stamp_t a{2024, 5, 1, 12, 59, 0}, b{2024, 5, 1, 13, 0, 0}, c{2024, 5, 1, 13, 5, 0};
    const std::string f1 = d.write(fx::high_name(a), fx::high_run(a, 60));
    const std::string f2 =
        d.write(fx::high_name(b), cat({fx::high_run(b, 60), fx::high_run(c, 10)}));
    const mseed_opts_t o = to_file(d);
    ASSERT_EQ(mseed_run({f1, f2}, o), 0);
    const auto traces = read_back(o.out);
    ASSERT_EQ(traces.size(), 12u);
    const auto codes = seed_channels_default(50);
    for (unsigned ch = 0; ch < 6; ++ch) {
        SCOPED_TRACE(ch);
        // The traces are sorted by name, so channel ch is found at 2 x ch just because the default
        // codes are in alphabetical order. Codes in another order would need a lookup by name.
        const trace_t &t1 = traces[2 * ch];
        const trace_t &t2 = traces[2 * ch + 1];
        EXPECT_EQ(t1.id, "XX_TARV_00_" + codes[ch]);
        EXPECT_EQ(t1.rate, 50.0);
        EXPECT_EQ(t1.start, hp(2024, 5, 1, 12, 59, 0, 5));
        EXPECT_EQ(t1.samples, cat({expected(a, 60, 50, ch), expected(b, 60, 50, ch)}));
        EXPECT_EQ(t2.start, hp(2024, 5, 1, 13, 5, 0, 5));
        EXPECT_EQ(t2.samples, expected(c, 10, 50, ch));
    }
}

TEST(DataMseed, DefaultCodesAreValidForTheRate)
{
    struct case_t {
        unsigned freq;
        const char *first, *last;
    };
    // The first letter is the SEED band code and follows the rate: B from 10 samples a second up
    // to below 80, M between 1 and 10, L for 1. Freq 10 is here because it lies right on the
    // border between M and B.
    const case_t cases[] = {
        {50, "BH1", "BHW"}, {10, "BH1", "BHW"}, {5, "MH1", "MHW"}, {1, "LH1", "LHW"}};
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.freq);
        fx::dir_t d;
        const fx::stamp_t t{2024, 5, 1, 12, 0, 0};
        const mseed_opts_t o = to_file(d);
        ASSERT_EQ(mseed_run({d.write(fx::high_name(t), fx::high_run(t, 20, c.freq))}, o), 0);
        const auto traces = read_back(o.out);
        ASSERT_EQ(traces.size(), 6u);
        std::vector<std::string> ids;
        for (const trace_t &tr : traces)
            ids.push_back(tr.id);
        EXPECT_NE(std::find(ids.begin(), ids.end(), std::string("XX_TARV_00_") + c.first),
                  ids.end());
        EXPECT_NE(std::find(ids.begin(), ids.end(), std::string("XX_TARV_00_") + c.last),
                  ids.end());
        EXPECT_EQ(traces[0].rate, static_cast<double>(c.freq));
    }
}

TEST(DataMseed, RateStartAndCodesAsGiven)
{
    fx::dir_t d;
    const fx::stamp_t t{2023, 12, 31, 23, 59, 30};
    const std::string f = d.write(fx::high_name(t), fx::high_run(t, 30, 10, 250));
    mseed_opts_t o = to_file(d);
    o.network = "AB";
    o.station = "STA1";
    o.location = "";
    ASSERT_EQ(mseed_channels_parse("BHZ,BHN,BHE,HNZ,HNN,HNE", &o.channels), 0);
    o.reclen = 512;
    ASSERT_EQ(mseed_run({f}, o), 0);
    const auto traces = read_back(o.out);
    ASSERT_EQ(traces.size(), 6u);
    // These codes are not in alphabetical order, so the place in the sorted list says nothing
    // about the channel and the traces are looked up by name. The map points into traces, which
    // must stay unchanged while it is used.
    std::map<std::string, const trace_t *> by_id;
    for (const trace_t &tr : traces)
        by_id[tr.id] = &tr;
    // The empty location leaves two underscores in a row.
    const char *ids[] = {"AB_STA1__BHZ", "AB_STA1__BHN", "AB_STA1__BHE",
                         "AB_STA1__HNZ", "AB_STA1__HNN", "AB_STA1__HNE"};
    for (unsigned ch = 0; ch < 6; ++ch) {
        ASSERT_TRUE(by_id.count(ids[ch])) << ids[ch];
        const trace_t &tr = *by_id[ids[ch]];
        EXPECT_EQ(tr.rate, 10.0);
        EXPECT_EQ(tr.start, hp(2023, 12, 31, 23, 59, 30, 250));
        EXPECT_EQ(tr.samples, expected(t, 30, 10, ch));
    }
}

TEST(DataMseed, TimeQualityIsMarkedInEveryRecord)
{
    fx::dir_t d;
    const fx::stamp_t t{2024, 5, 1, 12, 0, 0};
    // 20 s with a valid time, 10 s without the flags' low bits, a second
    // lost, 9 s with an msec of 1000 or more, 20 s valid again: each record
    // of one quality.
    std::vector<uint8_t> bytes;
    for (int i = 0; i < 60; ++i) {
        // The lost second is the one at the change from bad flags to bad msec, so the second
        // stretch has the records 31 to 39: nine, not ten.
        if (i == 30)
            continue;
        fx::rec_t r;
        r.t = t.plus(i);
        r.msec = i >= 30 && i < 40 ? 1000 : 5;
        r.flags = i >= 20 && i < 30 ? 0x03 : 0x07;
        const auto b = fx::high_rec(r);
        bytes.insert(bytes.end(), b.begin(), b.end());
    }
    mseed_opts_t o = to_file(d);
    o.reclen = 512;
    ASSERT_EQ(mseed_run({d.write(fx::high_name(t), bytes)}, o), 0);
    const auto recs = records_read(o.out);
    ASSERT_FALSE(recs.empty());
    std::map<std::string, int64_t> valid, invalid; // samples by channel
    for (const record_t &r : recs) {
        // The whole second, counted from 12:00:00, in which the record's first sample lies; e
        // below is the same for its last. For 100 samples from 18.005 the last is 99 x 20 ms later
        // at 19.985, so s is 18 and e is 19, both before the bad stretch. A record that ran on
        // into second 20 would fail.
        const int64_t s = (r.start - hp(2024, 5, 1, 12, 0, 0, 0)) / HPTMODULUS;
        const bool in_bad = s >= 20 && s < 40;
        const hptime_t end = r.start + (r.samples - 1) * HPTMODULUS / 50;
        const int64_t e = (end - hp(2024, 5, 1, 12, 0, 0, 0)) / HPTMODULUS;
        EXPECT_EQ(in_bad, e >= 20 && e < 40) << "a record of one quality only";
        if (in_bad) {
            EXPECT_EQ(r.quality, 'Q');
            EXPECT_EQ(r.io_flags & SEED_IO_CLOCK_LOCKED, 0);
            EXPECT_EQ(r.dq_flags & SEED_DQ_TIME_QUESTIONABLE, SEED_DQ_TIME_QUESTIONABLE);
            invalid[r.channel] += r.samples;
        } else {
            EXPECT_EQ(r.quality, 'D');
            EXPECT_EQ(r.io_flags & SEED_IO_CLOCK_LOCKED, SEED_IO_CLOCK_LOCKED);
            EXPECT_EQ(r.dq_flags & SEED_DQ_TIME_QUESTIONABLE, 0);
            valid[r.channel] += r.samples;
        }
    }
    ASSERT_EQ(valid.size(), 6u);
    for (const auto &[ch, n] : valid) {
        // The valid stretches are 0 to 19 and 40 to 59, 40 s together. The others are 10 s and 9
        // s. Samples dropped or written twice at a change of quality would show here.
        EXPECT_EQ(n, 40 * 50) << ch;
        EXPECT_EQ(invalid[ch], 19 * 50) << ch;
    }
    // The records without valid msec are at their whole second.
    bool whole = false;
    // Second 31 is the first with an msec of 1000. Had that been added to the time, the record
    // would start at 32.000, so a start at 31.000 shows that it was left out.
    for (const record_t &r : recs)
        whole = whole || r.start == hp(2024, 5, 1, 12, 0, 31, 0);
    EXPECT_TRUE(whole);
}

TEST(DataMseed, UnevenFreqIsRefusedOrPlacedAtTrueTimes)
{
    fx::dir_t d;
    const fx::stamp_t t{2024, 5, 1, 12, 0, 0};
    // Ten seconds at freq 50, then ten at freq 20.
    const std::string f = d.write(
        fx::high_name(t), cat({fx::high_run(t, 10, 50, 0), fx::high_run(t.plus(10), 10, 20, 0)}));
    mseed_opts_t o = to_file(d);
    // Without the option the uneven records are left out and the status is 1, yet the ten even
    // seconds are still written: 10 x 50 = 500 samples.
    EXPECT_EQ(mseed_run({f}, o), 1);
    auto traces = read_back(o.out);
    ASSERT_EQ(traces.size(), 6u) << "the even records are converted";
    EXPECT_EQ(traces[0].samples.size(), 500u);

    o.uneven = true;
    o.reclen = 512;
    ASSERT_EQ(mseed_run({f}, o), 0);
    traces = read_back(o.out);
    // 6 traces of the even part, and a segment a second for each channel.
    ASSERT_EQ(traces.size(), 6u + 60u);
    size_t seconds = 0;
    for (const trace_t &tr : traces) {
        if (tr.rate == 50.0)
            continue;
        // Twenty samples 40 ms apart reach from 0.00 to 0.76 of their second. The next one would
        // be due at 0.80 but comes at 1.00, so no second can run on into the next and each stays a
        // segment of its own.
        EXPECT_EQ(tr.rate, 25.0) << "20 samples 40 ms apart";
        EXPECT_EQ(tr.samples.size(), 20u);
        EXPECT_EQ((tr.start - hp(2024, 5, 1, 12, 0, 0, 0)) % HPTMODULUS, 0)
            << "each at the start of its second";
        // The eleven characters of XX_TARV_00_ come before the channel code, so position 11 is its
        // band letter.
        EXPECT_EQ(tr.id.substr(11, 1), "B") << tr.id << ": the band of 25 samples a second";
        ++seconds;
    }
    EXPECT_EQ(seconds, 60u);
}

TEST(DataMseed, DamagedInputStillConvertsTheGoodRecords)
{
    fx::dir_t d;
    const fx::stamp_t t{2024, 5, 1, 12, 0, 0};
    auto bytes = fx::high_run(t, 20);
    bytes[5 * 914 + 3] = 0; // day 0 in record 6
    const std::string f = d.write(fx::high_name(t), bytes);
    mseed_opts_t o = to_file(d);
    // Two faults in one run, the bad head and a file that is not there. Both lead to status 1 and
    // neither stops the conversion of the rest.
    EXPECT_EQ(mseed_run({f, d.at("missing.high")}, o), 1);
    const auto traces = read_back(o.out);
    // Of the 20 s the sixth is lost, which leaves 5 s before it and 14 s from second 6 on. Sorted
    // by name and time, the two pieces of the first channel are traces 0 and 1.
    ASSERT_EQ(traces.size(), 12u); // the lost second splits every channel
    EXPECT_EQ(traces[0].samples, expected(t, 5, 50, 0));
    EXPECT_EQ(traces[1].samples, expected(t.plus(6), 14, 50, 0));

    // Nothing to convert: no output is left behind.
    const std::string junk = d.write("junk.high", std::vector<uint8_t>(3000, 0xEE));
    o.out = d.at("none.mseed");
    EXPECT_EQ(mseed_run({junk}, o), 1);
    EXPECT_FALSE(std::filesystem::exists(o.out));
}

TEST(DataMseed, CodesAndRecordLengthAreChecked)
{
    struct case_t {
        const char *what;
        void (*change)(mseed_opts_t &);
        bool ok;
    };
    // Just one of the file and the archive may be given. The record length 300 is no power of two,
    // as miniSEED needs, and 128 is one but still too short. A location may be empty, a station
    // may not.
    const case_t cases[] = {
        {"defaults", [](mseed_opts_t &) {}, true},
        {"long network", [](mseed_opts_t &o) { o.network = "ABC"; }, false},
        {"empty station", [](mseed_opts_t &o) { o.station = ""; }, false},
        {"station with a blank", [](mseed_opts_t &o) { o.station = "A B"; }, false},
        {"empty location", [](mseed_opts_t &o) { o.location = ""; }, true},
        {"long channel", [](mseed_opts_t &o) { o.channels = {"A", "B", "C", "HHZZ", "E", "F"}; },
         false},
        {"reclen 300", [](mseed_opts_t &o) { o.reclen = 300; }, false},
        {"reclen 128", [](mseed_opts_t &o) { o.reclen = 128; }, false},
        {"reclen 8192", [](mseed_opts_t &o) { o.reclen = 8192; }, true},
        {"file and archive", [](mseed_opts_t &o) { o.sds = "sds"; }, false},
        {"archive", [](mseed_opts_t &o) { o.out.clear(), o.sds = "sds"; }, true},
        {"neither", [](mseed_opts_t &o) { o.out.clear(); }, false},
    };
    for (const case_t &c : cases) {
        mseed_opts_t o;
        // Set before the change, so that a case can clear it again. Apart from this each case
        // starts from the defaults and shows the effect of its own change.
        o.out = "x.mseed";
        c.change(o);
        // The check returns null when all is well.
        EXPECT_EQ(mseed_opts_check(o) == nullptr, c.ok) << c.what;
    }
    std::array<std::string, 6> ch;
    EXPECT_NE(mseed_channels_parse("A,B,C,D,E", &ch), 0);
    EXPECT_NE(mseed_channels_parse("A,B,C,D,E,F,G", &ch), 0);
    ASSERT_EQ(mseed_channels_parse("A,B,C,D,E,F", &ch), 0);
    EXPECT_EQ(ch[5], "F");
}

// Every day file of an archive, by its path below the root, read back.
std::map<std::string, std::vector<trace_t>> archive_read(const std::string &root)
{
    // The keys start after the root, so two archives in different directories can be compared map
    // against map.
    std::map<std::string, std::vector<trace_t>> out;
    for (const auto &e : std::filesystem::recursive_directory_iterator(root))
        if (e.is_regular_file())
            out[e.path().string().substr(root.size())] = read_back(e.path().string());
    return out;
}

// The hour files of a stretch: hours from `first`, freq, msec.
std::vector<std::string> hours_write(const fx::dir_t &d, fx::stamp_t first, int hours,
                                     unsigned freq, uint32_t msec)
{
    // The files come back in the order of their hours; the tests hand over parts of a stretch by
    // cutting this list.
    std::vector<std::string> files;
    for (int h = 0; h < hours; ++h) {
        const fx::stamp_t t = first.plus(h * 3600);
        files.push_back(d.write(fx::high_name(t), fx::high_run(t, 3600, freq, msec)));
    }
    return files;
}

TEST(DataSds, ADayInTwoHalvesEqualsTheDayWhole)
{
    fx::dir_t d;
    // A day and an hour at freq 5; msec 500 puts the last two samples of
    // 23:59:59 into the next day.
    const auto files = hours_write(d, fx::stamp_t{2024, 5, 1, 0, 0, 0}, 25, 5, 500);
    mseed_opts_t whole;
    whole.sds = d.at("whole");
    ASSERT_EQ(mseed_run(files, whole), 0);
    mseed_opts_t halves;
    halves.sds = d.at("halves");
    // The cut after twelve files lies inside the first day, so the second run has to extend day
    // files that the first has written.
    ASSERT_EQ(mseed_run({files.begin(), files.begin() + 12}, halves), 0);
    ASSERT_EQ(mseed_run({files.begin() + 12, files.end()}, halves), 0);

    const auto a = archive_read(whole.sds), b = archive_read(halves.sds);
    ASSERT_EQ(a.size(), 12u) << "six channels, two days";
    EXPECT_TRUE(a.count("/2024/XX/TARV/MH1.D/XX.TARV.00.MH1.D.2024.122"));
    EXPECT_TRUE(a.count("/2024/XX/TARV/MHW.D/XX.TARV.00.MHW.D.2024.123"));
    EXPECT_EQ(a, b);
    for (const auto &[path, traces] : b) {
        SCOPED_TRACE(path);
        ASSERT_EQ(traces.size(), 1u) << "one continuous trace per day file";
        const trace_t &tr = traces[0];
        const auto codes = seed_channels_default(5);
        const unsigned ch = static_cast<unsigned>(
            std::find(codes.begin(), codes.end(), tr.id.substr(11)) - codes.begin());
        // A code that is not found gives index 6, and the test stops before using it as a channel.
        ASSERT_LT(ch, 6u);
        std::vector<int32_t> want = expected(fx::stamp_t{2024, 5, 1, 0, 0, 0}, 25 * 3600, 5, ch);
        if (path.ends_with(".122")) {
            // Split at midnight: the first three samples of 23:59:59.5.
            EXPECT_EQ(tr.start, hp(2024, 5, 1, 0, 0, 0, 500));
            // At freq 5 from .5, second 23:59:59 has samples at .5, .7 and .9, and then at .1 and
            // .3 after midnight. The first day so has 86400 x 5 - 2 = 431998 samples. The second
            // begins with the two left over and has 18002, which together make the 450000 of 25
            // hours.
            want.resize(86400 * 5 - 2);
        } else {
            EXPECT_EQ(tr.start, hp(2024, 5, 2, 0, 0, 0, 100));
            want.erase(want.begin(), want.begin() + 86400 * 5 - 2);
        }
        EXPECT_EQ(tr.samples, want);
    }
    // The appended records carry on the sequence numbers of the day file.
    const auto recs = records_read(halves.sds + "/2024/XX/TARV/MH1.D/XX.TARV.00.MH1.D.2024.122");
    for (size_t i = 0; i < recs.size(); ++i)
        ASSERT_EQ(recs[i].sequence, static_cast<int32_t>(i + 1));

    // A conversion repeated, in part or whole, adds nothing.
    std::map<std::string, std::string> before;
    // Keeps the bytes and not the traces: healing could hide a record written twice, a comparison
    // of bytes cannot. The first repeat below takes hours 6 to 17, across the seam between the
    // halves.
    for (const auto &[path, t] : b)
        before[path] = fx::read_all(halves.sds + path);
    ASSERT_EQ(mseed_run({files.begin() + 6, files.begin() + 18}, halves), 0);
    ASSERT_EQ(mseed_run(files, halves), 0);
    for (const auto &[path, bytes] : before)
        EXPECT_EQ(fx::read_all(halves.sds + path), bytes) << path;
}

TEST(DataSds, OnlyTheMissingPartsAreAdded)
{
    fx::dir_t d;
    const fx::stamp_t t{2024, 5, 1, 11, 55, 0};
    const auto all = fx::high_run(t, 1200, 10); // 11:55 to 12:15
    // The length of a record at freq 10: a head of 14 bytes and 18 for each sample, 194 in all.
    // The same sum at freq 50 gives the 914 used elsewhere. The slice below must start on a
    // multiple of it, or it would begin inside a record.
    const size_t rl = 14 + 18 * 10;
    const std::string middle =
        d.write("mid.high", std::vector<uint8_t>(all.begin() + 300 * rl, all.begin() + 900 * rl));
    const std::string full = d.write("full.high", all);
    mseed_opts_t o;
    o.sds = d.at("sds");
    ASSERT_EQ(mseed_run({middle}, o), 0); // 12:00 to 12:10 first
    // The stretch already there lies in the middle of the file, so parts have to be added on both
    // sides of it, 11:55 to 12:00 and 12:10 to 12:15. The earlier part is stored after the later
    // one, and read_back joins them.
    ASSERT_EQ(mseed_run({full}, o), 0);   // then the rest around it
    for (unsigned ch = 0; ch < 6; ++ch) {
        const sds_id_t id{"XX", "TARV", "00", seed_channels_default(10)[ch]};
        const auto traces = read_back(sds_path_get(o.sds, id, 19844));
        ASSERT_EQ(traces.size(), 1u) << "no overlap and no gap";
        EXPECT_EQ(traces[0].start, hp(2024, 5, 1, 11, 55, 0, 5));
        EXPECT_EQ(traces[0].samples, expected(t, 1200, 10, ch));
    }
}

TEST(DataSds, ADayFileThatIsNotMiniseedIsLeftAlone)
{
    fx::dir_t d;
    const fx::stamp_t t{2024, 5, 1, 12, 0, 0};
    const std::string f = d.write(fx::high_name(t), fx::high_run(t, 60));
    mseed_opts_t o;
    o.sds = d.at("sds");
    const sds_id_t bh2{"XX", "TARV", "00", "BH2"};
    // Put just where the conversion will look for the day file of BH2, before it runs. The junk
    // has to survive unchanged, and BH1 has to be written in spite of the failure next to it.
    const std::string junk = d.write(sds_path_get("sds", bh2, 19844), std::string(1000, 'x'));
    EXPECT_EQ(mseed_run({f}, o), 1);
    EXPECT_EQ(fx::read_all(junk), std::string(1000, 'x'));
    const sds_id_t bh1{"XX", "TARV", "00", "BH1"};
    EXPECT_EQ(read_back(sds_path_get(o.sds, bh1, 19844)).at(0).samples, expected(t, 60, 50, 0));
}

TEST(DataSds, PathsAndSpans)
{
    const sds_id_t id{"XX", "TARV", "", "BH1"};
    EXPECT_EQ(sds_path_get("/srv/sds", id, 19844),
              "/srv/sds/2024/XX/TARV/BH1.D/XX.TARV..BH1.D.2024.122");
    // The day is a count of days. 19723 is the first day of 2024; 19844 is 121 later and so day
    // 122, and 20088 is 365 later, day 366, which exists because 2024 is a leap year.
    EXPECT_EQ(sds_path_get("a", id, 19723), "a/2024/XX/TARV/BH1.D/XX.TARV..BH1.D.2024.001");
    EXPECT_EQ(sds_path_get("a", id, 20088), "a/2024/XX/TARV/BH1.D/XX.TARV..BH1.D.2024.366");
    std::vector<sds_span_t> spans;
    sds_cover_add(&spans, {100, 200});
    sds_cover_add(&spans, {300, 400});
    // Overlaps the end of the first span and the start of the second, so the two become one from
    // 100 to 400. The span added after it touches nothing and stays apart.
    sds_cover_add(&spans, {150, 310}); // joins both
    sds_cover_add(&spans, {500, 600});
    ASSERT_EQ(spans.size(), 2u);
    EXPECT_EQ(spans[0].first, 100);
    EXPECT_EQ(spans[0].last, 400);
    struct case_t {
        int64_t t;
        bool has;
    };
    // With a tolerance of 10 a span reaches 10 further on both sides, limits included: 100 to 400
    // holds 90 to 410 but neither 89 nor 411, and 500 to 600 holds 490 to 610.
    for (const case_t c : {case_t{89, false},
                           {90, true},
                           {400, true},
                           {410, true},
                           {411, false},
                           {495, true},
                           {610, true},
                           {611, false}})
        EXPECT_EQ(sds_cover_has(spans, c.t, 10), c.has) << c.t;
}

} // namespace

namespace
{

// The samples of channel ch from record t's sample j over n samples.
std::vector<int32_t> expected_from(fx::stamp_t t, unsigned j, size_t n, unsigned ch)
{
    std::vector<int32_t> v;
    // The index j counts for the first record alone; each later one starts at sample 0. The count
    // n may end in the middle of a record, which is how a window cuts it. The 50 is fixed, so this
    // suits files at freq 50.
    for (; v.size() < n; t = t.plus(1), j = 0) {
        fx::rec_t r;
        r.t = t;
        for (; j < 50 && v.size() < n; ++j)
            v.push_back(fx::rec_sample(r, ch, j));
    }
    return v;
}

TEST(DataMseed, WindowOfATreeCutsRecordsAndReadsOnlyTheFilesThatCanHoldIt)
{
    // 23:58 to 00:02 across the end of May, in two hour files, a day file
    // and month directories; far from it a file that is all damage, whose
    // name says the window is not in it, so it is never read.
    fx::dir_t d;
    const fx::stamp_t may{2024, 5, 31, 23, 58, 0}, june{2024, 6, 1, 0, 0, 0};
    d.write(fx::high_name(may), fx::high_run(may, 120));
    d.write(fx::high_name(june), fx::high_run(june, 120));
    d.write(fx::high_name(fx::stamp_t{2024, 5, 31, 12, 0, 0}), std::string(5000, 'x'));
    d.write(fx::high_name(fx::stamp_t{2024, 6, 2, 0, 0, 0}), std::string(5000, 'x'));
    struct case_t {
        const char *from, *to; // null: not given
        fx::stamp_t first;     // the first sample's record, and its index
        unsigned j;
        size_t n; // samples of each channel
        hptime_t start;
        int status; // 1: an open end reaches the damaged file on its side
    };
    // In the first case the 25 samples left of 23:59:30 are followed by the 39 whole seconds from
    // 23:59:31 to 00:00:09 and one sample at 10.005. The second takes 23:59:00 to 00:00:00, 61
    // records, as the next sample is at 1.005. The last has the samples at .005 and .025 before
    // .030.
    const case_t cases[] = {
        // samples at .005 + 20 ms x j: from .5 the first is j 25, to .01 the last j 0
        {"2024-05-31T23:59:30.5", "2024,06,01,00,00,10.01", fx::stamp_t{2024, 5, 31, 23, 59, 30},
         25, 25 + 39 * 50 + 1, hp(2024, 5, 31, 23, 59, 30, 505), 0},
        {"2024,152,23,59", "20240601T000001Z", fx::stamp_t{2024, 5, 31, 23, 59, 0}, 0, 61 * 50,
         hp(2024, 5, 31, 23, 59, 0, 5), 0},
        {"@1717200060", nullptr, fx::stamp_t{2024, 6, 1, 0, 1, 0}, 0, 60 * 50,
         hp(2024, 6, 1, 0, 1, 0, 5), 1},
        {nullptr, "2024-05-31T23:58:00.030", may, 0, 2, hp(2024, 5, 31, 23, 58, 0, 5), 1},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.from != nullptr ? c.from : c.to);
        mseed_opts_t o = to_file(d);
        // An end that is not given is marked by its flag, not by a special time, and its text is
        // not parsed.
        o.window.has_from = c.from != nullptr;
        o.window.has_to = c.to != nullptr;
        ASSERT_TRUE(c.from == nullptr || time_text_parse(c.from, &o.window.from_ms) == 0);
        ASSERT_TRUE(c.to == nullptr || time_text_parse(c.to, &o.window.to_ms) == 0);
        // Two patterns, one by channel and one by location and channel. They pick channels 0 and
        // 3, which is where the 3 in the comparison of the samples comes from.
        ASSERT_TRUE(select_streams_parse("BH1,00.BHU", &o.select));
        ASSERT_EQ(mseed_run({d.path()}, o), c.status);
        const auto traces = read_back(o.out);
        ASSERT_EQ(traces.size(), 2u);
        EXPECT_EQ(traces[0].id, "XX_TARV_00_BH1");
        EXPECT_EQ(traces[1].id, "XX_TARV_00_BHU");
        for (unsigned k = 0; k < 2; ++k) {
            EXPECT_EQ(traces[k].start, c.start);
            EXPECT_EQ(traces[k].samples, expected_from(c.first, c.j, c.n, k == 0 ? 0 : 3));
        }
    }
    // A window no file's name can hold: nothing read, nothing to convert.
    mseed_opts_t o = to_file(d);
    o.window.has_from = true;
    // In milliseconds, as the window is. It is later than the June 2024 times above, so the files
    // are all ruled out by name, and having nothing to convert gives status 1.
    o.window.from_ms = 1800000000000;
    EXPECT_EQ(mseed_run({d.path()}, o), 1);
}

TEST(DataSelect, StreamPatterns)
{
    struct case_t {
        const char *patterns;
        const char *net, *sta, *loc, *chan;
        bool match;
    };
    // A pattern is read from its right end: one part is the channel, two are location and channel,
    // four name all the codes. The case of letters does not count. An empty location in a pattern
    // matches an empty one and not just any, and one match in a list with commas is enough.
    const case_t cases[] = {
        {"BH?", "XX", "TARV", "00", "BHU", true},
        {"BH?", "XX", "TARV", "00", "LH1", false},
        {"bh1", "XX", "TARV", "00", "BH1", true},
        {"00.BH1", "XX", "TARV", "00", "BH1", true},
        {"10.BH1", "XX", "TARV", "00", "BH1", false},
        {".BH1", "XX", "TARV", "", "BH1", true},
        {".BH1", "XX", "TARV", "00", "BH1", false},
        {"XX.T*.00.B*", "XX", "TARV", "00", "BHW", true},
        {"YY.*.*.*", "XX", "TARV", "00", "BH1", false},
        {"LH1,BH2", "XX", "TARV", "00", "BH2", true},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(std::string(c.patterns) + " " + c.chan);
        select_streams_t s;
        ASSERT_TRUE(select_streams_parse(c.patterns, &s));
        EXPECT_EQ(select_streams_match(s, c.net, c.sta, c.loc, c.chan), c.match);
    }
    select_streams_t s;
    // Refused are an empty list, an empty entry after a comma, five parts and a character outside
    // the codes. "..BH1" fails as well, although ".BH1" above is taken.
    for (const char *bad : {"", "BH1,", "A.B.C.D.E", "BH-1", "..BH1"})
        EXPECT_FALSE(select_streams_parse(bad, &s)) << bad;
}

} // namespace
