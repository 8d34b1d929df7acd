// The connector log and the PDU log. Every event of a connector (connections, logins,
// messages sent and received, failures) is one line in the connector's log file
// ("connector.NAME") and, when the connector's event mask asks for it and DBPROFILE names
// a profile, one row of the SQL table connectorlog. Drivers ask connector_logpdu whether
// to write their PDUs to the PDU log file ("pdu.NAME") and to the SQL table pdulog.
//
// Values a peer sent (reasons, option values) are written with their control bytes as
// visible escapes (\n, \r, \t, \xNN), so that no value can start a line of its own; in
// SQL every text goes through the profile's quoting.
#pragma once
#include "connector/connector.h"

struct QE;
struct qepdu_t;

// Tag bits of logdata_t.flags, written in this order after the event's OK or ERR.
#define LOGDATA_OK 0x001 // "OK" instead of "ERR"
#define LOGDATA_BEGIN 0x010
#define LOGDATA_END 0x020
#define LOGDATA_QUERY 0x040
#define LOGDATA_DELETE 0x080
#define LOGDATA_MODIFY 0x200
#define LOGDATA_DLR 0x004
#define LOGDATA_NOTIFICATION 0x008
#define LOGDATA_ORPHANED 0x002

// Bit of protodriver_t.flags (the value a library driver's setup returned): the
// connector writes no connector log.
#define PROTODRIVER_FLAG_NOLOG 0x04

// One event for the connector log. The log functions take ownership and free it.
struct logdata_t {
    int errcode;        // error or result code
    int flags;          // LOGDATA_* bits
    const char *reason; // not owned; NULL or "" for none
    QE *qe;             // the entry the event is about, not owned, or NULL
    qepdu_t *qepdu;     // the PDU the event is about, not owned, or NULL
    vbuf_t *udhbuf;     // owned
    vbuf_t notebuf;     // the head of the log line; the reason of the SQL row
    char notedata[1024];
};

// A new record; reason is not copied and must outlive the log call.
logdata_t *logdata_create1(int flags, int errcode);
logdata_t *logdata_create2(int flags, int errcode, const char *reason);
void logdata_free(logdata_t *data);
void logdata_free_ptr(logdata_t **data);

// Writes one event of the instance at level (a connector log level, 0..6). Consumes data;
// a NULL instance or record writes nothing.
void connector_log(int level, connector_event_t event, connectorchild_t *cc, logdata_t *data);
// An event about an entry at INFO, tagged after its message type (dlr, query, delete,
// modify); a tunnelled report writes nothing. Consumes data.
void connector_log_qe(connectorchild_t *cc, connector_event_t event, QE *qe, logdata_t *data);
// A SEND event about one PDU of an entry, with its part number. Consumes data.
void connector_log_qepdu(connectorchild_t *cc, qepdu_t *qepdu, logdata_t *data);

// The PDU logging modes of the instance: bit 1 the PDU log file, bit 2 the PDU log table.
// PDULOGDB without a DBPROFILE profile is switched off for the connector (with a warning).
int connector_logpdu(connectorchild_t *cc);
// One row of the PDU log table; trn and status below 0 are left out; incoming gives "R",
// otherwise "W".
void connector_logpdu_db(connectorchild_t *cc, int incoming, int trn, int status,
                         const char *operation, const char *pdu);
// The same with the PDU as bytes (NULL: none).
void connector_logpdu_db_buf(connectorchild_t *cc, int incoming, int trn, int status,
                             const char *operation, const void *pdu, int len);
// The three texts of one operation of a text protocol (UCP, CIMD2, OIS) for the PDU logs.
struct connector_pdutexts_t {
    vbuf_t command; // the operation's name or number
    vbuf_t header;  // the transaction reference and the like
    vbuf_t params;  // the parameters, secrets masked
    connector_pdutexts_t();
    ~connector_pdutexts_t();
    connector_pdutexts_t(const connector_pdutexts_t &) = delete;
    connector_pdutexts_t &operator=(const connector_pdutexts_t &) = delete;
};
// Empties the three texts and starts them as every framed protocol does: the command
// "<code> (<name><suffix>)" and the header "trn:<trn>".
void connector_pdutexts_begin(vbuf_t *command, vbuf_t *header, vbuf_t *params, int code,
                              const char *name, const char *suffix, int64_t trn);
// Writes them for the PDU logging modes targets (connector_logpdu): the file line
// "<instance> Read|Write op:<command> <header> <params>" and the table row with the command
// and the parameters. space_before_empty false leaves out the space before empty parameters.
void connector_logpdu_texts(connectorchild_t *cc, int targets, int incoming, int trn, int status,
                            const connector_pdutexts_t *texts, bool space_before_empty);
// A connection line in the PDU logs for CONNECTOR_EVENT_CONNECT and
// CONNECTOR_EVENT_DISCONNECT. error: 0 none, below 0 a negated errno, above 0 an MGP
// result code. The texts may be NULL; sockaddr is written when it differs from remoteip.
void connector_logpdu_connection(connectorchild_t *cc, connector_event_t event, int incoming,
                                 int error, const char *remoteip, const char *sockaddr,
                                 const char *remoteport, const char *tlsversion);
