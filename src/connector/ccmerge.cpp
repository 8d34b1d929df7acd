// Merging message parts for sending.
#include "connector/ccmerge.h"

#include <cstdio>
#include <set>
#include <string>

#include "connector/ccdlr.h"
#include "connector/ccstate.h"
#include "connector/connectorlog.h"
#include "connector/connectorqe.h"
#include "daemon/confkeys.h"
#include "daemon/dynconf3.h"
#include "message/dlr.h"
#include "message/merge.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "message/udh.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/mutex.h"
#include "runtime/tree.h"
#include "runtime/vbuftype.h"
#include "store/qedb.h"

// Error code of a refused fragment: a duplicate, or a part whose siblings never came.
static const int MERGE_ERROR_FRAGMENT = 15;

// Read at each use, so a changed setting counts from the next part that arrives; the times already
// stored in waiting entries stay as they are. The last argument, 10, is the value to fall back on.
static time_t merge_expires_setting(void)
{
    return (time_t)dynconf3_get_long_value(nullptr, CONF_MERGE_EXPIRES, 10);
}

// For log lines only: gives %s a printable text when the instance or its name is missing.
static const char *nameno(const connectorchild_t *cc)
{
    return cc != nullptr && cc->nameno != nullptr ? cc->nameno : "(none)";
}

static int reject_unmatched(connectorchild_t *cc)
{
    return (connector_getflags(cc->connector, CONNECTOR_FLAGS3) &
            CONNECTOR_FLAG3_REJECT_UNMATCHED_FRAGMENTS) != 0;
}

// The slot array is made with PBUF_NOFREE, so destroying an entry leaves the parts alive. That
// matters on completion, when the entry goes but the joined message still points to them.
qe_mergeinfo_t *qe_mergeinfo_create(int nparts, time_t now)
{
    auto *info = static_cast<qe_mergeinfo_t *>(kax_calloc(1, sizeof(qe_mergeinfo_t)));
    info->expires = now + merge_expires_setting();
    info->nparts = nparts;
    profiling_init(&info->profdata);
    pbuf_init(&info->parts, nparts, 0, PBUF_NOFREE);
    return info;
}

// Accepts NULL. Whoever frees an entry must have released its parts or handed them on first,
// because their pointers are lost with the slot array.
void qe_mergeinfo_free(qe_mergeinfo_t *info)
{
    if (info == nullptr)
        return;
    pbuf_destroy(&info->parts);
    profiling_release(&info->profdata);
    kax_free(info);
}

// A part of a concatenated message with sound numbers, fetched on a MERGE connector.
static int connector_shouldmerge(connectorchild_t *cc, QE *qe)
{
    // The checks run from cheap to specific, and the connector's MERGE flag comes last. A message
    // turned away here is sent as it is.
    if (qe->udh == nullptr) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s qe %s has no udh, leaving\n", __func__, nameno(cc),
              qe_id_s(qe));
        return 0;
    }
    if (qe->udh->concatmax < 2) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s qe %s doesn't have multiple parts, leaving\n", __func__,
              nameno(cc), qe_id_s(qe));
        return 0;
    }
    // The callers use concatseq - 1 as a slot index without a further check, so this range test
    // protects the array. Part 4 of 3 or part 0 is turned away; part 3 of 3 gets slot 2.
    if (qe->udh->concatmax > MERGE_MAXPARTS || qe->udh->concatseq < 1 ||
        qe->udh->concatseq > qe->udh->concatmax) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s qe %s has invalid concat info, leaving\n", __func__,
              nameno(cc), qe_id_s(qe));
        return 0;
    }
    return (connector_getflags(cc->connector, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_MERGE) != 0;
}

