// Filter lists that routing conditions read. Not built yet: none is loaded.
#pragma once

// Marks every loaded filter list as stale so that it is reloaded on next use.
void filterlists_refresh(void);

struct QE;
struct filterlist_t;
struct vbuf_t;
// The filter list of that name, borrowed (registered unloaded when new); NULL for NULL.
filterlist_t *filterlist_findbyname(const char *name);
// Fills result with the result text of the first line of the list whose conditions hold
// for qe and returns 1; 0 when none holds or the list cannot be loaded.
int filterlist_match(filterlist_t *list, QE *qe, vbuf_t *result);
// Create and free the registry of filter lists.
void filterlists_init(void);
void filterlists_cleanup(void);
