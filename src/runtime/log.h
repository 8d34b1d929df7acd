// Logging: every diagnostic line goes through xlog and its variants with a flags word
// that combines a level (bits 0-3) and a facility (bits 4-7). The facility picks the
// file in the log directory ("general" and "debug", "connector.NAME", "pdu.NAME", ...)
// and the shape of the line; levels set from the configuration filter lines before any
// formatting. Files are rotated by size or by calendar period (ROTATELOGS; logrotate.h).
//
// Lock order: the log lock is taken after every module lock and before a destination's
// own lock. Nothing may log while holding the log lock (log_lock).
#pragma once
#include <cstdint>
#include <ctime>
#include <sys/types.h>

#include "runtime/logrotate.h"

struct dynconf3_t;
struct eei_client_t;
struct pbuf_t;
struct vbuf_t;

#define XLOG_FATAL 0
#define XLOG_CRITICAL 1
#define XLOG_ERROR 2
#define XLOG_WARNING 3
#define XLOG_INFO 4
#define XLOG_DEBUG 5
#define XLOG_DEBUG2 6
#define XLOG_LEVEL_MASK 0x0f

#define XLOG_FAC_GENERAL 0x00
#define XLOG_FAC_CONNECTOR 0x10
#define XLOG_FAC_EEI 0x20
#define XLOG_FAC_PLUGIN 0x40
#define XLOG_FAC_PDU 0x50
#define XLOG_FAC_DLR 0x60
#define XLOG_FAC_PROFILING 0x70
#define XLOG_FAC_SAT 0x80
#define XLOG_FAC_DB 0x90
#define XLOG_FAC_SERVICE 0xA0
#define XLOG_FAC_CORVANE 0xB0
#define XLOG_FAC_GROUP 0xC0
#define XLOG_FAC_THROTTLE 0xD0
#define XLOG_FAC_HTTP 0xE0
#define XLOG_FAC_MASK 0xf0

// Size of the buffer that log_gettime fills (stamp and NUL).
#define LOG_TIMESTAMP_SIZE 27

// A per-object level check: 1 lets the line through.
typedef int (*xlog_callback_t)(void *obj, int flags);

// 1: every line is also printed on standard output (set by the daemon's options).
extern int logstdout;

// Writing. Formats start with the writing function's name and ": " and end with "\n".
// Control bytes inside a message are written as visible escapes (\n, \r, \t, \xNN), so a
// value from a peer cannot break the file's line structure.
void xlog(int flags, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void xlog_cb(xlog_callback_t cb, void *obj, rotate_params_t *rotate_params, int flags,
             const char *fmt, ...) __attribute__((format(printf, 5, 6)));
void xlog_cb2(xlog_callback_t cb, void *obj, const char *name, int flags, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
// rotate_params: a connector's own rotation, used for connector and PDU lines when it
// sets a size or a period.
void xlog_cb3(xlog_callback_t cb, void *obj, const char *name, rotate_params_t *rotate_params,
              int flags, const char *fmt, ...) __attribute__((format(printf, 6, 7)));
void xlog_group(const vbuf_t *name, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void xlog_eei(const eei_client_t *client, int level, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void xlog_throttle(const vbuf_t *name, int level, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void xlog_http(const char *name, int level, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
// Writes an already formatted connector log line; now 0 means the present time.
void xlogconnector(int flag, const char *name, rotate_params_t *rotate_params, const char *outstr,
                   time_t now);

// Writes the time stamp of a log line into buf (LOG_TIMESTAMP_SIZE bytes) and stores
// the seconds in now when given; returns the stamp's length plus one.
int log_gettime(char *buf, time_t *now);

// Life cycle and settings.
void logserver_alloc(void);
void logserver_initvalues(dynconf3_t *conf);
void log_setlevels(dynconf3_t *conf, int fromcmd, int first);
void log_enable_flushlogs(void);
void logserver_flush(void);
void logserver_free(void);
int getloglevelfromstr(const char *str);
void log_capture(void);
// The captured messages (heap strings owned by the array), or NULL when not capturing.
pbuf_t *log_get_captured(void);
void log_lock(const char *caller);
void log_unlock(const char *caller);

// The settings above once read from the configuration: the configuration readers call
// these with the values they found (and so can tests).
void logserver_initvalues2(int nologserver, int logyear);
// general, connector, delivery-report and address-pool levels.
void log_setlevels2(int general, int connector, int dlr, int sat);

// The clock of time stamps and rotation; NULL means the wall clock with the configured
// offset (xgettime2).
extern void (*log_clock)(time_t *secs, int *usecs);

// The general log level (0..6); lines above it are not written.
int log_get_level(void);
// The global connector log level (GENERAL_CONNECTOR_LOGLEVEL), new connectors' default.
int log_get_connector_level(void);
// The global delivery-report log level (DLR_LOGLEVEL), connectors' default.
int log_get_dlr_level(void);
void log_set_level(int level);
