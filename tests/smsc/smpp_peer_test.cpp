// The SMPP driver against the npm smpp library (tests/peers): our outgoing connector bound
// to a node SMSC, and a node ESME bound to our incoming connector. The test thread drives
// the driver's slots on a real TCP connection; the node side reports what it got.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>

#include "connector/ccadmin.h"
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
#include "routing/routelist.h"
#include "connector/ccqueue.h"
#include "runtime/avl/avlkelto.h"
#include "runtime/io.h"
#include "runtime/listtype.h"
#include "runtime/ll.h"
#include "runtime/mutex.h"
#include "runtime/pbuf.h"
#include "smsc/smpp.h"
#include "store/accessuser.h"
#include "support/ccfixture.h"
#include "support/ccregistry.h"
#include "support/loopproto.h"
#include "support/nodepeer.h"
#include "support/smppstores.h"
#include "support/testutil.h"

namespace {

using namespace std::chrono_literals;

std::string hex(const std::string &b)
{
    return loopproto_hex(b);
}

class SmppPeer : public testing::Test {
protected:
    void SetUp() override
    {
        if (!node_installed())
            GTEST_SKIP() << "node is not installed";
        list_add_registrar(LISTTYPE_LL, ll_register);
        list_add_registrar(LISTTYPE_AVL_KELTO, avl_kelto_register);
        ASSERT_EQ(mgp_init_options(), 0);
        logs_.start(XLOG_INFO);
        smpp_func_setup(t_.conn);
        t_.conn->opsmaxoutstanding = 10;
        t_.conn->opsentexpires = 30;
        t_.conn->first_trn = 1;
    }
    void TearDown() override
    {
        connector_logout(t_.cc);
        connectorthread_free(ct_);
        for (QE *qe : qes_)
            qe_free(qe);
        if (listener_ >= 0)
            close(listener_);
    }
    void attach(int sock)
    {
        fd_fb_create(t_.cc->FD, sock);
        ct_ = connectorthread_create(t_.cc, CT_FLAG_READER | CT_FLAG_WRITER);
        int notify = 0;
        cc_setstate2(t_.cc, KAXTHREADSTATE_CONNECTED, &notify);
        ct_update2(ct_, 1);
    }
    // Our outgoing connector connected to a node SMSC.
    void connect_to_smsc()
    {
        ASSERT_TRUE(node_.start("smpp_smsc.js"));
        auto l = node_.expect("listening");
        ASSERT_FALSE(l.empty()) << "the node SMSC did not start (npm ci in tests/peers?)";
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)std::stoi(l["port"]));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(s, (sockaddr *)&a, sizeof a), 0);
        t_.conn->type = CONNECTOR_TYPE_OUT;
        attach(s);
    }
    // A node ESME connected to our incoming connector.
    void accept_esme(const char *user, const char *password, const char *version = "34")
    {
        t_.conn->type = CONNECTOR_TYPE_IN;
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(listener_, (sockaddr *)&a, sizeof a), 0);
        ASSERT_EQ(listen(listener_, 1), 0);
        socklen_t len = sizeof a;
        getsockname(listener_, (sockaddr *)&a, &len);
        ASSERT_TRUE(node_.start("smpp_esme.js",
                                {std::to_string(ntohs(a.sin_port)), user, password, version}));
        int s = accept(listener_, nullptr, nullptr);
        ASSERT_GE(s, 0);
        attach(s);
    }
    int load_users(const std::string &text)
    {
        auto path = std::filesystem::path(logs_.base()) / "users.txt";
        write_file(path, text);
        return accessuser_load(t_.conn, path.c_str());
    }
    // Reads and handles PDUs until cond holds; false when it did not within the limit or the
    // connection ended.
    template <typename F>
    bool pump(F cond, std::chrono::milliseconds limit = 10s)
    {
        auto until = std::chrono::steady_clock::now() + limit;
        while (!cond()) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            deadline_t dl;
            deadline_init(1, &dl);
            int rc = smpp_readop(ct_, &dl);
            ct_update2(ct_, 1);
            if (rc == ZOV_READ_GONE)
                return cond();
        }
        return true;
    }
    // Serves our side (reads and handles PDUs) until the node reports a line starting with
    // word; its fields, or empty when none came within the limit.
    std::map<std::string, std::string> serve_expect(const std::string &word,
                                                    std::chrono::milliseconds limit = 10s)
    {
        auto until = std::chrono::steady_clock::now() + limit;
        bool gone = false;
        while (std::chrono::steady_clock::now() < until) {
            if (!gone) {
                deadline_t dl;
                deadline_init(1, &dl);
                gone = smpp_readop(ct_, &dl) == ZOV_READ_GONE;
                ct_update2(ct_, 1);
            }
            auto m = node_.expect(word, 50ms);
            if (!m.empty())
                return m;
        }
        return {};
    }
    bool bound() { return cc_getstate(t_.cc) == KAXTHREADSTATE_BOUND; }
    int outstanding()
    {
        mutex_lock(t_.cc->opssent_lock);
        int n = pbuf_size(t_.cc->opssent);
        mutex_unlock(t_.cc->opssent_lock);
        return n;
    }
    void bind_to_smsc(int mode, int version)
    {
        connector_option_add(t_.conn, MGP_KEY_USERNAME, "gw");
        connector_option_add(t_.conn, MGP_KEY_PASSWORD, "pw");
        t_.conn->mode = mode;
        t_.conn->interfaceversion = version;
        ASSERT_EQ(smpp_login(ct_, nullptr), 0);
        ASSERT_TRUE(pump([&] { return bound(); }));
    }
    // A piece of a new entry with the given data_coding and bytes.
    qepdu_t *piece(const std::string &bytes, int dcs, udh_t *udh = nullptr)
    {
        QE *qe = qe_create();
        qes_.push_back(qe);
        qe_option_addint(qe, MGP_KEY_DCS, dcs);
        qepdu_t *p = loopproto_pdu("4670000", bytes, qe);
        vbuf_append(&p->sourceaddr, "4671111");
        p->udh = udh;
        return p;
    }

    TempLogServer logs_;
    TestConnector t_{PROTOCOL_SMPP, "smpp1"};
    connectorthread_t *ct_ = nullptr;
    NodePeer node_;
    int listener_ = -1;
    std::vector<QE *> qes_;
};

