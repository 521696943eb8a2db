/*
 * Reads the command line for the tarvik-data commands and words their usage errors. cli_parse
 * drives getopt_long, answers help and version itself, and hands each other option to the
 * command's take callback; the value parsers below turn option text into numbers, times, windows
 * and stream patterns. They share one convention: int results are 0 to go on and non-zero to stop,
 * with the message already printed by cli_usage_error, while the bool parsers print nothing and
 * leave the message to their caller. getopt's global variables are the only state kept between
 * calls.
 */
#include "data_cli.h"

#include "data_time.h"

#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <sys/stat.h>

namespace
{

// The long option of a "--name" or "--name=value" argument, or null.
const option *long_find(const option *table, std::string_view arg)
{
    if (arg.substr(0, 2) != "--")
        return nullptr;
    arg.remove_prefix(2);
    // Without '=', find gives npos and substr keeps the whole name, so "--from" and "--from=x"
    // both look up "from".
    arg = arg.substr(0, arg.find('='));
    for (const option *o = table; o->name != nullptr; ++o)
        if (arg == o->name)
            return o;
    return nullptr;
}

} // namespace

// Returns the usage exit status so that a caller can print and leave in one return statement. fmt
// follows printf's rules and needs no newline.
int cli_usage_error(const char *cmd, const char *fmt, ...)
{
    std::fprintf(stderr, "tarvik-data %s: ", cmd);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fprintf(stderr, "\nTry 'tarvik-data %s --help'.\n", cmd);
    return CLI_EXIT_USAGE;
}

int cli_operands_check(const char *cmd, const std::vector<std::string> &operands)
{
    for (const std::string &p : operands) {
        struct stat st {
        };
        // "-" stands for standard input and is never looked up as a path.
        if (p == "-" || ::stat(p.c_str(), &st) == 0)
            continue;
        // Only a path that does not exist is a usage error here; other stat failures, such as a
        // denied permission, pass this check.
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR)
            return cli_usage_error(cmd, "%s: no such file or directory", p.c_str());
    }
    return 0;
}

int cli_parse(int argc, char **argv, const cli_command_t &cmd,
              const std::function<int(int opt, const char *arg)> &take,
              std::vector<std::string> *operands)
{
    std::vector<option> table;
    for (const option *o = cmd.longopts; o != nullptr && o->name != nullptr; ++o)
        table.push_back(*o);
    table.push_back(option{"help", no_argument, nullptr, 'h'});
    table.push_back(option{"version", no_argument, nullptr, 'V'});
    // The all-zero entry ends the table for getopt_long and for long_find, which both walk until a
    // null name.
    table.push_back(option{nullptr, 0, nullptr, 0});
    // ':' first: a missing value comes back as ':', not as a message of
    // getopt's own.
    const std::string shortopts = std::string(":hV") + cmd.shortopts;
    optind = 0; // a full new start of glibc's getopt
    opterr = 0;
    for (;;) {
        const int c = getopt_long(argc, argv, shortopts.c_str(), table.data(), nullptr);
        if (c == -1)
            break;
        if (c == 'V') {
            cli_version_print();
            return -1;
        }
        if (c == 'h') {
            std::fputs(cmd.help, stdout);
            return -1;
        }
        if (c == ':' || c == '?') {
            // The argument just passed: a long option in trouble is always
            // it; optopt is 0 for an unknown long option and the option's
            // code for the others.
            const std::string_view at = optind > 0 && optind <= argc ? argv[optind - 1] : "";
            const option *o = long_find(table.data(), at);
            // In a cluster such as -xv, optind still points at the cluster when x fails, so at is
            // the argument before it. Comparing optopt with the option's code keeps an innocent
            // long option there from being blamed.
            const bool is_long =
                at.substr(0, 2) == "--" && (optopt == 0 || (o != nullptr && o->val == optopt));
            if (c == ':')
                return is_long && o != nullptr
                           ? cli_usage_error(cmd.name, "--%s needs a value", o->name)
                           : cli_usage_error(cmd.name, "-%c needs a value", optopt);
            if (!is_long)
                return cli_usage_error(cmd.name, "unknown option '-%c'", optopt);
            // A known long option reported with '?' was given a value it does not accept, as in
            // --help=x.
            if (o != nullptr)
                return cli_usage_error(cmd.name, "--%s takes no value", o->name);
            const std::string name(at.substr(0, at.find('=')));
            return cli_usage_error(cmd.name, "unknown option '%s'", name.c_str());
        }
        const int rc = take(c, optarg);
        if (rc != 0)
            return rc;
    }
    // glibc's getopt by default moves operands behind the options, so what remains from optind on
    // is operands, even those typed between options.
    for (int i = optind; i < argc; ++i)
        operands->emplace_back(argv[i]);
    return 0;
}

