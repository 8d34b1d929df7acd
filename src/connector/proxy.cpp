// Proxy sessions: a client session on an incoming PROXY connector (the master) is tied to
// instances of outgoing partner connectors (the slaves). The client's login goes to the
// slaves and one answer comes back; submitted messages go to the slaves in turn; when one
// side ends, the other is wound down.
#include "connector/proxy.h"

#include <cstring>

#include "connector/cccurrent.h"
#include "connector/ccqueue.h"
#include "connector/ccsettings.h"
#include "connector/ccstate.h"
#include "connector/ccwindow.h"
#include "connector/cmr.h"
#include "connector/connector.h"
#include "connector/connectorqueue.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/refobj.h"
#include "runtime/scope.h"
#include "runtime/vbufappend.h"
#include "runtime/vbuftype.h"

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
    return cc->proxyinfo->flags.load();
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
    qe_free0(info->login_refusal);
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

// ---- State and flags ------------------------------------------------------------------

int cc_getproxystate(connectorchild_t *cc)
{
    if (cc == nullptr)
        return PROXY_FREE;
    mutex_lock(cc->threadlock);
    int state = cc->proxy_state;
    mutex_unlock(cc->threadlock);
    return state;
}

// The state change without the wake-up, for callers that hold locks a woken thread may
// want; the old state.
static int proxystate_store(connectorchild_t *cc, int state)
{
    mutex_lock(cc->threadlock);
    int old = cc->proxy_state;
    cc->proxy_state = (proxy_state_t)state;
    mutex_unlock(cc->threadlock);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s old %d new %d\n", "cc_setproxystate", cc->nameno, old, state);
    if (state == PROXY_FREE)
        cc_clearproxyflag(cc, PROXY_FLAG_DISCONNECTING);
    return old;
}

static void proxystate_wake(connectorchild_t *cc, int state)
{
    if ((state == PROXY_CONNECTING || state == PROXY_CONNECTED) && cc->csm == nullptr)
        cc_wakeup(cc, CSM_EVENT_OK_TO_CONNECT);
}

void cc_setproxystate(connectorchild_t *cc, int state)
{
    if (cc == nullptr)
        return;
    proxystate_store(cc, state);
    proxystate_wake(cc, state);
}

// Sets the bits of set and clears those of clear, without logging or flushing; the old
// flags. REQUIRES: cc has a proxy record.
static int proxyflags_store(connectorchild_t *cc, int set, int clear)
{
    proxyinfo_t *info = cc->proxyinfo;
    mutex_lock(info->flaglock);
    int old = info->flags;
    info->flags = (old | set) & ~clear;
    mutex_unlock(info->flaglock);
    return old;
}

int cc_setproxyflag(connectorchild_t *cc, int bits)
{
    if (cc == nullptr || cc->proxyinfo == nullptr)
        return 0;
    int old = proxyflags_store(cc, bits, 0);
    int now = old | bits;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s old 0x%02x | 0x%02x => new 0x%02x\n", __func__, cc->nameno,
          old, bits, now);
    // An instance on a state machine flushes when its machine closes the session.
    if ((bits & PROXY_FLAG_DISCONNECTING) && !(old & PROXY_FLAG_DISCONNECTING) &&
        cc->csm == nullptr)
        connector_ccops_flush(cc);
    return now;
}

int cc_clearproxyflag(connectorchild_t *cc, int bits)
{
    if (cc == nullptr || cc->proxyinfo == nullptr)
        return 0;
    int old = proxyflags_store(cc, 0, bits);
    int now = old & ~bits;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s old 0x%02x & ~0x%02x => new 0x%02x\n", __func__, cc->nameno,
          old, bits, now);
    return now;
}

// ---- Entries --------------------------------------------------------------------------

// The instance an entry names, or NULL when it no longer exists.
static connectorchild_t *entry_child(const proxyentryinfo_t *e)
{
    return e != nullptr ? connector_getchild(e->connector, e->instance) : nullptr;
}

static int entry_names(const proxyentryinfo_t *e, const connectorchild_t *cc)
{
    return e != nullptr && e->connector == cc->connector && e->instance == cc->instance;
}

