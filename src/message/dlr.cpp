// The report engine's records and indexes: holds, caching, removal, adding a message's
// record, the send-time update, limits, loading, flush, start, refresh and shutdown.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

#include "message/dlr.h"
#include "message/dlrindex.h"

#include "connector/ccstate.h"
#include "connector/connector.h"
#include "daemon/confkeys.h"
#include "daemon/dynconf3.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "runtime/dirs.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/pbuf.h"
#include "runtime/xtime.h"
#include "store/accessuser.h"
#include "store/dirinfo.h"
#include "store/dlrdb.h"

dlr_engine_t dlr_engine;

int dlrs_maxsize = 1000000;
int dlrssize_reject = 1005000;
int dlrvp = 3600;
int dlr_expires_status = MGP_STATUS_UNKNOWN;
int dlr_expires_error = -1;
int dlr_expire_interval = 1;
int dlr_persist = 1;
static int persist_read = 0;

#define DLR_DEFAULT_EXPIRES 262800

void dlr_replace_text(char **dst, const char *src)
{
    char *copy = src != nullptr ? xstrdup(src) : nullptr;
    kax_free(*dst);
    *dst = copy;
}

int dlr_connector_flags(connector_t *connector, int index)
{
    if (connector == nullptr)
        return 0;
    mutex_lock(connector->flaglock);
    int value = index == CONNECTOR_FLAGS    ? connector->flags
                : index == CONNECTOR_FLAGS2 ? connector->flags2
                                            : connector->flags3;
    mutex_unlock(connector->flaglock);
    return value;
}

// ---- Holds --------------------------------------------------------------------------

int dlr_hold_locked(dlr_t *dlr)
{
    if (dlr->busy != 0 || (dlr->flags & DLR_FLAG_FREEIT) != 0)
        return 0;
    dlr->busy++;
    return 1;
}

int dlr_wait_release_locked(deadline_t *deadline)
{
    struct timeval left;
    if (deadline_remains(deadline, &left) != 0)
        return -1;
    int ms = (int)(left.tv_sec * 1000 + left.tv_usec / 1000) + 1;
    zov_cond_locked_wait(&dlr_engine.released, &dlr_engine.busy_lock->mutex, ms);
    return 0;
}

// Looks the id up and holds its record. A record held by another thread is waited for
// until it is released or msecs have passed; *timedout (when given) tells the caller that
// the record exists but stayed held, so that it makes no second one.
// REQUIRES: busy_lock (let go while waiting).
static dlr_t *lookup_hold_locked(const char *id, int msecs, int *timedout)
{
    deadline_t deadline;
    deadline_init((msecs + 99) / 100, &deadline);
    for (;;) {
        auto it = dlr_engine.idmap.find(std::string_view(id));
        if (it == dlr_engine.idmap.end())
            return nullptr;
        dlr_t *dlr = it->second;
        if ((dlr->flags & DLR_FLAG_FREEIT) != 0)
            return nullptr;
        if (dlr_hold_locked(dlr))
            return dlr;
        if (msecs <= 0 || dlr_wait_release_locked(&deadline) != 0) {
            if (timedout != nullptr)
                *timedout = 1;
            return nullptr;
        }
    }
}

dlr_t *dlr_hold_cached_locked(const char *id, int *timedout)
{
    return lookup_hold_locked(id, DLR_HOLD_WAIT_MSECS, timedout);
}

// Records removed while this thread holds the lock through dlr_engine_lock: freed once it
// is let go, since freeing a record (many small blocks, often made by other threads) under
// it kept every other thread waiting.
static thread_local int engine_locked = 0;
static thread_local std::vector<dlr_t *> engine_to_free;

// Index entries taken out under the lock, freed with the records once it is let go: a
// removed record's entries (ids, tree and hash nodes) were made by other threads too.
struct dlr_gone_nodes_t {
    std::vector<dlr_strmap_t<dlr_t *>::node_type> ids;
    std::vector<dlr_strmap_t<std::vector<dlr_t *>>::node_type> kws;
    std::vector<std::unordered_map<dlr_t *, dlr_slot_t>::node_type> slots;
    std::vector<std::unordered_map<dlr_t *, time_t>::node_type> awaiting;
    std::vector<dlr_orderlist_t::node_type> ordered;

    void clear()
    {
        ids.clear();
        kws.clear();
        slots.clear();
        awaiting.clear();
        ordered.clear();
    }
};
static thread_local dlr_gone_nodes_t gone_nodes;

// Keeps a node taken out of an index until the engine's lock is let go; without
// dlr_engine_lock, it is freed at once.
template <class Node>
static void free_later(std::vector<Node> &keep, Node &&node)
{
    if (!node.empty() && engine_locked > 0)
        keep.push_back(std::move(node));
}

