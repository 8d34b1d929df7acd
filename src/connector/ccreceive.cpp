// Receiving a message: the entry, the receive checks and the hand-over to routing.
#include "connector/ccreceive.h"

#include <climits>
#include <cstring>

#include "connector/ccaddress.h"
#include "connector/cccharset.h"
#include "connector/ccdlr.h"
#include "connector/ccplugin.h"
#include "connector/ccqueue.h"
#include "connector/ccroute.h"
#include "connector/ccsettings.h"
#include "connector/ccstate.h"
#include "connector/ccuser.h"
#include "connector/connectorlog.h"
#include "connector/connectorqe.h"
#include "connector/notify.h"
#include "connector/proxy.h"
#include "daemon/confkeys.h"
#include "daemon/dynconf3.h"
#include "message/dlr.h"
#include "message/message.h"
#include "message/mgp.h"
#include "message/mgpkeys.h"
#include "message/parsemessage.h"
#include "message/qe.h"
#include "message/queuetypedefs.h"
#include "message/ratecounter.h"
#include "message/udh.h"
#include "routing/flood.h"
#include "routing/throttle.h"
#include "runtime/charset.h"
#include "runtime/log.h"
#include "runtime/mutex.h"
#include "runtime/pbuf.h"
#include "runtime/refobj.h"
#include "runtime/regexp.h"
#include "runtime/vbufappend.h"
#include "runtime/xstring.h"
#include "runtime/vbuftype.h"
#include "runtime/xtime.h"
#include "store/accessuser.h"
#include "store/credits.h"
#include "store/qedb.h"
#include "web/mime.h"
#include "web/mms.h"
#include "web/wsp.h"


// Turns what a connector instance received into a queue entry, runs the entry through the receive
// checks and hands it to routing. A decoded message is first built into an entry and shown to the
// plugin; the received path then checks addresses, throttles, flood, validity and credit, and may
// rewrite the content in between. Once an entry is given to the received path the caller must not
// touch it again, whatever the result. With a batch open on the thread, entries whose save is
// staged collect there, and settling the batch waits for the saves, finishes the entries and then
// runs the postponed callbacks.
#define PLUGIN_FUNCTION_BEFORE_RECEIVE 1


// Makes an entry filled with what the instance and its connector already know: peer, user, default
// validity, priority, origin and an empty header. Without an instance it gets only the start time,
// and no id is fetched for it here. The caller owns the result.
QE *connector_createqe(connectorchild_t *cc)
{
    time_t secs = 0;
    int usecs = 0;
    xgettime2(&secs, &usecs);
    QE *qe = qe_create();
    if (cc != nullptr) {
        connector_t *connector = cc->connector;
        // The strings are tested and handed over under one hold of userlock, so a change made
        // under that lock cannot fall between the null test and the use.
        mutex_lock(cc->userlock);
        if (cc->remoteip != nullptr)
            qe_option_replace(qe, MGP_KEY_REMOTEIP, cc->remoteip);
        if (cc->remoteport != nullptr)
            qe_option_replace(qe, MGP_KEY_REMOTEPORT, cc->remoteport);
        qe_option_delete(qe, MGP_KEY_USERNAME);
        if (connector->type == CONNECTOR_TYPE_IN && cc->username != nullptr)
            qe_option_replace(qe, MGP_KEY_USERNAME, cc->username);
        mutex_unlock(cc->userlock);
        // INT_MIN and -1 both stand for no default; the option then stays unset, which the
        // validity check in handle_received takes as never expired.
        if (connector->default_vp != INT_MIN && connector->default_vp != -1)
            qe_option_replaceint(qe, MGP_KEY_VP, connector->default_vp);
        qe_option_replace(qe, MGP_KEY_CONNECTOR, connector->name);
        qe_option_replaceint(qe, MGP_KEY_QPRIORITY, connector->qpriority);
        // The header the entry came with is freed before its pointer is overwritten, otherwise it
        // would leak.
        udh_free(qe->udh);
        qe->udh = udh_create(0);
        qe->udh_state = MGP_STATE_NEW;
        qe->udh_flags |= QE_UDH_REMOVED;
        int len = 0;
        const char *origin = connector_option_get2(connector, MGP_KEY_ORIGIN, &len);
        if (origin != nullptr)
            qe_option_replace2(qe, MGP_KEY_ORIGIN, origin, len);
        else
            qe_option_delete(qe, MGP_KEY_ORIGIN);
        // The id has to exist before the entry reaches handle_received, which copies its text for
        // the caller ahead of the first check.
        qe_db_getid(qe);
        CCLOG(cc, XLOG_FAC_CONNECTOR | XLOG_DEBUG2, "%s: %s qe `%s' created with holduntil %ld.%06ld\n",
              __func__, cc->nameno, qe_id_s(qe), (long)qe->holduntil.tv_sec,
              (long)qe->holduntil.tv_usec);
    } else {
        xlog(XLOG_DEBUG2, "%s: qe created at %p by %s at %ld.%06ld\n", __func__, (void *)qe,
             "unknown", (long)secs, (long)usecs);
    }
    qe_option_replacetime(qe, MGP_KEY_STARTSECS, secs);
    // Cut down to whole milliseconds: 250999 microseconds are stored as 250.
    qe_option_replaceint(qe, MGP_KEY_STARTMSECS, usecs / 1000);
    return qe;
}

