// Proxy sessions without threads: an incoming master connector and two partners `a' and
// `b' with one instance each, driven through the calls their session loops and drivers make.
#include "connector/proxy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connector/ccconnect.h"
#include "connector/ccsettings.h"
#include "connector/ccstate.h"
#include "connector/cmr.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "runtime/memory.h"
#include "support/ccfixture.h"
#include "support/ccregistry.h"

namespace {

struct answer_t {
    int status; // STATUS of the answer, -1 without
    int trn;
};

std::vector<answer_t> login_answers;
std::vector<answer_t> logout_answers;

void on_login(connectorchild_t *, QE *qe, int trn)
{
    login_answers.push_back({qe_option_getint(qe, MGP_KEY_STATUS, -1), trn});
    qe_free0(qe);
}

void on_logout(connectorchild_t *, QE *qe, int trn)
{
    logout_answers.push_back({qe != nullptr ? qe_option_getint(qe, MGP_KEY_STATUS, -1) : -1, trn});
    qe_free0(qe);
}

QE *answer(int status)
{
    QE *qe = qe_create();
    qe_option_replaceint(qe, MGP_KEY_STATUS, status);
    return qe;
}

class ProxyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        login_answers.clear();
        logout_answers.clear();
        in_.conn->type = CONNECTOR_TYPE_IN;
        registry_.add(in_.conn);
        registry_.add(a_.conn);
        registry_.add(b_.conn);
    }
    void TearDown() override
    {
        registry_.empty_queues();
        cmr_destroy();
    }

    // PROXY naming the partners, with the configuration flags (MULTI, LB...).
    void configure(const std::vector<std::string> &names, int flags)
    {
        auto *config = static_cast<proxyconfig_t *>(kax_calloc(1, sizeof(proxyconfig_t)));
        config->flags = flags;
        config->lock = mutex_create();
        config->entries = pbuf_create(4, 4, PBUF_NOFREE);
        for (const std::string &name : names) {
            auto *entry = static_cast<proxyentry_t *>(kax_calloc(1, sizeof(proxyentry_t)));
            entry->name = xstrdup(name.c_str());
            pbuf_append(config->entries, entry);
        }
        proxy_clear(in_.conn->settings->proxies);
        in_.conn->settings->proxies = config;
    }

    // A MULTI session on the master with both partners reserved and the client's login
    // relayed to them. connected: the partners connected as on their session threads,
    // which leaves them CONNECTED (like the master) until their login is answered.
    void multi_login(bool connected = false)
    {
        configure({"a", "b"}, PROXY_FLAG_MULTI);
        ASSERT_EQ(connector_getproxyinstance(master()), 1);
        ASSERT_EQ(cc_getproxystate(a()), PROXY_CONNECTING);
        ASSERT_EQ(cc_getproxystate(b()), PROXY_CONNECTING);
        if (connected) {
            for (connectorchild_t *slave : {a(), b()}) {
                ASSERT_EQ(connector_connect(slave), 0); // no address: no line, no login
                ASSERT_EQ(cc_getproxystate(slave), PROXY_CONNECTED) << slave->nameno;
            }
        }
        QE *login = qe_create();
        qe_option_replaceint(login, MGP_KEY_MSGTYPE, 18);
        proxy_login(master(), login, 77, on_login);
    }

    connectorchild_t *master() { return in_.cc; }
    connectorchild_t *a() { return a_.cc; }
    connectorchild_t *b() { return b_.cc; }
    int slaves() { return pbuf_size(master()->proxyinfo->entries); }

    ConnectorRegistry registry_;
    TestConnector in_{PROTOCOL_SMPP, "in"};
    TestConnector a_{PROTOCOL_SMPP, "a"};
    TestConnector b_{PROTOCOL_SMPP, "b"};
};

