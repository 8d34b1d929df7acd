// SMPP session and messages sent, against raw PDUs over a socket pair: binds as server and
// client, the dispatcher's answers, malformed PDUs, and the PDUs the mapping writes.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "connector/ccsplit.h"
#include "connector/ccstate.h"
#include "connector/ccuser.h"
#include "connector/ccwindow.h"
#include "connector/connector.h"
#include "connector/connectorqe.h"
#include "connector/qepdu.h"
#include "message/mgp.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "message/udh.h"
#include "runtime/avl/avlkelto.h"
#include "runtime/io.h"
#include "runtime/listtype.h"
#include "runtime/ll.h"
#include "runtime/memory.h"
#include "runtime/mutex.h"
#include "runtime/pbuf.h"
#include "smsc/smpp.h"
#include "store/accessuser.h"
#include "support/ccfixture.h"
#include "support/loopproto.h"
#include "support/testutil.h"

namespace {

std::vector<unsigned char> unhex(const std::string &s)
{
    std::vector<unsigned char> out;
    std::string digits;
    for (char c : s)
        if (isxdigit((unsigned char)c))
            digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back((unsigned char)std::stoi(digits.substr(i, 2), nullptr, 16));
    return out;
}

std::string pdu(uint32_t id, uint32_t status, uint32_t seq, const std::string &hexbody,
                int lie = 0)
{
    std::vector<unsigned char> b = unhex(hexbody);
    uint32_t w[4] = {(uint32_t)(16 + b.size() + lie), id, status, seq};
    std::string out;
    for (uint32_t v : w)
        for (int j = 0; j < 4; j++)
            out += (char)(v >> (24 - 8 * j));
    out.append(b.begin(), b.end());
    return out;
}

std::string cstr(const std::string &s)
{
    std::string h;
    char b[3];
    for (unsigned char c : s) {
        snprintf(b, sizeof b, "%02X", c);
        h += b;
    }
    return h + "00";
}

// One PDU read at the peer's end within a second; header fields and the body decoded.
struct Got {
    bool ok = false;
    smpp_header_t h = {};
    std::string body;
};

class SmppSession : public testing::Test {
protected:
    void SetUp() override
    {
        list_add_registrar(LISTTYPE_LL, ll_register);
        list_add_registrar(LISTTYPE_AVL_KELTO, avl_kelto_register);
        ASSERT_EQ(mgp_init_options(), 0);
        logs_.start(XLOG_INFO);
        smpp_func_setup(t_.conn);
        t_.conn->opsmaxoutstanding = 10;
        t_.conn->opsentexpires = 30;
        t_.conn->first_trn = 1;
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        fd_fb_create(t_.cc->FD, sv[0]);
        peer_ = sv[1];
        ct_ = connectorthread_create(t_.cc, CT_FLAG_READER | CT_FLAG_WRITER);
        int notify = 0;
        cc_setstate2(t_.cc, KAXTHREADSTATE_CONNECTED, &notify);
        ct_update2(ct_, 1);
    }
    void TearDown() override
    {
        connector_logout(t_.cc);
        connectorthread_free(ct_);
        if (peer_ >= 0)
            close(peer_);
    }
    void as_server() { t_.conn->type = CONNECTOR_TYPE_IN; }
    void as_client() { t_.conn->type = CONNECTOR_TYPE_OUT; }
    int load_users(const std::string &text)
    {
        auto path = std::filesystem::path(logs_.base()) / "users.txt";
        write_file(path, text);
        return accessuser_load(t_.conn, path.c_str());
    }
    void send(const std::string &bytes) { ASSERT_EQ(write(peer_, bytes.data(), bytes.size()), (ssize_t)bytes.size()); }
    int readop()
    {
        deadline_t dl;
        deadline_init(5, &dl);
        return smpp_readop(ct_, &dl);
    }
    bool readn(unsigned char *p, size_t n, int ms)
    {
        size_t done = 0;
        while (done < n) {
            pollfd pfd = {peer_, POLLIN, 0};
            if (poll(&pfd, 1, ms) <= 0)
                return false;
            ssize_t r = read(peer_, p + done, n - done);
            if (r <= 0)
                return false;
            done += (size_t)r;
        }
        return true;
    }
    Got got(int ms = 1000)
    {
        Got g;
        unsigned char hb[16];
        if (!readn(hb, 16, ms))
            return g;
        smpp_parse_header(hb, &g.h);
        g.body.resize(g.h.datalen);
        if (g.h.datalen > 0 && !readn((unsigned char *)g.body.data(), g.body.size(), 1000))
            return g;
        g.ok = true;
        return g;
    }
    // Decodes a PDU the gateway wrote, TLVs read whatever the session version.
    void decode(const Got &g, smpp_op_t *op)
    {
        smpp_op_init(op, nullptr, 0);
        op->header = g.h;
        vbuf_append2(&op->data, g.body.data(), (int)g.body.size());
        ASSERT_EQ(smpp_parse_data(nullptr, op), 0);
    }
    void bind_server(int version = 0x34)
    {
        as_server();
        ASSERT_EQ(load_users("esme secret\n"), 0);
        send(pdu(SMPP_BIND_TRANSCEIVER, 0, 1,
                 cstr("esme") + cstr("secret") + cstr("") + (version == 0x34 ? "34" : "33") +
                     "0000" + cstr("")));
        ASSERT_EQ(readop(), 0);
        Got g = got();
        ASSERT_TRUE(g.ok);
        ASSERT_EQ(g.h.command_status, 0);
        ct_update2(ct_, 1);
    }

