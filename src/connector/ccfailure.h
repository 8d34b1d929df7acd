// Failure handling of instances: the retry values a failure sets on the instance, and what
// the instance does about a failure (closing, pausing, the long pause). Not built yet:
// no retry rule is looked up and a failure changes nothing but the record of it.
#pragma once
#include "connector/connector.h"

// Sets the instance's retry values for a failure of command with status at level (0
// connection, 1 message).
void connector_update_retries(connectorchild_t *cc, int level, int command, int status);
// Acts on a failure of the instance: closes, pauses or gives the long pause.
void connector_handle_failed(connectorchild_t *cc, connector_event_t event, int event_flags,
                             int rc);
