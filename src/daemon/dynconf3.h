// Configuration store: typed getters keyed by conf_name_t.
// For now only the getters and keys that the runtime reads exist, and every getter
// answers "not set" so that callers fall back to their defaults.
#pragma once
#include <cstdint>
#include "runtime/vbuftype.h"

struct dynconf3_t;

enum conf_name_t {
    CONF_NO_NAME = 0,
    CONF_DEBUG,
    CONF_DLR_LOGLEVEL,
    CONF_GENERAL_CONNECTOR_LOGLEVEL,
    CONF_LOGLEVEL,
    CONF_LOGYEAR,
    CONF_NOLOGSERVER,
    CONF_PROFILING_THRESHOLD,
    CONF_ROTATELOGS,
    CONF_ROTATELOGS_DEBUG,
    CONF_SAT_LOGLEVEL,
};

int64_t dynconf3_get_long_value(dynconf3_t *conf, conf_name_t name, int64_t default_value);
double dynconf3_get_float_value(dynconf3_t *conf, conf_name_t name, double default_value);
void dynconf3_get_string_value(dynconf3_t *conf, conf_name_t name, vbuf_t **vp);
