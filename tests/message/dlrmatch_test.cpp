// Matching incoming reports to their records and the report messages that go back to the
// sender: by SMSC id, by id and address, unknown ids, intermediate then final reports,
// request values, parts, and a receipt that races the submit response.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "connector/ccsettings.h"
#include "connector/ccstate.h"
#include "connector/connector.h"
#include "message/dlr.h"
#include "message/dlrindex.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "runtime/memory.h"
#include "runtime/pbuf.h"
#include "support/dlrfixture.h"

namespace {

std::mutex g_mu;
std::vector<QE *> g_received;

int g_handoff_rc = 0; // what handing a message on answers; 7: the store refused it

int capture(connectorchild_t *, QE *qe, qeid_t *, vbuf_t *)
{
    std::lock_guard<std::mutex> l(g_mu);
    if (g_handoff_rc != 0) {
        qe_free0(qe);
        return g_handoff_rc;
    }
    g_received.push_back(qe);
    return 0;
}

struct DlrMatchTest : DlrFixture {
    void SetUp() override
    {
        DlrFixture::SetUp();
        dlr_services = dlr_services_t{};
        dlr_services.handle_received = capture;
    }
    void TearDown() override
    {
        g_handoff_rc = 0;
        clear_received();
        dlr_services = dlr_services_t{};
        DlrFixture::TearDown();
    }
    static void clear_received()
    {
        std::lock_guard<std::mutex> l(g_mu);
        for (QE *qe : g_received)
            qe_free0(qe);
        g_received.clear();
    }
    static std::vector<std::string> received_origids()
    {
        std::lock_guard<std::mutex> l(g_mu);
        std::vector<std::string> ids;
        for (QE *qe : g_received) {
            const char *o = qe_option_get(qe, MGP_KEY_ORIGID);
            ids.push_back(o != nullptr ? o : "");
        }
        return ids;
    }
    // A message queued with a report request and answered by the SMSC with kw.
    void sent(const char *id, const char *dest, const char *kw, int value, const char *source = "src")
    {
        QE *qe = message(id, dest, source);
        dlr_add(in.cc, qe, value);
        if (kw != nullptr)
            dlr_update(out.cc, qe, kw);
        qe_free0(qe);
    }
    int report(const char *kw, const char *dest, int status, const char *partid = nullptr,
               connectorchild_t *arrival = nullptr)
    {
        dlrinfo_t info;
        dlrinfo_init(&info);
        if (kw != nullptr)
            vbuf_append(&info.keyword, kw);
        if (partid != nullptr)
            vbuf_append(&info.part_id, partid);
        info.status = (mgp_status_t)status;
        int r = dlr_extract_and_send(arrival != nullptr ? arrival : out.cc, "smsc-src", dest, &info,
                                     nullptr);
        dlrinfo_destroy(&info);
        return r;
    }
};

struct Rec {
    const char *id, *dest, *kw;
    int value;
};
struct Rep {
    const char *kw, *dest;
    int status;
    const char *expect; // ORIGID of the report message; "" none forwarded
    int result;
};
struct MatchCase {
    const char *name;
    int minmatch;
    std::vector<Rec> records;
    std::vector<Rep> reports;
    int left; // records still in the engine
};

TEST_F(DlrMatchTest, MatchingTable)
{
    const int D = MGP_STATUS_DELIVERED, F = MGP_STATUS_FAILED, I = MGP_STATUS_INPROCESS;
    std::vector<MatchCase> cases = {
        {"by id, leading zeros", 0, {{"1", "491", "123", 1}}, {{"000123", "x", D, "1", 1}}, 0},
        {"zeros only", 0, {{"1", "491", "0", 1}}, {{"0000", "x", D, "", 0}}, 1},
        {"unknown id", 0, {{"1", "491", "123", 1}}, {{"124", "x", D, "", 0}}, 1},
        {"first unheld with the id, any address", 0,
         {{"1", "111", "55", 1}, {"2", "222", "55", 1}}, {{"55", "999", D, "1", 1}}, 1},
        {"by id and longest address suffix", 4,
         {{"1", "4917012345", "55", 1}, {"2", "4917099345", "55", 1}},
         {{"55", "5", D, "", 0}, {"55", "017012345", D, "1", 1}}, 1},
        {"equal destination beats an earlier suffix", 3,
         {{"1", "9917012345", "55", 1}, {"2", "4917012345", "55", 1}},
         {{"55", "4917012345", D, "2", 1}}, 1},
        {"intermediate then final", 0, {{"1", "491", "77", 3}},
         {{"77", "x", I, "1", 1}, {"77", "x", D, "1", 1}, {"77", "x", D, "", 0}}, 0},
        {"intermediate not asked for", 0, {{"1", "491", "77", 1}},
         {{"77", "x", I, "", 1}, {"77", "x", F, "1", 1}}, 0},
        {"value 8 suppresses delivered", 0, {{"1", "491", "7", 9}, {"2", "491", "8", 9}},
         {{"7", "x", D, "", 1}, {"8", "x", F, "2", 1}}, 0},
        {"value 16 suppresses failed", 0, {{"1", "491", "7", 17}, {"2", "491", "8", 17}},
         {{"7", "x", F, "", 1}, {"8", "x", D, "2", 1}}, 0},
        {"fake forwards nothing and ends", 0, {{"1", "491", "7", 5}}, {{"7", "x", D, "", 1}}, 0},
    };
    for (const MatchCase &c : cases) {
        SCOPED_TRACE(c.name);
        out.conn->dlrminmatchlength = c.minmatch;
        for (const Rec &r : c.records)
            sent(r.id, r.dest, r.kw, r.value);
        for (const Rep &rep : c.reports) {
            clear_received();
            EXPECT_EQ(report(rep.kw, rep.dest, rep.status), rep.result) << rep.kw << " " << rep.dest;
            std::vector<std::string> got = received_origids();
            if (*rep.expect == '\0')
                EXPECT_TRUE(got.empty());
            else
                EXPECT_EQ(got, std::vector<std::string>{rep.expect});
        }
        EXPECT_EQ(records(), c.left);
        // Next case on an empty engine.
        mutex_lock(dlr_engine.busy_lock);
        std::vector<dlr_t *> all;
        for (auto &e : dlr_engine.slots)
            all.push_back(e.first);
        for (dlr_t *d : all)
            dlr_remove_locked(d);
        mutex_unlock(dlr_engine.busy_lock);
        clear_received();
    }
}

// Two SMSCs may number their ids alike: a receipt is for a message that left through the
// connector it arrived on, or through one that connector names as reaching the same SMSC
// (a receiver bind and its transmitter). A record kept from before sending connectors were
// recorded is matched as it was.
TEST_F(DlrMatchTest, AReceiptMatchesOnlyMessagesSentTowardsItsSmsc)
{
    dlr_services.reaches_same_smsc = connector_reaches_same_smsc;
    TestConnector other{PROTOCOL_SMPP, "other"}, rx{PROTOCOL_SMPP, "rx"};
    rx.conn->settings->dlr_connectors = pbuf_create(1, 1, nullptr);
    pbuf_append(rx.conn->settings->dlr_connectors, xstrdup("out"));
    const int D = MGP_STATUS_DELIVERED, I = MGP_STATUS_INPROCESS;
    sent("1", "491", "1001", 3);
    struct {
        connectorchild_t *arrival;
        const char *kw;
        int status;
        const char *expect;
    } cases[] = {
        {other.cc, "1001", D, ""},    // another SMSC's own message 1001
        {other.cc, "0001001", D, ""}, // nor by the loose numeric match
        {rx.cc, "0001001", I, "1"},   // the receiver named with out
        {out.cc, "1001", D, "1"},     // and out itself
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.arrival->connector->name) + " " + c.kw);
        clear_received();
        report(c.kw, "x", c.status, nullptr, c.arrival);
        std::vector<std::string> got = received_origids();
        if (*c.expect == '\0')
            EXPECT_TRUE(got.empty());
        else
            EXPECT_EQ(got, std::vector<std::string>{c.expect});
    }
    EXPECT_EQ(records(), 0);

    // Kept from an older version: no sending connector, matched from anywhere.
    QE *qe = message("2", "491", "src");
    dlr_add(in.cc, qe, 1);
    dlr_update(nullptr, qe, "1002");
    qe_free0(qe);
    clear_received();
    report("1002", "x", D, nullptr, other.cc);
    EXPECT_EQ(received_origids(), std::vector<std::string>{"2"});
}

