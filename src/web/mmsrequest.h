// Requests to the MMS relay server unpacked into MMS records: MM7 SOAP requests and PAP
// push requests (a control document, usually followed by the content, in one MIME entity).
// The content goes onto the new entry as an MMS body, an MM1 indication or a compiled WAP
// push; every problem is reported as an MM7 or PAP status and the absence of a record.
//
// A record returned here is bound to the entry given (mms->qe) but not hung on it: the
// caller decides whether the entry takes it (qe->mms) or frees it with mms_destroy.
#pragma once

struct QE;
struct connectorchild_t;
struct http_request_t;
struct mimemail_t;
struct mimepart_t;
struct mms_t;

// Content classes of mms_bodytype besides the MM1 message types.
#define MMS_BODY_MULTIPART 128
#define MMS_BODY_SL 160
#define MMS_BODY_SI 161
#define MMS_BODY_PROVISIONING 162

// An MM7 request: sets req->status 200. A new record, or NULL with *mm7status set.
// *mm7version receives the version the document named (the caller's to free; NULL when
// none). *mm7status is left alone on success unless the content is missing (2007) or the
// request is not a submission (4003).
mms_t *mm7_decode(connectorchild_t *cc, http_request_t *req, QE *qe, int *mm7status,
                  char **mm7version);
// The SOAP part and the content of a parsed MM7 entity; takes the mail's first part out
// of it and frees that part. Record or NULL as mm7_decode.
mms_t *mms_decodesoap(connectorchild_t *cc, QE *qe, mimemail_t *mail, int *mm7status,
                      char **mm7version);
// A PAP request: sets req->status 202. A new record (with the document's PAP version), or
// NULL with *papstatus set.
mms_t *pap_decode(connectorchild_t *cc, http_request_t *req, QE *qe, int *papstatus);
// A PAP body of the given Content-Type value: the control document alone
// ("application/xml") or a multipart entity of control document and content.
mms_t *mms_decodepap(connectorchild_t *cc, QE *qe, const char *contenttype, const char *body,
                     int len, int *papstatus);
// The class of a push's content part (NULL: none): MMS_BODY_*, the message type of an MM1
// PDU, or -1. An MM1 PDU's header lines are read into mms on the way.
int mms_bodytype(const mimepart_t *part, mms_t *mms);
// Compiles a WAP push document (SI, SL, provisioning) into the entry's MESSAGE and makes
// the entry a WAP push: 0, or -1 when the document does not parse (entry unchanged).
int mms_parse_wap(connectorchild_t *cc, QE *qe, const mimepart_t *part);
