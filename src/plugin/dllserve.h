// The instance loops of connectors driven by a plug-in: EBE and library drivers (DLL).
#pragma once

struct connectorthread_t;

// Each runs the outgoing session of its instance until it ends. 0.
int ebe_serve(connectorthread_t *ct);
int dll_serve(connectorthread_t *ct);
