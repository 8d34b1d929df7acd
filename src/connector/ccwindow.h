// Send window of an instance. Drivers never write a request themselves: they encode it
// into a pending operation and hand it to ct_add_pending. Only the instance's writer
// writes to the connection; a request that expects a response enters the window of sent
// operations (cc->opssent) until its response arrives (connector_handle_response), it
// expires (connector_ccops_expired) or its entry is finished. A full window parks requests
// in cc->pending_messages, in order. connector_send is the outgoing thread's entry for one
// queued message: before-send plug-ins, splitting, and the send slot for every PDU.
//
// Ownership: an operation is owned by the pending list it sits in, then by the writer,
// which frees it after the write. Its PDU goes with it, then with its sent-operation
// record; whoever frees the holder frees the PDU.
#pragma once
#include <sys/time.h>

#include <ctime>

#include "connector/connector.h"
#include "runtime/profiling.h"
#include "runtime/vbuftype.h"

struct QE;
struct list_t;
struct qepdu_t;

// Bits of connectorthread_t.flags set by the thread's creator: the thread reads the
// connection (a closed socket then counts as terminating), or writes to it.
#define CT_FLAG_READER 0x1
#define CT_FLAG_WRITER 0x2

// oppending_t.flags
#define OPPENDING_FLAG_MESSAGE 0x01    // a submit or deliver of a PDU
#define OPPENDING_FLAG_RESPONSE 0x02   // a response is expected: enters the window
#define OPPENDING_FLAG_ACTIVITY 0x04   // writing it sets the instance's lastop
#define OPPENDING_FLAG_DONE 0x08       // the entry is done once written (proxied sessions)
#define OPPENDING_FLAG_LOGIN 0x10
#define OPPENDING_FLAG_LOGOUT 0x20     // not held back by a full window
// The first of the replies that a full connection left waiting (the rest of one whose first
// bytes it took, or a whole one): whatever is written next on the connection is this one.
#define OPPENDING_FLAG_CUT 0x40
// The answer to the peer's logout: no message may follow it on the session.
#define OPPENDING_FLAG_LOGOUT_ANSWER 0x80

// opsent_t.flags
#define OPSENT_FLAG_LOGIN 1
#define OPSENT_FLAG_LOGOUT 2

// An encoded operation waiting to be written.
struct oppending_t {
    int flags;               // OPPENDING_FLAG_*
    int trn;                 // transaction number
    time_t timestamp;        // creation time, when the driver needs it
    unsigned long operation; // protocol operation or command number
    qepdu_t *qepdu;          // the PDU it carries, owned, or NULL
    vbuf_t vbuf;             // the encoded bytes; uses databuf until it grows beyond it
    char databuf[4096];
};

// A written request waiting for its response, owned by the window.
struct opsent_t {
    int flags; // OPSENT_FLAG_*
    int trn;
    time_t created; // monotonic seconds
    time_t expires; // monotonic seconds
    unsigned long operation;
    qepdu_t *qepdu; // owned
    profiling_t profdata; // round-trip timing
    // A reader is answering it: it stays in the window so that expiry knows the entry is
    // still in someone's hands; the reader takes it out and frees it.
    int answering;
};

// The automatic window state of an instance (wsinfo), guarded by its threadlock.
struct cc_windowsize_t {
    int ws;          // current window size
    int wsmax;       // highest size reached
    int delta;       // +1 or -1, the direction of the next change
    int nops;        // responses counted in the current period
    int start_msecs; // start of the current period on the monotonic clock
    time_t start;    // 0 when no period runs
    int mps[100];    // last measured rate for each window size
    int usage[100];  // how often each size was used for a period
};

// A zeroed operation with vbuf bound to databuf; the caller's to free.
oppending_t *oppending_create(void);
// Frees the operation with its buffer and its PDU; NULL is ignored.
void oppending_free(oppending_t *op);
// Frees a sent-operation record with its PDU; NULL is ignored.
void opsent_free(opsent_t *os);

// The transaction number to use; advances the counter by the protocol's step. NULL: 0.
int cc_trninc(connectorchild_t *cc);

