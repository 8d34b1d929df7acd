// The status lists that MGP clients ask for: connectors, plug-ins, database profiles, and
// the answer of a database request.
#pragma once

#include <ctime>

struct connector_t;
struct connectorthread_t;
struct mgp_oh_t;

// Appends the status of connector c, or of every configured connector when c is NULL, to
// oh. now is the time the figures are taken at.
void mgp_genconnectorinfo(connector_t *c, mgp_oh_t *oh, time_t now);
// The same as seen by an ordinary user: an instance shows its peer address and its user
// only when viewer is the user logged in there. viewer NULL: every instance's, as above.
void mgp_genconnectorinfo_for(connector_t *c, mgp_oh_t *oh, time_t now, const char *viewer);
// Appends the status of every plug-in that has a request queue. 0.
int mgp_genplugininfo(connectorthread_t *ct, mgp_oh_t *oh);
// Appends the status of the database profile named profile, or of all when NULL. 0, or 5
// when no profile has that name.
int mgp_gendbinfo(const char *profile, mgp_oh_t *oh);
// Runs sql on the named profile and appends its result to oh. An MGP result code.
int do_dbrequest(const char *profile, const char *sql, mgp_oh_t *oh);
