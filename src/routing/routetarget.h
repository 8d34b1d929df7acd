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
// The URL is not copied: url_t has no copy, and only routing files give targets one.
routetarget_t *routetarget_dup(const routetarget_t *target);
// Frees the target with its lists, user name, URL and plug-in argument; NULL is ignored.
void routetarget_free(routetarget_t *target);
void routetarget_free_ptr(routetarget_t **target);

// Adds the connector called name to the target's outgoing list, or, when name is a
// connector group and the target has neither connectors nor a group, makes it the
// target's group. Anything else is logged at WARNING (with "in file `filename'" when
// filename is not NULL) and ignored. Returns 0.
int rle_addout(routetarget_t *target, const char *name, const char *filename);
