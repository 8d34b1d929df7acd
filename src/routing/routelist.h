// Routing files: the global routing list of ROUTING and every other registered routing
// file, and the keyword-session store that routing decisions fill. Not built yet: no file
// is loaded, so nothing routes.
#pragma once

struct dynconf3_t;
struct routelist_t;

// Creates the registry of routing lists; with init_kwsessions also opens the
// keyword-session store and returns that result (0 success).
int routelist_init(int init_kwsessions);
// Clears all loaded routing lists, loads the global one of ROUTING, then all others.
void routelist_refresh(dynconf3_t *dc3);
// Destroys all routing lists and the registry.
void routelist_shutdown(void);
// The file name of a loaded routing file, borrowed; NULL for NULL.
const char *routelist_filename(const routelist_t *routelist);
