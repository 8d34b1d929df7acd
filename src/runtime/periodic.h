// Repeated-message log: the first occurrence of a text is logged, later ones are counted
// and summarised at intervals that grow while the problem lasts (10 s, 20 s ... up to a
// day) and shrink again once it stops. Also the progress counter of long start-up loads.
#pragma once
#include <ctime>
#include "runtime/vbuftype.h"

struct connectorchild_t;

// State per message text.
struct periodic_entry_t {
    int count;     // occurrences since the last summary
    int delta;     // current interval in seconds, 5 .. 86400
    int facility;  // facility bits of the first occurrence's level
    time_t after;  // monotonic time at which the next summary is due
};

// Writes the first occurrence of an instance's text (the format "%s\n", level DEBUG) under
// the instance's own level and log file. The connector core registers it at start-up;
// without it such lines go to the general log.
typedef void (*periodic_cclog_func_t)(connectorchild_t *cc, const char *text);
void periodic_set_cclog(periodic_cclog_func_t func);

// Monotonic seconds used by this module; NULL reads the coarse monotonic clock (tests set it).
extern time_t (*periodic_clock)(void);

void periodic_init(void);
// One occurrence of text; cc is the connector instance it belongs to or NULL. level may
// carry a facility.
void periodic_entry(connectorchild_t *cc, int level, const vbuf_t *text);
// Writes the summaries that are due and shrinks the intervals of quiet entries.
void periodic_flush(void);
// Writes every pending summary, then frees the map; later reports are ignored.
void periodic_clear(void);

// Counts one step of the task title (a constant text) and writes a progress line at most
// every five seconds; a new title, or NULL, writes the previous title's count at once.
// Start-up thread only.
void periodic_log(const char *title, const char *suffix);