void dlr_engine_lock(void)
{
    mutex_lock(dlr_engine.busy_lock);
    engine_locked++;
    dlr_db_defer_flush(1);
}

void dlr_engine_unlock(void)
{
    std::vector<dlr_t *> gone;
    bool last = --engine_locked == 0;
    if (last)
        gone.swap(engine_to_free);
    mutex_unlock(dlr_engine.busy_lock);
    dlr_db_defer_flush(0);
    if (last)
        gone_nodes.clear();
    for (dlr_t *dlr : gone)
        dlr_free(dlr);
}

static dlr_t *extractbyid2(const char *id, int *timedout)
{
    if (id == nullptr || *id == '\0' || !dlr_engine.started)
        return nullptr;
    mutex_lock(dlr_engine.busy_lock);
    dlr_t *dlr = lookup_hold_locked(id, DLR_HOLD_WAIT_MSECS, timedout);
    mutex_unlock(dlr_engine.busy_lock);
    if (dlr == nullptr && (timedout == nullptr || *timedout == 0))
        dlr = dlr_db_extractbyid(id);
    return dlr;
}

dlr_t *dlr_extractbyid(const char *id)
{
    return extractbyid2(id, nullptr);
}

static int qe_has_no_record(QE *qe)
{
    int type = qe_option_getint(qe, MGP_KEY_MSGTYPE, MGP_MSGTYPE_NORMAL);
    return type == MGP_MSGTYPE_DLR || type == MGP_MSGTYPE_QUERY_RESP || type == MGP_MSGTYPE_MODIFY ||
           *qe_id_s(qe) == '\0';
}

static dlr_t *extractbyqe2(QE *qe, int *timedout)
{
    if (qe == nullptr || qe_has_no_record(qe))
        return nullptr;
    return extractbyid2(qe_id_s(qe), timedout);
}

dlr_t *dlr_extractbyqe(QE *qe)
{
    return extractbyqe2(qe, nullptr);
}

dlr_t *dlr_extractbyqe_locked(QE *qe, int *timedout)
{
    if (qe == nullptr || qe_has_no_record(qe) || !dlr_engine.started)
        return nullptr;
    // The records live in memory: no store of this system keeps one apart to be asked.
    return lookup_hold_locked(qe_id_s(qe), DLR_HOLD_WAIT_MSECS, timedout);
}

// Saves a record this thread holds, packed and written outside the engine's lock: with
// several sessions, packing and staging under it was half of its hold time, and every
// other thread's lookups and reports waited for it. The hold keeps the record from being
// saved or freed by another thread meanwhile, so its saves stay in order, and no other
// thread changes its members but the flags, which are read here under the lock.
// REQUIRES: busy_lock, let go during the pack and the write. 1 when saved this way (its
// result in *rc); 0 when the store cannot, and the caller saves under the lock.
static int save_held_unlocked(dlr_t *dlr, int *rc)
{
    if (dlr->busy <= 0 || dlr->id == nullptr || !dlr_db_can_split())
        return 0;
    int32_t flags = dlr->flags;
    // A change made while the write runs marks the record again.
    dlr->flags &= ~DLR_FLAG_CHANGED;
    mutex_unlock(dlr_engine.busy_lock);
    char inline_buf[1024];
    vbuf_t value;
    vbuf_initbuf(&value, inline_buf, sizeof inline_buf);
    int r = dlr_db_pack_record(dlr, flags, &value);
    if (r == 0)
        r = dlr_db_put_record(dlr->id, &value);
    vbuf_freeptr(&value);
    mutex_lock(dlr_engine.busy_lock);
    int changed = dlr->flags & DLR_FLAG_CHANGED;
    if (r == 0)
        dlr_db_record_saved(dlr);
    if (r != 0 || changed != 0)
        dlr->flags |= DLR_FLAG_CHANGED;
    *rc = r;
    return 1;
}

void dlr_release_locked(dlr_t *dlr)
{
    // The last hold saves a changed record before it lets go, still holding it while the
    // store writes.
    // A failed write leaves the record marked changed: it is tried again under the lock below.
    int unused = 0;
    if (dlr->busy == 1 && (dlr->flags & (DLR_FLAG_CHANGED | DLR_FLAG_FREEIT)) == DLR_FLAG_CHANGED &&
        dlr_persist)
        save_held_unlocked(dlr, &unused);
    if (dlr->busy != 0) {
        dlr->busy--;
        if (dlr->busy <= 0) {
            dlr->busy = 0;
            // A record that goes is not written: its stored copy is deleted next, or belongs
            // to the record that replaced it under the same id.
            if ((dlr->flags & (DLR_FLAG_CHANGED | DLR_FLAG_FREEIT)) == DLR_FLAG_CHANGED && dlr_persist)
                dlr_db_save(dlr);
            if ((dlr->flags & DLR_FLAG_FREEIT) != 0)
                dlr_remove_locked(dlr);
            pthread_cond_broadcast(&dlr_engine.released);
        }
    }
}

