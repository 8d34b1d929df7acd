// Fetching the next message of an instance.
#include "connector/ccfetch.h"

#include <cstring>
#include <string>

#include "connector/ccconnect.h"
#include "connector/ccmerge.h"
#include "connector/ccqueue.h"
#include "connector/ccsettings.h"
#include "connector/ccstate.h"
#include "connector/ccuser.h"
#include "connector/ccwindow.h"
#include "connector/ccretry.h"
#include "connector/connectorqe.h"
#include "connector/notify.h"
#include "connector/proxy.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "routing/throttle.h"
#include "runtime/dns.h"
#include "runtime/listtype.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/mutex.h"
#include "runtime/profiling.h"
#include "runtime/refobj.h"
#include "runtime/url.h"
#include "runtime/vbufappend.h"
#include "runtime/xstring.h"
#include "runtime/xtime.h"
#include "store/accessuser.h"
#include "store/qedb.h"



// ---- Criteria -------------------------------------------------------------------------

void (*fetch_hold_clock)(struct timeval *tv) = xgettime_hold;

// Fills the criteria for one search, and qe_match_free must undo it afterwards. Two clocks are
// kept apart: now is the caller's wall-clock time, while hold_now is read from fetch_hold_clock,
// because holduntil values are set and compared on that clock. next is only borrowed; qe_oktosend
// writes through it.
void qe_match_init(qe_match_t *match, connectorchild_t *cc, int flags,
                   const struct timeval *now, struct timeval *next)
{
    memset(match, 0, sizeof *match);
    connector_t *connector = cc->connector;
    match->cc = cc;
    fetch_hold_clock(&match->hold_now);
    match->next = next;
    // The result is its own allocation because it carries what the search hands back, a reserved
    // session and the entry it was reserved for, beside the criteria themselves.
    match->result = static_cast<qe_match_out_t *>(kax_calloc(1, sizeof(qe_match_out_t)));
    // Zero switches the deltime test of qe_oktosend off.
    match->deltime = (flags & FETCH_FLAG_DELTIME) ? now->tv_sec : 0;
    // The proxy state is sampled once here, so the whole search works with one answer even if the
    // state changes meanwhile.
    mutex_lock(cc->threadlock);
    if (cc->proxy_state != PROXY_FREE)
        flags |= FETCH_FLAG_PROXY;
    mutex_unlock(cc->threadlock);
    match->flags = flags;
    vbuf_init0(&match->username);
    vbuf_init0(&match->client);
    connector_get_username(cc, &match->username);
    // oldest and newest span at most 15 seconds when the connector has an oldest time. With oldest
    // 1000 and now 1020 newest becomes 1015; with now 1010 it is now itself. An oldest of 0 leaves
    // newest at now.
    match->oldest.tv_sec = connector->oldest;
    if (connector->oldest != 0 && connector->oldest + 15 <= now->tv_sec)
        match->newest.tv_sec = connector->oldest + 15;
    else
        match->newest = *now;
    pbuf_init(&match->other_ips, 4, 4, nullptr);
    // remoteip and au are read under userlock, and the address and client name are copied, so the
    // search can use those copies after the lock is gone.
    mutex_lock(cc->userlock);
    if (cc->remoteip != nullptr)
        match->my_ip = xstrdup(cc->remoteip);
    cc_get_other_ips(cc, &match->other_ips);
    if (cc->au != nullptr && cc->au->client != nullptr)
        vbuf_append(&match->client, cc->au->client);
    mutex_unlock(cc->userlock);
}

// Frees what the criteria own but not the structure, which the callers here keep on the stack. A
// session still reserved in result->domaininfo is not given back by this, so it has to be released
// or handed over before the call, as connector_getmailqe does.
void qe_match_free(qe_match_t *match)
{
    if (match == nullptr)
        return;
    vbuf_freeptr(&match->username);
    vbuf_freeptr(&match->client);
    kax_free(match->my_ip);
    match->my_ip = nullptr;
    pbuf_destroy(&match->other_ips);
    kax_free(match->result);
    match->result = nullptr;
}

