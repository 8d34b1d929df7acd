// The routing decision: which rule decides, redirects, loops, reroutes outside a receiving
// instance, and the users' routing files.
#include "connector/ccroute.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "connector/ccqueue.h"
#include "connector/ccsettings.h"
#include "connector/ccstate.h"
#include "message/qe.h"
#include "plugin/plugin.h"
#include "plugin/pluginrequest.h"
#include "runtime/memory.h"
#include "runtime/pbuf.h"
#include "routing/routelist.h"
#include "runtime/mutex.h"
#include "store/accessuser.h"
#include "store/qedb.h"
#include "support/testutil.h"
#include "support/ccregistry.h"
#include "support/loopproto.h"

namespace {

// Options are added under these keys on an entry, and ROUTE and ROUTEDLR also on the connector
// "in", where they act as its defaults.
const int KEY_USERNAME = 22;
const int KEY_MSGTYPE = 25;
const int KEY_ROUTE = 38;
const int KEY_ROUTEDLR = 39;
const int KEY_AUROUTELIST = 189;
const int KEY_THROTTLING_ROUTE = 229;

// Frees the entry at the end of the scope. It suits entries given to connector_xroute2,
// connector_route2 and connector_follow_redirect, which leave the entry with the caller. An entry
// given to connector_doroute or connector_doroute2 must not have one, because those calls take it
// over.
struct Guard {
    QE *qe;
    ~Guard() { qe_free0(qe); }
};

// A user record as the user store would hand it out.
struct User {
    accessuser_t au = {};
    explicit User(const char *name, const char *route)
    {
        // Both strings are borrowed, so they must outlive the record; the tests pass literals.
        au.user = (char *)name;
        au.route = (char *)route;
        au.lock = mutex_create();
    }
    ~User() { mutex_destroy(au.lock); }
};

// The receiving connector "in" and the outgoing connectors a, b, c, d, all findable by name.
class RouteTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A rule finds its target by name through the registry, so a connector that is not added
        // here would count as naming nothing.
        test_seqno_open();
        for (LoopConnector *c : {&in_, &a_, &b_, &c_, &d_})
            registry_.add(c->connector);
    }
    void TearDown() override
    {
        // The dispatch tables are global: a replacement left in place would decide routes in the
        // next test. plugin_dispatch is not reset here, so a test that sets it has to clear it
        // itself.
        registry_.empty_queues();
        routelist_dispatch = {};
        accessuser_dispatch = {};
        mutex_lock(in_.cc->userlock);
        // A test may have left this pointing at a User local to its body, which is already
        // destroyed by now.
        in_.cc->au = nullptr;
        mutex_unlock(in_.cc->userlock);
    }
    QE *entry(std::initializer_list<std::pair<int, const char *>> options)
    {
        QE *qe = qe_create();
        for (const auto &o : options)
            qe_option_add(qe, o.first, o.second);
        return qe;
    }

    // Declared before the connectors, so it is destroyed after them.
    ConnectorRegistry registry_;
    LoopConnector in_{"in"};
    LoopConnector a_{"a"};
    LoopConnector b_{"b"};
    LoopConnector c_{"c"};
    LoopConnector d_{"d"};
};

