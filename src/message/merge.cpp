// Reassembly of concatenated messages: the collections per connector, the merge store and
// the worker that looks at the collections once a second.
#include "message/merge.h"

#include <uuid/uuid.h>

#include <cstring>
#include <string>
#include <vector>

#include "connector/ccqueue.h"
#include "connector/ccstate.h"
#include "daemon/confkeys.h"
#include "daemon/dynconf3.h"
#include "message/dlr.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "message/udh.h"
#include "runtime/charset.h"
#include "runtime/kaxthread.h"
#include "runtime/listtype.h"
#include "runtime/log.h"
#include "runtime/mutex.h"
#include "runtime/xtime.h"
#include "store/accessuser.h"
#include "store/credits.h"
#include "store/ldb.h"
#include "store/qedb.h"

// Error code of a part whose siblings never came.
#define MERGE_ERROR_UNMATCHED 19
// Set by merge_connector when xroute2 returns neither a connector nor an error, so that the
// refusal still carries a non-zero code.
#define MERGE_ERROR_NOROUTE 20

// Static storage, so every pointer is null until merge_in_set_core runs. merge_in_add tests
// build_mergekey, merge_worker connector_list and merge_in_init getbyname before relying on the
// table.
static merge_in_core_t merge_core;
// Null while the store is not open. merge_store then fails, and merge_in_add sends the message its
// normal way instead of holding it in memory only.
static leveldb_t *merge_db = nullptr;
// Guards merge_state, which the worker and the threads that start and stop it share.
static mutex_t *merge_state_lock = nullptr;
static thread_state_t merge_state = KAXTHREADSTATE_NULL;
// The worker waits on this list between two rounds; merge_in_shutdown hands the same list to
// thread_stopone.
static list_t *merge_waitlist = nullptr;

void merge_in_set_core(const merge_in_core_t *core)
{
    if (core != nullptr)
        merge_core = *core;
}

// Read again for each new collection and added to its start time there, so a changed setting
// leaves collections already waiting as they are. The default is 10 seconds.
static time_t merge_expires_setting(void)
{
    return (time_t)dynconf3_get_long_value(nullptr, CONF_MERGE_EXPIRES, 10);
}

static void merge_delete_saved(const char *id)
{
    // An update with a null value of length 0 removes the record. A slot that never got an id has
    // nothing to remove.
    if (id != nullptr && id[0] != '\0')
        ldb_update_record3(merge_db, id, -1, nullptr, 0);
}

// ---- Collections --------------------------------------------------------------------------

static void merge_slot_free(void *p)
{
    // Called for each slot when a collection is destroyed. A slot still holding its part frees
    // only the memory and leaves the saved record for the next start; a slot whose part was handed
    // on deletes the record named by id. Parts that never came leave null slots.
    auto *slot = static_cast<merge_in_qe_and_id_t *>(p);
    if (slot == nullptr)
        return;
    if (slot->qe != nullptr)
        qe_free0(slot->qe);
    else
        merge_delete_saved(slot->id);
    delete slot;
}

// The collection keeps a key of its own, because merge_add_part frees the buffer it passes in. The
// part array is given merge_slot_free, which is what ties freeing a collection to cleaning up the
// store.
static merge_in_info_t *merge_in_info_create(const vbuf_t *key, int concatmax, time_t expires)
{
    auto *info = new merge_in_info_t{};
    info->expires = expires;
    info->concatmax = concatmax;
    vbuf_init0(&info->key);
    vbuf_appendbuf(&info->key, key);
    pbuf_init(&info->parts, concatmax, 4, merge_slot_free);
    return info;
}

void merge_in_info_free(merge_in_info_t *info)
{
    if (info == nullptr)
        return;
    pbuf_destroy(&info->parts);
    vbuf_freeptr(&info->key);
    delete info;
}

