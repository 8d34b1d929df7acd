// MM7 SOAP documents: the requests the relay client sends and the replies the relay server
// writes, the reader of MM7 and PAP/SI/SL documents from peers, and the MMS header lines
// of a content entity in RFC 822 form.
//
// Every text written into a document is XML-escaped, so that neither a submitter nor a
// peer can add elements. Documents from peers are read without network access, without
// external DTDs and without entity expansion, and only up to MMS_XML_MAXSIZE bytes.
#pragma once
#include <ctime>

#include "runtime/vbuftype.h"
#include "web/mmstype.h"

struct connector_t;
struct connectorchild_t;
struct mms_t;
struct rfc822_headerfield_t;

// Largest document the reader accepts.
#define MMS_XML_MAXSIZE (1024 * 1024)

// An MM7 SubmitReq (DeliverReq when the connector's DEFAULT_SMSCOP is 2) for the record's
// entry, wrapped as multipart/related with the record's parts as content. headers gets
// the Content-Type line and the extra HTTP header lines, body the MIME body. The record's
// parts are borrowed. subject may be NULL.
void mms_encodesoap(connectorchild_t *cc, vbuf_t *headers, vbuf_t *body, mms_t *mms,
                    const char *subject, const char *source, const char *dest);
// A SubmitRsp, or a DeliverRsp for message type 135.
void mms_encodesoap_submitresp(connectorchild_t *cc, vbuf_t *body, int messagetype,
                               const char *transactionid, const char *messageid, int status,
                               const char *mm7version);
// The status text (at most 32 characters) into text; "Unknown" outside the table.
void mm7_getstatustext(int status, char *text);
// The MM7 namespace with the interface version.
void connector_append_mm7ns(connector_t *connector, vbuf_t *out);

// Reads an MM7 envelope, a PAP document, SI or SL into state: 0, or -1 when refused.
int mms_parse_xml(const char *bytes, int len, parseinfo_t *state);

// One header line of an MMS content entity into the record (a list visitor).
void mms_decodeheader(void *field, void *mms);
// An RFC 822 date with its zone (GMT, UT, +hhmm, -hhmm; none: local time): seconds since
// the epoch, or 0 when the text is not such a date.
time_t mm7_parsedate(const char *text);
// The message class from its MM7 name.
void mms_setmessageclass_value(mms_t *mms, const char *text);
