// STAND-IN: connectors created from CONNECTOR sections, with their threads.
#include "routing/connectorsetup.h"

char *routedlr_name = nullptr;

int connector_createall(dynconf3_t *, int, int)
{
    return 0;
}

void connector_reroute_if_needed(void) {}

void connector_start_threads(void) {}
