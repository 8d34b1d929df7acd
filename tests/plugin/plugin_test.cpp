// Plug-ins loaded from PLUGIN sections: which language and entry points each section
// gives, calls through the worker threads, reloads, and plug-ins that hang.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <future>
#include <map>
#include <sstream>
#include <mutex>
#include <thread>

#include "daemon/dynconf3.h"
#include "message/dlr.h"
#include "message/mgp.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "routing/mgpstatus.h"
#include "runtime/pbuf.h"
#include <algorithm>
#include <vector>
#include "plugin/plugin.h"
#include "plugin/pluginrequest.h"
#include "runtime/avl/avlkelto.h"
#include "runtime/kaxthread.h"
#include "runtime/listtype.h"
#include "runtime/ll.h"
#include "runtime/log.h"
#include "runtime/mutex.h"
#include "connector/ccstate.h"
#include "runtime/charset.h"
#include "routing/connectorgroup.h"
#include "runtime/memory.h"
#include "store/db.h"
#include "store/dbdriver.h"
#include "store/dbmysql.h"
#include "connector/connector.h"
#include "support/netutil.h"
#include "support/ccfixture.h"
#include "support/ccregistry.h"
#include "support/httpserver.h"
#include "support/mariadb.h"
#include "support/testutil.h"

namespace fs = std::filesystem;

namespace {

// Builds the path of one of the test libraries: lib("filter") gives the plug-in directory followed
// by "/zovtest_filter.so". The directory is a compile-time definition, so the tests do not depend
// on the working directory.
std::string lib(const char *name) { return std::string(ZOV_TEST_PLUGIN_DIR) + "/zovtest_" + name + ".so"; }

// The closing ">" is put straight after the body, so the last setting in body needs its own
// newline. section("one", "OFFSET=1\n") gives "PLUGIN one <\nOFFSET=1\n>\n".
std::string section(const char *name, const std::string &body)
{
    return std::string("PLUGIN ") + name + " <\n" + body + ">\n";
}

// Common ground of the plug-in tests. A test calls load() to create the plug-ins from a text and
// then start() to run their workers. Plug-ins survive a second load(), which is how reloads are
// tested; reset() is what really drops them between two cases. The fixture owns the parsed
// configuration in conf_.
class PluginTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        logs_.start(XLOG_INFO);
        dynconf3_init();
        list_add_registrar(LISTTYPE_LL, ll_register);
        list_add_registrar(LISTTYPE_AVL_KELTO, avl_kelto_register);
        ASSERT_EQ(mgp_init_options(), 0);
        // SetUp runs again for each test in the process, but the thread layer is to be initialised
        // once, hence the static flag.
        static bool threads = false;
        if (!threads)
            kaxthread_init();
        threads = true;
    }
    void TearDown() override
    {
        // The workers stop before the plug-ins are shut down, and the configuration goes last.
        // Derived fixtures release what their plug-ins still need or block on before they call
        // this.
        plugin_stop_all();
        plugin_shutdown();
        discard();
        dynconf3_destroy();
    }
    void discard()
    {
        if (conf_ != nullptr)
            dynconf3_discard(conf_);
        // Clearing the pointer makes a second call harmless: load() discards before it reads, and
        // TearDown discards again.
        conf_ = nullptr;
    }
    // Reads server.cfg with the given text and loads its PLUGIN sections.
    int load(const std::string &text)
    {
        // The text replaces the previous server.cfg and the old configuration is discarded before
        // the new one is read, while plug-ins of an earlier load may still be running. The result
        // is that of plugin_createall: 0, or -1 when a section stops the load. No worker runs
        // until start().
        write_file(fs::path(logs_.base()) / "server.cfg", text);
        discard();
        conf_ = dynconf3_new();
        EXPECT_NE(conf_, nullptr);
        return plugin_createall(conf_);
    }
    // Needs a load() first. Called again, it makes the running workers reload and adjusts their
    // number to INSTANCES, so tests use it as the second half of a reload.
    int start() { return plugins_start(conf_); }
    // Drops the plug-ins but keeps conf_, which the next load() or TearDown discards.
    void reset()
    {
        plugin_stop_all();
        plugin_shutdown();
    }

    // The base directory of the log server doubles as the scratch directory of a test: server.cfg,
    // hold files and dummy libraries are written there too.
    TempLogServer logs_{"log"};
    dynconf3_t *conf_ = nullptr;
};

std::set<int> present(http_pluginconfig_t *p)
{
    // Collects the numbers of the entry points that the plug-in offers. The scan starts at 0
    // although the expected sets start at 1, so an entry wrongly set at 0 shows up as a
    // difference.
    std::set<int> s;
    for (int i = 0; i < DLL_FUNCNO_LAST; i++)
        if (p->functions[i])
            s.insert(i);
    return s;
}

// A before_send call with the text; the plug-in's result, the text afterwards in *text.
int call_text(http_pluginconfig_t *p, int function, const char *text, std::string *after = nullptr,
              pluginresponse_t **responsep = nullptr)
{
    // The message belongs to this function and is freed before it returns, whatever the result.
    // After a time-out (17) the worker may still be inside the plug-in at that moment, and the
    // tests of hanging plug-ins rely on exactly this. The request is handed to plugin_call and not
    // touched again.
    QE *qe = qe_create();
    qe_option_add(qe, MGP_KEY_MESSAGE, text);
    pluginrequest_t *r = pluginrequest_create();
    r->function = function;
    r->qe = qe;
    int result = plugin_call(p, r, responsep);
    if (after != nullptr) {
        // A message without text gives "", the same as an empty text. An owner or charge is
        // appended as " KEY=value", so a comparison with the plain text fails if one slipped
        // through.
        const char *t = qe_option_get(qe, MGP_KEY_MESSAGE);
        *after = t != nullptr ? t : "";
        // An owner or a charge the plug-in set, which a caller never takes.
        for (int key : {MGP_KEY_XUSERNAME, MGP_KEY_CHARGE})
            if (const char *v = qe_option_get(qe, key))
                *after += " " + std::to_string(key) + "=" + v;
    }
    qe_free0(qe);
    return result;
}

// What the shell command prints.
std::string run_capture(const std::string &command)
{
    std::string out;
    // Only standard output is captured and the exit status is ignored. A command that fails shows
    // itself by its missing output, which then differs from what the test expects.
    FILE *fp = popen(command.c_str(), "r");
    if (fp == nullptr)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), fp)) > 0)
        out.append(buf, n);
    pclose(fp);
    return out;
}

// Looks up a symbol in the library that the plug-in uses right now. The pointer belongs to that
// library, so a test that replaces the file must look the symbol up again to reach the new build.
template <typename F> F sym(http_pluginconfig_t *p, const char *name)
{
    // Another thread's call or reload can exchange dllhandle, so the handle is read and used under
    // the plug-in's lock.
    mutex_lock(p->lock);
    void *f = dll_sym(p->dllhandle, name);
    mutex_unlock(p->lock);
    return reinterpret_cast<F>(f);
}

} // namespace

