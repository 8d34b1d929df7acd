// Logging: every diagnostic line goes through xlog with a flags word that combines a
// level (bits 0-3) and a facility (bits 4-7).
#pragma once
#include <cstdint>
#include <sys/types.h>

// Rotation settings of a log file: a period (secs > 0) or a size limit with a file count.
struct rotate_params_t {
    int secs;
    off_t size;
    int count;
};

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

void xlog(int flags, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// The general log level (0..6); lines above it are not written.
int log_get_level(void);
void log_set_level(int level);