// User u routes to c, the connector's ROUTE is d and its ROUTEDLR is b, so the result shows which
// rule won. In the second row, for example, the report carries ROUTEDLR c and still goes to b: the
// connector's own ROUTEDLR comes first.
TEST_F(RouteTest, FirstRuleThatAppliesDecides)
{
    User user("u", "c");
    connector_option_add(in_.connector, KEY_ROUTE, "d");
    connector_option_add(in_.connector, KEY_ROUTEDLR, "b");
    struct Case {
        const char *what;
        const char *msgtype, *route, *routedlr, *throttling;
        bool with_user;
        // Third argument of connector_xroute2. With 0 the connector's default ROUTE d is passed
        // over, and since no routing file names a target here the result is NULL.
        int flag;
        // NULL means no target. The last row shows that a ROUTE naming nothing ends the search:
        // the user's route c would otherwise have been taken.
        connector_t *want;
    } cases[] = {
        {"report: its ROUTE before every ROUTEDLR", "5", "a", "c", nullptr, true, 1, a_.connector},
        {"report: the connector's ROUTEDLR", "5", nullptr, "c", nullptr, true, 1, b_.connector},
        {"report: no other rule applies", "5", nullptr, nullptr, "a", true, 1, b_.connector},
        {"throttle reroute before ROUTE", nullptr, "b", nullptr, "a", true, 1, a_.connector},
        {"ROUTE before the user's route", nullptr, "b", nullptr, nullptr, true, 1, b_.connector},
        {"the user's route", nullptr, nullptr, nullptr, nullptr, true, 1, c_.connector},
        {"the connector's default ROUTE", nullptr, nullptr, nullptr, nullptr, false, 1,
         d_.connector},
        {"without the flag the routing file", nullptr, nullptr, nullptr, nullptr, false, 0,
         nullptr},
        {"a ROUTE naming nothing", nullptr, "nosuch", nullptr, nullptr, true, 1, nullptr},
    };
    for (const Case &k : cases) {
        in_.cc->au = k.with_user ? &user.au : nullptr;
        Guard g{qe_create()};
        if (k.msgtype)
            qe_option_add(g.qe, KEY_MSGTYPE, k.msgtype);
        if (k.route)
            qe_option_add(g.qe, KEY_ROUTE, k.route);
        if (k.routedlr)
            qe_option_add(g.qe, KEY_ROUTEDLR, k.routedlr);
        if (k.throttling)
            qe_option_add(g.qe, KEY_THROTTLING_ROUTE, k.throttling);
        // Starts at -1 so that the 0 expected below proves the call wrote it. Finding no target
        // still gives 0; a nonzero value is kept for refusals.
        int error = -1;
        EXPECT_EQ(connector_xroute2(in_.cc, g.qe, k.flag, &error), k.want) << k.what;
        EXPECT_EQ(error, 0) << k.what;
    }
}

// A report never falls back on the connector's default ROUTE: d is set and would take an ordinary
// message, yet the result is NULL.
TEST_F(RouteTest, ReportWithoutReportRouteIsUnroutable)
{
    connector_option_add(in_.connector, KEY_ROUTE, "d");
    Guard g{entry({{KEY_MSGTYPE, "5"}})};
    EXPECT_EQ(connector_xroute2(in_.cc, g.qe, 1, nullptr), nullptr);
}

// The routing file's own refusal reaches the receiver.
connector_t *refusing_route(connectorchild_t *, routelist_t *, QE *, int *error)
{
    // Routing may be asked for without an error pointer, as the test above does, so it is checked
    // before writing.
    if (error != nullptr)
        *error = 17;
    return nullptr;
}

TEST_F(RouteTest, RefusalOfTheRoutingFileIsReturnedAndTheEntryFreed)
{
    routelist_dispatch.route = refusing_route;
    // Neither the entry nor the connector has a ROUTE, so the file decides, and its 17 becomes the
    // return value. The entry is consumed on refusal too; freeing it here as well would be a
    // double free.
    EXPECT_EQ(connector_doroute2(in_.cc, qe_create(), 1, nullptr), 17);
    EXPECT_EQ(connector_queuesize(a_.connector, 0), 0);
}

connector_t *redirect_file_target;
// A made-up address that is compared and never dereferenced. It lets the fake below tell the
// REDIRECT_ROUTING list from any other list it is asked about.
routelist_t *const REDIRECT_FILE = reinterpret_cast<routelist_t *>(0x1);
connector_t *redirect_file_route(connectorchild_t *, routelist_t *routelist, QE *, int *)
{
    return routelist == REDIRECT_FILE ? redirect_file_target : nullptr;
}

