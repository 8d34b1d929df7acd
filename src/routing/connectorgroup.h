// Connector groups: named sets of outgoing connectors that routing names instead of one
// connector. An LB group spreads messages over its members by weight, a FAILOVER group
// sends to the first usable member. Groups come from CONNECTORGROUP sections, are re-read
// on every reload, and are never freed before shutdown (routing targets keep pointers to
// them); a group whose section has gone stays registered and stale. Also here: the queue
// size test that routing applies to every candidate connector.
//
// Locking: each group's mutex guards its schedule and members; the registry has a mutex
// of its own, taken before a group's.
#pragma once
#include <ctime>

#include "runtime/pbuf.h"
#include "runtime/vbuftype.h"

struct QE;
struct connector_t;
struct dynconf3_t;
struct mgp_oh_t;
struct mutex_t;

enum connectorgroup_type_t {
    CONNECTORGROUP_TYPE_LB = 0,
    CONNECTORGROUP_TYPE_FAILOVER = 1,
};

#define CONNECTORGROUP_FLAG_STALE 0x1 // the section is gone from the configuration

// Member weights lie in 1..999.
#define CONNECTORGROUP_WEIGHT_MAX 999

struct connectoritem_t {
    int weight;
    connector_t *connector; // not owned
};

struct connectorgroup_t {
    int current;         // index of the member chosen last; -1 at start
    int current_weight;  // the weighted schedule's current weight
    int flags;           // CONNECTORGROUP_FLAG_*
    int gcd;             // greatest common divisor of the weights (LB)
    int max_weight;
    int total_weight;
    connectorgroup_type_t type;
    mutex_t *lock;
    pbuf_t *items;       // connectoritem_t in configuration order, owned
    vbuf_t name;
};

typedef void (*connectorgroup_foreach_func_t)(vbuf_t *name, pbuf_t *members, void *arg);

// Calls func with each registered group's name and member array (connectoritem_t), stale
// groups included; nothing while no group exists. func runs under the group's lock and
// must not call back into this module.
void connectorgroup_foreach(connectorgroup_foreach_func_t func, void *arg);

// The group of that name (exact comparison), borrowed; NULL when there is none or it is
// stale.
connectorgroup_t *connectorgroup_get(const char *name);

// The routing target of a name: the connector of that name, else the next member of the
// connector group of that name (a group may refuse qe through *error, which may be NULL);
// borrowed, NULL when neither exists. Clears qe's preferred routes and GROUP first.
connector_t *connector_get_routing_target(const char *name, QE *qe, int *error);

// Marks every group stale, then creates or resets one group per CONNECTORGROUP section.
// 0, or -1 when a section has an unknown TYPE (the caller fails only a check run on it).
// REQUIRES: every connector of the configuration exists.
int connectorgroup_create_all(dynconf3_t *dc3);
// 1 when a group of that name exists and is not stale.
int connectorgroup_exists(const char *name);
// The next member of the group for qe (qe may be NULL), chosen under the group's lock;
// borrowed, NULL when none (*error 17 when a member's queue was full; error may be NULL).
// Sets qe's GROUP to the group's name and *error to 0 when a member is chosen. A member
// at its soft queue maximum is paused for after the group's lock is released.
connector_t *connectorgroup_get_next_target(connectorgroup_t *group, QE *qe, int *error);

// Verdicts of connector_queuelimit.
#define QUEUELIMIT_OK 0
#define QUEUELIMIT_HARD 1 // at or above MAXQUEUESIZE: route elsewhere
#define QUEUELIMIT_SOFT 2 // at or above MAXQUEUESIZE_SOFT: route here after a pause
// Compares the connector's queue with its limits without pausing, so that a caller holding
// a lock can pause after releasing it (connector_queuelimit_pause). *now (may be NULL) is
// read from the clock when 0.
int connector_queuelimit(connector_t *connector, time_t *now);
// The pause of a soft maximum (connector_limits.softmax_pause_msecs).
void connector_queuelimit_pause(void);
// 1 when the connector's queue has reached its hard maximum, else 0; at the soft maximum
// it pauses first. *now (may be NULL) is read from the clock when 0, so that one routing
// pass reads it once. REQUIRES: no lock held that other routing threads need.
int connector_maxqueuesize_reached(connector_t *connector, time_t *now);

// Appends NAME, TYPE and the members (INSTANCE, CONNECTORNAME, PRIORITY) of every group,
// stale ones included. Returns 0.
int mgp_gengroupinfo(mgp_oh_t *oh);
// Frees every group at shutdown.
void connectorgroups_cleanup(void);
