// Merging message parts for sending: the merge state kept per reference, and the merge key
// and option copy that the reassembly of received parts shares.
#pragma once

struct QE;
struct connectorchild_t;
struct qe_mergeinfo_t;
struct vbuf_t;

// Frees the slot array and the measurement of a merge entry, not the parts.
void qe_mergeinfo_free(qe_mergeinfo_t *info);
// A merged message whose parts waited too long, now the caller's; NULL for none.
QE *connector_merge_expired(connectorchild_t *cc);
// Passes a fetched message through the merging of parts: the message to send (the caller's),
// or NULL when it was kept as a part that waits for its siblings.
QE *connector_merge(connectorchild_t *cc, QE *qe);
// The key under which the parts of qe's message meet: source "/" destination "/" reference
// "/" part count, in decimal; a missing address gives an empty field. key is emptied first.
void connector_build_mergekey(connectorchild_t *cc, QE *qe, vbuf_t *key);
// Copies every option of part into qe, replacing those qe has, except the id, the body and
// the concatenation numbers.
void connector_copyfrompart(QE *qe, QE *part);