TEST_F(DlrMatchTest, ReportMessageGoesBackToTheSender)
{
    configure("DLRVP=120\n");
    QE *qe = message("42", "456", "sender");
    qe_option_add(qe, MGP_KEY_ORIGDESTADDR, "123");
    qe_option_add(qe, MGP_KEY_MESSAGEIDIN, "their-7");
    qe_option_add(qe, MGP_KEY_USERNAME, "alice");
    qe_option_add(qe, MGP_KEY_CHARGE, "0.05");
    qe_option_addint(qe, MGP_KEY_PDUSEQMAX, 3);
    dlr_add(in.cc, qe, 1);
    dlr_update(out.cc, qe, "abc");
    qe_free0(qe);

    dlrinfo_t info;
    dlrinfo_init(&info);
    vbuf_append(&info.keyword, "abc");
    vbuf_append(&info.err, "000");
    vbuf_append(&info.infotext, "0B1");
    out.conn->flags2 |= CONNECTOR_FLAG2_DLR_ERR_HEX;
    info.status = MGP_STATUS_FAILED;
    EXPECT_EQ(dlr_extract_and_send(out.cc, "smsc", "456", &info, nullptr), 1);
    dlrinfo_destroy(&info);

    ASSERT_EQ(g_received.size(), 1u);
    QE *r = g_received[0];
    EXPECT_EQ(qe_option_getint(r, MGP_KEY_MSGTYPE, 0), MGP_MSGTYPE_DLR);
    EXPECT_EQ(qe_option_getint(r, MGP_KEY_STATUS, 0), MGP_STATUS_FAILED);
    EXPECT_EQ(qe_option_getint(r, MGP_KEY_VP, 0), 120);
    EXPECT_STREQ(qe_option_get(r, MGP_KEY_ORIGID), "42");
    EXPECT_STREQ(qe_option_get(r, MGP_KEY_ROUTEDLR), "in");
    EXPECT_STREQ(qe_option_get(r, MGP_KEY_DESTADDR), "123");
    EXPECT_STREQ(qe_option_get(r, MGP_KEY_SOURCEADDR), "sender");
    EXPECT_STREQ(qe_option_get(r, MGP_KEY_MESSAGEIDIN), "their-7");
    EXPECT_STREQ(qe_option_get(r, MGP_KEY_XUSERNAME), "alice");
    EXPECT_STREQ(qe_option_get(r, MGP_KEY_ORIGINAL_CHARGE), "3*0.05");
    EXPECT_EQ(qe_option_getint(r, MGP_KEY_BUFFEREDSTATUS, 0), 0xB1);
    EXPECT_EQ(records(), 0);
}