TEST_F(RouteTest, RedirectIsOneStep)
{
    routelist_dispatch.route = redirect_file_route;
    redirect_file_target = c_.connector;
    struct Case {
        const char *what;
        const char *redirect;
        bool with_file;
        connector_t *want;
    } cases[] = {
        {"REDIRECT to an existing connector", "b", true, b_.connector},
        {"a REDIRECT naming nothing uses REDIRECT_ROUTING", "nosuch", true, c_.connector},
        {"neither keeps the target", "nosuch", false, a_.connector},
        {"the redirect's own REDIRECT is not followed", "d", false, d_.connector},
    };
    // With a redirecting to d and d to b, the last row must stop at d. Following d's own REDIRECT
    // would give b.
    d_.connector->settings->redirect = strdup("b");
    for (const Case &k : cases) {
        // On the first pass the pointer is still unset or heap-allocated, and free accepts both;
        // afterwards it is the copy from the previous row.
        free(a_.connector->settings->redirect);
        a_.connector->settings->redirect = strdup(k.redirect);
        a_.connector->settings->redirect_routelist = k.with_file ? REDIRECT_FILE : nullptr;
        Guard g{qe_create()};
        EXPECT_EQ(connector_follow_redirect(in_.cc, a_.connector, g.qe), k.want) << k.what;
    }
    // The made-up address must not stay in the settings when the connector is torn down.
    a_.connector->settings->redirect_routelist = nullptr;
    // With no target there is nothing to redirect, so a NULL entry is accepted as well.
    EXPECT_EQ(connector_follow_redirect(in_.cc, nullptr, nullptr), nullptr);
}

// The decision gives a, then a's REDIRECT moves the entry on: it must be on b alone, and the
// caller still gets its id.
TEST_F(RouteTest, RoutedEntryIsQueuedOnTheRedirect)
{
    a_.connector->settings->redirect = strdup("b");
    qeid_t id{};
    EXPECT_EQ(connector_doroute2(in_.cc, entry({{KEY_ROUTE, "a"}}), 1, &id), 0);
    EXPECT_EQ(connector_queuesize(a_.connector, 0), 0);
    EXPECT_EQ(connector_queuesize(b_.connector, 0), 1);
    EXPECT_NE(id.id_s[0], '\0');
}

TEST_F(RouteTest, LoopOnARouteConnectorIsRefusedWith20)
{
    // The refusal depends on the protocol of the receiving connector: the same ROUTE "in" gives 20
    // here and is queued once the protocol is changed below.
    in_.connector->protocol = PROTOCOL_ROUTE;
    EXPECT_EQ(connector_doroute2(in_.cc, entry({{KEY_ROUTE, "in"}}), 1, nullptr), 20);
    EXPECT_EQ(connector_queuesize(in_.connector, 0), 0);
    // Another protocol may route to itself.
    in_.connector->protocol = PROTOCOL_SMPP;
    EXPECT_EQ(connector_doroute2(in_.cc, entry({{KEY_ROUTE, "in"}}), 1, nullptr), 0);
    EXPECT_EQ(connector_queuesize(in_.connector, 0), 1);
}

// The before-route plug-ins run before the decision, on the receiving thread: the entry is
// queued when the call returns and its id goes back to the peer (nothing waits in memory
// for a worker, answered with no id).
int before_route_seen;
pluginq_t before_route_queue = [] { pluginq_t q{}; q.name = (char *)"beforeroute"; return q; }();
http_pluginconfig_t before_route_plugin = [] {
    http_pluginconfig_t p{};
    p.queue = &before_route_queue;
    return p;
}();

