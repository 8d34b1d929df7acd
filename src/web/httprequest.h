// The gateway's HTTP/1.0 and HTTP/1.1 message objects, used in both directions: a request
// (http_request_t) is what the HTTP server reads and answers, and what the HTTP clients
// (HTTP and MMS connectors, the transport of library drivers, zovsend) fill and send; a
// reply (http_response_t) is what a client reads back. Reading and writing are in
// web/httpio.h. An object belongs to the connector thread that reads or writes it; no lock.
#pragma once

#include "runtime/pbuf.h"
#include "runtime/vbuftype.h"

struct connector_t;
struct connectorchild_t;
struct connectorthread_t;
struct url_t;
typedef struct _cookiejar_t cookiejar_t;

enum http_method_t {
    HTTP_METHOD_UNKNOWN = 0,
    HTTP_METHOD_GET = 1,
    HTTP_METHOD_POST = 2,
    HTTP_METHOD_HEAD = 3,
};

enum http_encoding_t {
    HTTP_ENCODING_NONE = 0,
    HTTP_ENCODING_CHUNKED = 1,
};

// Status codes are plain integers; any code may be stored. The ones the gateway names:
typedef int http_status_t;
#define HTTP_STATUS_CONTINUE 100
#define HTTP_STATUS_OK 200
#define HTTP_STATUS_CREATED 201
#define HTTP_STATUS_ACCEPTED 202
#define HTTP_STATUS_NO_CONTENT 204
#define HTTP_STATUS_FOUND 302
#define HTTP_STATUS_BAD_REQUEST 400
#define HTTP_STATUS_UNAUTHORIZED 401
#define HTTP_STATUS_PAYMENT_REQUIRED 402
#define HTTP_STATUS_FORBIDDEN 403
#define HTTP_STATUS_NOT_FOUND 404
#define HTTP_STATUS_METHOD_NOT_ALLOWED 405
#define HTTP_STATUS_NOT_ACCEPTABLE 406
#define HTTP_STATUS_TOO_LARGE 413
#define HTTP_STATUS_HEADER_TOO_LARGE 431
#define HTTP_STATUS_INTERNAL_ERROR 500
#define HTTP_STATUS_NOT_IMPLEMENTED 501
#define HTTP_STATUS_UNAVAILABLE 503

// The kind of an HTTP body; the numbers are fixed.
enum http_contenttype_t {
    HTTP_CONTENTTYPE_NONE = -1,
    HTTP_CONTENTTYPE_HTML = 0,
    HTTP_CONTENTTYPE_TEXT = 1,
    HTTP_CONTENTTYPE_MM1 = 2,
    HTTP_CONTENTTYPE_MM1_DELIVERY = 3,
    HTTP_CONTENTTYPE_EAIF = 4,
    HTTP_CONTENTTYPE_MM7 = 5,
    HTTP_CONTENTTYPE_PAP = 6,
    HTTP_CONTENTTYPE_FORMURLENCODED = 7,
    HTTP_CONTENTTYPE_SOAP = 8,
    HTTP_CONTENTTYPE_JSON = 9,
    HTTP_CONTENTTYPE_XML = 10,
    HTTP_CONTENTTYPE_MM1_MESSAGE = 11,
};

