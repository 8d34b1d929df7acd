// Growable pointer array. Slots from used up to allocated are always NULL: growth
// zero-fills and every operation that gives up a slot clears it.
#include "runtime/pbuf.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "runtime/memory.h"
#include "runtime/ssl.h"

// A NULL freefunc does not mean "leave alone": it selects kax_free. Arrays that borrow their
// elements must pass PBUF_NOFREE, a marker value that is compared here and must never be called.
static void pbuf_release(pbuf_func_free_t freefunc, void *element)
{
    if (element == nullptr || freefunc == PBUF_NOFREE)
        return;
    if (freefunc == nullptr)
        kax_free(element);
    else
        freefunc(element);
}

// Makes room for amount more slots; false (nothing changed) when the request is negative,
// would pass PBUF_MAX_SLOTS, or the allocation fails. One slot always stays spare.
static bool pbuf_ensure(pbuf_t *pbuf, int64_t amount)
{
    if (amount < 0)
        return false;
    // Summed in 64 bits, since used plus a large amount could pass the 32-bit range before the
    // limit is checked.
    int64_t need = static_cast<int64_t>(pbuf->used) + amount;
    if (need > PBUF_MAX_SLOTS)
        return false;
    // Strictly less keeps the spare slot: with 8 allocated and 7 used, one more gives need 8 and
    // already grows the array.
    if (need < pbuf->allocated)
        return true;
    // A zero-filled record has no chunk size yet.
    int64_t chunk = pbuf->chunksize >= 8 && pbuf->chunksize <= PBUF_MAX_SLOTS ? pbuf->chunksize : 8;
    // Rounds up to the next whole chunk above need, so the result exceeds both need and the old
    // allocation: chunk 8 and need 8 give 16, need 7 gives 8. With both inputs capped at
    // PBUF_MAX_SLOTS it stays within 2^29 and fits the 32-bit counter.
    int64_t nalloc = chunk * (need / chunk + 1);
    void **np = static_cast<void **>(kax_realloc(pbuf->ptr, static_cast<size_t>(nalloc) * sizeof(void *)));
    if (np == nullptr)
        return false;
    int64_t old = pbuf->ptr != nullptr ? pbuf->allocated : 0;
    memset(np + old, 0, static_cast<size_t>(nalloc - old) * sizeof(void *));
    pbuf->ptr = np;
    pbuf->allocated = static_cast<int32_t>(nalloc);
    return true;
}

// Shortens used until the last slot is non-NULL or the array is empty. It releases nothing and
// leaves NULL gaps further down alone.
static void pbuf_drop_trailing_null(pbuf_t *pbuf)
{
    while (pbuf->used > 0 && pbuf->ptr[pbuf->used - 1] == nullptr)
        pbuf->used--;
}

// The general removal: every non-NULL element for which match() holds is taken out and
// released by freefunc; kept elements close up (dopack) or keep their index.
template <typename Match>
static int pbuf_remove_core(pbuf_t *pbuf, Match match, pbuf_func_free_t freefunc, bool dopack)
{
    if (pbuf == nullptr || pbuf->used <= 0)
        return 0;
    int removed = 0;
    int j = 0;
    int used = pbuf->used;
    // Writing back at j cannot overwrite an unread slot, as j never passes i. Since used is only
    // stored after the loop, match and freefunc see a half-packed array and must not change it.
    for (int i = 0; i < used; i++) {
        void *element = pbuf->ptr[i];
        pbuf->ptr[i] = nullptr;
        if (element == nullptr)
            continue;
        if (match(element)) {
            removed++;
            pbuf_release(freefunc, element);
            continue;
        }
        if (dopack) {
            pbuf->ptr[j++] = element;
        } else {
            // Without packing, j ends just past the last kept element, so trailing NULLs are cut
            // off. Removing C from A, NULL, B, C leaves used at 3; removing A instead leaves it at
            // 4 with B and C at their old indexes.
            pbuf->ptr[i] = element;
            j = i + 1;
        }
    }
    pbuf->used = j;
    return removed;
}

