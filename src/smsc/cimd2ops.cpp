// CIMD2 operation handlers: a message taken in, a status enquiry and its answer, a delivery
// request, a cancellation and a status report. Each fills the response the dispatch sends.
// Towards an application the pair destination and SCTS names a message; a logged-in user
// reaches only the messages it sent.
#include <set>
#include <string>
#include <vector>

#include "connector/ccaddress.h"
#include "connector/ccadmin.h"
#include "connector/cccharset.h"
#include "connector/ccplugin.h"
#include "connector/ccqueue.h"
#include "connector/ccreceive.h"
#include "connector/ccsplit.h"
#include "connector/ccstate.h"
#include "connector/ccwindow.h"
#include "connector/connector.h"
#include "connector/connectorlog.h"
#include "message/dlr.h"
#include "message/kwstore.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "message/queuetypedefs.h"
#include "routing/routelog.h"
#include "routing/throttle.h"
#include "runtime/charset.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/mutex.h"
#include "runtime/pbuf.h"
#include "runtime/protocol.h"
#include "runtime/vbufappend.h"
#include "runtime/xstring.h"
#include "runtime/xtime.h"
#include "smsc/cimd2.h"
#include "smsc/cimd2text.h"
#include "store/scts.h"

// An empty field and an absent one both come back as null, so callers need just one test. The
// pointer still belongs to the field and lasts only as long as its contents stay unchanged.
static const char *text_or_null(const vbuf_t *v)
{
    return vbuf_length(v) > 0 ? vbuf_notnull(v) : nullptr;
}

// The field is initialised before it is written, so it must be one that holds nothing yet.
static void put_time(vbuf_t *out, time_t t)
{
    vbuf_init(out);
    calc_prototime(out, t, PROTOCOL_CIMD2, nullptr, 0);
}

// ---- Taking in a message ----------------------------------------------------------------

// USERDATA in the protocol's text form, as the data coding or the connector has it: GSM or
// Latin-1 text, or text of no stated code on a connector that is not told to read it in
// another one (UTF-8 from clients that send it raw).
static bool userdata_is_text(const connector_t *connector, int charcode)
{
    // These two codes settle the matter whatever the connector's default is; the default counts
    // only when the code is unknown.
    if (charcode == CHARCODE_GSM7 || charcode == CHARCODE_LATIN1)
        return true;
    if (charcode != CHARCODE_UNKNOWN)
        return false;
    // Zero or a negative default means that no other code was configured, so the data is still
    // read as protocol text.
    int in = connector->default_charcode_text_in;
    return in <= 0 || in == CHARCODE_GSM7 || in == CHARCODE_LATIN1;
}