// The partner instances of cc's entries, in entry order, into out (which does not own
// them); missing ones are logged and skipped. REQUIRES: cc's proxy lock held.
static void entry_children(connectorchild_t *cc, pbuf_t *out)
{
    proxyinfo_t *info = cc->proxyinfo;
    for (int i = 0; i < pbuf_size(info->entries); i++) {
        proxyentryinfo_t *e = (proxyentryinfo_t *)pbuf_getat(info->entries, i);
        connectorchild_t *partner = entry_child(e);
        if (partner == nullptr) {
            CCLOG(cc, XLOG_DEBUG, "%s: %s connector %s has no instance %d ???\n",
                  __func__, cc->nameno,
                  e != nullptr && e->connector != nullptr ? e->connector->name : "?",
                  e != nullptr ? e->instance : -1);
            continue;
        }
        pbuf_append(out, partner);
    }
}

// The partner connector of a PROXY entry, looked up by name on first use.
// REQUIRES: the configuration's lock held.
static connector_t *proxyentry_resolve(connectorchild_t *cc, proxyentry_t *entry)
{
    if (entry == nullptr)
        return nullptr;
    if (entry->connector == nullptr && entry->name != nullptr) {
        entry->connector = connector_getbyname(entry->name);
        if (entry->connector == nullptr)
            CCLOG(cc, XLOG_ERROR, "%s: %s can't find proxy connector `%s'\n",
                  "connector_getproxyinstance", cc->nameno, entry->name);
    }
    return entry->connector;
}

// ---- Reserving and joining ------------------------------------------------------------

// The first free instance of partner, taken for a proxy session: its flags cleared and its
// state CONNECTING (the caller wakes it once its locks are released). NULL when none.
static connectorchild_t *proxy_reserve(connectorchild_t *master, connector_t *partner)
{
    connectorchild_t *found = nullptr;
    mutex_lock(partner->childlock);
    int n = pbuf_size(partner->children);
    CCLOG(master, XLOG_DEBUG2, "%s: %s checking amongst %d children for %s\n", __func__,
          master->nameno, n, partner->name);
    for (int i = 0; i < n && found == nullptr; i++) {
        connectorchild_t *cc = (connectorchild_t *)pbuf_getat(partner->children, i);
        if (cc == nullptr || cc->proxyinfo == nullptr)
            continue;
        mutex_lock(cc->threadlock);
        int usable = cc->threadstate == KAXTHREADSTATE_IDLE && cc->proxy_state == PROXY_FREE &&
                     !(cc->flags & CC_FLAG_ABORT);
        if (usable)
            cc->proxy_state = PROXY_CONNECTING;
        mutex_unlock(cc->threadlock);
        if (!usable)
            continue;
        proxyflags_store(cc, 0, ~0);
        CCLOG(cc, XLOG_DEBUG2, "%s: %s old %d new %d\n", "cc_setproxystate", cc->nameno,
              PROXY_FREE, PROXY_CONNECTING);
        found = cc;
    }
    mutex_unlock(partner->childlock);
    return found;
}

// Makes slave the master's and the master the slave's; the slave takes the master's raw
// flag. REQUIRES: the master's lock held; the slave's is taken here.
static void proxy_join_locked(connectorchild_t *master, connectorchild_t *slave)
{
    proxyinfo_t *sinfo = slave->proxyinfo;
    mutex_lock(sinfo->lock);
    pbuf_clear(sinfo->entries);
    pbuf_append(sinfo->entries, proxyentryinfo_create(master));
    mutex_unlock(sinfo->lock);
    pbuf_append(master->proxyinfo->entries, proxyentryinfo_create(slave));
    if (cc_getproxyflags(master) & PROXY_FLAG_RAW)
        cc_setproxyflag(slave, PROXY_FLAG_RAW);
    else
        cc_clearproxyflag(slave, PROXY_FLAG_RAW);
}

// Joins master and slave; the master's other slaves are dropped first when single.
static void proxy_connect(connectorchild_t *master, connectorchild_t *slave, int single)
{
    mutex_lock(master->proxyinfo->lock);
    if (single)
        pbuf_clear(master->proxyinfo->entries);
    proxystate_store(master, PROXY_CONNECTED);
    proxy_join_locked(master, slave);
    mutex_unlock(master->proxyinfo->lock);
}

