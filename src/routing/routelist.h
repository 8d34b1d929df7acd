// Routing files: the global routing list of ROUTING and every other registered routing
// file, the matching of a message against their lines, and the keyword sessions that
// keyword lines open. A list is registered on first request and stays until shutdown; a
// refresh re-reads it. Searches hold a reference to the lines they walk, so a refresh may
// run while messages are routed: the old lines go with the last search over them.
#pragma once
#include "routing/routetarget.h"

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

struct QE;
struct connector_t;
struct connectorchild_t;
struct routetarget_t;

// Applies the target's user name, URL, plug-in argument and options to qe; nothing for NULL.
void routelist_apply_target(connectorchild_t *cc, QE *qe, routetarget_t *target);
// The global routing file (ROUTING), borrowed; NULL when none is loaded.
routelist_t *routelist_getglobal(void);
// Clears old and returns the registered routing file named filename (borrowed), registering
// a new one when needed; an empty name returns old.
routelist_t *routelist_load(routelist_t *old, const char *filename);
// Parses every registered routing file that is not loaded; 1 when all were read to their
// end, else 0.
int routelist_loadall(void);
// Parses that one list now when it is not loaded; same result.
int routelist_loadit(routelist_t *list);
// The target connector (borrowed) of the first rule of the file that matches qe, with its
// side effects applied; NULL when nothing matches. A rule may refuse qe by setting *error
// (error may be NULL).
connector_t *routelist_route(connectorchild_t *cc, routelist_t *routelist, QE *qe, int *error);

// What the routing file operations do; tests fill it to stand in for routing files.
struct routelist_dispatch_t {
    routelist_t *(*load)(routelist_t *old, const char *filename);
    int (*loadall)(void);
    connector_t *(*route)(connectorchild_t *cc, routelist_t *routelist, QE *qe, int *error);
};
extern routelist_dispatch_t routelist_dispatch;