// One exchange, server or client side.
struct http_request_t {
    int charset;       // character code of the request body; -1 until known
    int contentlength; // Content-Length of an incoming request (never taken for GET)
    // 1: close the connection after this exchange ("Connection: close" received, an
    // HTTP/1.0 request, or a read that failed)
    int forceclose;
    http_method_t nmethod;
    int protocol; // 10 or 11; 0: a reply that goes out without status line and headers
    http_contenttype_t request_contenttype;  // kind of the request body
    http_contenttype_t response_contenttype; // kind of the reply body
    int status;                              // reply status code; 0 until a handler sets one
    http_encoding_t transferencoding; // chunked or not: set by a request header, then by
                                      // the reply writer for the reply
    int willkeepalive;                // 1 when the reply leaves the connection open
    int wwwprompt;                    // 1: a 401 reply carries a Basic challenge
    char *authpassword;               // owned; Basic credentials, NULL when absent
    char *authusername;               // owned
    char *method;      // owned; the method word when it is none of GET, POST, HEAD
    char *remote_host; // owned; X-Forwarded-For
    char *remote_port; // owned; X-Forwarded-SourcePort
    char *statusline;  // owned; reason text that replaces the standard one
    pbuf_t *headers;   // rfc822_headerfield_t as received, in order; NULL when none
    // http_response_part_t result rows of a JSON or XML reply; NULL until the first row
    // (made with the free function http_response_part_free)
    pbuf_t *response_parts;
    vbuf_t auth;            // the Authorization line to send, CR LF included (client side)
    vbuf_t bearer;          // Bearer token received, blanks removed
    vbuf_t client;          // OAuth client of a token's user
    vbuf_t data;            // request body (server side) or body to send (client side)
    vbuf_t redirected_to;   // Location of a 3xx reply
    vbuf_t request_headers; // extra header lines to send, each ending in CR LF
    vbuf_t host;            // Host header received, or host named in a request
    vbuf_t statustext;      // reply body (server side)
    vbuf_t url;             // request target: path with any query
    connectorchild_t *cc;   // instance of the exchange, not owned
    connectorthread_t *ct;  // the instance thread's view (server side, GET and POST), not owned
    cookiejar_t *jar;       // owned; made from Cookie headers
    char *username;         // owned; user the request was authorised for
    // Why reading the request failed: 0 while it was read whole, else the status that
    // refuses it, HTTP_STATUS_BAD_REQUEST (malformed: a bad length or chunk, a body shorter
    // than announced, a header block cut off), HTTP_STATUS_HEADER_TOO_LARGE (a header line,
    // the header count or the whole header block passed its limit) or HTTP_STATUS_TOO_LARGE
    // (the body passed its limit). See web/httpio.h.
    int readerror;
    // Server side, a request of a pipelined batch (web/httpsend.h): its messages' saves are
    // staged there and its reply waits for them; NULL: handled and answered at once.
    struct http_held_t *held;
};

// A reply read by a client.
struct http_response_t {
    int forceclose; // HTTP/1.0 reply or "Connection: close"
    int protocol;   // 10 or 11
    // -1 until a status line was parsed; after a failed read the read's negative result
    // (ZOV_READ_TIMEOUT, ZOV_READ_GONE, HTTP_READ_MALFORMED, HTTP_READ_TOOLARGE)
    int status;
    // The status of the status line, kept when a read after it (headers, body) failed and
    // status took the failure; 0 until a status line was parsed.
    int linestatus;
    http_encoding_t encoding;
    vbuf_t data;     // body
    pbuf_t *headers; // rfc822_headerfield_t as received; NULL when none
    cookiejar_t *jar; // the caller's jar, not owned
    // Filled from the body by the request formats of the HTTP client.
    vbuf_t id;
    vbuf_t hlrstatus;
    vbuf_t imsi;
    vbuf_t mcc;
    vbuf_t mnc;
    vbuf_t msc;
};

// One result row of a reply.
struct http_response_part_t {
    int status;
    vbuf_t id;   // message id
    vbuf_t text;
};

// A new request: charset -1, protocol 11, no request body kind, an HTML reply with status
// 0, method UNKNOWN, empty buffers, no headers, no jar. The caller's, freed with
// http_request_free.
http_request_t *http_request_create(void);
// Frees the request and what it owns (jar, texts, buffers, rows, headers); NULL is ignored.
void http_request_free(http_request_t *req);
void http_request_free_ptr(http_request_t **req);

// Client side: host and path of the request from url, or when it is NULL from the
// connector's URL (host and path).
void http_request_set_url(http_request_t *req, url_t *url, connector_t *connector);

// An empty result row (status 0), the caller's; appended to response_parts it belongs to
// the request.
http_response_part_t *http_response_part_create(void);
void http_response_part_free(http_response_part_t *part);

// An empty reply: protocol 10, status -1. The caller's, freed with http_response_destroy.
http_response_t *http_response_create(void);
// Frees a reply and its headers (not the jar); NULL is ignored.
void http_response_destroy(http_response_t *resp);
void http_response_destroy_ptr(http_response_t **resp);

// Appends the method name: "POST", "HEAD", "GET"; for UNKNOWN the method word received
// (req->method), or "GET" when there is none.
void http_request_append_method(const http_request_t *req, vbuf_t *buf);
