// One call into a plug-in: the request that carries the function number, the message and
// its context to the plug-in, the response it gives back, and a connector's (or routing
// entry's) use of one plug-in with the argument configured for it. plugin_call
// (plugin/plugin.h) consumes a request and hands back a response.
#pragma once
#include "runtime/vbuftype.h"

struct QE;
struct connectorchild_t;
struct connectorinfo_t;
struct dlrinfo_t;
struct http_pluginconfig_t;
struct list_t;
struct mgp_option_t;
struct mutex_t;
struct pbuf_t;

// Function numbers of the message plug-ins (the names under which libraries export them).
#define PLUGIN_FUNC_BEFORE_RECEIVE 1 // "before_receive": a received message, before it is accepted
#define PLUGIN_FUNC_BEFORE_SEND 2    // "before_send": a queued message, before it is sent
#define PLUGIN_FUNC_AFTER_SEND 3     // "after_send": the send result, or the expiry
#define PLUGIN_FUNC_AFTER_DLR 4      // "after_dlr": a report message matched to its message
#define PLUGIN_FUNC_ROUTE 5          // "route": names the target connector
#define PLUGIN_FUNC_BEFORE_ROUTE 6   // "before_route": the route worker, before routing
#define PLUGIN_FUNC_AFTER_RELOAD 7   // "after_reload": once per worker after a reload
#define PLUGIN_FUNC_BEFORE_DLR 8     // "before_dlr": an incoming report, before matching

struct pluginrequest_t {
    int function;
    list_t *responseq;    // where a worker thread leaves the response
    connectorchild_t *cc; // the calling instance, not owned; NULL for database and reload calls
    QE *qe;               // the message, not owned; a plug-in may change its options
    connectorinfo_t *ci;  // the calling instance as plug-ins see it, not owned
    int result;           // input: the MGP status for "after_send" and "after_dlr"
    vbuf_t *ccarg;        // owned: the argument after "name:" in the connector's PLUGIN entry
    void *handle;         // database handle of database calls
    pbuf_t *strings;      // not owned: database calls' host, database, user, password, table (char *)
    vbuf_t *vbuf;         // text input (the error text of "after_send"); owned unless vbuf_borrowed
    void *threadlocal;    // the worker's per-thread plug-in state
    mgp_option_t *option; // not owned: the value "db_appendquoted" quotes
    int value1;
    int value2;
    int still_waiting; // 1 while the caller waits for the response
    mutex_t *still_waiting_lock; // guards still_waiting and the hand-over of the response
    vbuf_t route;      // route chosen by an earlier plug-in of the chain
    vbuf_t route_data; // data an earlier plug-in of the chain left for the later ones
    dlrinfo_t *dlrinfo; // not owned: the report of "before_dlr"; a plug-in may change it
    // 1: vbuf is the caller's buffer (the SQL text a database call appends to) and is not
    // freed with the request; what the plug-in wrote is copied into it on a timely answer.
    int vbuf_borrowed;
    // Set (atomically) once the answer is in responseq, so that a caller can look for it
    // without the queue's lock.
    int answered;
};

struct pluginresponse_t {
    int result;
    int errorcode;
    char *errormessage; // owned
    // Target connector named by "route". Not freed with the response: whoever takes the
    // route frees it.
    char *route;
    int value1;
    int value2;
    int value3;
    void *handle;
    pbuf_t *data;  // owned: database rows, each a pbuf_t of vbuf_t fields (NULL: absent)
    pbuf_t *data2; // owned: database column names (char *)
    vbuf_t route_data;
};

// A use of one plug-in: the plug-in (not owned) and the text after the colon of its entry.
struct pluginusage_t {
    http_pluginconfig_t *pluginconfig;
    vbuf_t arg;
};

// All fields zero, an empty response queue, still_waiting 1 with its lock, both route
// buffers empty.
void pluginrequest_init(pluginrequest_t *request);
// A new request, initialised; the caller's to free (or to hand to plugin_call).
pluginrequest_t *pluginrequest_create(void);
// A new request with the same function, cc, qe, result and dlrinfo, and its own copy of a
// non-empty vbuf; the argument, the routes and the database fields are not copied.
pluginrequest_t *pluginrequest_dup(const pluginrequest_t *request);
// Frees the response queue (with any response left in it), ccarg, vbuf, the lock and the
// route buffers, then the record; NULL is ignored.
void pluginrequest_free(pluginrequest_t *request);

// All fields zero; the caller's to free.
pluginresponse_t *pluginresponse_create(void);
// Frees everything the response owns (not route), then the record; NULL is ignored.
void pluginresponse_free(pluginresponse_t *response);
void pluginresponse_free_ptr(pluginresponse_t **response);

pluginusage_t *pluginusage_create(void);
// Frees arg and the record; NULL is ignored.
void pluginusage_xfree(pluginusage_t *usage);
