// UCP session of a test connector against a scripted peer over a socket pair, the peer's
// records framed and read by the test itself: logins on both sides, the dispatcher's
// answers, malformed input, the transaction window, replies decided later and the error
// codes carried from a proxy partner.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <vector>
#include <thread>

#include "connector/ccintake.h"
#include "connector/ccconnect.h"
#include "connector/ccfailure.h"
#include "connector/ccuser.h"
#include "connector/ccstate.h"
#include "connector/ccwindow.h"
#include "connector/connector.h"
#include "connector/proxy.h"
#include "message/mgp.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "runtime/avl/avlkelto.h"
#include "runtime/io.h"
#include "runtime/listtype.h"
#include "runtime/ll.h"
#include "runtime/log.h"
#include "runtime/mutex.h"
#include "runtime/pbuf.h"
#include "smsc/smpp.h"
#include "smsc/ucp.h"
#include "smsc/ucpmaps.h"
#include "smsc/ucptrn.h"
#include "store/accessuser.h"
#include "support/ccfixture.h"
#include "support/ccregistry.h"
#include "support/testutil.h"
#include "support/ucpwire.h"

namespace {

using namespace std::chrono_literals;

void option_set(connector_t *conn, int key, const char *text)
{
    connector_option_delete(conn, key);
    if (text != nullptr)
        connector_option_add(conn, key, text);
}

class UcpSession : public testing::Test {
protected:
    void SetUp() override
    {
        list_add_registrar(LISTTYPE_LL, ll_register);
        list_add_registrar(LISTTYPE_AVL_KELTO, avl_kelto_register);
        ASSERT_EQ(mgp_init_options(), 0);
        logs_.start(XLOG_INFO);
        ucp_func_setup(t_.conn);
        ASSERT_EQ(ucp_load_maps(t_.conn, nullptr, nullptr), 0);
        t_.conn->opsmaxoutstanding = 99;
        t_.conn->opsentexpires = 60;
        t_.conn->first_trn = 1;
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        cc_new_connection(t_.cc, sv[0]);
        peer_.fd = sv[1];
        ct_ = connectorthread_create(t_.cc, CT_FLAG_READER | CT_FLAG_WRITER);
        int notify = 0;
        cc_setstate2(t_.cc, KAXTHREADSTATE_CONNECTED, &notify);
        ct_update2(ct_, 1);
    }
    void TearDown() override
    {
        connector_logout(t_.cc);
        connectorthread_free(ct_);
        if (peer_.fd >= 0)
            close(peer_.fd);
        ucp_cleanup_connector(t_.conn);
    }
    void as_server()
    {
        t_.conn->type = CONNECTOR_TYPE_IN;
        auto path = std::filesystem::path(logs_.base()) / "users.txt";
        write_file(path, "client pw\n");
        ASSERT_EQ(accessuser_load(t_.conn, path.c_str()), 0);
    }
    // A new connection of the instance (the last one may have been closed).
    void reconnect(thread_state_t state = KAXTHREADSTATE_CONNECTED)
    {
        if (peer_.fd >= 0)
            close(peer_.fd);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        cc_new_connection(t_.cc, sv[0]);
        peer_ = UcpPeerIo{};
        peer_.fd = sv[1];
        int notify = 0;
        cc_setstate2(t_.cc, state, &notify);
        cc_clearflags(t_.cc, CC_FLAG_ABORT);
        ct_update2(ct_, 3);
    }
    void send(const std::string &bytes) { ASSERT_TRUE(peer_.send(bytes)); }
    int readop(int secs = 5)
    {
        deadline_t dl;
        deadline_init(secs, &dl);
        int rc = ucp_readop(ct_, &dl);
        // What the read passed on is answered, as the reader does before it waits again.
        connector_intake_drain(ct_);
        ct_update2(ct_, 3);
        return rc;
    }
    // No record written towards the peer within ms.
    bool silent(int ms = 300) { return !peer_.record(ms).ok; }
    void login_client()
    {
        send(ucp_frame(1, 'O', 60, "client/6/5/1/" + ucp_hex("pw") + "//0100//////"));
        ASSERT_EQ(readop(), 0);
        UcpRecord r = peer_.record();
        ASSERT_TRUE(r.ok);
        ASSERT_EQ(r.field(0), "A");
        ASSERT_EQ(cc_getstate(t_.cc), KAXTHREADSTATE_BOUND);
    }

