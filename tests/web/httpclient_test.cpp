// The outgoing HTTP connector as the daemon runs it: instance threads (the send loop, or
// the state machine with CSM) against the test HTTP server. What the service answers
// decides each entry's fate; the request bytes of each format are checked as the server
// received them.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "connector/cclimits.h"
#include "connector/ccqueue.h"
#include "connector/ccstate.h"
#include "connector/connectorinit.h"
#include "message/mgp.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "routing/connectorinstances.h"
#include "runtime/tree.h"
#include "runtime/charset.h"
#include "runtime/kaxthread.h"
#include "runtime/listtype.h"
#include "runtime/mutex.h"
#include "runtime/pbuf.h"
#include "runtime/url.h"
#include "store/qedb.h"
#include "support/ccfixture.h"
#include "support/ccqueuefixture.h"
#include "support/httpserver.h"
#include "support/netutil.h"
#include "support/testutil.h"
#include "web/http.h"

namespace {

using namespace std::chrono_literals;

enum class Fate { Pending, Accepted, Failed, Retried };

const char *fate_name(Fate f)
{
    switch (f) {
    case Fate::Accepted: return "accepted";
    case Fate::Failed: return "failed";
    case Fate::Retried: return "retried";
    default: return "pending";
    }
}

std::mutex g_lock;
std::map<std::string, int> g_ends; // id -> final MGP status

void on_end(connectorchild_t *, QE *qe, int status)
{
    std::lock_guard<std::mutex> g(g_lock);
    g_ends[qe_id_s(qe)] = status;
}

int tries_queued(connector_t *c)
{
    int tries = 0;
    connector_queuelock(c);
    tree_foreach(
        c->queues,
        [](void *list, void *arg) {
            list_foreach(
                static_cast<list_t *>(list),
                [](void *qe, void *n) { *static_cast<int *>(n) += static_cast<QE *>(qe)->tries; },
                arg);
        },
        &tries);
    connector_queueunlock(c);
    return tries;
}

struct HttpOut : testing::Test {
    TempLogServer logs;
    std::unique_ptr<TestConnector> t;
    bool started = false;

