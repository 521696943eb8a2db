// The tarvik-data program as a user runs it: exit statuses, messages,
// exact dump output, bad input of any kind, the plot through gnuplot.

#include "fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <random>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace
{

struct run_t {
    int status = -1; // exit status; 128 + signal when killed
    std::string out;
    std::string err;
};

// Runs tarvik-data with args; env_path replaces PATH when given.
run_t run(const fx::dir_t &d, std::vector<std::string> args, const char *env_path = nullptr)
{
    args.insert(args.begin(), TARVIK_DATA_BIN);
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s;
    for (char **e = environ; *e != nullptr; ++e)
        if (env_path == nullptr || std::strncmp(*e, "PATH=", 5) != 0)
            env_s.emplace_back(*e);
    if (env_path != nullptr)
        env_s.push_back(std::string("PATH=") + env_path);
    std::vector<char *> envp;
    for (auto &e : env_s)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string out = d.at(".out"), err = d.at(".err");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    run_t r;
    const int rc = posix_spawn(&pid, TARVIK_DATA_BIN, &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        return r;
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.out = fx::read_all(out);
    r.err = fx::read_all(err);
    return r;
}

bool has(const std::string &s, const char *what)
{
    return s.find(what) != std::string::npos;
}

const fx::stamp_t T12{2024, 5, 1, 12, 0, 0};

TEST(Cli, HelpVersionAndUsageErrors)
{
    fx::dir_t d;
    const run_t h = run(d, {"--help"});
    EXPECT_EQ(h.status, 0);
    for (const char *s : {"SYNOPSIS", "dump", "check", "mseed", "plot", "EXIT STATUS"})
        EXPECT_TRUE(has(h.out, s)) << s;
    const run_t ch = run(d, {"check", "--help"});
    EXPECT_EQ(ch.status, 0);
    EXPECT_TRUE(has(ch.out, "tarvik-data check")) << ch.out;
    EXPECT_FALSE(has(ch.out, "tarvik-data mseed")) << ch.out;
    EXPECT_EQ(run(d, {"--version"}).status, 0);

    struct case_t {
        std::vector<std::string> args;
        const char *message;
    };
    const std::string f = d.write(fx::high_name(T12), fx::high_run(T12, 2));
    const case_t cases[] = {
        {{}, "no command given"},
        {{"frobnicate"}, "unknown command 'frobnicate'"},
        {{"dump"}, "dump: no files given"},
        {{"dump", "--bogus", f}, "unknown option '--bogus'"},
        {{"dump", "--type", "text", f}, "--type takes sec or high"},
        {{"check"}, "check: no files or directories given"},
        {{"mseed", f}, "no output given"},
        {{"mseed", "-o"}, "-o needs a value"},
        {{"mseed", "-o", "x.mseed", "--station", "TOOLONG", f}, "station code"},
        {{"mseed", "-o", "x.mseed", "--channels", "A,B", f}, "--channels takes six codes"},
        {{"plot", "-o", "x.jpg", f}, "the output must be named .png or .svg"},
        {{"plot", "-o", "x.png", "--from", "yesterday", f}, "--from: 'yesterday' is not a time"},
        {{"plot", "-o", "x.png", "--from", "2024-05-02", "--to", "2024-05-01", f},
         "--to must come after --from"},
        {{"plot", "-o", "x.png", "--size", "big", f}, "--size takes WIDTHxHEIGHT"},
    };
    for (const case_t &c : cases) {
        const run_t r = run(d, c.args);
        EXPECT_EQ(r.status, 2) << c.message;
        EXPECT_TRUE(has(r.err, c.message)) << r.err;
    }
}

TEST(Cli, DumpTextAndCsvExactly)
{
    fx::dir_t d;
    // Two records at freq 1, samples chosen by hand.
    std::vector<uint8_t> b;
    const uint8_t heads[2][14] = {{0xE8, 0x07, 5, 1, 12, 0, 0, 5, 0, 0, 0, 0x07, 1, 0},
                                  {0xE8, 0x07, 5, 1, 12, 0, 1, 0xD2, 0x04, 0, 0, 0x03, 1, 0}};
    const uint8_t samples[2][18] = {
        {0xFF, 0xFF, 0xFF, 0x56, 0x34, 0x12, 0x00, 0x00, 0x80, 0xFF, 0xFF, 0x7F, 0, 0, 0, 1, 0, 0},
        {0x01, 0, 0, 0x02, 0, 0, 0x03, 0, 0, 0x04, 0, 0, 0x05, 0, 0, 0xFA, 0xFF, 0xFF}};
    for (int i = 0; i < 2; ++i) {
        b.insert(b.end(), heads[i], heads[i] + 14);
        b.insert(b.end(), samples[i], samples[i] + 18);
    }
    const std::string f = d.write("2024/05/2024050112.high", b);
    const run_t text = run(d, {"dump", f});
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.out,
              "# " + f +
                  " (high file)\n"
                  "# date time msec flags freq | ch1 samples | ch2 | ch3 | ch4 | ch5 | ch6\n"
                  "2024/05/01 12:00:00   5 07 1 | -1 | 1193046 | -8388608 | 8388607 | 0 | 1\n"
                  "2024/05/01 12:00:01 1234 03 1 | 1 | 2 | 3 | 4 | 5 | -6\n");
    const run_t csv = run(d, {"dump", "--csv", f});
    EXPECT_EQ(csv.status, 0);
    const std::string commas(49, ',');
    const size_t eol = csv.out.find('\n');
    ASSERT_NE(eol, std::string::npos);
    EXPECT_TRUE(csv.out.compare(0, 30, "date,time,msec,flags,freq,ch1_") == 0);
    EXPECT_TRUE(has(csv.out.substr(0, eol), ",ch6_49")) << "300 sample columns";
    EXPECT_EQ(csv.out.substr(eol + 1), "2024/05/01,12:00:00,5,07,1,-1" + commas + ",1193046" +
                                           commas + ",-8388608" + commas + ",8388607" + commas +
                                           ",0" + commas + ",1" + commas +
                                           "\n"
                                           "2024/05/01,12:00:01,1234,03,1,1" +
                                           commas + ",2" + commas + ",3" + commas + ",4" + commas +
                                           ",5" + commas + ",-6" + commas + "\n");

    const std::string line =
        "2024/05/01 12:00:00,  5,07,    +12,   -345,     +0,+1234567,-8388608,+8388607\n";
    const std::string s = d.write("2024/05/20240501.sec", line);
    const run_t sc = run(d, {"dump", "--csv", s});
    EXPECT_EQ(sc.out, "date,time,msec,flags,ch1,ch2,ch3,ch4,ch5,ch6\n"
                      "2024/05/01,12:00:00,5,07,12,-345,0,1234567,-8388608,8388607\n");
    const run_t mixed = run(d, {"dump", "--csv", s, f});
    EXPECT_EQ(mixed.status, 2);
    // Named otherwise: the kind is told from the content.
    const std::string anon = d.write("data.bin", b);
    const run_t sniffed = run(d, {"dump", anon});
    EXPECT_EQ(sniffed.status, 0) << sniffed.err;
    EXPECT_TRUE(has(sniffed.out, "(high file)"));
}

TEST(Cli, CheckExitStatusFollowsTheData)
{
    fx::dir_t d;
    d.write(fx::high_name(T12), fx::high_run(T12, 20));
    d.write(fx::sec_name(T12), fx::sec_run(T12, 20));
    const run_t clean = run(d, {"check", d.path()});
    EXPECT_EQ(clean.status, 0) << clean.out;
    EXPECT_TRUE(has(clean.out, "checked 2 files, 40 records: no problems")) << clean.out;

    auto broken = fx::high_run(T12.plus(3600), 20);
    broken.resize(broken.size() - 7);
    d.write(fx::high_name(T12.plus(3600)), broken);
    const run_t bad = run(d, {"check", "--quiet", d.path()});
    EXPECT_EQ(bad.status, 1);
    EXPECT_TRUE(has(bad.out, "2024050113.high: high file, 19 records")) << bad.out;
    EXPECT_FALSE(has(bad.out, "2024050112.high")) << "--quiet hides clean files";
    EXPECT_TRUE(has(bad.out, "1 problem in 1 file")) << bad.out;
    EXPECT_TRUE(bad.err.empty()) << "no progress bar without a terminal: " << bad.err;
    EXPECT_EQ(run(d, {"check", d.at("nothing-here")}).status, 1);
}

TEST(Cli, AnyBytesGiveAMessageAndAnErrorNeverACrash)
{
    fx::dir_t d;
    std::mt19937 rng(12345);
    std::vector<std::vector<uint8_t>> inputs;
    inputs.emplace_back();                            // empty
    inputs.emplace_back(std::vector<uint8_t>(10, 0)); // shorter than a head
    inputs.emplace_back(std::vector<uint8_t>(100000, 0xFF));
    for (int i = 0; i < 4; ++i) {
        std::vector<uint8_t> v(1 + rng() % 20000);
        for (auto &x : v)
            x = static_cast<uint8_t>(rng());
        inputs.push_back(v);
    }
    auto frankenstein = fx::high_run(T12, 3);
    frankenstein.insert(frankenstein.begin() + 900, inputs[3].begin(), inputs[3].end());
    inputs.push_back(frankenstein);
    const std::string dir_arg = d.at("adir");
    std::filesystem::create_directories(dir_arg);
    int n = 0;
    for (const auto &in : inputs) {
        for (const char *name : {"x.high", "x.sec", "x.dat"}) {
            const std::string f = d.write(std::to_string(n++) + name, in);
            SCOPED_TRACE(f);
            for (const std::vector<std::string> &args : {std::vector<std::string>{"dump", f},
                                                         {"dump", "--csv", f},
                                                         {"check", f},
                                                         {"mseed", "-o", d.at("o.mseed"), f},
                                                         {"plot", "-o", d.at("o.png"), f}}) {
                const run_t r = run(d, args);
                EXPECT_LT(r.status, 128) << args[0] << " crashed";
                if (in.empty() && args[0] == "dump" && std::string(name) != "x.dat") {
                    EXPECT_EQ(r.status, 0)
                        << "an empty data file has nothing to dump, and nothing wrong";
                    continue;
                }
                EXPECT_NE(r.status, 0) << args[0] << " accepted garbage";
                EXPECT_TRUE(args[0] == "check" || !r.err.empty()) << args[0] << " said nothing";
            }
        }
    }
    const run_t r = run(d, {"dump", dir_arg});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "is a directory")) << r.err;
}