    TempLogServer logs_;
    TestConnector t_{PROTOCOL_UCP, "ucp1"};
    connectorthread_t *ct_ = nullptr;
    UcpPeerIo peer_;
};

// Our login to an SMSC: op 60 with the password in upper-case hex, bound only once the
// SMSC's 'A' arrives; an 'N' is a login failure; without a password no record at all.
TEST_F(UcpSession, ClientLogin)
{
    struct Case {
        const char *name;
        const char *password; // "" none
        const char *answer;   // data part of the SMSC's result, "" none
        bool bound;
    } cases[] = {
        {"accepted", "s3cr\xe9t", "A//", true},
        {"refused", "s3cret", "N/07/Bad password/", false},
        {"negative without EC", "s3cret", "N///", false},
        {"no password", "", "", true},
    };
    connector_option_add(t_.conn, MGP_KEY_AUTHTON, "6");
    connector_option_add(t_.conn, MGP_KEY_AUTHNPI, "5");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        option_set(t_.conn, MGP_KEY_USERNAME, "gw");
        option_set(t_.conn, MGP_KEY_PASSWORD, c.password);
        // A refused login ends the connection: each case gets its own.
        reconnect();
        ASSERT_EQ(ucp_login(ct_, nullptr), 0);
        if (*c.password == '\0') {
            EXPECT_TRUE(silent());
            EXPECT_EQ(cc_getstate(t_.cc), KAXTHREADSTATE_BOUND);
            continue;
        }
        UcpRecord r = peer_.record();
        ASSERT_TRUE(r.ok);
        EXPECT_TRUE(r.len_ok && r.checksum_ok) << r.raw;
        EXPECT_EQ(r.o_r, 'O');
        EXPECT_EQ(r.ot, 60);
        ASSERT_EQ(r.fields.size(), 12u) << r.raw;
        EXPECT_EQ(r.field(0), "gw");
        EXPECT_EQ(r.field(1), "6");
        EXPECT_EQ(r.field(2), "5");
        EXPECT_EQ(r.field(3), "1");
        EXPECT_EQ(r.field(4), ucp_hex(c.password));
        EXPECT_EQ(r.field(6), "0100");
        EXPECT_NE(cc_getstate(t_.cc), KAXTHREADSTATE_BOUND); // not before the answer
        send(ucp_frame(r.trn, 'R', 60, c.answer));
        ASSERT_EQ(readop(), 0);
        EXPECT_EQ(cc_getstate(t_.cc) == KAXTHREADSTATE_BOUND, c.bound);
    }
}

// The keep-alive: an op 31 with the connector's user name (or "0") and PID 0539; the
// SMSC's answer frees its number.
TEST_F(UcpSession, KeepAlive)
{
    int notify = 0;
    cc_setstate2(t_.cc, KAXTHREADSTATE_BOUND, &notify);
    ct_update2(ct_, 1);
    for (const char *user : {"", "gw"}) {
        SCOPED_TRACE(user);
        option_set(t_.conn, MGP_KEY_USERNAME, *user ? user : nullptr);
        ASSERT_EQ(ucp_op_mt_alert(ct_), 0);
        UcpRecord r = peer_.record();
        ASSERT_TRUE(r.ok);
        EXPECT_TRUE(r.len_ok && r.checksum_ok) << r.raw;
        EXPECT_EQ(r.ot, 31);
        EXPECT_EQ(r.o_r, 'O');
        EXPECT_EQ(r.field(0), *user ? user : "0");
        EXPECT_EQ(r.field(1), "0539");
        send(ucp_frame(r.trn, 'R', 31, "A//"));
        ASSERT_EQ(readop(), 0);
        EXPECT_EQ(t_.cc->trndata->busy[r.trn], 0);
    }
}

