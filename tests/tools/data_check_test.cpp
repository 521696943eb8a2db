// The check of files and trees: what it reports, and what it counts as a
// problem.

#include "data_check.h"
#include "fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace
{

// Pairs the count a run returned with the text it printed, so a test can hold the two against each
// other and show the text when the count is off.
struct result_t {
    uint64_t problems;
    std::string text;
};

// Runs the check of one file with its own options and totals, so nothing carries over from one
// call to the next. The path need not exist: a file that cannot be opened comes back as a problem
// and a message as well.
result_t check(const std::string &path, bool all = false)
{
    char *buf = nullptr;
    size_t len = 0;
    // The stream allocates the buffer and keeps buf and len current only when it is flushed or
    // closed. That is why the text is copied after fclose and not before, and why the buffer is
    // then given back with free.
    FILE *out = open_memstream(&buf, &len);
    check_opts_t opts;
    opts.all = all;
    check_totals_t totals;
    const uint64_t n = check_file_run(path, opts, out, &totals);
    std::fclose(out);
    result_t r{n, std::string(buf, len)};
    std::free(buf);
    return r;
}

// The comparison between the files: problems and the text.
result_t between(const std::vector<std::string> &paths, bool all = false)
{
    check_opts_t opts;
    opts.all = all;
    check_totals_t totals;
    // One slot for each path, sized before the loop because every call fills its own element
    // through a pointer. The slots keep the order of the paths, which is the order the comparison
    // gets them in.
    std::vector<check_span_t> spans(paths.size());
    // The reports on the single files are thrown away and their counts are not added up. A file
    // whose records lie outside the hour it is named for therefore adds nothing to the problems
    // returned here.
    FILE *null = std::fopen("/dev/null", "w");
    for (size_t i = 0; i < paths.size(); ++i)
        check_file_run(paths[i], opts, null, &totals, &spans[i]);
    std::fclose(null);
    char *buf = nullptr;
    size_t len = 0;
    FILE *out = open_memstream(&buf, &len);
    const uint64_t n = check_between_run(spans, opts, out);
    std::fclose(out);
    result_t r{n, std::string(buf, len)};
    std::free(buf);
    return r;
}

// Joins runs byte for byte with nothing between them, so the first record of a part starts right
// where the part before it ended. The gaps, repeats and steps back in these tests are made this
// way.
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

const fx::stamp_t T12{2024, 5, 1, 12, 0, 0};

TEST(DataCheck, CleanFilesAreOk)
{
    fx::dir_t d;
    const std::string high = d.write(fx::high_name(T12), fx::high_run(T12, 3600));
    const result_t h = check(high);
    EXPECT_EQ(h.problems, 0u) << h.text;
    // The whole line is compared here, not a part of it. With a record a second, 3600 of them from
    // 12:00:00 end at 12:59:59; the last time shown is that of the last record, not the end of the
    // hour.
    EXPECT_EQ(h.text, high + ": high file, 3600 records, 2024/05/01 12:00:00,  5 to 2024/05/01 "
                             "12:59:59,  5, freq 50: ok\n");
    const std::string sec =
        d.write(fx::sec_name(T12), fx::sec_run(fx::stamp_t{2024, 5, 1, 0, 0, 0}, 600));
    const result_t s = check(sec);
    EXPECT_EQ(s.problems, 0u) << s.text;
    EXPECT_NE(s.text.find(
                  "sec file, 600 records, 2024/05/01 00:00:00,  5 to 2024/05/01 00:09:59,  5: ok"),
              std::string::npos)
        << s.text;
}

TEST(DataCheck, GapsOverlapsAndStrayRecords)
{
    fx::dir_t d;
    struct case_t {
        const char *what;
        std::vector<uint8_t> bytes;
        uint64_t problems;
        const char *expect;
    };
    // A record at freq 50 takes 914 bytes, so record 6 is at 5 x 914 = 4570. In the gap case the
    // records end at 12:00:04 and go on at 12:00:08, which leaves out 05, 06 and 07: 3 s. In the
    // next hour case the records are 12:59:58, 12:59:59, 13:00:00 and 13:00:01, and each of the
    // last two counts as a problem.
    const case_t cases[] = {
        {"gap", cat({fx::high_run(T12, 5), fx::high_run(T12.plus(8), 5)}), 1,
         "record 6 at offset 4570: gap of 3 s after 2024/05/01 12:00:04 (next record 2024/05/01 "
         "12:00:08)"},
        {"repeat", cat({fx::high_run(T12, 5), fx::high_run(T12.plus(4), 5)}), 1,
         "record 6 at offset 4570: repeated second 2024/05/01 12:00:04 follows 2024/05/01 "
         "12:00:04"},
        {"back", cat({fx::high_run(T12.plus(10), 5), fx::high_run(T12, 5)}), 1,
         "time going back, 2024/05/01 12:00:00 follows 2024/05/01 12:00:14"},
        {"next hour", fx::high_run(T12.plus(3598), 4), 2,
         "record 3 at offset 1828: record of 2024/05/01 13:00:00 belongs in 2024050113.high"},
        {"leap second",
         cat({fx::high_run(fx::stamp_t{2024, 5, 1, 12, 59, 58}, 2),
              fx::high_run(fx::stamp_t{2024, 5, 1, 12, 59, 59}, 1)}),
         0, ": ok"},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.what);
        auto bytes = c.bytes;
        // Byte 6 of a record is its second. The third record is built as another 12:59:59 and
        // turned into 12:59:60 here; left alone, it would be a repeated second. The bytes are a
        // copy, as the table is const.
        if (std::string(c.what) == "leap second")
            bytes[2 * 914 + 6] = 60; // 12:59:58, 12:59:59, 12:59:60
        const std::string p = d.write(fx::high_name(T12), bytes);
        const result_t r = check(p);
        EXPECT_EQ(r.problems, c.problems) << r.text;
        EXPECT_NE(r.text.find(c.expect), std::string::npos) << r.text;
    }
}

