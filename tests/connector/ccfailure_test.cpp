#include "connector/ccfailure.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

#include "connector/ccconnect.h"
#include "connector/cccurrent.h"
#include "connector/ccstate.h"
#include "connector/errorfilter.h"
#include "runtime/io.h"
#include "connector/proxy.h"
#include "runtime/mutex.h"
#include "runtime/vbuftype.h"
#include "message/qe.h"
#include "runtime/listtype.h"
#include "runtime/pbuf.h"
#include "connector/ccqueue.h"
#include "support/ccfixture.h"
#include "support/ccqueuefixture.h"
#include "support/testutil.h"

namespace {

struct timeval fake_now = {1000, 0};

void fake_clock(struct timeval *tv)
{
    *tv = fake_now;
}

// A connected session of an instance over a socket pair, whose far end tells whether the
// failure path closed it.
struct Session {
    connectorchild_t *cc = nullptr;
    int peer = -1;

    void open(connectorchild_t *instance)
    {
        end();
        cc = instance;
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        fd_fb_create(cc->FD, sv[0]);
        peer = sv[1];
        cc_setstate(cc, KAXTHREADSTATE_CONNECTED);
        cc_register_instance(cc);
    }
    // The instance let go of the connection and the peer saw it end.
    bool closed() const
    {
        ZOVSocket *fb = fd_fb_get(cc->FD);
        bool gone = fb == nullptr || !fb_isvalid(fb);
        fd_fb_release(fb);
        char c;
        return gone && recv(peer, &c, 1, MSG_DONTWAIT) == 0;
    }
    void end()
    {
        if (cc != nullptr)
            connector_disconnect(cc);
        if (peer >= 0)
            close(peer);
        peer = -1;
        cc = nullptr;
    }
    ~Session() { end(); }
};

// A connector with one connected instance and a settable clock, with the settings
// RETRYTIME 30, MAXFAILEDCONNECTS 3, MAXFAILEDSLEEP 60 and the given retry scheme lines.
struct FailureTest : ::testing::Test {
    TestConnector t;
    TempDir dir;
    Session session;

    void SetUp() override
    {
        fake_now = {1000, 0};
        connector_failure_ops = {fake_clock};
        t.conn->retrytime = 30;
        t.conn->maxfailedconnects = 3;
        t.conn->maxfailedsleep = 60;
        t.conn->last_reroute = 0;
        session.open(t.cc);
    }
    void TearDown() override
    {
        session.end();
        connector_failure_ops = {};
    }

