// Per-user queues, enqueueing, queue limits and the wake-ups of enqueueing.
#include "connector/ccqueue.h"
#include "routing/connectorgroup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "connector/ccstate.h"
#include "connector/ccuser.h"
#include "connector/connectorinit.h"
#include "daemon/dynconf3.h"
#include "message/kwstore.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "runtime/listtype.h"
#include "runtime/pbuf.h"
#include "store/kwstoredb.h"
#include "store/qedb.h"
#include "support/ccqueuefixture.h"
#include "support/testutil.h"

namespace {

constexpr int KEY_DLR = 19;
constexpr int KEY_INSTANCE = 91;
constexpr int KEY_QPRIORITY = 118;
constexpr int KEY_EXTRA_DESTADDR = 221;

class CcQueueTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        test_seqno_open();
        record_wakeups();
    }
    void TearDown() override { stop_wakeups(); }
};

} // namespace

// Which list a message enters: outgoing connectors have one list, incoming ones keep the
// shared list " " for instance-bound and user-less messages.
TEST_F(CcQueueTest, MessagesEnterTheQueueOfTheirUserKey)
{
    struct Case {
        int type;
        const char *xuser;
        int instance;
        const char *key;
    } cases[] = {
        {CONNECTOR_TYPE_OUT, "alice", -1, " "},
        {CONNECTOR_TYPE_OUT, nullptr, 1, " "},
        {CONNECTOR_TYPE_IN, "alice", -1, "alice"},
        {CONNECTOR_TYPE_IN, "alice", 1, " "},
        {CONNECTOR_TYPE_IN, nullptr, -1, " "},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.xuser ? k.xuser : "(none)") + " " + std::to_string(k.type) +
                     " " + std::to_string(k.instance));
        QueueConnector q(k.type);
        QE *qe = queue_qe(k.xuser, k.instance);
        ASSERT_EQ(connector_add_to_user(q.c, qe, 0, 1), 0);
        list_t *list = q.queue(k.key);
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list_size(list), 1);
        EXPECT_EQ(connector_queuesize(q.c, 0), 1);
        // Bound or stored messages stay in memory whatever the store does.
        EXPECT_EQ((qe->flags & QE_FLAG_MEMORYQUEUE) != 0, k.instance >= 0);
    }
}

// A lookup for a logged-in user finds his own list and the shared one; a user without a
// list of his own gets the shared one.
TEST_F(CcQueueTest, UserLookupFindsOwnAndSharedList)
{
    QueueConnector q(CONNECTOR_TYPE_IN);
    ASSERT_EQ(connector_add_to_user(q.c, queue_qe("alice"), 0, 1), 0);
    ASSERT_EQ(connector_add_to_user(q.c, queue_qe(nullptr), 0, 1), 0);
    EXPECT_EQ(q.queue("bob"), nullptr); // lookups do not create lists

    connector_set_username(q.cc[0], "alice");
    connector_set_username(q.cc[1], "bob");
    list_t *second = nullptr;
    TestBuf key;
    list_t *first = connector_getqueue(q.cc[0], nullptr, 0, &second, &key.b);
    EXPECT_EQ(key.str(), "alice");
    EXPECT_EQ(first, q.queue("alice"));
    EXPECT_EQ(second, q.queue(" "));
    EXPECT_NE(first, second);
    EXPECT_EQ(connectorchild_queuesize(q.cc[0]), 2);

    first = connector_getqueue(q.cc[1], nullptr, 0, &second, nullptr);
    EXPECT_EQ(first, q.queue(" "));
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(connectorchild_queuesize(q.cc[1]), 1);
    connector_set_username(q.cc[0], nullptr);
    connector_set_username(q.cc[1], nullptr);
}

