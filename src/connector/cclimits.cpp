/*
 * Keeps the standard waits in one constant table, starts the changeable connector_limits as a copy
 * of it, and copies the table back on reset.
 */
#include "connector/cclimits.h"

// Designated initializers follow the order of the struct's fields, and a field left out here would
// start as 0, so a new limit needs its line here too.
static const connector_limits_t production_limits = {
    .refresh_pause_secs = 45,
    .gentleclose_secs = 9,
    .closereader_turns = 300,
    .waitfor_tenths = 300,
    .connect_timeout_secs = 60,
    .domain_connect_timeout_secs = 15,
    .closeall_drain_turns = 50,
    .closeall_idle_turns = 200,
    .shutdown_turns = 60,
    .reroute_quiet_secs = 4,
    .refresh_turn_msecs = 1000,
    .close_pause_msecs = 100,
    .shutdown_turn_msecs = 250,
    .hold_pause_msecs = 1000,
    .error_pause_msecs = 1000,
    .read_slice_msecs = 1000,
    .csm_logout_secs = 5,
    .csm_turn_msecs = 1000,
    .outgoing_start_msecs = 1000,
    .throttle_step_msecs = 1000,
    .softmax_pause_msecs = 100,
    .proxy_trn_maxage_secs = 600,
    .proxy_trn_maxcount = 10000,
};

connector_limits_t connector_limits = production_limits;

void connector_limits_reset(void) { connector_limits = production_limits; }