TEST(Cli, PlotThroughGnuplot)
{
    fx::dir_t d;
    const std::string f = d.write(fx::high_name(T12), fx::high_run(T12, 120, 10));
    // Without gnuplot on PATH: a clear message, no picture.
    const run_t missing = run(d, {"plot", "-o", d.at("a.png"), f}, d.path().c_str());
    EXPECT_EQ(missing.status, 1);
    EXPECT_TRUE(has(missing.err, "gnuplot not found on PATH")) << missing.err;
    EXPECT_FALSE(std::filesystem::exists(d.at("a.png")));

    if (access("/usr/bin/gnuplot", X_OK) != 0 && system("command -v gnuplot >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "gnuplot is not installed";
    // A name that would break a shell command or a gnuplot string.
    const std::string png = d.at("it's a \"plot\"; $(true).png");
    const run_t p = run(d, {"plot", "--from", "2024-05-01 12:00:30", "--to", "2024-05-01 12:01:00",
                            "--title", "quote ' and \\ and \n newline", "-o", png, f});
    ASSERT_EQ(p.status, 0) << p.err;
    const std::string img = fx::read_all(png);
    ASSERT_GT(img.size(), 1000u);
    EXPECT_EQ(img.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    const std::string svg = d.at("b.svg");
    ASSERT_EQ(
        run(d, {"plot", "-o", svg, f, d.write(fx::sec_name(T12), fx::sec_run(T12, 60))}).status, 0);
    EXPECT_TRUE(has(fx::read_all(svg), "<svg"));
    const run_t empty = run(d, {"plot", "--from", "2024-05-02", "-o", d.at("c.png"), f});
    EXPECT_EQ(empty.status, 1);
    EXPECT_TRUE(has(empty.err, "time range is empty") || has(empty.err, "no records between"))
        << empty.err;
}

TEST(Cli, MseedOfADayRunsOnAcrossTheHours)
{
    fx::dir_t d;
    ASSERT_EQ(
        system((std::string(TARVIK_FIXTURE_GEN) + " " + d.path() + " 2024 05 01 10 3").c_str()), 0);
    const run_t r = run(d, {"mseed", "-o", d.at("day.mseed"), d.at("2024/05/2024050100.high"),
                            d.at("2024/05/2024050101.high"), d.at("2024/05/2024050102.high")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.err, "10800 high records, 6 trace segments")) << r.err;
}

} // namespace
