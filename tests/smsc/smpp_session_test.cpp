// SMPP session and messages sent, against raw PDUs over a socket pair: binds as server and
// client, the dispatcher's answers, malformed PDUs, and the PDUs the mapping writes.
#include "support/smppfixture.h"

#include "connector/ccfailure.h"
#include "connector/proxy.h"
#include "support/ccregistry.h"

namespace {

TEST_F(SmppSession, ServerBinds)
{
    struct Case {
        const char *name;
        uint32_t cmd;
        const char *version; // wire byte as hex
        int maxversion;      // explicit INTERFACEVERSION, 0 none
        const char *password;
        int status;
        int bindtype;
        bool tlv;            // sc_interface_version in the response
    } cases[] = {
        {"3.4 transceiver", SMPP_BIND_TRANSCEIVER, "34", 0, "secret", 0, BINDTYPE_TRX, true},
        {"5.0 allowed without a set maximum", SMPP_BIND_TRANSCEIVER, "50", 0, "secret", 0,
         BINDTYPE_TRX, true},
        {"5.0 above an explicit 34", SMPP_BIND_TRANSCEIVER, "50", 34, "secret", 0x0D, 0, false},
        {"3.3 receiver: system_id only", SMPP_BIND_RECEIVER, "33", 0, "secret", 0, BINDTYPE_RX,
         false},
        {"transmitter", SMPP_BIND_TRANSMITTER, "34", 0, "secret", 0, BINDTYPE_TX, true},
        {"wrong password", SMPP_BIND_TRANSCEIVER, "34", 0, "guess", 0x0E, 0, false},
    };
    as_server();
    ASSERT_EQ(load_users("esme secret\n"), 0);
    connector_option_add(t_.conn, MGP_KEY_USERNAME, "ZOV");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        connector_logout(t_.cc);
        int notify = 0;
        cc_setstate2(t_.cc, KAXTHREADSTATE_CONNECTED, &notify);
        t_.conn->interfaceversion = c.maxversion;
        if (c.maxversion)
            t_.conn->flags2 |= CONNECTOR_FLAG2_INTERFACEVERSION_GIVEN;
        else
            t_.conn->flags2 &= ~CONNECTOR_FLAG2_INTERFACEVERSION_GIVEN;
        send(pdu(c.cmd, 0, 7,
                 cstr("esme") + cstr(c.password) + cstr("") + c.version + "0000" + cstr("")));
        ASSERT_EQ(readop(), 0);
        Got g = got();
        ASSERT_TRUE(g.ok);
        EXPECT_EQ(g.h.command_id, c.cmd | SMPP_GENERIC_NACK);
        EXPECT_EQ(g.h.trn, 7);
        EXPECT_EQ(g.h.command_status, c.status);
        if (c.status == 0) {
            EXPECT_EQ(cc_getstate(t_.cc), KAXTHREADSTATE_BOUND);
            EXPECT_EQ(cc_getbindtype(t_.cc), c.bindtype);
            std::string expect = std::string("ZOV") + '\0' + (c.tlv ? std::string("\x02\x10\x00\x01\x34", 5) : "");
            EXPECT_EQ(g.body, expect);
        } else {
            EXPECT_EQ(g.body, "");
            EXPECT_NE(cc_getstate(t_.cc), KAXTHREADSTATE_BOUND);
        }
    }
}