bool cli_type_parse(const char *s, data_kind_t *kind)
{
    if (std::strcmp(s, "sec") == 0)
        *kind = data_kind_t::sec;
    else if (std::strcmp(s, "high") == 0)
        *kind = data_kind_t::high;
    else
        return false;
    return true;
}

bool cli_int_parse(const char *s, long long lo, long long hi, long long *v)
{
    const std::string_view t = s;
    long long x = 0;
    const auto r = std::from_chars(t.data(), t.data() + t.size(), x);
    // from_chars skips no spaces and takes no '+'; the end pointer check refuses trailing text
    // such as "12x", and ec catches overflow. Both bounds are inclusive, and *v is written only on
    // success.
    if (t.empty() || r.ec != std::errc{} || r.ptr != t.data() + t.size() || x < lo || x > hi)
        return false;
    *v = x;
    return true;
}

int cli_time_parse(const char *cmd, const char *opt, const char *s, int64_t *ms)
{
    int64_t us = 0;
    if (const char *why = time_parse(s, &us); why != nullptr)
        return cli_usage_error(cmd, "%s: '%s': %s; a time is one of %s (UTC unless it says)", opt,
                               s, why, CLI_TIME_FORMS);
    // Milliseconds, the finer digits dropped towards the past.
    *ms = us / 1000 - (us % 1000 < 0 ? 1 : 0);
    return 0;
}

int cli_window_take(const char *cmd, int opt, const char *arg, select_window_t *w)
{
    const bool from = opt == CLI_OPT_FROM;
    if (const int bad =
            cli_time_parse(cmd, from ? "--from" : "--to", arg, from ? &w->from_ms : &w->to_ms);
        bad != 0)
        return bad;
    (from ? w->has_from : w->has_to) = true;
    return 0;
}

int cli_window_check(const char *cmd, const select_window_t &w)
{
    // Needs both options taken first, since they may come in either order. Equal bounds are
    // refused too.
    if (w.has_from && w.has_to && w.to_ms <= w.from_ms)
        return cli_usage_error(cmd, "--to must come after --from");
    return 0;
}

int cli_select_take(const char *cmd, const char *arg, select_streams_t *s)
{
    // Parsed into a separate object so that a bad argument leaves *s unchanged; repeated options
    // add their patterns together.
    select_streams_t more;
    if (!select_streams_parse(arg, &more))
        return cli_usage_error(cmd,
                               "--select takes SEED stream patterns as BH?, 00.BH1 or "
                               "XX.TARV.00.BH*, separated by commas, not '%s'",
                               arg);
    s->patterns.insert(s->patterns.end(), more.patterns.begin(), more.patterns.end());
    return 0;
}

std::string cli_size_text(uint64_t bytes)
{
    static constexpr const char *UNITS[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    char buf[80];
    if (bytes < 1024) {
        std::snprintf(buf, sizeof buf, "%llu bytes", static_cast<unsigned long long>(bytes));
        return buf;
    }
    double v = static_cast<double>(bytes) / 1024.0;
    size_t u = 0;
    // 1536 bytes becomes "1.5 KiB (1536 bytes)". The bound on u stops at the last unit.
    while (v >= 1024.0 && u + 1 < std::size(UNITS)) {
        v /= 1024.0;
        ++u;
    }
    std::snprintf(buf, sizeof buf, "%.1f %s (%llu bytes)", v, UNITS[u],
                  static_cast<unsigned long long>(bytes));
    return buf;
}

void cli_version_print()
{
    std::printf("tarvik-data %s\n", TARVIK_VERSION);
}
