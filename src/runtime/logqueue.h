// The log server's destinations, shared by the log writer (log.cpp) and the rotation
// (logrotate.cpp) only; no other module includes this header.
//
// Lock order as in log.h: logserver_lock, then a destination's own lock.
#pragma once
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/types.h>

#include "runtime/log.h"
#include "runtime/mutex.h"
#include "runtime/tcmap.h"

// One destination: an open log file (for the general facility also the debug log).
// Its members are changed under the log lock; lock guards the streams.
struct logqueue_t {
    int facility;
    char *arg;       // object name, NULL for unnamed facilities
    char *logfile;   // NULL when the log directory is unusable
    char *logfile2;  // the debug log (general facility only)
    mutex_t *lock;
    FILE *fp;
    FILE *fp2;
    // The streams' buffers, kept over reopening; a stream is closed before its buffer goes.
    char *buf;
    char *buf2;
    time_t opened_at;   // last write; 0 makes the next write reopen the files
    time_t rotated_at;  // time rotation: local seconds of the last period check
    // Size rotation keeps its own mark in plain seconds, so the two kinds of rotation of
    // one destination never read each other's time.
    time_t size_rotated_at;
    // Moved aside by the global time rotation: set by the walk over connectors,
    // plug-ins, database profiles and groups, cleared for a connector's own period.
    int timerotate;
    // Sizes of the open files as this process wrote them (-1: not known), so that the
    // size check after each write needs no system call until the limit is reached.
    off_t size;
    off_t size2;
    // Under lock: what the last line written under the log lock learnt, so that the next
    // lines of a connector or PDU log take only this destination's lock. Valid while the
    // rotation generation is fast_gen, before fast_until (UTC seconds: the next period
    // boundary of the global or the connector's own rotation), for the same own rotation
    // values and write mode; fast_size is the size rotation to apply after each write.
    bool fast_ok;
    int fast_mode;
    uint64_t fast_gen;
    time_t fast_until;
    rotate_params_t fast_own;
    rotate_params_t fast_size;
    // Under lock: a spell of lines that could not be written (file gone, disk full): the
    // first failure's errno (0: none), its file (logfile or logfile2) and when. The next
    // line written to the file tells of it first; fail_noted: the general log was told.
    int fail_errno;
    const char *fail_path;
    time_t failed_at;
    bool fail_noted;
};

// The log lock (log_lock takes it) and the destinations by facility and name. The map is
// NULL while the log server is not running; it changes only under the lock.
extern mutex_t *logserver_lock;
extern std::atomic<TCMAP *> logserver_map;

// REQUIRES: logserver_lock. The destination, or NULL (borrowed; the map owns it).
logqueue_t *logqueue_find(TCMAP *map, int facility, const char *name, size_t namelen);
// REQUIRES: logserver_lock. As logqueue_find, but creates a missing destination (with its
// file paths); NULL only when out of memory.
logqueue_t *logqueue_get(TCMAP *map, int facility, const char *name, size_t namelen);
// REQUIRES: the destination's lock, or logserver_lock with nobody else able to write.
// Closes the streams and forgets their sizes; the next write reopens them.
void logqueue_close(logqueue_t *q);

// REQUIRES: logserver_lock. Calls func for every destination.
template <typename F>
void logqueue_foreach(TCMAP *map, F func)
{
    tcmapiterinit(map);
    int ksiz = 0;
    const char *k;
    while ((k = static_cast<const char *>(tcmapiternext(map, &ksiz))) != nullptr) {
        int vsiz = 0;
        const void *v = tcmapiterval(k, &vsiz);
        logqueue_t *q = nullptr;
        if (v != nullptr && vsiz == (int)sizeof q) {
            memcpy(&q, v, sizeof q);
            func(q);
        }
    }
}

// ---- rotation (logrotate.cpp), as the writer calls it ----

// REQUIRES: the log server is not running. Global settings back to their defaults, the
// period clock started at now, a walk due.
void logrotate_reset(time_t now);
// REQUIRES: logserver_lock. No global rotation until the rotation settings are read.
void logrotate_disable(void);
// REQUIRES: logserver_lock, no destination lock. The global period check, at every line
// and at every flush: past a period boundary it moves the general, profiling and corvane
// logs and every destination marked for time rotation, and makes a walk due.
void logrotate_timecheck(TCMAP *map, time_t now);
// REQUIRES: logserver_lock, not q->lock. A connector's own period check before its
// connector log line is written; own NULL or without a period means the global period.
void logrotate_timecheck_own(logqueue_t *q, const rotate_params_t *own, time_t now);
// REQUIRES: logserver_lock and q->lock. The size check after a write, by own or, when
// own is NULL, by the global settings. Returns 1 when a file was moved aside.
int logrotate_sizecheck(logqueue_t *q, const rotate_params_t *own, time_t now);
// Bumped (under logserver_lock) whenever a setting or a mark of the rotation changes: a
// destination's fast_gen from before then sends its next line through the log lock.
extern std::atomic<uint64_t> logrotate_gen;
// REQUIRES: logserver_lock. The UTC second from which the global period check, or with
// own_check q's own (own, else the global period), may move a file; until then neither can
// act.
time_t logrotate_quiet_until(const logqueue_t *q, const rotate_params_t *own, int own_check);
// REQUIRES: logserver_lock. The size rotation that logrotate_sizecheck applies for own.
rotate_params_t logrotate_size_params(const rotate_params_t *own);
// REQUIRES: q->lock; q not the general facility. The size check after a write by rp.
int logrotate_sizecheck_by(logqueue_t *q, const rotate_params_t *rp, time_t now);
// REQUIRES: logserver_lock. 1 when logrotate_walk should run after the lock is released.
int logrotate_walk_due(void);
// REQUIRES: logserver_lock NOT held (it takes the connectors', plug-ins', profiles' and
// groups' locks, then the log lock). Learns which destinations the global time rotation
// moves and moves those that a passed boundary found unknown.
void logrotate_walk(void);