// With flag 2 (re)initialises the instance's automatic window (ws 1, delta 1) and returns
// it (borrowed); without, frees it and returns NULL. With flag 1 threadlock stays held on
// return. REQUIRES: threadlock not held.
cc_windowsize_t *cc_windowsize_init(connectorchild_t *cc, int flags);
// Counts a response on the automatic window and moves the size every 10 seconds, by the
// snapshot's monotonic time; drops the state on a connector without WINDOWSIZE auto.
void cc_windowsize_update(connectorthread_t *ct);

// Takes ownership of op. In the writer thread: flushes the pending replies, then writes op
// within the window and returns the write result (connector_send_pending). In any other
// thread: queues it for the writer and returns 0.
int ct_add_pending(connectorthread_t *ct, oppending_t *op);
// The answer to the peer's logout goes out now (its writer says so before the bytes leave):
// from here on no message is written on the session.
void connector_logout_answered(connectorchild_t *cc);
// Appends op to pending_messages (response expected) or pending_replies, each under its
// lock, and wakes the instance with event. Takes ownership of op.
void cc_add_pending(connectorchild_t *cc, oppending_t *op, csm_event_t event);
// The instance's current session, for a reply that another thread completes later.
uint32_t cc_session(connectorchild_t *cc);
// Queues the reply op (consumed) for the writer of the session it answers: 0, or -1 when
// that session has ended meanwhile (op dropped, so that it never reaches a later client).
int cc_add_reply_for_session(connectorchild_t *cc, uint32_t session, oppending_t *op);
// Writes the frames that the writer held back (hold_writes): 0, or -1 when the write failed,
// which ends the connection (the state machine is told; the messages stay in the window).
int connector_flush_held(connectorthread_t *ct);
// Writes op (consumed). With checkwindow, a request that finds the window full, or others
// already waiting, is queued behind them (0). -1 when the instance is neither bound nor
// connected (op dropped), -2 when the connection is gone or the write stopped inside op
// (the connection cannot carry another PDU), -1 when nothing of op was written; the record
// a failed write made in the window is taken out again.
int connector_send_pending(connectorthread_t *ct, oppending_t *op, int checkwindow);
// Writes operations from the front of list (REQUIRES: its lock held) without the window
// check: all with max below 0, else at most max (at least one). Stops at a failure; -2
// sets *closeafter and tells the state machine. *activity set when one was written. The
// number left in the list. A failed operation that carries a message is not dropped: one
// that was not written (instance no longer bound) stays first in the list, and the record
// of a failed write stays in the window, so that the message is retried once by the flush
// at the session's end (or by expiry).
int connector_send_pendings(connectorthread_t *ct, pbuf_t *list, int *closeafter,
                            int *activity, int max);
// Writes the pending replies; 1 when something was written. Closes the session gently
// when the connection was found gone.
int connector_send_replies(connectorthread_t *ct);
// The replies of the instance not yet written: those queued and those a flush took out and
// is still writing (it holds the write lock until its write ends). A session that ends once
// this is 0 loses no reply to the close.
int connector_replies_unwritten(connectorchild_t *cc);
// Whether the answers queued for the writer and not written yet have reached the bound
// beyond which the session's reader reads no more requests (counted in bytes, since one
// queued record may hold the answers of a whole batch), or wait for room in a full
// connection (the writer holds those out of the queue): a peer that sends without reading
// its answers would otherwise have them grow in memory without end. So what it sends waits
// in its own socket.
bool connector_replies_backlogged(connectorchild_t *cc);
// A new connection: the rest of a reply that the last one cut is no bytes of this one's.
void cc_forget_cut_reply(connectorchild_t *cc);

