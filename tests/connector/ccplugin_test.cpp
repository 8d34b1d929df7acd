// Passes over a connector's plug-ins, played by fake plug-ins behind plugin_dispatch.
#include "connector/ccplugin.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "connector/ccsettings.h"
#include "message/qe.h"
#include "plugin/plugin.h"
#include "plugin/pluginrequest.h"
#include "runtime/listtype.h"
#include "runtime/ll.h"
#include "runtime/memory.h"
#include "support/testutil.h"

namespace {

// What a fake plug-in answers.
struct FakePlugin {
    // add() points queue.name into this string's buffer, so the name must not be reassigned or the
    // struct copied once the fake is registered.
    std::string name;
    unsigned functions = 0; // bit n: provides function n
    int result = 0;
    // Null leaves the response without a route, while "" sends back an empty one; the route test
    // uses both and expects neither to count as a hint.
    const char *route = nullptr;
    const char *route_data = nullptr;
    int errorcode = 0;
    const char *errormessage = nullptr;
    // The config points at this queue, and the address of the config is the key in fakes, so a
    // registered FakePlugin has to stay where it is.
    pluginq_t queue = {};
    http_pluginconfig_t config = {};
};

// What a fake plug-in was called with.
struct Call {
    std::string plugin;
    int function;
    connectorchild_t *cc;
    QE *qe;
    int result;
    // These are copies, because fake_call frees the request before a test gets to look at it.
    std::string text, ccarg, route, route_data;
    // Kept for comparing addresses only; the tests never read through it.
    dlrinfo_t *dlrinfo;
};

// The dispatch functions receive nothing but a config pointer, so its address is what leads back
// to the fake.
std::map<http_pluginconfig_t *, FakePlugin *> fakes;
std::vector<Call> calls;

std::string text_of(const vbuf_t *buf) { return std::string(vbuf_notnull(buf), vbuf_length(buf)); }

// Plays the plug-in side of a call: it records the request, frees it, and answers with a new
// response filled from the fake's fields. The response goes to the caller if there is a place for
// it and is freed here otherwise.
int fake_call(http_pluginconfig_t *config, pluginrequest_t *request, pluginresponse_t **responsep)
{
    // at() throws for a config that add() has not registered, so a stray call fails the test
    // instead of passing unnoticed.
    FakePlugin *p = fakes.at(config);
    calls.push_back({p->name, request->function, request->cc, request->qe, request->result,
                     text_of(request->vbuf), text_of(request->ccarg), text_of(&request->route),
                     text_of(&request->route_data), request->dlrinfo});
    // The called side owns the request, so everything worth checking has to be copied into calls
    // before this.
    pluginrequest_free(request);
    pluginresponse_t *response = pluginresponse_create();
    response->result = p->result;
    response->errorcode = p->errorcode;
    // The response gets its own heap copies, since it is freed separately from the fake's string
    // constants.
    if (p->errormessage != nullptr)
        response->errormessage = xstrdup(p->errormessage);
    if (p->route != nullptr)
        response->route = xstrdup(p->route);
    if (p->route_data != nullptr)
        vbuf_append(&response->route_data, p->route_data);
    if (responsep != nullptr) {
        *responsep = response;
    } else {
        // The route is released by itself before the response, in the same order as in take().
        free_char_ptr(&response->route);
        pluginresponse_free(response);
    }
    return p->result;
}

int fake_have(http_pluginconfig_t *config, int function)
{
    // With functions 0x1fe, function 3 gives 0x1fe >> 3 = 0x3f, whose low bit is 1; function 0
    // gives 0, and so does function 26, as no bit is set that high.
    return (fakes.at(config)->functions >> function) & 1;
}

void usage_free(void *usage) { pluginusage_xfree((pluginusage_t *)usage); }

typedef std::vector<std::string> Names;

// Names the plug-ins called since calls was last cleared, in call order; a plug-in called twice
// appears twice.
Names called()
{
    Names names;
    for (const Call &c : calls)
        names.push_back(c.plugin);
    return names;
}

// Binary 1 1111 1110: bit 0 is clear, so function 0 is not provided.
const unsigned ALL = 0x1fe; // functions 1 to 8

// A connector whose PLUGIN list is A, B, C, in that order, and its instance 0; its log
// goes to a temporary log directory.
class PluginPass : public testing::Test {
protected:
    TempLogServer logs;
    connector_t *conn = nullptr;
    connectorchild_t *cc = nullptr;
    FakePlugin a, b, c;

