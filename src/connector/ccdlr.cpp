/*
 * Settles a report request value by precedence: a raw proxy session gives 0, then come the
 * connector's forced value, the entry's own DLR option and the connector's default. On receipt the
 * result is written back into the DLR option, which connector_dlrvalue reads again when the entry
 * is sent. On sending, a positive value registers the entry before the choice whether to ask the
 * network. No state is kept here; the decisions rest on the connector, its flag words and the
 * entry.
 */
#include "connector/ccdlr.h"

#include "connector/ccstate.h"
#include "connector/proxy.h"
#include "message/dlr.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "runtime/log.h"

// A raw proxy session relays PDUs as they come and never asks for reports itself.
static int cc_is_rawproxy(connectorchild_t *cc)
{
    return cc != nullptr && (cc_getproxyflags(cc) & PROXY_FLAG_RAW) != 0;
}

dlrvalue_t connector_should_create_dlr2(connectorchild_t *cc, dlrvalue_t asked)
{
    connector_t *conn = cc != nullptr ? cc->connector : nullptr;
    dlrvalue_t value;
    if (cc_is_rawproxy(cc)) {
        value = 0;
    } else if (conn != nullptr && conn->force_dlr_in >= 0) {
        // With a forced 4, a sender who asked 1 keeps 1, while -1, 0 or 5 becomes 4, since 5
        // already carries the fake bit.
        value = conn->force_dlr_in;
        // A forced fake request only adds a record where the sender wanted none; it does
        // not silence a sender who asked for real reports.
        if ((value & DLR_VALUE_FAKE) != 0 && asked > 0 && (asked & DLR_VALUE_FAKE) == 0)
            value = asked;
    } else if (asked >= 0) {
        value = asked;
    } else {
        value = conn != nullptr ? conn->default_dlr_in : 0;
    }
    // Only an unset default can still be negative here; the other branches yield 0 or more.
    if (value < 0)
        value = 0;
    xlog_cb(connectorchild_logcheck, cc, nullptr, XLOG_FAC_DLR | XLOG_DEBUG,
            "%s: %s dlr value %d\n", __func__, cc_name(cc), value);
    return value;
}

dlrvalue_t connector_should_create_dlr(connectorchild_t *cc, QE *qe)
{
    // The -1 keeps a missing option apart from an explicit 0: the missing one takes the default,
    // the explicit 0 refuses it.
    dlrvalue_t value = connector_should_create_dlr2(cc, qe_option_getint(qe, MGP_KEY_DLR, -1));
    if (value > 0)
        qe_option_replaceint(qe, MGP_KEY_DLR, value);
    else
        qe_option_delete(qe, MGP_KEY_DLR);
    return value;
}

dlrvalue_t connector_dlrvalue(connectorchild_t *cc, QE *qe, vbuf_t *sourceaddr,
                              vbuf_t *destaddr)
{
    if (cc_is_rawproxy(cc))
        return 0;
    switch (qe_option_getint(qe, MGP_KEY_MSGTYPE, MGP_MSGTYPE_NORMAL)) {
    case MGP_MSGTYPE_DLR:
    case MGP_MSGTYPE_DELETE:
    case MGP_MSGTYPE_DELETE_RESP:
        return 0;
    default:
        break;
    }
    connector_t *conn = cc != nullptr ? cc->connector : nullptr;
    int forced = 0;
    dlrvalue_t value;
    dlrvalue_t own = qe_option_getint(qe, MGP_KEY_DLR, -1);
    if (qe_option_get(qe, MGP_KEY_ORIGINAL_ID) != nullptr) {
        // A copy of a message: the report belongs to the original.
        value = 0;
    } else if (conn != nullptr && conn->force_dlr_out >= 0) {
        value = conn->force_dlr_out;
        // Remembered because a forced value goes to the network even when the connector has
        // neither of the flags tested at the end.
        forced = 1;
        xlog_cb(connectorchild_logcheck, cc, nullptr, XLOG_FAC_DLR | XLOG_DEBUG2,
                "%s: %s force dlr %d\n", __func__, cc_name(cc), value);
    } else if (own >= 0) {
        value = own;
        xlog_cb(connectorchild_logcheck, cc, nullptr, XLOG_FAC_DLR | XLOG_DEBUG2,
                "%s: %s using QE->dlr %d\n", __func__, cc_name(cc), value);
    } else {
        value = conn != nullptr ? conn->default_dlr_out : 0;
        xlog_cb(connectorchild_logcheck, cc, nullptr, XLOG_FAC_DLR | XLOG_DEBUG2,
                "%s: %s using default dlr %d\n", __func__, cc_name(cc), value);
    }
    if (value <= 0)
        return 0;
    int words[3];
    connector_get_all_flags(conn, words);
    int flags = words[CONNECTOR_FLAGS];
    int flags2 = words[CONNECTOR_FLAGS2];
    // Tested before the registration, so that a suppressed request leaves no record. Any value
    // with the fake bit is dropped whole, 5 as well as 4.
    if ((value & DLR_VALUE_FAKE) != 0 && (flags2 & CONNECTOR_FLAG2_SUPPRESS_FAKE_DLR) != 0) {
        xlog_cb(connectorchild_logcheck, cc, nullptr, XLOG_FAC_DLR | XLOG_DEBUG,
                "%s: %s ignore fake dlr value %d\n", __func__, cc_name(cc), value);
        return 0;
    }
    // Runs even when 0 is returned below, because the gateway's own report depends on this record.
    dlr_setsubmitted_or_fake(cc, qe, sourceaddr, destaddr);
    // Without real reports from the network the gateway reports from its own record when
    // the message is finished, so the network is not asked.
    if (forced || (flags2 & CONNECTOR_FLAG2_DLR_SUPPORT) != 0 ||
        (flags & CONNECTOR_FLAG_NODLR) != 0)
        return value;
    return 0;
}

int connector_generate_dlr(connector_t *connector, QE *qe, int status)
{
    if (connector == nullptr)
        return 1;
    int words[3];
    connector_get_all_flags(connector, words);
    int flags = words[CONNECTOR_FLAGS];
    int flags2 = words[CONNECTOR_FLAGS2];
    // A failed status falls through to the later tests, so DLR_SUPPORT alone does not stop the
    // gateway from reporting a failure.
    if ((flags2 & CONNECTOR_FLAG2_DLR_SUPPORT) != 0 && qe_statusok(status))
        return 0;
    if ((flags & CONNECTOR_FLAG_NODLR) != 0)
        return 0;
    if (qe != nullptr && (qe->flags & QE_FLAG_PROXYBOUND) != 0)
        return 0;
    return 1;
}

int connector_dlrsupport(connector_t *connector)
{
    if (connector == nullptr)
        return 0;
    switch (connector->protocol) {
    case PROTOCOL_MGP:
    case PROTOCOL_HTTP:
    case PROTOCOL_OIS:
    case PROTOCOL_GSM:
    case PROTOCOL_EBE:
    case PROTOCOL_FAX:
        return 0;
    case PROTOCOL_SMTP:
        return (connector_getflags(connector, CONNECTOR_FLAGS) & CONNECTOR_FLAG_DSN) != 0;
    case PROTOCOL_UCP:
    case PROTOCOL_CIMD2:
        return connector->type == CONNECTOR_TYPE_OUT;
    // A protocol not listed above counts as able to report, so a new one that cannot needs its own
    // case.
    default:
        return 1;
    }
}
