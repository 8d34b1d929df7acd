// The bridge from the connector core to the plug-ins configured on a connector (its
// PLUGIN list, pluginusage_t records in connector_t.plugins): a pass calls them in
// configuration order with one function number, stops at the first plug-in that refuses,
// hands the route and route data a plug-in names on to the next one, and writes refusals
// to the connector log. Also the conversion of an outgoing entry into the decoded message
// form that plug-ins and library drivers work with, and the unloading of a connector's
// library driver.
//
// Passes run in the calling connector thread; plugin_call may wait there for a plug-in's
// own worker threads.
#pragma once
#include "connector/connector.h"

struct QE;
struct dlrinfo_t;
struct message_t;
struct pluginresponse_t;
struct pluginusage_t;

// Calls the connector's plug-ins with the function on the entry. 0, or the first non-zero
// plug-in result (the plug-ins after it are not called). With responsep, the last
// plug-in's response (possibly NULL) is stored there and is the caller's, route name
// included; without, it is freed. A refusal is written to the connector log as a RECEIVE
// event with the result and the plug-in's name.
int connector_plugin(connectorchild_t *cc, int function, QE *qe, pluginresponse_t **responsep);
// The same for one plug-in usage. *responsep must be NULL or the response of the previous
// plug-in of the same pass (its route is handed on). REQUIRES: responsep not NULL.
int connector_call_single_plugin(connectorchild_t *cc, pluginusage_t *usage, int function,
                                 QE *qe, pluginresponse_t **responsep);

// The before-send plug-ins: 0, or the refusal, replaced by the plug-in's error code when it
// gave one; errortext is emptied and then receives the plug-in's error message with that
// code.
int connector_plugin_before_send(connectorchild_t *cc, QE *qe, vbuf_t *errortext);
// The same; on a refusal the entry is retried or finished with the PLUGIN event, and is no
// longer the caller's.
int connector_plugin_before_send2(connectorchild_t *cc, QE *qe);

// Tells the plug-ins a result: the entry, its status and the error text (NULL: none).
// Refusals are not logged.
void connector_plugin_result(connectorchild_t *cc, int function, QE *qe, int status,
                             const char *text);
// Tells the plug-ins of an incoming delivery report, which they may change.
void connector_plugin_dlr(connectorchild_t *cc, int function, dlrinfo_t *info);

// Fills message with the entry as it goes out on the instance of ct: formatted addresses,
// the text converted for sending (or the PDUs on a SPLIT connector), report request, TON
// and NPI, validity, DCS and the options a driver may pass on. 0, or 2 with the reason (an
// MGP result code) in *status. message->qe is the entry (not owned). The connector's flag
// words are taken from ct.
int qe_unpack(connectorthread_t *ct, QE *qe, message_t *message, int *status);

// Shuts the connector's library driver down and closes its library.
void connector_unload_plugins(connector_t *connector);
