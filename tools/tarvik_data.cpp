// tarvik-data: reads, checks, converts and plots the recorder's data files.

#include "data_check.h"
#include "data_dump.h"
#include "data_mseed.h"
#include "data_plot.h"
#include "data_time.h"

#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace
{

constexpr int EXIT_USAGE = 2;

constexpr const char *HELP = R"(NAME
    tarvik-data - read, check, convert and plot tarvik data files

SYNOPSIS
    tarvik-data dump [--csv] [--type sec|high] FILE...
    tarvik-data check [--all] [--quiet] [--type sec|high] PATH...
    tarvik-data mseed [--network NN] [--station SSSSS] [--location LL]
                      [--channels C1,C2,C3,C4,C5,C6] [--reclen BYTES] -o OUT HIGH...
    tarvik-data plot [--from TIME] [--to TIME] [--size WxH] [--title TEXT]
                     [--type sec|high] -o OUT.png|OUT.svg FILE...
    tarvik-data --help | --version
    tarvik-data COMMAND --help

DESCRIPTION
    The recorder writes every second twice under its data root
    (/home/data): one text line into the day's sec file
    YYYY/MM/YYYYMMDD.sec and one binary record into the hour's high file
    YYYY/MM/YYYYMMDDHH.high. A high record is a 14-byte head (year,
    month, day, hour, minute, second, msec, flags, freq) and freq 24-bit
    samples of each of the six channels. Files are told apart by their
    extension; other names are recognised by their first bytes, or named
    with --type.

COMMANDS
    dump FILE...
        Prints one row per record: date, time, milliseconds, status flags
        (hexadecimal), for high files freq and the samples channel by
        channel, for sec files the six one-second values. Text rows
        separate the channels with "|"; damage shows as "#" lines.
        --csv   comma-separated values with one header line: for high
                files date,time,msec,flags,freq,ch1_0..ch6_49 (cells past
                a record's freq stay empty), for sec files
                date,time,msec,flags,ch1..ch6. All files must be of one
                kind.

    check PATH...
        Checks files, and data trees when a PATH is a directory (every
        file named like a data file below it). For each file it reports
        the records, the first and last time, freq, and its problems:
        damaged, torn or implausible records with their byte offset (the
        walk resynchronises on the next plausible record), sec lines that
        are not in the recorder's layout with their line number, gaps and
        overlaps in the records' seconds, records whose date (and hour)
        do not belong to the file's name, a file outside its month
        directory, and empty files. A progress bar is drawn on standard
        error when it is a terminal and the job is large.
        --all    list every finding (default: the first 10 of each sort)
        --quiet  report only files with problems, and the summary

    mseed HIGH... -o OUT
        Converts high files, in the order given, into a miniSEED file:
        one trace per channel, sample rate freq, Steim-2 compressed 32-bit
        samples, start time from the record's date, time and msec. A trace
        runs on across records and files while each record starts where the
        last one ended; a gap, an overlap or a change of freq starts a new
        segment. Damaged stretches are reported and skipped.
        --network NN     network code (default XX)
        --station SSSSS  station code (default TARV)
        --location LL    location code (default 00; may be empty)
        --channels LIST  six channel codes (default HH1,HH2,HH3,HH4,HH5,HH6)
        --reclen BYTES   miniSEED record length, 256..8192 (default 4096)

    plot FILE... -o OUT.png|OUT.svg
        Draws the six channels as stacked traces over a time axis with
        gnuplot, which must be on PATH (Debian: gnuplot-nox). Long ranges
        are drawn as the minimum and maximum of each pixel column; traces
        break at gaps.
        --from TIME, --to TIME   the range shown (default: all records);
                 TIME is YYYY-MM-DD[ HH:MM[:SS[.mmm]]] ('/' for '-' and
                 'T' for the blank are accepted), board time (UTC)
        --size WxH   picture size in pixels (default 1400x1000)
        --title TEXT title (default: the files and the range)

OPTIONS
    --type sec|high   read every file as this kind, whatever its name
    --help            this text; after a command, that command's part
    --version         the program's version

EXIT STATUS
    0   success; for check: nothing wrong
    1   a problem in the data (damage, gaps, ...) or a failure to read,
        write or run gnuplot
    2   usage error

EXAMPLES
    tarvik-data check /home/data
    tarvik-data dump --csv /home/data/2024/05/2024050112.high > 12h.csv
    tarvik-data mseed -o may01.mseed /home/data/2024/05/20240501*.high
    tarvik-data plot --from '2024-05-01 12:00' --to '2024-05-01 12:10' \
        -o quake.png /home/data/2024/05/2024050112.high
)";

__attribute__((format(printf, 1, 2))) int usage_error(const char *fmt, ...)
{
    std::fputs("tarvik-data: ", stderr);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputs("\nTry 'tarvik-data --help'.\n", stderr);
    return EXIT_USAGE;
}

// Command-line cursor: options in "--name value", "--name=value" or "-o value" form.
class args_t
{
  public:
    args_t(int argc, char **argv, int first) : argv_(argv), argc_(argc), i_(first) {}

    bool done() const
    {
        return i_ >= argc_;
    }
    std::string_view peek() const
    {
        return argv_[i_];
    }
    void next()
    {
        ++i_;
    }
    // Matches the option `name` at the cursor and takes its value.
    bool value(std::string_view name, std::string *out, bool *missing)
    {
        const std::string_view a = argv_[i_];
        if (a.substr(0, name.size()) != name)
            return false;
        if (a.size() == name.size()) {
            if (i_ + 1 >= argc_) {
                *missing = true;
                return true;
            }
            *out = argv_[i_ + 1];
            i_ += 2;
            return true;
        }
        if (name.size() > 2 && a[name.size()] == '=') {
            *out = std::string(a.substr(name.size() + 1));
            ++i_;
            return true;
        }
        return false;
    }

  private:
    char **argv_;
    int argc_;
    int i_;
};

bool type_parse(const std::string &s, data_kind_t *kind)
{
    if (s == "sec")
        *kind = data_kind_t::sec;
    else if (s == "high")
        *kind = data_kind_t::high;
    else
        return false;
    return true;
}

bool int_parse(std::string_view s, int *v)
{
    const auto r = std::from_chars(s.data(), s.data() + s.size(), *v);
    return r.ec == std::errc{} && r.ptr == s.data() + s.size();
}

bool size_parse(const std::string &s, int *w, int *h)
{
    const size_t x = s.find('x');
    return x != std::string::npos && int_parse(std::string_view(s).substr(0, x), w) &&
           int_parse(std::string_view(s).substr(x + 1), h);
}

// Options shared by every command, plus the command's own (`own` returns
// 1 when it took the option, 0 when unknown, -1 on a bad value).
template <typename Own>
int args_walk(args_t &a, std::vector<std::string> *files, data_kind_t *kind, Own own)
{
    bool only_files = false;
    while (!a.done()) {
        const std::string_view s = a.peek();
        if (only_files || s.empty() || s[0] != '-' || s == "-") {
            files->emplace_back(s);
            a.next();
            continue;
        }
        if (s == "--") {
            only_files = true;
            a.next();
            continue;
        }
        std::string v;
        bool missing = false;
        if (kind != nullptr && a.value("--type", &v, &missing)) {
            if (missing)
                return usage_error("%s needs a value", "--type");
            if (!type_parse(v, kind))
                return usage_error("--type takes sec or high, not '%s'", v.c_str());
            continue;
        }
        const int r = own(a);
        if (r < 0)
            return EXIT_USAGE;
        if (r == 0)
            return usage_error("unknown option '%s'", std::string(s).c_str());
    }
    return 0;
}

bool wants_help(int argc, char **argv)
{
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0)
            return false;
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0)
            return true;
    }
    return false;
}