int connector_getproxyinstance(connectorchild_t *cc)
{
    if (cc == nullptr || cc->proxyinfo == nullptr || cc->connector == nullptr)
        return 0;
    proxyinfo_t *info = cc->proxyinfo;
    // A session starts from nothing: whatever the last one left goes.
    cc_clearproxyflag(cc, PROXY_FLAG_DISCONNECTING | PROXY_FLAG_LOGIN_REPLIED | PROXY_FLAG_ENDING);
    mutex_lock(info->lock);
    pbuf_clear(info->entries);
    info->current = -1;
    info->post_login_response = nullptr;
    info->post_logout_response = nullptr;
    qe_free0(info->login_refusal);
    info->login_refusal = nullptr;
    mutex_unlock(info->lock);
    proxystate_store(cc, PROXY_FREE);

    // The partners stay held while they are searched: a reading may replace them.
    connector_settings_t *settings = nullptr;
    refobj_t *held = connector_settings_get(cc->connector, &settings);
    ZOV_CLEANUP(refobj_release_ptr, &held);
    proxyconfig_t *config = settings->proxies;
    if (config == nullptr || config->entries == nullptr || pbuf_size(config->entries) == 0)
        return 0;
    pbuf_t reserved;
    pbuf_init(&reserved, 4, 4, PBUF_NOFREE);
    int result = 0;
    if (config->flags & PROXY_FLAG_MULTI) {
        mutex_lock(config->lock);
        mutex_lock(info->lock);
        pbuf_clear(info->entries);
        proxystate_store(cc, PROXY_CONNECTED);
        for (int i = 0; i < pbuf_size(config->entries); i++) {
            connector_t *partner =
                proxyentry_resolve(cc, (proxyentry_t *)pbuf_getat(config->entries, i));
            if (partner == nullptr)
                continue;
            connectorchild_t *slave = proxy_reserve(cc, partner);
            if (slave == nullptr) {
                CCLOG(cc, XLOG_INFO, "%s: %s no free child for connector %s\n", __func__,
                      cc->nameno, partner->name);
                continue;
            }
            proxy_join_locked(cc, slave);
            pbuf_append(&reserved, slave);
        }
        mutex_unlock(info->lock);
        mutex_unlock(config->lock);
        result = 1;
    } else {
        mutex_lock(config->lock);
        int n = pbuf_size(config->entries);
        connector_t *partner = nullptr;
        int idx = config->next;
        for (int tries = 0; tries < n && partner == nullptr; tries++) {
            if (idx < 0 || idx >= n)
                idx = 0;
            partner = proxyentry_resolve(cc, (proxyentry_t *)pbuf_getat(config->entries, idx));
            if (partner == nullptr)
                idx++;
        }
        config->next = idx < n ? idx : 0;
        if (partner != nullptr && (config->flags & 0x2)) // LB: the next session, the next one
            config->next = (idx + 1) % n;
        mutex_unlock(config->lock);
        if (partner == nullptr) {
            CCLOG(cc, XLOG_ERROR, "%s: %s no proxy connector can be found\n", __func__,
                  cc->nameno);
        } else {
            CCLOG(cc, XLOG_DEBUG2, "%s: %s no proxy found, looking for a new instance\n",
                  __func__, cc->nameno);
            connectorchild_t *slave = proxy_reserve(cc, partner);
            if (slave == nullptr) {
                CCLOG(cc, XLOG_ERROR, "%s: %s can't find free proxy instance on connector %s\n",
                      __func__, cc->nameno, partner->name);
            } else {
                proxy_connect(cc, slave, 1);
                pbuf_append(&reserved, slave);
                result = 1;
            }
        }
    }
    for (int i = 0; i < pbuf_size(&reserved); i++)
        proxystate_wake((connectorchild_t *)pbuf_getat(&reserved, i), PROXY_CONNECTING);
    pbuf_destroy(&reserved);
    return result;
}

