// Queue administration: query, delete, move, reschedule, listings and searches.
#include "connector/ccadmin.h"

#include <cstring>
#include <vector>

#include "connector/ccfetch.h"
#include "connector/ccqueue.h"
#include "connector/ccroute.h"
#include "connector/ccstate.h"
#include "connector/ccuser.h"
#include "connector/ccwindow.h"
#include "connector/connectorqe.h"
#include "connector/connectorqueue.h"
#include "message/mgpkeys.h"
#include "message/orphans.h"
#include "message/qe.h"
#include "runtime/listtype.h"
#include "runtime/log.h"
#include "runtime/tree.h"
#include "runtime/vbuftype.h"
#include "runtime/xtime.h"
#include "store/qedb.h"

// MGP results of these operations.
static const int STATUS_UNKNOWN_CONNECTOR = 5;
// Also the starting status of a search: it stays when no message with the wanted id was met.
static const int STATUS_NOT_FOUND = 7;
static const int STATUS_NOT_ALLOWED = 10;

static const char *nameno(const connectorchild_t *cc)
{
    return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "(none)";
}

static const char *text_of(const vbuf_t *buf)
{
    return buf != nullptr ? vbuf_notnull(buf) : "";
}

static int is_removed(connector_t *connector)
{
    return (connector_getflags(connector, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_REMOVED) != 0;
}

// USERNAME or XUSERNAME of qe is user.
static int owned_by(QE *qe, const char *user)
{
    // Either name is enough, and a message that carries neither option belongs to nobody.
    const char *owner = qe_option_get(qe, MGP_KEY_USERNAME);
    if (owner != nullptr && strcmp(owner, user) == 0)
        return 1;
    const char *xowner = qe_option_get(qe, MGP_KEY_XUSERNAME);
    return xowner != nullptr && strcmp(xowner, user) == 0;
}

// ---- Taking a message out by id -------------------------------------------------------

int connector_isnodeid(QE *qe, isnode_t *node)
{
    // The id is tested before the rights, so mgpstatus changes only for a message that fits: 7
    // stays when the id was not met, and 10 means it was met but belongs to someone else. A NULL
    // id fits every message, which connector_deletemessages uses to empty a connector.
    if (node->id != nullptr && strcmp(qe_id_s(qe), node->id) != 0)
        return 0;
    // Only the lowest bit of isadmin gives the right to take any message.
    if (node->isadmin & 1) {
        node->mgpstatus = 0;
        return 1;
    }
    const char *user = node->username != nullptr ? vbuf_tostring(node->username) : nullptr;
    if (user == nullptr || *user == '\0' || !owned_by(qe, user)) {
        // Returning 0 lets the search go on, and a later message that may be taken sets the status
        // back to 0.
        node->mgpstatus = STATUS_NOT_ALLOWED;
        return 0;
    }
    node->mgpstatus = 0;
    return 1;
}

// The search predicate runs under the list's operation mutex; node is the caller's own.
static int isnodeid_cb(void *element, const void *arg)
{
    // The const is cast away because the test reports through mgpstatus in the record.
    return connector_isnodeid(static_cast<QE *>(element),
                              const_cast<isnode_t *>(static_cast<const isnode_t *>(arg)));
}

static void extract_from_list(void *element, void *arg)
{
    auto *node = static_cast<isnode_t *>(arg);
    // The walk over the tree goes on after a hit, so the remaining lists are passed over here.
    // Without this test a second hit would overwrite the first message, which is already out of
    // its queue and would be lost.
    if (node->qe != nullptr)
        return;
    auto *list = static_cast<list_t *>(element);
    list_lock(list);
    node->qe = static_cast<QE *>(list_extractbyfunc(list, isnodeid_cb, node));
    list_unlock(list);
}

// The first message of node on connector (NULL: among the orphans), taken out.
static QE *extract_on(connector_t *connector, isnode_t *node)
{
    if (connector == nullptr) {
        // Orphans belong to no connector, so target stays NULL for them, and put_back relies on
        // that.
        node->qe = orphans_extract(isnodeid_cb, node);
    } else if (!qe_db_queue_internally()) {
        node->qe = qe_db_extractid(connector, node);
    } else {
        // The queue lock is taken first and each list's lock inside it. The other walks over a
        // connector's queues keep this order, and new code must do the same to avoid a deadlock.
        connector_queuelock(connector);
        tree_foreach(connector->queues, extract_from_list, node);
        connector_queueunlock(connector);
    }
    if (node->qe != nullptr)
        node->target = connector;
    return node->qe;
}

// The message returned is out of its queue and belongs to the caller, who must queue it again or
// finish it. Orphans are not searched here; connector_extract adds that step.
QE *connector_queue_extractid_anywhere(const char *id, const vbuf_t *username, int isadmin,
                                       int *status, connector_t **target,
                                       const char *connectorname)
{
    isnode_t node = {id, username, isadmin, STATUS_NOT_FOUND, nullptr, nullptr};
    // A given name limits the search to that connector, and the removed flag is not tested on this
    // path. An unknown name gives status 5, which keeps connector_extract from trying the orphans.
    if (connectorname != nullptr) {
        connector_t *connector = connector_getbyname(connectorname);
        if (connector == nullptr)
            node.mgpstatus = STATUS_UNKNOWN_CONNECTOR;
        else
            extract_on(connector, &node);
    } else {
        // The loop ends at the first hit. A status of 10 from one connector survives the others
        // when they do not know the id.
        for (int i = 0; i < connector_count() && node.qe == nullptr; i++) {
            auto *connector = connector_getat(i);
            if (connector != nullptr && !is_removed(connector))
                extract_on(connector, &node);
        }
    }
    if (status != nullptr)
        *status = node.mgpstatus;
    if (target != nullptr)
        *target = node.target;
    return node.qe;
}

// Looks on the connectors first and then among the orphans. The error is 7 for any failure, also
// when the connector name is unknown or the message belongs to someone else, and the status is 0
// then. With a message in hand, a NULL target says that it came from the orphans.
QE *connector_extract(connector_t *connector, const char *id, const vbuf_t *username,
                      int isadmin, int *error, int *status, connector_t **target,
                      const char *connectorname)
{
    const char *name = connector != nullptr ? connector->name : "(none)";
    xlog(XLOG_DEBUG, "%s: %s id %s username %s isadmin %d, connectorhint `%s'\n", __func__, name,
         id != nullptr ? id : "(null)", text_of(username), isadmin,
         connectorname != nullptr ? connectorname : "");
    int found_status = 0;
    connector_t *where = nullptr;
    QE *qe = connector_queue_extractid_anywhere(id, username, isadmin, &found_status, &where,
                                                connectorname);
    if (qe == nullptr && found_status != STATUS_UNKNOWN_CONNECTOR) {
        isnode_t node = {id, username, isadmin, STATUS_NOT_FOUND, nullptr, nullptr};
        qe = extract_on(nullptr, &node);
        if (qe != nullptr) {
            // An orphan is reported with this fixed status and not with the one stored on it.
            found_status = MGP_STATUS_ORPHANED;
            xlog(XLOG_DEBUG, "%s: id %s found as orphan with status %d\n", __func__,
                 qe_id_s(qe), found_status);
        }
    } else if (qe != nullptr) {
        found_status = qe_option_getint(qe, MGP_KEY_STATUS, MGP_STATUS_UNKNOWN);
        xlog(XLOG_DEBUG, "%s: %s id %s found with status %d on connector `%s'\n", __func__, name,
             qe_id_s(qe), found_status, connector_name(where));
    }
    if (error != nullptr)
        *error = qe != nullptr ? 0 : STATUS_NOT_FOUND;
    if (status != nullptr)
        *status = qe != nullptr ? found_status : 0;
    if (target != nullptr)
        *target = where;
    return qe;
}

// Back where it was taken from: its connector, or the orphans.
static void put_back(connector_t *where, QE *qe, int saveit)
{
    if (where != nullptr)
        connector_add_to_user(where, qe, saveit, 0);
    else
        orphan_add(qe, saveit);
}

// ---- Query, delete ---------------------------------------------------------------------

int connector_query(connectorchild_t *cc, const char *id, mgp_oh_t *oh, const vbuf_t *username,
                    int isadmin)
{
    int error = 0;
    int status = 0;
    connector_t *where = nullptr;
    // Even a query takes the message out of its queue, so nobody else can send or free it while it
    // is read.
    QE *qe = connector_extract(cc != nullptr ? cc->connector : nullptr, id, username, isadmin,
                               &error, &status, &where, nullptr);
    if (qe == nullptr) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s qe not found\n", __func__, nameno(cc));
        return STATUS_NOT_FOUND;
    }
    CCLOG(cc, XLOG_DEBUG, "%s: %s qe %s with status %d found\n", __func__, nameno(cc),
          qe_id_s(qe), status);
    if (oh != nullptr) {
        mgp_option_addint(oh, MGP_KEY_STATUS, status);
        // Copied before the message goes back: once it is queued again another thread may take it,
        // and qe must not be touched any more.
        qe_copy_to_oh(qe, oh);
    }
    // A query never costs the message: it goes back whatever happened.
    put_back(where, qe, 0);
    return 0;
}

