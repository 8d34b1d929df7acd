// The delivery-report store behind the report engine: it keeps copies of the engine's
// records so that pending reports survive a restart. No backend is built yet.
#pragma once

struct dlr_t;
struct dlrfindarg_t;

// Starts the selected store; 0 on success.
int dlr_db_init(void);
// Closes it; nothing when none is selected.
void dlr_db_shutdown(void);
// Writes the record; 0 on success, and then clears 0x0800 and sets 0x0200 on it.
// REQUIRES: the engine's busy_lock (the flags change under it).
int dlr_db_save(dlr_t *dlr);
// Deletes the stored copy of a record that has 0x0200. REQUIRES: busy_lock.
void dlr_db_remove(dlr_t *dlr);
// 1 when the store keeps its records in the engine's memory.
int dlr_db_queue_internally(void);
// The store's by-id lookup: borrowed record or NULL.
dlr_t *dlr_db_extractbyid(const char *id);
// The keyword search of the store. REQUIRES: busy_lock. A held record or NULL.
dlr_t *dlr_db_extract(dlrfindarg_t *arg, const char *kw, int kwlen);
// The backend's clean-up of old records, when it has one.
void dlr_db_cleanup(void);