    void SetUp() override
    {
        list_add_registrar(LISTTYPE_LL, ll_register);
        logs.start(XLOG_INFO);
        plugin_dispatch = {fake_call, fake_have};
        conn = connector_create("plug");
        // The buffer owns the usages and frees them through usage_free; the configs they point to
        // belong to the fixture.
        conn->settings->plugins = pbuf_create(4, 4, usage_free);
        cc = connectorchild_create(conn, 0);
        // The order of these three calls is the order of the list, and so the call order that the
        // tests expect.
        add(&a, "A", ALL, "a-arg");
        add(&b, "B", ALL, "");
        add(&c, "C", ALL, "c-arg");
    }

    // The dispatch table, fakes and calls are global and hold pointers to this fixture's members,
    // so they must be emptied before the next test builds its own. The instance goes before the
    // connector it was created on.
    void TearDown() override
    {
        plugin_dispatch = {};
        fakes.clear();
        calls.clear();
        connectorchild_destroy(cc);
        connector_free(conn);
    }

    std::string conlog() const { return logs.log("connector.plug"); }

    // Registers a fake and appends it to the connector's PLUGIN list. The list must exist already,
    // and the usage belongs to it from then on.
    void add(FakePlugin *p, const char *name, unsigned functions, const char *arg)
    {
        p->name = name;
        p->functions = functions;
        p->queue.name = (char *)p->name.c_str();
        p->config.queue = &p->queue;
        fakes[&p->config] = p;
        pluginusage_t *usage = pluginusage_create();
        usage->pluginconfig = &p->config;
        vbuf_append(&usage->arg, arg);
        pbuf_append(conn->settings->plugins, usage);
    }