// The joined message of a complete entry. REQUIRES: mergelock.
static QE *merge_join(connectorchild_t *cc, qe_mergeinfo_t *info, int total)
{
    // Slot 0 is filled, since the caller joins only complete entries. Part 1 therefore supplies
    // the options of the joined message, whatever order the parts came in.
    QE *first = static_cast<QE *>(pbuf_getat(&info->parts, 0));
    CCLOG(cc, XLOG_DEBUG, "%s: %s Found all %d parts for qe %s, total length %d\n",
          "connector_merge", nameno(cc), info->nparts, qe_id_s(first), total);
    QE *merged = qe_create();
    connector_copyfrompart(merged, first);
    // The option copy leaves out the id, so the joined message needs one of its own.
    qe_db_getid(merged);
    // The measurement is moved, not shared: the entry's copy is reset at once, because freeing the
    // entry releases whatever is still there.
    merged->profdata = info->profdata;
    profiling_init(&info->profdata);
    // A second list in part order, as the entry with its own slot array is removed right after the
    // join. It does not own the parts either.
    pbuf_t *parts = pbuf_create(info->nparts, 0, PBUF_NOFREE);
    qe_rare_get(merged)->parts = parts;
    for (int i = 0; i < info->nparts; i++)
        pbuf_append(parts, pbuf_getat(&info->parts, i));
    merge_bodies(cc, merged, parts);
    // The header copied from part 1 would still call this one part of several. With concatmax at
    // -1, connector_shouldmerge turns the joined message away if it is fetched again.
    if (merged->udh != nullptr) {
        merged->udh->concatref = -1;
        merged->udh->concatseq = -1;
        merged->udh->concatmax = -1;
    }
    // Read back after the join for the log line only; the total logged earlier is the sum of the
    // parts' length options.
    int len = 0;
    qe_option_get2(merged, MGP_KEY_MESSAGE, &len);
    CCLOG(cc, XLOG_DEBUG, "%s: %s QE `%s' has merged body from %d parts, total length %d, udh "
          "length %d\n",
          "connector_merge", nameno(cc), qe_id_s(merged), info->nparts, len,
          merged->udh != nullptr ? udh_length(merged->udh) : 0);
    return merged;
}

// Files the part under its key and then takes one of three ways: it waits, it meets an earlier
// part with the same number, or it completes the message. All work on the tree happens in one hold
// of mergelock, so two instances fetching the last two parts cannot both miss or both join the
// message.
QE *connector_merge(connectorchild_t *cc, QE *qe, time_t now)
{
    if (qe == nullptr || cc == nullptr || cc->connector == nullptr ||
        !connector_shouldmerge(cc, qe))
        return qe;
    connector_t *connector = cc->connector;
    int reject = reject_unmatched(cc);
    int seq = qe->udh->concatseq;
    // Marked before the part enters the tree: from then on another instance may release it under
    // mergelock and clear the mark, which must not be set again afterwards.
    qe_setmerging(qe, 1);
    vbuf_t key;
    vbuf_init0(&key);
    connector_build_mergekey(cc, qe, &key);

    QE *result = nullptr;
    QE *duplicate = nullptr;
    char seen_id[QE_ID_SIZE] = "";
    mutex_lock(connector->mergelock);
    auto *info = static_cast<qe_mergeinfo_t *>(tree_getvalue(connector->parts, &key));
    if (info != nullptr) {
        // Every further part, even a duplicate, extends the wait of the whole entry. With a
        // setting of 10, part 1 at time 100 gives 110, and part 2 at 108 moves that to 118.
        info->expires = now + merge_expires_setting();
    } else {
        CCLOG(cc, XLOG_DEBUG, "%s: %s creating new part list for qe %s\n", __func__,
              nameno(cc), qe_id_s(qe));
        info = qe_mergeinfo_create(qe->udh->concatmax, now);
        // The first part seen hands its measurement to the entry, and its own is reset so that
        // only one of the two holds it. Later parts keep theirs.
        info->profdata = qe->profdata;
        profiling_init(&qe->profdata);
        tree_setvalue(connector->parts, &key, info);
    }
    // The part count belongs to the key, so an entry found here has nparts equal to this part's
    // concatmax and the slot exists.
    auto *existing = static_cast<QE *>(pbuf_getat(&info->parts, seq - 1));
    if (existing != nullptr) {
        if (reject) {
            // The id is copied as text while the lock is held, because after the unlock another
            // instance may release or join the waiting part.
            snprintf(seen_id, sizeof seen_id, "%s", qe_id_s(existing));
            duplicate = qe;
        } else {
            // The newer part takes the slot and the older one leaves, unmarked, to be sent singly.
            // The number of filled slots stays the same, so the entry cannot become complete here
            // and needs no check.
            pbuf_putat(&info->parts, seq - 1, qe);
            qe_setmerging(existing, 0);
            CCLOG(cc, XLOG_DEBUG, "%s: %s part %d has already been seen, sending qe %s as is\n",
                  __func__, nameno(cc), seq, qe_id_s(existing));
            result = existing;
        }
    } else {
        pbuf_putat(&info->parts, seq - 1, qe);
        // Only a newly filled slot can complete the message. The walk stops at the first gap: with
        // parts 1 and 3 of 3 present it stops at part 2, and the total is then not used.
        int total = 0;
        int complete = 1;
        for (int i = 0; i < info->nparts; i++) {
            auto *part = static_cast<QE *>(pbuf_getat(&info->parts, i));
            if (part == nullptr) {
                CCLOG(cc, XLOG_DEBUG, "%s: %s still hasn't got part %d\n", __func__, nameno(cc),
                      i + 1);
                complete = 0;
                break;
            }
            total += qe_option_getint(part, MGP_KEY_MESSAGELEN, 0);
        }
        if (complete) {
            result = merge_join(cc, info, total);
            // Comes after the join, which reads the slots and moves the measurement out of the
            // entry.
            tree_remove(connector->parts, &key, nullptr);
        }
    }
    mutex_unlock(connector->mergelock);
    vbuf_freeptr(&key);

    if (duplicate != nullptr) {
        // Reported and logged outside mergelock: the report may be routed and queued.
        CCLOG(cc, XLOG_INFO,
              "%s: %s part %d has already been seen in message %s, discarding duplicate "
              "message fragment %s\n",
              __func__, nameno(cc), seq, seen_id, qe_id_s(duplicate));
        connector_log_qe(cc, CONNECTOR_EVENT_SEND, duplicate,
                         logdata_create2(0, MERGE_ERROR_FRAGMENT, "duplicate fragment"));
        dlr_send(cc, duplicate, MGP_STATUS_DELETED, MERGE_ERROR_FRAGMENT, "duplicate");
        // Freed last, as the log record and the delivery report both read it. The part that came
        // first stays in its slot.
        qe_free(duplicate);
    }
    return result;
}

