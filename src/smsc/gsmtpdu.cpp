// GSM 03.40 TPDUs in hexadecimal text: SMS-SUBMIT out, SMS-DELIVER and SMS-SUBMIT in.
#include "smsc/gsmtpdu.h"

#include <cstring>
#include <string>

#include "connector/ccaddress.h"
#include "connector/cccharset.h"
#include "connector/ccreceive.h"
#include "connector/ccstate.h"
#include "connector/connector.h"
#include "connector/connectorqe.h"
#include "message/mgp.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "message/queuetypedefs.h"
#include "message/udh.h"
#include "runtime/charset.h"
#include "runtime/log.h"
#include "runtime/vbufappend.h"
#include "runtime/vbuftype.h"
#include "smsc/gsmseptet.h"

// ---- Encoding -------------------------------------------------------------------------

static void append_octet(vbuf_t *out, int v)
{
    static const char digits[] = "0123456789ABCDEF";
    char b[2] = {digits[(v >> 4) & 0xF], digits[v & 0xF]};
    vbuf_append2(out, b, 2);
}

void gsm_encode_tonnpi(vbuf_t *out, int ton, int npi)
{
    if (ton < 0)
        ton = 0;
    if (npi < 0)
        npi = 0;
    // TON goes into bits 4 to 6 and NPI into bits 0 to 3 below a set bit 7, so ton 1 with npi 1
    // gives 91. Larger values are masked and cannot spill into neighbouring bits.
    append_octet(out, 0x80 | ((ton << 4) & 0x70) | (npi & 0x0F));
}

// A semi-octet of an address character: digits as they are, '*' 'A', '#' 'B'; the low
// four bits of anything else.
static int semioctet(char c)
{
    if (c == '*')
        return 0xA;
    if (c == '#')
        return 0xB;
    return (unsigned char)c & 0x0F;
}

static void append_swapped(vbuf_t *out, const char *digits, int n)
{
    static const char hexd[] = "0123456789ABCDEF";
    for (int i = 0; i < n; i += 2) {
        char b[2];
        // The second digit of each pair is written first: "12345" becomes 2143F5, the F filling
        // the place of the absent sixth digit.
        b[0] = i + 1 < n ? hexd[semioctet(digits[i + 1])] : 'F';
        b[1] = hexd[semioctet(digits[i])];
        vbuf_append2(out, b, 2);
    }
}

void gsm_encode_address(vbuf_t *out, const char *address, int ton, int npi)
{
    if (address == nullptr)
        address = "";
    // The type of number says international: a '+' has no semi-octet of its own.
    if (*address == '+')
        address++;
    // The length octet counts digits: an address field holds at most 255 of them.
    int n = (int)strnlen(address, 255);
    // Padding is not counted: "12345" writes 05 in front of three octets, and read_address rounds
    // the odd count up again.
    append_octet(out, n);
    gsm_encode_tonnpi(out, ton, npi);
    append_swapped(out, address, n);
}

static bool is_octet_code(int charcode)
{
    return charcode == CHARCODE_8BIT || charcode == CHARCODE_UCS2;
}

// Fill bits that bring septets after a header of udhlen octets to a septet boundary.
static int septet_fill(int udhlen)
{
    // A header of 6 octets is 48 bits; 48 % 7 is 6, so one fill bit makes it 49 bits, or 7
    // septets. The outer modulo serves headers that already end on a boundary: 7 octets are 56
    // bits and need 0 fill bits, not 7.
    return (7 - (8 * udhlen) % 7) % 7;
}

int gsm_encode_message(vbuf_t *out, int charcode, const char *text, int len,
                       const unsigned char *udh, int udhlen)
{
    if (text == nullptr || len < 0)
        len = 0;
    if (udh == nullptr || udhlen < 0)
        udhlen = 0;
    if (is_octet_code(charcode)) {
        int udl = udhlen + len;
        // Tested before the first append, so that a refusal leaves out untouched; the septet case
        // below keeps the same order.
        if (udl > GSM_TPDU_MAXUD)
            return -1;
        append_octet(out, udl);
        vbuf_appendhex2(out, udh, udhlen);
        vbuf_appendhex2(out, text, len);
        return udl;
    }
    // In this case TP-UDL counts septets, with the header rounded up to whole ones. A 6-octet
    // header and 153 characters give udl 153 + 7 = 160 and (1120 + 7) / 8 = 140 octets, which just
    // fits; a 154th character gives 141 and is refused.
    int udl = len + (8 * udhlen + 6) / 7;
    int octets = (7 * udl + 7) / 8;
    if (octets > GSM_TPDU_MAXUD)
        return -1;
    append_octet(out, udl);
    vbuf_appendhex2(out, udh, udhlen);
    gsm_encode(text, out, len, septet_fill(udhlen));
    return octets;
}

