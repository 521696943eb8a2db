// The tarvik-data program as a user runs it: exit statuses, messages,
// exact dump output, standard input and output, bad input of any kind, the
// plot through gnuplot, prune on a real file system.

#include "fixture.h"

#include <gtest/gtest.h>
#include <libmseed.h>
#include <zlib.h>

#include <cstring>
#include <fcntl.h>
#include <random>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Starts the built program as a child process, keeps its exit status and both output streams, and
// compares them with literal text or with the result of a second run. Control goes from a test
// through run() or run_in() to run_prog(), which hands back a run_t. Input files come from the fx
// helpers and lie in a temporary directory that belongs to one test, so tests share no state
// beyond the constant T12. Within a test the order of calls matters, since later runs see the
// files that earlier ones left. Small decoders for PNG, long CSV and miniSEED turn output into
// pixels or samples where text cannot be compared.
extern char **environ;

namespace
{

// Result of one child process, held as copies, so it stays valid after later runs have overwritten
// the capture files. A status of -1 means that the program could not be started.
struct run_t {
    int status = -1; // exit status; 128 + signal when killed
    std::string out;
    std::string err;
};

// Runs a program with args; stdin_path (or /dev/null) as its standard
// input; env_path replaces PATH when given.
run_t run_prog(const fx::dir_t &d, const char *prog, std::vector<std::string> args,
               const char *env_path = nullptr, const std::string &stdin_path = "/dev/null")
{
    // By convention argv[0] is the program's name. It has to go in before the pointers are taken
    // below, because an insert moves the strings.
    args.insert(args.begin(), prog);
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    // The exec family finds the end of the argument list by a null pointer, and the same holds for
    // the environment below.
    argv.push_back(nullptr);
    // The strings are gathered completely before any pointer into them is taken. A push_back that
    // reallocates would leave earlier pointers dangling.
    std::vector<std::string> env_s;
    for (char **e = environ; *e != nullptr; ++e)
        if (env_path == nullptr || std::strncmp(*e, "PATH=", 5) != 0)
            env_s.emplace_back(*e);
    // The old PATH was left out of the copy above, so the child sees exactly one PATH entry.
    if (env_path != nullptr)
        env_s.push_back(std::string("PATH=") + env_path);
    std::vector<char *> envp;
    for (auto &e : env_s)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    // Every run in the same directory uses these two files again. They exist before the child
    // starts, so a command that walks d.path() meets them too and must not count them as data.
    const std::string out = d.at(".out"), err = d.at(".err");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, stdin_path.c_str(), O_RDONLY, 0);
    // O_TRUNC matters because the file is used again: without it a short output would keep the
    // tail of a longer one before it.
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    run_t r;
    // Returns an error number instead of setting errno. On failure there is no child to wait for,
    // and r goes back with its status still -1.
    const int rc = posix_spawnp(&pid, prog, &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        return r;
    int st = 0;
    // A signal to the test process can interrupt the wait; the call is repeated so that the child
    // is still reaped and st is filled.
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    // A child killed by signal 11 gives 128 + 11 = 139, so a test can tell a crash from an
    // ordinary error with one comparison against 128.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    // Read only after the wait, when the child has ended and its output is complete.
    r.out = fx::read_all(out);
    r.err = fx::read_all(err);
    return r;
}

run_t run(const fx::dir_t &d, std::vector<std::string> args, const char *env_path = nullptr)
{
    return run_prog(d, TARVIK_DATA_BIN, std::move(args), env_path);
}

// tarvik-data with a file as its standard input.
run_t run_in(const fx::dir_t &d, const std::string &in, std::vector<std::string> args)
{
    return run_prog(d, TARVIK_DATA_BIN, std::move(args), nullptr, in);
}

bool has(const std::string &s, const char *what)
{
    return s.find(what) != std::string::npos;
}

bool has(const std::string &s, const std::string &what)
{
    return s.find(what) != std::string::npos;
}

// Counts occurrences by searching again one character after the last hit, so overlapping hits
// count separately: "aa" occurs twice in "aaa".
size_t count(const std::string &s, const std::string &what)
{
    size_t n = 0;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1))
        ++n;
    return n;
}

// Looks at the usual place first, then asks the shell, which searches the PATH of the test
// process. Tests that draw a plot skip themselves when this is false.
bool gnuplot_present()
{
    return access("/usr/bin/gnuplot", X_OK) == 0 ||
           system("command -v gnuplot >/dev/null 2>&1") == 0;
}

// Base time of most tests, on a full hour, so a run of up to 3600 records from here fits in one
// hour file.
const fx::stamp_t T12{2024, 5, 1, 12, 0, 0};

// Compares each command's help with that of the others: the phrase in own must be in its own text
// and in none of the other four. A phrase added to a second command's help therefore fails here.
TEST(Cli, EveryCommandHasItsOwnHelp)
{
    fx::dir_t d;
    const run_t h = run(d, {"--help"});
    EXPECT_EQ(h.status, 0);
    for (const char *s : {"dump", "check", "mseed", "plot", "prune", "COMMAND --help"})
        EXPECT_TRUE(has(h.out, s)) << s;
    struct case_t {
        const char *cmd;
        const char *own; // a phrase of its own help
    };
    const case_t cases[] = {
        {"dump", "--long"},     {"check", "between files"},       {"mseed", "--sds DIR"},
        {"plot", "--size WxH"}, {"prune", "--min-free SIZE|PCT"},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.cmd);
        const run_t r = run(d, {c.cmd, "--help"});
        EXPECT_EQ(r.status, 0);
        // rfind with position 0 can match only at the start, so this is a test for a prefix; the
        // usage line has to come first.
        EXPECT_EQ(r.out.rfind(std::string("Usage: tarvik-data ") + c.cmd, 0), 0u) << r.out;
        EXPECT_TRUE(has(r.out, c.own)) << r.out;
        EXPECT_TRUE(has(r.out, "Exit status")) << r.out;
        // Both loops go over the same array by reference, so comparing addresses is enough to
        // leave out the command's own entry.
        for (const case_t &o : cases) {
            if (&o == &c)
                continue;
            EXPECT_FALSE(has(r.out, o.own)) << o.own << " is " << o.cmd << "'s";
        }
        // The three ways to ask for help must give the same bytes, not just similar text.
        EXPECT_EQ(run(d, {"help", c.cmd}).out, r.out);
        EXPECT_EQ(run(d, {c.cmd, "-h"}).out, r.out);
    }
    EXPECT_EQ(run(d, {"--version"}).status, 0);
}

