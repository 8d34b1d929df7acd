// STAND-IN: the queue sizes of the queue administration; the connectors' queue lists only.
#include "connector/ccqueuesize.h"

#include "connector/ccstate.h"
#include "connector/connector.h"
#include "runtime/listtype.h"

int connectors_totalqueuesize(time_t)
{
    int total = 0;
    for (int i = 0; i < pbuf_size(connectors); i++) {
        auto *connector = static_cast<connector_t *>(pbuf_getat(connectors, i));
        if (connector_getflags(connector, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_REMOVED)
            continue;
        total += list_size(connector->queue);
    }
    return total;
}
