// Connector state machines: an instance of a connector that runs on events (option CSM)
// has one. Its instance thread calls csm_run in a loop; a pass may run a libevent loop on
// the session socket, which posting threads break through the machine's self-pipe.
// Drivers, the connector core and the proxy layer post events with csm_handle_event.
#pragma once
#include <ctime>

#include "connector/connector.h"
#include "runtime/mutex.h"

struct event;
struct event_base;

enum csm_state_t : int32_t {
    CSM_STATE_IDLE = 0,
    CSM_STATE_LISTENING = 1,
    CSM_STATE_FAILED = 2,
    CSM_STATE_ERROR = 3, // reserved: nothing enters it
    CSM_STATE_CONNECTING = 10,
    CSM_STATE_CONNECTED_OUT = 11,
    CSM_STATE_BIND_OUT = 12,
    CSM_STATE_BIND_SENT = 13,
    CSM_STATE_SET_BOUND = 14,
    CSM_STATE_CONNECTED_IN = 20,
    CSM_STATE_BOUND = 21,
    CSM_STATE_BOUND_SEND_REPLY = 22,
    CSM_STATE_ACTIVE = 30,
    CSM_STATE_SEND_PDUS = 31,
    CSM_STATE_WINDOW_FULL = 32,
    CSM_STATE_CLOSING_OUT = 40,
    CSM_STATE_UNBIND_SENT = 41,
    CSM_STATE_DISCONNECTED = 42,
    CSM_STATE_GET_PROXY_IN = 70,
    CSM_STATE_PROXY_SLAVE_BIND = 71,
    CSM_STATE_PROXY_SLAVE_BINDING = 72,
    CSM_STATE_PROXY_BEFORE_BIND = 73,
    CSM_STATE_PROXY_BIND_OUT = 74,
    CSM_STATE_PROXY_BIND_SENT = 75,
    CSM_STATE_PROXY_SLAVE_BOUND = 76,
    CSM_STATE_STOP_PROXY = 77,
    CSM_STATE_TERMINATED = 99,
};

// Flags of a machine.
#define CSM_FLAG_TERMINATE 0x01
#define CSM_FLAG_PROXY 0x02
#define CSM_FLAG_PROXY_CAN_BIND 0x04
#define CSM_FLAG_BIND_RESPONSE_SENT 0x08
#define CSM_FLAG_ALL_PROXIES_GONE 0x10
#define CSM_FLAG_RUN_EVENT_LOOP 0x20 // the engine watches the socket; wake through the pipe
#define CSM_FLAG_UNBIND 0x40
#define CSM_FLAG_ADD_SESSION 0x80
#define CSM_FLAG_SESSION_OK 0x100

// Every field is read and written under cond's mutex.
struct csm_t {
    int flags;
    csm_state_t state;
    thread_state_t threadstate; // the instance thread's state to publish
    time_t disconnect_after; // monotonic second; when set and passed, the session closes
    kaxcond_t *cond; // the instance's condition (borrowed)
    QE *qe; // message held for this instance (owned)
    struct event_base *event_base;
    struct event *read_event; // on the session socket while a session is open
    struct event *selfpipe_event;
    int selfpipe[2]; // posting threads write to [1], the engine reads [0]
    // The thread view of the pass that runs now, NULL between passes: the read callback
    // takes it from here, never from a pointer captured when the event was made, so an
    // event that outlives a view never reads through a freed one.
    connectorthread_t *ct;
    // Wake-ups given so far: a pass that released the mutex to fetch sleeps only when none
    // came meanwhile, so a message queued during the fetch is not left waiting a turn.
    unsigned wakeups;
    char flagbuf[160]; // flag names of a log line
};

// A new machine for the instance whose condition is cond (borrowed; it must outlive the
// machine), the caller's to free; NULL when the pipe or the event base could not be made.
csm_t *csm_create(kaxcond_t *cond);
// Frees the machine with its events, base and pipe; NULL is ignored. The held message is
// not freed: the instance's end has failed or retried it by then.
void csm_free(csm_t *csm);
// Applies the event (any thread; never blocks on the engine). 1, or 0 for a NULL machine.
// arg matters only for CSM_EVENT_GOT_BIND_RESPONSE: a pointer to the response's int status,
// non-zero when the login was refused.
int csm_handle_event(csm_t *csm, csm_event_t event, void *arg);
// One pass of the machine for the instance thread whose view is ct: 0 once the machine is
// TERMINATED, else 1. Only the instance's own thread calls it.
int csm_run(csm_t *csm, connectorthread_t *ct);
// The outgoing connect of a pass: 0, or -1 (the held message dropped).
int csm_connect(csm_t *csm, connectorthread_t *ct);
// Logs in through the protocol's login slot: the state becomes next, or DISCONNECTED when
// the slot refused; SET_BOUND without a slot. REQUIRES: cond's mutex not held.
void csm_login(csm_t *csm, connectorthread_t *ct, csm_state_t next);

// Names for log lines: "IDLE" .. "TERMINATED" ("unknown" outside the table); "NONE" ..
// "CAN_RECEIVE" ("unknown").
const char *csm_statestr(int state);
const char *csm_eventstr(int event);

// What a machine does with an event. A test fills the table to see the events the core
// posts to machines that are not real ones; an empty slot leaves the real machine at work.
typedef int (*csm_handle_event_func_t)(csm_t *csm, csm_event_t event, void *arg);
struct csm_ops_t {
    csm_handle_event_func_t handle_event;
};
extern csm_ops_t csm_ops;