    list_t *load(const std::vector<std::string> &files)
    {
        pbuf_t *names = pbuf_create(4, 4, PBUF_NOFREE);
        std::vector<std::string> paths;
        for (size_t i = 0; i < files.size(); i++)
            paths.push_back((dir / ("scheme" + std::to_string(i))).string());
        for (size_t i = 0; i < files.size(); i++) {
            write_file(paths[i], files[i]);
            pbuf_append(names, (void *)paths[i].c_str());
        }
        list_t *list = connector_retryscheme_loadlist(names);
        pbuf_free(names);
        return list;
    }
    void use_scheme(const std::vector<std::string> &files)
    {
        list_destroy(t.conn->retryscheme);
        t.conn->retryscheme = load(files);
    }
    // One connection-level failure as the connect path reports it.
    void fail(int command = 0, int status = 1)
    {
        connector_update_retries(t.cc, 0, command, status);
        connector_handle_failed(t.cc, CONNECTOR_EVENT_CONNECT, 0, status);
    }
    long hold() const { return (long)t.conn->holduntil.tv_sec; }
    // 1 once the queue was rerouted (at the fake clock's second).
    bool rerouted() const { return t.conn->last_reroute != 0; }
};

std::vector<retryinfo_t *> rules(list_t *list)
{
    std::vector<retryinfo_t *> out;
    list_foreach(
        list, [](void *item, void *arg) {
            static_cast<std::vector<retryinfo_t *> *>(arg)->push_back(
                static_cast<retryinfo_t *>(item));
        },
        &out);
    return out;
}

TEST_F(FailureTest, SchemeLinesParseIntoRules)
{
    list_t *list = load({"# comment\n"
                         "C* * 30 3 60\n"
                         "  M8 0x58 10 0 0 0 1\n"
                         "010-012 5-7 9 2 20 1.25 4   # trailing comment\n"
                         "C1 2 3 0 0 -4 0\n",
                         "M* 0x10-0x1f 11\n"});
    std::vector<retryinfo_t *> r = rules(list);
    ASSERT_EQ(r.size(), 5u);
    struct expect_t {
        int level, clow, chigh, elow, ehigh, retry, connects, sleep;
        long hsec, husec;
        int flags;
    } want[] = {
        {0, 0, 0, 0, 0, 30, 3, 60, 0, 0, RETRYINFO_ANY_COMMAND | RETRYINFO_ANY_ERROR},
        {1, 8, 8, 0x58, 0x58, 10, 0, 0, 0, 0, 1},
        {1, 8, 10, 5, 7, 9, 2, 20, 1, 250000, 4}, // octal commands, fractional hold
        {0, 1, 1, 2, 2, 3, 0, 0, 0, 0, 0},         // a negative hold leaves none
        {1, 0, 0, 0x10, 0x1f, 11, 0, 0, 0, 0, RETRYINFO_ANY_COMMAND},
    };
    for (size_t i = 0; i < r.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(r[i]->level, want[i].level);
        EXPECT_EQ(r[i]->command_low, want[i].clow);
        EXPECT_EQ(r[i]->command_high, want[i].chigh);
        EXPECT_EQ(r[i]->error_low, want[i].elow);
        EXPECT_EQ(r[i]->error_high, want[i].ehigh);
        EXPECT_EQ(r[i]->retrytime, want[i].retry);
        EXPECT_EQ(r[i]->connects, want[i].connects);
        EXPECT_EQ(r[i]->maxsleep, want[i].sleep);
        EXPECT_EQ((long)r[i]->holddelay.tv_sec, want[i].hsec);
        EXPECT_EQ((long)r[i]->holddelay.tv_usec, want[i].husec);
        EXPECT_EQ(r[i]->flags, want[i].flags);
    }
    connector_retryscheme_destroy(list);
}

TEST_F(FailureTest, BadLineStopsItsFileOnly)
{
    // The rule without a retry time ends the first file there; the second file still loads.
    list_t *list = load({"C1 1 1\nM* *\nC2 2 2\n", "C3 3 3\n", ""});
    std::vector<retryinfo_t *> r = rules(list);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0]->command_low, 1);
    EXPECT_EQ(r[1]->command_low, 3);
    connector_retryscheme_destroy(list);

    pbuf_t *names = pbuf_create(1, 4, PBUF_NOFREE);
    pbuf_append(names, (void *)"/nonexistent/retry.scheme");
    list = connector_retryscheme_loadlist(names);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list_size(list), 0);
    connector_retryscheme_destroy(list);
    pbuf_free(names);
    connector_retryscheme_destroy(nullptr);
}

TEST_F(FailureTest, OutOfRangeNumbersRefuseTheLine)
{
    // A retry time past 32 bits would otherwise read as 0, an immediate retry; a flags
    // number holding the wildcard bits would make the rule match every command and error.
    list_t *list = load({"C1 1 30 0 0 0 49152\nC2 2 99999999999\nC3 3 3\n",
                         "C4 4 4 1 99999999999\n", "C5 5 5 0 0 0 99999999999\n"});
    std::vector<retryinfo_t *> r = rules(list);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]->flags, 0);
    retrywanted_t other{0, 7, 9};
    EXPECT_EQ(connector_match_retryinfo(r[0], &other), 0);
    connector_retryscheme_destroy(list);
}

