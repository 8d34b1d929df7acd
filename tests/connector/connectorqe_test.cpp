// The entry lock and its after-unlock action; an entry given back after a failed
// connection; deleting a queued entry by id; the forwarded delete request; the report
// engine's calls when a response comes and when an entry is finished.
#include "connector/connectorqe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <pthread.h>

#include <string>
#include <vector>

#include "connector/ccqueue.h"
#include "connector/ccstate.h"
#include "connector/connectorinit.h"
#include "connector/ccwindow.h"
#include "connector/qepdu.h"
#include "message/dlr.h"
#include "message/kwstore.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "message/ratecounter.h"
#include "runtime/listtype.h"
#include "runtime/mutex.h"
#include "runtime/url.h"
#include "store/dlrdb.h"
#include "store/kwstoredb.h"
#include "support/ccfixture.h"
#include "support/ccqueuefixture.h"
#include "support/ccregistry.h"
#include "support/dlrfixture.h"
#include "support/loopproto.h"

namespace {

const int KEY_REASON = 103;
const int KEY_PDUSEQMAX = 133;

std::vector<int> finished; // final statuses

void record_final(connectorchild_t *, QE *, int status) { finished.push_back(status); }

bool lock_is_free(QE *e)
{
    return std::atomic_ref<uint32_t>(e->lockword).load() == 0;
}

// A response that completed the entry while its sender held the lock leaves the after-send
// step to the sender's unlock, which finishes the entry once, by the PDUs that were
// refused meanwhile.
TEST(QeLock, AfterSendAtUnlockTakesTheOutcomeOfThePdus)
{
    struct Case {
        int acked, naked;
        int status;
    };
    const Case cases[] = {{2, 0, MGP_STATUS_DELIVERED}, {1, 1, MGP_STATUS_FAILED}};
    LoopConnector lc;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.naked);
        finished.clear();
        QE *qe = qe_create();
        qe_rare_get(qe)->dlr_post_response = record_final;
        qe_option_addint(qe, KEY_PDUSEQMAX, 2);
        qe_lock(qe);
        EXPECT_FALSE(lock_is_free(qe));
        qe->npdusacked = (uint8_t)c.acked;
        qe->npdusnaked = (uint8_t)c.naked;
        if (c.naked > 0)
            qe_option_addint(qe, KEY_REASON, 17);
        qe->op_after_unlock = QE_OP_AFTER_SEND;
        qe_unlock(qe, lc.ct); // finishes and frees it
        EXPECT_EQ(finished, std::vector<int>{c.status});
    }
}

TEST(QeLock, UnlockRunsTheActionOnce)
{
    connectorthread_t ct = {};
    QE *qe = qe_create();
    qe_lock(qe);
    qe_unlock(qe, &ct); // QE_OP_NONE
    EXPECT_TRUE(lock_is_free(qe));

    // A response that completes the entry while its sender holds the lock defers the free
    // to the sender's unlock (leak checking tells whether it happened).
    qe_lock(qe);
    pthread_t t;
    ASSERT_EQ(pthread_create(
                  &t, nullptr,
                  [](void *arg) -> void * {
                      QE *x = (QE *)arg;
                      x->op_after_unlock = QE_OP_FREE; // in place of freeing a held entry
                      return nullptr;
                  },
                  qe),
              0);
    pthread_join(t, nullptr);
    qe_unlock(qe, &ct);
    qe_unlock(nullptr, &ct);
    qe_lock(nullptr);
}

class GiveBack : public testing::Test {};

int queued(QueueConnector &q)
{
    return connector_queuesize(q.c, 0);
}

// Entries back in the queue with a try counted: rescheduled by connector_retryqe.
int retried(QueueConnector &q)
{
    int n = 0;
    for (QE *qe : queued_entries(q.c))
        n += qe->tries > 0;
    return n;
}