// Queue order: priority, then hold-until, then retry offset, then id.
TEST_F(CcQueueTest, QueueOrderIsPriorityHoldRetryOffsetId)
{
    QueueConnector q(CONNECTOR_TYPE_OUT);
    struct Entry {
        const char *name;
        int qpriority;
        long hold;
        int64_t retry_offset;
        int64_t id;
    } entries[] = {
        {"late-hold", 1, 200, 0, 1}, {"prio3", 3, 0, 0, 2},     {"retry", 1, 100, 5, 3},
        {"first", 0, 900, 9, 9},     {"id4", 1, 100, 0, 4},     {"id5", 1, 100, 0, 5},
    };
    std::vector<std::string> order_in;
    for (const Entry &e : entries) {
        QE *qe = qe_create();
        qe_option_replaceint(qe, KEY_QPRIORITY, e.qpriority);
        qe->holduntil.tv_sec = e.hold;
        qe->holduntil.tv_usec = 0;
        qe->retry_offset = e.retry_offset;
        qe_option_addint64(qe, 1, e.id);
        qe_option_add(qe, KEY_EXTRA_DESTADDR, e.name);
        ASSERT_EQ(connector_addqe(q.c, qe), 0);
    }
    std::vector<std::string> got;
    list_t *list = q.queue(" ");
    while (QE *qe = static_cast<QE *>(list_extractfirst(list))) {
        got.push_back(qe_option_get(qe, KEY_EXTRA_DESTADDR));
        qe_free0(qe);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"first", "id4", "id5", "retry", "late-hold", "prio3"}));
}

// A message bound to an instance wakes that instance only; any other wakes them all.
TEST_F(CcQueueTest, EnqueueWakesTheBoundInstanceOrAll)
{
    QueueConnector q(CONNECTOR_TYPE_IN);
    ASSERT_EQ(connector_add_to_user(q.c, queue_qe(nullptr, 1), 0, 1), 0);
    EXPECT_EQ(wakeups_so_far(), (std::vector<intptr_t>{2}));
    ASSERT_EQ(connector_add_to_user(q.c, queue_qe("alice"), 0, 1), 0);
    EXPECT_EQ(wakeups_so_far(), (std::vector<intptr_t>{2, 1, 2}));
    // An instance number without an instance is queued in the connector's name.
    ASSERT_EQ(connector_add_to_user(q.c, queue_qe(nullptr, 7), 0, 1), 0);
    EXPECT_EQ(wakeups_so_far(), (std::vector<intptr_t>{2, 1, 2, 9}));
    EXPECT_EQ(list_size(q.queue(" ")), 2);
}

// The mend: an instance's own thread, holding its condition for a fetch, may queue a
// message back onto itself; a thread holding the connector's queuelock may enqueue on it,
// and the wake-up then comes when the lock is released.
TEST_F(CcQueueTest, WakeUpNeverWaitsForALockItsWakerHolds)
{
    QueueConnector q(CONNECTOR_TYPE_IN);
    auto done_in_time = [](auto &&work) {
        std::promise<void> p;
        auto f = p.get_future();
        std::thread([&work, p = std::move(p)]() mutable {
            work();
            p.set_value();
        }).detach();
        return f.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    };

    // A report for the instance queued from inside its own fetch.
    ASSERT_TRUE(done_in_time([&] {
        cc_condlock(q.cc[0]);
        EXPECT_EQ(connector_add_to_user(q.c, queue_qe(nullptr, 0), 0, 1), 0);
        cc_condunlock(q.cc[0]);
    }));

    // Enqueued under the queue lock: no wake-up until the lock goes.
    ASSERT_TRUE(done_in_time([&] {
        connector_queuelock(q.c);
        EXPECT_EQ(connector_add_to_user(q.c, queue_qe("alice"), 0, 1), 0);
        EXPECT_EQ(wakeups_so_far().size(), 1u);
        connector_queueunlock(q.c);
    }));
    EXPECT_EQ(wakeups_so_far(), (std::vector<intptr_t>{1, 1, 2})); // both, after the release
    EXPECT_EQ(connector_queuesize(q.c, 0), 2);

    // A fetch of another connector queues onto this one while this instance is inside its
    // own fetch: the enqueue does not wait for this instance's condition.
    QueueConnector other(CONNECTOR_TYPE_OUT, "q2");
    cc_condlock(q.cc[1]);
    std::promise<void> enqueued;
    auto done = enqueued.get_future();
    std::thread t([&] {
        cc_condlock(other.cc[0]);
        connector_add_to_user(q.c, queue_qe(nullptr, 1), 0, 1);
        enqueued.set_value();
        cc_condunlock(other.cc[0]); // the wake-up of q's instance 1 runs here
    });
    EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    cc_condunlock(q.cc[1]);
    t.join();
    EXPECT_EQ(wakeups_so_far(), (std::vector<intptr_t>{1, 1, 2, 2}));
}