// The receive throttles. 0 lets qe go on; otherwise qe is gone and *result is the code.
static int receive_throttles(connectorchild_t *cc, QE *qe, vbuf_t *status_info_text, int *result)
{
    // The verdict owns its text buffers, so each way out cleans it up, and only after the texts
    // have been copied to the caller or into the entry.
    throttling_result_t verdict;
    throttling_result_init(&verdict);
    int v = cc_throttle_in(cc, qe, &verdict);
    if (v == THROTTLING_REJECT || v == THROTTLING_DROP) {
        notify_throttle(cc, vbuf_notnull(&verdict.status_info_text));
        qe_free(qe);
        if (status_info_text != nullptr)
            vbuf_appendbuf(status_info_text, &verdict.status_info_text);
        throttling_result_cleanup(&verdict);
        // A dropped message is acknowledged to the peer and discarded.
        *result = v == THROTTLING_REJECT ? 17 : 0;
        return -1;
    }
    // The option is either set from this verdict or deleted, so a reroute value the entry already
    // carried cannot outlive a verdict that names none.
    if (vbuf_length(&verdict.reroute_to) > 0)
        qe_option_replace_vbuf(qe, MGP_KEY_THROTTLING_ROUTE, &verdict.reroute_to);
    else
        qe_option_delete(qe, MGP_KEY_THROTTLING_ROUTE);
    throttling_result_cleanup(&verdict);
    return 0;
}

static int handle_received(connectorchild_t *cc, QE *qe, qeid_t *id, vbuf_t *status_info_text,
                           addqe_staged_t *staged);

// The batch open on this thread, if any.
static thread_local received_batch_t *received_batch;

// Makes batch the one that receives on this thread add to, and returns the one it replaces so that
// a caller can nest batches and put the old one back. NULL closes without opening another. Nothing
// is settled here: the caller still owes connector_received_batch_settle for what the batch holds.
received_batch_t *connector_received_batch_open(received_batch_t *batch)
{
    received_batch_t *old = received_batch;
    received_batch = batch;
    return old;
}

// Gives the ticket of the entry staged last, or 0 when there is no batch or nothing is staged in
// it.
qe_db_ticket_t connector_received_batch_last(const received_batch_t *batch)
{
    return batch != nullptr && !batch->staged.empty() ? batch->staged.back().ticket : 0;
}

// Waits for the saves in the order they were staged and finishes each entry, even after one has
// failed. The result is the first failure, and one noted while receiving comes before those of the
// saves: with failed at 7 and a later save giving 1, the result is 7.
int connector_received_batch_settle(received_batch_t *batch)
{
    if (batch == nullptr)
        return 0;
    int first = batch->failed;
    std::vector<int> results;
    results.reserve(batch->staged.size());
    for (addqe_staged_t &s : batch->staged) {
        int rc = connector_received_finish(&s, qe_db_save_wait(s.ticket));
        results.push_back(rc);
        if (rc != 0 && first == 0)
            first = rc;
    }
    // The batch is emptied before the callbacks run. A callback may receive another message into
    // this same batch; clearing afterwards would throw that entry away, and growing the list
    // during the loop would break the iteration.
    std::vector<received_after_t> after;
    after.swap(batch->after);
    batch->staged.clear();
    batch->failed = 0;
    // Each callback carries the index of its entry, because not every staged entry has one. With
    // results 0, 1, 0, a callback holding index 1 gets 1; an index beyond the results gets -1.
    for (const received_after_t &a : after)
        a.done(a.arg, a.staged < results.size() ? results[a.staged] : -1);
    return first;
}

// Receives the message and reports its final result through done. If the message was staged, done
// waits for the settling of the batch; otherwise it runs here, before the return. A return of 0
// may therefore still turn into a failure in done.
int connector_handle_received_then(connectorchild_t *cc, QE *qe, qeid_t *id,
                                   void (*done)(void *arg, int rc), void *arg)
{
    received_batch_t *batch = received_batch;
    size_t before = batch != nullptr ? batch->staged.size() : 0;
    int rc = connector_handle_received(cc, qe, id, nullptr);
    // Growth of the list is the sign that this message was staged: with 2 entries before and 3
    // after, the callback is stored for index 2. A result of 0 without growth is already final.
    if (rc == 0 && batch != nullptr && batch->staged.size() > before)
        batch->after.push_back({batch->staged.size() - 1, done, arg});
    else
        done(arg, rc);
    return rc;
}

