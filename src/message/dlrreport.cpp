// Incoming reports and report messages: the error code of a report, finding its record,
// the report message for the sender, the failover connector, keeping or ending the record,
// the SMSC's submit response and the reports the gateway makes itself.
#include <cerrno>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "message/dlr.h"
#include "message/dlrindex.h"

#include "connector/ccstate.h"
#include "connector/connector.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "routing/routelog.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/mutex.h"
#include "runtime/pbuf.h"
#include "runtime/periodic.h"
#include "runtime/xtime.h"
#include "store/dlrdb.h"
#include "store/numbermap.h"

dlr_services_t dlr_services;

// ---- dlrinfo_t ----------------------------------------------------------------------

static vbuf_t *info_bufs(dlrinfo_t *info, int i)
{
    vbuf_t *bufs[] = {&info->keyword, &info->err, &info->infotext, &info->mcc, &info->mnc, &info->msc,
                      &info->imsi, &info->sourceaddr, &info->destaddr, &info->statustext, &info->service_type,
                      &info->part_id};
    return i < (int)(sizeof bufs / sizeof bufs[0]) ? bufs[i] : nullptr;
}

void dlrinfo_init(dlrinfo_t *info)
{
    if (info == nullptr)
        return;
    memset(info, 0, sizeof *info);
    info->bufferedstatus = -1;
    info->network_error = -1;
    info->npdus = -1;
    for (int i = 0; vbuf_t *b = info_bufs(info, i); i++)
        vbuf_init0(b);
}

dlrinfo_t *dlrinfo_create(void)
{
    dlrinfo_t *info = (dlrinfo_t *)kax_calloc(1, sizeof(dlrinfo_t));
    dlrinfo_init(info);
    return info;
}

void dlrinfo_destroy(dlrinfo_t *info)
{
    if (info == nullptr)
        return;
    for (int i = 0; vbuf_t *b = info_bufs(info, i); i++)
        vbuf_freeptr(b);
    kax_free(info->proxydata);
    info->proxydata = nullptr;
}

void dlrinfo_free(dlrinfo_t *info)
{
    if (info == nullptr)
        return;
    dlrinfo_destroy(info);
    kax_free(info);
}

void dlrinfo_free_ptr(dlrinfo_t **info)
{
    if (info != nullptr) {
        dlrinfo_free(*info);
        *info = nullptr;
    }
}

// ---- Helpers ------------------------------------------------------------------------

static const char *text_or_null(const vbuf_t *b)
{
    return vbuf_length(b) > 0 ? vbuf_tostring(b) : nullptr;
}

static int is_final(int status)
{
    switch (status) {
    case MGP_STATUS_DELIVERED:
    case MGP_STATUS_FAILED:
    case MGP_STATUS_DELETED:
    case MGP_STATUS_EXPIRED:
    case MGP_STATUS_REJECTED:
    case MGP_STATUS_CANCELED:
    case MGP_STATUS_ORPHANED:
        return 1;
    default:
        return 0;
    }
}

static void free_unhanded(QE *qe)
{
    qe_free0(qe);
}

// Set when a message handed on by this thread could not be saved (1 or 7: the store
// refused it), so that a receipt that waited is not answered with success for it.
static thread_local bool handoff_unsaved = false;

static int note_handoff(int rc)
{
    if (rc == 1 || rc == 7)
        handoff_unsaved = true;
    return rc;
}

static int hand_received(connectorchild_t *cc, QE *qe, qeid_t *id)
{
    if (dlr_services.handle_received != nullptr)
        return note_handoff(dlr_services.handle_received(cc, qe, id, nullptr));
    free_unhanded(qe);
    return -1;
}

// hand_received, then done (arg, rc) once the message's fate is settled.
static int hand_received_then(connectorchild_t *cc, QE *qe, qeid_t *id, void (*done)(void *, int), void *arg)
{
    if (dlr_services.handle_received_then != nullptr)
        return note_handoff(dlr_services.handle_received_then(cc, qe, id, done, arg));
    int rc = hand_received(cc, qe, id);
    done(arg, rc);
    return rc;
}

static void add_if(QE *qe, int key, const char *text)
{
    if (text != nullptr)
        qe_option_add(qe, key, text);
}

// ---- Searching ----------------------------------------------------------------------

// ---- Receipts that came before their submit response ---------------------------------

// A receipt that found no record while sent messages still waited for their submit
// response: the SMSC may send it before that response is handled (on another session, or
// ahead of the response on the same one). Answered and then lost, it would never reach the
// sender; so it waits here, copied, until a record takes its SMSC id (dlr_update) or
// DLR_PARK_SECS have passed, and then, at the next expiry pass, goes the way of any receipt.
struct dlr_parked_t {
    connectorchild_t *cc;
    std::string keyword; // as searched: after DLR_IDSTRIP
    std::string mess;    // what info.mess points into
    dlrinfo_t info;      // owns its buffers and its qe
    time_t until;
};

static dlr_parked_t *parked_create(connectorchild_t *cc, const char *keyword, dlrinfo_t *info, time_t until)
{
    auto *p = new dlr_parked_t{};
    p->cc = cc;
    p->keyword = keyword;
    p->until = until;
    dlrinfo_t *c = &p->info;
    dlrinfo_init(c);
    c->status = info->status;
    c->bufferedstatus = info->bufferedstatus;
    c->message_error = info->message_error;
    c->network_error = info->network_error;
    c->npdus = info->npdus;
    c->sdate = info->sdate;
    c->ddate = info->ddate;
    c->received_at = info->received_at;
    c->cc = info->cc;
    if (info->mess != nullptr) {
        p->mess.assign(info->mess, info->messlen > 0 ? (size_t)info->messlen : 0);
        c->mess = p->mess.c_str();
        c->messlen = (int32_t)p->mess.size();
    }
    for (int i = 0; vbuf_t *b = info_bufs(info, i); i++)
        if (vbuf_length(b) > 0)
            vbuf_appendbuf(info_bufs(c, i), b);
    c->qe = info->qe;
    info->qe = nullptr;
    c->answer = info->answer;
    c->answer_arg = info->answer_arg;
    info->answer_arg = nullptr;
    return p;
}