int connector_delete_message(connectorchild_t *cc, const char *id, const vbuf_t *username,
                             int isadmin)
{
    int error = 0;
    connector_t *where = nullptr;
    QE *qe = connector_extract(cc != nullptr ? cc->connector : nullptr, id, username, isadmin,
                               &error, nullptr, &where, nullptr);
    if (qe == nullptr)
        return STATUS_NOT_FOUND;
    // Logged and reported on the connector that held it.
    connectorchild_t *in = where != nullptr ? connector_getdummychild(where) : cc;
    connector_terminateqe2(in, qe, CONNECTOR_EVENT_DELETE, 0, MGP_STATUS_DELETED, 0, nullptr);
    return 0;
}

// Takes out and ends one message at a time until nothing fits, so matching messages that arrive
// during the loop go too. The queue lock is not held while a message is being ended.
int connector_deletemessages(connector_t *connector, const vbuf_t *username, int isadmin)
{
    if (connector == nullptr)
        return -1;
    connectorchild_t *dummy = connector_getdummychild(connector);
    for (;;) {
        // A fresh record for each round is needed, because extract_from_list does nothing once qe
        // is set.
        isnode_t node = {nullptr, username, isadmin, STATUS_NOT_FOUND, nullptr, nullptr};
        QE *qe = extract_on(connector, &node);
        if (qe == nullptr)
            break;
        connector_terminateqe2(dummy, qe, CONNECTOR_EVENT_DELETE, 0, MGP_STATUS_DELETED, 0,
                               nullptr);
    }
    return 0;
}