// Without a batch the whole acceptance runs before the return. With one, the save may only be
// staged, and 0 then means accepted so far. For a user with credits or a balance no staging record
// is passed, so the result already includes the outcome of the save.
int connector_handle_received(connectorchild_t *cc, QE *qe, qeid_t *id, vbuf_t *status_info_text)
{
    received_batch_t *batch = received_batch;
    if (batch == nullptr)
        return handle_received(cc, qe, id, status_info_text, nullptr);
    addqe_staged_t staged{};
    int rc = handle_received(cc, qe, id, status_info_text,
                             connector_user_pays(cc) ? nullptr : &staged);
    // The record is copied into the batch, which from now on holds the message until it is
    // settled.
    if (rc == 0 && staged.qe != nullptr)
        batch->staged.push_back(staged);
    // A store that fails may take the message when asked again; a refusal of routing or
    // of the checks would only come again.
    else if ((rc == 1 || rc == 7) && batch->failed == 0)
        batch->failed = rc;
    return rc;
}

// Tells whether the instance's account has credits or a balance; false without an instance or an
// account. The account lock is taken inside userlock, which keeps cc->au in place meanwhile; code
// that needs both must take them in this order or risk a deadlock.
bool connector_user_pays(connectorchild_t *cc)
{
    if (cc == nullptr)
        return false;
    bool pays = false;
    mutex_lock(cc->userlock);
    accessuser_t *au = cc->au;
    if (au != nullptr) {
        mutex_lock(au->lock);
        pays = (au->flags & (ACCESSUSER_FLAG_CREDITS | ACCESSUSER_FLAG_BALANCE)) != 0;
        mutex_unlock(au->lock);
    }
    mutex_unlock(cc->userlock);
    return pays;
}

// Like connector_handle_received, but the caller keeps the staging record instead of a batch. The
// record is cleared first, so its qe can be tested after an early refusal too. If qe is set on
// return, the caller must pass the record to connector_received_finish once the save is settled.
int connector_handle_received_staged(connectorchild_t *cc, QE *qe, qeid_t *id,
                                     vbuf_t *status_info_text, addqe_staged_t *staged)
{
    *staged = addqe_staged_t{};
    return handle_received(cc, qe, id, status_info_text,
                           connector_user_pays(cc) ? nullptr : staged);
}

// Finishes a staged message and returns the reserved parts to the user when the acceptance fails.
// Gives 0 for a record in which nothing waits.
int connector_received_finish(addqe_staged_t *staged, int saved)
{
    if (staged == nullptr || staged->qe == nullptr)
        return 0;
    connectorchild_t *cc = staged->cc;
    // Read out before the finish, so that the refund does not depend on what the finish leaves in
    // the record.
    int charge = staged->charge;
    int rc = connector_addqe_finish(staged, saved);
    if (rc != 0)
        access_give_back_parts(cc, charge);
    return rc;
}

// MGP_RETCODE_INVALID_SOURCE or _DEST when an address of qe, as received or as rewritten,
// holds a control byte (below 0x20, or 0x7F), else 0. No number or name holds one, and
// written into a line or record protocol (MGP, UCP, CIMD2, a mail header) such a byte ends
// the field early and makes the rest fields of their own; which protocol it came from does
// not matter, so every entrance refuses it here.
static int address_refusal(QE *qe)
{
    static const struct {
        int key, code;
    } keys[] = {{MGP_KEY_SOURCEADDR, MGP_RETCODE_INVALID_SOURCE},
                {MGP_KEY_ORIGSOURCEADDR, MGP_RETCODE_INVALID_SOURCE},
                {MGP_KEY_DESTADDR, MGP_RETCODE_INVALID_DEST},
                {MGP_KEY_ORIGDESTADDR, MGP_RETCODE_INVALID_DEST}};
    // The table order decides which code is given when several addresses are bad: a source is
    // reported before a destination.
    for (const auto &k : keys) {
        int len = 0;
        const char *s = qe_option_get2(qe, k.key, &len);
        // The scan goes by length, so an embedded zero byte is found as well. The unsigned cast
        // matters where char is signed: 0xE9 would otherwise compare as -23 and be refused as a
        // control byte.
        for (int i = 0; s != nullptr && i < len; i++)
            if ((unsigned char)s[i] < 0x20 || (unsigned char)s[i] == 0x7F)
                return k.code;
    }
    return 0;
}

