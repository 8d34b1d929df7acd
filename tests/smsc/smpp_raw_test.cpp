// Raw proxy pass-through, with raw PDUs over socket pairs: a client session on an incoming
// connector and a partner session on an outgoing one, both raw proxy instances, paired as
// master and slave of one proxy session.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "connector/ccintake.h"
#include "connector/cclimits.h"
#include "connector/ccsplit.h"
#include "connector/ccstate.h"
#include "connector/ccuser.h"
#include "connector/ccwindow.h"
#include "connector/connector.h"
#include "connector/proxy.h"
#include "connector/qepdu.h"
#include "message/mgp.h"
#include "message/qe.h"
#include "runtime/avl/avlkelto.h"
#include "runtime/io.h"
#include "runtime/listtype.h"
#include "runtime/ll.h"
#include "runtime/mutex.h"
#include "runtime/pbuf.h"
#include "smsc/smpp.h"
#include "smsc/smppraw.h"
#include "store/accessuser.h"
#include "support/ccfixture.h"
#include "support/ccregistry.h"
#include "support/smppwire.h"
#include "support/testutil.h"

namespace {

std::string be32(uint32_t v)
{
    std::string s;
    for (int j = 0; j < 4; j++)
        s += (char)(v >> (24 - 8 * j));
    return s;
}

std::string pdu(uint32_t id, uint32_t status, uint32_t seq, const std::string &body)
{
    return be32((uint32_t)(16 + body.size())) + be32(id) + be32(status) + be32(seq) + body;
}

std::string cstr(const std::string &s) { return s + std::string(1, '\0'); }


// One end of the relay: an instance, its session threads' view and the peer's socket.
struct Side {
    TestConnector t;
    connectorthread_t *ct = nullptr;
    int peer = -1;

    Side(const char *name, int type) : t(PROTOCOL_SMPP, name)
    {
        t.conn->type = type;
        ct = smpp_test_session(t.conn, t.cc, &peer);
        EXPECT_NE(ct, nullptr);
        if (t.cc->proxyinfo == nullptr)
            t.cc->proxyinfo = proxyinfo_create();
        t.cc->proxyinfo->flags = PROXY_FLAG_RAW;
    }
    ~Side()
    {
        connector_logout(t.cc);
        connectorthread_free(ct);
        close(peer);
    }
    void send(const std::string &bytes)
    {
        ASSERT_EQ(write(peer, bytes.data(), bytes.size()), (ssize_t)bytes.size());
    }
    int readop()
    {
        deadline_t dl;
        deadline_init(5, &dl);
        int rc = smpp_readop(ct, &dl);
        // What the read passed on is answered, as the reader does before it waits again.
        int settled = connector_intake_drain(ct);
        return rc != 0 ? rc : settled;
    }
    // The next PDU the gateway wrote to this peer; replies waiting for the writer go first.
    Got got(int ms = 1000)
    {
        connector_send_replies(ct);
        return read_pdu(peer, ms);
    }
};

const std::string kSubmitBody = cstr("") + "\x01\x01" + cstr("4912345") + "\x01\x01" +
                                cstr("4967890") + std::string("\x00\x00\x00", 3) + cstr("") +
                                cstr("") + std::string("\x01\x00\x00\x00\x05", 5) + "hello";

class SmppRaw : public testing::Test {
protected:
    void SetUp() override
    {
        list_add_registrar(LISTTYPE_LL, ll_register);
        list_add_registrar(LISTTYPE_AVL_KELTO, avl_kelto_register);
        ASSERT_EQ(mgp_init_options(), 0);
        logs_.start(XLOG_INFO);
        auto path = std::filesystem::path(logs_.base()) / "users.txt";
        write_file(path, "esme secret\n");
        ASSERT_EQ(accessuser_load(client_.t.conn, path.c_str()), 0);
        smpp_bind(partner_.t.cc, SMPP_BIND_TRANSCEIVER);
        registry_.add(client_.t.conn);
        registry_.add(partner_.t.conn);
        pair(client_.t.cc, partner_.t.cc, PROXY_CONNECTED);
        pair(partner_.t.cc, client_.t.cc, PROXY_CONNECTING);
    }
    void TearDown() override
    {
        registry_.empty_queues(); // the relayed copies of the client's bind and unbind
        connector_limits_reset();
    }

