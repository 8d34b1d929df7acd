// The refresh pause (every instance and reader thread stopped at its refresh point while
// the configuration is rebuilt), the gentle close of all instances, the ordered shutdown
// and the administrative close, bounce and open of one connector.
//
// Locks: an instance's refreshlock comes before its threadlock and readerlock. The pass
// (connector_lockall) holds the refreshlock of every paused instance until
// connector_unlockall, on the same thread; an instance thread only takes it at its refresh
// point and lets it go at once, so it blocks exactly while the pass holds it. The close
// passes run under one connector's childlock at a time and never wait for the threads they
// signal. The fixed waits come from connector_limits (connector/cclimits.h).
#pragma once
#include <cstdint>

#include "connector/connector.h"

// What one close pass works on (the argument of the per-instance steps below).
struct cc_close_t {
    int32_t type;      // CONNECTOR_TYPE_IN or CONNECTOR_TYPE_OUT: the direction of the pass
    int32_t terminate; // end the instances rather than only their sessions
    int32_t count;     // instances found still busy (pass 2, cc_countalive)
    connectorchild_t *initiator; // left alone by every pass; may be NULL
};

// Pauses every instance except the initiator at its refresh point and appends every
// instance of every connector, removed ones too, to *children (creating the array, which
// does not own them, when *children is NULL). 1 when all paused, or when only threads of
// incoming connectors are left; else 0. Either way the instances stay paused until
// connector_unlockall. REQUIRES: connector_unlockall runs on this same thread.
int connector_lockall(connectorchild_t *initiator, pbuf_t **children);
// Releases every instance of children except the initiator; NULL is ignored. The caller
// frees children.
void connector_unlockall(connectorchild_t *initiator, pbuf_t *children);
// The refresh point: 1 when the thread (isreader 0) or reader (1) was paused here, 0 when
// no pause was asked for. Sent operations that would expire before opsentexpires + 10
// seconds after the pause get that much time. REQUIRES: no connector or instance lock held.
int connector_checkrefresh(connectorchild_t *cc, int isreader);

// Whether cc's session ends through CC_FLAG_END_SESSION: an incoming instance served over
// a connection, without proxy partners or relaying SMPP to them: by its state machine, by
// the session loop (SMPP, UCP, CIMD2, OIS) or by a loop of its own that looks at the flag
// between requests (MGP, SMTP, HTTP and the MMS entrances). Others are cut (CC_FLAG_ABORT)
// or signalled.
bool cc_ends_session_gently(connectorchild_t *cc);

// Closes the sessions of all instances of configured connectors except the initiator;
// with terminate also ends the instance threads. Waits (bounded) for outstanding
// operations and for the instances to go idle. The sessions of incoming instances end as
// their peers expect (CC_FLAG_END_SESSION); one still open after the wait is cut.
void connector_gentlecloseall(int terminate, connectorchild_t *initiator);
// Ends every instance of every connector at daemon stop: incoming ones with proxy partners,
// then outgoing, then the other incoming ones, waiting for each in turn; then waits, with
// no bound, until every counted connector thread has ended (the stores close after this).
// Whether any connector was signalled in the last pass.
int connector_shutdown(void);
// The connector threads that may write the stores (instance threads, their readers and
// route workers): counted from before the thread is made (connector_thread_started, undone
// by connector_thread_ended when the thread cannot be made) until its very last step, which
// calls connector_thread_ended and touches nothing of its instance after.
void connector_thread_started(void);
void connector_thread_ended(void);
// The number of counted threads still running.
int connector_threads_running(void);
// One shutdown pass over the connectors of one direction, either only those with proxy
// partners (isproxy 1) or only those without (0); whether any connector was signalled.
int connector_shutdownbytype(int type, int isproxy);
// Administrative open (mode 0), close (1) and bounce (2) of one connector; instance and
// userName choose whom mode 2 bounces (instance below 0: all, or those of userName). 0, or
// 5 for a NULL connector, an unknown mode or a missing instance. Modes 0 to 2 save the
// forced-close state.
int connector_force_close(connector_t *connector, int mode, int instance, const char *userName);

// The per-instance steps, run through connector_foreach (or under the connector's
// childlock) with a cc_close_t as arg. Pass 0: stop reconnecting and bounce; pass 1:
// abort or end the session; pass 2: count busy instances.
void connectorchild_closeall0(connectorchild_t *cc, void *arg);
void connectorchild_closeall1(connectorchild_t *cc, void *arg);
void connectorchild_closeall2(connectorchild_t *cc, void *arg);
// Counts a living instance in the pass's count and signals it to end once more. A reader
// that has ended but is still recorded is stopped properly first.
void cc_countalive(connectorchild_t *cc, void *arg);
