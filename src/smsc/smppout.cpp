// SMPP messages sent: one piece of a queue entry (qepdu_t) as submit_sm, deliver_sm or
// data_sm, and the choice of operation by the entry's type and operation.
#include <climits>
#include <cstring>
#include <ctime>
#include <string>

#include "connector/cccharset.h"
#include "connector/ccsplit.h"
#include "connector/ccstate.h"
#include "connector/connector.h"
#include "connector/connectorqe.h"
#include "connector/qepdu.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "message/udh.h"
#include "runtime/protocol.h"
#include "runtime/vbufappend.h"
#include "runtime/xtime.h"
#include "smsc/smpp.h"
#include "smsc/smppraw.h"
#include "smsc/smppdlr.h"

// Turns one piece of a queue entry into an SMPP request. smpp_send picks the operation from the
// message type, the entry's options and the session version; smpp_push_op_qepdu then sets up a
// record on the stack and passes it with a builder to smpp_push_op. The builder fills the record
// from the entry and the connector's flags, and an encoder of smpppdu.cpp lays out the body.
// Within a builder the message comes first, because smpp_build_message may set the concatenation
// reference that smpp_set_optionals reads later. The version is a plain number such as 33, 34 or
// 50 and decides whether TLVs may be sent.
static int session_version(connectorthread_t *ct)
{
    int v = ct->cc->interfaceversion;
    // The instance's own version wins when it is above 0, then the connector's, then 34. With 0 on
    // the instance and 33 on the connector the result is 33.
    if (v <= 0)
        v = ct->cc->connector->interfaceversion > 0 ? ct->cc->connector->interfaceversion : 34;
    return v;
}

// Without an entry, or without the option, the type is MGP_MSGTYPE_NORMAL, so callers can ask
// before they check the entry.
static int msgtype_of(const QE *qe)
{
    return qe != nullptr ? qe_option_getint(qe, MGP_KEY_MSGTYPE, MGP_MSGTYPE_NORMAL)
                         : MGP_MSGTYPE_NORMAL;
}

// This answer steers several steps that must agree: the text source, the address swap, the
// esm_class bits and the receipt request.
int smpp_is_dlr(const QE *qe)
{
    int t = msgtype_of(qe);
    return t == MGP_MSGTYPE_DLR || t == MGP_MSGTYPE_TUNNEL_DLR;
}

// Builds esm_class by joining independent bits: messaging mode, receipt type, header indicator and
// reply path. A piece with a user data header and a reply path gives 0x40 | 0x80 = 0xC0.
int smpp_get_esm_class(connectorthread_t *ct, qepdu_t *qepdu, uint32_t command)
{
    connector_t *connector = ct->cc->connector;
    int esm = 0;
    if (connector->type == CONNECTOR_TYPE_OUT) {
        // Mode 2 is taken only for data_sm; with another command the mode bits stay 0. smpp_send
        // switches to data_sm for that mode when the session is above version 33.
        int mode = qe_option_getint(qepdu->qe, MGP_KEY_MESSAGEMODE, -1);
        if (mode == 1 || mode == 3 || (mode == 2 && command == SMPP_DATA_SM))
            esm = mode;
    }
    // With CONNECTOR_FLAG_UDHVIAOPTIONAL the indicator stays clear, since ports and concatenation
    // then travel as TLVs set by smpp_set_optionals.
    if (qepdu->udh != nullptr &&
        !(connector_getflags(connector, CONNECTOR_FLAGS) & CONNECTOR_FLAG_UDHVIAOPTIONAL))
        esm |= 0x40;
    // A receipt is marked 0x08 when it goes out as submit_sm and 0x04 as deliver_sm or data_sm.
    if (smpp_is_dlr(qepdu->qe))
        esm |= command == SMPP_SUBMIT_SM ? 0x08 : 0x04;
    if (qe_option_getint(qepdu->qe, MGP_KEY_REPLYPATH, 0) == 1)
        esm |= 0x80;
    return esm;
}

