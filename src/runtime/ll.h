// Doubly linked list behind the list facade (LISTTYPE_LL). Ordered by the list's
// comparison when there is one; ll_insert puts a new item before equal ones, ll_insertx
// after them (without comparison: at the head, and at the tail, a FIFO queue).
#pragma once
#include "runtime/listtype.h"

struct llnode_t {
    llnode_t *prev;
    llnode_t *next;
    void *data;
};

struct ll_t {
    llnode_t *head;
    llnode_t *tail;
    int size;
    list_compare_func_t func;
};

// Registrar of LISTTYPE_LL: creates the record and fills every slot of the list.
void ll_register(list_t *list, list_compare_func_t compare_func);

void ll_destroy(void *record, list_destroy_func_t destroy_func);
int ll_size(void *record);
void ll_insert(void *record, void *item);
void ll_insertx(void *record, void *item);
void *ll_extractfirst(void *record);
void ll_foreach(void *record, list_foreach_func_t func, void *arg);
void *ll_xsearch(void *record, list_search_func_t func, const void *arg);
void *ll_find(void *record, const void *key);
void *ll_extract(void *record, const void *key);
void *ll_extractbyfunc(void *record, list_search_func_t func, const void *arg);
// NULL when nothing matched; otherwise a new array (not owning) in list order.
pbuf_t *ll_extractall(void *record, list_extract_all_func_t func, void *arg);
