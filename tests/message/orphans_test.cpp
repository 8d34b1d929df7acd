// Orphans through the real connector core: none dropped however many, the expiry scan
// and its pace, rerouting once a connector exists (held ones stay), clearing
// by administrators and by users, the walk and the extraction by match, and orphans kept
// in the message store across a restart.
#include "message/orphans.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "connector/ccqueue.h"
#include "connector/ccretry.h"
#include "connector/ccroute.h"
#include "connector/ccuser.h"
#include "connector/connectorqe.h"
#include "connector/connectorqueue.h"
#include "connector/connectorinit.h"
#include "daemon/dynconf3.h"
#include "message/mgp.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "runtime/avl/avlkelto.h"
#include "runtime/dirs.h"
#include "runtime/listtype.h"
#include "runtime/ll.h"
#include "runtime/memory.h"
#include "runtime/mutex.h"
#include "runtime/xtime.h"
#include "store/accessuser.h"
#include "store/backend.h"
#include "store/qedb.h"
#include "support/ccqueuefixture.h"
#include "support/ccregistry.h"
#include "support/testutil.h"

namespace {

// How each finished message ended: its status and the instance it was finished on.
struct Ending {
    int status;
    std::string instance;
};
std::map<std::string, Ending> endings;
void record_ending(connectorchild_t *cc, QE *qe, int status)
{
    endings[qe_id_s(qe)] = {status, cc != nullptr && cc->nameno != nullptr ? cc->nameno : ""};
}

void note_id(void *qe, void *arg)
{
    static_cast<std::vector<std::string> *>(arg)->push_back(qe_id_s(static_cast<QE *>(qe)));
}

int any(void *, const void *)
{
    return 1;
}

int id_is(void *qe, const void *arg)
{
    return strcmp(qe_id_s(static_cast<QE *>(qe)), static_cast<const char *>(arg)) == 0;
}

time_t now_secs()
{
    time_t now = 0;
    int msecs = 0;
    xgettime(&now, &msecs);
    return now;
}

class OrphansTest : public testing::Test {
protected:
    TempLogServer logs;
    std::unique_ptr<ConnectorRegistry> registry;
    std::unique_ptr<QueueConnector> a, in, b; // b only where a test makes it

    void SetUp() override
    {
        list_add_registrar(LISTTYPE_LL, ll_register);
        list_add_registrar(LISTTYPE_AVL_KELTO, avl_kelto_register);
        ASSERT_EQ(mgp_init_options(), 0);
        logs.start(XLOG_DEBUG2);
        dynconf3_init();
        connector_init();
        registry = std::make_unique<ConnectorRegistry>();
        a = std::make_unique<QueueConnector>(CONNECTOR_TYPE_OUT, "a");
        in = std::make_unique<QueueConnector>(CONNECTOR_TYPE_IN, "in");
        registry->add(a->c);
        registry->add(in->c);
        endings.clear();
        orphans_init();
    }
    void TearDown() override
    {
        orphans_cleanup();
        registry->empty_queues();
        b.reset();
        in.reset();
        a.reset();
        registry.reset();
        dynconf3_destroy();
    }