// Without a route: refused with 20 when orphans are off, else orphaned with result 0.
// A routed message gets its id and a report request with EXTRA_DESTADDR is dropped.
TEST_F(CcQueueTest, AddqeAndLogResults)
{
    TempDir dir;
    EnvGuard zovdir("ZOVDIR", dir.c_str());
    dynconf3_init();
    write_file(dir / "server.cfg", "ORPHANSSIZE=-1\n");
    dynconf3_use(dynconf3_new());

    QueueConnector in(CONNECTOR_TYPE_IN, "in1");
    QueueConnector out(CONNECTOR_TYPE_OUT, "out1");
    EXPECT_EQ(connector_addqe_and_log(in.cc[0], nullptr, queue_qe("alice"), 0, nullptr), 20);

    write_file(dir / "server.cfg", "ORPHANSSIZE=10\n");
    dynconf3_use(dynconf3_new());
    EXPECT_EQ(connector_addqe_and_log(in.cc[0], nullptr, queue_qe("alice"), 0, nullptr), 0);

    QE *qe = queue_qe("alice");
    qe->wants_dlr = 1;
    qe_option_replaceint(qe, KEY_DLR, 1);
    qe_option_add(qe, KEY_EXTRA_DESTADDR, "4670000002");
    qeid_t id{};
    EXPECT_EQ(connector_addqe_and_log(in.cc[0], out.c, qe, 0, &id), 0);
    EXPECT_NE(id.id, 0);
    EXPECT_EQ(std::string(id.id_s), std::to_string(id.id));
    QE *queued = static_cast<QE *>(list_extractfirst(out.queue(" ")));
    ASSERT_EQ(queued, qe);
    EXPECT_EQ(qe->wants_dlr, 0);
    EXPECT_EQ(qe_option_getint(qe, KEY_DLR, -1), 0);
    qe_free0(qe);

    EXPECT_EQ(connector_addqe_and_log(in.cc[0], out.c, nullptr, 0, nullptr), 0);
    dynconf3_destroy();
}

// MAXQUEUESIZE 3 takes the third message and refuses the fourth; MAXTOTALQUEUESIZE 3
// accepts a total of 3 and refuses 4.
TEST_F(CcQueueTest, QueueLimitsAcceptTheLastAndRefuseTheNext)
{
    QueueConnector q(CONNECTOR_TYPE_OUT);
    q.c->maxqueuesize = 3;
    for (int i = 0; i < 2; i++)
        ASSERT_EQ(connector_addqe(q.c, queue_qe()), 0);
    EXPECT_EQ(connector_maxqueuesize_reached(q.c, nullptr), 0);
    ASSERT_EQ(connector_addqe(q.c, queue_qe()), 0);
    EXPECT_EQ(connector_maxqueuesize_reached(q.c, nullptr), 1);

    TempDir dir;
    EnvGuard zovdir("ZOVDIR", dir.c_str());
    dynconf3_init();
    write_file(dir / "server.cfg", "MAXTOTALQUEUESIZE=3\n");
    dynconf3_use(dynconf3_new());
    connector_totalqueuesize_init();
    pbuf_t *saved = connectors;
    connectors = pbuf_create(2, 2, PBUF_NOFREE);
    pbuf_append(connectors, q.c);

    connectorthread_t *ct = connectorthread_create(q.cc[0], 0);
    ct->now.monotonic.tv_sec = 100;
    EXPECT_EQ(connectors_totalqueuesizeexceeded(q.c, ct), 0);
    ASSERT_EQ(connector_addqe(q.c, queue_qe()), 0);
    // The total is counted once a second.
    EXPECT_EQ(connectors_totalqueuesizeexceeded(q.c, ct), 0);
    ct->now.monotonic.tv_sec = 101;
    EXPECT_EQ(connectors_totalqueuesizeexceeded(q.c, ct), 1);
    connector_setflags(q.c, CONNECTOR_FLAGS, CONNECTOR_FLAG_IGNOREMAXTOTALQUEUESIZE);
    ct->connector_flags[0] |= CONNECTOR_FLAG_IGNOREMAXTOTALQUEUESIZE;
    EXPECT_EQ(connectors_totalqueuesizeexceeded(q.c, ct), 0);

    connectorthread_free(ct);
    pbuf_free(connectors);
    connectors = saved;
    connector_totalqueuesize_clear();
    dynconf3_destroy();
}

