#include "message/orphans.h"

#include <cstring>
#include <ctime>

#include "connector/connector.h"
#include "message/mgp.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "runtime/listtype.h"
#include "runtime/log.h"
#include "runtime/pbuf.h"
#include "runtime/vbuftype.h"
#include "runtime/xtime.h"
#include "store/qedb.h"

static list_t *orphans;
// Calls of orphans_expire left before the next scan; only the main loop calls it.
static int expire_countdown;
static orphans_ops_t ops;
static bool ops_set;

void orphans_set_ops(const orphans_ops_t *table)
{
    ops_set = table != nullptr;
    ops = table != nullptr ? *table : orphans_ops_t{};
}

// The instance in whose name a message is finished or routed when its own connector no
// longer exists: no real instance, attached to a connector that exists nowhere, so that
// the core finds a connector wherever it looks for one. Each operation makes its own.
struct orphan_instance_t {
    connector_t connector;
    connectorchild_t cc;
    char nameno[16];
    char name[8];
};

static void orphan_instance_init(orphan_instance_t *oi)
{
    memset(static_cast<void *>(oi), 0, sizeof *oi);
    strcpy(oi->nameno, "orphans,-1");
    strcpy(oi->name, "none");
    oi->connector.name = oi->name;
    oi->cc.nameno = oi->nameno;
    oi->cc.sessionid = -1;
    oi->cc.connector = &oi->connector;
}

// The dummy instance of the connector that the message names, else the orphan instance.
static connectorchild_t *instance_for(QE *qe, orphan_instance_t *oi)
{
    const char *name = qe_option_get(qe, MGP_KEY_CONNECTOR);
    connector_t *connector = name != nullptr ? ops.getbyname(name) : nullptr;
    connectorchild_t *cc = connector != nullptr ? ops.getdummychild(connector) : nullptr;
    return cc != nullptr ? cc : &oi->cc;
}

static void finish_orphaned(connectorchild_t *cc, QE *qe)
{
    ops.terminateqe(cc, qe, CONNECTOR_EVENT_EXPIRE, 0, MGP_STATUS_ORPHANED, 0);
}

// Frees the memory copy only: the stored copy is what brings the message back at start.
static void release_keeping_stored(void *item)
{
    QE *qe = (QE *)item;
    qe_release_domain(qe);
    qe_free0(qe);
}

void orphans_init(void)
{
    if (orphans == nullptr)
        orphans = list_create(LISTTYPE_LL, nullptr, release_keeping_stored);
    expire_countdown = 0;
}

void orphans_cleanup(void)
{
    list_destroy(orphans);
    orphans = nullptr;
}

void orphan_add(QE *qe, int saveit)
{
    if (qe == nullptr)
        return;
    xlog(XLOG_DEBUG, "%s: id %s, current list size %d\n", __func__, qe_id_s(qe),
         list_size(orphans));
    // A new message was saved by its enqueue before it was answered, and refused when that
    // failed; what comes here with saveit was accepted before, and keeps its memory copy.
    if (saveit && qe_db_save(nullptr, qe, nullptr) != 0)
        xlog(XLOG_ERROR, "%s: could not save orphan %s\n", __func__, qe_id_s(qe));
    if (orphans == nullptr) {
        xlog(XLOG_ERROR, "%s: no orphan list, message %s is left to the store\n", __func__,
             qe_id_s(qe));
        release_keeping_stored(qe);
        return;
    }
    // No limit: every orphan was accepted, and a removed connector hands over its whole
    // queue here. An orphan costs what it cost in the queue it came from.
    list_lock(orphans);
    list_insertx(orphans, qe);
    list_unlock(orphans);
}

// The orphans that func accepts, taken out under the list's lock (the caller's; NULL for
// none).
static pbuf_t *orphans_take(list_extract_all_func_t func, void *arg)
{
    list_lock(orphans);
    pbuf_t *taken = list_extractall(orphans, func, arg);
    list_unlock(orphans);
    return taken;
}

