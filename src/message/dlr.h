// The delivery-report engine at start, refresh and stop: its indexes and store, the
// import of stored and spooled reports, and the expiry pass. Not built yet: there are no
// report records.
#pragma once

struct dynconf3_t;

// Creates the indexes and starts the report store; the store's start result (0 success).
int dlr_init(void);
// Re-reads the engine's settings; at start and on every refresh.
void dlr_refresh(dynconf3_t *dc3);
// Loads the report store and the queued legacy spool files; convert 1 rewrites the store
// and keeps the legacy records persistent. 0, or -1 when the store failed to load.
int dlr_import(int convert);
// One expiry pass.
void dlr_checkexpire(void);
// Saves and frees every record and closes the store.
void dlr_shutdown(void);