TEST_F(PluginTest, SectionsChooseLanguageAndEntryPoints)
{
    // The fields lang, instances and functions are compared only when found is true; a section
    // that is dropped leaves no plug-in to look at.
    struct Case {
        const char *what;
        std::string body;
        bool found;
        int lang;
        int instances;
        std::set<int> functions;
    };
    // Function numbers as plugin_function_name knows them, for example 5 for route and 8 for
    // before_dlr. The filter library lacks 8, which later tests use as their example of an entry
    // that is not exported.
    const std::set<int> filter = {1, 2, 3, 4, 5, 7, 9, 10};
    const std::set<int> http = {1, 2, 3, 4, 5, 6, 7, 8};
    // A script's functions are all taken as present until its server gives its mask.
    std::set<int> script;
    // Starts at 1 because 0 names no function.
    for (int f = 1; f < DLL_FUNCNO_LAST; f++)
        script.insert(f);
    const Case cases[] = {
        {"library", "LIBRARY=" + lib("filter") + "\nINSTANCES=2\n", true, HTTP_PLUGIN_LANG_C, 2, filter},
        {"only before_dlr", "LIBRARY=" + lib("beforedlr") + "\n", true, HTTP_PLUGIN_LANG_C, 1, {8}},
        {"URL wins over LIBRARY", "URL=http://127.0.0.1:9/svc\nLIBRARY=" + lib("filter") + "\n", true,
         HTTP_PLUGIN_LANG_HTTP, 1, http},
        {"no instances loads nothing", "INSTANCES=0\nLIBRARY=" + lib("filter") + "\n", true,
         HTTP_PLUGIN_LANG_INVALID, 0, {}},
        {"neither URL nor LIBRARY", "OFFSET=3\n", true, HTTP_PLUGIN_LANG_INVALID, 0, {}},
        {"library that does not open is dropped", "LIBRARY=" + logs_.base() + "/broken.so\n", false, 0, 0, {}},
        {"script with SERVER", "LIBRARY=" + logs_.base() + "/x.pl\nSERVER=/bin/sh\n", true, HTTP_PLUGIN_LANG_EEI,
         1, script},
    };
    // The configuration wants the files to exist.
    write_file(logs_.base() + "/broken.so", "not a library");
    write_file(logs_.base() + "/x.pl", "1;\n");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The plug-in under test sits between two that must load whatever it does.
        ASSERT_EQ(load(section("a", "LIBRARY=" + lib("beforedlr") + "\n") + section("p", c.body) +
                       section("z", "LIBRARY=" + lib("beforedlr") + "\n")),
                  0);
        EXPECT_NE(plugin_find("a"), nullptr);
        EXPECT_NE(plugin_find("z"), nullptr);
        http_pluginconfig_t *p = plugin_find("p");
        // A null pointer is the right outcome for the library that does not open, so the
        // comparison is with c.found and the checks below are skipped for it.
        ASSERT_EQ(p != nullptr, c.found);
        if (p != nullptr) {
            EXPECT_EQ(p->lang, c.lang);
            EXPECT_EQ(p->queue->instances, c.instances);
            EXPECT_EQ(present(p), c.functions);
            // This test never starts the workers, so the call must be answered without one. A
            // plug-in that has neither library nor service gives 1.
            if (c.lang == HTTP_PLUGIN_LANG_INVALID) {
                EXPECT_EQ(call_text(p, PLUGIN_FUNC_BEFORE_SEND, "x"), 1);
            }
        }
        // Without this the next round would find "p" already loaded and keep its library, because
        // a reload does not replace one.
        reset();
    }
}

// Unlike a library that does not open, a Perl script without PERL_SERVER ends the whole load with
// -1. The sections are taken in order: "a" before it stays loaded, "z" after it is not created.
TEST_F(PluginTest, PerlScriptNeedsPerlServerAndStopsTheLoad)
{
    write_file(logs_.base() + "/filter.pl", "1;\n");
    std::string script = "LIBRARY=" + logs_.base() + "/filter.pl\n";
    EXPECT_EQ(load(section("a", "LIBRARY=" + lib("filter") + "\n") + section("pl", script) +
                   section("z", "LIBRARY=" + lib("filter") + "\n")),
              -1);
    EXPECT_NE(plugin_find("a"), nullptr);
    EXPECT_EQ(plugin_find("z"), nullptr);
    reset();

    // PERL_SERVER is a setting of the whole configuration, so it stands outside the section. With
    // it the same script loads and is served by an external process.
    ASSERT_EQ(load("PERL_SERVER=/bin/sh\n" + section("pl", script)), 0);
    ASSERT_NE(plugin_find("pl"), nullptr);
    EXPECT_EQ(plugin_find("pl")->lang, HTTP_PLUGIN_LANG_EEI);
}

TEST_F(PluginTest, ReloadingTheConfigurationKeepsLibrariesAndTakesSettings)
{
    ASSERT_EQ(load(section("one", "LIBRARY=" + lib("filter") + "\n") + section("two", "LIBRARY=" + lib("filter") + "\n")), 0);
    http_pluginconfig_t *one = plugin_find("one");
    http_pluginconfig_t *two = plugin_find("two");
    ASSERT_NE(one, nullptr);
    ASSERT_NE(two, nullptr);
    // Both sections name the same file, so they share one handle and the library is opened once
    // with a usage count of 2.
    void *handle = one->dllhandle;
    EXPECT_EQ(two->dllhandle, handle);
    EXPECT_EQ(dll_usage_count(handle), 2);

    // A changed LIBRARY does not replace a loaded one; OFFSET and CONFIG are taken over.
    ASSERT_EQ(load(section("one", "LIBRARY=" + lib("beforedlr") + "\nOFFSET=100\nCONFIG=route=x\n") +
                   section("two", "LIBRARY=" + lib("filter") + "\n")),
              0);
    // The plug-in object itself survives the reload, which is why tests may keep the pointer from
    // plugin_find across load() and start().
    EXPECT_EQ(plugin_find("one"), one);
    EXPECT_EQ(one->dllhandle, handle);
    EXPECT_EQ(one->queue->offset, 100);
    EXPECT_STREQ(one->configstr, "route=x");
    EXPECT_EQ(dll_usage_count(handle), 2);

    reset();
    // Each of the two sections gave back its use of the library, which takes the count from 2 to
    // 0.
    EXPECT_EQ(dll_usage_count(handle), 0);
}