TEST(DataCheck, DamageIsReportedWithOffsetsAndLineNumbers)
{
    fx::dir_t d;
    auto high = fx::high_run(T12, 6);
    // The month is byte 2 of a record, so this makes the third head implausible and all 914 bytes
    // of it are skipped. The cut below leaves 814 bytes of the sixth. Together with the gap that
    // the skipped record leaves, that makes the three problems.
    high[2 * 914 + 2] = 13; // month of record 3
    high.resize(high.size() - 100);
    const result_t h = check(d.write(fx::high_name(T12), high));
    EXPECT_EQ(h.problems, 3u) << h.text;
    EXPECT_NE(h.text.find("offset 1828: implausible head (month outside 1..12), 914 bytes skipped"),
              std::string::npos)
        << h.text;
    EXPECT_NE(
        h.text.find("offset 4570: record cut short at the end of the file (814 of 914 bytes)"),
        std::string::npos)
        << h.text;
    // The second of the damaged record is missing among the good ones.
    EXPECT_NE(h.text.find("record 3 at offset 2742: gap of 1 s after 2024/05/01 12:00:01"),
              std::string::npos)
        << h.text;

    const std::string two = fx::sec_run(T12, 2);
    // The garbage takes the place of no second: the lines after it start at T12 plus 2, right
    // after the two before it, so no gap is added to the two problems. The tail without a newline
    // is 14 characters long, hence the offset of size less 14 below.
    const std::string sec = two + "garbage\n" + fx::sec_run(T12.plus(2), 2) + "2024/05/01 13:";
    const result_t s = check(d.write(fx::sec_name(T12), sec));
    EXPECT_EQ(s.problems, 2u) << s.text;
    EXPECT_NE(s.text.find("line 3 (offset " + std::to_string(two.size()) + "): no date"),
              std::string::npos)
        << s.text;
    EXPECT_NE(
        s.text.find("line 6 (offset " + std::to_string(sec.size() - 14) + "): last line cut short"),
        std::string::npos)
        << s.text;
}