    // The route of a response that the caller took, freed with it.
    static std::string take(pluginresponse_t **response)
    {
        // A missing response and a response without a route both read as "(none)", which keeps
        // them apart from an empty route.
        std::string route = *response != nullptr && (*response)->route != nullptr
                                ? (*response)->route
                                : "(none)";
        if (*response != nullptr)
            free_char_ptr(&(*response)->route);
        pluginresponse_free_ptr(response);
        return route;
    }
};

TEST_F(PluginPass, HooksAreCalledInOrderWithWhatTheyNeed)
{
    // Replaces the ALL mask, so B has to be skipped in the first two passes and called in the
    // third.
    b.functions = 1u << PLUGIN_FUNC_BEFORE_DLR; // B only looks at incoming reports
    QE *qe = qe_create();
    int report = 0;
    dlrinfo_t *info = reinterpret_cast<dlrinfo_t *>(&report); // the pass only hands it on

    EXPECT_EQ(connector_plugin(cc, PLUGIN_FUNC_BEFORE_RECEIVE, qe, nullptr), 0);
    EXPECT_EQ(called(), (Names{"A", "C"}));
    for (const Call &call : calls) {
        EXPECT_EQ(call.function, PLUGIN_FUNC_BEFORE_RECEIVE);
        EXPECT_EQ(call.cc, cc);
        EXPECT_EQ(call.qe, qe);
    }
    // B was skipped, so index 1 is C; each plug-in gets the argument of its own usage, not that of
    // its neighbour.
    EXPECT_EQ(calls[0].ccarg, "a-arg");
    EXPECT_EQ(calls[1].ccarg, "c-arg");

    calls.clear();
    connector_plugin_result(cc, PLUGIN_FUNC_AFTER_SEND, qe, MGP_STATUS_EXPIRED, "too old");
    EXPECT_EQ(called(), (Names{"A", "C"}));
    for (const Call &call : calls) {
        EXPECT_EQ(call.function, PLUGIN_FUNC_AFTER_SEND);
        EXPECT_EQ(call.result, MGP_STATUS_EXPIRED);
        EXPECT_EQ(call.text, "too old");
        EXPECT_EQ(call.qe, qe);
    }

    calls.clear();
    connector_plugin_dlr(cc, PLUGIN_FUNC_BEFORE_DLR, info);
    EXPECT_EQ(called(), (Names{"A", "B", "C"}));
    for (const Call &call : calls) {
        EXPECT_EQ(call.function, PLUGIN_FUNC_BEFORE_DLR);
        EXPECT_EQ(call.dlrinfo, info);
        // A report pass has no queue entry, only the report information.
        EXPECT_EQ(call.qe, nullptr);
    }
    // None of the three passes took the entry over, so it is freed here.
    qe_free0(qe);
}

// B answers 17 to every call. A before it is still called, C after it never is.
TEST_F(PluginPass, FirstRefusalEndsThePass)
{
    b.result = 17;
    QE *qe = qe_create();
    pluginresponse_t *response = nullptr;
    EXPECT_EQ(connector_plugin(cc, PLUGIN_FUNC_BEFORE_RECEIVE, qe, &response), 17);
    EXPECT_EQ(called(), (Names{"A", "B"}));
    ASSERT_NE(response, nullptr); // the refusing plug-in's answer
    EXPECT_EQ(response->result, 17);
    take(&response);
    // The connector log names the plug-in that refused.
    EXPECT_TRUE(contains(conlog(), "(0) RECEIVE ERR (info=\"17 B\")")) << conlog();

    // Passes that only inform stop there too, and a result pass logs nothing.
    calls.clear();
    // Starts the log afresh, as the refusal logged by the first pass would otherwise be found by
    // the check for RECEIVE below.
    logs.restart();
    connector_plugin_result(cc, PLUGIN_FUNC_AFTER_SEND, qe, MGP_STATUS_DELIVERED, nullptr);
    EXPECT_EQ(called(), (Names{"A", "B"}));
    EXPECT_FALSE(contains(conlog(), "RECEIVE")) << conlog();
    calls.clear();
    connector_plugin_dlr(cc, PLUGIN_FUNC_BEFORE_DLR, nullptr);
    EXPECT_EQ(called(), (Names{"A", "B"}));
    qe_free0(qe);
}

TEST_F(PluginPass, RouteHintsReachLaterPluginsAndTheCaller)
{
    struct Case {
        const char *a_route, *a_data, *b_route, *b_data;
        // In the last row A gives only data d1 and B only route r2, so C sees r2 with d1: route
        // and data are carried on independently. In the third row B's empty route leaves the
        // caller with none.
        const char *b_sees, *b_sees_data, *c_sees, *c_sees_data, *final_route;
    } cases[] = {
        {"smsc2", "d1", nullptr, nullptr, "smsc2", "d1", "smsc2", "d1", "smsc2"},
        {"r1", nullptr, "r2", "d2", "r1", "", "r2", "d2", "r2"},
        {nullptr, nullptr, "", nullptr, "", "", "", "", "(none)"},
        {nullptr, "d1", "r2", nullptr, "", "d1", "r2", "d1", "r2"},
    };
    for (const Case &t : cases) {
        SCOPED_TRACE(testing::Message() << "A names " << (t.a_route ? t.a_route : "nothing")
                                        << ", B " << (t.b_route ? t.b_route : "nothing"));
        a.route = t.a_route;
        a.route_data = t.a_data;
        b.route = t.b_route;
        b.route_data = t.b_data;
        // Also drops the three calls of the previous round's second pass, so that indexes 0 to 2
        // are A, B and C of this one.
        calls.clear();
        pluginresponse_t *response = nullptr;
        EXPECT_EQ(connector_plugin(cc, PLUGIN_FUNC_ROUTE, nullptr, &response), 0);
        ASSERT_EQ(called(), (Names{"A", "B", "C"}));
        EXPECT_EQ(calls[0].route, "");
        EXPECT_EQ(calls[1].route, t.b_sees);
        EXPECT_EQ(calls[1].route_data, t.b_sees_data);
        EXPECT_EQ(calls[2].route, t.c_sees);
        EXPECT_EQ(calls[2].route_data, t.c_sees_data);
        EXPECT_EQ(take(&response), t.final_route);

        // Without a caller's response the route goes with the last one.
        EXPECT_EQ(connector_plugin(cc, PLUGIN_FUNC_ROUTE, nullptr, nullptr), 0);
    }

    // One plug-in on its own keeps the route of the response it is given.
    a.route = "r1";
    // The last case left "r2" here; B must give no route, or it would replace the one A is about
    // to set.
    b.route = nullptr;
    pluginresponse_t *response = nullptr;
    pluginusage_t *ua = (pluginusage_t *)pbuf_getat(conn->settings->plugins, 0);
    pluginusage_t *ub = (pluginusage_t *)pbuf_getat(conn->settings->plugins, 1);
    EXPECT_EQ(connector_call_single_plugin(cc, ua, PLUGIN_FUNC_ROUTE, nullptr, &response), 0);
    // The same response variable goes in again: B names no route, so r1 from A's call has to
    // survive.
    EXPECT_EQ(connector_call_single_plugin(cc, ub, PLUGIN_FUNC_ROUTE, nullptr, &response), 0);
    EXPECT_EQ(take(&response), "r1");
}

TEST_F(PluginPass, BeforeSendRefusalCarriesThePluginsErrorCodeAndText)
{
    struct Case {
        // A refusal yields the plug-in's error code if it is not 0, else its result: 17 with 42
        // gives 42, 17 with 0 gives 17.
        int result, errorcode;
        const char *errormessage;
        int want;
        const char *want_text;
    } cases[] = {
        {0, 0, nullptr, 0, ""},
        {0, 42, "ignored", 0, ""}, // an accepting plug-in's error code means nothing
        {17, 0, "no code", 17, ""},
        {17, 42, "blacklisted", 42, "blacklisted"},
        {17, 42, nullptr, 42, ""},
    };
    // C is out and A accepts, so B alone decides the outcome.
    c.functions = 0;
    for (const Case &t : cases) {
        SCOPED_TRACE(testing::Message() << "result " << t.result << " error code " << t.errorcode);
        b.result = t.result;
        b.errorcode = t.errorcode;
        b.errormessage = t.errormessage;
        QE *qe = qe_create();
        vbuf_t text;
        vbuf_init0(&text);
        // Old text must be gone after each outcome, also when the plug-in accepts or refuses
        // without a message.
        vbuf_append(&text, "from an earlier try");
        EXPECT_EQ(connector_plugin_before_send(cc, qe, &text), t.want);
        EXPECT_EQ(text_of(&text), t.want_text);
        vbuf_freeptr(&text);

        // A refused entry is retried or finished and is no longer the caller's.
        EXPECT_EQ(connector_plugin_before_send2(cc, qe), t.want);
        // Freeing a refused entry here would free it a second time.
        if (t.want == 0)
            qe_free0(qe);
    }
}

TEST_F(PluginPass, NothingToCallLetsTheMessagePass)
{
    QE *qe = qe_create();
    pluginresponse_t *response = nullptr;

    // Function numbers above 25 are never provided.
    EXPECT_EQ(connector_plugin(cc, 26, qe, &response), 0);
    // Still null, as no plug-in was called that could have answered.
    EXPECT_EQ(response, nullptr);

    // Plug-ins configured, no plug-in framework to run them.
    plugin_dispatch = {};
    EXPECT_EQ(connector_plugin(cc, PLUGIN_FUNC_BEFORE_RECEIVE, qe, &response), 0);
    EXPECT_EQ(response, nullptr);

    // No plug-ins on the connector, or no connector.
    plugin_dispatch = {fake_call, fake_have};
    // Frees the three usages with the list; the fakes themselves are fixture members and stay.
    pbuf_free_ptr(&conn->settings->plugins);
    EXPECT_EQ(connector_plugin(cc, PLUGIN_FUNC_BEFORE_RECEIVE, qe, &response), 0);
    EXPECT_EQ(connector_plugin(nullptr, PLUGIN_FUNC_BEFORE_RECEIVE, qe, &response), 0);
    EXPECT_EQ(response, nullptr);
    // Covers all the passes of this test, since calls was not cleared in between.
    EXPECT_TRUE(calls.empty());
    qe_free0(qe);
}

int shutdowns;
void fake_shutdown(connector_t *) { shutdowns++; }

TEST_F(PluginPass, UnloadShutsTheLibraryDriverDownAndClosesItsLibrary)
{
    int library = 0;
    conn->protodriver->shutdown = fake_shutdown;
    // Any non-null address does as the handle; the test checks that the field is null afterwards.
    conn->dllhandle = &library;
    connector_unload_plugins(conn);
    EXPECT_EQ(shutdowns, 1);
    EXPECT_EQ(conn->dllhandle, nullptr);
    // Takes the fake out again before teardown frees the connector, so that nothing later reaches
    // it through this driver.
    conn->protodriver->shutdown = nullptr;
    // A null connector is accepted and does nothing that the test would have to undo.
    connector_unload_plugins(nullptr);
}

} // namespace
