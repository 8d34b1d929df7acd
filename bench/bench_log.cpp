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
