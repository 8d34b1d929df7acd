// Users and credits: the batched user and credit updates written to the database, and
// the credit replication between gateway nodes. Not built yet: nothing is batched.
#pragma once

struct dynconf3_t;

// Creates the batched operations; with a node id and the credit replication on, checks
// the users table and starts the cluster link.
void user_ops_init(dynconf3_t *dc3);
// Writes the batched updates; with summarize also sums the replicated users due.
void user_ops_flush(int summarize);
// Re-reads the replicated users when the credit replication is on.
void user_ops_reload(void);
// Frees the batched operations and stops the cluster link.
void user_ops_shutdown(void);