// The common receive path. It consumes qe on every outcome: refusals before routing free it here,
// and from routing on it is no longer touched. A result of 0 means queued, staged when staged->qe
// is set, or dropped by a throttle, so it does not prove that the message was kept.
static int handle_received(connectorchild_t *cc, QE *qe, qeid_t *id, vbuf_t *status_info_text,
                           addqe_staged_t *staged)
{
    if (qe == nullptr)
        return 0;
    connector_t *connector = cc != nullptr ? cc->connector : nullptr;
    if (cc != nullptr)
        CCLOG(cc, XLOG_FAC_CONNECTOR | XLOG_DEBUG, "%s: %s enter\n", __func__, cc->nameno);
    // Filled before the first check, so a caller can name a refused message as well. The number
    // stays 0 until routing has succeeded.
    if (id != nullptr) {
        id->id = 0;
        snprintf(id->id_s, sizeof(id->id_s), "%s", qe_id_s(qe));
    }
    if (cc_getproxyflags(cc) & (PROXY_FLAG_LOGGED_OUT | PROXY_FLAG_DISCONNECTING)) {
        qe_free(qe);
        return 10;
    }
    if (int refused = address_refusal(qe); refused != 0) {
        const char *what = refused == MGP_RETCODE_INVALID_SOURCE ? "Source" : "Destination";
        CCLOG(cc, XLOG_WARNING, "%s: %s refusing message %s: %s address holds a control character\n",
              __func__, cc != nullptr ? cc->nameno : "-", qe_id_s(qe), what);
        if (status_info_text != nullptr) {
            vbuf_init(status_info_text);
            vbuf_append(status_info_text, what);
            vbuf_append(status_info_text, " address holds a control character");
        }
        qe_free(qe);
        return refused;
    }

    int msgtype = qe_option_getint(qe, MGP_KEY_MSGTYPE, MGP_MSGTYPE_NORMAL);
    switch (msgtype) {
    case MGP_MSGTYPE_DLR:
    case MGP_MSGTYPE_QUERY:
    case MGP_MSGTYPE_DELETE:
    case MGP_MSGTYPE_DELETE_RESP:
    case MGP_MSGTYPE_LOGIN:
        // Reports and operations never ask for a report of their own.
        qe_option_delete(qe, MGP_KEY_DLR);
        qe->wants_dlr = 0;
        break;
    // Unlike the types above, a modify keeps its DLR option; only the entry's own wish for a
    // report is cleared.
    case MGP_MSGTYPE_MODIFY:
        qe->wants_dlr = 0;
        break;
    default: {
        // Throttles and the report limit apply to this branch only, so reports and operations pass
        // even when the sender is throttled. A nonzero return from receive_throttles means qe is
        // already freed, hence the bare return.
        int result = 0;
        if (receive_throttles(cc, qe, status_info_text, &result) != 0)
            return result;
        qe->wants_dlr = connector_should_create_dlr(cc, qe);
        // The limit on new reports stops only messages that want one; the others go on.
        if (qe->wants_dlr > 0 && !dlr_allow_new()) {
            qe_free(qe);
            return 17;
        }
        break;
    }
    }

    // An entry without a header gets an empty one, made of a single length byte of zero, so the
    // steps below find a header.
    if (qe->udh == nullptr) {
        unsigned char empty = 0;
        qe_update_udh(qe, &empty, nullptr, 1, 0);
    }
    // Parsing comes first because it may replace the message text in which connector_autowap looks
    // for an address. The other way round, a converted message would have type WAPPUSH, which the
    // parser leaves alone.
    connector_parse_message(cc, qe);
    connector_autowap(cc, qe);

    if (connector != nullptr) {
        time_t now = get_timing_secs(nullptr);
        // Flood is tested before the counters are raised, so a message refused here is not
        // counted. Messages refused further down, for validity or credit, are.
        int flood = flood_isok(cc, qe, now);
        if (flood != 0) {
            qe_free(qe);
            return flood;
        }
        qstats_inc(cc->qstats, now);
        qstats_inc(connector->qstats, now);
        // Set after parsing, so a port configured on the connector wins over one from the peer or
        // the pattern. Zero or less leaves the port as it is.
        if (connector->destport_in > 0)
            qe_option_replaceint(qe, MGP_KEY_DESTPORT, connector->destport_in);
        if (connector->sourceport_in > 0)
            qe_option_replaceint(qe, MGP_KEY_SOURCEPORT, connector->sourceport_in);
    }

    bool proxy_partner = cc != nullptr && cc->proxy_state != PROXY_FREE;
    // A message without a validity passes, while one of 0 or less has expired: 0 and -5 are
    // refused, 1 goes on. The check is skipped under CONF_NOEXPIRE and for a proxy partner.
    if (!dynconf3_get_long_value(nullptr, CONF_NOEXPIRE, 0) && !proxy_partner &&
        qe_option_getint(qe, MGP_KEY_VP, INT_MIN) != INT_MIN && qe_option_getint(qe, MGP_KEY_VP, 1) <= 0) {
        qe_free(qe);
        return 19;
    }

    // Counted and reserved before routing: once queued, the entry is the sending side's,
    // and a message the balance does not pay for is refused, not sent.
    const int parts =
        msgtype == MGP_MSGTYPE_HLR_LOOKUP ? 0 : access_chargeable_parts(connector, qe);
    // From a successful take on, each failure has to give the parts back: below when routing
    // refuses, or in connector_received_finish when a staged save fails.
    if (parts > 0) {
        int refused = access_take_parts(cc, parts);
        if (refused != 0) {
            qe_free(qe);
            return refused;
        }
    }
    // Routing writes to a local id, so on a refusal the caller keeps the id text copied at the
    // start.
    qeid_t routed{};
    int flags = msgtype == MGP_MSGTYPE_DLR ? 5 : 1;
    int result = staged != nullptr ? connector_doroute_staged(cc, qe, flags, &routed, staged)
                                   : connector_doroute(cc, qe, flags, &routed);
    if (result != 0) {
        access_give_back_parts(cc, parts);
        return result;
    }
    if (id != nullptr)
        *id = routed;
    // A staged message whose save fails at the finish is refused, not sold.
    if (staged != nullptr && staged->qe != nullptr)
        staged->charge = parts;
    return 0;
}

