// Receiving: a message decoded by a driver, the MGP server, the web and mail connectors or
// a plug-in becomes a queue entry, passes the receive checks in a fixed order and goes to
// the routing decision, which queues it. The caller gets one MGP result code for its peer.
//
// Runs in the thread of the receiving instance; starts no thread.
#pragma once

#include <vector>

#include "connector/ccqueue.h"
#include "connector/connector.h"

struct QE;
struct addqe_staged_t;
struct message_t;
struct qeid_t;

// A new entry stamped with the wall clock, the caller's. With an instance it carries the
// peer's address and port, the logged-in user name (incoming connectors), the connector's
// default validity, name, queue priority and ORIGIN, an empty header and its identifier;
// cc may be NULL.
QE *connector_createqe(connectorchild_t *cc);
// Checks qe and routes it; always consumes qe (queued on 0, freed or finished otherwise).
// In order: 10 when the proxied session is gone; 9 or 8 when the source or destination
// holds a control byte (status_info_text then says which); 17 or a silent 0 from the receive
// throttles, 17 when a wanted report cannot be stored; 8 from the flood filter; 19 for a
// validity period that has run out; then the routing decision's code. id (may be NULL)
// gets the routed identifier; status_info_text (may be NULL) the throttle's text when a
// throttle stopped qe. A NULL qe gives 0.
int connector_handle_received(connectorchild_t *cc, QE *qe, qeid_t *id, vbuf_t *status_info_text);
// Whether the session's user pays per message (credits or a balance). Such a user's
// messages staged together would all pass the balance check before the first is charged,
// and one read's burst could spend beyond the balance.
bool connector_user_pays(connectorchild_t *cc);
// connector_handle_received whose queueing stops at a staged save: on 0 with staged->qe
// set the message is routed and its save staged, and the caller owes
// connector_received_finish (which also charges the user); otherwise the result is final.
// A user who pays per message is never staged (connector_user_pays): each message is
// saved and charged before the next is checked against the balance.
int connector_handle_received_staged(connectorchild_t *cc, QE *qe, qeid_t *id,
                                     vbuf_t *status_info_text, addqe_staged_t *staged);
// Completes a staged receipt once its save is settled (saved: qe_db_save_wait's result):
// connector_addqe_finish, then the charge of an accepted message. 0 when nothing waits.
int connector_received_finish(addqe_staged_t *staged, int saved);
// A reader that answers its peer only once what it accepted is durable, for messages that
// a driver's step hands to connector_handle_received itself (a delivery receipt's report):
// while a batch is open on the calling thread, connector_handle_received stages the save
// of what it accepts into the batch and gives 0 at once; the message is queued by
// connector_received_batch_settle, after its save.
// What waits for the fate of one staged message: done (arg, its result) runs when the
// batch is settled.
struct received_after_t {
    size_t staged;  // index into staged
    void (*done)(void *arg, int rc);
    void *arg;
};
struct received_batch_t {
    std::vector<addqe_staged_t> staged; // in staging order
    int failed = 0; // a message refused as its save or its id failed: that code
    std::vector<received_after_t> after;
};
// Opens batch on this thread (NULL closes it). The previous one is given back.
received_batch_t *connector_received_batch_open(received_batch_t *batch);
// The last staged save of the batch, or 0 when none: waiting for it waits for them all.
qe_db_ticket_t connector_received_batch_last(const received_batch_t *batch);
// Settles every staged save of the batch in order (connector_received_finish) and empties
// it: 0 when all were saved and accepted, else the first failure's code (also of a save
// that failed when it was staged).
int connector_received_batch_settle(received_batch_t *batch);
// connector_handle_received, and then done (arg, rc) with rc 0 once the message is durably
// queued, else its refusal: at once, or, when an open batch staged its save, as the batch
// is settled. For work that may follow only a durable save (a report's record goes).
int connector_handle_received_then(connectorchild_t *cc, QE *qe, qeid_t *id,
                                   void (*done)(void *arg, int rc), void *arg);
// Converts the decoded message (the caller keeps it), runs the before-receive plug-ins and
// hands the entry to connector_handle_received. The first refusal is the result: the
// credit check's code, 17 above the total queue limit, 9 or 8 from the addresses, 15 for a
// header that cannot be parsed, 11 for an empty text on a REJECT_EMPTY connector, a
// plug-in's code, then those of connector_handle_received. id may be NULL.
int connector_handle_message(connectorchild_t *cc, message_t *message, qeid_t *id);
// The entry made from the decoded message (the caller's), or NULL with the code in *ret.
QE *connector_message_to_qe(connectorchild_t *cc, message_t *message, qeid_t *id, int *ret);
// 0 when the logged-in user may send one more message, else the credit check's code, which
// the connector log records with the user's name. Drivers ask before they build an entry.
int cc_check_credits(connectorchild_t *cc);
// The same for a message that goes out as parts short messages: the user may send them all.
int cc_check_credits_parts(connectorchild_t *cc, int parts);
// On a connector with PARSEMESSAGE: reads the text (a normal message's MESSAGE in
// ISO-8859-1, an MMS's SUBJECT) into options by the connector's pattern; each option found
// replaces the entry's option of that key.
void connector_parse_message(connectorchild_t *cc, QE *qe);
// On a connector with AUTOWAPPUSH_IN: turns a text that carries a web address into a WAP
// push (Service Indication) of that address.
void connector_autowap(connectorchild_t *cc, QE *qe);
// After the first successful read of a new connection: clears the fresh-connection flag and
// the count of failed connects.
void connector_readok(connectorchild_t *cc);
