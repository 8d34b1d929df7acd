// Splitting an outgoing entry into PDUs: the body converted for the connector, the part
// length left by the header, the cut points, the concatenation numbers and the limit on
// the number of parts.
#include "connector/ccsplit.h"

#include <climits>
#include <cstdint>

#include "connector/ccaddress.h"
#include "connector/cccharset.h"
#include "connector/ccdlr.h"
#include "connector/ccstate.h"
#include "connector/connectorinit.h"
#include "connector/connectorlog.h"
#include "connector/qepdu.h"
#include "message/qe.h"
#include "message/udh.h"
#include "runtime/charmap.h"
#include "runtime/charset.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/mutex.h"
#include "runtime/pbuf.h"
#include "runtime/protocol.h"
#include "runtime/vbuftype.h"
#include "web/mime.h"

// Option keys used here.
enum {
    KEY_SOURCEPORT = 6,
    KEY_DESTPORT = 12,
    KEY_MSGTYPE = 25,
    KEY_CHARCODE = 28,
    KEY_HEADER = 115,
    KEY_PDUSEQMAX = 133,
    KEY_ORIGINAL_CHARCODE = 226,
};

// Encodings that keep a Unicode text from being downgraded: GSM default, GSM in CIMD2 form
// and Latin-1.
static const int ENCODINGS_DOWNGRADE = MGP_ENCODING_GSM_DEFAULT | MGP_ENCODING_GSM_CIMD2 |
                                       MGP_ENCODING_LATIN1;
// The single-byte encodings whose presence keeps a GSM or Latin-1 text from being upgraded.
static const int ENCODINGS_NARROW = 0x1A7;
static const int ENCODINGS_UPGRADE = MGP_ENCODING_UTF8 | MGP_ENCODING_UTF16;

static const int GSM_ESCAPE = 0x1B;
// A body of this size is built without touching the heap.
static const int BODY_STACK_SIZE = 4096;
// Largest body taken from an e-mail.
static const int MIME_MAXSIZE = 30000;

// Shared by all connectors; starts at 0 in every run. REQUIRES: concat_refno_lock held.
static int concat_refno;

qepdu_t *qepdu_create(void)
{
    qepdu_t *pdu = (qepdu_t *)kax_calloc(1, sizeof(qepdu_t));
    vbuf_init0(&pdu->sourceaddr);
    vbuf_init0(&pdu->destaddr);
    vbuf_initbuf(&pdu->msg, pdu->msgbuf, sizeof(pdu->msgbuf));
    return pdu;
}

void qepdu_free(qepdu_t *pdu)
{
    if (pdu == nullptr)
        return;
    udh_free(pdu->udh);
    vbuf_freeptr(&pdu->sourceaddr);
    vbuf_freeptr(&pdu->destaddr);
    vbuf_freeptr(&pdu->msg);
    kax_free(pdu);
}

void qepdu_free_ptr(qepdu_t **pdu)
{
    if (pdu == nullptr)
        return;
    qepdu_free(*pdu);
    *pdu = nullptr;
}

