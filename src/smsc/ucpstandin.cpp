// STAND-IN: the UCP message handlers (submissions, notifications, message management).
#include "smsc/ucpops.h"

int ucp_handle_modify(connectorthread_t *, ucp_op_t *, connectorresp_t *, int)
{
    // STAND-IN: modifies a queued or forwarded message; until then EC 03.
    return 0;
}

int ucp_handle_inquiry(connectorchild_t *, ucp_op_t *, connectorresp_t *, int)
{
    // STAND-IN: answers an inquiry from the queues and forwarded messages; until then EC 03.
    return 0;
}

int ucp_handle_delete(connectorchild_t *, ucp_op_t *, connectorresp_t *, int)
{
    // STAND-IN: deletes queued or forwarded messages; until then EC 03.
    return 0;
}

