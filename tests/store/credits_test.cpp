// Credits and charging against the user table of a real MariaDB server: the statements the
// profile's trace shows for reservations and corrections, the credit check, the batching,
// the credit service and its fallback to SQL, changes kept over a failed statement and
// over shutdown, the balance query, and charges from many threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "connector/ccstate.h"
#include "connector/ccuser.h"
#include "connector/connector.h"
#include "daemon/mainloop.h"
#include "message/mgpkeys.h"
#include "message/mgp.h"
#include "message/qe.h"
#include "routing/filterlist.h"
#include "runtime/memory.h"
#include "runtime/mutex.h"
#include "runtime/xstring.h"
#include "store/accessuser.h"
#include "store/credits.h"
#include "store/services.h"
#include "store/userops.h"
#include "support/ccfixture.h"
#include "support/ccregistry.h"
#include "support/httpserver.h"
#include "support/testutil.h"
#include "support/usertable.h"

using namespace std::chrono_literals;

namespace {

struct Msg {
    int npdus = 1;
    int acked = -1;              // npdusacked; -1: all
    const char *charge = nullptr; // CHARGE option
    int msgtype = 0;             // 0: not set
    int parts = 0;               // PART_ID options of a reassembled message
};

class CreditsTest : public testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(mgp_init_options(), 0); }

    void SetUp() override { start(">\n"); }
    // extra: more of the profile's section, its end and further sections.
    void start(const std::string &extra)
    {
        logs_.start(XLOG_INFO);
        filterlists_init();
        in_.conn->type = CONNECTOR_TYPE_IN;
        registry_.add(in_.conn);
        registry_.add(out_.conn);
        bool skip = false;
        std::string why = table_.create(logs_.base(), &skip, extra);
        if (skip)
            GTEST_SKIP() << why;
        ASSERT_EQ(why, "");
        connector_set_userdb(in_.conn, "users");
        set_default_charge("0.0001");
        user_ops_init(nullptr);
        started_ = true;
    }
    void TearDown() override
    {
        for (connectorchild_t *cc : sessions_)
            connector_logout(cc);
        user_ops_shutdown();
        accessuserholder_free(in_.conn->auh);
        in_.conn->auh = nullptr;
        out_.conn->charges = nullptr;
        if (started_)
            table_.destroy();
        filterlists_cleanup();
        default_charge_free();
        disable_credits = 0;
    }

    static void set_default_charge(const char *text)
    {
        default_charge_free();
        default_charge = text != nullptr ? xstrdup(text) : nullptr;
        credits_set_default_charge(text);
    }
    static void set_flags(connector_t *c, int word, int bits)
    {
        mutex_lock(c->flaglock);
        (word == CONNECTOR_FLAGS2 ? c->flags2 : c->flags3) = bits;
        mutex_unlock(c->flaglock);
    }
    std::string value(const std::string &query)
    {
        std::string v;
        EXPECT_TRUE(UserTable::sql(query, &v)) << query;
        while (!v.empty() && (v.back() == '\n' || v.back() == '\r'))
            v.pop_back();
        return v;
    }
    std::string column(const std::string &user, const std::string &col)
    {
        return value("SELECT " + col + " FROM zt_zovuser WHERE username='" + user + "'");
    }
    // A session on the incoming connector logged in as user (made with extra columns).
    connectorchild_t *login(const std::string &user, const std::string &extra)
    {
        EXPECT_TRUE(UserTable::add_user(user, "password='pw', " + extra, {{"*", "10.1.1.1"}}));
        connectorchild_t *cc = connector_createchild(in_.conn);
        mutex_lock(cc->userlock);
        cc->remoteip = xstrdup("10.1.1.1");
        mutex_unlock(cc->userlock);
        sessions_.push_back(cc);
        EXPECT_EQ(accessuser_login(cc, user.c_str(), "pw"), 0) << user;
        return cc;
    }
    // One more session of a user that login() made.
    connectorchild_t *session_of(const std::string &user)
    {
        connectorchild_t *cc = connector_createchild(in_.conn);
        mutex_lock(cc->userlock);
        cc->remoteip = xstrdup("10.1.1.1");
        mutex_unlock(cc->userlock);
        sessions_.push_back(cc);
        EXPECT_EQ(accessuser_login(cc, user.c_str(), "pw"), 0) << user;
        return cc;
    }
    // Runs work(0) .. work(threads - 1) on threads of their own while another flushes the
    // pending changes again and again, then flushes once more when all are done.
    template <typename F>
    static void with_flushes(int threads, F work)
    {
        std::atomic<int> running{threads};
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; t++)
            workers.emplace_back([&, t] {
                work(t);
                running--;
            });
        std::thread flusher([&] {
            while (running.load() > 0)
                user_ops_flush(1);
        });
        for (std::thread &w : workers)
            w.join();
        flusher.join();
        user_ops_flush(1);
    }
    // A message of user, received on the incoming connector, as the outgoing one finishes it.
    void sent(const std::string &user, const Msg &m)
    {
        QE *qe = qe_create();
        qe_option_add(qe, MGP_KEY_CONNECTOR, connector_name(in_.conn));
        qe_option_add(qe, MGP_KEY_USERNAME, user.c_str());
        qe_option_addint(qe, MGP_KEY_PDUSEQMAX, m.npdus);
        qe->npdusacked = (uint8_t)(m.acked < 0 ? m.npdus : m.acked);
        qe->npdusnaked = (uint8_t)(m.npdus - qe->npdusacked);
        if (m.charge != nullptr)
            qe_option_add(qe, MGP_KEY_CHARGE, m.charge);
        if (m.msgtype != 0)
            qe_option_replaceint(qe, MGP_KEY_MSGTYPE, m.msgtype);
        for (int i = 0; i < m.parts; i++)
            qe_option_add(qe, MGP_KEY_PART_ID, std::to_string(100 + i).c_str());
        access_chargemore(out_.cc, qe);
        qe_free0(qe);
    }
    // The profile's trace from offset on.
    std::string trace(size_t from = 0)
    {
        std::string t = logs_.log("db.users");
        return from < t.size() ? t.substr(from) : "";
    }
    // The UPDATE statements of a trace, from "SET " on, with the user's id checked.
    static std::vector<std::string> updates(const std::string &text, const std::string &id)
    {
        std::vector<std::string> out;
        size_t pos = 0;
        while ((pos = text.find("UPDATE zt_zovuser SET ", pos)) != std::string::npos) {
            size_t end = text.find('\n', pos);
            std::string line = text.substr(pos + 22, end - pos - 22);
            std::string where = " WHERE userid=" + id;
            size_t cond = line.find(where + " AND (");
            if (cond != std::string::npos)
                line = line.substr(0, cond) + " [if]"; // a reservation with its condition
            else if (line.size() >= where.size() &&
                line.compare(line.size() - where.size(), where.size(), where) == 0)
                line.resize(line.size() - where.size());
            else
                line += " [other user]";
            out.push_back(line);
            pos = end;
        }
        return out;
    }
    static int count(const std::string &text, const std::string &what)
    {
        int n = 0;
        for (size_t pos = text.find(what); pos != std::string::npos;
             pos = text.find(what, pos + 1))
            n++;
        return n;
    }

    TempLogServer logs_;
    TestConnector in_{PROTOCOL_SMPP, "in"};
    TestConnector out_{PROTOCOL_SMPP, "out"};
    ConnectorRegistry registry_;
    UserTable table_;
    std::vector<connectorchild_t *> sessions_;
    bool started_ = false;
};

