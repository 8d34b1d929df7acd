// The message store on real files.
//
// BM_message_path_store: the road of bench_message_path (received, routed, queued, sent
// over the loop protocol, answered, finished) with every queued message saved to the store
// and removed again when finished, beside the same road with no store open. Items per
// second is messages per second; saves_per_message shows that the store did the work.
//
// BM_synced_saves: saves of new messages (as BM_store_load queues them) from 1 and 8
// threads at once, so that concurrent savers can share a sync: batch 1 is qe_db_save, each
// save durable before it returns; batch 64 stages 64 saves and waits once, as a reader of
// pipelined requests does, each save durable before the batch is done. Items per second is
// saves per second (aim with 8 threads on LevelDB: at least 50,000 per second).
//
// BM_store_load: the start-up load of a store holding 1,000,000 queued messages (SMS of
// 100 characters with the options an SMPP receive gives them) into the connector's
// queues. load_seconds is the time the load took (aim: below 5 s); rss_per_message the
// growth of the resident set over the load per message, heap_per_message the growth of the
// bytes malloc handed out. Writing the store is not timed: a child process writes its
// records straight into the database files, unsynced, in the store's record layout, so that
// the load starts on a heap as fresh as a starting daemon's.
//
// BM_queued_message_heap: the heap one queued message takes, as an SMPP submit leaves it
// (see submitted_message), over 100,000 of them: heap_per_message is the growth of the
// bytes malloc handed out per message (aim: at most 1 KiB), entry_bytes the size of the
// entry record itself.
#include <benchmark/benchmark.h>
#include <malloc.h>
#ifdef ZOV_JEMALLOC
#include <jemalloc/jemalloc.h>
#endif
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "benchlog.h"
#include "connector/ccqueue.h"
#include "connector/ccreceive.h"
#include "connector/connectorinit.h"
#include "message/mgp.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "runtime/avl/avlkelto.h"
#include "runtime/charset.h"
#include "runtime/dirs.h"
#include "runtime/listtype.h"
#include "runtime/ll.h"
#include "runtime/log.h"
#include "runtime/logrotate.h"
#include "runtime/xstring.h"
#include "runtime/vbuftype.h"
#include "store/ldb.h"
#include "store/qedb.h"
#include "store/tc.h"
#include "support/ccqueuefixture.h"
#include "support/ccregistry.h"
#include "support/messagepath.h"
#include "support/testutil.h"