// The bytes to send in out and their character code in *charcode; bit 0 of *msgflags when
// the text is the entry's unsaved body. 0, or 11 for an e-mail that is no MIME mail.
static int cc_get_message_body_to_send(connectorchild_t *cc, QE *qe, int msgtype, vbuf_t *out,
                                       int *charcode, int *msgflags)
{
    static const char fn[] = "cc_get_message_body_to_send";
    connector_t *conn = cc->connector;
    int code = connector_getcharcode(conn, qe);
    xlog_cb(connectorchild_logcheck, cc, nullptr, XLOG_DEBUG, "%s: %s enter msgtype=%d charcode=%d\n",
            fn, cc_name(cc), msgtype, code);
    int len = 0;
    *msgflags = 0;
    const char *text = qe_get_message(qe, &len, msgflags);
    int allowed = (int)conn->supported_output_encodings;

    mimemail_t *mail = nullptr;
    if (msgtype == MGP_MSGTYPE_EMAIL) {
        vbuf_t mimebuf;
        vbuf_init0(&mimebuf);
        int hlen = 0;
        const char *header = qe_option_get2(qe, KEY_HEADER, &hlen);
        if (header != nullptr)
            vbuf_append2(&mimebuf, header, hlen);
        vbuf_appendbyte(&mimebuf, '\n');
        vbuf_append2(&mimebuf, text, len);
        mail = mime_parse2(&mimebuf, MIME_MAXSIZE, MGP_MSGTYPE_NORMAL, 0, 0, nullptr, 0);
        vbuf_freeptr(&mimebuf);
        if (mail == nullptr) {
            xlog_cb(connectorchild_logcheck, cc, nullptr, XLOG_INFO,
                    "%s: %s qe %s is no valid mail\n", fn, cc_name(cc), qe_id_s(qe));
            return 11;
        }
        text = vbuf_notnull(mail->body);
        len = vbuf_length(mail->body);
        if (mail->charset > 0) {
            code = mail->charset;
            xlog_cb(connectorchild_logcheck, cc, nullptr, XLOG_DEBUG,
                    "%s: %s using parsed charset %d for pdu's\n", fn, cc_name(cc), code);
        }
    }

    if (msgtype == MGP_MSGTYPE_WAPPUSH) {
        // A push is WSP and WBXML bytes for the push port: it goes out untouched.
        *charcode = CHARCODE_8BIT;
        qe_option_replaceint(qe, KEY_CHARCODE, CHARCODE_8BIT);
        if (qe_option_getint(qe, KEY_SOURCEPORT, -1) <= 0)
            qe_option_replaceint(qe, KEY_SOURCEPORT, 9200);
        if (qe_option_getint(qe, KEY_DESTPORT, -1) <= 0)
            qe_option_replaceint(qe, KEY_DESTPORT, 2948);
        vbuf_append2(out, text, len);
        return 0;
    }
    if (msgtype == MGP_MSGTYPE_DLR && len > 1)
        len = 1;

    const int flags2 = connector_getflags(conn, CONNECTOR_FLAGS2);
    const int flags3 = connector_getflags(conn, CONNECTOR_FLAGS3);
    if (code == CHARCODE_UCS2 || code == CHARCODE_UTF8) {
        // The parts of a message split elsewhere may each be downgraded differently; only a
        // whole message is held to Unicode.
        bool multipart = qe->udh != nullptr && qe->udh->concatmax > 1;
        if ((flags2 & CONNECTOR_FLAG2_DISABLE_UCS2_DOWNGRADE) != 0 && !multipart) {
            allowed &= ~ENCODINGS_DOWNGRADE;
            xlog_cb(connectorchild_logcheck, cc, nullptr, XLOG_DEBUG,
                    "%s: %s disabled downgrade for charcode %d, allowed outputs = 0x%02x\n", fn,
                    cc_name(cc), code, allowed);
        } else {
            xlog_cb(connectorchild_logcheck, cc, nullptr, XLOG_DEBUG,
                    "%s: %s enabled downgrade for charcode %d, allowed outputs = 0x%02x\n", fn,
                    cc_name(cc), code, allowed);
        }
    }
    int original = qe_option_getint(qe, KEY_ORIGINAL_CHARCODE, 0);
    if ((original == CHARCODE_GSM7 || original == CHARCODE_LATIN1) &&
        (allowed & ENCODINGS_NARROW) != 0 && (flags3 & CONNECTOR_FLAG3_ENABLE_UCS2_UPGRADE) == 0) {
        allowed &= ~ENCODINGS_UPGRADE;
        xlog_cb(connectorchild_logcheck, cc, nullptr, XLOG_DEBUG,
                "%s: %s disabled upgrade for charcode %d, allowed outputs are now 0x%02x\n", fn,
                cc_name(cc), code, allowed);
    }

    int target = charcode_other(code, conn->default_charcode_text_out);
    *charcode = connector_formatmessage2(conn, qe, code, target, allowed, MAPPINGTYPE_OUT, text,
                                         len, out);
    xlog_cb(connectorchild_logcheck, cc, nullptr, XLOG_DEBUG,
            "%s: %s qe `%s' with charcode %d (%s) will be sent with charcode %d (%s)\n", fn,
            cc_name(cc), qe_id_s(qe), code, charset_name(code), *charcode,
            charset_name(*charcode));
    mimemail_free_ptr(&mail);
    return 0;
}

// The part length that a header of udhlen bytes leaves in one short message of maxoctets
// octets: octets for 8-bit data and UCS-2, septets for the others.
static int split_partlen(int maxoctets, int udhlen, int charcode)
{
    if (charcode == CHARCODE_8BIT || charcode == CHARCODE_UCS2)
        return maxoctets - udhlen;
    // Wide: an HTTP connector's length is unlimited (INT_MAX).
    int64_t septets = (int64_t)(maxoctets - udhlen) * 8 / 7;
    return septets > INT_MAX ? INT_MAX : (int)septets;
}

