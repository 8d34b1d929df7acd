// Same-route memory for message parts.
#include "connector/cmr.h"

#include <cstring>
#include <mutex>

#include "connector/ccstate.h"
#include "connector/connector.h"
#include "daemon/confkeys.h"
#include "daemon/dynconf3.h"
#include "message/qe.h"
#include "message/mgpkeys.h"
#include "message/queuetypedefs.h"
#include "message/udh.h"
#include "routing/routelist.h"
#include "runtime/listtype.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/xtime.h"

// Makes the later parts of a concatenated message leave through the connector that took its first
// part. cmr_add_target stores that choice in a tree ordered by cmr_compare; cmr_route finds it for
// a following part, counts the part and removes the entry once the expected number is reached.
// Entries whose remaining parts do not come are dropped by cmr_expire, which has to be called
// repeatedly. Adding, routing and expiring reach the tree through cmr_list, which makes it on
// demand.
static list_t *cmrlist = nullptr;
static std::mutex cmrlist_create_lock; // guards the creation and destruction of cmrlist
// In seconds, as last read by cmr_expire. It is kept here because the argument of cmr_is_old
// carries only the current time.
static int cmrlifetime = 60;

int cmr_compare(const void *a, const void *b)
{
    const auto *x = static_cast<const cmrentry_t *>(a);
    const auto *y = static_cast<const cmrentry_t *>(b);
    // Compared rather than subtracted, since the difference of two references could overflow an
    // int.
    if (x->ref != y->ref)
        return x->ref < y->ref ? -1 : 1;
    // Letting a missing destination equal every address would make the order intransitive
    // and the tree would lose entries; missing sorts first instead.
    if (x->destaddr == nullptr || y->destaddr == nullptr) {
        // At least one address is missing here, so equal pointers can only mean that both are.
        if (x->destaddr == y->destaddr)
            return 0;
        return x->destaddr == nullptr ? -1 : 1;
    }
    return strcmp(x->destaddr, y->destaddr);
}

void cmr_free(cmrentry_t *entry)
{
    if (entry == nullptr)
        return;
    kax_free(entry->connectorname);
    kax_free(entry->destaddr);
    routetarget_free(entry->target);
    kax_free(entry);
}

static void cmr_free_void(void *entry) { cmr_free(static_cast<cmrentry_t *>(entry)); }

static list_t *cmr_list(void)
{
    // Without the lock, two threads handling first parts at once could each create a list, and the
    // entries of one would be lost.
    std::lock_guard<std::mutex> guard(cmrlist_create_lock);
    if (cmrlist == nullptr)
        cmrlist = list_create(LISTTYPE_AVL_KELTO, cmr_compare, cmr_free_void);
    return cmrlist;
}

// The header of a message that has more parts than one, else NULL.
static const udh_t *cmr_multipart(QE *qe)
{
    // A header can be present without splitting the message; a concatmax of 0 or 1 leaves no other
    // part to keep together.
    if (qe == nullptr || qe->udh == nullptr || qe->udh->concatmax <= 1)
        return nullptr;
    return qe->udh;
}

static int cmr_enabled(connector_t *connector)
{
    return connector != nullptr &&
           (connector_getflags(connector, CONNECTOR_FLAGS) & CONNECTOR_FLAG_CMR) != 0;
}

// Only the flag of the incoming connector decides whether the choice is kept; the outgoing one
// needs no flag of its own.
void cmr_add_target(QE *qe, connector_t *incoming, connector_t *outgoing,
                    const routetarget_t *target)
{
    const udh_t *udh = cmr_multipart(qe);
    if (!cmr_enabled(incoming) || udh == nullptr || outgoing == nullptr)
        return;
    auto *entry = static_cast<cmrentry_t *>(kax_calloc(1, sizeof(cmrentry_t)));
    entry->connectorname = xstrdup(outgoing->name != nullptr ? outgoing->name : "");
    const char *dest = qe_option_get(qe, MGP_KEY_DESTADDR);
    entry->destaddr = dest != nullptr ? xstrdup(dest) : nullptr;
    entry->totpdus = udh->concatmax;
    // The part being routed now is already counted. With three parts, cmr_route raises the count
    // to 2 and then to 3, and removes the entry at 3.
    entry->pducount = 1;
    entry->ref = udh->concatref;
    entry->starttime = get_timing_secs(nullptr);
    entry->target = routetarget_dup(target);
    xlog(XLOG_DEBUG, "%s: %s add entry for qe %s to %s\n", __func__, incoming->name, qe_id_s(qe),
         entry->connectorname);
    // The entry is complete and logged before this. Once inserted, another thread may count it or
    // free it, so it must not be touched afterwards.
    list_insert(cmr_list(), entry);
}