int gsm_encodepdu(connectorthread_t *ct, vbuf_t *out, QE *qe, const char *dest, int charcode,
                  const char *text, int len, const udh_t *udh)
{
    connector_t *connector = ct->cc->connector;
    vbuf_t udhbuf;
    vbuf_init0(&udhbuf);
    if (udh != nullptr && udh_generate(udh, &udhbuf) != 0) {
        vbuf_freeptr(&udhbuf);
        return -1;
    }
    int udhlen = (int)vbuf_length(&udhbuf);
    // out may already hold text of the caller's, so the start of this TPDU is kept for cutting
    // back to it on a refusal.
    uint32_t start = out->len;
    // 0x11 is message type 1 (SMS-SUBMIT) with a relative validity period of one octet, the A7
    // below; 0x91 adds the reply-path bit. The two must agree, as a reader takes the length of the
    // validity field from these bits.
    int first = qe_option_getint(qe, MGP_KEY_REPLYPATH, 0) > 0 ? 0x91 : 0x11;
    if (udhlen > 0)
        first |= 0x40;
    append_octet(out, first);
    vbuf_append(out, "00"); // TP-MR: the modem sets it
    gsm_encode_address(out, dest, connector_getaddrton(connector, qe, 1, 1, dest),
                       connector_getaddrnpi(connector, qe, 1, 1, dest));
    vbuf_append(out, "00"); // TP-PID
    int dcs = qe_calculate_dcs(ct, qe, charcode);
    // append_octet keeps the low eight bits, so a -1 would go out as FF; 0 is written instead.
    append_octet(out, dcs < 0 ? 0 : dcs);
    vbuf_append(out, "A7"); // TP-VP: one day, relative
    int ud = gsm_encode_message(out, charcode, text, len, udhlen > 0 ? udhbuf.ptr : nullptr,
                                udhlen);
    vbuf_freeptr(&udhbuf);
    if (ud < 0) {
        // Address, PID, DCS and validity are appended by now. Length and terminating NUL are reset
        // together, so that out is again the string it was on entry.
        out->len = start;
        out->ptr[start] = 0;
        return -1;
    }
    return (int)(out->len - start);
}

int gsm_encode_qe(vbuf_t *out, connectorchild_t *cc, QE *qe)
{
    if (out == nullptr || cc == nullptr || qe == nullptr)
        return -1;
    // gsm_encodepdu reaches the connector through a thread object, so one is made for this single
    // call and freed on success and failure alike.
    connectorthread_t *ct = connectorthread_create(cc, 0);
    int charcode = connector_getcharcode(cc->connector, qe);
    const char *dest = qe_option_get(qe, MGP_KEY_DESTADDR);
    int len = 0;
    // The length travels with the text because GSM code 0 and UCS-2 octets can be zero bytes,
    // where a C string would end.
    const char *text = qe_option_get2(qe, MGP_KEY_MESSAGE, &len);
    // A text beyond one TPDU is refused by the encoder, never cut.
    int n = gsm_encodepdu(ct, out, qe, dest, charcode, text, len, qe->udh);
    connectorthread_free(ct);
    return n;
}

// ---- Decoding -------------------------------------------------------------------------

namespace {

// The reading position in a TPDU's text; every item asks need() first.
struct tpdu_reader_t {
    connectorchild_t *cc;
    const char *hex;
    int len; // characters
    int pos; // characters read