TEST(Cli, HelpVersionAndExitStatusOfEveryCommand)
{
    fx::dir_t d;
    // Taken from the program itself, so the test needs no change when the version does. Only the
    // prefix is fixed; the "V" cases then compare with this whole line.
    const std::string version = run(d, {"--version"}).out;
    ASSERT_EQ(version.rfind("tarvik-data ", 0), 0u) << version;
    struct case_t {
        std::vector<std::string> args;
        int status;
        std::string out; // how standard output starts, or "V": the version line
    };
    std::vector<case_t> cases = {
        {{"-V"}, 0, "V"},
        {{"-h"}, 0, "Usage: tarvik-data COMMAND"},
        {{"--help"}, 0, "Usage: tarvik-data COMMAND"},
        {{"help"}, 0, "Usage: tarvik-data COMMAND"},
        {{"-x"}, 2, ""},
        {{}, 2, ""},
    };
    // Adds seven cases for each command. The last has no operands at all, which is a usage error
    // for all five.
    for (const std::string c : {"dump", "check", "mseed", "plot", "prune"}) {
        cases.push_back({{c, "-V"}, 0, "V"});
        cases.push_back({{c, "--version"}, 0, "V"});
        cases.push_back({{c, "-h"}, 0, "Usage: tarvik-data " + c});
        cases.push_back({{c, "--help"}, 0, "Usage: tarvik-data " + c});
        cases.push_back({{"help", c}, 0, "Usage: tarvik-data " + c});
        cases.push_back({{c, "--no-such-option"}, 2, ""});
        cases.push_back({{c}, 2, ""});
    }
    for (const case_t &c : cases) {
        std::string line;
        for (const std::string &a : c.args)
            line += a + " ";
        SCOPED_TRACE(line);
        const run_t r = run(d, c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        // For usage errors the out field of the case is not looked at: standard output must be
        // empty and the hint must be on standard error, so a pipe never receives an error text as
        // data.
        if (c.status == 2) {
            EXPECT_TRUE(has(r.err, "--help'.")) << r.err;
            EXPECT_TRUE(r.out.empty()) << r.out;
        } else if (c.out == "V") {
            EXPECT_EQ(r.out, version);
        } else {
            EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << r.out.substr(0, 80);
            EXPECT_TRUE(has(r.out, "-V")) << r.out;
        }
    }
}

// A path of the wrong kind exists, so this is a failure with status 1, not a usage error with
// status 2. In the mseed case the same file is both the input and the wrong --sds directory.
TEST(Cli, AFileWhereADirectoryIsExpectedIsNamedSo)
{
    fx::dir_t d;
    const std::string f = d.write(fx::high_name(T12), fx::high_run(T12, 2));
    const std::vector<std::vector<std::string>> cases = {
        {"prune", "--keep-days", "3", f},
        {"mseed", "--sds", f, f},
    };
    for (const auto &args : cases) {
        SCOPED_TRACE(args[0]);
        const run_t r = run(d, args);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(has(r.err, f + " is a file, not a directory")) << r.err;
    }
}

// Each case must end with status 2, its message and the hint for its own command on standard
// error, and nothing on standard output. args[0] has to be the command's name, since the hint is
// built from it.
TEST(Cli, UsageErrorsPointToTheCommandsHelp)
{
    fx::dir_t d;
    struct case_t {
        std::vector<std::string> args;
        const char *message;
    };
    const std::string f = d.write(fx::high_name(T12), fx::high_run(T12, 2));
    // Several cases sit just past a limit: day 367 of a year, 101%, or 400x300 below the smallest
    // size. In 2024, a leap year, day 122 is May 1st (31 + 29 + 31 + 30 = 121 days before it), so
    // "--to 2024-122" lies before "--from 2024-05-02". The messages are matched as parts of the
    // text, so wording around them may change.
    const case_t cases[] = {
        {{"check", "--bogus", f}, "tarvik-data check: unknown option '--bogus'"},
        {{"check", "-x", f}, "tarvik-data check: unknown option '-x'"},
        {{"check", "--all=yes", f}, "--all takes no value"},
        {{"check"}, "check: no files or directories given"},
        {{"dump"}, "dump: no files given"},
        {{"dump", "--type", "text", f}, "--type takes sec or high, not 'text'"},
        {{"dump", f, "--type"}, "--type needs a value"},
        {{"dump", "--long", f}, "--long is a shape of --csv"},
        {{"mseed", f}, "no output given (-o OUT or --sds DIR)"},
        {{"mseed", "-o"}, "-o needs a value"},
        {{"mseed", "-o", "x.mseed", "--sds", "dir", f}, "give either -o OUT or --sds DIR"},
        {{"mseed", "-o", "x.mseed", "--station", "TOOLONG", f}, "station code"},
        {{"mseed", "-o", "x.mseed", "--channels", "A,B", f}, "--channels takes six codes"},
        {{"mseed", "-o", "x.mseed", "--reclen", "4k", f}, "--reclen takes a number"},
        {{"mseed", "-o", "x.mseed", "--select", "BH-1", f}, "--select takes SEED stream patterns"},
        {{"mseed", "-o", "x.mseed", "--from", "2024-05-02", "--to", "2024-05-01T23", f},
         "--to must come after --from"},
        {{"mseed", "-o", "x.mseed", "--from", "2024-05-01T12:00:00+0100Z", f},
         "--from: '2024-05-01T12:00:00+0100Z': not a time"},
        {{"plot", "-o", "x.jpg", f}, "the output must be named .png or .svg"},
        {{"plot", "-o", "x.png", "--from", "yesterday", f},
         "--from: 'yesterday': not a time in any of the forms; a time is one of "
         "2024-05-01T12:00:00Z, 2024-05-01T12,"},
        {{"plot", "-o", "x.png", "--to", "2024,367", f},
         "--to: '2024,367': day of the year outside 1..366"},
        {{"plot", "-o", "x.png", "--from", "2024-05-02", "--to", "2024-122", f},
         "--to must come after --from"},
        {{"plot", "-o", "x.png", "--size", "big", f}, "--size takes WIDTHxHEIGHT"},
        {{"plot", "-o", "x.png", "--size", "400x300", f}, "between 640x480 and 10000x10000"},
        {{"plot", "-o", "x.png", "-", "-"}, "standard input (-) can be given once"},
        {{"prune", d.path()}, "give --min-free SIZE|PCT and/or --keep-days N"},
        {{"prune", "--min-free", "10"}, "no directory given"},
        {{"prune", "--min-free", "ten", d.path()}, "--min-free takes a size"},
        {{"prune", "--min-free", "101%", d.path()}, "--min-free takes a size"},
        {{"prune", "--keep-days", "-1", d.path()}, "--keep-days takes a number of days"},
        {{"prune", "--keep-days", "3", d.path(), d.path()}, "one directory only"},
        // A path that names nothing is a mistake in the command, not in the data.
        {{"check", "/no/such/path"}, "/no/such/path: no such file or directory"},
        {{"check", d.path(), d.at("2024/05/none.high")}, "none.high: no such file or directory"},
        {{"dump", f, d.at("nowhere/x.high")}, "x.high: no such file or directory"},
        {{"mseed", "-o", "x.mseed", d.at("*.high")}, "*.high: no such file or directory"},
        {{"plot", "-o", "x.png", f + "/x"}, "/x: no such file or directory"},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.message);
        const run_t r = run(d, c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(has(r.err, c.message)) << r.err;
        EXPECT_TRUE(has(r.err, "Try 'tarvik-data " + c.args[0] + " --help'.")) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
    // With no command, or one that does not exist, there is no command's help to point to, so the
    // hint names the general help.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{}, {"frobnicate"}, {"--frobnicate"}}) {
        const run_t r = run(d, args);
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(has(r.err, "Try 'tarvik-data --help'.")) << r.err;
    }
    // Options after the files, and "--" before a file named like an option.
    const std::string odd = d.write("-odd.high", fx::high_run(T12, 2));
    // The file comes before the option here; the parser must not stop looking for options at the
    // first operand.
    EXPECT_EQ(run(d, {"dump", f, "--csv"}).status, 0);
    const run_t after = run(d, {"dump", "--", "-odd.high"});
    EXPECT_EQ(after.status, 2) << "an operand (not there relative to the test), not an option";
    EXPECT_TRUE(has(after.err, "dump: -odd.high: no such file or directory")) << after.err;
}

// Two records at freq 1, samples chosen by hand, the second without a valid time.
std::vector<uint8_t> two_records()
{
    // One record at freq 1 takes 14 bytes of head and 18 of samples, so the result is 2 x 32 = 64
    // bytes. The exact dump test spells out the text for these bytes; change both together.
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
    return b;
}

// Compares whole outputs character by character, so any change of spacing, padding or column order
// in dump shows up here.
TEST(Cli, DumpTextAndCsvExactly)
{
    fx::dir_t d;
    const auto b = two_records();
    const std::string f = d.write("2024/05/2024050112.high", b);
    const run_t text = run(d, {"dump", f});
    EXPECT_EQ(text.status, 0) << text.err;
    // The text form shows flags with two digits and msec as stored, even 1234, which is no valid
    // part of a second. The CSV form below treats that value differently.
    EXPECT_EQ(text.out,
              "# " + f +
                  " (high file)\n"
                  "# date time msec flags freq | ch1 samples | ch2 | ch3 | ch4 | ch5 | ch6\n"
                  "2024/05/01 12:00:00   5 07 1 | -1 | 1193046 | -8388608 | 8388607 | 0 | 1\n"
                  "2024/05/01 12:00:01 1234 03 1 | 1 | 2 | 3 | 4 | 5 | -6\n");
    const run_t csv = run(d, {"dump", "--csv", f});
    EXPECT_EQ(csv.status, 0);
    // The CSV has 50 columns for each channel, whatever the freq. At freq 1 only the first is
    // filled, so 49 empty ones follow each value, and the comma before the next value starts the
    // next channel.
    const std::string commas(49, ',');
    const size_t eol = csv.out.find('\n');
    ASSERT_NE(eol, std::string::npos);
    // Only the two ends of the header are compared: its first 30 characters and its last two
    // names.
    EXPECT_EQ(csv.out.substr(0, 30), "time,msec,flags,freq,ch1_0,ch1");
    EXPECT_TRUE(csv.out.substr(0, eol).ends_with(",ch6_48,ch6_49")) << "300 sample columns";
    // ISO 8601 with milliseconds (an msec of 1000 or more is no time: .000),
    // flags in decimal.
    EXPECT_EQ(csv.out.substr(eol + 1), "2024-05-01T12:00:00.005Z,5,7,1,-1" + commas + ",1193046" +
                                           commas + ",-8388608" + commas + ",8388607" + commas +
                                           ",0" + commas + ",1" + commas +
                                           "\n"
                                           "2024-05-01T12:00:01.000Z,1234,3,1,1" +
                                           commas + ",2" + commas + ",3" + commas + ",4" + commas +
                                           ",5" + commas + ",-6" + commas + "\n");

    const std::string line =
        "2024/05/01 12:00:00,  5,07,    +12,   -345,     +0,+1234567,-8388608,+8388607\n";
    const std::string s = d.write("2024/05/20240501.sec", line);
    // Padding, plus signs and leading zeros of the text line are gone in the CSV: "+12" becomes
    // 12, "+0" becomes 0 and flags 07 become 7.
    const run_t sc = run(d, {"dump", "--csv", s});
    EXPECT_EQ(sc.out, "time,msec,flags,ch1,ch2,ch3,ch4,ch5,ch6\n"
                      "2024-05-01T12:00:00.005Z,5,7,12,-345,0,1234567,-8388608,8388607\n");
    // sec and high rows have different columns, so one CSV cannot hold both; the mix is refused as
    // a usage error.
    const run_t mixed = run(d, {"dump", "--csv", s, f});
    EXPECT_EQ(mixed.status, 2);
    EXPECT_TRUE(has(mixed.err, "--csv takes files of one kind")) << mixed.err;
    // Named otherwise: the kind is told from the content.
    const std::string anon = d.write("data.bin", b);
    const run_t sniffed = run(d, {"dump", anon});
    EXPECT_EQ(sniffed.status, 0) << sniffed.err;
    EXPECT_TRUE(has(sniffed.out, "(high file)"));
}

TEST(Cli, DumpLongRowsOneSampleEachAtItsTrueTime)
{
    fx::dir_t d;
    // freq 2: samples 500 ms apart; msec 750 carries the second sample into
    // the next second, and 23:59:59 into the next day.
    fx::rec_t r;
    r.t = fx::stamp_t{2024, 5, 31, 23, 59, 59};
    r.msec = 750;
    r.freq = 2;
    const std::string f = d.write(fx::high_name(r.t), fx::high_rec(r));
    const run_t l = run(d, {"dump", "--csv", "--long", f});
    EXPECT_EQ(l.status, 0) << l.err;
    std::string want = "time,channel,value\n";
    // Rows go channel by channel, not time by time: both samples of channel 1, then both of
    // channel 2, twelve rows in all. Channels count from 0 in the fixture and from 1 in the
    // output.
    for (unsigned c = 0; c < 6; ++c)
        for (unsigned j = 0; j < 2; ++j)
            want +=
                std::string(j == 0 ? "2024-05-31T23:59:59.750Z," : "2024-06-01T00:00:00.250Z,") +
                std::to_string(c + 1) + "," + std::to_string(fx::rec_sample(r, c, j)) + "\n";
    EXPECT_EQ(l.out, want);

    // freq 20 does not divide 50: 20 samples 40 ms apart, then a hole. Said
    // once per file on standard error, not an error.
    auto bytes = fx::high_run(T12, 3, 20, 0);
    const std::string u = d.write(fx::high_name(T12), bytes);
    const run_t ul = run(d, {"dump", "--csv", "--long", u});
    EXPECT_EQ(ul.status, 0) << ul.err;
    EXPECT_EQ(count(ul.err, "freq 20 does not divide 50"), 1u) << ul.err;
    EXPECT_TRUE(has(ul.out, "\n2024-05-01T12:00:00.760Z,1,")) << "sample 19 at 19 x 40 ms";
    // The next record starts again on its own second, 240 ms after sample 19 instead of 40.
    EXPECT_TRUE(has(ul.out, "\n2024-05-01T12:00:01.000Z,1,"));
    // 800 ms would be sample 20 (20 x 40 ms), but the record ends with sample 19.
    EXPECT_FALSE(has(ul.out, "T12:00:00.800Z")) << "the hole holds no sample";
    const run_t ut = run(d, {"dump", u});
    EXPECT_EQ(ut.status, 0);
    EXPECT_EQ(count(ut.out, "# note: freq 20 does not divide 50"), 1u) << ut.out;

    // sec files: six rows a second.
    const std::string s = d.write(fx::sec_name(T12), fx::sec_run(T12, 2));
    const run_t sl = run(d, {"dump", "--csv", "--long", s});
    // Two seconds of six channels give 12 rows, and the header makes 13 line ends.
    EXPECT_EQ(count(sl.out, "\n"), 13u);
    EXPECT_TRUE(has(sl.out, "2024-05-01T12:00:01.005Z,6," +
                                std::to_string(fx::sec_value(T12.plus(1), 5)) + "\n"));
}

TEST(Cli, StandardInputAndOutput)
{
    fx::dir_t d;
    const std::string f = d.write(fx::high_name(T12), fx::high_run(T12, 30));
    const std::string sec = d.write(fx::sec_name(T12), fx::sec_run(T12, 30));
    // A pipe's kind is told from its first bytes, as a file's is.
    for (const std::string &in : {f, sec}) {
        SCOPED_TRACE(in);
        // The run on the named file is the reference. Piped input must give the same bytes, so the
        // output may not depend on the input's name.
        const run_t named = run(d, {"dump", "--csv", in});
        const run_t piped = run_in(d, in, {"dump", "--csv", "-"});
        EXPECT_EQ(piped.status, 0) << piped.err;
        EXPECT_EQ(piped.out, named.out);
        const run_t chk = run_in(d, in, {"check", "-"});
        EXPECT_EQ(chk.status, 0) << chk.out;
        // A report on standard input uses "-" where a file's name would stand.
        EXPECT_TRUE(has(chk.out, "-: ")) << chk.out;
    }
    // Through a real pipe, which cannot be read twice.
    const run_t pipe =
        run_prog(d, "sh", {"-c", "cat \"$1\" | \"$2\" dump --csv -", "sh", f, TARVIK_DATA_BIN});
    EXPECT_EQ(pipe.status, 0) << pipe.err;
    EXPECT_EQ(pipe.out, run(d, {"dump", "--csv", f}).out);
    // mseed from standard input to standard output equals the file's.
    const run_t to_file = run(d, {"mseed", "-o", d.at("a.mseed"), f});
    ASSERT_EQ(to_file.status, 0) << to_file.err;
    const run_t piped = run_in(d, f, {"mseed", "-o", "-", "-"});
    EXPECT_EQ(piped.status, 0) << piped.err;
    // Comparing whole files also shows that no message slipped into the data on standard output;
    // the summary is looked for on standard error below.
    EXPECT_EQ(piped.out, fx::read_all(d.at("a.mseed")));
    EXPECT_TRUE(has(piped.err, "to standard output")) << piped.err;
}

// Status 0 with a tree in order, 1 as soon as one file has a problem, and 2 when the path itself
// names nothing.
TEST(Cli, CheckExitStatusFollowsTheData)
{
    fx::dir_t d;
    d.write(fx::high_name(T12), fx::high_run(T12, 3600));
    d.write(fx::sec_name(T12), fx::sec_run(T12, 3600));
    const run_t clean = run(d, {"check", d.path()});
    EXPECT_EQ(clean.status, 0) << clean.out;
    // One hour of each kind: 3600 + 3600 = 7200 records. The two capture files lie in the same
    // directory and are not among the 2 files.
    EXPECT_TRUE(has(clean.out, "checked 2 files, 7200 records: no problems")) << clean.out;

    auto broken = fx::high_run(T12.plus(3600), 20);
    // Cutting 7 bytes, less than one record, leaves 19 whole records and a piece of the twentieth.
    // The file starts right where the first hour ends, so no gap adds a second problem to the
    // count.
    broken.resize(broken.size() - 7);
    d.write(fx::high_name(T12.plus(3600)), broken);
    const run_t bad = run(d, {"check", "--quiet", d.path()});
    EXPECT_EQ(bad.status, 1);
    EXPECT_TRUE(has(bad.out, "2024050113.high: high file, 19 records")) << bad.out;
    EXPECT_FALSE(has(bad.out, "2024050112.high:")) << "--quiet hides clean files";
    EXPECT_TRUE(has(bad.out, "1 problem in 1 file\n")) << bad.out;
    EXPECT_TRUE(bad.err.empty()) << "no progress bar without a terminal: " << bad.err;
    EXPECT_EQ(run(d, {"check", d.at("nothing-here")}).status, 2) << "a path of nothing: usage";
}

TEST(Cli, CheckFindsTheGapAtAMonthChange)
{
    fx::dir_t d;
    // The last hour of May, then June from 01:40:00: 6000 s lost in between.
    const fx::stamp_t may{2024, 5, 31, 23, 0, 0}, june{2024, 6, 1, 1, 40, 0};
    d.write(fx::high_name(may), fx::high_run(may, 3600));
    d.write(fx::high_name(june), fx::high_run(june, 1200));
    d.write(fx::sec_name(may), fx::sec_run(may, 3600));
    d.write(fx::sec_name(june), fx::sec_run(june, 1200));
    const run_t r = run(d, {"check", d.path()});
    // A gap between files alone is enough for status 1, though every single file is in order.
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(has(r.out, "high: gap of 6000 s after 2024/05/31 23:59:59 (" +
                               d.at(fx::high_name(may)) + ") before 2024/06/01 01:40:00 (" +
                               d.at(fx::high_name(june)) + ")"))
        << r.out;
    EXPECT_TRUE(has(r.out, "sec: gap of 6000 s after 2024/05/31 23:59:59")) << r.out;
    // 3600 + 1200 = 4800 s are covered for each kind. The last record of the June run is 1199 s
    // after 01:40:00, at 01:59:59.
    EXPECT_TRUE(has(r.out, "high files: 2, 4800 records, 2024/05/31 23:00:00 to 2024/06/01 "
                           "01:59:59: 4800 s covered, 6000 s missing"))
        << r.out;
    // The loss is reported once for high and once for sec, hence 2 problems, and 2 x 4800 = 9600
    // records.
    EXPECT_TRUE(has(r.out, "checked 4 files, 9600 records: 2 problems between files")) << r.out;
}

// Runs 8 inputs under 3 names through 7 commands. What counts is that the program ends by itself,
// reports failure and says why; the wording is left open.
TEST(Cli, AnyBytesGiveAMessageAndAnErrorNeverACrash)
{
    fx::dir_t d;
    // With a fixed seed the generator yields the same numbers each time, so an input that fails
    // can be made again.
    std::mt19937 rng(12345);
    std::vector<std::vector<uint8_t>> inputs;
    inputs.emplace_back();                            // empty
    inputs.emplace_back(std::vector<uint8_t>(10, 0)); // shorter than a head
    inputs.emplace_back(std::vector<uint8_t>(100000, 0xFF));
    for (int i = 0; i < 4; ++i) {
        // The 1 + keeps the length above zero; the empty input is a case of its own with other
        // expectations.
        std::vector<uint8_t> v(1 + rng() % 20000);
        for (auto &x : v)
            x = static_cast<uint8_t>(rng());
        inputs.push_back(v);
    }
    auto frankenstein = fx::high_run(T12, 3);
    // Puts the first random block into the middle of good data. At freq 50 a record is 14 + 50 x
    // 18 = 914 bytes, so offset 900 lies inside the first record, and the good records after it
    // are shifted.
    frankenstein.insert(frankenstein.begin() + 900, inputs[3].begin(), inputs[3].end());
    inputs.push_back(frankenstein);
    const std::string dir_arg = d.at("adir");
    std::filesystem::create_directories(dir_arg);
    int n = 0;
    for (const auto &in : inputs) {
        // The first two names claim a kind that the content does not keep to; the third claims
        // none, so the kind has to be told from the bytes.
        for (const char *name : {"x.high", "x.sec", "x.dat"}) {
            const std::string f = d.write(std::to_string(n++) + name, in);
            SCOPED_TRACE(f);
            for (const std::vector<std::string> &args : {std::vector<std::string>{"dump", f},
                                                         {"dump", "--csv", f},
                                                         {"dump", "--csv", "--long", f},
                                                         {"check", f},
                                                         {"mseed", "-o", d.at("o.mseed"), f},
                                                         {"mseed", "--sds", d.at("sds"), f},
                                                         {"plot", "-o", d.at("o.png"), f}}) {
                const run_t r = run(d, args);
                EXPECT_LT(r.status, 128) << args[0] << " crashed";
                // With a .high or .sec name an empty file is simply a file without records. An
                // empty .dat is not exempt: it has no bytes to tell a kind from, so dump must fail
                // on it.
                if (in.empty() && args[0] == "dump" && std::string(name) != "x.dat") {
                    EXPECT_EQ(r.status, 0)
                        << "an empty data file has nothing to dump, and nothing wrong";
                    continue;
                }
                EXPECT_NE(r.status, 0) << args[0] << " accepted garbage";
                // check writes its findings to standard output, so for it an empty standard error
                // is accepted.
                EXPECT_TRUE(args[0] == "check" || !r.err.empty()) << args[0] << " said nothing";
            }
        }
    }
    // A directory is walked; one without data files says so.
    const run_t r = run(d, {"dump", dir_arg});
    // The directory exists but is empty, so this is status 1, not the status 2 of a path that
    // names nothing.
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "no data files found")) << r.err;
}