TEST_F(SmppSession, DispatcherAnswers)
{
    as_server();
    struct Case {
        const char *name;
        std::string in;
        bool answered;
        uint32_t cmd;
        int status;
    } before_bind[] = {
        {"enquire_link before bind", pdu(SMPP_ENQUIRE_LINK, 0, 3, ""), true,
         SMPP_ENQUIRE_LINK_RESP, 4},
        {"submit_sm before bind", pdu(SMPP_SUBMIT_SM, 0, 4, cstr("") + "0101" + cstr("1") +
                                          "0101" + cstr("2") + "000000" + cstr("") + cstr("") +
                                          "0000000000"),
         true, SMPP_SUBMIT_SM_RESP, 4},
        {"outbind", pdu(SMPP_OUTBIND, 0, 5, cstr("x") + cstr("y")), true, SMPP_GENERIC_NACK, 3},
        {"submit_multi", pdu(SMPP_SUBMIT_MULTI, 0, 6, "00"), true, SMPP_GENERIC_NACK, 3},
        {"alert_notification", pdu(SMPP_ALERT_NOTIFICATION, 0, 7, "0101" + cstr("1") + "0101" + cstr("2")),
         false, 0, 0},
    };
    for (const Case &c : before_bind) {
        SCOPED_TRACE(c.name);
        send(c.in);
        ASSERT_EQ(readop(), 0);
        Got g = got(c.answered ? 1000 : 100);
        ASSERT_EQ(g.ok, c.answered);
        if (c.answered) {
            EXPECT_EQ(g.h.command_id, c.cmd);
            EXPECT_EQ(g.h.command_status, c.status);
        }
    }
    bind_server();
    send(pdu(SMPP_ENQUIRE_LINK, 0, 9, ""));
    ASSERT_EQ(readop(), 0);
    Got g = got();
    EXPECT_EQ(g.h.command_id, SMPP_ENQUIRE_LINK_RESP);
    EXPECT_EQ(g.h.command_status, 0);
    send(pdu(SMPP_BIND_TRANSCEIVER, 0, 10, cstr("esme") + cstr("secret") + cstr("") + "34" + "0000" + cstr("")));
    ASSERT_EQ(readop(), 0);
    g = got();
    EXPECT_EQ(g.h.command_status, 5); // already bound
    send(pdu(SMPP_UNBIND, 0, 11, ""));
    ASSERT_EQ(readop(), 0);
    g = got();
    EXPECT_EQ(g.h.command_id, SMPP_UNBIND_RESP);
    EXPECT_EQ(g.h.trn, 11);
    EXPECT_EQ(t_.cc->unbindreceived, 11);
}

TEST_F(SmppSession, ReceiverMayNotSubmit)
{
    as_server();
    ASSERT_EQ(load_users("esme secret\n"), 0);
    send(pdu(SMPP_BIND_RECEIVER, 0, 1, cstr("esme") + cstr("secret") + cstr("") + "34" + "0000" + cstr("")));
    ASSERT_EQ(readop(), 0);
    ASSERT_EQ(got().h.command_status, 0);
    send(pdu(SMPP_SUBMIT_SM, 0, 2, cstr("") + "0101" + cstr("1") + "0101" + cstr("2") +
                                       "000000" + cstr("") + cstr("") + "0000000000"));
    ASSERT_EQ(readop(), 0);
    Got g = got();
    EXPECT_EQ(g.h.command_id, SMPP_SUBMIT_SM_RESP);
    EXPECT_EQ(g.h.command_status, 4);
}

// A length out of range is answered, and the session ends there: the bytes after the header
// (here a whole enquire_link) are never taken for the next PDU.
class SmppLength : public SmppSession, public testing::WithParamInterface<int> {};

TEST_P(SmppLength, OutOfRangeEndsTheSession)
{
    bind_server();
    send(pdu(SMPP_ENQUIRE_LINK, 0, 21, "", GetParam()) + pdu(SMPP_ENQUIRE_LINK, 0, 22, ""));
    EXPECT_EQ(readop(), ZOV_READ_GONE);
    Got g = got();
    ASSERT_TRUE(g.ok);
    EXPECT_EQ(g.h.command_id, SMPP_GENERIC_NACK);
    EXPECT_EQ(g.h.command_status, 2);
    EXPECT_EQ(g.h.trn, 21);
    EXPECT_FALSE(got(200).ok); // the enquire_link behind it is not answered
    EXPECT_EQ(readop(), ZOV_READ_GONE);
}

// Shorter than a header; longer than any PDU.
INSTANTIATE_TEST_SUITE_P(Lengths, SmppLength, testing::Values(-6, 200000));