void pbuf_init(pbuf_t *pbuf, int size, int chunksize, pbuf_func_free_t func_free)
{
    if (pbuf == nullptr)
        return;
    // Absurd sizes are refused and the defaults used, so the record is always a sound array.
    if (size > PBUF_MAX_SLOTS)
        size = 0;
    if (chunksize > PBUF_MAX_SLOTS)
        chunksize = 0;
    if (size <= 0)
        size = 1;
    // Without a given chunk the array grows by half its initial size, but by at least 8 slots:
    // size 100 gives 50, size 4 gives 2 and so 8.
    if (chunksize <= 0)
        chunksize = size / 2;
    if (chunksize < 8)
        chunksize = 8;
    pbuf->used = 0;
    pbuf->ptr = static_cast<void **>(kax_calloc(static_cast<size_t>(size), sizeof(void *)));
    // When the allocation fails the record is still usable: allocated is 0, and the first addition
    // tries to allocate again through pbuf_ensure.
    pbuf->allocated = pbuf->ptr != nullptr ? size : 0;
    pbuf->chunksize = chunksize;
    pbuf->func_free = func_free;
    pbuf->func_sort = nullptr;
}

void pbuf_init_empty(pbuf_t *pbuf, int chunksize, pbuf_func_free_t func_free)
{
    if (pbuf == nullptr)
        return;
    pbuf->used = 0;
    pbuf->allocated = 0;
    pbuf->ptr = nullptr;
    pbuf->chunksize = chunksize >= 8 && chunksize <= PBUF_MAX_SLOTS ? chunksize : 8;
    pbuf->func_free = func_free;
    pbuf->func_sort = nullptr;
}

// Only grows, never shrinks. Reserving 100 slots on an empty array allocates exactly 100; the
// hundredth append grows it again, because pbuf_ensure keeps one slot spare.
int pbuf_reserve(pbuf_t *pbuf, int slots)
{
    if (pbuf == nullptr || slots < 0 || slots > PBUF_MAX_SLOTS)
        return -1;
    // One slot always stays spare.
    int64_t nalloc = std::max<int64_t>(slots, static_cast<int64_t>(pbuf->used) + 1);
    if (nalloc <= pbuf->allocated)
        return 0;
    void **np = static_cast<void **>(kax_realloc(pbuf->ptr, static_cast<size_t>(nalloc) * sizeof(void *)));
    if (np == nullptr)
        return -1;
    int64_t old = pbuf->ptr != nullptr ? pbuf->allocated : 0;
    memset(np + old, 0, static_cast<size_t>(nalloc - old) * sizeof(void *));
    pbuf->ptr = np;
    pbuf->allocated = static_cast<int32_t>(nalloc);
    return 0;
}

pbuf_t *pbuf_create(int size, int chunksize, pbuf_func_free_t func_free)
{
    pbuf_t *pbuf = static_cast<pbuf_t *>(kax_calloc(1, sizeof(pbuf_t)));
    // When the record could not be allocated, pbuf_init ignores the NULL and the caller gets NULL
    // back.
    pbuf_init(pbuf, size, chunksize, func_free);
    return pbuf;
}

// Empties the array but keeps its slots for reuse. used and each slot are reset before the element
// is released, so a release function that looks at the array finds no freed pointer in it.
void pbuf_clear(pbuf_t *pbuf)
{
    if (pbuf == nullptr)
        return;
    int used = pbuf->used;
    pbuf->used = 0;
    for (int i = 0; i < used; i++) {
        void *element = pbuf->ptr[i];
        pbuf->ptr[i] = nullptr;
        pbuf_release(pbuf->func_free, element);
    }
}

// For a record embedded in another structure: releases the elements and the slot array, not the
// record. Chunk size and functions stay set, so later additions start from an empty allocation.
void pbuf_destroy(pbuf_t *pbuf)
{
    if (pbuf == nullptr)
        return;
    pbuf_clear(pbuf);
    kax_free(pbuf->ptr);
    pbuf->ptr = nullptr;
    pbuf->allocated = 0;
}

// For a record from pbuf_create, as the record itself goes to kax_free too.
void pbuf_free(pbuf_t *pbuf)
{
    if (pbuf == nullptr)
        return;
    pbuf_destroy(pbuf);
    kax_free(pbuf);
}

void pbuf_free_ptr(pbuf_t **p)
{
    if (p == nullptr)
        return;
    pbuf_free(*p);
    *p = nullptr;
}

// Lower-bound bisection: the slot for element in a sorted array, or -1 when an equal
// element is present (it stays the caller's).
static int pbuf_sorted_slot(const pbuf_t *pbuf, const void *element)
{
    int low = 0;
    int high = pbuf->used;
    while (low < high) {
        int mid = low + (high - low) / 2;
        // The comparison receives elements, not slot addresses, and it also receives any NULL slot
        // the bisection lands on. For 10, 20, 30 and a new 25, the middle 20 moves low to 2, then
        // 30 moves high to 2: slot 2.
        if (pbuf->func_sort(pbuf->ptr[mid], element) < 0)
            low = mid + 1;
        else
            high = mid;
    }
    if (low < pbuf->used && pbuf->func_sort(pbuf->ptr[low], element) == 0)
        return -1;
    return low;
}

