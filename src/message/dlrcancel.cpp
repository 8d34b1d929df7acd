// Cancel and modify requests of protocol clients: cancelling messages still queued in the
// gateway or already at the SMSC, changing the report request of messages, and cancelling
// everything a user sent. A client reaches only its own user's records.
#include <cstring>
#include <string>
#include <vector>

#include "message/dlr.h"
#include "message/dlrindex.h"

#include "connector/connector.h"
#include "message/kwstore.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/vbuftype.h"

// Finds the records of one user in the engine's maps under busy_lock and turns them into cancel
// descriptions, report changes or delete requests. dlr_delete_qe sorts its matches by
// dlr->keyword: records that have one go to the forwarded array, which dlr_forward_cancel turns
// into requests, and the rest come back as queued entries whose removal happens when
// dlr_messageinfo_free runs. Holds (dlr->busy) keep records alive once the lock is dropped.
// Releasing holds and handing requests to handle_received therefore wait until after the unlock.
static char *dup_or_null(const char *s)
{
    return s != nullptr ? xstrdup(s) : nullptr;
}

static const char *nonempty(const char *s)
{
    return s != nullptr && *s != '\0' ? s : nullptr;
}

// Callers treat the text as borrowed: cancel_address duplicates it before keeping it.
static const char *typed_text(typed_address_t *a)
{
    return a != nullptr && a->address != nullptr ? vbuf_tostring(a->address) : nullptr;
}

// The user logged in on the instance ("" when none).
static std::string user_of(connectorchild_t *cc)
{
    std::string user;
    if (cc == nullptr)
        return user;
    // The name is copied while userlock is held, so callers can go on using it without the lock.
    // The empty result for an instance without a login makes dlr_matching_keyword reject every
    // record.
    mutex_lock(cc->userlock);
    if (cc->username != nullptr)
        user = cc->username;
    mutex_unlock(cc->userlock);
    return user;
}

// ---- Message descriptions -----------------------------------------------------------

dlr_messageinfo_t *dlr_messageinfo_create(const char *id, const char *keyword)
{
    // Zeroed memory leaves flags and dlr clear, so freeing a fresh description deletes nothing
    // from the queue until a caller sets DLR_MESSAGEINFO_QUEUED.
    dlr_messageinfo_t *mess = (dlr_messageinfo_t *)kax_calloc(1, sizeof(dlr_messageinfo_t));
    mess->id = dup_or_null(id);
    mess->keyword = dup_or_null(keyword);
    return mess;
}

// An outgoing address wins over the incoming one, and an empty string counts as missing:
// source_out "" with source_in "4512" gives "4512". When both are missing the address stays null.
dlr_messageinfo_t *dlr_messageinfo_create_from_kwentry(kwentry_t *entry)
{
    dlr_messageinfo_t *mess = dlr_messageinfo_create(entry->kw, entry->kw_out);
    mess->sent_at = entry->sent_at;
    mess->qeid_s = dup_or_null(vbuf_tostring(&entry->qeid_s));
    // A cancel forwarded from it is routed by these: without them it reaches no connector.
    mess->sourceaddr = dup_or_null(nonempty(entry->source_out) != nullptr ? entry->source_out
                                                                          : nonempty(entry->source_in));
    mess->destaddr = dup_or_null(nonempty(entry->dest_out) != nullptr ? entry->dest_out
                                                                      : nonempty(entry->dest_in));
    return mess;
}

// Freeing is an action, not only cleanup: it gives back the hold on the record and, for a queued
// description, deletes the message from the queue. A description must therefore be freed exactly
// once, and only when the cancel is meant to take effect.
void dlr_messageinfo_free(dlr_messageinfo_t *mess)
{
    if (mess == nullptr)
        return;
    dlr_release_ptr(&mess->dlr);
    if ((mess->flags & DLR_MESSAGEINFO_QUEUED) != 0 && mess->id != nullptr && dlr_services.delete_qe != nullptr)
        dlr_services.delete_qe(mess->cc, mess->id);
    kax_free(mess->id);
    kax_free(mess->keyword);
    kax_free(mess->destaddr);
    kax_free(mess->sourceaddr);
    kax_free(mess->qeid_s);
    kax_free(mess);
}

// Frees the descriptions along with the array, so each queued message in it is deleted here.
void dlr_messageinfo_array_free(dlr_messageinfo_array_t *array)
{
    if (array == nullptr)
        return;
    for (dlr_messageinfo_t *mess : *array)
        dlr_messageinfo_free(mess);
    delete array;
}

// ---- Matching -----------------------------------------------------------------------

