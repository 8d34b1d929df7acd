// Keyword sessions: routing decisions remembered per pair of addresses, kept in their own
// store. None is built yet: nothing is loaded, expired or saved.
#pragma once

// Loads the sessions from their store, then from the legacy session file; 0 or the
// store's failure.
int kwsessions_load(void);
// Expires sessions whose time has passed.
void kwsessions_expire(void);
// Flushes, frees and closes the sessions and their store.
void kwsessions_shutdown(void);
// The backend's clean-up of old records, when it has one.
void kwsession_db_cleanup(void);
