// Message-id generation: with IDWINDOW 1 every id writes and syncs the counter file; a
// larger window writes once per window. From 8 threads with IDWINDOW 1, threads that need
// an id while the counter is being written share the next write.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "daemon/zovd.h"
#include "runtime/dirs.h"
#include "runtime/memory.h"
#include "runtime/seqno.h"

namespace {

void BM_xgetseqno(benchmark::State &state)
{
    // Set up and torn down by the first thread; the others start and stop with it.
    static char dir[32];
    static char *saved;
    if (state.thread_index() == 0) {
        snprintf(dir, sizeof dir, "/tmp/zovbenchXXXXXX");
        if (mkdtemp(dir) == nullptr) {
            state.SkipWithError("no temporary directory");
            return;
        }
        saved = spooldir;
        spooldir = xstrdup(dir);
        seqno_settings_t s{1, state.range(0), 0, 47, BACKEND_LEVELDB, -1};
        if (qe_seqno_init2(&s) != 0)
            state.SkipWithError("counter not opened");
    }
    char text[SEQNO_TEXT_SIZE];
    int64_t id = 0;
    for (auto _ : state) {
        if (xgetseqno(&id, text) != 0) {
            state.SkipWithError("no id");
            break;
        }
        benchmark::DoNotOptimize(id);
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        qe_seqno_shutdown();
        kax_free(spooldir);
        spooldir = saved;
        std::filesystem::remove_all(dir);
    }
}
BENCHMARK(BM_xgetseqno)->ArgName("window")->Arg(1)->Arg(100)->Arg(10000)->UseRealTime();
BENCHMARK(BM_xgetseqno)->ArgName("window")->Arg(1)->Threads(8)->UseRealTime();

}  // namespace