// Everything that indexes by part number relies on this check: with concatseq from 1 to concatmax,
// the index concatseq - 1 runs from 0 to concatmax - 1. A part count of 1 is refused too, since
// there is nothing to join.
static bool merge_numbers_ok(const QE *qe)
{
    const udh_t *udh = qe != nullptr ? qe->udh : nullptr;
    return udh != nullptr && udh->concatmax > 1 && udh->concatmax <= MERGE_MAXPARTS &&
           udh->concatseq >= 1 && udh->concatseq <= udh->concatmax;
}

// Linear search comparing length first and then bytes, so keys may hold any byte. The caller holds
// merge_in_lock, and the result may be used only while it does, since another pass can remove the
// collection and free it.
static merge_in_info_t *merge_find(connector_t *connector, const vbuf_t *key)
{
    for (int i = 0; i < pbuf_size(connector->merge_in_entries); i++) {
        auto *info = static_cast<merge_in_info_t *>(pbuf_getat(connector->merge_in_entries, i));
        if (info != nullptr && vbuf_length(&info->key) == vbuf_length(key) &&
            memcmp(vbuf_notnull(&info->key), vbuf_notnull(key), (size_t)vbuf_length(key)) == 0)
            return info;
    }
    return nullptr;
}

// On success the part belongs to the collection, and the closing merge_connector may already have
// joined, routed or refused it. The caller must therefore not touch qe after a return of 0.
int merge_add_part(connectorchild_t *cc, QE *qe, time_t now)
{
    static const char fn[] = "merge_add_part";
    if (cc == nullptr || !merge_numbers_ok(qe))
        return -1;
    connector_t *connector = cc->connector;
    vbuf_t key;
    vbuf_init0(&key);
    merge_core.build_mergekey(cc, qe, &key);
    std::string replaced_id;

    // Held from the search to the filing, so that two parts of one message arriving together
    // cannot each create a collection.
    mutex_lock(connector->merge_in_lock);
    merge_in_info_t *info = merge_find(connector, &key);
    if (info == nullptr) {
        xlog(XLOG_DEBUG2, "%s: %s create new entry for key `%s'\n", fn, cc_name(cc),
             vbuf_notnull(&key));
        // The expiry is fixed by the first part and later parts do not extend it: with a setting
        // of 10 and a first part at 1000, it stays 1010 however many follow.
        info = merge_in_info_create(&key, qe->udh->concatmax, now + merge_expires_setting());
        pbuf_append(connector->merge_in_entries, info);
    }
    auto *slot = new merge_in_qe_and_id_t{};
    slot->qe = qe;
    int idlen = 0;
    const char *partid = qe_option_get2(qe, MGP_KEY_PART_ID, &idlen);
    if (partid != nullptr && idlen > 0)
        snprintf(slot->id, sizeof slot->id, "%.*s", idlen > QE_ID_SIZE ? QE_ID_SIZE : idlen,
                 partid);
    // Part numbers start at 1 and slots at 0, so part 3 goes to slot 2. Parts may arrive in any
    // order.
    int index = qe->udh->concatseq - 1;
    auto *old = static_cast<merge_in_qe_and_id_t *>(pbuf_getat(&info->parts, index));
    // A repeated part replaces the earlier copy, whose saved record must go with it: left
    // in the store it would come back at the next start as a part of its own.
    if (old != nullptr && old->qe != nullptr && strcmp(qe_id_s(old->qe), qe_id_s(qe)) != 0)
        replaced_id = qe_id_s(old->qe);
    // The id to delete was copied above because the old slot and its part do not outlive this
    // call. Freeing that slot leaves its saved record alone, as it still holds a part, hence the
    // separate delete below.
    pbuf_putat(&info->parts, index, slot);
    mutex_unlock(connector->merge_in_lock);
    vbuf_freeptr(&key);

    if (!replaced_id.empty()) {
        xlog(XLOG_DEBUG2, "%s: %s part %d replaced by qe `%s'\n", fn, cc_name(cc), index + 1,
             qe_id_s(qe));
        merge_delete_saved(replaced_id.c_str());
    }
    // Run after merge_in_lock is released, because the pass takes that lock itself. The part that
    // completes a message thus gets it routed at once, without waiting for the worker.
    merge_connector(connector, now);
    return 0;
}