// ---- Relaying to the slaves -----------------------------------------------------------

struct proxy_relay_t {
    connector_t *connector;
    QE *qe;
};

// Copies of qe addressed to each of the master's slaves, into relays (proxy_relay_t
// records). REQUIRES: the master's lock held.
static void proxy_copies_locked(connectorchild_t *master, QE *qe, pbuf_t *relays)
{
    if (qe == nullptr)
        return;
    int disconnecting = cc_getproxyflags(master) & PROXY_FLAG_DISCONNECTING;
    pbuf_t slaves;
    pbuf_init(&slaves, 4, 4, PBUF_NOFREE);
    entry_children(master, &slaves);
    for (int i = 0; i < pbuf_size(&slaves); i++) {
        connectorchild_t *slave = (connectorchild_t *)pbuf_getat(&slaves, i);
        QE *copy = qe_duplicate(qe);
        if (copy == nullptr)
            continue;
        qe_option_replaceint(copy, MGP_KEY_INSTANCE, slave->instance);
        if (disconnecting)
            cc_setproxyflag(slave, PROXY_FLAG_IDLE_ON_LOGOUT);
        CCLOG(master, XLOG_DEBUG2, "%s: %s routing new qe to %s,%d (disconnect flag is 0x%02x)\n",
              "proxy_send_to", master->nameno, slave->connector->name, slave->instance,
              disconnecting);
        proxy_relay_t *r = (proxy_relay_t *)kax_calloc(1, sizeof(proxy_relay_t));
        r->connector = slave->connector;
        r->qe = copy;
        pbuf_append(relays, r);
    }
    pbuf_destroy(&slaves);
}

// Hands the copies to the slaves' connectors and frees the records. Outside the master's
// lock: accepting a message for a proxy partner looks the master's partner up.
static void proxy_send_relays(connectorchild_t *master, pbuf_t *relays)
{
    for (int i = 0; i < pbuf_size(relays); i++) {
        proxy_relay_t *r = (proxy_relay_t *)pbuf_getat(relays, i);
        // Refused (and freed) when the slave is free, logged out or disconnecting.
        connector_addqe_and_log(master, r->connector, r->qe, ADDQE_FLAG_NOROUTELOG | 0x1,
                                nullptr);
        kax_free(r);
    }
    pbuf_clear(relays);
}

// ---- Login ----------------------------------------------------------------------------

// Slaves of the master (other than except) whose login is still unanswered: reserved, or
// connected on a session thread (CONNECTED until the answer makes them SLAVE).
// REQUIRES: the master's lock held.
static int proxy_awaiting_locked(connectorchild_t *master, connectorchild_t *except)
{
    pbuf_t slaves;
    pbuf_init(&slaves, 4, 4, PBUF_NOFREE);
    entry_children(master, &slaves);
    int n = 0;
    for (int i = 0; i < pbuf_size(&slaves); i++) {
        connectorchild_t *slave = (connectorchild_t *)pbuf_getat(&slaves, i);
        int state = cc_getproxystate(slave);
        if (slave != except && (state == PROXY_CONNECTING || state == PROXY_CONNECTED) &&
            !(cc_getproxyflags(slave) & PROXY_FLAG_DISCONNECTING))
            n++;
    }
    pbuf_destroy(&slaves);
    return n;
}

// True while the client waits for its login answer. REQUIRES: the master's lock held.
static int proxy_login_pending_locked(connectorchild_t *master)
{
    return master->proxyinfo->post_login_response != nullptr &&
           !(cc_getproxyflags(master) & PROXY_FLAG_LOGIN_REPLIED);
}