    // A new message that records how it ends; CONNECTOR and ROUTE when given.
    QE *message(const char *connector = nullptr, const char *route = nullptr)
    {
        QE *qe = queue_qe();
        qe_rare_get(qe)->dlr_post_response = record_ending;
        if (connector != nullptr)
            qe_option_add(qe, MGP_KEY_CONNECTOR, connector);
        if (route != nullptr)
            qe_option_add(qe, MGP_KEY_ROUTE, route);
        return qe;
    }
    std::string add(QE *qe)
    {
        std::string id = qe_id_s(qe);
        orphan_add(qe, 0);
        return id;
    }
    static std::vector<std::string> ids()
    {
        std::vector<std::string> out;
        orphans_foreach(note_id, &out, 1);
        return out;
    }
};

// The list keeps every orphan, in arrival order, however many: each was accepted, and a
// removed connector's whole queue may come here at once.
TEST_F(OrphansTest, NoneIsDroppedHoweverMany)
{
    const int many = 10001; // one more than the list once held
    std::vector<std::string> added;
    for (int i = 0; i < many; i++)
        added.push_back(add(message(i % 2 ? "gone" : nullptr)));
    EXPECT_EQ(ids(), added);
    EXPECT_TRUE(endings.empty());
}

// The scan runs on the first call and then on every eleventh: an orphan that expired after
// the first call is finished, as expired on the orphan instance, by the twelfth call only.
// Orphans still valid or without a validity period stay.
TEST_F(OrphansTest, ExpiryScansOnTheFirstAndEveryEleventhCall)
{
    orphans_expire(); // call 1: nothing there yet
    QE *expired = message();
    qe_option_addtime(expired, MGP_KEY_STARTSECS, now_secs() - 100);
    qe_option_addint(expired, MGP_KEY_VP, 10);
    QE *valid = message();
    qe_option_addtime(valid, MGP_KEY_STARTSECS, now_secs());
    qe_option_addint(valid, MGP_KEY_VP, 3600);
    std::string gone = add(expired), kept = add(valid), forever = add(message());

    for (int call = 2; call <= 11; call++) {
        orphans_expire();
        ASSERT_TRUE(endings.empty()) << "scanned on call " << call;
    }
    orphans_expire(); // call 12
    ASSERT_EQ(endings.size(), 1u);
    EXPECT_EQ(endings[gone].status, MGP_STATUS_EXPIRED);
    EXPECT_EQ(endings[gone].instance, "orphans,-1");
    EXPECT_EQ(ids(), (std::vector<std::string>{kept, forever}));
}

// Once the connector its route names exists, an orphan is queued there without being
// finished; one held until later stays an orphan, and one that still finds no target
// comes back to the list.
TEST_F(OrphansTest, RerouteQueuesOnceTheConnectorExists)
{
    QE *held = message("in", "b");
    held->holduntil.tv_sec = now_secs() + 3600;
    std::string held_id = add(held);
    std::string due_id = add(message("in", "b"));
    std::string lost_id = add(message(nullptr, "nosuch"));

    orphans_reroute(); // no "b" yet
    EXPECT_EQ(ids(), (std::vector<std::string>{held_id, due_id, lost_id}));

    b = std::make_unique<QueueConnector>(CONNECTOR_TYPE_OUT, "b");
    registry->add(b->c);
    orphans_reroute();
    std::vector<QE *> queued = queued_entries(b->c);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(qe_id_s(queued[0]), due_id);
    EXPECT_EQ(ids(), (std::vector<std::string>{held_id, lost_id}));
    EXPECT_TRUE(endings.empty());
}

// What a search sees while the reroute routes a message.
std::vector<std::string> seen_while_routing;
int route_and_look(connectorchild_t *cc, QE *qe, int flags, qeid_t *id)
{
    orphans_foreach(note_id, &seen_while_routing, 1);
    return connector_doroute2(cc, qe, flags, id);
}

// A held orphan stays in the list while the others are routed, so that a query or delete
// by id finds it all the time, and it keeps its place ahead of those that come back.
TEST_F(OrphansTest, HeldOrphansStayVisibleDuringTheReroute)
{
    const orphans_ops_t looking = {
        connector_getbyname, connector_getdummychild, connector_terminateqe,
        route_and_look,      connector_doexpire,      queue_clear,
        connector_havepermission, connector_get_username,
    };
    orphans_set_ops(&looking);
    seen_while_routing.clear();
    std::string lost = add(message(nullptr, "nosuch"));
    QE *held = message();
    held->holduntil.tv_sec = now_secs() + 3600;
    std::string held_id = add(held);

    orphans_reroute();
    connector_init(); // the core's own table again
    EXPECT_EQ(seen_while_routing, (std::vector<std::string>{held_id}));
    EXPECT_EQ(ids(), (std::vector<std::string>{held_id, lost}));
}

// An administrator clears every orphan; a user only those whose USERNAME or XUSERNAME is
// his; an instance without a user clears none. Each is finished as orphaned on the
// clearing instance.
TEST_F(OrphansTest, ClearFinishesWhatTheUserMayClear)
{
    struct Case {
        const char *what;
        const char *user; // logged in on the incoming instance; NULL none
        int perms;
        std::vector<int> cleared; // indexes of the orphans below
    };
    const Case cases[] = {
        {"no user", nullptr, 0, {}},
        {"a user", "alice", 0, {0, 1}},
        {"a user with some rights", "alice", 0x40, {0, 1}},
        {"an administrator", "root", ORPHANS_ADMIN_PERMISSION, {0, 1, 2, 3}},
    };
    connectorchild_t *cc = in->cc[0];
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        endings.clear();
        QE *by_name = message();
        qe_option_add(by_name, MGP_KEY_USERNAME, "alice");
        QE *by_xuser = message();
        qe_option_add(by_xuser, MGP_KEY_XUSERNAME, "alice");
        QE *other = message();
        qe_option_add(other, MGP_KEY_USERNAME, "bob");
        std::vector<std::string> all = {add(by_name), add(by_xuser), add(other), add(message())};

        accessuser_t au{};
        au.perms = k.perms;
        au.lock = mutex_create();
        cc->au = k.user != nullptr ? &au : nullptr;
        cc->username = k.user != nullptr ? xstrdup(k.user) : nullptr;
        EXPECT_EQ(orphans_clear(cc), 0);
        cc->au = nullptr;
        free_char_ptr(&cc->username);
        mutex_destroy(au.lock);

        std::vector<std::string> left;
        for (size_t i = 0; i < all.size(); i++) {
            bool cleared = std::find(k.cleared.begin(), k.cleared.end(), (int)i) != k.cleared.end();
            if (!cleared) {
                left.push_back(all[i]);
                continue;
            }
            EXPECT_EQ(endings[all[i]].status, MGP_STATUS_ORPHANED) << i;
            EXPECT_EQ(endings[all[i]].instance, cc->nameno) << i;
        }
        EXPECT_EQ(endings.size(), k.cleared.size());
        EXPECT_EQ(ids(), left);
        while (QE *qe = orphans_extract(any, nullptr))
            qe_free0(qe);
    }
}