// With codes 0, 0 the result is 0; with 0 and CHARCODE_UCS2 it is CHARCODE_UCS2; one CHARCODE_8BIT
// part decides at once, even after a mix was seen. A part without the option counts as 0, and an
// empty list gives 0.
int merge_get_target_charcode(pbuf_t *parts)
{
    int target = -1;
    bool mixed = false;
    for (int i = 0; i < pbuf_size(parts); i++) {
        int code = qe_option_getint(static_cast<QE *>(pbuf_getat(parts, i)), MGP_KEY_CHARCODE, 0);
        if (code == CHARCODE_8BIT)
            return CHARCODE_8BIT;
        if (target == -1)
            target = code;
        else if (code != target)
            mixed = true;
    }
    if (mixed)
        return CHARCODE_UCS2;
    return target < 0 ? 0 : target;
}

void merge_bodies(connectorchild_t *cc, QE *merged, pbuf_t *parts)
{
    int target = merge_get_target_charcode(parts);
    xlog(XLOG_DEBUG2, "%s: %s target charcode %d (%s)\n", "merge_bodies", cc_name(cc),
         target, charset_name(target));
    vbuf_t body;
    vbuf_init0(&body);
    for (int i = 0; i < pbuf_size(parts); i++) {
        QE *part = static_cast<QE *>(pbuf_getat(parts, i));
        int len = 0;
        const char *text = qe_option_get2(part, MGP_KEY_MESSAGE, &len);
        if (text == nullptr || len <= 0)
            continue;
        // Binary bodies are joined byte for byte, including those of parts with another code;
        // otherwise each part is converted from its own code to the common one before it is
        // appended.
        if (target == CHARCODE_8BIT)
            vbuf_append2(&body, text, len);
        else
            xstrcharset2(text, len, qe_option_getint(part, MGP_KEY_CHARCODE, 0), target, &body);
    }
    // Both code options must describe the text as it now stands, not the code of the part the
    // entry was copied from.
    qe_option_replaceint(merged, MGP_KEY_CHARCODE, target);
    qe_option_replaceint(merged, MGP_KEY_ORIGINAL_CHARCODE, target);
    qe_option_replace2(merged, MGP_KEY_MESSAGE, vbuf_notnull(&body), vbuf_length(&body));
    vbuf_freeptr(&body);
}

// The list owns only this small record; the message itself is later passed to terminateqe by
// merge_finish_rejected.
static void merge_reject(pbuf_t *reject_list, QE *qe, int error)
{
    auto *r = new merge_reject_info_t{qe, error, MGP_STATUS_REJECTED};
    pbuf_append(reject_list, r);
}