// Prints the synopsis line(s) and the section of one command from the help.
void command_help(const char *cmd)
{
    const std::string_view all = HELP;
    const std::string head = std::string("\n    ") + cmd + " ";
    std::printf("Usage:\n");
    const std::string syn = std::string("    tarvik-data ") + cmd + " ";
    const size_t syn_end = all.find("\nDESCRIPTION");
    for (size_t p = all.find(syn); p < syn_end; p = all.find(syn, p + 1)) {
        size_t e = all.find('\n', p);
        std::printf("%.*s\n", static_cast<int>(e - p), all.data() + p);
        while (all.compare(e + 1, 22, "                      ") == 0 ||
               all.compare(e + 1, 21, "                     ") == 0) {
            const size_t e2 = all.find('\n', e + 1);
            std::printf("%.*s\n", static_cast<int>(e2 - e - 1), all.data() + e + 1);
            e = e2;
        }
    }
    const size_t p = all.find(head);
    if (p != std::string_view::npos) {
        size_t end = all.find("\n\n    ", p + 1);
        const size_t sect = all.find("\n\nOPTIONS", p + 1);
        if (sect < end || end == std::string_view::npos)
            end = sect;
        std::printf("\n%.*s\n", static_cast<int>(end - p - 1), all.data() + p + 1);
    }
    if (std::strcmp(cmd, "mseed") != 0)
        std::printf("\n    --type sec|high   read every file as this kind, whatever its name\n");
}

int cmd_dump(int argc, char **argv)
{
    args_t a(argc, argv, 2);
    std::vector<std::string> files;
    dump_opts_t o;
    const int rc = args_walk(a, &files, &o.force, [&](args_t &x) {
        if (x.peek() == "--csv") {
            o.csv = true;
            x.next();
            return 1;
        }
        return 0;
    });
    if (rc != 0)
        return rc;
    if (files.empty())
        return usage_error("%s: no files given", "dump");
    return dump_run(files, o);
}