// The scan over the entries (tree_removebyfunc): releases the first part of the first
// entry that is due, and removes every entry left without a part, so that dead entries
// neither pile up nor are scanned again.
static int merge_expired_scan(void *value, void *arg)
{
    // Returning nonzero has the entry removed. Entries not yet due and entries seen after a part
    // was found pass through unchanged, unless they are empty.
    auto *info = static_cast<qe_mergeinfo_t *>(value);
    auto *scan = static_cast<qe_merge_expired_t *>(arg);
    if (info->expires > scan->now) {
        CCLOG(scan->cc, XLOG_DEBUG2, "%s: %s entry at %p expires in %ld seconds\n",
              "connector_merge_expired", nameno(scan->cc), (void *)info,
              (long)(info->expires - scan->now));
    } else if (scan->qe == nullptr) {
        // Takes the lowest part present, one per scan. If parts 1 and 3 of 3 wait, one fetch
        // releases part 1 and the next part 3, and that second scan also drops the entry.
        for (int i = 0; i < info->nparts; i++) {
            auto *part = static_cast<QE *>(pbuf_getat(&info->parts, i));
            if (part == nullptr)
                continue;
            // Emptied before the part is handed out, or a later scan would release the same
            // message again.
            pbuf_putat(&info->parts, i, nullptr);
            qe_setmerging(part, 0);
            CCLOG(scan->cc, XLOG_DEBUG, "%s: %s entry at %p releases qe `%s'\n",
                  "connector_merge_expired", nameno(scan->cc), (void *)info, qe_id_s(part));
            scan->qe = part;
            break;
        }
    }
    return pbuf_size(&info->parts) == 0;
}

// Runs the scan under mergelock and handles what it found after the unlock, when the part is out
// of the tree and belongs to this call alone.
QE *connector_merge_expired(connectorchild_t *cc, time_t now)
{
    if (cc == nullptr || cc->connector == nullptr)
        return nullptr;
    connector_t *connector = cc->connector;
    qe_merge_expired_t scan = {now, cc, nullptr};
    mutex_lock(connector->mergelock);
    // After a release the time is not moved on, so the next fetch scans again at once and overdue
    // parts leave without a pause between them.
    if (now >= connector->expire_merge_after) {
        tree_removebyfunc(connector->parts, merge_expired_scan, &scan);
        // Nothing due: the next scan waits a second.
        if (scan.qe == nullptr)
            connector->expire_merge_after = now + 1;
    }
    mutex_unlock(connector->mergelock);
    QE *qe = scan.qe;
    if (qe == nullptr)
        return nullptr;
    CCLOG(cc, XLOG_DEBUG, "%s: %s found qe `%s'\n", __func__, nameno(cc), qe_id_s(qe));
    // Without the reject flag the part goes out singly. With it, the part is ended here with an
    // error and the caller gets NULL, just as when nothing was due.
    if (!reject_unmatched(cc))
        return qe;
    dlrvalue_t wanted = connector_should_create_dlr2(cc, qe_option_getint(qe, MGP_KEY_DLR, 0));
    if (wanted > 0)
        dlr_add(cc, qe, wanted);
    connector_terminateqe2(cc, qe, CONNECTOR_EVENT_RECEIVE, 0, MGP_STATUS_REJECTED,
                           MERGE_ERROR_FRAGMENT, nullptr);
    return nullptr;
}