// Whatever the partners do, and in whatever order, the client hears one answer to its
// login: the first acceptance, else the last refusal once nobody is left to accept. The same
// whether the partners are only reserved (as on the state machine) or already connected on
// their session threads.
TEST_F(ProxyTest, ClientGetsExactlyOneLoginAnswer)
{
    enum what_t { ACCEPT, REFUSE, FATAL, GONE };
    struct step_t {
        char slave;
        what_t what;
        int status;
    };
    struct case_t {
        const char *name;
        std::vector<step_t> steps;
        int answer; // STATUS of the one answer, -1 for the refusal without status
        bool master_ends;
    };
    const case_t cases[] = {
        {"both accept", {{'a', ACCEPT, 0}, {'b', ACCEPT, 0}}, 0, false},
        {"a refusal waits for the other partner", {{'a', REFUSE, 13}, {'b', ACCEPT, 0}}, 0,
         false},
        {"both refuse: the last refusal", {{'a', REFUSE, 13}, {'b', REFUSE, 8}}, 8, true},
        {"one refuses, the other's session ends unanswered", {{'a', REFUSE, 13}, {'b', GONE, 0}},
         13, true},
        {"no partner answers", {{'a', GONE, 0}, {'b', GONE, 0}}, -1, true},
        {"a fatal refusal answers at once", {{'a', FATAL, 14}, {'b', ACCEPT, 0}}, 14, true},
        {"a late answer of a partner that left", {{'a', GONE, 0}, {'a', ACCEPT, 0}, {'b', REFUSE, 8}},
         8, true},
    };
    for (bool connected : {false, true}) {
        for (const case_t &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (connected ? ", partners connected" : ""));
            login_answers.clear();
            ASSERT_NO_FATAL_FAILURE(multi_login(connected));
            for (const step_t &s : c.steps) {
                connectorchild_t *slave = s.slave == 'a' ? a() : b();
                switch (s.what) {
                case ACCEPT: proxy_login_reply(slave, answer(0), 0); break;
                case REFUSE: proxy_login_reply(slave, answer(s.status), 0); break;
                case FATAL: proxy_login_reply(slave, answer(s.status), 1); break;
                case GONE: proxy_disconnect_me(slave); break;
                }
            }
            ASSERT_EQ(login_answers.size(), 1u);
            EXPECT_EQ(login_answers[0].status, c.answer);
            EXPECT_EQ(login_answers[0].trn, 77);
            EXPECT_EQ((cc_getproxyflags(master()) & PROXY_FLAG_DISCONNECTING) != 0,
                      c.master_ends);
            // A partner that left is free again, whatever it answered afterwards.
            for (connectorchild_t *slave : {a(), b()}) {
                if (pbuf_size(slave->proxyinfo->entries) == 0) {
                    EXPECT_EQ(cc_getproxystate(slave), PROXY_FREE) << slave->nameno;
                }
            }
            // Ends the session as its loop does, freeing the partners for the next case.
            proxy_disconnect_me(master());
            for (connectorchild_t *slave : {a(), b()}) {
                connector_disconnect(slave);
                proxy_disconnect_me(slave);
                cc_clearflags(slave, CC_FLAG_ABORT);
            }
            registry_.empty_queues();
        }
    }
}

TEST_F(ProxyTest, LoginWithoutAnyPartnerIsRefusedAtOnce)
{
    configure({"a", "b"}, PROXY_FLAG_MULTI);
    cc_setflags(a(), CC_FLAG_ABORT); // neither partner has a free instance
    cc_setflags(b(), CC_FLAG_ABORT);
    ASSERT_EQ(connector_getproxyinstance(master()), 1);
    ASSERT_EQ(slaves(), 0);
    proxy_login(master(), qe_create(), 5, on_login);
    ASSERT_EQ(login_answers.size(), 1u);
    EXPECT_EQ(login_answers[0].status, -1);
    EXPECT_TRUE(cc_getproxyflags(master()) & PROXY_FLAG_DISCONNECTING);
}

// Submitted messages go to the usable slaves in turn; a message announcing more stays on
// the slave of the last one.
TEST_F(ProxyTest, MessagesGoToTheSlavesInTurn)
{
    ASSERT_NO_FATAL_FAILURE(multi_login());
    proxy_login_reply(a(), answer(0), 0);
    proxy_login_reply(b(), answer(0), 0);
    auto next = [&](int mms) {
        QE *qe = qe_create();
        if (mms > 0)
            qe_option_replaceint(qe, MGP_KEY_MMS, mms);
        int instance = -1;
        connector_t *target = proxy_nextroutingtarget(master(), qe, &instance, nullptr);
        qe_free0(qe);
        EXPECT_TRUE(target == nullptr || instance == 0);
        return std::string(target != nullptr ? target->name : "none");
    };
    EXPECT_EQ(next(0), "a");
    EXPECT_EQ(next(0), "b");
    EXPECT_EQ(next(0), "a");
    EXPECT_EQ(next(1), "a");
    EXPECT_EQ(next(0), "b");
    EXPECT_EQ(std::string(proxy_routingtarget(master())->name), "b");
    int instance = -1;
    EXPECT_EQ(proxy_nextroutingtarget(master(), nullptr, &instance, a_.conn), a_.conn);

    cc_setproxyflag(b(), PROXY_FLAG_DISCONNECTING);
    EXPECT_EQ(next(0), "a");
    EXPECT_EQ(next(0), "a");
    cc_setproxyflag(a(), PROXY_FLAG_DISCONNECTING);
    EXPECT_EQ(next(0), "none");
}