void dlr_release(dlr_t *dlr)
{
    if (dlr == nullptr || !dlr_engine.started)
        return;
    dlr_engine_lock();
    dlr_release_locked(dlr);
    dlr_engine_unlock();
}

void dlr_release_ptr(dlr_t **dlr)
{
    if (dlr != nullptr) {
        dlr_release(*dlr);
        *dlr = nullptr;
    }
}

void dlr_flags_change(dlr_t *dlr, int32_t set, int32_t clear)
{
    if (dlr == nullptr)
        return;
    if (!dlr_engine.started) {
        dlr->flags = (dlr->flags & ~clear) | set;
        return;
    }
    mutex_lock(dlr_engine.busy_lock);
    dlr->flags = (dlr->flags & ~clear) | set;
    mutex_unlock(dlr_engine.busy_lock);
}

int dlr_count_locked(void)
{
    return (int)dlr_engine.list_expires.size();
}

// ---- Indexes ------------------------------------------------------------------------

void dlr_kwmap_take_locked(dlr_t *dlr)
{
    auto sit = dlr_engine.slots.find(dlr);
    if (sit == dlr_engine.slots.end() || sit->second.kw.empty())
        return;
    auto it = dlr_engine.kwmap.find(sit->second.kw);
    if (it != dlr_engine.kwmap.end()) {
        std::erase(it->second, dlr);
        if (it->second.empty())
            free_later(gone_nodes.kws, dlr_engine.kwmap.extract(it));
    }
    sit->second.kw.clear();
}

// The size of list_expires, for the check of every new message without the engine's lock:
// changed under the lock wherever the list changes.
static std::atomic<int> dlr_records{0};

// Where a slot records its place in one of the ordered lists.
struct dlr_place_t {
    bool *in;
    int32_t *t;
    dlr_orderlist_t::iterator *at;
    int which; // 0 trimlist, 1 list_expires, 2 list_expired
};

static dlr_place_t place_of(dlr_slot_t &s, const dlr_orderlist_t &list)
{
    if (&list == &dlr_engine.trimlist)
        return {&s.in_trim, &s.created, &s.at_trim, 0};
    if (&list == &dlr_engine.list_expires)
        return {&s.in_expires, &s.expires, &s.at_expires, 1};
    return {&s.in_expired, &s.expired, &s.at_expired, 2};
}

// Takes the record out of list; its node (empty when it was not there) goes back into the
// list at the next ordered_put, or is freed with free_later.
static dlr_orderlist_t::node_type ordered_take(dlr_orderlist_t &list, dlr_slot_t &s)
{
    dlr_place_t p = place_of(s, list);
    dlr_orderlist_t::node_type node;
    if (*p.in) {
        node = list.extract(*p.at);
        if (p.which == 1)
            dlr_records--;
    }
    *p.in = false;
    return node;
}

// The record this thread put last into each ordered list. A session's records come with
// rising times and ids, so its next one nearly always goes right after its last one, or at
// the end: given that place, the insertion does not search the tree, whose nodes were
// mostly cache misses under the engine's lock.
static thread_local dlr_t *last_put[3];

// Puts the record into list under t, into node when one is given (no allocation then).
static void ordered_put(dlr_orderlist_t &list, dlr_slot_t &s, dlr_t *dlr, time_t t,
                        dlr_orderlist_t::node_type node = {})
{
    dlr_place_t p = place_of(s, list);
    *p.t = (int32_t)(uint32_t)t;
    dlr_orderkey_t key{*p.t, s.id, dlr};
    auto hint = list.end();
    if (!list.empty() && dlr_ordercmp_t{}(key, *std::prev(list.end()))) {
        // A wrong place only costs the search: emplace_hint checks it.
        auto last = last_put[p.which] != nullptr ? dlr_engine.slots.find(last_put[p.which])
                                                 : dlr_engine.slots.end();
        if (last != dlr_engine.slots.end()) {
            dlr_place_t lp = place_of(last->second, list);
            if (*lp.in)
                hint = std::next(*lp.at);
        }
    }
    size_t before = list.size();
    if (!node.empty()) {
        node.value() = std::move(key);
        *p.at = list.insert(hint, std::move(node));
    } else {
        *p.at = list.emplace_hint(hint, std::move(key));
    }
    if (list.size() > before && p.which == 1)
        dlr_records++;
    *p.in = true;
    last_put[p.which] = dlr;
}

