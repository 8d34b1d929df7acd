// Multimedia messages: the MMS record hung on a queue entry of message type 7, the MM1
// header fields and their tables, the MM1 PDU decoder and encoder, and the submission of
// a decoded MMS to the queues.
//
// An MMS keeps its content on the entry itself, so that it survives the stores: the MM1
// multipart body in MESSAGE and every MM1 header field worth keeping as one raw HEADER
// option (the field code byte with the high bit set, then its value as in the PDU). The
// record (mms_t) is the working form that the codecs and the MMS connectors fill and
// read; mms_createfromqe rebuilds it from the entry.
//
// Every reader of PDU bytes stays inside the bytes it is given: a value cut by the end of
// the PDU is a format error (status 0x83), never a read past it.
#pragma once
#include <cstdint>
#include <ctime>

#include "runtime/pbuf.h"
#include "runtime/vbuftype.h"
#include "web/mime.h"

struct QE;
struct connectorchild_t;
struct connectorthread_t;
struct http_request_t;

// MM1 header field codes (the byte on the wire has the high bit set).
#define MMS_FN_BCC 0x01
#define MMS_FN_CC 0x02
#define MMS_FN_CONTENT_LOCATION 0x03
#define MMS_FN_CONTENT_TYPE 0x04
#define MMS_FN_DATE 0x05
#define MMS_FN_DELIVERY_REPORT 0x06
#define MMS_FN_DELIVERY_TIME 0x07
#define MMS_FN_EXPIRY 0x08
#define MMS_FN_FROM 0x09
#define MMS_FN_MESSAGE_CLASS 0x0A
#define MMS_FN_MESSAGE_ID 0x0B
#define MMS_FN_MESSAGE_TYPE 0x0C
#define MMS_FN_MMS_VERSION 0x0D
#define MMS_FN_MESSAGE_SIZE 0x0E
#define MMS_FN_PRIORITY 0x0F
#define MMS_FN_READ_REPLY 0x10
#define MMS_FN_REPORT_ALLOWED 0x11
#define MMS_FN_RESPONSE_STATUS 0x12
#define MMS_FN_RESPONSE_TEXT 0x13
#define MMS_FN_SENDER_VISIBILITY 0x14
#define MMS_FN_STATUS 0x15
#define MMS_FN_SUBJECT 0x16
#define MMS_FN_TO 0x17
#define MMS_FN_TRANSACTION_ID 0x18
#define MMS_FN_MAX 0x18

// X-Mms-Message-Type bytes.
#define MMS_M_SEND_REQ 0x80
#define MMS_M_SEND_CONF 0x81
#define MMS_M_NOTIFICATION_IND 0x82
#define MMS_M_NOTIFYRESP_IND 0x83
#define MMS_M_RETRIEVE_CONF 0x84
#define MMS_M_ACKNOWLEDGE_IND 0x85
#define MMS_M_DELIVERY_IND 0x86

// X-Mms-Response-Status bytes the codec reports.
#define MMS_RESP_OK 0x80
#define MMS_RESP_ERROR_UNSPECIFIED 0x81
#define MMS_RESP_FORMAT_CORRUPT 0x83

// Well-known media numbers the codec uses by name.
#define MMS_MEDIA_TEXT_PLAIN 0x03
#define MMS_MEDIA_MULTIPART_MIXED 0x23
#define MMS_MEDIA_MULTIPART_RELATED 0x33
#define MMS_MEDIA_MAX 0x36

// The record. Strings are owned copies (NULL when unset); to, cc and bcc own their texts;
// body owns its bytes (body.body) and its parts (body.parts).
struct mms_t {
    int dlr;              // 1 report requested, 0 not; -1 unset
    int messageclass;     // X-Mms-Message-Class byte (0x80..0x83); 0 unset
    int messagetype;      // X-Mms-Message-Type byte; the PAP reader uses 0x90 for a push
    int transporttype;    // message type of a PAP push as first read
    int mmsversion;       // X-Mms-MMS-Version byte; 0x90 is 1.0
    int priority;         // X-Mms-Priority byte
    int readreply;        // 1 requested, 0 not; -1 unset
    int reportallowed;    // 1 allowed, 0 not
    int respstatus;       // X-Mms-Response-Status byte; -1 unset
    int sendervisibility; // X-Mms-Sender-Visibility byte; -1 unset
    int status;           // X-Mms-Status byte; -1 unset
    time_t date;          // Date, seconds since the epoch; -1 unset
    int64_t messagesize;  // X-Mms-Message-Size; -1 unset
    char *contentlocation;
    char *from;           // the sender as read, with its "/TYPE=" suffix
    char *messageid;
    char *resptext;
    char *transactionid;
    char *expirydate;     // expiry as text (MM7 and PAP documents)
    pbuf_t to, cc, bcc;   // recipients in reading order
    mimepart_t body;      // the content; body.parts holds the multipart entries
    QE *qe;               // the entry the record belongs to, not owned; NULL while unbound
    int papmajor, papminor;
    char *pushid;
    char *replacepushid;
};

// ---- Record and header fields --------------------------------------------------------

