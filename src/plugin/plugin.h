// Plug-ins: the loaded plug-in descriptors and the clients of external plug-in servers,
// loaded from the PLUGIN sections and run by their worker threads, and the calls into
// them. The records carry the members that the runtime reads (log file names and levels);
// no plug-ins are loaded yet, so plugin_foreach_ro visits nothing and plugin_call reaches
// a plug-in only through plugin_dispatch.
#pragma once
#include "runtime/vbuftype.h"

struct connector_t;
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

// Languages of a plug-in (lang).
#define HTTP_PLUGIN_LANG_NONE 0
#define HTTP_PLUGIN_LANG_EEI 3 // an external program behind the EEI server
// Bits of http_pluginconfig_t.flags.
#define HTTP_PLUGINCONFIG_FAILED 0x1 // not usable
#define HTTP_PLUGINCONFIG_REMOVE 0x2 // dropped while URL handlers are merged
#define HTTP_PLUGINCONFIG_RELOAD 0x4 // the library file changed

// A loaded plug-in, or a URL handler of a connector (prefix, library, function).
struct http_pluginconfig_t {
    pluginq_t *queue;
    pool_t *eei_pool;  // holds plugin_eei_info_t records
    int lang;
    int flags;
    char *filename;  // owned: the library or script file
    char *funcname;  // owned: URL handlers: the handler function, or NULL
    vbuf_t prefix;   // URL handlers: the URL prefix served
    vbuf_t eei_server; // the EEI server of an external program
    void *dllhandle; // the open library, or NULL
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

// An empty descriptor (all zero, empty prefix and EEI server); the caller's to free.
http_pluginconfig_t *http_pluginconfig_create(void);
// Frees a plug-in descriptor with everything it holds; NULL is ignored.
void http_pluginconfig_free(http_pluginconfig_t *plugin);
// Opens the descriptor's library (filename) and looks up its entry points: 1, or 0 when
// it cannot be opened.
int http_pluginconfig_open(http_pluginconfig_t *plugin);
// The configured plug-in of that name (borrowed), or NULL.
http_pluginconfig_t *plugin_find(const char *name);
// Frees the instance's per-plug-in state and clears its plugininfo; nothing when none.
void http_plugin_info_free(connectorchild_t *cc);
// Drops one user of a loaded driver library; NULL is ignored.
void dll_close(void *handle);
struct connector_t;
// Fills the protocol slots of a DLL connector from its driver library's entry points; 0.
int dll_func_setup(connector_t *connector);
// Opens a shared library by path (symbols resolved now, kept local to it); NULL on
// failure, with the loader's message in dll_error().
void *dll_open(const char *path);
// The address of an exported symbol of an open library, or NULL.
void *dll_sym(void *handle, const char *name);
// The loader's message about the last failure on this thread ("" when none).
const char *dll_error(void);
// Opens an external-program driver for the connector through the EEI server: 1 on
// success.
int dll_eei_open(connector_t *connector, const char *script, const char *config);

// The entries plugin_call and pluginconfig_have run, with their contracts. Empty until
// the plug-in framework fills it; tests fill it to play the plug-ins of a connector.
struct plugin_dispatch_t {
    int (*call)(http_pluginconfig_t *pluginconfig, pluginrequest_t *request,
                pluginresponse_t **responsep);
    int (*have)(http_pluginconfig_t *pluginconfig, int function);
};
extern plugin_dispatch_t plugin_dispatch;

// The lookup plugin_find runs: empty until the plug-in framework holds the configured
// plug-ins; tests fill it to configure plug-ins by name.
struct plugin_lookup_t {
    http_pluginconfig_t *(*find)(const char *name);
};
extern plugin_lookup_t plugin_lookup;

// Runs the request's function on the plug-in. Consumes the request in every case. With
// responsep the response (possibly NULL) is stored there and is the caller's; without
// it the response is freed. The plug-in's result: 0 lets the message pass; 1 the plug-in
// has no language; 17 it has no instances, the calling instance is terminating, or it
// did not answer in time. Without a plug-in framework: 0 and no response.
int plugin_call(http_pluginconfig_t *pluginconfig, pluginrequest_t *request,
                pluginresponse_t **responsep);
// 1 when the plug-in provides the function; never for numbers above 25 (or negative).
int pluginconfig_have(http_pluginconfig_t *pluginconfig, int function);
