// One wake-up per queued message: an enqueue wakes one instance that waits for a message,
// the wake-up goes on when that instance cannot take the message, and under load every
// message is fetched once by instances that wait for one another's wake-ups.
#include "connector/ccstate.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "connector/ccfetch.h"
#include "connector/ccqueue.h"
#include "message/qe.h"
#include "runtime/pbuf.h"
#include "store/accessuser.h"
#include "support/ccqueuefixture.h"

namespace {

constexpr int KEY_XCLIENT = 231;

std::mutex woken_lock;
std::vector<int> woken; // instance numbers of the wake-ups for a message, in order

void observe(connectorchild_t *cc, csm_event_t event)
{
    if (event != CSM_EVENT_ENTRY_IN_QUEUE)
        return;
    std::lock_guard<std::mutex> hold(woken_lock);
    woken.push_back(cc->instance);
}

std::vector<int> woken_now()
{
    std::lock_guard<std::mutex> hold(woken_lock);
    return woken;
}

// Waits (yielding) until done() holds or the generous limit passes.
template <typename F> bool until(F done, std::chrono::seconds limit = std::chrono::seconds(60))
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// An outgoing connector whose instances are each driven by a thread that fetches and
// waits as an instance thread does, recording what it fetched (the messages are freed).
// clients[i], when set, is instance i's client name: it takes only that client's messages.
struct WakeBench {
    connector_t *c;
    std::vector<connectorchild_t *> cc;
    std::vector<accessuser_t> users;
    std::vector<std::thread> threads;
    std::atomic<bool> stopping{false};
    std::mutex lock;
    std::map<std::string, std::vector<int>> fetched; // id -> instances that fetched it
    std::atomic<size_t> nfetched{0};

    explicit WakeBench(int n, std::vector<const char *> clients = {})
    {
        c = connector_create("wake1");
        c->type = CONNECTOR_TYPE_OUT;
        c->instances = n;
        c->maxqueuesize = -1;
        c->maxqueuesize_soft = -1;
        users.resize((size_t)n);
        for (int i = 0; i < n; i++) {
            cc.push_back(connector_createchild(c));
            if ((size_t)i < clients.size() && clients[(size_t)i] != nullptr) {
                users[(size_t)i].user = const_cast<char *>("u");
                users[(size_t)i].client = const_cast<char *>(clients[(size_t)i]);
                cc.back()->au = &users[(size_t)i];
            }
        }
        {
            std::lock_guard<std::mutex> hold(woken_lock);
            woken.clear();
        }
        cc_wakeup_observer = observe;
    }

    ~WakeBench()
    {
        stop();
        cc_wakeup_observer = nullptr;
        free_queued(c);
        for (connectorchild_t *i : cc)
            i->au = nullptr;
        connector_free(c);
    }
    WakeBench(const WakeBench &) = delete;
    WakeBench &operator=(const WakeBench &) = delete;

    void start()
    {
        for (connectorchild_t *i : cc)
            threads.emplace_back([this, i] { run(i); });
    }

    void stop()
    {
        stopping = true;
        connector_wakeup(c, CSM_EVENT_UNBIND);
        for (std::thread &t : threads)
            t.join();
        threads.clear();
    }

    void run(connectorchild_t *me)
    {
        while (!stopping) {
            struct timeval now;
            gettimeofday(&now, nullptr);
            QE *qe = connector_getqeorwait(me, FETCH_FLAG_WAIT, nullptr, &now, nullptr, nullptr);
            if (qe == nullptr)
                continue;
            {
                std::lock_guard<std::mutex> hold(lock);
                fetched[qe_id_s(qe)].push_back(me->instance);
            }
            nfetched++;
            qe_free0(qe);
        }
    }

    bool all_waiting()
    {
        return std::all_of(cc.begin(), cc.end(),
                           [](connectorchild_t *i) { return cc_waiting_for_message(i) != 0; });
    }

    // Queues a message (for client, when set); its id.
    std::string add(const char *client = nullptr)
    {
        QE *qe = queue_qe();
        if (client != nullptr)
            qe_option_add(qe, KEY_XCLIENT, client);
        std::string id = qe_id_s(qe);
        EXPECT_EQ(connector_add_to_user(c, qe, 0, 1), 0);
        return id;
    }

    std::vector<int> fetchers(const std::string &id)
    {
        std::lock_guard<std::mutex> hold(lock);
        auto it = fetched.find(id);
        return it != fetched.end() ? it->second : std::vector<int>{};
    }
};

} // namespace