// The first empty slot decides: the collection either goes on waiting or is broken up, and both
// cases return from inside the loop. Only when no slot is empty does control reach the joining
// below.
int merge_check_parts(connectorchild_t *cc, merge_in_info_t *info, time_t now,
                      pbuf_t *to_receive, pbuf_t *reject_list)
{
    static const char fn[] = "merge_check_parts";
    const char *name = cc_name(cc);
    for (int i = 0; i < info->concatmax; i++) {
        auto *slot = static_cast<merge_in_qe_and_id_t *>(pbuf_getat(&info->parts, i));
        if (slot != nullptr && slot->qe != nullptr)
            continue;
        xlog(XLOG_DEBUG2, "%s: %s part %d of %d is missing for key `%s'\n", fn, name, i + 1,
             info->concatmax, vbuf_notnull(&info->key));
        // The second of the expiry itself still counts as waiting: with expires 1010, a pass at
        // 1010 returns 0 and one at 1011 breaks the collection up.
        if (info->expires >= now)
            return 0;
        for (int j = 0; j < info->concatmax; j++) {
            auto *s = static_cast<merge_in_qe_and_id_t *>(pbuf_getat(&info->parts, j));
            if (s == nullptr || s->qe == nullptr)
                continue;
            QE *part = s->qe;
            // Ownership moves to the output list. With qe cleared and id set, freeing the slot
            // later deletes the saved record rather than a message that is in use elsewhere.
            s->qe = nullptr;
            snprintf(s->id, sizeof s->id, "%s", qe_id_s(part));
            if (reject_list != nullptr) {
                xlog(XLOG_DEBUG2, "%s: %s will reject qe `%s' as part %d\n", fn, name,
                     qe_id_s(part), j + 1);
                merge_reject(reject_list, part, MERGE_ERROR_UNMATCHED);
            } else {
                xlog(XLOG_DEBUG2, "%s: %s will receive qe `%s' as part %d\n", fn, name,
                     qe_id_s(part), j + 1);
                pbuf_append(to_receive, part);
            }
        }
        return 1;
    }

    // Every slot is known to be filled here, so the slots are used without null checks. The first
    // part supplies the properties of the joined entry.
    QE *first = static_cast<merge_in_qe_and_id_t *>(pbuf_getat(&info->parts, 0))->qe;
    QE *merged = merge_core.createqe(cc);
    merge_core.copyfrompart(merged, first);
    // Both options describe the first part alone, its own answer id and its own header, and would
    // be wrong on the whole message.
    qe_option_delete(merged, MGP_KEY_MESSAGEIDIN);
    qe_option_delete(merged, MGP_KEY_ORIGINAL_UDH);
    pbuf_t parts;
    // A borrowed view in part order for merge_bodies; destroying it frees none of the parts, which
    // the slots still own.
    pbuf_init(&parts, info->concatmax, 4, PBUF_NOFREE);
    for (int i = 0; i < info->concatmax; i++)
        pbuf_append(&parts, static_cast<merge_in_qe_and_id_t *>(pbuf_getat(&info->parts, i))->qe);
    merge_bodies(cc, merged, &parts);
    pbuf_destroy(&parts);
    // Set before the loop below, which appends through merged->rare directly.
    qe_rare_get(merged)->merged_parts = pbuf_create(info->concatmax, 4, PBUF_NOFREE);
    // A negative value would spoil the OR below: -1 has all bits set, so -1 | 1 stays -1 and the
    // parts' requests would be lost.
    if (merged->wants_dlr < 0)
        merged->wants_dlr = 0;
    for (int i = 0; i < info->concatmax; i++) {
        auto *slot = static_cast<merge_in_qe_and_id_t *>(pbuf_getat(&info->parts, i));
        QE *part = slot->qe;
        slot->qe = nullptr;
        snprintf(slot->id, sizeof slot->id, "%s", qe_id_s(part));
        // Marks the part as belonging to a joined message; merge_connector clears the flag again
        // if queueing fails and the parts are refused singly.
        part->flags |= QE_FLAG_MERGED_PART;
        pbuf_append(merged->rare->merged_parts, part);
        xlog(XLOG_DEBUG2, "%s: %s qe `%s' gets qe `%s' as part %d\n", fn, name, qe_id_s(merged),
             qe_id_s(part), i + 1);
        // Adds one option per part under the same key. If the joined message is refused,
        // merge_finish_rejected reads them all back to report on each part.
        qe_option_add(merged, MGP_KEY_PART_ID, qe_id_s(part));
        // The joined message asks for every kind of report that some part asked for: 1 and 2 give
        // 3. Each part also gets a report record of its own.
        if (part->wants_dlr > 0) {
            merged->wants_dlr |= part->wants_dlr;
            dlr_add(cc, part, part->wants_dlr);
        }
    }
    // The joined message is no longer a part, so its header must not carry the numbers of one.
    if (merged->udh != nullptr) {
        merged->udh->concatref = -1;
        merged->udh->concatmax = -1;
        merged->udh->concatseq = -1;
    }
    pbuf_append(to_receive, merged);
    return 1;
}

// ---- The pass over one connector ----------------------------------------------------------