TEST_F(FailureTest, RulesDriveRetryValuesAndHolds)
{
    use_scheme({"C0 * 30 3 60\nC0 1 5\nM8 0x58 10 0 0 0 1\n",
                "C7 9-12 4 2 90 45.5 4\nM20-30 * 6 0 0 100 1\n"});
    struct case_t {
        const char *name;
        int level, command, status;
        int retrytime, maxfailed, maxsleep, flags;
        long hold; // connector holduntil after the failure; 0 none
    } cases[] = {
        {"file order wins", 0, 0, 1, 30, 3, 60, 0, 0},
        {"second file, hold", 0, 7, 10, 4, 2, 90, 4, 1045},
        {"message rule", 1, 8, 0x58, 10, 0, 0, 1, 0},
        {"message hold ignored", 1, 25, 3, 6, 0, 0, 1, 0},
        {"message default", 1, 8, 0x59, 30, 3, 60, 0, 0},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.name);
        t.conn->holduntil = {0, 0};
        connector_update_retries(t.cc, c.level, c.command, c.status);
        EXPECT_EQ(t.cc->retrytime, c.retrytime);
        EXPECT_EQ(t.cc->maxfailedconnects, c.maxfailed);
        EXPECT_EQ(t.cc->maxfailedsleep, c.maxsleep);
        EXPECT_EQ(t.cc->retryflags, c.flags);
        EXPECT_EQ(hold(), c.hold);
        EXPECT_EQ(t.cc->lastlevel, c.level);
        EXPECT_EQ((int)t.cc->lastcommand, c.command);
        EXPECT_EQ(t.cc->lasterror, c.status);
    }
    cc_clear_error(t.cc);
    EXPECT_EQ(t.cc->lastlevel, -1);
    EXPECT_EQ(t.cc->lasterror, 0);
}

TEST_F(FailureTest, DefaultsWithoutRules)
{
    // Outgoing, connection level: counted and the whole connector holds RETRYTIME.
    connector_update_retries(t.cc, 0, 0, 1);
    EXPECT_EQ(t.cc->retryflags, RETRYFLAG_RETRY | RETRYFLAG_COUNT);
    EXPECT_EQ(hold(), 1030);
    // Message level: no hold, no retry flags.
    t.conn->holduntil = {0, 0};
    connector_update_retries(t.cc, 1, 4, 1);
    EXPECT_EQ(t.cc->retryflags, 0);
    EXPECT_EQ(hold(), 0);
    // Incoming connectors are not held.
    t.conn->type = CONNECTOR_TYPE_IN;
    connector_update_retries(t.cc, 0, 0, 1);
    EXPECT_EQ(hold(), 0);
}

TEST_F(FailureTest, CountedFailuresPauseThenLongPause)
{
    struct case_t {
        int maxfailedconnects;
        int failures;
        // after each failure: failedconnects, maxfailedtime, long pauses so far
        std::vector<std::array<int, 3>> after;
    } cases[] = {
        {3, 4, {{1, 1030, 0}, {2, 1030, 0}, {0, 1060, 1}, {1, 1030, 1}}},
        {0, 4, {{1, 1030, 0}, {2, 1030, 0}, {3, 1030, 0}, {4, 1030, 0}}},
        {1, 2, {{0, 1060, 1}, {0, 1060, 2}}},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.maxfailedconnects);
        SetUp();
        t.conn->maxfailedconnects = c.maxfailedconnects;
        t.cc->failedconnects = 0;
        for (int i = 0; i < c.failures; i++) {
            SCOPED_TRACE(i);
            session.open(t.cc);
            fail();
            EXPECT_TRUE(session.closed());
            EXPECT_EQ(t.cc->failedconnects, c.after[i][0]);
            EXPECT_EQ((long)t.cc->maxfailedtime, c.after[i][1]);
            EXPECT_EQ(rerouted(), c.after[i][2] > 0);
            EXPECT_EQ(cc_getstate(t.cc), KAXTHREADSTATE_ERROR);
        }
    }
}

