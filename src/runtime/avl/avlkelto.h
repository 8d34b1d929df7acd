// The AVL tree behind the list facade (LISTTYPE_AVL_KELTO): items in ascending order of
// the list's comparison, equal items in insertion order. It has no insertx (its insert
// already places new items after equal ones) and no search slot.
#pragma once
#include "runtime/avl/avl.h"
#include "runtime/listtype.h"

struct avl_kelto_t {
    avltree *tree;
    int size;
};

// Arguments of the in-order walk behind foreach, extractbyfunc and extractall.
#define AVL_ARG_FIRST 0x01  // stop after the first accepted item
#define AVL_ARG_DELETE 0x02 // delete accepted items (kept, not released)

struct avl_arg_t {
    int flags;
    list_extract_all_func_t func;
    list_search_func_t compare_func;
    list_foreach_func_t void_func;
    void *arg;
    const void *const_arg;
    pbuf_t *list; // accepted items, not owned
};

// Registrar of LISTTYPE_AVL_KELTO: the tree orders by compare_func and releases items
// with the list's item_destroy_func (kax_free when NULL).
void avl_kelto_register(list_t *list, list_compare_func_t compare_func);

void avl_kelto_destroy(void *record, list_destroy_func_t destroy_func);
int avl_kelto_size(void *record);
void avl_kelto_insert(void *record, void *item);
void *avl_kelto_extractfirst(void *record);
void avl_kelto_foreach(void *record, list_foreach_func_t func, void *arg);
// The last item in order; NULL when empty.
void *avl_kelto_last(void *record);
void *avl_kelto_find(void *record, const void *key);
void *avl_kelto_extract(void *record, const void *key);
void *avl_kelto_extractbyfunc(void *record, list_search_func_t func, const void *arg);
// Always an array (not owning), empty when nothing was accepted.
pbuf_t *avl_kelto_extractall(void *record, list_extract_all_func_t func, void *arg);
// Visits (void_func) or collects the accepted items in ascending order; the result is
// args->list, created here when there is no visitor.
void avl_kelto_walk(avl_kelto_t *rec, avl_arg_t *args);
