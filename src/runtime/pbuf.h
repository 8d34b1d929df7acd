// pbuf_t: the one growable array of pointer slots. It knows how to release its elements
// (func_free) and may be kept sorted by a comparison of elements (func_sort), in which
// case inserts keep the order and refuse an element equal to one already present.
// Slots may hold NULL; most operations skip NULL slots. No lock: the owner's applies.
#pragma once
#include <cstdint>

typedef void (*pbuf_func_free_t)(void *element);
// As func_sort: called with two elements (the one in the array first). As the argument
// of pbuf_sort and pbuf_unique: called with the addresses of two slots, like qsort.
typedef int (*pbuf_func_sort_t)(const void *a, const void *b);
typedef int (*pbuf_func_find_t)(void *element, const void *arg);
typedef int (*pbuf_func_find_ro_t)(void *element, const void *arg);
typedef int (*pbuf_func_find_rw_t)(void *element, void *arg);
typedef void (*pbuf_func_foreach_t)(void *element, void *arg);
typedef void (*pbuf_func_foreach_ro_t)(void *element, const void *arg);

// func_free value for an array that does not own its elements and never frees them.
#define PBUF_NOFREE ((pbuf_func_free_t)(intptr_t)-1)

// Upper bound on slots: sizes, indexes and shifts beyond it are refused, which keeps the
// growth arithmetic inside the 32-bit counters.
#define PBUF_MAX_SLOTS (1 << 28)

struct pbuf_t {
    int32_t used;
    int32_t allocated;
    int32_t chunksize;
    void **ptr;
    pbuf_func_free_t func_free;
    pbuf_func_sort_t func_sort;
};

// Life cycle; all accept NULL.
void pbuf_init(pbuf_t *pbuf, int size, int chunksize, pbuf_func_free_t func_free);
// As pbuf_init, but with no array until the first element or pbuf_reserve: for records
// that exist by the million and mostly stay empty.
void pbuf_init_empty(pbuf_t *pbuf, int chunksize, pbuf_func_free_t func_free);
// Makes the array hold at least slots elements (one more than used when that is more): an
// array that grows gets exactly that, not a whole chunk. 0, or -1 (unchanged) for a
// negative or absurd request or when the allocation fails.
int pbuf_reserve(pbuf_t *pbuf, int slots);
pbuf_t *pbuf_create(int size, int chunksize, pbuf_func_free_t func_free);
void pbuf_clear(pbuf_t *pbuf);
void pbuf_destroy(pbuf_t *pbuf);
void pbuf_free(pbuf_t *pbuf);
void pbuf_free_ptr(pbuf_t **p);

// Adding.
void pbuf_append(pbuf_t *pbuf, void *element);
void pbuf_insert(pbuf_t *pbuf, void *element);
void pbuf_putat(pbuf_t *pbuf, int index, void *element);
void pbuf_appendall(pbuf_t *pbuf, const pbuf_t *tail);
void pbuf_move(pbuf_t *pbuf, int amount);

// Reading.
int pbuf_size(const pbuf_t *pbuf);
void *pbuf_getat(const pbuf_t *pbuf, int index);
void *pbuf_find(const pbuf_t *pbuf, pbuf_func_find_t func, const void *arg);
void *pbuf_find_rw(const pbuf_t *pbuf, pbuf_func_find_rw_t func, void *arg);
void pbuf_foreach(const pbuf_t *pbuf, pbuf_func_foreach_t func, void *arg);
void pbuf_foreach_ro(const pbuf_t *pbuf, pbuf_func_foreach_ro_t func, const void *arg);

// Removing. freefunc: NULL means kax_free, PBUF_NOFREE means not released.
int pbuf_removebyfunc2(pbuf_t *pbuf, pbuf_func_find_rw_t func, void *arg,
                       pbuf_func_free_t freefunc, int dopack);
int pbuf_removebyfunc(pbuf_t *pbuf, pbuf_func_find_rw_t func, void *arg);
int pbuf_removebyfunc_ro(pbuf_t *pbuf, pbuf_func_find_ro_t func, const void *arg);
int pbuf_remove2(pbuf_t *pbuf, const void *element, pbuf_func_free_t freefunc);
int pbuf_remove(pbuf_t *pbuf, const void *element);
int pbuf_clearat(pbuf_t *pbuf, int index);
void *pbuf_extractfirst(pbuf_t *pbuf);
void *pbuf_extractlast(pbuf_t *pbuf);
int pbuf_compress(pbuf_t *pbuf);
void pbuf_unique(pbuf_t *pbuf, pbuf_func_sort_t func);

// Ordering.
void pbuf_sort(pbuf_t *pbuf, pbuf_func_sort_t func);
void pbuf_randomize(pbuf_t *pbuf);

// Comparison helpers.
int pbuf_cmp_pointer(void *element, const void *arg);
int pbuf_diff_pointer(const void *a, const void *b);
int pbuf_diff_pointer2(const void *slot_a, const void *slot_b);
