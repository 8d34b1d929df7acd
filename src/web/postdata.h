// The parameters of an HTTP request: where its payload is (the body of a POST, else the
// query of the target) and the readers of form and query text and of JSON objects, which
// hand every parameter to an add function of the caller; the parameter set that the
// request handlers file them into by MGP keyword; and the authorisation of a request on
// its instance. Everything runs in the instance thread that serves the request.
#pragma once

#include "runtime/pbuf.h"
#include "runtime/vbuftype.h"
#include "web/httprequest.h"

// Receives one parameter: the name (the reader's buffer, which the function may change but
// not keep) and the value with its length (bytes; not NUL-terminated by contract).
typedef void (*postdata_add_func_t)(void *context, vbuf_t *name, const char *value, int len);

// The payload of the request, borrowed from it: the body of a POST when it is not empty
// (*type, when type is given, becomes the body's kind), else for POST and GET the text after
// the first "?" of the target (*type left as it was); NULL when there is none or for any
// other method. *len is set to the payload's length, 0 first.
const char *http_request_get_data(http_request_t *req, int *len, http_contenttype_t *type);

// Form or query text: name=value pairs joined by "&" (CR and LF separate too), names and
// values URL-decoded; add is called for every pair whose name and value are both non-empty.
// A value without "=" is one more value of the last name. False only for NULL text.
bool postdata_parse(const char *text, postdata_add_func_t add, void *context);
// The same on the len bytes at text (a NUL among them ends the text there), read in place.
bool postdata_parse2(const char *text, int len, postdata_add_func_t add, void *context);

// A JSON object: add is called per member, in order, with the name in upper case and the
// value as text: integers in decimal, strings as ISO-8859-1 except MESSAGE (UTF-8 as it
// came) and UDH (the hexadecimal text of its ISO-8859-1 bytes). Members of other types are
// skipped. False when the text is no JSON or not an object; true at once without add.
bool postdata_parse_json(const char *text, int len, postdata_add_func_t add, void *context);

// ---- Parameter sets ---------------------------------------------------------------------

struct mgp_kwh_t;
struct connectorchild_t;

// One parameter that is none of the fields of postdata_t: key is its MGP keyword
// (borrowed from the keyword table), or NULL and keyname the name as given (owned).
struct pdentry_t {
    const mgp_kwh_t *key;
    char *keyname;
    vbuf_t value;
};

// A new entry with a copy of the value; the caller's, freed with pdentry_free.
pdentry_t *pdentry_create(const mgp_kwh_t *key, const char *keyname, const char *value, int len);
void pdentry_free(pdentry_t *entry);

// The parameters of one request, keyed by MGP keyword. Embedded in the caller:
// postdata_init / postdata_destroy.
struct postdata_t {
    int msgtype;     // MSGTYPE as a number; 1 when absent
    pbuf_t dests;    // vbuf_t *: every DESTADDR, in the order given
    pbuf_t entries;  // pdentry_t *: every other parameter, in the order given
    vbuf_t id;
    vbuf_t sourceaddr; // ISO-8859-1 (converted from UTF-8)
    vbuf_t username;
    vbuf_t password;
    vbuf_t message;    // bytes as they came
    vbuf_t impersonated;
};

void postdata_init(postdata_t *pd);
void postdata_destroy(postdata_t *pd);

// The add function of the handlers: files one parameter into the postdata_t at context.
// Empty names, empty or NULL values are dropped. The name is looked up as an MGP keyword
// by exact name, else as an option number; ID, SOURCEADDR, USERNAME, PASSWORD, MESSAGE
// and IMPERSONATED replace their field, DESTADDR is appended to dests, MSGTYPE read as a
// decimal number, anything else appended to entries.
void postdata_add(void *context, vbuf_t *name, const char *value, int len);

// Parses the request's payload with the reader of its kind: JSON (converted to UTF-8
// first when the request's charset is another, which then becomes UTF-8) or form and
// query text. False when there is no payload or the JSON is no object.
bool http_request_parse_postdata(connectorchild_t *cc, http_request_t *req,
                                 postdata_add_func_t add, void *context);

// ---- Authorisation ----------------------------------------------------------------------

// Authorises the request on its instance: a Bearer token (XAUTH BASIC or BEARER), else the
// Basic header's credentials (XAUTH BASIC) or user and password; a request that names
// nobody is logged in by the peer's address (AUTHIP) where a user logs in that way. Each
// request logs in on its own, whatever earlier requests of the connection did; the
// instance's earlier user is logged out. REQUIRES: cc->userlock not held. 0 with *username
// set to a new copy of the user's name (the caller frees it with kax_free), or an MGP result
// code: 10 for an unknown token, 16 without credit (status 402), the login's result
// otherwise (status 401 except on the token path). column: the credit column, NULL for the
// default. username may be NULL.
int http_authorize(connectorchild_t *cc, http_request_t *req, const char *user,
                   const char *password, const char *impersonated, char **username,
                   const char *column);