// OFFSET moves the library's positive codes out of the gateway's own range: with 100, RESULT 5
// arrives as 105, while 0 (accepted) and -1 pass unchanged. The first text holds a byte above 127
// and a control character to show that bytes go through the worker as they are.
TEST_F(PluginTest, WorkersCallTheLibraryAndShiftItsCodesByOffset)
{
    ASSERT_EQ(load("PLUGIN_TIMEOUT=60\n" +
                   section("f", "LIBRARY=" + lib("filter") + "\nINSTANCES=4\nOFFSET=100\nCONFIG=route=out2\n")),
              0);
    ASSERT_EQ(start(), 0);
    http_pluginconfig_t *p = plugin_find("f");
    ASSERT_NE(p, nullptr);

    struct Case {
        int function;
        const char *text;
        int result;
        int errorcode;
        const char *after;
    } cases[] = {
        {PLUGIN_FUNC_BEFORE_SEND, "hello \xe9\x01", 0, 0, "filtered:hello \xe9\x01"},
        {PLUGIN_FUNC_BEFORE_SEND, "RESULT 5 ERR 3", 105, 203, "RESULT 5 ERR 3"},
        {PLUGIN_FUNC_BEFORE_SEND, "RESULT -1 ERR 0", -1, 0, "RESULT -1 ERR 0"},
        // The text is taken, the owner and the charge are not.
        {PLUGIN_FUNC_BEFORE_SEND, "OWNER", 0, 0, "filtered:OWNER"},
        {PLUGIN_FUNC_BEFORE_RECEIVE, "REFUSE me", 109, 0, "REFUSE me"},
        {PLUGIN_FUNC_ROUTE, "x", 0, 0, "x"},
        // Not exported: no worker is involved.
        {PLUGIN_FUNC_BEFORE_DLR, "x", 0, 0, "x"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        std::string after;
        pluginresponse_t *response = nullptr;
        EXPECT_EQ(call_text(p, c.function, c.text, &after, &response), c.result);
        EXPECT_EQ(after, c.after);
        // The library does not export before_dlr, so the call returns 0 at once and leaves the
        // response pointer null. There is nothing to inspect or free.
        if (c.function == PLUGIN_FUNC_BEFORE_DLR) {
            EXPECT_EQ(response, nullptr);
            continue;
        }
        ASSERT_NE(response, nullptr);
        EXPECT_EQ(response->errorcode, c.errorcode);
        // The route comes from the plug-in's CONFIG, "route=out2". That value holds an equals sign
        // itself, so the setting must be split at the first one only.
        if (c.function == PLUGIN_FUNC_ROUTE) {
            ASSERT_NE(response->route, nullptr);
            EXPECT_STREQ(response->route, "out2");
            // The route is the caller's to free, separately from the response that carried it.
            kax_free(response->route);
        }
        pluginresponse_free(response);
    }
    // Tells whether a function can be called: 1 for an exported one, 0 for one the library lacks,
    // and 0 for the driver entry as well.
    EXPECT_EQ(pluginconfig_have(p, PLUGIN_FUNC_BEFORE_SEND), 1);
    EXPECT_EQ(pluginconfig_have(p, PLUGIN_FUNC_BEFORE_DLR), 0);
    EXPECT_EQ(pluginconfig_have(p, DLL_FUNCNO_DRIVER_INIT), 0);
}

// The plug-in works on the caller's report: the country code it fills in is seen here after the
// call, and the keyword it leaves alone is still there. The report stays the caller's and is freed
// here. A null response pointer is accepted when the caller wants only the result.
TEST_F(PluginTest, ReportPluginChangesTheCallersReport)
{
    ASSERT_EQ(load(section("d", "LIBRARY=" + lib("beforedlr") + "\n")), 0);
    ASSERT_EQ(start(), 0);
    dlrinfo_t *info = dlrinfo_create();
    vbuf_append(&info->keyword, "abc");
    pluginrequest_t *r = pluginrequest_create();
    r->function = PLUGIN_FUNC_BEFORE_DLR;
    r->dlrinfo = info;
    EXPECT_EQ(plugin_call(plugin_find("d"), r, nullptr), 0);
    EXPECT_STREQ(vbuf_notnull(&info->mcc), "262");
    EXPECT_STREQ(vbuf_notnull(&info->keyword), "abc");
    dlrinfo_free(info);
}

// The reload counter adds up over the test. Four workers start and load once each, giving 4; the
// two that remain after INSTANCES=2 reload, giving 6; then all four load again, two old and two
// new, giving 10. A worker that reloaded twice or not at all would break one of these sums.
TEST_F(PluginTest, EveryWorkerReloadsOnceAndInstancesFollowTheConfiguration)
{
    auto config = [&](int n) {
        return "PLUGIN_TIMEOUT=60\n" + section("f", "LIBRARY=" + lib("filter") + "\nINSTANCES=" + std::to_string(n) + "\n");
    };
    ASSERT_EQ(load(config(4)), 0);
    ASSERT_EQ(start(), 0);
    http_pluginconfig_t *p = plugin_find("f");
    ASSERT_NE(p, nullptr);
    auto reloads = sym<int (*)(void *)>(p, "filter_reloads");
    auto threads = sym<int (*)(void *)>(p, "filter_threads");
    ASSERT_NE(reloads, nullptr);
    // Checked without waiting: start() returns only when the workers have loaded their
    // configuration.
    EXPECT_EQ(reloads(p->queue->config), 4);
    EXPECT_TRUE(wait_until([&] { return threads(p->queue->config) == 4; }));

    ASSERT_EQ(load(config(2)), 0);
    ASSERT_EQ(start(), 0);
    // Workers that are no longer wanted leave in their own time, so the smaller number is waited
    // for and not expected at once.
    EXPECT_TRUE(wait_until([&] { return plugin_thread_count(p) == 2 && threads(p->queue->config) == 2; }));
    EXPECT_EQ(reloads(p->queue->config), 6);

    ASSERT_EQ(load(config(4)), 0);
    ASSERT_EQ(start(), 0);
    EXPECT_EQ(plugin_thread_count(p), 4);
    EXPECT_EQ(reloads(p->queue->config), 10);
    std::string after;
    EXPECT_EQ(call_text(p, PLUGIN_FUNC_BEFORE_SEND, "x", &after), 0);
    EXPECT_EQ(after, "filtered:x");
}

// GETPLUGININFO: the plug-in, its queue and averages, then one group per worker.
TEST_F(PluginTest, StatusListsThePluginAndItsWorkers)
{
    ASSERT_EQ(load(section("f", "LIBRARY=" + lib("filter") + "\nINSTANCES=2\n") + section("none", "OFFSET=1\n")), 0);
    ASSERT_EQ(start(), 0);
    ASSERT_EQ(call_text(plugin_find("f"), PLUGIN_FUNC_BEFORE_SEND, "x"), 0);
    mgp_oh_t oh;
    mgp_oh_init(&oh, 8);
    ASSERT_EQ(mgp_genplugininfo(nullptr, &oh), 0);
    std::vector<std::string> lines;
    for (int i = 0; i < pbuf_size(&oh.options); i++) {
        auto *o = static_cast<mgp_option_t *>(pbuf_getat(&oh.options, i));
        char name[MGP_KEYWORD_BUFSIZE];
        const char *v = mgp_option_get(o);
        // The name buffer belongs to one pass of the loop, so the keyword is copied into a string
        // before it is kept.
        std::string key = mgp_getkeyword2(o->key, name);
        // The averages depend on the clock: their presence is what counts here.
        lines.push_back(key.rfind("QSTATS", 0) == 0 ? key : key + "=" + (v != nullptr ? v : ""));
    }
    mgp_oh_destroy(&oh);
    // The first six entries describe f itself and have a fixed order. The workers may be listed in
    // either order, so the rest is sorted: two entries for each of the two workers and six for the
    // plug-in "none", ten in all. The min keeps a list that is too short from being read past its
    // end, so that it fails as a plain mismatch.
    std::vector<std::string> workers(lines.begin() + std::min<size_t>(lines.size(), 6), lines.end());
    std::sort(workers.begin(), workers.end());
    lines.resize(std::min<size_t>(lines.size(), 6));
    EXPECT_EQ(lines, (std::vector<std::string>{"NAME=f", "INSTANCES=2", "QUEUESIZE=0", "QSTATS1", "QSTATS5", "QSTATS15"}));
    // The workers of f in either order, then the plug-in without a library.
    EXPECT_EQ(workers, (std::vector<std::string>{"INSTANCE=0", "INSTANCE=1", "INSTANCES=0", "NAME=none", "QSTATS1",
                                                 "QSTATS15", "QSTATS5", "QUEUESIZE=0", "STATE=2", "STATE=2"}));
}

// Runs the sleeper library, whose before_send blocks for as long as the hold file exists. The file
// is there from SetUp on, so calls hang until the test calls release().
class HungPluginTest : public PluginTest {
protected:
    void SetUp() override
    {
        PluginTest::SetUp();
        hold_ = logs_.base() + "/hold";
        write_file(hold_, "");
    }
    void TearDown() override
    {
        // Runs before the base class stops the plug-ins, so that a worker still blocked after a
        // failed test can finish. Removing the file a second time does no harm.
        release();
        PluginTest::TearDown();
    }
    void release() { fs::remove(hold_); }
    // The path of the hold file is the plug-in's CONFIG. No INSTANCES is given, so there is one
    // worker and a hanging call occupies the whole plug-in. The timeout decides whether callers
    // give up (1) or outlast the test's steps (60).
    http_pluginconfig_t *load_sleeper(int timeout, const std::string &library)
    {
        EXPECT_EQ(load("PLUGIN_TIMEOUT=" + std::to_string(timeout) + "\n" +
                       section("s", "LIBRARY=" + library + "\nCONFIG=" + hold_ + "\n")),
                  0);
        EXPECT_EQ(start(), 0);
        return plugin_find("s");
    }
    std::string hold_;
};

TEST_F(HungPluginTest, TimedOutCallNeverTouchesTheCallersMessage)
{
    http_pluginconfig_t *p = load_sleeper(1, lib("sleeper"));
    ASSERT_NE(p, nullptr);
    auto started = sym<int (*)()>(p, "sleeper_started");
    auto finished = sym<int (*)()>(p, "sleeper_finished");
    // The counters live in the library and may carry on from an earlier test in the same process,
    // so the test compares differences and not absolute values.
    int started0 = started(), finished0 = finished();

    // The first call hangs in the worker; the second is never taken. The caller frees
    // both messages as soon as it hears 17.
    EXPECT_EQ(call_text(p, PLUGIN_FUNC_BEFORE_SEND, "one"), 17);
    EXPECT_EQ(call_text(p, PLUGIN_FUNC_BEFORE_SEND, "two"), 17);
    release();
    // Exactly one call finishes: "one" was in the worker, while "two" was given up before a worker
    // took it and must not run later.
    EXPECT_TRUE(wait_until([&] { return finished() == finished0 + 1; }));

    std::string after;
    EXPECT_EQ(call_text(p, PLUGIN_FUNC_BEFORE_SEND, "three", &after), 0);
    // The plug-in writes "slept" only if it was given the state that its own build made for this
    // configuration, and "stale" otherwise. The answer so also shows that the worker is whole
    // again after the time-out.
    EXPECT_EQ(after, "slept");
    // The two starts are "one" and "three"; a third would mean that the abandoned "two" had been
    // run after all.
    EXPECT_EQ(started(), started0 + 2);
}

TEST_F(HungPluginTest, HungWorkerHoldsUpNeitherReloadNorStop)
{
    http_pluginconfig_t *p = load_sleeper(1, lib("sleeper"));
    ASSERT_NE(p, nullptr);
    auto finished = sym<int (*)()>(p, "sleeper_finished");
    int finished0 = finished();
    // Noted while the plug-in can still be found, to ask for the library's usage after the
    // shutdown.
    void *handle = p->dllhandle;
    EXPECT_EQ(call_text(p, PLUGIN_FUNC_BEFORE_SEND, "hang"), 17);

    // Both return after about PLUGIN_TIMEOUT while the worker still hangs.
    EXPECT_EQ(start(), 0);
    plugin_stop_all();
    plugin_shutdown();
    EXPECT_EQ(plugin_find("s"), nullptr);
    // The worker still runs in the library and on its configuration.
    EXPECT_GE(dll_usage_count(handle), 1);
    release();
    EXPECT_TRUE(wait_until([&] { return finished() == finished0 + 1; }));
    EXPECT_TRUE(wait_until([&] { return plugin_thread_count(p) == 0; }));
}

TEST_F(HungPluginTest, ReplacedLibraryStaysMappedUntilItsCallEnds)
{
    TempDir dir;
    fs::path path = dir / "plugin.so";
    // A private copy can be replaced without touching the built library. Its path is new to the
    // process as well, so it is loaded afresh with counters at zero, and the test may wait for
    // started() == 1.
    fs::copy_file(lib("sleeper"), path);
    http_pluginconfig_t *p = load_sleeper(60, path.string());
    ASSERT_NE(p, nullptr);

    // Starts at -1 so that a result of 0 must come from the call. The text next to it is a plain
    // string and is read only after the caller thread has been joined.
    std::atomic<int> first{-1};
    std::string first_after;
    std::thread caller([&] { first = call_text(p, PLUGIN_FUNC_BEFORE_SEND, "one", &first_after); });
    auto started = sym<int (*)()>(p, "sleeper_started");
    ASSERT_TRUE(wait_until([&] { return started() == 1; }));

    // The file is replaced as operators do it, by rename, and the time check sees it.
    fs::copy_file(lib("sleeper"), dir / "new.so");
    // The two copies are made within moments of each other and could carry the same time. Ten
    // seconds added to the old file's time make the new one newer for certain, whatever the
    // resolution of the file system.
    fs::last_write_time(dir / "new.so", fs::last_write_time(path) + std::chrono::seconds(10));
    // A rename puts another file under the name and leaves the old one intact for the running
    // call. Copying over the old file would change the contents that are still mapped.
    fs::rename(dir / "new.so", path);
    http_pluginconfig_checktimestamp(p);
    EXPECT_TRUE(http_pluginconfig_get_flags(p) & HTTP_PLUGINCONFIG_RELOAD);
    // Reloads and time checks while the call runs leave its library mapped.
    for (int i = 0; i < 2; i++) {
        // The call is still hanging here, so getting the lock at all shows that a running call
        // does not hold it. The flag and the reload are both handled under this lock.
        mutex_lock(p->lock);
        p->flags |= HTTP_PLUGINCONFIG_RELOAD;
        // A result of 1 goes with a reload that cannot take place yet because the library is busy.
        EXPECT_EQ(http_pluginconfig_reload(p), 1);
        mutex_unlock(p->lock);
        http_pluginconfig_checktimestamp(p);
    }

    release();
    caller.join();
    EXPECT_EQ(first, 0);
    EXPECT_EQ(first_after, "slept");

    // With the library idle, the next call brings in the new file: its counters are fresh.
    std::string after;
    EXPECT_EQ(call_text(p, PLUGIN_FUNC_BEFORE_SEND, "two", &after), 0);
    EXPECT_EQ(after, "slept");
    // The old library has already counted "one" and would say 2 now. A count of 1 proves that
    // "two" ran in the newly loaded file.
    EXPECT_EQ(sym<int (*)()>(p, "sleeper_started")(), 1);
    EXPECT_EQ(http_pluginconfig_get_flags(p) & HTTP_PLUGINCONFIG_RELOAD, 0);
}

TEST_F(HungPluginTest, ReloadedLibraryFreesOnlyTheConfigurationItMade)
{
    TempDir dir;
    fs::path path = dir / "plugin.so";
    fs::copy_file(lib("sleeper"), path);
    // Kept in a variable because the same text is loaded twice: the settings do not change, only
    // the file behind LIBRARY does. With two workers, one hangs and the other stays free to take
    // the reload.
    std::string text =
        "PLUGIN_TIMEOUT=1\n" + section("s", "LIBRARY=" + path.string() + "\nINSTANCES=2\nCONFIG=" + hold_ + "\n");
    ASSERT_EQ(load(text), 0);
    ASSERT_EQ(start(), 0);
    http_pluginconfig_t *p = plugin_find("s");
    ASSERT_NE(p, nullptr);
    // The file appears only when a configuration is freed, so a missing file reads as "nothing
    // freed yet".
    auto freed = [&] { return fs::exists(hold_ + ".freed") ? read_file(hold_ + ".freed") : std::string(); };
    // Looks the symbol up on each call, since the answer is to change when the other build is
    // loaded.
    auto build = [&] { return sym<int (*)()>(p, "sleeper_build")(); };

    // A call hangs in build 1 past its caller's time-out while build 2 replaces the file
    // and the configuration is reloaded.
    EXPECT_EQ(call_text(p, PLUGIN_FUNC_BEFORE_SEND, "one"), 17);
    fs::copy_file(lib("sleeper2"), dir / "new.so");
    fs::last_write_time(dir / "new.so", fs::last_write_time(path) + std::chrono::seconds(10));
    fs::rename(dir / "new.so", path);
    ASSERT_EQ(load(text), 0);
    EXPECT_EQ(start(), 0);
    // The configuration was reloaded, but the hanging call still uses the old one, so it must not
    // have been freed.
    EXPECT_EQ(freed(), "");

    // Once build 1 is idle the next call brings in build 2, and build 1 frees its own
    // configuration as it goes.
    release();
    // The poll itself moves things on: the exchange happens when a call finds the old library
    // idle, so each try makes a call before it asks for the build.
    EXPECT_TRUE(wait_until([&] {
        call_text(p, PLUGIN_FUNC_BEFORE_SEND, "x");
        return build() == 2;
    }));
    // The first number is the build that did the freeing and the second the build that made the
    // configuration. "2 freed 1" would mean that memory was handed from one library to the other,
    // and a second line that it was freed twice.
    EXPECT_EQ(freed(), "1 freed 1\n");
    std::string after;
    EXPECT_EQ(call_text(p, PLUGIN_FUNC_BEFORE_SEND, "two", &after), 0);
    EXPECT_EQ(after, "slept");
    plugin_stop_all();
    // Stopping the workers is enough to free the configuration of build 2; no shutdown is needed
    // for it.
    EXPECT_EQ(freed(), "1 freed 1\n2 freed 2\n");
}

// Per build: states made, and states stopped by that build; a stop line that names another
// build (as maker or as the configuration's maker) is a state handed across builds.
struct state_log_t {
    // Keyed by build number. Indexing adds a missing build with 0, so whole maps should be
    // compared before single entries of them are read.
    std::map<int, int> starts, stops;
    std::vector<std::string> crossed;
};

state_log_t read_states(const std::string &path)
{
    state_log_t log;
    std::istringstream in(fs::exists(path) ? read_file(path) : std::string());
    std::string line;
    while (std::getline(in, line)) {
        int build = 0, made = 0, on = 0;
        // The stop pattern has to be tried first. sscanf counts conversions and not the words that
        // follow them, so "1 stop 1 on 1" would also give 1 for the start pattern. A line "1
        // start" ends the first pattern after one conversion and falls through to the second.
        if (sscanf(line.c_str(), "%d stop %d on %d", &build, &made, &on) == 3) {
            log.stops[build]++;
            // "2 stop 1 on 1" is such a line: build 2 was given a state that build 1 had made.
            if (made != build || on != build)
                log.crossed.push_back(line);
        } else if (sscanf(line.c_str(), "%d start", &build) == 1) {
            log.starts[build]++;
        }
    }
    return log;
}

// A worker's state belongs to the build and configuration that made it: when another build
// replaces the file, each worker stops its state in the old build and makes a new one in
// the new build before its next call, whether the workers were idle or one was in a call.
TEST_F(HungPluginTest, ReplacedLibraryRemakesEveryWorkersState)
{
    TempDir dir;
    fs::path path = dir / "plugin.so";
    fs::copy_file(lib("sleeper"), path);
    std::string text =
        "PLUGIN_TIMEOUT=60\n" + section("s", "LIBRARY=" + path.string() + "\nINSTANCES=2\nCONFIG=" + hold_ + "\n");
    // Unlike the other tests of this fixture, this one begins with calls that return at once.
    // hold_ remains the CONFIG and still gives the names of the .states and .freed files.
    release();
    ASSERT_EQ(load(text), 0);
    ASSERT_EQ(start(), 0);
    http_pluginconfig_t *p = plugin_find("s");
    ASSERT_NE(p, nullptr);
    auto build = [&] { return sym<int (*)()>(p, "sleeper_build")(); };
    // The time is counted from the file being replaced, so a second replacement is newer again: 10
    // seconds after the original, then 20. The rename moves new.so away, which lets the next copy
    // use the same name.
    auto replace = [&](const char *with) {
        fs::copy_file(lib(with), dir / "new.so");
        fs::last_write_time(dir / "new.so", fs::last_write_time(path) + std::chrono::seconds(10));
        fs::rename(dir / "new.so", path);
    };
    // Calls from two callers at once, so that both workers serve; each answer tells whether
    // the call ran with its own build's state and configuration.
    auto calls = [&] {
        // Both slots exist before the threads start and each thread writes its own, so no lock is
        // needed. In 20 calls a wrong answer such as "stale" stays in the slot; "slept" is filled
        // in at the end if there was none.
        std::vector<std::string> out(2);
        std::vector<std::thread> callers;
        for (auto &after : out)
            callers.emplace_back([&] {
                for (int i = 0; i < 20; i++) {
                    std::string one;
                    call_text(p, PLUGIN_FUNC_BEFORE_SEND, "x", &one);
                    if (one != "slept")
                        after = one;
                }
                if (after.empty())
                    after = "slept";
            });
        for (auto &c : callers)
            c.join();
        return out;
    };
    const std::vector<std::string> own{"slept", "slept"};
    EXPECT_EQ(calls(), own);

    // Idle workers: the configuration is reloaded with build 2 in the file.
    replace("sleeper2");
    ASSERT_EQ(load(text), 0);
    ASSERT_EQ(start(), 0);
    EXPECT_TRUE(wait_until([&] {
        call_text(p, PLUGIN_FUNC_BEFORE_SEND, "x");
        return build() == 2;
    }));
    EXPECT_EQ(calls(), own);
    state_log_t log = read_states(hold_ + ".states");
    // Each of the two workers made at least one state in build 1. Reloads may add more, so the
    // number has only a lower limit, but the stops must match the starts exactly: nothing of build
    // 1 may be left.
    EXPECT_GE(log.starts[1], 2);
    EXPECT_EQ(log.stops[1], log.starts[1]);
    // A worker makes its new state before its next call, so the second worker may not have one yet
    // and only one is certain here.
    EXPECT_GE(log.starts[2], 1);

    // A call hangs in build 2 while build 1 comes back into the file.
    write_file(hold_, "");
    auto started = sym<int (*)()>(p, "sleeper_started");
    // Build 2 has already served calls, so the wait below looks for a count above this one.
    int started0 = started();
    std::atomic<int> first{-1};
    std::string first_after;
    std::thread caller([&] { first = call_text(p, PLUGIN_FUNC_BEFORE_SEND, "one", &first_after); });
    EXPECT_TRUE(wait_until([&] { return started() > started0; }));
    replace("sleeper");
    // The time check sees the new file while the call is still running. Only after that is the
    // call released, so the exchange has to wait for it.
    http_pluginconfig_checktimestamp(p);
    release();
    caller.join();
    EXPECT_EQ(first, 0);
    EXPECT_EQ(first_after, "slept");
    EXPECT_TRUE(wait_until([&] {
        call_text(p, PLUGIN_FUNC_BEFORE_SEND, "x");
        return build() == 1;
    }));
    EXPECT_EQ(calls(), own);

    // Every state was stopped by the build that made it, on that build's configuration,
    // and each configuration was freed by its own build after its states were stopped.
    plugin_stop_all();
    // The log was a snapshot, so it is read again now that stopping the workers has ended the last
    // states.
    log = read_states(hold_ + ".states");
    EXPECT_EQ(log.crossed, std::vector<std::string>{});
    EXPECT_EQ(log.stops, log.starts);
    EXPECT_GE(log.starts[2], 2);
    // One line for each configuration in the order of the builds: 1, then 2, then 1 again after it
    // came back.
    EXPECT_EQ(read_file(hold_ + ".freed"), "1 freed 1\n2 freed 2\n1 freed 1\n");
}

// Database profiles whose PLUGIN forwards their operations to the dbplug library, which
// talks to the tests' MariaDB.
class DbPluginTest : public PluginTest {
protected:
    void SetUp() override
    {
        PluginTest::SetUp();
        // Raises the log level set by the base class, since these tests look for texts in the
        // debug log too.
        logs_.start(XLOG_DEBUG2);
        MARIADB_REQUIRE(server_, why_);
        // The table is made anew for each test. Row 1 holds a letter that takes two bytes in UTF-8
        // (C3 A4) and shows whether texts are converted; row 2 holds NULL.
        ASSERT_EQ(mariadb_root_sql("CREATE DATABASE IF NOT EXISTS zovtest;"
                                   "CREATE USER IF NOT EXISTS 'zov'@'127.0.0.1' IDENTIFIED BY 'pw';"
                                   "GRANT ALL ON *.* TO 'zov'@'127.0.0.1';"
                                   "DROP TABLE IF EXISTS zovtest.dbplug;"
                                   "CREATE TABLE zovtest.dbplug (id INTEGER PRIMARY KEY, txt VARCHAR(20)) "
                                   "CHARACTER SET utf8;"
                                   "INSERT INTO zovtest.dbplug VALUES (1, 'b\xC3\xA4r'), (2, NULL)"),
                  0);
        db_add_registrar(DB_TYPE_MYSQL, "MYSQL", db_mysql_register);
    }
    void TearDown() override
    {
        // The handles close through the plug-in, so before its workers stop.
        db_destroy();
        db_clear_registrars();
        PluginTest::TearDown();
    }
    // A plug-in "dbp" from the library and a profile "p" that uses it.
    dbprofile_t *load_db(const std::string &library, const std::string &config, const std::string &extra = "")
    {
        // extra goes in front of the sections because it carries settings of the whole
        // configuration, such as PLUGIN_TIMEOUT. The plug-in's workers are started before the
        // profiles are created, since the profile sends its operations through them.
        std::string text = extra + section("dbp", "LIBRARY=" + library + "\nCONFIG=" + config + "\n") +
                           "DB p <\nTYPE=MYSQL\nPLUGIN=dbp\nHOST=127.0.0.1\nPORT=" + std::to_string(server_->port) +
                           "\nUSERNAME=zov\nPASSWORD=pw\nDBNAME=zovtest\n>\n";
        EXPECT_EQ(load(text), 0);
        EXPECT_EQ(start(), 0);
        EXPECT_EQ(db_createall(conf_), 0);
        return db_findprofile("p");
    }
    // The general and the debug log.
    std::string general()
    {
        // Flushed first, so that messages still on their way are in the files when they are read.
        logserver_flush();
        return logs_.log("general") + logs_.log("debug");
    }
    template <typename F> F dbsym(const char *name) { return sym<F>(plugin_find("dbp"), name); }

    const MariaDbServer *server_ = nullptr;
    std::string why_;
};

TEST_F(DbPluginTest, RowsArriveConvertedFromTheCodeThePluginNames)
{
    // The plug-in's character code, and what the UTF-8 text reads as in ISO-8859-1.
    const struct {
        const char *config;
        // CONFIG names the character code that the plug-in reports for its texts. With 32 the
        // bytes C3 A4 are taken as UTF-8 and become E4 in ISO-8859-1; with 0 they count as
        // ISO-8859-1 already and arrive unchanged.
        const char *txt;
    } cases[] = {{"32", "b\xE4r"}, {"0", "b\xC3\xA4r"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.config);
        dbprofile_t *p = load_db(lib("dbplug"), c.config);
        ASSERT_NE(p, nullptr);
        TestBuf sql;
        vbuf_append(&sql.b, "SELECT id, txt FROM dbplug ORDER BY id");
        dbresult_t *res = db_fetch_sql2(p, &sql.b, CHARCODE_LATIN1);
        ASSERT_NE(res, nullptr) << general();
        // The profile's character set is known once a connection has been opened, so it is checked
        // after the first statement.
        EXPECT_EQ(p->charset, c.config[0] != '0' ? CHARCODE_UTF8 : CHARCODE_LATIN1);
        ASSERT_EQ(res->nrows, 2);
        ASSERT_EQ(res->nfields, 2);
        EXPECT_STREQ(res->colnames[0], "id");
        EXPECT_STREQ(res->colnames[1], "txt");
        dbrow_t *r = dbresult_fetchrow(res);
        EXPECT_EQ(dbrow_int(r, 0, -1), 1);
        EXPECT_EQ(buf_text(dbrow_field(r, 1)), c.txt);
        r = dbresult_fetchrow(res);
        EXPECT_EQ(dbrow_int(r, 0, -1), 2);
        // A NULL in the database arrives as a null pointer, which keeps it apart from an empty
        // text.
        EXPECT_EQ(dbrow_field(r, 1), nullptr);
        dbresult_free(res);
        // The plug-in got the password; the log never shows it.
        EXPECT_STREQ(dbsym<const char *(*)()>("dbplug_password")(), "pw");
        std::string log = general();
        EXPECT_TRUE(contains(log, "Connecting to zovtest@127.0.0.1:")) << log;
        EXPECT_FALSE(contains(log, "/pw")) << log;
        // The same order as in TearDown: the database handles close through the plug-in, so they
        // go before its workers.
        db_destroy();
        reset();
    }
}

TEST_F(DbPluginTest, LostConnectionIsReopenedOnceAndASecondLossStands)
{
    dbprofile_t *p = load_db(lib("dbplug"), "32");
    ASSERT_NE(p, nullptr);
    DBH *dbh = dbh_fetch(p);
    ASSERT_NE(dbh, nullptr);
    auto inits = dbsym<int (*)()>("dbplug_inits");
    auto closes = dbsym<int (*)()>("dbplug_closes");
    int inits0 = inits(), closes0 = closes();
    TestBuf lost;
    vbuf_append(&lost.b, "LOST");
    int err = 0;
    // The statement "LOST" meets a lost connection each time it is run. The first loss closes the
    // connection, opens a new one and repeats the statement; the second loss is returned as -3.
    // The counters therefore rise by one open and one close, and there is no endless retry.
    EXPECT_EQ(db_exec(dbh, &lost.b, CHARCODE_LATIN1, &err), -3);
    EXPECT_EQ(err, -3);
    EXPECT_EQ(inits(), inits0 + 1);
    EXPECT_EQ(closes(), closes0 + 1);
    // The new connection serves the next statement.
    TestBuf sql;
    vbuf_append(&sql.b, "SELECT 7");
    dbresult_t *res = dbh_fetch_sql(dbh, &sql.b, CHARCODE_LATIN1);
    EXPECT_EQ(dbrow_int(dbresult_fetchrow(res), 0, -1), 7);
    dbresult_free(res);
    // Still one open more than at the start: the SELECT ran on the connection that the failed
    // statement had left behind.
    EXPECT_EQ(inits(), inits0 + 1);
    // Quoting is the plug-in's, written into the caller's buffer.
    mgp_option_t *opt = mgp_option_create_string(MGP_KEY_MESSAGE, "it's", 4);
    TestBuf q;
    vbuf_append(&q.b, "x=");
    db_appendquoted(dbh, &q.b, opt, MGP_TYPE_STRING);
    EXPECT_EQ(q.str(), "x='it''s'");
    mgp_option_free(opt);
    dbh_release_ptr(&dbh);
}

// The library loads and the profile is created without complaint. The missing database entries are
// noticed when the first statement needs a connection, which then fails with a null result and a
// message in the log.
TEST_F(DbPluginTest, PluginWithoutTheDatabaseEntriesFailsItsProfile)
{
    dbprofile_t *p = load_db(lib("filter"), "0");
    ASSERT_NE(p, nullptr);
    TestBuf sql;
    vbuf_append(&sql.b, "SELECT 1");
    EXPECT_EQ(db_fetch_sql2(p, &sql.b, CHARCODE_LATIN1), nullptr);
    std::string log = general();
    EXPECT_TRUE(contains(log, "DB p: plugin dbp has no db_init function")) << log;
}

TEST_F(DbPluginTest, TimedOutOpenNeverReadsTheCallersTexts)
{
    // The part of CONFIG after the colon names a file that keeps the plug-in's open waiting while
    // it exists.
    std::string hold = logs_.base() + "/hold";
    write_file(hold, "");
    dbprofile_t *p = load_db(lib("dbplug"), "32:" + hold, "PLUGIN_TIMEOUT=1\n");
    ASSERT_NE(p, nullptr);
    auto held = dbsym<int (*)()>("dbplug_held");
    int held0 = held();
    // The open gives up after the time-out and the statement fails; the caller's texts
    // are gone by the time the plug-in reads its copies.
    TestBuf sql;
    vbuf_append(&sql.b, "SELECT 1");
    EXPECT_EQ(db_fetch_sql2(p, &sql.b, CHARCODE_LATIN1), nullptr);
    std::filesystem::remove(hold);
    // Waits until the held open has gone on, because only then has the plug-in read the texts it
    // was given.
    EXPECT_TRUE(wait_until([&] { return held() == held0 + 1; }));
    // The password is still complete long after the caller gave up, so the plug-in was working on
    // copies.
    EXPECT_STREQ(dbsym<const char *(*)()>("dbplug_password")(), "pw");
}

// HTTP plug-ins against the tests' HTTP server.
class HttpPluginTest : public PluginTest {
protected:
    void SetUp() override
    {
        PluginTest::SetUp();
        logs_.start(XLOG_DEBUG2);
    }
    http_pluginconfig_t *load_http(const std::string &url)
    {
        // OFFSET=100 does not shift the answers of a service: the tests below expect "result=5" as
        // 5. The offset is for the codes of libraries.
        EXPECT_EQ(load(section("h", "URL=" + url + "\nINSTANCES=2\nOFFSET=100\n")), 0);
        EXPECT_EQ(start(), 0);
        return plugin_find("h");
    }
    // Guards reply_, which the test changes while the server's threads read it. Both are declared
    // before server_, so they are destroyed after it and the handler cannot meet a dead lock or
    // reply.
    std::mutex lock_;
    HttpReply reply_;
    HttpServer server_{[this](const HttpRequest &) {
        std::lock_guard<std::mutex> hold(lock_);
        return reply_;
    }};
    // Sets the reply for the requests that follow. It leaves the hold flag as it is.
    void answer(int status, const std::string &body)
    {
        std::lock_guard<std::mutex> hold(lock_);
        reply_.status = status;
        reply_.body = body;
    }
};

TEST_F(HttpPluginTest, DocumentIsJsonThatPythonReads)
{
    http_pluginconfig_t *p = load_http("http://" + server_.url() + "/svc/");
    ASSERT_NE(p, nullptr);
    answer(200, "result=0");
    // The text has the characters that JSON must escape, control characters and bytes above 127.
    // The visible bytes are 17; the length 18 takes in the terminating zero as well, so the
    // message ends in a zero byte and has to be added with its length.
    std::string text("q\"\\/\b\t\n\x01\x1f\x7f\x80\xe9\xff end", 18);
    connectorinfo_t ci{};
    ci.instance = 3;
    ci.name = (char *)"in";
    vbuf_init0(&ci.username);
    vbuf_init0(&ci.password);
    vbuf_append(&ci.username, "gw");
    vbuf_append(&ci.password, "sEcr3t");
    QE *qe = qe_create();
    qe_option_add2(qe, MGP_KEY_MESSAGE, text.data(), (int)text.size());
    pluginrequest_t *r = pluginrequest_create();
    r->function = PLUGIN_FUNC_BEFORE_SEND;
    r->qe = qe;
    r->ci = &ci;
    r->ccarg = vbuf_createbuf("arg");
    EXPECT_EQ(plugin_call(p, r, nullptr), 0);
    qe_free0(qe);
    vbuf_freeptr(&ci.username);
    vbuf_freeptr(&ci.password);

    auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The URL ends in a slash here and has none in other tests. Both forms give one slash before
    // the function's name.
    EXPECT_EQ(requests[0].target, "/svc/before_send");
    fs::path doc = fs::path(logs_.base()) / "doc.json";
    write_file(doc, requests[0].body);
    // Python's parser refuses raw control characters and broken UTF-8, so a clean parse already
    // proves much. The message is encoded back to latin-1, where each character stands for the
    // byte of the same value: U+00E9 gives E9 again, and the hex string can be compared with the
    // original bytes.
    std::string out = run_capture("python3 -c 'import json,sys; d=json.load(open(sys.argv[1], encoding=\"utf-8\"));"
                                  " print(d[\"qe\"][\"MESSAGE\"].encode(\"latin-1\").hex().upper(), d[\"ccarg\"],"
                                  " d[\"result\"], d[\"connector\"][\"name\"], d[\"connector\"][\"instance\"],"
                                  " d[\"connector\"][\"username\"], \"password\" in d[\"connector\"])' " + doc.string());
    EXPECT_EQ(out, hex_upper(text) + " arg 0 in 3 gw False\n");
    // A record that holds a password gives it neither to the service nor to a log.
    EXPECT_EQ(requests[0].body.find("sEcr3t"), std::string::npos);
    for (const auto &entry : fs::directory_iterator(logs_.dir()))
        EXPECT_EQ(read_file(entry.path()).find("sEcr3t"), std::string::npos) << entry.path();
}

// Connectors and groups that an HTTP plug-in describes to its service.
class HttpPluginListsTest : public HttpPluginTest {
protected:
    void SetUp() override
    {
        HttpPluginTest::SetUp();
        // Sets up two connectors to be listed and one, "gone", that is marked as removed. A queue
        // limit of -1 means that none is set.
        for (const char *name : {"a", "b", "gone"}) {
            auto &c = connectors_.emplace_back(std::make_unique<TestConnector>(PROTOCOL_SMPP, name));
            registry_.add(c->conn);
            c->conn->maxqueuesize = -1;
            c->conn->maxqueuesize_soft = -1;
        }
        // A limit of 0 is a limit that has been set, so connector a must show it while b shows
        // none. The quote in the note has to be escaped in the document.
        connectors_[0]->conn->maxqueuesize = 0;
        connectors_[0]->conn->instances = 3;
        connectors_[0]->conn->note = xstrdup("n\"1");
        connector_setflags(connectors_[2]->conn, CONNECTOR_FLAGS2, CONNECTOR_FLAG2_REMOVED);
    }
    void TearDown() override
    {
        // Groups and queued messages go first, then the base class stops the plug-in's workers,
        // and the connectors are freed last, when no worker can describe them any more.
        connectorgroups_cleanup();
        registry_.empty_queues();
        HttpPluginTest::TearDown();
        connectors_.clear();
    }
    ConnectorRegistry registry_;
    std::vector<std::unique_ptr<TestConnector>> connectors_;
};

TEST_F(HttpPluginListsTest, DocumentListsTheConnectorsAndGroups)
{
    // Every connector but the one being removed, or those named (removed and unknown ones
    // skipped), each with its figures; the maximum only where one is set.
    const std::string figures =
        " 8 3 0 0.000000 n\"1 ['maxqueuesize', 'note'] [] {'g': {'b': {'weight': '2'}, 'a': {'weight': '1'}}}\n";
    struct Case {
        const char *connectors; // CONNECTORS of the plug-in
        std::string expected;
    } cases[] = {
        {"", "['a', 'b']" + figures},
        {"b, nosuch,a gone", "['b', 'a']" + figures},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.connectors);
        // The group gives b the weight 2 and a none, which appears as 1 in the document. The
        // groups are created from the same configuration before the call.
        ASSERT_EQ(load(section("h", "URL=http://" + server_.url() + "/svc\nCONNECTORS=" + c.connectors + "\n") +
                       "CONNECTORGROUP g <\nTYPE=LB\nCONNECTOR=b:2\nCONNECTOR=a\n>\n"),
                  0);
        ASSERT_EQ(connectorgroup_create_all(conf_), 0);
        ASSERT_EQ(start(), 0);
        http_pluginconfig_t *p = plugin_find("h");
        ASSERT_NE(p, nullptr);
        answer(200, "result=0");
        EXPECT_EQ(call_text(p, PLUGIN_FUNC_BEFORE_SEND, "x"), 0);
        // The server keeps the requests of earlier rounds, so the last one is the one to look at.
        auto requests = server_.requests();
        ASSERT_FALSE(requests.empty());
        const std::string body = requests.back().body;
        fs::path doc = fs::path(logs_.base()) / "doc.json";
        write_file(doc, body);
        std::string out = run_capture(
            "python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); c=d[\"connectors\"]; a=c[\"a\"]; b=c[\"b\"];"
            " print(list(c), a[\"protocol\"], a[\"instances\"], a[\"maxqueuesize\"], a[\"qstat15\"], a[\"note\"],"
            " [k for k in a if k not in b], [k for k in b if k not in a], d[\"groups\"])' " + doc.string());
        EXPECT_EQ(out, c.expected) << body;
        // The parser hides the layout, so the end of the raw text is compared too: it shows that
        // the groups close the document.
        EXPECT_NE(body.find("\n \"g\": { \"b\": { \"weight\":\"2\" }, \"a\": { \"weight\":\"1\" } }\n}"),
                  std::string::npos)
            << body;
        reset();
    }
}

