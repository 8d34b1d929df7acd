/*
 * Gives queue tests a connector whose state machines report wake-ups to a recording hook, so a
 * test can see which instance was woken. The hook sits in the global csm_ops table between
 * record_wakeups() and stop_wakeups(), and finds each machine's number in a map filled by the
 * QueueConnector constructor. Log and map share one mutex, as wake-ups may come from other
 * threads. The remaining helpers make, list, take out and free queued messages.
 */
#include "support/ccqueuefixture.h"

#include <atomic>
#include <map>
#include <mutex>

#include "connector/ccstate.h"
#include "message/qe.h"
#include "routing/csm.h"
#include "runtime/listtype.h"
#include "runtime/tree.h"
#include "runtime/vbuftype.h"

static std::mutex woken_lock;
static std::vector<intptr_t> woken;
// The number a test knows each QueueConnector machine by (guarded by woken_lock).
static std::map<const csm_t *, intptr_t> machine_ids;

// Logs entry-in-queue events and ignores others. A machine without a number is logged as -1.
static int record_wakeup(csm_t *csm, csm_event_t event, void *)
{
    if (event == CSM_EVENT_ENTRY_IN_QUEUE) {
        std::lock_guard<std::mutex> g(woken_lock);
        auto it = machine_ids.find(csm);
        woken.push_back(it != machine_ids.end() ? it->second : -1);
    }
    return 0; // not taken: the instance's condition is signalled as well
}

static void give_machine(connectorchild_t *cc, intptr_t id)
{
    cc->csm = csm_create(cc->cond);
    std::lock_guard<std::mutex> g(woken_lock);
    machine_ids[cc->csm] = id;
}

void record_wakeups(void)
{
    std::lock_guard<std::mutex> g(woken_lock);
    // Cleared before the hook goes in, so the log starts with this recording's events.
    woken.clear();
    csm_ops.handle_event = record_wakeup;
}

void stop_wakeups(void)
{
    // The log is kept, so wakeups_so_far() can still be read afterwards.
    csm_ops.handle_event = nullptr;
}

std::vector<intptr_t> wakeups_so_far(void)
{
    std::lock_guard<std::mutex> g(woken_lock);
    return woken;
}

QueueConnector::QueueConnector(int type, const char *name)
{
    c = connector_create(name);
    c->type = type;
    c->instances = 2;
    c->maxqueuesize = -1;
    c->maxqueuesize_soft = -1;
    for (int i = 0; i < 2; i++) {
        cc[i] = connector_createchild(c);
        give_machine(cc[i], i + 1);
    }
    give_machine(c->dummychild, 9);
}

static void queue_empty_and_destroy(void *value, void *)
{
    auto *list = static_cast<list_t *>(value);
    // The messages are freed first, while the list can still hand them out.
    while (QE *qe = static_cast<QE *>(list_extractfirst(list)))
        qe_free0(qe);
    list_destroy(list);
}

QueueConnector::~QueueConnector()
{
    {
        // Machines are known by address, so their numbers go before connector_free(). A later
        // machine at the same address would otherwise be taken for an old one.
        std::lock_guard<std::mutex> g(woken_lock);
        for (auto *i : cc)
            machine_ids.erase(i->csm);
        machine_ids.erase(c->dummychild->csm);
    }
    tree_foreach(c->queues, queue_empty_and_destroy, nullptr);
    connector_free(c);
}

list_t *QueueConnector::queue(const char *key)
{
    // The key buffer serves just this lookup and is freed here; the returned list still belongs to
    // the tree.
    vbuf_t k;
    vbuf_init0(&k);
    vbuf_append(&k, key);
    list_t *list = static_cast<list_t *>(tree_getvalue(c->queues, &k));
    vbuf_freeptr(&k);
    return list;
}

QE *queue_qe(const char *xuser, int instance)
{
    // Queues order messages by id last: each gets its own, as the receive path gives them.
    static std::atomic<int64_t> next_id{1};
    QE *qe = qe_create();
    qe_option_addint64(qe, 1, next_id++);
    if (xuser != nullptr)
        qe_option_add(qe, 119, xuser); // XUSERNAME
    // Instance 0 counts as a binding; a negative number leaves the option out.
    if (instance >= 0)
        qe_option_replaceint(qe, 91, instance);
    return qe;
}

static void collect_entries(void *value, void *arg)
{
    list_foreach(
        static_cast<list_t *>(value),
        [](void *item, void *out) { static_cast<std::vector<QE *> *>(out)->push_back(static_cast<QE *>(item)); },
        arg);
}

std::vector<QE *> queued_entries(connector_t *c)
{
    std::vector<QE *> out;
    connector_queuelock(c);
    tree_foreach(c->queues, collect_entries, &out);
    connector_queueunlock(c);
    return out;
}

static void take_entries(void *value, void *arg)
{
    // Empties each list but leaves it in the tree under its key.
    while (QE *qe = static_cast<QE *>(list_extractfirst(static_cast<list_t *>(value))))
        static_cast<std::vector<QE *> *>(arg)->push_back(qe);
}

std::vector<QE *> take_queued(connector_t *c)
{
    std::vector<QE *> out;
    connector_queuelock(c);
    tree_foreach(c->queues, take_entries, &out);
    connector_queueunlock(c);
    return out;
}

int free_queued(connector_t *c)
{
    // take_queued() locks and unlocks the queues itself, so it runs before the lock is taken here.
    std::vector<QE *> all = take_queued(c);
    for (QE *qe : all)
        qe_free0(qe);
    connector_queuelock(c);
    tree_foreach(c->queues, [](void *list, void *) { list_destroy(static_cast<list_t *>(list)); },
                 nullptr);
    // Drops the keys, which would otherwise lead to destroyed lists.
    tree_clear(c->queues);
    connector_queueunlock(c);
    return (int)all.size();
}