// ---- Move -----------------------------------------------------------------------------

// Runs under the list's operation mutex: arg is the mover's own record.
static int move_wanted(void *element, void *arg)
{
    auto *qe = static_cast<QE *>(element);
    auto *move = static_cast<connector_move_arg_t *>(arg);
    // The rights are tested before the id is taken from the map, so a message of another user does
    // not use up an id.
    if (!move->isadmin) {
        const char *user = vbuf_tostring(&move->username);
        if (user == nullptr || *user == '\0' || !owned_by(qe, user))
            return 0;
    }
    // An id leaves the map when found, so a repeated id moves its message once.
    if (move->idmap != nullptr && !tcmapout2(move->idmap, qe_id_s(qe)))
        return 0;
    return 1;
}

static void move_from_list(void *element, void *arg)
{
    auto *list = static_cast<list_t *>(element);
    auto *move = static_cast<connector_move_arg_t *>(arg);
    CONNLOG(move->fromconn, XLOG_DEBUG, "%s: %s queuesize=%d\n", "connector_movemessages",
            move->fromconn->name, list_size(list));
    list_lock(list);
    // When ids were given and the map has run empty, everything asked for is found and the
    // remaining lists need no walk. No map at all means that each message the user may move is
    // wanted.
    if (move->idmap == nullptr || tcmaprnum(move->idmap) > 0) {
        pbuf_t *taken = list_extractall(list, move_wanted, move);
        pbuf_appendall(&move->extracted, taken);
        pbuf_free(taken);
    }
    list_unlock(list);
}