// A final receipt's record goes only once its report is durably queued: until then it
// stays (and with it its stored copy), and a report that was refused leaves it for the
// receipt that the SMSC sends again.
TEST_F(DlrMatchTest, RecordGoesOnlyOnceItsReportIsDurable)
{
    struct Pending {
        QE *qe;
        void (*done)(void *, int);
        void *arg;
    };
    static std::vector<Pending> pending;
    dlr_services.handle_received_then = [](connectorchild_t *, QE *qe, qeid_t *, void (*done)(void *, int),
                                           void *arg) {
        pending.push_back({qe, done, arg});
        return 0;
    };
    auto settle = [](int rc) {
        ASSERT_EQ(pending.size(), 1u);
        Pending p = pending.back();
        pending.clear();
        qe_free0(p.qe);
        p.done(p.arg, rc);
    };
    sent("7", "491", "77", 1);
    EXPECT_EQ(report("77", "491", MGP_STATUS_DELIVERED), 1);
    EXPECT_EQ(records(), 1) << "gone before its report was saved";
    settle(1);
    EXPECT_EQ(records(), 1) << "a refused report took the record with it";
    EXPECT_EQ(report("77", "491", MGP_STATUS_DELIVERED), 1) << "the receipt sent again is not matched";
    EXPECT_EQ(records(), 1);
    settle(0);
    EXPECT_EQ(records(), 0);
}