// What a client hears from our SMSC side, in order: the login gate before login (53 and
// 54 included on an incoming connector), STYP other than 1, a login result sent to us,
// and, once logged in, an operation without a handler.
TEST_F(UcpSession, ServerAnswers)
{
    as_server();
    struct Case {
        const char *name;
        std::string in;
        const char *answer; // "A", "N", or "" for none
        const char *ec;
    } cases[] = {
        {"51 before login", ucp_frame(2, 'O', 51, std::string(33, '/')), "N", "04"},
        {"54 before login", ucp_frame(3, 'O', 54, std::string(33, '/')), "N", "04"},
        {"53 before login", ucp_frame(4, 'O', 53, std::string(33, '/')), "N", "04"},
        {"31 before login", ucp_frame(5, 'O', 31, "0/0539/"), "A", ""},
        {"STYP 2", ucp_frame(6, 'O', 60, "client/6/5/2/" + ucp_hex("pw") + "//0100//////"), "N",
         "03"},
        {"op 61 is not taken", ucp_frame(8, 'O', 61, "x/"), "N", "03"},
        // Reported as a failed login, which ends the connection; never matched to a
        // pending operation.
        {"a login result from a client", ucp_frame(7, 'R', 60, "A//"), "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        send(c.in);
        int rc = readop(1);
        EXPECT_TRUE(rc == 0 || *c.answer == '\0') << rc;
        if (*c.answer == '\0') {
            EXPECT_TRUE(silent());
            continue;
        }
        UcpRecord r = peer_.record();
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.o_r, 'R');
        EXPECT_EQ(r.trn, ucp_parse_record(c.in).trn);
        EXPECT_EQ(r.field(0), c.answer);
        if (*c.ec) {
            EXPECT_EQ(r.field(1), c.ec);
        }
    }
    EXPECT_NE(cc_getstate(t_.cc), KAXTHREADSTATE_BOUND);
    ASSERT_NO_FATAL_FAILURE(reconnect());
    login_client();
    for (int ot : {58, 50, 59, 57}) {
        SCOPED_TRACE(ot);
        send(ucp_frame(9, 'O', ot, std::string(33, '/')));
        ASSERT_EQ(readop(), 0);
        UcpRecord r = peer_.record();
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.field(0), "N");
        EXPECT_EQ(r.field(1), "03");
    }
}

// Hostile records from a client: a login with a wrong checksum does not log it in, and
// records that cannot be taken are answered with their error (01 checksum, 02 syntax, 03
// unknown operation) instead of being taken or left unanswered; the session goes on.
TEST_F(UcpSession, HostileRecordsGetTheirErrorAndChangeNothing)
{
    as_server();
    std::string login = ucp_frame(1, 'O', 60, "client/6/5/1/" + ucp_hex("pw") + "//0100//////");
    login[login.size() - 2] = login[login.size() - 2] == '0' ? '1' : '0';
    send(login);
    ASSERT_EQ(readop(), 0);
    UcpRecord r = peer_.record();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.field(0), "N");
    EXPECT_EQ(r.field(1), "01");
    EXPECT_NE(cc_getstate(t_.cc), KAXTHREADSTATE_BOUND);

    login_client();
    std::string many;
    for (int i = 0; i < 10000; i++)
        many += "1/";
    struct Case {
        const char *name;
        std::string in;
        const char *ec;
    } cases[] = {
        {"ten thousand fields", ucp_frame(2, 'O', 51, many), "02"},
        {"MT 9", ucp_frame(3, 'O', 51, ucp_fields5x({{1, "4670"}, {19, "9"}, {21, "41"}})), "02"},
        {"NB 99999999",
         ucp_frame(4, 'O', 51, ucp_fields5x({{1, "4670"}, {19, "4"}, {20, "99999999"}, {21, "41"}})),
         "02"},
        {"ETX in the address", ucp_frame(5, 'O', 51, ucp_fields5x({{1, "49\x03" "12"}, {19, "3"},
                                                                {21, "41"}})),
         "02"},
        {"operation 99", ucp_frame(6, 'O', 99, "x/"), "03"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        send(c.in);
        EXPECT_EQ(readop(), 0);
        r = peer_.record();
        ASSERT_TRUE(r.ok);
        EXPECT_TRUE(r.len_ok && r.checksum_ok) << r.raw;
        EXPECT_EQ(r.o_r, 'R');
        EXPECT_EQ(r.trn, ucp_parse_record(c.in).trn);
        EXPECT_EQ(r.fields, (std::vector<std::string>{"N", c.ec, ""})) << r.raw;
    }
    send(ucp_frame(7, 'O', 31, "0/0539/"));
    EXPECT_EQ(readop(), 0);
    r = peer_.record();
    EXPECT_EQ(r.trn, 7);
    EXPECT_EQ(r.field(0), "A");
}

