// Connectors from configuration sections (not built yet).
#include "routing/connectorsetup.h"

list_t *connectors = nullptr;
char *routedlr_name = nullptr;

int connector_createall(dynconf3_t *, int, int)
{
    return 0;
}

void connector_reroute_if_needed(void) {}

void connector_start_threads(void) {}