// Maps the bits of qepdu->dlr to registered_delivery. Bits 1, 8 and 16 exclude one another in that
// order, and bit 2 adds 0x10: a dlr of 3 gives 0x11, 9 gives 1, and 16 gives 3 from version 50 on
// but 0 below it.
int smpp_dlrvalue(connectorthread_t *ct, qepdu_t *qepdu)
{
    // A receipt must not ask for a receipt of its own.
    if (smpp_is_dlr(qepdu->qe))
        return 0;
    int dlr = (int)qepdu->dlr;
    int v = 0;
    if (dlr & 1)
        v = 1;
    else if (dlr & 8)
        v = 2;
    else if ((dlr & 16) && session_version(ct) >= 50)
        v = 3;
    if (dlr & 2)
        v |= 0x10;
    return v;
}

// Writes header and text into one of the two message members and returns their joint length. Bit 1
// of flags forces message_payload, which data_sm needs; bit 2 replaces the piece's text by the
// receipt text of smpp_dlr_text.
int smpp_build_message(connectorthread_t *ct, smpp_op_t *op, qepdu_t *qepdu, int flags)
{
    connector_t *connector = ct->cc->connector;
    vbuf_t udh;
    vbuf_init0(&udh);
    if (qepdu->udh != nullptr) {
        int words[3];
        connector_get_all_flags(connector, words);
        bool written = false;
        if ((words[CONNECTOR_FLAGS] & CONNECTOR_FLAG_CDMA) == CONNECTOR_FLAG_CDMA &&
            !(words[CONNECTOR_FLAGS2] & CONNECTOR_FLAG2_CDMA_NO_PORTS)) {
            // The reference comes from the low 16 bits of the entry's id, so pieces made from the
            // same entry id carry the same number. It is stored in the piece's header and stays
            // there after this call.
            if (qepdu->udh->concatref == -1)
                qepdu->udh->concatref = (int)(qe_id_i(qepdu->qe) & 0xFFFF);
            // When the CDMA writer yields no bytes, written stays false and the ordinary header is
            // tried next.
            written = udh_generate_cdma(qepdu->udh, &udh) > 0;
        }
        if (!written && !(words[CONNECTOR_FLAGS] & CONNECTOR_FLAG_UDHVIAOPTIONAL))
            udh_generate(qepdu->udh, &udh);
    }
    vbuf_t dlrtext;
    vbuf_init0(&dlrtext);
    const vbuf_t *text = &qepdu->msg;
    if (flags & 2) {
        smpp_dlr_text(ct, qepdu, &dlrtext);
        text = &dlrtext;
    }
    // The limit applies to header and text together. A total of exactly SMPP_MAX_SHORTMESSAGE
    // still goes into shortmessage; one byte more moves the whole message to message_payload.
    int total = vbuf_length(&udh) + vbuf_length(text);
    vbuf_t *dest = ((flags & 1) || total > SMPP_MAX_SHORTMESSAGE) ? &op->message_payload
                                                                  : &op->shortmessage;
    // The header must precede the text, as the receiver looks for it at the start of the message.
    vbuf_appendbuf(dest, &udh);
    vbuf_appendbuf(dest, text);
    // Free these only after the copy: text may point at dlrtext.
    vbuf_freeptr(&udh);
    vbuf_freeptr(&dlrtext);
    return total;
}

