// Queue entries on the message path: creating an entry, filling it as a receiving
// connector does, reading options back, iterating it as a store or MGP does, and freeing.
#include <benchmark/benchmark.h>

#include "message/qe.h"

namespace {

// The static initialiser runs once per process, on the first call, so each benchmark can call this
// whatever order or filter is used.
void init_table()
{
    static const bool done = [] { return mgp_init_options() == 0; }();
    (void)done;
}

// The options a typical received short message carries.
void fill(QE *qe)
{
    qe_option_add(qe, 1, "3000000000000001");
    qe_option_add(qe, 2, "Shop");
    qe_option_addint(qe, 3, 5);
    qe_option_add(qe, 8, "4915112345678");
    qe_option_addint(qe, 9, 1);
    qe_option_add(qe, 16, "Your code is 123456. It is valid for ten minutes.");
    qe_option_addint(qe, 19, 1);
    qe_option_add(qe, 22, "customer");
    qe_option_addtime(qe, 93, 1700000000);
    qe_option_addint(qe, 94, 123);
    qe_option_add(qe, 59, "http_in");
    qe_option_add(qe, 34, "192.0.2.10");
    qe_option_add(qe, 217, "part-a");
}

// The baseline: an entry without options. The fixed time makes every pass create the same entry.
void BM_QeCreateFree(benchmark::State &state)
{
    init_table();
    for (auto _ : state) {
        QE *qe = qe_create_at(1700000000);
        benchmark::DoNotOptimize(qe);
        qe_free0(qe);
    }
}
BENCHMARK(BM_QeCreateFree);

// The same cycle with the 13 options of fill added; the difference from BM_QeCreateFree is roughly
// the cost of filling.
void BM_QeCreateFillFree(benchmark::State &state)
{
    init_table();
    for (auto _ : state) {
        QE *qe = qe_create_at(1700000000);
        fill(qe);
        benchmark::DoNotOptimize(qe);
        qe_free0(qe);
    }
}
BENCHMARK(BM_QeCreateFillFree);

void BM_QeOptionSet(benchmark::State &state)
{
    init_table();
    QE *qe = qe_create_at(1700000000);
    fill(qe);
    int i = 0;
    for (auto _ : state) {
        // fill sets neither 61 nor 64, so the first pass meets an entry without them and later
        // passes one that has them. Even passes write 2 and smsc-2, odd ones 8 and smsc-1, so the
        // value differs each time.
        qe_option_addint(qe, 61, (i & 1) ? 8 : 2); // status changes back and forth
        qe_option_replace(qe, 64, (i & 1) ? "smsc-1" : "smsc-2");
        i++;
    }
    qe_free0(qe);
}
BENCHMARK(BM_QeOptionSet);

void BM_QeOptionGet(benchmark::State &state)
{
    init_table();
    QE *qe = qe_create_at(1700000000);
    fill(qe);
    for (auto _ : state) {
        benchmark::DoNotOptimize(qe_option_get(qe, 8));
        // Key 118 is not among those fill sets, so this measures a lookup that finds nothing,
        // between two that hit.
        benchmark::DoNotOptimize(qe_option_getint(qe, 118, 3));
        benchmark::DoNotOptimize(qe_option_get(qe, 217));
    }
    qe_free0(qe);
}
BENCHMARK(BM_QeOptionGet);

void BM_QeForeachOption(benchmark::State &state)
{
    init_table();
    QE *qe = qe_create_at(1700000000);
    fill(qe);
    for (auto _ : state) {
        int n = 0;
        // The lambda captures nothing, so it converts to a plain function pointer; the counter
        // reaches it through the void pointer.
        qe_foreach_option(qe, [](mgp_option_t *, void *arg) { ++*(int *)arg; }, &n);
        benchmark::DoNotOptimize(n);
    }
    qe_free0(qe);
}
BENCHMARK(BM_QeForeachOption);

} // namespace
