// A driver over the gateway's HTTP transport, for the tests: a login of two rounds (the
// service answers "challenge", then "welcome"), one request per message whose reply
// "id:<receipt>" is the message centre's id, and a poll whose reply lines bring delivery
// reports ("dlr <receipt> <status>") and received messages ("msg <source> <dest> <text>").
// It counts the outcomes it is told of received messages.
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "connector/connector.h"
#include "message/message.h"
#include "plugin/dllencoder.h"
#include "runtime/pbuf.h"
#include "runtime/vbuftype.h"

extern "C" {

// Outcomes of received messages the gateway reported: taken (0) and refused.
int httpdriver_taken = 0;
int httpdriver_refused = 0;

static std::string body(dll_encoder_arg_t *arg)
{
    return std::string(reinterpret_cast<const char *>(arg->vbuf.ptr), arg->vbuf.len);
}

static void set(vbuf_t *b, const std::string &text)
{
    vbuf_truncateat(b, b->ptr);
    vbuf_append2(b, text.data(), (int)text.size());
}

int driver_setup(const char *, connector_t *)
{
    return 0;
}

int driver_encodelogin(connectorchild_t *, dll_encoder_arg_t *arg)
{
    arg->smscop = 3;
    if (arg->first) {
        set(&arg->vbuf, std::string("step=1&user=") + arg->username);
        return 1;
    }
    std::string reply = body(arg);
    if (reply == "challenge") {
        set(&arg->vbuf, std::string("step=2&password=") + arg->password);
        return 1;
    }
    return reply == "welcome" ? 0 : 2;
}

int driver_encodemessage(connectorchild_t *, dll_encoder_arg_t *arg)
{
    if (arg->first) {
        set(&arg->vbuf, std::string("to=") + vbuf_notnull(&arg->message->destaddr) +
                            "&text=" + vbuf_notnull(&arg->message->message));
        return 1;
    }
    std::string reply = body(arg);
    if (arg->error == 200 && reply.rfind("id:", 0) == 0) {
        set(&arg->receipt, reply.substr(3));
        return 0;
    }
    set(&arg->errortext, "refused: " + reply);
    return 2;
}

int driver_encodepoll(connectorchild_t *, dll_encoder_arg_t *arg)
{
    if (arg->first) {
        set(&arg->vbuf, "poll=1");
        return 1;
    }
    std::istringstream lines(body(arg));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream f(line);
        std::string kind, a, b, text;
        f >> kind >> a >> b;
        std::getline(f, text);
        if (!text.empty() && text[0] == ' ')
            text.erase(0, 1);
        message_t *m = message_create();
        if (kind == "dlr") {
            m->receipt = strdup(a.c_str());
            m->status = (mgp_status_t)atoi(b.c_str());
            pbuf_append(arg->dlrs, m);
        } else if (kind == "msg") {
            vbuf_append(&m->sourceaddr, a.c_str());
            vbuf_append(&m->destaddr, b.c_str());
            vbuf_append2(&m->message, text.data(), (int)text.size());
            m->len = (int)text.size();
            pbuf_append(arg->messages, m);
        } else {
            message_free(m);
        }
    }
    return 0;
}

void driver_setmessagestatus(connectorchild_t *, message_t *, int status)
{
    // Read by the test's own thread.
    __atomic_fetch_add(status == 0 ? &httpdriver_taken : &httpdriver_refused, 1,
                       __ATOMIC_SEQ_CST);
}
}
