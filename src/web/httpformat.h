// The request formats of the outgoing HTTP connector, chosen by its PROTOCOL: "HTTP" and
// "HTTPS" (the entry as MGP keyword=value pairs, in a GET query or a form POST body),
// "HTTP-JSON" (one JSON object posted) and "HTTP-DYNAMIC" (a URL template in ADDRESS whose
// placeholders are filled from the entry). Each builder fills a request that already holds
// the Host and target, and returns an MGP status: 0 ready, else qe_unpack's status (then
// nothing is sent).
#pragma once

#include <cstdint>

struct QE;
struct connectorinfo_t;
struct connectorthread_t;
struct http_request_t;
struct message_t;
struct vbuf_t;

// The unset integer of the message fields.
#define HTTP_UNSET_INT INT32_MIN

int http_gendata_mgp_all(int op, http_request_t *req, connectorthread_t *ct, QE *qe);
// Appends the keyword=value pairs of message, each followed by separator (of seplen bytes),
// with the credentials of info (NULL: none); with the separator "&" the trailing "&" go. 0.
int http_gendata_mgp(vbuf_t *buf, const char *separator, int seplen, const connectorinfo_t *info,
                     const message_t *message);
int http_gendata_json(http_request_t *req, connectorthread_t *ct, QE *qe);
int http_gendata_dynamic(http_request_t *req, connectorthread_t *ct, QE *qe);

// keyword "=" value separator, unless value is defval or HTTP_UNSET_INT.
void http_appendnondefault(vbuf_t *buf, const char *keyword, int64_t value, const char *separator,
                           int64_t defval);
// JSON members: prefix, the quoted name, ": " and the value.
void vbuf_append_json_string(vbuf_t *buf, const char *prefix, const char *name,
                             const void *value, int len);
// A string member, nothing when value is empty.
void vbuf_append_json_vbuf(vbuf_t *buf, const char *prefix, const char *name, const vbuf_t *value);
// A string member holding the hex of the bytes.
void vbuf_append_json_vbuf_hex(vbuf_t *buf, const char *prefix, const char *name,
                               const vbuf_t *value);
// A string member whose value goes between the quotes as it is (already escaped).
void vbuf_append_json_vbuf_opaque(vbuf_t *buf, const char *prefix, const char *name,
                                  const vbuf_t *value);
void vbuf_append_json_int(vbuf_t *buf, const char *prefix, const char *name, int64_t value);
// A number member only when value > bound.
void vbuf_append_json_int_if_larger_than(vbuf_t *buf, const char *prefix, const char *name,
                                         int64_t value, int64_t bound);