// Builds a QE from the request and hands it over in resp->qe. Each refusal puts an error in the
// reply, leaves resp->qe null and frees the QE if there is one. The steps depend on each other:
// the addresses come before the SCTS, the data coding before the body, and the body before the
// part count that credits and throttle use. A nonzero deliver means that the message brings its
// own SCTS; otherwise one is made here and returned in the reply.
void cimd2_handle_submit(connectorthread_t *ct, cimd2_op_t *op, cimd2resp_t *resp, int deliver)
{
    connectorchild_t *cc = ct->cc;
    connector_t *connector = cc->connector;
    cimd2_op_t *reply = resp->respop;
    resp->qe = nullptr;

    // Tested before the QE exists, so this return has nothing to free.
    if (connectors_totalqueuesizeexceeded(connector, ct)) {
        cimd2_add_error(reply, 9, "Too many queued messages.");
        return;
    }
    // From here until the end this function owns the QE: a new early return must call qe_free0
    // first.
    QE *qe = connector_createqe(cc);
    const char *source = text_or_null(&op->field_origaddr);
    bool alnum = false;
    // The alphanumeric originator is used only when the plain one is empty. alnum remembers that
    // choice for the type of number set below.
    if (source == nullptr) {
        source = text_or_null(&op->field_origaddr_alphanum);
        alnum = source != nullptr;
    }
    int forced = 0;
    int rc = connector_setaddresses(cc, qe, source, text_or_null(&op->field_destaddr), &forced);
    if (rc != 0) {
        // A bad destination gives 300 and a bad source 306, so the client can tell which field to
        // correct; other failures share the general code 9.
        if (rc == MGP_RETCODE_INVALID_DEST)
            cimd2_add_error(reply, 300, "Incorrect destination address");
        else if (rc == MGP_RETCODE_INVALID_SOURCE)
            cimd2_add_error(reply, 306, "Incorrect originator address");
        else
            cimd2_add_error(reply, 9, "Address error");
        qe_free0(qe);
        return;
    }
    // Type 5 marks an alphanumeric originator. If connector_setaddresses reports a forced address,
    // the type goes back to -1, because the client's own originator no longer decides it.
    connector_setaddrton(connector, qe, 0, 0, forced ? -1 : (alnum ? 5 : -1));
    connector_setaddrnpi(connector, qe, 0, 0, -1);
    connector_setaddrton(connector, qe, 1, 0, -1);
    connector_setaddrnpi(connector, qe, 1, 0, -1);

    // The one time base for the SCTS, the validity period and the delivery time below. It is the
    // start time in the QE, or the current wall clock if the QE has none.
    time_t start = qe_option_gettime(qe, MGP_KEY_STARTSECS, ct->now.wallclock.tv_sec);
    if (deliver) {
        if (vbuf_length(&op->field_scts) > 0)
            qe_option_replace_vbuf(qe, MGP_KEY_MESSAGEIDIN, &op->field_scts);
    } else {
        // The destination is read back from the QE instead of the request, so the SCTS is reserved
        // for, and the reply shows, the address as the QE holds it.
        int dlen = 0;
        const char *dest = qe_option_get2(qe, MGP_KEY_DESTADDR, &dlen);
        if (dest != nullptr && dlen > 0) {
            // Destination and SCTS are the application's only handle on the message: two
            // submissions to one destination never share a second.
            vbuf_t d;
            vbuf_init0(&d);
            vbuf_append2(&d, dest, dlen);
            // scts_db_for may give another second than start, so later code must use the reply's
            // SCTS and not format start again. The same text is stored in the QE below as the
            // incoming message ID, which keeps the client's handle and ours equal.
            put_time(&reply->field_scts, scts_db_for(&d, start));
            vbuf_freeptr(&d);
            vbuf_init(&reply->field_destaddr);
            vbuf_append2(&reply->field_destaddr, dest, dlen);
            qe_option_replace_vbuf(qe, MGP_KEY_MESSAGEIDIN, &reply->field_scts);
        }
    }
    // Only 63 asks for level 3; another positive value, such as 12, gives 1. Zero or an absent
    // field leaves the option alone.
    if (op->field_status_report_req > 0)
        qe_option_replaceint(qe, MGP_KEY_DLR, op->field_status_report_req == 63 ? 3 : 1);

    // A relative period wins over an absolute one. An absolute time becomes seconds counted from
    // start: with start 1000 and an end at 4600, vp is 3600. A time that does not parse leaves the
    // period unset, and connector_checkvp is called in that case too.
    int vp = CONNECTOR_VP_NOT_SET;
    if (op->field_vprel >= 0) {
        vp = gsm340_parsevp(op->field_vprel);
    } else if (vbuf_length(&op->field_vpabs) > 0) {
        time_t t = calc_parsetime(vbuf_notnull(&op->field_vpabs), PROTOCOL_CIMD2);
        if (t > 0)
            vp = (int)(t - start);
    }
    connector_checkvp(cc, qe, vp);

    // Follows the same precedence as the validity period. A time at or before start is not stored:
    // with start 1000, a delivery time of 900 is dropped and 1300 is kept.
    time_t deltime = 0;
    if (op->field_deltimerel >= 0)
        deltime = start + gsm340_parsevp(op->field_deltimerel);
    else if (vbuf_length(&op->field_deltimeabs) > 0)
        deltime = calc_parsetime(vbuf_notnull(&op->field_deltimeabs), PROTOCOL_CIMD2);
    if (deltime > start)
        qe_option_replacetime(qe, MGP_KEY_DELTIME, deltime);

    // Negative means absent for these numeric fields, so a protocol identifier of 0 is a real
    // value and is stored.
    if (op->field_protocolid >= 0)
        qe_option_replaceint(qe, MGP_KEY_PROTOCOLID, op->field_protocolid);
    if (op->field_replypath > 0)
        qe_option_replaceint(qe, MGP_KEY_REPLYPATH, 1);
    if (op->field_tariff_class >= 0)
        qe_option_replaceint(qe, MGP_KEY_TARIFFCLASS, op->field_tariff_class);
    // The values 1 to 4 all become priority 1; a value outside that range sets nothing.
    if (op->field_priority >= 1 && op->field_priority <= 4)
        qe_option_replaceint(qe, MGP_KEY_PRIORITY, 1);
    if (op->field_service_description >= 0)
        qe_option_replaceint(qe, MGP_KEY_SERVICEDESCRIPTION, op->field_service_description);
    // Has to run before the body is handled, since the character code in the QE decides below how
    // the user data is read.
    if (op->field_dcs > 0)
        qe_parsedcs(qe, op->field_dcs);

    if (vbuf_length(&op->field_udh) > 0) {
        std::string udh;
        int xlen = 0;
        if (hex_decode_exact({vbuf_notnull(&op->field_udh), op->field_udh.len}, &udh))
            qe_update_udh(qe, (const unsigned char *)udh.data(), &xlen, (int)udh.size(), 0);
        // One test covers two cases: the hexadecimal gave no bytes, or the QE still has no header
        // after the update. Going on would send the body without the header the client asked for.
        if (udh.empty() || qe->udh == nullptr) {
            cimd2_add_error(reply, 8, "Inconsistent UDH values");
            qe_free0(qe);
            return;
        }
        // The header bytes are also kept as received, apart from qe->udh.
        qe_option_replace2(qe, MGP_KEY_ORIGINAL_UDH, udh.data(), (int)udh.size());
    }
    // Binary user data takes precedence: if both fields are filled, the text field is ignored.
    int len;
    if (vbuf_length(&op->field_userdata_binary) > 0) {
        std::string bytes;
        if (!hex_decode_exact({vbuf_notnull(&op->field_userdata_binary),
                               op->field_userdata_binary.len},
                              &bytes)) {
            // Bad hexadecimal would become zero bytes: refused, not altered.
            cimd2_add_error(reply, 8, "Invalid binary user data");
            qe_free0(qe);
            return;
        }
        len = connector_formatmessage_in(cc, qe, bytes.data(), (int)bytes.size());
    } else if (userdata_is_text(connector, qe_option_getint(qe, MGP_KEY_CHARCODE, 0))) {
        vbuf_t text;
        vbuf_init0(&text);
        // The decoder picks the code for the whole text: GSM 7-bit if every character has a GSM
        // code, UTF-8 as soon as one has none. That code must replace the old one in the QE before
        // formatting, because the bytes are no longer in wire form. The length is passed along
        // because decoded text can contain a zero byte: "_Oa" becomes the single byte 0x00.
        int code = cimd2_text_decode(op->field_userdata.ptr, (int)op->field_userdata.len, &text);
        qe_option_replaceint(qe, MGP_KEY_CHARCODE, code);
        len = connector_formatmessage_in(cc, qe, (const char *)text.ptr, (int)text.len);
        vbuf_freeptr(&text);
    } else {
        // Data in another code goes on byte for byte, with the character code in the QE unchanged;
        // combinations starting with an underscore are not expanded here.
        len = connector_formatmessage_in(cc, qe, (const char *)op->field_userdata.ptr,
                                         (int)op->field_userdata.len);
    }
    // A message with a header but no text is not treated as empty, since the header alone can
    // carry the content.
    if (len == 0 && vbuf_length(&op->field_udh) == 0 &&
        (connector_getflags(connector, CONNECTOR_FLAGS) & CONNECTOR_FLAG_REJECT_EMPTY)) {
        CCLOG(cc, XLOG_INFO, "%s: %s rejecting empty message to %s on the way in\n", __func__,
              cc->nameno, vbuf_notnull(&op->field_destaddr));
        cimd2_add_error(reply, 8, "Empty message not allowed");
        qe_free0(qe);
        return;
    }
    // Credits and the receive throttle count the parts the text goes out as (at most
    // LONGMESSAGE, beyond which nothing more is sent).
    int parts = connector->type == CONNECTOR_TYPE_IN ? connector_count_parts(connector, qe) : 1;
    // Zero stands for no usable count, so the message is charged at the connector's limit and not
    // let through for nothing.
    if (parts == 0)
        parts = connector->longmessage;
    // Comes before the throttle, so a message refused for lack of credits does not use up receive
    // rate.
    if (cc_check_credits_parts(cc, parts) != 0) {
        cimd2_add_error(reply, 9, "Not enough credits");
        qe_free0(qe);
        return;
    }
    throttle_control_cc_parts(cc, parts);
    // The plugin runs last and so sees the finished QE. Its positive result goes to the client as
    // the error code, while a negative one becomes 9: 300 stays 300, -1 turns into 9.
    rc = connector_plugin(cc, 1, qe, nullptr);
    if (rc != 0) {
        cimd2_add_error(reply, rc < 0 ? 9 : rc, "Message rejected by a plugin");
        qe_free0(qe);
        return;
    }
    // Ownership of the QE passes to the caller here, the only place where resp->qe is not null.
    resp->qe = qe;
}

