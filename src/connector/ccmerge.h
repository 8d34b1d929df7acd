// Merging message parts for sending: the merge state kept per reference. Not built yet.
#pragma once

struct QE;
struct connectorchild_t;
struct qe_mergeinfo_t;

// Frees the slot array and the measurement of a merge entry, not the parts.
void qe_mergeinfo_free(qe_mergeinfo_t *info);
// A merged message whose parts waited too long, now the caller's; NULL for none.
QE *connector_merge_expired(connectorchild_t *cc);
// Passes a fetched message through the merging of parts: the message to send (the caller's),
// or NULL when it was kept as a part that waits for its siblings.
QE *connector_merge(connectorchild_t *cc, QE *qe);