// Strictly later: equal times give 0, so an entry whose hold ends exactly at hold_now is already
// free to go.
static int timeval_after(const struct timeval *a, const struct timeval *b)
{
    return a->tv_sec > b->tv_sec || (a->tv_sec == b->tv_sec && a->tv_usec > b->tv_usec);
}

// Decides whether this instance may take the entry now: 1 for yes, 0 for no. The tests run in
// order: merging, hold, delivery time, instance, client, remote address. On a no it may also move
// *match->next earlier or set match->stop, so it is not a pure predicate.
int qe_oktosend(QE *qe, qe_match_t *match)
{
    connectorchild_t *cc = match->cc;
    if (qe_ismerging(qe))
        return 0;
    if (!(match->flags & FETCH_FLAG_IGNOREHOLD) && timeval_after(&qe->holduntil, &match->hold_now)) {
        // next only ever moves earlier, so the caller has to start it at the latest time it cares
        // about. With next at 100, an entry held until 90 lowers it to 90, and one held until 130
        // leaves it alone.
        if (match->next != nullptr && timeval_after(match->next, &qe->holduntil))
            *match->next = qe->holduntil;
        // A queue is in order of priority, then hold: an entry held for later with the
        // last entry's priority has only later holds behind it. Walking them all for each
        // fetch made a queue of reports waiting for their delay cost its sender a walk of
        // the whole queue per report.
        if (match->last != nullptr &&
            qe_option_getint(qe, MGP_KEY_QPRIORITY, 3) ==
                qe_option_getint(static_cast<const QE *>(match->last), MGP_KEY_QPRIORITY, 3))
            match->stop = 1;
        return 0;
    }
    if (match->deltime > 0) {
        // An entry without the key yields -1, which is below any current time and so passes. With
        // the time at 4990, an entry for 5000 is left in place.
        time_t deltime = qe_option_gettime(qe, MGP_KEY_DELTIME, -1);
        if (deltime > match->deltime)
            return 0;
    }
    // An entry that names an instance goes to that instance alone. One that names none (-1) may go
    // to any, except under FETCH_FLAG_PROXY, where a proxying instance takes just the entries
    // addressed to it.
    int instance = qe_option_getint(qe, MGP_KEY_INSTANCE, -1);
    if (instance >= 0) {
        if (instance != cc->instance)
            return 0;
    } else if (match->flags & FETCH_FLAG_PROXY) {
        return 0;
    }
    // Client names have to agree on both sides: either neither the instance nor the entry has one,
    // or both have the same. An entry with a client is therefore skipped by an instance without
    // one, and the reverse.
    const char *client = qe_option_get(qe, MGP_KEY_XCLIENT);
    if (vbuf_length(&match->client) == 0) {
        if (client != nullptr)
            return 0;
    } else if (client == nullptr || vbuf_strcmp(&match->client, client) != 0) {
        return 0;
    }
    // The address is a preference for a connection, not a hard binding. An entry for this
    // connection's address is taken and one for another connection listed in other_ips is left to
    // it, but when no listed connection has the address, this instance takes it. Without my_ip the
    // test is skipped.
    const char *ip = qe_option_get(qe, MGP_KEY_REMOTEIP_OUT);
    if (ip != nullptr && match->my_ip != nullptr) {
        if (strcmp(ip, match->my_ip) == 0) {
            CCLOG(cc, XLOG_DEBUG2, "%s: %s yes, qe `%s' is my dlr!\n", __func__, cc->nameno,
                  qe_id_s(qe));
            return 1;
        }
        for (int i = 0; i < pbuf_size(&match->other_ips); i++) {
            if (strcmp(ip, static_cast<const char *>(pbuf_getat(&match->other_ips, i))) == 0) {
                CCLOG(cc, XLOG_DEBUG2, "%s: %s no, qe `%s' is for another connection\n",
                      __func__, cc->nameno, qe_id_s(qe));
                return 0;
            }
        }
    }
    return 1;
}

