/*
 * Checks the common list interface against its two implementations, a linked list and an AVL tree,
 * and then the tree module on its own. The ListTest cases run once per implementation, with tables
 * that give separate expectations where the two differ, and cover order, lookup, removal, release,
 * waiting and competing threads. Items are small heap records whose key decides the order and
 * whose tag tells equal keys apart; whoever extracts an item must free it. List types have to be
 * registered before a list is created. The tree tests compare shape, links and walk order with
 * known layouts or with a reference container.
 */
#include "runtime/listtype.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "runtime/avl/avl.h"
#include "runtime/avl/avlkelto.h"
#include "runtime/ll.h"
#include "runtime/memory.h"

namespace {

struct item_t {
    int key;
    int tag;
};

item_t *mk(int key, int tag = 0)
{
    auto *item = static_cast<item_t *>(kax_malloc(sizeof(item_t)));
    item->key = key;
    item->tag = tag;
    return item;
}

// Compares instead of subtracting, because a difference of two ints can overflow and
// CompetingConsumersTakeEveryItemOnce uses INT_MAX as a key.
int by_key(const void *a, const void *b)
{
    int x = static_cast<const item_t *>(a)->key;
    int y = static_cast<const item_t *>(b)->key;
    return x < y ? -1 : x > y;
}

int is_even(void *item, const void *) { return static_cast<item_t *>(item)->key % 2 == 0; }
int is_even_rw(void *item, void *) { return static_cast<item_t *>(item)->key % 2 == 0; }
// Even keys, but the search ends at 1 (the first in key order) with nothing taken.
int even_after_stop_at_1(void *item, const void *)
{
    int key = static_cast<item_t *>(item)->key;
    return key == 1 ? LIST_SEARCH_STOP : key % 2 == 0;
}
int accept_none(void *, void *) { return 0; }
int accept_all(void *, void *) { return 1; }

void collect_key(void *item, void *arg)
{
    static_cast<std::vector<int> *>(arg)->push_back(static_cast<item_t *>(item)->key);
}

// Many tests call this, but the initialiser of the static runs just once per process, so each type
// is registered a single time however often it is called.
void register_lists()
{
    static const bool done = [] {
        list_add_registrar(LISTTYPE_LL, ll_register);
        list_add_registrar(LISTTYPE_AVL_KELTO, avl_kelto_register);
        return true;
    }();
    (void)done;
}

std::vector<int> keys_of(list_t *list)
{
    std::vector<int> keys;
    list_foreach(list, collect_key, &keys);
    return keys;
}

// Keys of an extracted array; frees the items and the array. NULL gives {}, an empty
// array {-1}, so the two stay distinguishable.
std::vector<int> take_array(pbuf_t *items)
{
    if (items == nullptr)
        return {};
    // The array must not own its items: they are freed one by one below, and an array with its own
    // release function would free them a second time.
    EXPECT_EQ(items->func_free, PBUF_NOFREE);
    std::vector<int> keys;
    for (int i = 0; i < pbuf_size(items); i++) {
        keys.push_back(static_cast<item_t *>(pbuf_getat(items, i))->key);
        kax_free(pbuf_getat(items, i));
    }
    pbuf_free(items);
    return keys.empty() ? std::vector<int>{-1} : keys;
}

// Takes over the item: the key is read first, then the item is freed, so the caller must not use
// the pointer again.
std::vector<int> take_one(void *item)
{
    if (item == nullptr)
        return {};
    int key = static_cast<item_t *>(item)->key;
    kax_free(item);
    return {key};
}

const char *type_name(listtype_t type) { return type == LISTTYPE_LL ? "LL" : "AVL"; }

class ListTest : public ::testing::TestWithParam<listtype_t> {
protected:
    void SetUp() override { register_lists(); }
    void TearDown() override
    {
        for (list_t *l : lists_)
            list_destroy(l);
    }
    // Lists made here belong to the fixture and are destroyed in TearDown, so a test must not
    // destroy them itself. They have no release function; a test that needs one creates its own
    // list.
    list_t *make(list_compare_func_t compare)
    {
        list_t *l = list_create(GetParam(), compare, nullptr);
        lists_.push_back(l);
        return l;
    }
    bool is_avl() const { return GetParam() == LISTTYPE_AVL_KELTO; }

private:
    std::vector<list_t *> lists_;
};

// Extraction order after a sequence of inserts; expected values are the tags (the
// position of each insert in the sequence).
TEST_P(ListTest, InsertOrder)
{
    struct step_t {
        int key;
        bool insertx;
    };
    struct order_case_t {
        const char *name;
        bool ordered;
        std::vector<step_t> steps;
        std::vector<int> ll, avl;
    };
    // In the third case the keys 1, 2, 2, 3, 2 get the tags 0 to 4. The linked list puts the last
    // 2 ahead of its equals, giving 0, 4, 1, 2, 3, while the tree always adds behind equals,
    // giving 0, 1, 2, 4, 3. For the same reason insert and insertx give one order in the tree,
    // also without a compare function, where it acts as a queue.
    const std::vector<order_case_t> cases = {
        {"unordered insert is a stack", false, {{1, false}, {2, false}, {3, false}},
         {2, 1, 0}, {0, 1, 2}},
        {"unordered insertx is a queue", false, {{1, true}, {2, true}, {3, true}},
         {0, 1, 2}, {0, 1, 2}},
        {"insert goes before equal items", true,
         {{1, true}, {2, true}, {2, true}, {3, true}, {2, false}}, {0, 4, 1, 2, 3},
         {0, 1, 2, 4, 3}},
        {"insertx goes after equal items", true,
         {{1, true}, {2, true}, {2, true}, {3, true}, {2, true}}, {0, 1, 2, 4, 3},
         {0, 1, 2, 4, 3}},
        {"ordered by key", true, {{5, false}, {3, false}, {4, false}, {1, false}, {2, false}},
         {3, 4, 1, 2, 0}, {3, 4, 1, 2, 0}},
    };
    for (const order_case_t &c : cases) {
        SCOPED_TRACE(c.name);
        list_t *list = make(c.ordered ? by_key : nullptr);
        for (size_t i = 0; i < c.steps.size(); i++) {
            item_t *item = mk(c.steps[i].key, static_cast<int>(i));
            if (c.steps[i].insertx)
                list_insertx(list, item);
            else
                list_insert(list, item);
        }
        EXPECT_EQ(list_size(list), static_cast<int>(c.steps.size()));
        std::vector<int> tags;
        // A null result marks the empty list, so items must be real pointers for this loop to take
        // them all.
        while (void *item = list_extractfirst(list)) {
            tags.push_back(static_cast<item_t *>(item)->tag);
            kax_free(item);
        }
        EXPECT_EQ(tags, is_avl() ? c.avl : c.ll);
        EXPECT_EQ(list_size(list), 0);
    }
}

// Lookups and removals on a list ordered by key holding 1 to 5.
TEST_P(ListTest, FindAndExtract)
{
    // The result field holds for both types unless avl_result is set; it is an optional so that an
    // empty vector can itself be an expected tree result.
    struct op_case_t {
        const char *name;
        std::function<std::vector<int>(list_t *)> op;
        std::vector<int> result;
        std::vector<int> remaining;
        std::optional<std::vector<int>> avl_result;
    };
    const std::vector<int> all = {1, 2, 3, 4, 5};
    const item_t three{3, 0}, nine{9, 0};
    const std::vector<op_case_t> cases = {
        {"find",
         [&](list_t *l) {
             auto *it = static_cast<item_t *>(list_find(l, &three));
             return it ? std::vector<int>{it->key} : std::vector<int>{};
         },
         {3}, all, {}},
        {"find absent", [&](list_t *l) { return take_one(list_find(l, &nine)); }, {}, all, {}},
        {"extract, twice",
         [&](list_t *l) {
             auto r = take_one(list_extract(l, &three));
             // The first call has already removed and freed the item, so the second must find
             // nothing rather than return a stale pointer.
             EXPECT_EQ(list_extract(l, &three), nullptr);
             return r;
         },
         {3}, {1, 2, 4, 5}, {}},
        {"extractfirst", [](list_t *l) { return take_one(list_extractfirst(l)); }, {1},
         {2, 3, 4, 5}, {}},
        {"extractbyfunc takes the first accepted",
         [](list_t *l) { return take_one(list_extractbyfunc(l, is_even, nullptr)); }, {2},
         {1, 3, 4, 5}, {}},
        {"extractbyfunc ends at a stop",
         [](list_t *l) { return take_one(list_extractbyfunc(l, even_after_stop_at_1, nullptr)); },
         {}, all, {}},
        {"extractbyfunc_last gives the last item first",
         [](list_t *l) {
             // Starts as null so that an implementation which leaves it alone can be recognised,
             // and is then recorded as 0. The tree reports key 5, which is still in the list and
             // may therefore be read but not freed.
             void *last = nullptr;
             auto r = take_one(list_extractbyfunc_last(l, is_even, nullptr, &last));
             // The linked list does not know its last item.
             r.push_back(last != nullptr ? static_cast<item_t *>(last)->key : 0);
             return r;
         },
         {2, 0}, {1, 3, 4, 5}, std::vector<int>{2, 5}},
        {"extractall keeps list order",
         [](list_t *l) { return take_array(list_extractall(l, is_even_rw, nullptr)); },
         {2, 4}, {1, 3, 5}, {}},
        {"extractall accepting nothing gives NULL",
         [](list_t *l) { return take_array(list_extractall(l, accept_none, nullptr)); }, {},
         all, {}},
        {"extractall accepting all empties the list",
         [](list_t *l) { return take_array(list_extractall(l, accept_all, nullptr)); }, all,
         {}, {}},
        {"search has no slot in the tree",
         [](list_t *l) {
             // The tree offers no such search, so the call is expected to give null there even
             // though even keys are present.
             auto *it = static_cast<item_t *>(list_search(l, is_even, nullptr));
             return it ? std::vector<int>{it->key} : std::vector<int>{};
         },
         {2}, all, std::vector<int>{}},
    };
    for (const op_case_t &c : cases) {
        SCOPED_TRACE(c.name);
        list_t *list = make(by_key);
        // The keys go in shuffled, so the ascending order seen later comes from the compare
        // function and not from the order of insertion.
        for (int key : {4, 1, 5, 3, 2})
            list_insert(list, mk(key));
        std::vector<int> result = c.op(list);
        EXPECT_EQ(result, is_avl() && c.avl_result ? *c.avl_result : c.result);
        // Checks the list itself as well as the result: a lookup must leave all five items, and a
        // removal must take out just the accepted ones and keep the rest in order.
        EXPECT_EQ(keys_of(list), c.remaining);
        EXPECT_EQ(list_size(list), static_cast<int>(c.remaining.size()));
    }
}

// The release function receives only the item, so the count has to be global. The test resets it
// because it runs once for each list type.
std::atomic<int> g_released{0};
void count_release(void *item)
{
    g_released++;
    kax_free(item);
}

TEST_P(ListTest, DestroyReleasesRemainingItems)
{
    g_released = 0;
    list_t *list = list_create(GetParam(), by_key, count_release);
    ASSERT_NE(list, nullptr);
    for (int key : {3, 1, 2})
        list_insert(list, mk(key));
    // An extracted item belongs to the caller and is freed here directly, without passing through
    // count_release. Of the three items only the two left in the list are counted.
    kax_free(list_extractfirst(list));
    list_destroy(list);
    EXPECT_EQ(g_released, 2);
}

// Waits on one thread: each step runs one call and checks its result and whether it
// returned at once (long limit, must not be used up) or after its short limit.
TEST_P(ListTest, WaitTable)
{
    enum call_t { TIMEDWAIT, TIMED_EXTRACT, WAKEUP, INSERT, INSERTX, EXTRACTFIRST };
    struct step_t {
        call_t call;
        int msecs;
        int expect; // list_timedwait's result; 1/0 for item/none from the others
    };
    struct wait_case_t {
        const char *name;
        std::vector<step_t> steps;
    };
    const int SHORT = 30, LONG = 10000;
    // A wakeup given before anybody waits is remembered, but for one wait only: the first returns
    // 0 at once and the second times out. An insertx is remembered for longer, until extraction
    // has emptied the list, while a plain insert does not shorten a later list_timedwait.
    const std::vector<wait_case_t> cases = {
        {"empty list times out", {{TIMEDWAIT, SHORT, ETIMEDOUT}}},
        {"wakeup answers one wait at once",
         {{WAKEUP, 0, 0}, {TIMEDWAIT, LONG, 0}, {TIMEDWAIT, SHORT, ETIMEDOUT}}},
        // Not a wake-up: the wait runs its time out and then reports the item.
        {"item inserted while nobody waited is reported after the wait",
         {{INSERT, 0, 0}, {TIMEDWAIT, SHORT, 1}}},
        {"insertx flags the list until it is emptied",
         {{INSERTX, 0, 0}, {TIMEDWAIT, LONG, 1}, {EXTRACTFIRST, 0, 1},
          {TIMEDWAIT, SHORT, ETIMEDOUT}}},
        {"timed extract on an empty list times out", {{TIMED_EXTRACT, SHORT, 0}}},
        {"timed extract takes a present item at once",
         {{INSERT, 0, 0}, {TIMED_EXTRACT, LONG, 1}, {TIMED_EXTRACT, SHORT, 0}}},
    };
    for (const wait_case_t &c : cases) {
        SCOPED_TRACE(c.name);
        list_t *list = make(by_key);
        for (const step_t &s : c.steps) {
            SCOPED_TRACE(s.call);
            auto start = std::chrono::steady_clock::now();
            int got = 0;
            switch (s.call) {
            case TIMEDWAIT: got = list_timedwait(list, s.msecs); break;
            // Turns the returned item into 1 or 0 and frees it on the way; a timeout gives null
            // and so 0.
            case TIMED_EXTRACT: got = !take_one(list_timed_extractfirst(list, s.msecs)).empty(); break;
            case WAKEUP: list_wakeup(list); break;
            case INSERT: list_insert(list, mk(1)); break;
            case INSERTX: list_insertx(list, mk(1)); break;
            case EXTRACTFIRST: got = !take_one(list_extractfirst(list)).empty(); break;
            }
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start).count();
            EXPECT_EQ(got, s.expect);
            // One millisecond of slack allows for the rounding down to whole milliseconds, so 29
            // passes for a 30 ms wait. Half of the long limit, 5000 ms, is generous enough for a
            // slow machine yet still proves that the wait ended early. Steps with a limit of 0 are
            // not timed.
            if (s.msecs == SHORT) {
                EXPECT_GE(ms, SHORT - 1);
            } else if (s.msecs == LONG) {
                EXPECT_LT(ms, LONG / 2);
            }
        }
    }
}

