#pragma once
// The command line of tarvik-data's commands: options parsed with
// getopt_long, usage errors that point to the command's own help, and the
// parsers of option values the commands share.

#include "data_name.h"
#include "data_select.h"

#include <cstdint>
#include <functional>
#include <getopt.h>
#include <string>
#include <vector>

constexpr int CLI_EXIT_USAGE = 2;

// What cli_parse needs of a command.
struct cli_command_t {
    const char *name;       // "check"
    const char *help;       // its --help text, printed as it is
    const char *shortopts;  // getopt's short options, without 'h' and 'V'
    const option *longopts; // ends with a zero entry; --help and --version are added
};

// Reports a usage error: "tarvik-data CMD: message" and the line
// "Try 'tarvik-data CMD --help'." on standard error. Returns CLI_EXIT_USAGE.
[[gnu::format(printf, 2, 3)]] int cli_usage_error(const char *cmd, const char *fmt, ...);

// Parses argv (argv[0] is the command's name) with getopt_long. take gets
// each option's short code (or long-only value) and its argument (null if
// none) and returns 0, or CLI_EXIT_USAGE after reporting through
// cli_usage_error. Operands, "-" among them, go to *operands in order.
// Returns 0 to go on, CLI_EXIT_USAGE after a usage error, or -1 when --help
// or --version (-h, -V) was given and printed (the command then ends with
// status 0).
[[nodiscard]] int cli_parse(int argc, char **argv, const cli_command_t &cmd,
                            const std::function<int(int opt, const char *arg)> &take,
                            std::vector<std::string> *operands);

// --type sec|high.
[[nodiscard]] bool cli_type_parse(const char *s, data_kind_t *kind);

// Operands that name nothing (no file or directory there; "-" is standard
// input) are a usage error: the first is reported through cli_usage_error
// and CLI_EXIT_USAGE returned; else 0.
[[nodiscard]] int cli_operands_check(const char *cmd, const std::vector<std::string> &operands);

// A whole decimal number in [lo, hi].
[[nodiscard]] bool cli_int_parse(const char *s, long long lo, long long hi, long long *v);

// A time for --from and --to (time_parse's forms), in epoch milliseconds.
// Returns 0, or CLI_EXIT_USAGE after reporting through cli_usage_error what
// is wrong with it and the forms a time takes.
[[nodiscard]] int cli_time_parse(const char *cmd, const char *opt, const char *s, int64_t *ms);

// The forms of a time, as messages about a bad time show them.
constexpr const char *CLI_TIME_FORMS = "2024-05-01T12:00:00Z, 2024-05-01T12, 2024-122T12:00, "
                                       "20240501T120000Z, 2024,122,12,00,00, "
                                       "2024,05,01,12,00,00 or @1714564800";

// Long-only codes of the options the reading commands share.
enum cli_shared_opt_t { CLI_OPT_FROM = 1000, CLI_OPT_TO, CLI_OPT_SELECT };

// Takes --from or --to (opt CLI_OPT_FROM or CLI_OPT_TO) into *w. Returns 0,
// or CLI_EXIT_USAGE after reporting.
[[nodiscard]] int cli_window_take(const char *cmd, int opt, const char *arg, select_window_t *w);

// After the options: CLI_EXIT_USAGE (reported) when --to is not after --from.
[[nodiscard]] int cli_window_check(const char *cmd, const select_window_t &w);

// Takes --select PATTERN[,PATTERN...]. Returns 0, or CLI_EXIT_USAGE after reporting.
[[nodiscard]] int cli_select_take(const char *cmd, const char *arg, select_streams_t *s);

// A size for a person: IEC units with the exact byte count,
// "70.1 GiB (75263774720 bytes)"; below 1 KiB the bytes alone.
[[nodiscard]] std::string cli_size_text(uint64_t bytes);

// "tarvik-data VERSION" on standard output.
void cli_version_print();