const char *const BALANCE = "charge_balance=10";
const char *const CREDITS = "creditssend='10', creditssenddec=0";

// Each case: a user receives messages (one reservation each) on `in', they go out on `out';
// the statements the profile ran and the user's columns at the end.
TEST_F(CreditsTest, ReservationAndCorrectionStatements)
{
    write_file(std::filesystem::path(logs_.base()) / "list5", "5\tDESTADDR=\n");
    write_file(std::filesystem::path(logs_.base()) / "listbad", "5 EUR\tDESTADDR=\n");
    write_file(std::filesystem::path(logs_.base()) / "list005", "0.05\tDESTADDR=\n");
    struct Case {
        const char *what;
        const char *user;
        const char *dcharge;
        int in_flags3, out_flags2;
        const char *list; // the outgoing connector's CHARGES
        int reservations;
        std::vector<Msg> msgs;
        std::vector<std::string> statements;
        const char *col, *expect;
    } cases[] = {
        {"balance, 3 pdus at the default", BALANCE, "0.0001", 0, 0, nullptr, 1, {{3}},
         {"charge_balance = charge_balance - 0.0001 [if]",
          "charge_balance = charge_balance + 0.0001 - ( + 3 * 0.0001 )"},
         "charge_balance", "9.9997"},
        {"credits, charge 1, 1 pdu: no correction", CREDITS, "1", 0, 0, nullptr, 1, {{1}},
         {"creditssend = creditssend - 1 [if]"}, "creditssend", "9"},
        {"credits, charge 1, 3 pdus", CREDITS, "1", 0, 0, nullptr, 1, {{3}},
         {"creditssend = creditssend - 1 [if]", "creditssend = creditssend-2"}, "creditssend",
         "7"},
        {"credits, charge 0.5, 1 pdu", CREDITS, "0.5", 0, 0, nullptr, 1, {{1}},
         {"creditssend = creditssend - 1 [if]",
          "creditssenddec = COALESCE(creditssenddec, 0)+500000000"},
         "CONCAT(creditssend, '/', creditssenddec)", "9/500000000"},
        // A fraction column never written is NULL: the half credit is still given back.
        {"credits without a fraction yet, charge 0.5", "creditssend='10'", "0.5", 0, 0, nullptr,
         1, {{1}},
         {"creditssend = creditssend - 1 [if]",
          "creditssenddec = COALESCE(creditssenddec, 0)+500000000"},
         "CONCAT(creditssend, '/', creditssenddec)", "9/500000000"},
        {"credits, none acknowledged under NOCHARGEFAILED", CREDITS, "1", 0,
         CONNECTOR_FLAG2_NOCHARGEFAILED, nullptr, 1, {{1, 0}},
         {"creditssend = creditssend - 1 [if]", "creditssend = creditssend+1"}, "creditssend",
         "10"},
        {"CHARGE 0.02 wins over the charge list", BALANCE, "0.0001", 0, 0, "list5", 1,
         {{1, -1, "0.02"}},
         {"charge_balance = charge_balance - 0.0001 [if]",
          "charge_balance = charge_balance + 0.0001 - ( + 0.02 )"},
         "charge_balance", "9.9800"},
        {"the charge list per pdu", BALANCE, "0.0001", 0, 0, "list005", 1, {{2}},
         {"charge_balance = charge_balance - 0.0001 [if]",
          "charge_balance = charge_balance + 0.0001 - ( + 2 * 0.05 )"},
         "charge_balance", "9.9000"},
        {"a report is never charged", BALANCE, "0.0001", 0, 0, nullptr, 0,
         {{1, -1, "1", MGP_MSGTYPE_DLR}}, {}, "charge_balance", "10.0000"},
        {"two messages batched in one statement", BALANCE, "0.0001",
         CONNECTOR_FLAG3_BATCH_USER_UPDATES, 0, nullptr, 2, {{1}, {1}},
         {"charge_balance = charge_balance + 0.0001 + 0.0001 - ( + 0.0001 + 0.0001 + 0.0001 + "
          "0.0001 )"},
         "charge_balance", "9.9998"},
        // Charges reach SQL only as amounts: other text is logged and the default applies.
        {"CHARGE that is no amount", BALANCE, "0.0001", 0, 0, nullptr, 1,
         {{1, -1, "0.02 WHERE 1=1; DROP TABLE zt_zovuser; --"}},
         {"charge_balance = charge_balance - 0.0001 [if]",
          "charge_balance = charge_balance + 0.0001 - ( + 0.0001 )"},
         "charge_balance", "9.9999"},
        {"charge list result that is no amount", BALANCE, "0.0001", 0, 0, "listbad", 1, {{1}},
         {"charge_balance = charge_balance - 0.0001 [if]",
          "charge_balance = charge_balance + 0.0001 - ( + 0.0001 )"},
         "charge_balance", "9.9999"},
        {"DEFAULT_CHARGE that is no amount", BALANCE, "1 OR 1=1", 0, 0, nullptr, 1, {{2}},
         {"charge_balance = charge_balance - 0.0001 [if]",
          "charge_balance = charge_balance + 0.0001 - ( + 2 * 0.0001 )"},
         "charge_balance", "9.9998"},
        {"amounts printed as parsed", BALANCE, "0.00010", 0, 0, nullptr, 1, {{1, -1, " 0.250"}},
         {"charge_balance = charge_balance - 0.0001 [if]",
          "charge_balance = charge_balance + 0.0001 - ( + 0.25 )"},
         "charge_balance", "9.7500"},
        // A message reassembled from 3 parts had 3 reservations, all given back.
        {"credits, merged from 3 parts", CREDITS, "1", 0, 0, nullptr, 3, {{1, -1, nullptr, 0, 3}},
         {"creditssend = creditssend - 1 [if]", "creditssend = creditssend - 1 [if]",
          "creditssend = creditssend - 1 [if]"},
         "creditssend", "7"},
        {"balance, merged from 3 parts", BALANCE, "0.0001", 0, 0, nullptr, 3,
         {{1, -1, nullptr, 0, 3}},
         {"charge_balance = charge_balance - 0.0001 [if]",
          "charge_balance = charge_balance - 0.0001 [if]",
          "charge_balance = charge_balance - 0.0001 [if]",
          "charge_balance = charge_balance + 3 * 0.0001 - ( + 3 * 0.0001 )"},
         "charge_balance", "9.9997"},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string user = "u" + std::to_string(++n);
        set_default_charge(c.dcharge);
        set_flags(in_.conn, CONNECTOR_FLAGS3, c.in_flags3);
        set_flags(out_.conn, CONNECTOR_FLAGS2, c.out_flags2);
        out_.conn->charges = c.list != nullptr ? filterlist_findbyname(c.list) : nullptr;
        connectorchild_t *cc = login(user, c.user);
        std::string id = column(user, "userid");
        size_t from = trace().size();
        for (int i = 0; i < c.reservations; i++)
            ASSERT_EQ(access_take_parts(cc, 1), 0);
        for (const Msg &m : c.msgs)
            sent(user, m);
        user_ops_flush(1);
        EXPECT_EQ(updates(trace(from), id), c.statements);
        EXPECT_EQ(column(user, c.col), c.expect);
    }
}

