// The list facade and its registrar table.
#include "runtime/listtype.h"

#include <mutex>

#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/scope.h"

// Constant-initialised, so it is usable from any static initialiser, whatever the order.
static pbuf_t *g_registrars = nullptr;
// Guards the table: tests and programs may register from more than one place.
static std::mutex g_registrars_lock;

void list_init_registrars(void)
{
    std::lock_guard<std::mutex> guard(g_registrars_lock);
    // Keeps a table that list_add_registrar has already made, so registrations from static
    // initialisers that ran earlier survive.
    if (g_registrars == nullptr)
        g_registrars = pbuf_create(4, 0, nullptr);
}

// Creates the table on demand, since a static initialiser elsewhere may register before
// g_registrar_table_life is constructed. A second registrar for a known type is appended too, but
// find_registrar returns the first one registered.
void list_add_registrar(listtype_t type, list_registrar_t registrar)
{
    std::lock_guard<std::mutex> guard(g_registrars_lock);
    if (g_registrars == nullptr)
        g_registrars = pbuf_create(4, 0, nullptr);
    for (int i = 0; i < pbuf_size(g_registrars); i++) {
        auto *e = static_cast<list_registrarentry_t *>(pbuf_getat(g_registrars, i));
        if (e != nullptr && e->type == type && e->registrar == registrar)
            return;
    }
    auto *entry = static_cast<list_registrarentry_t *>(kax_calloc(1, sizeof(list_registrarentry_t)));
    entry->type = type;
    entry->registrar = registrar;
    pbuf_append(g_registrars, entry);
}

void list_clear_registrars(void)
{
    std::lock_guard<std::mutex> guard(g_registrars_lock);
    pbuf_free(g_registrars);
    g_registrars = nullptr;
}

namespace {
// The table lives from before main to exit.
struct registrar_table_life_t {
    registrar_table_life_t() { list_init_registrars(); }
    ~registrar_table_life_t() { list_clear_registrars(); }
};
registrar_table_life_t g_registrar_table_life;
} // namespace

// The lock is released on return, so create_list runs the registrar without holding it.
static list_registrar_t find_registrar(listtype_t type)
{
    std::lock_guard<std::mutex> guard(g_registrars_lock);
    for (int i = 0; i < pbuf_size(g_registrars); i++) {
        auto *e = static_cast<list_registrarentry_t *>(pbuf_getat(g_registrars, i));
        if (e != nullptr && e->type == type)
            return e->registrar;
    }
    return nullptr;
}

static list_t *create_list(const char *caller, listtype_t type, list_compare_func_t compare_func,
                           list_destroy_func_t item_destroy_func)
{
    list_registrar_t registrar = find_registrar(type);
    if (registrar == nullptr) {
        xlog(XLOG_ERROR, "%s: Internal error: Can't find list type %d\n", caller,
             static_cast<int>(type));
        return nullptr;
    }
    // Zeroed, so a slot the registrar leaves alone stays NULL; the facade tests func_insertx,
    // func_xsearch and func_last for that. The flag isdirty starts at 0.
    auto *list = static_cast<list_t *>(kax_calloc(1, sizeof(list_t)));
    list->type = type;
    list->permanentlock = mutex_create();
    list->nonempty = kaxcond_create();
    list->item_destroy_func = item_destroy_func;
    registrar(list, compare_func);
    return list;
}

list_t *list_create(listtype_t type, list_compare_func_t compare_func,
                    list_destroy_func_t item_destroy_func)
{
    return create_list("list_create", type, compare_func, item_destroy_func);
}

list_t *list_create_fast(listtype_t type, list_compare_func_t compare_func)
{
    return create_list("list_create_fast", type, compare_func, nullptr);
}

// Takes no lock, and the mutex and condition are gone before the items are released. The caller
// must make sure that no other thread still uses the list, and the item destroy function must not
// call back into it.
void list_destroy(list_t *list)
{
    if (list == nullptr)
        return;
    mutex_destroy(list->permanentlock);
    kaxcond_free(list->nonempty);
    list->func_destroy(list->list, list->item_destroy_func ? list->item_destroy_func : kax_free);
    kax_free(list);
}

// Holds the mutex of the list's condition object until the end of the enclosing block.
#define LIST_HOLD(list)                        \
    kaxcond_t *list_held = (list)->nonempty; \
    kaxcond_lock(list_held);                   \
    ZOV_CLEANUP(kaxcond_unlock_ptr, &list_held)

// The count is taken under the hold, which ends on return, so other threads may have changed the
// list by the time the caller looks at it.
int list_size(list_t *list)
{
    if (list == nullptr)
        return 0;
    LIST_HOLD(list);
    return list->func_size(list->list);
}

// Leaves isdirty alone, unlike list_insertx: a list_timedwait that starts later still waits before
// it reports this item.
void list_insert(list_t *list, void *item)
{
    if (list == nullptr)
        return;
    LIST_HOLD(list);
    list->func_insert(list->list, item);
    kaxcond_broadcast_locked(list->nonempty);
}

void list_insertx(list_t *list, void *item)
{
    if (list == nullptr)
        return;
    LIST_HOLD(list);
    // An implementation without it (the tree) already places new items after equal ones.
    if (list->func_insertx != nullptr)
        list->func_insertx(list->list, item);
    else
        list->func_insert(list->list, item);
    // The broadcast reaches only threads already waiting. The flag keeps the event for a consumer
    // that is busy now, whose next list_timedwait then skips its wait.
    list->isdirty = 1;
    kaxcond_broadcast_locked(list->nonempty);
}