TEST(DataCheck, FileOutsideItsMonthDirectoryAndEmptyFiles)
{
    fx::dir_t d;
    // The name and the records agree on 1 May 12:00; the directory alone is wrong, and that is the
    // one problem expected.
    const std::string moved = d.write("2024/06/2024050112.high", fx::high_run(T12, 3));
    const result_t m = check(moved);
    EXPECT_EQ(m.problems, 1u) << m.text;
    EXPECT_NE(m.text.find("file is in directory 2024/06, its name belongs in 2024/05"),
              std::string::npos)
        << m.text;

    const result_t e = check(d.write("2024/05/2024050113.high", std::string()));
    EXPECT_EQ(e.problems, 1u) << e.text;
    EXPECT_NE(e.text.find("no records"), std::string::npos) << e.text;

    // The path is made up but nothing is written there, so the open fails. This must count as one
    // problem, or a mistyped path would pass for a good file.
    const result_t missing = check(d.at("2024/05/2024050114.high"));
    EXPECT_EQ(missing.problems, 1u);
    EXPECT_NE(missing.text.find("cannot open"), std::string::npos) << missing.text;
}

TEST(DataCheck, ListsAreCappedUnlessAllAreAsked)
{
    fx::dir_t d;
    std::vector<uint8_t> b;
    // Thirty single records 3 s apart have 29 gaps between them. Ten are listed and the other 19
    // are summed up in one line, while the count of problems stays at 29: the cap shortens the
    // text, not the count.
    for (int i = 0; i < 30; ++i) {
        const auto r = fx::high_run(T12.plus(3 * i), 1);
        b.insert(b.end(), r.begin(), r.end());
    }
    const std::string p = d.write(fx::high_name(T12), b);
    const result_t few = check(p);
    EXPECT_EQ(few.problems, 29u);
    EXPECT_NE(few.text.find("... and 19 more gaps"), std::string::npos) << few.text;
    const result_t all = check(p, true);
    EXPECT_EQ(all.text.find("more gaps"), std::string::npos);
    // The thirtieth record ends the last of the gaps, so finding it shows that the list ran to its
    // end.
    EXPECT_NE(all.text.find("record 30 at offset"), std::string::npos);
}

TEST(DataCheck, GapsAndOverlapsBetweenFiles)
{
    fx::dir_t d;
    const fx::stamp_t h11{2024, 5, 1, 11, 0, 0}, h13{2024, 5, 1, 13, 0, 0};
    const fx::stamp_t h14{2024, 5, 1, 14, 0, 0};
    // The name and the first record are given apart, so that a file can hold records from before
    // the hour it is named for or start late within it. There is one record a second, so n is also
    // the length in seconds.
    struct file_t {
        fx::stamp_t name; // the hour it is named for
        fx::stamp_t from;
        int n;
    };
    struct case_t {
        const char *what;
        std::vector<file_t> files; // written in this order, checked in name order
        uint64_t problems;
        std::vector<const char *> expect;
    };
    // Start-up loss: 3505 records from 13:01:35 end at 13:59:59, so 3600 + 3505 = 7105 s are
    // covered. Overlap: 3610 records from 12:59:50 share ten seconds with the first file, and
    // these count once in the 7200 s covered. Out of order: from 11:00:59 to 13:00:00 there are
    // 7200 - 60 = 7140 s missing.
    const case_t cases[] = {
        {"hour by hour",
         {{T12, T12, 3600}, {h13, h13, 3600}},
         0,
         {"high files: 2, 7200 records, 2024/05/01 12:00:00 to 2024/05/01 13:59:59: 7200 s "
          "covered, 0 s missing; 0 gaps and 0 overlaps between files"}},
        {"start-up loss",
         {{T12, T12, 3600}, {h13, h13.plus(95), 3505}},
         1,
         {"high: gap of 95 s after 2024/05/01 12:59:59", "7105 s covered, 95 s missing; 1 gap "}},
        {"an hour lost",
         {{T12, T12, 3600}, {h14, h14, 60}},
         1,
         {"gap of 3600 s after 2024/05/01 12:59:59"}},
        {"overlap",
         {{T12, T12, 3600}, {h13, T12.plus(3590), 3610}},
         1,
         {"overlap of 10 s: ", "starts at 2024/05/01 12:59:50", "7200 s covered, 0 s missing"}},
        // The file after the one inside follows on from the one around it.
        {"inside another",
         {{T12, T12, 3600}, {h13, T12.plus(600), 60}, {h14, h13, 60}},
         1,
         {"overlap of 60 s", "0 gaps and 1 overlap between files"}},
        {"files given out of order",
         {{h13, h13, 60}, {h11, h11, 60}},
         1,
         {"gap of 7140 s after 2024/05/01 11:00:59"}},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a directory of its own, since the cases use the same file names over and
        // over.
        fx::dir_t t;
        std::vector<std::string> paths;
        for (const file_t &f : c.files)
            paths.push_back(t.write(fx::high_name(f.name), fx::high_run(f.from, f.n)));
        const result_t r = between(paths);
        EXPECT_EQ(r.problems, c.problems) << r.text;
        for (const char *e : c.expect)
            EXPECT_NE(r.text.find(e), std::string::npos) << e << "\n" << r.text;
    }
    // A leap second at the end of one file runs on into the next.
    fx::dir_t t;
    auto a = cat({fx::high_run(fx::stamp_t{2016, 12, 31, 23, 59, 58}, 2),
                  fx::high_run(fx::stamp_t{2016, 12, 31, 23, 59, 59}, 1)});
    // With second 60 in the last record, midnight of the new year is the very next second. The two
    // files must then show neither a gap nor an overlap between them.
    a[2 * 914 + 6] = 60; // 23:59:58, 23:59:59, 23:59:60
    const result_t leap = between(
        {t.write("2016/12/2016123123.high", a),
         t.write("2017/01/2017010100.high", fx::high_run(fx::stamp_t{2017, 1, 1, 0, 0, 0}, 2))});
    EXPECT_EQ(leap.problems, 0u) << leap.text;
}

