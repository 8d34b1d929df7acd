// Routing files: every kind of line and which line wins, the choice of a connector from a
// target (load balancing, preferred routes, full queues), what a target changes on the
// message, keyword sessions, route plug-ins, and a refresh while threads route.
#include "routing/routelist.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "connector/ccstate.h"
#include "daemon/dynconf3.h"
#include "message/mgp.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "message/queuetypedefs.h"
#include "plugin/plugin.h"
#include "routing/connectorgroup.h"
#include "routing/routelistcheck.h"
#include "plugin/pluginrequest.h"
#include "runtime/avl/avlkelto.h"
#include "runtime/dirs.h"
#include "runtime/ll.h"
#include "runtime/listtype.h"
#include "runtime/memory.h"
#include "runtime/pbuf.h"
#include "runtime/url.h"
#include "store/kwsession.h"
#include "support/ccfixture.h"
#include "support/ccregistry.h"
#include "support/testutil.h"

namespace {

// Frees the message on every way out of a scope, including the early return of a failed ASSERT. It
// must not be copied, since both copies would free the same message.
struct QeGuard {
    QE *qe;
    ~QeGuard() { qe_free0(qe); }
};

// Gives each test five registered connectors and a spool directory of its own. A test writes its
// routing text through load() and asks route() for the name of the chosen connector, or calls
// routelist_route directly when it needs the message afterwards.
class RouteListTest : public ::testing::Test {
protected:
    // The list types and the message options are registered once for the whole suite, before any
    // SetUp builds a routing list or a message.
    static void SetUpTestSuite()
    {
        list_add_registrar(LISTTYPE_LL, ll_register);
        list_add_registrar(LISTTYPE_AVL_KELTO, avl_kelto_register);
        ASSERT_EQ(mgp_init_options(), 0);
    }
    void SetUp() override
    {
        logs_.start(XLOG_DEBUG2);
        for (const char *name : {"in1", "in2", "out1", "out2", "out3"}) {
            conns_[name] = std::make_unique<TestConnector>(PROTOCOL_SMPP, name);
            // With -1 the queue limits do not stand in the way of a connector being chosen. The
            // full queue test sets 0 to get the opposite.
            conns_[name]->conn->maxqueuesize = -1;
            conns_[name]->conn->maxqueuesize_soft = -1;
            registry_.add(conns_[name]->conn);
        }
        // The keyword sessions' store file goes into a spool of this test's own.
        saved_spooldir_ = spooldir;
        // The global gets a heap copy because TearDown releases it with kax_free before putting
        // the saved pointer back.
        spooldir = xstrdup(spool_.c_str());
        ASSERT_EQ(routelist_init(1), 0);
    }
    void TearDown() override
    {
        // Setting ROUTELIST_LOG in the environment prints the test's log files to stderr, which
        // helps when a routing case fails. It runs before the shutdown calls, so their log lines
        // may not appear.
        if (getenv("ROUTELIST_LOG"))
            for (auto &f : std::filesystem::directory_iterator(logs_.dir()))
                fprintf(stderr, "== %s\n%s", f.path().c_str(), read_file(f.path()).c_str());
        // The routing lists and keyword sessions are shut down while the connectors still exist,
        // as the fixture's members are destroyed only after TearDown. The plug-in hooks are
        // globals and are emptied so that no later test calls into the hooks of this one.
        routelist_shutdown();
        kwsessions_shutdown();
        kax_free(spooldir);
        spooldir = saved_spooldir_;
        plugin_lookup = {};
        plugin_dispatch = {};
    }
    connector_t *conn(const char *name) { return conns_.at(name)->conn; }

    // A routing list read from a new file with text.
    routelist_t *load(const std::string &text, int *ok = nullptr)
    {
        // The counter gives every load a file name of its own. It starts at 0 for each test, and
        // TargetsThatNameNothing relies on that when it expects `routes0' in the log.
        std::string path = dir_.path() + "/routes" + std::to_string(files_++);
        write_file(path, text);
        routelist_t *list = routelist_load(nullptr, path.c_str());
        // The result is 0 when the file is missing or reading stopped at an unknown plug-in. The
        // list is returned even then, so that tests can route with whatever was read before the
        // stop.
        int loaded = routelist_loadit(list);
        if (ok != nullptr)
            *ok = loaded;
        return list;
    }
    static QE *message(std::initializer_list<std::pair<int, const char *>> options)
    {
        QE *qe = qe_create();
        // A null value leaves the option out altogether, which lets a table row describe a message
        // without, say, a destination.
        for (const auto &o : options)
            if (o.second != nullptr)
                qe_option_add(qe, o.first, o.second);
        return qe;
    }
    // The name of the connector the list routes to ("" none) for a message with options.
    std::string route(routelist_t *list, std::initializer_list<std::pair<int, const char *>> options,
                      int *error = nullptr)
    {
        QeGuard g{message(options)};
        // The message is received on in1 here. Tests that need another incoming connector pass no
        // connection and put its name into the message instead.
        connector_t *c = routelist_route(conns_.at("in1")->cc, list, g.qe, error);
        return c != nullptr ? c->name : "";
    }