struct BindCase {
    int mode, version;
    const char *command, *wire;
};

class SmppPeerBind : public SmppPeer, public testing::WithParamInterface<BindCase> {};

// The node SMSC sees the bind of the mode and version, and the session binds with the type
// that the mode asks for.
TEST_P(SmppPeerBind, BindsToNodeSmsc)
{
    const BindCase &c = GetParam();
    connect_to_smsc();
    bind_to_smsc(c.mode, c.version);
    auto b = node_.expect(c.command);
    ASSERT_FALSE(b.empty());
    EXPECT_EQ(b["system_id"], "gw");
    EXPECT_EQ(b["password"], "pw");
    EXPECT_EQ(b["version"], c.wire);
    EXPECT_EQ(cc_getbindtype(t_.cc), c.mode);
    mutex_lock(t_.cc->userlock);
    EXPECT_STREQ(t_.cc->systemid, "NODESMSC");
    mutex_unlock(t_.cc->userlock);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, SmppPeerBind,
    testing::Values(BindCase{BINDTYPE_TRX, 34, "bind_transceiver", "34"},
                    BindCase{BINDTYPE_TX, 34, "bind_transmitter", "34"},
                    BindCase{BINDTYPE_RX, 34, "bind_receiver", "34"},
                    BindCase{BINDTYPE_TRX, 50, "bind_transceiver", "50"},
                    BindCase{BINDTYPE_TX, 50, "bind_transmitter", "50"},
                    BindCase{BINDTYPE_RX, 50, "bind_receiver", "50"}),
    // Names from the case, not its bytes: pointers differ between runs, and ctest runs
    // each test by the name it listed.
    [](const testing::TestParamInfo<BindCase> &info) {
        return std::string(info.param.command + 5) + "_" + info.param.wire;
    });

struct SendCase {
    int mode, version;
};