TEST_F(CreditsTest, DisabledCreditsChargeNothingButStillCheck)
{
    disable_credits = 1;
    connectorchild_t *cc = login("d", "charge_balance=0");
    size_t from = trace().size();
    EXPECT_EQ(access_checkcredit_for_pdus(cc, 1, nullptr), 16);
    EXPECT_EQ(access_take_parts(cc, 1), 0);
    sent("d", Msg{2});
    sent("d", Msg{1, -1, nullptr, MGP_MSGTYPE_HLR_LOOKUP});
    user_ops_flush(1);
    std::string t = trace(from);
    EXPECT_TRUE(contains(t, "charge_balance >= 0.0001 AS cansend")) << t;
    EXPECT_EQ(count(t, "UPDATE"), 0) << t;
}

// The condition each kind of user is checked with, and its answers: 0, 16 (no credit),
// 10 (locked: the session is told to end).
TEST_F(CreditsTest, CreditCheck)
{
    struct Case {
        const char *what, *extra;
        int npdus;
        const char *column;
        int ret;
        const char *condition;
    } cases[] = {
        {"balance enough", "charge_balance=0.0003", 3, nullptr, 0,
         "(allowpostpaid and (charge_balance_postpaid_limit is null or charge_balance > "
         "charge_balance_postpaid_limit)) or charge_balance >= 3 * 0.0001 AS cansend"},
        {"balance short", "charge_balance=0.0002", 3, nullptr, 16, "charge_balance >= 3 * 0.0001"},
        {"postpaid without limit", "charge_balance=-50, allowpostpaid=1", 1, nullptr, 0,
         "charge_balance >= 0.0001 AS cansend"},
        {"postpaid at its limit", "charge_balance=-5, allowpostpaid=1, "
         "charge_balance_postpaid_limit=-5", 1, nullptr, 16, "cansend"},
        {"credits enough", "creditssend='3'", 3, nullptr, 0, "allowpostpaid or creditssend >= 3"},
        {"credits short", "creditssend='2'", 3, nullptr, 16, "creditssend >= 3"},
        {"credits postpaid", "creditssend='0', allowpostpaid=1", 1, nullptr, 0, "creditssend >= 1"},
        {"lookups left", "creditssend='0', creditslookup=1", 1, "creditslookup", 0,
         "SELECT creditslookup >= 1"},
        {"no lookups left", "creditssend='9', creditslookup=0", 1, "creditslookup", 16,
         "SELECT creditslookup >= 1"},
        {"locked", "charge_balance=10, lockeduntil=NOW() + INTERVAL 1 HOUR", 1, nullptr, 10,
         "cansend"},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string user = "c" + std::to_string(++n);
        connectorchild_t *cc = nullptr;
        if (contains(c.extra, "lockeduntil")) {
            // A lock set after the login: the check finds it in the row.
            cc = login(user, "charge_balance=10");
            ASSERT_TRUE(UserTable::sql("UPDATE zt_zovuser SET " + std::string(c.extra) +
                                       " WHERE username='" + user + "'"));
        } else {
            cc = login(user, c.extra);
        }
        size_t from = trace().size();
        EXPECT_EQ(access_checkcredit_for_pdus(cc, c.npdus, c.column), c.ret);
        EXPECT_TRUE(contains(trace(from), c.condition)) << trace(from);
        EXPECT_EQ((cc_getflags(cc) & CC_FLAG_USER_LOCKED) != 0, c.ret == 10);
    }
    // Without a logged-in user there is nothing to check.
    connectorchild_t *nobody = connector_createchild(in_.conn);
    sessions_.push_back(nobody);
    EXPECT_EQ(access_checkcredit_for_pdus(nobody, 1, nullptr), 0);
}

