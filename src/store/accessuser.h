// Users that may log in on a connector, held per connector. Not built yet: no connector
// has users.
#pragma once

struct accessuserholder_t;

// Frees all users of the holder, its indexes, lock and record; NULL is ignored.
void accessuserholder_free(accessuserholder_t *holder);
