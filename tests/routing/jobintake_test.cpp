// Job intake: an MGP option list becomes a received entry, or is refused with one code and
// nothing queued.
#include "routing/jobintake.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "connector/ccqueue.h"
#include "connector/ccreceive.h"
#include "connector/ccstate.h"
#include "connector/connector.h"
#include "connector/proxy.h"
#include "message/dlr.h"
#include "message/mgp.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "message/queuetypedefs.h"
#include "routing/mgpserver.h"
#include "routing/routelist.h"
#include "runtime/memory.h"
#include "runtime/mutex.h"
#include "store/accessuser.h"
#include "store/qedb.h"
#include "support/ccqueuefixture.h"
#include "support/ccregistry.h"
#include "support/dlrfixture.h"
#include "support/loopproto.h"
#include "support/testutil.h"
#include "web/mms.h"

namespace {

connector_t *route_target;
// A destination that routing refuses.
std::string unroutable;
connector_t *route_to_target(connectorchild_t *, routelist_t *, QE *qe, int *error)
{
    const char *dest = qe_option_get(qe, MGP_KEY_DESTADDR);
    if (dest != nullptr && dest == unroutable) {
        if (error != nullptr)
            *error = 8;
        return nullptr;
    }
    return route_target;
}

using Options = std::vector<std::pair<int, std::string>>;

class JobIntake : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(mgp_init_options(), 0);
        test_seqno_open();
        for (LoopConnector *c : {&in_, &a_, &b_})
            registry_.add(c->connector);
        route_target = a_.connector;
        routelist_dispatch.route = route_to_target;
    }
    void TearDown() override
    {
        registry_.empty_queues();
        routelist_dispatch = {};
        set_perms(-1);
    }

    // The instance's user with perms; -1: none.
    void set_perms(int perms)
    {
        mutex_lock(in_.cc->userlock);
        accessuser_free(in_.cc->au);
        in_.cc->au = perms >= 0 ? accessuser_create("u1", "pw", perms) : nullptr;
        mutex_unlock(in_.cc->userlock);
    }

    int submit(const Options &options, int hex = 1)
    {
        mgp_oh_t job;
        mgp_oh_init(&job, 10);
        for (const auto &[k, v] : options)
            mgp_option_add2(&job, k, v.data(), (int)v.size());
        qeid_t id;
        int rc = job_to_queue(in_.cc, &job, &id, hex, nullptr);
        if (rc == 0 && options.size() > 0)
            last_id_ = id.id_s;
        mgp_oh_destroy(&job);
        return rc;
    }

    int queued() { return connector_queuesize(a_.connector, 0) + connector_queuesize(b_.connector, 0); }

    // The one entry queued on connector, borrowed.
    QE *the_queued(connector_t *connector)
    {
        std::vector<QE *> q = queued_entries(connector);
        EXPECT_EQ(q.size(), 1u);
        return q.empty() ? nullptr : q.front();
    }

    ConnectorRegistry registry_;
    LoopConnector in_{"in"};
    LoopConnector a_{"a"};
    LoopConnector b_{"b"};
    std::string last_id_;
};

const std::string kDest = "4917000";