// A refused login is answered with EC 07 and the instance goes idle a second later, so
// that the session loop drops the connection; the answer is out before that.
TEST_F(UcpSession, RefusedLoginEndsTheSession)
{
    as_server();
    struct Case {
        const char *name;
        std::string user, pwd;
    } cases[] = {
        {"wrong password", "client", ucp_hex("guess")},
        {"unknown user", "nobody", ucp_hex("pw")},
        {"password not whole hex pairs", "client", ucp_hex("pw") + "7"},
        {"password not hex", "client", "7G77"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int notify = 0;
        cc_setstate2(t_.cc, KAXTHREADSTATE_CONNECTED, &notify);
        ct_update2(ct_, 1);
        send(ucp_frame(11, 'O', 60, c.user + "/6/5/1/" + c.pwd + "//0100//////"));
        auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(readop(), 0);
        auto took = std::chrono::steady_clock::now() - start;
        UcpRecord r = peer_.record();
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.trn, 11);
        EXPECT_EQ(r.field(0), "N");
        EXPECT_EQ(r.field(1), "07");
        EXPECT_GE(took, 900ms);
        EXPECT_TRUE(cc_isidle(t_.cc));
        EXPECT_NE(cc_getstate(t_.cc), KAXTHREADSTATE_BOUND);
    }
}

// A logged-in session keeps its user: a second op 60, as another user with that user's
// right password or as the same user, is answered EC 04 and changes nothing; the session
// goes on (it is not ended as after a refused login).
TEST_F(UcpSession, SecondLoginIsRefusedAndTheUserStays)
{
    as_server();
    auto path = std::filesystem::path(logs_.base()) / "users.txt";
    write_file(path, "client pw\nbob bobpw\n");
    ASSERT_EQ(accessuser_load(t_.conn, path.c_str()), 0);
    login_client();
    auto user = [&] {
        TestBuf u;
        connector_get_username(t_.cc, &u.b);
        return u.str();
    };
    ASSERT_EQ(user(), "client");
    const std::string logins[] = {"bob/6/5/1/" + ucp_hex("bobpw") + "//0100//////",
                                  "client/6/5/1/" + ucp_hex("pw") + "//0100//////"};
    int trn = 20;
    for (const std::string &data : logins) {
        SCOPED_TRACE(data);
        send(ucp_frame(trn, 'O', 60, data));
        ASSERT_EQ(readop(), 0);
        UcpRecord r = peer_.record();
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.trn, trn);
        EXPECT_EQ(r.field(0), "N");
        EXPECT_EQ(r.field(1), "04");
        EXPECT_EQ(user(), "client");
        EXPECT_EQ(cc_getstate(t_.cc), KAXTHREADSTATE_BOUND);
        EXPECT_FALSE(cc_isidle(t_.cc));
        trn++;
    }
    send(ucp_frame(trn, 'O', 31, "0/0539/"));
    ASSERT_EQ(readop(), 0);
    EXPECT_EQ(peer_.record().field(0), "A");
}