// The first text/plain part of the entry's MMS, in ISO-8859-1, appended to text; false
// when the MMS has none.
static bool mms_first_text(connectorchild_t *cc, QE *qe, vbuf_t *text)
{
    // Builds the decoded MMS within the entry; its parts are read from there and stay the entry's.
    mms_createfromqe(qe);
    const pbuf_t *parts = qe_rare(qe)->mms != nullptr ? qe->rare->mms->body.parts : nullptr;
    for (int i = 0; i < pbuf_size(parts); i++) {
        auto *part = (const mimepart_t *)pbuf_getat(parts, i);
        // The type must match exactly, so parts such as text/html are passed over.
        if (part == nullptr || part->content_type == nullptr ||
            strcmp(part->content_type, "text/plain") != 0)
            continue;
        const char *body = part->body != nullptr ? vbuf_notnull(part->body) : "";
        int len = part->body != nullptr ? vbuf_length(part->body) : 0;
        // Without a known charset the bytes are taken over unconverted.
        if (part->charset > 0)
            xstrcharset2(body, len, part->charset, CHARCODE_LATIN1, text);
        else
            vbuf_append2(text, body, len);
        CCLOG(cc, XLOG_DEBUG, "%s: %s found text/plain part `%s', len %d\n", "connector_parse_message",
              cc->nameno, vbuf_notnull(text), vbuf_length(text));
        // The first match ends the search even if its body is empty; later text parts are not
        // tried.
        return true;
    }
    return false;
}

// Runs the connector's pattern over the message text and writes the options it finds into the
// entry, replacing those of the same key. A normal message is searched in its body, an MMS in its
// subject or, without one, in its first plain text part. Other types, and an MMS with neither,
// stay unchanged.
void connector_parse_message(connectorchild_t *cc, QE *qe)
{
    connector_t *connector = cc != nullptr ? cc->connector : nullptr;
    if (connector == nullptr || connector->parsemessage == nullptr ||
        *connector->parsemessage == '\0' || qe == nullptr)
        return;
    int msgtype = qe_option_getint(qe, MGP_KEY_MSGTYPE, MGP_MSGTYPE_NORMAL);
    vbuf_t text;
    vbuf_init0(&text);
    vbuf_t saved; // an MMS keeps its MESSAGE whatever the pattern finds
    vbuf_init0(&saved);
    bool had_message = false;
    if (msgtype == MGP_MSGTYPE_NORMAL) {
        int charcode = qe_option_getint(qe, MGP_KEY_CHARCODE, CHARCODE_LATIN1);
        if (charcode == 0)
            charcode = CHARCODE_LATIN1;
        int len = 0;
        const char *message = qe_get_message(qe, &len, nullptr);
        xstrcharset2(message != nullptr ? message : "", len, charcode, CHARCODE_LATIN1, &text);
    } else if (msgtype == MGP_MSGTYPE_MMS) {
        int len = 0;
        const char *message = qe_option_get2(qe, MGP_KEY_MESSAGE, &len);
        // Remembers whether the option existed at all, since an empty saved text alone could not
        // tell a missing MESSAGE from an empty one.
        had_message = message != nullptr;
        vbuf_append2(&saved, message, len);
        const char *subject = qe_option_get2(qe, MGP_KEY_SUBJECT, &len);
        if (subject != nullptr) {
            vbuf_append2(&text, subject, len);
        } else if (!mms_first_text(cc, qe, &text)) {
            vbuf_freeptr(&saved);
            return;
        }
    } else {
        return;
    }
    CCLOG(cc, XLOG_DEBUG, "%s: %s parse %d chars in charset %d using '%s'\n", __func__,
          cc->nameno, vbuf_length(&text), CHARCODE_LATIN1, connector->parsemessage);
    mgp_oh_t found;
    mgp_oh_init(&found, 8);
    parse_message(&found, connector->parsemessage, vbuf_notnull(&text), vbuf_length(&text), 140,
                  CHARCODE_LATIN1);
    bool got_message = false;
    for (int i = 0; i < mgp_oh_noptions(&found); i++) {
        mgp_option_t *option = mgp_oh_at(&found, i);
        int len = 0;
        const char *value = option != nullptr ? mgp_option_get2(option, &len) : nullptr;
        if (value == nullptr || option->key <= 0)
            continue;
        // Options are applied in the order found, so of two with the same key the later one stays.
        qe_option_replace2(qe, option->key, value, len);
        if (option->key == MGP_KEY_KEYWORD)
            CCLOG(cc, XLOG_DEBUG, "%s: %s keyword %.*s\n", __func__, cc->nameno, len, value);
        if (option->key == MGP_KEY_MESSAGE)
            got_message = true;
    }
    mgp_oh_destroy(&found);
    // Undoes whatever the loop did to MESSAGE: the old text is put back, or the option removed if
    // the MMS had none.
    if (msgtype == MGP_MSGTYPE_MMS) {
        if (had_message)
            qe_option_replace2(qe, MGP_KEY_MESSAGE, vbuf_notnull(&saved), vbuf_length(&saved));
        else
            qe_option_delete(qe, MGP_KEY_MESSAGE);
    } else if (got_message) {
        // The text was converted before parsing, so a MESSAGE cut from it is in ISO-8859-1. If the
        // entry kept a charset of UCS-2, those single bytes would be read in pairs.
        qe_option_replaceint(qe, MGP_KEY_CHARCODE, CHARCODE_LATIN1);
    }
    vbuf_freeptr(&saved);
    vbuf_freeptr(&text);
}