// The peer's answer to a waiting receipt, once: rc 0 after its report went its way.
static void parked_answer(dlr_parked_t *p, int rc)
{
    void *arg = p->info.answer_arg;
    p->info.answer_arg = nullptr;
    if (arg != nullptr && p->info.answer != nullptr)
        p->info.answer(arg, rc);
}

static void parked_free(dlr_parked_t *p)
{
    parked_answer(p, -1);
    qe_free_ptr(&p->info.qe);
    dlrinfo_destroy(&p->info);
    delete p;
}

// REQUIRES: busy_lock. Whether a message was sent lately whose submit response has not been
// handled; the entries too old to wait for are forgotten.
static bool awaiting_recent_locked(time_t now)
{
    auto &awaiting = dlr_engine.awaiting;
    for (auto it = awaiting.begin(); it != awaiting.end();) {
        if (it->second + DLR_PARK_SECS >= now)
            return true;
        it = awaiting.erase(it);
    }
    return false;
}

// A receipt fit only a message that left through a connector not named as reaching the
// same SMSC: most likely a transmitter and receiver pair that the operator has not named
// together. Said through the repeated-message log, since a peer can send many.
static void hint_unreached(connector_t *arrival, const std::string &via)
{
    if (arrival == nullptr || arrival->name == nullptr)
        return;
    std::string line = std::string("receipts on connector `") + arrival->name + "' fit messages sent through `" +
                       via + "', which its DLR_CONNECTORS does not name";
    vbuf_t text;
    vbuf_init0(&text);
    vbuf_append2(&text, line.data(), (int)line.size());
    periodic_entry(nullptr, XLOG_FAC_DLR | XLOG_INFO, &text);
    vbuf_freeptr(&text);
}

// The keyword search. With may_park, a receipt that finds nothing while a sent message
// still waits for its submit response is parked instead: a copy of info that takes
// info->qe over. *parked tells.
static dlr_t *extract_or_park(connectorchild_t *cc, const char *keyword, dlrinfo_t *info, bool may_park,
                              bool *parked)
{
    if (parked != nullptr)
        *parked = false;
    if (!dlr_engine.started)
        return nullptr;
    connector_t *connector = cc != nullptr ? cc->connector : nullptr;
    const char *kw = keyword;
    if (kw != nullptr) {
        while (*kw == '0')
            kw++;
        if (*kw == '\0')
            return nullptr;
    }
    int minmatch = connector != nullptr ? connector->dlrminmatchlength : 0;
    int ignorekw =
        (dlr_connector_flags(connector, CONNECTOR_FLAGS) & CONNECTOR_FLAG_DLRIGNOREKEYWORD) != 0;
    int64_t kwint = kw != nullptr && !ignorekw ? dlr_keyword_number(kw) : 0;

    deadline_t deadline;
    deadline_init(DLR_HOLD_WAIT_MSECS / 100, &deadline);
    mutex_lock(dlr_engine.busy_lock);
    dlr_t *dlr = nullptr;
    std::string unreached_via;
    for (;;) {
        dlrfindarg_t arg{};
        arg.destaddr = info != nullptr ? vbuf_tostring(&info->destaddr) : "";
        arg.sourceaddr = info != nullptr ? vbuf_tostring(&info->sourceaddr) : "";
        arg.info = info;
        arg.cc = cc;
        arg.func = dlr_keyword_test;
        arg.keyword = kw;
        arg.keywordint = kwint;
        arg.minmatchlengthdest = minmatch - 1;
        arg.minmatchlengthsource = minmatch - 1;
        if (ignorekw) {
            arg.func = dlr_address_test;
            arg.keyword = nullptr;
            arg.keywordint = 0;
        }
        dlr = dlr_db_extract(&arg, arg.keyword, arg.keyword != nullptr ? (int)strlen(arg.keyword) : 0);
        if (dlr == nullptr && arg.unreached != nullptr)
            unreached_via = arg.unreached->outconnector;
        // A record that fits is being worked on (a submit response, another report): the
        // report waits for it instead of passing it by as unmatched.
        if (dlr != nullptr || !arg.held_seen || dlr_wait_release_locked(&deadline) != 0)
            break;
    }
    // Decided under the lock under which dlr_update enters a record under its SMSC id: a
    // receipt is parked before that, and is then marked by dlr_update, or finds the record.
    if (dlr == nullptr && may_park && kw != nullptr && !ignorekw) {
        time_t now = dlr_now();
        if (dlr_engine.parked.size() < (size_t)DLR_PARK_MAX && awaiting_recent_locked(now)) {
            dlr_engine.parked.push_back(parked_create(cc, keyword, info, now + DLR_PARK_SECS));
            if (parked != nullptr)
                *parked = true;
        }
    }
    mutex_unlock(dlr_engine.busy_lock);
    if (dlr == nullptr && !unreached_via.empty() && (parked == nullptr || !*parked))
        hint_unreached(connector, unreached_via);
    return dlr;
}

dlr_t *dlr_extract(connectorchild_t *cc, const char *keyword, dlrinfo_t *info)
{
    return extract_or_park(cc, keyword, info, false, nullptr);
}

// ---- Report messages ----------------------------------------------------------------

