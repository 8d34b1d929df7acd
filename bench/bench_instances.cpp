// Messages per second through connector instances over real loopback sockets with the loop
// protocol, the thread loop against the state machine:
// - BM_outgoing_instance: an outgoing instance thread sending queued messages to a scripted
//   peer that ACKs each (finished when the answer arrives);
// - BM_incoming_instance: an incoming instance thread reading DELIVER lines from a client;
// - BM_state_machine: messages received on an incoming connector, routed to an outgoing one
//   whose instance runs on the state machine (one thread making passes), connects to a
//   peer listener, sends within its window and is answered.
// One iteration is a batch; items per second is messages per second.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <string>
#include <thread>

#include "benchlog.h"
#include "connector/cclimits.h"
#include "connector/ccqueue.h"
#include "connector/ccstate.h"
#include "connector/connectorinit.h"
#include "message/mgp.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "message/queuetypedefs.h"
#include "routing/connectorinstances.h"
#include "routing/csm.h"
#include "runtime/avl/avlkelto.h"
#include "runtime/charset.h"
#include "runtime/kaxthread.h"
#include "runtime/listtype.h"
#include "runtime/ll.h"
#include "runtime/pbuf.h"
#include "runtime/tcp.h"
#include "runtime/url.h"
#include "support/ccqueuefixture.h"
#include "support/looppeer.h"
#include "support/loopproto.h"
#include "support/messagepath.h"