class SmppPeerMessages : public SmppPeer, public testing::WithParamInterface<SendCase> {};

// Every kind of text arrives byte for byte, and node's own decoding agrees on the text, on
// the sessions that may submit: transceiver and transmitter, 3.4 and 5.0.
TEST_P(SmppPeerMessages, MessagesArriveByteExact)
{
    connect_to_smsc();
    bind_to_smsc(GetParam().mode, GetParam().version);
    udh_t *concat = udh_create(0);
    concat->concatref = 0x2A;
    concat->concatmax = 2;
    concat->concatseq = 1;
    udh_t *concat2 = udh_create(0);
    concat2->concatref = 0x2A;
    concat2->concatmax = 2;
    concat2->concatseq = 2;
    struct Case {
        const char *name;
        std::string bytes;
        int dcs;
        udh_t *udh;
        std::string sm;   // hex of short_message at the node
        std::string text; // node's decoding, UTF-8, "" not compared
    } cases[] = {
        {"GSM default alphabet", std::string("Hi \x00 \x11!", 7), 0, nullptr, "48692000201121", "Hi @ _!"},
        {"Latin-1", "caf\xe9", 3, nullptr, "636166E9", "caf\xc3\xa9"},
        {"UCS-2", std::string("\x04\x1f\x04\x40", 4), 8, nullptr, "041F0440", "\xd0\x9f\xd1\x80"},
        {"binary", std::string("\x00\xff\x10", 3), 4, nullptr, "00FF10", ""},
        {"concatenated part 1", "part one", 0, concat, "0500032A0201 70617274206F6E65", ""},
        {"concatenated part 2", "part two", 0, concat2, "0500032A0202 70617274207477 6F", ""},
    };
    int trn_seen = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(smpp_send(ct_, piece(c.bytes, c.dcs, c.udh)), 0);
        auto m = node_.expect("submit_sm");
        ASSERT_FALSE(m.empty());
        std::string want;
        for (char ch : c.sm)
            if (ch != ' ')
                want += ch;
        EXPECT_EQ(m["sm"], want);
        EXPECT_EQ(m["dcs"], std::to_string(c.dcs));
        EXPECT_EQ(m["esm"], c.udh != nullptr ? "64" : "0");
        EXPECT_EQ(m["src"], "4671111");
        EXPECT_EQ(m["dst"], "4670000");
        if (!c.text.empty()) {
            EXPECT_EQ(m["text"], hex(c.text));
        }
        EXPECT_GT(std::stoi(m["seq"]), trn_seen);
        trn_seen = std::stoi(m["seq"]);
    }
    EXPECT_TRUE(pump([&] { return outstanding() == 0; })); // every submit_sm_resp matched
}

INSTANTIATE_TEST_SUITE_P(Sessions, SmppPeerMessages,
                         testing::Values(SendCase{BINDTYPE_TRX, 34}, SendCase{BINDTYPE_TX, 34},
                                         SendCase{BINDTYPE_TRX, 50}, SendCase{BINDTYPE_TX, 50}),
                         [](const testing::TestParamInfo<SendCase> &info) {
                             return std::string(info.param.mode == BINDTYPE_TX ? "tx" : "trx") +
                                    "_" + std::to_string(info.param.version);
                         });

// Ten submits fill the window; the node SMSC answers them in reverse order and every one
// leaves the window.
TEST_F(SmppPeer, WindowOfTenAnsweredOutOfOrder)
{
    connect_to_smsc();
    bind_to_smsc(BINDTYPE_TRX, 34);
    node_.send("hold 10");
    ASSERT_FALSE(node_.expect("ok").empty());
    for (int i = 0; i < 10; i++) {
        qepdu_t *p = loopproto_pdu("4670000", "m" + std::to_string(i), nullptr);
        ASSERT_EQ(smpp_send(ct_, p), 0);
    }
    for (int i = 0; i < 10; i++)
        ASSERT_FALSE(node_.expect("submit_sm").empty()) << i;
    EXPECT_EQ(outstanding(), 10);
    EXPECT_TRUE(pump([&] { return outstanding() == 0; }));
}