QE *dlr_createqe(connector_t *connector, dlr_t *dlr, int status)
{
    time_t now = 0;
    int usecs = 0;
    xgettime2(&now, &usecs);
    if (now <= 0)
        return nullptr;
    struct timeval delay = dlr != nullptr ? dlr->delay : dlr_delay;
    struct timeval hold;
    xgettime_hold(&hold);
    tv_add(&hold, &delay);
    QE *qe = qe_create_at2(hold.tv_sec, hold.tv_usec);
    if (connector != nullptr)
        add_if(qe, MGP_KEY_CONNECTOR, connector->name);
    qe_option_addint(qe, MGP_KEY_MSGTYPE, MGP_MSGTYPE_DLR);
    qe_option_addint(qe, MGP_KEY_STATUS, status);
    qe_option_addint(qe, MGP_KEY_STARTSECS, (int32_t)now);
    qe_option_addint(qe, MGP_KEY_STARTMSECS, usecs / 1000);
    if (dlr != nullptr) {
        add_if(qe, MGP_KEY_XUSERNAME, dlr->xusername);
        add_if(qe, MGP_KEY_PLUGINARG, dlr->pluginarg);
        add_if(qe, MGP_KEY_MESSAGEIDIN, dlr->keywordin);
        add_if(qe, MGP_KEY_ORIGID, dlr->id);
        if (dlr->destaddrin->address != nullptr) {
            qe_option_add(qe, MGP_KEY_DESTADDR, vbuf_tostring(dlr->destaddrin->address));
            qe_option_addint(qe, MGP_KEY_DESTADDRTON, dlr->destaddrin->ton);
            qe_option_addint(qe, MGP_KEY_DESTADDRNPI, dlr->destaddrin->npi);
        }
        add_if(qe, MGP_KEY_DLRADDRESS, dlr->dlraddress);
        add_if(qe, MGP_KEY_DLRPID, dlr->dlrpid);
        if (dlr->submitted > 0)
            qe_option_addtime(qe, MGP_KEY_SUBMITTS, dlr->submitted);
        if (dlr->donets > 0)
            qe_option_addtime(qe, MGP_KEY_DONETS, dlr->donets);
        // The record keeps only these options for its report.
        for (int key : {MGP_KEY_IMSI, MGP_KEY_MCC, MGP_KEY_MNC, MGP_KEY_MSC, MGP_KEY_ORIGINAL_CHARGE})
            add_if(qe, key, mgp_oh_get(&dlr->options, key));
    }
    qe_option_addint(qe, MGP_KEY_VP, dlrvp);
    if (dlr != nullptr && dlr->route != nullptr)
        qe_option_add(qe, MGP_KEY_ROUTE, dlr->route);
    else if (dlr != nullptr && dlr->connectorname != nullptr)
        qe_option_add(qe, MGP_KEY_ROUTEDLR, dlr->connectorname);
    return qe;
}

// Marks the record done with a final status; true when it is done, and goes.
static bool mark_done(dlr_t *dlr, int status)
{
    if (is_final(status))
        dlr->flags |= DLR_FLAG_DONE;
    if ((dlr->flags & DLR_FLAG_DONE) == 0)
        return false;
    dlr->flags = (dlr->flags | DLR_FLAG_FREEIT) & ~(DLR_FLAG_KEEP_STORED | DLR_FLAG_CHANGED);
    return true;
}

// REQUIRES: busy_lock, taken with dlr_engine_lock.
static int keepifneeded_locked(dlr_t *dlr, int status)
{
    if (mark_done(dlr, status)) {
        dlr_release_locked(dlr);
        return 0;
    }
    dlr_save_locked(dlr);
    dlr_release_locked(dlr);
    return 1;
}

int dlr_keepifneeded(dlr_t *dlr, int status)
{
    if (dlr == nullptr)
        return 0;
    if (!dlr_engine.started)
        return mark_done(dlr, status) ? 0 : 1;
    dlr_engine_lock();
    int kept = keepifneeded_locked(dlr, status);
    dlr_engine_unlock();
    return kept;
}

int dlr_keep_or_remove(QE *qe, dlr_t *dlr, int status)
{
    if (dlr == nullptr)
        return 0;
    // Read before the record may go.
    std::string connectorname = dlr->connectorname != nullptr ? dlr->connectorname : "";
    int kept = dlr_keepifneeded(dlr, status);
    if (!kept && qe != nullptr && dlr_services.kwstore_remove != nullptr) {
        connector_t *connector =
            dlr_services.getbyname != nullptr ? dlr_services.getbyname(connectorname.c_str()) : nullptr;
        dlr_services.kwstore_remove(connector, qe_option_get(qe, MGP_KEY_SOURCEADDR),
                                    qe_option_get(qe, MGP_KEY_DESTADDR), qe_option_get(qe, MGP_KEY_MESSAGEIDIN));
    }
    return kept;
}

void dlr_post_response(connectorchild_t *cc, QE *qe, int)
{
    if (qe == nullptr)
        return;
    dlr_response_t *resp = (dlr_response_t *)qe_rare(qe)->dlr_proxydata;
    if (resp != nullptr) {
        qe->rare->dlr_proxydata = nullptr;
        qe->rare->dlr_post_response = nullptr;
        dlr_keep_or_remove(qe, resp->dlr, resp->status);
        kax_free(resp);
    }
    if (qe_rare(qe)->post_response != nullptr)
        qe->rare->post_response(cc, qe, 0);
}

// A record whose final report was handed on: it goes only once that report is durably
// queued, so that a report refused (or lost in a crash) before then finds the record
// again when the SMSC sends it once more.
struct dlr_ending_t {
    std::string id;
    int status;
    std::string connectorname;
    std::string source, dest, messageidin; // of the report message, for the keyword store
};

static std::string text_of(const char *s)
{
    return s != nullptr ? s : "";
}

static void ending_done(void *arg, int rc)
{
    auto *e = static_cast<dlr_ending_t *>(arg);
    dlr_t *dlr = nullptr;
    bool ended = false;
    int timedout = 0;
    if (rc == 0 && dlr_engine.started) {
        // The common case: found, ended and let go under one taking of the engine's lock.
        dlr_engine_lock();
        dlr = dlr_hold_cached_locked(e->id.c_str(), &timedout);
        if (dlr != nullptr) {
            keepifneeded_locked(dlr, e->status);
            ended = true;
        }
        dlr_engine_unlock();
    }
    if (dlr == nullptr && !timedout)
        dlr = dlr_extractbyid(e->id.c_str());
    if (dlr != nullptr && rc == 0) {
        if (!ended)
            dlr_keepifneeded(dlr, e->status);
        if (dlr_services.kwstore_remove != nullptr) {
            connector_t *connector =
                dlr_services.getbyname != nullptr ? dlr_services.getbyname(e->connectorname.c_str()) : nullptr;
            dlr_services.kwstore_remove(connector, e->source.empty() ? nullptr : e->source.c_str(),
                                        e->dest.empty() ? nullptr : e->dest.c_str(),
                                        e->messageidin.empty() ? nullptr : e->messageidin.c_str());
        }
    } else if (dlr != nullptr) {
        // Refused: the record waits for the report again, under its SMSC id.
        xlog(XLOG_FAC_DLR | XLOG_WARNING, "%s: report for dlr %s refused (%d), record kept\n", __func__,
             e->id.c_str(), rc);
        dlr_flags_change(dlr, 0, DLR_FLAG_DONE);
        dlr_save(dlr);
        dlr_release(dlr);
    }
    delete e;
}