const char *dlr_matching_keyword(const dlr_query_t *query, dlr_t *dlr, int outgoing)
{
    // Only the asking user's own messages, and only for a query that names something.
    if (query->username == nullptr || *query->username == '\0' || dlr->xusername == nullptr ||
        strcmp(query->username, dlr->xusername) != 0)
        return nullptr;
    // Without this test a query with neither address nor keyword would match every record of the
    // user, and a cancel would take them all.
    if (nonempty(query->sourceaddr) == nullptr && nonempty(query->destaddr) == nullptr &&
        nonempty(query->keyword) == nullptr)
        return nullptr;
    // The destination may equal either form of the address: with destaddrin "12345" and destaddr
    // "4512345", a query for either one passes.
    if (nonempty(query->destaddr) != nullptr) {
        const char *in = typed_text(dlr->destaddrin);
        if ((in == nullptr || strcmp(query->destaddr, in) != 0) && dlr->destaddr != nullptr &&
            strcmp(query->destaddr, dlr->destaddr) != 0)
            return nullptr;
    }
    if (nonempty(query->sourceaddr) != nullptr && dlr->sourceaddr != nullptr &&
        strcmp(query->sourceaddr, dlr->sourceaddr) != 0)
        return nullptr;
    // The first name that is set decides the comparison. With keywordin "a1" and keyword "9f", a
    // query for "a1" matches and one for "9f" does not. A record with none of the three yields
    // null, which callers read as no match.
    const char *kw = dlr->keywordin != nullptr ? dlr->keywordin : dlr->keyword != nullptr ? dlr->keyword : dlr->id;
    // An empty id names no message: an SMPP cancel_sm without message_id cancels by its
    // addresses alone.
    if (nonempty(query->keyword) != nullptr && (kw == nullptr || strcmp(query->keyword, kw) != 0))
        return nullptr;
    // The comparison used the name the client knows, but a cancel going out needs the other one:
    // in the example above, outgoing returns "9f" instead of "a1".
    if (outgoing && dlr->keyword != nullptr)
        return dlr->keyword;
    return kw;
}

// ---- Cancel -------------------------------------------------------------------------

// The address of a forwarded cancel: as sent, else as received, else as the query gave it.
static char *cancel_address(const char *out, typed_address_t *in, const char *query)
{
    if (nonempty(out) != nullptr)
        return xstrdup(out);
    if (nonempty(typed_text(in)) != nullptr)
        return xstrdup(typed_text(in));
    return dup_or_null(query);
}

// Returns the queued matches and passes the ones to forward through *forwarded. Both arrays are
// created even when the engine is not started or nothing matches, and both belong to the caller.
dlr_messageinfo_array_t *dlr_delete_qe(connectorchild_t *cc, const char *sourceaddr, const char *destaddr,
                                       const char *keyword, dlr_messageinfo_array_t **forwarded)
{
    std::string user = user_of(cc);
    const char *name = cc != nullptr && cc->nameno != nullptr ? cc->nameno : "";
    xlog(XLOG_FAC_DLR | XLOG_DEBUG, "%s: %s user `%s' source `%s' dest `%s' keyword `%s'\n", __func__, name,
         user.c_str(), sourceaddr != nullptr ? sourceaddr : "", destaddr != nullptr ? destaddr : "",
         keyword != nullptr ? keyword : "");
    dlr_messageinfo_array_t *result = new dlr_messageinfo_array_t;
    *forwarded = new dlr_messageinfo_array_t;
    std::vector<dlr_t *> fakes;
    dlr_query_t query{};
    query.sourceaddr = sourceaddr;
    query.destaddr = destaddr;
    query.keyword = keyword;
    // The query only points into user, so that string has to outlive the loop.
    query.username = user.c_str();
    query.cc = cc;
    if (dlr_engine.started) {
        mutex_lock(dlr_engine.busy_lock);
        for (auto &e : dlr_engine.idmap) {
            dlr_t *dlr = e.second;
            // Held first: a record another thread holds is not read, since its holder may
            // be replacing the strings the query compares. A hold that finds no match is
            // given back at once; no one can have waited for it meanwhile.
            if (!dlr_hold_locked(dlr))
                continue;
            const char *kw = dlr_matching_keyword(&query, dlr, 1);
            if (kw == nullptr) {
                dlr->busy--;
                continue;
            }
            if (dlr->keyword != nullptr) {
                // At the SMSC: the cancel goes there; the SMSC's report ends the record.
                dlr_messageinfo_t *mess = dlr_messageinfo_create(dlr->id, kw);
                // The addresses are copied while the record is held: a fake record is released
                // before this function returns, yet dlr_forward_cancel still needs them.
                mess->sourceaddr = cancel_address(dlr->sourceaddr, dlr->sourceaddrin, sourceaddr);
                mess->destaddr = cancel_address(dlr->destaddr, dlr->destaddrin, destaddr);
                mess->cc = cc;
                if ((dlr->flags & DLR_FLAG_FAKE) != 0) {
                    // No report will be forwarded for it: it goes at once.
                    dlr->flags |= DLR_FLAG_FREEIT;
                    // The release waits until busy_lock is dropped. The description gets no dlr
                    // pointer, since the hold is given up here and must not be released a second
                    // time.
                    fakes.push_back(dlr);
                } else {
                    // The hold passes to the description, so the record stays held until
                    // dlr_messageinfo_free.
                    mess->dlr = dlr;
                }
                (*forwarded)->push_back(mess);
            } else {
                // Not answered by the SMSC yet: its submit response will forward the cancel.
                dlr->flags |= DLR_FLAG_CANCEL_PENDING;
                dlr_messageinfo_t *mess = dlr_messageinfo_create(dlr->id, kw);
                // This flag is what makes dlr_messageinfo_free delete the queue entry with this
                // id. Forwarded descriptions lack it, since their message has already left the
                // queue.
                mess->flags = DLR_MESSAGEINFO_QUEUED;
                mess->dlr = dlr;
                mess->cc = cc;
                result->push_back(mess);
            }
        }
        mutex_unlock(dlr_engine.busy_lock);
    }
    xlog(XLOG_FAC_DLR | XLOG_DEBUG2, "%s: %s done, found %d records, %d forwarded, %d fake dlrs\n", __func__, name,
         (int)result->size(), (int)(*forwarded)->size(), (int)fakes.size());
    for (dlr_t *dlr : fakes)
        dlr_release(dlr);
    return result;
}

