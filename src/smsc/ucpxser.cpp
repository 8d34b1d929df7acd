// UCP extra services (XSER) both ways, and the text of a received record.
#include <cstring>

#include "connector/cccharset.h"
#include "connector/ccstate.h"
#include "connector/connector.h"
#include "connector/qepdu.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "message/udh.h"
#include "runtime/charset.h"
#include "runtime/log.h"
#include "runtime/vbufappend.h"
#include "smsc/ucpmsg.h"

// Returns -1 for a character that is no hex digit, which lets the caller test both halves of a
// pair before combining them.
static int hexval(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Turns hex pairs of either case into octets: "4A6f" gives the two octets 0x4A and 0x6F. A length
// of 0 succeeds with an empty result, even without a text; an odd length or a bad digit returns -1
// and leaves out empty.
int ucp_hex_decode(const char *hex, int len, vbuf_t *out)
{
    vbuf_init(out);
    if (len < 0 || (len & 1) != 0 || (len > 0 && hex == nullptr))
        return -1;
    // The extra octet holds the closing NUL, which is not counted in out->len.
    unsigned char *p = vbuf_ensuredptr(out, len / 2 + 1);
    if (p == nullptr)
        return -1;
    for (int i = 0; i < len; i += 2) {
        int hi = hexval(hex[i]), lo = hexval(hex[i + 1]);
        if (hi < 0 || lo < 0) {
            vbuf_init(out);
            return -1;
        }
        p[i / 2] = (unsigned char)(hi * 16 + lo);
    }
    out->len = (uint32_t)(len / 2);
    p[len / 2] = 0;
    return 0;
}

// Reads elements of one type octet, one length octet and the value: the hex text "020100" is type
// 2, length 1, value 0. On -1, options set by earlier elements stay on the QE, so the caller must
// discard it, as ucp_handle_submit does.
int ucp_xser_parse(connectorchild_t *cc, QE *qe, const char *xser, int len, int *xser_charcode)
{
    CCLOG(cc, XLOG_DEBUG2, "%s: %s Parsing %d bytes: %.*s\n", __func__, cc_name(cc), len, len,
          xser != nullptr ? xser : "");
    vbuf_t octets;
    vbuf_init0(&octets);
    if (ucp_hex_decode(xser, len, &octets) != 0) {
        CCLOG(cc, XLOG_INFO, "%s: %s XSER is not hexadecimal pairs\n", __func__, cc_name(cc));
        vbuf_freeptr(&octets);
        return -1;
    }
    // Cleared first, so that these options reflect this XSER alone. Extra elements are added, not
    // replaced, and would otherwise pile up.
    qe_option_delete(qe, MGP_KEY_MSGCLASS);
    qe_option_delete(qe, MGP_KEY_CHARCODE);
    qe_option_delete(qe, MGP_KEY_MESSAGEMODE);
    qe_option_delete(qe, MGP_KEY_XSER_EXTRA);
    const unsigned char *p = (const unsigned char *)vbuf_notnull(&octets);
    int n = vbuf_length(&octets), pos = 0, rc = 0;
    // Every element is stepped over by its own length octet; one that does not fit whole
    // is refused, so that a value is never read from past the data.
    while (pos < n) {
        // The first test must come first: it makes sure the length octet exists before it is read.
        // With 5 octets, position 2 and a length of 2, only 5 - 2 - 2 = 1 octet is left, so the
        // element is refused.
        if (n - pos < 2 || n - pos - 2 < p[pos + 1]) {
            CCLOG(cc, XLOG_INFO, "%s: %s XSER element at octet %d runs past the data\n",
                  __func__, cc_name(cc), pos);
            rc = -1;
            break;
        }
        int type = p[pos], elen = p[pos + 1];
        const unsigned char *value = p + pos + 2;
        CCLOG(cc, XLOG_DEBUG2, "%s: %s type=%d len=%d\n", __func__, cc_name(cc), type, elen);
        if (type == UCP_XSER_UDH) {
            int udhlen = 0;
            qe_update_udh(qe, value, &udhlen, elen, 0);
            // A header that yields no UDH fails the whole XSER, since its octets would otherwise
            // be lost without notice.
            if (qe->udh == nullptr || udhlen <= 0) {
                CCLOG(cc, XLOG_DEBUG, "%s: %s invalid UDH values\n", __func__, cc_name(cc));
                rc = -1;
                break;
            }
            qe_option_replace2(qe, MGP_KEY_ORIGINAL_UDH, (const char *)value, elen);
        } else if (type == UCP_XSER_DCS) {
            if (elen > 0) {
                CCLOG(cc, XLOG_DEBUG, "%s: %s dcs=%d\n", __func__, cc_name(cc), value[0]);
                qe_parsedcs(qe, value[0]);
                // Tells ucp_parse_xser_and_msg that the coding came from the DCS, so that MT 4
                // does not replace it with 8 bit.
                if (xser_charcode != nullptr)
                    *xser_charcode = 1;
            }
        } else if (type == UCP_XSER_BILLINGID) {
            if (elen > 0) {
                // An overlong id is cut, not refused; the step to the next element still uses the
                // full elen.
                int blen = elen > UCP_BILLINGID_MAX ? UCP_BILLINGID_MAX : elen;
                CCLOG(cc, XLOG_DEBUG, "%s: %s billingid `%.*s'\n", __func__, cc_name(cc), blen,
                      (const char *)value);
                qe_option_replace2(qe, MGP_KEY_BILLINGID, (const char *)value, blen);
            }
        } else if (type == UCP_XSER_MESSAGEMODE) {
            // Any value but 0 is stored as 2, the value ucp_xser_append looks for when it writes
            // the element again.
            if (elen > 0 && value[0] != 0)
                qe_option_replaceint(qe, MGP_KEY_MESSAGEMODE, 2);
        } else if (type >= UCP_XSER_FIRST_EXTRA) {
            CCLOG(cc, XLOG_DEBUG, "%s: %s adding xser with type %d, len %d\n", __func__,
                  cc_name(cc), type, elen);
            // Kept with its type and length octets, so that append_extra can write it out
            // unchanged. Unhandled types below UCP_XSER_FIRST_EXTRA are skipped.
            qe_option_add2(qe, MGP_KEY_XSER_EXTRA, (const char *)p + pos, elen + 2);
        }
        pos += 2 + elen;
    }
    vbuf_freeptr(&octets);
    return rc;
}

// Applies the XSER before the text, because the class and coding it sets decide how MT 4 is
// treated. Returns -1 when the record must be refused; freeing the QE is left to the caller.
int ucp_parse_xser_and_msg(connectorchild_t *cc, QE *qe, ucp_op_t *op)
{
    connector_t *connector = cc->connector;
    int xser_charcode = 0;
    if (vbuf_length(&op->field_xser) > 0 &&
        ucp_xser_parse(cc, qe, vbuf_notnull(&op->field_xser), vbuf_length(&op->field_xser),
                       &xser_charcode) != 0)
        return -1;
    int len = 0;
    if (vbuf_length(&op->field_msg) > 0) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s mt %d xser_charcode %d mcls %d\n", __func__, cc_name(cc),
              op->field_mt, xser_charcode, op->field_mcls);
        if (op->field_mt == 4) {
            // A negative MCLS counts as class 1, and class 1 is not stored. A class already on the
            // QE takes precedence over the field.
            int mcls = op->field_mcls >= 0 ? op->field_mcls : 1;
            if (qe_option_get(qe, MGP_KEY_MSGCLASS) == nullptr && mcls != 1)
                qe_option_replaceint(qe, MGP_KEY_MSGCLASS, mcls);
            if (!xser_charcode)
                qe_option_replaceint(qe, MGP_KEY_CHARCODE, CHARCODE_8BIT);
        }
        // MT 2 text is passed on as received; for the other types MSG holds hex pairs and is
        // decoded first.
        if (op->field_mt == 2) {
            len = connector_formatmessage_in(cc, qe, vbuf_notnull(&op->field_msg),
                                             vbuf_length(&op->field_msg));
        } else {
            vbuf_t text;
            vbuf_init0(&text);
            if (ucp_hex_decode(vbuf_notnull(&op->field_msg), vbuf_length(&op->field_msg),
                               &text) != 0) {
                CCLOG(cc, XLOG_INFO, "%s: %s MSG is not hexadecimal pairs\n", __func__,
                      cc_name(cc));
                vbuf_freeptr(&text);
                return -1;
            }
            len = connector_formatmessage_in(cc, qe, vbuf_notnull(&text), vbuf_length(&text));
            vbuf_freeptr(&text);
        }
    }
    // len is still 0 when there was no MSG at all, so a missing text and one that formats to
    // nothing are treated alike. Without the flag both are accepted.
    if (len == 0 && (connector_getflags(connector, CONNECTOR_FLAGS) & CONNECTOR_FLAG_REJECT_EMPTY)) {
        CCLOG(cc, XLOG_INFO, "%s: %s rejecting empty message to %s on the way in\n", __func__,
              cc_name(cc), vbuf_notnull(&op->field_adc));
        return -1;
    }
    return 0;
}