TEST_F(DlrMatchTest, ReportForPartsReachesEveryPart)
{
    for (const char *p : {"11", "12", "13"})
        sent(p, "491", nullptr, 1);
    QE *qe = message("10", "491", "src");
    for (const char *p : {"11", "12", "13"})
        qe_option_add(qe, MGP_KEY_PART_ID, p);
    dlr_add(in.cc, qe, 1);
    dlr_update(out.cc, qe, "900");
    qe_free0(qe);

    EXPECT_EQ(report("900", "491", MGP_STATUS_DELIVERED), 1);
    std::vector<std::string> got = received_origids();
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), (std::set<std::string>{"11", "12", "13"}));
    EXPECT_EQ(records(), 0);

    // A report that names its record directly.
    clear_received();
    sent("20", "491", nullptr, 1);
    EXPECT_EQ(report(nullptr, "491", MGP_STATUS_DELIVERED, "20"), 1);
    EXPECT_EQ(received_origids(), std::vector<std::string>{"20"});
}

// Through a proxy peer every report is forwarded, even a fake record's, and the record
// waits, held, for the peer's answer.
TEST_F(DlrMatchTest, ProxyPeerGetsEveryReportAndDecidesTheRecordsEnd)
{
    static connectorchild_t *peer;
    peer = in.cc;
    dlr_services.getmyproxycc = [](connectorchild_t *) { return peer; };
    sent("1", "491", "77", 5);
    EXPECT_EQ(report("77", "491", MGP_STATUS_DELIVERED), 1);
    ASSERT_EQ(g_received.size(), 1u);
    QE *r = g_received[0];
    EXPECT_EQ(qe_rare(r)->dlr_post_response, dlr_post_response);
    EXPECT_EQ(records(), 1);
    EXPECT_EQ(find_by_keyword("77"), nullptr); // held until the peer answers

    qe_rare(r)->dlr_post_response(in.cc, r, 0);
    EXPECT_EQ(qe_rare(r)->dlr_proxydata, nullptr);
    EXPECT_EQ(records(), 0);
}

// The report of an HLR lookup answers the lookup and goes no further: with a proxy peer it
// is also the peer's answer and the record's end, never a hold that nobody gives back.
TEST_F(DlrMatchTest, HlrLookupReportBehindAProxyIsAnsweredAndEnds)
{
    static connectorchild_t *peer;
    static int replies, answered;
    peer = in.cc;
    replies = answered = 0;
    dlr_services.getmyproxycc = [](connectorchild_t *) { return peer; };
    dlr_services.hlrlookup_reply = [](connectorchild_t *, QE *) { replies++; };
    QE *qe = message("1", "491", "src");
    qe_option_addint(qe, MGP_KEY_MSGTYPE, MGP_MSGTYPE_HLR_LOOKUP);
    dlr_add(in.cc, qe, 1);
    dlr_update(out.cc, qe, "77");
    qe_free0(qe);

    dlrinfo_t info;
    dlrinfo_init(&info);
    vbuf_append(&info.keyword, "77");
    info.status = MGP_STATUS_DELIVERED;
    info.post_response = [](connectorchild_t *, QE *qe, int) {
        answered++;
        qe_rare_get(qe)->post_response = nullptr;
    };
    info.proxydata = kax_malloc(1);
    EXPECT_EQ(dlr_extract_and_send(out.cc, "smsc-src", "491", &info, nullptr), 1);
    dlrinfo_destroy(&info);
    EXPECT_EQ(replies, 1);
    EXPECT_EQ(answered, 1);
    EXPECT_TRUE(g_received.empty());
    EXPECT_EQ(records(), 0);
}

TEST_F(DlrMatchTest, StripAndFailover)
{
    out.conn->dlr_idstrip = 2;
    sent("1", "491", "12345", 1);
    EXPECT_EQ(report("XY", "491", MGP_STATUS_DELIVERED), 0);
    EXPECT_EQ(report("XY12345", "491", MGP_STATUS_DELIVERED), 1);
    EXPECT_EQ(received_origids(), std::vector<std::string>{"1"});

    // Unmatched with a failover connector that does not exist: lost with a warning.
    out.conn->dlr_failover = xstrdup("nowhere");
    EXPECT_EQ(report("XY999", "491", MGP_STATUS_DELIVERED), 0);
}