// Works in two phases: everything wanted is first collected from the source queues, and only then
// routed to the target. The source's queue lock is free again during the routing, and messages
// queued anew cannot be collected twice, even if both connectors are the same. An empty id list
// moves all messages the user may move.
int connector_movemessages(connectorchild_t *cc, connector_t *fromconn, connector_t *toconn,
                           pbuf_t *ids)
{
    if (cc == nullptr || fromconn == nullptr || toconn == nullptr)
        return 0;
    connector_move_arg_t move = {};
    move.cc = cc;
    move.fromconn = fromconn;
    move.toconn = toconn;
    move.isadmin = connector_havepermission(cc, ADMIN_PERMISSION_MOVE);
    vbuf_init0(&move.username);
    connector_get_username(cc, &move.username);
    // PBUF_NOFREE because the messages pass on to the target; the buffer holds only pointers and
    // must not free them.
    pbuf_init(&move.extracted, 16, 0, PBUF_NOFREE);
    if (pbuf_size(ids) > 0) {
        // The map exists as soon as the list has an entry. A list of NULL ids only thus gives an
        // empty map and moves nothing, instead of moving the whole queue. Repeated ids fall
        // together into one key.
        move.idmap = tcmapnew();
        for (int i = 0; i < pbuf_size(ids); i++) {
            auto *id = static_cast<const char *>(pbuf_getat(ids, i));
            if (id == nullptr)
                continue;
            CCLOG(cc, XLOG_DEBUG, "%s: %s id_s=%s\n", __func__, cc->nameno, id);
            tcmapput2(move.idmap, id, "");
        }
    }
    CCLOG(cc, XLOG_DEBUG, "%s: %s pbuf size=%d idmap size=%lld\n", __func__, cc->nameno,
          pbuf_size(ids), move.idmap != nullptr ? (long long)tcmaprnum(move.idmap) : 0LL);

    connector_queuelock(fromconn);
    tree_foreach(fromconn->queues, move_from_list, &move);
    connector_queueunlock(fromconn);
    // Every save is staged first and then finished in order: the first wait writes them
    // all, so that moving a whole queue costs one sync rather than one per message.
    std::vector<addqe_staged_t> staged;
    for (int i = 0; i < pbuf_size(&move.extracted); i++) {
        auto *qe = static_cast<QE *>(pbuf_getat(&move.extracted, i));
        cc_remove_qe_from_pending(cc, qe);
        // Its report record was registered when it was first queued; queueing it again
        // must not register it a second time.
        qe->wants_dlr = 0;
        addqe_staged_t one;
        // Only a zero result with a message in the record leaves something to finish; other cases
        // must not reach the second loop.
        if (connector_routeto_staged(cc, qe, ADDQE_FLAG_NOLOG, toconn, nullptr, &one) == 0 &&
            one.qe != nullptr)
            staged.push_back(one);
        move.n++;
    }
    // Each record is finished with the result of its own ticket, so a failed save is reported for
    // the message it concerns.
    for (addqe_staged_t &one : staged)
        connector_addqe_finish(&one, qe_db_save_wait(one.ticket));
    // The messages have been handed on, so their pointers are dropped before the record goes to
    // qe_db_move.
    pbuf_clear(&move.extracted);
    qe_db_move(cc, &move);
    CCLOG(cc, XLOG_INFO, "%s: %s messages moved %d by user %s\n", __func__, cc->nameno, move.n,
          vbuf_notnull(&move.username));
    if (move.idmap != nullptr)
        tcmapdel(move.idmap);
    pbuf_destroy(&move.extracted);
    vbuf_freeptr(&move.username);
    return move.n;
}

