/*
 * Runs an outgoing HTTP connector on real instance threads and tells what became of each entry.
 * entry() attaches on_end to a message and queue() hands it to the connector; on_end records the
 * final status by id in g_ends, which g_lock guards and end_status() reads. fate() polls that map
 * together with the queues and the instance's state. make() must come before start(), and stop()
 * ends the threads before the connector is replaced or the limits are reset.
 */
#include "support/httpoutfixture.h"

#include <signal.h>

#include <climits>
#include <map>
#include <mutex>

#include "connector/cclimits.h"
#include "connector/ccqueue.h"
#include "connector/ccstate.h"
#include "connector/connectorinit.h"
#include "message/mgp.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "routing/connectorinstances.h"
#include "routing/csm.h"
#include "runtime/charset.h"
#include "runtime/kaxthread.h"
#include "runtime/listtype.h"
#include "runtime/mutex.h"
#include "runtime/pbuf.h"
#include "runtime/tree.h"
#include "runtime/url.h"
#include "store/qedb.h"
#include "support/ccqueuefixture.h"
#include "web/http.h"

using namespace std::chrono_literals;

const char *fate_name(Fate f)
{
    switch (f) {
    case Fate::Accepted: return "accepted";
    case Fate::Failed: return "failed";
    case Fate::Retried: return "retried";
    default: return "pending";
    }
}

static std::mutex g_lock;
static std::map<std::string, int> g_ends; // id -> final MGP status

static void on_end(connectorchild_t *, QE *qe, int status)
{
    std::lock_guard<std::mutex> g(g_lock);
    g_ends[qe_id_s(qe)] = status;
}

// The tries of the entry with id queued on c, and (queued) whether it is queued; read inside
// the lists' walks under the queue lock, as the instance thread may take one at any moment.
int HttpOut::tries_queued(connector_t *c, const std::string &id, int *queued)
{
    // The walks take plain function pointers, so the lambdas capture nothing: the id sought and
    // both sums travel in this struct through arg, which the outer walk hands on to the inner one.
    struct count_t {
        std::string id;
        int tries = 0;
        int n = 0;
    } count;
    count.id = id;
    connector_queuelock(c);
    tree_foreach(
        c->queues,
        [](void *list, void *arg) {
            list_foreach(
                static_cast<list_t *>(list),
                [](void *qe, void *p) {
                    auto *k = static_cast<count_t *>(p);
                    if (k->id != qe_id_s(static_cast<QE *>(qe)))
                        return;
                    k->tries += static_cast<QE *>(qe)->tries;
                    k->n++;
                },
                arg);
        },
        &count);
    connector_queueunlock(c);
    if (queued != nullptr)
        *queued = count.n;
    return count.tries;
}

void HttpOut::SetUp()
{
    // A write to a connection that the service has closed then fails with an error instead of
    // ending the test program.
    signal(SIGPIPE, SIG_IGN);
    ASSERT_EQ(mgp_init_options(), 0);
    connector_init();
    logs.start(XLOG_DEBUG);
    kaxthread_init();
    test_seqno_open();
    // These limits are global and shortened to keep the tests quick; TearDown() puts them back.
    connector_limits.outgoing_start_msecs = 0;
    connector_limits.gentleclose_secs = 2;
    connector_limits.closereader_turns = 30;
    connector_limits.connect_timeout_secs = 5;
    connector_limits.csm_turn_msecs = 200;
}

void HttpOut::TearDown()
{
    // The instances still use the limits, so they are stopped before the reset.
    stop();
    connector_limits_reset();
}

connector_t *HttpOut::make(const std::string &address, subprotocol_t sub)
{
    // The assignment below destroys the previous connector, which running threads may still be
    // using.
    stop();
    t = build("web1", address, sub);
    return t->conn;
}

std::unique_ptr<TestConnector> HttpOut::build(const char *name, const std::string &address,
                                              subprotocol_t sub)
{
    auto made = std::make_unique<TestConnector>(PROTOCOL_HTTP, name);
    connector_t *c = made->conn;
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
    c->messagelength = INT_MAX;
    c->longmessage = 1;
    // The instance that came with the TestConnector is moved from slot 0 to the deathrow list and
    // the count set to 0, so that start() brings up instances of its own.
    pbuf_putat(c->children, 0, nullptr);
    pbuf_append(c->deathrow, made->cc);
    c->current_instances = 0;
    c->full_url = url_create(address.c_str());
    c->url = xstrdup(address.c_str());
    EXPECT_NE(c->full_url, nullptr);
    return made;
}