// An unmatched receipt goes on to the failover connector as a tunnelled report; one that a
// proxy peer waits to have answered takes the peer's answer with it, so it is answered once
// the failover connector is done with it, never left waiting.
TEST_F(DlrMatchTest, UnmatchedReceiptGoesToTheFailoverWithItsAnswer)
{
    static std::vector<QE *> routed;
    static connector_t *spare;
    routed.clear();
    spare = in.conn;
    out.conn->dlr_failover = xstrdup("spare");
    dlr_services.getbyname = [](const char *name) { return strcmp(name, "spare") == 0 ? spare : nullptr; };
    dlr_services.createqe = [](connectorchild_t *) { return qe_create(); };
    dlr_services.routeto = [](connectorchild_t *, QE *qe, int, connector_t *target, qeid_t *) {
        EXPECT_EQ(target, spare);
        routed.push_back(qe);
        return 0;
    };
    static int answered;
    answered = 0;
    dlrinfo_t info;
    dlrinfo_init(&info);
    vbuf_append(&info.keyword, "0042");
    info.status = MGP_STATUS_DELIVERED;
    info.post_response = [](connectorchild_t *, QE *qe, int) {
        answered++;
        qe_rare_get(qe)->post_response = nullptr;
    };
    int proxydata = 0;
    info.proxydata = &proxydata;
    EXPECT_EQ(dlr_extract_and_send(out.cc, "smsc-src", "491", &info, nullptr), 1);
    EXPECT_EQ(info.proxydata, nullptr); // taken over by the tunnelled report
    dlrinfo_destroy(&info);

    ASSERT_EQ(routed.size(), 1u);
    QE *qe = routed[0];
    EXPECT_EQ(qe_option_getint(qe, MGP_KEY_MSGTYPE, -1), MGP_MSGTYPE_TUNNEL_DLR);
    EXPECT_STREQ(qe_option_get(qe, MGP_KEY_MESSAGEIDIN), "0042");
    EXPECT_EQ(qe_option_getint(qe, MGP_KEY_STATUS, -1), MGP_STATUS_DELIVERED);
    EXPECT_STREQ(qe_option_get(qe, MGP_KEY_DESTADDR), "491");
    EXPECT_EQ(qe_rare(qe)->proxydata, &proxydata);
    ASSERT_NE(qe_rare(qe)->post_response, nullptr);
    qe_rare(qe)->post_response(in.cc, qe, 0);
    EXPECT_EQ(answered, 1);
    qe_rare_get(qe)->proxydata = nullptr;
    qe_free0(qe);
}

// A receipt that arrives while the submit response still holds the record is matched once
// the record is released: every report reaches its sender once, none is lost.
TEST_F(DlrMatchTest, ReceiptRacingTheSubmitResponseIsMatched)
{
    const int N = 300;
    std::vector<QE *> msgs;
    for (int i = 0; i < N; i++) {
        std::string id = std::to_string(1000 + i);
        QE *qe = message(id.c_str(), "491", "src");
        dlr_add(in.cc, qe, 1);
        msgs.push_back(qe);
    }
    std::atomic<int> indexed{0};
    std::atomic<int> reporting{0};
    std::thread responder([&] {
        for (int i = 0; i < N; i++) {
            // The submit response: the record is held while its SMSC id is entered.
            dlr_t *dlr = dlr_extractbyqe(msgs[i]);
            ASSERT_NE(dlr, nullptr);
            std::string kw = "k" + std::to_string(i);
            dlr->keyword = xstrdup(kw.c_str());
            dlr_save(dlr);
            indexed = i + 1;
            // Let go only once the receipt is on its way, so most receipts meet the hold.
            while (reporting.load() <= i)
                std::this_thread::yield();
            for (int y = 0; y < 20; y++)
                std::this_thread::yield();
            dlr_release(dlr);
        }
    });
    std::atomic<int> matched{0};
    std::thread receiver([&] {
        for (int i = 0; i < N; i++) {
            while (indexed.load() <= i)
                std::this_thread::yield();
            std::string kw = "k" + std::to_string(i);
            reporting = i + 1;
            matched += report(kw.c_str(), "491", MGP_STATUS_DELIVERED);
        }
    });
    responder.join();
    receiver.join();
    EXPECT_EQ(matched.load(), N);
    std::vector<std::string> got = received_origids();
    EXPECT_EQ(got.size(), (size_t)N);
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), (size_t)N);
    EXPECT_EQ(records(), 0);
    for (QE *qe : msgs)
        qe_free0(qe);
}

