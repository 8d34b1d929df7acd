// Replaceable objects. The hold count and the replaced mark change together in one atomic
// word, so exactly one party sees "replaced and unheld" and frees it.
#include "runtime/refobj.h"

#include <sched.h>

#include "runtime/memory.h"

static void refobj_free(refobj_t *obj)
{
    if (obj->func_free == nullptr)
        kax_free(obj->p);
    else if (obj->func_free != PBUF_NOFREE)
        obj->func_free(obj->p);
    delete obj;
}

static refobj_t *refobj_create(void *p, pbuf_func_free_t func_free)
{
    if (p == nullptr)
        return nullptr;
    refobj_t *obj = new refobj_t;
    obj->p = p;
    obj->func_free = func_free;
    return obj;
}

// One hold in the object's state word.
static const unsigned REFOBJ_HOLD = 2;

refcounter_t *refcounter_create(void *p, pbuf_func_free_t func_free)
{
    refcounter_t *counter = new refcounter_t;
    counter->lock = mutex_create();
    counter->current.store(refobj_create(p, func_free));
    return counter;
}

void refcounter_set(refcounter_t *counter, void *p, pbuf_func_free_t func_free)
{
    if (counter == nullptr)
        return;
    refobj_t *obj = refobj_create(p, func_free);
    mutex_lock(counter->lock);
    refobj_t *old = counter->current.exchange(obj);
    // A reader counted on a side read current before the swap, or will read the new one.
    // Each side is waited for once after the swap; turning the phase first sends new
    // readers to the other side, so that the wait ends however busy the readers are.
    for (int round = 0; round < 2; round++) {
        unsigned side = counter->phase.load() & 1;
        counter->phase.store(side ^ 1);
        while (counter->entering[side].load() != 0)
            sched_yield();
    }
    mutex_unlock(counter->lock);
    // Nobody can take a new hold on it now. Unheld, it goes at once; else its last holder
    // frees it.
    if (old != nullptr && old->state.fetch_or(REFOBJ_FLAG_REPLACED) == 0)
        refobj_free(old);
}

refobj_t *refcounter_get(refcounter_t *counter, void **pp)
{
    if (pp != nullptr)
        *pp = nullptr;
    if (counter == nullptr)
        return nullptr;
    unsigned side = counter->phase.load() & 1;
    counter->entering[side].fetch_add(1);
    refobj_t *obj = counter->current.load();
    if (obj != nullptr) {
        obj->state.fetch_add(REFOBJ_HOLD);
        if (pp != nullptr)
            *pp = obj->p;
    }
    counter->entering[side].fetch_sub(1);
    return obj;
}

void refobj_release(refobj_t *obj)
{
    if (obj == nullptr)
        return;
    if (obj->state.fetch_sub(REFOBJ_HOLD) == (REFOBJ_HOLD | REFOBJ_FLAG_REPLACED))
        refobj_free(obj);
}

void refobj_release_ptr(refobj_t **p)
{
    if (p == nullptr)
        return;
    refobj_release(*p);
    *p = nullptr;
}

void refcounter_free(refcounter_t *counter)
{
    if (counter == nullptr)
        return;
    refcounter_set(counter, nullptr, nullptr);
    mutex_destroy(counter->lock);
    delete counter;
}