// Adds element at the front or the end, or at its place when the array is sorted.
static void pbuf_add(pbuf_t *pbuf, void *element, bool front)
{
    // Every refusal is silent and leaves element with the caller; only an unchanged pbuf_size
    // shows it.
    if (pbuf == nullptr || !pbuf_ensure(pbuf, 1))
        return;
    // On a sorted array front has no effect. The slot is searched after the growth, so a refused
    // duplicate may still have enlarged the allocation.
    int pos = pbuf->func_sort != nullptr ? pbuf_sorted_slot(pbuf, element) : front ? 0 : pbuf->used;
    if (pos < 0)
        return;
    if (pos < pbuf->used)
        memmove(pbuf->ptr + pos + 1, pbuf->ptr + pos,
                static_cast<size_t>(pbuf->used - pos) * sizeof(void *));
    pbuf->ptr[pos] = element;
    pbuf->used++;
}

void pbuf_append(pbuf_t *pbuf, void *element) { pbuf_add(pbuf, element, false); }

void pbuf_insert(pbuf_t *pbuf, void *element) { pbuf_add(pbuf, element, true); }

void pbuf_putat(pbuf_t *pbuf, int index, void *element)
{
    if (pbuf == nullptr || index < 0)
        return;
    // Writing past the end makes the skipped slots part of the array as NULLs. With used 3 and
    // index 6, four more slots are requested, and slots 3 to 5 read as NULL.
    if (index >= pbuf->used && !pbuf_ensure(pbuf, static_cast<int64_t>(index) + 1 - pbuf->used))
        return;
    void *old = pbuf->ptr[index];
    pbuf->ptr[index] = element;
    if (index >= pbuf->used)
        pbuf->used = index + 1;
    // Storing the pointer the slot already holds must not free it.
    if (old != element)
        pbuf_release(pbuf->func_free, old);
    // Storing NULL in the last slot shortens the array, together with any NULLs before it.
    pbuf_drop_trailing_null(pbuf);
}

// Copies pointers only, so afterwards both arrays hold the same elements and at most one may
// release them. It adds all of tail or, when the growth fails, nothing.
void pbuf_appendall(pbuf_t *pbuf, const pbuf_t *tail)
{
    if (pbuf == nullptr || tail == nullptr || tail->used <= 0)
        return;
    int n = tail->used;
    if (!pbuf_ensure(pbuf, n))
        return;
    // tail may be pbuf itself: read its slots only after the growth above.
    memcpy(pbuf->ptr + pbuf->used, tail->ptr, static_cast<size_t>(n) * sizeof(void *));
    pbuf->used += n;
    // Sorting everything again restores the order in one go. Unlike pbuf_add it keeps elements
    // that compare equal, the existing ones ahead of those from tail.
    if (pbuf->func_sort != nullptr) {
        pbuf_func_sort_t cmp = pbuf->func_sort;
        std::stable_sort(pbuf->ptr, pbuf->ptr + pbuf->used,
                         [cmp](const void *a, const void *b) { return cmp(a, b) < 0; });
    }
}

// A positive amount shifts all elements up and leaves that many NULL slots in front; a negative
// one releases that many leading slots and closes up. Dropping more than used does nothing at all.
void pbuf_move(pbuf_t *pbuf, int amount)
{
    if (pbuf == nullptr || amount == 0)
        return;
    if (amount > 0) {
        if (!pbuf_ensure(pbuf, amount))
            return;
        memmove(pbuf->ptr + amount, pbuf->ptr, static_cast<size_t>(pbuf->used) * sizeof(void *));
        memset(pbuf->ptr, 0, static_cast<size_t>(amount) * sizeof(void *));
        pbuf->used += amount;
        return;
    }
    // Negated in 64 bits, because the most negative int has no positive counterpart.
    int64_t n = -static_cast<int64_t>(amount);
    if (n > pbuf->used)
        return;
    int count = static_cast<int>(n);
    for (int i = 0; i < count; i++) {
        void *element = pbuf->ptr[i];
        pbuf->ptr[i] = nullptr;
        pbuf_release(pbuf->func_free, element);
    }
    int used = pbuf->used;
    memmove(pbuf->ptr, pbuf->ptr + count, static_cast<size_t>(used - count) * sizeof(void *));
    // The move leaves stale copies in the last count slots. Clearing them keeps the rule that
    // slots beyond used are NULL, on which pbuf_putat relies when it releases the old content.
    memset(pbuf->ptr + used - count, 0, static_cast<size_t>(count) * sizeof(void *));
    pbuf->used = used - count;
}

