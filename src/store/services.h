// Named services: one per SERVICE section, a remote HTTP endpoint spoken to with JSON, with
// a pool of connections (libcurl easy handles) and a base URL that may list alternatives.
// The credit service of a database profile and the message store (BACKEND_QE naming a
// service) use them.
//
// A round trip made on the daemon's main thread (the thread that called services_init) is
// handed to a helper thread and waited for at most service_mainloop_wait_ms: the main loop
// serves stop and reload requests and must not stall behind a slow service or a chain of
// alternatives that time out one after another. A round trip given up on is aborted, except
// a save of the message store, which its helper finishes (a message stored twice rather
// than lost). Any other thread performs the round trip itself, bounded by the connect and
// request time-outs per alternative.
#pragma once
#include <atomic>

#include "runtime/mutex.h"
#include "runtime/refobj.h"
#include "runtime/vbuftype.h"

struct QE;
struct connector_t;
struct connectorchild_t;
struct dynconf3_t;
struct pool_t;
struct qe_match_t;

#define SERVICE_STATE_STOPPED 0x40

// MGP result of a save that the service did not take.
#define SERVICE_SAVE_FAILED 14

struct service_t {
    mutex_t *lock;
    int state;             // SERVICE_STATE_STOPPED; guarded by lock
    refcounter_t *url;     // url_t; replaced on reload while requests hold the old one
    char *name;
    pool_t *instances;     // service_instance_t, made on demand up to INSTANCES
};

struct service_instance_t {
    service_t *service;
    void *handle;          // CURL easy handle, set up once
    void *headers;         // struct curl_slist
    vbuf_t respbuf;        // the response when the caller gives no buffer
    connectorchild_t *cc;  // the instance the current request runs for, or NULL
    // Set by a main-thread caller that stopped waiting: the transfer is aborted.
    const std::atomic<int> *abandoned;
};

// Time-outs of one transfer in milliseconds (3 s to connect, 10 s in all); tests shorten
// them.
extern long service_connect_timeout_ms;
extern long service_request_timeout_ms;
// How long the main thread waits for a round trip before it gives up on it (the result is
// then 28, timed out, and the transfer is aborted).
extern long service_mainloop_wait_ms;

// Creates the empty list of services; the calling thread is the main thread from then on.
void services_init(void);
// Creates or updates a service per SERVICE section; 0. Services are never removed.
int services_create_all(dynconf3_t *dc3);
// Empties every service's pool of connections and marks it stopped; later round trips fail.
void services_stop_all(void);
// Frees every service and the list (after waiting for helpers of abandoned calls to end).
void services_cleanup(void);
// The service of that name (borrowed; lives until services_cleanup), or NULL.
service_t *service_find(const char *name);

// One round trip: action is appended to the base URL (trailing "/" removed), then args;
// with a body a POST of exactly that body, else a GET. The response body goes into resp
// (cleared first) when given. cc, when given, is the instance the request runs for: its
// termination aborts the transfer. Returns 0, the libcurl code of a transport failure
// (28 also when every alternative is paused), or minus the HTTP status when it is 400 or
// more. Each alternative is tried in turn until one succeeds.
int service_perform(service_t *service, connectorchild_t *cc, const char *action,
                    const char *args, const char *body, vbuf_t *resp);

// The message store kept by a named service (selected through qe_db_use_service): save,
// remove, hand back, fetch the next message for an instance, and count a connector's
// messages. Same contracts as the qe_db_ dispatchers of those names; save returns 0 or
// SERVICE_SAVE_FAILED; remove always 0; queue size 0 on any failure.
int qe_service_save(connector_t *connector, QE *qe, vbuf_t *work);
int qe_service_remove(QE *qe, int flag);
void qe_service_release(QE *qe);
QE *qe_service_next(connectorchild_t *cc, qe_match_t *match);
int qe_service_queuesize(connector_t *connector);
