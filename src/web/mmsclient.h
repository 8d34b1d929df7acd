// The MMS relay client: outgoing MM1, EAIF, MM7, PAP and CMGPAP connectors post each
// routed entry to a relay or push proxy and judge its answer.
#pragma once

struct QE;
struct connectorchild_t;
struct connectorthread_t;

// Prepares, sends and judges one entry over the instance's connection; url is the entry's
// own (a report's DLRADDRESS) or NULL. 0 accepted, -1 not; *status the HTTP, MM7 or PAP
// status or the negated MM1 response status (-128 Ok); *close when the connection must go.
int mms_dosend(connectorthread_t *ct, QE *qe, const char *url, int *close, int *status);
// A text entry becomes a one-part MMS ("text.txt").
void mms_convertfrom_normal(QE *qe);
// An e-mail entry becomes an MMS of the mail's parts: 1, or 0 when the mail is unreadable.
int mms_convertfrom_email(connectorchild_t *cc, QE *qe);
// Reply documents: *status the MM7 or PAP status; *messageid (the caller's) the relay's id.
void mms_decodesoapreply(const char *bytes, int len, int *status, char **messageid);
void mms_decodepapreply(const char *bytes, int len, int *status, char **messageid);
// The PDU-log record of an outgoing MMS.
void mms_pdudump_out(connectorchild_t *cc, QE *qe, const char *source, const char *dest);