// A PNG of 8-bit RGB or RGBA, non-interlaced, as pngcairo writes it, read
// into RGB pixels; empty when it is not one.
struct image_t {
    // Both stay 0 when png_read() could not read the picture, so check the size before using at().
    uint32_t w = 0, h = 0;
    std::vector<uint8_t> rgb;
    // Does not check its range: x must be below w and y below h.
    std::array<uint8_t, 3> at(uint32_t x, uint32_t y) const
    {
        // The product is formed in size_t, so a large picture cannot overflow 32 bits.
        const size_t i = (size_t{y} * w + x) * 3;
        return {rgb[i], rgb[i + 1], rgb[i + 2]};
    }
};

// Walks the chunks for the size and the compressed data, inflates that as a whole, then undoes the
// row filters from top to bottom. Checksums of the chunks are not compared.
image_t png_read(const std::string &png)
{
    image_t img;
    // PNG numbers have their most significant byte first. The casts to uint8_t are needed because
    // char may be signed, and bytes of 0x80 and up would otherwise turn negative.
    auto be32 = [&](size_t i) {
        return uint32_t{static_cast<uint8_t>(png[i])} << 24 |
               uint32_t{static_cast<uint8_t>(png[i + 1])} << 16 |
               uint32_t{static_cast<uint8_t>(png[i + 2])} << 8 | static_cast<uint8_t>(png[i + 3]);
    };
    std::string z;
    unsigned channels = 0;
    // Starts after the 8-byte signature. A chunk is a 4-byte length, a 4-byte type, the data and a
    // 4-byte checksum, so the next one is 12 + len bytes further on.
    for (size_t i = 8; i + 12 <= png.size();) {
        const uint32_t len = be32(i);
        const std::string type = png.substr(i + 4, 4);
        if (type == "IHDR") {
            img.w = be32(i + 8);
            img.h = be32(i + 12);
            // These offsets count from the start of the chunk; its data begins at 8 with width and
            // height, then come depth at 16, colour type at 17 and interlace method at 20.
            const int depth = png[i + 16], colour = png[i + 17], interlace = png[i + 20];
            if (depth != 8 || (colour != 2 && colour != 6) || interlace != 0)
                return image_t{};
            // Colour type 2 is RGB, 6 is RGB with alpha. The value also serves as a mark that a
            // header was seen, as it stays 0 without one.
            channels = colour == 2 ? 3 : 4;
        } else if (type == "IDAT") {
            // An encoder may split its one zlib stream over several IDAT chunks at any byte, so
            // the parts are joined before anything is inflated.
            z += png.substr(i + 8, len);
        }
        i += 12 + size_t{len};
    }
    const size_t stride = size_t{img.w} * channels;
    // Each row has one byte for its filter type in front of its pixels. For 1400 x 1000 in RGB
    // that is 1000 x (4200 + 1) = 4201000 bytes.
    std::vector<uint8_t> raw(size_t{img.h} * (stride + 1));
    uLongf n = raw.size();
    // The inflated size must match exactly; a shorter result would leave rows of zeros that look
    // like black pixels.
    if (channels == 0 ||
        uncompress(raw.data(), &n, reinterpret_cast<const Bytef *>(z.data()), z.size()) != Z_OK ||
        n != raw.size())
        return image_t{};
    // The filters take the row above the first one as all zeros, and so does this buffer.
    std::vector<uint8_t> prev(stride, 0), cur(stride);
    img.rgb.resize(size_t{img.w} * img.h * 3);
    for (uint32_t y = 0; y < img.h; ++y) {
        const uint8_t *line = raw.data() + size_t{y} * (stride + 1);
        for (size_t x = 0; x < stride; ++x) {
            // Neighbours of the same colour channel: a to the left, b above, c above and to the
            // left. Left of the first pixel they count as 0.
            const int a = x >= channels ? cur[x - channels] : 0, b = prev[x],
                      c = x >= channels ? prev[x - channels] : 0;
            int pred = 0;
            // The filter type can differ from row to row. Type 0, no filter, falls to the default
            // and keeps pred at 0.
            switch (line[0]) {
            case 1:
                pred = a;
                break;
            case 2:
                pred = b;
                break;
            case 3:
                pred = (a + b) / 2;
                break;
            case 4: {
                const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b),
                          pc = std::abs(p - c);
                // Takes the neighbour nearest to a + b - c, with ties going to a, then b; the
                // order of the tests is part of the format. For a = 10, b = 20, c = 15 the
                // estimate is 15, the distances are 5, 5 and 0, and c is taken.
                pred = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
                break;
            }
            default:
                break;
            }
            // The sum is taken modulo 256 as the format asks: 250 + 10 gives 4.
            cur[x] = static_cast<uint8_t>(line[1 + x] + pred);
        }
        // Copies the three colours and drops the alpha byte, if there is one.
        for (uint32_t x = 0; x < img.w; ++x)
            for (unsigned k = 0; k < 3; ++k)
                img.rgb[(size_t{y} * img.w + x) * 3 + k] = cur[size_t{x} * channels + k];
        // The next row is predicted from the decoded bytes, not the filtered ones. The old
        // contents of cur do not matter, as the whole row is written again.
        std::swap(prev, cur);
    }
    return img;
}

