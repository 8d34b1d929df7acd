// The route workers of a connector with a before-route plug-in, and the ROUTE router that
// hands queued messages back to routing.
#include "routing/routeworker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connector/ccqueue.h"
#include "connector/ccsettings.h"
#include "connector/ccstate.h"
#include "message/dlr.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "plugin/plugin.h"
#include "plugin/pluginrequest.h"
#include "routing/routelist.h"
#include "routing/routelog.h"
#include "runtime/listtype.h"
#include "runtime/pbuf.h"
#include "store/kwsession.h"
#include "store/qedb.h"
#include "support/ccregistry.h"
#include "support/loopproto.h"
#include "support/testutil.h"

namespace {

// Runs worker and router threads against loop connectors and judges them by the queue each message
// ends up in. The shared fixture gives connector in a two-line routing file that leads to out1 or
// out2. One test feeds the unrouted list of in to two workers, the other feeds the queue of in to
// a router. Hooks set in the dispatch tables record what those threads did in namespace-scope
// state, atomic or under a mutex because the test thread looks at it while they run. Both tests
// stop their threads with a flag and join them before tearing anything down.
std::atomic<int> before_route_calls;

// Members are destroyed in reverse order of declaration, so the three connectors go before the
// registry that lists them, and the temporary directory goes last.
class RouteWorkerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        test_seqno_open();
        for (LoopConnector *c : {&in_, &out1_, &out2_}) {
            c->connector->maxqueuesize = -1;
            c->connector->maxqueuesize_soft = -1;
            c->connector->instances = 1;
            registry_.add(c->connector);
        }
        ASSERT_EQ(routelist_init(0), 0);
        std::string path = dir_.path() + "/routes";
        // Destination 461 matches %46 and goes to out1; 991 matches %99 and goes to out2. The
        // tests pick their addresses by these two prefixes.
        write_file(path, "%46 out1\n%99 out2\n");
        in_.connector->settings->routelist = routelist_load(nullptr, path.c_str());
        ASSERT_EQ(routelist_loadall(), 1);
    }
    void TearDown() override
    {
        registry_.empty_queues();
        // The setting is cleared before the shutdown so that it doesn't point to a route list that
        // is gone.
        in_.connector->settings->routelist = nullptr;
        routelist_shutdown();
        kwsessions_shutdown();
        // The dispatch tables are global: without this reset the hooks of one test would still be
        // active in the next.
        plugin_dispatch = {};
        routelog_dispatch = {};
    }
    static QE *message(std::initializer_list<std::pair<int, const char *>> options)
    {
        QE *qe = qe_create();
        for (const auto &o : options)
            qe_option_add(qe, o.first, o.second);
        return qe;
    }

    TempDir dir_{"routeworker"};
    ConnectorRegistry registry_;
    LoopConnector in_{"in"};
    LoopConnector out1_{"out1"};
    LoopConnector out2_{"out2"};
};

pluginq_t before_route_queue = [] { pluginq_t q{}; q.name = (char *)"beforeroute"; return q; }();
http_pluginconfig_t before_route_plugin = [] {
    http_pluginconfig_t p{};
    p.queue = &before_route_queue;
    return p;
}();

void usage_free(void *usage) { pluginusage_xfree(static_cast<pluginusage_t *>(usage)); }

