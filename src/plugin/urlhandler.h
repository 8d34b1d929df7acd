// URL-handler plug-ins of HTTP server connectors: libraries that answer requests whose
// target starts with their prefix.
#pragma once

struct http_request_t;

// Offers the request to the handler of its connector whose prefix starts the target: 1
// when a handler took it (its reply is then in req), 0 when the server should serve it.
int http_call_plugin(http_request_t *req);