TEST_F(FailureTest, UncountedFailuresOnlyClose)
{
    struct case_t {
        const char *name;
        int type, event_flags;
        const char *scheme; // "" none
    } cases[] = {
        {"incoming", CONNECTOR_TYPE_IN, 0, ""},
        {"no-count flag", CONNECTOR_TYPE_OUT, FAILED_FLAG_NOCOUNT, ""},
        {"rule without count bit", CONNECTOR_TYPE_OUT, 0, "C* * 5 1 10 0 1\n"},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        t.conn->type = c.type;
        use_scheme({c.scheme});
        connector_update_retries(t.cc, 0, 0, 1);
        connector_handle_failed(t.cc, CONNECTOR_EVENT_CONNECT, c.event_flags, 1);
        EXPECT_TRUE(session.closed());
        EXPECT_EQ(cc_getstate(t.cc), KAXTHREADSTATE_IDLE);
        EXPECT_EQ(t.cc->failedconnects, 0);
        EXPECT_EQ((long)t.cc->maxfailedtime, 0);
        EXPECT_FALSE(rerouted());
    }
}

TEST_F(FailureTest, ErrorLimitClosesOnTheNthFailureInTheInterval)
{
    t.cc->error_limit = error_filter_create(60, 3);
    // seconds of each failure, and whether it closed the instance
    const std::pair<int, bool> steps[] = {
        {1000, false}, {1010, false}, {1020, true}, // third within a minute
        {1030, true},                               // 1010..1030 still three
        {1100, false},                              // the window moved on
    };
    for (const auto &[at, closes_now] : steps) {
        SCOPED_TRACE(at);
        fake_now = {at, 0};
        fail();
        EXPECT_EQ(session.closed(), closes_now);
        if (closes_now)
            session.open(t.cc);
    }
    // Failures below the limit are not counted towards the long pause either.
    EXPECT_EQ(t.cc->failedconnects, 2);
}

TEST_F(FailureTest, HoldIsNeverShortened)
{
    // The long pause holds the connector 60 s; a later failure's shorter RETRYTIME hold and
    // an explicit earlier hold must leave it.
    t.conn->maxfailedconnects = 1;
    fail();
    EXPECT_EQ(hold(), 1060);
    fake_now = {1010, 0};
    t.conn->maxfailedconnects = 3;
    fail();
    EXPECT_EQ((long)t.cc->maxfailedtime, 1040);
    EXPECT_EQ(hold(), 1060);
    struct timeval earlier = {1001, 0};
    connector_raise_hold(t.conn, &earlier);
    EXPECT_EQ(hold(), 1060);
    // A retry rule's long hold survives the instance's own short pause.
    SetUp();
    t.conn->holduntil = {0, 0};
    use_scheme({"C* * 5 0 0 300 4\n"});
    fail();
    EXPECT_EQ((long)t.cc->maxfailedtime, 1005);
    EXPECT_EQ(hold(), 1300);
    // Later holds do move it.
    struct timeval later = {1400, 500};
    connector_raise_hold(t.conn, &later);
    EXPECT_EQ(hold(), 1400);
    EXPECT_EQ((long)t.conn->holduntil.tv_usec, 500);
}

TEST_F(FailureTest, MarkFailAndConnectError)
{
    connector_mark_fail(t.cc, nullptr, 0, CONNECTOR_EVENT_CONNECT, 0);
    EXPECT_EQ(t.cc->failedstatus, 0);
    EXPECT_EQ(t.cc->flags & CC_FLAG_FAILED, 0);

    connector_mark_fail(t.cc, nullptr, 1, CONNECTOR_EVENT_LOGIN, 7);
    EXPECT_EQ(t.cc->failedlevel, 1);
    EXPECT_EQ(t.cc->failedevent, CONNECTOR_EVENT_LOGIN);
    EXPECT_EQ(t.cc->failedstatus, 7);
    EXPECT_NE(t.cc->flags & CC_FLAG_FAILED, 0);

    // Off the reader thread the failure is handled at once, at connection level.
    connector_connect_error(t.cc, nullptr, CONNECTOR_EVENT_CONNECT, 0, 3);
    EXPECT_EQ(t.cc->lastlevel, 0);
    EXPECT_EQ(t.cc->lasterror, 3);
    EXPECT_TRUE(session.closed());
    EXPECT_EQ(t.cc->failedconnects, 1);
}

