// Minimal log sink until the log server with its files and facilities exists:
// lines that pass the general level go to standard error.
#include "runtime/log.h"
#include <atomic>
#include <cstdarg>
#include <cstdio>

static std::atomic<int> g_log_level{XLOG_INFO};

int log_get_level(void) { return g_log_level.load(std::memory_order_relaxed); }

void log_set_level(int level) { g_log_level.store(level, std::memory_order_relaxed); }

void xlog(int flags, const char *fmt, ...)
{
    if ((flags & XLOG_LEVEL_MASK) > log_get_level() || fmt == nullptr)
        return;
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
}