static void ordered_take_all(dlr_slot_t &s)
{
    for (dlr_orderlist_t *list :
         {&dlr_engine.trimlist, &dlr_engine.list_expires, &dlr_engine.list_expired})
        free_later(gone_nodes.ordered, ordered_take(*list, s));
}

void dlr_ordered_take_locked(dlr_orderlist_t &list, dlr_t *dlr)
{
    auto sit = dlr_engine.slots.find(dlr);
    if (sit != dlr_engine.slots.end())
        ordered_take(list, sit->second);
}

void dlr_ordered_put_back_locked(dlr_orderlist_t &list, dlr_t *dlr)
{
    auto sit = dlr_engine.slots.find(dlr);
    if (sit == dlr_engine.slots.end())
        return;
    dlr_place_t p = place_of(sit->second, list);
    if (!*p.in)
        ordered_put(list, sit->second, dlr, *p.t);
}

void dlr_index_expired_locked(dlr_t *dlr)
{
    auto sit = dlr_engine.slots.find(dlr);
    if (sit == dlr_engine.slots.end())
        return;
    ordered_take_all(sit->second);
    ordered_put(dlr_engine.list_expired, sit->second, dlr, dlr->expired);
}

void dlr_set_keyword_without_0(dlr_t *dlr)
{
    if (dlr == nullptr)
        return;
    const char *k = dlr->keyword;
    if (k != nullptr)
        while (*k == '0')
            k++;
    dlr->keyword_without_0 = k;
}

void dlr_remove_locked(dlr_t *dlr)
{
    if (dlr == nullptr)
        return;
    auto sit = dlr_engine.slots.find(dlr);
    if (dlr->id == nullptr && sit == dlr_engine.slots.end()) {
        dlr_free(dlr);
        return;
    }
    if (dlr->busy > 0) {
        dlr->flags |= DLR_FLAG_FREEIT;
        return;
    }
    dlr->busy++;
    if (sit != dlr_engine.slots.end()) {
        dlr_slot_t &s = sit->second;
        ordered_take_all(s);
        auto it = dlr_engine.idmap.find(s.id);
        // Only its own entry: a newer record may stand under the same id.
        if (it != dlr_engine.idmap.end() && it->second == dlr)
            free_later(gone_nodes.ids, dlr_engine.idmap.extract(it));
        dlr_kwmap_take_locked(dlr);
        free_later(gone_nodes.slots, dlr_engine.slots.extract(sit));
    }
    free_later(gone_nodes.awaiting, dlr_engine.awaiting.extract(dlr));
    if (dlr->filename != nullptr)
        dirinfo_unlink(dlr->dirinfo, dlr->filename);
    if ((dlr->flags & DLR_FLAG_KEEP_STORED) == 0)
        dlr_db_remove(dlr);
    if (engine_locked > 0)
        engine_to_free.push_back(dlr);
    else
        dlr_free(dlr);
}

void dlr_remove(dlr_t *dlr)
{
    if (dlr == nullptr)
        return;
    if (!dlr_engine.started) {
        dlr_free(dlr);
        return;
    }
    mutex_lock(dlr_engine.busy_lock);
    dlr_remove_locked(dlr);
    mutex_unlock(dlr_engine.busy_lock);
}

// Whether a slot's place in an ordered list is the one the time t gives.
static bool in_place(bool in, int32_t at, time_t t)
{
    return in && at == (int32_t)(uint32_t)t;
}

// REQUIRES: busy_lock.
static void cache_locked(dlr_t *dlr)
{
    dlr_slot_t &s = dlr_engine.slots[dlr];
    if (s.id != dlr->id) {
        auto old = dlr_engine.idmap.find(s.id);
        if (!s.id.empty() && old != dlr_engine.idmap.end() && old->second == dlr)
            dlr_engine.idmap.erase(old);
        // The ordered lists hold it under the id it had.
        ordered_take_all(s);
        s.id = dlr->id;
    }
    dlr_t *&entry = dlr_engine.idmap[s.id];
    if (entry != nullptr && entry != dlr) {
        // Another record stood under this id: it goes, so that no index keeps a pointer
        // that nothing owns. Its stored copy is the new record's now (same key). Its slot
        // keeps the id: the ordered lists find it by that key, and its removal leaves the
        // id's entry alone, which is no longer its own.
        dlr_t *other = entry;
        entry = dlr;
        other->flags |= DLR_FLAG_KEEP_STORED;
        dlr_remove_locked(other);
    }
    entry = dlr;

    // A changed SMSC id (a resend) leaves the old id's array.
    const char *kw = dlr->keyword_without_0 != nullptr ? dlr->keyword_without_0 : "";
    if (s.kw != kw)
        dlr_kwmap_take_locked(dlr);
    if (*kw != '\0') {
        std::vector<dlr_t *> &arr = dlr_engine.kwmap[kw];
        if (std::find(arr.begin(), arr.end(), dlr) == arr.end())
            arr.push_back(dlr);
        s.kw = kw;
    }

    // An expired record stays in list_expired alone. A record saved again with its times
    // unchanged keeps its places: taking it out and back costs four tree nodes under the lock.
    if ((dlr->flags & DLR_FLAG_EXPIRED) == 0) {
        if (!in_place(s.in_trim, s.created, dlr->created))
            ordered_put(dlr_engine.trimlist, s, dlr, dlr->created,
                        ordered_take(dlr_engine.trimlist, s));
        if (!in_place(s.in_expires, s.expires, dlr->expires))
            ordered_put(dlr_engine.list_expires, s, dlr, dlr->expires,
                        ordered_take(dlr_engine.list_expires, s));
    } else {
        ordered_take(dlr_engine.trimlist, s);
        ordered_take(dlr_engine.list_expires, s);
        if (!s.in_expired)
            ordered_put(dlr_engine.list_expired, s, dlr, dlr->expired);
    }
}

