// list_t: the thread-safe container behind work queues, sessions, caches and per-user
// message queues. One facade over implementations chosen by type at creation (a linked
// list and an AVL tree), looked up in a registrar table. Every operation runs under the
// mutex of the list's condition object `nonempty`, so consumers can wait on it for items;
// `permanentlock` lets a caller make several operations atomic.
// Lock order: `permanentlock` before the mutex of `nonempty`.
#pragma once
#include "runtime/mutex.h"
#include "runtime/pbuf.h"

enum listtype_t {
    LISTTYPE_LL = 0,
    LISTTYPE_AVL_KELTO = 1,
};

// 3-way comparison given at creation: (item or new item, item or key).
typedef int (*list_compare_func_t)(const void *item, const void *key);
// Predicate of list_search and list_extractbyfunc: non-zero accepts. LIST_SEARCH_STOP
// rejects the item and ends the search without one: the predicate knows that no later
// item in the list's order can be accepted.
typedef int (*list_search_func_t)(void *item, const void *arg);
#define LIST_SEARCH_STOP (-1)
// Predicate of list_extractall: non-zero accepts.
typedef int (*list_extract_all_func_t)(void *item, void *arg);
typedef void (*list_foreach_func_t)(void *item, void *arg);
typedef void (*list_destroy_func_t)(void *item);

struct list_t {
    listtype_t type;
    mutex_t *permanentlock;
    kaxcond_t *nonempty;
    int isdirty;
    void *list;
    list_destroy_func_t item_destroy_func;
    // Operation slots, filled by the implementation's registrar.
    void (*func_destroy)(void *record, list_destroy_func_t destroy_func);
    int (*func_size)(void *record);
    void (*func_insert)(void *record, void *item);
    void (*func_insertx)(void *record, void *item);
    void *(*func_extractfirst)(void *record);
    void (*func_foreach)(void *record, list_foreach_func_t func, void *arg);
    void *(*func_xsearch)(void *record, list_search_func_t func, const void *arg);
    void *(*func_find)(void *record, const void *key);
    void *(*func_extract)(void *record, const void *key);
    void *(*func_extractbyfunc)(void *record, list_search_func_t func, const void *arg);
    pbuf_t *(*func_extractall)(void *record, list_extract_all_func_t func, void *arg);
    // The last item in the list's order; NULL slot: the type does not know it.
    void *(*func_last)(void *record);
};

// Creates the implementation record with the comparison, stores it in `list` and fills
// the slots. It may read list->item_destroy_func, which is set before it runs.
typedef void (*list_registrar_t)(list_t *list, list_compare_func_t compare_func);

struct list_registrarentry_t {
    listtype_t type;
    list_registrar_t registrar;
};

// Registrar table. The table exists from before main to exit; adding the same type with the
// same registrar twice keeps one entry.
void list_init_registrars(void);
void list_add_registrar(listtype_t type, list_registrar_t registrar);
void list_clear_registrars(void);

// NULL (with an ERROR line) when no registrar knows the type. A NULL item_destroy_func
// means that items left at destroy are released with kax_free.
list_t *list_create(listtype_t type, list_compare_func_t compare_func,
                    list_destroy_func_t item_destroy_func);
list_t *list_create_fast(listtype_t type, list_compare_func_t compare_func);
void list_destroy(list_t *list);

// Facade operations; all accept NULL. Functions given to them run under the list's
// mutex and must not call operations of the same list.
int list_size(list_t *list);
void list_insert(list_t *list, void *item);
// After equal items; sets the woken flag. Without comparison: first in, first out.
void list_insertx(list_t *list, void *item);
void *list_extractfirst(list_t *list);
// msecs <= 0 waits without limit. NULL when the time ran out or when woken without item.
void *list_timed_extractfirst(list_t *list, int msecs);
void list_foreach(list_t *list, list_foreach_func_t func, void *arg);
// Linked lists only; NULL on a list type without search.
void *list_search(list_t *list, list_search_func_t func, const void *arg);
void *list_find(list_t *list, const void *key);
void *list_extract(list_t *list, const void *key);
void *list_extractbyfunc(list_t *list, list_search_func_t func, const void *arg);
// The same, with *last set first, under the same hold of the list, to the list's last item
// in its order (NULL when it is empty or its type does not know it), for func to read.
void *list_extractbyfunc_last(list_t *list, list_search_func_t func, const void *arg,
                              void **last);
// The accepted items in list order, in an array that does not own them; the caller owns
// the items and the array. NULL when nothing was accepted.
pbuf_t *list_extractall(list_t *list, list_extract_all_func_t func, void *arg);
void list_wakeup(list_t *list);
// 1 when the list holds items, else 0 when woken (or already flagged by list_wakeup or
// list_insertx), or the time-out code of kaxcond_wait. msecs <= 0 waits without limit.
int list_timedwait(list_t *list, int msecs);
void list_setdirty(list_t *list, int flag);

// permanentlock: 1 when locked, 0 for NULL.
int list_lock(list_t *list);
void list_unlock(list_t *list);
void list_unlock_ptr(list_t **p);
