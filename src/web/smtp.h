// The SMTP connectors. Both directions share the protocol slots (smtp_func_setup), the
// line writer with its trace to the PDU logs, the client's reply reader and the retry rule
// of reply codes (smtpio.cpp). An incoming connector runs one server session per accepted
// connection (smtp_server, smtpserver.cpp); DATA turns the mail into queue entries, one per
// recipient (smtpdata.cpp), after the delivery-status check has had its look at it
// (smtpdsn.cpp). The client loop of outgoing connectors is smtp_serve.
//
// Everything runs on the instance's own thread; the session record is private to it.
#pragma once
#include <cstddef>

#include "message/mgp.h"
#include "runtime/pbuf.h"
#include "runtime/vbuftype.h"

struct QE;
struct address_t;
struct connector_t;
struct connectorchild_t;
struct connectorthread_t;
struct deadline_t;
struct mimemail_t;
struct mimepart_t;
enum connector_event_t : int32_t;

// Limits on what a client may send. A command line longer than SMTP_MAXLINE ends the
// session (RFC 5321 allows 512 bytes; parameters of the DSN extension add some).
#define SMTP_MAXLINE 4096
// Recipients of one mail; RCPT beyond them answers 452.
#define SMTP_MAXRCPT 1000
// Decoded bytes of X-ZOV-Option-UDH: a user data header fits one PDU.
#define SMTP_MAXUDH 140
// Seconds the whole text of one DATA command may take.
#define SMTP_DATA_SECS 300

// ---- Slots, lines and replies (smtpio.cpp) ----------------------------------------------

// Fills the connector's retry-update and logout slots; 0.
int smtp_func_setup(connector_t *connector);
// Writes one protocol line (len < 0: strlen); a line of 3 bytes or more is traced without
// its last two bytes. 0 when every byte went out, else -1. len 0 writes nothing.
int smtp_write(connectorchild_t *cc, const char *text, int len);
int smtp_write_vbuf(connectorchild_t *cc, const vbuf_t *buf);
// Traces text to the PDU log file and table as "Read" (incoming) or "Write".
void smtp_pdudumpraw(connectorchild_t *cc, const char *text, int len, int incoming);
// The retry flags of a failed connect, login (level 0) or send by the SMTP reply code.
void smtp_update_retries(connectorchild_t *cc, int level, int command, int status);
// Reads one reply (all its lines) within the deadline: the code in *code (-1 when none
// was read) and the text of the last line in *text (either may be NULL). Records the
// extensions a 250 reply lists in the instance. 0 when a complete reply was read, else
// the read failure.
int smtp_readcmdt(connectorchild_t *cc, int *code, vbuf_t *text, const deadline_t *deadline);
// The same within 30 seconds.
int smtp_readcmd(connectorchild_t *cc, int *code, vbuf_t *text);
// QUIT and its reply, unread; 0.
int smtp_logout(connectorthread_t *ct);

// Extension bits that smtp_readcmdt adds to the instance's capability word.
#define SMTP_EXT_STARTTLS 0x80000000u
#define SMTP_EXT_DSN 0x40000000u
#define SMTP_EXT_SMTPUTF8 0x20000000u
#define SMTP_EXT_ENHANCEDSTATUSCODES 0x8000000u

// ---- Server session (smtpserver.cpp) ----------------------------------------------------

// One session's envelope and state; lives in smtp_server's frame.
struct smtpsession_t {
    int seenauth;       // an AUTH succeeded (cleared only by STARTTLS)
    int fromlocal;      // the accepted sender counts as local
    int tls;            // STARTTLS was answered
    size_t approx_size; // SIZE= of the last MAIL or RCPT; a hint only, never an allocation
    vbuf_t ret;         // RET=
    vbuf_t envid;       // ENVID=
    address_t *from;    // owned; NULL before MAIL
    pbuf_t recipients;  // address_t *, owned, in RCPT order
    connectorchild_t *cc;
    connectorthread_t *ct;
    vbuf_t line;        // the command line being assembled across reads
    int linestate;      // reader state: 0 assembling, 1 over-long line being skipped
};

void smtpsession_init(smtpsession_t *s, connectorthread_t *ct);
// Forgets the envelope: sender, recipients, RET and ENVID.
void smtpsession_clear(smtpsession_t *s);
void smtpsession_destroy(smtpsession_t *s); // NULL is ignored

// The serve function of an incoming instance: one session on the accepted connection,
// returning when it ends. 0.
int smtp_server(connectorthread_t *ct);

// Command handlers: 0, or -1 when the reply could not be written (QUIT: 1, the end).
int smtp_handle_ehlo(smtpsession_t *s, const char *line);
int smtp_handle_helo(smtpsession_t *s, const char *line);
int smtp_handle_mail(smtpsession_t *s, const char *line);
int smtp_handle_rcpt(smtpsession_t *s, const char *line);
int smtp_handle_rset(smtpsession_t *s, const char *line);
int smtp_handle_vrfy(smtpsession_t *s, const char *line);
int smtp_handle_help(smtpsession_t *s, const char *line);
int smtp_handle_quit(smtpsession_t *s, const char *line);
// AUTH: 0 when the client is now authenticated, else non-zero (the reply is written).
int smtp_handle_auth(smtpsession_t *s, const char *line);

