// The current-message slot of an instance (cc->qe, under the instance's queuelock), the
// emptying of an instance's queue and the flush of its outstanding operations.
#pragma once
#include "connector/connector.h"

struct pbuf_t;

// One flush: where each message the instance still held goes. None of the sets owns its
// messages, and each message is in at most one of them.
struct cc_delete_pending_t {
    connectorchild_t *cc;
    pbuf_t *busyones; // never written and none refused: back to the queue as they were
    pbuf_t *failed;   // written, or a part refused: retried once
    pbuf_t *deleted;  // proxy traffic: freed once, after the last record that names it
};

// Puts qe (or nothing) in the slot; the message that was there.
QE *cc_swap_qe(connectorchild_t *cc, QE *qe);
// Puts a message that was written and awaits its answer in the slot, so that the session's
// end settles it through the retry rules (connector_clearcurrent) and never puts it back
// as unsent: its peer may have taken it.
void cc_lend_sent_qe(connectorchild_t *cc, QE *qe);
// Empties the slot when it holds qe, or anything when qe is NULL. With a message the
// caller keeps it; with NULL the message that was current is retried or finished.
void connector_clearcurrent(connectorchild_t *cc, QE *qe);
// An outgoing instance's current message goes back to wait for the next session, unchanged
// as retryornotbusy puts it back. The writer takes a message out of the slot before it
// hands it to the driver, so one still there was never sent: the session ended, or never
// came up, under it (a refresh closing a session that had just connected, a bind that went
// unanswered or was refused), and no peer refused the message. An instance in a proxy
// session, whose current message may be on its way, keeps it; so does an incoming one,
// and so does a message lent by cc_lend_sent_qe.
void connector_putback_current(connectorchild_t *cc);
// Takes the current message out and fails it with 501 "Domain Missing" (retried or
// finished by the retry rules): the instance cannot switch to its mail domain.
void connector_failcurrent(connectorchild_t *cc);
// Frees every message the instance could fetch, ignoring holds, with no log entry, report
// or charge: proxy traffic whose session is gone.
void connector_clear_queue(connectorchild_t *cc);
// Everything the instance still holds in its send window and pending lists goes
// somewhere, each message once: written ones (or with a refused part) are retried after
// RETRYTIME, never-written ones go back to the queue with their tries unchanged, proxy
// traffic is freed; an instance in a proxy session then empties its queue. A message a
// reader is still answering is left to that reader. NULL is ignored.
// REQUIRES: none of the instance's locks held.
void connector_ccops_flush(connectorchild_t *cc);
