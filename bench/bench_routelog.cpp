// The route log in the local message status store (LevelDB), used as a relayed message
// with a delivery report uses it: added when queued, updated when sent and when the SMSC
// answered, and the report's status recorded. Every thread relays messages of its own.
//
// BM_routelog_relayed/<ROUTELOGSIZE>/<batch>: items per second are route-log events per
// second (four per message); messages_per_second is the same per message. With a size below
// the number of messages a run relays, the once-a-second trim is part of what is measured.
// batch 1: every event written at once; batch N: the events of N messages in one batch
// (routelog_batch_begin/end), as a reader writes those of one read.
// Aim: the route log costs a relay at most 10% of its throughput; bench_smpp_relay
// --routelogsize 0 and the default give the end-to-end comparison.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <thread>

#include "benchlog.h"
#include "message/dlr.h"
#include "message/mgp.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "message/queuetypedefs.h"
#include "routing/routelog.h"
#include "runtime/dirs.h"
#include "store/backend.h"
#include "store/qeinfodb.h"
#include "support/testutil.h"

namespace {

// Message ids of one run: no thread, and no run of the same process, reuses one.
std::atomic<long long> next_block{1};
// Threads of the running benchmark that are done with the store.
std::atomic<int> finished{0};
const long long BLOCK = 1000000000LL;

struct Store {
    TempDir dir{"zovbenchroutelog"};
    char *saved = spooldir;
    bool ok = false;
    explicit Store(int size)
    {
        spooldir = const_cast<char *>(dir.c_str());
        mgp_init_options();
        routelog_maxsize = size;
        routelogdb = 0;
        qeinfo_db_setbackend(BACKEND_LEVELDB);
        ok = qeinfo_db_init() == 0;
    }
    ~Store()
    {
        qeinfo_db_shutdown();
        spooldir = saved;
    }
};

void BM_routelog_relayed(benchmark::State &state)
{
    bool owner = state.thread_index() == 0;
    LogDir logs(owner);
    Store *store = owner ? new Store((int)state.range(0)) : nullptr;
    if (owner && !store->ok)
        state.SkipWithError("could not open the message status store");
    if (owner)
        finished = 0;

    QE *qe = qe_create();
    qe_option_add(qe, MGP_KEY_USERNAME, "esme0");
    qe_option_add(qe, MGP_KEY_SOURCEADDR, "4670000001");
    qe_option_add(qe, MGP_KEY_DESTADDR, "4670000002");
    dlrinfo_t dlr;
    dlrinfo_init(&dlr);
    dlr.status = MGP_STATUS_DELIVERED;
    long long id = next_block.fetch_add(1) * BLOCK;
    int64_t messages = 0;
    const int64_t batch = state.range(1);
    for (auto _ : state) {
        if (batch > 1 && messages % batch == 0)
            routelog_batch_begin();
        snprintf(qe->id_s, sizeof qe->id_s, "%lld", ++id);
        qe_option_addtime(qe, MGP_KEY_STARTSECS, time(nullptr));
        routelog_add(nullptr, qe, MGP_STATUS_QUEUED, "out", 0, 0);
        routelog_update(qe, MGP_STATUS_INPROCESS, "out", 0, 0);
        routelog_update(qe, MGP_STATUS_RELAYED, "out", 0, 0);
        routelog_updatestatus(qe->id_s, &dlr);
        messages++;
        if (batch > 1 && messages % batch == 0)
            routelog_batch_end();
    }
    if (batch > 1 && messages % batch != 0)
        routelog_batch_end();
    // The store closes only once every thread's last batch is written.
    finished++;
    while (owner && finished.load() < state.threads())
        std::this_thread::yield();
    state.SetItemsProcessed(messages * 4);
    state.counters["messages_per_second"] =
        benchmark::Counter((double)messages, benchmark::Counter::kIsRate);
    dlrinfo_destroy(&dlr);
    qe_free0(qe);
    delete store;
}
BENCHMARK(BM_routelog_relayed)
    ->ArgsProduct({{100000, 10000}, {1, 16}})
    ->ArgNames({"size", "batch"})
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();

} // namespace
