// UCP delivery notifications (53): taken in as delivery reports, and built for a client
// from a report message, with a status, a reason code and a readable text in one of two
// styles (a fixed sentence, or the configurable templates of ACISIONMODE connectors).
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "connector/cccharset.h"
#include "connector/ccstate.h"
#include "connector/connector.h"
#include "connector/qepdu.h"
#include "daemon/confkeys.h"
#include "daemon/dynconf3.h"
#include "message/dlr.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/mutex.h"
#include "runtime/pbuf.h"
#include "runtime/protocol.h"
#include "runtime/vbufappend.h"
#include "runtime/xtime.h"
#include "smsc/ucpmaps.h"
#include "smsc/ucpmsg.h"
#include "smsc/ucpops.h"

// Any value other than 0, 1 or 2 becomes UNKNOWN. That includes -1, which field_dst holds when the
// peer left the field out.
int ucp_statustomgp(int dst)
{
    switch (dst) {
    case 0: return MGP_STATUS_DELIVERED;
    case 1: return MGP_STATUS_INPROCESS;
    case 2: return MGP_STATUS_FAILED;
    default: return MGP_STATUS_UNKNOWN;
    }
}

// Not an exact inverse of ucp_statustomgp: three waiting states collapse into 1, and whatever is
// neither delivered nor waiting becomes 2. UNKNOWN therefore goes out as 2 and would be read back
// as FAILED.
int ucp_statusfrommgp(int status)
{
    if (status == MGP_STATUS_DELIVERED)
        return 0;
    if (status == MGP_STATUS_INPROCESS || status == MGP_STATUS_QUEUED ||
        status == MGP_STATUS_RELAYED)
        return 1;
    return 2;
}

// ---- Templates ------------------------------------------------------------------------

acision_msgpart_t *acision_msgpart_create2(const char *text, int len, acision_key_t key)
{
    auto *part = (acision_msgpart_t *)kax_calloc(1, sizeof(acision_msgpart_t));
    // Without text the zeroed part keeps a null pointer, which append_hex skips. A template that
    // starts with a placeholder yields such a part.
    if (text != nullptr && len > 0) {
        part->text = (char *)kax_malloc((size_t)len + 1);
        memcpy(part->text, text, (size_t)len);
        part->text[len] = 0;
    }
    part->key = key;
    return part;
}

acision_msgpart_t *acision_msgpart_create(const char *text, acision_key_t key)
{
    return acision_msgpart_create2(text, text != nullptr ? (int)strlen(text) : 0, key);
}

// Takes void * because the part lists call it as their element destructor. It releases the text
// copy along with the part.
void acision_msgpart_free(void *p)
{
    auto *part = (acision_msgpart_t *)p;
    if (part == nullptr)
        return;
    kax_free(part->text);
    kax_free(part);
}

int kwmatch(const char *txt, int txtlen, const char *kw)
{
    // The lengths are compared first, so a name matches only as a whole: "MERRS" is not taken for
    // MERR. txt needs no terminating zero.
    return txtlen == (int)strlen(kw) && strncmp(txt, kw, (size_t)txtlen) == 0;
}

// Names as they stand after the at sign. They may hold only capitals and digits, since
// acision_parse_msg ends a name at anything else. A new key also needs a case in the switch of
// ucp_format_dlr_amsg.
static const struct {
    const char *name;
    acision_key_t key;
} acision_names[] = {
    {"MOAD", ACISION_MOAD},   {"MRAD", ACISION_MRAD},   {"MERR", ACISION_MERR},
    {"MERS", ACISION_MERS},   {"MSCTS", ACISION_MSCTS}, {"MADD4", ACISION_MADD4},
    {"MADT2", ACISION_MADT2},
};

static acision_key_t acision_lookup(const char *name, int len)
{
    for (const auto &n : acision_names)
        if (kwmatch(name, len, n.name))
            return n.key;
    // An unknown name, or an at sign with no name after it, is logged and gives ACISION_NONE. The
    // placeholder then vanishes from the output while the text before it is kept.
    xlog(XLOG_WARNING, "%s: unknown keyword `@%.*s' in a DLRMSG template\n", __func__, len, name);
    return ACISION_NONE;
}