    // cc's partner is other, and cc's proxy state is state.
    static void pair(connectorchild_t *cc, connectorchild_t *other, int state)
    {
        pbuf_append(cc->proxyinfo->entries, proxyentryinfo_create(other));
        cc_setproxystate(cc, state);
    }

    // The partner answers the bind it sent for the client; its reader relays the answer.
    void partner_accepts_bind()
    {
        partner_.send(pdu(SMPP_BIND_TRANSCEIVER_RESP, 0, 1, cstr("SMSC")));
        EXPECT_EQ(partner_.readop(), 0);
    }

    void bind_client()
    {
        client_.send(pdu(SMPP_BIND_TRANSCEIVER, 0, 1,
                         cstr("esme") + cstr("secret") + cstr("") + std::string("\x34\x00\x00", 3) + cstr("")));
        ASSERT_EQ(client_.readop(), 0);
        partner_accepts_bind();
        Got g = client_.got();
        ASSERT_TRUE(g.ok);
        ASSERT_EQ(g.h.command_status, 0);
    }
    // The client's submit_sm with sequence number seq, taken as the client's reader takes it
    // and written on the partner session the way the partner's writer does.
    Got relay_request(uint32_t seq, const std::string &body = kSubmitBody)
    {
        smpp_op_t op;
        smpp_op_init(&op, nullptr, 0);
        op.header = {(int)body.size(), SMPP_SUBMIT_SM, 0, (int)seq};
        vbuf_append2(&op.data, body.data(), (int)body.size());
        QE *qe = smpp_build_raw_qe(client_.ct, &op, 1);
        smpp_op_clear(&op);
        qepdu_t *p = qepdu_create();
        p->qe = qe;
        EXPECT_EQ(smpp_send(partner_.ct, p), 0);
        qe_free0(qe);
        return partner_.got();
    }
    // The partner answers seq; its reader relays the answer.
    void partner_answers(uint32_t seq, const std::string &body, uint32_t status = 0)
    {
        partner_.send(pdu(SMPP_SUBMIT_SM_RESP, status, seq, body));
        EXPECT_EQ(partner_.readop(), 0);
    }

