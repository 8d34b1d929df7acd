// Connector groups: named sets of connectors that share traffic. The log rotation walks
// them to move each group's "group." log aside; no groups exist yet, so the walk visits
// nothing.
#pragma once
#include <ctime>

#include "runtime/pbuf.h"
#include "runtime/vbuftype.h"

typedef void (*connectorgroup_foreach_func_t)(vbuf_t *name, pbuf_t *members, void *arg);

// Calls func with each group's name and member array, in list order; nothing while no
// group list exists.
void connectorgroup_foreach(connectorgroup_foreach_func_t func, void *arg);

struct QE;
struct connector_t;
struct connectorgroup_t;

// The group of that name (exact comparison), borrowed; NULL when there is none or it is
// stale.
connectorgroup_t *connectorgroup_get(const char *name);

// The routing target of a name: the connector of that name, else the next member of the
// connector group of that name (a group may refuse qe through *error, which may be NULL);
// borrowed, NULL when neither exists. Clears qe's preferred routes and GROUP first.
connector_t *connector_get_routing_target(const char *name, QE *qe, int *error);

struct dynconf3_t;
// (Re)creates the connector groups from the CONNECTORGROUP sections; 0, or -1 when a group
// is faulty.
int connectorgroup_create_all(dynconf3_t *dc3);
// 1 when a connector group of that name exists.
int connectorgroup_exists(const char *name);
// The next member of the group for qe (qe may be NULL), chosen under the group's lock;
// borrowed, NULL when none (*error 17 when a member's queue was full).
connector_t *connectorgroup_get_next_target(connectorgroup_t *group, QE *qe, int *error);
// 1 when the connector's queue has reached its hard maximum, else 0. *now (may be NULL)
// is read from the clock when 0, so that one routing pass reads it once.
int connector_maxqueuesize_reached(connector_t *connector, time_t *now);
struct mgp_oh_t;
// Appends NAME, TYPE and the members (INSTANCE, CONNECTORNAME, PRIORITY) of every group.
int mgp_gengroupinfo(mgp_oh_t *oh);
// Frees every group at shutdown.
void connectorgroups_cleanup(void);
