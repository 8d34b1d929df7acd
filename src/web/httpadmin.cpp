#include "web/httpadmin.h"

void http_exec_admin(http_request_t *req, const char *, http_contenttype_t)
{
    // STAND-IN: the admin pages (info, config, connectors, queues, pools).
    req->status = 404;
}