TEST_F(SmppPeer, EnquireLinkAndUnbindBothWaysWithNodeSmsc)
{
    connect_to_smsc();
    bind_to_smsc(BINDTYPE_TRX, 34);
    ASSERT_EQ(smpp_op_enquire_link(ct_), 0);
    ASSERT_FALSE(node_.expect("enquire_link").empty());
    EXPECT_TRUE(pump([&] { return outstanding() == 0; }));
    node_.send("enquire");
    auto r = serve_expect("enquire_link_resp");
    ASSERT_FALSE(r.empty()) << "our answer to the node's enquire_link";
    EXPECT_EQ(r["status"], "0");
    // The node asks to unbind: answered, and the session knows.
    node_.send("unbind");
    EXPECT_TRUE(pump([&] { return t_.cc->unbindreceived != 0; }));
    EXPECT_EQ(node_.expect("unbind_resp")["status"], "0");
}

TEST_F(SmppPeer, UnbindFromOurSide)
{
    connect_to_smsc();
    bind_to_smsc(BINDTYPE_TX, 50);
    ASSERT_EQ(smpp_logout(ct_), 0);
    ASSERT_FALSE(node_.expect("unbind").empty());
    EXPECT_TRUE(pump([&] { return cc_getstate(t_.cc) == KAXTHREADSTATE_CONNECTED; }));
    EXPECT_TRUE(cc_getflags(t_.cc) & CC_FLAG_ABORT);
}

// Once an unbind went either way (ours, or the SMSC's) the session is ending: no
// enquire_link follows it, before the answer is read or after.
class SmppPeerUnbind : public SmppPeer, public testing::WithParamInterface<bool> {};

TEST_P(SmppPeerUnbind, NoEnquireLinkAfterAnUnbind)
{
    bool ours = GetParam();
    connect_to_smsc();
    bind_to_smsc(BINDTYPE_TRX, 34);
    if (ours) {
        ASSERT_EQ(smpp_logout(ct_), 0);
        ASSERT_FALSE(node_.expect("unbind").empty());
    } else {
        node_.send("unbind");
        ASSERT_TRUE(pump([&] { return t_.cc->unbindreceived != 0; }));
    }
    EXPECT_EQ(smpp_op_enquire_link(ct_), 0);
    if (ours) {
        EXPECT_TRUE(pump([&] { return cc_getstate(t_.cc) == KAXTHREADSTATE_CONNECTED; }));
    }
    EXPECT_EQ(smpp_op_enquire_link(ct_), 0);
    EXPECT_TRUE(node_.expect("enquire_link", 1000ms).empty());
}

INSTANTIATE_TEST_SUITE_P(Ways, SmppPeerUnbind, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "Sent" : "Received");
                         });

// A node ESME binds with a good and a wrong password (the users file's).
struct LoginCase {
    const char *password;
    const char *status;
};

class SmppPeerLogin : public SmppPeer, public testing::WithParamInterface<LoginCase> {};

TEST_P(SmppPeerLogin, NodeEsmeBindsWithItsPassword)
{
    ASSERT_EQ(load_users("esme secret\n"), 0);
    accept_esme("esme", GetParam().password);
    auto r = serve_expect("bind_resp");
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r["status"], GetParam().status);
    EXPECT_EQ(bound(), std::string(GetParam().status) == "0");
}

INSTANTIATE_TEST_SUITE_P(Passwords, SmppPeerLogin,
                         testing::Values(LoginCase{"secret", "0"}, LoginCase{"wrong", "14"}),
                         [](const testing::TestParamInfo<LoginCase> &info) {
                             return std::string(info.param.password);
                         });

