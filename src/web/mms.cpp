// STAND-IN: the multimedia record and its free function, built with the MM7 and MM1 connectors.
#include "web/mms.h"

#include "web/httprequest.h"

void mms_destroy(mms_t *) {}

void mms_createfromqe(QE *) {}

int mms_serve(connectorthread_t *)
{
    // STAND-IN: the multimedia client loops.
    return -1;
}

mms_t *mms_decode(QE *, const unsigned char *, int, int *status, const char **error)
{
    // STAND-IN: the MM1 decoder; until it exists no PDU decodes.
    *status = -1;
    *error = "MMS decoding is not available";
    return nullptr;
}

int mms_submit(connectorchild_t *, QE *, mms_t *, const char *)
{
    // STAND-IN: the MMS submission of the multimedia connectors.
    return -1;
}

void mms_process_request(http_request_t *req)
{
    // STAND-IN: the MMS relay server decodes the request and queues what it carries.
    req->status = 400;
}