TEST_F(RouteTest, BeforeRoutePluginRunsInlineAndTheIdGoesBack)
{
    before_route_seen = 0;
    // Only function 6, the call made before routing, is offered.
    plugin_dispatch.have = [](http_pluginconfig_t *, int function) { return function == 6 ? 1 : 0; };
    plugin_dispatch.call = [](http_pluginconfig_t *, pluginrequest_t *request, pluginresponse_t **responsep) {
        if (request->function == 6) {
            before_route_seen++;
            // What the plug-in sets decides the route.
            qe_option_replace(request->qe, KEY_ROUTE, "b");
        }
        // The handler has to free the request, but the entry lives on and is queued afterwards.
        // The NULL response leaves the changed ROUTE as the plug-in's only effect.
        pluginrequest_free(request);
        if (responsep != nullptr)
            *responsep = nullptr;
        return 0;
    };
    // The list owns its usages: the callback frees each of them when the list is freed at the end
    // of the test.
    in_.connector->settings->plugins = pbuf_create(1, 1, [](void *u) { pluginusage_xfree(static_cast<pluginusage_t *>(u)); });
    pluginusage_t *usage = pluginusage_create();
    usage->pluginconfig = &before_route_plugin;
    pbuf_append(in_.connector->settings->plugins, usage);

    QE *qe = entry({{KEY_ROUTE, "a"}});
    // The id is assigned and copied beforehand because the entry belongs to connector_doroute once
    // it is passed on.
    qe_db_getid(qe);
    std::string expected = qe_id_s(qe);
    qeid_t id{};
    EXPECT_EQ(connector_doroute(in_.cc, qe, 1, &id), 0);
    EXPECT_EQ(before_route_seen, 1);
    EXPECT_STREQ(id.id_s, expected.c_str());
    EXPECT_NE(expected, "");
    // The entry came with ROUTE a; finding it on b shows that the plug-in ran before the decision
    // was made.
    EXPECT_EQ(connector_queuesize(a_.connector, 0), 0);
    EXPECT_EQ(connector_queuesize(b_.connector, 0), 1);
    pbuf_free(in_.connector->settings->plugins);
    in_.connector->settings->plugins = nullptr;
    plugin_dispatch = {};
}

// Users "ua" and "ub" route to a and b.
User *user_a, *user_b;
accessuser_t *two_users(connectorchild_t *, const char *name)
{
    if (name == nullptr)
        return nullptr;
    return std::string(name) == "ua" ? &user_a->au : std::string(name) == "ub" ? &user_b->au : nullptr;
}

// Both threads reroute through the same connector, each with entries of its own user. If the user
// were kept on a shared instance, one thread could pick up the other's and get b where a is
// wanted. The 300 rounds make such an overlap likely.
TEST_F(RouteTest, ConcurrentReroutesEachSeeTheirOwnUser)
{
    User ua("ua", "a"), ub("ub", "b");
    user_a = &ua;
    user_b = &ub;
    accessuser_dispatch.getau = two_users;
    // Mismatches are counted across both threads and checked once after the joins.
    std::atomic<int> wrong{0};
    auto reroute = [&](const char *user, connector_t *want) {
        for (int i = 0; i < 300; i++) {
            Guard g{entry({{KEY_USERNAME, user}})};
            if (connector_route2(in_.connector, g.qe, 0) != want)
                wrong++;
        }
    };
    std::thread t1(reroute, "ua", a_.connector);
    std::thread t2(reroute, "ub", b_.connector);
    t1.join();
    t2.join();
    EXPECT_EQ(wrong.load(), 0);
    // The shared dummy instance is left alone.
    EXPECT_EQ(in_.connector->dummychild->au, nullptr);
}

connector_t *file_gives_a;
connector_t *route_to_a(connectorchild_t *, routelist_t *, QE *, int *) { return file_gives_a; }

// connector_xroute2 reports the bare decision, even a removed connector. connector_route2 rejects
// that target and does not go on to its REDIRECT b.
TEST_F(RouteTest, RerouteToARemovedConnectorGivesNothing)
{
    file_gives_a = a_.connector;
    routelist_dispatch.route = route_to_a;
    a_.connector->settings->redirect = strdup("b");
    connector_setflags(a_.connector, CONNECTOR_FLAGS2, CONNECTOR_FLAG2_REMOVED);
    Guard g{qe_create()};
    EXPECT_EQ(connector_xroute2(in_.cc, g.qe, 0, nullptr), a_.connector);
    // Neither the removed connector nor its redirect.
    EXPECT_EQ(connector_route2(in_.connector, g.qe, 0), nullptr);
    EXPECT_EQ(connector_route2(nullptr, g.qe, 0), nullptr);
}

int loads, loadalls;
// Another address that is only compared. Getting c below therefore proves that the list returned
// by count_load was the one consulted.
routelist_t *const USER_FILE = reinterpret_cast<routelist_t *>(0x2);
routelist_t *count_load(routelist_t *, const char *) { loads++; return USER_FILE; }
int count_loadall(void) { loadalls++; return 1; }
connector_t *user_file_target;
connector_t *user_file_route(connectorchild_t *, routelist_t *routelist, QE *, int *)
{
    return routelist == USER_FILE ? user_file_target : nullptr;
}