void *list_extractfirst(list_t *list)
{
    if (list == nullptr)
        return nullptr;
    LIST_HOLD(list);
    list->isdirty = 0;
    void *item = list->func_extractfirst(list->list);
    // Removals broadcast as well, so a waiter can wake to a list that has become shorter, not
    // longer.
    if (item != nullptr)
        kaxcond_broadcast_locked(list->nonempty);
    return item;
}

void *list_timed_extractfirst(list_t *list, int msecs)
{
    if (list == nullptr)
        return nullptr;
    LIST_HOLD(list);
    void *item = list->func_extractfirst(list->list);
    // The first look and the start of the wait share one hold, so no insert can slip in between.
    // There is a single wait and no loop: if another consumer takes the item first, or the wake-up
    // came from a removal, the result is NULL before the time is up. Callers must not read NULL as
    // a time-out.
    if (item == nullptr && kaxcond_wait(list->nonempty, msecs) == 0)
        item = list->func_extractfirst(list->list);
    return item;
}

void list_foreach(list_t *list, list_foreach_func_t func, void *arg)
{
    if (list == nullptr)
        return;
    LIST_HOLD(list);
    list->func_foreach(list->list, func, arg);
}

void *list_search(list_t *list, list_search_func_t func, const void *arg)
{
    if (list == nullptr || list->func_xsearch == nullptr)
        return nullptr;
    LIST_HOLD(list);
    return list->func_xsearch(list->list, func, arg);
}

// The item stays in the list and the hold ends on return. A caller that goes on using the item
// needs its own protection against another thread extracting and freeing it, such as list_lock
// taken by all parties.
void *list_find(list_t *list, const void *key)
{
    if (list == nullptr)
        return nullptr;
    LIST_HOLD(list);
    return list->func_find(list->list, key);
}

// The item passes to the caller; item_destroy_func is not run on it.
void *list_extract(list_t *list, const void *key)
{
    if (list == nullptr)
        return nullptr;
    LIST_HOLD(list);
    list->isdirty = 0;
    void *item = list->func_extract(list->list, key);
    if (item != nullptr)
        kaxcond_broadcast_locked(list->nonempty);
    return item;
}

void *list_extractbyfunc(list_t *list, list_search_func_t func, const void *arg)
{
    if (list == nullptr)
        return nullptr;
    LIST_HOLD(list);
    // Cleared even when func accepts nothing. A consumer whose entries are not due yet thus waits
    // in its next list_timedwait instead of spinning on an old flag.
    list->isdirty = 0;
    void *item = list->func_extractbyfunc(list->list, func, arg);
    if (item != nullptr)
        kaxcond_broadcast_locked(list->nonempty);
    return item;
}

void *list_extractbyfunc_last(list_t *list, list_search_func_t func, const void *arg,
                              void **last)
{
    *last = nullptr;
    if (list == nullptr)
        return nullptr;
    LIST_HOLD(list);
    // Read before the extraction, so *last may be the very item that func then accepts. Linked
    // lists leave this slot empty, and *last stays NULL for them.
    if (list->func_last != nullptr)
        *last = list->func_last(list->list);
    list->isdirty = 0;
    void *item = list->func_extractbyfunc(list->list, func, arg);
    if (item != nullptr)
        kaxcond_broadcast_locked(list->nonempty);
    return item;
}

pbuf_t *list_extractall(list_t *list, list_extract_all_func_t func, void *arg)
{
    if (list == nullptr)
        return nullptr;
    LIST_HOLD(list);
    list->isdirty = 0;
    pbuf_t *items = list->func_extractall(list->list, func, arg);
    // One answer for every list type: an empty array (the tree's) becomes NULL, so a
    // caller that only frees a non-NULL result with items in it leaks nothing.
    if (items != nullptr && pbuf_size(items) == 0)
        pbuf_free_ptr(&items);
    // One broadcast covers the whole batch.
    if (items != nullptr)
        kaxcond_broadcast_locked(list->nonempty);
    return items;
}

void list_wakeup(list_t *list)
{
    if (list == nullptr)
        return;
    LIST_HOLD(list);
    // Set along with the broadcast, so that a wake-up sent while nobody waits is not lost.
    list->isdirty = 1;
    kaxcond_broadcast_locked(list->nonempty);
}

int list_timedwait(list_t *list, int msecs)
{
    if (list == nullptr)
        return 0;
    LIST_HOLD(list);
    int rc = 0;
    // Only a wake-up (list_wakeup, list_insertx) ends the wait early: consumers whose
    // queues hold entries that are not due yet rely on waiting out their time here.
    if (!list->isdirty)
        rc = kaxcond_wait(list->nonempty, msecs);
    // Items present override a time-out code. The flag then stays set until an extraction or
    // list_setdirty clears it, so further calls return 1 at once. On an empty list it is used up:
    // after one list_wakeup, the first call returns 0 immediately and the second waits its full
    // time unless woken again.
    if (list->func_size(list->list) > 0)
        rc = 1;
    else
        list->isdirty = 0;
    return rc;
}

// Does not broadcast: it only decides whether the next list_timedwait waits (0) or returns without
// waiting (non-zero).
void list_setdirty(list_t *list, int flag)
{
    if (list == nullptr)
        return;
    LIST_HOLD(list);
    list->isdirty = flag;
}

// The facade operations do not take this lock themselves, so it holds off only threads that also
// call list_lock.
int list_lock(list_t *list)
{
    if (list == nullptr)
        return 0;
    mutex_lock(list->permanentlock);
    return 1;
}

void list_unlock(list_t *list)
{
    if (list != nullptr)
        mutex_unlock(list->permanentlock);
}

// Clears the caller's pointer, so a second call on the same variable does nothing.
void list_unlock_ptr(list_t **p)
{
    if (p == nullptr)
        return;
    list_unlock(*p);
    *p = nullptr;
}