// Fills both address triples. A receipt travels back to the sender of the message, so the entry's
// two addresses change places unless CONNECTOR_FLAG_REVDLR is set.
void smpp_add_addresses(connectorthread_t *ct, smpp_op_t *op, qepdu_t *qepdu)
{
    connector_t *connector = ct->cc->connector;
    QE *qe = qepdu->qe;
    int flags = connector_getflags(connector, CONNECTOR_FLAGS);
    bool swap = smpp_is_dlr(qe) && !(flags & CONNECTOR_FLAG_REVDLR);
    const vbuf_t *src = swap ? &qepdu->destaddr : &qepdu->sourceaddr;
    const vbuf_t *dst = swap ? &qepdu->sourceaddr : &qepdu->destaddr;
    // The rule number stays with the entry's address and not with the PDU field: 0 for sourceaddr,
    // 1 for destaddr. A swapped receipt therefore swaps the numbers too.
    int srcrule = swap ? 1 : 0;
    int dstrule = swap ? 0 : 1;
    // Every byte field is set: an unset one would go out as 0xFF.
    int ton = connector_getaddrton(connector, qe, srcrule, 1, vbuf_notnull(src));
    int npi = connector_getaddrnpi(connector, qe, srcrule, 1, vbuf_notnull(src));
    op->sourceaddrton = ton >= 0 ? ton & 0xFF : 0;
    op->sourceaddrnpi = npi >= 0 ? npi & 0xFF : 0;
    ton = connector_getaddrton(connector, qe, dstrule, 1, vbuf_notnull(dst));
    npi = connector_getaddrnpi(connector, qe, dstrule, 1, vbuf_notnull(dst));
    op->destaddrton = ton >= 0 ? ton & 0xFF : 0;
    op->destaddrnpi = npi >= 0 ? npi & 0xFF : 0;
    if ((flags & CONNECTOR_FLAG_SOURCEADDR_GSM) && op->sourceaddrton == 5) {
        // The SMSC wants the alphanumeric sender packed as GSM 7-bit; the log shows it plain.
        encode_alphanumeric_address(vbuf_notnull(src), &op->sourceaddr);
        vbuf_appendbuf(&op->sourceaddr_readable, src);
    } else {
        vbuf_appendbuf(&op->sourceaddr, src);
    }
    vbuf_appendbuf(&op->destaddr, dst);
}

// A missing or empty service type leaves the member empty, and the encoder writes it as a lone
// NUL.
void smpp_add_servicetype(connectorthread_t *ct, smpp_op_t *op, QE *qe)
{
    int len = 0;
    const char *st = connector_fqeoption_get2(ct->cc->connector, qe, MGP_KEY_SERVICETYPE, &len);
    if (st != nullptr && len > 0)
        vbuf_append2(&op->service_type, st, len);
}

// Sets the schedule from the entry's delivery time, in absolute seconds. The field stays empty
// when that time is missing or negative, or when CONNECTOR_FLAG_USEDELTIME is set.
void smpp_print_delivery_time(connectorthread_t *ct, smpp_op_t *op, QE *qe)
{
    connector_t *connector = ct->cc->connector;
    if (connector_getflags(connector, CONNECTOR_FLAGS) & CONNECTOR_FLAG_USEDELTIME)
        return;
    int64_t deltime = qe_option_getint64(qe, MGP_KEY_DELTIME, -1);
    if (deltime < 0)
        return;
    if (connector_getflags(connector, CONNECTOR_FLAGS3) & CONNECTOR_FLAG3_RELATIVE_DELTIME) {
        // The relative form counts from the entry's start time, or from now without one: a
        // delivery time of 1000600 with a start of 1000000 gives 600 seconds.
        int64_t start = qe_option_getint64(qe, MGP_KEY_STARTSECS, (int64_t)time(nullptr));
        if (deltime - start < 0)
            return;
        calc_prototime(&op->schedule_delivery_time, (time_t)(deltime - start), PROTOCOL_SMPP,
                       connector->tz, CALC_PROTOTIME_RELATIVE);
    } else {
        calc_prototime(&op->schedule_delivery_time, (time_t)deltime, PROTOCOL_SMPP,
                       connector->tz, 0);
    }
}