// After a failed connection an entry goes back to the queue as it was, unless what failed
// belongs to the entry: a paused mail domain, a proxy partner, its own URL. Then it waits
// its retry time, or, bound to a proxy partner that is never retried, it is finished.
TEST_F(GiveBack, RetryOrNotBusyByWhatFailed)
{
    enum { AS_IT_WAS, RESCHEDULED, FINISHED };
    struct Case {
        const char *name;
        int mx;         // per-domain connector
        int retryflags; // of the instance's last retry decision
        int proxybound;
        int url;
        int outcome;
    };
    const Case cases[] = {
        {"plain", 0, 0, 0, 0, AS_IT_WAS},
        {"domain paused", 1, 0x2, 0, 0, RESCHEDULED},
        {"per-domain, no domain pause", 1, 0x1, 0, 0, AS_IT_WAS},
        {"domain pause asked of a plain connector", 0, 0x2, 0, 0, AS_IT_WAS},
        {"bound to a proxy partner", 0, 0, 1, 0, FINISHED},
        {"own URL", 0, 0, 0, 1, RESCHEDULED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QueueConnector q(CONNECTOR_TYPE_OUT);
        if (c.mx)
            connector_setflags(q.c, CONNECTOR_FLAGS, CONNECTOR_FLAG_MX);
        q.cc[0]->retryflags = c.retryflags;
        QE *qe = queue_qe();
        if (c.proxybound)
            qe->flags |= QE_FLAG_PROXYBOUND;
        if (c.url)
            qe_rare_get(qe)->url = url_create("http://127.0.0.1:1/x");
        retryornotbusy(qe, q.cc[0]);
        EXPECT_EQ(retried(q), c.outcome == RESCHEDULED ? 1 : 0);
        EXPECT_EQ(queued(q), c.outcome == FINISHED ? 0 : 1);
    }
    retryornotbusy(nullptr, nullptr);
}

// A failed connection made for the instance's current entry: the entry leaves the instance
// and goes back to the queue once, and the failure is recorded on the instance.
TEST_F(GiveBack, UpdateAndFailReleasesTheCurrentEntryOnce)
{
    QueueConnector q(CONNECTOR_TYPE_OUT);
    connectorchild_t *cc = q.cc[0];
    QE *qe = queue_qe();
    QE *other = queue_qe();
    cc->qe = qe;
    q.cc[1]->qe = other;
    connector_update_and_fail(cc, qe, 0, CONNECTOR_EVENT_LOGIN, 0, 5);
    EXPECT_EQ(cc->qe, nullptr);
    EXPECT_EQ(q.cc[1]->qe, other); // another instance's entry stays where it is
    EXPECT_EQ(queued(q), 1);
    EXPECT_EQ(retried(q), 0);
    EXPECT_EQ(cc->lastlevel, 0);
    EXPECT_EQ((int)cc->lastcommand, (int)CONNECTOR_EVENT_LOGIN);
    EXPECT_EQ(cc->lasterror, 5);

    // Without an entry only the instance's record changes.
    connector_update_and_fail(cc, nullptr, 1, CONNECTOR_EVENT_SEND, 0, 9);
    EXPECT_EQ(queued(q), 1);
    EXPECT_EQ(cc->lasterror, 9);
    q.cc[1]->qe = nullptr;
    qe_free(other);
}

std::vector<int> deleted; // final statuses of deleted entries

void record_deleted(connectorchild_t *, QE *, int status) { deleted.push_back(status); }

// An entry is deleted from whichever connector queues it, once, and finished as deleted;
// removed connectors and entries in an instance's hands are not searched.
TEST(DeleteQe, FindsTheEntryInAnyConnectorQueue)
{
    ConnectorRegistry registry;
    QueueConnector out(CONNECTOR_TYPE_OUT, "out1");
    QueueConnector in(CONNECTOR_TYPE_IN, "in1");
    QueueConnector gone(CONNECTOR_TYPE_OUT, "gone1");
    registry.add(out.c);
    registry.add(in.c);
    registry.add(gone.c);
    connector_setflags(gone.c, CONNECTOR_FLAGS2, CONNECTOR_FLAG2_REMOVED);
    auto put = [](QueueConnector &q, const char *user) {
        QE *qe = queue_qe(user);
        qe_rare_get(qe)->dlr_post_response = record_deleted;
        EXPECT_EQ(connector_add_to_user(q.c, qe, 0, 1), 0);
        return std::string(qe_id_s(qe));
    };
    std::string a = put(out, nullptr);
    std::string b = put(in, "alice");
    std::string c = put(gone, nullptr);
    QE *current = queue_qe();
    out.cc[0]->qe = current;

    struct Case {
        std::string id;
        int result;
    };
    const Case cases[] = {
        {b, 0}, {a, 0}, {a, 7}, {c, 7}, {qe_id_s(current), 7}, {"no-such-id", 7}, {"", 7},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.id);
        deleted.clear();
        EXPECT_EQ(connector_delete_qe(out.cc[0], k.id.c_str()), k.result);
        EXPECT_EQ(deleted, k.result == 0 ? std::vector<int>{MGP_STATUS_DELETED}
                                         : std::vector<int>{});
    }
    EXPECT_EQ(connector_queuesize(out.c, 0), 0);
    EXPECT_EQ(connector_queuesize(in.c, 0), 0);
    EXPECT_EQ(connector_queuesize(gone.c, 0), 1);
    EXPECT_EQ(out.cc[0]->qe, current);
    out.cc[0]->qe = nullptr;
    qe_free(current);
    registry.empty_queues();
}