// The array stays with the caller and is not freed here. An entry for which no request can be
// built is skipped, and the ones after it still go out.
void dlr_forward_cancel(connectorchild_t *cc, dlr_messageinfo_array_t *forwarded, int addrton, int addrnpi)
{
    if (forwarded == nullptr)
        return;
    for (dlr_messageinfo_t *mess : *forwarded) {
        dlrinfo_t info;
        dlrinfo_init(&info);
        if (mess->id != nullptr)
            vbuf_append(&info.part_id, mess->id);
        if (mess->keyword != nullptr)
            vbuf_append(&info.keyword, mess->keyword);
        if (mess->sourceaddr != nullptr)
            vbuf_append(&info.sourceaddr, mess->sourceaddr);
        if (mess->destaddr != nullptr)
            vbuf_append(&info.destaddr, mess->destaddr);
        QE *qe = dlr_services.build_forward_delete_qe != nullptr
                     ? dlr_services.build_forward_delete_qe(cc, &info, addrton, addrnpi)
                     : nullptr;
        dlrinfo_destroy(&info);
        if (qe == nullptr)
            continue;
        // Without a receiver nobody takes over the request, so it is freed here.
        if (dlr_services.handle_received != nullptr)
            dlr_services.handle_received(cc, qe, nullptr, nullptr);
        else
            qe_free0(qe);
    }
}

// ---- Modify -------------------------------------------------------------------------

void dlr_modify(connectorchild_t *cc, const char *source, const char *dest, const char *kw, int value)
{
    if (!dlr_engine.started)
        return;
    std::string user = user_of(cc);
    dlr_query_t query{};
    query.sourceaddr = source;
    query.destaddr = dest;
    query.keyword = kw;
    query.username = user.c_str();
    query.cc = cc;
    std::vector<dlr_t *> found;
    mutex_lock(dlr_engine.busy_lock);
    for (auto &e : dlr_engine.idmap) {
        dlr_t *dlr = e.second;
        if (dlr_matching_keyword(&query, dlr, 0) == nullptr)
            continue;
        // The hold keeps the record alive between the unlock and the flag change below, and
        // dlr_release gives it back.
        dlr->busy++;
        found.push_back(dlr);
    }
    mutex_unlock(dlr_engine.busy_lock);
    xlog(XLOG_FAC_DLR | XLOG_DEBUG2, "%s: %s found %d matching dlr's\n", __func__,
         cc != nullptr && cc->nameno != nullptr ? cc->nameno : "", (int)found.size());
    for (dlr_t *dlr : found) {
        // Zero ends the record once its holds are gone. Otherwise bit 0x04 decides: a value of 5
        // marks the record as fake, a value of 1 removes that mark, and both set DLR_FLAG_CHANGED.
        if (value == 0)
            dlr_flags_change(dlr, DLR_FLAG_FREEIT, 0);
        else if ((value & 0x04) != 0)
            dlr_flags_change(dlr, DLR_FLAG_FAKE | DLR_FLAG_CHANGED, 0);
        else
            dlr_flags_change(dlr, DLR_FLAG_CHANGED, DLR_FLAG_FAKE);
        dlr_release(dlr);
    }
}

