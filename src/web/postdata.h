// The parameters of an HTTP request: where its payload is (the body of a POST, else the
// query of the target) and the readers of form and query text and of JSON objects, which
// hand every parameter to an add function of the caller.
#pragma once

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

// A JSON object: add is called per member, in order, with the name in upper case and the
// value as text: integers in decimal, strings as ISO-8859-1 except MESSAGE (UTF-8 as it
// came) and UDH (the hexadecimal text of its ISO-8859-1 bytes). Members of other types are
// skipped. False when the text is no JSON or not an object; true at once without add.
bool postdata_parse_json(const char *text, int len, postdata_add_func_t add, void *context);