// ---- Whose message ------------------------------------------------------------------------

// The session's user, empty when the connector logs nobody in.
static std::string session_user(connectorthread_t *ct)
{
    return std::string(vbuf_notnull(&ct->username), vbuf_length(&ct->username));
}

// A keyword-store entry the session may act on: any on a connector without users; else
// the message's route-log record must name the user. Without a record naming anyone, a
// message still queued is the user's when the core finds it for them (one being sent at
// this moment is then not found); a forwarded one is not. rec (may be NULL) gets the
// record of an entry acted on.
static bool entry_owned(connectorthread_t *ct, const kwentry_t *entry, routelogentry_t **rec)
{
    const char *id = vbuf_notnull(&entry->qeid_s);
    std::string user = session_user(ct);
    routelogentry_t *found = routelog_find(id);
    // owner points into the record, so found may be released only after the comparison.
    const char *owner = found != nullptr ? mgp_oh_get(found->options, MGP_KEY_USERNAME) : nullptr;
    bool ok;
    if (user.empty()) {
        ok = true;
    } else if (owner != nullptr && *owner != '\0') {
        ok = user == owner;
    } else if (entry->kw_out == nullptr) {
        mgp_oh_t oh;
        mgp_oh_init(&oh, 8);
        // Only the success of the query matters; the options it collects are thrown away.
        ok = connector_query(ct->cc, id, &oh, &ct->username, 0) == 0;
        mgp_oh_destroy(&oh);
    } else {
        ok = false;
    }
    // The caller that passes rec must free what it gets, which is null when an owned entry has no
    // record. In the other cases the record is freed here and *rec stays untouched.
    if (ok && rec != nullptr)
        *rec = found;
    else
        routelogentry_free(found);
    return ok;
}

