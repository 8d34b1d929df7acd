// The end of an outgoing entry: responses matched to the window by transaction number,
// the after-send step that finishes or retries the entry once all its PDUs are answered,
// finishing (the one place where an entry ends), and the entry lock with its after-unlock
// action.
//
// An entry is decided exactly once: whoever decides (a response that completes it, expiry
// of its window, a failed send) sets QE_FLAG_DECIDED under the entry's lock, and the other
// paths leave it alone.
#pragma once

#include "connector/connector.h"

struct QE;
struct dlrinfo_t;

// Connector-core bits of QE.flags, set and read under the entry's lock.
#define QE_FLAG_DECIDED 0x10000     // finished or retried, or about to be
#define QE_FLAG_RETRY_LATER 0x20000 // expired while a reader answered one of its PDUs:
                                    // the last such reader hands it to connector_retryqe

// After-send flags.
#define AFTERSEND_FLAG_ALL_ACKED 0x1000000 // no PDU was refused
#define AFTERSEND_FLAG_MERGED_PART 0x4000000 // a merged part: no log, report or extra charge

// A response of the peer on the reader's thread view: status 0 accepted, else the peer's
// error; respstatus goes to the entry's post-response callbacks. With maybe_deleted an
// unknown trn is not logged. When the response completes an entry it is finished or
// retried here.
void connector_handle_response(connectorthread_t *ct, int trn, int op, int status,
                               const char *smscid, int respstatus, const char *errortext,
                               int maybe_deleted);
// A reader that handles many responses in a row opens a batch on its thread: an entry that
// a response completes is finished (its stored copy goes) only when the batch is settled,
// after one sync has made the report records of all of them durable. Without a batch each
// entry is finished at once, after a sync of its own record. Settling finishes the entries
// in the order of their responses; closing settles first.
void connector_responses_open(void);
void connector_responses_settle(connectorthread_t *ct);
void connector_responses_close(connectorthread_t *ct);
// Takes the entries that the open batch holds out of it, so that another call finishes
// them once the records are durable (the owed sync taken with dlr_sync_take and run):
// NULL when it holds none. connector_responses_finish finishes them in order, on the
// reader's thread view, and frees what the take gave.
void *connector_responses_take(void);
void connector_responses_finish(connectorthread_t *ct, void *taken);

// Finishes or retries an entry whose PDUs have all been answered; the entry is no longer
// the caller's. 0.
int connector_after_send(connectorthread_t *ct, QE *qe, int op, int status,
                         const char *errortext, int flags);
// Retries or finishes an entry that failed with status on op (the failing event, its flags
// and an error text or NULL, for the connector log), as the retry rules for the failure say
// (connector_retryqe in connector/ccretry.h); then a failure that counts is acted on
// (connector_handle_failed) or the mail domain paused. The entry is no longer the caller's.
void connector_retry_or_terminate(connectorchild_t *cc, QE *qe, mgp_operation_t op,
                                  connector_event_t event, int eventflags, int status,
                                  const char *errortext);

// Updates the entry's route-log record to status, with the connector that holds it (NULL:
// none) and that connector's message-body and message-option settings.
void connector_routelog_update(connector_t *connector, QE *qe, int status);
// Finishes the entry and frees it (consumed): route log, connector log, report, window
// records, charge. errcode is the peer's status, errortext may be NULL.
void connector_terminateqe2(connectorchild_t *cc, QE *qe, connector_event_t event,
                            int eventflags, int status, int errcode, const char *errortext);
void connector_terminateqe(connectorchild_t *cc, QE *qe, connector_event_t event,
                           int eventflags, int status, int errcode);

// The common path of a failed connection attempt with the entry it was made for (NULL
// when none): the retry values for level (0 connection, 1 message), event and status are
// set, the entry leaves the instance and goes back for another attempt (retryornotbusy),
// and the instance acts on the failure. The entry is no longer the caller's.
// REQUIRES: qe is the caller's: never lent to the instance, lent and still its current
// message, or taken out of the slot (cc_swap_qe). Never cc->qe read on another thread than
// the one that lent it: the writer may have taken it meanwhile, and would own it too.
void connector_update_and_fail(connectorchild_t *cc, QE *qe, int level,
                               connector_event_t event, int flags, int status);
// Puts an entry back after a failed connection: rescheduled, counting a try
// (connector_retryqe), when a per-domain connector's retry values pause the domain, when
// the entry is bound to a proxy partner or has its own URL; otherwise back into the
// connector's queue as it was. The entry is no longer the caller's; NULL is ignored.
void retryornotbusy(QE *qe, connectorchild_t *cc);
// Takes the entry with id out of whatever connector queue holds it and finishes it as
// deleted on that connector's dummy instance. 0, or 7 when no queue holds it. An entry in
// an instance's hands (its current entry or its window) is not reached: that instance
// owns it until it is sent, retried or finished.
int connector_delete_qe(connectorchild_t *cc, const char *id);
// A new delete request (message type DELETE) built on cc for the message that the report
// names by its keyword, to its destination; with ton or npi not below 0 also from its
// source with them. The caller's. REQUIRES: cc has a connector.
QE *connector_build_forward_delete_qe(connectorchild_t *cc, dlrinfo_t *info, int ton, int npi);

// Takes the entry out of the instance's merge slots.
void connector_queue_delete(connectorchild_t *cc, QE *qe);
// Frees the entry together with its copy in the message store.
void qe_free(QE *qe);

// Locks the entry's mutex; NULL is ignored.
void qe_lock(QE *qe);
// Unlocks, then runs the after-unlock action once: QE_OP_FREE frees the entry (out of the
// merge slots, with its stored copy), QE_OP_AFTER_SEND runs the after-send step on ct
// with the outcome of the PDUs answered meanwhile.
void qe_unlock(QE *qe, connectorthread_t *ct);
