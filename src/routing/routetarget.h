// Route targets: where a routing line, a keyword session or a remembered concatenated
// message sends a message (outgoing connectors or one connector group) and what it changes
// on it (user name, URL, plug-in argument, SET options). Plain records with their create,
// copy and free functions, and rle_addout, which rebuilds a target from connector names.
#pragma once
#include <cstdint>

#include "runtime/vbuftype.h"

struct connectorgroup_t;
struct mutex_t;
struct pbuf_t;
struct url_t;

struct routetarget_t {
    int32_t lb;              // 1: load-balance over outs
    int32_t indexlastout;    // index of the connector chosen last; -1 none yet
    mutex_t *lock;           // guards indexlastout
    pbuf_t *outs;            // connector_t, in the order given; not owned
    url_t *url;              // given to the routed message; owned, may be NULL
    char *urltext;           // the address url was made from, so messages get copies; owned
    char *pluginarg;         // owned, may be NULL
    vbuf_t username;         // given to the routed message as XUSERNAME when not empty
    pbuf_t *options;         // mgp_option_t set on the routed message; owned
    connectorgroup_t *group; // instead of outs; not owned
};

// A new empty target (never NULL): no connectors, no group, lb 0; the caller's, freed with
// routetarget_free.
routetarget_t *routetarget_create(void);
// A new target (the caller's) with copies of the connector list, the user name, the
// options and the plug-in argument, and the same group and lb; an empty target for NULL.
// The URL is copied from its address text.
routetarget_t *routetarget_dup(const routetarget_t *target);
// Frees the target with its lists, user name, URL and plug-in argument; NULL is ignored.
void routetarget_free(routetarget_t *target);
void routetarget_free_ptr(routetarget_t **target);

// Adds the connector called name to the target's outgoing list, or, when name is a
// connector group and the target has neither connectors nor a group, makes it the
// target's group. Anything else is logged at WARNING (with "in file `filename'" when
// filename is not NULL) and ignored. Returns 0.
int rle_addout(routetarget_t *target, const char *name, const char *filename);
// Empties the target's connector list and adds each comma-separated name of text through
// rle_addout. 0.
int routelist_out_add(routetarget_t *target, const char *text, const char *filename);

struct QE;
struct connector_t;
struct connectorchild_t;
// The connector the target sends qe to now (borrowed): the group's choice, else the first
// usable connector with room in its queue, starting after the last one chosen when the
// target load-balances. Connectors passed over before the chosen one become qe's preferred
// routes (without lb). NULL with *error 17 when every usable queue was full; with no usable
// connector at all the first listed one unless it has left the configuration. cc (may be
// NULL) only names the log lines; error may be NULL. A connector at its soft queue maximum
// is paused for after the target's lock is released.
connector_t *rle_getnext(connectorchild_t *cc, routetarget_t *target, QE *qe, int *error);
