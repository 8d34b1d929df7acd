// The outgoing HTTP connector: each routed entry goes to a remote web service as one HTTP
// request, and the service's reply decides whether the entry is accepted, retried or
// failed. Either the send loop (http_serve) runs in the instance thread, or, with CSM, the
// connector state machine drives the windowed pair http_send_qepdu / http_read_data with
// one request in flight. The request formats are in web/httpformat.h.
#pragma once

#include "runtime/profiling.h"

struct QE;
struct connector_t;
struct connectorchild_t;
struct connectorthread_t;
struct deadline_t;
struct http_request_t;
struct http_response_t;
struct qepdu_t;
struct vbuf_t;
typedef struct _cookiejar_t cookiejar_t;

// connector_after_send flag of an entry sent to its own URL: its failure does not count
// against the connector.
#define HTTP_AFTERSEND_FLAG_OWN_URL 0x2000000

// The statuses of a request whose reply could not be used, as a gateway answers for a
// service behind it: a reply that could not be read (status line, framing, size) is 502,
// no reply within IDLETIMEOUT is 504. Both are retried (http_update_retries).
#define HTTP_STATUS_UNREADABLE 502
#define HTTP_STATUS_NO_REPLY 504

// Per-thread state of a windowed instance, created on its first send (ct->protoinfo).
struct http_out_ct_t {
    int smscop;            // MGP operation of the entry in flight
    profiling_t profdata;  // timing of the request in flight
    QE *qe;                // entry whose reply is awaited, NULL when none
    cookiejar_t *jar;      // cookies of this thread's connection
    // The instance's session when the entry went out: once it has changed, the session
    // that carried the request is gone and the core has settled the entry.
    unsigned session;
};

// The outgoing half of http_func_setup: the retry rule, the send and read slots of the
// windowed pair, and the keyword-queue lock.
void http_func_setup_client(connector_t *connector);
// Frees the keyword queues with their lock, and the lookup wait map.
void http_cleanup(void);

// The send loop of an outgoing instance without the state machine; returns when the
// instance must stop. 0.
int http_serve(connectorthread_t *ct);
// The send slot under the state machine: sends the entry of pdu and marks the window full.
// 0 when written (pdu taken and freed); otherwise the status, pdu left to the caller.
int http_send_qepdu(connectorthread_t *ct, qepdu_t *pdu);
// The read slot under the state machine: reads and judges the reply to the entry in
// flight. 0, or -1 (ZOV_READ_GONE when the connection is gone).
int http_read_data(connectorthread_t *ct, const deadline_t *deadline);
// The retry rule when no RETRYSCHEME entry matches (instance retry flags 1 retry, 4 count):
// 408, 429, 502, 504 and a 503 with Retry-After are retried after a growing pause that
// holds the connector, at least as long as Retry-After asks (connector/ccslowdown.h); 401
// is retried and holds the connector for RETRYTIME as a failed login does; other 5xx and a
// failed write are retried and counted; other 4xx fail. For an entry sent to a URL of its
// own the connector is never held, and 401 is as other 4xx.
void http_update_retries(connectorchild_t *cc, int level, int command, int status);

// Builds the request for qe in the connector's format and writes it on the instance's
// connection with jar's cookies (none to a URL a message gave). 0 when written, 13 when
// writing failed, or the format's refusal (then nothing is written).
int http_send(connectorthread_t *ct, QE *qe, int op, cookiejar_t *jar);
// Reads one reply within deadline (a 100 reply is skipped) and judges its body: 0, or -1
// when the read failed or the body says the request failed (status then 400). A failed
// read leaves the status ZOV_READ_TIMEOUT only when the deadline passed; a reply that
// could not be read is HTTP_READ_MALFORMED or HTTP_READ_TOOLARGE. A reply
// whose 2xx status line arrived keeps that status when the rest of it failed (the body
// rules judge what arrived, and *forceclose is set). *resp is always the caller's to
// destroy; *forceclose is set when the reply asks to close.
int http_read_response(connectorchild_t *cc, const deadline_t *deadline, int *forceclose,
                       http_response_t **resp, cookiejar_t *jar);
// Replaces the entry's SCTS, IMSI, MSC, MCC and MNC with the reply's parsed values; an
// empty value removes the option.
void http_save_response_fields(QE *qe, const http_response_t *resp);

// The reply statuses that accept a request: 200, 201, 202, 204.
bool http_status_accepted(int status);

// True when qe goes to a URL its message gave (a report to its application's own URL,
// connector_qe_report_url): the request formats leave the connector's credentials out of
// it, and the connector's cookies stay out of that exchange both ways.
bool http_message_url(const QE *qe);
// Waits until the connector's send throttle lets one request pass.
void http_pace_send(connector_t *connector);

// Starts the query of a request target: "?" when it has none, "&" when its query already
// holds pairs, nothing when it ends in "?" or "&".
void http_url_start_query(vbuf_t *url);