// Works on the one record belonging to the queue entry, and keeps the entry's MGP_KEY_DLR option
// in step with it. An unchanged value returns early and touches neither.
void dlr_modify_status(connectorchild_t *cc, QE *qe, int wantdlr)
{
    int old = qe_option_getint(qe, MGP_KEY_DLR, 0);
    if (old == wantdlr)
        return;
    // The exclusive or finds a flip of bit 0x04: from 1 to 5 it gives 4, so the record becomes
    // fake and the option 5. From 5 to 1 the fake mark is taken away again.
    if (((old ^ wantdlr) & 0x04) != 0) {
        dlr_t *dlr = dlr_extractbyqe(qe);
        if (dlr != nullptr) {
            if ((wantdlr & 0x04) != 0)
                dlr_flags_change(dlr, DLR_FLAG_FAKE | DLR_FLAG_CHANGED, 0);
            else
                dlr_flags_change(dlr, DLR_FLAG_CHANGED, DLR_FLAG_FAKE);
            // Saved while the hold is still ours, since the record may go once it is released.
            dlr_save(dlr);
            dlr_release(dlr);
        }
        qe_option_replaceint(qe, MGP_KEY_DLR, wantdlr);
    } else if (old != 0 && wantdlr == 0) {
        // Going from 1 to 0 ends up here: the report is no longer wanted, so the record is marked
        // to be freed and the release lets it go.
        dlr_t *dlr = dlr_extractbyqe(qe);
        if (dlr != nullptr) {
            dlr_flags_change(dlr, DLR_FLAG_FREEIT, 0);
            dlr_release(dlr);
        }
        qe_option_replaceint(qe, MGP_KEY_DLR, 0);
    } else if (old == 0) {
        // Going from 0 to 1 ends up here: no report was asked for so far, so a record is added
        // instead of changed.
        qe_option_replaceint(qe, MGP_KEY_DLR, wantdlr);
        dlr_add(cc, qe, wantdlr);
    }
}

// ---- Cancel everything of a user ----------------------------------------------------

void dlr_delete_for_user(connectorthread_t *ct)
{
    if (ct == nullptr || vbuf_length(&ct->username) == 0 || !dlr_engine.started)
        return;
    connectorchild_t *cc = ct->cc;
    const char *user = vbuf_tostring(&ct->username);
    xlog(XLOG_FAC_DLR | XLOG_DEBUG, "%s: %s deleting messages for user `%s'\n", __func__,
         cc != nullptr && cc->nameno != nullptr ? cc->nameno : "", user);
    // Requests are built under busy_lock, because they read the records' strings, but collected so
    // that no handler runs while the lock is held.
    std::vector<QE *> requests;
    if (dlr_services.createqe != nullptr) {
        mutex_lock(dlr_engine.busy_lock);
        for (auto &e : dlr_engine.kwmap) {
            for (dlr_t *dlr : e.second) {
                // A record without a keyword has not been answered by the SMSC, so there is
                // nothing to name in a delete request.
                if (dlr->xusername == nullptr || strcmp(dlr->xusername, user) != 0 || dlr->keyword == nullptr)
                    continue;
                QE *qe = dlr_services.createqe(cc);
                if (qe == nullptr)
                    continue;
                qe_option_addint(qe, MGP_KEY_MSGTYPE, MGP_MSGTYPE_DELETE);
                vbuf_t source, dest;
                vbuf_init0(&source);
                vbuf_init0(&dest);
                if (dlr->sourceaddr != nullptr)
                    vbuf_append(&source, dlr->sourceaddr);
                if (dlr->destaddr != nullptr)
                    vbuf_append(&dest, dlr->destaddr);
                if (dlr_services.setformattedaddresses != nullptr)
                    dlr_services.setformattedaddresses(cc, qe, &source, &dest);
                vbuf_freeptr(&source);
                vbuf_freeptr(&dest);
                // The request names the message by the keyword from the SMSC, not by the record's
                // own id.
                qe_option_add(qe, MGP_KEY_MESSAGEID, dlr->keyword);
                requests.push_back(qe);
            }
        }
        mutex_unlock(dlr_engine.busy_lock);
    }
    for (QE *qe : requests) {
        if (dlr_services.handle_received != nullptr)
            dlr_services.handle_received(cc, qe, nullptr, nullptr);
        else
            qe_free0(qe);
    }
}
