// Plug-ins: the descriptors made from PLUGIN sections and URL handlers, the shared
// libraries behind them (counted in one usage list), the worker threads of library
// plug-ins and the calls into every kind of plug-in.
//
// Lock order: the plug-in list's lock, a queue's lock, a worker's lock, a descriptor's
// lock, a request's still_waiting_lock, the library usage list's lock.
#pragma once
#include <ctime>

#include "plugin/eei.h"
#include "runtime/vbuftype.h"

struct connector_t;
struct connectorchild_t;
struct dynconf3_t;
struct list_t;
struct mutex_t;
struct pbuf_t;
struct pluginrequest_t;
struct pluginresponse_t;
struct pluginworkq_t;
struct pool_t;
struct url_t;
struct qstats_t;
struct http_pluginconfig_t;

// Entry points of plug-in libraries (extern "C" in the libraries).
typedef int (*plugin_func_t)(void *config, pluginrequest_t *request, pluginresponse_t *response);
typedef void *(*plugin_createconfigfunc_t)(const char *name, const char *configstr);
typedef void *(*plugin_createthreadconfigfunc_t)(void *config, http_pluginconfig_t *plugin);
typedef void (*plugin_destroyconfigfunc_t)(void *ptr);

// The queue of a plug-in: its settings, its request list, its worker threads (library
// plug-ins) or its pool of slots (HTTP and EEI), and the library's entry points.
struct pluginq_t {
    int offset;    // OFFSET: added to a library's positive results
    int instances; // INSTANCES, under lock; 0 while nothing is loaded
    int flags;     // bit 0: GENERATE_TPDU
    char *name;    // owned: the plug-in's name (also of its log files)
    pluginworkq_t *queue; // private copies of requests waiting for a worker
    pbuf_t *threads; // pluginthread_t of the workers, under lock
    mutex_t *lock;
    void *config; // what create_config returned
    char *dbprofile; // owned: DBPROFILE, or NULL
    plugin_func_t before_receive, before_route, before_send, after_send, before_dlr, after_dlr,
        route, after_reload, db_init, db_close, db_exec, db_appendquoted, db_appendsql,
        db_appendid;
    plugin_createconfigfunc_t create_config;
    plugin_destroyconfigfunc_t destroy_config;
    plugin_createthreadconfigfunc_t thread_start;
    plugin_destroyconfigfunc_t thread_stop;
    pool_t *thread_pool; // HTTP and EEI slots
};


// One entry of a plug-in's pool of external-server clients.
struct plugin_eei_info_t {
    eei_client_t *client;
};

// Languages of a plug-in (lang).
#define HTTP_PLUGIN_LANG_INVALID 0 // nothing loaded: calls give 1
#define HTTP_PLUGIN_LANG_NONE HTTP_PLUGIN_LANG_INVALID
#define HTTP_PLUGIN_LANG_C 1    // a shared library
#define HTTP_PLUGIN_LANG_HTTP 2 // an HTTP service
#define HTTP_PLUGIN_LANG_EEI 3  // an external program behind the EEI server
// Bits of http_pluginconfig_t.flags.
#define HTTP_PLUGINCONFIG_FAILED 0x1 // not usable
#define HTTP_PLUGINCONFIG_REMOVE 0x2 // dropped while URL handlers are merged
#define HTTP_PLUGINCONFIG_RELOAD 0x4 // the library file changed

// Function numbers shared by plug-ins, library drivers and URL handlers (the presence
// mask is indexed by them).
#define DLL_FUNCNO_DRIVER_INIT 26
#define DLL_FUNCNO_ENCODE_LOGIN 27
#define DLL_FUNCNO_ENCODE_MESSAGE 28
#define DLL_FUNCNO_ENCODE_POLL 29
#define DLL_FUNCNO_ENCODE_LOGOUT 30
#define DLL_FUNCNO_SET_MESSAGE_STATUS 31
#define DLL_FUNCNO_SET_MESSAGE_STATUS2 32
#define DLL_FUNCNO_TRANSPORT_INIT 33
#define DLL_FUNCNO_TRANSPORT_FREE 34
#define DLL_FUNCNO_TRANSPORT_WRITE 35
#define DLL_FUNCNO_TRANSPORT_WRITE2 36
#define DLL_FUNCNO_TRANSPORT_READ 37
#define DLL_FUNCNO_TRANSPORT_READ2 38
#define DLL_FUNCNO_URLHANDLER 39
#define DLL_FUNCNO_LAST 40

