#include "smsc/ucplogin.h"

#include "connector/ccstate.h"
#include "connector/connector.h"
#include "runtime/kaxthread.h"
#include "runtime/vbuftype.h"
#include "smsc/ucpcodec.h"

int ucp_accept_incoming(const connectorthread_t *ct, int operation)
{
    const connector_t *connector = ct->cc->connector;
    int bound = ct->state == KAXTHREADSTATE_BOUND;
    if (connector->type == CONNECTOR_TYPE_IN) {
        // Only an SMSC answers an inquiry (57) or a delete (58): from an application they
        // would be messages past the credit check and the throttle. A delivery (52) stays
        // a submission here, as another gateway sends it, and pays as one.
        switch (operation) {
        case UCP_RESPONSE_INQUIRY_MESSAGE:
        case UCP_RESPONSE_DELETE_MESSAGE: return 3;
        default: break;
        }
    }
    switch (operation) {
    case UCP_CALL_INPUT:
    case UCP_CALL_INPUT_SUPP:
    case UCP_SMS_MSG_TRANSFER:
    case UCP_SUBMIT_SHORT_MESSAGE:
    case UCP_DELIVERY_SHORT_MESSAGE:
    case UCP_INQUIRY_MESSAGE:
    case UCP_DELETE_MESSAGE:
    case UCP_RESPONSE_INQUIRY_MESSAGE:
        return bound && connector->mode != 1 ? 0 : 4;
    case UCP_DELIVERY_NOTIFICATION:
        if (connector->type != CONNECTOR_TYPE_IN)
            return 0;
        if (!(ct->connector_flags[CONNECTOR_FLAGS2] & CONNECTOR_FLAG2_ALLOW_INJECT_DLR))
            return 4;
        return bound ? 0 : 4;
    case UCP_MODIFY_SHORT_MESSAGE:
        return connector->type != CONNECTOR_TYPE_IN || bound ? 0 : 4;
    default:
        return 0;
    }
}

static int hexval(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

int ucp_pwd_decode(const char *hex, int len, vbuf_t *out)
{
    vbuf_init(out);
    if (len < 0 || len % 2 != 0 || (len > 0 && hex == nullptr))
        return -1;
    for (int i = 0; i < len; i += 2) {
        int hi = hexval((unsigned char)hex[i]);
        int lo = hexval((unsigned char)hex[i + 1]);
        if (hi < 0 || lo < 0) {
            vbuf_init(out); // no partial password left behind
            return -1;
        }
        vbuf_appendbyte(out, hi * 16 + lo);
    }
    return 0;
}
