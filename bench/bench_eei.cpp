// EEI messages: encoding a typical plug-in call (a received message with its options, the
// instance map and a few arguments) and decoding a typical reply.
#include <benchmark/benchmark.h>
#include <cstdlib>

#include "message/mgp.h"
#include "message/qe.h"
#include "plugin/eei.h"

namespace {

// Times the EEI codec on a request being encoded and a reply being decoded. The request is built
// once from a queue entry and serialized in each iteration. The reply is built and serialized
// once, and the resulting bytes are decoded repeatedly. Building the inputs stays outside both
// timed loops, while releasing each result is part of the measured cost.
QE *typical_entry()
{
    // The static initialiser runs once per process, however often an entry is built, and comes
    // before the first option is added.
    static const bool done = [] { return mgp_init_options() == 0; }();
    (void)done;
    QE *qe = qe_create();
    qe_option_add(qe, 1, "3000000000000001");
    qe_option_add(qe, 2, "Shop");
    qe_option_addint(qe, 3, 5);
    qe_option_add(qe, 8, "4915112345678");
    qe_option_addint(qe, 9, 1);
    qe_option_add(qe, 16, "Your code is 123456. It is valid for ten minutes.");
    qe_option_addint(qe, 19, 1);
    qe_option_add(qe, 22, "customer");
    qe_option_addtime(qe, 93, 1700000000);
    qe_option_add(qe, 59, "http_in");
    qe_option_add(qe, 178, "0x1403:01");
    return qe;
}

// The message refers to the caller's entry, which has to stay alive as long as the message is
// serialized. Freeing the entry remains the caller's task.
eei_data_t *typical_request(QE *qe)
{
    eei_data_t *msg = eei_data_create(EEI_CMD_CALL);
    vbuf_append(&msg->function_name, "filter");
    msg->qe_client = qe;
    // Names and values carry explicit lengths without the terminating zero, so a changed text
    // needs a new count: "smsc1" is 5.
    eei_append_string(&msg->connector, "name", 4, "smsc1", 5);
    eei_append_int(&msg->connector, "instance", 8, 0);
    eei_append_string(&msg->connector, "username", 8, "user", 4);
    eei_append_string(&msg->connector, "password", 8, "secret", 6);
    eei_append_int(&msg->args, "function", 8, 4);
    eei_append_string(&msg->args, "route", 5, "default", 7);
    return msg;
}

void BM_EeiSerialize(benchmark::State &state)
{
    QE *qe = typical_entry();
    eei_data_t *msg = typical_request(qe);
    for (auto _ : state) {
        size_t size = 0;
        unsigned char *bytes = eei_serialize(msg, &size, 5);
        benchmark::DoNotOptimize(bytes);
        // Each call returns a new block that belongs to the caller; without this the loop would
        // leak one per iteration.
        free(bytes);
    }
    // The message goes first because it still points to the entry, which is then freed separately.
    eei_data_free(msg);
    qe_free0(qe);
}
BENCHMARK(BM_EeiSerialize);

void BM_EeiDeserialize(benchmark::State &state)
{
    // A reply that changes a few options and returns arguments.
    eei_data_t *reply = eei_data_create(EEI_CMD_CALL_RESP);
    reply->result = 0;
    vbuf_append(&reply->route, "premium");
    eei_append_string(&reply->qe_server, "SOURCEADDR", 10, "Shop", 4);
    eei_append_string(&reply->qe_server, "MESSAGE", 7, "Your code is 123456. It is valid for ten minutes.", 49);
    eei_append_int(&reply->qe_server, "MSGCLASS", 8, 1);
    eei_append_int(&reply->qe_server, "CHARCODE", 8, 0);
    eei_append_int(&reply->args, "status", 6, 0);
    eei_append_string(&reply->args, "note", 4, "checked", 7);
    size_t size = 0;
    unsigned char *bytes = eei_serialize(reply, &size, 5);
    // The serialized bytes stand on their own, so the reply is not needed during the loop. The
    // bytes themselves are input to every iteration and are freed only after the last.
    eei_data_free(reply);
    for (auto _ : state) {
        eei_data_t *msg = eei_deserialize(bytes, size);
        benchmark::DoNotOptimize(msg);
        eei_data_free(msg);
    }
    free(bytes);
}
BENCHMARK(BM_EeiDeserialize);

} // namespace