// REQUIRES: busy_lock. A record with an SMSC id stays out of the indexes when the store
// searches by SMSC id itself.
static void cache_if_kept_locked(dlr_t *dlr)
{
    if (dlr->id == nullptr)
        return;
    dlr_set_keyword_without_0(dlr);
    if (!dlr_db_queue_internally() && dlr->keyword_without_0 != nullptr && *dlr->keyword_without_0 != '\0')
        return;
    cache_locked(dlr);
}

void dlr_cache(dlr_t *dlr)
{
    if (dlr == nullptr || dlr->id == nullptr || !dlr_engine.started)
        return;
    mutex_lock(dlr_engine.busy_lock);
    cache_if_kept_locked(dlr);
    mutex_unlock(dlr_engine.busy_lock);
}

int dlr_save_locked(dlr_t *dlr)
{
    cache_if_kept_locked(dlr);
    // A read-only run keeps what it read in memory only.
    if (!dlr_persist || spool_readonly)
        return 0;
    int r = 0;
    if (save_held_unlocked(dlr, &r) == 0)
        r = dlr_db_save(dlr);
    return r;
}

int dlr_save(dlr_t *dlr)
{
    if (dlr == nullptr || !dlr_engine.started)
        return 0;
    dlr_engine_lock();
    int r = dlr_save_locked(dlr);
    dlr_engine_unlock();
    return r;
}

// ---- Records of messages ------------------------------------------------------------

mgp_status_t dlr_get_expires_status(connector_t *connector)
{
    if (connector != nullptr && connector->dlr_expires_status != 0)
        return connector->dlr_expires_status;
    return (mgp_status_t)dlr_expires_status;
}

static void first_text(mgp_option_t *option, void *arg)
{
    const char **out = (const char **)arg;
    if (*out == nullptr && vbuf_length(&option->vbuf) > 0)
        *out = vbuf_tostring(&option->vbuf);
}

const char *dlr_get_zov_id(QE *qe)
{
    const char *id = nullptr;
    qe_foreach_keyed_option(qe, MGP_KEY_PART_ID, first_text, &id);
    if (id != nullptr)
        return id;
    id = qe_option_get(qe, MGP_KEY_MESSAGEIDIN);
    if (id != nullptr && *id != '\0')
        return id;
    return qe_id_s(qe);
}

static void take_option(mgp_option_t *option, void *arg)
{
    dlr_t *dlr = (dlr_t *)arg;
    const char *text = vbuf_tostring(&option->vbuf);
    switch (option->key) {
    case MGP_KEY_IMSI:
    case MGP_KEY_MCC:
    case MGP_KEY_MNC:
    case MGP_KEY_MSC:
        mgp_option_add(&dlr->options, option->key, text);
        break;
    case MGP_KEY_PART_ID:
        if (dlr->parts == nullptr)
            dlr->parts = pbuf_create(4, 4, nullptr);
        pbuf_append(dlr->parts, xstrdup(text));
        if (dlr->keywordin != nullptr && strcmp(dlr->keywordin, text) == 0) {
            kax_free(dlr->keywordin);
            dlr->keywordin = nullptr;
        }
        break;
    default:
        break;
    }
}

static const char *nonempty(const char *s)
{
    return s != nullptr && *s != '\0' ? s : nullptr;
}