TEST_F(JobIntake, RefusalsQueueNothing)
{
    struct Case {
        const char *what;
        Options options;
        int flags;  // connector flag word 0
        int want;
    } cases[] = {
        {"odd hexadecimal", {{MGP_KEY_DESTADDR, kDest}, {MGP_KEY_MESSAGE, "414"}}, 0, 11},
        {"no hexadecimal", {{MGP_KEY_DESTADDR, kDest}, {MGP_KEY_MESSAGE, "41G2"}}, 0, 11},
        // The header claims five bytes; the body has two after the length byte.
        {"header longer than the body",
         {{MGP_KEY_DESTADDR, kDest}, {MGP_KEY_UDHI, "1"}, {MGP_KEY_MESSAGE, "050003"}}, 0, 15},
        {"UDH not hexadecimal", {{MGP_KEY_DESTADDR, kDest}, {MGP_KEY_UDH, "0X"}}, 0, 15},
        {"UDH too long", {{MGP_KEY_DESTADDR, kDest}, {MGP_KEY_UDH, std::string(514, '0')}}, 0, 15},
        {"XSER_EXTRA not hexadecimal", {{MGP_KEY_DESTADDR, kDest}, {MGP_KEY_XSER_EXTRA, "123"}}, 0, 11},
        {"empty text under REJECT_EMPTY", {{MGP_KEY_DESTADDR, kDest}}, CONNECTOR_FLAG_REJECT_EMPTY, 11},
        {"no destination", {{MGP_KEY_MESSAGE, "4142"}}, 0, 8},
        // Refused, not accepted and dropped: the client learns that it was not taken.
        {"report without ALLOW_INJECT_DLR",
         {{MGP_KEY_MSGTYPE, "5"}, {MGP_KEY_DESTADDR, kDest}, {MGP_KEY_ORIGID, "77"}}, 0, 10},
        {"MMS that does not decode",
         {{MGP_KEY_MSGTYPE, "7"}, {MGP_KEY_DESTADDR, kDest}, {MGP_KEY_MESSAGE, "8C80"}}, 0, 11},
    };
    for (const Case &k : cases) {
        in_.connector->flags = k.flags;
        EXPECT_EQ(submit(k.options), k.want) << k.what;
        EXPECT_EQ(queued(), 0) << k.what;
    }
}

// The options a client may set are taken under their rules; the others stay the
// connector's or the user's.
TEST_F(JobIntake, OptionsAreTakenByTheirRules)
{
    set_perms(ACCESSUSER_PERMS_USER);
    in_.connector->flags = CONNECTOR_FLAG_ALLOWROUTE;
    const int default_qpriority = in_.connector->qpriority;
    time_t before = time(nullptr);
    ASSERT_EQ(submit({{MGP_KEY_DESTADDR, kDest},
                      {MGP_KEY_SOURCEADDR, "4600"},
                      {MGP_KEY_MESSAGE, "48656C6C6F"},
                      {MGP_KEY_QPRIORITY, "1"},
                      {MGP_KEY_XUSERNAME, "other"},
                      {MGP_KEY_DELTIME, "60"},
                      {MGP_KEY_SMPPOPTION, "5122:01"},
                      {MGP_KEY_SMPPOPTION, "5123:02"},
                      {MGP_KEY_SINGLESHOT, "1"},
                      {MGP_KEY_USERNAME, "forged"}}),
              0);
    QE *qe = the_queued(a_.connector);
    ASSERT_NE(qe, nullptr);
    int len = 0;
    const char *text = qe_option_get2(qe, MGP_KEY_MESSAGE, &len);
    EXPECT_EQ(std::string(text, len), "Hello");
    EXPECT_STREQ(qe_option_get(qe, MGP_KEY_DESTADDR), kDest.c_str());
    EXPECT_EQ(qe_option_getint(qe, MGP_KEY_QPRIORITY, -1), default_qpriority)
        << "QPRIORITY needs permission 0x800";
    // ALLOWROUTE lets a client choose routes, not act for another user.
    EXPECT_EQ(qe_option_get(qe, MGP_KEY_XUSERNAME), nullptr);
    EXPECT_STRNE(qe_option_get(qe, MGP_KEY_USERNAME), "forged");
    time_t deltime = qe_option_gettime(qe, MGP_KEY_DELTIME, 0);
    EXPECT_GE(deltime, before + 60);
    EXPECT_LE(deltime, time(nullptr) + 60);
    int n = 0;
    qe_foreach_keyed_option(qe, MGP_KEY_SMPPOPTION, [](mgp_option_t *, void *arg) { ++*(int *)arg; },
                            &n);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(qe_option_getint(qe, MGP_KEY_MESSAGEMODE, 0), MGP_MESSAGEMODE_TRANSACTION);
    EXPECT_EQ(qe_id_s(qe), last_id_);
    free_queued(a_.connector);

    set_perms(ACCESSUSER_PERMS_ADMIN);
    ASSERT_EQ(submit({{MGP_KEY_DESTADDR, kDest}, {MGP_KEY_QPRIORITY, "1"}, {MGP_KEY_XUSERNAME, "other"}}),
              0);
    qe = the_queued(a_.connector);
    ASSERT_NE(qe, nullptr);
    EXPECT_EQ(qe_option_getint(qe, MGP_KEY_QPRIORITY, -1), 1);
    EXPECT_STREQ(qe_option_get(qe, MGP_KEY_XUSERNAME), "other");
}

