// Filter lists that routing conditions read. Not built yet: none is loaded.
#pragma once

// Marks every loaded filter list as stale so that it is reloaded on next use.
void filterlists_refresh(void);

struct filterlist_t;
// The filter list of that name, borrowed; NULL when none is loaded.
filterlist_t *filterlist_findbyname(const char *name);