// Fixed reply lines; 0, or -1 when the write failed.
int smtp_ok(connectorchild_t *cc);
int smtp_reset_state(connectorchild_t *cc);
int smtp_nohelp(connectorchild_t *cc);
int smtp_closing(connectorchild_t *cc);
int smtp_ready_tls(connectorchild_t *cc);
int smtp_vrfy_reply(connectorchild_t *cc);
int smtp_busy(connectorchild_t *cc);
int smtp_err_toomany(connectorchild_t *cc);
int smtp_err_mailagain(connectorchild_t *cc);
int smtp_err_needmail(connectorchild_t *cc);
int smtp_err_needrcpt(connectorchild_t *cc);
int smtp_err_needtls(connectorchild_t *cc);
int smtp_err_needauth(connectorchild_t *cc);
int smtp_err_syntax(connectorchild_t *cc);
int smtp_err_denied(connectorchild_t *cc);
int smtp_err_unrecognized(connectorchild_t *cc);
int smtp_err_linetoolong(connectorchild_t *cc);

// The first EHLO/HELO line with the client's name (may be NULL), then, unless last, the
// 8BITMIME and SMTPUTF8 lines.
int smtp_hello(connectorchild_t *cc, const char *client, int last);
// The AUTH extension line, when the connector lists a mechanism.
int smtp_offer_auth(connectorchild_t *cc);
// Parses "<address> parameters" of MAIL or RCPT into addr and the session; 0, or -1 on a
// syntax error.
int smtp_addrparse(smtpsession_t *s, const char *arg, address_t *addr);
// Decodes the Punycode labels of the domain of an address in place; a label that does not
// decode stays as written.
void smtp_puny_decode(vbuf_t *address);
// 1 when the address is local to the connector (LOCALDOMAINS, compared without regard to
// case; an address without "@" is local), else 0.
int smtp_islocal(connectorchild_t *cc, const char *address);

// Reads the rest of one line onto line (CR bytes dropped, the LF not stored) within the
// deadline: 1 when the line is complete; ZOV_READ_TIMEOUT with what came so far kept in
// line for the next call; ZOV_READ_GONE. Bytes beyond cap are read and dropped, and *over
// is set.
int smtp_getline(connectorchild_t *cc, vbuf_t *line, size_t cap, int *over,
                 const deadline_t *deadline);

// ---- Reception (smtpdata.cpp) -----------------------------------------------------------

// What the submission of one mail to each recipient needs.
struct submitinfo_t {
    smtpsession_t *smtpsession;
    int left;             // recipients still to submit
    pbuf_t *ids;          // answer texts (owned), one per entry or failed recipient
    mimemail_t *mail;     // the parsed mail, borrowed
    QE *qe;               // the prepared entry; the last recipient gets it
    mgp_msgtype_t msgtype;
    char *msgbody;        // converted text, owned; NULL for MMS
    int msglen;
    vbuf_t *received1;    // first half of the Received line (may be empty)
    vbuf_t *received2;    // second half
    vbuf_t *msg;          // the MESSAGE text being built
    vbuf_t *sourceaddr;   // the sender's formatted address
    vbuf_t *destaddr;     // the current recipient's
};

// DATA: reads the text, parses it and submits it; 0, or -1 after a refusal or a read
// failure. A read failure (error, or SMTP_DATA_SECS passed) sets *fatal: the rest of the
// text may still come and must never be read as commands.
int smtp_handle_data(smtpsession_t *s, int *fatal);
// Submits the mail to one recipient (a visitor over the recipient list).
void smtp_submitone(void *recipient, void *submitinfo);
// Submits a non-MMS entry (taken in every case); an MGP result code.
int smtp_handle_received(connectorchild_t *cc, QE *qe, submitinfo_t *si,
                         connector_event_t *event);
// Submits an MMS entry (taken in every case); an MGP result code.
int smtp_handle_mms(connectorchild_t *cc, QE *qe, submitinfo_t *si);
// Builds the MESSAGE option of the entry from the Received line, the header lines of an
// e-mail and the text.
void smtp_addbody(QE *qe, submitinfo_t *si);
// One header line of a relayed e-mail.
void smtp_addheader(QE *qe, vbuf_t *out, const char *name, const char *value);
int smtp_data_begin(connectorchild_t *cc);
int smtp_err_size(connectorchild_t *cc);
int smtp_data_end(connectorchild_t *cc, pbuf_t *ids);

// ---- Delivery-status mails (smtpdsn.cpp) ------------------------------------------------

// 1 when the mail was a delivery-status report and has been consumed ("250 ok" written),
// 0 for an ordinary mail.
int smtp_checkdlr(smtpsession_t *s, mimemail_t *mail, vbuf_t *raw, int charcode);
// Visitor over a part tree: reports each message/delivery-status part.
void smtp_dsn_findstatus(mimepart_t *part, smtpsession_t *s);
// The MGP status of a delivery-status part's Action field as the gateway's own
// notifications write it ("delivered", "relayed", "failed", with the status number in
// parentheses); MGP_STATUS_UNKNOWN when there is none.
int smtp_dsn_status(const char *body, int len);

// ---- Client (smtp.cpp) ------------------------------------------------------------------

// The loop of an outgoing SMTP session: 0, or -1 when it could serve no session
// (counted as a failed connect, so the instance waits before it tries again).
int smtp_serve(connectorthread_t *ct);
