// Replaceable shared objects: a holder (refcounter_t) points at the current version of an
// object; readers take a hold on it and keep using it while a writer installs a newer one.
// A replaced object is freed by whoever lets go of it last: the writer when nobody held it,
// otherwise its last reader. Taking a hold takes no lock: it is read on every message, and
// a reload is rare. The writer instead waits, after the swap, for the readers that may
// still be taking a hold on the old object (a few instructions each).
#pragma once
#include <atomic>

#include "runtime/mutex.h"
#include "runtime/pbuf.h"

#define REFOBJ_FLAG_REPLACED 0x1u

struct refobj_t {
    // Twice the number of holders, plus REFOBJ_FLAG_REPLACED once a newer object is
    // installed: one word, so that exactly one party sees "replaced and unheld" and frees
    // it, without a lock for every taking and letting go.
    std::atomic<unsigned> state{0};
    void *p = nullptr;                    // the payload
    pbuf_func_free_t func_free = nullptr; // for the payload; NULL: kax_free
};

struct refcounter_t {
    mutex_t *lock; // writers, one at a time
    std::atomic<refobj_t *> current{nullptr}; // NULL when there is none
    // Readers between reading current and taking their hold, counted on the side of the
    // phase they read; a writer turns the phase and waits for the old side to empty, twice,
    // so that no reader can still be about to hold the object it replaced.
    std::atomic<unsigned> phase{0};
    std::atomic<unsigned> entering[2] = {0, 0};
};

// A holder whose current object carries p (none when p is NULL).
refcounter_t *refcounter_create(void *p, pbuf_func_free_t func_free);
// Installs a new current object carrying p (none when p is NULL).
void refcounter_set(refcounter_t *counter, void *p, pbuf_func_free_t func_free);
// Takes a hold on the current object; pp, when given, receives its payload (NULL when none).
refobj_t *refcounter_get(refcounter_t *counter, void **pp);
void refobj_release(refobj_t *obj);
void refobj_release_ptr(refobj_t **p);
void refcounter_free(refcounter_t *counter);
