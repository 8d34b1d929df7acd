// Routing on a proxy master: the slave that takes a submitted message, in turn among the
// usable slaves, and the slave that issued a message id.
#include <cstring>

#include "connector/ccstate.h"
#include "connector/cmr.h"
#include "connector/connector.h"
#include "connector/proxy.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "runtime/log.h"

// ---- Routing --------------------------------------------------------------------------

// The next entry after current (wrapping, one full turn at most) whose instance can take a
// message, of connector wanted when given; current is left on it. NULL when none.
// REQUIRES: the master's lock held.
static proxyentryinfo_t *proxy_next_usable_locked(connectorchild_t *master, connector_t *wanted)
{
    // With three entries and current at 1 the scan visits 2, 0 and then 1, so the present entry is
    // tried last and a lone usable slave can be chosen again. An empty list skips the loop, and
    // with it the modulo by zero.
    proxyinfo_t *info = master->proxyinfo;
    int n = pbuf_size(info->entries);
    for (int k = 1; k <= n; k++) {
        int idx = (info->current + k) % n;
        proxyentryinfo_t *e = (proxyentryinfo_t *)pbuf_getat(info->entries, idx);
        if (e == nullptr || (wanted != nullptr && e->connector != wanted))
            continue;
        connectorchild_t *slave = connector_getchild(e->connector, e->instance);
        int state = cc_getproxystate(slave);
        int flags = cc_getproxyflags(slave);
        // A slave still connecting already counts as usable: the accepted states run from
        // PROXY_CONNECTING to PROXY_SLAVE inclusive, unless the slave is disconnecting.
        if (slave == nullptr || (flags & PROXY_FLAG_DISCONNECTING) || state < PROXY_CONNECTING ||
            state > PROXY_SLAVE) {
            CCLOG(master, XLOG_DEBUG2, "%s: %s skipping %s,%d with state %d flags 0x%02x\n",
                  "proxy_nextroutingtarget", master->nameno,
                  e->connector != nullptr ? e->connector->name : "?", e->instance, state, flags);
            continue;
        }
        // Moved only on success, so a search that finds nothing leaves the turn where it was for
        // the next search.
        info->current = idx;
        return e;
    }
    return nullptr;
}

// Picks by three rules: an entry with more messages to follow stays on the current partner, a
// given wanted connector is binding, and otherwise the CMR route is tried before the plain turn.
// *instance is written only when a target is found.
connector_t *proxy_nextroutingtarget(connectorchild_t *cc, QE *qe, int *instance,
                                     connector_t *wanted)
{
    if (cc == nullptr || cc->proxyinfo == nullptr)
        return nullptr;
    proxyinfo_t *info = cc->proxyinfo;
    // Held until the choice is recorded, since proxy_next_usable_locked reads the entries and
    // moves current.
    mutex_lock(info->lock);
    int n = pbuf_size(info->entries);
    if (n == 0) {
        mutex_unlock(info->lock);
        return nullptr;
    }
    proxyentryinfo_t *e = nullptr;
    if (qe != nullptr && qe_option_getint(qe, MGP_KEY_MMS, 0) > 0) {
        // More messages follow on this one's heels: they stay on one partner.
        if (info->current < 0 || info->current >= n)
            info->current = 0;
        e = (proxyentryinfo_t *)pbuf_getat(info->entries, info->current);
    } else {
        // Brings current into range after the list has shrunk or before a first choice. With three
        // entries, -1 becomes 2, so the scan starts at (2 + 1) % 3 = 0; a current of 5 becomes 0
        // and the scan starts at 1.
        if (info->current >= n)
            info->current = 0;
        else if (info->current < 0)
            info->current = n - 1;
        CCLOG(cc, XLOG_DEBUG2, "%s: %s checking among %d entries, starting at %d\n", __func__,
              cc->nameno, n, info->current);
        // No fallback here: when no instance of the wanted connector is usable, the caller gets
        // NULL.
        if (wanted != nullptr) {
            e = proxy_next_usable_locked(cc, wanted);
        } else {
            // The remembered connector is only a preference. If none of its instances is usable,
            // the second search takes any connector, starting from the same position.
            connector_t *remembered = qe != nullptr ? cmr_route(cc, qe) : nullptr;
            if (remembered != nullptr) {
                CCLOG(cc, XLOG_DEBUG2, "%s: %s CMR wants connector %s\n", __func__, cc->nameno,
                      remembered->name);
                e = proxy_next_usable_locked(cc, remembered);
            }
            if (e == nullptr)
                e = proxy_next_usable_locked(cc, nullptr);
        }
    }
    connector_t *target = nullptr;
    if (e != nullptr) {
        target = e->connector;
        if (instance != nullptr)
            *instance = e->instance;
        if (qe != nullptr)
            cmr_add(qe, cc->connector, target);
    }
    mutex_unlock(info->lock);
    return target;
}

// Reads the connector at the present position without advancing the turn; NULL while current lies
// outside the list.
connector_t *proxy_routingtarget(connectorchild_t *cc)
{
    if (cc == nullptr || cc->proxyinfo == nullptr)
        return nullptr;
    proxyinfo_t *info = cc->proxyinfo;
    mutex_lock(info->lock);
    proxyentryinfo_t *e = info->current >= 0 && info->current < pbuf_size(info->entries)
                              ? (proxyentryinfo_t *)pbuf_getat(info->entries, info->current)
                              : nullptr;
    connector_t *connector = e != nullptr ? e->connector : nullptr;
    mutex_unlock(info->lock);
    return connector;
}

// The first entry in list order whose connector's prefix begins the id wins, so with overlapping
// prefixes "A" before "AB", the id "AB12" goes to "A". The slave's state plays no part.
connector_t *proxy_get_for_messageid(connectorchild_t *cc, const char *messageid)
{
    if (cc == nullptr || cc->proxyinfo == nullptr || messageid == nullptr)
        return nullptr;
    proxyinfo_t *info = cc->proxyinfo;
    connector_t *found = nullptr;
    mutex_lock(info->lock);
    for (int i = 0; i < pbuf_size(info->entries) && found == nullptr; i++) {
        proxyentryinfo_t *e = (proxyentryinfo_t *)pbuf_getat(info->entries, i);
        const char *prefix = e != nullptr && e->connector != nullptr
                                 ? e->connector->messageid_prefix
                                 : nullptr;
        // An empty prefix must be skipped, because strncmp over zero characters reports a match
        // for every id.
        if (prefix == nullptr || *prefix == '\0') {
            CCLOG(cc, XLOG_DEBUG2, "%s: %s no messageid prefix defined\n", __func__, cc->nameno);
            continue;
        }
        size_t len = strlen(prefix);
        CCLOG(cc, XLOG_DEBUG2, "%s: %s incoming id %s compared with %d chars: %s\n", __func__,
              cc->nameno, messageid, (int)len, prefix);
        if (strncmp(messageid, prefix, len) == 0)
            found = e->connector;
    }
    mutex_unlock(info->lock);
    return found;
}