TEST_F(HttpPluginTest, AnswersSetResultRouteAndWhatAClientMaySet)
{
    http_pluginconfig_t *p = load_http("http://" + server_.url() + "/svc");
    ASSERT_NE(p, nullptr);
    // A null message means that the message has no text after the call, and a charcode of -1 that
    // none was set.
    struct Case {
        std::string body;
        int result, errorcode;
        const char *errormessage, *route, *message;
        int charcode;
    } cases[] = {
        {"result=5 errorcode=2\nerrormessage=Blocked", 5, 2, "Blocked", nullptr, "hi", -1},
        {"result = 0 route=out2", 0, 0, nullptr, "out2", "hi", -1},
        {"qe.MESSAGE/hex=48656c6c6f qe.charcode=UCS2", 0, 0, nullptr, nullptr, "Hello", 4},
        {"qe.MESSAGE/hex=0", 0, 0, nullptr, nullptr, nullptr, -1},
        {"no tokens here result=7", 0, 0, nullptr, nullptr, "hi", -1},
        {"result=1 qe.ID=999 qe.STATUS=2", 1, 0, nullptr, nullptr, "hi", -1},
        // No owner and no price: the user who logged in owns the message, the gateway prices it.
        {"result=0 qe.XUSERNAME=bob qe.CHARGE=7 qe.charge_cost=7 qe.CHARGE_RESELLER/hex=37", 0, 0, nullptr, nullptr,
         "hi", -1},
    };
    // The answer is read as name=value tokens between blanks or line ends, and blanks around the
    // equals sign are allowed. With /hex the value is given in hex digits: 48656c6c6f gives
    // "Hello", while a single digit leaves no text at all. Reading stops at the first word that is
    // no token, so "no tokens here result=7" gives 0.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.body);
        answer(200, c.body);
        QE *qe = qe_create();
        qe_option_add(qe, MGP_KEY_MESSAGE, "hi");
        // Identity and status are noted before the call, since the plug-in's qe.ID=999 and
        // qe.STATUS=2 must not change them.
        int64_t id = qe_id_i(qe);
        int status = qe_option_getint(qe, MGP_KEY_STATUS, -1);
        pluginrequest_t *r = pluginrequest_create();
        r->function = PLUGIN_FUNC_BEFORE_SEND;
        r->qe = qe;
        pluginresponse_t *response = nullptr;
        EXPECT_EQ(plugin_call(p, r, &response), c.result);
        ASSERT_NE(response, nullptr);
        EXPECT_EQ(response->errorcode, c.errorcode);
        EXPECT_STREQ(response->errormessage, c.errormessage);
        EXPECT_STREQ(response->route, c.route);
        EXPECT_STREQ(qe_option_get(qe, MGP_KEY_MESSAGE), c.message);
        EXPECT_EQ(qe_option_getint(qe, MGP_KEY_CHARCODE, -1), c.charcode);
        EXPECT_EQ(qe_id_i(qe), id);
        EXPECT_EQ(qe_option_getint(qe, MGP_KEY_STATUS, -1), status);
        for (int key : {MGP_KEY_XUSERNAME, MGP_KEY_CHARGE, MGP_KEY_CHARGE_COST, MGP_KEY_CHARGE_RESELLER})
            EXPECT_EQ(qe_option_get(qe, key), nullptr) << key;
        kax_free(response->route);
        pluginresponse_free(response);
        qe_free0(qe);
    }
}