// A receipt that comes before the submit response of its message has been handled waits for
// it instead of being answered and lost: the sender gets the report once the response has
// given the record its SMSC id, even when the sender's thread held the record as the receipt
// came. A receipt whose record never comes goes the way of any unmatched one when its time
// is up; with no message waiting for its response, an unknown receipt is not held back.
TEST_F(DlrMatchTest, ReceiptBeforeItsSubmitResponseWaitsForIt)
{
    static time_t now;
    now = time(nullptr);
    dlr_clock = [] { return now; };
    struct ClockGuard {
        ~ClockGuard() { dlr_clock = nullptr; }
    } clock_guard;

    EXPECT_EQ(report("55", "491", MGP_STATUS_DELIVERED), 0);

    QE *qe = message("2001", "491", "src");
    dlr_add(in.cc, qe, 1);
    dlr_setsubmitted_or_fake(out.cc, qe, nullptr, nullptr);
    dlr_t *held = dlr_extractbyqe(qe);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(report("77", "491", MGP_STATUS_DELIVERED), 1);
    dlr_release(held);
    EXPECT_TRUE(received_origids().empty());
    dlr_update(out.cc, qe, "077");
    dlr_checkexpire();
    EXPECT_EQ(received_origids(), std::vector<std::string>{"2001"});
    EXPECT_EQ(records(), 0);
    qe_free0(qe);

    // The driver's own message of a receipt that matches nothing goes on as received.
    clear_received();
    QE *other = message("2002", "491", "src");
    dlr_add(in.cc, other, 1);
    dlr_setsubmitted_or_fake(out.cc, other, nullptr, nullptr);
    dlrinfo_t info;
    dlrinfo_init(&info);
    vbuf_append(&info.keyword, "88");
    info.status = MGP_STATUS_DELIVERED;
    info.qe = qe_create();
    qe_option_add(info.qe, MGP_KEY_MESSAGE, "id:88 stat:DELIVRD");
    EXPECT_EQ(dlr_extract_and_send(out.cc, "smsc-src", "491", &info, nullptr), 1);
    dlrinfo_destroy(&info);
    dlr_checkexpire();
    EXPECT_TRUE(received_origids().empty());
    now += DLR_PARK_SECS + 1;
    dlr_checkexpire();
    ASSERT_EQ(received_origids(), std::vector<std::string>{""});
    {
        std::lock_guard<std::mutex> l(g_mu);
        EXPECT_STREQ(qe_option_get(g_received[0], MGP_KEY_MESSAGE), "id:88 stat:DELIVRD");
    }
    qe_free0(other);
}

// What the peer of a receipt that waited hears: success once its report went on, a
// refusal when the report could not be saved (so that it sends the receipt again). A
// session that ends takes its waiting receipts back from the expiry pass, which would read
// the session while it is reset, and sends none of them on: none can be answered, and the
// peer's next delivery of each is the one that counts.
TEST_F(DlrMatchTest, AReceiptThatWaitedIsAnsweredByWhatBecameOfItsReport)
{
    static time_t now;
    now = time(nullptr);
    dlr_clock = [] { return now; };
    struct ClockGuard {
        ~ClockGuard() { dlr_clock = nullptr; }
    } clock_guard;
    static std::vector<int> answers;
    answers.clear();

    struct Case {
        const char *name;
        int handoff_rc;
        bool session_ends;
        int answer;
    };
    const Case cases[] = {
        {"saved", 0, false, 0},
        {"store refused the report", 7, false, -1},
        {"session ended first", 0, true, -1},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        answers.clear();
        clear_received();
        std::string id = std::to_string(3000 + n), kw = std::to_string(900 + n);
        n++;
        QE *qe = message(id.c_str(), "491", "src");
        dlr_add(in.cc, qe, 1);
        dlr_setsubmitted_or_fake(out.cc, qe, nullptr, nullptr);

        dlrinfo_t info;
        dlrinfo_init(&info);
        vbuf_append(&info.keyword, kw.c_str());
        info.status = MGP_STATUS_DELIVERED;
        info.answer = [](void *, int rc) { answers.push_back(rc); };
        info.answer_arg = &answers; // not freed by the answer above
        EXPECT_EQ(dlr_extract_and_send(out.cc, "smsc-src", "491", &info, nullptr), 1);
        EXPECT_EQ(info.answer_arg, nullptr) << "the waiting copy takes the answer over";
        dlrinfo_destroy(&info);

        g_handoff_rc = c.handoff_rc;
        dlr_update(out.cc, qe, kw.c_str());
        if (c.session_ends)
            dlr_detach_unmatched(out.cc);
        dlr_checkexpire();
        if (c.session_ends) {
            EXPECT_TRUE(answers.empty()) << "the expiry pass left the ending session's receipt alone";
            dlr_clear_unmatched(out.cc);
        }
        EXPECT_EQ(answers, std::vector<int>{c.answer});
        EXPECT_EQ(received_origids().size(), c.handoff_rc == 0 && !c.session_ends ? 1u : 0u);
        g_handoff_rc = 0;
        qe_free0(qe);
    }
}

