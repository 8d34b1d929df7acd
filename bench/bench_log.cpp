// Cost of a log line: formatting and writing through the log server, a line that the
// level filter drops, and plain fprintf to a FILE* under a mutex for comparison.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "benchlog.h"
#include "connector/ccstate.h"
#include "connector/connectorlog.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "runtime/log.h"

namespace {

void BM_xlog_written(benchmark::State &state)
{
    LogDir d(state.thread_index() == 0);
    int i = 0;
    for (auto _ : state)
        xlog(XLOG_INFO, "%s: %s message %d to %s\n", "bench_log", "queued", i++, "+4790000001");
}
BENCHMARK(BM_xlog_written)->Threads(1)->Threads(4);

void BM_xlog_connector_named(benchmark::State &state)
{
    LogDir d(state.thread_index() == 0);
    int i = 0;
    for (auto _ : state)
        xlog_cb2(nullptr, nullptr, "smpp-operator", XLOG_FAC_CONNECTOR | XLOG_INFO,
                 "%s: %s message %d to %s\n", "bench_log", "queued", i++, "+4790000001");
}
BENCHMARK(BM_xlog_connector_named);

// Connector log lines as the connector log writes them, each thread for a connector of its
// own: with more threads the figure shows whether the connectors wait on each other.
void BM_xlogconnector_own_connector(benchmark::State &state)
{
    LogDir d(state.thread_index() == 0);
    std::string name = "smpp-" + std::to_string(state.thread_index());
    const char line[] = "2026-03-03 10:59:58.123456 (1) RECEIVE OK (BEGIN) id=1234567 "
                        "sourceaddr=4790000001 destaddr=4790000002 msg=hello\n";
    for (auto _ : state)
        xlogconnector(XLOG_FAC_CONNECTOR | XLOG_INFO, name.c_str(), nullptr, line, 0);
}
BENCHMARK(BM_xlogconnector_own_connector)->Threads(1)->Threads(4);

// One connector event line as a reader logs it, for a message with the options of a relayed
// submit (addresses, text shown in part, routing, times, the peer's id), each thread for a
// connector of its own. Argument 0: lines as fast as the log takes them; argument 1024: the
// log is brought up to date (log_sync, not timed) after every 1024 lines, so that the figure
// is the cost on the calling thread while the log keeps up, as in a daemon.
void BM_connector_log_qe(benchmark::State &state)
{
    LogDir d(state.thread_index() == 0);
    static const bool options_ready = [] { return mgp_init_options() == 0; }();
    (void)options_ready;
    std::string name = "smpp-" + std::to_string(state.thread_index());
    connector_t *conn = connector_create(name.c_str());
    conn->logmessage = 20;
    connectorchild_t *cc = connectorchild_create(conn, 0);
    QE *qe = qe_create();
    qe_option_add(qe, MGP_KEY_ID, "0123456789abcdef0123");
    qe_option_add(qe, 2, "4790000001");
    qe_option_add(qe, 8, "4790000002");
    qe_option_add(qe, MGP_KEY_MESSAGE, "Your code is 123456. It expires in ten minutes.");
    qe_option_addint(qe, 28, 1);
    qe_option_add(qe, 38, "smsc-out");
    qe_option_add(qe, 59, "esme-in");
    qe_option_addint(qe, 93, 1797382407);
    qe_option_addint(qe, 94, 389);
    qe_option_add(qe, 64, "5F3A2B1C");
    const int64_t pace = state.range(0);
    int64_t n = 0;
    for (auto _ : state) {
        connector_log_qe(cc, CONNECTOR_EVENT_SEND, qe, logdata_create1(LOGDATA_OK, 0));
        if (pace > 0 && ++n % pace == 0) {
            state.PauseTiming();
            log_sync();
            state.ResumeTiming();
        }
    }
    qe_free0(qe);
    connectorchild_destroy(cc);
    connector_free_ptr(&conn);
}
BENCHMARK(BM_connector_log_qe)->Arg(0)->Arg(1024)->Threads(1)->Threads(4);

// Peer text with line breaks takes the escaping path.
void BM_xlog_escaped(benchmark::State &state)
{
    LogDir d(state.thread_index() == 0);
    int i = 0;
    for (auto _ : state)
        xlog(XLOG_INFO, "%s: peer text %s %d\n", "bench_log", "line one\r\nline two", i++);
}
BENCHMARK(BM_xlog_escaped);

void BM_xlog_filtered(benchmark::State &state)
{
    LogDir d(state.thread_index() == 0);
    int i = 0;
    for (auto _ : state)
        xlog(XLOG_DEBUG, "%s: %s message %d to %s\n", "bench_log", "queued", i++, "+4790000001");
}
BENCHMARK(BM_xlog_filtered)->Threads(1)->Threads(4);

// The baseline: a time stamp from localtime_r and fprintf into one FILE* under a mutex.
FILE *plain_fp;
pthread_mutex_t plain_lock = PTHREAD_MUTEX_INITIALIZER;

void BM_fprintf_mutex(benchmark::State &state)
{
    if (state.thread_index() == 0)
        plain_fp = fopen("/tmp/zov_bench_plain.log", "a");
    int i = 0;
    for (auto _ : state) {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        struct tm tm;
        localtime_r(&ts.tv_sec, &tm);
        pthread_mutex_lock(&plain_lock);
        fprintf(plain_fp, "%04d-%02d-%02d %02d:%02d:%02d.%06ld INFO     %s: %s message %d to %s\n",
                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                ts.tv_nsec / 1000, "bench_log", "queued", i++, "+4790000001");
        pthread_mutex_unlock(&plain_lock);
    }
    if (state.thread_index() == 0) {
        fclose(plain_fp);
        unlink("/tmp/zov_bench_plain.log");
    }
}
BENCHMARK(BM_fprintf_mutex)->Threads(1)->Threads(4);

}  // namespace