static int is_expired(void *item, void *arg)
{
    time_t at = qe_expire_at((QE *)item);
    return at != 0 && at < *(time_t *)arg;
}

void orphans_expire(void)
{
    if (expire_countdown > 0) {
        expire_countdown--;
        return;
    }
    expire_countdown = 10;
    xlog(XLOG_DEBUG2, "%s: looking for expired orphans, current count is %d\n", __func__,
         list_size(orphans));
    if (orphans == nullptr || !ops_set)
        return;
    time_t now = xgetsecs2(__func__);
    pbuf_t *expired = orphans_take(is_expired, &now);
    if (expired == nullptr)
        return;
    orphan_instance_t oi;
    orphan_instance_init(&oi);
    for (int i = 0; i < pbuf_size(expired); i++)
        ops.doexpire((QE *)pbuf_getat(expired, i), &oi.cc);
    pbuf_free(expired);
}

static int hold_passed(void *item, void *arg)
{
    return ((QE *)item)->holduntil.tv_sec <= *(time_t *)arg;
}

void orphans_reroute(void)
{
    if (orphans == nullptr || !ops_set)
        return;
    struct timeval hold;
    xgettime_hold(&hold);
    time_t now = hold.tv_sec;
    // Held orphans never leave the list, so a search by id finds them all the while; the
    // others are out of it while they are routed, and those that still find no target come
    // back through orphan_add.
    pbuf_t *due = orphans_take(hold_passed, &now);
    for (int i = 0; i < pbuf_size(due); i++) {
        QE *qe = (QE *)pbuf_getat(due, i);
        orphan_instance_t oi;
        orphan_instance_init(&oi);
        ops.doroute2(instance_for(qe, &oi), qe, ORPHANS_REROUTE_FLAGS, nullptr);
    }
    pbuf_free(due);
}

// The queue's by-user test: the message's USERNAME or XUSERNAME is the user's.
static int owned_by(void *item, void *arg)
{
    QE *qe = (QE *)item;
    const char *user = (const char *)arg;
    const char *owner = qe_option_get(qe, MGP_KEY_USERNAME);
    const char *xowner = qe_option_get(qe, MGP_KEY_XUSERNAME);
    return (owner != nullptr && strcmp(owner, user) == 0) ||
           strcmp(xowner != nullptr ? xowner : "", user) == 0;
}

static int any(void *, void *)
{
    return 1;
}

int orphans_clear(connectorchild_t *cc)
{
    if (orphans == nullptr || !ops_set)
        return 0;
    pbuf_t *taken = nullptr;
    if (ops.havepermission(cc, ORPHANS_ADMIN_PERMISSION)) {
        taken = orphans_take(any, nullptr);
    } else {
        vbuf_t user;
        vbuf_init0(&user);
        ops.get_username(cc, &user);
        // A user without a name owns no message.
        if (vbuf_length(&user) > 0)
            taken = orphans_take(owned_by, (void *)vbuf_tostring(&user));
        vbuf_freeptr(&user);
    }
    for (int i = 0; i < pbuf_size(taken); i++)
        finish_orphaned(cc, (QE *)pbuf_getat(taken, i));
    pbuf_free(taken);
    return 0;
}

void orphans_flush(int flush)
{
    if (orphans == nullptr || !ops_set)
        return;
    ops.queue_clear(nullptr, orphans, flush);
}

void orphans_foreach(orphans_foreach_func_t func, void *arg, int do_unlock)
{
    if (orphans == nullptr)
        return;
    list_lock(orphans);
    list_foreach(orphans, func, arg);
    if (do_unlock)
        list_unlock(orphans);
}

void orphans_unlock(void)
{
    list_unlock(orphans);
}

QE *orphans_extract(orphans_match_func_t func, const void *arg)
{
    if (orphans == nullptr)
        return nullptr;
    list_lock(orphans);
    QE *qe = (QE *)list_extractbyfunc(orphans, func, arg);
    list_unlock(orphans);
    return qe;
}