TEST_F(RouteTest, UserRoutingFileIsLoadedOnceAndReplacesTheOthers)
{
    loads = loadalls = 0;
    user_file_target = c_.connector;
    // The members are set by position: load, loadall, route.
    routelist_dispatch = {count_load, count_loadall, user_file_route};
    connector_option_add(in_.connector, KEY_ROUTE, "d"); // not used with a user's file
    for (int i = 0; i < 5; i++) {
        // The entry itself names the user's file. Five decisions with the same name must cause a
        // single loadall, so the later four use what the first one loaded.
        Guard g{entry({{KEY_AUROUTELIST, "users-once.rl"}})};
        EXPECT_EQ(connector_xroute2(in_.cc, g.qe, 1, nullptr), c_.connector);
    }
    EXPECT_EQ(loadalls, 1);
}

// One route plug-in on "in": it names route_answer, or refuses with error_answer.
const char *route_answer;
int error_answer;
pluginq_t route_plugin_queue = [] { pluginq_t q{}; q.name = (char *)"router"; return q; }();
http_pluginconfig_t route_plugin = [] {
    http_pluginconfig_t p{};
    p.queue = &route_plugin_queue;
    return p;
}();

// Takes over the request. The response goes to the caller if it asked for one and is freed here
// otherwise.
int route_plugin_call(http_pluginconfig_t *, pluginrequest_t *request, pluginresponse_t **responsep)
{
    pluginrequest_free(request);
    pluginresponse_t *response = pluginresponse_create();
    response->result = error_answer != 0 ? 1 : 0;
    response->errorcode = error_answer;
    if (route_answer != nullptr)
        response->route = xstrdup(route_answer);
    // Read now, because the response may be freed or handed over before the return.
    int result = response->result;
    if (responsep != nullptr) {
        *responsep = response;
    } else {
        kax_free(response->route);
        pluginresponse_free(response);
    }
    return result;
}

int route_plugin_have(http_pluginconfig_t *, int function) { return function == 5; }

void usage_free(void *usage) { pluginusage_xfree(static_cast<pluginusage_t *>(usage)); }

// Each entry carries ROUTE a, so a result of a means the plug-in was passed over. Only the row
// without an answer gives it: a named route, even one that does not exist, and a refusal both end
// the search. The throttle reroute c wins over the plug-in's b.
TEST_F(RouteTest, RoutePluginComesAfterTheEarlierPartsAndBeforeRoute)
{
    // Set by position: call first, then have.
    plugin_dispatch = {route_plugin_call, route_plugin_have};
    in_.connector->settings->plugins = pbuf_create(1, 1, usage_free);
    pluginusage_t *usage = pluginusage_create();
    usage->pluginconfig = &route_plugin;
    pbuf_append(in_.connector->settings->plugins, usage);
    struct Case {
        const char *what;
        const char *answer;
        int error;
        const char *throttling;
        connector_t *want;
        int want_error;
    } cases[] = {
        {"the plug-in's route before ROUTE", "b", 0, nullptr, b_.connector, 0},
        {"a route naming nothing does not fall through", "nosuch", 0, nullptr, nullptr, 0},
        {"a refusal is the error", nullptr, 11, nullptr, nullptr, 11},
        {"no answer leaves ROUTE", nullptr, 0, nullptr, a_.connector, 0},
        {"a throttle reroute before the plug-in", "b", 0, "c", c_.connector, 0},
    };
    for (const Case &k : cases) {
        route_answer = k.answer;
        error_answer = k.error;
        Guard g{entry({{KEY_ROUTE, "a"}})};
        if (k.throttling)
            qe_option_add(g.qe, KEY_THROTTLING_ROUTE, k.throttling);
        int error = -1;
        EXPECT_EQ(connector_xroute2(in_.cc, g.qe, 1, &error), k.want) << k.what;
        EXPECT_EQ(error, k.want_error) << k.what;
    }
    // Cleared here since TearDown leaves this table alone; otherwise later tests would still reach
    // this fake.
    plugin_dispatch = {};
    pbuf_free(in_.connector->settings->plugins);
    in_.connector->settings->plugins = nullptr;
}

} // namespace
