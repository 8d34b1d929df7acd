// Reading a configuration: a 2,000-line server.cfg with 200 CONNECTOR sections, each
// inheriting from the one before, as at start-up and at every refresh.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "daemon/dynconf3.h"

namespace {

// Times the loading of a generated configuration and a lookup at the end of its inheritance chain.
// A fixture writes the file, points ZOVDIR at its directory and initialises dynconf3 before a
// configuration is created. Each benchmark holds the fixture as a function-local static, so
// repeated calls reuse the file and the directory goes at program exit.
struct ConfigDir {
    std::string path;
    ConfigDir()
    {
        // mkdtemp replaces the six X characters in place, so the template must be a writable
        // array.
        char tmpl[] = "/tmp/zovbenchXXXXXX";
        path = mkdtemp(tmpl);
        setenv("ZOVDIR", path.c_str(), 1);
        std::ofstream out(path + "/server.cfg");
        for (int i = 0; i < 200; i++) {
            out << "CONNECTOR smpp-" << i << " <   # connector " << i << "\n";
            out << "INHERIT=smpp-" << (i > 0 ? i - 1 : 0) << "\n";
            out << "NOTE=outgoing route " << i << " #note\n";
            out << "INSTANCES=" << (i % 4 + 1) << "\n";
            out << "ACCESS_1=10.0." << i % 250 << ".0/24\n";
            out << "ACCESS_2=192.168." << i % 250 << ".0/24\n";
            out << "MAXTRIES=" << i << "\n";
            out << "SYSTEM_ID=client" << i << "\n";
            out << "PASSWORD=secret" << i << "\n";
            out << ">\n";
        }
        dynconf3_init();
    }
    ~ConfigDir()
    {
        dynconf3_destroy();
        std::filesystem::remove_all(path);
    }
};

void BM_ParseServerCfg(benchmark::State &state)
{
    static ConfigDir dir;
    for (auto _ : state) {
        dynconf3_t *conf = dynconf3_new();
        if (conf == nullptr) {
            state.SkipWithError("configuration refused");
            break;
        }
        dynconf3_discard(conf);
    }
    // Items are lines of the file: 200 sections of ten lines, counting the opening and closing
    // ones. Adding a line to the section in ConfigDir changes this figure.
    state.SetItemsProcessed(state.iterations() * 2000);
}
BENCHMARK(BM_ParseServerCfg)->Unit(benchmark::kMillisecond);

void BM_InheritedLookup(benchmark::State &state)
{
    static ConfigDir dir;
    dynconf3_t *conf = dynconf3_new();
    // The last section is the far end of the chain, 199 inheriting from 198 and so on down to 0.
    // None of them has a RETRYTIME line, so the loop times a lookup with no value to find along
    // the way.
    conf_section_t *last = dynconf3_find_section(conf, CONF_SECTION_CONNECTOR, "smpp-199");
    for (auto _ : state)
        benchmark::DoNotOptimize(
            dynconf3_section_get_long_value(last, CONF_CONNECTOR_RETRYTIME, 60));
    dynconf3_discard(conf);
}
BENCHMARK(BM_InheritedLookup);

}  // namespace