    ConnectorRegistry registry_;
    TempLogServer logs_;
    Side client_{"client", CONNECTOR_TYPE_IN};
    Side partner_{"partner", CONNECTOR_TYPE_OUT};
};

// The partner sees the client's body unchanged under its own next number; its answer reaches
// the client under the client's number, body and status unchanged.
TEST_F(SmppRaw, RequestRelayedByteExactAndAnsweredToItsSender)
{
    bind_client();
    partner_.t.cc->trn = 100;
    Got req = relay_request(7);
    ASSERT_TRUE(req.ok);
    EXPECT_EQ(req.h.command_id, SMPP_SUBMIT_SM);
    EXPECT_EQ(req.h.trn, 100);
    EXPECT_EQ(req.body, kSubmitBody);

    partner_answers(100, cstr("msg-42"), 0x45);
    Got resp = client_.got();
    ASSERT_TRUE(resp.ok);
    EXPECT_EQ(resp.h.command_id, SMPP_SUBMIT_SM_RESP);
    EXPECT_EQ(resp.h.trn, 7);
    EXPECT_EQ(resp.h.command_status, 0x45);
    EXPECT_EQ(resp.body, cstr("msg-42"));

    // Answered once: the same answer again is a stray.
    partner_answers(100, cstr("msg-42"));
    EXPECT_FALSE(client_.got(100).ok);
}

// A relayed request whose write fails is a failed send, and nothing of it is read after the
// window freed it: requests whose command numbers are those of query and replace
// operations must not go on to the normal path with the freed piece.
TEST_F(SmppRaw, FailedWriteOfARelayedRequestIsAFailure)
{
    bind_client();
    close(partner_.peer); // the partner's connection is gone
    partner_.peer = -1;
    for (uint32_t cmd : {SMPP_CANCEL_SM, SMPP_REPLACE_SM, SMPP_SUBMIT_SM}) {
        SCOPED_TRACE(cmd);
        smpp_op_t op;
        smpp_op_init(&op, nullptr, 0);
        op.header = {(int)kSubmitBody.size(), cmd, 0, 8};
        vbuf_append2(&op.data, kSubmitBody.data(), (int)kSubmitBody.size());
        QE *qe = smpp_build_raw_qe(client_.ct, &op, 1);
        smpp_op_clear(&op);
        qepdu_t *p = qepdu_create();
        p->qe = qe;
        EXPECT_EQ(smpp_send(partner_.ct, p), -1);
        qe_free0(qe);
    }
}

// A request no partner can take is answered with a refusal at once, never left to the
// client's time-out.
TEST_F(SmppRaw, RequestNoPartnerTakesIsRefused)
{
    bind_client();
    proxyinfo_t *info = client_.t.cc->proxyinfo;
    mutex_lock(info->lock);
    while (pbuf_size(info->entries) > 0) {
        auto *e = (proxyentryinfo_t *)pbuf_getat(info->entries, 0);
        pbuf_remove2(info->entries, e, PBUF_NOFREE);
        proxyentryinfo_free(e);
    }
    mutex_unlock(info->lock);
    client_.send(pdu(SMPP_SUBMIT_SM, 0, 21, kSubmitBody));
    client_.readop();
    Got g = client_.got();
    ASSERT_TRUE(g.ok) << "left unanswered";
    EXPECT_EQ(g.h.command_id, SMPP_SUBMIT_SM_RESP);
    EXPECT_EQ(g.h.trn, 21);
    EXPECT_EQ(g.h.command_status, SMPP_ESME_RMSGQFUL);
    EXPECT_FALSE(partner_.got(100).ok);
}

// enquire_link is answered by the gateway itself, never relayed.
TEST_F(SmppRaw, EnquireLinkAnsweredLocally)
{
    bind_client();
    client_.send(pdu(SMPP_ENQUIRE_LINK, 0, 9, ""));
    ASSERT_EQ(client_.readop(), 0);
    Got g = client_.got();
    ASSERT_TRUE(g.ok);
    EXPECT_EQ(g.h.command_id, SMPP_ENQUIRE_LINK_RESP);
    EXPECT_EQ(g.h.trn, 9);
}

// A client's unbind logs the partners out, and is answered with its own number once they
// are.
TEST_F(SmppRaw, UnbindAnsweredWhenThePartnersAreOut)
{
    bind_client();
    client_.send(pdu(SMPP_UNBIND, 0, 12, ""));
    ASSERT_EQ(client_.readop(), 0);
    EXPECT_FALSE(client_.got(100).ok);
    proxy_disconnect_me(partner_.t.cc); // the partner's session ends
    Got g = client_.got();
    ASSERT_TRUE(g.ok);
    EXPECT_EQ(g.h.command_id, SMPP_UNBIND_RESP);
    EXPECT_EQ(g.h.command_status, 0);
    EXPECT_EQ(g.h.trn, 12);
    EXPECT_EQ(client_.t.cc->unbindreceived, 12);
}

// A bind is checked against the connector's users before anything is relayed; a refused
// client stays unbound and its later requests go nowhere.
TEST_F(SmppRaw, BindChecksCredentials)
{
    struct Case {
        const char *name;
        const char *user;
        const char *password;
        char version;
        int maxversion;
        uint32_t status;
        bool bound;
    } cases[] = {
        {"good login", "esme", "secret", 0x34, 0, 0, true},
        {"bad password", "esme", "guess", 0x34, 0, SMPP_ESME_RINVPASWD, false},
        {"unknown user", "mallory", "secret", 0x34, 0, SMPP_ESME_RINVPASWD, false},
        {"version above an explicit 34", "esme", "secret", 0x50, 34, SMPP_ESME_RBINDFAIL, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int notify = 0;
        cc_setstate2(client_.t.cc, KAXTHREADSTATE_CONNECTED, &notify);
        client_.t.conn->interfaceversion = c.maxversion;
        if (c.maxversion > 0)
            client_.t.conn->flags2 |= CONNECTOR_FLAG2_INTERFACEVERSION_GIVEN;
        else
            client_.t.conn->flags2 &= ~CONNECTOR_FLAG2_INTERFACEVERSION_GIVEN;
        client_.send(pdu(SMPP_BIND_TRANSCEIVER, 0, 1,
                         cstr(c.user) + cstr(c.password) + cstr("") + std::string(1, c.version) +
                             std::string(2, '\0') + cstr("")));
        client_.readop();
        if (c.bound)
            partner_accepts_bind();
        Got g = client_.got();
        ASSERT_TRUE(g.ok);
        EXPECT_EQ(g.h.command_id, SMPP_BIND_TRANSCEIVER_RESP);
        EXPECT_EQ((uint32_t)g.h.command_status, c.status);
        EXPECT_EQ(cc_getstate(client_.t.cc) == KAXTHREADSTATE_BOUND, c.bound);
        if (!c.bound) {
            client_.send(pdu(SMPP_SUBMIT_SM, 0, 2, kSubmitBody));
            EXPECT_EQ(client_.readop(), -1);
            EXPECT_FALSE(partner_.got(100).ok);
        }
    }
}

// The client's bind is answered with the partner's status, under the client's number and
// with the response command of the client's own bind type.
TEST_F(SmppRaw, PartnerBindResultReachesClient)
{
    struct Case {
        const char *name;
        int bindtype;
        uint32_t partnerstatus;
        uint32_t command;
    } cases[] = {
        {"refused transceiver", BINDTYPE_TRX, 0x0E, SMPP_BIND_TRANSCEIVER_RESP},
        {"accepted receiver", BINDTYPE_RX, 0, SMPP_BIND_RECEIVER_RESP},
        {"accepted transmitter", BINDTYPE_TX, 0, SMPP_BIND_TRANSMITTER_RESP},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        smpp_op_t op;
        smpp_op_init(&op, nullptr, 0);
        op.header = {0, SMPP_BIND_TRANSCEIVER_RESP, (int)c.partnerstatus, 300};
        QE *qe = smpp_build_raw_qe(partner_.ct, &op, 0);
        smpp_op_clear(&op);
        cc_setbindtype(client_.t.cc, c.bindtype);
        smpp_post_login_response(client_.t.cc, qe, 5);
        Got g = client_.got();
        ASSERT_TRUE(g.ok);
        EXPECT_EQ(g.h.command_id, c.command);
        EXPECT_EQ((uint32_t)g.h.command_status, c.partnerstatus);
        EXPECT_EQ(g.h.trn, 5);
    }
}

// A response goes only to the session whose request it answers: an unknown number, or a
// sender whose session ended meanwhile, gets nothing.
TEST_F(SmppRaw, StrayResponseDropped)
{
    bind_client();
    partner_.t.cc->trn = 100;
    partner_answers(555, cstr("x"));
    EXPECT_FALSE(client_.got(100).ok);

    ASSERT_TRUE(relay_request(7).ok);
    client_.t.cc->session_generation++; // the client reconnected
    partner_answers(100, cstr("late"));
    EXPECT_FALSE(client_.got(100).ok);
    mutex_lock(client_.t.cc->pending_replies_lock);
    EXPECT_EQ(pbuf_size(client_.t.cc->pending_replies), 0);
    mutex_unlock(client_.t.cc->pending_replies_lock);
}

// Entries whose response never came are forgotten by age or by count; the newest stays.
TEST_F(SmppRaw, OldMapEntriesForgotten)
{
    struct Case {
        const char *name;
        int maxage;
        int maxcount;
    } cases[] = {
        {"by age", 0, 10000},
        {"by count", 600, 1},
    };
    bind_client();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        partner_.t.cc->trn = 100;
        ASSERT_TRUE(relay_request(7).ok); // 100, never answered in time
        connector_limits.proxy_trn_maxage_secs = c.maxage;
        connector_limits.proxy_trn_maxcount = c.maxcount;
        ASSERT_TRUE(relay_request(8).ok); // 101
        connector_limits_reset();
        partner_answers(100, cstr("old"));
        EXPECT_FALSE(client_.got(100).ok);
        partner_answers(101, cstr("new"));
        Got g = client_.got();
        ASSERT_TRUE(g.ok);
        EXPECT_EQ(g.h.trn, 8);
        EXPECT_EQ(tcmaprnum(partner_.t.cc->proxyinfo->trnmap), 0u);
    }
}

} // namespace
