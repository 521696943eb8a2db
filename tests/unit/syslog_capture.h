// The syslog() calls of a test program, captured: the modules log through
// syslog(), and the definitions below take their calls in place of the C
// library's. Include it in one source file of a test program.
#pragma once

#include <stdarg.h>
#include <syslog.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace syslog_capture
{

using line_t = std::pair<int, std::string>; // priority, text

// Every line logged, in order. Read it directly where only one thread logs;
// take() where several may.
inline std::mutex mutex_lines;
inline std::vector<line_t> lines;

// The lines logged so far, from any thread; they are cleared.
inline std::vector<line_t> take()
{
    const std::lock_guard lock(mutex_lines);
    auto out = std::move(lines);
    lines.clear();
    return out;
}

[[gnu::format(printf, 2, 0)]] inline void capture(int prio, const char *fmt, va_list ap)
{
    char buf[1024];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    const std::lock_guard lock(mutex_lines);
    lines.emplace_back(LOG_PRI(prio), buf);
}

} // namespace syslog_capture

extern "C" void syslog(int prio, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    syslog_capture::capture(prio, fmt, ap);
    va_end(ap);
}

extern "C" [[gnu::format(printf, 3, 4)]] void __syslog_chk(int prio, int flag, const char *fmt,
                                                           ...);
extern "C" void __syslog_chk(int prio, int, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    syslog_capture::capture(prio, fmt, ap);
    va_end(ap);
}