TEST_F(JobIntake, RouteIsTakenOnlyWithAllowRoute)
{
    in_.connector->flags = 0;
    ASSERT_EQ(submit({{MGP_KEY_DESTADDR, kDest}, {MGP_KEY_ROUTE, "b"}}), 0);
    EXPECT_EQ(connector_queuesize(a_.connector, 0), 1);
    EXPECT_EQ(connector_queuesize(b_.connector, 0), 0);
    in_.connector->flags = CONNECTOR_FLAG_ALLOWROUTE;
    ASSERT_EQ(submit({{MGP_KEY_DESTADDR, kDest}, {MGP_KEY_ROUTE, "b"}}), 0);
    EXPECT_EQ(connector_queuesize(b_.connector, 0), 1);
}

// The keys an ordinary user may not set: a type or an operation that would change what
// the job means refuses it with nothing queued; the gateway's own keys are dropped; the
// operator may query at the SMSC.
TEST_F(JobIntake, KeysOnlyTheGatewayOrTheOperatorSets)
{
    set_perms(ACCESSUSER_PERMS_USER);
    const Options refused[] = {
        {{MGP_KEY_MSGTYPE, "21"}},
        {{MGP_KEY_MSGTYPE, "15"}},
        {{MGP_KEY_MSGTYPE, "14"}, {MGP_KEY_MESSAGEID, "1001"}},
        {{MGP_KEY_SMSCOP, "6"}, {MGP_KEY_MESSAGEID, "1001"}},
        {{MGP_KEY_IMPERSONATED, "other"}},
    };
    for (const Options &keys : refused) {
        Options job = {{MGP_KEY_DESTADDR, kDest}, {MGP_KEY_MESSAGE, "4142"}};
        job.insert(job.end(), keys.begin(), keys.end());
        EXPECT_EQ(submit(job), MGP_RETCODE_NOT_PERMITTED) << keys[0].second;
        EXPECT_EQ(queued(), 0);
    }
    ASSERT_EQ(submit({{MGP_KEY_DESTADDR, kDest},
                      {MGP_KEY_THROTTLING_ROUTE, "b"},
                      {MGP_KEY_EXTRA_DESTADDR, "4670999"},
                      {MGP_KEY_ORIGINAL_CHARGE, "0"},
                      {MGP_KEY_MSGTYPE, "1"}}),
              0);
    EXPECT_EQ(connector_queuesize(b_.connector, 0), 0);
    QE *qe = the_queued(a_.connector);
    ASSERT_NE(qe, nullptr);
    for (int key : {MGP_KEY_THROTTLING_ROUTE, MGP_KEY_EXTRA_DESTADDR, MGP_KEY_ORIGINAL_CHARGE})
        EXPECT_EQ(qe_option_get(qe, key), nullptr) << key;
    free_queued(a_.connector);

    set_perms(ACCESSUSER_PERMS_ADMIN);
    ASSERT_EQ(submit({{MGP_KEY_DESTADDR, kDest}, {MGP_KEY_SMSCOP, "8"}}), 0);
    qe = the_queued(a_.connector);
    ASSERT_NE(qe, nullptr);
    EXPECT_EQ(qe_option_getint(qe, MGP_KEY_SMSCOP, 0), 8);
}

// Credit for one message but not for the parts a long text goes out as: refused, nothing
// queued; the same text with credit for its parts is taken.
TEST_F(JobIntake, LongTextNeedsCreditForItsParts)
{
    static int credit = 1;
    accessuser_dispatch.checkcredit_for_pdus = [](connectorchild_t *, int count, const char *) {
        return count > credit ? 16 : 0;
    };
    in_.connector->messagelength = 160;
    in_.connector->longmessage = 4;
    const Options job = {{MGP_KEY_DESTADDR, kDest}, {MGP_KEY_MESSAGE, std::string(800, 'a')}};
    EXPECT_EQ(submit(job, 0), 16);
    EXPECT_EQ(queued(), 0);
    credit = 4;
    EXPECT_EQ(submit(job, 0), 0);
    EXPECT_EQ(queued(), 1);
    accessuser_dispatch.checkcredit_for_pdus = nullptr;
}

