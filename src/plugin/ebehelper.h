// The fork helper: a forked copy of the daemon, made before any thread exists, that starts
// external per-message programs on the daemon's behalf. Not built yet: no helper is forked.
#pragma once

// Forks the helper; 0 in the daemon (the helper itself never returns). Non-zero stops
// start-up.
int ebehelper_init(void);
// Asks a started helper to stop and waits for it, killing it when it does not end.
void ebehelper_shutdown(void);

struct connector_t;
// Fills the protocol slots of an EBE connector (one external program per message); 0.
int ebe_func_setup(connector_t *connector);
