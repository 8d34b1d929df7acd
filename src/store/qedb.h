// The message store: queued messages saved through the selected backend so that they
// survive a restart. No backend is built yet: opening, loading and closing do nothing.
#pragma once

// Open the store, load its messages into the queues, and close it; 0 when the backend has
// no such operation. A non-zero result of qe_db_init or qe_db_loadall stops start-up.
int qe_db_init(void);
int qe_db_loadall(void);
void qe_db_shutdown(void);
// The backend's clean-up of old records, when it has one.
void qe_db_cleanup(void);
