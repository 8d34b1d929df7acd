// What the plug-in modules share among themselves: worker and slot records, the private
// copies of requests that library calls run on, and the per-language calls.
#pragma once
#include "plugin/plugin.h"

struct connectorchild_t;

// Bit of pluginthread_t.flags: "after_reload" is due before the next call.
#define PLUGINTHREAD_RELOAD 0x1
// Bit of pluginthread_t.flags: "after_reload" runs now (a reload waits for it too).
#define PLUGINTHREAD_RELOADING 0x2

// A worker thread of a library plug-in, or a slot of an HTTP or EEI plug-in's pool.
struct pluginthread_t {
    int state;    // KAXTHREADSTATE_IDLE, _DEAD; KAXTHREADSTATE_STOP asks it to stop
    int instance; // 0 up
    int flags;    // PLUGINTHREAD_RELOAD
    mutex_t *lock; // guards state and flags
    http_pluginconfig_t *config;
    connectorchild_t *cc; // pool slots: the instance being served during a call
    void *threadlocal_state;   // what plugin_thread_start returned
    // Library workers: the library that made threadlocal_state (held until its own
    // thread_stop has run, NULL while the worker has no state), that library's
    // thread_stop and the configuration the state was made with.
    void *state_dll;
    plugin_destroyconfigfunc_t state_stop;
    void *state_config;
    char serving[64];     // workers: the connector instance whose call runs now, under lock
};

// Whether the instance (NULL: none) must end: its own flag or its connector's removal,
// each read under its lock.
int plugin_cc_terminating(connectorchild_t *cc);

pluginq_t *pluginq_create(const char *name, int instances);
void pluginq_free(pluginq_t *q);

// A copy of the request that the plug-in works on: message, report, option, argument,
// database connection texts, routes, text and the instance's identity (ci) copied, cc
// left out. Freed with
// plugin_private_request_free; plugin_private_request_apply writes what the plug-in
// changed back into the caller's request.
pluginrequest_t *plugin_private_request(pluginrequest_t *request);
void plugin_private_request_free(pluginrequest_t *request);
void plugin_private_request_apply(pluginrequest_t *request, const pluginrequest_t *copy);

// One call on a worker or slot; the answer (NULL without a language, *timedout set).
pluginresponse_t *plugin_make_call(pluginthread_t *thread, pluginrequest_t *request, int *timedout);

// HTTP plug-ins.
void plugin_http_init(http_pluginconfig_t *plugin);
int plugin_http_make_call(pluginthread_t *thread, pluginrequest_t *request, pluginresponse_t *response,
                          int *timedout);
// External-server plug-ins.
void plugin_eei_init(http_pluginconfig_t *plugin, const char *server);
int plugin_make_call_eei(pluginthread_t *thread, pluginrequest_t *request, pluginresponse_t *response,
                         int *timedout);

// The pool path of HTTP and EEI plug-ins (in the caller's thread).
int plugin_call_via_pool(http_pluginconfig_t *plugin, pluginrequest_t *request, pluginresponse_t **responsep);
void plugin_pool_signal_reload(http_pluginconfig_t *plugin);
void plugin_pool_stop(http_pluginconfig_t *plugin);

struct http_request_t;
// A URL handler run by the external plug-in server: 0, or -1 when it cannot run (the
// request is then answered 503).
int http_plugin_call_eei(http_request_t *req, http_pluginconfig_t *handler);
