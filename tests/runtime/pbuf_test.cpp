/*
 * Exercises the growable pointer array pbuf_t through its calls and, where layout matters, through
 * its raw fields. The fixture builds arrays of small integer items, and tests compare a text image
 * of the slots with the list of values that the release callback noted, so order and ownership are
 * checked together. Items belong to the fixture until the test ends, so a released item can still
 * be read and a double release shows up as a repeated value. The release list is emptied before
 * each fixture test, and tests that build several arrays clear it again themselves. The last test
 * covers the random source instead of the array.
 */
#include "runtime/pbuf.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "runtime/memory.h"
#include "runtime/ssl.h"

namespace {

// Elements that record their own release, so a test can tell which were freed and how often.
struct item_t {
    int value;
};

// Values in the order they were released. It is global because the free callback receives the
// element and nothing else.
std::vector<int> g_released;

// Notes the release without deleting anything: the fixture still owns the item, so freeing it here
// would free it twice.
void item_release(void *element)
{
    g_released.push_back(static_cast<item_t *>(element)->value);
}

class PbufTest : public ::testing::Test {
protected:
    void SetUp() override { g_released.clear(); }

    // Items live in the fixture; the arrays only point at them.
    item_t *item(int value)
    {
        // Each item has its own heap block, so the pointers held by arrays stay valid when items_
        // itself grows.
        items_.push_back(std::make_unique<item_t>(item_t{value}));
        return items_.back().get();
    }

    // The array as a string of values, "-" for a NULL slot.
    static std::string dump(const pbuf_t *p)
    {
        // Every slot adds at least one character, so an empty string means no slots at all and the
        // comma test needs no index.
        std::string s;
        for (int i = 0; i < pbuf_size(p); i++) {
            if (!s.empty())
                s += ",";
            void *e = pbuf_getat(p, i);
            s += e ? std::to_string(static_cast<item_t *>(e)->value) : "-";
        }
        return s;
    }

    // A 0 in values becomes a NULL slot, so make({2, 0, 3}) has three slots and two items. An item
    // whose value really is 0 has to be appended with item(0).
    pbuf_t *make(std::initializer_list<int> values, pbuf_func_free_t f = item_release)
    {
        pbuf_t *p = pbuf_create(0, 0, f);
        for (int v : values)
            pbuf_append(p, v ? item(v) : nullptr);
        return p;
    }