// An entrance that answers its peer itself hears what became of a receipt: at once for one
// matched at once (a refusal when its report was not saved), only after the submit response
// for one that waits, and a refusal when the wait runs out, the waiting copy then
// answering into nothing; the thread's next receipt waits as before.
TEST_F(DlrMatchTest, AnEntranceIsAnsweredWhatBecameOfItsReceipt)
{
    auto receipt = [](DlrMatchTest *t, const char *kw, int *answer) {
        dlrinfo_t info;
        dlrinfo_init(&info);
        vbuf_append(&info.keyword, kw);
        info.status = MGP_STATUS_DELIVERED;
        int r = dlr_extract_and_send_answered(t->out.cc, "smsc-src", "491", &info, nullptr, answer);
        EXPECT_EQ(info.answer_arg, nullptr);
        dlrinfo_destroy(&info);
        return r;
    };
    auto awaiting = [this](const char *id) {
        QE *qe = message(id, "491", "src");
        dlr_add(in.cc, qe, 1);
        dlr_setsubmitted_or_fake(out.cc, qe, nullptr, nullptr);
        return qe;
    };
    struct WaitGuard {
        ~WaitGuard() { dlr_answer_wait_msecs = 0; }
    } wait_guard;

    int answer = 9;
    sent("5001", "491", "51", 1);
    EXPECT_EQ(receipt(this, "51", &answer), 1);
    EXPECT_EQ(answer, 0);
    g_handoff_rc = 7;
    sent("5002", "491", "52", 1);
    EXPECT_EQ(receipt(this, "52", &answer), 1);
    EXPECT_EQ(answer, -1);
    g_handoff_rc = 0;

    for (int saved : {1, 0}) {
        SCOPED_TRACE(saved);
        clear_received();
        QE *qe = awaiting("5003");
        std::atomic<int> got{9};
        std::thread entrance([&] {
            int a = 9;
            receipt(this, "53", &a);
            got = a;
        });
        EXPECT_TRUE(wait_until([] { return ReportEngine::parked() == 1; }));
        EXPECT_EQ(got.load(), 9) << "answered while its report waits";
        g_handoff_rc = saved ? 0 : 7;
        dlr_update(out.cc, qe, "53");
        dlr_checkexpire();
        entrance.join();
        g_handoff_rc = 0;
        EXPECT_EQ(got.load(), saved ? 0 : -1);
        EXPECT_EQ(received_origids().size(), saved ? 1u : 0u);
        qe_free0(qe);
    }

    // The record of the refused report above still waits under "53".
    clear_received();
    dlr_answer_wait_msecs = 1;
    QE *late = awaiting("5004");
    answer = 9;
    EXPECT_EQ(receipt(this, "54", &answer), 1);
    EXPECT_EQ(answer, -1) << "the wait ran out";
    dlr_update(out.cc, late, "54");
    dlr_checkexpire();
    EXPECT_EQ(received_origids(), std::vector<std::string>{"5004"});
    qe_free0(late);
    dlr_answer_wait_msecs = 0;

    // The same thread again, while another plays the submit response and the main loop.
    QE *next = awaiting("5005");
    std::thread smsc([&] {
        EXPECT_TRUE(wait_until([] { return ReportEngine::parked() == 1; }));
        dlr_update(out.cc, next, "55");
        dlr_checkexpire();
    });
    answer = 9;
    EXPECT_EQ(receipt(this, "55", &answer), 1);
    smsc.join();
    EXPECT_EQ(answer, 0);
    qe_free0(next);
}

} // namespace
