// The programs' own throttles: none applies.
// Same names and signatures as the daemon's module, so that the shared connector and
// driver code links and runs in a single-threaded program without that service.
#include "routing/throttle.h"

int cc_throttle_in(connectorchild_t *, QE *, throttling_result_t *)
{
    return 0;
}

void throttle_control(throttle_t *, int, const char *) {}

void throttle_control_cc(connectorchild_t *) {}
void throttle_control_cc_parts(connectorchild_t *, int) {}

void throttle_destroy(throttle_t *) {}

int throttling_check(const char *, QE *, int, time_t, throttling_result_t *)
{
    return 0;
}

int throttling_check_list(pbuf_t *, QE *, int, time_t, throttling_result_t *)
{
    return 0;
}

void throttling_result_cleanup(throttling_result_t *) {}

void throttling_result_init(throttling_result_t *) {}
