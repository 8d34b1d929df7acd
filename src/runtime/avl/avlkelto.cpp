// Adapter that fills the list slots with the AVL tree.
#include "runtime/avl/avlkelto.h"

#include "runtime/log.h"
#include "runtime/memory.h"

// Serves a list from a balanced tree: registration hangs a record with the tree and its item count
// on the list and fills the list's function slots with the functions below. Inserts and removals
// pair a tree change with a change of size, because the size is answered from the record and not
// counted in the tree. Foreach and the two extractions by predicate share one in-order walk,
// steered by its flags and by which callback is set. Extracted items stay alive for the caller;
// destroying the list releases the rest.
void avl_kelto_register(list_t *list, list_compare_func_t compare_func)
{
    auto *rec = static_cast<avl_kelto_t *>(kax_calloc(1, sizeof(avl_kelto_t)));
    rec->tree = avl_create(compare_func,
                           list->item_destroy_func ? list->item_destroy_func : kax_free);
    list->list = rec;
    list->func_destroy = avl_kelto_destroy;
    list->func_size = avl_kelto_size;
    list->func_insert = avl_kelto_insert;
    list->func_insertx = nullptr;
    list->func_extractfirst = avl_kelto_extractfirst;
    list->func_foreach = avl_kelto_foreach;
    list->func_xsearch = nullptr;
    list->func_find = avl_kelto_find;
    list->func_extract = avl_kelto_extract;
    list->func_extractbyfunc = avl_kelto_extractbyfunc;
    list->func_extractall = avl_kelto_extractall;
    list->func_last = avl_kelto_last;
}

void avl_kelto_destroy(void *record, list_destroy_func_t destroy_func)
{
    auto *rec = static_cast<avl_kelto_t *>(record);
    if (rec == nullptr)
        return;
    // A function given here replaces the one chosen at registration, so it must be set before
    // avl_destroy uses it. With NULL the tree keeps the registered one.
    if (rec->tree != nullptr && destroy_func != nullptr)
        rec->tree->destroy = destroy_func;
    avl_destroy(rec->tree);
    kax_free(rec);
}

int avl_kelto_size(void *record)
{
    return static_cast<avl_kelto_t *>(record)->size;
}

void avl_kelto_insert(void *record, void *item)
{
    auto *rec = static_cast<avl_kelto_t *>(record);
    // Counting an item that is not in the tree would make size lie to every consumer.
    if (avl_insert(rec->tree, item) == nullptr) {
        xlog(XLOG_ERROR, "%s: out of memory, item not inserted\n", "avl_kelto_insert");
        return;
    }
    rec->size++;
}

void *avl_kelto_extractfirst(void *record)
{
    auto *rec = static_cast<avl_kelto_t *>(record);
    if (rec->tree == nullptr || rec->tree->min == nullptr)
        return nullptr;
    rec->size--;
    return avl_delete(rec->tree, rec->tree->min, 1);
}

void avl_kelto_walk(avl_kelto_t *rec, avl_arg_t *args)
{
    if (args->void_func == nullptr && args->list == nullptr) {
        // Room for every item at once: grown in small steps, the array of a long queue was
        // copied again and again (minutes for a stop with 100,000 queued).
        int room = (args->flags & AVL_ARG_FIRST) ? 4 : rec->size + 1;
        // For an empty list the room is still 0 + 1 = 1. A walk that stops at its first hit
        // appends at most one item, so 4 is enough there.
        args->list = pbuf_create(room, room, PBUF_NOFREE);
    }
    avltree *tree = rec->tree;
    if (tree == nullptr)
        return;
    avlnode *node = tree->min;
    while (node != nullptr && node != &tree->nil) {
        avlnode *next = nullptr;
        if (args->void_func != nullptr) {
            args->void_func(node->data, args->arg);
        } else {
            int accept = 1;
            if (args->compare_func != nullptr)
                accept = args->compare_func(node->data, args->const_arg);
            else if (args->func != nullptr)
                accept = args->func(node->data, args->arg);
            // Only a compare_func can end the walk with this value; the same number returned by
            // func is taken as a plain yes or no.
            if (accept == LIST_SEARCH_STOP && args->compare_func != nullptr)
                return;
            if (accept) {
                pbuf_append(args->list, node->data);
                if (args->flags & AVL_ARG_DELETE) {
                    avl_delete_and_continue(tree, node, 1, &next);
                    rec->size--;
                    node = next;
                }
                if (args->flags & AVL_ARG_FIRST)
                    return;
                // next may be this very node, now holding the successor's item. With 1, 2, 3 and 2
                // deleted, 3 may sit in the old node, and stepping on with avl_successor would
                // miss it.
                if (args->flags & AVL_ARG_DELETE)
                    continue;
            }
        }
        // The node is used again after the callback has run, so a callback must not delete it from
        // the tree.
        node = avl_successor(tree, node);
    }
}

void avl_kelto_foreach(void *record, list_foreach_func_t func, void *arg)
{
    if (func == nullptr)
        return;
    avl_arg_t args{};
    args.void_func = func;
    args.arg = arg;
    avl_kelto_walk(static_cast<avl_kelto_t *>(record), &args);
}

void *avl_kelto_last(void *record)
{
    avltree *tree = static_cast<avl_kelto_t *>(record)->tree;
    if (tree == nullptr || tree->min == nullptr)
        return nullptr;
    // A non-NULL min means the tree has a node, so root.left is a real node here and not the nil
    // sentinel.
    avlnode *node = tree->root.left;
    while (node->right != &tree->nil)
        node = node->right;
    return node->data;
}

void *avl_kelto_find(void *record, const void *key)
{
    avlnode *node = avl_find(static_cast<avl_kelto_t *>(record)->tree, key);
    return node != nullptr ? node->data : nullptr;
}

void *avl_kelto_extract(void *record, const void *key)
{
    auto *rec = static_cast<avl_kelto_t *>(record);
    avlnode *node = avl_find(rec->tree, key);
    if (node == nullptr)
        return nullptr;
    rec->size--;
    return avl_delete(rec->tree, node, 1);
}

void *avl_kelto_extractbyfunc(void *record, list_search_func_t func, const void *arg)
{
    avl_arg_t args{};
    args.flags = AVL_ARG_FIRST | AVL_ARG_DELETE;
    args.compare_func = func;
    args.const_arg = arg;
    avl_kelto_walk(static_cast<avl_kelto_t *>(record), &args);
    void *item = pbuf_getat(args.list, 0);
    // Frees only the array: the walk created it with PBUF_NOFREE, so the extracted item survives
    // for the caller.
    pbuf_free(args.list);
    return item;
}

pbuf_t *avl_kelto_extractall(void *record, list_extract_all_func_t func, void *arg)
{
    avl_arg_t args{};
    args.flags = AVL_ARG_DELETE;
    args.func = func;
    args.arg = arg;
    avl_kelto_walk(static_cast<avl_kelto_t *>(record), &args);
    return args.list;
}