// Turns a refusal into LIST_SEARCH_STOP once qe_oktosend has found that only later holds can
// follow, which ends the walk early. stop can only be set while match->last is filled in.
static int qe_oktosend_cb(void *item, const void *arg)
{
    auto *match = const_cast<qe_match_t *>(static_cast<const qe_match_t *>(arg));
    int ok = qe_oktosend(static_cast<QE *>(item), match);
    return ok == 0 && match->stop ? LIST_SEARCH_STOP : ok;
}

// ---- Per-domain connectors ------------------------------------------------------------

static int domain_of(connectorchild_t *cc, QE *qe, vbuf_t *name, vbuf_t *port)
{
    connector_t *connector = cc->connector;
    const char *dest = connector->subaddress != nullptr ? connector->subaddress
                                                        : qe_option_get(qe, MGP_KEY_DESTADDR);
    if (dest == nullptr)
        return -1;
    if (connector->protocol == PROTOCOL_SMTP) {
        const char *at = strchr(dest, '@');
        const char *domain = at != nullptr ? at + 1 : connector_option_get(connector, MGP_KEY_DOMAIN);
        if (domain == nullptr)
            return -1;
        vbuf_append(name, domain);
        return 0;
    }
    // Without a route's URL, only a report to its application's own URL has a host here:
    // a message never chooses where the gateway logs in with the connector's credentials.
    if (qe_rare(qe)->url == nullptr &&
        (connector->protocol != PROTOCOL_HTTP || !connector_qe_report_url(cc, qe)))
        return -1;
    // The URL is dereferenced directly, so this relies on it being set whenever
    // connector_qe_report_url has answered yes for an entry that came without one.
    vbuf_appendbuf(name, &qe->rare->url->host);
    vbuf_appendbuf(port, &qe->rare->url->port);
    return 0;
}

// Returns 1 only when the entry fits the domain of the instance's current session and that
// domain's throttle allows it. For an entry of another domain it returns 0 but may reserve a
// session there and note both in match->result, so the search goes on looking for a better fit and
// the caller can fall back to the reservation.
int connector_domainok(connectorchild_t *cc, QE *qe, qe_match_t *match)
{
    vbuf_t name;
    vbuf_t port;
    vbuf_init0(&name);
    vbuf_init0(&port);
    int ok = 0;
    if (domain_of(cc, qe, &name, &port) != 0)
        goto done;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s checking with qe-domain %s on port %s\n", __func__, cc->nameno,
          vbuf_notnull(&name), vbuf_notnull(&port));
    {
        domaininfo_t *current = cc->domaininfo;
        // A domain already attached to the entry is compared by pointer alone. The name and port
        // are compared only while the entry has none attached.
        int mine = current != nullptr &&
                   (qe_rare(qe)->domaininfo == current ||
                    (qe_rare(qe)->domaininfo == nullptr && current->domainname != nullptr &&
                     vbuf_strcmp(&name, current->domainname) == 0 &&
                     (vbuf_length(&port) == 0 || vbuf_compare(&port, &current->port) == 0)));
        if (mine) {
            if (dns_throttleok(current, 1)) {
                // This message goes on the current session: a session reserved elsewhere
                // during this fetch is not needed.
                qe_match_out_t *out = match->result;
                // The reserved session was counted in sessions, so it has to be released here and
                // both fields cleared together; otherwise the caller would still see a fallback.
                if (out->domaininfo != nullptr) {
                    dns_domainrelease(out->domaininfo);
                    out->domaininfo = nullptr;
                    out->anotherdomain = nullptr;
                }
                CCLOG(cc, XLOG_DEBUG2, "%s: Mail to %s ok\n", __func__, vbuf_notnull(&name));
                ok = 1;
            } else {
                CCLOG(cc, XLOG_DEBUG2, "%s: %s No, too many emails to %s for now\n", __func__,
                      cc->nameno, vbuf_notnull(&name));
            }
            goto done;
        }
        // One reservation per search is enough: the first suitable entry of another domain is kept
        // and later ones are passed over.
        if (match->result->domaininfo != nullptr)
            goto done;
        domaininfo_t *domain = qe_rare(qe)->domaininfo;
        // Both branches leave the domain locked, which the session count below needs. The
        // looked-up domain is attached to the entry, so a later search finds it without a lookup.
        if (domain != nullptr) {
            dns_domainlock(domain);
        } else {
            domain = dns_getlockeddomain(vbuf_notnull(&name), vbuf_notnull(&port));
            if (domain == nullptr)
                goto done;
            qe_rare_get(qe)->domaininfo = domain;
        }
        // The limit test and the increment happen under one domain lock, so two instances cannot
        // both take the last session. With maxsessions 2 and sessions 1 the count becomes 2, and
        // the next instance is refused until one is released.
        if (domain->sessions < domain->maxsessions && dns_throttleok(domain, 0)) {
            domain->sessions++;
            match->result->anotherdomain = qe;
            match->result->domaininfo = domain;
        }
        dns_domainunlock(domain);
    }
