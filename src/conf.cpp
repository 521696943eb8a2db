#include "conf.h"

#include <syslog.h>

#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>

#include "ad_record.h"
#include "paths.h"

namespace
{

std::mutex mutex_conf;  // guards freq and gain
int freq = 0;           // samples per channel and second after decimation
int gain = 0;           // gain code sent to the board at start-up
int linux_time_set = 0; // non-zero: the display thread may set the clock;
                        // written only before the other threads start

constexpr int CONF_LINE_MAX = 256; // one piece of a line: 255 characters and the NUL
constexpr int CONF_MSG_MAX = 4352; // the longest message: a path of PATH_MAX, with room

// Set before the file is read, by the program that reads it.
conf_log_fn conf_log = nullptr;   // null: the system log
conf_skip_fn conf_skip = nullptr; // null: lines that set nothing go unmentioned

[[gnu::format(printf, 2, 3)]] void log_msg(int prio, const char *fmt, ...)
{
    char text[CONF_MSG_MAX];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (conf_log != nullptr)
        conf_log(prio, text);
    else
        syslog(prio, "%s", text);
}

// White space as standard formatted input counts it.
constexpr bool is_scan_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void trim_crlf(char *s)
{
    if (s == nullptr)
        return;
    char *out = s;
    for (const char *in = s; *in != '\0'; ++in) {
        if (*in != '\r' && *in != '\n')
            *out++ = *in;
    }
    *out = '\0';
}

void trims_space(char *s)
{
    std::size_t lead = 0;
    while (s[lead] == ' ')
        ++lead;
    if (lead > 0)
        std::memmove(s, s + lead, std::strlen(s + lead) + 1);
}

void trime_space(char *s)
{
    std::size_t len = std::strlen(s);
    while (len > 0 && s[len - 1] == ' ')
        --len;
    s[len] = '\0';
}

void trim_space(char *s)
{
    if (s == nullptr)
        return;
    trims_space(s);
    trime_space(s);
}

// Matches "<key> = %d" with the rules of standard formatted input: the key
// spelled exactly at the start, each blank of the pattern matching any run
// of white space (also none), the "=" required, then an optional sign and
// decimal digits after skipped white space; whatever follows is ignored.
// Unlike "%d", a number that does not fit an int is no match.
bool scan_setting(std::string_view line, std::string_view key, int *value)
{
    if (!line.starts_with(key))
        return false;
    std::size_t i = key.size();
    while (i < line.size() && is_scan_space(line[i]))
        ++i;
    if (i >= line.size() || line[i] != '=')
        return false;
    ++i;
    while (i < line.size() && is_scan_space(line[i]))
        ++i;
    const char *first = line.data() + i;
    const char *last = line.data() + line.size();
    bool negative = false;
    if (first < last && (*first == '+' || *first == '-')) {
        negative = *first == '-';
        ++first;
    }
    // The digits as an unsigned magnitude (from_chars takes no sign for it),
    // wide enough for "-2147483648"; a number beyond it is no match.
    unsigned long long magnitude = 0;
    auto [end, ec] = std::from_chars(first, last, magnitude, 10);
    if (ec != std::errc{} || end == first || magnitude > 2147483648ULL)
        return false;
    const long long v =
        negative ? -static_cast<long long>(magnitude) : static_cast<long long>(magnitude);
    if (v > INT32_MAX)
        return false;
    *value = static_cast<int>(v);
    return true;
}

void apply_line(const char *line)
{
    int v = 0;
    bool matched = false;
    if (scan_setting(line, "freq", &v)) {
        matched = true;
        // Every consumer of freq divides by it or indexes a row of AD_SAMPLE
        // entries with it: a value outside that range is refused here.
        if (v < 1 || v > AD_SAMPLE) {
            log_msg(LOG_ERR, "conf_read(): freq=%d out of range 1..%d, keeping freq=%d", v,
                    AD_SAMPLE, conf_freq_get());
        } else {
            conf_freq_set(v);
            log_msg(LOG_INFO, "freq=%d", conf_freq_get());
        }
    }
    if (scan_setting(line, "gain", &v)) {
        matched = true;
        conf_gain_set(v);
        log_msg(LOG_INFO, "gain=%d", conf_gain_get());
    }
    if (scan_setting(line, "linux_time_set", &v)) {
        matched = true;
        conf_linux_time_set_set(v);
        log_msg(LOG_INFO, "linux_time_set=%d", conf_linux_time_set_get());
    }
    if (!matched && conf_skip != nullptr)
        conf_skip(line);
}

} // namespace

void conf_freq_set(int value)
{
    std::lock_guard lock(mutex_conf);
    freq = value;
}

int conf_freq_get()
{
    std::lock_guard lock(mutex_conf);
    return freq;
}

void conf_gain_set(int value)
{
    std::lock_guard lock(mutex_conf);
    gain = value;
}

int conf_gain_get()
{
    std::lock_guard lock(mutex_conf);
    return gain;
}

void conf_linux_time_set_set(int value)
{
    linux_time_set = value;
}

int conf_linux_time_set_get()
{
    return linux_time_set;
}

void conf_log_set(conf_log_fn fn)
{
    conf_log = fn;
}

void conf_skip_set(conf_skip_fn fn)
{
    conf_skip = fn;
}

int conf_read_path(const char *path)
{
    FILE *fp = std::fopen(path, "r");
    if (fp == nullptr) {
        log_msg(LOG_ERR, "conf_read(): conf file not found. %s", path);
        return -1;
    }
    log_msg(LOG_INFO, "conf_read():");
    char line[CONF_LINE_MAX];
    // A read error ends the reading like the end of the file does.
    while (std::fgets(line, sizeof line, fp) != nullptr) {
        trim_crlf(line);
        trim_space(line);
        apply_line(line);
    }
    std::fclose(fp);
    return 0;
}

int conf_read()
{
    return conf_read_path(TARVIK_CONF_PATH);
}
