// Log rotation: the global settings (ROTATELOGS and ROTATELOGS_DEBUG) and a connector's
// own ones move a log file aside when it grows beyond a size, keeping a count of numbered
// files, or when a calendar period ends, stamping the file with the period's start. The
// log writer (log.h) checks them as it writes and at every flush; this header is what the
// configuration readers need.
#pragma once
#include <sys/types.h>

struct dynconf3_t;

// Rotation settings of a log file: a period (secs > 0) or a size limit with a file count.
struct rotate_params_t {
    int secs;
    off_t size;
    int count;
};

// log_parse_rotate_values returns the count of numbers read (1: a period, 2: a size and
// a file count) or 0 on a syntax error, leaving parsed unchanged.
int log_parse_rotate_values(const char *parameter, const char *value, rotate_params_t *parsed);
void log_update_rotate_values(dynconf3_t *conf);
// The ROTATELOGS and ROTATELOGS_DEBUG texts as the configuration reader found them (and
// so can tests); NULL or "" when not set.
void log_update_rotate_values2(const char *rotatelogs, const char *rotatelogs_debug);
