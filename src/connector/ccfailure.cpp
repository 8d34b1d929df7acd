// STAND-IN: retry schemes, the retry values of a failure and acting on it (closing,
// pausing, the long pause, the error limit).
#include "connector/ccfailure.h"

void connector_update_retries(connectorchild_t *cc, int level, int command, int status)
{
    if (cc == nullptr)
        return;
    // No rule asks for anything: no retry, no domain pause, no counted failure.
    cc->retryflags = 0;
    cc->holddelay = {0, 0};
    cc->lastlevel = level;
    cc->lastcommand = (mgp_operation_t)command;
    cc->lasterror = status;
}

void connector_handle_failed(connectorchild_t *, connector_event_t, int, int)
{
}
