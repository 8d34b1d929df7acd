// Height-balanced search tree with balance factors. Equal items are allowed and kept in
// the order of their insertion; the tree knows its smallest node, and a node can be
// deleted in the middle of an in-order walk, which is told where to continue.
// No lock inside: the owner's applies.
#pragma once
#include <cstdint>

typedef int (*avl_compare_func_t)(const void *a, const void *b);
typedef void (*avl_item_func_t)(void *item);
typedef int (*avl_apply_func_t)(void *item, void *cookie);

// A queue holds one node per message: the balance factor (height(right) - height(left),
// -1..1) rides plus one in the two low bits of the parent link, which a node's alignment
// leaves free, so that a node takes 32 bytes rather than 40 (48 as the allocator rounds).
struct avlnode {
    avlnode *left;
    avlnode *right;
    uintptr_t parent_bf; // read through avl_parent and avl_bf
    void *data;
};
#define AVL_BF_MASK ((uintptr_t)3)
static_assert(alignof(avlnode) > AVL_BF_MASK, "the low bits of a node's address must be free");

inline avlnode *avl_parent(const avlnode *node)
{
    return reinterpret_cast<avlnode *>(node->parent_bf & ~AVL_BF_MASK);
}

inline int avl_bf(const avlnode *node)
{
    return (int)(node->parent_bf & AVL_BF_MASK) - 1;
}

struct avltree {
    // The first argument is the new item or the key. NULL: all items compare equal.
    avl_compare_func_t compare;
    avl_item_func_t print;
    // Releases items deleted without being kept and those left at avl_destroy; may be NULL.
    avl_item_func_t destroy;
    avlnode root; // sentinel above the tree: root.left is the real root
    avlnode nil;  // sentinel leaf
    avlnode *min; // NULL while empty
};

// NULL when out of memory.
avltree *avl_create(avl_compare_func_t compare, avl_item_func_t destroy);
void avl_destroy(avltree *tree);
// The new node, or NULL (tree unchanged) when none could be allocated.
avlnode *avl_insert(avltree *tree, void *item);
// NULL when not found, or always when the tree has no comparison.
avlnode *avl_find(avltree *tree, const void *key);
avlnode *avl_successor(avltree *tree, avlnode *node);
// Deletes the node. keep non-zero: returns its item; else releases it with destroy and
// returns NULL. next, when given, receives the node where an in-order walk continues
// (the same node when the successor's item moved into it).
void *avl_delete_and_continue(avltree *tree, avlnode *node, int keep, avlnode **next);
void *avl_delete(avltree *tree, avlnode *node, int keep);
// order 0 pre-order, 1 in-order, 2 post-order over the subtree of node (NULL: the whole
// tree); stops at and returns the first non-zero result of func.
int avl_apply(avltree *tree, avlnode *node, avl_apply_func_t func, void *cookie, int order);

// Debugging.
void avl_print(avltree *tree, avl_item_func_t print_func);
// 1 when every item lies within min and max (NULL: unbounded) and the tree is ordered.
int avl_check_order(avltree *tree, const void *min, const void *max);
// 1 when every balance factor equals the height difference and lies in -1..+1.
int avl_check_height(avltree *tree);
