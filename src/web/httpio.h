// Reading and writing HTTP messages on a connection handle (runtime/io.h), plain TCP or
// TLS. The server reads a request with http_read_requestline, http_read_headers and
// http_readbody, always in that order, and answers with http_send_response; a client
// writes with http_send_request and reads the reply with http_read_reqresponse. The
// Content-Type texts, status lines, outgoing authorisation and the PDU-log records of an
// exchange are here too.
//
// Everything a peer controls is bounded by the limits below. A request is read whole or
// refused:
//   - http_read_requestline keeps a line that arrives across its 1-second waits in the
//     connection's read buffer, and assembles it over the next calls;
//   - http_read_headers returns -1 after it has sent the refusal itself: 400 (bad target,
//     HTTP/1.1 without Host, a Content-Length that is not a plain decimal number, a header
//     block cut off), 431 (a header line, the header count or the whole block past its
//     limit, found before more of it is read) or 413 (a Content-Length past the instance's
//     body limit, http_request_maxbody, refused before a byte of the body is read);
//     req->readerror holds that status and forceclose is set. The caller closes the
//     connection.
//   - http_readbody returns -1 after it has sent the refusal itself: 400 (a body shorter
//     than its Content-Length, a bad chunk size or chunk framing, a lost connection or
//     time-out inside the body) or 413 (the body past http_request_maxbody, or a chunked
//     body whose framing runs past its share of it); readerror and forceclose as above.
//     The reading stops where the limit is passed: the refusal goes out at once and the
//     caller closes the connection, so no client makes the server hold or read more than
//     the limit.
// A chunked request body is de-chunked into req->data. A reply past a limit, with a bad
// length or chunk size, fails the client's read: its status is negative.
#pragma once

#include <cstdint>

#include "web/httprequest.h"

struct FaxData;
struct ZOVSocket;
struct deadline_t;
struct QE;

// Limits of what a peer may send.
#define HTTP_MAX_REQUESTLINE 4094       // request line, CR excluded
#define HTTP_MAX_LINE 8192              // status line, header field, chunk-size line
#define HTTP_MAX_HEADERS 200            // header fields of one message
#define HTTP_MAX_HEAD (64 * 1024)       // header block of a request, line ends included
#define HTTP_MAX_BODY (64 * 1024 * 1024) // body bytes of a reply, de-chunked
// Body bytes of a request, de-chunked: to the submission API, number lookup, admin pages
// and URL handlers (form or JSON parameters), and to an MMS relay server (the message
// with all its parts). No configuration key sets them.
#define HTTP_MAX_REQUEST_BODY (1024 * 1024)
#define HTTP_MAX_MMS_REQUEST_BODY (8 * 1024 * 1024)

// Read results besides ZOV_READ_TIMEOUT (-1) and ZOV_READ_GONE (-2): the peer sent a
// length, chunk size or framing that is not valid; a line, the header count or the body
// passed its limit.
#define HTTP_READ_MALFORMED (-3)
#define HTTP_READ_TOOLARGE (-4)

// ---- Reading ------------------------------------------------------------------------

// Reads the request line on the instance's connection, waiting up to 1 second for it.
// A new request (the caller's; cc set, protocol, method and url parsed), or NULL. NULL
// with *timeout = 1: no complete line arrived within the second and the connector's
// IDLETIMEOUT is above 1 second; the bytes of a partial line stay in the connection's read
// buffer, the next call goes on from them, and the caller (which counts the idle time
// between requests) keeps the connection and comes back. NULL with *timeout = 0: the
// connection is gone, a line did not come within the second under an IDLETIMEOUT of 1
// second or less, or the line was empty, malformed or longer than HTTP_MAX_REQUESTLINE;
// close the connection without a reply.
http_request_t *http_read_requestline(connectorchild_t *cc, int *timeout);

// Reads and interprets the header block of a request (when protocol > 0) within deadline.
// 0, or -1 when the request was refused and answered (see the top of this file).
int http_read_headers(http_request_t *req, const deadline_t *deadline);

// The most body bytes a request on the instance may carry (HTTP_MAX_REQUEST_BODY, or
// HTTP_MAX_MMS_REQUEST_BODY on an MMS relay server).
int64_t http_request_maxbody(const connectorchild_t *cc);

// Reads the request body announced by Content-Length or chunked transfer encoding into
// req->data, de-chunked. GET and HEAD bodies are not read: one announced sets forceclose,
// so that it is never read as the next request. 0 when the body is whole (contentlength
// then holds its length), or -1 when it was refused and answered (see the top of this
// file).
int http_readbody(http_request_t *req, const deadline_t *deadline, FaxData *connection);

// Client side: reads one reply on the connection within deadline; cookies it sets go to
// jar (may be NULL). Never NULL: the caller's, freed with http_response_destroy; status
// is the reply's, or -1 for an unparsable status line, or a negative read result.
http_response_t *http_read_reqresponse(connectorchild_t *cc, FaxData *connection,
                                       const deadline_t *deadline, cookiejar_t *jar);