// The validity is a number of seconds from now. It goes out either as that span, with negative
// values raised to 0, or added to the current time as an absolute time.
void smpp_print_validity_period(connectorthread_t *ct, smpp_op_t *op, QE *qe)
{
    connector_t *connector = ct->cc->connector;
    int vp = connector_get_vp(connector, qe);
    if (vp == CONNECTOR_VP_NOT_SET)
        return;
    if (connector_getflags(connector, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_RELATIVE_VP)
        calc_prototime(&op->validity_period, vp < 0 ? 0 : vp, PROTOCOL_SMPP, connector->tz,
                       CALC_PROTOTIME_RELATIVE);
    else
        calc_prototime(&op->validity_period, time(nullptr) + vp, PROTOCOL_SMPP, connector->tz, 0);
}

// Copies a text option into a record member; an absent or empty option leaves the member empty,
// and the encoder then omits its TLV.
static void smpp_copy_option(smpp_op_t *op, vbuf_t *member, QE *qe, int key)
{
    (void)op;
    int len = 0;
    const char *v = qe_option_get2(qe, key, &len);
    if (v != nullptr && len > 0)
        vbuf_append2(member, v, len);
}

// Sets the members that are written as TLVs. Those without a value keep the absent value of
// smpp_op_init, which the encoder skips.
static void smpp_set_optionals(connectorthread_t *ct, smpp_op_t *op, qepdu_t *qepdu)
{
    connector_t *connector = ct->cc->connector;
    QE *qe = qepdu->qe;
    int flags = connector_getflags(connector, CONNECTOR_FLAGS);
    // Two bytes on the wire, so the id is reduced to its low 16 bits: 65537 becomes 1.
    if (!(flags & CONNECTOR_FLAG_NOUSERMESSAGEREFERENCE) && qe != nullptr)
        op->user_message_reference = (int)(qe_id_i(qe) & 0xFFFF);
    udh_t *udh = qepdu->udh;
    // The ports are tested one by one, but the three concatenation fields go together, as a
    // reference without count and number would be useless to the receiver.
    if ((flags & CONNECTOR_FLAG_UDHVIAOPTIONAL) && udh != nullptr) {
        if (udh->sourceport >= 0)
            op->sourceport = udh->sourceport;
        if (udh->destport >= 0)
            op->destport = udh->destport;
        if (udh->concatref >= 0) {
            op->sar_msg_ref_num = udh->concatref;
            op->sar_total_segments = udh->concatmax;
            op->sar_segment_seqnum = udh->concatseq;
        }
    }
    int mms = qe_option_getint(qe, MGP_KEY_MMS, -1);
    // Zero is a real value here and is sent; a negative one means the option is not set.
    if (mms >= 0)
        op->more_messages_to_send = mms & 0xFF;
    smpp_copy_option(op, &op->source_sub_address, qe, MGP_KEY_SOURCESUBADDRESS);
    smpp_copy_option(op, &op->dest_sub_address, qe, MGP_KEY_DESTSUBADDRESS);
    smpp_copy_option(op, &op->its_session_info, qe, MGP_KEY_ITSSESSIONINFO);
    if (session_version(ct) >= 50) {
        int len = 0;
        const char *billing = qe_option_get2(qe, MGP_KEY_BILLINGID, &len);
        // The connector's prefix byte goes in front of the id, and without an id nothing is
        // written, not even the prefix.
        if (billing != nullptr && len > 0) {
            vbuf_appendbyte(&op->billing_id, (unsigned char)connector->billing_prefix);
            vbuf_append2(&op->billing_id, billing, len);
        }
    }
}

// Callback for qe_foreach_keyed_option; arg is the smpp_op_t. The two keys hold different formats,
// "tag:hex" text and a length-prefixed name with raw bytes, and a value that does not parse adds
// nothing.
static void smpp_add_vendor_option(mgp_option_t *o, void *arg)
{
    smpp_op_t *op = (smpp_op_t *)arg;
    const char *v = vbuf_notnull(&o->vbuf);
    int len = vbuf_length(&o->vbuf);
    if (o->key == MGP_KEY_SMPPOPTION)
        smpp_op_add_smppoption(op, v, len);
    else if (o->key == MGP_KEY_CUSTOM_OPTION)
        smpp_op_add_custom_option(op, v, len);
}

// One subscriber value as the TLV the connector names for it (tag above 0); with key2 the
// two values one after the other, only when both are there.
static void smpp_add_hlr_optional(connectorthread_t *ct, smpp_op_t *op, int tag, QE *qe,
                                  int key, int key2)
{
    // A tag of 0 or less switches the field off for this connector, and one above 0xFFFF does not
    // fit the two tag bytes.
    if (tag <= 0 || tag > 0xFFFF)
        return;
    int len = 0, len2 = 0;
    const char *v = qe_option_get2(qe, key, &len);
    const char *v2 = key2 >= 0 ? qe_option_get2(qe, key2, &len2) : nullptr;
    if (v == nullptr || len == 0 || (key2 >= 0 && (v2 == nullptr || len2 == 0)))
        return;
    // The values are joined without a separator, key before key2: MNC "01" and MCC "262" give
    // "01262".
    std::string value(v, (size_t)len);
    if (v2 != nullptr)
        value.append(v2, (size_t)len2);
    CCLOG(ct->cc, XLOG_DEBUG, "%s: %s mgp key %d had length %d: `%.*s', send as smpp field 0x%02x\n",
          __func__, ct->cc->nameno, key, (int)value.size(), (int)value.size(), value.data(), tag);
    mgp_option_add2(&op->oh, tag, value.data(), (int)value.size());
}

// Adds the options that need the connector's CONNECTOR_FLAG2_ALLOW_CUSTOM_OPTIONS_OUT. They go
// into the record's option list, which the encoder writes after the member TLVs.
static void smpp_add_optionals(connectorthread_t *ct, smpp_op_t *op, QE *qe)
{
    int flags2 = connector_getflags(ct->cc->connector, CONNECTOR_FLAGS2);
    if (!(flags2 & CONNECTOR_FLAG2_ALLOW_CUSTOM_OPTIONS_OUT) || qe == nullptr)
        return;
    qe_foreach_keyed_option(qe, MGP_KEY_SMPPOPTION, smpp_add_vendor_option, op);
    qe_foreach_keyed_option(qe, MGP_KEY_CUSTOM_OPTION, smpp_add_vendor_option, op);
    connector_t *connector = ct->cc->connector;
    smpp_add_hlr_optional(ct, op, connector->smpp_key_for_mnc, qe, MGP_KEY_MNC, -1);
    smpp_add_hlr_optional(ct, op, connector->smpp_key_for_mcc, qe, MGP_KEY_MCC, -1);
    smpp_add_hlr_optional(ct, op, connector->smpp_key_for_mncmcc, qe, MGP_KEY_MNC, MGP_KEY_MCC);
    smpp_add_hlr_optional(ct, op, connector->smpp_key_for_msc, qe, MGP_KEY_MSC, -1);
    smpp_add_hlr_optional(ct, op, connector->smpp_key_for_imsi, qe, MGP_KEY_IMSI, -1);
}

// Builder for submit_sm and deliver_sm; arg->command_id tells them apart. Returns 0 with the body
// in op->data, SMPP_BUILD_UNSUPPORTED for a receipt the session cannot carry as submit_sm, or
// SMPP_BUILD_INVALID.
int smpp_build_submit(connectorthread_t *ct, smpp_build_arg_t *arg)
{
    connectorchild_t *cc = ct->cc;
    connector_t *connector = cc->connector;
    smpp_op_t *op = &arg->op;
    qepdu_t *qepdu = arg->qepdu;
    QE *qe = qepdu->qe;
    int version = session_version(ct);
    bool submit = arg->command_id == SMPP_SUBMIT_SM;
    bool dlr = smpp_is_dlr(qe);
    CCLOG(cc, XLOG_DEBUG, "%s: %s enter version=%d\n", __func__, cc->nameno, version);
    if (dlr && submit && version < 34)
        return SMPP_BUILD_UNSUPPORTED;
    int n = smpp_build_message(ct, op, qepdu, dlr ? 2 : 0);
    // The length counts the user data header too, so a piece with a header but no text is not
    // refused as empty.
    if (n == 0 && (connector_getflags(connector, CONNECTOR_FLAGS) & CONNECTOR_FLAG_REJECT_EMPTY))
        return SMPP_BUILD_INVALID;
    // A 3.3 session has no message_payload: a longer message would go out empty and be
    // acknowledged as sent.
    if (version <= 33 && vbuf_length(&op->message_payload) > 0) {
        CCLOG(cc, XLOG_WARNING, "%s: %s message of %d bytes does not fit an SMPP 3.3 PDU\n",
              __func__, cc->nameno, n);
        return SMPP_BUILD_INVALID;
    }
    smpp_add_servicetype(ct, op, qe);
    smpp_add_addresses(ct, op, qepdu);
    op->esm_class = smpp_get_esm_class(ct, qepdu, arg->command_id) & 0xFF;
    int pid = connector_getprotocolid(connector, qe, 0);
    op->protocol_id = pid >= 0 ? pid & 0xFF : 0;
    int prio = connector_getpriovalue(cc, qe, 0, 1);
    op->priority_flag = prio >= 0 ? prio & 0xFF : 0;
    // The deliver_sm encoder writes both times empty, so they are worked out for submit_sm alone.
    if (submit) {
        smpp_print_delivery_time(ct, op, qe);
        smpp_print_validity_period(ct, op, qe);
    }
    op->registered_delivery = smpp_dlrvalue(ct, qepdu);
    op->replace_if_present = 0;
    if (submit) {
        // A positive connector setting overrides the entry's option; either way the field ends up
        // as 0 or 1.
        int rip = connector->replace_if_present > 0
                      ? connector->replace_if_present
                      : qe_option_getint(qe, MGP_KEY_REPLACEIFPRESENT, 0);
        op->replace_if_present = rip > 0 ? 1 : 0;
    }
    int dcs = qe_calculate_dcs(ct, qe, qepdu->charcode);
    op->data_coding = dcs >= 0 ? dcs & 0xFF : 0;
    // These steps fill TLVs, which the encoder leaves out at version 33 and below.
    if (version > 33) {
        smpp_set_optionals(ct, op, qepdu);
        if (dlr)
            smpp_dlr_set_optionals(ct, op, qepdu, arg->command_id);
        if (connector_getflags(connector, CONNECTOR_FLAGS) & CONNECTOR_FLAG_USESUBUNIT) {
            int cls = qe_option_getint(qe, MGP_KEY_MSGCLASS, -1);
            if (cls >= 0)
                op->dest_addr_subunit = cls & 0xFF;
        }
        if (submit) {
            int ussd = qe_option_getint(qe, MGP_KEY_SMPP_USSD_SERVICE_OP,
                                        connector->smpp_ussd_service_op);
            // This value has no member in the record; it goes through the option list, where the
            // encoder treats its tag as a single byte.
            if (ussd >= 0)
                mgp_option_addint(&op->oh, SMPP_TLV_USSD_SERVICE_OP, ussd & 0xFF);
        }
        smpp_add_optionals(ct, op, qe);
    }
    return smpp_op_encode_submit_and_deliver(op, version) == 0 ? 0 : SMPP_BUILD_INVALID;
}

// Builder for data_sm. The PDU has no short message field, so flag 1 sends even a short text as
// message_payload.
int smpp_build_data(connectorthread_t *ct, smpp_build_arg_t *arg)
{
    connector_t *connector = ct->cc->connector;
    smpp_op_t *op = &arg->op;
    qepdu_t *qepdu = arg->qepdu;
    QE *qe = qepdu->qe;
    bool dlr = smpp_is_dlr(qe);
    int n = smpp_build_message(ct, op, qepdu, 1 | (dlr ? 2 : 0));
    if (n == 0 && (connector_getflags(connector, CONNECTOR_FLAGS) & CONNECTOR_FLAG_REJECT_EMPTY))
        return SMPP_BUILD_INVALID;
    smpp_add_servicetype(ct, op, qe);
    smpp_add_addresses(ct, op, qepdu);
    op->esm_class = smpp_get_esm_class(ct, qepdu, SMPP_DATA_SM) & 0xFF;
    op->registered_delivery = smpp_dlrvalue(ct, qepdu);
    int dcs = qe_calculate_dcs(ct, qe, qepdu->charcode);
    op->data_coding = dcs >= 0 ? dcs & 0xFF : 0;
    smpp_set_optionals(ct, op, qepdu);
    if (dlr)
        smpp_dlr_set_optionals(ct, op, qepdu, SMPP_DATA_SM);
    int cls = qe_option_getint(qe, MGP_KEY_MSGCLASS, -1);
    if (cls >= 0)
        op->dest_addr_subunit = cls & 0xFF;
    int snt = qe_option_getint(qe, MGP_KEY_SOURCENETWORKTYPE, -1);
    // A value outside one byte is ignored rather than cut to a wrong network type.
    if (snt >= 0 && snt <= 255)
        op->source_network_type = snt;
    // data_sm has no validity field: the seconds go out as qos_time_to_live instead of a formatted
    // time.
    int vp = connector_get_vp(connector, qe);
    if (vp != CONNECTOR_VP_NOT_SET)
        op->qos_time_to_live = vp < 0 ? 0 : vp;
    smpp_add_optionals(ct, op, qe);
    return smpp_op_encode_data(op) == 0 ? 0 : SMPP_BUILD_INVALID;
}

int smpp_push_op_qepdu(connectorthread_t *ct, uint32_t command, smpp_builder_t builder,
                              qepdu_t *qepdu)
{
    // On the stack: a heap block of this size for every PDU sent made the allocator
    // gather all its small free blocks each time.
    smpp_build_arg_t arg{};
    // The body starts in arg.buf, so the buffer has to live as long as the record; keeping both in
    // arg ensures that.
    smpp_op_init(&arg.op, arg.buf, sizeof(arg.buf));
    arg.qepdu = qepdu;
    return smpp_push_op(ct, command, builder, &arg);
}

int smpp_op_submit_and_deliver_sm(connectorthread_t *ct, qepdu_t *qepdu, uint32_t command)
{
    return smpp_push_op_qepdu(ct, command, smpp_build_submit, qepdu);
}

int smpp_op_data_sm(connectorthread_t *ct, qepdu_t *qepdu)
{
    return smpp_push_op_qepdu(ct, SMPP_DATA_SM, smpp_build_data, qepdu);
}

// Chooses the operation for one piece. Raw and login entries are settled first; then the delete,
// modify and query types win over the SMSCOP option, which decides for the rest.
int smpp_send(connectorthread_t *ct, qepdu_t *qepdu)
{
    connectorchild_t *cc = ct->cc;
    connector_t *connector = cc->connector;
    if (qepdu == nullptr)
        return -1;
    QE *qe = qepdu->qe;
    int msgtype = msgtype_of(qe);
    if (msgtype == MGP_MSGTYPE_RAW) {
        // A result of 0 means that the raw path did not take the piece, and the normal path goes
        // on; a positive result is reported as 0, a negative one as -1.
        int raw = smpp_send_raw(ct, qepdu, 1);
        if (raw != 0)
            return raw > 0 ? 0 : -1;
    }
    CCLOG(cc, XLOG_DEBUG, "%s: %s enter for qe %s, msgtype %d state 0x%02x\n", __func__,
          cc->nameno, qe_id_s(qe), msgtype, (int)ct->state);
    if (msgtype == MGP_MSGTYPE_LOGIN) {
        // A proxied login's entry: the bind did its work.
        qepdu_free(qepdu);
        return 0;
    }
    int version = session_version(ct);
    // The entry's option comes first, then a positive connector setting, then 1.
    int op = qe_option_getint(qe, MGP_KEY_SMSCOP, connector->smscop > 0 ? (int)connector->smscop : 1);
    // Version 3.3 has no data_sm, so the choice falls back to submit_sm or deliver_sm.
    if (version <= 33 && op == 2)
        op = 1;
    // Mode 2 forces data_sm over the choice made above, since smpp_get_esm_class can express that
    // mode in no other command.
    if (version > 33 && qe_option_getint(qe, MGP_KEY_MESSAGEMODE, -1) == 2)
        op = 2;
    if (msgtype == MGP_MSGTYPE_DELETE)
        return smpp_op_cancel_sm(ct, qepdu);
    if (msgtype == MGP_MSGTYPE_MODIFY)
        return smpp_op_replace_sm(ct, qepdu);
    if (msgtype == MGP_MSGTYPE_QUERY)
        return smpp_op_query_sm(ct, qepdu);
    switch (op) {
    case 1:
        // The connector's direction selects the command: deliver_sm towards an application that
        // connected to us, submit_sm on other connectors.
        return smpp_op_submit_and_deliver_sm(
            ct, qepdu, connector->type == CONNECTOR_TYPE_IN ? SMPP_DELIVER_SM : SMPP_SUBMIT_SM);
    case 2: return smpp_op_data_sm(ct, qepdu);
    case 6: return smpp_op_cancel_sm(ct, qepdu);
    case 7: return smpp_op_replace_sm(ct, qepdu);
    case 8: return smpp_op_query_sm(ct, qepdu);
    default: return -1;
    }
}