// ---- Status enquiry ---------------------------------------------------------------------

static bool status_is_final(int status)
{
    // Statuses not listed, among them queued and in process, count as still open.
    switch (status) {
    case MGP_STATUS_DELIVERED:
    case MGP_STATUS_FAILED:
    case MGP_STATUS_DELETED:
    case MGP_STATUS_EXPIRED:
    case MGP_STATUS_REJECTED:
    case MGP_STATUS_CANCELED: return true;
    default: return false;
    }
}

// Goes through the store entries for the destination and SCTS and keeps the first queued and the
// first forwarded one that the session owns. A queued entry wins even if a forwarded one was found
// earlier, which is why the loop runs to the end. An entry of another user gives the same error 7
// as no entry, so the client learns nothing about it.
void cimd2_handle_enquire_message_status(connectorthread_t *ct, cimd2_op_t *op, cimd2resp_t *resp)
{
    connectorchild_t *cc = ct->cc;
    cimd2_op_t *reply = resp->respop;
    const char *dest = text_or_null(&op->field_destaddr);
    const char *scts = text_or_null(&op->field_scts);
    CCLOG(cc, XLOG_DEBUG, "%s: %s destaddr `%s' scts `%s'\n", __func__, cc->nameno,
          dest ? dest : "", scts ? scts : "");
    if (dest == nullptr) {
        cimd2_add_error(reply, 400, "Destination address missing");
        return;
    }
    if (scts == nullptr) {
        cimd2_add_error(reply, 401, "Message ID missing");
        return;
    }
    // queued, forwarded and hit point into this list, so it is released only after the reply has
    // been filled.
    pbuf_t *entries = kwstore_get(cc, nullptr, dest, scts);
    const kwentry_t *queued = nullptr, *forwarded = nullptr;
    routelogentry_t *rec = nullptr;
    for (int i = 0; i < pbuf_size(entries); i++) {
        auto *e = static_cast<kwentry_t *>(pbuf_getat(entries, i));
        if (e == nullptr)
            continue;
        if (e->kw_out == nullptr && queued == nullptr) {
            // The store keeps the entries of messages that ended here (deleted, failed):
            // those are no longer queued.
            routelogentry_t *qrec = nullptr;
            // An owned entry without a record, or whose record has no status, counts as queued.
            if (entry_owned(ct, e, &qrec) &&
                (qrec == nullptr || !status_is_final(mgp_oh_getint(qrec->options, MGP_KEY_STATUS,
                                                                   MGP_STATUS_QUEUED))))
                queued = e;
            routelogentry_free(qrec);
        } else if (e->kw_out != nullptr && forwarded == nullptr && rec == nullptr &&
                   entry_owned(ct, e, &rec)) {
            // rec and forwarded are set together and belong to the same entry. The tests above
            // keep a later match from overwriting rec, which would lose the first record.
            forwarded = e;
        }
    }
    const kwentry_t *hit = queued != nullptr ? queued : forwarded;
    if (hit == nullptr) {
        cimd2_add_error(reply, 7, "Can't find message");
    } else {
        vbuf_append(&reply->field_destaddr, dest);
        vbuf_append(&reply->field_scts, hit->kw != nullptr ? hit->kw : "");
        if (queued != nullptr) {
            reply->field_statuscode = 1;
        } else {
            // A forwarded message counts as in process until its record says otherwise.
            int status = rec != nullptr
                             ? mgp_oh_getint(rec->options, MGP_KEY_STATUS, MGP_STATUS_INPROCESS)
                             : MGP_STATUS_INPROCESS;
            reply->field_statuscode = cimd2_statusfrommgp(status);
            CCLOG(cc, XLOG_DEBUG2, "%s: %s routelog changed status from %d to %d\n", __func__,
                  cc->nameno, status, reply->field_statuscode);
            // The time reported is when the message was sent on; if that is unknown the field
            // stays empty.
            if (forwarded->sent_at > 0)
                put_time(&reply->field_dischargetime, forwarded->sent_at);
        }
    }
    routelogentry_free(rec);
    pbuf_free(entries);
}