// Splits a template into parts, each a literal text followed by the placeholder to fill in after
// it. "for @MRAD, code @MERR" gives ("for ", MRAD) and (", code ", MERR); trailing text becomes a
// last part with ACISION_NONE. A null or empty template gives an empty list. The caller owns the
// result.
pbuf_t *acision_parse_msg(const char *txt)
{
    pbuf_t *parts = pbuf_create(8, 8, acision_msgpart_free);
    std::string text, name;
    acision_state_t state = STATE_INIT;
    for (const char *p = txt != nullptr ? txt : ""; *p; p++) {
        if (state == STATE_INIT) {
            if (*p == '@') {
                state = STATE_KEYWORD;
                name.clear();
            } else {
                text += *p;
            }
            continue;
        }
        // Only capitals and digits continue a name, so punctuation, a blank or a small letter ends
        // it: "@MADT2." is MADT2 followed by the text ".".
        if ((*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9')) {
            name += *p;
            continue;
        }
        pbuf_append(parts, acision_msgpart_create2(text.data(), (int)text.size(),
                                                   acision_lookup(name.data(), (int)name.size())));
        // The character that ended the name starts the next text, an at sign too.
        text.assign(1, *p);
        // Back to plain text even if the ending character was an at sign. In "@MRAD@MSCTS" the
        // second name is therefore literal text, and two placeholders need some other character
        // between them.
        state = STATE_INIT;
    }
    // A name that ends the template is a placeholder like any other ("... code @MERR").
    if (state == STATE_KEYWORD)
        pbuf_append(parts, acision_msgpart_create2(text.data(), (int)text.size(),
                                                   acision_lookup(name.data(), (int)name.size())));
    else if (!text.empty())
        pbuf_append(parts, acision_msgpart_create2(text.data(), (int)text.size(), ACISION_NONE));
    return parts;
}

// Slots by MGP status; 1, 3, 4 and 8 filled. Built once, read without a lock afterwards,
// freed only at exit.
#define ACISION_SLOTS 11
// Guards the acision_messages pointer while it is built, looked up or freed. The lists behind it
// are not changed once the pointer is set, which is why formatting can walk them unlocked.
static mutex_t acision_lock = {PTHREAD_MUTEX_INITIALIZER};
static pbuf_t *acision_messages;

// A built-in template and the configuration key that can replace it. The slot is the MGP status
// number itself and must stay below ACISION_SLOTS.
struct acision_default_t {
    int slot;
    conf_name_t key;
    const char *text;
};

// ucp_get_acision_msg maps the statuses it knows onto these four slots. If one of them had no
// entry here, its statuses would fall back to the labelled list in ucp_format_dlr_amsg.
static const acision_default_t acision_defaults[] = {
    {MGP_STATUS_DELIVERED, CONF_DLRMSG_DELIVERED,
     "Message for @MRAD, with identification @MSCTS has been delivered on @MADD4 at @MADT2 "
     "(@MOAD)."},
    {MGP_STATUS_QUEUED, CONF_DLRMSG_BUFFERED,
     "Message for @MRAD, with identification @MSCTS has been buffered (@MOAD)."},
    {MGP_STATUS_DELETED, CONF_DLRMSG_DELETED,
     "Message for @MRAD, with identification @MSCTS could not be delivered, because it has "
     "been deleted (@MOAD)."},
    {MGP_STATUS_FAILED, CONF_DLRMSG_FAILED,
     "Message for @MRAD, with identification @MSCTS could not be delivered (@MOAD), because "
     "@MERS (code @MERR)."},
};

// Destructor for the outer list: freeing a slot frees its template, whose own destructor then
// frees the parts.
static void acision_slot_free(void *p) { pbuf_free((pbuf_t *)p); }

void ucp_init_acision_messages(void)
{
    ucp_init_acision_messages2(nullptr);
}

void ucp_init_acision_messages2(dynconf3_t *dc3)
{
    mutex_lock(&acision_lock);
    // Only the first call builds the templates. Later calls leave them as they are, even when
    // given another dc3, because pointers handed out by ucp_get_acision_msg may be in use.
    if (acision_messages == nullptr) {
        pbuf_t *slots = pbuf_create(ACISION_SLOTS, 1, acision_slot_free);
        // The list is filled with empty slots first so that pbuf_putat can then place each
        // template at the index of its status.
        for (int i = 0; i < ACISION_SLOTS; i++)
            pbuf_append(slots, nullptr);
        vbuf_t *value = nullptr;
        for (const acision_default_t &d : acision_defaults) {
            dynconf3_get_string_value(dc3, d.key, &value);
            // A key configured with an empty value counts as not set and gets the built-in text.
            const char *text = value != nullptr && vbuf_length(value) > 0 ? vbuf_notnull(value)
                                                                           : d.text;
            pbuf_putat(slots, d.slot, acision_parse_msg(text));
        }
        vbuf_destroy_ptr(&value);
        // Set only after every template is in place, so a lookup finds either no list at all or
        // the complete one.
        acision_messages = slots;
    }
    mutex_unlock(&acision_lock);
}

// Lists returned earlier by ucp_get_acision_msg are destroyed here, so no thread may still be
// formatting a notification.
void ucp_free_acision_messages(void)
{
    mutex_lock(&acision_lock);
    pbuf_free_ptr(&acision_messages);
    mutex_unlock(&acision_lock);
}

// Returns a borrowed list that is used after the lock is released. NULL means that the templates
// are not built or that the status has no mapping; the caller then writes a fixed layout.
const pbuf_t *ucp_get_acision_msg(int mgpstatus)
{
    int slot;
    switch (mgpstatus) {
    // Statuses without a template of their own share one: those still under way use the buffered
    // text, those that ended badly or are unknown use the failure text.
    case MGP_STATUS_INPROCESS:
    case MGP_STATUS_RELAYED: slot = MGP_STATUS_QUEUED; break;
    case MGP_STATUS_EXPIRED:
    case MGP_STATUS_REJECTED:
    case MGP_STATUS_CANCELED:
    case MGP_STATUS_ORPHANED:
    case MGP_STATUS_UNKNOWN: slot = MGP_STATUS_FAILED; break;
    case MGP_STATUS_DELIVERED:
    case MGP_STATUS_FAILED:
    case MGP_STATUS_DELETED:
    case MGP_STATUS_QUEUED: slot = mgpstatus; break;
    default: return nullptr;
    }
    mutex_lock(&acision_lock);
    const pbuf_t *t = acision_messages != nullptr
                          ? (const pbuf_t *)pbuf_getat(acision_messages, slot)
                          : nullptr;
    mutex_unlock(&acision_lock);
    return t;
}

// ---- Notification text ----------------------------------------------------------------

static void append_hex(vbuf_t *out, const char *s)
{
    // Null and empty strings add nothing, so callers can pass part texts and optional values
    // unchecked. Other text becomes two hexadecimal digits per byte: "12" is written as 3132.
    if (s != nullptr && *s)
        vbuf_appendhex2(out, s, (int)strlen(s));
}

static std::string local_time(time_t t, const char *format)
{
    struct tm tm;
    // Starts empty so that a time that cannot be converted yields an empty string. A format must
    // produce fewer than 32 characters.
    char buf[32] = "";
    if (localtime_r(&t, &tm) != nullptr)
        strftime(buf, sizeof buf, format, &tm);
    return buf;
}

void ucp_format_dlr_amsg(connectorchild_t *cc, vbuf_t *vbuf, const char *sourceaddr,
                         const char *destaddr, const char *messageid, int mgpstatus, int merr,
                         time_t dscts)
{
    // The text is appended to vbuf in hexadecimal, as MT 3 requires. Without a cc there is no
    // connector to ask for its mode, and the fixed sentence is used.
    connector_t *connector = cc != nullptr ? cc->connector : nullptr;
    int acision = connector != nullptr &&
                  (connector_getflags(connector, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_ACISIONMODE);
    if (!acision) {
        append_hex(vbuf, "Message for ");
        append_hex(vbuf, destaddr);
        append_hex(vbuf, ", with identification ");
        append_hex(vbuf, messageid);
        // The sentence knows just two outcomes; failed, expired and unknown messages read "reached
        // final status" just like delivered ones.
        append_hex(vbuf, mgpstatus == MGP_STATUS_INPROCESS || mgpstatus == MGP_STATUS_QUEUED ||
                                 mgpstatus == MGP_STATUS_RELAYED
                             ? " has been buffered"
                             : " reached final status");
        return;
    }
    std::string merrtext = std::to_string(merr);
    std::string date = local_time(dscts, "%Y-%m-%d"), time = local_time(dscts, "%H:%M:%S");
    const pbuf_t *t = ucp_get_acision_msg(mgpstatus);
    if (t == nullptr) {
        // Used when no template is available: each value follows its label, as in "MOAD 123 MRAD
        // 456 MERR 0".
        const char *fixed[][2] = {{"MOAD ", sourceaddr}, {" MRAD ", destaddr},
                                  {" MERR ", merrtext.c_str()}, {" MSCTS ", messageid},
                                  {" MADD4 ", date.c_str()}, {" MADT2 ", time.c_str()}};
        for (const auto &f : fixed) {
            append_hex(vbuf, f[0]);
            append_hex(vbuf, f[1]);
        }
        return;
    }
    for (int i = 0; i < pbuf_size(t); i++) {
        auto *part = (const acision_msgpart_t *)pbuf_getat(t, i);
        append_hex(vbuf, part->text);
        switch (part->key) {
        case ACISION_MOAD: append_hex(vbuf, sourceaddr); break;
        case ACISION_MRAD: append_hex(vbuf, destaddr); break;
        case ACISION_MERR: append_hex(vbuf, merrtext.c_str()); break;
        case ACISION_MERS: {
            // append_mers writes the reason as readable text, so it goes through a buffer of its
            // own before being turned into hexadecimal.
            vbuf_t mers;
            vbuf_init0(&mers);
            append_mers(cc, &mers, merr);
            append_hex(vbuf, vbuf_notnull(&mers));
            vbuf_freeptr(&mers);
            break;
        }
        case ACISION_MSCTS: append_hex(vbuf, messageid); break;
        case ACISION_MADD4: append_hex(vbuf, date.c_str()); break;
        case ACISION_MADT2: append_hex(vbuf, time.c_str()); break;
        case ACISION_NONE: break;
        }
    }
}

// ---- Received 53 ----------------------------------------------------------------------

int ucp_handle_dlr(connectorchild_t *cc, ucp_op_t *op, bool *waits)
{
    // Set before anything else so that the caller finds a defined value; it becomes true only if
    // the answer was handed over below.
    if (waits != nullptr)
        *waits = false;
    dlrinfo_t info;
    dlrinfo_init(&info);
    // SCTS carries the identification of the message reported on, the same field
    // ucp_op_delivery_notification fills from MGP_KEY_MESSAGEIDIN.
    vbuf_appendbuf(&info.keyword, &op->field_scts);
    info.status = (mgp_status_t)ucp_statustomgp(op->field_dst);
    if (vbuf_length(&op->field_dscts) > 0) {
        time_t t = calc_parsetime(vbuf_notnull(&op->field_dscts), PROTOCOL_UCP);
        // An unreadable delivery time is only logged. The report still goes on, with ddate as
        // dlrinfo_init left it.
        if (t > 0)
            info.ddate = t;
        else
            CCLOG(cc, XLOG_DEBUG, "%s: %s unsupported dscts format `%s'\n", __func__, cc_name(cc),
                  vbuf_notnull(&op->field_dscts));
    }
    vbuf_t text;
    vbuf_init0(&text);
    if (op->field_mt == 3 && vbuf_length(&op->field_msg) > 0) {
        if (ucp_hex_decode(vbuf_notnull(&op->field_msg), vbuf_length(&op->field_msg), &text) == 0) {
            // mess points into text rather than owning a copy, so text has to stay alive until
            // dlr_extract_and_send has returned.
            info.mess = vbuf_notnull(&text);
            info.messlen = vbuf_length(&text);
        } else {
            CCLOG(cc, XLOG_INFO, "%s: %s notification text is not hexadecimal pairs, dropped\n",
                  __func__, cc_name(cc));
        }
    }
    vbuf_appendbuf(&info.err, &op->field_rsn);
    std::string adc(vbuf_notnull(&op->field_adc)), oadc(vbuf_notnull(&op->field_oadc));
    if (waits != nullptr) {
        // A notification kept in memory until its submit result comes would be lost with
        // the process once answered: its answer waits with it.
        ucp_pd_t *pd = ucp_pd_create(op->header.trn, op->header.operation, nullptr, nullptr);
        ucp_pd_setcc(pd, cc);
        info.answer = ucp_answer_receipt;
        info.answer_arg = pd;
    }
    dlr_extract_and_send(cc, adc.c_str(), oadc.c_str(), &info, nullptr);
    // A cleared answer_arg means the pending answer was taken over and will be sent later, so the
    // caller must not answer now. If it is still set, the caller answers at once and the unused pd
    // is freed here.
    if (waits != nullptr)
        *waits = info.answer_arg == nullptr;
    ucp_pd_free(info.answer_arg);
    dlrinfo_destroy(&info);
    vbuf_freeptr(&text);
    return 0;
}

// ---- Outgoing 53 ----------------------------------------------------------------------

int ucp_op_delivery_notification(connectorthread_t *ct, qepdu_t *qepdu, ucp_op_t *op)
{
    connectorchild_t *cc = ct->cc;
    connector_t *connector = cc->connector;
    QE *qe = qepdu->qe;
    // -1 marks an absent error. For the message error 0 is a value in its own right and is looked
    // up below, while a network error counts only above 0.
    int message_error = qe_option_getint(qe, MGP_KEY_MESSAGE_ERROR, -1);
    int network_error = qe_option_getint(qe, MGP_KEY_BUFFEREDSTATUS, -1);
    CCLOG(cc, XLOG_DEBUG, "%s: %s message error %d network error %d\n", __func__, cc->nameno,
          message_error, network_error);

    std::string source = qe_option_get(qe, MGP_KEY_SOURCEADDR) != nullptr
                             ? qe_option_get(qe, MGP_KEY_SOURCEADDR)
                             : "";
    std::string dest = qe_option_get(qe, MGP_KEY_DESTADDR) != nullptr
                           ? qe_option_get(qe, MGP_KEY_DESTADDR)
                           : "";
    // In ACISIONMODE the notification is addressed to the login name, with OTOA derived from its
    // type. Otherwise it goes to the source address, or to "0" when the detected type is 5.
    if (connector_getflags(connector, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_ACISIONMODE) {
        vbuf_appendbuf(&op->field_adc, &ct->username);
        if (vbuf_length(&ct->username) > 0) {
            const char *otoa = ucp_ton2otoa(
                connector_automatictype(vbuf_notnull(&ct->username), vbuf_length(&ct->username)));
            if (otoa != nullptr)
                vbuf_append(&op->field_otoa, otoa);
        }
    } else {
        int type = connector_automatictype(source.c_str(), (int)source.size());
        CCLOG(cc, XLOG_DEBUG2, "%s: %s source type %d\n", __func__, cc->nameno, type);
        vbuf_append(&op->field_adc, type == 5 ? "0" : source.c_str());
    }
    // The addresses are those of the reported message turned round: its recipient becomes the
    // originator of the notification.
    vbuf_append(&op->field_oadc, dest.c_str());

    const char *scts = qe_option_get(qe, MGP_KEY_MESSAGEIDIN);
    vbuf_append(&op->field_scts, scts != nullptr ? scts : "");
    CCLOG(cc, XLOG_DEBUG2, "%s: %s sending messageid `%s'\n", __func__, cc->nameno,
          vbuf_notnull(&op->field_scts));

    // A message without a status counts as UNKNOWN, which gives dst 2 and so the failure codes
    // below.
    int status = qe_option_getint(qe, MGP_KEY_STATUS, MGP_STATUS_UNKNOWN);
    int dst = ucp_statusfrommgp(status);
    op->field_dst = dst;
    // Starting values by outcome, refined below. An expired message begins with rsn 108 and merr
    // 65283, a buffered one with 107 and 0.
    int rsn = dst == 2 ? 108 : dst == 1 ? 107 : 0;
    int merr = dst == 2 ? 4 : 0;
    if (status == MGP_STATUS_EXPIRED)
        merr = 65283;
    else if (status == MGP_STATUS_REJECTED)
        merr = 65535;
    // A delivered message keeps 0 for both codes whatever errors it carries. Otherwise the message
    // error is applied after the network error, so it has the last word on whatever both set.
    if (dst > 0) {
        if (network_error > 0)
            ucp_from_network_error(cc, network_error, &rsn, &merr);
        if (message_error >= 0)
            ucp_from_message_error(message_error, &rsn, &merr);
    }
    CCLOG(cc, XLOG_DEBUG2, "%s: %s network error %d message error %d => rsn %d merr %d\n",
          __func__, cc->nameno, network_error, message_error, rsn, merr);
    // Padded to three digits: a delivered message reports 000.
    vbuf_appendint0(&op->field_rsn, rsn, 3);

    // The completion time falls back to the submit time, then to the thread's current time, so
    // DSCTS always has a value to be built from.
    time_t done = qe_option_gettime(qe, MGP_KEY_DONETS, 0);
    if (done <= 0)
        done = qe_option_gettime(qe, MGP_KEY_SUBMITTS, 0);
    if (done <= 0)
        done = ct->now.wallclock.tv_sec;
    if (scts != nullptr && *scts) {
        time_t stamp = calc_parsetime2(scts, PROTOCOL_UCP, done);
        // Keeps the notification from claiming completion before the time in SCTS: with done at
        // 12:00:05 and a stamp of 12:00:07, 12:00:07 is used. An SCTS that gives no time leaves
        // done alone.
        if (stamp > 0 && done < stamp)
            done = stamp;
    }
    ucp_appendtime(&op->field_dscts, done, 1);

    // MT 3 has to go with the hexadecimal text written next. The text receives the same SCTS and
    // the corrected done time as the fields, so the two agree.
    op->field_mt = 3;
    ucp_format_dlr_amsg(cc, &op->field_msg, source.c_str(), dest.c_str(),
                        vbuf_notnull(&op->field_scts), status, merr, done);
    return 0;
}