void cmr_add(QE *qe, connector_t *incoming, connector_t *outgoing)
{
    cmr_add_target(qe, incoming, outgoing, nullptr);
}

// Matches by address, not by key, so that exactly the entry just counted is taken out even if
// another one has an equal key.
static int cmr_is_entry(void *item, const void *arg) { return item == arg; }

connector_t *cmr_route(connectorchild_t *cc, QE *qe)
{
    const udh_t *udh = cmr_multipart(qe);
    if (cc == nullptr || !cmr_enabled(cc->connector) || udh == nullptr)
        return nullptr;
    cmrentry_t key{};
    key.ref = udh->concatref;
    // The key only borrows the address from qe. The comparison does not write to it, and the key
    // must never be given to cmr_free.
    key.destaddr = const_cast<char *>(qe_option_get(qe, MGP_KEY_DESTADDR));

    list_t *list = cmr_list();
    char *name = nullptr;
    routetarget_t *target = nullptr;
    // Name and target are copied while the lock is held, because after the unlock the last part or
    // an expiry pass may free the entry.
    list_lock(list);
    auto *entry = static_cast<cmrentry_t *>(list_find(list, &key));
    if (entry != nullptr) {
        name = xstrdup(entry->connectorname);
        target = routetarget_dup(entry->target);
        if (++entry->pducount >= entry->totpdus)
            cmr_free(static_cast<cmrentry_t *>(list_extractbyfunc(list, cmr_is_entry, entry)));
    }
    list_unlock(list);

    connector_t *connector = cc->connector;
    if (name == nullptr) {
        xlog_cb(connectorchild_logcheck, cc, connector->rotate_params,
                XLOG_FAC_CONNECTOR | XLOG_DEBUG2, "%s: %s: no matching entry found for qe %s\n",
                __func__, cc->nameno, qe_id_s(qe));
        return nullptr;
    }
    xlog_cb(connectorchild_logcheck, cc, connector->rotate_params, XLOG_FAC_CONNECTOR | XLOG_DEBUG,
            "%s: %s routing qe %s with destaddr `%s' to connector `%s'\n", __func__, cc->nameno,
            qe_id_s(qe), key.destaddr != nullptr ? key.destaddr : "", name);
    routelist_apply_target(cc, qe, target);
    routetarget_free(target);
    // Looked up by name instead of through a stored pointer, so a connector removed since the
    // first part gives NULL.
    connector_t *out = connector_getbyname(name);
    kax_free(name);
    return out;
}

static int cmr_is_old(void *item, void *arg)
{
    auto *entry = static_cast<cmrentry_t *>(item);
    // An entry made at second 100 with a lifetime of 60 is still kept at 160 and counts as old
    // from 161.
    return entry->starttime + cmrlifetime < *static_cast<time_t *>(arg);
}

void cmr_expire(void)
{
    // Read again on each pass, so a changed setting also applies to entries already in the list.
    cmrlifetime = (int)dynconf3_get_long_value(nullptr, CONF_CMREXPIRE, 60);
    if (cmrlifetime <= 0)
        return;
    list_t *list = cmr_list();
    time_t now = get_timing_secs(nullptr);
    list_lock(list);
    xlog(XLOG_DEBUG2, "%s: enter %d\n", __func__, list_size(list));
    pbuf_t *old = list_extractall(list, cmr_is_old, &now);
    if (old != nullptr) {
        xlog(XLOG_DEBUG, "%s: %d expired\n", __func__, pbuf_size(old));
        // The extracted entries are no longer in the list, so they are freed here one by one
        // before the array that carried them.
        for (int i = 0; i < pbuf_size(old); i++)
            cmr_free(static_cast<cmrentry_t *>(pbuf_getat(old, i)));
        pbuf_free(old);
    }
    xlog(XLOG_DEBUG2, "%s: exit\n", __func__);
    list_unlock(list);
}

void cmr_destroy(void)
{
    // The lock covers the pointer only, so no thread may still be working on a list it got from
    // cmr_list. With the pointer reset, a later use starts a new list.
    std::lock_guard<std::mutex> guard(cmrlist_create_lock);
    list_destroy(cmrlist);
    cmrlist = nullptr;
}
