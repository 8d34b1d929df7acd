// Multimedia messages hung on a queue entry. Until the multimedia connectors exist no
// record is made, so there is nothing to free.
#pragma once
#include "web/mime.h"

struct QE;

// STAND-IN: the multimedia record with its header values, recipients and entry, built
// with the MM1 codec; for now only the content that the MIME writer reads.
struct mms_t {
    mimepart_t body; // the content: its child list holds the parts
};

// Makes sure the entry has its multimedia record with the body split into parts, built
// from the entry's body and header options.
void mms_createfromqe(QE *qe);

// Frees the record with its body, texts and recipient lists; NULL is ignored.
void mms_destroy(mms_t *mms);

struct connectorthread_t;
// The loop of an outgoing multimedia session (MM1, EAIF, MM7, PAP, CMGPAP): 0, or -1 when it could serve no session
// (counted as a failed connect, so the instance waits before it tries again).
int mms_serve(connectorthread_t *ct);

struct connectorchild_t;
// Decodes an MM1 PDU of len bytes into the entry's multimedia record: the record
// (borrowed from the entry), or NULL with the decoder's *status and *error (a static text).
mms_t *mms_decode(QE *qe, const unsigned char *bytes, int len, int *status, const char **error);
// Queues the entry's MMS for every recipient of mms, from sender. 0, or -1 on failure.
int mms_submit(connectorchild_t *cc, QE *qe, mms_t *mms, const char *sender);