// Tells the submitter of refused parts, through a report for each id (source, destination,
// status and error of the refusal).
static void merge_send_reports(connectorchild_t *cc, const std::string &source,
                               const std::string &dest, int status, int error,
                               const std::vector<std::string> &ids)
{
    // The report carries the error as text; a 32-bit number needs at most 11 characters and the
    // terminator.
    char errtext[16];
    snprintf(errtext, sizeof errtext, "%d", error);
    for (const std::string &id : ids) {
        dlrinfo_t info;
        dlrinfo_init(&info);
        info.status = static_cast<mgp_status_t>(status);
        vbuf_append(&info.err, errtext);
        vbuf_append2(&info.part_id, id.data(), (int)id.size());
        dlr_extract_and_send(cc, source.c_str(), dest.c_str(), &info, nullptr);
        dlrinfo_destroy(&info);
    }
}

// Collects the addresses and ids, ends the message, then sends the reports. The order matters:
// after terminateqe the entry must not be read, so whatever the reports need is copied into
// strings first.
static void merge_finish_rejected(connectorchild_t *cc, merge_reject_info_t *r)
{
    static const char fn[] = "merge_connector";
    QE *qe = r->qe;
    const char *s = qe_option_get(qe, MGP_KEY_SOURCEADDR);
    const char *d = qe_option_get(qe, MGP_KEY_DESTADDR);
    std::string source = s != nullptr ? s : "";
    std::string dest = d != nullptr ? d : "";
    std::vector<std::string> ids;
    // The callback is a lambda without captures, as it has to convert to a plain function pointer;
    // the vector reaches it through arg.
    qe_foreach_keyed_option(
        qe, MGP_KEY_PART_ID,
        [](mgp_option_t *option, void *arg) {
            int len = 0;
            const char *text = mgp_option_get2(option, &len);
            if (text != nullptr)
                static_cast<std::vector<std::string> *>(arg)->emplace_back(text, (size_t)len);
        },
        &ids);
    for (const std::string &id : ids)
        xlog(XLOG_DEBUG2, "%s: part %s\n", fn, id.c_str());
    dlrvalue_t dlr = merge_core.should_create_dlr2(cc, qe_option_getint(qe, MGP_KEY_DLR, -1));
    xlog(XLOG_DEBUG2, "%s: %s qe `%s' has dlr value %d\n", fn, cc_name(cc), qe_id_s(qe), dlr);
    // The message's own id is reported along with its part ids, so a refused message with three
    // part options gives four reports. Without a report request none are sent.
    if (dlr > 0) {
        dlr_add(cc, qe, dlr);
        ids.emplace_back(qe_id_s(qe));
    }
    merge_core.terminateqe(cc, qe, CONNECTOR_EVENT_RECEIVE, 0, r->status, r->mgp_error);
    if (dlr > 0)
        merge_send_reports(cc, source, dest, r->status, r->mgp_error, ids);
}

static void merge_free_reject(void *p) { delete static_cast<merge_reject_info_t *>(p); }

