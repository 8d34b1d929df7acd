// Connectors made from the CONNECTOR sections of a configuration, with their instance
// threads, and the registry that holds them. Not built yet: no section becomes a
// connector, so the registry stays empty and no thread is started.
#pragma once

struct dynconf3_t;

// The name of the connector that ROUTEDLR names (heap text), or NULL.
extern char *routedlr_name;

// Creates or updates every connector and the connector groups from the configuration.
// 1 only when a connector failed and test is set; otherwise 0 (a connector that failed is
// logged and left out).
int connector_createall(dynconf3_t *dc3, int update, int test);
// Reroutes the queue of every connector that has gone from the configuration.
void connector_reroute_if_needed(void);
// Starts the missing instance threads and route workers of every configured connector.
void connector_start_threads(void);
