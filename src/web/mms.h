// Multimedia messages hung on a queue entry. Until the multimedia connectors exist no
// record is made, so there is nothing to free.
#pragma once

struct QE;
struct mms_t;

// Makes sure the entry has its multimedia record with the body split into parts, built
// from the entry's body and header options.
void mms_createfromqe(QE *qe);

// Frees the record with its body, texts and recipient lists; NULL is ignored.
void mms_destroy(mms_t *mms);

struct connectorthread_t;
// The loop of an outgoing multimedia session (MM1, EAIF, MM7, PAP, CMGPAP). 0.
int mms_serve(connectorthread_t *ct);