    bool need(int chars, const char *fn)
    {
        // Comparing with the characters left, instead of adding chars to pos, cannot overflow, and
        // pos never passes len as long as each advance was granted here first.
        if (chars >= 0 && chars <= len - pos)
            return true;
        CCLOG(cc, XLOG_WARNING, "%s: %s parse error at offset %d in `%.*s', wanted %d more byte%s\n",
              fn, cc_name(cc), pos, len, hex, chars, chars == 1 ? "" : "s");
        return false;
    }
    // Checks nothing itself: two characters must be known to be left, through need() or a count
    // derived from len - pos.
    int octet()
    {
        int v = 0;
        get_octet_val(hex + pos, &v);
        pos += 2;
        return v;
    }
};

// The swapped semi-octets of an address as digits; a trailing F is padding.
void unswap_digits(const char *hex, int ndigits, std::string *out)
{
    static const char digitchars[] = "0123456789*#abcF";
    out->clear();
    for (int i = 0; i < ndigits; i++) {
        int v = 0;
        // Digits i and i + 1 of an even i share octet i / 2, the low half first: 21 43 F5 with 5
        // digits reads as 12345.
        get_octet_val(hex + 2 * (i / 2), &v);
        int d = i % 2 == 0 ? v & 0xF : v >> 4;
        // Matters where the count includes the padding, as for the service centre, whose length is
        // in octets: F5 as the last of 6 digits ends the number after the 5. An F further forward
        // is kept as a character.
        if (d == 0xF && i == ndigits - 1)
            break;
        out->push_back(digitchars[d]);
    }
}

// An address field: digit count, type-of-address octet, semi-octets. An alphanumeric
// address (type of number 5) is packed GSM text, unpacked here into Latin-1.
bool read_address(tpdu_reader_t *r, const char *fn, int *ton, int *npi, std::string *address)
{
    if (!r->need(4, fn))
        return false;
    int ndigits = r->octet();
    int toa = r->octet();
    *ton = (toa >> 4) & 0x7;
    *npi = toa & 0xF;
    // The count is in semi-octets, so an odd one occupies half an octet more.
    int octets = (ndigits + 1) / 2;
    if (!r->need(2 * octets, fn))
        return false;
    if (*ton == 5) {
        // Semi-octets of 4 bits are turned into 7-bit characters, rounding down: 7 characters are
        // 49 bits, sent as 13 semi-octets, and 52 / 7 gives 7 again.
        int chars = 4 * ndigits / 7;
        // The count comes from one octet, so at most 255 semi-octets give 145 characters and a
        // NUL, within these 148 bytes.
        char gsm[256 * 4 / 7 + 2];
        gsm_decode(r->hex + r->pos, gsm, chars, 0);
        vbuf_t latin;
        vbuf_init0(&latin);
        conv_gsm_to_iso88591(gsm, chars, &latin, ' ');
        address->assign(vbuf_notnull(&latin), vbuf_length(&latin));
        vbuf_freeptr(&latin);
    } else {
        unswap_digits(r->hex + r->pos, ndigits, address);
    }
    r->pos += 2 * octets;
    return true;
}

// A TPDU names one address. The core's rewriting refuses a message without destination,
// and would leave the originator of an SMS-DELIVER unset with it: the originator is then
// rewritten alone, so that the message keeps its sender.
void set_address(connectorchild_t *cc, QE *qe, bool dest, const std::string &address)
{
    const char *a = address.c_str();
    int rc = connector_setaddresses(cc, qe, dest ? nullptr : a, dest ? a : nullptr, nullptr);
    // The fallback is for an originator alone, and just when the rewriting failed without having
    // set one; a sender already stored is not overwritten.
    if (rc == 0 || dest || qe_option_get(qe, MGP_KEY_SOURCEADDR) != nullptr)
        return;
    vbuf_t src;
    vbuf_init0(&src);
    vbuf_append(&src, a);
    if (connector_formatsource(cc, &src, qe_option_getint(qe, MGP_KEY_MSGTYPE, MGP_MSGTYPE_NORMAL),
                               nullptr) == 0 &&
        src.len > 0)
        qe_option_replace_vbuf(qe, MGP_KEY_SOURCEADDR, &src);
    vbuf_freeptr(&src);
}

} // namespace