// Works in two stages: under merge_in_lock the finished collections are picked out and unlinked,
// then routing, queueing and refusing run without the lock. Incoming parts and the worker may both
// call it, and a collection is handled by whichever pass unlinks it.
void merge_connector(connector_t *connector, time_t now)
{
    static const char fn[] = "merge_connector";
    if (connector == nullptr || connector->merge_in_lock == nullptr)
        return;
    connectorchild_t *cc = merge_core.getdummychild(connector);
    mutex_lock(connector->flaglock);
    bool reject_unmatched = (connector->flags3 & CONNECTOR_FLAG3_REJECT_UNMATCHED_FRAGMENTS) != 0;
    mutex_unlock(connector->flaglock);

    pbuf_t receive, reject, done;
    pbuf_init(&receive, 4, 4, PBUF_NOFREE);
    pbuf_init(&reject, 4, 4, merge_free_reject);
    pbuf_init(&done, 4, 4, PBUF_NOFREE);
    mutex_lock(connector->merge_in_lock);
    // Finished collections are only noted here and removed afterwards, since removing them during
    // the walk would shift the indexes.
    for (int i = 0; i < pbuf_size(connector->merge_in_entries); i++) {
        auto *info = static_cast<merge_in_info_t *>(pbuf_getat(connector->merge_in_entries, i));
        if (info != nullptr &&
            merge_check_parts(cc, info, now, &receive, reject_unmatched ? &reject : nullptr) == 1)
            pbuf_append(&done, info);
    }
    // Unlinked but not freed, as the slots still hold the ids of the saved copies. A part arriving
    // from now on with the same key starts a new collection.
    for (int i = 0; i < pbuf_size(&done); i++)
        pbuf_remove2(connector->merge_in_entries, pbuf_getat(&done, i), PBUF_NOFREE);
    mutex_unlock(connector->merge_in_lock);

    // Every message here ends in one of two ways: queued on the connector that routing chose, or
    // put on the reject list, which already holds the expired parts of a rejecting connector.
    for (int i = 0; i < pbuf_size(&receive); i++) {
        QE *qe = static_cast<QE *>(pbuf_getat(&receive, i));
        int error = 0;
        connector_t *target = merge_core.xroute2(cc, qe, 1, &error);
        if (error == 0 && target == nullptr)
            error = MERGE_ERROR_NOROUTE;
        if (error != 0) {
            merge_reject(&reject, qe, error);
            continue;
        }
        // Queueing consumes the message whatever its result; the parts of a joined one are
        // not its to free, so they are kept here to be refused one by one.
        std::vector<QE *> parts;
        for (int j = 0; j < pbuf_size(qe_rare(qe)->merged_parts); j++)
            parts.push_back(static_cast<QE *>(pbuf_getat(qe_rare(qe)->merged_parts, j)));
        qeid_t id{};
        int rc = merge_core.addqe_and_log(cc, target, qe, 0, &id);
        xlog(XLOG_DEBUG2, "%s: %s inserted merged message at %p which got rc %d and id `%s'\n", fn,
             cc_name(cc), (void *)qe, rc, id.id_s);
        if (rc != 0) {
            // The joined message is gone, so each part is refused in its place with the queueing
            // result as error: three parts give three refusals.
            for (QE *part : parts) {
                part->flags &= ~QE_FLAG_MERGED_PART;
                merge_reject(&reject, part, rc);
            }
        }
    }
    for (int i = 0; i < pbuf_size(&reject); i++)
        merge_finish_rejected(cc, static_cast<merge_reject_info_t *>(pbuf_getat(&reject, i)));
    // Only now may the saved copies of the parts go: their messages are queued or finished.
    for (int i = 0; i < pbuf_size(&done); i++)
        merge_in_info_free(static_cast<merge_in_info_t *>(pbuf_getat(&done, i)));
    // The two NOFREE lists only pointed at messages and collections dealt with above; destroying
    // reject frees its records but not their messages.
    pbuf_destroy(&receive);
    pbuf_destroy(&reject);
    pbuf_destroy(&done);
}

// ---- Taking parts in ----------------------------------------------------------------------

int merge_store(connector_t *connector, QE *qe, vbuf_t *value)
{
    xlog(XLOG_DEBUG2, "%s: %s store message `%s' idin `%s' smscid `%s'\n", "merge_store",
         connector_name(connector), qe_id_s(qe), qe_option_get(qe, MGP_KEY_MESSAGEIDIN),
         qe_option_get(qe, MGP_KEY_SMSCID));
    // The part will be answered as kept: it must survive a power failure, so a store that
    // is not open is a failure too.
    if (merge_db == nullptr || ldb_update_record_synced(merge_db, qe_id_s(qe), -1, value) != 0) {
        xlog(XLOG_ERROR, "%s: could not save part `%s'\n", "merge_store", qe_id_s(qe));
        return -1;
    }
    return 0;
}