// A header announced by UDHI is taken off the body; a text without the hex flag is taken
// as it is.
TEST_F(JobIntake, HeaderAndPlainText)
{
    ASSERT_EQ(submit({{MGP_KEY_DESTADDR, kDest}, {MGP_KEY_UDHI, "1"},
                      {MGP_KEY_MESSAGE, "0500030A0201" "4142"}}),
              0);
    QE *qe = the_queued(a_.connector);
    ASSERT_NE(qe, nullptr);
    EXPECT_NE(qe->udh, nullptr);
    int len = 0;
    const char *text = qe_option_get2(qe, MGP_KEY_MESSAGE, &len);
    EXPECT_EQ(std::string(text, len), "AB");
    free_queued(a_.connector);

    ASSERT_EQ(submit({{MGP_KEY_DESTADDR, kDest}, {MGP_KEY_MESSAGE, "plain 41"}}, 0), 0);
    qe = the_queued(a_.connector);
    ASSERT_NE(qe, nullptr);
    text = qe_option_get2(qe, MGP_KEY_MESSAGE, &len);
    EXPECT_EQ(std::string(text, len), "plain 41");
}

// An m-send-req from +4600 for two To recipients, one written for a WAP push, and a Cc
// recipient, with a one-part body; in hexadecimal as an MGP client sends it.
std::string mms_hex(const std::vector<std::string> &to, const std::string &cc)
{
    std::string pdu = std::string("\x8C\x80\x98t1", 5) + std::string(1, '\0') + "\x8D\x90";
    std::string from = std::string("\x80") + "+4600/TYPE=PLMN" + std::string(1, '\0');
    pdu += "\x89" + std::string(1, (char)from.size()) + from;
    for (const std::string &t : to)
        pdu += "\x97" + t + std::string(1, '\0');
    if (!cc.empty())
        pdu += "\x82" + cc + std::string(1, '\0');
    pdu += std::string("\x84\xA3\x01\x01\x05\x83", 6) + "Hello";
    return hex_upper(pdu);
}

class JobIntakeMms : public JobIntake {
protected:
    void SetUp() override
    {
        JobIntake::SetUp();
        qe_set_free_functions(mms_destroy, proxyentryinfo_free);
    }
    void TearDown() override
    {
        unroutable.clear();
        JobIntake::TearDown();
    }
    // The destinations queued on a, with their message types and MMSDESTADDR, sorted.
    std::string queued_dests()
    {
        std::vector<std::string> dests;
        for (QE *qe : queued_entries(a_.connector)) {
            const char *orig = qe_option_get(qe, MGP_KEY_MMSDESTADDR);
            dests.push_back(std::string(qe_option_get(qe, MGP_KEY_DESTADDR)) + ":" +
                            std::to_string(qe_option_getint(qe, MGP_KEY_MSGTYPE, 0)) + ":" +
                            (orig != nullptr ? orig : "") + " ");
        }
        std::sort(dests.begin(), dests.end());
        std::string out;
        for (const std::string &d : dests)
            out += d;
        return out;
    }
};

TEST_F(JobIntakeMms, OneEntryPerRecipient)
{
    ASSERT_EQ(submit({{MGP_KEY_MSGTYPE, "7"},
                      {MGP_KEY_MESSAGE,
                       mms_hex({"4917001/TYPE=PLMN", "wappush=4917003/TYPE=PLMN"}, "4917002")}}),
              0);
    EXPECT_EQ(queued_dests(), "4917001:7:4917001/TYPE=PLMN 4917002:7:4917002 "
                              "4917003:9:wappush=4917003/TYPE=PLMN ");
    for (QE *qe : queued_entries(a_.connector)) {
        EXPECT_STREQ(qe_option_get(qe, MGP_KEY_SOURCEADDR), "+4600");
        EXPECT_EQ(qe_option_getint(qe, MGP_KEY_SOURCEADDRTYPE, 0), MGP_ADDRTYPE_PN);
        EXPECT_EQ(qe_option_getint(qe, MGP_KEY_MSGSUBTYPE, 0), 0x80);
        int len = 0;
        qe_option_get2(qe, MGP_KEY_MESSAGE, &len);
        EXPECT_EQ(len, 9);
    }
}

