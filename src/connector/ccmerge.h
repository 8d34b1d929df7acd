// Merging message parts for sending: on a connector with MERGE, a fetched part of a
// concatenated message waits under its merge key (connector_t.parts, guarded by mergelock)
// until every part has been fetched, and one joined message is sent instead. Parts whose
// siblings do not come within MERGE_EXPIRES seconds are released one per fetch and sent
// singly, or rejected with error 15 under REJECT_UNMATCHED_FRAGMENTS. The merge key and
// option copy are shared with the reassembly of received parts.
//
// A waiting part belongs to its merge entry and carries the merging mark; an entry leaves
// the tree when its message is complete or its last waiting part has gone.
#pragma once
#include <ctime>

#include "runtime/pbuf.h"
#include "runtime/profiling.h"

struct QE;
struct connectorchild_t;
struct vbuf_t;

// The parts of one message waiting to be joined.
struct qe_mergeinfo_t {
    time_t expires;     // the parts are released once a fetch time reaches it
    int nparts;         // the message's part count
    profiling_t profdata; // queue time, taken over from the first part seen
    pbuf_t parts;       // slot i holds part i + 1 while it waits; does not own them
};

// One expiry scan.
struct qe_merge_expired_t {
    time_t now;
    connectorchild_t *cc;
    QE *qe; // the part released, or NULL
};

// A new entry for nparts parts that expires MERGE_EXPIRES seconds after now.
qe_mergeinfo_t *qe_mergeinfo_create(int nparts, time_t now);
// Frees the slot array and the measurement of a merge entry, not the parts.
void qe_mergeinfo_free(qe_mergeinfo_t *info);
// A part that waited too long, released at fetch time now: the caller's to send; NULL when
// none is due or (REJECT_UNMATCHED_FRAGMENTS) the part was rejected. The first step of
// every list fetch.
QE *connector_merge_expired(connectorchild_t *cc, time_t now);
// Passes a message fetched at now through the merging of parts: the message to send (the
// fetched one, an older duplicate it replaced, or the joined message; the caller's), or NULL
// when the fetched part now waits for its siblings or was dropped as a duplicate.
QE *connector_merge(connectorchild_t *cc, QE *qe, time_t now);
// Takes the message out of its merge slot, when it waits in one.
void connector_unmerge(connectorchild_t *cc, QE *qe);
// The key under which the parts of qe's message meet: its user and the connector it came in
// on (each as length ":" name "/"; the connector of cc when qe names none), then source "/"
// destination "/" reference "/" part count, in decimal; a missing value gives an empty
// field. key is emptied first.
void connector_build_mergekey(connectorchild_t *cc, QE *qe, vbuf_t *key);
// Copies every option of part into qe, replacing those qe has, except the id, the body and
// the concatenation numbers.
void connector_copyfrompart(QE *qe, QE *part);
