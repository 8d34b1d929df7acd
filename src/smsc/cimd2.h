// CIMD2 (and its text variant SMSCI) driver: its set-up of a connector's protocol slots. Not built yet.
#pragma once

struct connector_t;

// Fills the connector's protocol slots with the CIMD2 driver; 0.
int cimd2_func_setup(connector_t *connector);
