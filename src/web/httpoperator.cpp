// STAND-IN: the operator and lookup formats and the keyword batches of the HTTP client.
#include "web/httpoperator.h"

#include "connector/connector.h"
#include "connector/connectorqe.h"
#include "routing/mgpserver.h"
#include "web/httprequest.h"

int http_gendata_mobileway(vbuf_t *, connectorchild_t *, QE *, const vbuf_t *)
{
    // STAND-IN: the Mobileway request; until then its entries are refused.
    return MGP_RETCODE_UNSUPPORTED;
}

int http_gendata_swapcom(vbuf_t *, connectorchild_t *, QE *, const vbuf_t *, const vbuf_t *)
{
    // STAND-IN: the Swapcom request; until then its entries are refused.
    return MGP_RETCODE_UNSUPPORTED;
}

// Until the readers come, no reply of these services counts as an answer.
static int unsupported_reply(http_response_t *resp)
{
    resp->status = HTTP_STATUS_NOT_IMPLEMENTED;
    return -1;
}

int http_parse_response_mobileway(connectorchild_t *, http_response_t *resp)
{
    // STAND-IN: the Mobileway reply reader.
    return unsupported_reply(resp);
}

int http_parse_response_swapcom(connectorchild_t *, http_response_t *resp)
{
    // STAND-IN: the Swapcom reply reader.
    return unsupported_reply(resp);
}

int http_parse_response_syniverse_hlr(connectorchild_t *, http_response_t *resp)
{
    // STAND-IN: the Syniverse lookup reply reader.
    return unsupported_reply(resp);
}

int http_parse_response_tyntec(connectorchild_t *, http_response_t *resp)
{
    // STAND-IN: the Tyntec lookup reply reader.
    return unsupported_reply(resp);
}

void http_handle_hlr_syniverse(connectorchild_t *, const http_response_t *)
{
    // STAND-IN: the Syniverse lookup report.
}

void http_batch_add(connectorthread_t *ct, QE *qe, int op)
{
    // STAND-IN: keyword batches; until they come, an entry of a batching connector is refused.
    connector_after_send(ct, qe, op, MGP_RETCODE_UNSUPPORTED,
                         "keyword batches (MESSAGES_PER_REQUEST above 1) are not supported", 0);
}