// Nothing is sent or stored for this answer; it ends as a query event in the log. A negative error
// code means that the answer carried no error.
void cimd2_handle_enquire_message_status_resp(connectorchild_t *cc, cimd2_op_t *op)
{
    if (op->field_errorcode < 0) {
        logdata_t *data = logdata_create1(LOGDATA_OK | LOGDATA_QUERY, 0);
        // Pairs each label with a pointer to its member, so one loop can write them all. A
        // destination 123 and SCTS 456 without a discharge time give "destaddr:123 scts:456".
        static const struct {
            const char *name;
            vbuf_t cimd2_op_t::*member;
        } shown[] = {{"destaddr:", &cimd2_op_t::field_destaddr},
                     {"scts:", &cimd2_op_t::field_scts},
                     {"dischargetime:", &cimd2_op_t::field_dischargetime}};
        for (const auto &s : shown) {
            if (vbuf_length(&(op->*s.member)) == 0)
                continue;
            vbuf_append(&data->notebuf, s.name);
            vbuf_appendbuf(&data->notebuf, &(op->*s.member));
            vbuf_append(&data->notebuf, " ");
        }
        // Each pair ends in a blank, so the last one is cut off; if no field was filled the length
        // is 0 and the loop does not run.
        while (data->notebuf.len > 0 && data->notebuf.ptr[data->notebuf.len - 1] == ' ')
            data->notebuf.len--;
        connector_log(XLOG_INFO, CONNECTOR_EVENT_QUERY, cc, data);
    } else {
        logdata_t *data = logdata_create1(LOGDATA_QUERY, op->field_errorcode);
        vbuf_appendbuf(&data->notebuf, &op->field_errortext);
        connector_log(XLOG_INFO, CONNECTOR_EVENT_QUERY, cc, data);
    }
}