// A 404 counts as "not offered": the call gives 0 and the function is switched off. The second
// before_send then gives 0 although the service would now answer 3, and after_send is not
// affected. The server sees two requests, one for each function, until start() switches
// before_send on again.
TEST_F(HttpPluginTest, NotFoundTurnsTheFunctionOffUntilReload)
{
    http_pluginconfig_t *p = load_http("http://" + server_.url() + "/svc");
    ASSERT_NE(p, nullptr);
    answer(404, "");
    EXPECT_EQ(call_text(p, PLUGIN_FUNC_BEFORE_SEND, "x"), 0);
    answer(200, "result=3");
    EXPECT_EQ(call_text(p, PLUGIN_FUNC_BEFORE_SEND, "x"), 0);
    EXPECT_EQ(call_text(p, PLUGIN_FUNC_AFTER_SEND, "x"), 3);
    EXPECT_EQ(server_.requests().size(), 2u);
    ASSERT_EQ(start(), 0);
    EXPECT_EQ(call_text(p, PLUGIN_FUNC_BEFORE_SEND, "x"), 3);
}

TEST_F(HttpPluginTest, AlternativesFailOverAndFailuresGive13)
{
    int dead = free_port();
    http_pluginconfig_t *p = load_http("http://|127.0.0.1:" + std::to_string(dead) + "/a|" + server_.url() + "/b");
    ASSERT_NE(p, nullptr);
    answer(200, "result=4");
    EXPECT_EQ(call_text(p, PLUGIN_FUNC_BEFORE_SEND, "x"), 4);
    ASSERT_EQ(server_.requests().size(), 1u);
    EXPECT_EQ(server_.requests()[0].target, "/b/before_send");

    // An answer past the limit fails the call like an unreachable service.
    answer(200, "result=4 errormessage=" + std::string(2 * 1024 * 1024, 'x'));
    EXPECT_EQ(call_text(p, PLUGIN_FUNC_BEFORE_SEND, "x"), 13);
}