// Gives the client its one login answer: a copy of answer, or without one a refusal that
// carries no status. 1 when the answer refuses the login: the caller then ends the master's
// session once it released the master's lock. REQUIRES: the master's lock held.
static int proxy_answer_login_locked(connectorchild_t *master, QE *answer)
{
    proxyinfo_t *info = master->proxyinfo;
    cc_setproxyflag(master, PROXY_FLAG_LOGIN_REPLIED);
    QE *copy = answer != nullptr ? qe_duplicate(answer) : qe_create();
    if (answer == nullptr)
        qe_option_delete(copy, MGP_KEY_STATUS);
    int refused = answer == nullptr || qe_option_getint(answer, MGP_KEY_STATUS, 0) != 0;
    qe_free0(info->login_refusal);
    info->login_refusal = nullptr;
    if (info->post_login_response == nullptr) {
        qe_free0(copy);
        return refused;
    }
    qe_option_replaceint(copy, MGP_KEY_INSTANCE, master->instance);
    CCLOG(master, XLOG_DEBUG, "%s: %s login answer with status %d to trn %d\n",
          "proxy_login_reply", master->nameno, qe_option_getint(copy, MGP_KEY_STATUS, -1),
          info->login_trn);
    info->post_login_response(master, copy, info->login_trn);
    return refused;
}

int proxy_login(connectorchild_t *cc, QE *qe, int trn, proxy_response_func_t func)
{
    if (cc == nullptr || cc->proxyinfo == nullptr) {
        qe_free0(qe);
        return 0;
    }
    proxyinfo_t *info = cc->proxyinfo;
    pbuf_t relays;
    pbuf_init(&relays, 4, 4, PBUF_NOFREE);
    mutex_lock(info->lock);
    cc_clearproxyflag(cc, PROXY_FLAG_LOGIN_REPLIED);
    info->login_trn = trn;
    info->post_login_response = func;
    qe_free0(info->login_refusal);
    info->login_refusal = nullptr;
    qe_free0(info->login_qe);
    info->login_qe = qe;
    int bindtype = cc_getbindtype(cc);
    pbuf_t slaves;
    pbuf_init(&slaves, 4, 4, PBUF_NOFREE);
    entry_children(cc, &slaves);
    for (int i = 0; i < pbuf_size(&slaves); i++)
        cc_setbindtype((connectorchild_t *)pbuf_getat(&slaves, i), bindtype);
    pbuf_destroy(&slaves);
    proxy_copies_locked(cc, qe, &relays);
    // Nobody is left to answer: the client hears it now rather than never.
    int none = pbuf_size(&relays) == 0;
    if (none) {
        CCLOG(cc, XLOG_INFO, "%s: %s no proxy partner to log in on, login refused\n", __func__,
              cc->nameno);
        proxy_answer_login_locked(cc, nullptr);
    }
    mutex_unlock(info->lock);
    proxy_send_relays(cc, &relays);
    pbuf_destroy(&relays);
    if (none)
        cc_setproxyflag(cc, PROXY_FLAG_DISCONNECTING);
    else
        proxy_wakeup_all(cc, CSM_EVENT_BIND);
    return 0;
}

void proxy_login_reply(connectorchild_t *cc, QE *qe, int fatal)
{
    if (cc == nullptr || cc->proxyinfo == nullptr) {
        qe_free0(qe);
        return;
    }
    proxyinfo_t *info = cc->proxyinfo;
    int refused = fatal || (qe != nullptr && qe_option_getint(qe, MGP_KEY_STATUS, 0) != 0);
    pbuf_t masters;
    pbuf_init(&masters, 4, 4, PBUF_NOFREE);
    mutex_lock(info->lock);
    CCLOG(cc, XLOG_DEBUG, "%s: %s enter with %d proxy partners, fatal: %s\n", __func__,
          cc->nameno, pbuf_size(info->entries), fatal ? "yes" : "no");
    entry_children(cc, &masters);
    mutex_unlock(info->lock);
    if (pbuf_size(&masters) == 0) {
        // A late answer of a session that was already wound down: nobody waits for it, and
        // the instance is free again.
        pbuf_destroy(&masters);
        qe_free0(qe);
        return;
    }
    if (!refused)
        proxystate_store(cc, PROXY_SLAVE);
    else
        // A partner that refused serves no messages; it is wound down with its session.
        cc_setproxyflag(cc, PROXY_FLAG_DISCONNECTING);
    pbuf_t ending;
    pbuf_init(&ending, 4, 4, PBUF_NOFREE);
    for (int i = 0; i < pbuf_size(&masters); i++) {
        connectorchild_t *master = (connectorchild_t *)pbuf_getat(&masters, i);
        proxyinfo_t *minfo = master->proxyinfo;
        mutex_lock(minfo->lock);
        int ends = fatal;
        if (!(cc_getproxyflags(master) & PROXY_FLAG_LOGIN_REPLIED)) {
            if (!refused || fatal || minfo->post_login_response == nullptr ||
                proxy_awaiting_locked(master, cc) == 0) {
                // A refusal without a callback is no answer to anybody: the master's own
                // login stands.
                if (proxy_answer_login_locked(master, qe) && minfo->post_login_response != nullptr)
                    ends = 1;
            } else {
                // Another partner may still accept: the client waits for it.
                CCLOG(master, XLOG_DEBUG, "%s: %s refusal from %s held, %d partners to answer\n",
                      __func__, master->nameno, cc->nameno, proxy_awaiting_locked(master, cc));
                qe_free0(minfo->login_refusal);
                minfo->login_refusal = qe_duplicate(qe);
            }
        }
        mutex_unlock(minfo->lock);
        if (ends)
            pbuf_append(&ending, master);
    }
    for (int i = 0; i < pbuf_size(&ending); i++)
        cc_setproxyflag((connectorchild_t *)pbuf_getat(&ending, i), PROXY_FLAG_DISCONNECTING);
    pbuf_destroy(&ending);
    pbuf_destroy(&masters);
    qe_free0(qe);
}