TEST(DataCheck, TimeQualityAndUnevenFreqAreNoted)
{
    fx::dir_t d;
    std::vector<uint8_t> b;
    for (int i = 0; i < 10; ++i) {
        fx::rec_t r;
        r.t = T12.plus(i);
        r.freq = 20;
        // Three records lack the lowest bit of the flags and a fourth, i = 5, has an msec of 1000;
        // either is enough to make the board time not valid. That gives 4 without and 6 with.
        // These are notes, as is the uneven freq, so the count of problems stays at 0.
        r.flags = i < 3 ? 0x06 : 0x07;
        r.msec = i == 5 ? 1000 : 5;
        const auto one = fx::high_rec(r);
        b.insert(b.end(), one.begin(), one.end());
    }
    const std::string p = d.write(fx::high_name(T12), b);
    const result_t r = check(p);
    EXPECT_EQ(r.problems, 0u) << r.text;
    EXPECT_NE(r.text.find("note: 4 records without a valid board time (miniSEED: quality Q), 6 "
                          "with one (miniSEED: clock locked)"),
              std::string::npos)
        << r.text;
    EXPECT_NE(r.text.find("record 1 at offset 0: freq 20 does not divide 50"), std::string::npos)
        << r.text;
    const result_t s = between({p});
    EXPECT_NE(s.text.find("6 records with a valid board time, 4 without"), std::string::npos)
        << s.text;
}

TEST(DataCheck, TreeWalkFindsDataFilesOnly)
{
    fx::dir_t d;
    const std::string a = d.write(fx::high_name(T12), fx::high_run(T12, 2));
    const std::string b = d.write(fx::sec_name(T12), fx::sec_run(T12, 2));
    const std::string c = d.write(fx::high_name(T12.plus(3600)), fx::high_run(T12.plus(3600), 2));
    d.write("2024/05/notes.txt", std::string("not data"));
    d.write("2024/05/copy.high", fx::high_run(T12, 2));
    uint64_t problems = 0;
    // The tree is given first and then a file that lies in it. The file is in the result twice:
    // once where the walk finds it and once more at the end, as it was named. The note and the
    // file whose name holds no hour are passed over in silence.
    const auto files = check_paths_collect({d.path(), a}, stderr, &problems);
    EXPECT_EQ(problems, 0u);
    EXPECT_EQ(files, (std::vector<std::string>{b, a, c, a}));
}

