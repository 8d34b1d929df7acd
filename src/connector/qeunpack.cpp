// An outgoing entry in the decoded message form (message_t) that plug-ins and library
// drivers work with: what the connector would send, field by field.
#include "connector/ccplugin.h"

#include "connector/ccaddress.h"
#include "connector/cccharset.h"
#include "connector/ccdlr.h"
#include "connector/ccsplit.h"
#include "connector/ccstate.h"
#include "connector/qepdu.h"
#include "message/message.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "message/udh.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/pbuf.h"
#include "web/mms.h"

// Fills a message_t from a queue entry, applying the connector's own rules for addresses,
// character code, report and validity. qe_unpack resolves the addresses first, then either splits
// the entry into PDUs or formats it as one message, and derives the remaining fields from those
// results. Last, it walks the entry's options with unpack_copy_option, which reaches the target
// list and the connector's permission through this struct. The order matters: number types need
// the formatted addresses, and the data coding needs the final character code.
struct unpack_copy_t {
    mgp_oh_t *oh;
    int custom_ok; // ALLOW_CUSTOM_OPTIONS_OUT
};

// Options the message carries elsewhere (addresses, TON/NPI, validity, report, time,
// character code, route, protocol id, keyword), the system's own ones, and the raw
// protocol options unless the connector lets them out.
static void unpack_copy_option(mgp_option_t *option, void *arg)
{
    unpack_copy_t *copy = (unpack_copy_t *)arg;
    int key = option->key;
    if (key < 1 || (option->flags & MGP_OPTION_DELETED) != 0)
        return;
    switch (key) {
    case MGP_KEY_SOURCEADDR:
    case MGP_KEY_SOURCEADDRTON:
    case MGP_KEY_SOURCEADDRNPI:
    case MGP_KEY_DESTADDR:
    case MGP_KEY_DESTADDRTON:
    case MGP_KEY_DESTADDRNPI:
    case MGP_KEY_VP:
    case MGP_KEY_DLR:
    case MGP_KEY_DELTIME:
    case MGP_KEY_CHARCODE:
    case MGP_KEY_ROUTE:
    case MGP_KEY_PROTOCOLID:
    case MGP_KEY_KEYWORD:
        return;
    case MGP_KEY_SMPPOPTION:
    case MGP_KEY_CUSTOM_OPTION:
        if (!copy->custom_ok)
            return;
        break;
    default:
        break;
    }
    // Also reached by the raw protocol options that were let through above, so permission to send
    // custom options does not open the way for system keys.
    if (mgp_issystemkwh(mgp_getkwhfromkey(key)))
        return;
    // The message gets a duplicate, leaving the entry's own option in place for later use of the
    // entry.
    mgp_oh_add0(copy->oh, mgp_option_dup(option));
}

// Gives qepdu_free the void pointer signature the PDU list expects of its element destructor.
static void qepdu_free_void(void *pdu) { qepdu_free((qepdu_t *)pdu); }

