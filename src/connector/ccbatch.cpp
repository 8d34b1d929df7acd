#include "connector/ccbatch.h"

#include "connector/ccstate.h"
#include "connector/ccwindow.h"
#include "connector/connectorqe.h"
#include "runtime/log.h"
#include "runtime/profiling.h"
#include "runtime/seqno.h"

namespace {

// Handles one frame, timed for the profiling log where the driver describes it.
int batch_handle(connectorthread_t *ct, const batchops_t *ops, void *arg, void *frame,
                 intake_t *intake)
{
    int64_t id = 0;
    if (ops->profile == nullptr)
        return ops->handle(ct, arg, frame, intake, &id);
    profiling_t prof;
    profiling_init(&prof);
    profiling_start(&prof);
    int rc = ops->handle(ct, arg, frame, intake, &id);
    ops->profile(ct, frame, id, &prof);
    profiling_release(&prof);
    return rc;
}

} // namespace

connectorchild_t *connector_batch_child(connectorthread_t *ct)
{
    return ct->cc;
}

void connector_answer_unfit(connectorchild_t *cc, const char *fn, const char *what, long trn,
                            const char *unit)
{
    CCLOG(cc, XLOG_WARNING, "%s: %s %s to trn %ld does not fit a %s\n", fn, cc->nameno, what, trn,
          unit);
}

int connector_read_batch(connectorthread_t *ct, const batchops_t *ops, void *arg,
                         const deadline_t *deadline, int *settled)
{
    connectorchild_t *cc = ct->cc;
    intake_t intake;
    intake.answer = ops->answer;
    intake.dump = ops->dump;
    connector_responses_open();
    cc_reader_turn_begin(cc);
    int rc = 0;
    for (bool first = true;; first = false) {
        if (!first && !ops->buffered(ct, arg))
            break;
        alignas(std::max_align_t) unsigned char frame[BATCH_FRAME_MAX];
        ops->frame_init(frame);
        rc = ops->read(ct, arg, frame, deadline, first);
        CCLOG(cc, XLOG_DEBUG, "%s: %s read_operation returned %d\n", ops->name, cc->nameno, rc);
        if (first && rc == 0) {
            // The ids of every message already read in one counter write rather than one
            // each, synced with their group rather than on its own (so also for one
            // message); a failure leaves each message to get its own.
            int messages = ops->count(ct, arg, frame);
            if (messages > 0)
                seqno_reserve(messages);
        }
        bool more = false;
        if (rc != 0) {
            // Of a later frame: those before it were handled, and are answered now.
        } else if (batch_kind_t kind = ops->kind(frame); kind != BATCH_END) {
            rc = batch_handle(ct, ops, arg, frame, kind == BATCH_INTAKE ? &intake : nullptr);
            more = rc == 0;
        } else {
            // Its answer, or what it changes in the session, comes after the batch.
            connector_intake_flush(ct, &intake);
            rc = batch_handle(ct, ops, arg, frame, nullptr);
        }
        ops->frame_clear(frame);
        if (!more)
            break;
    }
    // A read that failed answers what was handled at once; otherwise the batch is answered
    // once durable while the next read goes on.
    int flushed = rc == 0 ? connector_intake_pass(ct, &intake,
                                                  ops->pending != nullptr ? ops->pending(arg) : 0)
                          : connector_intake_flush(ct, &intake);
    connector_responses_close(ct);
    // Places that the read's responses freed in the window: this thread fills them.
    cc_reader_turn_end(ct, rc == 0);
    if (settled != nullptr)
        *settled = flushed;
    return rc;
}