namespace {

int saves;
int save_result;

int count_save(connector_t *, QE *, vbuf_t *)
{
    saves++;
    return save_result;
}

void answered(connectorchild_t *, QE *, int) {}

} // namespace

// Saving on enqueue: a message someone waits on is never saved, a message that cannot be
// saved is freed and refused (1 from the receive path).
TEST_F(CcQueueTest, SaveOnEnqueue)
{
    QueueConnector in(CONNECTOR_TYPE_IN, "in1");
    QueueConnector out(CONNECTOR_TYPE_OUT, "out1");
    auto *const default_save = qe_db_backend_save;
    qe_db_backend_save = count_save;
    saves = 0;
    save_result = 0;

    ASSERT_EQ(connector_add_to_user(out.c, queue_qe(), 1, 1), 0);
    EXPECT_EQ(saves, 1);
    QE *waited_on = queue_qe();
    qe_rare_get(waited_on)->post_response = answered;
    ASSERT_EQ(connector_add_to_user(out.c, waited_on, 1, 1), 0);
    EXPECT_EQ(saves, 1);

    save_result = -1;
    EXPECT_EQ(connector_add_to_user(out.c, queue_qe(), 1, 1), -1);
    EXPECT_EQ(connector_addqe_and_log(in.cc[0], out.c, queue_qe(), 0, nullptr), 1);
    EXPECT_EQ(saves, 3);
    EXPECT_EQ(list_size(out.queue(" ")), 2);
    qe_db_backend_save = default_save;
}

namespace {

// The keys the keyword store was given, with the SMSC id ("" at queueing).
std::vector<std::string> kwstore_adds;

int record_kwstore_add(kwentry_t *entry, const char *, const char *, const char *, int)
{
    kwstore_adds.push_back(buf_text(&entry->key) + "/" + (entry->kw_out ? entry->kw_out : ""));
    return 0;
}

} // namespace

// A text message enters the keyword store at queueing when its incoming connector has
// SAVE_SMSCIDS_IN or its target SAVE_SMSCIDS; CIMD2 connectors key it by the destination.
TEST_F(CcQueueTest, TextMessagesEnterTheKeywordStoreAtQueueing)
{
    struct Case {
        const char *name;
        int in_flags, out_flags, msgtype;
        protocol_t in_protocol;
        std::vector<std::string> adds;
    } cases[] = {
        {"SAVE_SMSCIDS_IN", CONNECTOR_FLAG2_SAVE_SMSCIDS_IN, 0, MGP_MSGTYPE_NORMAL, PROTOCOL_UCP,
         {"111-222/"}},
        {"SAVE_SMSCIDS on the target", 0, CONNECTOR_FLAG2_SAVE_SMSCIDS, MGP_MSGTYPE_NORMAL,
         PROTOCOL_UCP, {"111-222/"}},
        {"from CIMD2", CONNECTOR_FLAG2_SAVE_SMSCIDS_IN, 0, MGP_MSGTYPE_NORMAL, PROTOCOL_CIMD2,
         {"222/"}},
        {"not asked for", 0, 0, MGP_MSGTYPE_NORMAL, PROTOCOL_UCP, {}},
        {"no text", CONNECTOR_FLAG2_SAVE_SMSCIDS_IN, 0, MGP_MSGTYPE_BINARY, PROTOCOL_UCP, {}},
    };
    kwstore_db_backend_add = record_kwstore_add;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kwstore_adds.clear();
        QueueConnector in(CONNECTOR_TYPE_IN, "in1");
        QueueConnector out(CONNECTOR_TYPE_OUT, "out1");
        in.c->protocol = c.in_protocol;
        connector_setflags(in.c, CONNECTOR_FLAGS2, c.in_flags);
        connector_setflags(out.c, CONNECTOR_FLAGS2, c.out_flags);
        QE *qe = queue_qe();
        qe_option_add(qe, MGP_KEY_ORIGSOURCEADDR, "111");
        qe_option_add(qe, MGP_KEY_ORIGDESTADDR, "222");
        qe_option_add(qe, MGP_KEY_MESSAGEIDIN, "7");
        qe_option_addint(qe, MGP_KEY_MSGTYPE, c.msgtype);
        EXPECT_EQ(connector_addqe_and_log(in.cc[0], out.c, qe, 0, nullptr), 0);
        EXPECT_EQ(kwstore_adds, c.adds);
    }
    kwstore_db_backend_add = nullptr;
}
