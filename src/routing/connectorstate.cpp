// STAND-IN: the saved connector state in its store backend.
#include "routing/connectorstate.h"

#include "connector/ccstate.h"
#include "runtime/log.h"

int connectorstate_init(backend_t)
{
    return 0;
}

int connectorstate_save(connector_t *connector)
{
    if (connector == nullptr)
        return 0;
    int forced = connector_getflags(connector, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_FORCED_CLOSE;
    xlog(XLOG_DEBUG, "%s: %s forced close %d, not saved: no store yet\n", __func__,
         connector->name, forced ? 1 : 0);
    return 0;
}

void connectorstate_shutdown(void) {}

void connectorstate_load(connector_t *) {}