    std::vector<std::unique_ptr<item_t>> items_;
};

// Receives the elements themselves, which is the form func_sort expects. NULL is not accepted, and
// the subtraction relies on the small values used here.
int by_value(const void *a, const void *b)
{
    return static_cast<const item_t *>(a)->value - static_cast<const item_t *>(b)->value;
}

// Receives addresses of slots, as qsort passes them, and is the form for pbuf_sort and
// pbuf_unique. Swapping it with by_value would read a pointer's bytes as an item.
int by_value_slot(const void *a, const void *b)
{
    return by_value(*static_cast<void *const *>(a), *static_cast<void *const *>(b));
}

// Dereferences its element, so the find and remove calls must step over NULL slots before calling
// it. The same holds for value_equals.
int value_is_even(void *element, void *)
{
    return static_cast<item_t *>(element)->value % 2 == 0;
}

int value_equals(void *element, const void *arg)
{
    return static_cast<item_t *>(element)->value == *static_cast<const int *>(arg);
}

TEST_F(PbufTest, InitClampsSizesAndGrowsInChunks)
{
    // With 40 slots and no chunk size the chunk is 20, while a requested 3 is raised to 8. A
    // refused slot count falls back to 1 but keeps a usable chunk size, as the last row shows with
    // 16.
    struct {
        int size, chunksize;
        int allocated, chunk;
    } cases[] = {
        {0, 0, 1, 8},
        {-5, -1, 1, 8},
        {40, 0, 40, 20},
        {40, 3, 40, 8},
        {4, 100, 4, 100},
        {INT_MAX, INT_MAX, 1, 8},            // absurd: refused, defaults used
        {PBUF_MAX_SLOTS + 1, 16, 1, 16},
    };
    for (const auto &c : cases) {
        pbuf_t p;
        pbuf_init(&p, c.size, c.chunksize, nullptr);
        EXPECT_EQ(p.used, 0);
        EXPECT_EQ(p.allocated, c.allocated) << c.size << "/" << c.chunksize;
        EXPECT_EQ(p.chunksize, c.chunk) << c.size << "/" << c.chunksize;
        EXPECT_EQ(p.func_sort, nullptr);
        pbuf_destroy(&p);
    }

    // need reaching allocated grows the array: one slot always stays spare.
    pbuf_t *p = pbuf_create(0, 0, PBUF_NOFREE);
    pbuf_append(p, item(1));
    // Growth from 1 slot ends at 8, not at 1 + 8: here the new size is a multiple of the chunk
    // size.
    EXPECT_EQ(p->allocated, 8);
    for (int i = 2; i <= 7; i++)
        pbuf_append(p, item(i));
    EXPECT_EQ(p->allocated, 8);
    // Seven elements and the spare fill 8 slots, so the eighth element needs another chunk and the
    // array goes to 16.
    pbuf_append(p, item(8));
    EXPECT_EQ(p->allocated, 16);
    // Slots beyond used must read NULL after growth as well, not hold whatever the new memory
    // contained.
    for (int i = p->used; i < p->allocated; i++)
        EXPECT_EQ(p->ptr[i], nullptr);
    pbuf_free(p);

    // A zero-filled record is a usable empty array.
    pbuf_t z;
    memset(&z, 0, sizeof z);
    // A zero func_free would mean kax_free, which must not be applied to an item the fixture owns.
    z.func_free = PBUF_NOFREE;
    pbuf_append(&z, item(5));
    EXPECT_EQ(dump(&z), "5");
    pbuf_destroy(&z);
}

// An array made without slots takes none until used; a reservation gives exactly what it
// asks (never less than one spare slot), and growth past it goes on in chunks.
TEST_F(PbufTest, EmptyInitAndReserve)
{
    pbuf_t p;
    pbuf_init_empty(&p, 0, item_release);
    EXPECT_EQ(p.ptr, nullptr);
    EXPECT_EQ(p.allocated, 0);
    EXPECT_EQ(p.chunksize, 8);
    EXPECT_EQ(pbuf_size(&p), 0);
    // With no slots allocated ptr is NULL, so reading, shifting and clearing must be decided from
    // the count before ptr is touched.
    EXPECT_EQ(pbuf_getat(&p, 0), nullptr);
    pbuf_move(&p, -1);
    pbuf_clear(&p);

    EXPECT_EQ(pbuf_reserve(&p, 4), 0);
    EXPECT_EQ(p.allocated, 4);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(p.ptr[i], nullptr);
    for (int v = 1; v <= 3; v++)
        pbuf_append(&p, item(v));
    EXPECT_EQ(p.allocated, 4) << "three fit with one slot spare";
    // The fourth element would use up the spare slot. Growth goes from the reserved 4 to 8, the
    // next multiple of the chunk size, not to 12.
    pbuf_append(&p, item(4));
    EXPECT_EQ(p.allocated, 8);
    EXPECT_EQ(dump(&p), "1,2,3,4");

    EXPECT_EQ(pbuf_reserve(&p, 2), 0) << "never shrinks below what is held";
    EXPECT_EQ(p.allocated, 8);
    // A refused reservation returns -1 and leaves the contents as they were, which the dump below
    // confirms.
    EXPECT_EQ(pbuf_reserve(&p, -1), -1);
    EXPECT_EQ(pbuf_reserve(&p, PBUF_MAX_SLOTS + 1), -1);
    EXPECT_EQ(pbuf_reserve(nullptr, 4), -1);
    EXPECT_EQ(dump(&p), "1,2,3,4");
    pbuf_destroy(&p);
    EXPECT_EQ(g_released.size(), 4u);

    // Appending to an array made empty needs no reservation.
    pbuf_init_empty(&p, 16, PBUF_NOFREE);
    pbuf_insert(&p, item(7));
    EXPECT_EQ(p.allocated, 16);
    EXPECT_EQ(dump(&p), "7");
    pbuf_destroy(&p);
}

TEST_F(PbufTest, NullRecordIsIgnoredEverywhere)
{
    pbuf_init(nullptr, 4, 4, nullptr);
    pbuf_clear(nullptr);
    pbuf_destroy(nullptr);
    pbuf_free(nullptr);
    // pbuf_free_ptr has two levels that can be NULL: the address of the variable, here, and the
    // variable's own value, at the end of this test.
    pbuf_free_ptr(nullptr);
    pbuf_append(nullptr, item(1));
    pbuf_insert(nullptr, item(1));
    pbuf_putat(nullptr, 0, item(1));
    pbuf_appendall(nullptr, nullptr);
    pbuf_move(nullptr, 3);
    pbuf_sort(nullptr, by_value_slot);
    pbuf_randomize(nullptr);
    pbuf_unique(nullptr, by_value_slot);
    EXPECT_EQ(pbuf_size(nullptr), 0);
    EXPECT_EQ(pbuf_getat(nullptr, 0), nullptr);
    EXPECT_EQ(pbuf_find(nullptr, value_equals, nullptr), nullptr);
    EXPECT_EQ(pbuf_remove(nullptr, item(1)), 0);
    EXPECT_EQ(pbuf_removebyfunc2(nullptr, value_is_even, nullptr, nullptr, 1), 0);
    EXPECT_EQ(pbuf_clearat(nullptr, 0), 0);
    EXPECT_EQ(pbuf_extractfirst(nullptr), nullptr);
    EXPECT_EQ(pbuf_extractlast(nullptr), nullptr);
    pbuf_t *p = nullptr;
    pbuf_free_ptr(&p);
    EXPECT_TRUE(g_released.empty());
}

TEST_F(PbufTest, AppendInsertAndRead)
{
    pbuf_t *p = make({2, 0, 3});
    // Without func_sort an insert goes to the front and shifts the rest up, the NULL slot
    // included.
    pbuf_insert(p, item(1));
    EXPECT_EQ(dump(p), "1,2,-,3");
    EXPECT_EQ(pbuf_getat(p, -1), nullptr);
    EXPECT_EQ(pbuf_getat(p, 4), nullptr);

    int three = 3, nine = 9;
    // The search passes the NULL slot at index 2 before it reaches 3, and value_equals would crash
    // if it were called for that slot.
    EXPECT_EQ(static_cast<item_t *>(pbuf_find(p, value_equals, &three))->value, 3);
    EXPECT_EQ(pbuf_find(p, value_equals, &nine), nullptr);
    EXPECT_EQ(pbuf_find(p, nullptr, &three), nullptr);
    EXPECT_EQ(static_cast<item_t *>(pbuf_find_rw(p, value_is_even, nullptr))->value, 2);

    // foreach skips the NULL slot.
    int sum = 0;
    pbuf_foreach(p, [](void *e, void *arg) { *static_cast<int *>(arg) += static_cast<item_t *>(e)->value; }, &sum);
    EXPECT_EQ(sum, 6);

    pbuf_free_ptr(&p);
    EXPECT_EQ(p, nullptr);
    // Compared as a multiset because the order in which a whole array is released is not part of
    // the check. The NULL slot must not lead to a call of the callback.
    EXPECT_EQ(std::multiset<int>(g_released.begin(), g_released.end()), (std::multiset<int>{1, 2, 3}));
}

TEST_F(PbufTest, SortedInsertKeepsOrderAndRefusesEqual)
{
    pbuf_t *p = make({});
    p->func_sort = by_value;
    for (int v : {5, 1, 3})
        pbuf_append(p, item(v));
    EXPECT_EQ(dump(p), "1,3,5");
    // Once func_sort is set, insert and append both place by order: 4 lands between 3 and 5
    // instead of at the front.
    pbuf_insert(p, item(4));
    EXPECT_EQ(dump(p), "1,3,4,5");
    item_t *dup = item(3);
    pbuf_append(p, dup);
    EXPECT_EQ(dump(p), "1,3,4,5");
    // Removal goes by pointer, not by comparison. dup compares equal to the stored 3 but is
    // another item, so nothing is removed or released.
    EXPECT_EQ(pbuf_remove(p, dup), 0);
    EXPECT_TRUE(g_released.empty());  // the refused duplicate stays the caller's
    pbuf_append(p, item(0));
    pbuf_append(p, item(9));
    EXPECT_EQ(dump(p), "0,1,3,4,5,9");

    // A sorted receiver of appendall is reordered as a whole; equal elements all stay.
    pbuf_t *tail = make({4, 2}, PBUF_NOFREE);
    // Afterwards both arrays point at the same two items. tail was made with PBUF_NOFREE, so
    // freeing it leaves them to p alone.
    pbuf_appendall(p, tail);
    EXPECT_EQ(dump(p), "0,1,2,3,4,4,5,9");
    EXPECT_EQ(dump(tail), "4,2");
    pbuf_free(tail);
    EXPECT_TRUE(g_released.empty());
    pbuf_free(p);
}

TEST_F(PbufTest, AppendallSharesElementsAndAcceptsItself)
{
    pbuf_t *p = make({1, 0, 2}, PBUF_NOFREE);
    pbuf_t *empty = make({}, PBUF_NOFREE);
    pbuf_appendall(p, empty);
    pbuf_appendall(p, nullptr);
    EXPECT_EQ(dump(p), "1,-,2");
    for (int i = 0; i < 4; i++)
        pbuf_appendall(p, p);  // growth moves the slots it reads from
    // Each pass doubles the array: 3, 6, 12, 24, 48. NULL slots are copied like the others.
    EXPECT_EQ(pbuf_size(p), 48);
    // Nine one-character slots and eight commas make the 17 characters compared.
    EXPECT_EQ(dump(p).substr(0, 17), "1,-,2,1,-,2,1,-,2");
    pbuf_free(empty);
    pbuf_free(p);
}

TEST_F(PbufTest, PutatFillsGapsReleasesAndShortens)
{
    pbuf_t *p = make({1, 2});
    item_t *x = item(7);
    // Index 5 lies past the two used slots, so slots 2 to 4 are filled with NULL and the size
    // becomes 6.
    pbuf_putat(p, 5, x);
    EXPECT_EQ(dump(p), "1,2,-,-,-,7");
    pbuf_putat(p, 0, item(8));
    EXPECT_EQ(g_released, (std::vector<int>{1}));
    // Storing the pointer the slot already holds keeps it alive.
    pbuf_putat(p, 5, x);
    EXPECT_EQ(g_released, (std::vector<int>{1}));
    // Clearing the last slot releases 7 and then drops the trailing NULL slots too, so the size
    // falls from 6 back to 2.
    pbuf_putat(p, 5, nullptr);
    EXPECT_EQ(g_released, (std::vector<int>{1, 7}));
    EXPECT_EQ(dump(p), "8,2");

    // Indexes that cannot be a slot are refused.
    for (int bad : {-1, INT_MIN, PBUF_MAX_SLOTS, INT_MAX}) {
        pbuf_putat(p, bad, item(99));
        EXPECT_EQ(dump(p), "8,2") << bad;
    }
    pbuf_free(p);
}

TEST_F(PbufTest, MoveShiftsUpOrReleasesFront)
{
    // A negative amount drops that many slots from the front and releases what they held, a
    // positive one opens NULL slots there. In {1, 0, 3} by -2 two slots go but only 1 is released.
    // Dropping 3 of 2 slots is refused as a whole, not cut down to 2.
    struct {
        std::initializer_list<int> values;
        int amount;
        const char *after;
        std::vector<int> released;
    } cases[] = {
        {{1, 2, 3, 4}, -2, "3,4", {1, 2}},
        {{3, 4}, 2, "-,-,3,4", {}},
        {{1, 2}, 0, "1,2", {}},
        {{1, 2}, -2, "", {1, 2}},
        {{1, 0, 3}, -2, "3", {1}},
        // Shifts that cannot be done are refused.
        {{1, 2}, -3, "1,2", {}},
        {{1, 2}, INT_MIN, "1,2", {}},
        {{1, 2}, INT_MAX, "1,2", {}},
        {{1, 2}, PBUF_MAX_SLOTS, "1,2", {}},
    };
    for (const auto &c : cases) {
        g_released.clear();
        pbuf_t *p = make(c.values);
        pbuf_move(p, c.amount);
        EXPECT_EQ(dump(p), c.after) << c.amount;
        EXPECT_EQ(g_released, c.released) << c.amount;
        // Vacated slots must be NULL again, or later growth of used could expose a stale pointer.
        for (int i = p->used; i < p->allocated; i++)
            ASSERT_EQ(p->ptr[i], nullptr) << c.amount;
        pbuf_free(p);
    }
}

TEST_F(PbufTest, RemoveByFunctionPacksOrKeepsIndexes)
{
    // Without packing, survivors keep their index but trailing NULL slots still go: {1, 2, 3, 4}
    // becomes "1,-,3" and {2, 4} becomes empty.
    struct {
        std::initializer_list<int> values;
        int dopack;
        const char *after;
    } cases[] = {
        {{1, 2, 3, 4}, 1, "1,3"},
        {{1, 2, 3, 4}, 0, "1,-,3"},
        {{1, 0, 2, 0, 3}, 1, "1,3"},
        {{1, 0, 2, 0, 3}, 0, "1,-,-,-,3"},
        {{2, 4}, 0, ""},
    };
    for (const auto &c : cases) {
        g_released.clear();
        pbuf_t *p = make(c.values);
        int removed = pbuf_removebyfunc2(p, value_is_even, nullptr, item_release, c.dopack);
        // The result counts released elements, not the NULL slots that packing drops along the
        // way.
        EXPECT_EQ(removed, static_cast<int>(g_released.size()));
        EXPECT_EQ(dump(p), c.after);
        for (int v : g_released)
            EXPECT_EQ(v % 2, 0);
        pbuf_free(p);
    }

    // The array's own func_free, and the read-only variant.
    g_released.clear();
    pbuf_t *p = make({1, 2, 3, 2});
    EXPECT_EQ(pbuf_removebyfunc(p, value_is_even, nullptr), 2);
    int one = 1;
    EXPECT_EQ(pbuf_removebyfunc_ro(p, value_equals, &one), 1);
    EXPECT_EQ(dump(p), "3");
    EXPECT_EQ(g_released, (std::vector<int>{2, 2, 1}));
    pbuf_free(p);

    // A NULL function only drops NULL slots, as pbuf_compress does.
    p = make({0, 1, 0, 2, 0});
    // Three NULL slots disappear yet the result is 0, so the return value cannot tell whether the
    // array became shorter.
    EXPECT_EQ(pbuf_removebyfunc2(p, nullptr, nullptr, nullptr, 1), 0);
    EXPECT_EQ(dump(p), "1,2");
    // Index 4 after two used slots leaves "1,2,-,-,5", which gives pbuf_compress two gaps to
    // close.
    pbuf_putat(p, 4, item(5));
    EXPECT_EQ(pbuf_compress(p), 0);
    EXPECT_EQ(dump(p), "1,2,5");
    pbuf_free(p);
}

TEST_F(PbufTest, RemoveByPointerReleasesOnce)
{
    item_t *a = item(1);
    item_t *b = item(2);
    pbuf_t *p = make({});
    for (item_t *e : std::initializer_list<item_t *>{a, b, a, nullptr, a})
        pbuf_append(p, e);
    // The result counts the three slots that held the pointer, while the element is released once.
    // The NULL slot is packed away without being counted.
    EXPECT_EQ(pbuf_remove(p, a), 3);
    EXPECT_EQ(g_released, (std::vector<int>{1}));
    EXPECT_EQ(dump(p), "2");
    EXPECT_EQ(pbuf_remove(p, a), 0);

    // A sorted array removes the same way.
    pbuf_t *s = make({});
    s->func_sort = by_value;
    item_t *c = item(3);
    pbuf_append(s, b);
    pbuf_append(s, c);
    EXPECT_EQ(pbuf_remove(s, c), 1);
    EXPECT_EQ(dump(s), "2");
    EXPECT_EQ(g_released, (std::vector<int>{1, 3}));
    // b is still held by p as well, so s must give up ownership before it is freed or b would be
    // released here.
    s->func_free = PBUF_NOFREE;
    pbuf_free(s);

    // remove2 with PBUF_NOFREE leaves an owning array's element to the caller.
    EXPECT_EQ(pbuf_remove2(p, b, PBUF_NOFREE), 1);
    EXPECT_EQ(pbuf_size(p), 0);
    EXPECT_EQ(g_released, (std::vector<int>{1, 3}));
    pbuf_free(p);

    // NULL freefunc means kax_free (the sanitizer sees a leak or a bad free otherwise).
    pbuf_t *owned = pbuf_create(2, 0, nullptr);
    char *s1 = xstrdup("one");
    pbuf_append(owned, s1);
    pbuf_append(owned, xstrdup("two"));
    // This frees "one". "two" is freed with the array, because its own func_free is NULL too.
    EXPECT_EQ(pbuf_remove2(owned, s1, nullptr), 1);
    pbuf_free(owned);
}

TEST_F(PbufTest, NonOwningArrayNeverReleases)
{
    pbuf_t *p = make({1, 2, 3, 4, 5, 6}, PBUF_NOFREE);
    item_t *x = static_cast<item_t *>(pbuf_getat(p, 0));
    pbuf_remove(p, x);
    // Takes out 2, 4 and 6 and leaves 3 and 5, so the calls below still have elements they could
    // wrongly release.
    pbuf_removebyfunc(p, value_is_even, nullptr);
    pbuf_clearat(p, 0);
    pbuf_putat(p, 0, nullptr);
    pbuf_move(p, -1);
    pbuf_unique(p, by_value_slot);
    pbuf_clear(p);
    pbuf_free(p);
    EXPECT_TRUE(g_released.empty());
}

TEST_F(PbufTest, ClearatAndExtract)
{
    pbuf_t *p = make({1, 2, 0, 3});
    struct {
        int index, result;
    } refused[] = {{-1, 0}, {4, 0}, {2, 0}};  // negative, past the end, NULL slot
    for (const auto &c : refused)
        EXPECT_EQ(pbuf_clearat(p, c.index), c.result) << c.index;
    EXPECT_EQ(pbuf_clearat(p, 3), 1);
    EXPECT_EQ(dump(p), "1,2");  // trailing NULL slots dropped
    EXPECT_EQ(g_released, (std::vector<int>{3}));
    pbuf_free(p);

    // extractfirst takes every slot of the pointer and packs; the element is not released.
    g_released.clear();
    item_t *a = item(1);
    p = make({});
    for (item_t *e : std::initializer_list<item_t *>{a, item(2), nullptr, a, item(4)})
        pbuf_append(p, e);
    // The pointer sits in slots 0 and 3. Both go, together with the NULL in slot 2, so the caller
    // gets the element with no second reference left behind.
    EXPECT_EQ(pbuf_extractfirst(p), a);
    EXPECT_EQ(dump(p), "2,4");
    pbuf_insert(p, nullptr);
    // A NULL in slot 0 is returned as it is, not skipped, and stays in place. The NULL result
    // therefore does not prove that the array is empty.
    EXPECT_EQ(pbuf_extractfirst(p), nullptr);  // slot 0 NULL

    // extractlast shrinks by exactly one, NULL slots before it stay.
    pbuf_append(p, nullptr);
    // Takes off the NULL just appended, so here too NULL can mean an empty slot. The next call
    // reaches 4.
    EXPECT_EQ(pbuf_extractlast(p), nullptr);
    EXPECT_EQ(static_cast<item_t *>(pbuf_extractlast(p))->value, 4);
    EXPECT_EQ(dump(p), "-,2");
    EXPECT_TRUE(g_released.empty());
    EXPECT_EQ(p->ptr[2], nullptr);
    pbuf_free(p);
    pbuf_t *empty = make({});
    EXPECT_EQ(pbuf_extractfirst(empty), nullptr);
    EXPECT_EQ(pbuf_extractlast(empty), nullptr);
    pbuf_free(empty);
}

TEST_F(PbufTest, SortAndUnique)
{
    pbuf_t *p = make({3, 1, 3, 2, 1, 3});
    pbuf_sort(p, by_value_slot);
    EXPECT_EQ(dump(p), "1,1,2,3,3,3");
    // Releases one of the two 1s and leaves a gap, so pbuf_unique has to deal with a NULL slot
    // that by_value_slot could not compare.
    pbuf_putat(p, 1, nullptr);
    pbuf_unique(p, by_value_slot);
    EXPECT_EQ(dump(p), "1,2,3");
    EXPECT_EQ(g_released, (std::vector<int>{1, 3, 3}));
    pbuf_free(p);

    // The same pointer twice is one element: dropped from the slot, not released.
    g_released.clear();
    item_t *a = item(1);
    p = make({});
    pbuf_append(p, a);
    pbuf_append(p, a);
    pbuf_unique(p, by_value_slot);
    EXPECT_EQ(dump(p), "1");
    EXPECT_TRUE(g_released.empty());
    pbuf_free(p);

    // Ordering by element address.
    item_t *lo = item(0), *hi = item(0);
    // The two allocations can come in either address order, so they are swapped if needed before
    // the results are fixed.
    if (lo > hi)
        std::swap(lo, hi);
    EXPECT_EQ(pbuf_diff_pointer(hi, lo), 1);
    EXPECT_EQ(pbuf_diff_pointer(lo, hi), -1);
    EXPECT_EQ(pbuf_diff_pointer(lo, lo), 0);
    p = make({}, PBUF_NOFREE);
    pbuf_append(p, hi);
    pbuf_append(p, lo);
    pbuf_sort(p, pbuf_diff_pointer2);
    EXPECT_EQ(pbuf_getat(p, 0), lo);
    // Unlike the diff functions, pbuf_cmp_pointer returns 1 for equal pointers and 0 for different
    // ones, so it cannot serve as a sort function.
    EXPECT_EQ(pbuf_cmp_pointer(lo, lo), 1);
    EXPECT_EQ(pbuf_cmp_pointer(lo, hi), 0);
    pbuf_free(p);
}

TEST_F(PbufTest, RandomizeMovesEveryElement)
{
    pbuf_t *two = make({1, 2}, PBUF_NOFREE);
    for (int i = 0; i < 10; i++) {
        pbuf_randomize(two);
        // No element may keep its place, which for two elements leaves just the swap. Starting
        // from "1,2", even rounds therefore give "2,1".
        EXPECT_EQ(dump(two), i % 2 == 0 ? "2,1" : "1,2");
    }
    pbuf_free(two);

    std::set<std::string> seen;
    for (int round = 0; round < 50; round++) {
        pbuf_t *p = make({1, 2, 3, 4, 5, 6}, PBUF_NOFREE);
        pbuf_randomize(p);
        for (int i = 0; i < 6; i++)
            EXPECT_NE(static_cast<item_t *>(pbuf_getat(p, i))->value, i + 1);
        seen.insert(dump(p));
        pbuf_free(p);
    }
    // One single order in 50 rounds would mean that the shuffle does not vary.
    EXPECT_GT(seen.size(), 1u);
}

TEST(SslRandom, DrawsDifferAndBytesAreFilled)
{
    EXPECT_NE(ssl_random(), ssl_random());
    unsigned char a[32] = {0}, b[32] = {0};
    EXPECT_EQ(ssl_random_bytes(a, sizeof a), 1);
    EXPECT_EQ(ssl_random_bytes(b, sizeof b), 1);
    EXPECT_NE(memcmp(a, b, sizeof a), 0);
    // Asking for zero bytes succeeds, while a negative length is refused with 0.
    EXPECT_EQ(ssl_random_bytes(a, 0), 1);
    EXPECT_EQ(ssl_random_bytes(a, -1), 0);
}

}  // namespace