// Malformed input from the peer: a header that cannot be trusted closes the session (-2);
// a record that frames but does not parse is dropped, and the session reads on. Either
// way nothing is read past (the sanitizers watch), and a good record after a dropped one
// is answered.
TEST_F(UcpSession, MalformedInput)
{
    as_server();
    std::string good = ucp_frame(42, 'O', 31, "0/0539/");
    auto raw = [](const std::string &header_and_body) {
        return "\x02" + header_and_body + "00\x03";
    };
    struct Case {
        const char *name;
        std::string in;
        bool closes;
    } cases[] = {
        {"garbage before STX", "hello\r\n\x01\xff", false},
        {"non-printable header", raw(std::string("4\x01/00035/O/31/0/0539/")), true},
        {"missing slash", raw("42000350O/31/0/0539/"), true},
        {"LEN too small", raw("42/00015/O/31/"), true},
        {"LEN too large", raw("42/70000/O/31/0/0539/"), true},
        {"LEN 65536", raw("42/65536/O/31/0/0539/"), true},
        {"LEN not digits", raw("42/0003x/O/31/0/0539/"), true},
        {"TRN not digits", raw("4x/00035/O/31/0/0539/"), true},
        {"OT not digits", raw("42/00035/O/3x/0/0539/"), true},
        {"body shorter than its list", ucp_frame(43, 'O', 31, ""), false},
        {"cut record", "\x02" "43/00060/O/31/0/0539/00\x03", false},
        {"overlong field", ucp_frame(43, 'O', 60, "client/6/5/" + std::string(40, '1') +
                                                      "/7077//0100//////"),
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A record cut short swallows what follows up to its LEN: the last copy of the
        // good record shows the session has found its feet again.
        send(c.in + good + good + good);
        int rc = 0;
        bool answered = false;
        for (int i = 0; i < 4 && rc != ZOV_READ_GONE && !answered; i++) {
            rc = readop(1);
            for (UcpRecord r = peer_.record(100); r.ok; r = peer_.record(100))
                answered = answered || (r.trn == 42 && r.o_r == 'R' && r.field(0) == "A");
        }
        if (c.closes) {
            EXPECT_EQ(rc, ZOV_READ_GONE);
            EXPECT_FALSE(answered);
            ASSERT_NO_FATAL_FAILURE(reconnect());
        } else {
            EXPECT_NE(rc, ZOV_READ_GONE);
            EXPECT_TRUE(answered);
        }
        peer_.pending.clear();
        // Nothing of this case is left to be read by the next one.
        while (readop(0) == 0) {
        }
        while (peer_.record(50).ok) {
        }
    }
}

// A record split over two segments is read whole by a caller that waits only a tenth of a
// second (the state machine's reads): the part read first is not lost.
TEST_F(UcpSession, RecordSplitOverTwoSegments)
{
    as_server();
    std::string rec = ucp_frame(44, 'O', 31, "0/0539/");
    send(rec.substr(0, 9));
    auto reading = std::async(std::launch::async, [&] { return readop(1); });
    std::this_thread::sleep_for(300ms); // the second segment comes after the caller's time
    send(rec.substr(9));
    ASSERT_EQ(reading.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(reading.get(), 0);
    UcpRecord r = peer_.record();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.trn, 44);
    EXPECT_EQ(r.field(0), "A");
}

// With 99 operations in flight every number is taken: the next one goes out only after a
// result frees a number, and takes that one. Numbers run 1 to 99 and wrap to 1, never 0.
TEST_F(UcpSession, NinetyNineInFlight)
{
    int notify = 0;
    cc_setstate2(t_.cc, KAXTHREADSTATE_BOUND, &notify);
    ct_update2(ct_, 1);
    for (int i = 1; i <= 99; i++) {
        ASSERT_EQ(ucp_op_mt_alert(ct_), 0);
        UcpRecord r = peer_.record();
        ASSERT_TRUE(r.ok);
        ASSERT_EQ(r.trn, i);
    }
    send(ucp_frame(1, 'R', 31, "A//"));
    ASSERT_EQ(readop(), 0);
    ASSERT_EQ(ucp_op_mt_alert(ct_), 0);
    UcpRecord r = peer_.record();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.trn, 1);
    // The table is full again: the next send waits.
    connectorthread_t *sender = connectorthread_create(t_.cc, CT_FLAG_WRITER);
    ct_update2(sender, 1);
    auto next = std::async(std::launch::async, [&] { return ucp_op_mt_alert(sender); });
    EXPECT_EQ(next.wait_for(1500ms), std::future_status::timeout);
    EXPECT_TRUE(silent(100));
    send(ucp_frame(42, 'R', 31, "A//"));
    ASSERT_EQ(readop(), 0);
    ASSERT_EQ(next.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(next.get(), 0);
    r = peer_.record();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.trn, 42);
    connectorthread_free(sender);
}

