// The MySQL driver over MariaDB Connector/C: one connection per pooled handle, lazy
// reconnects (after a reload, a lost connection or a communication error), deadlock
// retries, result rows into result sets, and quoting with the server's escaping. A
// database that stays unreachable for longer than the profile's reconnect_limit_ms fails
// the statements that need it (logged once per outage); each later statement tries to
// connect again.
#pragma once
#include "store/db.h"

struct st_mysql;

void db_mysql_register(dbprofile_t *profile);
int db_mysql_init(DBH *dbh);
void db_mysql_close(DBH *dbh);
int db_mysql_exec(DBH *dbh, const vbuf_t *sql, int charset, int *err);
int db_mysql_appendquoted(DBH *dbh, vbuf_t *buf, mgp_option_t *opt, mgp_type_t type);
// Locks the handle and returns its live connection, reconnecting as needed; NULL when the
// database stayed unreachable past the reconnect limit. Either way the handle is locked on
// return and the caller unlocks it.
struct st_mysql *db_mysql_ensured_connection(DBH *dbh);