namespace {

const int BATCH = 1000;
const int WINDOW = 10;

// A spool directory of the benchmark's own for the time of one run.
struct Spool {
    TempDir dir{"zovbenchspool"};
    char *saved = spooldir;
    Spool() { spooldir = const_cast<char *>(dir.c_str()); }
    ~Spool() { spooldir = saved; }
};

// Counts the removals of stored copies on their way through: every message saved is
// removed once when finished, so this counts the saves without standing in their way
// (a save slot of its own would save each message at once, alone).
std::atomic<int64_t> saves{0};
int (*real_remove)(QE *, int);
int counting_remove(QE *qe, int flag)
{
    saves++;
    return real_remove(qe, flag);
}

// Opens the store of the backend (0: none) in the spool directory, its saves counted.
bool open_store(int backend)
{
    if (backend == 0)
        return true;
    qe_db_setbackend((backend_t)backend);
    real_remove = qe_db_backend_remove;
    qe_db_backend_remove = counting_remove;
    return qe_db_init() == 0;
}

void close_store(int backend)
{
    if (backend == 0)
        return;
    qe_db_shutdown();
    qe_db_setbackend(BACKEND_TC);
}

void BM_message_path_store(benchmark::State &state)
{
    LogDir logs;
    Spool spool;
    int backend = (int)state.range(0);
    saves = 0;
    if (!open_store(backend)) {
        state.SkipWithError("the store did not open");
        return;
    }
    size_t received = 0;
    {
        MessagePath mp(1, WINDOW);
        mp.keep_records(false);
        mp.start();
        const std::string text(100, 'a');
        for (auto _ : state) {
            for (int i = 0; i < BATCH; i++) {
                std::string dest = "4917" + std::to_string(100000 + i);
                if (mp.receive(mp.entry(dest, text), nullptr) != 0) {
                    state.SkipWithError("a message was refused");
                    break;
                }
            }
            received += BATCH;
            if (!mp.wait_finished(received, std::chrono::seconds(60))) {
                state.SkipWithError("messages were not finished");
                break;
            }
            logserver_flush();
        }
    }
    close_store(backend);
    state.SetItemsProcessed((int64_t)received);
    state.counters["saves_per_message"] =
        received > 0 ? (double)saves.load() / (double)received : 0.0;
}
BENCHMARK(BM_message_path_store)
    ->ArgName("store")
    ->Arg(0)
    ->Arg(BACKEND_LEVELDB)
    ->Arg(BACKEND_TC)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// A message as the SMPP receive queues it.
QE *queued_message(int n, const std::string &text)
{
    QE *qe = qe_create();
    if (qe_db_getid(qe) != 0) {
        qe_free0(qe);
        return nullptr;
    }
    std::string dest = "467" + std::to_string(10000000 + n);
    qe_option_add(qe, MGP_KEY_SOURCEADDR, "4600000");
    qe_option_addint(qe, MGP_KEY_SOURCEADDRTON, 0);
    qe_option_addint(qe, MGP_KEY_SOURCEADDRNPI, 0);
    qe_option_add(qe, MGP_KEY_DESTADDR, dest.c_str());
    qe_option_addint(qe, MGP_KEY_DESTADDRTON, 1);
    qe_option_addint(qe, MGP_KEY_DESTADDRNPI, 1);
    qe_option_replace2(qe, MGP_KEY_MESSAGE, text.data(), (int)text.size());
    qe_option_add(qe, MGP_KEY_USERNAME, "esme");
    qe_option_addint(qe, MGP_KEY_MSGTYPE, MGP_MSGTYPE_NORMAL);
    qe_option_addint(qe, MGP_KEY_CHARCODE, 1);
    qe_option_add(qe, MGP_KEY_REMOTEIP, "127.0.0.1");
    qe_option_add(qe, MGP_KEY_CONNECTOR, "in");
    qe_option_addint(qe, MGP_KEY_STARTSECS, 1797083817 + n / 1000);
    qe_option_addint(qe, MGP_KEY_STARTMSECS, n % 1000);
    qe_option_addint(qe, MGP_KEY_QPRIORITY, 3);
    qe_option_add(qe, MGP_KEY_ORIGSOURCEADDR, "4600000");
    qe_option_add(qe, MGP_KEY_ORIGDESTADDR, dest.c_str());
    return qe;
}

long resident_bytes()
{
    long pages = 0, resident = 0;
    FILE *f = fopen("/proc/self/statm", "r");
    if (f == nullptr)
        return 0;
    if (fscanf(f, "%ld %ld", &pages, &resident) != 2)
        resident = 0;
    fclose(f);
    return resident * sysconf(_SC_PAGESIZE);
}

// The heap in use, as the allocator the programs link counts it: jemalloc's allocated
// bytes, or glibc's arena and mapped-block counters in a build without it.
size_t heap_bytes()
{
#ifdef ZOV_JEMALLOC
    uint64_t epoch = 1;
    size_t size = sizeof epoch;
    mallctl("epoch", &epoch, &size, &epoch, size); // the counters are cached until then
    size_t allocated = 0;
    size = sizeof allocated;
    if (mallctl("stats.allocated", &allocated, &size, nullptr, 0) != 0)
        return 0;
    return allocated;
#else
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
#endif
}

// Hands free memory back to the system, so that resident figures start from the heap in use.
void release_free_memory()
{
#ifdef ZOV_JEMALLOC
    const std::string purge = "arena." + std::to_string(MALLCTL_ARENAS_ALL) + ".purge";
    mallctl(purge.c_str(), nullptr, nullptr, nullptr, 0);
#else
    malloc_trim(0);
#endif
}

// The records of count queued messages on connector, written unsynced.
leveldb_t *fill_ldb;
TCHDB *fill_tc;
int fill_record(connector_t *, QE *qe, vbuf_t *value)
{
    if (fill_ldb != nullptr)
        return ldb_update_record2(fill_ldb, qe->id_s, -1, value);
    return tchdbput(fill_tc, qe->id_s, (int)strlen(qe->id_s), vbuf_notnull(value),
                    vbuf_length(value))
               ? 0
               : -1;
}

bool write_store(int backend, connector_t *connector, int count)
{
    fill_ldb = nullptr;
    fill_tc = nullptr;
    if (backend == BACKEND_LEVELDB)
        fill_ldb = ldb_open("qe");
    else if (tc_init("qe", &fill_tc, 0) != 0)
        fill_tc = nullptr;
    if (fill_ldb == nullptr && fill_tc == nullptr)
        return false;
    const std::string text(100, 'a');
    vbuf_t buf;
    vbuf_init0(&buf);
    bool ok = true;
    for (int n = 0; n < count && ok; n++) {
        QE *qe = queued_message(n, text);
        ok = qe != nullptr && qe_db_pack_and_store(connector, qe, &buf, fill_record) == 0;
        qe_free0(qe);
    }
    vbuf_freeptr(&buf);
    if (fill_ldb != nullptr)
        ldb_close(fill_ldb);
    if (fill_tc != nullptr)
        tc_close(fill_tc);
    return ok;
}

void BM_synced_saves(benchmark::State &state)
{
    // Set up and torn down by the first thread; the others start and stop with it.
    static LogDir *logs;
    static Spool *spool;
    static ConnectorRegistry *registry;
    static QueueConnector *out;
    // Threads past their last wait: the store stays open until every one is.
    static std::atomic<int> settled;
    const int backend = (int)state.range(0);
    if (state.thread_index() == 0) {
        settled = 0;
        logs = new LogDir;
        spool = new Spool;
        test_seqno_open();
        list_add_registrar(LISTTYPE_LL, ll_register);
        list_add_registrar(LISTTYPE_AVL_KELTO, avl_kelto_register);
        mgp_init_options();
        connector_init();
        registry = new ConnectorRegistry;
        out = new QueueConnector(CONNECTOR_TYPE_OUT, "out");
        registry->add(out->c);
        qe_db_setbackend((backend_t)backend);
        if (qe_db_init() != 0)
            state.SkipWithError("the store did not open");
    }
    const std::string text(100, 'a');
    const int batch = (int)state.range(1);
    int n = state.thread_index() * 10000000;
    std::vector<QE *> staged;
    std::vector<qe_db_ticket_t> tickets;
    // Every save of a batch must be durable: the last wait decides them all.
    auto settle = [&] {
        bool ok = tickets.empty() || qe_db_save_wait(tickets.back()) == 0;
        for (qe_db_ticket_t t : tickets)
            ok = ok && qe_db_save_wait(t) == 0;
        for (QE *qe : staged)
            qe_free0(qe);
        staged.clear();
        tickets.clear();
        return ok;
    };
    for (auto _ : state) {
        QE *qe = queued_message(n++, text);
        if (batch <= 1) {
            if (qe == nullptr || qe_db_save(out->c, qe, nullptr) != 0) {
                state.SkipWithError("a message was not saved");
                qe_free0(qe);
                break;
            }
            qe_free0(qe);
            continue;
        }
        qe_db_ticket_t ticket = 0;
        if (qe == nullptr || qe_db_save_staged(out->c, qe, nullptr, &ticket) != 0) {
            state.SkipWithError("a message was not staged");
            qe_free0(qe);
            break;
        }
        staged.push_back(qe);
        tickets.push_back(ticket);
        if ((int)staged.size() == batch && !settle()) {
            state.SkipWithError("a message was not saved");
            break;
        }
    }
    if (!settle())
        state.SkipWithError("a message was not saved");
    settled++;
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        while (settled < state.threads())
            std::this_thread::yield();
        qe_db_shutdown();
        qe_db_setbackend(BACKEND_TC);
        delete out;
        delete registry;
        delete spool;
        delete logs;
    }
}
BENCHMARK(BM_synced_saves)
    ->ArgNames({"store", "batch"})
    ->Args({BACKEND_LEVELDB, 1})
    ->Args({BACKEND_LEVELDB, 64})
    ->Args({BACKEND_TC, 1})
    ->Args({BACKEND_TC, 64})
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();