// Runs fn on a thread; when it has not finished by the deadline, wakes the list until it
// does (so a failing test ends) and reports the failure.
template <typename T>
T run_waiter(list_t *list, std::function<T()> fn, const std::function<void()> &trigger)
{
    std::packaged_task<T()> task(fn);
    std::future<T> result = task.get_future();
    std::thread waiter(std::move(task));
    // The new thread may or may not be waiting already when this runs. The call under test has to
    // finish in both orders, so no sleep is used to force one of them.
    trigger();
    // The verdict is taken before the rescue loop below, since that loop ends the thread in any
    // case and would hide a lost wake-up. Joining straight away could hang the whole test run.
    bool in_time = result.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    while (result.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
        list_wakeup(list);
    waiter.join();
    EXPECT_TRUE(in_time) << "waiter was not woken";
    return result.get();
}

TEST_P(ListTest, UnlimitedWaitsWokenFromAnotherThread)
{
    list_t *list = make(by_key);
    // A limit of 0 means no time limit, so only the insert from this thread can end the wait.
    void *item = run_waiter<void *>(
        list, [list] { return list_timed_extractfirst(list, 0); },
        [list] { list_insert(list, mk(7)); });
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(static_cast<item_t *>(item)->key, 7);
    kax_free(item);

    int rc = run_waiter<int>(
        list, [list] { return list_timedwait(list, 0); }, [list] { list_wakeup(list); });
    EXPECT_EQ(rc, 0);
}

// Several consumers without time limit compete for the items of one producer: every item
// is taken exactly once and every consumer ends. Half the consumers use the
// wait-then-extract loop, half the timed extract.
TEST_P(ListTest, CompetingConsumersTakeEveryItemOnce)
{
    // The items use the keys 0 to 1999, which double as indexes into taken. STOP sorts behind them
    // all, and one stop item is inserted per consumer because a consumer leaves after taking one.
    const int CONSUMERS = 4, ITEMS = 2000, STOP = INT_MAX;
    list_t *list = make(by_key);
    std::vector<std::atomic<int>> taken(ITEMS);
    std::atomic<bool> abort{false};
    std::mutex done_lock;
    std::condition_variable done_cv;
    int finished = 0;
    auto consume = [&](bool timed) {
        while (!abort) {
            void *item;
            if (timed) {
                item = list_timed_extractfirst(list, 0);
            } else {
                // Take what is there; wait a little only when the list was empty.
                item = list_extractfirst(list);
                // The limit keeps this loop from depending on a wake-up: if another consumer gets
                // the item first, or an insert falls between the failed extract and this wait, the
                // loop simply tries again after at most about 20 ms.
                if (item == nullptr)
                    list_timedwait(list, 20);
            }
            if (item == nullptr)
                continue;
            int key = static_cast<item_t *>(item)->key;
            kax_free(item);
            // Must come before the count, because INT_MAX is far outside the taken array.
            if (key == STOP)
                break;
            taken[key]++;
        }
        std::lock_guard<std::mutex> guard(done_lock);
        // The counter is a plain int, so it is changed only under done_lock, the same lock the
        // main thread holds when it tests the count.
        finished++;
        done_cv.notify_all();
    };
    std::vector<std::thread> consumers;
    for (int i = 0; i < CONSUMERS; i++)
        consumers.emplace_back(consume, i % 2 == 0);
    for (int i = 0; i < ITEMS; i++)
        list_insert(list, mk(i));
    // Largest keys: a consumer meets a stop item only when the work is done.
    for (int i = 0; i < CONSUMERS; i++)
        list_insert(list, mk(STOP));
    {
        std::unique_lock<std::mutex> guard(done_lock);
        if (!done_cv.wait_for(guard, std::chrono::seconds(20),
                              [&] { return finished == CONSUMERS; })) {
            // Setting the flag is not enough, since a consumer in an unlimited wait does not look
            // at it. The list is therefore woken again and again until all consumers have left,
            // with done_lock released in between so that they can report.
            abort = true;
            while (finished < CONSUMERS) {
                guard.unlock();
                list_wakeup(list);
                guard.lock();
                done_cv.wait_for(guard, std::chrono::milliseconds(50));
            }
        }
    }
    for (std::thread &t : consumers)
        t.join();
    // Checked after the joins, so that a failure here does not return while threads still use the
    // local variables.
    ASSERT_FALSE(abort) << "consumers did not finish";
    for (int i = 0; i < ITEMS; i++)
        ASSERT_EQ(taken[i], 1) << "item " << i;
    EXPECT_EQ(list_size(list), 0);
}

INSTANTIATE_TEST_SUITE_P(Types, ListTest, ::testing::Values(LISTTYPE_LL, LISTTYPE_AVL_KELTO),
                         [](const ::testing::TestParamInfo<listtype_t> &info) {
                             return std::string(type_name(info.param));
                         });

TEST(ListFacade, UnknownTypeAndNullList)
{
    register_lists();
    // No registrar was added for type 7, so both ways of creating a list must give null.
    EXPECT_EQ(list_create(static_cast<listtype_t>(7), by_key, nullptr), nullptr);
    EXPECT_EQ(list_create_fast(static_cast<listtype_t>(7), by_key), nullptr);

    // Every call must accept a null list and return its neutral value. Note that list_timedwait
    // gives 0 here rather than ETIMEDOUT, and that list_lock returns 0, where a lock really taken
    // returns 1.
    list_t *none = nullptr;
    list_insert(none, nullptr);
    list_wakeup(none);
    list_destroy(none);
    EXPECT_EQ(list_size(none), 0);
    EXPECT_EQ(list_extractfirst(none), nullptr);
    EXPECT_EQ(list_timed_extractfirst(none, 1), nullptr);
    EXPECT_EQ(list_extractall(none, accept_all, nullptr), nullptr);
    EXPECT_EQ(list_timedwait(none, 1), 0);
    EXPECT_EQ(list_lock(none), 0);
    list_unlock_ptr(&none);
}

// permanentlock is independent of the operations' mutex: operations run while it is held.
TEST(ListFacade, PermanentLockSpansOperations)
{
    register_lists();
    list_t *list = list_create_fast(LISTTYPE_LL, by_key);
    // list_unlock_ptr sets the pointer it is given to null, so a second pointer is used and the
    // list stays reachable. The repeated call with the null pointer must then do nothing, which
    // keeps the lock from being released twice.
    list_t *held = list;
    ASSERT_EQ(list_lock(held), 1);
    const item_t four{4, 0};
    if (list_find(list, &four) == nullptr)
        list_insert(list, mk(4));
    EXPECT_EQ(list_size(list), 1);
    list_unlock_ptr(&held);
    EXPECT_EQ(held, nullptr);
    list_unlock_ptr(&held);
    EXPECT_EQ(list_lock(list), 1); // would deadlock if the lock were still held
    list_unlock(list);
    list_destroy(list);
}

// --- the tree module -------------------------------------------------------------------

int tree_cmp(const void *a, const void *b)
{
    return by_key(a, b);
}

int collect_apply(void *item, void *cookie)
{
    static_cast<std::vector<int> *>(cookie)->push_back(static_cast<item_t *>(item)->key);
    return 0;
}

// Parent links, sentinels and min, which the module's own checks do not look at.
bool links_ok(avltree *t, avlnode *n)
{
    if (n == &t->nil)
        return true;
    if ((n->left != &t->nil && avl_parent(n->left) != n) ||
        (n->right != &t->nil && avl_parent(n->right) != n))
        return false;
    return links_ok(t, n->left) && links_ok(t, n->right);
}

// The tree hangs from the left side of a fixed header node, t->root, whose right side stays at the
// sentinel. An empty tree has the sentinel as its top, with itself as parent, and a null min.
void expect_sound(avltree *t)
{
    EXPECT_EQ(avl_check_order(t, nullptr, nullptr), 1);
    EXPECT_EQ(avl_check_height(t), 1);
    EXPECT_TRUE(links_ok(t, t->root.left));
    EXPECT_EQ(avl_parent(t->root.left), t->root.left == &t->nil ? &t->nil : &t->root);
    EXPECT_EQ(t->root.right, &t->nil);
    // Recomputes the smallest node by going left from the top, because t->min is a stored shortcut
    // that each insert, delete and rotation has to keep right.
    avlnode *leftmost = t->root.left;
    while (leftmost != &t->nil && leftmost->left != &t->nil)
        leftmost = leftmost->left;
    EXPECT_EQ(t->min, leftmost == &t->nil ? nullptr : leftmost);
}

// Lists each node before its subtrees. With distinct keys this order fixes the shape of a search
// tree, so comparing it proves which rotation took place.
std::vector<int> preorder(avltree *t)
{
    std::vector<int> keys;
    avl_apply(t, nullptr, collect_apply, &keys, 0);
    return keys;
}

TEST(AvlTree, Rotations)
{
    struct rotation_case_t {
        std::vector<int> input;
        std::vector<int> preorder;
    };
    // For 3, 1, 2 the node 2 ends up as the right child of 1, which is the left child of 3; a
    // single rotation would not balance that, so 2 is lifted in two turns to the top. The seven
    // ascending keys must end as a full tree with 4 on top.
    const std::vector<rotation_case_t> cases = {
        {{1, 2, 3}, {2, 1, 3}},             // single left
        {{3, 2, 1}, {2, 1, 3}},             // single right
        {{3, 1, 2}, {2, 1, 3}},             // double, left-right
        {{1, 3, 2}, {2, 1, 3}},             // double, right-left
        {{1, 2, 3, 4, 5, 6, 7}, {4, 2, 1, 3, 6, 5, 7}},
    };
    for (const rotation_case_t &c : cases) {
        avltree *t = avl_create(tree_cmp, kax_free);
        for (int key : c.input)
            ASSERT_NE(avl_insert(t, mk(key)), nullptr);
        EXPECT_EQ(preorder(t), c.preorder);
        expect_sound(t);
        avl_destroy(t);
    }
}

// Random inserts and deletes against a multimap of (key, insertion number): the in-order
// walk must give the same sequence, equal keys in insertion order.
TEST(AvlTree, RandomAgainstReference)
{
    // The fixed seed makes a failure repeatable. Only 40 different keys are drawn, so equal keys
    // occur often, and two steps in three insert, which lets the tree grow.
    std::mt19937 rng(12345);
    avltree *t = avl_create(tree_cmp, kax_free);
    // A multimap keeps equal keys in the order they were added, which is exactly the rule the tree
    // has to follow.
    std::multimap<int, int> ref;
    for (int step = 0; step < 4000; step++) {
        int key = static_cast<int>(rng() % 40);
        switch (rng() % 3) {
        case 0:
        case 1:
            avl_insert(t, mk(key, step));
            ref.emplace(key, step);
            break;
        case 2: {
            item_t probe{key, 0};
            // Among equal keys the tree may return any of the nodes, so the tag of the deleted
            // item decides which reference entry goes. Finding no entry with that tag would mean
            // the item had already been removed.
            avlnode *node = avl_find(t, &probe);
            auto range = ref.equal_range(key);
            ASSERT_EQ(node == nullptr, range.first == range.second);
            if (node == nullptr)
                break;
            // With 1 as the last argument the item is handed back instead of being released by the
            // tree, so it can be inspected and must be freed here.
            auto *item = static_cast<item_t *>(avl_delete(t, node, 1));
            auto it = range.first;
            while (it != range.second && it->second != item->tag)
                ++it;
            ASSERT_NE(it, range.second);
            ref.erase(it);
            kax_free(item);
            break;
        }
        }
        // Deletes through the stored minimum, which must be the oldest item of the smallest key.
        // This also makes each such step find the next minimum.
        if (step % 7 == 0 && t->min != nullptr) {
            auto *first = static_cast<item_t *>(avl_delete(t, t->min, 1));
            EXPECT_EQ(first->tag, ref.begin()->second);
            ref.erase(ref.begin());
            kax_free(first);
        }
        if (step % 97 == 0) {
            expect_sound(t);
            std::vector<std::pair<int, int>> walk, want(ref.begin(), ref.end());
            // Walks by successor links from the minimum, so it tests those along with the order;
            // the walk ends at null, not at the sentinel.
            for (avlnode *n = t->min; n != nullptr; n = avl_successor(t, n))
                walk.emplace_back(static_cast<item_t *>(n->data)->key,
                                  static_cast<item_t *>(n->data)->tag);
            ASSERT_EQ(walk, want) << "step " << step;
        }
    }
    avl_destroy(t);
}

// Deleting a node with two children hands the walk the same node, now holding the
// successor's item; removing every third item during one walk skips nothing.
TEST(AvlTree, DeleteDuringWalk)
{
    avltree *t = avl_create(tree_cmp, kax_free);
    for (int key = 1; key <= 7; key++)
        avl_insert(t, mk(key));
    avlnode *root = t->root.left;
    ASSERT_EQ(static_cast<item_t *>(root->data)->key, 4);
    avlnode *next = nullptr;
    // Node 4 has two children, so item 5 moves up into it and the node that held 5 goes away. The
    // walk must continue at the same node, or item 5 would be passed over.
    kax_free(avl_delete_and_continue(t, root, 1, &next));
    EXPECT_EQ(next, root);
    EXPECT_EQ(static_cast<item_t *>(next->data)->key, 5);
    expect_sound(t);
    avl_destroy(t);

    register_lists();
    list_t *list = list_create_fast(LISTTYPE_AVL_KELTO, by_key);
    std::vector<int> want_taken, want_left;
    // 37 and 300 share no factor, so this gives each key from 0 to 299 exactly once but in
    // scattered order.
    for (int key = 0; key < 300; key++)
        list_insert(list, mk((key * 37) % 300));
    for (int key = 0; key < 300; key++)
        (key % 3 == 0 ? want_taken : want_left).push_back(key);
    auto every_third = [](void *item, void *) { return static_cast<item_t *>(item)->key % 3 == 0 ? 1 : 0; };
    EXPECT_EQ(take_array(list_extractall(list, every_third, nullptr)), want_taken);
    EXPECT_EQ(keys_of(list), want_left);
    EXPECT_EQ(list_size(list), 200);
    // Looks behind the list interface at the tree itself, since removing 100 of 300 items in one
    // walk could leave wrong links that the key order does not show.
    expect_sound(static_cast<avl_kelto_t *>(list->list)->tree);
    list_destroy(list);
}

void print_key(void *item) { printf("%d", static_cast<item_t *>(item)->key); }

TEST(AvlTree, PrintDump)
{
    avltree *t = avl_create(tree_cmp, kax_free);
    for (int key : {2, 1, 3, 4})
        avl_insert(t, mk(key));
    ::testing::internal::CaptureStdout();
    avl_print(t, print_key);
    fflush(stdout);
    // The dump goes from the largest key to the smallest, one indent per level, like the tree
    // turned on its side. The number in brackets is the right height minus the left: below 2 the
    // right side is two levels high and the left one, hence +1.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "\n--\n"
              "                R: 4 (+0)\n"
              "        R: 3 (+1)\n"
              "T: 2 (+1)\n"
              "        L: 1 (+0)\n"
              "\nheight = 3\n");
    avl_destroy(t);
}

} // namespace