// ---- Reschedule -----------------------------------------------------------------------

int ct_reschedule_message(connectorthread_t *ct, int isadmin, const char *id, int delay,
                          const char *connectorname)
{
    connectorchild_t *cc = ct->cc;
    CCLOG(cc, XLOG_DEBUG, "%s: %s enter id `%s' delay %d connector `%s'\n", __func__, nameno(cc),
          id != nullptr ? id : "", delay, connectorname != nullptr ? connectorname : "");
    int error = 0;
    connector_t *where = nullptr;
    QE *qe = connector_extract(cc != nullptr ? cc->connector : nullptr, id, &ct->username,
                               isadmin, &error, nullptr, &where, connectorname);
    if (qe == nullptr)
        return STATUS_NOT_FOUND;
    // Out of its queue: the queue order depends on the hold-until time.
    xgettime_hold(&qe->holduntil);
    qe->holduntil.tv_sec += delay;
    // Only a message that already had a deferred time gets a new one. A delay of 3600 sets it to
    // the thread's wall clock plus 3600, and zero or less removes it, so the option agrees with
    // the hold time.
    if (qe_option_gettime(qe, MGP_KEY_DELTIME, 0) > 0) {
        if (delay <= 0)
            qe_option_delete(qe, MGP_KEY_DELTIME);
        else
            qe_option_replacetime(qe, MGP_KEY_DELTIME, ct->now.wallclock.tv_sec + delay);
    }
    if (where != nullptr)
        connector_addqe(where, qe);
    else
        orphan_add(qe, 1);
    return 0;
}

// ---- Listing --------------------------------------------------------------------------

int qe_matchuser_forced(QE *qe, qe_match_t *match)
{
    // An administrator sees the messages of the requested user, or all when none is named. Only
    // USERNAME is compared here, so a name found in XUSERNAME does not count.
    if (match->isadmin) {
        const char *wanted = match->requser != nullptr ? vbuf_tostring(match->requser) : nullptr;
        if (wanted == nullptr || *wanted == '\0')
            return 1;
        const char *owner = qe_option_get(qe, MGP_KEY_USERNAME);
        return owner != nullptr && strcmp(owner, wanted) == 0;
    }
    const char *user = vbuf_tostring(&match->username);
    // Without a user name nothing matches, so a caller who is not logged in gets an empty listing.
    if (user == nullptr || *user == '\0')
        return 0;
    const char *owner = qe_option_get(qe, MGP_KEY_USERNAME);
    if (owner != nullptr && strcmp(owner, user) == 0)
        return 1;
    // XUSERNAME counts for delivery reports only. This is narrower than owned_by, which accepts it
    // for any message type.
    if (qe_option_getint(qe, MGP_KEY_MSGTYPE, MGP_MSGTYPE_NORMAL) != MGP_MSGTYPE_DLR)
        return 0;
    const char *xowner = qe_option_get(qe, MGP_KEY_XUSERNAME);
    return xowner != nullptr && strcmp(xowner, user) == 0;
}

// A copy for the listing, id included: a fetch may take and free the queued message as
// soon as the list's mutex is released, while the callback still reads it.
static QE *listing_copy(QE *qe)
{
    QE *copy = qe_duplicate(qe);
    if (copy == nullptr)
        return nullptr;
    // The id is carried over by hand, since the listing has to show the id of the queued message
    // and not one of the copy's own.
    copy->id_private = qe->id_private;
    memcpy(copy->id_s, qe->id_s, sizeof copy->id_s);
    return copy;
}