// ---- Logout and winding down ----------------------------------------------------------

int proxy_logout(connectorchild_t *cc, QE *qe, int trn, proxy_response_func_t func)
{
    if (cc == nullptr || cc->proxyinfo == nullptr) {
        qe_free0(qe);
        return 0;
    }
    proxyinfo_t *info = cc->proxyinfo;
    pbuf_t relays;
    pbuf_init(&relays, 4, 4, PBUF_NOFREE);
    mutex_lock(info->lock);
    // Without the flush that cc_setproxyflag brings: it would drop what the logout relays.
    proxyflags_store(cc, PROXY_FLAG_DISCONNECTING, 0);
    info->logout_trn = trn;
    info->post_logout_response = func;
    proxy_copies_locked(cc, qe, &relays);
    if (pbuf_size(info->entries) == 0 && func != nullptr) {
        // No slave is left whose going would answer it.
        info->post_logout_response = nullptr;
        func(cc, nullptr, trn);
    }
    mutex_unlock(info->lock);
    proxy_send_relays(cc, &relays);
    pbuf_destroy(&relays);
    qe_free0(qe);
    return 0;
}

int proxy_end_session(connectorchild_t *cc, QE *logout, int trn, proxy_response_func_t func)
{
    if (cc == nullptr || cc->proxyinfo == nullptr) {
        qe_free0(logout);
        return 0;
    }
    proxyflags_store(cc, PROXY_FLAG_ENDING, 0);
    CCLOG(cc, XLOG_DEBUG, "%s: %s logging out %d partners\n", __func__, cc->nameno,
          proxy_partner_count(cc));
    return proxy_logout(cc, logout, trn, func);
}

int proxy_partner_count(connectorchild_t *cc)
{
    if (cc == nullptr || cc->proxyinfo == nullptr)
        return 0;
    mutex_lock(cc->proxyinfo->lock);
    int n = pbuf_size(cc->proxyinfo->entries);
    mutex_unlock(cc->proxyinfo->lock);
    return n;
}

void proxy_owe(connectorchild_t *cc)
{
    if (cc == nullptr || cc->proxyinfo == nullptr)
        return;
    uint32_t session = cc_session(cc);
    proxyinfo_t *info = cc->proxyinfo;
    mutex_lock(info->lock);
    // The count belongs to one session: a new one starts from nothing.
    if (info->owed_session != session) {
        info->owed_session = session;
        info->owed = 0;
    }
    info->owed++;
    mutex_unlock(info->lock);
}

void proxy_paid(connectorchild_t *cc, uint32_t session)
{
    if (cc == nullptr || cc->proxyinfo == nullptr)
        return;
    proxyinfo_t *info = cc->proxyinfo;
    mutex_lock(info->lock);
    if (info->owed_session == session)
        info->owed--;
    mutex_unlock(info->lock);
}