TEST_F(HttpPluginTest, CallToAHungServiceEndsWhenTheCallingInstanceTerminates)
{
    http_pluginconfig_t *p = load_http("http://" + server_.url() + "/svc");
    ASSERT_NE(p, nullptr);
    {
        std::lock_guard<std::mutex> hold(lock_);
        // The server takes the request but holds back its reply, so the call can end only from the
        // gateway's side.
        reply_.hold = true;
    }
    connectorinfo_t ci{};
    ci.name = (char *)"in";
    // A calling instance reduced to what the call looks at: its connector record, its lock and its
    // flags. It lives on this stack, so the caller thread must be joined before the test returns.
    connectorchild_t cc{};
    cc.info = &ci;
    cc.threadlock = mutex_create();
    QE *qe = qe_create();
    pluginrequest_t *r = pluginrequest_create();
    r->function = PLUGIN_FUNC_BEFORE_SEND;
    r->qe = qe;
    r->cc = &cc;
    // The future allows a wait with a limit. Joining the thread directly would block the test for
    // as long as the call hangs.
    std::promise<int> result;
    std::future<int> done = result.get_future();
    std::thread caller([&] { result.set_value(plugin_call(p, r, nullptr)); });
    // The instance is terminated only after the request has reached the server, so that the call
    // is really waiting for the reply.
    EXPECT_TRUE(wait_until([&] { return server_.requests().size() == 1; }));
    mutex_lock(cc.threadlock);
    cc.flags |= CC_FLAG_TERMINATE;
    mutex_unlock(cc.threadlock);
    // Well inside the service's 15 s time-out, which would end the call too.
    EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    caller.join();
    EXPECT_EQ(done.get(), 13);
    // The gateway must also drop the connection to the service, not just return to its caller.
    EXPECT_TRUE(wait_until([&] { return server_.abandoned() == 1; }));
    qe_free0(qe);
    mutex_destroy(cc.threadlock);
}

