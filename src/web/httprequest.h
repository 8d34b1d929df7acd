// One HTTP exchange on the server side, as the request handlers see it: the request line,
// the Basic credentials, the body and what the handler answers (status, content type, body,
// redirect target).
#pragma once

#include "runtime/vbuftype.h"

struct connectorchild_t;

enum http_method_t {
    HTTP_METHOD_UNKNOWN = 0,
    HTTP_METHOD_GET = 1,
    HTTP_METHOD_POST = 2,
    HTTP_METHOD_HEAD = 3,
};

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

// STAND-IN: the HTTP message layer completes this record in place (headers, keep-alive,
// reply rows, cookie jar and the rest); these are the members the request handlers use.
struct http_request_t {
    int charset; // character code of the body; -1 until known
    http_method_t nmethod;
    http_contenttype_t request_contenttype;  // kind of the request body
    http_contenttype_t response_contenttype; // kind of the reply body
    int status;                              // reply status code; 0 until a handler sets one
    int wwwprompt;                           // 1: a 401 reply carries a Basic challenge
    char *authpassword;                      // owned; Basic credentials, NULL when absent
    char *authusername;                      // owned
    vbuf_t client;                           // OAuth client of a token's user
    vbuf_t data;                             // request body
    vbuf_t redirected_to;                    // Location of a 3xx reply
    vbuf_t host;                             // Host header
    vbuf_t statustext;                       // reply body
    vbuf_t url;                              // request target: path with any query
    connectorchild_t *cc;                    // instance of the exchange, not owned
};

// A new request: charset -1, no method, no body kind, an HTML reply with status 0.
http_request_t *http_request_create(void);
// Frees the request and what it owns; NULL is ignored.
void http_request_free(http_request_t *req);
void http_request_free_ptr(http_request_t **req);

// Appends the method name ("GET", "POST", "HEAD"; "UNKNOWN" for any other).
void http_request_append_method(const http_request_t *req, vbuf_t *buf);