// Bytes of the next part, which starts at p with left bytes to go and may take maxlen: all
// when they fit, else the longest run that ends where a character ends. 0 when not even
// the first character fits.
static int split_cutlen(const unsigned char *p, int left, int maxlen, int charcode,
                        int protocol)
{
    if (left <= maxlen)
        return left;
    if (maxlen <= 0)
        return 0;
    int n = maxlen;
    switch (charcode) {
    case CHARCODE_GSM7: {
        // Walked from the start: an escape and the code it introduces stay together, and a
        // run of escapes cannot be misread from its end.
        int pos = 0;
        while (pos < maxlen) {
            int step = (p[pos] == GSM_ESCAPE && pos + 1 < left) ? 2 : 1;
            if (pos + step > maxlen)
                break;
            pos += step;
        }
        n = pos;
        break;
    }
    case CHARCODE_UCS2: {
        // A surrogate pair is one character of four bytes.
        int pos = 0;
        while (pos < maxlen) {
            int step = (p[pos] >= 0xD8 && p[pos] <= 0xDF) ? 4 : 2;
            if (pos + step > maxlen)
                break;
            pos += step;
        }
        n = pos;
        break;
    }
    case CHARCODE_UTF8:
        // The next part must begin on the lead byte of a sequence.
        while (n > 0 && (p[n] & 0xC0) == 0x80)
            n--;
        break;
    default:
        break;
    }
    // CIMD2 writes special characters as "_" and two letters.
    if (protocol == PROTOCOL_CIMD2) {
        if (n > 1 && p[n - 1] == '_')
            n -= 1;
        else if (n > 2 && p[n - 2] == '_')
            n -= 2;
    }
    return n;
}

static void split_reject(connector_event_t *event)
{
    if (event != nullptr)
        *event = CONNECTOR_EVENT_REJECT;
}

int connector_count_parts(const connector_t *connector, const QE *qe)
{
    if (qe->udh != nullptr && qe->udh->concatref >= 0)
        return 1;
    int len = 0;
    const char *text = qe_option_get2(const_cast<QE *>(qe), MGP_KEY_MESSAGE, &len);
    if (text == nullptr || len <= 0 || connector->messagelength <= 0)
        return 1;
    int charcode = qe_option_getint(const_cast<QE *>(qe), MGP_KEY_CHARCODE, 0);
    bool octets = charcode == CHARCODE_8BIT || charcode == CHARCODE_UCS2;
    int64_t units = len;
    if (charcode == CHARCODE_UTF8) {
        units = 0; // characters, each at least one septet
        for (int i = 0; i < len; i++)
            if (((unsigned char)text[i] & 0xC0) != 0x80)
                units++;
    }
    int udhlen = udh_length(qe->udh);
    if (udhlen < 0)
        udhlen = 0;
    int64_t maxoctets = (int64_t)connector->messagelength * 7 / 8;
    auto partlen = [&](int64_t header) {
        int64_t room = maxoctets - header;
        return octets ? room : room * 8 / 7;
    };
    if (units <= partlen(udhlen))
        return 1;
    if (connector->longmessage <= 1)
        return 0;
    int64_t each = partlen((udhlen == 0 ? 1 : udhlen) + 5);
    if (each <= 0)
        return 0;
    int64_t parts = (units + each - 1) / each;
    return parts <= connector->longmessage ? (int)parts : 0;
}

