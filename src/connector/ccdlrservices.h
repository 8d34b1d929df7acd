// The connector core's side of the report engine: fills the engine's table of calls into the
// connectors (receiving report messages, routing, plug-ins, proxy partners).
#pragma once

// At start-up, before any report arrives.
void connector_dlr_services(void);