// Until the record is safely stored every way out returns 0 with the message as it came, so the
// caller can go on with it. The steps that change something, the charge, the id option and
// wants_dlr, are undone if storing fails.
int merge_in_add(connectorthread_t *ct, QE *qe, char *idbuf)
{
    static const char fn[] = "merge_in_add";
    if (ct == nullptr || !merge_numbers_ok(qe))
        return 0;
    if (!(ct->connector_flags[2] & CONNECTOR_FLAG3_MERGE_IN) ||
        merge_core.build_mergekey == nullptr)
        return 0;
    if (qe_db_getid(qe) != 0)
        return 0;
    connectorchild_t *cc = ct->cc;
    // Paid before it is kept: a part the balance does not pay for goes the normal way,
    // which refuses it.
    if (access_take_parts(cc, 1) != 0)
        return 0;
    uuid_t u;
    uuid_generate(u);
    // Writes 36 characters and a terminator, which is where the 37 bytes asked of idbuf come from.
    uuid_unparse(u, idbuf);
    xlog(XLOG_DEBUG2, "%s: %s qe `%s' gets idin `%s'\n", fn, cc_name(cc), qe_id_s(qe), idbuf);
    const char *before = qe_option_get(qe, MGP_KEY_MESSAGEIDIN);
    std::string previd = before != nullptr ? before : "";
    bool hadid = before != nullptr;
    auto prevdlr = qe->wants_dlr;
    // The id and the report decision are set before packing, so that the entry handed to the
    // packer already has them.
    qe_option_replace(qe, MGP_KEY_MESSAGEIDIN, idbuf);
    qe->wants_dlr = merge_core.should_create_dlr(cc, qe);
    vbuf_t value;
    vbuf_init0(&value);
    int stored = qe_db_pack_and_store(cc->connector, qe, &value, merge_store);
    vbuf_freeptr(&value);
    if (stored != 0) {
        // Answered as kept, a part held only in memory would be lost by a crash: it goes its
        // normal way as a message of its own instead, which the message store keeps.
        if (hadid)
            qe_option_replace(qe, MGP_KEY_MESSAGEIDIN, previd.c_str());
        else
            qe_option_delete(qe, MGP_KEY_MESSAGEIDIN);
        qe->wants_dlr = prevdlr;
        *idbuf = '\0';
        // The message goes on to the normal way, which charges for it itself; keeping this charge
        // would make the submitter pay twice.
        access_give_back_parts(cc, 1);
        return 0;
    }
    // The result needs no check, as merge_numbers_ok already held above. The entry may be gone
    // when this returns.
    merge_add_part(cc, qe, ct->now.wallclock.tv_sec);
    return 1;
}

// ---- Worker, start and stop ---------------------------------------------------------------

static int merge_worker(void *, kaxthread_t *)
{
    xlog(XLOG_DEBUG, "%s: started\n", "merge_worker");
    mutex_lock(merge_state_lock);
    // A stop asked for before the thread ran must not be lost.
    merge_state =
        static_cast<thread_state_t>(KAXTHREADSTATE_IDLE | (merge_state & KAXTHREADSTATE_STOP));
    mutex_unlock(merge_state_lock);
    for (;;) {
        // One time for the whole round, so all connectors are judged by the same clock reading.
        time_t now = xgetsecs2("merge_worker");
        mutex_lock(merge_state_lock);
        // Looked at once a round: a stop asked for during a round lets that round finish, so no
        // connector is left halfway.
        bool stop = (merge_state & KAXTHREADSTATE_STOP) != 0;
        mutex_unlock(merge_state_lock);
        if (stop)
            break;
        pbuf_t *list = merge_core.connector_list != nullptr ? merge_core.connector_list() : nullptr;
        for (int i = 0; i < pbuf_size(list); i++) {
            auto *connector = static_cast<connector_t *>(pbuf_getat(list, i));
            if (connector == nullptr)
                continue;
            // The flag is copied out so that flaglock is free again before merge_connector, which
            // takes it itself.
            mutex_lock(connector->flaglock);
            bool removed = (connector->flags2 & CONNECTOR_FLAG2_REMOVED) != 0;
            mutex_unlock(connector->flaglock);
            if (!removed)
                merge_connector(connector, now);
        }
        pbuf_free(list);
        list_timedwait(merge_waitlist, 1000);
    }
    mutex_lock(merge_state_lock);
    merge_state = KAXTHREADSTATE_DEAD;
    mutex_unlock(merge_state_lock);
    return 1;
}

