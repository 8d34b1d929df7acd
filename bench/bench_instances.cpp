// Messages per second through connector instances over real loopback sockets with the loop
// protocol: received on an incoming connector, routed to an outgoing one whose instance
// connects to a LoopPeer listener, sends within its window and is answered. One iteration
// is a batch of messages received and waited for until all are finished; items per second
// is messages per second.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "benchlog.h"
#include "connector/cclimits.h"
#include "routing/csm.h"
#include "runtime/url.h"
#include "support/looppeer.h"
#include "support/messagepath.h"

namespace {

const int BATCH = 1000;
const int WINDOW = 10;

// The outgoing instance runs on the state machine: one thread making passes.
void BM_state_machine(benchmark::State &state)
{
    signal(SIGPIPE, SIG_IGN);
    LogDir logs;
    LoopPeer peer({LoopPeerScript{}});
    MessagePath mp(0, WINDOW);
    mp.keep_records(false);
    mp.out->instances = 1;
    mp.out->full_url = url_create(("127.0.0.1:" + std::to_string(peer.port())).c_str());
    connectorchild_t *cc = connector_createchild(mp.out);
    cc->csm = csm_create(cc->cond);
    connectorthread_t *ct = connectorthread_create(cc, 0);
    std::thread instance([&] {
        while (csm_run(cc->csm, ct) != 0) {
        }
    });
    const std::string text(100, 'a');
    size_t received = 0;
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
    state.SetItemsProcessed((int64_t)received);
    csm_handle_event(cc->csm, CSM_EVENT_TERMINATE, nullptr);
    instance.join();
    connectorthread_free(ct);
}
BENCHMARK(BM_state_machine)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