// Idle instances all waiting: each message wakes one of them, not all, and is fetched.
// A message bound to an instance wakes that instance.
TEST(CcWakeOne, OneWaiterPerMessage)
{
    WakeBench b(4);
    b.start();
    const size_t rounds = 10;
    for (size_t r = 1; r <= rounds; r++) {
        ASSERT_TRUE(until([&] { return b.all_waiting(); }));
        b.add();
        ASSERT_TRUE(until([&] { return b.nfetched.load() == r; }));
    }
    std::vector<int> w = woken_now();
    // One each; a waiter timing out at the moment of an enqueue may make it none.
    EXPECT_LE(w.size(), rounds);
    EXPECT_GE(w.size(), rounds - 1);
    // The wake-ups spread over the instances rather than always taking the first.
    EXPECT_GT(std::set<int>(w.begin(), w.end()).size(), 1u);

    ASSERT_TRUE(until([&] { return b.all_waiting(); }));
    size_t before = woken_now().size();
    QE *qe = queue_qe(nullptr, 2);
    ASSERT_EQ(connector_add_to_user(b.c, qe, 0, 1), 0);
    ASSERT_TRUE(until([&] { return b.nfetched.load() == rounds + 1; }));
    w = woken_now();
    ASSERT_EQ(w.size(), before + 1);
    EXPECT_EQ(w.back(), 2);
}

// While a batch settles, the first message wakes a waiting instance at once and the others'
// wake-ups wait for the batch's end, where they run as they would have (nested batches end
// with the outermost).
TEST(CcWakeOne, BatchWakesAtOnceForTheFirstAndAtItsEndForTheRest)
{
    WakeBench b(2); // not started: the instances wait because the test says so
    for (connectorchild_t *i : b.cc)
        __atomic_store_n(&i->msgwaiting, 1, __ATOMIC_SEQ_CST);
    connector_wakeone_batch_begin();
    connector_wakeone_batch_begin();
    b.add();
    b.add();
    b.add();
    EXPECT_EQ(woken_now().size(), 1u);
    connector_wakeone_batch_end();
    EXPECT_EQ(woken_now().size(), 1u);
    connector_wakeone_batch_end();
    // The other instance still waited; the third finds no one waiting.
    std::vector<int> w = woken_now();
    EXPECT_EQ(std::set<int>(w.begin(), w.end()).size(), 2u);
    EXPECT_EQ(w.size(), 2u);
}

// Only instance 3 may take client b's messages: whichever waiter the enqueue wakes, the
// wake-up reaches instance 3, which fetches each message without waiting for its poll.
TEST(CcWakeOne, WakeUpPassesToAnAbleInstance)
{
    WakeBench b(4, {"a", "a", "a", "b"});
    b.start();
    for (int r = 0; r < 8; r++) {
        SCOPED_TRACE(r);
        ASSERT_TRUE(until([&] { return b.all_waiting(); }));
        size_t before = woken_now().size();
        std::string id = b.add("b");
        ASSERT_TRUE(until([&] { return !b.fetchers(id).empty(); }));
        EXPECT_EQ(b.fetchers(id), std::vector<int>{3});
        std::vector<int> w = woken_now();
        std::vector<int> round(w.begin() + (long)before, w.end());
        EXPECT_NE(std::find(round.begin(), round.end(), 3), round.end());
        EXPECT_LE(round.size(), 4u);
    }
    // Nobody may take a message of client c: the wake-up goes round once and stops.
    ASSERT_TRUE(until([&] { return b.all_waiting(); }));
    size_t before = woken_now().size();
    b.add("c");
    ASSERT_TRUE(until([&] { return woken_now().size() >= before + 4; }));
    ASSERT_TRUE(until([&] { return b.all_waiting(); }));
    EXPECT_EQ(woken_now().size(), before + 4);
    EXPECT_EQ(b.nfetched.load(), 8u);
}

// Several producers, eight instances (two of them only for client b's messages): every
// message is fetched exactly once, by an instance allowed to, and none stays queued.
TEST(CcWakeOne, StressEveryMessageFetchedOnce)
{
    WakeBench b(8, {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "b", "b"});
    b.start();
    const int producers = 4;
    const int each = 3000;
    std::vector<std::thread> ps;
    std::mutex ids_lock;
    std::map<std::string, bool> ids; // id -> for client b
    for (int p = 0; p < producers; p++) {
        ps.emplace_back([&, p] {
            for (int i = 0; i < each; i++) {
                bool forb = (i + p) % 4 == 0;
                std::string id = b.add(forb ? "b" : nullptr);
                std::lock_guard<std::mutex> hold(ids_lock);
                ids[id] = forb;
            }
        });
    }
    for (std::thread &t : ps)
        t.join();
    const size_t total = (size_t)producers * each;
    ASSERT_TRUE(until([&] { return b.nfetched.load() >= total; }, std::chrono::seconds(300)))
        << b.nfetched.load() << " of " << total;
    b.stop();
    EXPECT_EQ(b.nfetched.load(), total);
    EXPECT_EQ(queued_entries(b.c).size(), 0u);
    ASSERT_EQ(ids.size(), total);
    for (const auto &[id, forb] : ids) {
        std::vector<int> by = b.fetchers(id);
        ASSERT_EQ(by.size(), 1u) << id;
        EXPECT_EQ(by[0] >= 6, forb) << id << " fetched by " << by[0];
    }
}