// The forwarded delete request names the message by the report's keyword and goes to the
// report's destination; only with a TON or NPI does it carry the report's source.
TEST(ForwardDelete, BuildsADeleteRequestFromTheReport)
{
    struct Case {
        int ton, npi;
        const char *source; // expected SOURCEADDR, NULL none
        int source_ton, source_npi; // expected options, -1 none
    };
    const Case cases[] = {
        {-1, -1, nullptr, -1, -1},
        {1, 1, "4917099", 1, 1},
        {5, -1, "4917099", 5, -1},
    };
    ASSERT_EQ(mgp_init_options(), 0);
    connector_init();
    TestConnector t;
    dlrinfo_t info = {};
    vbuf_init0(&info.keyword);
    vbuf_init0(&info.sourceaddr);
    vbuf_init0(&info.destaddr);
    vbuf_append(&info.keyword, "SMSC-42");
    vbuf_append(&info.sourceaddr, "4917099");
    vbuf_append(&info.destaddr, "12345");
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.ton) + "/" + std::to_string(c.npi));
        QE *qe = connector_build_forward_delete_qe(t.cc, &info, c.ton, c.npi);
        ASSERT_NE(qe, nullptr);
        EXPECT_EQ(qe_option_getint(qe, 25, 0), MGP_MSGTYPE_DELETE);
        EXPECT_STREQ(qe_option_get(qe, 153), "SMSC-42");
        EXPECT_STREQ(qe_option_get(qe, 8), "12345");
        const char *source = qe_option_get(qe, 2);
        if (c.source == nullptr)
            EXPECT_TRUE(source == nullptr || *source == '\0');
        else
            EXPECT_STREQ(source, c.source);
        EXPECT_EQ(qe_option_getint(qe, 3, -1), c.source_ton);
        EXPECT_EQ(qe_option_getint(qe, 4, -1), c.source_npi);
        qe_free(qe);
    }
    vbuf_freeptr(&info.keyword);
    vbuf_freeptr(&info.sourceaddr);
    vbuf_freeptr(&info.destaddr);
}

// ---- Report records of entries sent ------------------------------------------------------

std::vector<QE *> reports;

int capture_report(connectorchild_t *, QE *qe, qeid_t *, vbuf_t *)
{
    reports.push_back(qe);
    return 0;
}

// Entries with report records (made on "in") sent over a loop connector whose peer answers.
struct ReportCalls : DlrFixture {
    LoopConnector lc;

    void SetUp() override
    {
        DlrFixture::SetUp();
        dlr_services = dlr_services_t{};
        dlr_services.handle_received = capture_report;
        lc.connector->opsmaxoutstanding = 5;
        ct_update2(lc.ct, 1);
        lc.ct->now.monotonic.tv_sec = 100;
    }
    void TearDown() override
    {
        for (QE *qe : reports)
            qe_free0(qe);
        reports.clear();
        dlr_services = dlr_services_t{};
        DlrFixture::TearDown();
    }
    void set_flags(int word, int bits)
    {
        connector_setflags(lc.connector, word, bits);
        ct_update2(lc.ct, 1);
        lc.ct->now.monotonic.tv_sec = 100;
    }
    // Entry id to dest with a report record, sent as one PDU asking for a report or not.
    QE *send(const char *id, int pdudlr)
    {
        QE *qe = message(id, "4917012345", "4711");
        qe_option_addint(qe, KEY_PDUSEQMAX, 1);
        dlr_add(in.cc, qe, 1);
        qepdu_t *pdu = loopproto_pdu("4917012345", "t", qe, 1);
        pdu->dlr = (dlrvalue_t)pdudlr;
        qe_lock(qe);
        EXPECT_EQ(lc.connector->func_send(lc.ct, pdu), 0);
        qe_unlock(qe, lc.ct);
        return qe;
    }
    int read()
    {
        deadline_t deadline;
        deadline_init(100, &deadline);
        return lc.connector->func_readoperation(lc.ct, &deadline);
    }
};

// A connector with real reports: the SMSC id of an accepted PDU that asked for a report
// becomes the record's key, where the receipt will look; a refused entry gets its report
// from the gateway, and its record ends.
TEST_F(ReportCalls, SmscIdKeysTheRecordAndAFailureIsReported)
{
    set_flags(CONNECTOR_FLAGS2, CONNECTOR_FLAG2_DLR_SUPPORT);
    send("11", 1);
    send("12", 1);
    lc.send_peer("ACK 1 S11\nNACK 2 17\n");
    ASSERT_EQ(read(), 0);
    ASSERT_EQ(read(), 0);
    EXPECT_EQ(kw_count("S11"), 1);
    EXPECT_EQ(records(), 1);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_STREQ(qe_option_get(reports[0], MGP_KEY_ORIGID), "12");
    EXPECT_EQ(qe_option_getint(reports[0], MGP_KEY_STATUS, 0), MGP_STATUS_FAILED);
}