// Returns 0 on success, or 2 with the reason in *status, which is not written on success. A
// failure can leave the message partly filled. ct may be NULL; the flag words then read as 0, so
// the entry is neither split nor rejected for being empty.
int qe_unpack(connectorthread_t *ct, QE *qe, message_t *message, int *status)
{
    if (qe == nullptr || message == nullptr) {
        *status = 5;
        return 2;
    }
    connectorchild_t *cc = ct != nullptr ? ct->cc : nullptr;
    connector_t *conn = cc != nullptr ? cc->connector : nullptr;
    const int flags = ct != nullptr ? ct->connector_flags[CONNECTOR_FLAGS] : 0;
    const int flags2 = ct != nullptr ? ct->connector_flags[CONNECTOR_FLAGS2] : 0;

    int rc = connector_getaddresses(cc, qe, &message->sourceaddr, &message->destaddr);
    if (rc != 0) {
        *status = rc;
        return 2;
    }
    message->messagetype = qe_option_getint(qe, MGP_KEY_MSGTYPE, MGP_MSGTYPE_NORMAL);
    if (message->messagetype == MGP_MSGTYPE_MMS)
        mms_createfromqe(qe);

    // An MMS takes the other branch even on a splitting connector. On this branch the message's
    // text, length and user data header are not filled; the parts in pdus hold them.
    if ((flags2 & CONNECTOR_FLAG2_SPLIT) != 0 && message->messagetype != MGP_MSGTYPE_MMS) {
        // The driver sends the PDUs as they are; the message only describes them.
        pbuf_free_ptr(&message->pdus);
        message->pdus = pbuf_create(4, 4, qepdu_free_void);
        rc = connector_split(cc, message->pdus, qe, nullptr);
        if (rc != 0) {
            xlog_cb(connectorchild_logcheck, cc, nullptr, XLOG_ERROR,
                    "%s: %s error splitting message %s on the way out\n", __func__, cc_name(cc),
                    qe_id_s(qe));
            *status = rc;
            return 2;
        }
        // The first part speaks for the whole entry, as the report request is carried there.
        // Without any part, both values fall back to 0.
        const qepdu_t *first = (const qepdu_t *)pbuf_getat(message->pdus, 0);
        message->charcode = first != nullptr ? first->charcode : 0;
        message->dlr = first != nullptr ? first->dlr : 0;
    } else {
        int charcode = 0;
        vbuf_truncateat(&message->message, message->message.ptr);
        // The CHARCODE option is only the starting point; the code that comes back describes the
        // formatted text and is what the message reports.
        connector_formatmessage_out(cc, qe, qe_option_getint(qe, MGP_KEY_CHARCODE, 0), &charcode,
                                    &message->message);
        message->len = vbuf_length(&message->message);
        message->charcode = charcode;
        message->dlr = connector_dlrvalue(cc, qe, &message->sourceaddr, &message->destaddr);
        udh_generate(qe->udh, &message->udh);
        message->udhlen = vbuf_length(&message->udh);
        // Tests the text after formatting, so an entry whose text formats to nothing is rejected
        // too. A user data header does not count as content here.
        if (message->len == 0 && (flags & CONNECTOR_FLAG_REJECT_EMPTY) != 0) {
            xlog_cb(connectorchild_logcheck, cc, nullptr, XLOG_INFO,
                    "%s: %s rejecting empty message %s on the way out\n", __func__, cc_name(cc),
                    qe_id_s(qe));
            *status = 11;
            return 2;
        }
    }

    // The third argument selects the address, 0 for source and 1 for destination. The formatted
    // text is passed in, so these calls have to follow connector_getaddresses.
    message->sourceaddr_ton = connector_getaddrton(
        conn, qe, 0, 1, vbuf_notnull(&message->sourceaddr));
    message->sourceaddr_npi = connector_getaddrnpi(
        conn, qe, 0, 1, vbuf_notnull(&message->sourceaddr));
    message->destaddr_ton = connector_getaddrton(
        conn, qe, 1, 1, vbuf_notnull(&message->destaddr));
    message->destaddr_npi = connector_getaddrnpi(
        conn, qe, 1, 1, vbuf_notnull(&message->destaddr));
    free_char_ptr(&message->id);
    message->id = xstrdup(qe_id_s(qe));
    // Without a validity period the field keeps the value the message came with.
    int vp = connector_get_vp(conn, qe);
    if (vp != CONNECTOR_VP_NOT_SET)
        message->vp = vp;
    int len = 0;
    const char *text = qe_option_get2(qe, MGP_KEY_MESSAGEIDIN, &len);
    // Truncating at its own start empties the buffer, so a message that is used again does not
    // keep an old id in front of the new one.
    vbuf_truncateat(&message->messageid_in, message->messageid_in.ptr);
    if (text != nullptr)
        vbuf_append2(&message->messageid_in, text, len);
    message->status = (mgp_status_t)qe_option_getint(qe, MGP_KEY_STATUS, 0);
    message->dcs = qe_calculate_dcs(ct, qe, message->charcode);
    // The mask keeps the class within 0 to 3, so 5 becomes 1, while -1 still means that no class
    // was given.
    int msgclass = qe_option_getint(qe, MGP_KEY_MSGCLASS, -1);
    message->msgclass = msgclass >= 0 ? (msgclass & 3) : -1;
    // A connector with USEDELTIME holds the entry until its time itself. An unset DELTIME
    // reads as -1.
    if ((flags & CONNECTOR_FLAG_USEDELTIME) == 0) {
        time_t deltime = qe_option_gettime(qe, MGP_KEY_DELTIME, 0);
        message->deltime = deltime > 0 ? deltime : 0;
    }
    message->protocolid = connector_getprotocolid(conn, qe, 0);
    char *keyword = connector_getkeyword(conn, qe, &len);
    vbuf_truncateat(&message->keyword, message->keyword.ptr);
    if (keyword != nullptr)
        vbuf_append2(&message->keyword, keyword, len);
    // The keyword string belongs to this function and is released once its bytes are in the
    // message.
    kax_free(keyword);

    // A value of -1 marks a port or concatenation field the entry does not have; without the flag
    // these fields are left alone.
    if ((flags & CONNECTOR_FLAG_UDHVIAOPTIONAL) != 0) {
        message->sourceport = qe_option_getint(qe, MGP_KEY_SOURCEPORT, -1);
        message->destport = qe_option_getint(qe, MGP_KEY_DESTPORT, -1);
        message->concatsmsref = qe_option_getint(qe, MGP_KEY_CONCATSMSREF, -1);
        message->concatsmsseq = qe_option_getint(qe, MGP_KEY_CONCATSMSSEQ, -1);
        message->concatsmsmax = qe_option_getint(qe, MGP_KEY_CONCATSMSMAX, -1);
    }

    unpack_copy_t copy = {&message->oh, (flags2 & CONNECTOR_FLAG2_ALLOW_CUSTOM_OPTIONS_OUT) != 0};
    qe_foreach_oh_option(qe, unpack_copy_option, &copy);
    // Stored as a plain pointer, so the entry has to outlive the message's use of it.
    message->qe = qe;
    return 0;
}
