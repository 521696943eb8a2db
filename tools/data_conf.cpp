/*
 * Runs the configuration reader with hooks that collect its messages and skipped lines, then
 * prints these and the resulting settings. conf_report_get resets the settings, installs the
 * hooks, reads the file and takes the values back through the getters; conf_main prints the report
 * and derives the exit status. The hooks carry no context argument, so they reach the report
 * through a file-wide pointer, and two reports cannot be filled at once.
 */
#include "data_conf.h"

#include "data_cli.h"

#include "conf.h"
#include "paths.h"

#include <cstdio>
#include <string_view>
#include <syslog.h>

namespace
{

constexpr const char *HELP = R"(Usage: tarvik-data conf [FILE]

Reads FILE (default /etc/tarvik.conf) as the daemon reads its settings at
start-up, with the daemon's own reader, and prints every message the daemon
would log reading it ("log info: ..." or "log err: ..."), the lines that set
nothing (other than comments and blank lines; the daemon skips them without
a word), and then the settings the daemon would run with, one
"name = value" line each. The output is itself a configuration file of
those settings.

Exit status: 0 the daemon would take every line; 1 a line would be refused
(a freq outside 1..50) or the file cannot be read (the daemon then runs with
its defaults); 2 usage error.
)";

// The report being filled by the reader's hooks; only during
// conf_report_get.
conf_report_t *filling = nullptr;

void on_log(int prio, const char *text)
{
    filling->notes.emplace_back(prio, text);
    // Syslog priorities fall as severity rises, so this counts errors and anything graver, but not
    // warnings.
    if (prio <= LOG_ERR)
        ++filling->refused;
}

void on_skip(const char *line)
{
    const std::string_view l = line;
    if (l.empty() || l.front() == '#')
        return;
    // Syslog priorities are not negative, so -1 marks a skipped line and keeps it in sequence with
    // the log messages.
    filling->notes.emplace_back(-1, std::string(l));
}

const char *prio_name(int prio)
{
    switch (prio) {
    case LOG_ERR:
        return "err";
    case LOG_WARNING:
        return "warning";
    case LOG_INFO:
        return "info";
    default:
        return "notice";
    }
}

} // namespace

conf_report_t conf_report_get(const std::string &path)
{
    conf_report_t r;
    filling = &r;
    conf_log_set(on_log);
    conf_skip_set(on_skip);
    // The settings outlive a call, so without this reset a name absent from the file would keep
    // the value of an earlier read.
    conf_freq_set(CONF_FREQ_DEFAULT);
    conf_gain_set(CONF_GAIN_DEFAULT);
    conf_linux_time_set_set(CONF_LINUX_TIME_SET_DEFAULT);
    r.opened = conf_read_path(path.c_str()) == 0;
    // The hooks are removed before the pointer is cleared, since they dereference it without a
    // test.
    conf_log_set(nullptr);
    conf_skip_set(nullptr);
    filling = nullptr;
    r.freq = conf_freq_get();
    r.gain = conf_gain_get();
    r.linux_time_set = conf_linux_time_set_get();
    return r;
}

int conf_main(int argc, char **argv)
{
    // The command has no options of its own, so this table holds only the terminator and cli_parse
    // handles help and version itself.
    static constexpr option LONGOPTS[] = {{nullptr, 0, nullptr, 0}};
    const cli_command_t cmd{"conf", HELP, "", LONGOPTS};
    std::vector<std::string> files;
    const int rc = cli_parse(
        argc, argv, cmd, [](int, const char *) { return CLI_EXIT_USAGE; }, &files);
    // -1 means help or version was printed, which counts as success.
    if (rc != 0)
        return rc < 0 ? 0 : rc;
    if (files.size() > 1)
        return cli_usage_error("conf", "one file at most");
    const std::string path = files.empty() ? TARVIK_CONF_PATH : files[0];
    const conf_report_t r = conf_report_get(path);
    for (const auto &[prio, text] : r.notes) {
        if (prio < 0)
            std::printf("skipped, sets nothing: %s\n", text.c_str());
        else
            std::printf("log %s: %s\n", prio_name(prio), text.c_str());
    }
    std::printf("freq = %d\ngain = %d\nlinux_time_set = %d\n", r.freq, r.gain, r.linux_time_set);
    return r.refused > 0 ? 1 : 0;
}