int proxy_owed(connectorchild_t *cc)
{
    if (cc == nullptr || cc->proxyinfo == nullptr)
        return 0;
    uint32_t session = cc_session(cc);
    proxyinfo_t *info = cc->proxyinfo;
    mutex_lock(info->lock);
    int n = info->owed_session == session ? info->owed : 0;
    mutex_unlock(info->lock);
    return n;
}

// Disconnects cc from all its partners; its machine hears that they are gone.
static void proxy_disconnect(connectorchild_t *cc)
{
    proxyinfo_t *info = cc->proxyinfo;
    mutex_lock(info->lock);
    CCLOG(cc, XLOG_DEBUG, "%s: %s shutting down, clearing proxy list with %d entries\n", __func__,
          cc->nameno, pbuf_size(info->entries));
    pbuf_clear(info->entries);
    mutex_unlock(info->lock);
    cc_setproxyflag(cc, PROXY_FLAG_DISCONNECTING);
    cc_wakeup(cc, CSM_EVENT_ALL_PROXIES_GONE);
}

// Removes slave from master.
static void proxy_disconnect_slave(connectorchild_t *master, connectorchild_t *slave)
{
    cc_setflags(slave, CC_FLAG_ABORT);
    proxyinfo_t *info = master->proxyinfo;
    mutex_lock(info->lock);
    for (int i = pbuf_size(info->entries) - 1; i >= 0; i--)
        if (entry_names((proxyentryinfo_t *)pbuf_getat(info->entries, i), slave))
            pbuf_clearat(info->entries, i);
    pbuf_compress(info->entries);
    proxystate_store(slave, PROXY_FREE);
    int left = pbuf_size(info->entries);
    CCLOG(master, XLOG_DEBUG, "%s: %s %d proxies remain\n", __func__, master->nameno, left);
    // The client still waits for its login answer and no partner is left to give it.
    int refused = 0;
    if (proxy_login_pending_locked(master) && proxy_awaiting_locked(master, slave) == 0) {
        CCLOG(master, XLOG_INFO, "%s: %s no proxy partner answered the login, refused\n",
              __func__, master->nameno);
        QE *refusal = info->login_refusal;
        info->login_refusal = nullptr;
        refused = proxy_answer_login_locked(master, refusal);
        qe_free0(refusal);
    }
    if (left == 0 && info->post_logout_response != nullptr) {
        CCLOG(master, XLOG_DEBUG, "%s: %s no more slaves, sending back unbind with trn %d\n",
              __func__, master->nameno, info->logout_trn);
        proxy_response_func_t func = info->post_logout_response;
        info->post_logout_response = nullptr;
        func(master, nullptr, info->logout_trn);
    } else if (left == 0) {
        CCLOG(master, XLOG_DEBUG, "%s: %s all slaves seems to have died\n", __func__,
              master->nameno);
    }
    mutex_unlock(info->lock);
    if (refused)
        cc_setproxyflag(master, PROXY_FLAG_DISCONNECTING);
}