// A new record of the message, held by the caller and not yet in the indexes.
static dlr_t *record_of(connectorchild_t *cc, QE *qe, int value)
{
    const char *dest = qe_option_get(qe, MGP_KEY_DESTADDR);
    if (dest == nullptr || !dlr_engine.started)
        return nullptr;
    connector_t *connector = cc != nullptr ? cc->connector : nullptr;
    dlr_t *dlr = dlr_create();
    dlr->id = xstrdup(qe_id_s(qe));
    dlr->status = value & ~0x04;
    dlr->created = xgetsecs2(__func__);

    dlr->destaddr = xstrdup(dest);
    const char *origdest = qe_option_get(qe, MGP_KEY_ORIGDESTADDR);
    typed_address_set(dlr->destaddrin, origdest != nullptr ? origdest : dest,
                      qe_option_getint(qe, MGP_KEY_DESTADDRTON, 0),
                      qe_option_getint(qe, MGP_KEY_DESTADDRNPI, 0));
    const char *source = qe_option_get(qe, MGP_KEY_SOURCEADDR);
    dlr_replace_text(&dlr->sourceaddr, source);
    typed_address_set(dlr->sourceaddrin, source, qe_option_getint(qe, MGP_KEY_SOURCEADDRTON, 0),
                      qe_option_getint(qe, MGP_KEY_SOURCEADDRNPI, 0));

    dlr_replace_text(&dlr->xusername, qe_option_get(qe, MGP_KEY_USERNAME));
    dlr_replace_text(&dlr->pluginarg, qe_option_get(qe, MGP_KEY_PLUGINARG));
    dlr_replace_text(&dlr->keywordin, dlr_get_zov_id(qe));
    qe_foreach_oh_option(qe, take_option, dlr);

    if (cc != nullptr) {
        mutex_lock(cc->userlock);
        accessuser_t *au = cc->au;
        if (au != nullptr) {
            mutex_lock(au->lock);
            if (nonempty(au->routedlr) != nullptr)
                dlr_replace_text(&dlr->route, au->routedlr);
            if (au->dlr_delay.tv_sec >= 0)
                dlr->delay = au->dlr_delay;
            if (nonempty(au->client) != nullptr)
                dlr_replace_text(&dlr->client, au->client);
            mutex_unlock(au->lock);
        }
        int flags3 = dlr_connector_flags(connector, CONNECTOR_FLAGS3);
        if ((flags3 & CONNECTOR_FLAG3_DLR_TO_SAME_IP) != 0)
            dlr_replace_text(&dlr->remoteip, cc->remoteip);
        mutex_unlock(cc->userlock);
    }
    if (dlr->route == nullptr)
        dlr_replace_text(&dlr->route, qe_option_get(qe, MGP_KEY_ROUTEDLR));

    int expires = DLR_DEFAULT_EXPIRES;
    if (connector != nullptr) {
        dlr_replace_text(&dlr->connectorname, connector->name);
        expires = mgp_oh_getint(&connector->oh_default, MGP_KEY_DLREXPIRES, DLR_DEFAULT_EXPIRES);
    }
    dlr->expires = dlr->created + expires;

    const char *dlraddress = qe_option_get(qe, MGP_KEY_DLRADDRESS);
    if (dlraddress == nullptr && connector != nullptr)
        dlraddress = mgp_oh_get2(&connector->oh_default, MGP_KEY_DLRADDRESS, nullptr);
    dlr_replace_text(&dlr->dlraddress, dlraddress);
    dlr_replace_text(&dlr->dlrpid, qe_option_get(qe, MGP_KEY_DLRPID));

    dlr->flags = ((dlr_get_expires_status(connector) << 4) & DLR_FLAG_EXPIRES_STATUS) |
                 ((value & 0x04) != 0 ? DLR_FLAG_FAKE : 0);
    dlr->busy = 1;
    dlr->flags |= DLR_FLAG_CHANGED;
    if (qe_option_getint(qe, MGP_KEY_MSGTYPE, MGP_MSGTYPE_NORMAL) == MGP_MSGTYPE_HLR_LOOKUP)
        dlr->flags |= DLR_FLAG_HLR;
    return dlr;
}

dlr_t *dlr_add0(connectorchild_t *cc, QE *qe, int value)
{
    dlr_t *dlr = record_of(cc, qe, value);
    dlr_cache(dlr);
    return dlr;
}

