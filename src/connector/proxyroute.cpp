// STAND-IN: routing to proxy partners, built with the proxy sessions.
#include "connector/proxy.h"

// No master has slaves yet.
connector_t *proxy_nextroutingtarget(connectorchild_t *, QE *, int *, connector_t *)
{
    return nullptr;
}
