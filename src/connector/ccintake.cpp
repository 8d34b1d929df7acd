// Pipelined intake: one wait for a read's staged saves, the answers in request order.
#include "connector/ccintake.h"

#include "connector/ccstate.h"
#include "connector/ccwindow.h"
#include "connector/connector.h"
#include "connector/connectorqe.h"
#include "runtime/checksum.h"
#include "runtime/io.h"
#include "runtime/kaxthread.h"
#include "runtime/log.h"
#include "runtime/vbufappend.h"
#include "store/qedb.h"

void connector_intake_hold(intake_t *in, intake_held_t *h)
{
    h->message = h->staged.qe != nullptr;
    in->held.push_back(std::move(*h));
    *h = intake_held_t{};
}

// The saves the batch holds end with the last one staged: waiting for it waits for all.
static qe_db_ticket_t intake_last_ticket(const intake_t *in)
{
    qe_db_ticket_t last = 0;
    for (const intake_held_t &h : in->held) {
        if (!h.reports.staged.empty())
            last = connector_received_batch_last(&h.reports);
        if (h.staged.qe != nullptr)
            last = h.staged.ticket;
    }
    return last;
}

int connector_intake_flush(connectorthread_t *ct, intake_t *in)
{
    // Entries that responses of this read completed are finished first, once their report
    // records are durable.
    connector_responses_settle(ct);
    if (in == nullptr || in->held.empty())
        return 0;
    connectorchild_t *cc = ct->cc;
    // One wait for the batch; the waits below only read each one's outcome (its group may
    // have failed).
    qe_db_ticket_t last = intake_last_ticket(in);
    if (last != 0)
        qe_db_save_wait(last);
    oppending_t *pend = oppending_create();
    for (intake_held_t &h : in->held) {
        int reports = 0;
        if (!h.reports.staged.empty() || h.reports.failed != 0)
            reports = connector_received_batch_settle(&h.reports);
        int code = 0;
        if (h.staged.qe != nullptr) {
            // The message decides its answer: what it handed on itself was settled above.
            int saved = qe_db_save_wait(h.staged.ticket);
            code = connector_received_finish(&h.staged, saved);
            CCLOG(cc, XLOG_DEBUG, "%s: %s qe %s of trn %d taken by the core with %d\n",
                  __func__, cc->nameno, h.qid.id_s, h.trn, code);
        } else if (reports != 0) {
            // What the request handed on is lost: the peer hears a refusal and sends it
            // again.
            code = reports;
            CCLOG(cc, XLOG_WARNING, "%s: %s trn %d refused, its report could not be saved\n",
                  __func__, cc->nameno, h.trn);
        }
        if ((h.message || code != 0) && in->answer != nullptr)
            in->answer(ct, &h, code, &pend->vbuf);
        else
            vbuf_appendbuf(&pend->vbuf, &h.record);
        vbuf_freeptr(&h.record);
    }
    int trn = in->held.back().trn, operation = in->held.back().operation;
    in->held.clear();
    if (pend->vbuf.len == 0) {
        oppending_free(pend);
        return 0;
    }
    if (in->dump != nullptr)
        xpdudump(in->dump, pend->vbuf.ptr, (int)pend->vbuf.len);
    CCLOG(cc, XLOG_DEBUG, "%s: %s %d bytes of answers up to trn %d\n", __func__, cc->nameno,
          (int)pend->vbuf.len, trn);
    if (ct->state == KAXTHREADSTATE_NULL) {
        int rc = fd_write_vbuf(cc->FD, &pend->vbuf);
        oppending_free(pend);
        return rc < 0 ? rc : 0;
    }
    pend->trn = trn;
    pend->operation = (unsigned long)operation;
    pend->flags |= OPPENDING_FLAG_ACTIVITY;
    return ct_add_pending(ct, pend);
}
