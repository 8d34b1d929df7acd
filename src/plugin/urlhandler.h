// URL-handler plug-ins of HTTP server connectors: libraries that answer requests whose
// target starts with their prefix, and may submit a message or hand in a delivery report
// as if it had arrived on the connector.
#pragma once
#include <ctime>

#include "message/mgp.h"
#include "runtime/vbuftype.h"

struct connectorchild_t;
struct http_pluginconfig_t;
struct http_request_t;

enum http_pluginoperation_t {
    HTTP_OPERATION_HANDLE_DATA = 0,   // first call: take the request
    HTTP_OPERATION_AFTER_RECEIVE = 1, // second call: the submitted message was queued
};

// What a handler gets and fills (the libraries' view: keep the field order).
struct http_plugindata_t {
    vbuf_t document;       // the request target after the handler's prefix
    vbuf_t body;           // the request's payload; empty when none
    char messageid[40];    // second call: the queued message's id
    http_pluginoperation_t operation;
    int status;            // the reply's HTTP status; on the second call first the MGP result
    vbuf_t reply;          // the reply body
    int contenttype;       // http_contenttype_t of the reply
    int transferencoding;  // http_encoding_t of the reply
    mgp_oh_t oh;           // options of a message to submit; none: nothing submitted
    vbuf_t source;         // delivery report: source address
    vbuf_t dest;           // delivery report: destination address
    vbuf_t keyword;        // delivery report: the id that finds its message
    time_t submitdate;
    time_t donedate;
    int dlrstatus;         // above 0: the handler delivers a report with this MGP status
    vbuf_t reason;         // delivery report: error text
    vbuf_t message;        // delivery report: report text
    vbuf_t *username;      // credentials to authorise with, set by the handler; NULL: none
    vbuf_t *password;
};

typedef void (*http_plugin_callback_t)(http_plugindata_t *data);

// The state of one handler on one connector instance.
struct plugininfo_t {
    http_pluginconfig_t *config; // the handler, borrowed from the connector's list
    void *driverinfo;
    void (*func_free)(void *); // NULL: plain free of driverinfo; (void(*)(void*))-1: none
};

plugininfo_t *plugininfo_create(void);
void plugininfo_free(plugininfo_t *info);

// A zeroed record with empty buffers and an empty option list; the caller's to free with
// http_plugindata_free. createfrom fills document (target from prefixlen on) and body
// from req.
http_plugindata_t *http_plugindata_create(void);
http_plugindata_t *http_plugindata_createfrom(http_request_t *req, int prefixlen);
void http_plugindata_free(http_plugindata_t *data);

// What the handlers need of the HTTP server and the job intake, which sit above the
// plug-ins: filled once at start-up by the daemon (http_urlhandler_host_init). Without it
// no request goes to a handler.
struct http_plugin_host_t {
    connectorchild_t *(*request_cc)(http_request_t *req);
    const vbuf_t *(*request_target)(http_request_t *req);
    // The payload (borrowed) and its length; NULL when there is none.
    const char *(*request_payload)(http_request_t *req, int *len);
    void (*pdudump)(http_request_t *req);
    // 0 when the credentials (NULL: none given) are accepted on the request's instance.
    int (*authorize)(http_request_t *req, const char *user, const char *password);
    // Submits the options as a message received on cc: the MGP result, the new id in id.
    int (*submit)(connectorchild_t *cc, mgp_oh_t *oh, char *id, int idsize);
    void (*reply)(http_request_t *req, int status, int transferencoding, int contenttype,
                  const vbuf_t *body);
};
extern http_plugin_host_t http_plugin_host;

// Offers the request to the handler of its connector whose prefix starts the target: 1
// when a handler took it (its reply is then in req), 0 when the server should serve it.
// A handler whose library cannot be opened takes the request and answers 503.
int http_call_plugin(http_request_t *req);
// The first usable handler of cc's connector, in list order, whose prefix starts
// document (borrowed), or NULL. Failed and removed handlers serve nothing.
http_pluginconfig_t *http_plugin_find_handler(connectorchild_t *cc, const char *document, int len);
// The instance's state for the handler of document, made on first use (borrowed), or NULL.
// Kept per handler, so two handlers of one library each run their own function.
plugininfo_t *http_plugin_find_or_create_info(connectorchild_t *cc, const char *document, int len);
