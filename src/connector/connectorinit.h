// Process-wide state of the connector core that exists before any connector: the lock of
// the concatenation reference counter and the lock of the total queue size.
#pragma once

// Creates the lock of the concatenation reference counter and registers how the
// repeated-message log writes an instance's lines; called once at start.
void connector_init(void);
// Destroys the lock of the concatenation reference counter; at shutdown.
void connector_concat_refno_clear(void);
void connector_totalqueuesize_init(void);
void connector_totalqueuesize_clear(void);
// The lock of the cached total queue size, borrowed.
struct mutex_t *connector_totalqueuesize_lock(void);
