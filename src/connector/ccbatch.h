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

#include "connector/ccintake.h"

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