TEST_F(JobIntakeMms, OneEntryForAllUnderAllowMultipleRecipients)
{
    in_.connector->flags3 = CONNECTOR_FLAG3_ALLOW_MULTIPLE_RECIPIENTS;
    ASSERT_EQ(submit({{MGP_KEY_MSGTYPE, "7"},
                      {MGP_KEY_MESSAGE, mms_hex({"4917001", "4917002"}, "4917003")}}),
              0);
    in_.connector->flags3 = 0;
    QE *qe = the_queued(a_.connector);
    ASSERT_NE(qe, nullptr);
    EXPECT_STREQ(qe_option_get(qe, MGP_KEY_DESTADDR), "4917001");
    std::string extra;
    for (int i = 0; i < mgp_oh_noptions(qe->oh); i++) {
        auto *o = mgp_oh_at(qe->oh, i);
        if (o != nullptr && o->key == MGP_KEY_EXTRA_DESTADDR && !mgp_option_isdeleted(o))
            extra += std::string(mgp_option_get(o)) + " ";
    }
    EXPECT_EQ(extra, "4917002 4917003 ");
}

// A refused recipient leaves the others queued and the job accepted, whether it would
// have taken a copy or the entry itself; only a job with nothing queued is refused.
TEST_F(JobIntakeMms, RefusedRecipientsLeaveTheOthersQueued)
{
    const std::string job = mms_hex({"4917001", "4917002"}, "4917003");
    unroutable = "4917003"; // the last one: the entry itself
    EXPECT_EQ(submit({{MGP_KEY_MSGTYPE, "7"}, {MGP_KEY_MESSAGE, job}}), 0);
    EXPECT_EQ(queued_dests(), "4917001:7:4917001 4917002:7:4917002 ");
    free_queued(a_.connector);

    unroutable = "4917001"; // a copy
    EXPECT_EQ(submit({{MGP_KEY_MSGTYPE, "7"}, {MGP_KEY_MESSAGE, job}}), 0);
    EXPECT_EQ(queued_dests(), "4917002:7:4917002 4917003:7:4917003 ");
    free_queued(a_.connector);

    unroutable = "4917009";
    EXPECT_EQ(submit({{MGP_KEY_MSGTYPE, "7"}, {MGP_KEY_MESSAGE, mms_hex({"4917009"}, "")}}), 8);
    EXPECT_EQ(queued(), 0);

    // The job's DESTADDR replaces the MMS's recipients.
    unroutable.clear();
    EXPECT_EQ(submit({{MGP_KEY_MSGTYPE, "7"}, {MGP_KEY_DESTADDR, "4917100"},
                      {MGP_KEY_MESSAGE, job}}),
              0);
    EXPECT_EQ(queued_dests(), "4917100:7:4917100 ");
}

TEST_F(JobIntakeMms, CorruptPduIsRefused)
{
    std::string cut = mms_hex({"4917001"}, "4917002");
    cut.resize(cut.size() - 20);
    EXPECT_EQ(submit({{MGP_KEY_MSGTYPE, "7"}, {MGP_KEY_MESSAGE, cut}}), 11);
    EXPECT_EQ(submit({{MGP_KEY_MSGTYPE, "7"}, {MGP_KEY_MESSAGE, "8C8098"}}), 11);
    EXPECT_EQ(queued(), 0);
}

// A result notification turns into one report per recipient; its entry and the copies
// made for the recipients are never queued, and all of them are freed.
TEST_F(JobIntakeMms, ResultNotificationQueuesNothing)
{
    QE *qe = qe_create();
    qe_option_replaceint(qe, MGP_KEY_MSGTYPE, MGP_MSGTYPE_DLR);
    mms_t *mms = mms_create();
    mms->status = MGP_STATUS_DELIVERED;
    mms->pushid = xstrdup("push-1");
    for (const char *to : {"4917001", "4917002/TYPE=PLMN", "4917003"})
        mms_add_name(&mms->to, to, (int)strlen(to));
    EXPECT_EQ(mms_submit(in_.cc, qe, mms, "4600"), 0);
    EXPECT_EQ(queued(), 0);
    mms_destroy(mms);
}