TEST_F(SmppSession, MalformedTlvPartGetsItsStatus)
{
    bind_server();
    std::string mandatory = cstr("") + "0101" + cstr("1") + "0101" + cstr("2") + "000000" +
                            cstr("") + cstr("") + "0000000002" + "6869";
    struct Case {
        const char *name;
        std::string tlvs;
        int status;
    } cases[] = {
        {"tag cut", "02", 0xC0},
        {"value runs past the end", "04240010 6869", 0xC0},
        {"2-byte TLV of length 1", "0204 0001 07", 0xC2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        send(pdu(SMPP_SUBMIT_SM, 0, 30, mandatory + c.tlvs));
        EXPECT_NE(readop(), ZOV_READ_GONE);
        Got g = got();
        ASSERT_TRUE(g.ok);
        EXPECT_EQ(g.h.command_id, SMPP_SUBMIT_SM_RESP);
        EXPECT_EQ(g.h.command_status, c.status);
        EXPECT_EQ(g.h.trn, 30);
    }
}

// A body that command_length cuts short of its mandatory fields (a short message longer
// than the bytes left, a string without its NUL, a missing byte) is answered with
// generic_nack ESME_RINVCMDLEN and its sequence number; the session goes on.
TEST_F(SmppSession, BodyCutShortGetsGenericNack)
{
    bind_server();
    std::string head = cstr("") + "0101" + cstr("1") + "0101" + cstr("2") + "000000" +
                       cstr("") + cstr("") + "00000000";
    struct Case {
        const char *what;
        uint32_t cmd;
        std::string body;
    } cases[] = {
        {"sm_length 0x50 with 3 bytes", SMPP_SUBMIT_SM, head + "50" + "616263"},
        {"sm_length missing", SMPP_SUBMIT_SM, head},
        {"destination without its NUL", SMPP_SUBMIT_SM, cstr("") + "0101" + cstr("1") + "0101" + "3232"},
        {"data_sm without data_coding", SMPP_DATA_SM,
         cstr("") + "0101" + cstr("1") + "0101" + cstr("2") + "0000"},
        {"query_sm cut after its id", SMPP_QUERY_SM, cstr("12")},
    };
    uint32_t trn = 40;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        send(pdu(c.cmd, 0, ++trn, c.body));
        EXPECT_NE(readop(), ZOV_READ_GONE);
        Got g = got();
        ASSERT_TRUE(g.ok) << "not answered";
        EXPECT_EQ(g.h.command_id, SMPP_GENERIC_NACK);
        EXPECT_EQ(g.h.command_status, SMPP_ESME_RINVCMDLEN);
        EXPECT_EQ(g.h.trn, (int)trn);
        send(pdu(SMPP_ENQUIRE_LINK, 0, 90, ""));
        ASSERT_EQ(readop(), 0);
        g = got();
        EXPECT_EQ(g.h.command_id, SMPP_ENQUIRE_LINK_RESP);
        EXPECT_EQ(g.h.command_status, 0);
    }
}

TEST_F(SmppSession, ClientBindsAndUnbinds)
{
    as_client();
    connector_option_add(t_.conn, MGP_KEY_USERNAME, "me");
    connector_option_add(t_.conn, MGP_KEY_PASSWORD, "pw");
    t_.conn->mode = BINDTYPE_TRX;
    t_.conn->interfaceversion = 50;
    ASSERT_EQ(smpp_login(ct_, nullptr), 0);
    Got g = got();
    ASSERT_TRUE(g.ok);
    EXPECT_EQ(g.h.command_id, SMPP_BIND_TRANSCEIVER);
    // Every field set: system_type empty, version 0x50, ton and npi 0, empty range.
    EXPECT_EQ(g.body, std::string("me\0pw\0\0\x50\0\0\0", 11));
    send(pdu(SMPP_BIND_TRANSCEIVER_RESP, 0, g.h.trn, cstr("SMSC")));
    ASSERT_EQ(readop(), 0);
    EXPECT_EQ(cc_getstate(t_.cc), KAXTHREADSTATE_BOUND);
    EXPECT_EQ(cc_getbindtype(t_.cc), BINDTYPE_TRX);
    ASSERT_EQ(smpp_logout(ct_), 0);
    g = got();
    EXPECT_EQ(g.h.command_id, SMPP_UNBIND);
    send(pdu(SMPP_UNBIND_RESP, 0, g.h.trn, ""));
    ASSERT_EQ(readop(), 0);
    EXPECT_EQ(cc_getstate(t_.cc), KAXTHREADSTATE_CONNECTED);
    EXPECT_TRUE(cc_getflags(t_.cc) & CC_FLAG_ABORT);
}