// Runs under the walked list's operation mutex (or the orphans' lock).
static void qe_copy_last_few(void *element, void *arg)
{
    auto *qe = static_cast<QE *>(element);
    auto *match = static_cast<qe_match_t *>(arg);
    if (!qe_matchuser_forced(qe, match))
        return;
    // Counts each match, while the list keeps no more than maxsize copies. With a maxsize of 2 and
    // three matches, size ends at 3 and the first list entry is freed when the third copy goes in.
    // A maxsize of 0 or less only counts.
    match->size++;
    if (match->maxsize <= 0)
        return;
    QE *copy = listing_copy(qe);
    if (copy == nullptr)
        return;
    list_insertx(match->list, copy);
    if (list_size(match->list) > match->maxsize)
        qe_free0(static_cast<QE *>(list_extractfirst(match->list)));
}

static void collect_list(void *element, void *arg)
{
    auto *list = static_cast<list_t *>(element);
    list_lock(list);
    list_foreach(list, qe_copy_last_few, arg);
    list_unlock(list);
}

static void free_listing_copy(void *qe)
{
    qe_free0(static_cast<QE *>(qe));
}

static int collect_from_store(QE *qe, void *arg)
{
    // Applies only the user rule; unlike qe_copy_last_few it neither counts nor copies.
    return qe_matchuser_forced(qe, static_cast<qe_match_t *>(arg));
}

// A NULL connectorname lists the orphans, and a name that is not known gives an empty listing.
// With the queues in memory the result is the number of matches, which can be larger than the
// number of messages handed to func.
int connectorqueue_collect(connectorthread_t *ct, const char *connectorname, const char *user,
                           int maxsize, connectorqueue_func_t func, void *arg)
{
    connectorchild_t *cc = ct->cc;
    CCLOG(cc, XLOG_DEBUG, "%s: %s enter connector %s user %s\n", __func__, nameno(cc),
          connectorname != nullptr ? connectorname : "(orphans)", user != nullptr ? user : "");
    struct timeval now = ct->now.wallclock;
    qe_match_t match;
    qe_match_init(&match, cc, 0, &now, nullptr);
    match.maxsize = maxsize;
    match.isadmin = connector_havepermission(cc, ADMIN_PERMISSION_LIST);
    vbuf_t requser;
    vbuf_init0(&requser);
    // Only an administrator may choose the user. For others the argument is ignored and replaced
    // by their own name, which also selects the queue below.
    if (match.isadmin)
        vbuf_append(&requser, user != nullptr ? user : "");
    else
        vbuf_appendbuf(&requser, &ct->username);
    match.requser = &requser;
    // Own messages of a non-administrator: the user of the thread view.
    vbuf_init(&match.username);
    vbuf_appendbuf(&match.username, &ct->username);
    // Needed for the store path, where the callback travels inside match; the path through memory
    // calls func directly.
    match.foreach_func = func;
    match.foreach_arg = arg;

    int result = 0;
    if (!qe_db_queue_internally()) {
        result = qe_db_collect(cc, collect_from_store, connectorname, vbuf_tostring(&requser),
                               &match);
    } else {
        match.list = list_create(LISTTYPE_LL, nullptr, free_listing_copy);
        if (connectorname == nullptr) {
            orphans_foreach(qe_copy_last_few, &match, 1);
        } else if (connector_t *connector = connector_getbyname(connectorname)) {
            // With a user name the user's own list is tried first, which saves the walk over all
            // queues. An administrator who names nobody goes straight to the walk.
            list_t *list = vbuf_length(&requser) > 0
                               ? connector_getqueue_for(connector, 0, &requser, nullptr)
                               : nullptr;
            if (list != nullptr) {
                collect_list(list, &match);
            } else {
                // No list of the user's own (an outgoing connector keeps every user's
                // messages in one): all lists, the user rule chooses.
                connector_queuelock(connector);
                tree_foreach(connector->queues, collect_list, &match);
                connector_queueunlock(connector);
            }
        }
        CCLOG(cc, XLOG_DEBUG, "%s: encoding %d qe's\n", __func__, list_size(match.list));
        // Copies, handed out with no lock held: the callback may take its time.
        while (QE *copy = static_cast<QE *>(list_extractfirst(match.list))) {
            // Without a callback arg is taken to be an mgp_oh_t, so a caller that passes no func
            // must pass that type or NULL. The copy is freed after the call, so func must not keep
            // the pointer.
            if (func != nullptr)
                func(copy, arg);
            else if (arg != nullptr)
                qe_copy_to_oh(copy, static_cast<mgp_oh_t *>(arg));
            qe_free0(copy);
        }
        list_destroy(match.list);
        match.list = nullptr;
        result = match.size;
    }
    vbuf_freeptr(&requser);
    // requser lives on this stack and its text was just freed, so the pointer is cleared before
    // qe_match_free sees the record.
    match.requser = nullptr;
    qe_match_free(&match);
    return result;
}

