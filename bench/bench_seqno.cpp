// Message-id generation: with IDWINDOW 1 every id writes and syncs the counter file; a
// larger window writes once per window.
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
    char dir[] = "/tmp/zovbenchXXXXXX";
    if (mkdtemp(dir) == nullptr) {
        state.SkipWithError("no temporary directory");
        return;
    }
    char *saved = spooldir;
    spooldir = xstrdup(dir);
    seqno_settings_t s{1, state.range(0), 0, 47, BACKEND_LEVELDB, -1};
    if (qe_seqno_init2(&s) != 0) {
        state.SkipWithError("counter not opened");
    } else {
        char text[SEQNO_TEXT_SIZE];
        int64_t id = 0;
        for (auto _ : state) {
            xgetseqno(&id, text);
            benchmark::DoNotOptimize(id);
        }
        state.SetItemsProcessed(state.iterations());
    }
    qe_seqno_shutdown();
    kax_free(spooldir);
    spooldir = saved;
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_xgetseqno)->Arg(1)->Arg(100)->Arg(10000);

}  // namespace