TEST_F(RouteWorkerTest, WorkersRunTheBeforeRoutePluginAndRouteReportsAsReports)
{
    before_route_calls = 0;
    // Function 6 is the only one reported as present, so the count below stands for that call
    // alone.
    plugin_dispatch.have = [](http_pluginconfig_t *, int function) { return function == 6 ? 1 : 0; };
    plugin_dispatch.call = [](http_pluginconfig_t *, pluginrequest_t *request, pluginresponse_t **responsep) {
        if (request->function == 6)
            before_route_calls++;
        // The hook takes over the request and has to free it on each call; the response is set to
        // null so the caller doesn't read an unset pointer.
        pluginrequest_free(request);
        if (responsep != nullptr)
            *responsep = nullptr;
        return 0;
    };
    in_.connector->settings->plugins = pbuf_create(1, 1, usage_free);
    pluginusage_t *usage = pluginusage_create();
    usage->pluginconfig = &before_route_plugin;
    pbuf_append(in_.connector->settings->plugins, usage);
    // The list has to exist before the workers start, as they take their messages from it.
    // qe_free0 is its destroy function, for entries still on it at the end.
    in_.connector->unrouted = list_create(LISTTYPE_LL, nullptr, (list_destroy_func_t)qe_free0);
    connectorchild_t *second = connector_createchild(in_.connector);

    std::atomic<int> ended{0};
    std::vector<std::thread> workers;
    // The loop variable is captured by value since it changes while the first thread may still be
    // starting; ended is shared by reference and outlives the joins.
    for (connectorchild_t *cc : {in_.cc, second})
        workers.emplace_back([cc, &ended] {
            connector_routeworker(cc, nullptr);
            ended++;
        });
    // The report names its report route; read as an ordinary message it would follow the
    // routing file to out1.
    list_insertx(in_.connector->unrouted,
                 message({{MGP_KEY_MSGTYPE, "5"}, {MGP_KEY_DESTADDR, "461"}, {MGP_KEY_ROUTE, "out2"}}));
    for (int i = 0; i < 4; i++)
        list_insertx(in_.connector->unrouted, message({{MGP_KEY_DESTADDR, "461"}}));
    EXPECT_TRUE(wait_until([&] {
        return connector_queuesize(out1_.connector, 0) == 4 && connector_queuesize(out2_.connector, 0) == 1;
    }));
    // Four ordinary messages and one report make 5: the report passes the plug-in too. No further
    // wait is needed, as the plug-in runs before a message reaches its queue.
    EXPECT_EQ(before_route_calls, 5);

    // Leaving the configuration ends both workers within their 100 ms wait.
    auto start = std::chrono::steady_clock::now();
    connector_setflags(in_.connector, CONNECTOR_FLAGS2, CONNECTOR_FLAG2_REMOVED);
    EXPECT_TRUE(wait_until([&] { return ended == 2; }, std::chrono::milliseconds(1000)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    for (std::thread &t : workers)
        t.join();
    // A message left on the list stays there.
    list_insertx(in_.connector->unrouted, message({{MGP_KEY_DESTADDR, "461"}}));
    EXPECT_EQ(list_size(in_.connector->unrouted), 1);
    list_destroy(in_.connector->unrouted);
    // The connector outlives the test body and TearDown still works on it, so no pointer to the
    // destroyed list may stay behind.
    in_.connector->unrouted = nullptr;
    pbuf_free(in_.connector->settings->plugins);
    in_.connector->settings->plugins = nullptr;
}

struct Orphaned {
    std::string id;
    int status;
    int bufferedstatus;
};
// Guards the vector below, which the hook fills on the router's thread while the test polls it.
std::mutex orphaned_lock;
std::vector<Orphaned> orphaned;

TEST_F(RouteWorkerTest, RouterRoutesQueuedMessagesAgainAndMarksRefusedOnesOrphaned)
{
    orphaned.clear();
    routelog_dispatch.updatestatus = [](const char *id, dlrinfo_t *dlr) {
        std::lock_guard<std::mutex> guard(orphaned_lock);
        orphaned.push_back({id, (int)dlr->status, dlr->bufferedstatus});
    };
    in_.connector->protocol = PROTOCOL_ROUTE;
    out2_.connector->maxqueuesize = 0; // re-routing to out2 is refused with 17
    ASSERT_EQ(connector_addqe(in_.connector, message({{MGP_KEY_DESTADDR, "461"}, {MGP_KEY_ROUTE, "in"}})), 0);
    QE *refused = message({{MGP_KEY_DESTADDR, "991"}});
    ASSERT_EQ(qe_db_getid(refused), 0);
    ASSERT_EQ(connector_addqe(in_.connector, refused), 0);
    // Copied before the router starts: from then on the message belongs to the router and the
    // pointer may no longer be used here.
    std::string refused_id = qe_id_s(refused);

    std::atomic<bool> done{false};
    std::thread router([&] {
        router_serve(in_.ct);
        done = true;
    });
    // Without its ROUTE option the first message is not sent back into the router (which
    // would kill it as a loop) but follows the routing file.
    EXPECT_TRUE(wait_until([&] { return connector_queuesize(out1_.connector, 0) == 1; }));
    // A failed wait is an EXPECT, not an ASSERT: returning early would destroy a joinable
    // std::thread, which ends the whole program.
    EXPECT_TRUE(wait_until([&] {
        std::lock_guard<std::mutex> guard(orphaned_lock);
        return !orphaned.empty();
    }));
    // Termination is requested only once the queue is empty, so that both messages have been taken
    // by then.
    EXPECT_TRUE(wait_until([&] { return connector_queuesize(in_.connector, 0) == 0; }));
    cc_setflags(in_.cc, CC_FLAG_TERMINATE);
    EXPECT_TRUE(wait_until([&] { return done.load(); }, std::chrono::milliseconds(10000)));
    router.join();
    EXPECT_EQ(cc_getstate(in_.cc), KAXTHREADSTATE_IDLE);

    std::lock_guard<std::mutex> guard(orphaned_lock);
    ASSERT_EQ(orphaned.size(), 1u);
    // Without this check two empty ids would compare equal on the next line and prove nothing.
    EXPECT_FALSE(refused_id.empty());
    EXPECT_EQ(orphaned[0].id, refused_id);
    EXPECT_EQ(orphaned[0].status, MGP_STATUS_ORPHANED);
    EXPECT_EQ(orphaned[0].bufferedstatus, -1);
    EXPECT_EQ(connector_queuesize(out2_.connector, 0), 0);
}

} // namespace