// With CACHE_USER_READS two checks in one wall-clock second read the row once.
TEST_F(CreditsTest, CachedCheckReadsOncePerSecond)
{
    connectorchild_t *cc = login("cached", "charge_balance=10");
    for (int cache : {0, 1}) {
        SCOPED_TRACE(cache ? "cached" : "not cached");
        set_flags(in_.conn, CONNECTOR_FLAGS3, cache ? CONNECTOR_FLAG3_CACHE_USER_READS : 0);
        // Retried when the second turns between the two checks.
        for (int attempt = 0; attempt < 20; attempt++) {
            size_t from = trace().size();
            time_t before = time(nullptr);
            EXPECT_EQ(access_checkcredit_for_pdus(cc, 1, nullptr), 0);
            EXPECT_EQ(access_checkcredit_for_pdus(cc, 1, nullptr), 0);
            if (time(nullptr) != before)
                continue;
            // The first check of a cached run may reuse the last result of that second.
            int queries = count(trace(from), "AS cansend");
            if (cache) {
                EXPECT_LE(queries, 1);
            } else {
                EXPECT_EQ(queries, 2);
            }
            break;
        }
    }
}

TEST_F(CreditsTest, LookupsCountedInTheirColumn)
{
    connectorchild_t *cc = login("hlr", "charge_balance=10, creditslookup=5");
    (void)cc;
    sent("hlr", Msg{1, -1, nullptr, MGP_MSGTYPE_HLR_LOOKUP});
    EXPECT_EQ(column("hlr", "CONCAT(creditslookup, '/', charge_balance)"), "4/10.0000");
}

