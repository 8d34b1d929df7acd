#include "connector/proxy.h"

#include "connector/connector.h"
#include "message/qe.h"
#include "runtime/memory.h"

proxyentryinfo_t *proxyentryinfo_create(connectorchild_t *cc)
{
    proxyentryinfo_t *entryinfo = (proxyentryinfo_t *)kax_calloc(1, sizeof(proxyentryinfo_t));
    if (cc != nullptr) {
        entryinfo->connector = cc->connector;
        entryinfo->instance = cc->instance;
    }
    return entryinfo;
}

int cc_getproxyflags(connectorchild_t *cc)
{
    if (cc == nullptr || cc->proxyinfo == nullptr)
        return 0;
    mutex_lock(cc->proxyinfo->flaglock);
    int flags = cc->proxyinfo->flags;
    mutex_unlock(cc->proxyinfo->flaglock);
    return flags;
}

// The record owns nothing: its connector is only named.
void proxyentryinfo_free(proxyentryinfo_t *entryinfo) { kax_free(entryinfo); }

static void proxyentryinfo_free_void(void *entryinfo)
{
    proxyentryinfo_free((proxyentryinfo_t *)entryinfo);
}

proxyinfo_t *proxyinfo_create(void)
{
    proxyinfo_t *info = (proxyinfo_t *)kax_calloc(1, sizeof(proxyinfo_t));
    info->current = -1;
    info->flaglock = mutex_create();
    info->lock = mutex_create();
    info->entries = pbuf_create(4, 4, proxyentryinfo_free_void);
    return info;
}

void proxyinfo_free(proxyinfo_t *info)
{
    if (info == nullptr)
        return;
    pbuf_free(info->entries);
    if (info->trnmap != nullptr)
        tcmapdel(info->trnmap);
    qe_free0(info->login_qe);
    mutex_destroy(info->lock);
    mutex_destroy(info->flaglock);
    kax_free(info);
}

static void proxyentry_free(void *p)
{
    proxyentry_t *entry = (proxyentry_t *)p;
    if (entry == nullptr)
        return;
    kax_free(entry->name);
    kax_free(entry);
}

void proxy_clear(proxyconfig_t *proxyconfig)
{
    if (proxyconfig == nullptr)
        return;
    if (proxyconfig->entries != nullptr) {
        // The reader of PROXY may have made the array with any release function.
        for (int i = 0; i < pbuf_size(proxyconfig->entries); i++)
            proxyentry_free(pbuf_getat(proxyconfig->entries, i));
        proxyconfig->entries->func_free = PBUF_NOFREE;
        pbuf_free(proxyconfig->entries);
    }
    mutex_destroy(proxyconfig->lock);
    kax_free(proxyconfig);
}

int proxy_login(connectorchild_t *cc, QE *qe, int trn, proxy_response_func_t func)
{
    // STAND-IN: the proxy session layer logs the partners in and answers through func.
    if (func != nullptr)
        func(cc, qe, trn);
    else
        qe_free0(qe);
    return 0;
}

int proxy_logout(connectorchild_t *cc, QE *qe, int trn, proxy_response_func_t func)
{
    // STAND-IN: the proxy session layer logs the partners out and answers through func.
    if (func != nullptr)
        func(cc, qe, trn);
    qe_free0(qe);
    return 0;
}

connector_t *proxy_get_for_messageid(connectorchild_t *, const char *)
{
    // STAND-IN: the proxy session layer remembers which partner took each message id.
    return nullptr;
}

int proxy_login_reply(connectorchild_t *, QE *qe, int)
{
    // STAND-IN: the proxy session layer hands a partner's login answer to its client.
    qe_free0(qe);
    return 0;
}

int proxy_logout_reply(connectorchild_t *)
{
    // STAND-IN: the proxy session layer answers the client's logout.
    return 0;
}

int connector_getproxyinstance(connectorchild_t *)
{
    // STAND-IN: the proxy session layer pairs the session with a partner instance.
    return 0;
}

void proxy_wakeup_all(connectorchild_t *, csm_event_t)
{
    // STAND-IN: the proxy session layer wakes the partners' machines.
}

void proxy_printslave(connectorchild_t *, const char *)
{
    // STAND-IN: the log line of a proxy pairing.
}