// An answered entry counts as sent (and its stored copy goes) only once its record with the
// SMSC's id is durable: in a reader's batch one sync of the report store comes before all
// the entries its responses completed; without a batch, one before each.
TEST_F(ReportCalls, RecordIsDurableBeforeTheEntryCountsAsSent)
{
    ASSERT_NE(lc.cc->qstats, nullptr);
    static std::vector<int> sent_at_sync;
    static qstats_t *sent;
    sent_at_sync.clear();
    sent = lc.cc->qstats;
    auto saved = dlr_db_backend_sync;
    dlr_db_backend_sync = [] {
        sent_at_sync.push_back(sent->cur_ntrans);
        return 0;
    };
    set_flags(CONNECTOR_FLAGS2, CONNECTOR_FLAG2_DLR_SUPPORT);
    send("31", 1);
    send("32", 1);
    lc.send_peer("ACK 1 S31\nACK 2 S32\n");
    connector_responses_open();
    ASSERT_EQ(read(), 0);
    ASSERT_EQ(read(), 0);
    EXPECT_EQ(kw_count("S31"), 1);
    EXPECT_EQ(sent->cur_ntrans, 0) << "counted as sent before its record was durable";
    connector_responses_close(lc.ct);
    EXPECT_EQ(sent_at_sync, std::vector<int>{0});
    EXPECT_EQ(sent->cur_ntrans, 2);

    send("33", 1);
    lc.send_peer("ACK 3 S33\n");
    ASSERT_EQ(read(), 0);
    EXPECT_EQ(sent_at_sync, (std::vector<int>{0, 2}));
    EXPECT_EQ(sent->cur_ntrans, 3);
    dlr_db_backend_sync = saved;
}

// NODLR: the network is not asked for a report, yet the record is keyed when the entry is
// done: by the SMSC's time stamp before its message id.
TEST_F(ReportCalls, NoDlrConnectorsKeyTheRecordAtTheEnd)
{
    set_flags(CONNECTOR_FLAGS, CONNECTOR_FLAG_NODLR);
    QE *a = send("21", 0);
    qe_option_add(a, MGP_KEY_SCTS, "251201120000");
    send("22", 0);
    lc.send_peer("ACK 1 S21\nACK 2 S22\n");
    ASSERT_EQ(read(), 0);
    ASSERT_EQ(read(), 0);
    EXPECT_EQ(kw_count("251201120000"), 1);
    EXPECT_EQ(kw_count("S21"), 0);
    EXPECT_EQ(kw_count("S22"), 1);
    EXPECT_EQ(records(), 2);
    EXPECT_TRUE(reports.empty());
}


// The keys, ids and outgoing destination the keyword store was given.
std::vector<std::string> kwstore_adds;

int record_kwstore_add(kwentry_t *entry, const char *, const char *, const char *kw_in, int)
{
    kwstore_adds.push_back(buf_text(&entry->key) + " " + (kw_in ? kw_in : "") + " " +
                           (entry->kw_out ? entry->kw_out : "") + " " +
                           (entry->dest_out ? entry->dest_out : "") +
                           (entry->source_out ? " source" : ""));
    return 0;
}

// SAVE_SMSCIDS_OUT: the SMSC id of an accepted text message goes to the keyword store with
// the PDU's formatted destination; a refused PDU, a message whose first write failed and a
// connector without the setting add nothing.
TEST_F(ReportCalls, SmscIdOfATextMessageGoesToTheKeywordStore)
{
    kwstore_db_backend_add = record_kwstore_add;
    kwstore_adds.clear();
    set_flags(CONNECTOR_FLAGS2, CONNECTOR_FLAG2_DLR_SUPPORT | CONNECTOR_FLAG2_SAVE_SMSCIDS);
    auto text_message = [this](const char *id, int flags) {
        QE *qe = send(id, 0);
        qe_option_add(qe, MGP_KEY_ORIGSOURCEADDR, "111");
        qe_option_add(qe, MGP_KEY_ORIGDESTADDR, "222");
        qe_option_add(qe, MGP_KEY_MESSAGEIDIN, id);
        qe->flags |= flags;
    };
    text_message("31", 0);
    text_message("32", 0);
    text_message("33", QE_FLAG_KWSTORE_FAILED);
    lc.send_peer("ACK 1 S31\nNACK 2 17\nACK 3 S33\n");
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(read(), 0);
    EXPECT_EQ(kwstore_adds, std::vector<std::string>{"111-222 31 S31 4917012345"});

    kwstore_adds.clear();
    connector_clearflags(lc.connector, CONNECTOR_FLAGS2, CONNECTOR_FLAG2_SAVE_SMSCIDS);
    set_flags(CONNECTOR_FLAGS2, 0);
    text_message("34", 0);
    lc.send_peer("ACK 4 S34\n");
    ASSERT_EQ(read(), 0);
    EXPECT_TRUE(kwstore_adds.empty());
    kwstore_db_backend_add = nullptr;
}

} // namespace