TEST_F(SmppPeer, NodeEsmeGetsDeliverSmAndKeepsTheLinkAlive)
{
    ASSERT_EQ(load_users("esme secret\n"), 0);
    accept_esme("esme", "secret", "50");
    ASSERT_EQ(serve_expect("bind_resp")["status"], "0");
    ASSERT_TRUE(bound());
    EXPECT_EQ(t_.cc->interfaceversion, 50);
    ASSERT_EQ(smpp_send(ct_, piece("hello", 0)), 0);
    auto d = node_.expect("deliver_sm");
    ASSERT_FALSE(d.empty());
    EXPECT_EQ(d["sm"], hex("hello"));
    EXPECT_EQ(d["src"], "4671111");
    EXPECT_EQ(d["dst"], "4670000");
    EXPECT_TRUE(pump([&] { return outstanding() == 0; })); // its deliver_sm_resp
    node_.send("enquire");
    EXPECT_EQ(serve_expect("enquire_link_resp")["status"], "0");
    ASSERT_EQ(smpp_op_enquire_link(ct_), 0);
    EXPECT_TRUE(pump([&] { return outstanding() == 0; }));
    node_.send("unbind");
    EXPECT_TRUE(pump([&] { return t_.cc->unbindreceived != 0; }));
    EXPECT_EQ(node_.expect("unbind_resp")["status"], "0");
}

// Messages of the node ESME reach the core, which routes them to another connector; the
// ESME gets each one's id.
connector_t *route_to_a(connectorchild_t *, routelist_t *, QE *, int *)
{
    return connector_getbyname("a");
}

TEST_F(SmppPeer, NodeEsmeSubmitsAndGetsTheIds)
{
    test_seqno_open();
    ConnectorRegistry registry;
    LoopConnector a("a");
    registry.add(a.connector);
    registry.add(t_.conn);
    auto saved = routelist_dispatch.route;
    routelist_dispatch.route = route_to_a;
    ASSERT_EQ(load_users("esme secret\n"), 0);
    accept_esme("esme", "secret");
    ASSERT_EQ(serve_expect("bind_resp")["status"], "0");
    node_.send("submit 4671111 4670000 " + hex("one"));
    auto r1 = serve_expect("submit_sm_resp");
    node_.send("submit 4671111 4670001 " + hex("two"));
    auto r2 = serve_expect("submit_sm_resp");
    routelist_dispatch.route = saved;
    ASSERT_FALSE(r1.empty());
    ASSERT_FALSE(r2.empty());
    EXPECT_EQ(r1["status"], "0");
    EXPECT_EQ(r2["status"], "0");
    EXPECT_NE(r1["message_id"], "-");
    EXPECT_NE(r1["message_id"], r2["message_id"]);
    EXPECT_EQ(connector_queuesize(a.connector, 0), 2);
    registry.empty_queues();
}

// Malformed PDUs from the node ESME's socket: answered, never a crash. A cut TLV part gets
// the request's own response with the status for it; a length out of range (below the
// header's, or huge) gets generic_nack, and we end the session, since what follows that
// header cannot be framed.
class SmppPeerMalformed : public SmppPeer, public testing::WithParamInterface<const char *> {};

TEST_P(SmppPeerMalformed, MalformedPdusFromNodeEsme)
{
    ASSERT_EQ(load_users("esme secret\n"), 0);
    accept_esme("esme", "secret");
    ASSERT_EQ(serve_expect("bind_resp")["status"], "0");
    ASSERT_TRUE(bound());
    // submit_sm with a TLV whose value runs past the end.
    std::string body = "00" "0101" "3100" "0101" "3200" "000000" "00" "00" "0000000002" "6869"
                       "04240010" "6869";
    char head[64];
    snprintf(head, sizeof head, "%08X00000004000000000000002A", (unsigned)(16 + body.size() / 2));
    node_.send(std::string("raw ") + head + body);
    auto r = serve_expect("submit_sm_resp");
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r["status"], std::to_string(0xC0));
    EXPECT_EQ(r["seq"], "42");
    EXPECT_TRUE(bound());
    node_.send(std::string("raw ") + GetParam());
    auto n = serve_expect("generic_nack");
    ASSERT_FALSE(n.empty());
    EXPECT_EQ(n["status"], "2");
    EXPECT_EQ(n["seq"], "43");
    EXPECT_TRUE(cc_getflags(t_.cc) & CC_FLAG_ABORT); // the runtime closes the connection
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, SmppPeerMalformed,
    testing::Values("0000000800000015000000000000002B",          // shorter than a header
                    "7FFFFFF000000004000000000000002B0001020304"), // far beyond any PDU
    [](const testing::TestParamInfo<const char *> &info) {
        return std::string(info.index == 0 ? "short" : "huge");
    });