// A charged user that is not the sender: a message with its own CHARGE, sent where a user
// is logged in, is charged to that user with nothing reserved.
TEST_F(CreditsTest, ChargeWithoutSenderFallsToTheSendingUser)
{
    connectorchild_t *cc = login("receiver", "charge_balance=10");
    QE *qe = qe_create();
    qe_option_add(qe, MGP_KEY_CHARGE, "0.5");
    qe_option_addint(qe, MGP_KEY_PDUSEQMAX, 2);
    qe->npdusacked = 2;
    access_chargemore(cc, qe);
    // Without CHARGE nobody pays.
    qe_option_delete(qe, MGP_KEY_CHARGE);
    access_chargemore(cc, qe);
    qe_free0(qe);
    EXPECT_EQ(column("receiver", "charge_balance"), "9.0000");
}

TEST_F(CreditsTest, BalanceQuery)
{
    connectorchild_t *bal = login("rich", "charge_balance=12.5");
    connectorchild_t *cred = login("counted", "creditssend='7'");
    TestBuf b;
    vbuf_append(&b.b, "stale");
    access_get_charge_balance(bal, &b.b, nullptr, nullptr);
    EXPECT_EQ(b.str(), "12.5000");
    access_get_charge_balance(cred, &b.b, nullptr, nullptr);
    EXPECT_EQ(b.str(), ""); // a credits user has no balance
    access_get_charge_balance(cred, &b.b, "creditssend", nullptr);
    EXPECT_EQ(b.str(), "7");
    access_get_charge_balance(cred, &b.b, nullptr, "rich");
    EXPECT_EQ(b.str(), "12.5000");
    access_get_charge_balance(cred, &b.b, nullptr, "x' OR '1'='1");
    EXPECT_EQ(b.str(), "");
}

// A statement that fails keeps its change pending; the next flush writes it.
TEST_F(CreditsTest, FailedWriteStaysQueued)
{
    connectorchild_t *bal = login("kept", "charge_balance=10");
    connectorchild_t *cred = login("keptc", "creditssend='10', creditssenddec=0");
    connectorchild_t *nofrac = login("keptn", "creditssend='10'");
    set_default_charge("0.5");
    // Reserved while the table is there (a reservation is its own statement); the
    // corrections after sending meet the outage.
    for (connectorchild_t *cc : {bal, cred, nofrac})
        ASSERT_EQ(access_take_parts(cc, 1), 0);
    ASSERT_TRUE(UserTable::sql("RENAME TABLE zt_zovuser TO zt_away"));
    sent("kept", Msg{3});
    sent("keptc", Msg{3});
    sent("keptn", Msg{3});
    user_ops_flush(1);
    ASSERT_TRUE(UserTable::sql("RENAME TABLE zt_away TO zt_zovuser"));
    EXPECT_EQ(column("kept", "charge_balance"), "9.5000");
    user_ops_flush(1);
    EXPECT_EQ(column("kept", "charge_balance"), "8.5000");
    // 1 reserved, then 3 x 0.5 - 1 = 0.5 more.
    EXPECT_EQ(column("keptc", "CONCAT(creditssend, '/', creditssenddec)"), "9/-500000000");
    EXPECT_EQ(column("keptn", "CONCAT(creditssend, '/', creditssenddec)"), "9/-500000000");
}

