// Clocks and time formats. Wall-clock readings carry a process-wide offset so that a
// gateway can run shifted from its host's clock; intervals use the monotonic clock.
// Also: the date texts of UCP, CIMD2, SMPP and GSM and GSM 03.40 relative validity
// periods.
// Everything here is reentrant: broken-down times live in the caller's frame.
#pragma once
#include <sys/time.h>
#include <ctime>
#include "runtime/protocol.h"
#include "runtime/vbuftype.h"

// One moment on both clocks: the wall clock (with the time offset) and the monotonic one.
struct multitime_t {
    struct timeval wallclock;
    struct timeval monotonic;
};

// Clocks.
void set_time_offset(int offset);
time_t xgetsecs2(const char *funcname);
void xgettime2(time_t *secs, int *usecs);
void xgettime(time_t *secs, int *msecs);
// The clock of holds (how long a queued message waits: a retry pause, a throttle's delay,
// a delay an operator asked for). Holds are intervals, so it runs on the monotonic clock;
// it reads as the wall clock did at its first reading in the process, so that a hold still
// shows as a time of day, while a later step of the wall clock neither stretches nor cuts
// a hold.
void xgettime_hold(struct timeval *tv);
time_t get_timing_secs(struct timespec *ts);
void get_timing_tv(struct timeval *tv);
void xpause(int ms);
// Appends the local time of tid (now when 0) as YYYYMMDDhhmmss; returns the new length.
int gettimestamp(vbuf_t *vbuf, time_t tid);

// timeval helpers.
void tv_assign2(struct timeval *tv, time_t secs, long usecs);
void tv_assign(struct timeval *tv, time_t secs, long msecs);
int tv_compare(const struct timeval *tv1, const struct timeval *tv2);
void tv_diff(const struct timeval *tv_from, const struct timeval *tv_to, struct timeval *diff);
void tv_add(struct timeval *tv, const struct timeval *extra);
int tv_parse(struct timeval *tv, const char *text);

// Protocol date texts. flags: CALC_PROTOTIME_RELATIVE (SMPP relative time),
// CALC_PROTOTIME_SECONDS (UCP with seconds). tz replaces the zone of SMPP and GSM texts.
#define CALC_PROTOTIME_RELATIVE 0x1
#define CALC_PROTOTIME_SECONDS 0x2
int calc_prototime(vbuf_t *vbuf, time_t secs, int protocol, const char *tz, int flags);
// Reads a protocol date text as local time (the fields it lacks come from now); 0 when
// the text does not have the protocol's form. calc_parsetime reads against the clock.
time_t calc_parsetime2(const char *ptr, int protocol, time_t now);
time_t calc_parsetime(const char *ptr, int protocol);
// mktime, the one way the code calls it. The C library sets up the time zone inside it
// under a lock of its own that the thread sanitizer cannot see; this frame (never inlined)
// names those races in the suppressions even where the library has no symbols.
time_t xmktime(struct tm *tm);

// GSM 03.40 (3GPP TS 23.040) relative validity period.
int gsm340_parsevp(int vp);
int gsm340_calcvp(long xsecs);