TEST_F(ProxyTest, MessageIdFindsThePartnerThatIssuedIt)
{
    a_.conn->messageid_prefix = xstrdup("A-");
    ASSERT_NO_FATAL_FAILURE(multi_login());
    EXPECT_EQ(proxy_get_for_messageid(master(), "A-123"), a_.conn);
    EXPECT_EQ(proxy_get_for_messageid(master(), "B-123"), nullptr); // b has no prefix
    EXPECT_EQ(proxy_get_for_messageid(master(), "A"), nullptr);
}

// The master outlives a slave while another is left; the last one going ends it, and a
// client's logout waiting for the partners is answered then, once.
TEST_F(ProxyTest, SessionEndsWhenTheLastSlaveGoes)
{
    ASSERT_NO_FATAL_FAILURE(multi_login());
    proxy_login_reply(a(), answer(0), 0);
    proxy_login_reply(b(), answer(0), 0);
    EXPECT_EQ(cc_getproxystate(a()), PROXY_SLAVE);

    proxy_disconnect_me(a());
    EXPECT_EQ(slaves(), 1);
    EXPECT_EQ(cc_getproxystate(a()), PROXY_FREE);
    EXPECT_TRUE(cc_getflags(a()) & CC_FLAG_ABORT);
    EXPECT_FALSE(cc_getproxyflags(master()) & PROXY_FLAG_DISCONNECTING);
    EXPECT_EQ(cc_getproxystate(master()), PROXY_CONNECTED);

    proxy_logout(master(), nullptr, 9, on_logout);
    EXPECT_TRUE(logout_answers.empty());
    proxy_disconnect_me(b());
    EXPECT_EQ(slaves(), 0);
    EXPECT_TRUE(cc_getproxyflags(master()) & PROXY_FLAG_DISCONNECTING);
    ASSERT_EQ(logout_answers.size(), 1u);
    EXPECT_EQ(logout_answers[0].trn, 9);
    proxy_disconnect_me(master());
    EXPECT_EQ(cc_getproxystate(master()), PROXY_FREE);
    EXPECT_EQ(logout_answers.size(), 1u);
}

// The master's session ending disconnects its slaves.
TEST_F(ProxyTest, MasterEndingDisconnectsItsSlaves)
{
    ASSERT_NO_FATAL_FAILURE(multi_login());
    proxy_login_reply(a(), answer(0), 0);
    proxy_disconnect_me(master());
    EXPECT_EQ(cc_getproxystate(master()), PROXY_FREE);
    for (connectorchild_t *slave : {a(), b()}) {
        EXPECT_TRUE(cc_getproxyflags(slave) & PROXY_FLAG_DISCONNECTING) << slave->nameno;
        EXPECT_EQ(pbuf_size(slave->proxyinfo->entries), 0) << slave->nameno;
    }
}

// One partner per session: the first that resolves, or with LB the next one each time.
TEST_F(ProxyTest, SinglePartnerSessions)
{
    struct case_t {
        const char *name;
        std::vector<std::string> names;
        int flags;
        std::vector<std::string> partners; // of consecutive sessions
    };
    const case_t cases[] = {
        {"fixed order", {"a", "b"}, 0x4, {"a", "a", "a"}},
        {"load balanced", {"a", "b"}, 0x2, {"a", "b", "a"}},
        {"an unknown name is skipped", {"nosuch", "b"}, 0x4, {"b", "b"}},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.name);
        configure(c.names, c.flags);
        for (const std::string &want : c.partners) {
            ASSERT_EQ(connector_getproxyinstance(master()), 1);
            connectorchild_t *partner = connector_getmyproxycc(master());
            ASSERT_NE(partner, nullptr);
            EXPECT_EQ(std::string(partner->connector->name), want);
            EXPECT_EQ(cc_getproxystate(master()), PROXY_CONNECTED);
            proxy_disconnect_me(master());
            proxy_disconnect_me(partner); // its session loop ends
            EXPECT_EQ(cc_getproxystate(partner), PROXY_FREE);
        }
    }
    // No free instance on the partner: the session is refused.
    configure({"a"}, 0);
    cc_setflags(a(), CC_FLAG_ABORT);
    EXPECT_EQ(connector_getproxyinstance(master()), 0);
}

} // namespace
