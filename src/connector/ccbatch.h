// The session reader's batch loop, shared by the drivers whose requests a peer pipelines
// (CIMD2, OIS, UCP, SMPP): one read, then every whole frame already buffered, handled in
// order. Received messages and reports (intake) keep their answers in the batch
// (ccintake.h); a response to a request of ours writes nothing and lets the batch go on; any
// other frame ends the read, after the batch is flushed, since its answer or its change to
// the session must come after it. The ids of a batch's messages are reserved with one
// counter write. At the end the batch is passed on to be answered once durable, or flushed
// at once when the read failed.
//
// A driver describes itself with a table of plain functions over its frame, which lives in
// the loop's own storage: nothing is allocated per frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

#include "connector/ccintake.h"
#include "runtime/vbuftype.h"

struct connectorchild_t;
struct connectorthread_t;
struct deadline_t;
struct profiling_t;

// The most bytes a driver's frame (its decoded record and the buffer it decodes into) takes.
constexpr size_t BATCH_FRAME_MAX = 8192;

// What the reader does with a frame it read.
enum batch_kind_t {
    BATCH_INTAKE, // a received message or report: its answer waits in the batch
    BATCH_ON,     // writes nothing (a response to a request of ours): the batch goes on
    BATCH_END,    // flushes the batch, is handled, and ends the read
};

// A driver's operations. arg is the driver's own, passed through as given.
struct batchops_t {
    const char *name; // the driver's read entry, for the debug log
    // Builds a frame in storage of BATCH_FRAME_MAX bytes (aligned as any object), and
    // destroys it.
    void (*frame_init)(void *frame);
    void (*frame_clear)(void *frame);
    // Reads one frame. The batch's first read (first) may wait for input until deadline,
    // and lets the answers of batches passed on go out before it waits
    // (connector_intake_before_read); a later read takes the whole frame that buffered found.
    // 0, or the read's result (the read ends).
    int (*read)(connectorthread_t *ct, void *arg, void *frame, const deadline_t *deadline,
                bool first);
    // Whether a whole frame is buffered, so that the next read does not wait.
    bool (*buffered)(connectorthread_t *ct, void *arg);
    // The received messages among the frame just read and the whole frames buffered behind
    // it: the ids reserved for the batch.
    int (*count)(connectorthread_t *ct, void *arg, const void *frame);
    batch_kind_t (*kind)(const void *frame);
    // Handles the frame; intake is NULL but for BATCH_INTAKE. *id: the message it names (for
    // the profiling log). 0 lets the batch go on; else the read ends with this result.
    int (*handle)(connectorthread_t *ct, void *arg, void *frame, intake_t *intake,
                  int64_t *id);
    // Completes prof, started before handle, with the text of what was handled. NULL: the
    // driver's handling profiles itself.
    void (*profile)(connectorthread_t *ct, const void *frame, int64_t id, profiling_t *prof);
    // Bytes the driver has read into its own buffer and not handled yet (NULL: none kept).
    int (*pending)(void *arg);
    intake_answer_t answer;
    const char *dump; // as intake_t's
};

// Reads and handles one batch. The read's or the handling's result; *settled (may be NULL):
// 0, or the first failure to answer what the batch held (its pass or flush).
int connector_read_batch(connectorthread_t *ct, const batchops_t *ops, void *arg,
                         const deadline_t *deadline, int *settled);

// The instance a reader's thread serves (ct->cc), for the frames below.
connectorchild_t *connector_batch_child(connectorthread_t *ct);

// The frame of a driver that decodes one operation at a time into a buffer of the frame's
// own (CIMD2, OIS, UCP), with the table entries that are alike for all of them. D gives:
//   op_t, and plain functions over it:
//   op_init(op_t *, void *buf, int size), op_clear(op_t *) (which also wipes what must not
//   stay behind in the storage, such as a password);
//   read(connectorchild_t *, op_t *, const deadline_t *): the codec's read of one operation;
//   buffered(connectorchild_t *, int *messages): whether a whole frame is buffered and
//   (messages not NULL) how many received messages the whole frames hold;
//   is_intake(const op_t *): whether the operation is a received message or report;
//   for handle: process(connectorthread_t *, op_t *, int64_t *id, intake_t *), the driver's
//   handling, whose result does not end the batch (a refusal is answered in it).
template <class D> struct batch_opframe {
    using op_t = typename D::op_t;
    struct frame_t {
        op_t op;
        char buf[4096];
    };
    static_assert(sizeof(frame_t) <= BATCH_FRAME_MAX);

    static op_t *op(void *frame) { return &static_cast<frame_t *>(frame)->op; }
    static const op_t *op(const void *frame) { return &static_cast<const frame_t *>(frame)->op; }

    static void init(void *frame)
    {
        auto *f = new (frame) frame_t;
        D::op_init(&f->op, f->buf, (int)sizeof f->buf);
    }
    static void clear(void *frame)
    {
        auto *f = static_cast<frame_t *>(frame);
        D::op_clear(&f->op);
        f->~frame_t();
    }
    static int read(connectorthread_t *ct, void *, void *frame, const deadline_t *deadline,
                    bool first)
    {
        if (first)
            connector_intake_before_read(ct);
        return D::read(connector_batch_child(ct), op(frame), deadline);
    }
    static bool buffered(connectorthread_t *ct, void *)
    {
        return D::buffered(connector_batch_child(ct), nullptr);
    }
    static int count(connectorthread_t *ct, void *, const void *frame)
    {
        int messages = 0;
        D::buffered(connector_batch_child(ct), &messages);
        return messages + (D::is_intake(op(frame)) ? 1 : 0);
    }
    static int handle(connectorthread_t *ct, void *, void *frame, intake_t *intake, int64_t *id)
    {
        D::process(ct, op(frame), id, intake);
        return 0;
    }
    // The driver's table: these frames with the driver's own kind, handling and answers.
    static constexpr batchops_t table(const char *name, batch_kind_t (*kind)(const void *),
                                      decltype(batchops_t::handle) handle_frame,
                                      decltype(batchops_t::profile) profile,
                                      intake_answer_t answer, const char *dump)
    {
        return batchops_t{name, init, clear, read, buffered, count, kind, handle_frame,
                          profile, nullptr, answer, dump};
    }
};

// Logs an answer that does not encode: "{fn}: {instance} {what} to trn {trn} does not fit a
// {unit}".
void connector_answer_unfit(connectorchild_t *cc, const char *fn, const char *what, long trn,
                            const char *unit);

// Appends reply, as encode(reply, vbuf_t *) makes it, to out and writes it to the PDU log
// (dump(cc, reply, 0)); a reply that does not encode is logged and left out.
template <class Op, class Encode, class Dump>
void connector_append_answer(connectorchild_t *cc, Op *reply, vbuf_t *out, Encode encode,
                             Dump dump, const char *fn, const char *what, long trn,
                             const char *unit)
{
    vbuf_t frame;
    vbuf_init0(&frame);
    if (encode(reply, &frame) == 0) {
        dump(cc, reply, 0);
        vbuf_appendbuf(out, &frame);
    } else {
        connector_answer_unfit(cc, fn, what, trn, unit);
    }
    vbuf_freeptr(&frame);
}
