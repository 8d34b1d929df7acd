// Process-wide state of the connector core that exists before any connector: the lock of
// the concatenation reference counter and the lock of the total queue size.
#pragma once

struct mutex_t;

// Guards the concatenation reference counter of the splitting; NULL before connector_init.
extern mutex_t *concat_refno_lock;

// Creates the lock of the concatenation reference counter and registers how the
// repeated-message log writes an instance's lines and what reassembly needs of the core;
// called once at start.
void connector_init(void);
// Destroys the lock of the concatenation reference counter; at shutdown.
void connector_concat_refno_clear(void);
void connector_totalqueuesize_init(void);
void connector_totalqueuesize_clear(void);
// The lock of the cached total queue size, borrowed.
struct mutex_t *connector_totalqueuesize_lock(void);