// ---- Out ------------------------------------------------------------------------------

static void xser_element(vbuf_t *out, int type, const void *value, int len)
{
    // Type and length take two hex digits each, so callers must keep len at 255 or less. Type 2
    // with the single octet 0 is written as "020100".
    vbuf_append_int_hex(out, (uint64_t)type, 2);
    vbuf_append_int_hex(out, (uint64_t)len, 2);
    vbuf_appendhex2(out, value, len);
}

static void append_extra(mgp_option_t *option, void *arg)
{
    vbuf_appendhex2((vbuf_t *)arg, vbuf_notnull(&option->vbuf), vbuf_length(&option->vbuf));
}

// Appends the elements for one outgoing part, as hex text, to what vbuf already holds. The UDH,
// coding and sequence number come from qepdu and differ by part; the rest comes from the QE.
void ucp_xser_append(connectorthread_t *ct, vbuf_t *vbuf, qepdu_t *qepdu)
{
    connector_t *connector = ct->cc->connector;
    QE *qe = qepdu->qe;
    if (qepdu->udh != nullptr) {
        vbuf_t header;
        vbuf_init0(&header);
        udh_generate(qepdu->udh, &header);
        // A header over 255 octets does not fit the length octet and is left out.
        if (vbuf_length(&header) > 0 && vbuf_length(&header) <= 255)
            xser_element(vbuf, UCP_XSER_UDH, vbuf_notnull(&header), vbuf_length(&header));
        vbuf_freeptr(&header);
    }
    int dcs = qe_calculate_dcs(ct, qe, qepdu->charcode);
    // A negative result means there is no DCS to send, so the element is omitted.
    if (dcs >= 0) {
        unsigned char d = (unsigned char)dcs;
        xser_element(vbuf, UCP_XSER_DCS, &d, 1);
    }
    int blen = 0;
    const char *billing = qe_option_get2(qe, MGP_KEY_BILLINGID, &blen);
    if (billing != nullptr && blen > 0) {
        char value[UCP_BILLINGID_MAX + 1];
        if (connector_getflags(connector, CONNECTOR_FLAGS) & CONNECTOR_FLAG_MTBILLING) {
            // The id is cut to leave room for four digits, the number of parts and then this
            // part's number: 12 parts and part 3 append "1203". The buffer relies on
            // UCP_BILLINGID_MTBILLING + 4 not exceeding UCP_BILLINGID_MAX + 1.
            int n = blen > UCP_BILLINGID_MTBILLING ? UCP_BILLINGID_MTBILLING : blen;
            memcpy(value, billing, (size_t)n);
            int max = qe_option_getint(qe, MGP_KEY_PDUSEQMAX, 1), seq = qepdu->seqno;
            // Both numbers are held to 0 to 99 so that each fills exactly two digits; 150 is
            // written as 99.
            max = max < 0 ? 0 : max > 99 ? 99 : max;
            seq = seq < 0 ? 0 : seq > 99 ? 99 : seq;
            value[n++] = (char)('0' + max / 10);
            value[n++] = (char)('0' + max % 10);
            value[n++] = (char)('0' + seq / 10);
            value[n++] = (char)('0' + seq % 10);
            xser_element(vbuf, UCP_XSER_BILLINGID, value, n);
        } else {
            xser_element(vbuf, UCP_XSER_BILLINGID, billing,
                         blen > UCP_BILLINGID_MAX ? UCP_BILLINGID_MAX : blen);
        }
    }
    if (qe_option_getint(qe, MGP_KEY_MESSAGEMODE, 0) == 2) {
        unsigned char one = 1;
        xser_element(vbuf, UCP_XSER_MESSAGEMODE, &one, 1);
    }
    qe_foreach_keyed_option(qe, MGP_KEY_XSER_EXTRA, append_extra, vbuf);
}
