// The admin pages of HTTP server connectors, under "/admin/".
#pragma once

#include "web/httprequest.h"

// Authorises the request and answers the page named by tail (the path from the "/" after
// "admin" on), in the wanted reply kind (HTTP_CONTENTTYPE_NONE when the path had no
// json or xml extension).
void http_exec_admin(http_request_t *req, const char *tail, http_contenttype_t wanted);