// Reports injected through jobs on a running report engine; the reports for the senders are
// saved through the store, which a test can make fail.
class JobIntakeReports : public JobIntake {
protected:
    void SetUp() override
    {
        logs_.start(XLOG_INFO);
        // The job's options reach its entry by the option table.
        ASSERT_EQ(mgp_init_options(), 0);
        JobIntake::SetUp();
        ASSERT_NO_FATAL_FAILURE(engine_.start(logs_.base()));
        dlr_services.handle_received = connector_handle_received;
        in_.connector->flags2 |= CONNECTOR_FLAG2_ALLOW_INJECT_DLR;
    }
    void TearDown() override
    {
        qe_db_backend_save = default_save_;
        dlr_services = dlr_services_t{};
        engine_.stop();
        JobIntake::TearDown();
    }
    TempLogServer logs_;
    ReportEngine engine_;
    int (*const default_save_)(connector_t *, QE *, vbuf_t *) = qe_db_backend_save;
};

// An injected report whose report for the sender cannot be saved is refused (its record
// waits for it again), so that the client sends it again; then it is taken.
TEST_F(JobIntakeReports, AReportThatCannotBeSavedIsRefused)
{
    QE *msg = qe_create();
    qe_option_add(msg, MGP_KEY_ID, "6001");
    qe_option_add(msg, MGP_KEY_DESTADDR, kDest.c_str());
    dlr_add(in_.cc, msg, 1);
    dlr_update(in_.cc, msg, "61");
    qe_free0(msg);
    const Options report = {{MGP_KEY_MSGTYPE, "5"},
                            {MGP_KEY_ORIGID, "61"},
                            {MGP_KEY_MESSAGESTATE, "DELIVERED"},
                            {MGP_KEY_DESTADDR, kDest}};
    qe_db_backend_save = [](connector_t *, QE *, vbuf_t *) { return -1; };
    EXPECT_EQ(submit(report), MGP_RETCODE_DB_FAILURE);
    EXPECT_EQ(connector_queuesize(in_.connector, 0), 0);
    qe_db_backend_save = default_save_;
    EXPECT_EQ(submit(report), 0);
    std::vector<QE *> q = queued_entries(in_.connector);
    ASSERT_EQ(q.size(), 1u);
    EXPECT_STREQ(qe_option_get(q[0], MGP_KEY_ORIGID), "6001");
}

// A result notification whose report for the sender cannot be saved is refused as a
// recipient that could not be queued (its record waits for it again), so that the peer
// sends it again; then it is taken.
TEST_F(JobIntakeReports, AResultNotificationWhoseReportCannotBeSavedIsRefused)
{
    qe_set_free_functions(mms_destroy, proxyentryinfo_free);
    QE *msg = qe_create();
    qe_option_add(msg, MGP_KEY_ID, "6002");
    qe_option_add(msg, MGP_KEY_DESTADDR, "4917001");
    dlr_add(in_.cc, msg, 1);
    dlr_update(in_.cc, msg, "push-2");
    qe_free0(msg);
    for (bool fails : {true, false}) {
        SCOPED_TRACE(fails);
        QE *qe = qe_create();
        qe_option_replaceint(qe, MGP_KEY_MSGTYPE, MGP_MSGTYPE_DLR);
        mms_t *mms = mms_create();
        mms->status = MGP_STATUS_DELIVERED;
        mms->pushid = xstrdup("push-2");
        mms_add_name(&mms->to, "4917001", 7);
        if (fails)
            qe_db_backend_save = [](connector_t *, QE *, vbuf_t *) { return -1; };
        EXPECT_EQ(mms_submit(in_.cc, qe, mms, "4600"), fails ? -1 : 0);
        qe_db_backend_save = default_save_;
        mms_destroy(mms);
    }
    std::vector<QE *> q = queued_entries(in_.connector);
    ASSERT_EQ(q.size(), 1u);
    EXPECT_STREQ(qe_option_get(q[0], MGP_KEY_ORIGID), "6002");
}

}  // namespace