TEST_F(HttpPluginTest, CallToAHungServiceEndsWhenThePluginStops)
{
    http_pluginconfig_t *p = load_http("http://" + server_.url() + "/svc");
    ASSERT_NE(p, nullptr);
    {
        std::lock_guard<std::mutex> hold(lock_);
        reply_.hold = true;
    }
    std::promise<int> result;
    std::future<int> done = result.get_future();
    std::thread caller([&] { result.set_value(call_text(p, PLUGIN_FUNC_BEFORE_SEND, "x")); });
    EXPECT_TRUE(wait_until([&] { return server_.requests().size() == 1; }));
    // Here no calling instance is given, so stopping the plug-in is the only thing that can end
    // the call early. TearDown calls this a second time, which must do nothing further.
    plugin_stop_all();
    // Well inside the service's 15 s time-out, which would end the call too.
    EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    caller.join();
    EXPECT_EQ(done.get(), 13);
    EXPECT_TRUE(wait_until([&] { return server_.abandoned() == 1; }));
}

TEST(PluginFunctionNames, NamesAndReverseLookup)
{
    EXPECT_STREQ(plugin_function_name(8), "before_dlr");
    EXPECT_STREQ(plugin_function_name(39), "url_handler");
    // Numbers outside the table and in the gaps between its groups give "unknown" and not a null
    // pointer.
    for (int no : {0, 11, 19, 31, 40, -1})
        EXPECT_STREQ(plugin_function_name(no), "unknown");
    EXPECT_EQ(plugin_function_no("route", -1), 5);
    EXPECT_EQ(plugin_function_no("before", -1), 1);
    // The lookup by name is not a mirror of the other direction: number 8 has the name before_dlr,
    // yet that name gives -1 here.
    EXPECT_EQ(plugin_function_no("before_dlr", -1), -1);
    EXPECT_EQ(plugin_function_no("transport_write", -1), 36);
    // The second argument is the length of the name, with -1 for a text that ends in zero. Ten
    // characters of "after_sendXYZ" are "after_send", so the rest is not looked at.
    EXPECT_EQ(plugin_function_no("after_sendXYZ", 10), 3);
}
