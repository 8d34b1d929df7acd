// The rights of an instance's client and the gate for the keys it sets.
#include "connector/ccgate.h"

#include "connector/ccstate.h"
#include "message/mgp.h"
#include "runtime/log.h"
#include "store/accessuser.h"

// The user's permission bits that carry a right on every entrance.
#define PERM_OWNER 0x400     // names another owner of a message
#define PERM_QPRIORITY 0x800 // sets the queue priority
#define PERM_ROUTE 0x80000   // chooses routes where the connector does not allow it to all

unsigned connector_client_rights(connectorchild_t *cc)
{
    if (cc == nullptr || cc->connector == nullptr)
        return 0;
    connector_t *connector = cc->connector;
    const int flags = connector_getflags(connector, CONNECTOR_FLAGS);
    const int flags2 = connector_getflags(connector, CONNECTOR_FLAGS2);
    const int flags3 = connector_getflags(connector, CONNECTOR_FLAGS3);
    const int perms = access_getpermission(cc);
    unsigned rights = 0;
    if ((flags & CONNECTOR_FLAG_ALLOWROUTE) || (perms & PERM_ROUTE) == PERM_ROUTE)
        rights |= MGP_RIGHT_ROUTE;
    if ((perms & PERM_OWNER) == PERM_OWNER)
        rights |= MGP_RIGHT_OWNER;
    if ((perms & ACCESSUSER_PERM_IMPERSONATE) == ACCESSUSER_PERM_IMPERSONATE)
        rights |= MGP_RIGHT_IMPERSONATE;
    if ((perms & ACCESSUSER_PERMS_ADMIN) == ACCESSUSER_PERMS_ADMIN)
        rights |= MGP_RIGHT_ADMIN;
    if ((perms & PERM_QPRIORITY) == PERM_QPRIORITY || (flags3 & CONNECTOR_FLAG3_ALLOW_QPRIORITY))
        rights |= MGP_RIGHT_QPRIORITY;
    // Mail carries the gateway's own reports between gateways ("X-ZOV-Option-MSGTYPE: 5").
    if ((flags2 & CONNECTOR_FLAG2_ALLOW_INJECT_DLR) || connector->protocol == PROTOCOL_SMTP)
        rights |= MGP_RIGHT_REPORTS;
    if (flags2 & CONNECTOR_FLAG2_ALLOW_CUSTOM_OPTIONS_IN)
        rights |= MGP_RIGHT_CUSTOM;
    return rights;
}

mgp_gate_t connector_gate_key(connectorchild_t *cc, int key, const char *value, int len,
                              unsigned rights)
{
    mgp_gate_t verdict = mgp_gate_key(key, value, len, rights);
    if (verdict != MGP_GATE_TAKE) {
        char name[MGP_KEYWORD_BUFSIZE];
        mgp_getkeyword2(key, name);
        // A client that always sends a key it may not set must not fill the log: drops at DEBUG.
        CCLOG(cc, verdict == MGP_GATE_REFUSE ? XLOG_INFO : XLOG_DEBUG,
              "%s: %s key %s %s: the client may not set it\n", __func__, cc_name(cc), name,
              mgp_gate_name(verdict));
    }
    return verdict;
}

int connector_gate_options(connectorchild_t *cc, mgp_oh_t *oh)
{
    const unsigned rights = connector_client_rights(cc);
    for (int i = 0; i < mgp_oh_noptions(oh); i++) {
        mgp_option_t *o = mgp_oh_at(oh, i);
        if (o == nullptr || mgp_option_isdeleted(o))
            continue;
        int len = 0;
        const char *text = mgp_option_get2(o, &len);
        mgp_gate_t verdict = connector_gate_key(cc, o->key, text, len, rights);
        if (verdict == MGP_GATE_REFUSE)
            return -1;
        if (verdict == MGP_GATE_DROP)
            mgp_option_setdeleted(o, 1);
    }
    return 0;
}
