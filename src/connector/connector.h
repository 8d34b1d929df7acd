// Connector records and the per-connector log checks.
// Until the connector core exists there are no connectors: the records carry only the
// members that the runtime reads, and connector_foreach visits nothing.
#pragma once
#include "runtime/log.h"

struct connector_t {
    char *name;
    int loglevel;
    int dlr_loglevel;
    rotate_params_t *rotate_params;
};

struct connectorchild_t {
    connector_t *connector;
    int instance;
};

typedef void (*connector_foreach_func_t)(connectorchild_t *cc, void *arg);

// True (1) when the connector's own level lets a line of this level through.
int connector_logcheck(connector_t *connector, int level);
int connectorchild_logcheck(void *cc, int level);
void connector_foreach(connector_foreach_func_t func, void *arg);