// The request value of the record and the report's status decide whether the sender sees
// the report; 1 to forward.
static int sender_wants(dlr_t *dlr, int status, const char *destaddr)
{
    int value = dlr->status;
    if (is_final(status)) {
        if (dlr_services.failure_update != nullptr)
            dlr_services.failure_update(destaddr, status == MGP_STATUS_DELIVERED);
        value &= 0x01 | 0x08 | 0x10;
    } else {
        value &= 0x02;
    }
    // An expiry report goes to the sender whatever bits 0x01 and 0x02 say, but a sender who
    // asked for no report at all (fake) or none of this outcome (0x08, 0x10) gets none.
    int expired = (dlr->flags & DLR_FLAG_EXPIRED) != 0;
    if ((dlr->flags & DLR_FLAG_FAKE) != 0)
        return 0;
    int bits = expired ? dlr->status : value;
    if (((bits & 0x08) != 0 && status == MGP_STATUS_DELIVERED) ||
        ((bits & 0x10) != 0 && status != MGP_STATUS_DELIVERED)) {
        xlog(XLOG_FAC_DLR | XLOG_DEBUG2, "%s: %s dlr->status %d mgpstatus %d => no dlr\n", __func__, dlr->id,
             dlr->status, status);
        return 0;
    }
    return expired || value > 0;
}

int dlr_send2(connectorchild_t *cc, dlr_t *dlr, const char *sourceaddr, const char *destaddr, dlrinfo_t *info,
              qeid_t *id)
{
    int status = info->status;
    if (dlr != nullptr) {
        if (dlr->submitted == 0)
            dlr->submitted = xgetsecs2(__func__);
        if (dlr->parts != nullptr && pbuf_size(dlr->parts) > 0) {
            int any = 0;
            for (int i = 0; i < pbuf_size(dlr->parts); i++) {
                dlr_t *part = dlr_extractbyid((const char *)pbuf_getat(dlr->parts, i));
                if (part == nullptr)
                    continue;
                if (part->submitted == 0)
                    part->submitted = dlr->submitted;
                if (part->donets == 0)
                    part->donets = dlr->donets;
                any |= dlr_send2(cc, part, sourceaddr, destaddr, info, nullptr);
            }
            dlr_keepifneeded(dlr, status);
            return any ? 1 : 0;
        }
    }
    connector_t *connector = cc != nullptr ? cc->connector : nullptr;
    QE *qe = dlr_createqe(connector, dlr, status);
    if (qe == nullptr) {
        // No one else would give the hold back.
        dlr_release(dlr);
        return 0;
    }

    const char *source = sourceaddr;
    if (dlr != nullptr) {
        if (dlr->sourceaddrin->address != nullptr && vbuf_length(dlr->sourceaddrin->address) > 0) {
            source = vbuf_tostring(dlr->sourceaddrin->address);
            qe_option_addint(qe, MGP_KEY_SOURCEADDRTON, dlr->sourceaddrin->ton);
            qe_option_addint(qe, MGP_KEY_SOURCEADDRNPI, dlr->sourceaddrin->npi);
        } else {
            source = dlr->sourceaddr;
        }
        add_if(qe, MGP_KEY_REMOTEIP_OUT, dlr->remoteip);
        add_if(qe, MGP_KEY_XCLIENT, dlr->client);
    }
    add_if(qe, MGP_KEY_SOURCEADDR, source);

    add_if(qe, MGP_KEY_REASONTEXT, text_or_null(&info->err));
    if (info->mess != nullptr)
        qe_option_add2(qe, MGP_KEY_MESSAGE, info->mess, info->messlen);
    if (info->bufferedstatus > 0)
        qe_option_addint(qe, MGP_KEY_BUFFEREDSTATUS, info->bufferedstatus);
    if (info->message_error > 0)
        qe_option_addint(qe, MGP_KEY_MESSAGE_ERROR, info->message_error);
    if (info->network_error >= 0)
        qe_option_addint(qe, MGP_KEY_NETWORK_ERROR, info->network_error);
    add_if(qe, MGP_KEY_SMPP_DLR_TEXT, text_or_null(&info->infotext));
    struct {
        int key;
        vbuf_t *b;
    } net[] = {{MGP_KEY_MCC, &info->mcc}, {MGP_KEY_MNC, &info->mnc}, {MGP_KEY_MSC, &info->msc}, {MGP_KEY_IMSI, &info->imsi}};
    for (auto &n : net)
        if (vbuf_length(n.b) > 0) {
            qe_option_delete(qe, n.key);
            qe_option_add(qe, n.key, vbuf_tostring(n.b));
        }

    if (dlr_services.plugin_result != nullptr)
        dlr_services.plugin_result(cc, 4, qe, status);

    if (dlr == nullptr) {
        qe_free0(qe);
        return 0;
    }

    int forward = sender_wants(dlr, status, destaddr);
    connectorchild_t *proxycc = dlr_services.getmyproxycc != nullptr && cc != nullptr ? dlr_services.getmyproxycc(cc) : nullptr;
    int proxystate = cc != nullptr ? (int)cc->proxy_state : 0;
    if (proxycc != nullptr)
        forward = 1;

    // The route log and the record's id are read before the record may go.
    std::string recid = dlr->id;
    if (!forward) {
        qe_free0(qe);
        dlr_keepifneeded(dlr, status);
    } else {
        int hlr = (dlr->flags & DLR_FLAG_HLR) != 0;
        bool proxied = proxycc != nullptr || proxystate > 1;
        if (!proxied && !hlr && (is_final(status) || (dlr->flags & DLR_FLAG_DONE) != 0)) {
            // The record goes once the report is durable: marked done now, so that nothing
            // takes it for a record still waiting, and let go until then.
            auto *e = new dlr_ending_t{recid, status, text_of(dlr->connectorname),
                                       text_of(qe_option_get(qe, MGP_KEY_SOURCEADDR)),
                                       text_of(qe_option_get(qe, MGP_KEY_DESTADDR)),
                                       text_of(qe_option_get(qe, MGP_KEY_MESSAGEIDIN))};
            dlr_engine_lock();
            dlr->flags |= DLR_FLAG_FORWARDED | DLR_FLAG_DONE;
            dlr_release_locked(dlr);
            dlr_engine_unlock();
            hand_received_then(cc, qe, id, ending_done, e);
            routelog_updatestatus(recid.c_str(), info);
            return 1;
        }
        dlr_flags_change(dlr, DLR_FLAG_FORWARDED, 0);
        if (proxied) {
            // The record waits, held, for the peer's answer.
            dlr_response_t *resp = (dlr_response_t *)kax_calloc(1, sizeof(dlr_response_t));
            resp->dlr = dlr;
            resp->status = status;
            qe_rare_t *rare = qe_rare_get(qe);
            rare->dlr_post_response = dlr_post_response;
            rare->dlr_proxydata = resp;
            rare->post_response = info->post_response;
            rare->proxydata = info->proxydata;
            info->proxydata = nullptr;
        } else {
            dlr_keep_or_remove(qe, dlr, status);
        }
        if (hlr) {
            if (dlr_services.log_received != nullptr)
                dlr_services.log_received(cc, qe);
            if (dlr_services.hlrlookup_reply != nullptr)
                dlr_services.hlrlookup_reply(cc, qe);
            // The lookup is answered here and the message goes no further: no one else
            // would answer a proxy peer that waits or give the record's hold back.
            if (qe_rare(qe)->dlr_post_response != nullptr)
                qe->rare->dlr_post_response(cc, qe, 0);
            qe_free0(qe);
        } else {
            hand_received(cc, qe, id);
        }
    }
    routelog_updatestatus(recid.c_str(), info);
    return 1;
}