// A plug-in of a PLUGIN section, or a URL handler of a connector (prefix, library,
// function).
struct http_pluginconfig_t {
    int lang;
    int flags;        // under lock
    time_t timestamp; // the library file's modification time when last checked
    char *filename;   // owned: the library or script file
    mutex_t *lock;    // guards flags, the library handles, callback and functions
    char *configstr;  // owned: CONFIG, handed to create_config
    char functions[DLL_FUNCNO_LAST]; // 1 where the function of that number is provided
    vbuf_t prefix;    // URL handlers: the URL prefix served
    void *dllhandle;  // the open library, or NULL
    void *callback;   // URL handlers: the handler function
    char *funcname;   // owned: URL handlers: the handler function's name, or NULL
    void *dead_dllhandle; // the library a reload replaced, kept open for calls still in it
    pluginq_t *queue;
    qstats_t *qstats; // calls per minute
    url_t *url;       // HTTP plug-ins: the service URL with its alternatives
    char *connectors; // owned: CONNECTORS, or NULL for all
    vbuf_t eei_server; // the EEI server of an external program
    pool_t *eei_pool;  // holds plugin_eei_info_t records
    const char *connector_name; // EEI URL handlers: the connector's name, not owned
    int loglevel;
};

typedef void (*plugin_foreach_ro_func_t)(http_pluginconfig_t *plugin, void *arg);
typedef void (*plugin_foreach_func_t)(http_pluginconfig_t *plugin, void *arg);

// Calls func with every loaded plug-in, in the order of the PLUGIN sections, while no
// configuration load changes the list.
void plugin_foreach_ro(plugin_foreach_ro_func_t func, void *arg);
void plugin_foreach(plugin_foreach_func_t func, void *arg);
typedef void (*plugin_foreach_connector_func_t)(connector_t *connector, void *arg);
// Calls func with each connector named in connector_names (names separated by commas or
// blanks; unknown ones skipped), or, when it is NULL or empty, with every connector not
// being removed, in list order.
void plugin_foreach_connector(const char *connector_names, plugin_foreach_connector_func_t func, void *arg);
// Reads PERL_SERVER, creates the plug-in list on first use and loads or updates a plug-in
// per PLUGIN section; 0, or -1 on a fatal error (a ".pl" library without PERL_SERVER).
int plugin_createall(dynconf3_t *dc3);
// Starts (or trims to INSTANCES) the worker threads of every plug-in and signals a
// reload to each; 0, or -1 when a worker could not be started. Waits at most
// PLUGIN_TIMEOUT seconds for the workers' "after_reload".
int plugins_start(dynconf3_t *dc3);
// Stops every plug-in's workers and slots, waiting at most PLUGIN_TIMEOUT seconds for a
// queue; a configuration or library a late worker still runs in is kept.
void plugin_stop_all(void);
// Frees all plug-ins (but those whose workers never stopped).
void plugin_shutdown(void);
// Seconds a caller waits for a library plug-in (PLUGIN_TIMEOUT, default 900).
extern int plugin_timeout;

// An empty descriptor (all zero, own lock, empty prefix and EEI server); the caller's to
// free.
http_pluginconfig_t *http_pluginconfig_create(void);
// Frees a plug-in descriptor with everything it holds; NULL is ignored.
void http_pluginconfig_free(http_pluginconfig_t *plugin);
// Opens the descriptor's library (filename) and looks up its entry points (and funcname
// into callback): 1, or 0 when it cannot be opened or the function is missing.
int http_pluginconfig_open(http_pluginconfig_t *plugin);
// Compares the library file's time with timestamp: a changed file is reloaded before the
// next call, a vanished one fails the descriptor.
void http_pluginconfig_checktimestamp(http_pluginconfig_t *plugin);
// Reopens the library when its file changed or it was released: 1 when usable.
// REQUIRES: plugin->lock held.
int http_pluginconfig_reload(http_pluginconfig_t *plugin);
// flags read under the lock; 0 for NULL.
int http_pluginconfig_get_flags(http_pluginconfig_t *plugin);
// The configured plug-in of that name (borrowed), or NULL.
http_pluginconfig_t *plugin_find(const char *name);
// Frees the instance's per-handler state and clears its plugininfo; nothing when none.
void http_plugin_info_free(connectorchild_t *cc);

