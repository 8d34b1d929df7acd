// OIS driver: its set-up of a connector's protocol slots. Not built yet.
#pragma once

struct connector_t;

// Fills the connector's protocol slots with the OIS driver; 0.
int ois_func_setup(connector_t *connector);