// ---- Incoming reports ---------------------------------------------------------------

// The error code of the report into bufferedstatus.
static void take_error_code(connectorchild_t *cc, dlrinfo_t *info)
{
    if (vbuf_length(&info->err) == 0)
        return;
    connector_t *connector = cc != nullptr ? cc->connector : nullptr;
    const char *text = vbuf_tostring(&info->err);
    int infolen = vbuf_length(&info->infotext);
    if (strcmp(text, "000") == 0 && !qe_statusok(info->status) && infolen >= 1 && infolen <= 5)
        text = vbuf_tostring(&info->infotext);
    int hex = (dlr_connector_flags(connector, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_DLR_ERR_HEX) != 0;
    errno = 0;
    long v = strtol(text, nullptr, hex ? 16 : 10);
    if (errno == ERANGE || v > INT_MAX || v < INT_MIN) {
        xlog(XLOG_FAC_DLR | XLOG_INFO, "%s: %s invalid status `%s'\n", __func__,
             connector != nullptr ? connector->name : "", text);
        return;
    }
    if (v != 0) {
        int mapped = (int)v;
        if (connector != nullptr && connector->errorcode_map != nullptr)
            mapped = map_get((const map_t *)connector->errorcode_map, mapped, mapped);
        info->bufferedstatus = mapped;
    }
}

// What follows the search of a receipt: the record found gets the report's dates; without
// one the failover connector takes the report; then the report message, and the driver's
// message (freed with a record, else routed as an ordinary message).
static int forward_report(connectorchild_t *cc, dlr_t *dlr, const std::string &keyword, dlrinfo_t *info, qeid_t *id)
{
    static const char fn[] = "dlr_extract_and_send";
    connector_t *connector = cc != nullptr ? cc->connector : nullptr;
    const char *cname = connector != nullptr ? connector->name : "";
    if (dlr != nullptr) {
        if (info->sdate > 0)
            dlr->submitted = info->sdate;
        if (info->ddate > 0)
            dlr->donets = info->ddate;
    } else if (!keyword.empty() && connector != nullptr && connector->dlr_failover != nullptr &&
               *connector->dlr_failover != '\0') {
        qe_free_ptr(&info->qe);
        connector_t *target =
            dlr_services.getbyname != nullptr ? dlr_services.getbyname(connector->dlr_failover) : nullptr;
        if (target == nullptr || dlr_services.createqe == nullptr || dlr_services.routeto == nullptr) {
            xlog(XLOG_FAC_DLR | XLOG_WARNING, "%s: %s can't find failover connector `%s'\n", fn, cname,
                 connector->dlr_failover);
            return 0;
        }
        QE *qe = dlr_services.createqe(cc);
        qe_option_addint(qe, MGP_KEY_MSGTYPE, MGP_MSGTYPE_TUNNEL_DLR);
        qe_option_add(qe, MGP_KEY_MESSAGEIDIN, keyword.c_str());
        qe_option_addint(qe, MGP_KEY_STATUS, info->status);
        add_if(qe, MGP_KEY_SOURCEADDR, text_or_null(&info->sourceaddr));
        add_if(qe, MGP_KEY_DESTADDR, text_or_null(&info->destaddr));
        if (info->bufferedstatus != 0)
            qe_option_addint(qe, MGP_KEY_BUFFEREDSTATUS, info->bufferedstatus);
        // A proxy peer waits for its receipt to be answered: the answer goes with the report
        // and is given when the failover connector is done with it.
        if (info->post_response != nullptr) {
            qe_rare_t *rare = qe_rare_get(qe);
            rare->post_response = info->post_response;
            rare->proxydata = info->proxydata;
            info->proxydata = nullptr;
        }
        dlr_services.routeto(cc, qe, 1, target, nullptr);
        return 1;
    }

    int result = dlr_send2(cc, dlr, vbuf_tostring(&info->sourceaddr), vbuf_tostring(&info->destaddr), info, id);
    if (info->qe != nullptr) {
        QE *qe = info->qe;
        info->qe = nullptr;
        if (dlr != nullptr)
            qe_free0(qe);
        else
            hand_received(cc, qe, id);
    }
    return result;
}

int dlr_extract_and_send(connectorchild_t *cc, const char *sourceaddr, const char *destaddr, dlrinfo_t *info,
                         qeid_t *id)
{
    connector_t *connector = cc != nullptr ? cc->connector : nullptr;
    const char *cname = connector != nullptr ? connector->name : "";
    std::string keyword = vbuf_tostring(&info->keyword);
    std::string partid = vbuf_tostring(&info->part_id);

    take_error_code(cc, info);
    if (sourceaddr != nullptr)
        vbuf_append(&info->sourceaddr, sourceaddr);
    if (destaddr != nullptr)
        vbuf_append(&info->destaddr, destaddr);
    if (dlr_services.plugin_dlr != nullptr)
        dlr_services.plugin_dlr(cc, 8, info);

    int strip = connector != nullptr ? connector->dlr_idstrip : 0;
    if (!keyword.empty() && strip > 0) {
        if (strip >= (int)keyword.size()) {
            xlog(XLOG_FAC_DLR | XLOG_WARNING, "%s: %s can't strip %d bytes from message id `%s' with length %d\n",
                 __func__, cname, strip, keyword.c_str(), (int)keyword.size());
            qe_free_ptr(&info->qe);
            return 0;
        }
        keyword.erase(0, (size_t)strip);
    }
    if (keyword.empty() && partid.empty()) {
        qe_free_ptr(&info->qe);
        return 0;
    }

    dlr_t *dlr = nullptr;
    if (!partid.empty()) {
        dlr = dlr_extractbyid(partid.c_str());
    } else {
        // A proxy peer waits for the answer to its receipt: that is not held back.
        bool may_wait = info->post_response == nullptr && info->proxydata == nullptr;
        bool parked = false;
        dlr = extract_or_park(cc, keyword.c_str(), info, may_wait, &parked);
        if (parked) {
            xlog(XLOG_FAC_DLR | XLOG_DEBUG, "%s: %s receipt for `%s' waits for the submit response\n", __func__,
                 cname, keyword.c_str());
            return 1;
        }
    }
    return forward_report(cc, dlr, keyword, info, id);
}

// Receipts that waited, taken out under the lock: one more search, then the way of any
// receipt.
static void finish_taken(std::vector<dlr_parked_t *> &taken)
{
    for (dlr_parked_t *p : taken) {
        dlr_t *dlr = extract_or_park(p->cc, p->keyword.c_str(), &p->info, false, nullptr);
        xlog(XLOG_FAC_DLR | XLOG_DEBUG, "%s: receipt for `%s' %s after waiting\n", __func__, p->keyword.c_str(),
             dlr != nullptr ? "matched" : "unmatched");
        handoff_unsaved = false;
        forward_report(p->cc, dlr, p->keyword, &p->info, nullptr);
        // Outside a reader's batch the report's save is done on return: the peer may now
        // hear success (also at the bound, where the receipt went as an unmatched one), or
        // a refusal when the save failed, so that it sends the receipt again.
        if (handoff_unsaved)
            xlog(XLOG_FAC_DLR | XLOG_WARNING, "%s: receipt for `%s' refused, its report could not be saved\n",
                 __func__, p->keyword.c_str());
        parked_answer(p, handoff_unsaved ? -1 : 0);
        parked_free(p);
    }
}

// ---- Entrances that answer their peer themselves -------------------------------------

// What became of a receipt that waited for its submit response, for the thread that handed
// it in. Counted: the thread and the waiting copy each hold a reference, and whichever lets
// go last frees it, since the thread may give up before the answer comes.
struct dlr_waiter_t {
    std::atomic<int> refs{1};
    std::mutex mu;
    std::condition_variable cv;
    bool answered = false; // guarded by mu
    int rc = -1;
};

static void waiter_unref(dlr_waiter_t *w)
{
    if (w != nullptr && w->refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete w;
}

static void waiter_answer(void *arg, int rc)
{
    auto *w = static_cast<dlr_waiter_t *>(arg);
    {
        std::lock_guard<std::mutex> l(w->mu);
        w->answered = true;
        w->rc = rc;
        w->cv.notify_one();
    }
    waiter_unref(w);
}

// The thread's waiter, made for its first receipt and kept for the next ones, so that a
// receipt matched at once costs no allocation and no lock.
struct dlr_thread_waiter_t {
    dlr_waiter_t *w = nullptr;
    ~dlr_thread_waiter_t() { waiter_unref(w); }
};
static thread_local dlr_thread_waiter_t thread_waiter;

int dlr_answer_wait_msecs = 0;

int dlr_extract_and_send_answered(connectorchild_t *cc, const char *sourceaddr, const char *destaddr,
                                  dlrinfo_t *info, qeid_t *id, int *answer)
{
    dlr_waiter_t *w = thread_waiter.w;
    if (w == nullptr)
        w = thread_waiter.w = new dlr_waiter_t;
    // The reference that a waiting copy takes over with answer_arg.
    w->refs.fetch_add(1, std::memory_order_relaxed);
    info->answer = waiter_answer;
    info->answer_arg = w;
    handoff_unsaved = false;
    int rc = dlr_extract_and_send(cc, sourceaddr, destaddr, info, id);
    info->answer = nullptr;
    if (info->answer_arg != nullptr) {
        // Handled at once: outside a reader's batch its report's save is done on return.
        info->answer_arg = nullptr;
        w->refs.fetch_sub(1, std::memory_order_relaxed);
        *answer = handoff_unsaved ? -1 : 0;
        return rc;
    }
    // Past DLR_PARK_SECS the next expiry pass answers; the passes are a second apart
    // or so, and a busy main loop may be late.
    const auto bound = dlr_answer_wait_msecs > 0
                           ? std::chrono::milliseconds(dlr_answer_wait_msecs)
                           : std::chrono::milliseconds((DLR_PARK_SECS + 2 * dlr_expire_interval + 10) * 1000L);
    bool answered = false;
    {
        std::unique_lock<std::mutex> l(w->mu);
        answered = w->cv.wait_for(l, bound, [w] { return w->answered; });
        if (answered) {
            *answer = w->rc;
            w->answered = false;
        }
    }
    if (!answered) {
        // The waiting copy still holds it and frees it when it answers at last.
        thread_waiter.w = nullptr;
        waiter_unref(w);
        *answer = -1;
        xlog(XLOG_FAC_DLR | XLOG_WARNING, "%s: %s receipt for `%s' still waits for its submit response, refused\n",
             __func__, cc != nullptr && cc->connector != nullptr ? cc->connector->name : "",
             vbuf_tostring(&info->keyword));
    }
    return rc;
}

// The same SMSC id, as the keyword test compares them.
static bool keywords_agree(const char *a, const char *b)
{
    while (*a == '0')
        a++;
    while (*b == '0')
        b++;
    if (*a == '\0' || *b == '\0')
        return false;
    if (strcmp(a, b) == 0)
        return true;
    int64_t n = dlr_keyword_number(a);
    return n != 0 && n == dlr_keyword_number(b);
}

// REQUIRES: busy_lock.
static void parked_replay_locked(const char *keyword)
{
    if (keyword == nullptr)
        return;
    for (dlr_parked_t *p : dlr_engine.parked)
        if (keywords_agree(p->keyword.c_str(), keyword))
            p->until = 0;
}

void dlr_parked_replay(const char *keyword)
{
    if (keyword == nullptr || !dlr_engine.started)
        return;
    mutex_lock(dlr_engine.busy_lock);
    parked_replay_locked(keyword);
    mutex_unlock(dlr_engine.busy_lock);
}

void dlr_parked_finish(connectorchild_t *cc, time_t now)
{
    if (!dlr_engine.started)
        return;
    std::vector<dlr_parked_t *> taken;
    std::vector<connectorchild_t *> sessions;
    mutex_lock(dlr_engine.busy_lock);
    auto &ending = dlr_engine.ending;
    std::erase_if(dlr_engine.parked, [&](dlr_parked_t *p) {
        if (cc != nullptr ? p->cc != cc : p->until > now)
            return false;
        if (cc == nullptr && std::find(ending.begin(), ending.end(), p->cc) != ending.end())
            return false;
        taken.push_back(p);
        if (cc == nullptr && p->cc != nullptr)
            sessions.push_back(p->cc);
        return true;
    });
    auto &finishing = dlr_engine.finishing;
    finishing.insert(finishing.end(), sessions.begin(), sessions.end());
    mutex_unlock(dlr_engine.busy_lock);
    if (cc != nullptr) {
        // The session ends: its waiting receipts can no longer be answered, so the peer
        // delivers them again, and that delivery is the one that counts. Sent on now as well,
        // each would reach the application twice (or use up its record, leaving the second
        // delivery unmatched).
        for (dlr_parked_t *p : taken) {
            xlog(XLOG_FAC_DLR | XLOG_DEBUG,
                 "%s: receipt for `%s' left to its next delivery: the session ended before "
                 "it could be answered\n",
                 __func__, p->keyword.c_str());
            parked_answer(p, -1);
            parked_free(p);
        }
    } else {
        finish_taken(taken);
    }

    mutex_lock(dlr_engine.busy_lock);
    if (cc == nullptr) {
        for (connectorchild_t *s : sessions)
            finishing.erase(std::find(finishing.begin(), finishing.end(), s));
        if (!sessions.empty())
            pthread_cond_broadcast(&dlr_engine.released);
    } else {
        auto it = std::find(ending.begin(), ending.end(), cc);
        if (it != ending.end())
            ending.erase(it);
    }
    mutex_unlock(dlr_engine.busy_lock);
}

void dlr_parked_detach(connectorchild_t *cc)
{
    if (cc == nullptr || !dlr_engine.started)
        return;
    mutex_lock(dlr_engine.busy_lock);
    // Another thread finishing this session's receipts reads the session, which must not
    // be reset or retired under it.
    auto &finishing = dlr_engine.finishing;
    while (std::find(finishing.begin(), finishing.end(), cc) != finishing.end())
        zov_cond_locked_wait(&dlr_engine.released, &dlr_engine.busy_lock->mutex, 100);
    if (std::find(dlr_engine.ending.begin(), dlr_engine.ending.end(), cc) == dlr_engine.ending.end())
        dlr_engine.ending.push_back(cc);
    mutex_unlock(dlr_engine.busy_lock);
}

void dlr_parked_drop(void)
{
    std::vector<dlr_parked_t *> taken;
    mutex_lock(dlr_engine.busy_lock);
    taken.swap(dlr_engine.parked);
    mutex_unlock(dlr_engine.busy_lock);
    for (dlr_parked_t *p : taken) {
        xlog(XLOG_FAC_DLR | XLOG_WARNING, "%s: receipt for `%s' dropped at shutdown, its record never came\n",
             __func__, p->keyword.c_str());
        parked_free(p);
    }
}

// ---- Submit responses and the gateway's own reports ---------------------------------

static void update_charge(dlr_t *dlr, QE *qe)
{
    const char *charge = qe_option_get(qe, MGP_KEY_CHARGE);
    int n = qe_option_getint(qe, MGP_KEY_PDUSEQMAX, 0);
    mgp_option_delete(&dlr->options, MGP_KEY_ORIGINAL_CHARGE);
    if (charge != nullptr && *charge != '\0' && n != 0) {
        std::string v = std::to_string(n) + "*" + charge;
        mgp_option_add(&dlr->options, MGP_KEY_ORIGINAL_CHARGE, v.c_str());
    }
}

// Records that this thread saved in dlr_update since its last dlr_sync.
static thread_local bool dlr_sync_owed = false;

int dlr_sync(void)
{
    if (!dlr_sync_owed)
        return 0;
    dlr_sync_owed = false;
    return dlr_db_sync();
}

bool dlr_sync_take(void)
{
    // Whoever syncs for us syncs only what was written.
    dlr_db_flush();
    bool owed = dlr_sync_owed;
    dlr_sync_owed = false;
    return owed;
}

void dlr_update(connectorchild_t *cc, QE *qe, const char *keyword)
{
    dlr_t *dlr = nullptr;
    if (dlr_engine.started) {
        // Found, changed and let go under one taking of the engine's lock.
        dlr_engine_lock();
        dlr = dlr_extractbyqe_locked(qe, nullptr);
        if (dlr == nullptr)
            dlr_engine_unlock();
    }
    if (dlr == nullptr) {
        xlog(XLOG_FAC_DLR | XLOG_DEBUG2, "%s: %s dlr for QE %s at %p keyword `%s' not found\n", __func__,
             cc != nullptr && cc->connector != nullptr ? cc->connector->name : "", qe_id_s(qe), (void *)qe,
             keyword != nullptr ? keyword : "");
        return;
    }
    update_charge(dlr, qe);
    const pbuf_t *parts = qe_rare(qe)->parts;
    if (parts != nullptr && pbuf_size(parts) > 0) {
        pbuf_free(dlr->parts);
        dlr->parts = pbuf_create(pbuf_size(parts), 4, nullptr);
        for (int i = 0; i < pbuf_size(parts); i++)
            pbuf_append(dlr->parts, xstrdup(qe_id_s((QE *)pbuf_getat(parts, i))));
    }
    dlr_replace_text(&dlr->keyword, keyword);
    dlr_set_keyword_without_0(dlr);
    // Its receipts come from the SMSC behind this connector (or one named with it).
    if (cc != nullptr && cc->connector != nullptr)
        dlr_replace_text(&dlr->outconnector, cc->connector->name);
    // Now the record stands in the keyword map under its SMSC id; a report that came first
    // and waits for it finds it at the release below. Only then does it stop counting as
    // awaited: a receipt searching in between would otherwise go unmatched.
    dlr_save_locked(dlr);
    dlr_sync_owed = true;
    dlr_engine.awaiting.erase(dlr);
    if ((dlr->flags & DLR_FLAG_CANCEL_PENDING) == 0 || dlr_services.build_forward_delete_qe == nullptr) {
        // The usual end, under the same taking of the lock.
        dlr_release_locked(dlr);
        parked_replay_locked(keyword);
        dlr_engine_unlock();
        return;
    }
    dlr_engine_unlock();
    // The message was cancelled before its SMSC id came: the cancel goes on to the SMSC.
    xlog(XLOG_FAC_DLR | XLOG_INFO, "%s: %s dlr %s already dead, forward cancel for id `%s'\n", __func__,
         cc != nullptr && cc->connector != nullptr ? cc->connector->name : "", dlr->id,
         keyword != nullptr ? keyword : "");
    dlrinfo_t info;
    dlrinfo_init(&info);
    vbuf_append(&info.part_id, dlr->id);
    if (keyword != nullptr)
        vbuf_append(&info.keyword, keyword);
    if (dlr->sourceaddr != nullptr)
        vbuf_append(&info.sourceaddr, dlr->sourceaddr);
    if (dlr->destaddr != nullptr)
        vbuf_append(&info.destaddr, dlr->destaddr);
    QE *del = dlr_services.build_forward_delete_qe(cc, &info, -1, -1);
    if (del != nullptr) {
        if (dlr_services.routeto != nullptr && cc != nullptr)
            dlr_services.routeto(cc, del, 1, cc->connector, nullptr);
        else
            qe_free0(del);
    }
    dlrinfo_destroy(&info);
    dlr_release(dlr);
    // Receipts that came before this response and wait for the SMSC id.
    dlr_parked_replay(keyword);
}

void dlr_send(connectorchild_t *cc, QE *qe, int status, int protostatus, const char *errbuf)
{
    dlr_t *dlr = dlr_extractbyqe(qe);
    if (dlr == nullptr)
        return;
    const char *source = qe_option_get(qe, MGP_KEY_ORIGSOURCEADDR);
    if (source == nullptr)
        source = qe_option_get(qe, MGP_KEY_SOURCEADDR);
    update_charge(dlr, qe);
    dlrinfo_t info;
    dlrinfo_init(&info);
    connector_t *connector = cc != nullptr ? cc->connector : nullptr;
    if ((dlr_connector_flags(connector, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_SET_DLR_TEXT) != 0 &&
        qe_option_getint(qe, MGP_KEY_MSGTYPE, MGP_MSGTYPE_NORMAL) == MGP_MSGTYPE_NORMAL) {
        int len = 0;
        const char *text = qe_option_get2(qe, MGP_KEY_MESSAGE, &len);
        if (text != nullptr)
            vbuf_append2(&info.infotext, text, len < 20 ? len : 20);
    }
    if (errbuf != nullptr)
        vbuf_append(&info.err, errbuf);
    info.status = (mgp_status_t)status;
    info.message_error = protostatus;
    if (dlr->keywordin != nullptr)
        vbuf_append(&info.keyword, dlr->keywordin);
    struct {
        vbuf_t *b;
        int key;
    } net[] = {{&info.imsi, MGP_KEY_IMSI}, {&info.msc, MGP_KEY_MSC}, {&info.mcc, MGP_KEY_MCC}, {&info.mnc, MGP_KEY_MNC}};
    for (auto &n : net) {
        const char *v = qe_option_get(qe, n.key);
        if (v != nullptr)
            vbuf_append(n.b, v);
    }
    if (source != nullptr)
        vbuf_append(&info.sourceaddr, source);
    const char *dest = qe_option_get(qe, MGP_KEY_DESTADDR);
    if (dest != nullptr)
        vbuf_append(&info.destaddr, dest);
    if (dlr_services.plugin_dlr != nullptr)
        dlr_services.plugin_dlr(cc, 8, &info);
    dlr_send2(cc, dlr, source, dest, &info, nullptr);
    dlrinfo_destroy(&info);
}