// A new unbound record with the initial values above; the caller frees it.
mms_t *mms_create(void);
// Frees the record with its texts, lists and body; NULL is ignored.
void mms_destroy(mms_t *mms);
void mms_destroy_ptr(mms_t **mms);
// Appends a NUL-terminated copy of the first len bytes of text to a name list.
void mms_add_name(pbuf_t *list, const char *text, int len);
// Splits an address into the length of its bare part (*len) and its mgp_addrtype_t.
void mms_getaddrtype(const char *address, int *type, int *len);
// The entry's SOURCEADDR and DESTADDR lose their "/TYPE=" suffix; a known type goes to
// SOURCEADDRTYPE or DESTADDRTYPE.
void mms_fixaddresstypes(connectorchild_t *cc, QE *qe);
// Header setters: record fields and, on a bound record, the entry (PRIORITY, HEADER).
void mms_setpriority(mms_t *mms, int b);
void mms_setreadreply(mms_t *mms, int b);
void mms_setmessageclass(mms_t *mms, int b);
// Appends a one-line dump of an option list to out, for the PDU logs.
void mms_pdudump_oh(connectorchild_t *cc, const mgp_oh_t *oh, vbuf_t *out);
// The dump name of a field code ("UNKNOWN" for any other); a static text.
const char *mms_getfield(int code);
// Prints the record to standard output, each line indented by level blanks.
void mms_dump(const mms_t *mms, int level);

// Names by byte less 0x80; shared with the MM7 writer.
extern const char *const mms_type[7];
extern const char *const mms_status[5];
extern const char *const mms_priority[3];
extern const char *const mms_class[4];
// Well-known media types, indexed by number (0..MMS_MEDIA_MAX).
extern const char *const mms_wellknown_media[MMS_MEDIA_MAX + 1];

// The MGP status an X-Mms-Status byte stands for; -1 for a byte outside the table.
int mms_status_to_mgp(int b);

// ---- Decoder ---------------------------------------------------------------------------

// Decodes len bytes of an MM1 PDU. With qe the record is bound to it and the entry gets
// MSGTYPE 7 and the options the fields carry; the caller hangs the record on the entry
// (qe->mms) or frees it. A new record, or NULL with *status 0x81 or 0x83 and, for 0x83, a
// reason appended to statustext (may be NULL).
mms_t *mms_decode(QE *qe, const unsigned char *bytes, int len, int *status, vbuf_t *statustext);
// The decoding proper: 0, or -1 with *status and statustext as above.
int mm1_decodeto(mms_t *mms, QE *qe, const unsigned char *bytes, int len, int *status,
                 vbuf_t *statustext);
// Splits the record's body bytes into parts (body.parts). A part that runs past the end
// stops the split; the complete parts before it stay.
void mms_parse_binarybody(mms_t *mms);
// Reads a time value of at most len bytes into *secs (a relative time is added to the
// current time): the bytes used, or -1 when the value runs past len.
int mms_decode_time(const unsigned char *bytes, int len, time_t *secs);
// Makes sure qe->mms exists, bound to the entry, with its body split into parts and the
// fields of its HEADER options read (once).
void mms_createfromqe(QE *qe);

// ---- Encoder ---------------------------------------------------------------------------

// Appends the PDU for qe (its MSGSUBTYPE, 0x80 when absent); nothing without qe. source
// and dest are the addresses formatted for the connector (either may be empty). *tidp,
// when given, is cleared and receives the stored Transaction-ID HEADER option written
// (borrowed from the entry).
void mms_encode(vbuf_t *out, connectorchild_t *cc, QE *qe, const mgp_option_t **tidp,
                const vbuf_t *source, const vbuf_t *dest);
// Appends one header field: the code with the high bit set and its value from text
// (len < 0: up to its NUL) or number.
void mms_encode_tag(vbuf_t *out, int code, const char *text, int len, int64_t number);
// Appends a Content-Type field.
void mms_append_contenttype(vbuf_t *out, const char *mediatype, const char *related,
                            const char *start);
// Appends one multipart entry; the caller writes the entry count in front of the first.
// contentid is the part's name (its Content-Location, and its Content-ID when id is NULL);
// charset, when given, labels the text (by its MIBenum when mms_charset_mib knows it).
void mms_append_part(vbuf_t *out, const void *body, int bodylen, const char *contentid,
                     const char *mediatype, const char *charset = nullptr,
                     const char *id = nullptr);
// The IANA MIBenum of a charset name (case ignored), -1 when not in the table; and the
// name of a MIBenum (a static text), NULL when not in the table.
int mms_charset_mib(const char *name);
const char *mms_charset_name(int mib);
// Starts a PDU: type (-1 for 0x80), transaction and version bytes (NULL for defaults).
void mms_init(vbuf_t *out, int type, const void *tid, int tidlen, const void *version,
              int versionlen);
// From and To fields for an address of a given mgp_addrtype_t.
void mms_append_sourceaddr(vbuf_t *out, const char *address, int len, int type);
void mms_append_destaddr(vbuf_t *out, const char *address, int len, int type);

// ---- Submission and the connectors ---------------------------------------------------

// Queues the entry's MMS for every recipient of mms (To, Cc, Bcc), from sender. Takes the
// entry in every case: it is queued (with copies for all but the last recipient), or
// freed. 0 when at least one recipient was queued, -1 when none was (refusals are logged).
// *refused (when given) receives the number of recipients that were not queued.
int mms_submit(connectorchild_t *cc, QE *qe, mms_t *mms, const char *sender,
               int *refused = nullptr);

// The loop of an outgoing multimedia session (MM1, EAIF, MM7, PAP, CMGPAP): 0, or -1 when
// it could serve no session (counted as a failed connect, so the instance waits before it
// tries again).
int mms_serve(connectorthread_t *ct);

// Serves a request to an incoming multimedia connector (MM1, EAIF, MM7, PAP): sets the
// reply's status and body in req. Only POST requests are served (others get 400).
void mms_process_request(http_request_t *req);
// A POST to such a connector: 0 when a submission or notification was answered in the
// protocol's form, -1 when an error reply was written. A submission that reached at
// least one recipient is answered as accepted.
int mms_process(http_request_t *req);
// Writes the PDU-log record of a request's MMS (when the connector logs PDUs).
void mms_pdudump(connectorchild_t *cc, const mms_t *mms);