    TempLogServer logs_;
    TestConnector t_{PROTOCOL_SMPP, "smpp1"};
    connectorthread_t *ct_ = nullptr;
    int peer_ = -1;
};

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

// Pieces as the splitter hands them, on a session of the given version.
class SmppSend : public SmppSession {
protected:
    qepdu_t *piece(const std::string &text, int charcode = 0)
    {
        qe_ = qe_create();
        qepdu_t *p = loopproto_pdu("4670000", text, qe_);
        vbuf_append(&p->sourceaddr, "4671111");
        p->charcode = charcode;
        return p;
    }
    void TearDown() override
    {
        qe_free(qe_);
        SmppSession::TearDown();
    }
    void session(int version, int type = CONNECTOR_TYPE_OUT)
    {
        t_.conn->type = type;
        t_.cc->interfaceversion = version;
        int notify = 0;
        cc_setstate2(t_.cc, KAXTHREADSTATE_BOUND, &notify);
        cc_setbindtype(t_.cc, BINDTYPE_TRX);
        ct_update2(ct_, 1);
    }
    QE *qe_ = nullptr;
};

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
        EXPECT_EQ(std::string(vbuf_notnull(&op.shortmessage), vbuf_length(&op.shortmessage)), "hello");
        smpp_op_clear(&op);
        qe_free(qe_);
        qe_ = nullptr;
    }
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
        }
        smpp_op_clear(&op);
        qe_free(qe_);
        qe_ = nullptr;
    }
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

// The SMSC's "throttled" (0x58) and "queue full" (0x14) make the failed message wait a
// short hold and retry; other statuses, and failures at level 0, leave the retry scheme's
// decision alone.
TEST_F(SmppSession, ThrottledAndQueueFullRetrySoon)
{
    struct Case {
        int level, status;
        bool soon;
    } cases[] = {{1, 0x58, true}, {1, 0x14, true}, {1, 0x45, false}, {0, 0x58, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.level) + "/" + std::to_string(c.status));
        t_.cc->retryflags = 0;
        t_.cc->holddelay = {};
        t_.conn->func_update_retries(t_.cc, c.level, 4, c.status);
        EXPECT_EQ(t_.cc->retryflags == 1 && t_.cc->holddelay.tv_sec == 1, c.soon);
    }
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
