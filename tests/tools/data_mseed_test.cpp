// The miniSEED conversion, read back with libmseed sample by sample.

#include "data_mseed.h"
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
};

std::vector<trace_t> read_back(const std::string &path)
{
    MSTraceGroup *g = nullptr;
    const int rc = ms_readtraces(&g, const_cast<char *>(path.c_str()), 0, -1.0, -1.0, 0, 1, 1, 0);
    EXPECT_EQ(rc, MS_NOERROR);
    std::vector<trace_t> out;
    if (g == nullptr)
        return out;
    mst_groupsort(g, 1);
    for (MSTrace *t = g->traces; t != nullptr; t = t->next) {
        trace_t r;
        r.id = std::string(t->network) + "_" + t->station + "_" + t->location + "_" + t->channel;
        r.start = t->starttime;
        r.rate = t->samprate;
        EXPECT_EQ(t->sampletype, 'i');
        const auto *s = static_cast<const int32_t *>(t->datasamples);
        r.samples.assign(s, s + t->numsamples);
        out.push_back(r);
    }
    mst_freegroup(&g);
    return out;
}

hptime_t hp(int y, int mo, int d, int h, int mi, int s, int ms)
{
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

TEST(DataMseed, TracesRunOnAcrossFilesAndBreakAtGaps)
{
    fx::dir_t d;
    const fx::stamp_t a{2024, 5, 1, 12, 59, 0}, b{2024, 5, 1, 13, 0, 0}, c{2024, 5, 1, 13, 5, 0};
    const std::string f1 = d.write(fx::high_name(a), fx::high_run(a, 60));
    std::vector<uint8_t> second = fx::high_run(b, 60);
    const auto after_gap = fx::high_run(c, 10);
    second.insert(second.end(), after_gap.begin(), after_gap.end());
    const std::string f2 = d.write(fx::high_name(b), second);
    mseed_opts_t o;
    o.out = d.at("out.mseed");
    ASSERT_EQ(mseed_run({f1, f2}, o), 0);
    const auto traces = read_back(o.out);
    ASSERT_EQ(traces.size(), 12u);
    for (unsigned ch = 0; ch < 6; ++ch) {
        SCOPED_TRACE(ch);
        const trace_t &t1 = traces[2 * ch];
        const trace_t &t2 = traces[2 * ch + 1];
        EXPECT_EQ(t1.id, "XX_TARV_00_HH" + std::to_string(ch + 1));
        EXPECT_EQ(t1.rate, 50.0);
        EXPECT_EQ(t1.start, hp(2024, 5, 1, 12, 59, 0, 5));
        std::vector<int32_t> run = expected(a, 60, 50, ch);
        const auto more = expected(b, 60, 50, ch);
        run.insert(run.end(), more.begin(), more.end());
        EXPECT_EQ(t1.samples, run);
        EXPECT_EQ(t2.start, hp(2024, 5, 1, 13, 5, 0, 5));
        EXPECT_EQ(t2.samples, expected(c, 10, 50, ch));
    }
}

TEST(DataMseed, RateStartAndCodesAsGiven)
{
    fx::dir_t d;
    const fx::stamp_t t{2023, 12, 31, 23, 59, 30};
    const std::string f = d.write(fx::high_name(t), fx::high_run(t, 30, 10, 250));
    mseed_opts_t o;
    o.out = d.at("out.mseed");
    o.network = "AB";
    o.station = "STA1";
    o.location = "";
    ASSERT_EQ(mseed_channels_parse("BHZ,BHN,BHE,HNZ,HNN,HNE", &o.channels), 0);
    o.reclen = 512;
    ASSERT_EQ(mseed_run({f}, o), 0);
    const auto traces = read_back(o.out);
    ASSERT_EQ(traces.size(), 6u);
    std::map<std::string, const trace_t *> by_id;
    for (const trace_t &tr : traces)
        by_id[tr.id] = &tr;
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

TEST(DataMseed, DamagedInputStillConvertsTheGoodRecords)
{
    fx::dir_t d;
    const fx::stamp_t t{2024, 5, 1, 12, 0, 0};
    auto bytes = fx::high_run(t, 20);
    bytes[5 * 914 + 3] = 0; // day 0 in record 6
    const std::string f = d.write(fx::high_name(t), bytes);
    mseed_opts_t o;
    o.out = d.at("out.mseed");
    EXPECT_EQ(mseed_run({f, d.at("missing.high")}, o), 1);
    const auto traces = read_back(o.out);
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
    const case_t cases[] = {
        {"defaults", [](mseed_opts_t &) {}, true},
        {"long network", [](mseed_opts_t &o) { o.network = "ABC"; }, false},
        {"empty station", [](mseed_opts_t &o) { o.station = ""; }, false},
        {"station with a blank", [](mseed_opts_t &o) { o.station = "A B"; }, false},
        {"empty location", [](mseed_opts_t &o) { o.location = ""; }, true},
        {"long channel", [](mseed_opts_t &o) { o.channels[3] = "HHZZ"; }, false},
        {"reclen 300", [](mseed_opts_t &o) { o.reclen = 300; }, false},
        {"reclen 128", [](mseed_opts_t &o) { o.reclen = 128; }, false},
        {"reclen 8192", [](mseed_opts_t &o) { o.reclen = 8192; }, true},
    };
    for (const case_t &c : cases) {
        mseed_opts_t o;
        c.change(o);
        EXPECT_EQ(mseed_opts_check(o) == nullptr, c.ok) << c.what;
    }
    std::array<std::string, 6> ch;
    EXPECT_NE(mseed_channels_parse("A,B,C,D,E", &ch), 0);
    EXPECT_NE(mseed_channels_parse("A,B,C,D,E,F,G", &ch), 0);
    ASSERT_EQ(mseed_channels_parse("A,B,C,D,E,F", &ch), 0);
    EXPECT_EQ(ch[5], "F");
}

} // namespace