// Our incoming connector ends the node ESME's session: unbind, answered by the node.
TEST_F(SmppPeer, UnbindFromOurSideToNodeEsme)
{
    ASSERT_EQ(load_users("esme secret\n"), 0);
    accept_esme("esme", "secret");
    ASSERT_EQ(serve_expect("bind_resp")["status"], "0");
    ASSERT_EQ(smpp_logout(ct_), 0);
    ASSERT_FALSE(node_.expect("unbind").empty());
    EXPECT_TRUE(pump([&] { return cc_getstate(t_.cc) == KAXTHREADSTATE_CONNECTED; }));
    EXPECT_TRUE(cc_getflags(t_.cc) & CC_FLAG_ABORT);
}

// query_sm, cancel_sm and replace_sm of a node ESME reach the messages of the user it bound
// as, and no one else's: the owner sees the state and replaces the text; another user gets
// "unknown" and "invalid message id", and the message stays as it was.
struct QcrCase {
    const char *user;
    const char *state;   // message_state of the query
    const char *replace; // status of the replace
    const char *text;    // the queued text afterwards
    const char *cancel;  // status of the cancel
    const char *left;    // the queued text after the cancel
};

class SmppPeerQcr : public SmppPeer, public testing::WithParamInterface<QcrCase> {
protected:
    void SetUp() override
    {
        SmppPeer::SetUp();
        if (IsSkipped())
            return;
        reg_.add(t_.conn);
        ASSERT_NO_FATAL_FAILURE(stores_.start(logs_.base()));
    }
    void TearDown() override
    {
        stores_.stop();
        reg_.empty_queues();
        SmppPeer::TearDown();
    }
    // The text of the message queued under id, put back.
    std::string queued_text(const char *id)
    {
        QE *qe = connector_queue_extractid_anywhere(id, nullptr, 1, nullptr, nullptr, nullptr);
        if (qe == nullptr)
            return "(none)";
        const char *m = qe_option_get(qe, MGP_KEY_MESSAGE);
        std::string text = m != nullptr ? m : "";
        connector_addqe(t_.conn, qe);
        return text;
    }

    SmppStores stores_;
    ConnectorRegistry reg_;
};

TEST_P(SmppPeerQcr, OnlyTheOwnersMessages)
{
    const QcrCase &c = GetParam();
    SmppStores::logged("5001", "esme", MGP_STATUS_DELIVERED);
    SmppStores::queued(t_.conn, "5002", "esme", "4711", "old text");
    ASSERT_EQ(load_users("esme secret\nother secret2\n"), 0);
    accept_esme(c.user, std::string(c.user) == "esme" ? "secret" : "secret2");
    ASSERT_EQ(serve_expect("bind_resp")["status"], "0");
    node_.send("query 5001 4711");
    auto q = serve_expect("query_sm_resp");
    ASSERT_FALSE(q.empty());
    EXPECT_EQ(q["status"], "0");
    EXPECT_EQ(q["message_id"], "5001");
    EXPECT_EQ(q["message_state"], c.state);
    node_.send("replace 5002 4711 " + hex("new text"));
    EXPECT_EQ(serve_expect("replace_sm_resp")["status"], c.replace);
    EXPECT_EQ(queued_text("5002"), c.text);
    node_.send("cancel 5002");
    EXPECT_EQ(serve_expect("cancel_sm_resp")["status"], c.cancel);
    EXPECT_EQ(queued_text("5002"), c.left);
}

INSTANTIATE_TEST_SUITE_P(Users, SmppPeerQcr,
                         testing::Values(QcrCase{"esme", "2", "0", "new text", "0", "(none)"},
                                         QcrCase{"other", "7", "12", "old text", "17",
                                                 "old text"}),
                         [](const testing::TestParamInfo<QcrCase> &info) {
                             return std::string(info.param.user);
                         });

} // namespace