    void SetUp() override
    {
        signal(SIGPIPE, SIG_IGN);
        ASSERT_EQ(mgp_init_options(), 0);
        connector_init();
        logs.start(XLOG_DEBUG);
        kaxthread_init();
        test_seqno_open();
        connector_limits.outgoing_start_msecs = 0;
        connector_limits.gentleclose_secs = 2;
        connector_limits.closereader_turns = 30;
        connector_limits.connect_timeout_secs = 5;
        connector_limits.csm_turn_msecs = 200;
    }
    void TearDown() override
    {
        stop();
        connector_limits_reset();
    }
    // A connector on the address of a service, as ADDRESS gives it.
    connector_t *make(const std::string &address, subprotocol_t sub = SUBPROTOCOL_DEFAULT)
    {
        stop();
        t = std::make_unique<TestConnector>(PROTOCOL_HTTP, "web1");
        connector_t *c = t->conn;
        c->subprotocol = sub;
        http_func_setup(c);
        c->idletimeout = 5;
        c->retrytime = 300;
        c->maxfailedconnects = 0;
        c->instances = 1;
        c->loglevel = XLOG_DEBUG;
        c->smscop = (mgp_operation_t)3;
        c->messages_per_request = 1;
        c->opsentexpires = 30;
        // As the connector set-up leaves an HTTP connector.
        c->supported_output_encodings = MGP_ENCODING_UTF8 | MGP_ENCODING_LATIN1;
        pbuf_putat(c->children, 0, nullptr);
        pbuf_append(c->deathrow, t->cc);
        c->current_instances = 0;
        c->full_url = url_create(address.c_str());
        c->url = xstrdup(address.c_str());
        EXPECT_NE(c->full_url, nullptr);
        return c;
    }
    void start()
    {
        ASSERT_EQ(connector_register_outgoing(t->conn), 0);
        started = true;
    }
    void stop()
    {
        if (!started)
            return;
        started = false;
        pbuf_t *children = connector_get_children(t->conn);
        for (int i = 0; children != nullptr && i < pbuf_size(children); i++)
            cc_setflags((connectorchild_t *)pbuf_getat(children, i), CC_FLAG_TERMINATE);
        pbuf_free(children);
        connector_wakeup(t->conn, CSM_EVENT_TERMINATE);
        EXPECT_TRUE(wait_until([&] {
            mutex_lock(t->conn->childlock);
            int n = t->conn->current_instances;
            mutex_unlock(t->conn->childlock);
            return n == 0;
        }, 20000ms));
        EXPECT_TRUE(kaxthread_shutdown_when_finished());
        free_queued(t->conn);
    }
    QE *entry(const std::string &text = "hello world")
    {
        QE *qe = qe_create();
        EXPECT_EQ(qe_db_getid(qe), 0);
        qe_option_add(qe, MGP_KEY_SOURCEADDR, "4670001");
        qe_option_add(qe, MGP_KEY_DESTADDR, "4670002");
        qe_option_add2(qe, MGP_KEY_MESSAGE, text.data(), (int)text.size());
        qe->dlr_post_response = on_end;
        return qe;
    }
    std::string queue(QE *qe)
    {
        std::string id = qe_id_s(qe);
        EXPECT_EQ(connector_addqe(t->conn, qe), 0);
        return id;
    }
    int end_status(const std::string &id)
    {
        std::lock_guard<std::mutex> g(g_lock);
        auto it = g_ends.find(id);
        return it == g_ends.end() ? -1 : it->second;
    }
    Fate fate(const std::string &id, std::chrono::milliseconds limit = 15000ms)
    {
        Fate f = Fate::Pending;
        wait_until([&] {
            int s = end_status(id);
            if (s == MGP_STATUS_DELIVERED || s == MGP_STATUS_RELAYED)
                f = Fate::Accepted;
            else if (s >= 0)
                f = Fate::Failed;
            else if (tries_queued(t->conn) > 0)
                f = Fate::Retried;
            return f != Fate::Pending;
        }, limit);
        return f;
    }
    connectorchild_t *instance() { return connector_getchild(t->conn, 0); }
    int failedconnects()
    {
        connectorchild_t *cc = instance();
        if (cc == nullptr)
            return -1;
        mutex_lock(cc->threadlock);
        int n = cc->failedconnects;
        mutex_unlock(cc->threadlock);
        return n;
    }
    std::string mainlog()
    {
        return logs.log("connector.web1") + logs.log("general") + logs.log("debug");
    }
};

// One request per case: the reply (or its absence) decides accepted, retried or failed,
// and whether the failure counts against the connector.
TEST_F(HttpOut, TheReplyDecidesTheEntry)
{
    struct Case {
        const char *name;
        HttpReply reply;
        Fate fate;
        bool counted;
        bool refuse = false; // nothing listens on the service's port
    };
    auto reply = [](int status, std::string body = "") {
        HttpReply r;
        r.status = status;
        r.body = std::move(body);
        return r;
    };
    HttpReply cont = reply(200, "1");
    cont.continue100 = true;
    HttpReply held;
    held.hold = true;
    HttpReply cut = reply(200, "0123456789");
    cut.cut = true;
    const Case cases[] = {
        {"100 then 200", cont, Fate::Accepted, false},
        {"200", reply(200, "1"), Fate::Accepted, false},
        {"201", reply(201), Fate::Accepted, false},
        {"202", reply(202), Fate::Accepted, false},
        {"204", reply(204), Fate::Accepted, false},
        {"404", reply(404), Fate::Failed, true},
        {"500", reply(500), Fate::Retried, true},
        {"503", reply(503), Fate::Retried, true},
        {"body -1", reply(200, "-1"), Fate::Failed, true},
        {"body -1 and more", reply(200, "-1 no credit"), Fate::Failed, true},
        {"no reply within IDLETIMEOUT", held, Fate::Failed, true},
        {"closed mid-reply", cut, Fate::Retried, true},
        {"connect refused", reply(200), Fate::Retried, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HttpServer server([&](const HttpRequest &) { return c.reply; });
        std::string address = c.refuse ? "127.0.0.1:" + std::to_string(free_port()) : server.url();
        make(address + "/sms");
        t->conn->idletimeout = 1;
        std::string id = queue(entry());
        start();
        Fate f = fate(id);
        EXPECT_EQ(std::string(fate_name(f)), fate_name(c.fate)) << mainlog();
        if (c.counted)
            EXPECT_TRUE(wait_until([&] { return failedconnects() > 0; })) << mainlog();
        else
            EXPECT_EQ(failedconnects(), 0);
        stop();
        logs.restart();
    }
}

} // namespace