// A reply decided later goes to the session that asked, once: 'A' with the address and
// time stamp, or 'N' with the proxied error; nothing is written for a session that ended
// or an instance that was retired, and the reply's data is freed either way.
TEST_F(UcpSession, DelayedReplies)
{
    auto attach = [&](QE *qe, int trn) {
        ucp_pd_t *pd = ucp_pd_create(trn, 51, "4670001", "131226101500");
        ucp_pd_setcc(pd, t_.cc);
        qe_rare_get(qe)->proxydata = pd;
        qe_rare_get(qe)->proxydata_free = ucp_pd_free;
        qe_rare_get(qe)->post_response = ucp_post_response;
    };
    int notify = 0;
    cc_setstate2(t_.cc, KAXTHREADSTATE_BOUND, &notify);
    ct_update2(ct_, 1);

    QE *qe = qe_create();
    attach(qe, 21);
    ucp_post_response(t_.cc, qe, 0);
    EXPECT_EQ(qe_rare(qe)->proxydata, nullptr);
    EXPECT_EQ(qe_rare(qe)->post_response, nullptr);
    connector_send_replies(ct_);
    UcpRecord r = peer_.record();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.trn, 21);
    EXPECT_EQ(r.o_r, 'R');
    EXPECT_EQ(r.field(0), "A");
    EXPECT_EQ(r.field(2), "4670001:131226101500");

    attach(qe, 22);
    ucp_post_response(t_.cc, qe, 8); // no partner: the default 27
    connector_send_replies(ct_);
    r = peer_.record();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.trn, 22);
    EXPECT_EQ(r.field(0), "N");
    EXPECT_EQ(r.field(1), "27");

    // The session the request came in has ended.
    attach(qe, 23);
    cc_new_connection(t_.cc, -1);
    ucp_post_response(t_.cc, qe, 0);
    EXPECT_EQ(qe_rare(qe)->proxydata, nullptr);
    // The instance was retired: its slot no longer holds it.
    attach(qe, 24);
    static_cast<ucp_pd_t *>(qe_rare(qe)->proxydata)->instance = 7;
    ucp_post_response(t_.cc, qe, 0);
    EXPECT_EQ(qe_rare(qe)->proxydata, nullptr);
    connector_send_replies(ct_);
    EXPECT_TRUE(silent());
    qe_free0(qe);

    // push_reply: a bare 'A' on the current session.
    push_reply(t_.cc, 25, 55);
    connector_send_replies(ct_);
    r = peer_.record();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.trn, 25);
    EXPECT_EQ(r.ot, 55);
    EXPECT_EQ(r.field(0), "A");
}

