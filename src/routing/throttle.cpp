// STAND-IN: THROTTLE sections and the throttles they define.
#include "routing/throttle.h"

int throttling_init(dynconf3_t *)
{
    return 0;
}

void throttling_trim(void) {}

void throttle_destroy(throttle_t *) {}

void throttling_result_init(throttling_result_t *result)
{
    if (result == nullptr)
        return;
    result->delay = 0;
    vbuf_init0(&result->status_info_text);
    vbuf_init0(&result->reroute_to);
}

void throttling_result_cleanup(throttling_result_t *result)
{
    if (result == nullptr)
        return;
    vbuf_freeptr(&result->status_info_text);
    vbuf_freeptr(&result->reroute_to);
}

throttling_ops_t throttling_ops;

int throttling_check(const char *name, QE *qe, int incoming, time_t now,
                     throttling_result_t *result)
{
    if (throttling_ops.check == nullptr)
        return THROTTLING_PASS;
    return throttling_ops.check(name, qe, incoming, now, result);
}

int throttling_check_list(pbuf_t *, QE *, int, time_t, throttling_result_t *)
{
    return THROTTLING_PASS;
}

throttle_dispatch_t throttle_dispatch = {};

// Nothing throttles, so nothing holds.
void throttle_control_cc(connectorchild_t *) {}

throttle_t *throttle_create(int, int)
{
    return nullptr;
}

throttle_t *throttle_setspeed(throttle_t *throttle, int, int)
{
    // STAND-IN: throughput throttles (h-throttle); until then no throttle is made.
    return throttle;
}

throttle_t *throttle_update(throttle_t *throttle, int, int)
{
    // STAND-IN: throughput throttles (h-throttle); until then no throttle is made.
    return throttle;
}
