// Makes test connectors findable by name (connector_getbyname) and countable (connectors)
// without handing them over: the registry owns none of them. empty_queues frees what was
// queued on them (the daemon does that at shutdown, not connector_free); call it before the
// connectors go.
#pragma once

#include "connector/connector.h"

struct ConnectorRegistry {
    ConnectorRegistry();
    ~ConnectorRegistry();
    ConnectorRegistry(const ConnectorRegistry &) = delete;
    ConnectorRegistry &operator=(const ConnectorRegistry &) = delete;

    void add(connector_t *connector);
    void empty_queues();
};
