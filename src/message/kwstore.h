// The keyword store: messages remembered by their addresses and keyword so that later
// operations can find them. Not built yet: nothing is stored.
#pragma once

struct QE;
struct dynconf3_t;

// Starts the store's backend; its start result (0 success).
int kwstore_init(void);
// Re-reads the settings; at start and on every refresh.
void kwstore_refresh(dynconf3_t *dc3);
void kwstore_shutdown(void);
// Remembers the message by its addresses and keyword.
void kwstore_add(QE *qe);