int pbuf_size(const pbuf_t *pbuf)
{
    return pbuf != nullptr ? pbuf->used : 0;
}

// NULL can mean an index out of range as well as an empty slot within it.
void *pbuf_getat(const pbuf_t *pbuf, int index)
{
    if (pbuf == nullptr || index < 0 || index >= pbuf->used)
        return nullptr;
    return pbuf->ptr[index];
}

// The first element (NULL slots skipped) for which func(element, arg) says yes.
template <typename Func, typename Arg>
static void *pbuf_find_core(const pbuf_t *pbuf, Func func, Arg arg)
{
    if (pbuf == nullptr || func == nullptr)
        return nullptr;
    for (int i = 0; i < pbuf->used; i++) {
        void *element = pbuf->ptr[i];
        if (element != nullptr && func(element, arg))
            return element;
    }
    return nullptr;
}

void *pbuf_find(const pbuf_t *pbuf, pbuf_func_find_t func, const void *arg)
{
    return pbuf_find_core(pbuf, func, arg);
}

void *pbuf_find_rw(const pbuf_t *pbuf, pbuf_func_find_rw_t func, void *arg)
{
    return pbuf_find_core(pbuf, func, arg);
}

void pbuf_foreach(const pbuf_t *pbuf, pbuf_func_foreach_t func, void *arg)
{
    if (pbuf == nullptr || func == nullptr)
        return;
    // used and ptr are read anew at each step, so elements func appends are visited too, while one
    // that closes the gap after func removes the current element is skipped.
    for (int i = 0; i < pbuf->used; i++)
        if (pbuf->ptr[i] != nullptr)
            func(pbuf->ptr[i], arg);
}

void pbuf_foreach_ro(const pbuf_t *pbuf, pbuf_func_foreach_ro_t func, const void *arg)
{
    if (pbuf == nullptr || func == nullptr)
        return;
    for (int i = 0; i < pbuf->used; i++)
        if (pbuf->ptr[i] != nullptr)
            func(pbuf->ptr[i], arg);
}

int pbuf_removebyfunc2(pbuf_t *pbuf, pbuf_func_find_rw_t func, void *arg,
                       pbuf_func_free_t freefunc, int dopack)
{
    // A NULL func matches nothing, yet with dopack the NULL gaps are still closed. The given
    // freefunc applies here, not the array's own func_free.
    return pbuf_remove_core(
        pbuf, [func, arg](void *element) { return func != nullptr && func(element, arg) != 0; },
        freefunc, dopack != 0);
}

int pbuf_removebyfunc(pbuf_t *pbuf, pbuf_func_find_rw_t func, void *arg)
{
    if (pbuf == nullptr)
        return 0;
    return pbuf_removebyfunc2(pbuf, func, arg, pbuf->func_free, 1);
}

int pbuf_removebyfunc_ro(pbuf_t *pbuf, pbuf_func_find_ro_t func, const void *arg)
{
    if (pbuf == nullptr)
        return 0;
    return pbuf_remove_core(
        pbuf, [func, arg](void *element) { return func != nullptr && func(element, arg) != 0; },
        pbuf->func_free, true);
}

int pbuf_remove2(pbuf_t *pbuf, const void *element, pbuf_func_free_t freefunc)
{
    if (pbuf == nullptr || element == nullptr)
        return 0;
    // Returns the number of slots emptied, not of elements released. The pass itself uses
    // PBUF_NOFREE so that a pointer held in three slots gives 3 but is released once.
    int removed = pbuf_remove_core(
        pbuf, [element](void *e) { return pbuf_cmp_pointer(e, element) != 0; }, PBUF_NOFREE, true);
    // The pointer may have sat in several slots; it is one element and is released once.
    if (removed > 0)
        pbuf_release(freefunc, const_cast<void *>(element));
    return removed;
}

// A sorted array is searched like an unsorted one: the result is the same and no
// comparison of addresses against the array's own order is needed.
int pbuf_remove(pbuf_t *pbuf, const void *element)
{
    if (pbuf == nullptr)
        return 0;
    return pbuf_remove2(pbuf, element, pbuf->func_free);
}

int pbuf_clearat(pbuf_t *pbuf, int index)
{
    if (pbuf == nullptr || index < 0 || index >= pbuf->used)
        return 0;
    void *element = pbuf->ptr[index];
    if (element == nullptr)
        return 0;
    pbuf->ptr[index] = nullptr;
    // The other elements keep their indexes. Clearing slot 2 of A, NULL, B leaves used at 1.
    pbuf_drop_trailing_null(pbuf);
    pbuf_release(pbuf->func_free, element);
    return 1;
}