// Batched changes are written when the pending map goes at shutdown, not dropped.
TEST_F(CreditsTest, ShutdownWritesWhatIsPending)
{
    set_flags(in_.conn, CONNECTOR_FLAGS3, CONNECTOR_FLAG3_BATCH_USER_UPDATES);
    connectorchild_t *cc = login("late", "charge_balance=10");
    ASSERT_EQ(access_take_parts(cc, 1), 0);
    sent("late", Msg{2});
    EXPECT_EQ(column("late", "charge_balance"), "10.0000");
    user_ops_shutdown();
    EXPECT_EQ(column("late", "charge_balance"), "9.9998");
    // Without the pending map a change is written at once.
    ASSERT_EQ(access_take_parts(cc, 1), 0);
    EXPECT_EQ(column("late", "charge_balance"), "9.9997");
}

// Batched charges of many messages stay pending, summed once their terms grow long, and
// reach SQL in one statement with the exact total.
TEST_F(CreditsTest, LongBatchIsSummedNotWrittenEarly)
{
    set_flags(in_.conn, CONNECTOR_FLAGS3, CONNECTOR_FLAG3_BATCH_USER_UPDATES);
    connectorchild_t *cc = login("many", "charge_balance=10");
    std::string id = column("many", "userid");
    size_t from = trace().size();
    for (int i = 0; i < 300; i++) {
        ASSERT_EQ(access_take_parts(cc, 1), 0);
        sent("many", Msg{3, -1, "0.001"});
    }
    EXPECT_EQ(count(trace(from), "UPDATE"), 0);
    user_ops_flush(1);
    std::vector<std::string> written = updates(trace(from), id);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_LT(written[0].size(), 2100u) << written[0];
    // 10 - 300 * 3 * 0.001
    EXPECT_EQ(column("many", "charge_balance"), "9.1000");
}

// Many instances charge one user while flushes run: every charge arrives exactly once.
TEST_F(CreditsTest, ConcurrentChargesAndFlushesKeepExactTotals)
{
    set_flags(in_.conn, CONNECTOR_FLAGS3, CONNECTOR_FLAG3_BATCH_USER_UPDATES);
    const int threads = 4, each = 150;
    std::vector<connectorchild_t *> ccs;
    login("busy", "charge_balance=100");
    for (int t = 0; t < threads; t++)
        ccs.push_back(session_of("busy"));
    with_flushes(threads, [&](int t) {
        for (int i = 0; i < each; i++) {
            EXPECT_EQ(access_take_parts(ccs[t], 1), 0);
            sent("busy", Msg{2}); // one reservation, two pdus: 0.0002 in all
        }
    });
    // 100 - 4 * 150 * 0.0002
    EXPECT_EQ(column("busy", "charge_balance"), "99.8800");
}

// Sessions of one user reserving at once, with flushes running: no reservation takes the
// user below what the row allows, and every part the balance pays for can be taken.
TEST_F(CreditsTest, ReservationsAtOnceNeverOverdraw)
{
    struct Case {
        const char *what;
        int flags3;
        const char *user, *col, *empty;
    } cases[] = {
        {"balance, one statement each", 0, "charge_balance=0.0010", "charge_balance", "0.0000"},
        {"credits, one statement each", 0, "creditssend='10', creditssenddec=0", "creditssend",
         "0"},
        {"balance, batched", CONNECTOR_FLAG3_BATCH_USER_UPDATES, "charge_balance=0.0010",
         "charge_balance", "0.0000"},
        {"credits, batched", CONNECTOR_FLAG3_BATCH_USER_UPDATES,
         "creditssend='10', creditssenddec=0", "creditssend", "0"},
        {"balance, batched, row read once a second",
         CONNECTOR_FLAG3_BATCH_USER_UPDATES | CONNECTOR_FLAG3_CACHE_USER_READS,
         "charge_balance=0.0010", "charge_balance", "0.0000"},
        {"credits, batched, row read once a second",
         CONNECTOR_FLAG3_BATCH_USER_UPDATES | CONNECTOR_FLAG3_CACHE_USER_READS,
         "creditssend='10', creditssenddec=0", "creditssend", "0"},
    };
    const int threads = 4, each = 8; // 32 tries for 10 parts
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        set_flags(in_.conn, CONNECTOR_FLAGS3, c.flags3);
        std::string user = "race" + std::to_string(++n);
        std::vector<connectorchild_t *> ccs{login(user, c.user)};
        for (int t = 1; t < threads; t++)
            ccs.push_back(session_of(user));
        std::atomic<int> taken{0};
        with_flushes(threads, [&](int t) {
            for (int i = 0; i < each; i++)
                if (access_take_parts(ccs[t], 1) == 0)
                    taken++;
        });
        EXPECT_LE(taken.load(), 10);
        // A reservation refused while its neighbour's was being written is no loss: what
        // is left can be taken (a row read once a second may count a write twice until
        // the next second), and then no more.
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (taken.load() < 10 && std::chrono::steady_clock::now() < deadline) {
            if (access_take_parts(ccs[0], 1) == 0)
                taken++;
            else
                user_ops_flush(1);
        }
        user_ops_flush(1);
        EXPECT_EQ(taken.load(), 10);
        EXPECT_NE(access_take_parts(ccs[0], 1), 0);
        user_ops_flush(1);
        EXPECT_EQ(column(user, c.col), c.empty);
    }
}

