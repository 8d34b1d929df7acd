// Plug-in calls: a library plug-in's before_send through its worker threads (the callers
// are 8 threads, as instances would be), the same call to an HTTP plug-in on a kept-alive
// connection, and the message path of bench_message_path with that library plug-in on
// the outgoing connector. items per second is calls (or messages) per second.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "benchlog.h"
#include "connector/ccsettings.h"
#include "connector/connector.h"
#include "daemon/dynconf3.h"
#include "message/mgp.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "plugin/plugin.h"
#include "plugin/pluginrequest.h"
#include "runtime/avl/avlkelto.h"
#include "runtime/listtype.h"
#include "runtime/ll.h"
#include "runtime/pbuf.h"
#include "runtime/refobj.h"
#include "support/httpserver.h"
#include "support/messagepath.h"

namespace {

// The plug-ins of one configuration, loaded and started; unloaded at the end.
struct Plugins {
    dynconf3_t *conf = nullptr;
    explicit Plugins(const std::string &sections)
    {
        dynconf3_init();
        list_add_registrar(LISTTYPE_LL, ll_register);
        list_add_registrar(LISTTYPE_AVL_KELTO, avl_kelto_register);
        mgp_init_options();
        std::ofstream(std::string(getenv("ZOVDIR")) + "/server.cfg") << "PLUGIN_TIMEOUT=60\n" << sections;
        conf = dynconf3_new();
        plugin_createall(conf);
        plugins_start(conf);
    }
    ~Plugins()
    {
        plugin_stop_all();
        plugin_shutdown();
        dynconf3_discard(conf);
        dynconf3_destroy();
    }
};

std::string filter_section(int instances)
{
    return "PLUGIN f <\nLIBRARY=" ZOV_TEST_PLUGIN_DIR "/zovtest_filter.so\nINSTANCES=" + std::to_string(instances) +
           "\n>\n";
}

int call_once(http_pluginconfig_t *p, const std::string &text)
{
    QE *qe = qe_create();
    qe_option_add2(qe, MGP_KEY_MESSAGE, text.data(), (int)text.size());
    qe_option_add(qe, MGP_KEY_DESTADDR, "491701234567");
    qe_option_add(qe, MGP_KEY_SOURCEADDR, "4600");
    pluginrequest_t *r = pluginrequest_create();
    r->function = PLUGIN_FUNC_BEFORE_SEND;
    r->qe = qe;
    int result = plugin_call(p, r, nullptr);
    qe_free0(qe);
    return result;
}

// Loaded once for every run of the library benchmark: "f1" with one worker, "f4" with
// four. Kept to the end of the process.
std::once_flag loaded;
LogDir *library_logs;
Plugins *library_plugins;

void BM_library_call(benchmark::State &state)
{
    std::call_once(loaded, [] {
        library_logs = new LogDir();
        std::string f1 = filter_section(1), f4 = filter_section(4);
        library_plugins = new Plugins(f1.replace(f1.find("PLUGIN f "), 9, "PLUGIN f1 ") +
                                      f4.replace(f4.find("PLUGIN f "), 9, "PLUGIN f4 "));
    });
    http_pluginconfig_t *p = plugin_find(state.range(0) == 1 ? "f1" : "f4");
    const std::string text(100, 'a');
    for (auto _ : state)
        if (call_once(p, text) != 0) {
            state.SkipWithError("the plug-in refused");
            break;
        }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_library_call)->Arg(1)->Arg(4)->ArgName("workers")->Threads(8)->UseRealTime();

void BM_http_call(benchmark::State &state)
{
    LogDir logs;
    HttpServer srv([](const HttpRequest &) {
        HttpReply r;
        r.body = "result=0";
        return r;
    });
    Plugins plugins("PLUGIN h <\nURL=http://" + srv.url() + "/svc\nINSTANCES=1\n>\n");
    http_pluginconfig_t *p = plugin_find("h");
    const std::string text(100, 'a');
    for (auto _ : state)
        if (call_once(p, text) != 0) {
            state.SkipWithError("the service refused");
            break;
        }
    state.SetItemsProcessed(state.iterations());
    state.counters["connections"] = srv.accepted();
}
BENCHMARK(BM_http_call)->UseRealTime();

const int BATCH = 1000;

// bench_message_path's run with or without the library plug-in on "out".
void BM_message_path_plugin(benchmark::State &state)
{
    LogDir logs;
    Plugins plugins(filter_section(4));
    MessagePath mp(1, 10);
    mp.keep_records(false);
    pluginusage_t *usage = nullptr;
    if (state.range(0) != 0) {
        connector_settings_t *settings = nullptr;
        refobj_t *held = connector_settings_get(mp.out, &settings);
        if (settings->plugins == nullptr)
            settings->plugins = pbuf_create(1, 1, nullptr);
        usage = pluginusage_create();
        usage->pluginconfig = plugin_find("f");
        pbuf_append(settings->plugins, usage);
        refobj_release(held);
    }
    mp.start();
    const std::string text(100, 'a');
    size_t received = 0;
    for (auto _ : state) {
        for (int i = 0; i < BATCH; i++)
            if (mp.receive(mp.entry("4917" + std::to_string(100000 + i), text), nullptr) != 0) {
                state.SkipWithError("a message was refused");
                return;
            }
        received += BATCH;
        if (!mp.wait_finished(received, std::chrono::seconds(60))) {
            state.SkipWithError("messages were not finished");
            return;
        }
    }
    mp.stop();
    state.SetItemsProcessed((int64_t)received);
}
BENCHMARK(BM_message_path_plugin)->Arg(0)->Arg(1)->ArgName("plugin")->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
