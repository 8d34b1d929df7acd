// Profiling: operations that may block are timed on the monotonic clock and those that
// take at least the configured threshold are written to the profiling log.
#pragma once
#include <cstdint>
#include <ctime>
#include "runtime/vbuftype.h"

// The start on the monotonic clock in nanoseconds, 0 for "not started": one word, since
// every queued message carries one. A record belongs to the thread that started it.
struct profiling_t {
    int64_t start_ns;
};

// The profiling settings, set from the configuration at start and on refresh: operations
// that take at least profiling_threshold seconds go to the profiling log while
// profiling_enabled is set (threshold 0 or more).
extern int profiling_enabled;
extern double profiling_threshold;

void profiling_init(profiling_t *data);
void profiling_release(profiling_t *data);
void profiling_start(profiling_t *data);
// Logs the time since profiling_start with the text of op when profiling is on and the
// time reaches profiling_threshold.
void profiling_complete(profiling_t *data, const vbuf_t *op);
// profiling_complete for an operation a driver read: "operation NAME[ LABEL WHO][ with
// message ID] on WHERE"; LABEL and WHO are left out when who is empty or NULL, the message
// when id is 0.
void profiling_complete_op(profiling_t *data, const char *name, const char *label,
                           const vbuf_t *who, int64_t id, const char *where);
