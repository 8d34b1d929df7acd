// A driver with its own transport, for the tests and the benchmark: one line per message
// ("SUBMIT <dest> <text>") on the gateway's connection to a loopback peer, whose answer
// "OK <id>" gives the receipt and anything else refuses the message.
// With LIBRARY_CONFIG "finishes" the driver settles its messages itself: an accepted one is
// held until the next message or the end of the instance. A message whose text contains
// "chatty" keeps the dialog going ("MORE <n>" lines, each answer a receipt and a report)
// for as long as the peer answers.
#include <cstring>
#include <string>

#include "connector/connector.h"
#include "connector/connectorqe.h"
#include "message/qe.h"
#include "message/message.h"
#include "plugin/dllencoder.h"
#include "runtime/io.h"
#include "runtime/mutex.h"
#include "runtime/pbuf.h"
#include "runtime/vbuftype.h"

namespace {

// Per instance: the accepted message the driver still holds, and the rounds of a dialog.
struct Instance {
    connectorthread_t *ct = nullptr;
    QE *held = nullptr;
    int rounds = 0;
};

Instance *instance_of(connectorchild_t *cc)
{
    return static_cast<Instance *>(cc->driverinfo);
}

void settle_held(Instance *in)
{
    if (in == nullptr || in->held == nullptr)
        return;
    in->held->npdusacked = 1;
    connector_after_send(in->ct, in->held, 1, 0, nullptr, AFTERSEND_FLAG_ALL_ACKED);
    in->held = nullptr;
}

} // namespace

extern "C" {

int driver_setup(const char *config, connector_t *)
{
    // Own transport, and with "finishes" the messages are the driver's to settle.
    return config != nullptr && strcmp(config, "finishes") == 0 ? 1 | 2 : 1;
}

void driver_init(connectorchild_t *cc)
{
    cc->driverinfo = new Instance;
}

void driver_free(connectorchild_t *cc)
{
    Instance *in = instance_of(cc);
    settle_held(in);
    delete in;
    cc->driverinfo = nullptr;
}

int driver_encodemessage(connectorchild_t *cc, dll_encoder_arg_t *arg)
{
    Instance *in = instance_of(cc);
    const char *text = vbuf_notnull(&arg->message->message);
    if (arg->first) {
        settle_held(in);
        in->rounds = 0;
        std::string line = std::string("SUBMIT ") + vbuf_notnull(&arg->message->destaddr) + " " +
                           text + "\n";
        vbuf_append2(&arg->vbuf, line.data(), (int)line.size());
        return 1;
    }
    std::string reply(reinterpret_cast<const char *>(arg->vbuf.ptr), arg->vbuf.len);
    if (reply.rfind("OK ", 0) == 0 && strstr(text, "chatty") != nullptr) {
        // Everything a round produces is the gateway's to hand over and free.
        vbuf_append(&arg->receipt, reply.c_str() + 3);
        message_t *report = message_create();
        report->receipt = strdup(reply.c_str() + 3);
        pbuf_append(arg->dlrs, report);
        vbuf_truncateat(&arg->vbuf, arg->vbuf.ptr);
        std::string line = "MORE " + std::to_string(++in->rounds) + "\n";
        vbuf_append2(&arg->vbuf, line.data(), (int)line.size());
        return 1;
    }
    if (reply.rfind("OK ", 0) == 0) {
        vbuf_append(&arg->receipt, reply.c_str() + 3);
        if (cc->connector->protodriver->flags & 2) {
            in->ct = arg->ct;
            in->held = arg->qe;
        }
        return 0;
    }
    vbuf_append(&arg->errortext, reply.c_str());
    arg->error = 5;
    return 2;
}

int transport_write(connectorchild_t *cc, vbuf_t *data)
{
    return fd_write_vbuf(cc->FD, data) == 0 ? 0 : 2;
}

int transport_read(connectorchild_t *cc, vbuf_t *data, int *forceclose, int *error)
{
    char line[512];
    deadline_t deadline;
    deadline_init(100, &deadline);
    int n = fd_read_line(cc->FD, line, (int)sizeof(line), &deadline);
    if (n < 0) {
        *forceclose = 1;
        *error = n;
        return 2;
    }
    vbuf_append(data, line);
    return 0;
}
}
