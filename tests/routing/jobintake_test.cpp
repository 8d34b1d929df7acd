// Job intake: an MGP option list becomes a received entry, or is refused with one code and
// nothing queued.
#include "routing/jobintake.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "connector/ccqueue.h"
#include "connector/ccstate.h"
#include "connector/connector.h"
#include "message/mgp.h"
#include "message/qe.h"
#include "message/queuetypedefs.h"
#include "routing/routelist.h"
#include "runtime/mutex.h"
#include "store/accessuser.h"
#include "store/qedb.h"
#include "support/ccqueuefixture.h"
#include "support/ccregistry.h"
#include "support/loopproto.h"
#include "support/testutil.h"

namespace {

connector_t *route_target;
connector_t *route_to_target(connectorchild_t *, routelist_t *, QE *, int *)
{
    return route_target;
}

using Options = std::vector<std::pair<int, std::string>>;

class JobIntake : public ::testing::Test {
protected:
    void SetUp() override
    {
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
        {"report without ALLOW_INJECT_DLR",
         {{MGP_KEY_MSGTYPE, "5"}, {MGP_KEY_DESTADDR, kDest}, {MGP_KEY_ORIGID, "77"}}, 0, 0},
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

}  // namespace