// The whole match of the web-address pattern in text: 0 and its offsets, or -1.
static int autowap_match(pcre2_code *re, const char *text, int len, int *start, int *stop)
{
    pcre2_match_data *md = regexp_match_data(re);
    if (md == nullptr)
        return -1;
    // A text from a peer must not tie up the thread: the limits of every match.
    int rc = pcre2_match(re, (PCRE2_SPTR)text, (PCRE2_SIZE)len, 0, 0, md, regexp_match_context());
    // PCRE2 returns a negative code for no match or an error, such as a limit reached, and these
    // all count as no match. The offsets are in bytes, the stop lying just past the match; they
    // are left alone on failure.
    if (rc > 0) {
        PCRE2_SIZE *ov = pcre2_get_ovector_pointer(md);
        *start = (int)ov[0];
        *stop = (int)ov[1];
    }
    return rc > 0 ? 0 : -1;
}

// Turns a message that contains a web address into a WAP push whose link is that address and whose
// description is the remaining text. It handles normal messages and mails; without a pattern or a
// match the entry stays as it was.
void connector_autowap(connectorchild_t *cc, QE *qe)
{
    connector_t *connector = cc != nullptr ? cc->connector : nullptr;
    if (connector == nullptr || qe == nullptr)
        return;
    connector_settings_t *settings = nullptr;
    // The reference keeps the settings, and with them the compiled pattern, alive while the text
    // is prepared and matched. Each return before the match has to release it.
    refobj_t *held = connector_settings_get(connector, &settings);
    if (settings == nullptr || settings->wap_regexp_in == nullptr) {
        refobj_release(held);
        return;
    }
    int msgtype = qe_option_getint(qe, MGP_KEY_MSGTYPE, MGP_MSGTYPE_NORMAL);
    int charcode = qe_option_getint(qe, MGP_KEY_CHARCODE, CHARCODE_LATIN1);
    vbuf_t text;
    vbuf_init0(&text);
    int len = 0;
    const char *message = qe_get_message(qe, &len, nullptr);
    if (msgtype == MGP_MSGTYPE_NORMAL) {
        vbuf_append2(&text, message, len);
    } else if (msgtype == MGP_MSGTYPE_EMAIL) {
        // Header and body are separate in the entry, so they are joined again for the MIME parser,
        // and the search runs on the body it extracts.
        vbuf_t mimebuf;
        vbuf_init0(&mimebuf);
        int hlen = 0;
        const char *header = qe_option_get2(qe, MGP_KEY_HEADER, &hlen);
        if (header != nullptr) {
            vbuf_append2(&mimebuf, header, hlen);
            vbuf_append(&mimebuf, "\n");
        }
        vbuf_append2(&mimebuf, message, len);
        mimemail_t *mail = mime_parse2(&mimebuf, 30000, MGP_MSGTYPE_NORMAL, 0, 0, nullptr, charcode);
        if (mail != nullptr && mail->body != nullptr)
            vbuf_appendbuf(&text, mail->body);
        mimemail_free_ptr(&mail);
        vbuf_freeptr(&mimebuf);
    } else {
        CCLOG(cc, XLOG_DEBUG, "%s: %s will not handle msgtype %d\n", __func__, cc->nameno, msgtype);
        vbuf_freeptr(&text);
        refobj_release(held);
        return;
    }
    pcre2_code *re = settings->wap_regexp_in;
    vbuf_t utf8;
    vbuf_init0(&utf8);
    const vbuf_t *src = &text;
    // UCS-2 cannot be matched as bytes, so the text is converted and the UTF-8 pattern used. The
    // charcode changes too, because it later tells wapdata_create2 how the link and description
    // are encoded.
    if (charcode == CHARCODE_UCS2) {
        xstrcharset2(vbuf_notnull(&text), vbuf_length(&text), CHARCODE_UCS2, CHARCODE_UTF8, &utf8);
        src = &utf8;
        charcode = CHARCODE_UTF8;
        re = settings->wap_regexp_in_utf8;
    }
    const char *t = vbuf_notnull(src);
    int tlen = vbuf_length(src);
    int mstart = 0, mstop = 0;
    if (autowap_match(re, t, tlen, &mstart, &mstop) != 0) {
        vbuf_freeptr(&utf8);
        vbuf_freeptr(&text);
        refobj_release(held);
        return;
    }
    // The pattern is not used past this point. The offsets refer to t, which lies in text or utf8,
    // so both buffers must live until the end.
    refobj_release(held);
    int ustart = 0, ustop = 0, bstart = 0, bstop = 0, astart = 0, astop = 0;
    xstrclean(t, mstart, mstop, &ustart, &ustop);
    CCLOG(cc, XLOG_DEBUG, "%s: %s extracted URL: `%.*s' from message %s\n", __func__, cc->nameno,
          ustop - ustart, t + ustart, qe_id_s(qe));
    xstrclean(t, 0, mstart, &bstart, &bstop);
    xstrclean(t, mstop, tlen, &astart, &astop);
    vbuf_t desc;
    vbuf_init0(&desc);
    // If nothing is left around the address, the whole text becomes the description, so it is not
    // empty. Otherwise the two sides are joined, with a space only when both have content: "See
    // ADDRESS now" gives "See now", and "ADDRESS now" gives "now".
    if (bstop == bstart && astop == astart) {
        vbuf_append2(&desc, t, tlen);
    } else {
        vbuf_append2(&desc, t + bstart, bstop - bstart);
        if (bstop > bstart && astop > astart)
            vbuf_appendbyte(&desc, ' ');
        vbuf_append2(&desc, t + astart, astop - astart);
    }
    CCLOG(cc, XLOG_DEBUG, "%s: %s cleaned body: `%s'\n", __func__, cc->nameno, vbuf_notnull(&desc));

    wapdata_t *wap = wapdata_create2(charcode);
    vbuf_append2(&wap->href, t + ustart, ustop - ustart);
    // The description's buffer passes to wap and is released with it, so the log line above has to
    // come before this.
    wap->si_desc = vbuf_steal(&desc);
    vbuf_t push;
    vbuf_init0(&push);
    // The cast narrows the 64-bit message id to an int for the push header.
    wsp_buildheader_push(&push, (int)qe_id_i(qe), WSP_CT_APPL_SIC, nullptr, 0, nullptr, 0, nullptr);
    wap_builddata_push(&push, 2, WAP_PUSHTYPE_SI, wap);
    wapdata_free(wap);
    // Message, type and charset have to change together: the body is now binary, and under the old
    // type and charset it would be handled as text.
    qe_option_replace2(qe, MGP_KEY_MESSAGE, vbuf_notnull(&push), vbuf_length(&push));
    qe_option_replaceint(qe, MGP_KEY_MSGTYPE, MGP_MSGTYPE_WAPPUSH);
    qe_option_replaceint(qe, MGP_KEY_CHARCODE, CHARCODE_8BIT);
    vbuf_freeptr(&push);
    vbuf_freeptr(&desc);
    vbuf_freeptr(&utf8);
    vbuf_freeptr(&text);
}