// A proxied instance's bind answer goes to the client's login: the held login entry is
// used up, whatever the status, and a refused bind leaves the instance idle.
TEST_F(SmppSession, ProxiedBindAnswerEndsTheHeldLogin)
{
    as_client();
    for (int status : {0, 0x0E}) {
        SCOPED_TRACE(status);
        t_.cc->proxy_state = PROXY_SLAVE;
        int notify = 0;
        cc_setstate2(t_.cc, KAXTHREADSTATE_CONNECTED, &notify);
        mutex_lock(t_.cc->proxyinfo->lock);
        t_.cc->proxyinfo->login_qe = qe_create();
        mutex_unlock(t_.cc->proxyinfo->lock);
        send(pdu(SMPP_BIND_TRANSCEIVER_RESP, (uint32_t)status, 7, status == 0 ? cstr("SMSC") : ""));
        ASSERT_EQ(readop(), 0);
        mutex_lock(t_.cc->proxyinfo->lock);
        EXPECT_EQ(t_.cc->proxyinfo->login_qe, nullptr);
        mutex_unlock(t_.cc->proxyinfo->lock);
        EXPECT_EQ(t_.cc->reason, status);
        EXPECT_EQ(cc_isidle(t_.cc) != 0, status != 0);
        EXPECT_EQ(cc_getstate(t_.cc) == KAXTHREADSTATE_BOUND, status == 0);
    }
    t_.cc->proxy_state = PROXY_FREE;
}

TEST_F(SmppSession, ClientBindModes)
{
    struct Case {
        int mode, version;
        uint32_t cmd;
    } cases[] = {
        {BINDTYPE_TX, 34, SMPP_BIND_TRANSMITTER},
        {BINDTYPE_RX, 34, SMPP_BIND_RECEIVER},
        {BINDTYPE_TRX, 34, SMPP_BIND_TRANSCEIVER},
        {BINDTYPE_TRX, 33, SMPP_BIND_TRANSMITTER}, // 3.3 has no transceiver
    };
    as_client();
    for (const Case &c : cases) {
        t_.conn->mode = c.mode;
        t_.conn->interfaceversion = c.version;
        ASSERT_EQ(smpp_login(ct_, nullptr), 0);
        Got g = got();
        EXPECT_EQ(g.h.command_id, c.cmd) << c.mode << "/" << c.version;
        EXPECT_EQ((unsigned char)g.body[3], c.version == 33 ? 0x33 : 0x34);
    }
}

TEST_F(SmppSession, DeliverBeforeBindResponseCountsAsBound)
{
    as_client();
    t_.conn->mode = BINDTYPE_TRX;
    ASSERT_EQ(smpp_login(ct_, nullptr), 0);
    ASSERT_TRUE(got().ok);
    ct_update2(ct_, 1);
    EXPECT_EQ(smpp_can_receive(ct_), 1);
    EXPECT_EQ(cc_getstate(t_.cc), KAXTHREADSTATE_BOUND);
}

// Once the application's unbind is answered nothing more goes out on that session: a
// deliver_sm for it stays with the gateway (-2: the session ends, the message is not at
// fault and waits for the next bind).
TEST_F(SmppSend, NoMessageFollowsTheAnswerToAnUnbind)
{
    bind_server();
    send(pdu(SMPP_UNBIND, 0, 7, ""));
    ASSERT_EQ(readop(), 0);
    Got g = got();
    ASSERT_TRUE(g.ok);
    EXPECT_EQ(g.h.command_id, SMPP_UNBIND_RESP);
    EXPECT_EQ(smpp_send(ct_, piece("after the unbind")), -2);
    EXPECT_FALSE(got(200).ok) << "a PDU after the unbind_resp";
}