// ---- Search for replace and modify ----------------------------------------------------

static int queue_match(void *element, const void *arg)
{
    auto *qe = static_cast<QE *>(element);
    auto *match = static_cast<const qe_match_t *>(arg);
    if (qe_option_getint(qe, MGP_KEY_MSGTYPE, MGP_MSGTYPE_NORMAL) == MGP_MSGTYPE_RAW)
        return 0;
    const char *idin = qe_option_get(qe, MGP_KEY_MESSAGEIDIN);
    // A message that carries MESSAGEIDIN matches only by that id, so a search without an id passes
    // it by. One without it can still match by its addresses, unless flag 0x4 demands the id.
    if (idin != nullptr) {
        if (match->id == nullptr || strcmp(idin, match->id) != 0)
            return 0;
    } else if (match->flags & 0x4) {
        return 0;
    }
    if (match->dest != nullptr) {
        const char *dest = qe_option_get(qe, MGP_KEY_DESTADDR);
        // A message without a destination passes this test; only a different destination rules it
        // out.
        if (dest != nullptr && strcmp(dest, match->dest) != 0)
            return 0;
    }
    if (match->source != nullptr) {
        const char *source = qe_option_get(qe, MGP_KEY_SOURCEADDR);
        if (source == nullptr)
            return !(match->flags & 0x8);
        // A message without a source passes as well, unless flag 0x8 is set.
        if (strcmp(source, match->source) != 0)
            return 0;
    }
    return 1;
}

static void find_in_list(void *element, void *arg)
{
    auto *match = static_cast<qe_match_t *>(arg);
    // Keeps the first hit, as the walk does not stop by itself and a second extraction would lose
    // the message found before.
    if (match->qe != nullptr)
        return;
    auto *list = static_cast<list_t *>(element);
    list_lock(list);
    match->qe = static_cast<QE *>(list_extractbyfunc(list, queue_match, match));
    list_unlock(list);
}

// The caller fills in the search fields; qe and target are results and are reset here. A message
// found in a queue has been taken out and belongs to the caller, with target naming the connector
// it must go back to.
void connector_find_qe(qe_match_t *match)
{
    match->qe = nullptr;
    match->target = nullptr;
    for (int i = 0; i < connector_count() && match->qe == nullptr; i++) {
        auto *connector = connector_getat(i);
        if (connector == nullptr || is_removed(connector))
            continue;
        connector_queuelock(connector);
        tree_foreach(connector->queues, find_in_list, match);
        connector_queueunlock(connector);
        if (match->qe != nullptr)
            match->target = connector;
    }
    // The store is asked only when no queue held a match. target is not set here for such a hit.
    if (match->qe == nullptr)
        match->qe = qe_db_find(match);
    xlog(XLOG_DEBUG, "%s: leave with qe `%s'\n", __func__, qe_id_s(match->qe));
}

// Searches with the rights of the logged-in user and not as an administrator, and leaves out the
// orphans. The message is out of its queue, and the caller is not told the status or the connector
// it came from.
QE *connector_getqefromid(connectorchild_t *cc, const char *id)
{
    vbuf_t user;
    vbuf_init0(&user);
    connector_get_username(cc, &user);
    QE *qe = connector_queue_extractid_anywhere(id, &user, 0, nullptr, nullptr, nullptr);
    vbuf_freeptr(&user);
    return qe;
}