done:
    vbuf_freeptr(&name);
    vbuf_freeptr(&port);
    return ok;
}

// The order of the two tests matters: connector_domainok can reserve a session, so it must see
// only entries that qe_oktosend has already accepted.
static int qe_mailok_cb(void *item, const void *arg)
{
    auto *match = const_cast<qe_match_t *>(static_cast<const qe_match_t *>(arg));
    QE *qe = static_cast<QE *>(item);
    return qe_oktosend(qe, match) && connector_domainok(match->cc, qe, match);
}

// Fetches for a connector with per-domain sessions. An entry for the current domain is preferred,
// then the one a session was reserved for, then entries from the store. When the choice needs
// another domain, that domain is returned through domain with its session already counted.
static QE *connector_getmailqe(connectorchild_t *cc, list_t *list, int flags,
                               const struct timeval *now, struct timeval *next,
                               domaininfo_t **domain)
{
    qe_match_t match;
    qe_match_init(&match, cc, flags, now, next);
    qe_match_out_t *out = match.result;
    domaininfo_t *switch_to = nullptr;
    list_lock(list);
    QE *qe = static_cast<QE *>(list_extractbyfunc(list, qe_mailok_cb, &match));
    if (qe == nullptr && out->anotherdomain != nullptr) {
        // The search left this entry in the list because connector_domainok answered 0 for it, so
        // it has to be taken out separately.
        qe = static_cast<QE *>(list_extract(list, out->anotherdomain));
        if (qe != nullptr) {
            switch_to = out->domaininfo;
        } else {
            // Another instance took it meanwhile: as if no domain had been reserved.
            dns_domainrelease(out->domaininfo);
        }
        out->anotherdomain = nullptr;
        out->domaininfo = nullptr;
    }
    list_unlock(list);
    // The store is asked only when the list gave nothing, and not for the second list. Each entry
    // read from it must end up somewhere: returned for the current domain, returned with a switch
    // of domain, or handed to connector_retryqe.
    while (qe == nullptr && !(flags & FETCH_FLAG_SECONDLIST)) {
        QE *stored = qe_db_next(cc, &match);
        if (stored == nullptr)
            break;
        if (qe_oktosend(stored, &match) && connector_domainok(cc, stored, &match)) {
            qe = stored;
        } else if (out->anotherdomain == stored) {
            qe = stored;
            switch_to = out->domaininfo;
            out->anotherdomain = nullptr;
            out->domaininfo = nullptr;
        } else {
            connector_retryqe(cc, stored);
        }
    }
    if (out->domaininfo != nullptr)
        dns_domainrelease(out->domaininfo);
    // A caller that passes domain takes over the reserved session and has to release it. Without
    // that pointer nobody could use the session, so it is given back here.
    if (domain != nullptr)
        *domain = switch_to;
    else
        dns_domainrelease(switch_to);
    if (qe != nullptr)
        CCLOG(cc, XLOG_DEBUG, "%s: %s id=%s\n", __func__, cc->nameno, qe_id_s(qe));
    qe_match_free(&match);
    return qe;
}