void *pbuf_extractfirst(pbuf_t *pbuf)
{
    // A NULL first slot ends it here even when later slots are filled.
    if (pbuf == nullptr || pbuf->used <= 0 || pbuf->ptr[0] == nullptr)
        return nullptr;
    void *element = pbuf->ptr[0];
    // Ownership passes to the caller, so other slots holding the same pointer are emptied as well.
    // The pass also closes NULL gaps and costs time in proportion to used.
    pbuf_remove_core(pbuf, [element](void *e) { return e == element; }, PBUF_NOFREE, true);
    return element;
}

void *pbuf_extractlast(pbuf_t *pbuf)
{
    if (pbuf == nullptr || pbuf->used <= 0)
        return nullptr;
    // Takes just one slot in constant time. A NULL last slot is consumed too and returned as NULL.
    pbuf->used--;
    void *element = pbuf->ptr[pbuf->used];
    pbuf->ptr[pbuf->used] = nullptr;
    return element;
}

int pbuf_compress(pbuf_t *pbuf)
{
    // Nothing matches, so the packing pass only squeezes out the NULL slots, keeping the order.
    pbuf_remove_core(pbuf, [](void *) { return false; }, PBUF_NOFREE, true);
    return 0;
}

void pbuf_unique(pbuf_t *pbuf, pbuf_func_sort_t func)
{
    if (pbuf == nullptr || func == nullptr || pbuf->used < 2)
        return;
    int used = pbuf->used;
    int j = 0;
    for (int i = 0; i < used; i++) {
        void *element = pbuf->ptr[i];
        pbuf->ptr[i] = nullptr;
        if (element == nullptr)
            continue;
        // Compares only with the last kept element, so equal elements must already be adjacent, as
        // after pbuf_sort with the same func. func expects slot addresses, hence the address of
        // the local variable. From A1, A2, B with A1 equal to A2, A1 and B remain.
        if (j == 0 || func(&pbuf->ptr[j - 1], &element) != 0) {
            pbuf->ptr[j++] = element;
            continue;
        }
        // A second slot holding the kept pointer itself is dropped, not released.
        if (element != pbuf->ptr[j - 1])
            pbuf_release(pbuf->func_free, element);
    }
    pbuf->used = j;
}

void pbuf_sort(pbuf_t *pbuf, pbuf_func_sort_t func)
{
    if (pbuf == nullptr || func == nullptr || pbuf->used < 2)
        return;
    // func also gets slots that hold NULL. func_sort is not set by this, so later appends go to
    // the end; on an array that has one, an order differing from it would mislead the bisection.
    qsort(pbuf->ptr, static_cast<size_t>(pbuf->used), sizeof(void *), func);
}

// Each slot swaps with a strictly later one, so every element leaves its place.
void pbuf_randomize(pbuf_t *pbuf)
{
    if (pbuf == nullptr || pbuf->used < 2)
        return;
    for (int i = 0; i < pbuf->used - 1; i++) {
        uint32_t r = static_cast<uint32_t>(ssl_random());
        // The unsigned remainder keeps k within i + 1 and used - 1: with 5 elements and i = 1, r %
        // 3 gives 0 to 2 and k 2 to 4. The loop stops before the last slot, where the divisor
        // would be zero.
        int k = static_cast<int>(r % static_cast<uint32_t>(pbuf->used - 1 - i)) + i + 1;
        std::swap(pbuf->ptr[i], pbuf->ptr[k]);
    }
}

// Follows the find convention, 1 for a match, the reverse of a comparison, where 0 means equal.
int pbuf_cmp_pointer(void *element, const void *arg)
{
    return element == arg ? 1 : 0;
}

int pbuf_diff_pointer(const void *a, const void *b)
{
    uintptr_t x = reinterpret_cast<uintptr_t>(a);
    uintptr_t y = reinterpret_cast<uintptr_t>(b);
    // Compared rather than subtracted, as the difference of two addresses need not fit an int.
    return x > y ? 1 : (x < y ? -1 : 0);
}

// The form for pbuf_sort and pbuf_unique, which pass slot addresses; pbuf_diff_pointer suits
// func_sort, which gets the elements themselves.
int pbuf_diff_pointer2(const void *slot_a, const void *slot_b)
{
    return pbuf_diff_pointer(*static_cast<void *const *>(slot_a), *static_cast<void *const *>(slot_b));
}
