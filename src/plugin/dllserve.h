// The instance loops of connectors driven by a plug-in: EBE and library drivers (DLL).
#pragma once

struct connectorthread_t;

// Each runs the outgoing session of its instance until it ends: 0, or -1 when it could serve no session
// (counted as a failed connect, so the instance waits before it tries again).
int ebe_serve(connectorthread_t *ct);
int dll_serve(connectorthread_t *ct);
