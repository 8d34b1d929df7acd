// The SMTP connectors. Both directions share the protocol slots (smtp_func_setup), the
// line writer with its trace to the PDU logs, the client's reply reader and the retry rule
// of reply codes (smtpio.cpp). An incoming connector runs one server session per accepted
// connection (smtp_server, smtpserver.cpp); DATA turns the mail into queue entries, one per
// recipient (smtpdata.cpp), after the delivery-status check has had its look at it
// (smtpdsn.cpp). AUTH on both sides is in smtpauth.cpp. The client loop of outgoing
// connectors is smtp_serve (smtpclient.cpp), which writes each entry as a mail
// (smtpmail.cpp).
//
// Everything runs on the instance's own thread; the session record is private to it.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "connector/ccintake.h"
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
// Limits on what a server may answer: a reply line longer than SMTP_REPLY_MAXLINE (RFC
// 5321 allows 512 bytes), or a reply of more than SMTP_REPLY_MAXLINES lines, ends the
// connection.
#define SMTP_REPLY_MAXLINE 2048
#define SMTP_REPLY_MAXLINES 100
// Recipients of one mail; RCPT beyond them answers 452.
#define SMTP_MAXRCPT 1000
// Decoded bytes of X-ZOV-Option-UDH: a user data header fits one PDU.
#define SMTP_MAXUDH 140
// Seconds the whole text of one DATA command may take.
#define SMTP_DATA_SECS 300
// Bytes of the text of one mail held when MAXMESSAGELENGTH sets no limit (0).
#define SMTP_DATA_MAX (10 * 1024 * 1024)
// Bytes of a text past its limit that are read and dropped while waiting for its end; a
// text that runs on past them is answered 552 at once and the session closes.
#define SMTP_DATA_DISCARD (1024 * 1024)

// ---- Slots, lines and replies (smtpio.cpp) ----------------------------------------------

// Fills the connector's retry-update and logout slots; 0.
int smtp_func_setup(connector_t *connector);
// Writes one protocol line (len < 0: strlen); a line of 3 bytes or more is traced without
// its last two bytes. 0 when every byte went out, else -1. len 0 writes nothing.
int smtp_write(connectorchild_t *cc, const char *text, int len);
int smtp_write_vbuf(connectorchild_t *cc, const vbuf_t *buf);
// While buf is set, the lines this thread writes (smtp_write, smtp_write_vbuf,
// smtp_write_auth) are traced and appended to buf instead of written, for a server session
// that answers in request order once what it took is durable. NULL writes again. Returns
// the buffer set before.
vbuf_t *smtp_replies_hold(vbuf_t *buf);
// Traces text to the PDU log file and table as "Read" (incoming) or "Write".
void smtp_pdudumpraw(connectorchild_t *cc, const char *text, int len, int incoming);
// Traces a line of an AUTH exchange without its secret: "AUTH <mechanism>" keeps the
// mechanism and shows an initial response as "***"; any other line (a response to a
// challenge) is traced as "***".
void smtp_pdudump_auth(connectorchild_t *cc, const char *text, int len, int incoming);
// smtp_write of a line of the client's AUTH exchange, traced as smtp_pdudump_auth does.
int smtp_write_auth(connectorchild_t *cc, const vbuf_t *buf);
// The retry flags of a failed connect, login (level 0) or send by the SMTP reply code.
void smtp_update_retries(connectorchild_t *cc, int level, int command, int status);
// Reads one reply (all its lines) within the deadline: the code in *code (-1 when none
// was read) and the text of the last line in *text (either may be NULL). Records the
// extensions a 250 reply lists in the instance. 0 when a complete reply was read, else
// the read failure; ZOV_READ_TOOLONG (ioline.h) when the reply broke SMTP_REPLY_MAXLINE or
// SMTP_REPLY_MAXLINES, after which the connection is aborted.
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
// Not the server's: the entry being sent needs SMTPUTF8 (cleared before each entry).
#define SMTP_EXT_NEEDS_SMTPUTF8 0x10000000u

// ---- Server session (smtpserver.cpp) ----------------------------------------------------

// One session's envelope and state; lives in smtp_server's frame.
struct smtpsession_t {
    int seenauth;       // an AUTH succeeded (cleared only by STARTTLS)
    int authfailures;   // AUTH commands that failed; SMTP_AUTH_TRIES end the session
    int fromlocal;      // the accepted sender counts as local
    int reportonly;     // the null sender from outside LOCALIPS: only a delivery-status
                        // notification for a mail the gateway sent is taken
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
    // The answers kept back until the saves of the mails before them are durable (NULL:
    // each answer is written at once and each mail waits for its own save), and the
    // replies written since the last were held there.
    intake_t *intake;
    vbuf_t replies;
};