// The reservation in one step: the condition and the subtraction are one UPDATE, so a user
// is never taken below what the row allows, whatever runs at once; what no message took
// goes back, and the messages the thread hands on take theirs from it.
TEST_F(CreditsTest, ReservationInOneStepAgainstTheBalance)
{
    struct Case {
        const char *what, *user;
        int npdus, want;
        const char *col, *expect;
    } cases[] = {
        {"balance for exactly 3", "charge_balance=0.0003", 3, 0, "charge_balance", "0.0000"},
        {"balance for 2 of 3", "charge_balance=0.0002", 3, 16, "charge_balance", "0.0002"},
        {"postpaid", "charge_balance=0, allowpostpaid=1", 2, 0, "charge_balance", "-0.0002"},
        {"credits for 2 of 3", "creditssend='2', creditssenddec=0", 3, 16, "creditssend", "2"},
        {"credits for 3", "creditssend='3', creditssenddec=0", 3, 0, "creditssend", "0"},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string user = "r" + std::to_string(++n);
        connectorchild_t *cc = login(user, c.user);
        EXPECT_EQ(access_reserve_for_pdus(cc, c.npdus), c.want);
        EXPECT_EQ(column(user, c.col), c.expect);
        if (c.want != 0)
            continue;
        // Taken by the messages: the check passes on what is held, nothing more is charged
        // at receive, and nothing goes back.
        size_t from = trace().size();
        EXPECT_EQ(access_checkcredit_for_pdus(cc, c.npdus, nullptr), 0);
        EXPECT_EQ(access_take_parts(cc, c.npdus), 0);
        access_reserve_release(cc);
        user_ops_flush(1);
        EXPECT_EQ(count(trace(from), "UPDATE"), 0) << trace(from);
        EXPECT_EQ(column(user, c.col), c.expect);
    }

    // A reservation no message took goes back whole; one partly taken, the rest.
    connectorchild_t *cc = login("back", "charge_balance=1");
    ASSERT_EQ(access_reserve_for_pdus(cc, 4), 0);
    EXPECT_EQ(column("back", "charge_balance"), "0.9996");
    ASSERT_EQ(access_take_parts(cc, 1), 0);
    access_reserve_release(cc);
    EXPECT_EQ(column("back", "charge_balance"), "0.9999");
    // Released: the next reservation at receive is charged again.
    ASSERT_EQ(access_take_parts(cc, 1), 0);
    EXPECT_EQ(column("back", "charge_balance"), "0.9998");

    // A check that passed a moment ago (here from the cache) may be stale: another session
    // or node spent the credit since. The row at the UPDATE decides.
    set_flags(in_.conn, CONNECTOR_FLAGS3, CONNECTOR_FLAG3_CACHE_USER_READS);
    connectorchild_t *stale = login("stale", "charge_balance=0.0001");
    ASSERT_EQ(access_checkcredit_for_pdus(stale, 1, nullptr), 0);
    ASSERT_TRUE(UserTable::sql("UPDATE zt_zovuser SET charge_balance=0 WHERE username='stale'"));
    EXPECT_EQ(access_reserve_for_pdus(stale, 1), 16);
    EXPECT_EQ(column("stale", "charge_balance"), "0.0000");
}