// State for one reload: now gives all reloaded collections the same starting time, and deathrow
// gathers entries that could not be filed, which merge_in_init frees after the walk.
struct merge_load_info_t {
    time_t now;
    std::vector<QE *> deathrow;
};

static void merge_load_one(QE *qe, const char *name, void *arg)
{
    auto *load = static_cast<merge_load_info_t *>(arg);
    connector_t *connector = merge_core.getbyname(name);
    if (connector == nullptr) {
        xlog(XLOG_DEBUG, "%s: can't find connector `%s'\n", "merge_in_init", name);
        load->deathrow.push_back(qe);
        return;
    }
    // The report request decided when the part was taken in lives on as its DLR option; the
    // part's report record is made only when its message is joined, after this start.
    int asked = qe_option_getint(qe, MGP_KEY_DLR, 0);
    qe->wants_dlr = asked > 0 ? asked : 0;
    // Filing also runs a pass, so a message whose parts are all in the store is joined as soon as
    // the last one is read. On failure the entry is still ours, hence deathrow.
    if (merge_add_part(merge_core.getdummychild(connector), qe, load->now) != 0)
        load->deathrow.push_back(qe);
}

static int merge_load_record(const char *key, size_t keylen, const char *value, size_t valuelen,
                             time_t, void *arg)
{
    xlog(XLOG_DEBUG2, "%s: loaded entry `%.*s'\n", "merge_in_init", (int)keylen, key);
    qe_db_add_from_data(key, (int)keylen, value, (int)valuelen, merge_load_one, arg, 0);
    return 1;
}

// The order matters: the store and table must be ready before the reload, and the lock and wait
// list before the worker, which uses both from its first moments. Without a store the worker still
// starts, but nothing is reloaded.
void merge_in_init(void)
{
    merge_db = ldb_open("merge");
    if (merge_state_lock == nullptr)
        merge_state_lock = mutex_create();
    if (merge_waitlist == nullptr)
        merge_waitlist = list_create_fast(LISTTYPE_LL, nullptr);
    if (merge_db != nullptr && merge_core.getbyname != nullptr) {
        merge_load_info_t load;
        load.now = xgetsecs2("merge_in_init");
        ldb_foreach(merge_db, merge_load_record, &load);
        for (QE *qe : load.deathrow)
            qe_free0(qe);
    }
    mutex_lock(merge_state_lock);
    // Set before the thread exists, so that a shutdown arriving early sees a worker to stop.
    merge_state = KAXTHREADSTATE_IDLE;
    mutex_unlock(merge_state_lock);
    if (kaxthread_create(merge_worker, nullptr) != 0) {
        xlog(XLOG_ERROR, "%s: could not start the worker\n", "merge_in_init");
        mutex_lock(merge_state_lock);
        // Without this a later shutdown would wait for a thread that never started.
        merge_state = KAXTHREADSTATE_DEAD;
        mutex_unlock(merge_state_lock);
    }
}

void merge_in_shutdown(void)
{
    // No lock means that merge_in_init has not run or merge_in_cleanup already has, so there is no
    // worker.
    if (merge_state_lock == nullptr)
        return;
    mutex_lock(merge_state_lock);
    bool running = merge_state != KAXTHREADSTATE_NULL && merge_state != KAXTHREADSTATE_DEAD;
    mutex_unlock(merge_state_lock);
    if (running)
        thread_stopone(merge_state_lock, &merge_state, merge_waitlist);
}

void merge_in_cleanup(void)
{
    // The worker uses this list and the lock until its end, so it must have stopped. Clearing the
    // pointers lets a later merge_in_init create them afresh.
    list_destroy(merge_waitlist);
    merge_waitlist = nullptr;
    mutex_destroy(merge_state_lock);
    merge_state_lock = nullptr;
    merge_state = KAXTHREADSTATE_NULL;
    ldb_close(merge_db);
    merge_db = nullptr;
}
