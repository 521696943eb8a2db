// tarvik-data conf: the daemon's own reading of a configuration file, shown
// as the settings it would take, the messages it would log and the lines it
// skips, with exit status 1 when a line would be refused.

#include "data_conf.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

namespace
{

// A scratch folder for the files of one test.
struct scratch_t {
    std::string dir;
    scratch_t()
    {
        // mkdtemp writes the name it chose over the X's, so it needs an array it can change and
        // not a string literal.
        char tmpl[] = "/tmp/tarvik-conf-test.XXXXXX";
        dir = mkdtemp(tmpl);
    }
    ~scratch_t()
    {
        std::system(("rm -rf '" + dir + "'").c_str());
    }
    std::string write(const std::string &name, const std::string &text) const
    {
        const std::string p = dir + "/" + name;
        // The unnamed stream is closed at the end of the statement, so the text is on file before
        // the path is handed back. Binary mode leaves the carriage return of one of the cases as
        // it is.
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
};

using notes_t = std::vector<std::pair<int, std::string>>;
// Marks a skipped line in the list of notes. The syslog levels are 0 and up, so -1 cannot be
// mistaken for one of them.
constexpr int SKIP = -1;

TEST(data_conf, settings_and_messages_of_the_daemons_reading)
{
    struct case_t {
        const char *what;
        const char *text;
        int freq, gain, lts;
        int refused;
        notes_t notes; // after "conf_read():"
    };
    // The refused freq = 0 leaves the 5 of the line before it, not the default 50. Blanks before a
    // name are taken but a tab is not, and the case of letters counts. Lines that set nothing are
    // noted without adding to refused. The gain 010 is read as ten; taken as octal it would be 8.
    const case_t cases[] = {
        {"empty file: the defaults", "", 50, 1, 1, 0, {}},
        {"the three settings",
         "freq = 10\ngain=3\r\n  linux_time_set  =  0  \n",
         10,
         3,
         0,
         0,
         {{LOG_INFO, "freq=10"}, {LOG_INFO, "gain=3"}, {LOG_INFO, "linux_time_set=0"}}},
        {"a freq out of range is refused",
         "freq = 5\nfreq = 0\n",
         5,
         1,
         1,
         1,
         {{LOG_INFO, "freq=5"},
          {LOG_ERR, "conf_read(): freq=0 out of range 1..50, keeping freq=5"}}},
        {"lines that set nothing, comments aside",
         "# a comment\n\nfrq = 3\n\tfreq = 7\nFreq = 2\n",
         50,
         1,
         1,
         0,
         {{SKIP, "frq = 3"}, {SKIP, "\tfreq = 7"}, {SKIP, "Freq = 2"}}},
        {"the last line wins, trailing words ignored",
         "gain = 2\ngain = 010 dB\n",
         50,
         10,
         1,
         0,
         {{LOG_INFO, "gain=2"}, {LOG_INFO, "gain=10"}}},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.what);
        scratch_t s;
        const conf_report_t r = conf_report_get(s.write("tarvik.conf", c.text));
        EXPECT_TRUE(r.opened);
        EXPECT_EQ(r.freq, c.freq);
        EXPECT_EQ(r.gain, c.gain);
        EXPECT_EQ(r.linux_time_set, c.lts);
        EXPECT_EQ(r.refused, c.refused);
        // The lists are compared whole, so a message too many, one missing or two in the wrong
        // order fails as well.
        notes_t want{{LOG_INFO, "conf_read():"}};
        want.insert(want.end(), c.notes.begin(), c.notes.end());
        EXPECT_EQ(r.notes, want);
    }
}

// Each reading starts from the defaults, as the daemon's start does.
TEST(data_conf, each_reading_starts_from_the_defaults)
{
    scratch_t s;
    // Both values differ from the defaults and the second file names neither, so anything kept
    // from the first reading would show below as 10 or 4.
    ASSERT_EQ(conf_report_get(s.write("a.conf", "freq = 10\ngain = 4\n")).freq, 10);
    const conf_report_t r = conf_report_get(s.write("b.conf", "linux_time_set = 0\n"));
    EXPECT_EQ(r.freq, 50);
    EXPECT_EQ(r.gain, 1);
    EXPECT_EQ(r.linux_time_set, 0);
}

// The status stays at -1 when the command did not end by itself, for instance on a signal, so it
// equals none of the exit codes expected.
struct run_t {
    int status = -1;
    std::string out;
};

// The arguments go through the shell as they are: the caller puts quotes around paths, and "a b"
// without them is two arguments. Standard error goes to a file of its own, so the text compared is
// standard output alone.
run_t run(const std::string &args, const scratch_t &s)
{
    const std::string out = s.dir + "/.out";
    const int st = std::system((std::string(TARVIK_DATA_BIN) + " conf " + args + " > '" + out +
                                "' 2> '" + s.dir + "/.err'")
                                   .c_str());
    run_t r;
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    std::ifstream in(out);
    std::stringstream ss;
    ss << in.rdbuf();
    r.out = ss.str();
    return r;
}

// The command's whole output, which is itself a configuration file of the
// settings, and its exit status.
TEST(data_conf, the_command_prints_what_the_daemon_would_do)
{
    scratch_t s;
    const std::string bad = s.write("bad.conf", "freq = 99\nfrq = 3\ngain = 2\n");
    run_t r = run("'" + bad + "'", s);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "log info: conf_read():\n"
                     "log err: conf_read(): freq=99 out of range 1..50, keeping freq=50\n"
                     "skipped, sets nothing: frq = 3\n"
                     "log info: gain=2\n"
                     "freq = 50\ngain = 2\nlinux_time_set = 1\n");
    // The output is fed back as input. Its log and skipped lines must set nothing and its last
    // three lines must be accepted, hence status 0. The newline at the front of the text looked
    // for shows that other lines come before the settings.
    const std::string again = s.write("again.conf", r.out);
    r = run("'" + again + "'", s);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("\nfreq = 50\ngain = 2\nlinux_time_set = 1\n"), std::string::npos)
        << r.out;

    r = run("'" + s.dir + "/absent.conf'", s);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "log err: conf_read(): conf file not found. " + s.dir +
                         "/absent.conf\nfreq = 50\ngain = 1\nlinux_time_set = 1\n");
    // Wrong use has its own status, apart from the 1 for a refused line or an absent file.
    EXPECT_EQ(run("a b", s).status, 2);
}

} // namespace
