// Clocks and time formats. Wall-clock readings carry a process-wide offset so that a
// gateway can run shifted from its host's clock; intervals use the monotonic clock.
// Also: the date texts of UCP, CIMD2, SMPP and GSM, GSM 03.40 relative validity
// periods, ISO 8601 durations, the base and spool directories, byte-sum checksums,
// PDU hex dumps, URL form decoding and small command-line helpers.
// Everything here is reentrant: broken-down times live in the caller's frame.
#pragma once
#include <sys/time.h>
#include <ctime>
#include "runtime/protocol.h"
#include "runtime/vbuftype.h"

// Owned by the multimedia code; holds the compiled dateTime matcher.
struct parseinfo_t;

// State of the ISO 8601 duration parser.
struct dateinfo_t {
    int timepart;     // 1 after "T"
    int decimalpart;  // 1 after "."
    int negvalue;     // sign of the field being read
    int negdefault;   // 1 when the duration starts with "-"
    int value;        // digits read so far
    int fieldseen;    // last designator: 0 none, 1 Y, 2 month M, 3 D, 4 H, 5 minute M, 6 S
    double divisor;   // weight of the next fraction digit, in microseconds
    double dvalue;    // fraction read so far, in microseconds
};

// Clocks.
void set_time_offset(int offset);
time_t xgetsecs2(const char *funcname);
void xgettime2(time_t *secs, int *usecs);
void xgettime(time_t *secs, int *msecs);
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

// GSM 03.40 (3GPP TS 23.040) relative validity period.
int gsm340_parsevp(int vp);
int gsm340_calcvp(long xsecs);

// XML dateTime read with the date matcher of info: seconds since the epoch, or -1 when
// the text does not match. tm receives the local broken-down time of the result, so that
// mktime(tm) gives it back.
time_t xml_parse_time2(const char *value, struct tm *tm, struct parseinfo_t *info);
time_t xml_parse_time(const char *value, struct parseinfo_t *info);
// XML dates: a duration ("P...", "-P...") is stored field by field in expdate with
// *relative = 1; an absolute dateTime gives *relative = 0.
int xml_parse_date(const char *buf, struct tm *expdate, int *relative, int *usecs,
                   struct parseinfo_t *parseinfo);
void xml_dateadd(const struct tm *base, const struct tm *diff, struct tm *result);

// Directories. zovdir_init returns a heap copy of ZOVDIR (default "/etc/zov").
// spooldir_init takes the configured SPOOLDIR value (NULL or empty when not set);
// a relative value lies below the base directory. It creates the directory when
// missing, checks that files can be made in it, and returns a heap path or NULL.
char *zovdir_init(void);
char *spooldir_init(const char *spooldir_setting);
int kax_unlink(const char *name);

// Checksums and dumps.
int calc_checksum(const void *buf, int len);
int append_checksum(vbuf_t *vbuf, int offset);
void xpdudump(const char *text, const void *data, int len);

// Other helpers.
int unescape_url(char *url, int len);
void checkarg(const char *option, int curarg, int maxarg);
void fail_invalidoption(const char *command, const char *ptr);
int stty_getwinsize(int *rows, int *cols);