void HttpOut::start()
{
    ASSERT_EQ(connector_register_outgoing(t->conn), 0);
    started = true;
}

void HttpOut::stop()
{
    // Makes a second call harmless: a test may stop the connector itself, and make() and
    // TearDown() call this again.
    if (!started)
        return;
    started = false;
    halt(t->conn);
    EXPECT_TRUE(kaxthread_shutdown_when_finished());
}

void HttpOut::halt(connector_t *c)
{
    pbuf_t *children = connector_get_children(c);
    // The flags are set before the wake-up, so that an instance that wakes finds its order to end.
    for (int i = 0; children != nullptr && i < pbuf_size(children); i++)
        cc_setflags((connectorchild_t *)pbuf_getat(children, i), CC_FLAG_TERMINATE);
    pbuf_free(children);
    connector_wakeup(c, CSM_EVENT_TERMINATE);
    EXPECT_TRUE(wait_until([&] {
        // The count is read under childlock because the ending instances change it. The queue is
        // freed only after the wait, when no instance should be left to take entries from it.
        mutex_lock(c->childlock);
        int n = c->current_instances;
        mutex_unlock(c->childlock);
        return n == 0;
    }, 20000ms));
    free_queued(c);
}

QE *HttpOut::entry(const std::string &text)
{
    QE *qe = qe_create();
    // The id must exist before the entry is queued: on_end and fate() know the entry by nothing
    // else.
    EXPECT_EQ(qe_db_getid(qe), 0);
    qe_option_add(qe, MGP_KEY_SOURCEADDR, "4670001");
    qe_option_add(qe, MGP_KEY_DESTADDR, "4670002");
    qe_option_add2(qe, MGP_KEY_MESSAGE, text.data(), (int)text.size());
    qe_rare_get(qe)->dlr_post_response = on_end;
    return qe;
}

std::string HttpOut::queue(QE *qe, connector_t *c)
{
    // Taken before queueing: from then on an instance may finish the entry at any moment, so qe is
    // not touched again.
    std::string id = qe_id_s(qe);
    EXPECT_EQ(connector_addqe(c != nullptr ? c : t->conn, qe), 0);
    return id;
}

int HttpOut::end_status(const std::string &id)
{
    std::lock_guard<std::mutex> g(g_lock);
    auto it = g_ends.find(id);
    return it == g_ends.end() ? -1 : it->second;
}

// Polls until the entry shows one of the other fates; Pending is returned only when the limit
// passes first.
Fate HttpOut::fate(const std::string &id, std::chrono::milliseconds limit)
{
    Fate f = Fate::Pending;
    wait_until([&] {
        int s = end_status(id);
        if (s == MGP_STATUS_DELIVERED || s == MGP_STATUS_RELAYED)
            f = Fate::Accepted;
        else if (s >= 0)
            f = Fate::Failed;
        // Back in the queue for a later try; after a failed connect without a try
        // counted.
        int queued = 0;
        // An entry just queued has 0 tries and stays Pending while the instance is not in ERROR.
        // One put back after a try has tries 1 and is Retried at once, whatever the instance's
        // state.
        if (tries_queued(t->conn, id, &queued) > 0 || (queued > 0 && counted()))
            f = Fate::Retried;
        return f != Fate::Pending;
    }, limit);
    return f;
}

connectorchild_t *HttpOut::instance()
{
    return connector_getchild(t->conn, 0);
}

// A failure that counts against the connector leaves the instance in ERROR, paused for
// its RETRYTIME (read through the state's lock; the failure count itself has none).
bool HttpOut::counted()
{
    connectorchild_t *cc = instance();
    // An empty slot 0 counts as no failure.
    return cc != nullptr && cc_getstate(cc) == KAXTHREADSTATE_ERROR;
}

std::string HttpOut::mainlog()
{
    return logs.log("connector.web1") + logs.log("general") + logs.log("debug");
}