void smtpsession_init(smtpsession_t *s, connectorthread_t *ct);
// Forgets the envelope: sender, recipients, RET and ENVID.
void smtpsession_clear(smtpsession_t *s);
void smtpsession_destroy(smtpsession_t *s); // NULL is ignored

// The serve function of an incoming instance: one session on the accepted connection,
// returning when it ends. 0.
int smtp_server(connectorthread_t *ct);
// Moves the replies written since the last call into the intake as one held answer.
void smtp_hold_replies(smtpsession_t *s);
// Before a read that may wait: the kept-back answers leave once durable, the reader
// waiting for their sync only when the client has sent nothing more (connector_intake_pass).
void smtp_settle_before_wait(smtpsession_t *s);
// Writes every kept-back answer, waiting for the saves they wait for: before a command
// whose answer or state change must come after them, and at the session's end.
void smtp_settle(smtpsession_t *s);

// Command handlers: 0, or -1 when the reply could not be written (QUIT: 1, the end).
int smtp_handle_ehlo(smtpsession_t *s, const char *line);
int smtp_handle_helo(smtpsession_t *s, const char *line);
int smtp_handle_mail(smtpsession_t *s, const char *line);
int smtp_handle_rcpt(smtpsession_t *s, const char *line);
int smtp_handle_rset(smtpsession_t *s, const char *line);
int smtp_handle_vrfy(smtpsession_t *s, const char *line);
int smtp_handle_help(smtpsession_t *s, const char *line);
int smtp_handle_quit(smtpsession_t *s, const char *line);
// Failed AUTH commands a session may make: the last is answered 535 and then 421, and the
// session ends.
#define SMTP_AUTH_TRIES 3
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
// The refusal of the credit check's result rc (16: too little credit, 14: the database
// failed, else not permitted).
int smtp_err_credit(connectorchild_t *cc, int rc);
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
// Parses "<address> parameters" of MAIL or RCPT into addr and the session; 0, -1 on a
// syntax error, -2 when the domain is not a valid domain name (logged).
int smtp_addrparse(smtpsession_t *s, const char *arg, address_t *addr);
// Writes the A-labels of the domain of an address in UTF-8, in place (IDNA2008, UTS #46).
// 0, or -1 with *error (a static text) when the domain is not valid: address unchanged.
int smtp_puny_decode(vbuf_t *address, const char **error);
// 1 when the address is local to the connector (LOCALDOMAINS, compared without regard to
// case; an address without "@" is local), else 0.
int smtp_islocal(connectorchild_t *cc, const char *address);

// Adds the bytes of data up to and including the first LF to line: CR dropped, bytes past
// cap dropped with *over set. Returns the bytes taken from data; *done when LF was among
// them. The buffer grows by doubling, never past cap.
size_t smtp_take_line(vbuf_t *line, const unsigned char *data, size_t n, size_t cap, int *over,
                      int *done);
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
    // Messages whose saves are staged, in order (NULL: each is queued at once); an empty
    // text in ids keeps each one's place in the answer.
    std::vector<intake_held_t> *held;
};

// DATA: reads the text, parses it and submits it; 0, or -1 after a refusal or a read
// failure. A read failure (error, or SMTP_DATA_SECS passed) and a text that runs
// SMTP_DATA_DISCARD bytes past MAXMESSAGELENGTH (or SMTP_DATA_MAX) without its end (after
// its 552) set *fatal: the rest of the text may still come and must never be read as
// commands.
int smtp_handle_data(smtpsession_t *s, int *fatal);
// Submits the mail to one recipient (a visitor over the recipient list).
void smtp_submitone(void *recipient, void *submitinfo);
// Submits a non-MMS entry (taken in every case); an MGP result code.
int smtp_handle_received(connectorchild_t *cc, QE *qe, submitinfo_t *si,
                         connector_event_t *event);
// Submits an MMS entry (taken in every case); an MGP result code.
int smtp_handle_mms(connectorchild_t *cc, QE *qe, submitinfo_t *si);
// Hands one entry of the mail to the core (taken in every case): queued now, its id added
// to si->ids, or with si->held its save staged there. An MGP result code.
int smtp_take_entry(connectorchild_t *cc, QE *e, submitinfo_t *si);
// The answer to a mail from its recipients' texts joined by ",": an id each accepted
// message, "-" and the refusal's code each refused one; appended to out.
void smtp_data_answer(const std::string &ids, vbuf_t *out);
// The intake's answer to a held message of a mail: the last one of the mail (trn 1)
// appends the mail's answer.
void smtp_intake_answer(connectorthread_t *ct, const intake_held_t *h, int code, vbuf_t *out);
// Builds the MESSAGE option of the entry from the Received line, the header lines of an
// e-mail and the text.
void smtp_addbody(QE *qe, submitinfo_t *si);
// One header line of a relayed e-mail.
void smtp_addheader(QE *qe, vbuf_t *out, const char *name, const char *value);
int smtp_data_begin(connectorchild_t *cc);
int smtp_err_size(connectorchild_t *cc);
int smtp_data_end(connectorchild_t *cc, pbuf_t *ids);