    TempLogServer logs_;
    TempDir dir_{"routelist"};
    TempDir spool_{"routelistspool"};
    char *saved_spooldir_ = nullptr;
    int files_ = 0;
    ConnectorRegistry registry_;
    std::map<std::string, std::unique_ptr<TestConnector>> conns_;
};

TEST_F(RouteListTest, PrefixFormsMatchTheirAddresses)
{
    // A line starting with % or > tests the destination, one with < the source. After %, an = asks
    // for the whole address and a / starts a pattern. In a plain prefix ? stands for exactly one
    // character, so %46? takes 467 but not 4677, while * may stand for nothing, so %46* takes 46
    // itself.
    struct Case {
        const char *line;
        const char *source, *dest;
        const char *want;
    } cases[] = {
        {"%467 out1", "1", "4671", "out1"},
        {"%467 out1", "1", "4571", ""},
        {">467 out1", "1", "46", ""},
        {"%abc out1", "1", "ABCdef", "out1"}, // plain prefixes ignore case
        {"%=467 out1", "1", "467", "out1"},
        {"%=467 out1", "1", "4671", ""},
        {"%/46(7|8) out1", "1", "4681", "out1"},
        {"%/46(7|8) out1", "1", "4691", ""},
        {"%/^46(7|8) out1", "1", "4671", "out1"},
        {"%/6(7|8) out1", "1", "4671", ""}, // anchored at the start of the address
        {"%/46( out1", "1", "/46(9", "out1"}, // a bad pattern is a plain prefix
        {"%46? out1", "1", "467", "out1"},
        {"%46? out1", "1", "4677", ""},
        {"%46* out1", "1", "46", "out1"},
        {"<123 out1", "1234", "9", "out1"},
        {"<123 out1", "9", "1234", ""},
        {"<123 out1", "1234", nullptr, ""}, // no destination: no prefix matches
        {"%  467   out1  ", "1", "4671", "out1"},
        {"%467 out1 # a comment", "1", "4671", "out1"},
    };
    for (const Case &c : cases) {
        // Each row gets a list with its line alone, so an empty result means that this line did
        // not match and no other line can hide it.
        routelist_t *list = load(std::string(c.line) + "\n");
        EXPECT_EQ(route(list, {{MGP_KEY_SOURCEADDR, c.source}, {MGP_KEY_DESTADDR, c.dest}}), c.want)
            << c.line << " source " << c.source << " dest " << (c.dest ? c.dest : "none");
    }
}

TEST_F(RouteListTest, LineKindsAndTheFirstMatchingLineWins)
{
    // The file mixes a note, a destination prefix, one with a space after its sign, and a source
    // prefix, so one @ line below stands for three different tests of the message.
    std::string prefixes = dir_.path() + "/prefixes";
    write_file(prefixes, "# prefixes\n%555\n> 556\n<999\n");
    // The order carries the test. %777 with its network stands before %77, so 7771 goes to out1
    // for net1 and falls through to out2 for net2 or no network. The faulty %4 lines would all
    // catch destination 4, so its empty result proves that none of them was kept.
    routelist_t *list = load("in2 out3\n"
                             "out. out2\n"
                             "nosuch out1\n"                   // undefined connector: dropped
                             "%/46( out1 BOGUS=1\n"            // unknown option: dropped
                             "%4 out1 LBX\n"                   // no '=': dropped
                             "%4 out1 SET:ID=5\n"              // ID may not be set: dropped
                             "%4 out1 SET:NOSUCHKEY=5\n"       // unknown key: dropped
                             "?nonsense out1\n"                // unparsable conditions never match
                             "?SOURCEADDR^77,DESTADDR=1 out3\n"
                             "@" + prefixes + "\n" /* no targets: invalid shape */ +
                             "@" + prefixes + " out2\n"
                             "@" + dir_.path() + "/missing out1\n"
                             "%777 out1 DESTNETWORK=net1\n"
                             "%77 out2\n"
                             "%88 out1,nosuch,out3\n"
                             "in1 out3\n");
    // A null field is left out of the message. In the condition rows source 771 satisfies ^77 both
    // times, but destination 12 is not equal to 1, so the second row finds no route.
    struct Case {
        const char *what;
        const char *in, *source, *dest, *network;
        const char *want;
    } cases[] = {
        {"incoming connector line", "in2", "1", "555", nullptr, "out3"},
        {"incoming pattern from the start of the name", "out1", "1", "1", nullptr, "out2"},
        {"a pattern does not match inside the name", "xout1", "1", "1", nullptr, ""},
        {"prefix file, destination", nullptr, "1", "5551", nullptr, "out2"},
        {"prefix file, > destination", nullptr, "1", "5561", nullptr, "out2"},
        {"prefix file, source", nullptr, "9991", "1", nullptr, "out2"},
        {"condition line", nullptr, "771", "1", nullptr, "out3"},
        {"condition line, one condition fails", nullptr, "771", "12", nullptr, ""},
        {"destination network required", nullptr, "1", "7771", "net1", "out1"},
        {"other destination network", nullptr, "1", "7771", "net2", "out2"},
        {"no destination network", nullptr, "1", "7771", nullptr, "out2"},
        {"unknown targets are dropped one by one", nullptr, "1", "881", nullptr, "out1"},
        {"dropped lines leave the rest in force", nullptr, "1", "4", nullptr, ""},
        {"an incoming connector with no other line", "in1", "1", "123", nullptr, "out3"},
    };
    for (const Case &c : cases) {
        QeGuard g{message({{MGP_KEY_CONNECTOR, c.in},
                           {MGP_KEY_SOURCEADDR, c.source},
                           {MGP_KEY_DESTADDR, c.dest},
                           {MGP_KEY_DESTNETWORK, c.network}})};
        connector_t *got = routelist_route(nullptr, list, g.qe, nullptr);
        // Turning the expected name into a std::string makes this a comparison of text and not of
        // two pointers.
        EXPECT_EQ(got != nullptr ? got->name : "", std::string(c.want)) << c.what;
    }
}

TEST_F(RouteListTest, KeywordLines)
{
    routelist_t *list = load("%46 out1 KEYWORD=*:INFO\n"
                             "%46 out2 WEAKKEYWORD=*:WEAK\n"
                             "%47 out1 KEYWORD=:INFO\n" // empty destination part: never matches
                             "%47 out2 KEYWORD=471*:INFO\n"
                             "%47 out1 KEYWORD=*:a\\5cb\\\\c\n"
                             "%47 out1 KEYWORD=*:x\\\n" // stray backslash: dropped
                             "%47 out1 KEYWORD=nocolon\n" // dropped
                             "in1 out2 KEYWORD=*:CONN\n"
                             "%4 out3 KEYWORD=*:*\n");
    // Keywords match by prefix and without regard to case: INFOX satisfies INFO, but INF is too
    // short and falls to the last line. For 472 the 471* pattern fails, so info ends at out3 as
    // well. The star keyword also accepts a message that has no keyword.
    struct Case {
        const char *dest, *keyword;
        const char *want;
    } cases[] = {
        {"461", "info", "out1"},    {"461", "INFOX", "out1"}, {"461", "INF", "out3"},
        {"461", "weakling", "out2"}, {"461", nullptr, "out3"}, {"471", "info", "out2"},
        {"472", "info", "out3"},    {"472", "a\\b\\c", "out1"}, {"472", "x\\", "out3"},
        {"480", "conn", "out2"},    {"480", "other", "out3"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(route(list, {{MGP_KEY_CONNECTOR, "in1"},
                               {MGP_KEY_SOURCEADDR, "1"},
                               {MGP_KEY_DESTADDR, c.dest},
                               {MGP_KEY_KEYWORD, c.keyword}}),
                  c.want)
            << c.dest << " " << (c.keyword ? c.keyword : "(none)");
}

TEST_F(RouteListTest, KeywordSessionKeepsTheConversationOnItsConnector)
{
    // The first line opens a session for the pair of source and destination. The star line would
    // catch every later message of that pair, so out1 after the start can only come from the
    // session.
    routelist_t *list = load("%46 out1 KEYWORD=*:START,KEYWORDSESSION=60\n"
                             "%46 out2 KEYWORD=*:*\n"
                             "%46 out3 WEAKKEYWORD=*:WEAK\n");
    auto send = [&](const char *source, const char *keyword) {
        return route(list,
                     {{MGP_KEY_SOURCEADDR, source}, {MGP_KEY_DESTADDR, "461"}, {MGP_KEY_KEYWORD, keyword}});
    };
    EXPECT_EQ(send("A", "weak"), "out2"); // the star line comes first
    EXPECT_EQ(send("A", "start"), "out1");
    // With the session the star line is passed over and the session's target decides.
    EXPECT_EQ(send("A", nullptr), "out1");
    // The same message went to out2 before the session existed. Now neither the star line nor the
    // matching weak keyword line, which names out3, takes it away from the session.
    EXPECT_EQ(send("A", "weak"), "out1");
    // Another pair has no session.
    EXPECT_EQ(send("B", nullptr), "out2");
    // The session gave back every hold: it is still found, and not busy.
    kwsession_t *session = kwsession_find("A", "461");
    ASSERT_NE(session, nullptr);
    // The one hold counted here is the one kwsession_find just took. A hold kept by one of the
    // routing calls above would make the number larger, and the release below would not bring it
    // to 0.
    EXPECT_EQ(session->busy, 1);
    kwsession_release(session);
    EXPECT_EQ(session->busy, 0);
}

TEST_F(RouteListTest, TargetChoiceBalancesFallsBackAndReportsFullQueues)
{
    // Both lines start with out1, but only the first has LB, so the same calls show taking turns
    // on in1 and a fixed order on in2.
    routelist_t *list = load("in1 out1,out2 LB\n"
                             "in2 out1,out2,out3\n");
    auto from = [&](const char *in, int *error = nullptr, pbuf_t **preferred = nullptr) {
        QeGuard g{message({{MGP_KEY_CONNECTOR, in}, {MGP_KEY_DESTADDR, "1"}})};
        connector_t *c = routelist_route(nullptr, list, g.qe, error);
        // The list of preferred routes is handed to the caller, who must free it. The pointer in
        // the message is cleared because the guard frees the message as soon as this lambda
        // returns.
        if (preferred != nullptr) {
            *preferred = qe_rare(g.qe)->preferredroute;
            qe_rare_get(g.qe)->preferredroute = nullptr;
        }
        return std::string(c != nullptr ? c->name : "");
    };
    EXPECT_EQ(from("in1"), "out1");
    EXPECT_EQ(from("in1"), "out2");
    EXPECT_EQ(from("in1"), "out1");
    EXPECT_EQ(from("in2"), "out1");
    EXPECT_EQ(from("in2"), "out1");

    // Two different reasons make a connector unusable here: a forced close flag on out1 and a
    // connection in the error state on out2. That leaves out3 for in2 and nothing for in1.
    connector_setflags(conn("out1"), 1, CONNECTOR_FLAG2_FORCED_CLOSE);
    cc_setstate(conns_.at("out2")->cc, KAXTHREADSTATE_ERROR);
    pbuf_t *preferred = nullptr;
    EXPECT_EQ(from("in2", nullptr, &preferred), "out3");
    // The connectors passed over on the way to out3 are recorded on the message in the order of
    // the line.
    ASSERT_EQ(pbuf_size(preferred), 2);
    EXPECT_EQ(pbuf_getat(preferred, 0), conn("out1"));
    EXPECT_EQ(pbuf_getat(preferred, 1), conn("out2"));
    pbuf_free(preferred);
    EXPECT_EQ(from("in1"), "out1") << "nothing usable: the first listed connector";

    int error = 0;
    // A limit of 0 makes even an empty queue count as full. Unlike in1 above, where the first
    // connector was still returned, in2 now gets no connector and the error 17.
    conn("out3")->maxqueuesize = 0;
    EXPECT_EQ(from("in2", &error), "");
    EXPECT_EQ(error, 17);
    connector_clearflags(conn("out1"), 1, CONNECTOR_FLAG2_FORCED_CLOSE);
    // Cleared first, so that the 0 checked below is not confused with the 17 of the call before.
    error = 0;
    EXPECT_EQ(from("in2", &error), "out1");
    EXPECT_EQ(error, 0);
}

// A session copies its line's target; a target that is a connector group must keep the
// group, or the session would route nowhere.
TEST_F(RouteListTest, KeywordSessionOpenedThroughAGroupStillRoutes)
{
    // The configuration is read from server.cfg in the log server's directory, so the file has to
    // be written before dynconf3_new.
    write_file(logs_.base() + "/server.cfg",
               "CONNECTORGROUP grp <\nTYPE=FAILOVER\nCONNECTOR=out1\nCONNECTOR=out2\n>\n");
    dynconf3_init();
    dynconf3_t *conf = dynconf3_new();
    ASSERT_NE(conf, nullptr);
    // The groups must exist before the routing file is read, because a target whose name is
    // unknown at that time is dropped from its line.
    ASSERT_EQ(connectorgroup_create_all(conf), 0);
    routelist_t *list = load("%46 grp KEYWORD=*:START,KEYWORDSESSION=60\n"
                             "%46 out3 KEYWORD=*:*\n"
                             "%47 out3,grp\n");
    auto send = [&](const char *dest, const char *keyword) {
        return route(list,
                     {{MGP_KEY_SOURCEADDR, "A"}, {MGP_KEY_DESTADDR, dest}, {MGP_KEY_KEYWORD, keyword}});
    };
    EXPECT_EQ(send("461", "start"), "out1");
    EXPECT_EQ(send("461", nullptr), "out1");
    // The session was opened while out1 was usable. Had it remembered the connector in place of
    // the group, the next message would still go to out1.
    connector_setflags(conn("out1"), 1, CONNECTOR_FLAG2_FORCED_CLOSE);
    EXPECT_EQ(send("461", nullptr), "out2") << "the group still chooses for the session";
    EXPECT_EQ(send("471", nullptr), "out3") << "a group after a connector is refused";
    // Taken down in the reverse order of the setup: first the groups, then the configuration they
    // were created from.
    connectorgroups_cleanup();
    dynconf3_discard(conf);
    dynconf3_destroy();
}

// Appends to values without clearing it, so the result is the number of matching options only if
// the vector was empty at the call. The values keep the order in which the walk meets them.
int count_key(QE *qe, int key, std::vector<std::string> *values)
{
    // The walk takes a plain callback and one untyped argument. The lambda therefore captures
    // nothing, and the key and the output vector travel in this struct, which lives until the walk
    // has returned.
    struct Arg {
        int key;
        std::vector<std::string> *values;
    } arg{key, values};
    qe_foreach_oh_option(
        qe,
        [](mgp_option_t *option, void *p) {
            Arg *a = static_cast<Arg *>(p);
            if (option->key == a->key)
                a->values->push_back(mgp_option_get(option));
        },
        &arg);
    return (int)values->size();
}

TEST_F(RouteListTest, TargetChangesTheRoutedMessage)
{
    // SET accepts a key by name or by number, and both entries here end up under the same key. The
    // second must add to the first and not replace it, while the value the message brought along
    // has to go.
    routelist_t *list = load("%46 out1 SET:SMPPOPTION=5126:01,SET:178=5127:02,USERNAME=bob,"
                             "PLUGINARG=xyz,URL=http://host.test/path\n"
                             "%47 out1 URL=http://[::1\n" // invalid URL: dropped
                             "%4 out2\n");
    // The message starts with its own value for three of the keys, so the checks show replacement
    // and not just addition.
    QeGuard g{message({{MGP_KEY_DESTADDR, "461"},
                       {MGP_KEY_SMPPOPTION, "old"},
                       {MGP_KEY_XUSERNAME, "alice"},
                       {MGP_KEY_PLUGINARG, "old"}})};
    connector_t *got = routelist_route(nullptr, list, g.qe, nullptr);
    ASSERT_EQ(got, conn("out1"));
    std::vector<std::string> values;
    EXPECT_EQ(count_key(g.qe, MGP_KEY_SMPPOPTION, &values), 2);
    EXPECT_EQ(values, (std::vector<std::string>{"5126:01", "5127:02"}));
    EXPECT_STREQ(qe_option_get(g.qe, MGP_KEY_XUSERNAME), "bob");
    EXPECT_STREQ(qe_option_get(g.qe, MGP_KEY_PLUGINARG), "xyz");
    ASSERT_NE(qe_rare(g.qe)->url, nullptr);
    EXPECT_EQ(buf_text(&qe_rare(g.qe)->url->host), "host.test");

    // The unclosed bracket makes the URL of the %47 line invalid, so the whole line is gone and
    // 471 reaches the wider %4 line.
    EXPECT_EQ(route(list, {{MGP_KEY_DESTADDR, "471"}}), "out2");
}

// One route plug-in: it refuses with plugin_code, or names plugin_route.
int plugin_code;
// The plug-in hooks are set from lambdas without captures, so what they answer has to come from
// globals. Each case sets plugin_code and this pointer before it routes.
const char *plugin_route;
pluginq_t router_queue = [] { pluginq_t q{}; q.name = (char *)"router"; return q; }();
http_pluginconfig_t router_plugin = [] {
    http_pluginconfig_t p{};
    p.queue = &router_queue;
    return p;
}();

TEST_F(RouteListTest, RoutePluginLines)
{
    plugin_lookup.find = [](const char *name) -> http_pluginconfig_t * {
        return strcmp(name, "router") == 0 ? &router_plugin : nullptr;
    };
    // The plug-in claims function 5 and no other.
    plugin_dispatch.have = [](http_pluginconfig_t *, int function) { return function == 5 ? 1 : 0; };
    // The call takes over the request and frees it, and hands a new response to the caller through
    // responsep. The route is a heap copy because the response outlives this call.
    plugin_dispatch.call = [](http_pluginconfig_t *, pluginrequest_t *request, pluginresponse_t **responsep) {
        pluginrequest_free(request);
        pluginresponse_t *response = pluginresponse_create();
        if (plugin_route != nullptr)
            response->route = xstrdup(plugin_route);
        *responsep = response;
        return plugin_code;
    };
    // The plug-in line comes first, so that out3 is reached only when the plug-in neither refuses
    // nor names a route.
    routelist_t *list = load("!router\n"
                             "%46 out3\n");
    // Code 10 ends the search and is passed on as the routing error, although %46 would match. A
    // route name that is not known also ends it, without an error and without going on to out3.
    struct Case {
        int code;
        const char *route;
        const char *want;
        int want_error;
    } cases[] = {
        {10, nullptr, "", 10},
        {0, nullptr, "out3", 0},  // no route: the later lines decide
        {0, "out2", "out2", 0},
        {0, "nosuch", "", 0},     // a plug-in line has no target of its own
    };
    for (const Case &c : cases) {
        plugin_code = c.code;
        plugin_route = c.route;
        int error = 0;
        EXPECT_EQ(route(list, {{MGP_KEY_DESTADDR, "461"}}, &error), c.want) << c.code;
        EXPECT_EQ(error, c.want_error) << c.code;
    }

    // Starts at 1 so that the 0 expected below must have been written by the load.
    int ok = 1;
    // An unknown plug-in stops the reading at its line. The line before it stays in force, so 461
    // is routed, but the %47 line after it is never read.
    routelist_t *stopped = load("%46 out1\n!nosuchplugin\n%47 out2\n", &ok);
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(route(stopped, {{MGP_KEY_DESTADDR, "461"}}), "out1");
    EXPECT_EQ(route(stopped, {{MGP_KEY_DESTADDR, "471"}}), "");

    int missing = 1;
    routelist_t *none = routelist_load(nullptr, (dir_.path() + "/nosuchfile").c_str());
    // A missing file also gives 0, and the list can still be asked for a route: it is empty and
    // finds none.
    missing = routelist_loadit(none);
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(route(none, {{MGP_KEY_DESTADDR, "461"}}), "");
}

// A target that names no connector or group is logged with its row and dropped; read ahead
// of a configuration, a file none of whose lines names a known target is refused.
TEST_F(RouteListTest, TargetsThatNameNothing)
{
    log_capture();
    routelist_t *list = load("%46 gone1,out1\n# note\n%47 gone2\n");
    std::string all;
    for (const std::string &line : captured_lines())
        all += line;
    // Rows are counted as lines of the file. The note on row 2 counts too, so gone2 is reported on
    // row 3.
    EXPECT_TRUE(contains(all, "`gone2' not found in file `" + dir_.path() + "/routes0' on row 3"))
        << all;
    EXPECT_TRUE(contains(all, "`gone1' not found in file `" + dir_.path() + "/routes0' on row 1"))
        << all;
    // Only the unknown name is removed from the first line, which goes on with out1. The %47 line
    // has no target left and routes nothing.
    EXPECT_EQ(route(list, {{MGP_KEY_DESTADDR, "461"}}), "out1");
    EXPECT_EQ(route(list, {{MGP_KEY_DESTADDR, "471"}}), "");

    // The check compares with these names and not with the registered connectors, so grp is
    // accepted although this test creates no such group.
    const std::set<std::string> names = {"out1", "grp"};
    // A file is refused when it has target lines and none of them names a known target. One good
    // target, a plug-in line or a file without any routes is enough to pass, while a file that
    // cannot be read is refused.
    struct Case {
        const char *text; // NULL: no such file
        int rc;
    } cases[] = {
        {"%46 gone\n", -1},
        {"in1 gone1,gone2\n%47 gone3 LB\n", -1},
        {"%46 out1\n%47 gone\n", 0},
        {"%46 gone,grp\n", 0},
        {"!someplugin\n%46 gone\n", 0},
        {"# nothing but a note\n", 0},
        {nullptr, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text != nullptr ? c.text : "(no file)");
        std::string path = dir_.path() + "/check" + std::to_string(files_++);
        if (c.text != nullptr)
            write_file(path, c.text);
        EXPECT_EQ(routelist_check_file(path.c_str(), names), c.rc);
    }
    log_capture();
    std::string path = dir_.path() + "/checkrow";
    // The empty first line counts as a row, which puts the unknown target on row 2.
    write_file(path, "\n%46 gone\n");
    EXPECT_EQ(routelist_check_file(path.c_str(), names), -1);
    all.clear();
    for (const std::string &line : captured_lines())
        all += line;
    EXPECT_TRUE(contains(all, "route target `gone' on row 2 of routing file `" + path + "'")) << all;
    EXPECT_TRUE(contains(all, "routing file `" + path + "' routes to no connector")) << all;
}

// Routing threads never walk lines a refresh frees: under AddressSanitizer a freed line
// read by a search fails the run.
TEST_F(RouteListTest, RefreshWhileThreadsRoute)
{
    std::string path = dir_.path() + "/global";
    write_file(path, "%46 out1 LB\n%46 out2\n");
    write_file(logs_.base() + "/server.cfg", "ROUTING=" + path + "\n");
    dynconf3_init();
    dynconf3_t *conf = dynconf3_new();
    ASSERT_NE(conf, nullptr);
    // The first refresh creates the global list from the ROUTING entry, so the threads started
    // below have a list from their first message on.
    routelist_refresh(conf);
    ASSERT_NE(routelist_getglobal(), nullptr);

    std::atomic<bool> stop{false};
    std::atomic<int> routed{0}, wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&] {
            // The global list is fetched anew for every message, so each search may meet a list
            // that the main thread is just replacing.
            while (!stop) {
                QE *qe = qe_create();
                qe_option_add(qe, MGP_KEY_DESTADDR, "461");
                connector_t *c = routelist_route(nullptr, routelist_getglobal(), qe, nullptr);
                // Both versions of the file send 461 to out1 or out2. Any other result, no
                // connector included, means that a search saw something that was in neither
                // version.
                if (c == conn("out1") || c == conn("out2"))
                    routed++;
                else
                    wrong++;
                qe_free0(qe);
            }
        });
    // Refreshes go on until the threads have routed a good many messages meanwhile, so
    // that searches and refreshes overlap however the threads are scheduled.
    int refreshes = 0;
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Both goals have to be met, 50 refreshes and 500 routed messages. The time limit keeps a
    // stalled run from looping forever and makes it fail at the busy check.
    while ((refreshes < 50 || routed < 500) && std::chrono::steady_clock::now() < limit) {
        // The text alternates, starting with the version that differs from the file written at the
        // beginning, so each refresh reads changed lines.
        write_file(path, refreshes % 2 ? "%46 out1 LB\n%46 out2\n" : "%46 out2,out1 LB\n");
        routelist_refresh(conf);
        refreshes++;
    }
    // Taken before the threads are told to stop, so that messages routed after the last refresh do
    // not help to reach the number.
    bool busy = routed >= 500;
    stop = true;
    // The threads must be joined before the configuration and the fixture go away. Nothing between
    // their start and this loop may leave the test early, since destroying a running std::thread
    // ends the whole process.
    for (std::thread &t : threads)
        t.join();
    EXPECT_TRUE(busy);
    EXPECT_EQ(wrong, 0);
    dynconf3_discard(conf);
    dynconf3_destroy();
}

} // namespace
