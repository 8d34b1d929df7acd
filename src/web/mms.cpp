// The multimedia connectors' request handler.
#include "web/mms.h"

#include "web/httprequest.h"

void mms_process_request(http_request_t *req)
{
    // STAND-IN: the MMS relay server decodes the request and queues what it carries.
    req->status = 400;
}
