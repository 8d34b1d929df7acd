// Option access on the message path: finding a keyword by name (configuration, plug-ins,
// keyword models), finding an option by key in a list of range(0) entries, and setting
// and reading an option in such a list.
#include <benchmark/benchmark.h>

#include "message/mgp.h"

namespace {

void init_table()
{
    static const bool done = [] { return mgp_init_options() == 0; }();
    (void)done;
}

// A message-sized list: n distinct keys, the wanted key last so a lookup walks them all.
void fill(mgp_oh_t *oh, int n)
{
    mgp_oh_init(oh, n);
    for (int i = 0; i < n - 1; i++)
        mgp_option_add(oh, 100 + i, "some value");
    mgp_option_add(oh, 8, "4915112345678");
}

void BM_KeywordByName(benchmark::State &state)
{
    init_table();
    const char *names[] = {"DESTADDR", "SOURCEADDR", "MESSAGE", "CUSTOM_OPTION", "0x10", "NOSUCH"};
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(mgp_getkey(names[i]));
        i = (i + 1) % (sizeof(names) / sizeof(names[0]));
    }
}
// Also from eight threads at once, as every session thread looks up its parameter names.
BENCHMARK(BM_KeywordByName)->Threads(1)->Threads(8)->UseRealTime();

void BM_KeywordByKey(benchmark::State &state)
{
    init_table();
    int key = 1;
    for (auto _ : state) {
        benchmark::DoNotOptimize(mgp_getkeyword(key));
        key = key % MGP_KEY_MAX + 1;
    }
}
BENCHMARK(BM_KeywordByKey);

void BM_OptionLookupByKey(benchmark::State &state)
{
    mgp_oh_t oh;
    fill(&oh, (int)state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(mgp_option_get0(&oh, 8));
    mgp_oh_destroy(&oh);
}
BENCHMARK(BM_OptionLookupByKey)->Arg(4)->Arg(16)->Arg(64);

void BM_OptionSetGet(benchmark::State &state)
{
    mgp_oh_t oh;
    fill(&oh, (int)state.range(0));
    int32_t v = 0;
    for (auto _ : state) {
        mgp_option_replaceint(&oh, 8, ++v);
        benchmark::DoNotOptimize(mgp_oh_getint(&oh, 8, 0));
        mgp_option_replace2(&oh, 8, "4915112345678", 13);
        benchmark::DoNotOptimize(mgp_oh_get(&oh, 8));
    }
    mgp_oh_destroy(&oh);
}
BENCHMARK(BM_OptionSetGet)->Arg(4)->Arg(16)->Arg(64);

} // namespace
