// Plug-ins: the loaded plug-in descriptors and the clients of external plug-in servers,
// loaded from the PLUGIN sections and run by their worker threads, and the calls into
// them. The records carry the members that the runtime reads (log file names and levels);
// no plug-ins are loaded yet, so plugin_foreach_ro visits nothing and plugin_call reaches
// a plug-in only through plugin_dispatch.
#pragma once
#include "runtime/vbuftype.h"

struct connectorchild_t;
struct dynconf3_t;
struct list_t;
struct pluginrequest_t;
struct pluginresponse_t;
struct pool_t;

// The work queue of a plug-in: name is the plug-in's name (also of its log files),
// threads its worker threads.
struct pluginq_t {
    char *name;
    list_t *threads;
};

// A client of an external plug-in server: its own log level and the name of its
// "eei." log.
struct eei_client_t {
    int loglevel;
    vbuf_t *name;
};

// One entry of a plug-in's pool of external-server clients.
struct plugin_eei_info_t {
    eei_client_t *client;
};

// A loaded plug-in.
struct http_pluginconfig_t {
    pluginq_t *queue;
    pool_t *eei_pool;  // holds plugin_eei_info_t records
};

typedef void (*plugin_foreach_ro_func_t)(http_pluginconfig_t *plugin, void *arg);

// Calls func with every loaded plug-in, in the order of the plug-in array, changing
// nothing.
void plugin_foreach_ro(plugin_foreach_ro_func_t func, void *arg);

// Reads PERL_SERVER, creates the plug-in list on first use and loads or reloads a plug-in
// per PLUGIN section; 0, or -1 when a plug-in could not be loaded.
int plugin_createall(dynconf3_t *dc3);
// Starts (or trims to INSTANCES) the worker threads of every plug-in; 0 or the failure of
// a plug-in.
int plugins_start(dynconf3_t *dc3);
// Stops every plug-in's queue.
void plugin_stop_all(void);
// Frees all plug-ins.
void plugin_shutdown(void);

// Frees a plug-in descriptor with everything it holds; NULL is ignored.
void http_pluginconfig_free(http_pluginconfig_t *plugin);
// Frees the instance's per-plug-in state and clears its plugininfo; nothing when none.
void http_plugin_info_free(connectorchild_t *cc);
// Drops one user of a loaded driver library; NULL is ignored.
void dll_close(void *handle);
struct connector_t;
// Fills the protocol slots of a DLL connector from its driver library's entry points; 0.
int dll_func_setup(connector_t *connector);

// The entries plugin_call and pluginconfig_have run, with their contracts. Empty until
// the plug-in framework fills it; tests fill it to play the plug-ins of a connector.
struct plugin_dispatch_t {
    int (*call)(http_pluginconfig_t *pluginconfig, pluginrequest_t *request,
                pluginresponse_t **responsep);
    int (*have)(http_pluginconfig_t *pluginconfig, int function);
};
extern plugin_dispatch_t plugin_dispatch;

// Runs the request's function on the plug-in. Consumes the request in every case. With
// responsep the response (possibly NULL) is stored there and is the caller's; without
// it the response is freed. The plug-in's result: 0 lets the message pass; 1 the plug-in
// has no language; 17 it has no instances, the calling instance is terminating, or it
// did not answer in time. Without a plug-in framework: 0 and no response.
int plugin_call(http_pluginconfig_t *pluginconfig, pluginrequest_t *request,
                pluginresponse_t **responsep);
// 1 when the plug-in provides the function; never for numbers above 25 (or negative).
int pluginconfig_have(http_pluginconfig_t *pluginconfig, int function);
