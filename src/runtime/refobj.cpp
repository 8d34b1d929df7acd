// Replaceable objects. The hold count and the replaced mark change together in one atomic
// word, so exactly one party sees "replaced and unheld" and frees it.
#include "runtime/refobj.h"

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
    refcounter_t *counter = static_cast<refcounter_t *>(kax_calloc(1, sizeof(refcounter_t)));
    counter->lock = mutex_create();
    counter->current = refobj_create(p, func_free);
    return counter;
}

void refcounter_set(refcounter_t *counter, void *p, pbuf_func_free_t func_free)
{
    if (counter == nullptr)
        return;
    refobj_t *obj = refobj_create(p, func_free);
    mutex_lock(counter->lock);
    refobj_t *old = counter->current;
    counter->current = obj;
    mutex_unlock(counter->lock);
    // Every hold on it was taken under the holder's lock, before it left: nobody can take
    // a new one now. Unheld, it goes at once; else its last holder frees it.
    if (old != nullptr && old->state.fetch_or(REFOBJ_FLAG_REPLACED) == 0)
        refobj_free(old);
}

refobj_t *refcounter_get(refcounter_t *counter, void **pp)
{
    if (pp != nullptr)
        *pp = nullptr;
    if (counter == nullptr)
        return nullptr;
    mutex_lock(counter->lock);
    refobj_t *obj = counter->current;
    if (obj != nullptr) {
        obj->state.fetch_add(REFOBJ_HOLD);
        if (pp != nullptr)
            *pp = obj->p;
    }
    mutex_unlock(counter->lock);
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
    kax_free(counter);
}