// ---- May the instance send ------------------------------------------------------------

int connectorchild_can_send(connectorchild_t *cc)
{
    connector_t *connector = cc->connector;
    int words[3];
    connector_get_all_flags(connector, words);
    if (words[CONNECTOR_FLAGS2] & CONNECTOR_FLAG2_FORCED_CLOSE) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s FORCED_CLOSE is set, not sending anything\n", __func__,
              cc->nameno);
        return 0;
    }
    if (words[CONNECTOR_FLAGS] & CONNECTOR_FLAG_HOLD) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s HOLD is set, not sending anything\n", __func__, cc->nameno);
        return 0;
    }
    int ccflags = cc_getflags(cc);
    mutex_lock(cc->userlock);
    accessuser_t *au = cc->au;
    int result = -1;
    if (au != nullptr) {
        // The ONE and ALL flags let messages through even for a user marked RX.
        // connector_getqeorwait clears them again when their purpose is met.
        if (ccflags & (CC_FLAG_ONE | CC_FLAG_ALL)) {
            result = 1;
        } else if (au->flags & ACCESSUSER_FLAG_RX) {
            CCLOG(cc, XLOG_DEBUG2, "%s: %s user %s is RX, send prohibited\n", __func__, cc->nameno,
                  au->user != nullptr ? au->user : "");
            result = 0;
        } else {
            result = 1;
        }
    }
    mutex_unlock(cc->userlock);
    if (result >= 0)
        return result;
    // Without a user, an instance of another type than CONNECTOR_TYPE_IN may send. An incoming one
    // may do so only through a connected proxy whose login has been answered and which is not
    // disconnecting.
    if (connector->type != CONNECTOR_TYPE_IN)
        return 1;
    mutex_lock(cc->threadlock);
    proxy_state_t state = cc->proxy_state;
    mutex_unlock(cc->threadlock);
    int pflags = cc_getproxyflags(cc);
    return state == PROXY_CONNECTED && (pflags & PROXY_FLAG_LOGIN_REPLIED) &&
           !(pflags & PROXY_FLAG_DISCONNECTING);
}

// ---- Waiting --------------------------------------------------------------------------

void connector_waitfornext(connectorchild_t *cc, const struct timeval *next)
{
    int msecs = 1000;
    if (next != nullptr) {
        struct timeval now;
        fetch_hold_clock(&now);
        long long diff = (long long)(next->tv_sec - now.tv_sec) * 1000000 +
                         (next->tv_usec - now.tv_usec);
        // The extra millisecond rounds up, so the wait does not end just before the hold does:
        // 250500 microseconds left gives 251 ms. A time already past gives zero or less, which is
        // raised to 1 below.
        if (diff < 1000000)
            msecs = (int)(diff / 1000) + 1;
    }
    if (msecs < 1)
        msecs = 1;
    kaxcond_wait(cc->cond, msecs);
}

// mark has to be the enqueue mark read before the search. The flag is raised before the mark is
// compared, so a message queued around this moment either shows as a changed mark, and the wait is
// skipped, or is queued while msgwaiting is already visible.
void connector_waitformessage(connectorchild_t *cc, const struct timeval *next, unsigned mark)
{
    __atomic_store_n(&cc->msgwaiting, 1, __ATOMIC_SEQ_CST);
    // A message queued since the search began may have been missed by it: search again.
    if (connector_enqueue_mark(cc->connector) == mark)
        connector_waitfornext(cc, next);
    __atomic_store_n(&cc->msgwaiting, 0, __ATOMIC_SEQ_CST);
}

// ---- Throttles ------------------------------------------------------------------------

