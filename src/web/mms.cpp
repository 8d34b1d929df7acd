// The multimedia connectors' session loop and request handler.
#include "web/mms.h"

#include "web/httprequest.h"

int mms_serve(connectorthread_t *)
{
    // STAND-IN: the multimedia client loops.
    return -1;
}

void mms_process_request(http_request_t *req)
{
    // STAND-IN: the MMS relay server decodes the request and queues what it carries.
    req->status = 400;
}