// The whole command checks files side by side: the reports still come out
// whole and in the files' order, the totals those of every file.
TEST(DataCheck, TreeReportIsTheFilesReportsInOrder)
{
    fx::dir_t d;
    std::vector<std::string> files;
    uint64_t records = 0;
    for (int h = 0; h < 12; ++h) {
        // The hours run from 00:00 to 11:00 of the day. Hours 1, 5 and 9 get a bad month in their
        // eighth record; hours 2 and 7 go on 9 s late after their first run.
        const fx::stamp_t t = T12.plus(3600 * (h - 12));
        // Long and short files, so that later ones can be done first;
        // some damaged, some with gaps.
        const int n = h % 3 == 0 ? 3600 : 40 + h;
        auto bytes = fx::high_run(t, n);
        if (h % 4 == 1)
            bytes[914 * 7 + 2] = 13;
        if (h % 5 == 2)
            bytes = cat({bytes, fx::high_run(t.plus(n + 9), 20)});
        files.push_back(d.write(fx::high_name(t), bytes));
    }
    std::string sec = fx::sec_run(fx::stamp_t{2024, 5, 1, 0, 0, 0}, 900);
    sec.insert(sec.size() / 2, "2024/05/01 00:07:30,  5,07,    +12\n");
    // The sec file goes to the front because the walk of the tree reports it before the hour
    // files. The reference has to follow the walk's order or the texts cannot match.
    files.insert(files.begin(), d.write(fx::sec_name(T12), sec));
    // One by one, as the reference.
    check_opts_t opts;
    // One set of totals goes through all the calls and adds up over the files. The comparison
    // between the files returns its count instead of adding it, so it is added by hand further
    // down.
    check_totals_t totals;
    std::vector<check_span_t> spans(files.size());
    std::string want;
    for (size_t i = 0; i < files.size(); ++i) {
        char *buf = nullptr;
        size_t len = 0;
        FILE *out = open_memstream(&buf, &len);
        check_file_run(files[i], opts, out, &totals, &spans[i]);
        std::fclose(out);
        want.append(buf, len);
        std::free(buf);
    }
    {
        char *buf = nullptr;
        size_t len = 0;
        FILE *out = open_memstream(&buf, &len);
        totals.problems += check_between_run(spans, opts, out);
        std::fclose(out);
        want.append(buf, len);
        std::free(buf);
    }
    records = totals.records;
    ASSERT_GT(totals.problems, 0u);
    // The command, its standard output caught in a file.
    const std::string caught = d.path() + "/out.txt";
    // Anything still buffered from the test run must go out before the descriptor is changed, or
    // it would land in the caught text. For the same reason stdout is flushed again after the
    // command and before the old descriptor is put back, or the tail of the report would miss the
    // file.
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    FILE *f = std::fopen(caught.c_str(), "w");
    ASSERT_NE(f, nullptr);
    ::dup2(::fileno(f), STDOUT_FILENO);
    const int rc = check_run({d.path()}, opts);
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    std::fclose(f);
    std::string got;
    {
        FILE *in = std::fopen(caught.c_str(), "r");
        ASSERT_NE(in, nullptr);
        char b[4096];
        for (size_t n; (n = std::fread(b, 1, sizeof b, in)) > 0;)
            got.append(b, n);
        std::fclose(in);
    }
    EXPECT_EQ(rc, 1);
    // Stops the test here if the output is too short, as substr throws when it starts past the end
    // of the string.
    ASSERT_GE(got.size(), want.size());
    EXPECT_EQ(got.substr(0, want.size()), want);
    const std::string last = got.substr(want.size());
    // A search backwards from position 0 can match at the start alone, so this asks whether the
    // rest begins with the summary. The 13 files are twelve hours and the sec file.
    EXPECT_EQ(last.rfind("checked 13 files, " + std::to_string(records) + " records: " +
                             std::to_string(totals.problems) + " problems",
                         0),
              0u)
        << last;
}

} // namespace