// Options of a decoded message that land in the header, set as numbers.
static bool header_option(int key)
{
    return key == MGP_KEY_SOURCEPORT || key == MGP_KEY_DESTPORT || key == MGP_KEY_CONCATSMSREF ||
           key == MGP_KEY_CONCATSMSSEQ || key == MGP_KEY_CONCATSMSMAX;
}

// Builds an entry from a decoded message. On success *ret is 0 and the caller owns the entry; on
// refusal the result is NULL, *ret holds the code and nothing is left to free. The instance must
// not be NULL.
QE *connector_message_to_qe(connectorchild_t *cc, message_t *message, qeid_t *id, int *ret)
{
    if (id != nullptr) {
        id->id = 0;
        id->id_s[0] = '\0';
    }
    connector_t *connector = cc->connector;
    throttle_control_cc(cc);
    *ret = access_checkcredit_for_pdus(cc, 1, nullptr);
    if (*ret != 0)
        return nullptr;
    // Credit and the queue total are checked before the entry is made, so a message refused by
    // either uses up no id.
    if (connectors_totalqueuesizeexceeded(connector, nullptr)) {
        *ret = 17;
        return nullptr;
    }
    QE *qe = connector_createqe(cc);
    int forced_source = 0;
    *ret = connector_setaddresses(cc, qe, vbuf_notnull(&message->sourceaddr),
                                  vbuf_notnull(&message->destaddr), &forced_source);
    if (*ret != 0) {
        qe_free(qe);
        return nullptr;
    }
    // A source the connector forced is not the peer's, so neither are its TON and NPI.
    connector_setaddrton(connector, qe, 0, 0, forced_source ? -1 : message->sourceaddr_ton);
    connector_setaddrnpi(connector, qe, 0, 0, forced_source ? -1 : message->sourceaddr_npi);
    connector_setaddrton(connector, qe, 1, 0, message->destaddr_ton);
    connector_setaddrnpi(connector, qe, 1, 0, message->destaddr_npi);
    int udhlen = vbuf_length(&message->udh);
    if (udhlen > 0) {
        int xlen = 0;
        qe_update_udh(qe, reinterpret_cast<const unsigned char *>(vbuf_notnull(&message->udh)),
                      &xlen, udhlen, 0);
        // connector_createqe gave the entry a header, so a missing one here means the peer's could
        // not be used.
        if (qe->udh == nullptr) {
            qe_free(qe);
            *ret = 15;
            return nullptr;
        }
    }
    // A nonzero dcs decides the charset and overrides message->charcode, which is updated in the
    // caller's message. With both at 0 no charset is set, and the readers here fall back to
    // ISO-8859-1.
    if (message->dcs != 0)
        message->charcode = qe_parsedcs(qe, message->dcs);
    else if (message->charcode != 0)
        qe_option_replaceint(qe, MGP_KEY_CHARCODE, message->charcode);
    int len = connector_formatmessage_in(cc, qe, vbuf_notnull(&message->message),
                                         vbuf_length(&message->message));
    // An empty message is refused only when the connector's flag asks for it; otherwise it goes
    // on.
    if (len == 0 &&
        (connector_getflags(connector, CONNECTOR_FLAGS) & CONNECTOR_FLAG_REJECT_EMPTY)) {
        qe_free(qe);
        *ret = 11;
        return nullptr;
    }
    connector_checkvp(cc, qe, message->vp);
    if (message->dlr != 0)
        qe_option_replaceint(qe, MGP_KEY_DLR, message->dlr);
    // These options come last, so they replace values set above, such as the report request or the
    // validity. Deleted options and keys below 1 are skipped.
    for (int i = 0; i < mgp_oh_noptions(&message->oh); i++) {
        auto *option = mgp_oh_at(&message->oh, i);
        if (option == nullptr || mgp_option_isdeleted(option) || option->key < 1)
            continue;
        // Header fields are tested first, so they are accepted whether or not they count as system
        // keywords; other system keywords from the peer are left out. The entry is given a copy,
        // and the message keeps its own option.
        if (header_option(option->key))
            qe_option_replaceint(qe, option->key, mgp_option_getint(option, -1));
        else if (!mgp_issystemkwh(mgp_getkwhfromkey(option->key)))
            qe_option_replace0(qe, mgp_option_dup(option));
    }
    *ret = 0;
    return qe;
}