int cmd_check(int argc, char **argv)
{
    args_t a(argc, argv, 2);
    std::vector<std::string> paths;
    check_opts_t o;
    const int rc = args_walk(a, &paths, &o.force, [&](args_t &x) {
        if (x.peek() == "--all") {
            o.all = true;
        } else if (x.peek() == "--quiet" || x.peek() == "-q") {
            o.quiet = true;
        } else {
            return 0;
        }
        x.next();
        return 1;
    });
    if (rc != 0)
        return rc;
    if (paths.empty())
        return usage_error("%s: no files or directories given", "check");
    return check_run(paths, o);
}

int cmd_mseed(int argc, char **argv)
{
    args_t a(argc, argv, 2);
    std::vector<std::string> files;
    mseed_opts_t o;
    const int rc = args_walk(a, &files, nullptr, [&](args_t &x) {
        std::string v;
        bool missing = false;
        if (x.value("-o", &v, &missing) || x.value("--output", &v, &missing)) {
            o.out = v;
        } else if (x.value("--network", &v, &missing)) {
            o.network = v;
        } else if (x.value("--station", &v, &missing)) {
            o.station = v;
        } else if (x.value("--location", &v, &missing)) {
            o.location = v;
        } else if (x.value("--channels", &v, &missing)) {
            if (!missing && mseed_channels_parse(v, &o.channels) != 0) {
                usage_error("--channels takes six codes separated by commas, not '%s'", v.c_str());
                return -1;
            }
        } else if (x.value("--reclen", &v, &missing)) {
            if (!missing && !int_parse(v, &o.reclen)) {
                usage_error("--reclen takes a number, not '%s'", v.c_str());
                return -1;
            }
        } else {
            return 0;
        }
        if (missing) {
            usage_error("%s needs a value", std::string(x.peek()).c_str());
            return -1;
        }
        return 1;
    });
    if (rc != 0)
        return rc;
    if (o.out.empty())
        return usage_error("%s: no output given (-o OUT)", "mseed");
    if (files.empty())
        return usage_error("%s: no high files given", "mseed");
    if (const char *why = mseed_opts_check(o))
        return usage_error("mseed: %s", why);
    return mseed_run(files, o);
}

int cmd_plot(int argc, char **argv)
{
    args_t a(argc, argv, 2);
    std::vector<std::string> files;
    plot_opts_t o;
    const int rc = args_walk(a, &files, &o.force, [&](args_t &x) {
        std::string v;
        bool missing = false;
        if (x.value("-o", &v, &missing) || x.value("--output", &v, &missing)) {
            o.out = v;
        } else if (x.value("--from", &v, &missing)) {
            if (!missing && time_text_parse(v, &o.from_ms) != 0) {
                usage_error("--from: '%s' is not a time like 2024-05-01 12:00:00", v.c_str());
                return -1;
            }
            o.has_from = true;
        } else if (x.value("--to", &v, &missing)) {
            if (!missing && time_text_parse(v, &o.to_ms) != 0) {
                usage_error("--to: '%s' is not a time like 2024-05-01 12:00:00", v.c_str());
                return -1;
            }
            o.has_to = true;
        } else if (x.value("--size", &v, &missing)) {
            if (!missing && !size_parse(v, &o.width, &o.height)) {
                usage_error("--size takes WIDTHxHEIGHT, not '%s'", v.c_str());
                return -1;
            }
        } else if (x.value("--title", &v, &missing)) {
            o.title = v;
        } else {
            return 0;
        }
        if (missing) {
            usage_error("%s needs a value", std::string(x.peek()).c_str());
            return -1;
        }
        return 1;
    });
    if (rc != 0)
        return rc;
    if (o.out.empty())
        return usage_error("%s: no output given (-o OUT.png or OUT.svg)", "plot");
    if (files.empty())
        return usage_error("%s: no files given", "plot");
    if (const char *why = plot_opts_check(o))
        return usage_error("plot: %s", why);
    return plot_run(files, o);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return usage_error("%s", "no command given");
    const std::string_view cmd = argv[1];
    if (cmd == "--help" || cmd == "-h" || cmd == "help") {
        if (cmd == "help" && argc > 2) {
            command_help(argv[2]);
            return 0;
        }
        std::fputs(HELP, stdout);
        return 0;
    }
    if (cmd == "--version") {
        std::printf("tarvik-data %s\n", TARVIK_VERSION);
        return 0;
    }
    struct entry_t {
        const char *name;
        int (*run)(int, char **);
    };
    static constexpr entry_t COMMANDS[] = {
        {"dump", cmd_dump}, {"check", cmd_check}, {"mseed", cmd_mseed}, {"plot", cmd_plot}};
    for (const entry_t &e : COMMANDS) {
        if (cmd == e.name) {
            if (wants_help(argc, argv)) {
                command_help(e.name);
                return 0;
            }
            return e.run(argc, argv);
        }
    }
    return usage_error("unknown command '%s'", argv[1]);
}