// ---- Delivery request -------------------------------------------------------------------

void cimd2_handle_delivery_request(connectorchild_t *cc, cimd2_op_t *op, cimd2resp_t *resp)
{
    // A request without a mode is handled as mode 1. Mode 0 answers at once with the queue size,
    // while modes 1 and 2 only set a flag on the session and deliver nothing from here.
    int mode = op->field_dlrmode >= 0 ? op->field_dlrmode : 1;
    CCLOG(cc, XLOG_DEBUG, "%s: %s mode %d\n", __func__, cc->nameno, mode);
    switch (mode) {
    case 0: {
        int n = connectorchild_queuesize(cc);
        CCLOG(cc, XLOG_DEBUG, "%s: %s return queue size %d\n", __func__, cc->nameno, n);
        resp->respop->field_messagecount = n;
        break;
    }
    case 1: cc_setflags(cc, CC_FLAG_ONE); break;
    case 2: cc_setflags(cc, CC_FLAG_ALL); break;
    default: cimd2_add_error(resp->respop, 501, "Invalid mode"); break;
    }
}

// ---- Cancellation -----------------------------------------------------------------------

static void collect_connector(connectorchild_t *cc, void *arg)
{
    // The set keeps a connector once, however many of its children the walk visits.
    static_cast<std::set<connector_t *> *>(arg)->insert(cc->connector);
}