void BM_store_load(benchmark::State &state)
{
    LogDir logs;
    Spool spool;
    int backend = (int)state.range(0);
    const int count = (int)state.range(1);
    test_seqno_open();
    list_add_registrar(LISTTYPE_LL, ll_register);
    list_add_registrar(LISTTYPE_AVL_KELTO, avl_kelto_register);
    mgp_init_options();
    connector_init();
    ConnectorRegistry registry;
    QueueConnector out(CONNECTOR_TYPE_OUT, "out");
    registry.add(out.c);

    // The store as a stopped daemon leaves it, written by another process: the load runs
    // on a heap as fresh as that of a starting daemon, not on the holes the writing left.
    pid_t writer = fork();
    if (writer == 0)
        _exit(write_store(backend, out.c, count) ? 0 : 1);
    int status = -1;
    if (writer < 0 || waitpid(writer, &status, 0) != writer || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        state.SkipWithError("the store was not written");
        return;
    }

    double seconds = 0;
    long rss = 0;
    size_t heap = 0;
    int loaded = 0;
    for (auto _ : state) {
        release_free_memory();
        long rss0 = resident_bytes();
        size_t heap0 = heap_bytes();
        auto begin = std::chrono::steady_clock::now();
        qe_db_setbackend((backend_t)backend);
        if (qe_db_init() != 0 || qe_db_loadall() != 0) {
            state.SkipWithError("the store did not load");
            break;
        }
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - begin;
        seconds = took.count();
        rss = resident_bytes() - rss0;
        heap = heap_bytes() - heap0;
        qe_db_shutdown();
        loaded = connector_queuesize(out.c, 0);
        state.PauseTiming();
        free_queued(out.c);
        state.ResumeTiming();
    }
    qe_db_setbackend(BACKEND_TC);
    if (loaded != count) {
        state.SkipWithError(("loaded " + std::to_string(loaded) + " messages").c_str());
        return;
    }
    state.SetItemsProcessed((int64_t)loaded * state.iterations());
    state.counters["messages"] = loaded;
    state.counters["load_seconds"] = seconds;
    state.counters["rss_per_message"] = (double)rss / loaded;
    state.counters["heap_per_message"] = (double)heap / loaded;
}
BENCHMARK(BM_store_load)
    ->ArgNames({"store", "messages"})
    ->Args({BACKEND_LEVELDB, 1000000})
    ->Args({BACKEND_TC, 1000000})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// A message as an SMPP submit leaves it queued: made by the receiving instance (peer