TEST_F(SmppSend, LongMessagesGoInPayloadAndNeverEmptyOn33)
{
    struct Case {
        const char *name;
        int version;
        size_t textlen;
        int result;
        size_t sm_length, payload;
    } cases[] = {
        {"200 bytes + 6-byte header in short_message", 34, 200, 0, 206, 0},
        {"250 bytes + header in message_payload", 34, 250, 0, 0, 256},
        {"250 bytes + header refused on 3.3", 33, 250, SMPP_BUILD_INVALID, 0, 0},
        {"200 bytes + header fit 3.3", 33, 200, 0, 206, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        session(c.version);
        qepdu_t *p = piece(std::string(c.textlen, 'x'));
        p->udh = udh_create(0);
        p->udh->concatref = 5;
        p->udh->concatmax = 2;
        p->udh->concatseq = 1;
        int rc = smpp_send(ct_, p);
        EXPECT_EQ(rc, c.result);
        if (rc != 0) {
            qepdu_free(p);
            EXPECT_FALSE(got(100).ok); // nothing written
        } else {
            Got g = got();
            ASSERT_TRUE(g.ok);
            EXPECT_EQ(g.h.command_id, SMPP_SUBMIT_SM);
            smpp_op_t op;
            decode(g, &op);
            EXPECT_EQ((size_t)op.sm_length, c.sm_length);
            EXPECT_EQ((size_t)vbuf_length(&op.message_payload), c.payload);
            EXPECT_EQ(op.esm_class, 0x40);
            smpp_op_clear(&op);
        }
        qe_free(qe_);
        qe_ = nullptr;
    }
}

// No byte field goes out unset (0xFF), and the flags follow the message.
TEST_F(SmppSend, FieldsOfSubmitAndDeliver)
{
    struct Case {
        const char *name;
        int version, type, dlr, msgtype, replypath;
        uint32_t cmd;
        int esm, regdel;
        const char *src, *dst;
    } cases[] = {
        {"plain submit", 34, CONNECTOR_TYPE_OUT, 0, 1, 0, SMPP_SUBMIT_SM, 0, 0, "4671111", "4670000"},
        {"report asked", 34, CONNECTOR_TYPE_OUT, 1, 1, 0, SMPP_SUBMIT_SM, 0, 1, "4671111", "4670000"},
        {"success-only report on 3.4", 34, CONNECTOR_TYPE_OUT, 16, 1, 0, SMPP_SUBMIT_SM, 0, 0, "4671111", "4670000"},
        {"success-only report on 5.0", 50, CONNECTOR_TYPE_OUT, 16, 1, 0, SMPP_SUBMIT_SM, 0, 3, "4671111", "4670000"},
        {"failure only with intermediate", 34, CONNECTOR_TYPE_OUT, 8 | 2, 1, 0, SMPP_SUBMIT_SM, 0, 0x12, "4671111", "4670000"},
        {"reply path", 34, CONNECTOR_TYPE_OUT, 0, 1, 1, SMPP_SUBMIT_SM, 0x80, 0, "4671111", "4670000"},
        {"deliver to a bound client", 34, CONNECTOR_TYPE_IN, 0, 1, 0, SMPP_DELIVER_SM, 0, 0, "4671111", "4670000"},
        {"receipt to a client: swapped, 0x04", 34, CONNECTOR_TYPE_IN, 1, MGP_MSGTYPE_DLR, 0, SMPP_DELIVER_SM, 0x04, 0, "4670000", "4671111"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        session(c.version, c.type);
        qepdu_t *p = piece("hello");
        p->dlr = (dlrvalue_t)c.dlr;
        qe_option_addint(qe_, MGP_KEY_MSGTYPE, c.msgtype);
        if (c.replypath)
            qe_option_addint(qe_, MGP_KEY_REPLYPATH, 1);
        ASSERT_EQ(smpp_send(ct_, p), 0);
        Got g = got();
        ASSERT_TRUE(g.ok);
        EXPECT_EQ(g.h.command_id, c.cmd);
        smpp_op_t op;
        decode(g, &op);
        EXPECT_EQ(op.esm_class, c.esm);
        EXPECT_EQ(op.registered_delivery, c.regdel);
        EXPECT_EQ(std::string(vbuf_notnull(&op.sourceaddr)), c.src);
        EXPECT_EQ(std::string(vbuf_notnull(&op.destaddr)), c.dst);
        for (int v : {op.sourceaddrton, op.sourceaddrnpi, op.destaddrton, op.destaddrnpi,
                      op.protocol_id, op.priority_flag, op.replace_if_present, op.data_coding})
            EXPECT_NE(v, 0xFF);
        // A receipt carries the receipt text in place of the entry's own.
        std::string sm(vbuf_notnull(&op.shortmessage), vbuf_length(&op.shortmessage));
        if (c.msgtype == MGP_MSGTYPE_DLR)
            EXPECT_EQ(sm.rfind("id:", 0), 0u) << sm;
        else
            EXPECT_EQ(sm, "hello");
        smpp_op_clear(&op);
        qe_free(qe_);
        qe_ = nullptr;
    }
}

// replace_if_present_flag: the connector's FORCE_REPLACEIFPRESENT wins over the message's
// own; deliver_sm has none.
TEST_F(SmppSend, ReplaceIfPresentForcedByTheConnector)
{
    struct Case {
        int type, message, force, want;
    } cases[] = {{CONNECTOR_TYPE_OUT, 0, 0, 0},
                 {CONNECTOR_TYPE_OUT, 1, 0, 1},
                 {CONNECTOR_TYPE_OUT, 0, 1, 1},
                 {CONNECTOR_TYPE_IN, 1, 1, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.message) + "/" +
                     std::to_string(c.force));
        session(34, c.type);
        t_.conn->replace_if_present = c.force;
        qepdu_t *p = piece("hello");
        if (c.message)
            qe_option_addint(qe_, MGP_KEY_REPLACEIFPRESENT, 1);
        ASSERT_EQ(smpp_send(ct_, p), 0);
        Got g = got();
        ASSERT_TRUE(g.ok);
        smpp_op_t op;
        decode(g, &op);
        EXPECT_EQ(op.replace_if_present, c.want);
        smpp_op_clear(&op);
        qe_free(qe_);
        qe_ = nullptr;
    }
    t_.conn->replace_if_present = 0;
}

// Vendor TLVs: SMPPOPTION values and the subscriber values under the tags the connector
// names; the pair only when both halves are there. Without ALLOW_CUSTOM_OPTIONS_OUT none.
TEST_F(SmppSend, VendorAndSubscriberTlvs)
{
    t_.conn->smpp_key_for_mnc = 0x1401;
    t_.conn->smpp_key_for_mncmcc = 0x1402;
    t_.conn->smpp_key_for_imsi = 0x1403;
    for (bool allowed : {true, false}) {
        SCOPED_TRACE(allowed);
        if (allowed)
            t_.conn->flags2 |= CONNECTOR_FLAG2_ALLOW_CUSTOM_OPTIONS_OUT;
        else
            t_.conn->flags2 &= ~CONNECTOR_FLAG2_ALLOW_CUSTOM_OPTIONS_OUT;
        session(34);
        qepdu_t *p = piece("x");
        qe_option_add(qe_, MGP_KEY_MNC, "01");
        qe_option_add(qe_, MGP_KEY_SMPPOPTION, "5376:ABCD"); // 0x1500
        ASSERT_EQ(smpp_send(ct_, p), 0);
        smpp_op_t op;
        decode(got(), &op);
        int len = 0;
        const char *mnc = mgp_oh_get2(&op.oh, 0x1401, &len);
        EXPECT_EQ(mnc != nullptr ? std::string(mnc, len) : "", allowed ? "01" : "");
        EXPECT_EQ(mgp_oh_get2(&op.oh, 0x1402, &len), nullptr) << "MCC missing: no pair";
        EXPECT_EQ(mgp_oh_get2(&op.oh, 0x1403, &len), nullptr) << "no IMSI";
        const char *vendor = mgp_oh_get2(&op.oh, 0x1500, &len);
        EXPECT_EQ(vendor != nullptr ? std::string(vendor, len) : "", allowed ? "\xAB\xCD" : "");
        smpp_op_clear(&op);
        qe_free(qe_);
        qe_ = nullptr;
    }
}

TEST_F(SmppSend, MessageModeChoosesDataSm)
{
    struct Case {
        int version;
        uint32_t cmd;
        int esm;
    } cases[] = {{34, SMPP_DATA_SM, 2}, {33, SMPP_SUBMIT_SM, 0}};
    for (const Case &c : cases) {
        session(c.version);
        qepdu_t *p = piece("hi");
        qe_option_addint(qe_, MGP_KEY_MESSAGEMODE, 2);
        ASSERT_EQ(smpp_send(ct_, p), 0);
        Got g = got();
        EXPECT_EQ(g.h.command_id, c.cmd);
        smpp_op_t op;
        decode(g, &op);
        EXPECT_EQ(op.esm_class, c.esm);
        if (c.cmd == SMPP_DATA_SM) {
            EXPECT_EQ(std::string(vbuf_notnull(&op.message_payload), 2), "hi");
            for (int v : {op.sourceaddrton, op.sourceaddrnpi, op.destaddrton, op.destaddrnpi,
                          op.registered_delivery, op.data_coding})
                EXPECT_NE(v, 0xFF); // every byte field set
        }
        smpp_op_clear(&op);
        qe_free(qe_);
        qe_ = nullptr;
    }
}

// A message of a session that proxies for a partner is answered when the partner is done
// with it; one the core refuses never gets that far, and is answered with the refusal at
// once.
TEST_F(SmppSession, RefusedProxiedSubmitIsAnswered)
{
    TestConnector partner{PROTOCOL_SMPP, "partner"};
    ConnectorRegistry reg;
    reg.add(t_.conn);
    reg.add(partner.conn);
    bind_server();
    if (t_.cc->proxyinfo == nullptr)
        t_.cc->proxyinfo = proxyinfo_create();
    proxyinfo_t *info = t_.cc->proxyinfo;
    pbuf_append(info->entries, proxyentryinfo_create(partner.cc));
    // The partner goes before the fixture's instance, whatever the outcome.
    struct Unlink {
        proxyinfo_t *info;
        ~Unlink()
        {
            mutex_lock(info->lock);
            auto *e = (proxyentryinfo_t *)pbuf_getat(info->entries, 0);
            pbuf_remove2(info->entries, e, PBUF_NOFREE);
            mutex_unlock(info->lock);
            proxyentryinfo_free(e);
        }
    } unlink{info};
    ASSERT_EQ(connector_getmyproxycc(t_.cc), partner.cc);
    // The partner's session is closing: the core refuses what would go to it.
    mutex_lock(info->flaglock);
    info->flags |= PROXY_FLAG_DISCONNECTING;
    mutex_unlock(info->flaglock);
    send(pdu(SMPP_SUBMIT_SM, 0, 8, cstr("") + "0101" + cstr("4711") + "0101" + cstr("4670000") +
                                       "000000" + cstr("") + cstr("") + "000000000568656C6C6F"));
    ASSERT_EQ(readop(), 0);
    Got g = got();
    ASSERT_TRUE(g.ok) << "left to the client's time-out";
    EXPECT_EQ(g.h.command_id, SMPP_SUBMIT_SM_RESP);
    EXPECT_EQ(g.h.trn, 8);
    EXPECT_EQ(g.h.command_status, SMPP_ESME_RMSGQFUL);
    reg.empty_queues();
}

// A reply completed on another thread for a session that has ended is dropped, never
// written to the instance's next client.
TEST_F(SmppSession, DelayedReplyForAnEndedSessionIsDropped)
{
    uint32_t old = cc_session(t_.cc);
    mutex_lock(t_.cc->trnlock);
    t_.cc->session_generation++;
    mutex_unlock(t_.cc->trnlock);
    smpp_header_t h = {0, SMPP_SUBMIT_SM_RESP, 0, 5};
    EXPECT_EQ(smpp_push_reply_for_session(t_.cc, old, &h, nullptr), -1);
    EXPECT_EQ(smpp_push_reply_for_session(t_.cc, cc_session(t_.cc), &h, nullptr), 0);
    mutex_lock(t_.cc->pending_replies_lock);
    EXPECT_EQ(pbuf_size(t_.cc->pending_replies), 1);
    mutex_unlock(t_.cc->pending_replies_lock);
}

// The SMSC's "throttled" (0x58) and "queue full" (0x14) pause the bind and retry the
// message after that pause: 1 s, then twice as long for each round in a row in which the
// SMSC still refuses, up to 64 s; the answers to one burst are one round; a message that
// goes through starts again at 1 s. Other statuses, and failures at level 0, leave the
// retry scheme's decision alone.
struct timeval g_slowdown_now;
void slowdown_clock(struct timeval *tv) { *tv = g_slowdown_now; }

TEST_F(SmppSession, SlowDownAnswersPauseLongerEachRound)
{
    connector_failure_ops = {slowdown_clock};
    g_slowdown_now = {1000, 0};
    auto answer = [&](int level, int status) {
        t_.cc->retryflags = 0;
        t_.cc->holddelay = {};
        t_.conn->func_update_retries(t_.cc, level, 4, status);
        return t_.cc->retryflags == 1 ? (double)t_.cc->holddelay.tv_sec +
                                            t_.cc->holddelay.tv_usec / 1e6
                                      : -1.0;
    };
    auto held_for = [&] {
        return (double)(t_.conn->holduntil.tv_sec - g_slowdown_now.tv_sec) +
               (t_.conn->holduntil.tv_usec - g_slowdown_now.tv_usec) / 1e6;
    };
    EXPECT_EQ(answer(1, 0x45), -1.0);
    EXPECT_EQ(answer(0, 0x58), -1.0);
    // Rounds, each answered once its pause is over: 1, 2, 4 ... 64, 64 seconds.
    double pauses[] = {1, 2, 4, 8, 16, 32, 64, 64};
    for (double want : pauses) {
        SCOPED_TRACE(want);
        EXPECT_EQ(answer(1, 0x58), want);
        EXPECT_EQ(held_for(), want); // the bind sends nothing meanwhile
        // Three more answers of the same burst, 0.25 s later: the same round, each
        // message waiting out what is left of it.
        g_slowdown_now.tv_usec = 250000;
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(answer(1, i == 0 ? 0x14 : 0x58), want - 0.25);
        g_slowdown_now.tv_usec = 0;
        g_slowdown_now.tv_sec += (time_t)want;
    }
    // A submit goes through: the next refusal pauses 1 s again.
    bind_server();
    as_client();
    send(pdu(SMPP_SUBMIT_SM_RESP, 0, 99, cstr("42")));
    readop();
    EXPECT_EQ(answer(1, 0x58), 1.0);
    connector_failure_ops = {};
}

// The UCP error codes of a proxied UCP partner become SMPP statuses by the built-in rows,
// and a map file's rows win over them; a file that does not read changes nothing.
TEST_F(SmppSession, UcpToSmppMapFileOverBuiltInRows)
{
    EXPECT_EQ(smpp_ucp_to_smpp_error(t_.conn, 24, 0xFF), 0xC2);
    EXPECT_EQ(smpp_ucp_to_smpp_error(t_.conn, 104, 0xFF), 0x14);
    EXPECT_EQ(smpp_ucp_to_smpp_error(t_.conn, 500, 0xFF), 0xFF);
    auto file = std::filesystem::path(logs_.base()) / "ucp2smpp.map";
    write_file(file, "# UCP code, SMPP status\n24 88\n500 69\n");
    ASSERT_EQ(smpp_read_ucp_to_smpp_map(t_.conn, file.c_str()), 0);
    EXPECT_EQ(smpp_ucp_to_smpp_error(t_.conn, 24, 0xFF), 88);
    EXPECT_EQ(smpp_ucp_to_smpp_error(t_.conn, 500, 0xFF), 69);
    EXPECT_EQ(smpp_ucp_to_smpp_error(t_.conn, 104, 0xFF), 0x14);
    EXPECT_EQ(smpp_read_ucp_to_smpp_map(t_.conn, (file.string() + ".missing").c_str()), -1);
    EXPECT_EQ(smpp_ucp_to_smpp_error(t_.conn, 24, 0xFF), 88);
    smpp_cleanup_connector(t_.conn);
    EXPECT_EQ(smpp_ucp_to_smpp_error(t_.conn, 24, 0xFF), 0xFF);
}

TEST(SmppVersion, WireBytes)
{
    for (int v : {33, 34, 50}) {
        EXPECT_EQ(smpp_version_from_wire(smpp_version_to_wire(v)), v);
    }
    EXPECT_EQ(smpp_version_to_wire(34), 0x34);
    EXPECT_EQ(smpp_version_from_wire(0x50), 50);
}

} // namespace