// Mode 1 cancels everything of the logged-in user, mode 2 one destination and SCTS, and mode 0 a
// destination with the SCTS optional. For modes 0 and 2 the report records are handled first and
// the keyword store second, and a shared set of keywords keeps the second pass from repeating a
// cancel. The reply gets an error only for a bad request: finding nothing to cancel is not
// reported.
void cimd2_handle_cancel_message(connectorthread_t *ct, cimd2_op_t *op, cimd2resp_t *resp)
{
    connectorchild_t *cc = ct->cc;
    cimd2_op_t *reply = resp->respop;
    int mode = op->field_cancelmode;
    const char *dest = text_or_null(&op->field_destaddr);
    const char *scts = text_or_null(&op->field_scts);
    CCLOG(cc, XLOG_DEBUG, "%s: %s mode %d destaddr `%s' scts `%s'\n", __func__, cc->nameno, mode,
          dest ? dest : "", scts ? scts : "");
    std::string user = session_user(ct);
    if (mode == 1) {
        // Without a user "all of the user's messages" would be everyone's.
        if (user.empty()) {
            cimd2_add_error(reply, 9, "No user logged in");
            return;
        }
        // The connectors are gathered first and messages deleted after the walk, so each queue is
        // searched once and not once per child.
        std::set<connector_t *> connectors;
        connector_foreach(collect_connector, &connectors);
        for (connector_t *c : connectors)
            if (!(connector_getflags(c, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_REMOVED))
                connector_deletemessages(c, &ct->username, 0);
        dlr_delete_for_user(ct);
        return;
    }
    // Mode 0 may continue with a null SCTS, which leaves the destination as the only key for the
    // lookups below.
    if (mode == 2 && scts == nullptr) {
        cimd2_add_error(reply, 600, "Service center time stamp missing");
        return;
    }
    // An absent mode does not fall back to a default here: it ends in this error too.
    if (mode != 0 && mode != 2) {
        cimd2_add_error(reply, 602, "Invalid mode");
        return;
    }
    if (dest == nullptr) {
        cimd2_add_error(reply, 601, "Destination address missing");
        return;
    }
    dlr_messageinfo_array_t *forwarded = nullptr;
    // Gives two lists: the returned one is only counted for the log and freed, the forwarded one
    // still needs a cancel sent on.
    dlr_messageinfo_array_t *queued = dlr_delete_qe(cc, nullptr, dest, scts, &forwarded);
    CCLOG(cc, XLOG_DEBUG, "%s: %s got %d responses, %d to forward\n", __func__, cc->nameno,
          queued != nullptr ? (int)queued->size() : 0,
          forwarded != nullptr ? (int)forwarded->size() : 0);
    dlr_messageinfo_array_free(queued);
    dlr_forward_cancel(cc, forwarded, -1, -1);
    // A message with a report record has a store entry as well: one cancel goes for it.
    std::set<std::string> cancelled;
    // The set holds its own copies of the keywords, so it outlives the array freed below.
    for (const dlr_messageinfo_t *m : *forwarded)
        if (m->keyword != nullptr)
            cancelled.insert(m->keyword);
    dlr_messageinfo_array_free(forwarded);

    // The keyword store, entry by entry, so that only the user's messages go.
    pbuf_t *entries = kwstore_get(cc, nullptr, dest, scts);
    int ndeleted = 0;
    dlr_messageinfo_array_t onward;
    for (int i = 0; i < pbuf_size(entries); i++) {
        auto *e = static_cast<kwentry_t *>(pbuf_getat(entries, i));
        if (e == nullptr || !entry_owned(ct, e, nullptr))
            continue;
        if (e->kw_out != nullptr) {
            // insert reports true only for a keyword not seen before. If two entries have "77",
            // the first adds a cancel and the second does not; if a report record already covered
            // "77", neither does.
            if (cancelled.insert(e->kw_out).second)
                onward.push_back(dlr_messageinfo_create_from_kwentry(e));
        } else if (connector_delete_message(cc, vbuf_notnull(&e->qeid_s), &ct->username,
                                            user.empty()) == 0) {
            // Counts only deletions that succeeded, and only for the log line below.
            ndeleted++;
        }
    }
    pbuf_free(entries);
    CCLOG(cc, XLOG_DEBUG, "%s: %s got %d responses from kwstore, %d to forward\n", __func__,
          cc->nameno, ndeleted, (int)onward.size());
    if (!onward.empty())
        dlr_forward_cancel(cc, &onward, -1, -1);
    // The vector itself lives on the stack, so just its elements are freed, after the cancel has
    // used them.
    for (dlr_messageinfo_t *m : onward)
        dlr_messageinfo_free(m);
}

// ---- Status report from the SMSC ----------------------------------------------------------

namespace {

// The answer to a status report that waits for its submit response.
struct cimd2_waiting_t {
    // Connector, instance and session identify the connection the report came in on, so that a
    // later one in the same slot is not taken for it. Operation and transaction number are kept by
    // value because the request may be gone when the answer is due.
    connectorchild_t *cc;
    connector_t *connector;
    int instance;
    uint32_t session;
    int operation, trn;
};

// Queues the answer once the report went on (rc 0), or a refusal so that the SMSC sends
// the report again; frees arg.
void cimd2_answer_report(void *arg, int rc)
{
    auto *w = static_cast<cimd2_waiting_t *>(arg);
    connectorchild_t *cc = w->cc;
    // A slot that holds another record means this one was retired (and may be freed); an
    // ended session is not answered: its SMSC sends the report again.
    if (connector_getchild(w->connector, w->instance) == cc && !cc_isidle(cc)) {
        cimd2_op_t reply;
        char buf[256];
        cimd2_op_init(&reply, buf, sizeof buf);
        // A response has the number of its request plus 50, so a report with operation 23 is
        // answered with 73.
        reply.header.operation = (cimd2_op_no_t)(w->operation + 50);
        reply.header.trn = w->trn;
        if (rc != 0)
            cimd2_add_error(&reply, 9, "Report not saved.");
        oppending_t *pend = oppending_create();
        pend->trn = w->trn;
        pend->operation = (unsigned long)(w->operation + 50);
        // Stays -1 if the encoding fails, so both that and a refused reply end in the "dropped"
        // log line. The session is passed along so that a reconnect since the check above does not
        // receive an answer to a report it never sent.
        int rc2 = -1;
        if (cimd2_encode_pdu(&reply, &pend->vbuf, cc->connector->subprotocol) != 0)
            oppending_free(pend);
        else
            rc2 = cc_add_reply_for_session(cc, w->session, pend); // frees pend when refused
        if (rc2 == 0)
            cimd2_pdudump(cc, &reply, 0);
        else
            CCLOG(cc, XLOG_INFO, "%s: %s answer to trn %d dropped\n", __func__, cc->nameno, w->trn);
        cimd2_op_clear(&reply);
    }
    // Runs on every path, answered or not, so the caller must not use arg afterwards.
    delete w;
}

} // namespace

// Turns the report into a dlrinfo_t and passes it on. waits settles who answers the SMSC: with
// null the caller does so itself; otherwise true means that cimd2_answer_report will answer later
// and the caller must not, and false that the caller answers now.
void cimd2_handle_dlr(connectorchild_t *cc, cimd2_op_t *op, bool *waits)
{
    if (waits != nullptr)
        *waits = false;
    dlrinfo_t info;
    dlrinfo_init(&info);
    info.cc = cc;
    info.received_at = time(nullptr);
    const vbuf_t *src = vbuf_length(&op->field_origaddr) > 0 ? &op->field_origaddr
                                                             : &op->field_origaddr_alphanum;
    // Without a status code info.status keeps its initial value.
    if (op->field_statuscode >= 0)
        info.status = (mgp_status_t)cimd2_statustomgp(op->field_statuscode);
    if (vbuf_length(&op->field_dischargetime) > 0) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s dischargetime `%s'\n", __func__, cc->nameno,
              vbuf_notnull(&op->field_dischargetime));
        info.ddate = calc_parsetime(vbuf_notnull(&op->field_dischargetime), PROTOCOL_CIMD2);
    }
    if (op->field_statuserrorcode >= 0)
        vbuf_appendint(&info.err, op->field_statuserrorcode);
    // The SCTS serves as the keyword of the message the report is about.
    vbuf_appendbuf(&info.keyword, &op->field_scts);
    std::string source(vbuf_notnull(src), vbuf_length(src));
    std::string dest(vbuf_notnull(&op->field_destaddr), vbuf_length(&op->field_destaddr));
    if (waits != nullptr) {
        // A report kept in memory until its submit response comes would be lost with the
        // process once answered: its answer waits with it.
        info.answer = cimd2_answer_report;
        info.answer_arg = new cimd2_waiting_t{cc, cc->connector, cc->instance, cc_session(cc),
                                              (int)op->header.operation, op->header.trn};
    }
    dlr_extract_and_send(cc, source.c_str(), dest.c_str(), &info, nullptr);
    // A null answer_arg means that the record was taken over and will be freed by
    // cimd2_answer_report. Otherwise it is still ours and is deleted next, so this test has to
    // come first. Deleting null does nothing.
    if (waits != nullptr)
        *waits = info.answer_arg == nullptr;
    delete static_cast<cimd2_waiting_t *>(info.answer_arg);
    dlrinfo_destroy(&info);
}