// A client of a proxy master whose partner is connected: its login goes to the partner,
// and the client hears the partner's answer once it comes; a refusal carries the proxied
// error, and when no partner answered at all the client is refused (EC 07), not taken in.
TEST_F(UcpSession, RelayedLogin)
{
    as_server();
    ConnectorRegistry registry;
    TestConnector partner(PROTOCOL_SMPP, "smpp1");
    smpp_func_setup(partner.conn);
    registry.add(t_.conn);
    registry.add(partner.conn);
    pbuf_append(t_.cc->proxyinfo->entries, proxyentryinfo_create(partner.cc));
    cc_setproxystate(t_.cc, PROXY_CONNECTED);
    pbuf_append(partner.cc->proxyinfo->entries, proxyentryinfo_create(t_.cc));
    cc_setproxystate(partner.cc, PROXY_CONNECTING);
    ct_update2(ct_, 3);

    send(ucp_frame(12, 'O', 60, "client/6/5/1/" + ucp_hex("pw") + "//0100//////"));
    ASSERT_EQ(readop(), 0);
    connector_send_replies(ct_);
    EXPECT_TRUE(silent()); // the partner decides
    QE *answer = qe_create();
    qe_option_addint(answer, MGP_KEY_STATUS, 0);
    proxy_login_reply(partner.cc, answer, 0);
    connector_send_replies(ct_);
    UcpRecord r = peer_.record();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.trn, 12);
    EXPECT_EQ(r.ot, 60);
    EXPECT_EQ(r.field(0), "A");
    EXPECT_EQ(cc_getstate(t_.cc), KAXTHREADSTATE_BOUND);

    struct Case {
        const char *name;
        int status; // -1: an answer without STATUS
        const char *ec;
    } refusals[] = {
        {"partner refuses the password", 0x0E, "07"},
        {"partner answers a status the map lacks", 0x1234, "27"},
        {"no partner answered", -1, "07"},
    };
    for (const Case &c : refusals) {
        SCOPED_TRACE(c.name);
        int notify = 0;
        cc_setstate2(t_.cc, KAXTHREADSTATE_BOUND, &notify); // as the local user check left it
        QE *qe = qe_create();
        if (c.status >= 0)
            qe_option_replaceint(qe, MGP_KEY_STATUS, c.status);
        else
            qe_option_delete(qe, MGP_KEY_STATUS); // as the core leaves it
        ucp_post_login_response(t_.cc, qe, 13);
        connector_send_replies(ct_);
        r = peer_.record();
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.trn, 13);
        EXPECT_EQ(r.field(0), "N");
        EXPECT_EQ(r.field(1), c.ec);
        EXPECT_NE(cc_getstate(t_.cc), KAXTHREADSTATE_BOUND);
    }
    registry.empty_queues();
    for (connectorchild_t *cc : {t_.cc, partner.cc}) {
        mutex_lock(cc->proxyinfo->lock);
        pbuf_clear(cc->proxyinfo->entries);
        mutex_unlock(cc->proxyinfo->lock);
        cc_setproxystate(cc, PROXY_FREE);
    }
}

// A direct write (a view of state NULL) that fails is reported, not taken as sent.
TEST_F(UcpSession, FailedDirectWriteIsReported)
{
    close(peer_.fd);
    peer_.fd = -1;
    connectorthread_t *direct = connectorthread_create(t_.cc, 0);
    ucp_op_t reply;
    ucp_op_init(&reply, nullptr, 0);
    reply.header.trn = 3;
    reply.header.operation = 31;
    reply.header.o_r = 'R';
    reply.a_or_n = 'A';
    EXPECT_EQ(ucp_push_record(direct, &reply, nullptr, 0), -1);
    ucp_op_clear(&reply);
    connectorthread_free(direct);
}

// The error a UCP client hears for a failure of its SMPP partner, through the status map
// of its connector (built-in rows, then a file's rows with their texts); an SMPP client of
// a UCP partner gets the status of the EC to status map.
TEST_F(UcpSession, ProxiedErrors)
{
    TempDir dir;
    std::string esme = dir.path() + "/esme2ec", ec2smpp = dir.path() + "/ec2smpp";
    write_file(esme, "88 5 Throttled by partner\n");
    write_file(ec2smpp, "24 77\n");
    TestConnector smpp(PROTOCOL_SMPP, "smpp1");
    smpp_func_setup(smpp.conn);
    int notify = 0;
    cc_setstate2(t_.cc, KAXTHREADSTATE_BOUND, &notify);
    ct_update2(ct_, 1);

    struct Case {
        const char *name;
        bool partner;
        const char *file; // read into the UCP connector's map first, or NULL
        int status;
        const char *ec, *sm;
    } cases[] = {
        {"no partner", false, nullptr, 88, "27", ""},
        {"built-in row", true, nullptr, 88, "104", ""},
        {"status not in the map", true, nullptr, 9999, "27", ""},
        {"file row with text", true, "esme", 88, "05", "Throttled by partner"},
        {"built-in row beside the file", true, nullptr, 20, "104", ""},
    };
    QE *qe = qe_create();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        proxyinfo_t *info = t_.cc->proxyinfo;
        mutex_lock(info->lock);
        pbuf_clear(info->entries);
        if (c.partner)
            pbuf_append(info->entries, proxyentryinfo_create(smpp.cc));
        mutex_unlock(info->lock);
        if (c.file != nullptr) {
            ASSERT_EQ(ucp_read_esme_to_ec_map(t_.conn, esme.c_str()), 0);
        }
        ucp_pd_t *pd = ucp_pd_create(31, 51, "4670001", "131226101500");
        ucp_pd_setcc(pd, t_.cc);
        qe_rare_get(qe)->proxydata = pd;
        qe_rare_get(qe)->proxydata_free = ucp_pd_free;
        ucp_post_response2(t_.cc, qe, c.status);
        connector_send_replies(ct_);
        UcpRecord r = peer_.record();
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.field(0), "N");
        EXPECT_EQ(r.field(1), c.ec);
        EXPECT_EQ(r.field(2), c.sm);
    }
    qe_free0(qe);
    mutex_lock(t_.cc->proxyinfo->lock);
    pbuf_clear(t_.cc->proxyinfo->entries);
    mutex_unlock(t_.cc->proxyinfo->lock);

    // The other way: an SMPP instance whose partner speaks UCP.
    mutex_lock(smpp.cc->proxyinfo->lock);
    pbuf_append(smpp.cc->proxyinfo->entries, proxyentryinfo_create(t_.cc));
    mutex_unlock(smpp.cc->proxyinfo->lock);
    EXPECT_EQ(connector_proxied_error(smpp.cc, 24, 0xFF, nullptr), 194);
    ASSERT_EQ(smpp_read_ucp_to_smpp_map(smpp.conn, ec2smpp.c_str()), 0);
    EXPECT_EQ(connector_proxied_error(smpp.cc, 24, 0xFF, nullptr), 77);
    EXPECT_EQ(connector_proxied_error(smpp.cc, 999, 0xFF, nullptr), 0xFF);
    mutex_lock(smpp.cc->proxyinfo->lock);
    pbuf_clear(smpp.cc->proxyinfo->entries);
    mutex_unlock(smpp.cc->proxyinfo->lock);
    smpp_cleanup_connector(smpp.conn);
}