// Parses a status line into resp (protocol, status, forceclose for HTTP/1.0). The status,
// or -1 when the line has none.
int http_parse_statusline(http_response_t *resp, const char *line);

// Reads a chunked body (chunks, the last chunk and its trailer lines) and appends it to
// body; at most maxbody bytes in all, and size lines, line ends and trailers together at
// most HTTP_CHUNK_FRAMING(maxbody) bytes. 0, or a negative read result
// (HTTP_READ_MALFORMED for a chunk size that is not hexadecimal or a chunk not followed by
// its line end; HTTP_READ_TOOLARGE past either limit, found before the bytes past it are
// read).
// REQUIRES: fb is a held reference read by this thread only.
int http_read_chunked(ZOVSocket *fb, vbuf_t *body, const deadline_t *deadline, int64_t maxbody);
// Bytes of chunk framing allowed beside a body of at most maxbody: plenty for chunks of
// any sensible size, while tiny chunks or long extensions cannot make the reading of a
// body that stays within maxbody endless.
#define HTTP_CHUNK_FRAMING(maxbody) ((maxbody) / 8 + 2 * HTTP_MAX_LINE)
// Reads a body of length bytes and appends it; length -1: until the peer closes (which is
// then success). 0, or a negative read result; HTTP_READ_TOOLARGE past maxbody.
int http_read_content(ZOVSocket *fb, vbuf_t *body, int64_t length, const deadline_t *deadline,
                      int64_t maxbody);

// Refuses a request: status 400, an HTML body naming reason, and sends the reply at once.
// The write result.
int http_err_badrequest(http_request_t *req, const char *reason);

// ---- Writing ------------------------------------------------------------------------

// Sends the reply of a server-side request on its instance's connection. The write
// result: bytes written, or -1 when a write failed (the caller closes the connection).
int http_send_response(http_request_t *req);
// The same on the given held handle: PDU log, header, then body. Replies that requests
// read before this one keep waiting in the reader's batch go first (web/httpserver.cpp).
int http_send_response_fb(http_request_t *req, ZOVSocket *fb);
// Set by the server's reader on its thread while it serves a read: settles the batch of
// held requests, so that a reply written at once follows theirs. NULL elsewhere.
extern thread_local void (*http_before_reply)(http_request_t *req);
// Appends the reply of a server-side request to out, the bytes http_send_response_fb
// writes, for a reply that is written later; the caller writes its PDU-log record.
void http_response_render(http_request_t *req, vbuf_t *out);
// Builds the reply header (status line to the empty line) and writes it in one write;
// decides keep-alive and chunking (willkeepalive, transferencoding). The write result.
int http_basic_header_fb(http_request_t *req, ZOVSocket *fb);

// Client side: writes one request in one write; cookies of jar that match it go along.
// 0, -1 on a short write, -2 when the connection has no socket.
int http_send_request(http_request_t *req, FaxData *connection, int forceclose,
                      cookiejar_t *jar);

// Appends the status line, "HTTP/1.1 " and the code's text (or the request's own
// statusline), and CR LF.
void http_append_statusline(vbuf_t *buf, const http_request_t *req);
// Appends the Content-Type line of the kind (nothing for NONE). True when a reply of that
// kind may be chunked.
bool http_add_contenttype(vbuf_t *buf, http_contenttype_t type);

// Sets req->auth for a connector with XAUTH: Bearer with the connector's loaded OAuth
// token, else Basic (http_genauth_basic). True when a line was made. A URL a message gave
// (URL_FLAG_MESSAGE) gets no token.
bool http_request_set_auth(http_request_t *req, connector_t *connector, url_t *url);
// The Basic line of req->auth: the URL's credentials when it names a user, else the
// connector's XAUTHUSERNAME/XAUTHPASSWORD, else its USERNAME/PASSWORD options; for a URL a
// message gave (URL_FLAG_MESSAGE) only its own, none when it names no user.
void http_genauth_basic(http_request_t *req, connector_t *connector, url_t *url);
// Appends "Authorization: Basic " + Base64(user ":" password) + CR LF; nothing when either
// is NULL.
void http_addauth_basic(vbuf_t *buf, const char *username, const char *password);
// Appends the message's HTTP_HEADERS options to request_headers, one line each. A value
// with a CR or LF inside (after its trailing CR and LF are stripped) is dropped and logged:
// a message cannot add or split header lines.
void http_request_add_qe_headers(http_request_t *req, QE *qe);

// ---- PDU logs -----------------------------------------------------------------------

// The PDU-log record of a request (reply 0) or of a server reply (reply 1), read
// (incoming 1) or written; nothing unless the instance's PDU logging is on.
void http_pdudump(connectorchild_t *cc, const http_request_t *req, int incoming, int reply);
// The PDU-log record of a reply read by a client.
void http_logpdu_response(connectorchild_t *cc, const http_response_t *resp);
