// Doubly linked list implementation of the list facade.
#include "runtime/ll.h"

#include "runtime/memory.h"

// Links a new node for item before `before` (at the tail when NULL) and counts it.
static void ll_link_before(ll_t *ll, llnode_t *before, void *item)
{
    auto *node = static_cast<llnode_t *>(kax_malloc(sizeof(llnode_t)));
    node->data = item;
    node->next = before;
    // Both neighbours are settled before any link changes. Putting B before C in A, C takes prev =
    // A from C, then A.next and C.prev become B. In an empty list both neighbours are NULL, so the
    // node becomes head and tail.
    node->prev = before != nullptr ? before->prev : ll->tail;
    if (node->prev != nullptr)
        node->prev->next = node;
    else
        ll->head = node;
    if (before != nullptr)
        before->prev = node;
    else
        ll->tail = node;
    ll->size++;
}

// Unlinks and frees the node; returns its item.
static void *ll_unlink(ll_t *ll, llnode_t *node)
{
    if (node->prev != nullptr)
        node->prev->next = node->next;
    else
        ll->head = node->next;
    if (node->next != nullptr)
        node->next->prev = node->prev;
    else
        ll->tail = node->prev;
    ll->size--;
    // Read before the node is freed; the item itself is not touched, and its ownership goes to
    // whoever called.
    void *item = node->data;
    kax_free(node);
    return item;
}

void ll_register(list_t *list, list_compare_func_t compare_func)
{
    // Zeroed memory is already a valid empty list: no head, no tail, size 0.
    auto *ll = static_cast<ll_t *>(kax_calloc(1, sizeof(ll_t)));
    ll->func = compare_func;
    list->list = ll;
    list->func_destroy = ll_destroy;
    list->func_size = ll_size;
    list->func_insert = ll_insert;
    list->func_insertx = ll_insertx;
    list->func_extractfirst = ll_extractfirst;
    list->func_foreach = ll_foreach;
    list->func_xsearch = ll_xsearch;
    list->func_find = ll_find;
    list->func_extract = ll_extract;
    list->func_extractbyfunc = ll_extractbyfunc;
    list->func_extractall = ll_extractall;
}

void ll_destroy(void *record, list_destroy_func_t destroy_func)
{
    auto *ll = static_cast<ll_t *>(record);
    if (ll == nullptr)
        return;
    if (destroy_func == nullptr)
        destroy_func = kax_free;
    // Each item is unlinked before it is destroyed, so the list stays consistent between calls.
    while (ll->head != nullptr)
        destroy_func(ll_unlink(ll, ll->head));
    kax_free(ll);
}

int ll_size(void *record)
{
    return static_cast<ll_t *>(record)->size;
}

// Without comparison the item goes to the head, so ll_extractfirst returns the newest first. With
// one it goes before the first item that is not smaller, thus ahead of its equals: a new 3 in 1,
// 3, 5 lands between 1 and the old 3.
void ll_insert(void *record, void *item)
{
    auto *ll = static_cast<ll_t *>(record);
    if (ll->func == nullptr) {
        ll_link_before(ll, ll->head, item);
        return;
    }
    llnode_t *node = ll->head;
    while (node != nullptr && ll->func(item, node->data) > 0)
        node = node->next;
    ll_link_before(ll, node, item);
}

void ll_insertx(void *record, void *item)
{
    auto *ll = static_cast<ll_t *>(record);
    if (ll->func == nullptr) {
        ll_link_before(ll, nullptr, item);
        return;
    }
    // Searches from the tail, so an item that sorts last costs one comparison. A new 3 in 1, 3, 5
    // passes 5, stops at the old 3 and is linked before 5, keeping equals in order of arrival.
    llnode_t *node = ll->tail;
    while (node != nullptr && ll->func(item, node->data) < 0)
        node = node->prev;
    // No node left means that the item sorts before all others, or that the list is empty; then
    // head is NULL and ll_link_before appends.
    ll_link_before(ll, node != nullptr ? node->next : ll->head, item);
}

void *ll_extractfirst(void *record)
{
    auto *ll = static_cast<ll_t *>(record);
    // ll_unlink needs a real node, and an empty list has no head to give it.
    if (ll->size == 0)
        return nullptr;
    return ll_unlink(ll, ll->head);
}

void ll_foreach(void *record, list_foreach_func_t func, void *arg)
{
    if (func == nullptr)
        return;
    // The next pointer is read after func returns, so func must not remove the node it is
    // visiting.
    for (llnode_t *node = static_cast<ll_t *>(record)->head; node != nullptr; node = node->next)
        func(node->data, arg);
}

static llnode_t *ll_find_node(ll_t *ll, const void *key)
{
    // Without comparison nothing can equal a key.
    if (ll->func == nullptr)
        return nullptr;
    // Tests every node up to the first match and does not stop at larger items, so a lookup that
    // fails walks the whole list. The comparison gets the stored item first and the key second,
    // whereas the inserts pass the new item first.
    for (llnode_t *node = ll->head; node != nullptr; node = node->next)
        if (ll->func(node->data, key) == 0)
            return node;
    return nullptr;
}

// A NULL predicate accepts every item, as in the tree's walk.
static llnode_t *ll_search_node(ll_t *ll, list_search_func_t func, const void *arg)
{
    for (llnode_t *node = ll->head; node != nullptr; node = node->next) {
        int accept = func != nullptr ? func(node->data, arg) : 1;
        // Must come before the test for non-zero: LIST_SEARCH_STOP is -1 and would otherwise count
        // as acceptance.
        if (accept == LIST_SEARCH_STOP)
            return nullptr;
        if (accept != 0)
            return node;
    }
    return nullptr;
}

void *ll_xsearch(void *record, list_search_func_t func, const void *arg)
{
    llnode_t *node = ll_search_node(static_cast<ll_t *>(record), func, arg);
    return node != nullptr ? node->data : nullptr;
}

void *ll_find(void *record, const void *key)
{
    llnode_t *node = ll_find_node(static_cast<ll_t *>(record), key);
    return node != nullptr ? node->data : nullptr;
}

// Removes the first match only; equal items behind it stay.
void *ll_extract(void *record, const void *key)
{
    auto *ll = static_cast<ll_t *>(record);
    llnode_t *node = ll_find_node(ll, key);
    return node != nullptr ? ll_unlink(ll, node) : nullptr;
}

void *ll_extractbyfunc(void *record, list_search_func_t func, const void *arg)
{
    auto *ll = static_cast<ll_t *>(record);
    llnode_t *node = ll_search_node(ll, func, arg);
    return node != nullptr ? ll_unlink(ll, node) : nullptr;
}

pbuf_t *ll_extractall(void *record, list_extract_all_func_t func, void *arg)
{
    auto *ll = static_cast<ll_t *>(record);
    pbuf_t *result = nullptr;
    llnode_t *node = ll->head;
    while (node != nullptr) {
        // Saved first, because ll_unlink frees the node.
        llnode_t *next = node->next;
        // LIST_SEARCH_STOP has no special meaning here: -1 is non-zero and accepts the item, and
        // the walk goes on to the tail.
        if (func == nullptr || func(node->data, arg) != 0) {
            // Room for every item left at once, not copied again every few items.
            if (result == nullptr)
                result = pbuf_create(ll->size + 1, ll->size + 1, PBUF_NOFREE);
            // The array is made at the first accepted item, while that item still counts in size:
            // if the second of 5 items is the first match, there is room for 6. When nothing is
            // accepted, no array is made and the result is NULL.
            pbuf_append(result, ll_unlink(ll, node));
        }
        node = next;
    }
    return result;
}
