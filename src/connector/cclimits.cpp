#include "connector/cclimits.h"

static const connector_limits_t production_limits = {
    45, 9, 300, 300, 60, 15, 50, 200, 60, 4, 1000, 1000, 1000,
};

connector_limits_t connector_limits = production_limits;

void connector_limits_reset(void) { connector_limits = production_limits; }