// Counted opening of shared libraries: every plug-in, URL handler and driver goes through
// one usage list, and a library is unmapped when its last user lets go. dll_open opens
// with global symbol binding (dll_open2 with global 1); NULL on failure, logged, with the
// loader's message in dll_error().
void *dll_open(const char *name);
void *dll_open2(const char *name, int global);
// One more user of an already open library (a call running in it): 1, or 0 when the
// handle is not in the list.
int dll_hold(void *handle);
// Drops one user; the last one unmaps the library. NULL and unknown handles are ignored.
void dll_close(void *handle);
// Runs func(arg) when the library is unmapped, just before (so func may be the library's
// own code): 1, or 0 when the handle is not open (func is then not run).
int dll_at_unload(void *handle, void (*func)(void *), void *arg);
// Users of the handle now (0 when not open).
int dll_usage_count(void *handle);
// The address of an exported symbol of an open library, or NULL.
void *dll_sym(void *handle, const char *name);
// The loader's message about the last failed dll_open on this thread ("" when none).
const char *dll_error(void);

struct connector_t;
// Fills the protocol slots of a DLL connector from its driver library's entry points; 0.
int dll_func_setup(connector_t *connector);
// Opens an external-program driver for the connector through the EEI server: 1 on
// success.
int dll_eei_open(connector_t *connector, const char *script, const char *config);

// Name of a function number ("unknown" outside the table), and the reverse lookup
// exported for libraries (-1 when nothing matches).
extern "C" const char *plugin_function_name(int no);
extern "C" int plugin_function_no(const char *name, int len);

// The entries plugin_call and pluginconfig_have run when set: tests fill it to play the
// plug-ins of a connector without libraries.
struct plugin_dispatch_t {
    int (*call)(http_pluginconfig_t *pluginconfig, pluginrequest_t *request,
                pluginresponse_t **responsep);
    int (*have)(http_pluginconfig_t *pluginconfig, int function);
};
extern plugin_dispatch_t plugin_dispatch;

// The lookup plugin_find runs when set: tests fill it to configure plug-ins by name.
struct plugin_lookup_t {
    http_pluginconfig_t *(*find)(const char *name);
};
extern plugin_lookup_t plugin_lookup;

// Runs the request's function on the plug-in. Consumes the request in every case. With
// responsep the response (possibly NULL) is stored there and is the caller's; without
// it the response is freed. The plug-in's result: 0 lets the message pass (also when the
// plug-in lacks the function); 1 the plug-in has no language; 17 it has no instances,
// the calling instance is terminating, or it did not answer in time. After 17 the
// plug-in's call never touches the caller's message, report, instance or buffers again.
int plugin_call(http_pluginconfig_t *pluginconfig, pluginrequest_t *request,
                pluginresponse_t **responsep);
// 1 when the plug-in provides the function; never for numbers above 25 (or negative).
int pluginconfig_have(http_pluginconfig_t *pluginconfig, int function);
// Worker threads of the plug-in now (0 for NULL).
int plugin_thread_count(http_pluginconfig_t *plugin);
// The workers of a library plug-in for status lists: func with each one's instance
// number, state and the connector instance whose call it runs (NULL when idle); the
// requests waiting in *queuesize. Returns the number of workers.
typedef void (*plugin_worker_func_t)(int instance, int state, const char *serving, void *arg);
int plugin_workers(http_pluginconfig_t *plugin, int *queuesize, plugin_worker_func_t func, void *arg);
