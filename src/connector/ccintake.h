// Pipelined intake of a session reader: the answers to the requests of one read, kept back
// in request order until the saves of what the requests handed in are durable. A driver
// stages each received message's save (connector_handle_received_staged) and what a request
// hands on itself (a report, through connector_received_batch_open), holds its answer here,
// and flushes before it reads again or handles a request whose answer or state change must
// come after the batch. The flush waits once, for the last staged save, settles every held
// entry in order and queues all answers as one record: one write. The driver encodes the
// answer of each staged message, accepted with its id or refused with the protocol's own
// code, so that a failed save refuses exactly the requests whose saves it held.
//
// Runs on the session's reader thread; starts no thread and holds no lock.
#pragma once

#include <string>
#include <vector>

#include "connector/ccqueue.h"
#include "connector/ccreceive.h"
#include "runtime/vbuftype.h"

// More than this many batches passed to the syncer and waiting: the reader settles the
// oldest first, so that a peer that never stops sending cannot pile up unanswered
// requests. The responses of those batches and of the one being read are answered by
// the peer but their messages are not yet durably removed: after a crash they go again.
constexpr size_t INTAKE_PASSED_MAX = 4;

struct connectorthread_t;

// An answer kept back in the batch.
struct intake_held_t {
    int trn = 0;       // of the request, which its answer carries
    int operation = 0; // of the answer
    addqe_staged_t staged = {}; // staged.qe set: a received message waits for its save
    bool message = false;       // held with a staged message (the finish clears staged.qe)
    bool logout = false;        // the answer to the peer's logout
    qeid_t qid = {};            // the id that message was given
    // Values the driver's answer to that message echoes (UCP's ADC and SCTS, CIMD2's
    // destination and SCTS).
    std::string echo[2];
    // What handling the request accepted itself (a report): the answer says so only once
    // that is durable.
    received_batch_t reports;
    // The encoded answer of a request without a staged message, as it goes when what it
    // handed on was saved.
    vbuf_t record = {};

    intake_held_t() = default;
    // Moved, never copied: a short record lives in the buffer's inline bytes, which its
    // pointer must follow to the new place.
    intake_held_t(intake_held_t &&o) noexcept { *this = std::move(o); }
    intake_held_t &operator=(intake_held_t &&o) noexcept
    {
        if (this == &o)
            return *this;
        trn = o.trn;
        operation = o.operation;
        staged = o.staged;
        message = o.message;
        logout = o.logout;
        qid = o.qid;
        echo[0] = std::move(o.echo[0]);
        echo[1] = std::move(o.echo[1]);
        reports = std::move(o.reports);
        record = o.record;
        if (o.record.ptr == o.record.abuf)
            record.ptr = record.abuf;
        o.record = {};
        return *this;
    }
    intake_held_t(const intake_held_t &) = delete;
    intake_held_t &operator=(const intake_held_t &) = delete;
};

// Appends to out the driver's encoded answer to h once its saves are settled: code 0
// accepts its message (h->qid, h->echo); otherwise it refuses h with code, the core's
// verdict on its message (h->message) or the first failure of its reports.
typedef void (*intake_answer_t)(connectorthread_t *ct, const intake_held_t *h, int code,
                                vbuf_t *out);

struct intake_t {
    std::vector<intake_held_t> held;
    intake_answer_t answer = nullptr;
    const char *dump = nullptr; // the name of the written bytes' trace, when the driver keeps one
    // Answers written at once on the reader's thread whatever the view's state, for a
    // driver that writes every other answer of the session itself (no writer takes them).
    bool direct = false;
};

// Moves h to the end of the batch (h is left empty). With h->staged.qe NULL, h->record is
// what to send when its reports were saved (may be empty: nothing to say then).
void connector_intake_hold(intake_t *in, intake_held_t *h);
// Settles the batch: finishes the entries that responses of this read completed
// (connector_responses_settle), waits once for the last staged save, finishes or refuses
// each held entry in order and queues every answer, in request order, as one record for the
// writer (written at once when the thread view has no state). 0, or the queueing or write
// result. NULL or an empty batch: only the responses are settled.
int connector_intake_flush(connectorthread_t *ct, intake_t *in);

// Pipelining across reads, so that a reader never waits for a sync while its peer has
// more to say: at the end of a read's handling the driver passes the batch on instead of
// flushing it. The batch, with the entries its responses completed, is queued behind the
// reader's earlier passed batches, and a syncer thread makes its saves durable (leading
// their group write) while the reader reads and stages the next one. Passed batches are
// settled on the reader's thread, oldest first, once durable: whenever the reader passes
// or checks again, and at once, waiting, when the connection holds nothing more to read,
// when too many wait, at every flush and at the end of the reader. So each answer still
// leaves only when its group is durable, in request order, and a failed group refuses
// exactly its own requests. The batch is passed only while more input waits (the
// connection holds some, or the driver's own buffer holds buffered > 0 bytes): otherwise
// the peer waits for these answers and the batch is flushed, as it is on a thread view with
// no state (a test's).
// Results as connector_intake_flush's (the first failure of what was settled).
int connector_intake_pass(connectorthread_t *ct, intake_t *in, int buffered);
// Before a read that may wait: settles the passed batches that are durable, and waits for
// the rest unless the connection holds input to read now. Bytes of a request left partly
// read do not count: the peer may send its rest only once it has the answers before it.
// 0 or the first failure.
int connector_intake_before_read(connectorthread_t *ct);
// Settles every batch this thread passed, waiting for their syncs. 0 or the first failure.
int connector_intake_drain(connectorthread_t *ct);
// Whether this thread passed batches that are not settled yet.
bool connector_intake_passed(void);
// Between begin and end (nested: the outermost end) the status records (route log),
// report records and removals of stored messages that the thread writes wait and go
// together, one write each store, rather than a write each; the removals go last. Lookups
// and changes from other threads see them meanwhile. The report records are written before
// a batch's answers leave and before a sync of them is handed over, so an answer never
// leaves before the records it counts on. Only around work that
// does not wait for a peer's answer (a write to a peer that reads slowly may wait: the
// records only wait in memory meanwhile). connector_records_end_ptr ends what *begun says
// was begun.
void connector_records_begin(void);
void connector_records_end(void);
void connector_records_end_ptr(bool *begun);
