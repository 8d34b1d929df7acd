// Calls into code run by an external plug-in server: filter plug-ins (one server per pool
// slot), library drivers (one per connector instance) and URL handlers (a pool of
// servers per handler). The encoders of connector, group and database-profile
// information are shared by the three.
#pragma once
#include <cstdint>
#include <ctime>
#include <string>

#include "runtime/vbuftype.h"

struct connectorchild_t;
struct connector_t;
struct dlrinfo_t;
struct eei_client_t;
struct eei_data_t;
struct eei_named_value_t;
struct http_pluginconfig_t;
struct http_request_t;
struct pbuf_t;
struct QE;

// The state of one pool slot of a filter plug-in, or of one library-driver instance.
struct plugin_eei_threadlocal_t {
    eei_client_t *client; // owned
    time_t now;           // monotonic second of the last gathering of connector information
    pbuf_t *connectors;
    time_t connectors_sent_at;
    pbuf_t *groups;
    time_t groups_sent_at;
    // What a freshly started server is given before its first call (mask, configuration,
    // driver start); every start, the first and each restart, runs it.
    http_pluginconfig_t *plugin;       // not owned
    connectorchild_t *cc;              // library drivers: the instance, not owned
    void (*setup)(plugin_eei_threadlocal_t *state);
    int setup_pid; // the server process that setup ran for; 0 none
};

// A new state holding client (owned), every time 0.
plugin_eei_threadlocal_t *plugin_eei_threadlocal_create(eei_client_t *client);
// Sends EXIT (waiting for the server), frees the client and the state; NULL is ignored.
void plugin_eei_threadlocal_free(plugin_eei_threadlocal_t *state);
// Starts the state's server when none runs (or the one running has exited) and runs
// setup for it: 0, else the start's failure code.
int plugin_eei_ensure_server(plugin_eei_threadlocal_t *state, int cmd);

// Slot start and stop of a filter plug-in's pool: the state, or NULL when the server does
// not start.
void *plugin_eei_thread_start(void *unused, http_pluginconfig_t *plugin);
void plugin_eei_thread_stop(void *state);

// Presence bytes 1 to 39 of the descriptor from a server's function mask.
void plugin_eei_apply_mask(http_pluginconfig_t *plugin, uint64_t mask);

// Encoders: append to *list (created on first use).
// The instance as a plug-in sees it. The connector's PASSWORD goes only with binds_with
// set: to a protocol driver, whose job is to log in to the SMSC with it; a filter or a URL
// handler gets none.
void plugin_eei_encode_cc(connectorchild_t *cc, pbuf_t **list, bool binds_with);
// A MAP "dbprofile" of the named profile (caller's to free), NULL when none has the name.
// Where the database is and as whom, never its password.
eei_named_value_t *plugin_eei_encode_dbprofile(const char *name);
void plugin_eei_encode_connectors(const char *names, pbuf_t **list);
void plugin_eei_encode_groups(pbuf_t **list);
void plugin_eei_encode_dlrinfo(dlrinfo_t *dlrinfo, pbuf_t **list);
// Fills msg's "connectors" (names: NULL for all) and, with groups, its "groups", each at
// most once a monotonic second per state.
void plugin_eei_add_connectors(plugin_eei_threadlocal_t *state, const char *names, eei_data_t *msg, bool groups);

// Reply values: a STRING copied, an INT64 in decimal, anything else empty.
void plugin_eei_value_text(const eei_named_value_t *v, vbuf_t *out);
// A status: INT64 as it is, STRING a number or a status name (0 when neither).
int plugin_eei_value_status(const eei_named_value_t *v);
// Stores one reply "qe" entry under the option its upper-cased key names, when a plug-in
// may set that option.
void plugin_eei_store_qe_value(QE *qe, const eei_named_value_t *v);

// Library drivers in a script (a ".pl" LIBRARY): the driver table's instance start and
// end, and one driver function as an exchange with the instance's server: the reply's
// "result"; -1 without a reply (the argument block unchanged), 2 without driver state.
struct dll_encoder_arg_t;
void dll_eei_init(connectorchild_t *cc);
void dll_eei_free(connectorchild_t *cc);
int dll_eei_call(connectorchild_t *cc, int funcno, dll_encoder_arg_t *arg);

// The registered name of a script URL handler's pool of servers.
std::string plugin_eei_pool_name(const http_pluginconfig_t *handler);