int proxy_logout_reply(connectorchild_t *cc)
{
    if (cc == nullptr || cc->proxyinfo == nullptr)
        return 1;
    proxyinfo_t *info = cc->proxyinfo;
    int state = cc_getproxystate(cc);
    cc_setproxyflag(cc, PROXY_FLAG_DISCONNECTING);
    mutex_lock(info->lock);
    int n = pbuf_size(info->entries);
    CCLOG(cc, XLOG_DEBUG,
          "%s: %s enter with proxy state %d flags 0x%02x and %d proxy partners\n", __func__,
          cc->nameno, state, cc_getproxyflags(cc), n);
    if (n == 0) {
        mutex_unlock(info->lock);
        proxystate_store(cc, PROXY_FREE);
        return 1;
    }
    pbuf_t partners;
    pbuf_init(&partners, 4, 4, PBUF_NOFREE);
    entry_children(cc, &partners);
    pbuf_clear(info->entries);
    mutex_unlock(info->lock);
    int count = pbuf_size(&partners);
    CCLOG(cc, XLOG_DEBUG, "%s: %s proxy state %d, handling %d masters/slaves\n", __func__,
          cc->nameno, state, count);
    // The state alone does not tell the sides apart: a partner connected on a session thread
    // is CONNECTED like a master until its login is answered. Masters serve clients on
    // incoming connectors, partners are outgoing instances.
    bool master_side = cc->connector != nullptr && cc->connector->type == CONNECTOR_TYPE_IN;
    if (!master_side && state >= PROXY_CONNECTING && state <= PROXY_SLAVE) {
        // What the slave still held of the client's traffic goes while it is a slave: as a
        // free instance it would keep them for its next session.
        connector_ccops_flush(cc);
        for (int i = 0; i < count; i++)
            proxy_disconnect_slave((connectorchild_t *)pbuf_getat(&partners, i), cc);
        // A master left without slaves has nobody to serve its client.
        for (int i = 0; i < count; i++) {
            connectorchild_t *master = (connectorchild_t *)pbuf_getat(&partners, i);
            if (cc_getproxystate(master) != PROXY_CONNECTED)
                continue;
            proxyinfo_t *minfo = master->proxyinfo;
            mutex_lock(minfo->lock);
            int left = pbuf_size(minfo->entries);
            mutex_unlock(minfo->lock);
            if (left == 0) {
                CCLOG(master, XLOG_DEBUG, "%s: %s no more slaves, disconnecting\n", __func__,
                      master->nameno);
                proxy_disconnect(master);
            }
        }
        proxystate_store(cc, PROXY_FREE);
        if (cc_getproxyflags(cc) & PROXY_FLAG_IDLE_ON_LOGOUT)
            cc_setidle(cc);
    } else if (master_side && state == PROXY_CONNECTED) {
        for (int i = 0; i < count; i++) {
            connectorchild_t *slave = (connectorchild_t *)pbuf_getat(&partners, i);
            CCLOG(cc, XLOG_DEBUG, "%s: %s disconnecting and freeing slave %s\n", __func__,
                  cc->nameno, slave->nameno);
            proxy_disconnect(slave);
        }
        connector_ccops_flush(cc);
        proxystate_store(cc, PROXY_FREE);
    }
    pbuf_destroy(&partners);
    return 1;
}

int proxy_disconnect_me(connectorchild_t *cc)
{
    int state = cc_getproxystate(cc);
    if (state < PROXY_CONNECTING || state > PROXY_SLAVE)
        return 0;
    return proxy_logout_reply(cc);
}

// ---- Wake-ups and logging -------------------------------------------------------------

void proxy_wakeup_all(connectorchild_t *cc, csm_event_t event)
{
    if (cc == nullptr || cc->proxyinfo == nullptr)
        return;
    pbuf_t partners;
    pbuf_init(&partners, 4, 4, PBUF_NOFREE);
    mutex_lock(cc->proxyinfo->lock);
    entry_children(cc, &partners);
    mutex_unlock(cc->proxyinfo->lock);
    for (int i = 0; i < pbuf_size(&partners); i++)
        cc_wakeup((connectorchild_t *)pbuf_getat(&partners, i), event);
    pbuf_destroy(&partners);
}

void proxy_printslave(connectorchild_t *cc, const char *func, const char *text)
{
    if (cc == nullptr || cc->proxyinfo == nullptr)
        return;
    vbuf_t line;
    vbuf_init0(&line);
    mutex_lock(cc->proxyinfo->lock);
    for (int i = 0; i < pbuf_size(cc->proxyinfo->entries); i++) {
        proxyentryinfo_t *e = (proxyentryinfo_t *)pbuf_getat(cc->proxyinfo->entries, i);
        if (e == nullptr)
            continue;
        vbuf_append(&line, " ");
        vbuf_append(&line, e->connector != nullptr ? e->connector->name : "?");
        vbuf_append(&line, ",");
        vbuf_appendint(&line, e->instance);
    }
    mutex_unlock(cc->proxyinfo->lock);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s %s%s\n", func != nullptr ? func : "", cc->nameno,
          text != nullptr ? text : "", vbuf_notnull(&line));
    vbuf_freeptr(&line);
}
