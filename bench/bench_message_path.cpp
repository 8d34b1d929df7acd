// Messages through the whole road of the connector core: received on an incoming
// connector, routed, queued, fetched, split, sent within the window over the loop protocol,
// answered by the peer, finished; with the log server writing to a temporary directory.
// One iteration is a batch of messages received and waited for until all are finished;
// items per second is messages per second, us_per_message its inverse.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "benchlog.h"
#include "connector/ccqueue.h"
#include "runtime/log.h"
#include "runtime/logrotate.h"
#include "support/messagepath.h"

namespace {

const int BATCH = 1000;
const int WINDOW = 10;

void BM_message_path(benchmark::State &state)
{
    LogDir logs;
    MessagePath mp((int)state.range(0), WINDOW);
    mp.keep_records(false);
    mp.start();
    const std::string text(100, 'a');
    size_t received = 0;
    auto begin = std::chrono::steady_clock::now();
    for (auto _ : state) {
        for (int i = 0; i < BATCH; i++) {
            std::string dest = "4917" + std::to_string(100000 + i);
            if (mp.receive(mp.entry(dest, text), nullptr) != 0) {
                state.SkipWithError("a message was refused");
                return;
            }
        }
        received += BATCH;
        if (!mp.wait_finished(received, std::chrono::seconds(60))) {
            state.SkipWithError("messages were not finished");
            return;
        }
        logserver_flush();
    }
    state.SetItemsProcessed((int64_t)received);
    std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - begin;
    state.counters["us_per_message"] = took.count() / (double)received;
}
BENCHMARK(BM_message_path)->Arg(1)->Arg(8)->ArgName("instances")->UseRealTime()->Unit(
        benchmark::kMillisecond);

} // namespace
