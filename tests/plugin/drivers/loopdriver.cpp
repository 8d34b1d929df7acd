// A driver with its own transport, for the tests and the benchmark: one line per message
// ("SUBMIT <dest> <text>") on the gateway's connection to a loopback peer, whose answer
// "OK <id>" gives the receipt and anything else refuses the message.
#include <cstring>
#include <string>

#include "connector/connector.h"
#include "message/message.h"
#include "plugin/dllencoder.h"
#include "runtime/io.h"
#include "runtime/mutex.h"
#include "runtime/vbuftype.h"

extern "C" {

int driver_setup(const char *, connector_t *)
{
    return 1; // own transport
}

int driver_encodemessage(connectorchild_t *, dll_encoder_arg_t *arg)
{
    if (arg->first) {
        std::string line = std::string("SUBMIT ") + vbuf_notnull(&arg->message->destaddr) + " " +
                           vbuf_notnull(&arg->message->message) + "\n";
        vbuf_append2(&arg->vbuf, line.data(), (int)line.size());
        return 1;
    }
    std::string reply(reinterpret_cast<const char *>(arg->vbuf.ptr), arg->vbuf.len);
    if (reply.rfind("OK ", 0) == 0) {
        vbuf_append(&arg->receipt, reply.c_str() + 3);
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