// ---- Delivery-status mails (smtpdsn.cpp) ------------------------------------------------

// Random bytes of the secret in an envelope id, and the longest envelope id RFC 3461
// allows.
#define SMTP_ENVID_SECRET 16
#define SMTP_ENVID_MAX 100

// The envelope id of a mail that asks for reports: "QE", the message id, "." and the
// secret in upper-case hexadecimal. Made once per message and kept, durably, as the key of
// its report record (a mail sent again keeps it). 0, or -1 when the message has no record.
int smtp_envid(connectorchild_t *cc, QE *qe, std::string *envid);
// 0 when the len bytes of text have the form of such an envelope id (*id, may be NULL,
// gets the message id), else -1.
int smtp_envid_parse(const char *text, size_t len, std::string *id);

// 1 when the mail was a delivery-status report and has been consumed (answered "250 ok";
// in a session of the null sender from outside, "591 access denied" when it named no mail
// of ours; "452" when a report could not be saved), 0 for an ordinary mail. Only a part that names an envelope id the gateway gave
// out, secret included, becomes a report.
int smtp_checkdlr(smtpsession_t *s, mimemail_t *mail, vbuf_t *raw, int charcode);
// Visitor over a part tree: reports each message/delivery-status part; the number of
// reports handed on.
int smtp_dsn_findstatus(mimepart_t *part, smtpsession_t *s);
// The MGP status of a delivery-status part's Action field as the gateway's own
// notifications write it ("delivered", "relayed", "failed", with the status number in
// parentheses); MGP_STATUS_UNKNOWN when there is none.
int smtp_dsn_status(const char *body, int len);

// ---- Authentication (smtpauth.cpp) -------------------------------------------------------

// Server side. The mechanism number (XAUTH_* bit) of the first word, 0 when unknown.
int smtp_parse_auth(const char *text);
// PLAIN, LOGIN and CRAM-MD5 exchanges: 0 when the instance is now authenticated, else a
// non-zero MGP result code. The reply of the whole command is the caller's.
int smtp_getvalidateduser(int mech, connectorchild_t *cc, const char *line);
// The user name and password of an "AUTH PLAIN <base64>" line: 0, or 2 when the line
// carries no PLAIN response.
int smtp_parse_auth_plain(const char *line, vbuf_t *user, vbuf_t *password);
// XOAUTH2 and OAUTHBEARER exchanges; 0 or a non-zero MGP result code.
int smtp_handle_oauth(int mech, connectorchild_t *cc, const char *line);
// Reads user name and access token from a decoded OAuth response: true when it is well
// formed (fields each ended by 0x01, the last one empty).
bool smtp_parse_oauth_response(connectorchild_t *cc, int mech, const char *resp, int len,
                               vbuf_t *user, vbuf_t *token);
// "504 Unsupported protocol", logged; the write's result.
int smtp_unsupported_protocol(connectorchild_t *cc, const char *line);

// Client side. 0 when authenticated or when the connector has no XAUTH, else -1.
int smtp_authenticate(connectorchild_t *cc);
// The mechanism both sides allow, by preference (PLAIN, LOGIN, CRAM-MD5, OAUTHBEARER,
// XOAUTH2); 0 when none.
int smtp_get_authtype(connectorchild_t *cc);
// One exchange each: 0 on reply 235, else -1.
int smtp_auth_plain(connectorchild_t *cc);
int smtp_auth_login(connectorchild_t *cc);
int smtp_auth_cram(connectorchild_t *cc);
int smtp_oauth(connectorchild_t *cc, int mech);
// XAUTHUSERNAME, else USERNAME; XAUTHPASSWORD, else PASSWORD, else "".
void smtp_get_username_password(connector_t *c, std::string *user, std::string *password);
// Base64 of the bytes on one line (no line breaks), appended.
void smtp_base64_line(const void *data, int len, vbuf_t *out);
// HMAC-MD5 of the challenge keyed with the password, as 32 lower-case hex digits.
void smtp_cram_digest(const char *challenge, int clen, const char *password, char out[33]);

// ---- Mail text (smtpmail.cpp) -------------------------------------------------------------

