// tarvik-data: reads, checks, converts, plots and prunes the recorder's data
// files. Each command parses its own options and has its own help.

#include "data_check.h"
#include "data_cli.h"
#include "data_conf.h"
#include "data_dump.h"
#include "data_mseed.h"
#include "data_plot.h"
#include "data_prune.h"

#include <cstdio>
#include <cstring>
#include <string_view>

namespace
{

constexpr const char *HELP = R"(Usage: tarvik-data COMMAND [OPTION]... [FILE]...
       tarvik-data COMMAND --help
       tarvik-data COMMAND --version
       tarvik-data -h | --help | -V | --version

Reads, checks, converts, plots and prunes the files of the tarvik recorder.
It writes every second twice under its data root (/home/data): one text line
into the day's sec file YYYY/MM/YYYYMMDD.sec and one binary record into the
hour's high file YYYY/MM/YYYYMMDDHH.high (a 14-byte head: year, month, day,
hour, minute, second, msec, flags, freq; then freq 24-bit samples of each of
the six channels). Files are told apart by their extension, else by their
first bytes, or by --type. "-" is standard input (or output, for -o).

Commands:
  dump FILE...          the records as text or CSV (--csv, --long)
  check PATH...         damage, gaps and overlaps within and between files,
                        time quality, a summary per kind; trees as well
  mseed HIGH...         miniSEED: one file (-o) or an SDS archive (--sds)
  plot FILE...          the six channels over time, PNG or SVG (gnuplot)
  prune DIR             removes the oldest days to keep the card from
                        filling (--min-free, --keep-days)
  conf [FILE]           the settings the daemon would take from its
                        configuration file, and what it would log

Times on the command line are UTC: ISO 8601 (2024-05-01T12:00:00Z,
2024-05-01T12, 2024-122T12:00, 20240501T120000Z), 2024,122,12,00,00,
2024,05,01,12,00,00 or @1714564800 (man tarvik-data, TIMES).

Exit status: 0 success, 1 a problem in the data or a failure, 2 usage error.
See 'tarvik-data COMMAND --help' and man tarvik-data.
)";

struct command_t {
    const char *name;
    int (*run)(int, char **);
};

constexpr command_t COMMANDS[] = {{"dump", dump_main}, {"check", check_main}, {"mseed", mseed_main},
                                  {"plot", plot_main}, {"prune", prune_main}, {"conf", conf_main}};

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fputs("tarvik-data: no command given\nTry 'tarvik-data --help'.\n", stderr);
        return CLI_EXIT_USAGE;
    }
    std::string_view cmd = argv[1];
    if (cmd == "--help" || cmd == "-h") {
        std::fputs(HELP, stdout);
        return 0;
    }
    if (cmd == "--version" || cmd == "-V") {
        cli_version_print();
        return 0;
    }
    // "tarvik-data help CMD" is "tarvik-data CMD --help".
    char help_arg[] = "--help";
    char *help_argv[] = {argc > 2 ? argv[2] : nullptr, help_arg, nullptr};
    if (cmd == "help") {
        if (argc == 2) {
            std::fputs(HELP, stdout);
            return 0;
        }
        cmd = argv[2];
        argv = help_argv;
        argc = 2;
    } else {
        ++argv;
        --argc;
    }
    for (const command_t &c : COMMANDS)
        if (cmd == c.name)
            return c.run(argc, argv);
    std::fprintf(stderr, "tarvik-data: unknown command '%.*s'\nTry 'tarvik-data --help'.\n",
                 static_cast<int>(cmd.size()), cmd.data());
    return CLI_EXIT_USAGE;
}