// Pixels of the tint behind records without a valid board time (#fbe3e0)
// in columns [x0, x1), rows [y0, y1).
size_t tint_count(const image_t &img, uint32_t x0, uint32_t x1, uint32_t y0, uint32_t y1)
{
    // Only the exact colour counts, so pixels under a trace or blended at an edge are left out.
    // The range must lie inside the picture.
    size_t n = 0;
    for (uint32_t y = y0; y < y1; ++y)
        for (uint32_t x = x0; x < x1; ++x)
            n += img.at(x, y) == std::array<uint8_t, 3>{0xfb, 0xe3, 0xe0} ? 1 : 0;
    return n;
}

TEST(Cli, PlotTintsRecordsWithoutAValidBoardTime)
{
    if (!gnuplot_present())
        GTEST_SKIP() << "gnuplot is not installed";
    // Two minutes at freq 10; the second 40 to 79 without a valid board time.
    fx::dir_t d;
    std::vector<uint8_t> mixed, valid;
    for (int i = 0; i < 120; ++i) {
        fx::rec_t r;
        r.t = T12.plus(i);
        r.freq = 10;
        // Encoded before the flags change, so both files hold the same times and samples and
        // differ only in the flags of 40 records.
        const auto good = fx::high_rec(r);
        r.flags = i >= 40 && i < 80 ? 0x00 : 0x07;
        const auto rec = fx::high_rec(r);
        valid.insert(valid.end(), good.begin(), good.end());
        mixed.insert(mixed.end(), rec.begin(), rec.end());
    }
    // Both files need the same name, which carries their hour, so they go to separate directories.
    const std::string fm = d.write("mixed/" + fx::high_name(T12), mixed);
    const std::string fv = d.write("valid/" + fx::high_name(T12), valid);
    // 1400 px wide: the time axis runs from x 110 to 1370 over 120 s, so
    // the band lies from about x 530 to 950; the panels from y 25 to 940.
    const run_t pm = run(d, {"plot", "-o", d.at("m.png"), fm});
    ASSERT_EQ(pm.status, 0) << pm.err;
    const run_t pv = run(d, {"plot", "-o", d.at("v.png"), fv});
    ASSERT_EQ(pv.status, 0) << pv.err;
    const image_t m = png_read(fx::read_all(d.at("m.png")));
    const image_t v = png_read(fx::read_all(d.at("v.png")));
    // ASSERT rather than EXPECT: after a failed read the picture has no pixels, and the counts
    // below would read outside it.
    ASSERT_EQ(m.w, 1400u);
    ASSERT_EQ(m.h, 1000u);
    ASSERT_EQ(v.w, 1400u);
    // Inside the band, in every panel: mostly tint, the traces drawn over it.
    EXPECT_GT(tint_count(m, 560, 920, 30, 940), size_t{360 * 910 / 2});
    // Outside it, and on the plot whose times are all valid: none.
    EXPECT_EQ(tint_count(m, 120, 500, 30, 1000), 0u);
    EXPECT_EQ(tint_count(m, 980, 1360, 30, 1000), 0u);
    EXPECT_EQ(tint_count(v, 0, 1400, 0, 1000), 0u);
    // The legend's swatch at the bottom left, on the tinted plot only.
    EXPECT_GT(tint_count(m, 0, 100, 975, 1000), 20u);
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

    if (!gnuplot_present())
        GTEST_SKIP() << "gnuplot is not installed";
    // A name that would break a shell command or a gnuplot string.
    const std::string png = d.at("it's a \"plot\"; $(true).png");
    // Mixes two forms of time: day 122 of 2024 is May 1st, so the window is 12:00:30 to 12:01:00,
    // inside the 120 s of data. The title holds characters that have a meaning in gnuplot strings.
    const run_t p = run(d, {"plot", "--from", "2024-05-01T12:00:30Z", "--to", "2024-122T12:01",
                            "--title", "quote ' and \\ and \n newline", "-o", png, f});
    ASSERT_EQ(p.status, 0) << p.err;
    const std::string img = fx::read_all(png);
    ASSERT_GT(img.size(), 1000u);
    // The 8-byte PNG signature; the length is given so that the string does not depend on where a
    // zero byte might be.
    EXPECT_EQ(img.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    const run_t to_out = run(d, {"plot", "-o", "-", f});
    EXPECT_EQ(to_out.status, 0) << to_out.err;
    EXPECT_EQ(to_out.out.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    // The window starts after the last record. Either of two messages is accepted, but the status
    // must be 1.
    const run_t empty = run(d, {"plot", "--from", "2024-05-02", "-o", d.at("c.png"), f});
    EXPECT_EQ(empty.status, 1);
    EXPECT_TRUE(has(empty.err, "time range is empty") || has(empty.err, "no records between"))
        << empty.err;
}

TEST(Cli, PlotLabelsCodesCountsAndDatesAcrossDays)
{
    if (!gnuplot_present())
        GTEST_SKIP() << "gnuplot is not installed";
    fx::dir_t d;
    const fx::stamp_t late{2024, 5, 31, 23, 50, 0};
    const std::string a = d.write(fx::high_name(late), fx::high_run(late, 600, 50));
    const fx::stamp_t early{2024, 6, 1, 0, 0, 0};
    const std::string b = d.write(fx::high_name(early), fx::high_run(early, 600, 50));
    const std::string svg = d.at("days.svg");
    // Ten minutes on each side of midnight, in two files, so the time axis crosses a date. SVG
    // keeps labels as text, which makes them searchable here.
    const run_t r = run(d, {"plot", "-o", svg, a, b});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string text = fx::read_all(svg);
    for (const char *s : {"BH1", "BH2", "BH3", "BHU", "BHV", "BHW", "(counts)", "2024-05-31",
                          "2024-06-01", "time (UTC)"})
        EXPECT_TRUE(has(text, s)) << s;
    EXPECT_FALSE(has(text, ">ch1<"));
    // Within one day the date goes to the axis' label, the ticks show the time.
    const std::string one = d.at("one.svg");
    // Only the first file, so the axis stays within May 31st. The six codes given replace the
    // default ones in the labels, which is why BH1 must be gone.
    ASSERT_EQ(run(d, {"plot", "-o", one, "--channels", "HHZ,HHN,HHE,X1,X2,X3", a}).status, 0);
    const std::string t1 = fx::read_all(one);
    EXPECT_TRUE(has(t1, "time (UTC), 2024-05-31")) << "the date in the axis label";
    EXPECT_TRUE(has(t1, "HHZ"));
    EXPECT_FALSE(has(t1, "BH1"));
}

TEST(Cli, UnevenFreqIsRefusedUnlessAsked)
{
    fx::dir_t d;
    const std::string f = d.write(fx::high_name(T12), fx::high_run(T12, 60, 20));
    // The same property of the data is a note to check, an error to mseed and plot, and accepted
    // by both with --uneven.
    const run_t chk = run(d, {"check", f});
    EXPECT_EQ(chk.status, 0) << "a note, not a problem: " << chk.out;
    EXPECT_EQ(count(chk.out, "freq 20 does not divide 50"), 1u) << chk.out;
    const run_t m = run(d, {"mseed", "-o", d.at("u.mseed"), f});
    EXPECT_EQ(m.status, 1);
    EXPECT_EQ(count(m.err, "freq 20 does not divide 50"), 1u) << m.err;
    EXPECT_TRUE(has(m.err, "--uneven")) << m.err;
    EXPECT_FALSE(std::filesystem::exists(d.at("u.mseed"))) << "nothing else to convert";
    const run_t mu = run(d, {"mseed", "--uneven", "-o", d.at("u.mseed"), f});
    EXPECT_EQ(mu.status, 0) << mu.err;
    // 20 samples 40 ms apart fill 800 ms of each second. The hole after them ends the segment, so
    // each of the 60 records gives one for each of 6 channels: 360.
    EXPECT_TRUE(has(mu.err, "60 high records, 360 trace segments")) << mu.err;
    if (!gnuplot_present())
        GTEST_SKIP() << "gnuplot is not installed";
    const run_t p = run(d, {"plot", "-o", d.at("u.png"), f});
    EXPECT_EQ(p.status, 1);
    EXPECT_TRUE(has(p.err, "freq 20 does not divide 50")) << p.err;
    EXPECT_EQ(run(d, {"plot", "--uneven", "-o", d.at("u.png"), f}).status, 0);
}

TEST(Cli, MseedOfADayRunsOnAcrossTheHours)
{
    fx::dir_t d;
    // The command goes through a shell without quotes, so the path of the test directory must not
    // contain spaces or other special characters.
    ASSERT_EQ(
        system((std::string(TARVIK_FIXTURE_GEN) + " " + d.path() + " 2024 05 01 10 3").c_str()), 0);
    const run_t r = run(d, {"mseed", "-o", d.at("day.mseed"), d.at("2024/05/2024050100.high"),
                            d.at("2024/05/2024050101.high"), d.at("2024/05/2024050102.high")});
    EXPECT_EQ(r.status, 0) << r.err;
    // Three hours of 3600 records make 10800. There is one segment for each of the six channels,
    // so the change from one hour file to the next does not break a trace.
    EXPECT_TRUE(has(r.err, "10800 high records, 6 trace segments")) << r.err;
}

// A day of files at freq 1, hour by hour, for the prune of a real file system.
void day_write(const std::string &root, const fx::stamp_t &day, int hours)
{
    fx::dir_t tmp;
    for (int h = 0; h < hours; ++h) {
        const fx::stamp_t t = day.plus(h * 3600);
        const auto b = fx::high_run(t, 3600, 1);
        const std::string p = root + "/" + fx::high_name(t);
        // An ofstream creates the file but not the directories above it.
        std::filesystem::create_directories(std::filesystem::path(p).parent_path());
        // The stream is a temporary and is closed at the end of this statement. That must happen
        // before the times are set below, since a late write would make the file look new again.
        std::ofstream(p, std::ios::binary)
            .write(reinterpret_cast<const char *>(b.data()),
                   static_cast<std::streamsize>(b.size()));
        // Last written at the end of its hour, long ago: no file in use.
        const fx::stamp_t e = t.plus(3599);
        std::tm tm{};
        // A tm counts years from 1900 and months from 0.
        tm.tm_year = e.year - 1900;
        tm.tm_mon = e.month - 1;
        tm.tm_mday = e.day;
        tm.tm_hour = e.hour;
        tm.tm_min = e.minute;
        tm.tm_sec = e.second;
        // timegm reads the fields as UTC, so the result does not depend on the time zone of the
        // machine; mktime would use local time.
        const time_t end = ::timegm(&tm);
        const timespec ts[2] = {{end, 0}, {end, 0}};
        ::utimensat(AT_FDCWD, p.c_str(), ts, 0);
    }
}

TEST(Cli, PruneOfATreeByAge)
{
    fx::dir_t d;
    const std::string root = d.at("data");
    // Writes December 30th and 31st, January 1st and 2nd, two hour files each: 8 files, of which
    // the 6 from the first three days may go.
    for (int i = 0; i < 4; ++i)
        day_write(root, fx::stamp_t{2020, 12, 30, 0, 0, 0}.plus(i * 86400), 2);
    d.write("data/2021/01/notes.txt", std::string("mine"));
    // The three days before the newest (2021-01-02) are older than a day.
    const run_t dry = run(d, {"prune", "--keep-days", "1", "--dry-run", root});
    EXPECT_EQ(dry.status, 0) << dry.err;
    // Lines for directories read "would remove directory", so this text matches those for files
    // only.
    EXPECT_EQ(count(dry.out, "would remove " + root), 6u) << dry.out;
    EXPECT_TRUE(has(dry.out, "would remove directory " + root + "/2020/12\n")) << dry.out;
    EXPECT_TRUE(has(dry.out, "would remove directory " + root + "/2020\n")) << dry.out;
    // A dry run reports the same removals but must leave the tree as it was, or the real run below
    // would find nothing to do.
    EXPECT_TRUE(std::filesystem::exists(root + "/2020/12/2020123000.high"));
    const run_t real = run(d, {"prune", "--keep-days", "1", root});
    EXPECT_EQ(real.status, 0) << real.err;
    EXPECT_EQ(count(real.out, "removed " + root), 6u) << real.out;
    // 2020/12 and then 2020 become empty and go. 2021/01 still holds the newest day and a file
    // that is no data file, and stays.
    EXPECT_EQ(count(real.out, "removed directory " + root), 2u) << real.out;
    EXPECT_TRUE(has(real.out, "removed " + root + "/2020/12/2020123000.high (")) << real.out;
    EXPECT_FALSE(std::filesystem::exists(root + "/2020"));
    EXPECT_TRUE(std::filesystem::exists(root + "/2021/01/2021010201.high"));
    EXPECT_TRUE(std::filesystem::exists(root + "/2021/01/notes.txt"));
    // Nothing left that may go, and far too little free: the goal cannot be met.
    const run_t full = run(d, {"prune", "--min-free", "100%", root});
    EXPECT_EQ(full.status, 1);
    EXPECT_TRUE(has(full.err, "cannot be met")) << full.err;
    // Even with a goal out of reach, the newest day is not given up.
    EXPECT_TRUE(std::filesystem::exists(root + "/2021/01/2021010201.high"));
    const run_t none = run(d, {"prune", "--min-free", "0", d.at("missing")});
    // A missing directory is found only when prune opens it, so this is status 1, unlike the
    // missing input files of the other commands.
    EXPECT_EQ(none.status, 1);
    EXPECT_TRUE(has(none.err, "cannot open")) << none.err;
}

// As root, in a mount namespace of its own: a small tmpfs filled to the
// last byte with days of data, then pruned to 50% free.
TEST(Cli, PruneMakesAFullFileSystemFree)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a tmpfs needs root";
    // Root alone is not enough: a container may forbid new namespaces, so this is tried with a
    // command that does nothing.
    if (system("unshare --mount true 2>/dev/null") != 0)
        GTEST_SKIP() << "no mount namespace here (unshare --mount failed)";
    fx::dir_t d;
    const std::string root = d.at("card");
    std::filesystem::create_directories(root);
    // Inside the namespace: mount, fill until a write fails, prune, report.
    const std::string script =
        "set -u; mount -t tmpfs -o size=2m tmpfs \"$1\" || exit 90; i=0; "
        "while \"$2\" \"$1\" 2024 01 $(printf %02d $((i + 1))) 1 1 2>/dev/null; do i=$((i + 1)); "
        "done; [ $i -ge 3 ] || exit 91; find \"$1\" -type f -exec touch -m -d @1000000000 {} +; "
        "df -P \"$1\" | awk 'NR==2 {print \"before\", $4}'; "
        "\"$3\" prune --min-free 50% \"$1\"; echo \"status $?\"; "
        "df -P \"$1\" | awk 'NR==2 {print \"after\", $4, $2}'; "
        "printf 'newest %02d\\n' $((i + 1)); ls -R \"$1\"";
    // The script gets the directory as $1, the generator as $2 and tarvik-data as $3. It writes
    // day after day until the generator fails, requires at least 3 full days (else exit 91), and
    // sets old write times so that no file seems in use. Private propagation keeps the mount
    // invisible outside, and it vanishes with the last process of the namespace.
    const run_t r = run_prog(d, "unshare",
                             {"--mount", "--propagation", "private", "sh", "-c", script, "sh", root,
                              TARVIK_FIXTURE_GEN, TARVIK_DATA_BIN});
    // This is the status of the script, whose last command is ls. That of prune is printed by the
    // script and looked for below as "status 0".
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    unsigned long before_kb = 0;
    const size_t b = r.out.find("before ");
    ASSERT_NE(b, std::string::npos) << r.out;
    ASSERT_EQ(std::sscanf(r.out.c_str() + b, "before %lu", &before_kb), 1);
    EXPECT_LT(before_kb, 16u) << "the card was full: " << r.out;
    EXPECT_TRUE(has(r.out, "status 0\n")) << r.out << r.err;
    unsigned long free_kb = 0, size_kb = 0;
    const size_t at = r.out.find("after ");
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(std::sscanf(r.out.c_str() + at, "after %lu %lu", &free_kb, &size_kb), 2);
    // At least half is free, written without a division: free x 2 >= size.
    EXPECT_GE(free_kb * 2, size_kb) << r.out;
    // The oldest day has to be among those removed.
    EXPECT_TRUE(has(r.out, "removed " + root + "/2024/01/20240101.sec")) << r.out;
    // The newest day (written in part when the card filled) stays.
    const size_t nw = r.out.find("newest ");
    ASSERT_NE(nw, std::string::npos);
    // The two digits after "newest " are the day on which filling stopped. The disk may have
    // filled in either kind of file, so one of them being listed is enough.
    EXPECT_TRUE(has(r.out, "202401" + r.out.substr(nw + 7, 2) + "00.high") ||
                has(r.out, "202401" + r.out.substr(nw + 7, 2) + ".sec"))
        << r.out;
}

// The values of channel 1 in a long CSV (time,channel,value), in order.
std::vector<int32_t> long_channel1(const std::string &csv)
{
    std::vector<int32_t> v;
    size_t at = csv.find('\n'); // after the header
    // at is always on a line end; when that is the last character, no row follows and the loop
    // stops.
    while (at != std::string::npos && at + 1 < csv.size()) {
        const size_t end = csv.find('\n', at + 1);
        const std::string row = csv.substr(at + 1, end - at - 1);
        const size_t c1 = row.find(',');
        // Matching both commas keeps a channel such as 10 or a value of 1 from being taken for
        // channel 1. Each row must have a comma, since compare throws for a position past the end.
        if (row.compare(c1, 3, ",1,") == 0)
            v.push_back(std::stoi(row.substr(c1 + 3)));
        at = end;
    }
    return v;
}

// The samples of the one trace of a miniSEED file, as libmseed reads them.
std::vector<int32_t> mseed_samples(const std::string &path)
{
    MSTraceGroup *g = nullptr;
    std::vector<int32_t> v;
    // Record length 0 lets the library detect it, and the negative tolerances select its defaults.
    // A read error or any number of traces other than one gives an empty result, which then
    // differs from the samples expected.
    if (ms_readtraces(&g, const_cast<char *>(path.c_str()), 0, -1.0, -1.0, 0, 1, 1, 0) ==
            MS_NOERROR &&
        g->numtraces == 1) {
        const auto *s = static_cast<const int32_t *>(g->traces->datasamples);
        // Copied out, because freeing the group below also frees the samples.
        v.assign(s, s + g->traces->numsamples);
    }
    mst_freegroup(&g);
    return v;
}

TEST(Cli, WindowsOfATreeAcrossHourDayAndMonthFiles)
{
    // 23:59 of the last of May to 01:00:30 of June 1st: three hour files,
    // two day files, two month directories.
    fx::dir_t d;
    const fx::stamp_t may{2024, 5, 31, 23, 59, 0}, june{2024, 6, 1, 0, 0, 0},
        one{2024, 6, 1, 1, 0, 0};
    // The runs join without a gap: 60 s, 3600 s and 30 s, which makes 3690 s. The sec files hold
    // the same time in two files, 60 and 3630 rows.
    d.write(fx::high_name(may), fx::high_run(may, 60));
    d.write(fx::high_name(june), fx::high_run(june, 3600));
    d.write(fx::high_name(one), fx::high_run(one, 30));
    d.write(fx::sec_name(may), fx::sec_run(may, 60));
    d.write(fx::sec_name(june), fx::sec_run(june, 3630));
    struct case_t {
        const char *from, *to;
        size_t samples; // of channel 1, high files at freq 50 (.005 + 20 ms x j)
        size_t sec_rows;
        const char *checked; // the files check reads, by their names
    };
    // The second case cuts inside seconds. From 30.5 s, samples 25 to 49 (.505 to .985) remain:
    // 25, then 29 full seconds, then samples 0 to 24 before 00.5: 25 again, so 1500. Of the sec
    // rows, at .005 of each second, those from 31 to 59 and the one at 00 are inside: 30.
    const case_t cases[] = {
        {"2024-05-31T23:59:59", "2024-06-01T00:00:01", 100, 2, "checked 4 files"}, // day and month
        {"2024,152,23,59,30.5", "2024,06,01,00,00,00.5", 25 + 29 * 50 + 25, 30,
         "checked 4 files"},                                                          // in seconds
        {"2024-06-01T00:59:50Z", "20240601T010010Z", 20 * 50, 20, "checked 3 files"}, // hour files
        {"@1717199940", "2024-06-01T02", 60 * 50 + 3630 * 50, 60 + 3630, "checked 5 files"}, // all
        {"2024-06-01T01:00:30", "2024-06-01T02", 0, 0, "checked 2 files"}, // after the end
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.from);
        const run_t dh = run(d, {"dump", "--csv", "--long", "--type", "high", "--from", c.from,
                                 "--to", c.to, d.path()});
        EXPECT_EQ(dh.status, 0) << dh.err;
        const std::vector<int32_t> want = long_channel1(dh.out);
        EXPECT_EQ(want.size(), c.samples);
        // One header line, then one row for each sample of six channels.
        EXPECT_EQ(count(dh.out, "\n"), 1 + 6 * c.samples);
        const run_t ds =
            run(d, {"dump", "--csv", "--type", "sec", "--from", c.from, "--to", c.to, d.path()});
        EXPECT_EQ(ds.status, 0) << ds.err;
        EXPECT_EQ(count(ds.out, "\n"), 1 + c.sec_rows) << ds.out.substr(0, 300);
        const run_t ck = run(d, {"check", "--from", c.from, "--to", c.to, d.path()});
        EXPECT_TRUE(has(ck.out, c.checked)) << ck.out;
        // The same window as miniSEED holds the same samples.
        const std::string out = d.at("ev.mseed");
        // Choosing one channel is what leaves a single trace in the file, as mseed_samples()
        // requires.
        const run_t m = run(
            d, {"mseed", "--from", c.from, "--to", c.to, "--select", "BH1", "-o", out, d.path()});
        // For an empty window dump succeeds with a bare header, but mseed fails. The loop goes on
        // here because the output path may still hold the file of an earlier case.
        if (c.samples == 0) {
            EXPECT_EQ(m.status, 1);
            EXPECT_TRUE(has(m.err, "no records to convert")) << m.err;
            continue;
        }
        EXPECT_EQ(m.status, 0) << m.err;
        // Two separate ways out of the program, CSV and miniSEED, must agree on the number, order
        // and value of the samples.
        EXPECT_EQ(mseed_samples(out), want);
    }
}

} // namespace