// A connect failure that stranded several entries gives each back to the queue once and
// counts as one failure.
TEST_F(FailureTest, ConnectErrorListRequeuesEveryEntry)
{
    QueueConnector q(CONNECTOR_TYPE_OUT);
    q.c->maxfailedconnects = 3;
    Session qsession;
    qsession.open(q.cc[0]);
    pbuf_t *entries = pbuf_create(2, 2, PBUF_NOFREE);
    pbuf_append(entries, queue_qe());
    pbuf_append(entries, queue_qe());
    connector_connect_error_list(q.cc[0], entries, CONNECTOR_EVENT_CONNECT, 0, 4);
    EXPECT_EQ(connector_queuesize(q.c, 0), 2);
    EXPECT_EQ(q.cc[0]->failedconnects, 1);
    EXPECT_EQ(q.cc[0]->lasterror, 4);
    EXPECT_TRUE(qsession.closed());
    pbuf_free(entries);
}

// The message that made an outgoing instance connect waits in its current slot until the
// session can send it. A session that ends first never sent it, whatever ended it (a
// refused bind, a refresh's gentle close): it goes back to the queue as it was, its tries
// and hold unchanged, rather than being failed by the retry rules as a refusal.
TEST_F(FailureTest, UnsentCurrentMessageGoesBackWhenTheSessionEnds)
{
    const struct {
        const char *end;
        void (*close)(connectorchild_t *cc);
    } cases[] = {
        {"refused bind",
         [](connectorchild_t *cc) {
             connector_connect_error(cc, nullptr, CONNECTOR_EVENT_LOGIN, 0, 13);
         }},
        {"gentle close", [](connectorchild_t *cc) { connector_gentleclose(cc); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.end);
        QueueConnector q(CONNECTOR_TYPE_OUT);
        Session qsession;
        qsession.open(q.cc[0]);
        QE *opener = queue_qe();
        int64_t id = qe_id_i(opener);
        struct timeval held = opener->holduntil;
        EXPECT_EQ(cc_swap_qe(q.cc[0], opener), nullptr);
        c.close(q.cc[0]);
        EXPECT_TRUE(qsession.closed());
        EXPECT_EQ(q.cc[0]->qe, nullptr);
        std::vector<QE *> queued = queued_entries(q.c);
        ASSERT_EQ(queued.size(), 1u) << "failed instead of put back";
        EXPECT_EQ(qe_id_i(queued[0]), id);
        EXPECT_EQ(queued[0]->tries, 0);
        EXPECT_EQ(queued[0]->holduntil.tv_sec, held.tv_sec);
    }
}

} // namespace

// The error code given to an instance's peer for an error of its proxy partner: the code
// itself between equal protocols, the maps' answer between SMPP and UCP (none are loaded
// here, so the default), the default for any other pair or without a partner; the error
// text buffer always starts empty.
TEST(ProxiedError, ByThePartnersProtocol)
{
    struct Case {
        const char *name;
        protocol_t partner; // PROTOCOL_NONE: no partner
        int want;
    };
    const Case cases[] = {
        {"no partner", PROTOCOL_NONE, 99},
        {"same protocol", PROTOCOL_SMPP, 5},
        {"UCP partner, no map", PROTOCOL_UCP, 99},
        {"HTTP partner", PROTOCOL_HTTP, 99},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestConnector partner(c.partner, "partner"); // outlives the instance that names it
        TestConnector mine(PROTOCOL_SMPP, "mine");
        if (c.partner != PROTOCOL_NONE) {
            proxyinfo_t *info = mine.cc->proxyinfo;
            mutex_lock(info->lock);
            pbuf_append(info->entries, proxyentryinfo_create(partner.cc));
            mutex_unlock(info->lock);
        }
        vbuf_t text;
        vbuf_init0(&text);
        vbuf_append(&text, "left over");
        EXPECT_EQ(connector_proxied_error(mine.cc, 5, 99, &text), c.want);
        EXPECT_EQ(vbuf_length(&text), 0);
        vbuf_freeptr(&text);
    }
}