// address and port, user, connector, queue priority, start time, an empty header), the
// addresses with TON and NPI, a 160-character GSM text with its DCS, a report request,
// the addresses before rewriting, and the instance that routing bound it to.
QE *submitted_message(connectorchild_t *cc, int n, const std::string &text)
{
    QE *qe = connector_createqe(cc);
    std::string dest = "467" + std::to_string(10000000 + n);
    qe_option_replace(qe, MGP_KEY_SOURCEADDR, "4600000");
    qe_option_replaceint(qe, MGP_KEY_SOURCEADDRTON, 1);
    qe_option_replaceint(qe, MGP_KEY_SOURCEADDRNPI, 1);
    qe_option_replace(qe, MGP_KEY_DESTADDR, dest.c_str());
    qe_option_replaceint(qe, MGP_KEY_DESTADDRTON, 1);
    qe_option_replaceint(qe, MGP_KEY_DESTADDRNPI, 1);
    qe_option_replaceint(qe, MGP_KEY_DCS, 0);
    qe_option_replaceint(qe, MGP_KEY_CHARCODE, CHARCODE_GSM7);
    qe_option_replace2(qe, MGP_KEY_MESSAGE, text.data(), (int)text.size());
    qe_option_replaceint(qe, MGP_KEY_DLR, 1);
    qe_option_replace(qe, MGP_KEY_ORIGSOURCEADDR, "4600000");
    qe_option_replace(qe, MGP_KEY_ORIGDESTADDR, dest.c_str());
    qe_option_replaceint(qe, MGP_KEY_INSTANCE, 0);
    return qe;
}

void BM_queued_message_heap(benchmark::State &state)
{
    LogDir logs;
    const int count = (int)state.range(0);
    test_seqno_open();
    mgp_init_options();
    connector_init();
    ConnectorRegistry registry;
    QueueConnector in(CONNECTOR_TYPE_IN, "smppin");
    registry.add(in.c);
    connectorchild_t *cc = in.cc[0];
    cc->remoteip = xstrdup("192.0.2.17");
    cc->remoteport = xstrdup("40123");
    cc->username = xstrdup("esme01");
    const std::string text(160, 'a');
    std::vector<QE *> messages;
    messages.reserve((size_t)count);
    double per_message = 0;
    for (auto _ : state) {
        release_free_memory();
        size_t heap0 = heap_bytes();
        for (int n = 0; n < count; n++)
            messages.push_back(submitted_message(cc, n, text));
        per_message = (double)(heap_bytes() - heap0) / count;
        state.PauseTiming();
        for (QE *qe : messages)
            qe_free0(qe);
        messages.clear();
        state.ResumeTiming();
    }
    state.SetItemsProcessed((int64_t)count * state.iterations());
    state.counters["heap_per_message"] = per_message;
    state.counters["entry_bytes"] = (double)sizeof(QE);
}
BENCHMARK(BM_queued_message_heap)
    ->ArgName("messages")
    ->Arg(100000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