// Takes the sent operations with trn out of the window and returns the first (the
// caller's), NULL when none; with ok its round-trip timing is completed.
opsent_t *connector_queue_extractopsent(connectorchild_t *cc, int trn, int ok);
// Takes every pending operation out of both lists (pending_messages first, each in order,
// under its lock) and hands each to func, which owns it from then on. func runs with no
// lock of the lists held.
typedef void (*cc_pending_func_t)(connectorchild_t *cc, oppending_t *op, void *arg);
void cc_foreach_pending(connectorchild_t *cc, cc_pending_func_t func, void *arg);
// Sent operations of qe whose response a reader is handling right now (under opssent_lock).
int cc_answering_count(connectorchild_t *cc, QE *qe);
// Drops, freeing them, the pending operations in both lists whose PDU belongs to qe.
void cc_remove_qe_from_pending(connectorchild_t *cc, QE *qe);
// Drops, freeing them, the records of qe in the window that no reader is answering; calls
// the protocol's func_clear_trn for each. The number of records of qe left (answering).
int cc_remove_qe_from_opssent(connectorchild_t *cc, QE *qe);
// Expires the sent operations whose time passed, at most once per monotonic second of the
// snapshot; their entries are retried once each. The number expired: above 0 the caller
// disconnects.
int connector_ccops_expired(connectorthread_t *ct);

// Sends one entry: before-send plug-ins (a refusal sets *event to CONNECTOR_EVENT_PLUGIN
// and errortext to the plug-in's text), splitting, and the send slot for every PDU while
// the entry's lock is held. 0 or an MGP result code. On a failure the entry is the
// caller's alone: whatever of it had gone to the pending lists or the window is taken out
// first, and *event is CONNECTOR_EVENT_DISCONNECT when the session could not take a PDU
// (it ended, or its connection is gone) rather than the entry failing. On success it is
// no longer the caller's once its after-send step ran.
int connector_send(connectorthread_t *ct, QE *qe, connector_event_t *event, vbuf_t *errortext);

// A connector_foreach callback for closing: unless the instance is paused for a refresh,
// drops the login and logout operations from its window and adds the number of sent
// operations still waiting for a response to *(int *)counter.
void cc_count_outstanding(connectorchild_t *cc, void *counter);
// Takes exactly that entry (the same pointer) out of list; it, or NULL when not there.
QE *connector_queue_extractqe(list_t *list, QE *qe);
// Sets the instance's bounce flag, which ends its current session; NULL is ignored.
void cc_bounce(connectorchild_t *cc);

// ---- The send turn ----------------------------------------------------------------------
// A writer whose window is full waits for a response to free a place. The reader that reads
// that response sends the next messages itself, at the end of its read and up to the
// window, instead of waking the writer for each place: a wake-up and a sleep on two threads
// per message was most of what a report cost. Only one thread writes at a time: the reader
// takes the turn only while the writer waits for room alone (it parked, SENDTURN_PARKED),
// and a writer that wakes during a reader's turn waits for its end before it writes.
#define SENDTURN_WRITER 0  // the writer sends
#define SENDTURN_PARKED 1  // the writer waits for room alone: a reader may take the turn
#define SENDTURN_READER 2  // a reader sends
#define SENDTURN_WANTED 3  // a reader sends, and the writer woke and waits for the turn

// The session loop's send for a reader that took the turn: what the window takes, and then
// the turn goes back (parked again when the window is full, else to the writer, woken).
// Registered by the session loop before its instances start; NULL: no reader takes a turn.
void connector_set_reader_turn(void (*func)(connectorthread_t *ct));
// A read of cc's session begins on this thread.
void cc_reader_turn_begin(connectorchild_t *cc);
// The read ends: when a response of it let the writer sleep on (cc_reader_turn_claim), this
// thread sends in the writer's place; after a failed read (ok false) it wakes the writer.
void cc_reader_turn_end(connectorthread_t *ct, bool ok);
// For cc_wakeup on a response: true when this thread's read sends in the writer's place at
// its end, so that the writer is not woken.
bool cc_reader_turn_claim(connectorchild_t *cc);
// The reader's side of the turn: SENDTURN_PARKED becomes SENDTURN_READER (true), or nothing
// changes (false). Then cc_reader_turn_release, full: the window is full again.
bool cc_reader_turn_take(connectorchild_t *cc);
void cc_reader_turn_release(connectorchild_t *cc, bool full);
// The writer's side, after its wait: a reader's turn ends before the writer goes on, and the
// turn is the writer's again. REQUIRES: the caller holds the condition (cc_condlock).
void cc_writer_turn_back(connectorchild_t *cc);