// The walk sees the orphans in arrival order and can leave the list locked for the caller;
// extraction takes out the first match only, and nothing for no match.
TEST_F(OrphansTest, WalkAndExtract)
{
    std::string x = add(message()), y = add(message()), z = add(message());
    std::vector<std::string> seen;
    orphans_foreach(note_id, &seen, 0);
    EXPECT_EQ(seen, (std::vector<std::string>{x, y, z}));
    orphans_unlock();

    QE *taken = orphans_extract(id_is, y.c_str());
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(qe_id_s(taken), y);
    qe_free0(taken);
    EXPECT_EQ(orphans_extract(id_is, y.c_str()), nullptr);
    EXPECT_EQ(ids(), (std::vector<std::string>{x, z}));
}

// Orphans in the message store across a restart: one saved when added and one saved by
// the flush at shutdown come back; one neither saved nor flushed is gone.
class OrphansStoreTest : public OrphansTest {
protected:
    TempDir spool{"zovspool"};
    char *saved_spooldir = nullptr;

    void SetUp() override
    {
        OrphansTest::SetUp();
        test_seqno_open();
        saved_spooldir = spooldir;
        spooldir = xstrdup(spool.c_str());
        qe_db_setbackend(BACKEND_TC);
        ASSERT_EQ(qe_db_init(), 0);
    }
    void TearDown() override
    {
        qe_db_shutdown();
        qe_db_setbackend(BACKEND_TC);
        kax_free(spooldir);
        spooldir = saved_spooldir;
        OrphansTest::TearDown();
    }
    QE *stored_message()
    {
        QE *qe = message();
        EXPECT_EQ(qe_db_getid(qe), 0);
        qe_option_add(qe, MGP_KEY_DESTADDR, "4917000");
        return qe;
    }
    // Shutdown with flush as the daemon does it, then start and load again.
    void restart(int flush)
    {
        orphans_flush(flush);
        qe_db_shutdown();
        orphans_cleanup();
        orphans_init();
        qe_db_setbackend(BACKEND_TC);
        ASSERT_EQ(qe_db_init(), 0);
        ASSERT_EQ(qe_db_loadall(), 0);
    }
};

TEST_F(OrphansStoreTest, KeptAcrossARestart)
{
    QE *qe = stored_message();
    std::string saved = qe_id_s(qe);
    orphan_add(qe, 1);
    add(stored_message()); // neither saved nor flushed

    ASSERT_NO_FATAL_FAILURE(restart(0));
    EXPECT_EQ(ids(), (std::vector<std::string>{saved}));

    std::string flushed = add(stored_message());
    ASSERT_NO_FATAL_FAILURE(restart(1));
    std::vector<std::string> loaded = ids();
    std::sort(loaded.begin(), loaded.end());
    std::vector<std::string> want = {saved, flushed};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(loaded, want);
    EXPECT_TRUE(endings.empty());
}

// Before the list exists (or after it is gone) an orphan cannot be held in memory; with
// saving asked for, the store keeps it and the next start finds it.
TEST_F(OrphansStoreTest, WithoutAListTheStoreKeepsIt)
{
    orphans_cleanup();
    QE *qe = stored_message();
    std::string id = qe_id_s(qe);
    orphan_add(qe, 1);
    EXPECT_TRUE(contains(logs.log("general"), "no orphan list, message " + id));
    orphans_init();
    ASSERT_NO_FATAL_FAILURE(restart(0));
    EXPECT_EQ(ids(), (std::vector<std::string>{id}));
}

} // namespace