void dlr_add(connectorchild_t *cc, QE *qe, int value)
{
    if (!dlr_engine.started)
        return;
    // Made before the lock is taken: a message nearly never has a record yet, and the new
    // one is then looked for, entered and saved under one taking of the engine's lock.
    dlr_t *made = record_of(cc, qe, value);
    int timedout = 0;
    dlr_engine_lock();
    dlr_t *dlr = dlr_extractbyqe_locked(qe, &timedout);
    if (dlr != nullptr) {
        const char *dest = qe_option_get(qe, MGP_KEY_DESTADDR);
        const char *source = qe_option_get(qe, MGP_KEY_SOURCEADDR);
        dlr->status = value & ~0x04;
        dlr->flags = (dlr->flags & ~DLR_FLAG_FREEIT) | DLR_FLAG_CHANGED;
        if (dest != nullptr)
            dlr_replace_text(&dlr->destaddr, dest);
        if (source != nullptr)
            dlr_replace_text(&dlr->sourceaddr, source);
        dlr_release_locked(dlr);
    } else if (!timedout && made != nullptr) {
        cache_if_kept_locked(made);
        dlr_release_locked(made);
        made = nullptr;
    }
    dlr_engine_unlock();
    if (made != nullptr)
        dlr_free(made);
    if (dlr == nullptr && timedout) {
        // Its record is held by a thread that does not let go: a second record under the
        // same id would replace it in the index while that thread still works on it.
        xlog(XLOG_FAC_DLR | XLOG_WARNING, "%s: dlr of qe `%s' is held, not added again\n", __func__,
             qe_id_s(qe));
    }
}

void dlr_setsubmitted_or_fake(connectorchild_t *cc, QE *qe, vbuf_t *sourceaddr, vbuf_t *destaddr)
{
    if (qe == nullptr || qe_option_getint(qe, MGP_KEY_MSGTYPE, MGP_MSGTYPE_NORMAL) == MGP_MSGTYPE_MODIFY)
        return;
    connector_t *connector = cc != nullptr ? cc->connector : nullptr;
    if (!dlr_engine.started)
        return;
    time_t now = xgetsecs2(__func__);
    // One taking of the engine's lock for the lookup, the change, its save and the release,
    // unless a record has to be made first.
    int timedout = 0;
    dlr_engine_lock();
    dlr_t *dlr = dlr_extractbyqe_locked(qe, &timedout);
    bool made = false;
    if (dlr == nullptr) {
        dlr_engine_unlock();
        if (timedout || (dlr = record_of(cc, qe, 1)) == nullptr)
            return;
        made = true;
        dlr_engine_lock();
    }
    if (made) {
        dlr->flags |= DLR_FLAG_FAKE;
        cache_if_kept_locked(dlr);
    } else {
        dlr->flags = (dlr->flags & ~DLR_FLAG_EXPIRES_STATUS) |
                     ((dlr_get_expires_status(connector) << 4) & DLR_FLAG_EXPIRES_STATUS);
    }
    if (connector != nullptr && connector->dlrminmatchlength > 0 &&
        qe_option_getint(qe, MGP_KEY_MSGTYPE, MGP_MSGTYPE_NORMAL) != MGP_MSGTYPE_DLR) {
        if (sourceaddr != nullptr && (dlr->sourceaddr == nullptr || strcmp(dlr->sourceaddr, vbuf_tostring(sourceaddr)) != 0))
            dlr_replace_text(&dlr->sourceaddr, vbuf_tostring(sourceaddr));
        if (destaddr != nullptr && (dlr->destaddr == nullptr || strcmp(dlr->destaddr, vbuf_tostring(destaddr)) != 0))
            dlr_replace_text(&dlr->destaddr, vbuf_tostring(destaddr));
    }
    dlr->submitted = now;
    dlr->flags |= DLR_FLAG_CHANGED;
    // Until its submit response is handled, a receipt may come that names an SMSC id no
    // record has yet.
    dlr_engine.awaiting[dlr] = dlr_now();
    dlr_release_locked(dlr);
    dlr_engine_unlock();
}

// ---- Limits, loading, flush ---------------------------------------------------------

int dlr_allow_new(void)
{
    if (dlrssize_reject < 0 || !dlr_engine.started)
        return 1;
    return dlr_records < dlrssize_reject ? 1 : 0;
}

int dlr_allow_load(dlr_t *dlr, time_t now)
{
    if (dlr->expires < now - 86400)
        return 0;
    if (dlrs_maxsize < 0 || !dlr_engine.started)
        return 1;
    mutex_lock(dlr_engine.busy_lock);
    int n = dlr_count_locked();
    mutex_unlock(dlr_engine.busy_lock);
    return n < dlrs_maxsize ? 1 : 0;
}

void dlr_cache_from_load(dlr_t *dlr)
{
    if (dlr == nullptr)
        return;
    if (dlr->id == nullptr || !dlr_engine.started) {
        dlr_free(dlr);
        return;
    }
    mutex_lock(dlr_engine.busy_lock);
    // Present, held or not: the cached record stays.
    if (dlr_engine.idmap.count(dlr->id) != 0) {
        mutex_unlock(dlr_engine.busy_lock);
        dlr_free(dlr);
        return;
    }
    dlr->flags |= DLR_FLAG_STORED;
    dlr->busy = 0;
    dlr_set_keyword_without_0(dlr);
    cache_locked(dlr);
    mutex_unlock(dlr_engine.busy_lock);
}

