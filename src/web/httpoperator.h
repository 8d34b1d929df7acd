// The operator and lookup formats of the outgoing HTTP connector ("HTTP-MOBILEWAY",
// "HTTP-SWAPCOM", "HTTP-SYNIVERSEHLR", "HTTP-TYNTECHLR") and its keyword batches
// (MESSAGES_PER_REQUEST above 1).
#pragma once

struct QE;
struct connectorchild_t;
struct connectorthread_t;
struct http_response_t;
struct vbuf_t;

// Request builders: 0, or the MGP status that refuses the entry (nothing is sent).
int http_gendata_mobileway(vbuf_t *body, connectorchild_t *cc, QE *qe, const vbuf_t *dest);
int http_gendata_swapcom(vbuf_t *target, connectorchild_t *cc, QE *qe, const vbuf_t *source,
                         const vbuf_t *dest);
// Reply readers: 0, or -1 when the reply says the request failed.
int http_parse_response_mobileway(connectorchild_t *cc, http_response_t *resp);
int http_parse_response_swapcom(connectorchild_t *cc, http_response_t *resp);
int http_parse_response_syniverse_hlr(connectorchild_t *cc, http_response_t *resp);
int http_parse_response_tyntec(connectorchild_t *cc, http_response_t *resp);
// Turns a Syniverse lookup reply into a delivery report; nothing for other protocols or a
// NULL reply.
void http_handle_hlr_syniverse(connectorchild_t *cc, const http_response_t *resp);

// Takes an entry of a batching connector into its keyword batch (the entry is no longer the
// caller's).
void http_batch_add(connectorthread_t *ct, QE *qe, int op);