QE *gsm_unpack_tpdu(connectorchild_t *cc, const char *hex, int len)
{
    static const char fn[] = "gsm_unpack_tpdu";
    if (cc == nullptr || hex == nullptr || len < 0)
        return nullptr;
    if (len % 2 != 0) {
        CCLOG(cc, XLOG_WARNING, "%s: %s tpdu length is odd (%d), hex data is invalid\n", fn,
              cc_name(cc), len);
        return nullptr;
    }
    connector_t *connector = cc->connector;
    // From here on a failure has to leave through the labels at the end, which free this message.
    QE *qe = connector_createqe(cc);
    CCLOG(cc, XLOG_DEBUG, "%s: %s tpdu=%.*s\n", fn, cc_name(cc), len, hex);
    tpdu_reader_t r{cc, hex, len, 0};
    std::string address;
    int ton = 0, npi = 0;
    if (!(connector_getflags(connector, CONNECTOR_FLAGS3) & CONNECTOR_FLAG3_GSMNOSCA_IN)) {
        if (!r.need(2, fn))
            goto fail;
        // This length is in octets and includes the type octet, unlike the digit count of other
        // addresses: 07 means the type and 6 octets, up to 12 digits. The address is logged and
        // not stored.
        int scalen = r.octet();
        // A length of 0 is a field of its own length octet alone: no type octet follows.
        if (scalen > 0) {
            if (!r.need(2 * scalen, fn))
                goto fail;
            int toa = r.octet();
            unswap_digits(hex + r.pos, 2 * (scalen - 1), &address);
            r.pos += 2 * (scalen - 1);
            CCLOG(cc, XLOG_DEBUG, "%s: %s sc=%s toa=%02X\n", fn, cc_name(cc), address.c_str(), toa);
        }
    }
    {
        // The locals below sit in a block of their own because C++ forbids a goto forward past an
        // initialisation into the same scope, while leaving the block for the labels is allowed.
        if (!r.need(2, fn))
            goto fail;
        // Bits 0 and 1 are the message type (0 SMS-DELIVER, 1 SMS-SUBMIT), bits 3 and 4 the
        // validity format, bit 6 announces a header: 51 is a submit with a relative validity
        // period and a header.
        int first = r.octet();
        int mti = first & 0x3, vpf = first & 0x18;
        bool udhi = (first & 0x40) != 0;
        CCLOG(cc, XLOG_DEBUG, "%s: %s mti=%d vpf=%d\n", fn, cc_name(cc), mti, vpf);
        if (first & 0x20)
            qe_option_replaceint(qe, MGP_KEY_DLR, 1);
        if (mti == 1) {
            if (!r.need(2, fn))
                goto fail;
            r.octet(); // TP-MR
        }
        if (mti == 0 || mti == 1) {
            bool dest = mti == 1;
            if (!read_address(&r, fn, &ton, &npi, &address))
                goto fail;
            connector_setaddrton(connector, qe, dest, 0, ton);
            connector_setaddrnpi(connector, qe, dest, 0, npi);
            set_address(cc, qe, dest, address);
        }
        if (!r.need(4, fn))
            goto fail;
        int pid = r.octet();
        int dcs = r.octet();
        int charcode = qe_parsedcs(qe, dcs);
        CCLOG(cc, XLOG_DEBUG, "%s: %s pid=%d dcs=%d charcode=%d\n", fn, cc_name(cc), pid, dcs,
              charcode);
        int skip = 0;
        // A submit has one octet of relative validity, none, or seven octets for the other two
        // formats. A delivery has a seven-octet time stamp whatever those bits hold, so vpf is not
        // consulted for it.
        if (mti == 1)
            skip = vpf == 0x10 ? 1 : vpf == 0 ? 0 : 7;
        else if (mti == 0)
            skip = 7; // TP-SCTS
        if (!r.need(2 * skip, fn))
            goto fail;
        r.pos += 2 * skip;
        if (!r.need(2, fn))
            goto fail;
        // Counts octets for 8-bit and UCS-2 text and septets otherwise, header included in both
        // cases.
        int udl = r.octet();
        bool octets = is_octet_code(charcode);
        int fill = 0, udhlen = 0;
        if (udhi) {
            if (!r.need(2, fn))
                goto fail;
            unsigned char udhbuf[UDH_MAXLEN];
            int avail = (len - r.pos) / 2;
            if (avail > UDH_MAXLEN)
                avail = UDH_MAXLEN;
            for (int i = 0; i < avail; i++)
                udhbuf[i] = (unsigned char)r.octet();
            // The header's length is known only after parsing, so as much as the buffer takes is
            // read ahead and the position put back; the later step over udhlen octets then moves
            // past the header alone.
            r.pos -= 2 * avail;
            if (qe_update_udh(qe, udhbuf, &udhlen, avail, 0) != 0 || qe->udh == nullptr)
                goto fail_quiet;
            // The header lies inside the user data: one that claims more than TP-UDL is
            // a broken TPDU, not a header with a negative text.
            int udhunits = octets ? udhlen : (8 * udhlen + 6) / 7;
            if (udhunits > udl) {
                CCLOG(cc, XLOG_WARNING, "%s: %s header of %d octets exceeds the user data (%d)\n",
                      fn, cc_name(cc), udhlen, udl);
                goto fail;
            }
            r.pos += 2 * udhlen;
            udl -= udhunits;
            if (!octets)
                fill = septet_fill(udhlen);
        }
        CCLOG(cc, XLOG_DEBUG, "%s: %s textlen=%d fill=%d left=%d\n", fn, cc_name(cc), udl, fill,
              len - r.pos);
        if (octets) {
            if (!r.need(2 * udl, fn))
                goto fail;
            vbuf_t text;
            vbuf_init0(&text);
            vbuf_init_from_hex(&text, hex + r.pos, 2 * udl);
            qe_option_replace2(qe, MGP_KEY_MESSAGE, vbuf_notnull(&text), (int)vbuf_length(&text));
            vbuf_freeptr(&text);
        } else {
            // gsm_decode does no bounds check, so the octets are counted with the fill bits: 153
            // septets and 1 bit are 1072 bits, or 134 octets.
            if (!r.need(2 * gsm_septet_octets(udl, fill), fn))
                goto fail;
            // udl came from a single octet and can only have shrunk, so 255 characters and the NUL
            // are the most that can arrive.
            char gsm[256];
            gsm_decode(hex + r.pos, gsm, udl, fill);
            qe_option_replace2(qe, MGP_KEY_MESSAGE, gsm, udl);
        }
    }
    return qe;
fail:
fail_quiet:
    // A partly filled message is freed here and never reaches the caller.
    qe_free(qe);
    return nullptr;
}