// Full path for a decoded message: build the entry, ask the plugin, receive. The message itself
// remains the caller's.
int connector_handle_message(connectorchild_t *cc, message_t *message, qeid_t *id)
{
    int ret = 0;
    QE *qe = connector_message_to_qe(cc, message, id, &ret);
    if (qe == nullptr)
        return ret;
    // Set before the plugin runs, so the plugin sees the user named in the message and not the one
    // connector_createqe took from the instance.
    if (vbuf_length(&message->username) > 0)
        qe_option_replace_vbuf(qe, MGP_KEY_USERNAME, &message->username);
    ret = connector_plugin(cc, PLUGIN_FUNCTION_BEFORE_RECEIVE, qe, nullptr);
    if (ret != 0) {
        qe_free(qe);
        return ret;
    }
    return connector_handle_received(cc, qe, id, nullptr);
}

int cc_check_credits(connectorchild_t *cc)
{
    return cc_check_credits_parts(cc, 1);
}

// Checks the credit for parts, taking anything below 1 as 1, so 0 and -3 both ask for one. Only a
// refusal is logged, under the instance's user name.
int cc_check_credits_parts(connectorchild_t *cc, int parts)
{
    int result = access_checkcredit_for_pdus(cc, parts > 0 ? parts : 1, nullptr);
    if (result != 0) {
        vbuf_t user;
        vbuf_init0(&user);
        connector_get_username(cc, &user);
        connector_log(XLOG_INFO, CONNECTOR_EVENT_RECEIVE, cc,
                      logdata_create2(0, result, vbuf_notnull(&user)));
        vbuf_freeptr(&user);
    }
    return result;
}

// Called when a read has succeeded. The first call on a fresh connection clears the count of
// failed connects, so connecting alone does not reset it; further calls change nothing until the
// flag is set again.
void connector_readok(connectorchild_t *cc)
{
    if (cc == nullptr)
        return;
    mutex_lock(cc->threadlock);
    if (cc->flags & CC_FLAG_FRESH_CONNECTION) {
        cc->flags &= ~CC_FLAG_FRESH_CONNECTION;
        CCLOG(cc, XLOG_FAC_CONNECTOR | XLOG_DEBUG, "%s: %s\n", __func__, cc->nameno);
        cc->failedconnects = 0;
    }
    mutex_unlock(cc->threadlock);
}
