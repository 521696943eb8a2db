// tarvik-board's command line: the device options, the board's options
// shared with tarvik-sim, and the usage errors.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "board_cli.h"

namespace
{

// Runs the board's option parser in-process on argument lists and checks the resulting settings,
// the exact error texts and the help, which is also compared with the manual page. Each test
// passes its words through this helper, which puts the program name in front and builds the
// C-style argv, then looks at the board_cli or the error string that comes back. The pointers in
// argv point into the strings of args, so args must not change once they are collected.
bool parse(std::vector<std::string> args, board_cli &cli, std::string &err)
{
    args.insert(args.begin(), "tarvik-board");
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    // argv ends in a null pointer as in main, but the count passed on is that of args and leaves
    // it out.
    argv.push_back(nullptr);
    return board_cli_parse(static_cast<int>(args.size()), argv.data(), cli, err);
}

TEST(BoardCli, DevicesAndBoardOptionsAreTaken)
{
    board_cli c;
    std::string err;
    ASSERT_TRUE(
        parse({"--adc-name", "ad0", "--i2c-name=i2c-9", "--adc-dev", "240:1", "--i2c-dev=89:3",
               "--out", "obs", "--rate", "50", "--start", "2026-12-25 10:00:00", "--valid-after=5",
               "--skip", "7:2", "--frames", "9", "--no-lcd", "--debug"},
              c, err))
        << err;
    EXPECT_EQ(c.adc_name, "ad0");
    EXPECT_EQ(c.i2c_name, "i2c-9");
    EXPECT_EQ(c.adc_major, 240u);
    EXPECT_EQ(c.adc_minor, 1u);
    EXPECT_EQ(c.i2c_major, 89u);
    EXPECT_EQ(c.i2c_minor, 3u);
    EXPECT_EQ(c.out, "obs");
    EXPECT_EQ(c.cfg.rate, 50.0);
    EXPECT_EQ(c.cfg.start, 1798192800);
    EXPECT_EQ(c.cfg.valid_after, 5u);
    ASSERT_EQ(c.cfg.skip.size(), 1u);
    EXPECT_EQ(c.cfg.skip[0].frame, 7u);
    EXPECT_EQ(c.cfg.skip[0].value, 2);
    EXPECT_EQ(c.cfg.frames, 9u);
    EXPECT_TRUE(c.cfg.no_lcd);
    EXPECT_FALSE(c.cfg.no_adc);
    EXPECT_TRUE(c.debug);
    EXPECT_TRUE(c.start_given);

    board_cli d;
    ASSERT_TRUE(parse({}, d, err));
    EXPECT_FALSE(d.start_given) << "without --start the board's time is the wall clock's";
    EXPECT_EQ(d.adc_name, "vorel-ad");
    EXPECT_EQ(d.i2c_name, "i2c-3");
    EXPECT_EQ(d.adc_major, 0u) << "dynamic by default";
    EXPECT_TRUE(d.out.empty());
}

TEST(BoardCli, UsageErrorsNameTheirCause)
{
    struct row {
        std::vector<std::string> args;
        const char *err;
    };
    // The name clash needs just one option because i2c-3 is already the other device's default
    // name. Two devices left at major 0 do not clash, as the empty command line above shows; 240:0
    // given twice does.
    const row rows[] = {
        {{"--rate", "0"}, "bad value for --rate: '0'"},
        {{"--rate"}, "--rate needs a value"},
        {{"--no-adc=1"}, "--no-adc takes no value"},
        {{"--adc-name", "../tty"}, "bad value for --adc-name: '../tty'"},
        {{"--adc-name", "a/b"}, "bad value for --adc-name: 'a/b'"},
        {{"--adc-dev", "4096:0"}, "bad value for --adc-dev: '4096:0'"},
        {{"--i2c-dev", "89"}, "bad value for --i2c-dev: '89'"},
        {{"--seconds", "3"}, "unknown option --seconds"},
        {{"extra"}, "unexpected argument 'extra'"},
        {{"--no-adc", "--no-lcd"}, "--no-adc and --no-lcd: no device left to serve"},
        {{"--adc-name", "i2c-3"}, "both devices named i2c-3"},
        {{"--adc-dev", "240:0", "--i2c-dev", "240:0"}, "both devices numbered 240:0"},
    };
    for (const auto &r : rows) {
        board_cli c;
        std::string err;
        EXPECT_FALSE(parse(r.args, c, err)) << r.err;
        EXPECT_EQ(err, r.err);
    }
}

TEST(BoardCli, HelpListsTheBoardOptionsOfTheSimulator)
{
    board_cli c;
    std::string err;
    ASSERT_TRUE(parse({"--help"}, c, err));
    EXPECT_TRUE(c.help);
    const std::string help = board_cli_help();
    for (const char *opt : {"--rate HZ", "--start TIME", "--valid-after N", "--replay FILE",
                            "--extra-count", "--adc-dev MAJ:MIN", "--out DIR", "frames.txt"})
        EXPECT_NE(help.find(opt), std::string::npos) << opt;
}

// The manual page lists every option of --help (written "\-\-name" in roff).
TEST(BoardCli, ManualPageHasEveryOptionOfTheHelp)
{
    std::ifstream f(TARVIK_BOARD_MAN);
    ASSERT_TRUE(f) << TARVIK_BOARD_MAN;
    std::stringstream ss;
    ss << f.rdbuf();
    const std::string raw = ss.str();
    std::string man; // with roff's "\-" read as "-"
    // For "\-\-rate" each backslash is skipped and the dash after it kept, giving "--rate". The
    // bounds check keeps a backslash at the very end from reading past the text.
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\\' && i + 1 < raw.size() && raw[i + 1] == '-')
            ++i;
        man += raw[i];
    }
    // A match ends at the first character outside the set, so "--rate HZ" yields "--rate".
    const std::regex opt("--[a-z0-9-]+");
    auto options = [&opt](const std::string &text) {
        std::set<std::string> s;
        for (auto it = std::sregex_iterator(text.begin(), text.end(), opt);
             it != std::sregex_iterator(); ++it)
            s.insert(it->str());
        return s;
    };
    const std::set<std::string> in_man = options(man);
    const std::set<std::string> in_help = options(board_cli_help());
    // The comparison goes one way: an option found in the manual alone is not reported.
    for (const auto &o : in_help)
        EXPECT_EQ(in_man.count(o), 1u) << o << " is not in the manual";
    // Guards the loop above, which would pass without checking anything if no options were found
    // in the help.
    EXPECT_GT(in_help.size(), 20u);
}

} // namespace
