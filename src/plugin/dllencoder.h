// The argument block that a library driver's encoders and its transport share for one
// instance (dll_encoder_arg_t), and the request details a driver may give the built-in
// HTTP transport (dll_http_request_t). Both belong to the instance thread that uses them.
#pragma once

#include "runtime/pbuf.h"
#include "runtime/vbuftype.h"
#include "web/httprequest.h"

struct QE;
struct connectorchild_t;
struct connectorthread_t;
struct message_t;

// What a driver asks of the HTTP transport beside the bytes: the HTTP version, extra text
// for the URL path and extra header lines.
struct dll_http_request_t {
    int protocol;                   // 10 or 11; 0 keeps the connector's (HTTP/1.1)
    http_contenttype_t contenttype; // HTTP_CONTENTTYPE_NONE (-1) when unset
    vbuf_t urldata;                 // appended to the connector's URL path
    vbuf_t headers;                 // extra header lines
};

// In-bits of dll_encoder_arg_t.flags.
#define DLL_ARG_FLAG_STOP_ON_TERMINATE 0x1 // out: stop the dialog when the instance ends
#define DLL_ARG_FLAG_ON_HOLD 0x2           // in: on hold at the start; out: hold wanted
#define DLL_ARG_FLAG_IGNORE_STATUS 0x4     // in: DLL_IGNORE_TRANSPORT_STATUS

// One instance's argument block of the driver dialogs.
struct dll_encoder_arg_t {
    int first;  // 1 on an encoder's first call in a dialog, 0 after an answer was read
    int smscop; // 2 raw POST, 3 form POST, anything else GET (for the HTTP transport)
    vbuf_t vbuf; // the bytes to send; after a read, the answer
    message_t *message; // owned; the message being sent, or the one a status is set for
    QE *qe;                 // the message being sent, not owned
    connectorthread_t *ct;  // the instance thread's view, not owned
    int flags;              // DLL_ARG_FLAG_*
    char *username;         // owned
    char *password;         // owned
    int error;      // set by reads (the HTTP status, or a negative read result)
    int forceclose; // close the connection after the dialog
    int timeout;    // read time-out in seconds for the HTTP transport; 0: 25 seconds
    vbuf_t receipt; // the id the message centre gave the message just sent
    pbuf_t *dlrs;     // message_t, owned: delivery reports in message form
    pbuf_t *eei_dlrs; // dlrinfo_t, owned: delivery reports in report form
    pbuf_t *messages; // message_t, owned: messages received by the driver
    pbuf_t *qes;      // QE, not owned
    vbuf_t errortext;
    dll_http_request_t *httpdata; // owned; never NULL in a created block
    vbuf_t outbuf;
};

// A request description with content type -1 and empty buffers; the caller's.
dll_http_request_t *dll_http_request_create(void);
// NULL is ignored.
void dll_http_request_free(dll_http_request_t *req);
void dll_http_request_free_ptr(dll_http_request_t **req);

// A zeroed block with empty buffers and lists and an empty request description; the
// caller's, freed with dll_encoder_arg_free.
dll_encoder_arg_t *dll_encoder_arg_create(void);
// Frees the block with what it owns; NULL is ignored.
void dll_encoder_arg_free(dll_encoder_arg_t *arg);
void dll_encoder_arg_free_ptr(dll_encoder_arg_t **arg);
// Clears for a new exchange: vbuf, outbuf and receipt emptied, the request description
// reset (protocol 0, content type -1, empty buffers). The lists are left alone.
void dll_encoder_arg_init(dll_encoder_arg_t *arg);