// A long text is reserved at receive for its parts and given back the same after sending,
// counted on the receiving connector both times.
TEST_F(CreditsTest, LongTextIsReservedAndSettledByItsParts)
{
    in_.conn->messagelength = 160;
    in_.conn->longmessage = 4;
    connectorchild_t *cc = login("long", BALANCE);
    std::string id = column("long", "userid");
    QE *qe = qe_create();
    qe_option_add(qe, MGP_KEY_CONNECTOR, connector_name(in_.conn));
    qe_option_add(qe, MGP_KEY_USERNAME, "long");
    qe_option_add(qe, MGP_KEY_MESSAGE, std::string(400, 'a').c_str());
    qe_option_addint(qe, MGP_KEY_PDUSEQMAX, 3);
    qe->npdusacked = 3;
    EXPECT_EQ(access_chargeable_parts(in_.conn, qe), 3);
    size_t from = trace().size();
    ASSERT_EQ(access_take_parts(cc, access_chargeable_parts(in_.conn, qe)), 0);
    access_chargemore(out_.cc, qe);
    user_ops_flush(1);
    EXPECT_EQ(updates(trace(from), id),
              (std::vector<std::string>{"charge_balance = charge_balance - 0.0003 [if]",
                                        "charge_balance = charge_balance + 3 * 0.0001 - ( + 3 "
                                        "* 0.0001 )"}));
    EXPECT_EQ(column("long", "charge_balance"), "9.9997");
    // Beyond LONGMESSAGE it counts LONGMESSAGE; a mail counts one.
    qe_option_replace(qe, MGP_KEY_MESSAGE, std::string(3000, 'a').c_str());
    EXPECT_EQ(access_chargeable_parts(in_.conn, qe), 4);
    qe_option_replaceint(qe, MGP_KEY_MSGTYPE, MGP_MSGTYPE_EMAIL);
    EXPECT_EQ(access_chargeable_parts(in_.conn, qe), 1);
    qe_free0(qe);
}

class CreditServiceTest : public CreditsTest {
protected:
    void SetUp() override
    {
        services_init();
        service_connect_timeout_ms = 2000;
        start("CREDIT_SERVICE=credit\n>\nSERVICE credit <\nURL=http://" + server_.url() +
              "/api\n>\n");
        if (started_) {
            ASSERT_EQ(services_create_all(table_.conf), 0);
        }
    }
    void TearDown() override
    {
        CreditsTest::TearDown();
        services_cleanup();
        service_connect_timeout_ms = 3000;
    }

    std::atomic<int> status_{200};
    HttpServer server_{[this](const HttpRequest &) {
        HttpReply r;
        r.status = status_.load();
        return r;
    }};
};

// The service takes the change while it answers; when it fails, SQL writes it.
TEST_F(CreditServiceTest, ServiceFirstThenSql)
{
    connectorchild_t *cc = login("svc", "charge_balance=10");
    std::string id = column("svc", "userid");
    size_t from = trace().size();
    ASSERT_EQ(access_take_parts(cc, 1), 0);
    sent("svc", Msg{3});
    std::vector<HttpRequest> reqs = server_.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/api/credits/update");
    EXPECT_EQ(reqs[0].body, "{ \"userid\": " + id +
                                ", \"column\": \"charge_balance\", \"adds\": \"\", "
                                "\"subs\": \" + 0.0001\" }");
    EXPECT_EQ(reqs[1].body, "{ \"userid\": " + id +
                                ", \"column\": \"charge_balance\", \"adds\": \" + 0.0001\", "
                                "\"subs\": \" + 3 * 0.0001\" }");
    EXPECT_EQ(count(trace(from), "UPDATE"), 0);
    EXPECT_EQ(column("svc", "charge_balance"), "10.0000");

    status_ = 500;
    from = trace().size();
    ASSERT_EQ(access_take_parts(cc, 1), 0);
    EXPECT_EQ(server_.requests().size(), 3u);
    EXPECT_EQ(updates(trace(from), id),
              std::vector<std::string>{"charge_balance = charge_balance - ( + 0.0001 )"});
    EXPECT_EQ(column("svc", "charge_balance"), "9.9999");
}

TEST(CreditAmounts, ParsedStrictlyAndPrintedBack)
{
    struct Case {
        const char *text;
        const char *printed; // nullptr: refused
    } cases[] = {
        {"0.0001", "0.0001"}, {"1", "1"},          {" 0.50 ", "0.5"},  {"-0.5", "-0.5"},
        {"-3.25", "-3.25"},   {"0.123456789", "0.123456789"},          {"12.", nullptr},
        {".5", nullptr},      {"0.1234567891", nullptr},               {"1e3", nullptr},
        {"", nullptr},        {"1 + 1", nullptr}, {"1; DROP TABLE x", nullptr},
        {"--1", nullptr},     {"99999999999", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        amount_t a;
        int rc = credits_parse_amount(c.text, &a);
        EXPECT_EQ(rc, c.printed != nullptr ? 0 : -1);
        if (rc == 0) {
            EXPECT_EQ(credits_amount_text(&a), c.printed);
        }
    }
}

} // namespace