int cc_throttle_out(connectorchild_t *cc, QE *qe, const struct timeval *now)
{
    connector_t *connector = cc->connector;
    throttling_result_t result;
    throttling_result_init(&result);
    int verdict = throttling_check(nullptr, qe, 0, now->tv_sec, &result);
    // The connector's own list is consulted only if the first check passed. The reference keeps
    // the settings alive while the list is in use, even if they are replaced meanwhile.
    if (verdict == THROTTLING_PASS) {
        connector_settings_t *settings = nullptr;
        refobj_t *held = connector_settings_get(connector, &settings);
        verdict = throttling_check_list(settings->throttle_out, qe, 0, now->tv_sec, &result);
        refobj_release(held);
    }
    int consumed = 0;
    if (verdict == THROTTLING_REROUTE) {
        connector_t *to = connector_getbyname(vbuf_notnull(&result.reroute_to));
        // A reroute to this very connector would send the entry round in a loop, so it counts as a
        // pass and its delay is dropped. A name that matches no connector turns into a rejection.
        if (to == connector) {
            verdict = THROTTLING_PASS;
            result.delay = 0;
        } else if (to != nullptr) {
            connector_addqe(to, qe);
            consumed = 1;
        } else {
            verdict = THROTTLING_REJECT;
        }
    }
    if (!consumed && (verdict == THROTTLING_REJECT || verdict == THROTTLING_DROP)) {
        const char *text = vbuf_length(&result.status_info_text) > 0
                               ? vbuf_notnull(&result.status_info_text)
                               : "throttled";
        connector_terminateqe2(cc, qe, CONNECTOR_EVENT_SEND, 0, MGP_STATUS_REJECTED, 0, text);
        notify_throttle(cc, text);
        consumed = 1;
    } else if (!consumed && result.delay > 0) {
        // Held back without a second save: the store already has it.
        fetch_hold_clock(&qe->holduntil);
        qe->holduntil.tv_sec += result.delay;
        connector_add_to_list(cc, qe, nullptr, 0, 0);
        consumed = 1;
    }
    throttling_result_cleanup(&result);
    return consumed;
}

// ---- List fetch -----------------------------------------------------------------------

