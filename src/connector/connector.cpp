#include "connector/connector.h"

int connector_logcheck(connector_t *connector, int level)
{
    if (connector == nullptr)
        return 1;
    int own = (level & 0xf0) == XLOG_FAC_DLR ? connector->dlr_loglevel : connector->loglevel;
    return own >= (level & XLOG_LEVEL_MASK) ? 1 : 0;
}

int connectorchild_logcheck(void *cc, int level)
{
    connectorchild_t *child = (connectorchild_t *)cc;
    return connector_logcheck(child ? child->connector : nullptr, level);
}

void connector_foreach(connector_foreach_func_t, void *) {}

void connector_gentlecloseall(int, connectorchild_t *) {}

int connector_lockall(connectorchild_t *, pbuf_t **)
{
    return 1;
}

void connector_unlockall(connectorchild_t *, pbuf_t *) {}

int connector_shutdown(void)
{
    return 0;
}

void connectors_clear(void) {}

void connector_checkexpire(void) {}

void connector_verifyall(void) {}
