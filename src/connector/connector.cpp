#include "connector/ccstate.h"

pbuf_t *connectors = nullptr;
tree_t *connector_tree = nullptr;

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

void connector_foreach(connector_foreach_func_t, void *)
{
    // STAND-IN: the walk over the connector registry, built with the connector records.
}

void connector_gentlecloseall(int, connectorchild_t *)
{
    // STAND-IN: the gentle close of every connector, built with the shutdown order.
}

int connector_lockall(connectorchild_t *, pbuf_t **)
{
    // STAND-IN: the refresh pause of every instance, built with the refresh pause.
    return 1;
}

void connector_unlockall(connectorchild_t *, pbuf_t *)
{
    // STAND-IN: the release of the paused instances, built with the refresh pause.
}

int connector_shutdown(void)
{
    // STAND-IN: closing every connector at shutdown, built with the shutdown order.
    return 0;
}

void connectors_clear(void)
{
    // STAND-IN: freeing the connector registry, built with the connector records.
}

void connector_checkexpire(void)
{
    // STAND-IN: the expiry pass over the queues, built with expiry and retry.
}

void connector_verifyall(void)
{
    // STAND-IN: the --verify check of every connector, built with connector creation.
}