namespace {

const int BATCH = 500;
std::atomic<long> finished{0};

void on_response(connectorchild_t *, QE *, int status)
{
    // The completing response comes first with the peer's status; count the final one.
    if (status >= MGP_STATUS_DELIVERED && status <= MGP_STATUS_UNKNOWN)
        finished++;
}

connector_login_func_t loop_login = nullptr;
int binding_login(connectorthread_t *ct, QE *qe)
{
    int rc = loop_login(ct, qe);
    if (rc == 0)
        cc_setstate(ct->cc, KAXTHREADSTATE_BOUND);
    return rc;
}

// List types and the thread table, as the daemon sets them up before any thread starts.
void setup(void)
{
    list_add_registrar(LISTTYPE_LL, ll_register);
    list_add_registrar(LISTTYPE_AVL_KELTO, avl_kelto_register);
    kaxthread_init();
}

connector_t *make_connector(const char *name, int type, int port)
{
    mgp_init_options();
    connector_init();
    connector_t *c = connector_create(name);
    c->protocol = PROTOCOL_SMPP;
    c->type = type;
    c->first_trn = 1;
    c->instances = 1;
    c->persistent_instances = 1;
    c->opsmaxoutstanding = 10;
    c->opsmaxpending = 10;
    c->opsentexpires = 30;
    c->messagelength = 160;
    c->longmessage = 4;
    c->longmode = MGP_LONGMODE_TRUNCATE;
    c->supported_output_encodings = MGP_ENCODING_GSM_DEFAULT;
    c->default_vp = INT_MIN;
    c->force_vp = INT_MIN;
    c->max_vp = -1;
    c->force_dcs = -1;
    c->force_dcs_text = -1;
    c->force_charcode = INT_MIN;
    c->default_charcode_text_in = INT_MIN;
    c->default_charcode_text_in_soft = INT_MIN;
    c->default_charcode_text_out = INT_MIN;
    c->full_url = url_create(("127.0.0.1:" + std::to_string(port)).c_str());
    connector_setflags(c, CONNECTOR_FLAGS, CONNECTOR_FLAG_STATIC);
    return c;
}

void stop_instances(connector_t *c)
{
    pbuf_t *children = connector_get_children(c);
    for (int i = 0; children != nullptr && i < pbuf_size(children); i++)
        cc_setflags((connectorchild_t *)pbuf_getat(children, i), CC_FLAG_TERMINATE);
    pbuf_free(children);
    connector_wakeup(c, CSM_EVENT_TERMINATE);
    while (c->current_instances > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void BM_outgoing_instance(benchmark::State &state)
{
    LogDir logs;
    setup();
    connector_limits.outgoing_start_msecs = 0;
    LoopPeer peer({LoopPeerScript{}});
    connector_t *out = make_connector("out", CONNECTOR_TYPE_OUT, peer.port());
    loopproto_t *lp = loopproto_setup(out);
    loop_login = out->func_login;
    out->func_login = binding_login;
    connector_register_outgoing(out);
    const std::string text(100, 'a');
    long sent = 0;
    finished = 0;
    for (auto _ : state) {
        for (int i = 0; i < BATCH; i++) {
            QE *qe = qe_create();
            qe_option_addint64(qe, 1, sent + i + 1);
            qe_option_add(qe, MGP_KEY_SOURCEADDR, "12345");
            qe_option_add(qe, MGP_KEY_DESTADDR, ("4917" + std::to_string(100000 + i)).c_str());
            qe_option_replace2(qe, MGP_KEY_MESSAGE, text.data(), (int)text.size());
            qe_option_replaceint(qe, MGP_KEY_CHARCODE, CHARCODE_GSM7);
            qe_rare_get(qe)->dlr_post_response = on_response;
            connector_addqe(out, qe);
        }
        sent += BATCH;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (finished < sent && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        if (finished < sent) {
            state.SkipWithError("messages were not finished");
            break;
        }
    }
    state.SetItemsProcessed(sent);
    stop_instances(out);
    kaxthread_shutdown();
    free_queued(out);
    loopproto_free(lp);
    connector_free(out);
    connector_limits_reset();
}
BENCHMARK(BM_outgoing_instance)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_incoming_instance(benchmark::State &state)
{
    LogDir logs;
    setup();
    // A kernel-chosen port for the listener: bind, read it back, close, then listen there.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(s, (sockaddr *)&a, sizeof a);
    getsockname(s, (sockaddr *)&a, &len);
    close(s);
    connector_t *in = make_connector("in", CONNECTOR_TYPE_IN, ntohs(a.sin_port));
    loopproto_t *lp = loopproto_setup(in);
    if (connector_register_incoming(in) != 0) {
        state.SkipWithError("no listener");
        return;
    }
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(fd, (sockaddr *)&a, sizeof a) != 0) {
        state.SkipWithError("no connection");
        return;
    }
    std::string batch;
    for (int i = 0; i < BATCH; i++)
        batch += loopproto_deliver_line(i + 1, "4711", std::string(100, 'a'));
    size_t received = 0;
    for (auto _ : state) {
        if (write(fd, batch.data(), batch.size()) != (ssize_t)batch.size()) {
            state.SkipWithError("short write");
            break;
        }
        received += BATCH;
        if (!loopproto_wait(lp, [&](const loopproto_seen_t &seen) {
                return seen.delivered.size() >= received;
            }, std::chrono::seconds(60))) {
            state.SkipWithError("lines were not read");
            break;
        }
    }
    state.SetItemsProcessed((int64_t)received);
    close(fd);
    stop_instances(in);
    kaxthread_shutdown();
    fdinfo_clear(&in->fd);
    loopproto_free(lp);
    connector_free(in);
}
BENCHMARK(BM_incoming_instance)->UseRealTime()->Unit(benchmark::kMillisecond);

const int CSM_BATCH = 1000;
const int CSM_WINDOW = 10;

// The outgoing instance runs on the state machine: one thread making passes.
void BM_state_machine(benchmark::State &state)
{
    signal(SIGPIPE, SIG_IGN);
    LogDir logs;
    LoopPeer peer({LoopPeerScript{}});
    MessagePath mp(0, CSM_WINDOW);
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
        for (int i = 0; i < CSM_BATCH; i++) {
            std::string dest = "4917" + std::to_string(100000 + i);
            if (mp.receive(mp.entry(dest, text), nullptr) != 0) {
                state.SkipWithError("a message was refused");
                break;
            }
        }
        received += CSM_BATCH;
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