void dlr_flush(int forced)
{
    if (!dlr_engine.started)
        return;
    mutex_lock(dlr_engine.busy_lock);
    if (forced || !dlr_persist)
        for (auto &e : dlr_engine.idmap)
            dlr_db_save(e.second);
    mutex_unlock(dlr_engine.busy_lock);
}

// ---- Start, refresh, stop -----------------------------------------------------------

int dlr_init(void)
{
    if (!dlr_engine.started) {
        dlr_engine.busy_lock = mutex_create();
        pthread_cond_init(&dlr_engine.released, nullptr);
        dlr_engine.started = 1;
    }
    xlog(XLOG_FAC_DLR | XLOG_INFO, "%s: started\n", __func__);
    int r = dlr_db_init();
    if (r == 0)
        dlr_import_dlrsdat(zovdir);
    return r;
}

void dlr_refresh(dynconf3_t *dc3)
{
    dlrs_maxsize = (int)dynconf3_get_long_value(dc3, CONF_DLRSSIZE, 1000000);
    dlrssize_reject =
        (int)dynconf3_get_long_value(dc3, CONF_DLRSSIZE_REJECT, dlrs_maxsize < 0 ? -1 : dlrs_maxsize + 5000);
    dlrvp = (int)dynconf3_get_long_value(dc3, CONF_DLRVP, 3600);
    double delay = dynconf3_get_float_value(dc3, CONF_DLR_DELAY, 1.0);
    if (delay < 0)
        delay = 0;
    dlr_delay.tv_sec = (time_t)delay;
    dlr_delay.tv_usec = (suseconds_t)((delay - std::floor(delay)) * 1000000.0);
    dlr_expires_status = (int)dynconf3_get_long_value(dc3, CONF_DLR_EXPIRES_STATUS, MGP_STATUS_UNKNOWN);
    dlr_expires_error = (int)dynconf3_get_long_value(dc3, CONF_DLR_EXPIRES_ERROR, -1);
    int64_t passes = dynconf3_get_long_value(dc3, CONF_EXPIRE_INTERVAL, 1);
    dlr_expire_interval = passes < 1 ? 1 : passes > 3600 ? 3600 : (int)passes;
    // Whether records persist is fixed for the daemon's life, as its store is.
    if (!persist_read) {
        int files = (int)dynconf3_get_long_value(dc3, CONF_PERSISTFILES, 1);
        dlr_persist = (int)dynconf3_get_long_value(dc3, CONF_PERSISTDLRS, files) != 0;
        persist_read = 1;
    }
    xlog(XLOG_FAC_DLR | XLOG_DEBUG, "%s: dlrs_maxsize=%d dlrssize_reject=%d dlrvp=%d expires_status=%d expires_error=%d\n",
         __func__, dlrs_maxsize, dlrssize_reject, dlrvp, dlr_expires_status, dlr_expires_error);
}

void dlr_shutdown(void)
{
    xlog(XLOG_FAC_DLR | XLOG_DEBUG, "%s: enter\n", __func__);
    if (!dlr_engine.started)
        return;
    dlr_parked_drop();
    mutex_lock(dlr_engine.busy_lock);
    dlr_engine.awaiting.clear();
    dlr_engine.trimlist.clear();
    dlr_engine.list_expires.clear();
    dlr_records = 0;
    dlr_engine.list_expired.clear();
    for (auto &e : dlr_engine.slots) {
        if (!dlr_persist)
            dlr_db_save(e.first);
        dlr_free(e.first);
    }
    dlr_engine.slots.clear();
    dlr_engine.idmap.clear();
    dlr_engine.kwmap.clear();
    mutex_unlock(dlr_engine.busy_lock);
    dlr_db_shutdown();
    pthread_cond_destroy(&dlr_engine.released);
    mutex_destroy(dlr_engine.busy_lock);
    dlr_engine.busy_lock = nullptr;
    dlr_engine.started = 0;
    persist_read = 0;
    xlog(XLOG_FAC_DLR | XLOG_DEBUG, "%s: done\n", __func__);
}

void dlr_detach_unmatched(connectorchild_t *cc)
{
    if (cc != nullptr && dlr_engine.started)
        dlr_parked_detach(cc);
}

void dlr_clear_unmatched(connectorchild_t *cc)
{
    // Receipts of this session that still wait for their record do not outlive it.
    if (cc != nullptr && dlr_engine.started)
        dlr_parked_finish(cc, 0);
}