static QE *connector_getidleqe(connectorchild_t *cc, list_t *list, int flags,
                               const struct timeval *now, struct timeval *next)
{
    qe_match_t match;
    qe_match_init(&match, cc, flags, now, next);
    QE *qe = static_cast<QE *>(list_extractbyfunc_last(list, qe_oktosend_cb, &match, &match.last));
    // The store's entries are not in the list's order.
    match.last = nullptr;
    match.stop = 0;
    if (qe == nullptr && !(flags & FETCH_FLAG_SECONDLIST))
        qe = qe_db_next(cc, &match);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s qe `%s' at %p\n", __func__, cc->nameno, qe_id_s(qe),
          (void *)qe);
    qe_match_free(&match);
    return qe;
}

// A preferred connector that works again takes the message back: 1 when it was moved.
static int connector_move_to_preferred(connectorchild_t *cc, QE *qe)
{
    const pbuf_t *preferred = qe_rare(qe)->preferredroute;
    for (int i = 0; i < pbuf_size(preferred); i++) {
        connector_t *to = static_cast<connector_t *>(pbuf_getat(preferred, i));
        if (to == nullptr ||
            (connector_getflags(to, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_FORCED_CLOSE))
            continue;
        // Only the low four bits are compared with the thread states, so any higher bits do not
        // disturb the test.
        int state = connector_getstate(to) & 0xf;
        if (state != KAXTHREADSTATE_CONNECTED && state != KAXTHREADSTATE_IDLE &&
            state != KAXTHREADSTATE_BOUND)
            continue;
        if (to == cc->connector)
            return 0;
        CCLOG(cc, XLOG_DEBUG, "%s: %s QE %s moved back to %s\n", __func__, cc->nameno,
              qe_id_s(qe), to->name);
        // The entry leaves this connector's queue before the other connector gets it, since after
        // connector_addqe it is no longer ours to touch.
        connector_queue_delete(cc, qe);
        connector_addqe(to, qe);
        return 1;
    }
    return 0;
}

// Repeats until an entry survives merging, the move to a preferred connector and the throttles, or
// until nothing is left. Each continue means that the entry went elsewhere, so the loop must fetch
// a new one and not reuse the pointer.
QE *cc_getnextqe(connectorchild_t *cc, list_t *list, int flags, const int connector_flags[3],
                 const struct timeval *now, struct timeval *next, domaininfo_t **domain)
{
    if (domain != nullptr)
        *domain = nullptr;
    // This uses the flags the caller passed in, which may be older than the connector's present
    // ones.
    if ((connector_flags[CONNECTOR_FLAGS] & CONNECTOR_FLAG_HOLD) &&
        !(flags & FETCH_FLAG_IGNOREHOLD)) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s connector on hold, returning NULL\n", __func__, cc->nameno);
        return nullptr;
    }
    if (connector_flags[CONNECTOR_FLAGS] & CONNECTOR_FLAG_USEDELTIME)
        flags |= FETCH_FLAG_DELTIME;
    for (;;) {
        // Entries whose merge time has run out come first. They skip both the list search and a
        // second pass through connector_merge.
        QE *qe = connector_merge_expired(cc, now->tv_sec);
        if (qe == nullptr) {
            if (connector_flags[CONNECTOR_FLAGS] & CONNECTOR_FLAG_MX)
                qe = connector_getmailqe(cc, list, flags, now, next, domain);
            else
                qe = connector_getidleqe(cc, list, flags, now, next);
            if (qe == nullptr)
                return nullptr;
            qe = connector_merge(cc, qe, now->tv_sec);
            if (qe == nullptr)
                continue;
        }
        // The move is tried before the throttles, so a message that leaves for another connector
        // is not checked against the limits of this one.
        if (connector_move_to_preferred(cc, qe))
            continue;
        if (cc_throttle_out(cc, qe, now))
            continue;
        return qe;
    }
}

// ---- Fetch ----------------------------------------------------------------------------

// This instance was woken for a message and found none it could take. When its queues are
// empty another instance took it; otherwise the wake-up goes on to another waiting
// instance: of this instance's user when the user's own queue holds messages, else any.
static void fetch_pass_wakeup(connectorchild_t *cc, int hops, int searched, list_t *first,
                              list_t *second)
{
    connector_t *connector = cc->connector;
    // Empty lists prove that the message is gone only if they were really searched and the queue
    // is kept internally. With an external store they say nothing about what is waiting, so the
    // wake-up is passed on.
    int left = (first != nullptr ? list_size(first) : 0) +
               (second != nullptr ? list_size(second) : 0);
    if (searched && left == 0 && qe_db_queue_internally())
        return;
    std::string user;
    if (connector->type == CONNECTOR_TYPE_IN) {
        vbuf_t name;
        vbuf_init0(&name);
        connector_get_username(cc, &name);
        if (vbuf_length(&name) > 0) {
            // Without a list of its own the lookup gives the shared one.
            list_t *shared = connector_getqueue_for(connector, 0, nullptr, nullptr);
            list_t *own = connector_getqueue_for(connector, 0, &name, nullptr);
            if (own != nullptr && own != shared && list_size(own) > 0)
                user.assign(vbuf_notnull(&name), (size_t)vbuf_length(&name));
        }
        vbuf_freeptr(&name);
    }
    cc_pass_wakeup(cc, hops, user.empty() ? nullptr : user.c_str());
}

// The whole fetch runs under the instance's condition lock, taken here unless
// FETCH_FLAG_CONDLOCKED says the caller holds it. That leaves no gap between finding nothing and
// going to sleep. Returns NULL when no message was found, also after a wait; the caller then has
// to call again.
QE *connector_getqeorwait(connectorchild_t *cc, int flags, domaininfo_t **domain,
                          const struct timeval *now, const int *connector_flags,
                          struct timeval *next)
{
    connector_t *connector = cc->connector;
    int words[3];
    if (connector_flags != nullptr)
        memcpy(words, connector_flags, sizeof words);
    else
        connector_get_all_flags(connector, words);
    if (!(flags & FETCH_FLAG_CONDLOCKED))
        cc_condlock(cc);
    // The mark must be read before the search starts, otherwise a message queued during the search
    // would go unnoticed by connector_waitformessage.
    unsigned mark = connector_enqueue_mark(connector);
    int hops = cc_take_wakeup(cc);

    QE *qe = nullptr;
    int searched = 0;
    list_t *first = nullptr;
    list_t *second = nullptr;
    if (!(flags & FETCH_FLAG_ONLYWAIT) && connectorchild_can_send(cc)) {
        searched = 1;
        first = connector_getqueue(cc, nullptr, 0, &second, nullptr);
        if (first != nullptr || !qe_db_queue_internally()) {
            qe = cc_getnextqe(cc, first, flags, words, now, next, domain);
            // FETCH_FLAG_SECONDLIST keeps the store from being asked a second time in the same
            // fetch.
            if (qe == nullptr && second != nullptr)
                qe = cc_getnextqe(cc, second, flags | FETCH_FLAG_SECONDLIST, words, now, next,
                                  domain);
        }
    }
    if (!(flags & FETCH_FLAG_ONLYWAIT)) {
        int ccflags = cc_getflags(cc);
        // ONE ends with the first message found, ALL with the first fetch that finds none. A call
        // that only waits touches neither, because it says nothing about the queue.
        if (qe != nullptr && (ccflags & CC_FLAG_ONE)) {
            CCLOG(cc, XLOG_DEBUG, "%s: %s one message sent, clearing the ONE flag\n", __func__,
                  cc->nameno);
            cc_clearflags(cc, CC_FLAG_ONE);
        } else if (qe == nullptr && (ccflags & CC_FLAG_ALL)) {
            CCLOG(cc, XLOG_DEBUG, "%s: %s all messages sent, clearing the ALL flag\n", __func__,
                  cc->nameno);
            cc_clearflags(cc, CC_FLAG_ALL);
        }
    }
    if (qe != nullptr) {
        CCLOG(cc, XLOG_DEBUG, "%s: %s read job %s with qe at %p\n", __func__, cc->nameno,
              qe_id_s(qe), (void *)qe);
        if (profiling_enabled && qe_db_queue_internally()) {
            vbuf_t text;
            vbuf_init0(&text);
            vbuf_append(&text, "queue time for message ");
            vbuf_append(&text, qe_id_s(qe));
            vbuf_append(&text, " on ");
            vbuf_append(&text, connector->name);
            profiling_complete(&qe->profdata, &text);
            vbuf_freeptr(&text);
        }
    } else {
        if (words[CONNECTOR_FLAGS2] & CONNECTOR_FLAG2_WINDOWSIZE_AUTO)
            cc_windowsize_init(cc, 2);
        else
            cc_windowsize_init(cc, 0);
        // A connector on hold does not pass the wake-up on, since its other instances are barred
        // from sending as well.
        if (hops > 0 && !(words[CONNECTOR_FLAGS] & CONNECTOR_FLAG_HOLD))
            fetch_pass_wakeup(cc, hops, searched, first, second);
        // Wake-ups this fetch caused elsewhere run at the unlock below, not a second later.
        if ((flags & FETCH_FLAG_WAIT) && !cc_wakeups_deferred()) {
            // Without a search there is no missed message to look for, so the instance simply
            // waits and does not announce itself through msgwaiting.
            if (searched)
                connector_waitformessage(cc, next, mark);
            else
                connector_waitfornext(cc, next);
        }
    }
    if (!(flags & FETCH_FLAG_CONDLOCKED))
        cc_condunlock(cc);
    return qe;
}

// Runs the fetch with the time and connector flags the thread has stored, so these must be
// refreshed before the call. ct->next has to hold a limit as well, because the search can only
// bring it forward.
QE *ct_getqeorwait(connectorthread_t *ct, int flags, domaininfo_t **domain)
{
    return connector_getqeorwait(ct->cc, flags, domain, &ct->now.wallclock, ct->connector_flags,
                                 &ct->next);
}