// Logins on both sides with everything logged (DEBUG2, PDU log on): the password shows
// neither in clear nor in hex in any log file.
TEST_F(UcpSession, PasswordsNeverReachALog)
{
    logs_.restart();
    log_setlevels2(XLOG_DEBUG2, XLOG_DEBUG2, XLOG_DEBUG2, XLOG_DEBUG2);
    t_.conn->loglevel = XLOG_DEBUG2;
    t_.cc->connector->flags |= CONNECTOR_FLAG_PDULOG;
    const std::string secret = "Zq7-secret";
    connector_option_add(t_.conn, MGP_KEY_USERNAME, "gw");
    connector_option_add(t_.conn, MGP_KEY_PASSWORD, secret.c_str());
    ASSERT_EQ(ucp_login(ct_, nullptr), 0);
    UcpRecord r = peer_.record();
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.field(4), ucp_hex(secret));
    send(ucp_frame(r.trn, 'R', 60, "A//"));
    ASSERT_EQ(readop(), 0);
    ASSERT_EQ(cc_getstate(t_.cc), KAXTHREADSTATE_BOUND);

    t_.conn->type = CONNECTOR_TYPE_IN;
    auto users = std::filesystem::path(logs_.base()) / "users.txt";
    write_file(users, "client " + secret + "\n");
    ASSERT_EQ(accessuser_load(t_.conn, users.c_str()), 0);
    int notify = 0;
    cc_setstate2(t_.cc, KAXTHREADSTATE_CONNECTED, &notify);
    ct_update2(ct_, 1);
    send(ucp_frame(5, 'O', 60, "client/6/5/1/" + ucp_hex(secret) + "//0100//////"));
    ASSERT_EQ(readop(), 0);
    r = peer_.record();
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.field(0), "A");

    logserver_flush();
    std::string all;
    for (const auto &f : std::filesystem::recursive_directory_iterator(logs_.dir()))
        if (f.is_regular_file())
            all += read_file(f.path());
    ASSERT_NE(all.find("Write op:60 (SESSION_MANAGEMENT)"), std::string::npos) << all; // PDU log on
    ASSERT_NE(all.find("Read op:60 (SESSION_MANAGEMENT)"), std::string::npos) << all;
    EXPECT_EQ(all.find(secret), std::string::npos) << all;
    EXPECT_EQ(all.find(ucp_hex(secret)), std::string::npos) << all;
}

} // namespace
