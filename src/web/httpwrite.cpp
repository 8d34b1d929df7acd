// STAND-IN: the HTTP message writer; these bodies only let the callers link.
#include "web/httpio.h"

int http_send_response(http_request_t *) { return -1; }
int http_send_response_fb(http_request_t *, ZOVSocket *) { return -1; }
int http_basic_header_fb(http_request_t *, ZOVSocket *) { return -1; }
int http_send_request(http_request_t *, FaxData *, int, cookiejar_t *) { return -2; }
void http_append_statusline(vbuf_t *, const http_request_t *) {}
bool http_add_contenttype(vbuf_t *, http_contenttype_t) { return false; }
bool http_request_set_auth(http_request_t *, connector_t *, url_t *) { return false; }
void http_genauth_basic(http_request_t *, connector_t *, url_t *) {}
void http_addauth_basic(vbuf_t *, const char *, const char *) {}
void http_request_add_qe_headers(http_request_t *, QE *) {}
void http_pdudump(connectorchild_t *, const http_request_t *, int, int) {}
void http_logpdu_response(connectorchild_t *, const http_response_t *) {}