int connector_split(connectorchild_t *cc, pbuf_t *pdus, QE *qe, connector_event_t *event)
{
    static const char fn[] = "connector_split";
    connector_t *conn = cc->connector;
    const int msgtype = qe_option_getint(qe, KEY_MSGTYPE, MGP_MSGTYPE_NORMAL);

    if (msgtype == MGP_MSGTYPE_RAW) {
        // The driver sends the entry as it is.
        qepdu_t *pdu = qepdu_create();
        pdu->qe = qe;
        pdu->seqno = 1;
        xlog_cb(connectorchild_logcheck, cc, nullptr, XLOG_DEBUG,
                "%s: %s created qepdu at %p for qe %s at %p\n", fn, cc_name(cc), (void *)pdu,
                qe_id_s(qe), (void *)qe);
        pbuf_append(pdus, pdu);
        return 0;
    }

    vbuf_t source, dest, body;
    vbuf_init0(&source);
    vbuf_init0(&dest);
    char bodybuf[BODY_STACK_SIZE];
    vbuf_initbuf(&body, bodybuf, sizeof(bodybuf));
    int rc = connector_getaddresses(cc, qe, &source, &dest);
    int charcode = 0;
    int msgflags = 0;
    dlrvalue_t dlr = 0;
    if (rc != 0)
        goto out;
    dlr = connector_dlrvalue(cc, qe, &source, &dest);
    rc = cc_get_message_body_to_send(cc, qe, msgtype, &body, &charcode, &msgflags);
    if (rc != 0) {
        split_reject(event);
        goto out;
    }

    {
        const int len = vbuf_length(&body);
        int udhlen = udh_length(qe->udh);
        const int maxoctets = (int)((int64_t)conn->messagelength * 7 / 8);
        if (udhlen < 0) {
            rc = 15; // a header that cannot be written leaves nothing to measure
            goto out;
        }
        int partlen = split_partlen(maxoctets, udhlen, charcode);
        xlog_cb(connectorchild_logcheck, cc, nullptr, XLOG_DEBUG,
                "%s: %s msglen=%d maxoctets=%d udhlen=%d charcode=%d\n", fn, cc_name(cc), len,
                maxoctets, udhlen, charcode);
        if (partlen < len && qe->udh != nullptr && qe->udh->concatref >= 0) {
            // One part of a message split elsewhere: it keeps its own numbers.
            partlen = len;
        }
        if (partlen < len && conn->longmessage > 1) {
            if (udhlen == 0)
                udhlen = 1;
            udhlen += 5;
            partlen = split_partlen(maxoctets, udhlen, charcode);
        }
        if (partlen < 0) {
            rc = 15;
            goto out;
        }

        int ref = -1;
        mutex_lock(concat_refno_lock);
        if (partlen < len) {
            concat_refno = (concat_refno + 1) % 256;
            ref = concat_refno;
        }
        mutex_unlock(concat_refno_lock);
        xlog_cb(connectorchild_logcheck, cc, nullptr, XLOG_DEBUG,
                "%s: %s longmode=%d maxnpdus=%d messagelength=%d maxpartlen=%d\n", fn,
                cc_name(cc), (int)conn->longmode, conn->longmessage, conn->messagelength,
                partlen);

        const unsigned char *bytes = (const unsigned char *)vbuf_notnull(&body);
        const int first = pbuf_size(pdus);
        int offset = 0;
        int left = len;
        do {
            int npdus = pbuf_size(pdus) - first;
            if (npdus >= conn->longmessage) {
                if (conn->longmode == MGP_LONGMODE_REJECT) {
                    split_reject(event);
                    rc = 18;
                    goto out;
                }
                connector_log_qe(cc, CONNECTOR_EVENT_TRUNCATE, qe,
                                 logdata_create2(0, 0, "Truncated"));
                break;
            }
            int n = split_cutlen(bytes + offset, left, partlen, charcode, conn->protocol);
            if (n == 0 && left > 0) {
                // Not one character fits beside the header: an empty part would never end.
                xlog_cb(connectorchild_logcheck, cc, nullptr, XLOG_INFO,
                        "%s: %s qe %s: part length %d leaves no room for text\n", fn,
                        cc_name(cc), qe_id_s(qe), partlen);
                rc = 15;
                goto out;
            }
            qepdu_t *pdu = qepdu_create();
            pdu->flags = msgflags & QEPDU_FLAG_NOT_PERSISTED;
            vbuf_appendbuf(&pdu->sourceaddr, &source);
            vbuf_appendbuf(&pdu->destaddr, &dest);
            pdu->dlr = npdus == 0 ? dlr : 0;
            pdu->seqno = npdus + 1;
            if (n > 0)
                vbuf_append2(&pdu->msg, bytes + offset, n);
            pdu->charcode = charcode;
            if (udhlen > 0)
                pdu->udh = qe->udh != nullptr ? udh_duplicate(qe->udh) : udh_create(1);
            pdu->qe = qe;
            pbuf_append(pdus, pdu);
            offset += n;
            left -= n;
        } while (left > 0);

        const int count = pbuf_size(pdus) - first;
        qe_option_replaceint(qe, KEY_PDUSEQMAX, count);
        if (count > 1) {
            for (int i = 0; i < count; i++) {
                qepdu_t *pdu = (qepdu_t *)pbuf_getat(pdus, first + i);
                if (pdu->udh == nullptr)
                    break;
                if (pdu->udh->concatmax == -1) {
                    pdu->udh->concatref = ref;
                    pdu->udh->concatseq = i + 1;
                    pdu->udh->concatmax = count;
                } else {
                    pdu->udh->concatref = qe->udh->concatref;
                    pdu->udh->concatseq = qe->udh->concatseq;
                    pdu->udh->concatmax = qe->udh->concatmax;
                }
            }
        }
    }

out:
    vbuf_freeptr(&source);
    vbuf_freeptr(&dest);
    vbuf_freeptr(&body);
    return rc;
}