void connector_unmerge(connectorchild_t *cc, QE *qe)
{
    if (qe == nullptr || cc == nullptr || cc->connector == nullptr || qe->udh == nullptr)
        return;
    // The same test as on the way in, which also keeps the slot index below within the part count.
    if (!connector_shouldmerge(cc, qe))
        return;
    connector_t *connector = cc->connector;
    vbuf_t key;
    vbuf_init0(&key);
    connector_build_mergekey(cc, qe, &key);
    int slot = qe->udh->concatseq - 1;
    mutex_lock(connector->mergelock);
    auto *info = static_cast<qe_mergeinfo_t *>(tree_getvalue(connector->parts, &key));
    // Compares the pointer, not just the number: a duplicate may have taken the slot meanwhile,
    // and that other message must stay.
    if (info != nullptr && pbuf_getat(&info->parts, slot) == qe) {
        pbuf_putat(&info->parts, slot, nullptr);
        // Its siblings still wait and are released as usual; an entry left empty goes.
        if (pbuf_size(&info->parts) == 0)
            tree_remove(connector->parts, &key, nullptr);
    }
    mutex_unlock(connector->mergelock);
    vbuf_freeptr(&key);
}

// Length-prefixed, so that no user or connector name can be read as another one's.
static void mergekey_append_name(vbuf_t *key, const char *name)
{
    // The name "ab" becomes "2:ab/" and a missing name becomes "0:/", so a slash or digits inside
    // a name cannot shift the field borders.
    std::string field = name != nullptr ? name : "";
    vbuf_append(key, (std::to_string(field.size()) + ":" + field + "/").c_str());
}

void connector_build_mergekey(connectorchild_t *cc, QE *qe, vbuf_t *key)
{
    vbuf_init(key);
    // Parts join only with parts of the same user that came in on the same connector: with
    // source, destination and reference alone, another user who knows (or guesses) them
    // has their part sent in another's message, charged to whoever sent part 1.
    const char *connector = qe_option_get(qe, MGP_KEY_CONNECTOR);
    if (connector == nullptr && cc != nullptr && cc->connector != nullptr)
        connector = cc->connector->name;
    // User ann on connector in1, from 100 to 200, reference 7 of 3 parts, gives
    // "3:ann/3:in1/100/200/7/3". The part number is left out, since it differs between siblings.
    mergekey_append_name(key, qe_option_get(qe, MGP_KEY_USERNAME));
    mergekey_append_name(key, connector);
    const char *source = qe_option_get(qe, MGP_KEY_SOURCEADDR);
    const char *dest = qe_option_get(qe, MGP_KEY_DESTADDR);
    char numbers[32];
    // Without a header both numbers are -1. Two ints of at most 11 characters, the slash and the
    // terminator fit into 32 bytes.
    snprintf(numbers, sizeof numbers, "%d/%d", qe->udh != nullptr ? qe->udh->concatref : -1,
             qe->udh != nullptr ? qe->udh->concatmax : -1);
    vbuf_append(key, source != nullptr ? source : "");
    vbuf_append(key, "/");
    vbuf_append(key, dest != nullptr ? dest : "");
    vbuf_append(key, "/");
    vbuf_append(key, numbers);
}

// The state of one copy run: the target, and the keys whose old values in the target have already
// been cleared.
struct copy_arg_t {
    QE *qe;
    std::set<int> seen;
};

// Called for each option of the part. The keys skipped describe that one part or its body, and the
// target keeps whatever it has for them.
static void copy_one(mgp_option_t *option, void *arg)
{
    auto *c = static_cast<copy_arg_t *>(arg);
    switch (option->key) {
    case MGP_KEY_ID:
    case MGP_KEY_MESSAGE:
    case MGP_KEY_CONCATSMSREF:
    case MGP_KEY_CONCATSMSSEQ:
    case MGP_KEY_CONCATSMSMAX:
        return;
    default:
        break;
    }
    // A repeatable option keeps all its copies: the target's own go before the first.
    if (c->seen.insert(option->key).second)
        qe_option_delete(c->qe, option->key);
    // If the target has X and the part has A and B under one key, A first clears X and B is then
    // only added, leaving A and B. The duplicate gives the target its own option, so the part
    // keeps its list.
    qe_option_add0(c->qe, mgp_option_dup(option));
}

void connector_copyfrompart(QE *qe, QE *part)
{
    if (qe == nullptr || part == nullptr)
        return;
    copy_arg_t c{qe, {}};
    qe_foreach_option(part, copy_one, &c);
}
