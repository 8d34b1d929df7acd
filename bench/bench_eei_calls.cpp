// Calls through an EEI filter plug-in: before_send from 8 threads (as instances would call)
// on 1 and 4 pool slots, each slot with its own server process that answers at once
// (eei_responder). items per second is calls per second.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>

#include "benchlog.h"
#include "daemon/dynconf3.h"
#include "message/mgp.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "plugin/plugin.h"
#include "plugin/pluginrequest.h"
#include "runtime/avl/avlkelto.h"
#include "runtime/listtype.h"
#include "runtime/ll.h"

namespace {

// The responder ignores its plug-in file, but the configuration wants it to exist.
std::string eei_section(const char *name, int slots)
{
    std::string file = std::string(getenv("ZOVDIR")) + "/bench.pl";
    std::ofstream(file) << "1;\n";
    return std::string("PLUGIN ") + name + " <\nLIBRARY=" + file + "\nSERVER=" EEI_RESPONDER "\nINSTANCES=" +
           std::to_string(slots) + "\n>\n";
}

std::once_flag loaded;
LogDir *logs;
dynconf3_t *conf;

void load()
{
    logs = new LogDir();
    dynconf3_init();
    list_add_registrar(LISTTYPE_LL, ll_register);
    list_add_registrar(LISTTYPE_AVL_KELTO, avl_kelto_register);
    mgp_init_options();
    std::ofstream(std::string(getenv("ZOVDIR")) + "/server.cfg")
        << "PLUGIN_TIMEOUT=60\n" << eei_section("e1", 1) << eei_section("e4", 4);
    conf = dynconf3_new();
    plugin_createall(conf);
    plugins_start(conf);
    // The servers are told to exit with the program: left running they would hold its
    // output open.
    std::atexit([] { plugin_stop_all(); });
}

void BM_eei_call(benchmark::State &state)
{
    std::call_once(loaded, load);
    http_pluginconfig_t *p = plugin_find(state.range(0) == 1 ? "e1" : "e4");
    const std::string text(100, 'a');
    for (auto _ : state) {
        QE *qe = qe_create();
        qe_option_add2(qe, MGP_KEY_MESSAGE, text.data(), (int)text.size());
        qe_option_add(qe, MGP_KEY_DESTADDR, "491701234567");
        qe_option_add(qe, MGP_KEY_SOURCEADDR, "4600");
        pluginrequest_t *r = pluginrequest_create();
        r->function = PLUGIN_FUNC_BEFORE_SEND;
        r->qe = qe;
        int result = plugin_call(p, r, nullptr);
        qe_free0(qe);
        if (result != 0) {
            state.SkipWithError("the plug-in refused");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_eei_call)->Arg(1)->Arg(4)->ArgName("slots")->Threads(8)->UseRealTime();

} // namespace
