// Phone books of MGP clients, kept in the tables "pb" and "pbentry" of the global database
// profile: books of a user, and global books that every user reads and administrators change.
#pragma once

struct mgp_oh_t;

// PBCREATE, PBDELETE, PBADD, PBUPDATE or PBREMOVE (op) with the request's options, for
// username; admin non-zero when the user may change any book. An MGP result code.
int pb_action(mgp_oh_t *request, int op, const char *username, int admin);
// PBLIST: appends the books or entries the request asks for to reply. The number of
// books or entries listed, or -1 when the database failed.
int pb_genlist_to(mgp_oh_t *request, const char *username, int admin, mgp_oh_t *reply);
