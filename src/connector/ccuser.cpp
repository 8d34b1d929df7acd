// STAND-IN: users and sessions on instances; nobody logs in and no session is counted.
#include "connector/ccuser.h"

#include "connector/connector.h"
#include "runtime/mutex.h"

void connector_get_username(connectorchild_t *, vbuf_t *buffer) { vbuf_init(buffer); }

void connector_sessions_free(connector_t *connector)
{
    if (connector == nullptr)
        return;
    if (connector->sessions != nullptr)
        tcmapdel(connector->sessions);
    connector->sessions = nullptr;
    mutex_destroy(connector->sessions_lock);
    connector->sessions_lock = nullptr;
}