// Appends a header value: as it is when ASCII without control characters, else as RFC
// 2047 Q words (ISO-8859-1 when every character fits, else UTF-8), folded at 75 characters.
void smtp_append_value(vbuf_t *text, const char *value, int len);
void smtp_append_value_vbuf(vbuf_t *text, const vbuf_t *value);
// True when the bytes hold a control character other than TAB.
bool smtp_has_ctl(const char *value, int len);
// "\r\nX-ZOV-Option-<keyword>: <value>" unless value is defval or INT_MIN (not set).
void smtp_appendnondefault(vbuf_t *text, const char *keyword, int value, int defval);
// The header lines of every mail (From ... X-ZOV-Option-UDH); the caller ends the block.
void smtp_genbasicheader(vbuf_t *text, connectorchild_t *cc, QE *qe, const char *source,
                         const char *dest, const char *subject, int dlr);
// The common lines, the MIME lines and the empty line that ends the header.
void smtp_genheader(vbuf_t *text, connectorchild_t *cc, QE *qe, const char *source,
                    const char *dest, const char *subject, int charcode, int dlr);
// The text and subject of a delivery-report mail, plain or in DSN form.
void smtp_builddlr(connectorchild_t *cc, QE *qe, vbuf_t *text, std::string *subject);
// A whole MMS mail: 0, or SMTP_MAIL_FAILED.
int smtp_mmstomime(vbuf_t *text, connectorchild_t *cc, QE *qe, const char *source,
                   const char *dest, const char *subject, int dlr);
// The mail text of the entry by its type, appended to out: 0, SMTP_MAIL_EMPTY (the
// converted message text is empty; the mail is built all the same) or SMTP_MAIL_FAILED.
int smtp_buildmail(connectorchild_t *cc, QE *qe, const char *source, const char *dest, int dlr,
                   vbuf_t *out);
#define SMTP_MAIL_EMPTY 1
#define SMTP_MAIL_FAILED (-1)
// The EHLO name: the DOMAIN option, else "localhost.localdomain". Borrowed.
const char *smtp_getmydomain(connector_t *c);

// ---- Client (smtpclient.cpp) --------------------------------------------------------------

// The operation an outgoing mail counts as with the connector core.
#define SMTP_OP_SEND 1

// The loop of an outgoing SMTP instance; returns 0 when the runtime says stop.
int smtp_serve(connectorthread_t *ct);
// Greeting, EHLO/HELO, STARTTLS and AUTH: 0 (the instance is bound), or -1 with *errcode
// the server's reply code, 454 (TLS), 591 (authentication) or -1 (no reply).
int smtp_login(connectorchild_t *cc, int *errcode);
// EHLO, or HELO when EHLO is refused and neither XAUTH nor TLS needs the extensions; the
// reply code in *code; the name appended to domain (may be NULL). 0 or -1.
int smtp_helo(connectorchild_t *cc, int *code, vbuf_t *domain);
// STARTTLS and the handshake: 0, or -1 with *errcode (the reply code, 454 for the
// handshake).
int smtp_starttls(connectorchild_t *cc, int *errcode);
// Sends one entry (the entry stays the caller's): 0, or -1 with *errcode and *errtext. A
// command of the transaction (MAIL, RCPT, DATA, the text) without a reply counts as 451.
int smtp_send(connectorchild_t *cc, QE *qe, int *errcode, std::string *errtext);
// One command each: 0 on the expected reply, else -1 with the reply code in *code.
// MAIL asks the server for notifications with the envelope id envid; NULL or "": the
// entry's SCTS, else its MESSAGEIDIN, else "QE" and its id.
int smtp_mail(connectorchild_t *cc, QE *qe, const char *source, const char *envid, size_t size,
              int *code);
int smtp_rcpt(connectorchild_t *cc, QE *qe, const char *dest, int dlr, int *code);
int smtp_data(connectorchild_t *cc, QE *qe, const vbuf_t *text, int *code);
int smtp_rset(connectorchild_t *cc);
// SMSCID of the entry from the text of the final DATA reply (ENHANCEDSTATUSCODES only).
void smtp_set_remote_id(connectorchild_t *cc, QE *qe, const char *text);
// Encodes an address for the server in place (Punycode labels, or SMTPUTF8): 1, or 0 when
// the server cannot take it.
int smtp_encode_addr(connectorchild_t *cc, vbuf_t *address);
// 1 when the address holds no control character and no angle bracket, else 0.
int smtp_addr_ok(const char *addr, int len);
// Appends the value as xtext (RFC 3461 4): "+" and two hex digits outside "!" to "~"
// and for "+" and "=".
void smtp_append_xtext(vbuf_t *out, const char *value, int len);
// Appends the mail text as DATA carries it: every line end CR LF, a line beginning with
// "." with one more.
void smtp_dotstuff(const char *text, size_t len, vbuf_t *out);
