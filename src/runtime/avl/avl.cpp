// AVL tree with parent links, two sentinels and a pointer to the smallest node.
#include "runtime/avl/avl.h"

#include <cstdio>
#include <initializer_list>

#include "runtime/memory.h"

static int avl_cmp(const avltree *tree, const void *a, const void *b)
{
    return tree->compare != nullptr ? tree->compare(a, b) : 0;
}

avltree *avl_create(avl_compare_func_t compare, avl_item_func_t destroy)
{
    auto *tree = static_cast<avltree *>(kax_calloc(1, sizeof(avltree)));
    if (tree == nullptr)
        return nullptr;
    tree->compare = compare;
    tree->destroy = destroy;
    for (avlnode *s : {&tree->root, &tree->nil}) {
        s->left = s->right = s->parent = &tree->nil;
        s->bf = 0;
        s->data = nullptr;
    }
    tree->min = nullptr;
    return tree;
}

static void avl_destroy_subtree(avltree *tree, avlnode *node)
{
    if (node == &tree->nil)
        return;
    avl_destroy_subtree(tree, node->left);
    avl_destroy_subtree(tree, node->right);
    if (tree->destroy != nullptr)
        tree->destroy(node->data);
    kax_free(node);
}

void avl_destroy(avltree *tree)
{
    if (tree == nullptr)
        return;
    avl_destroy_subtree(tree, tree->root.left);
    kax_free(tree);
}

// Makes `to` take the place of `from` under from's parent.
static void avl_replace_child(avlnode *from, avlnode *to)
{
    avlnode *parent = from->parent;
    if (from == parent->left)
        parent->left = to;
    else
        parent->right = to;
}

static void avl_rotate_left(avltree *tree, avlnode *x)
{
    avlnode *y = x->right;
    x->right = y->left;
    if (y->left != &tree->nil)
        y->left->parent = x;
    y->parent = x->parent;
    avl_replace_child(x, y);
    y->left = x;
    x->parent = y;
}

static void avl_rotate_right(avltree *tree, avlnode *x)
{
    avlnode *y = x->left;
    x->left = y->right;
    if (y->right != &tree->nil)
        y->right->parent = x;
    y->parent = x->parent;
    avl_replace_child(x, y);
    y->right = x;
    x->parent = y;
}

// After a double rotation g is the subtree root with children left and right.
static void avl_double_bf(avlnode *g, avlnode *left, avlnode *right)
{
    left->bf = g->bf == 1 ? -1 : 0;
    right->bf = g->bf == -1 ? 1 : 0;
    g->bf = 0;
}

// p is left-heavy and its left child leans right; returns the new subtree root.
static avlnode *avl_rotate_left_right(avltree *tree, avlnode *p)
{
    avlnode *c = p->left;
    avlnode *g = c->right;
    avl_rotate_left(tree, c);
    avl_rotate_right(tree, p);
    avl_double_bf(g, c, p);
    return g;
}

// p is right-heavy and its right child leans left; returns the new subtree root.
static avlnode *avl_rotate_right_left(avltree *tree, avlnode *p)
{
    avlnode *c = p->right;
    avlnode *g = c->left;
    avl_rotate_right(tree, c);
    avl_rotate_left(tree, p);
    avl_double_bf(g, p, c);
    return g;
}

avlnode *avl_insert(avltree *tree, void *item)
{
    if (tree == nullptr)
        return nullptr;
    auto *node = static_cast<avlnode *>(kax_malloc(sizeof(avlnode)));
    if (node == nullptr)
        return nullptr;
    node->left = node->right = &tree->nil;
    node->bf = 0;
    node->data = item;

    // Equal items go right: an in-order walk meets them in insertion order.
    avlnode *parent = &tree->root;
    bool goleft = true;
    for (avlnode *cur = tree->root.left; cur != &tree->nil;) {
        parent = cur;
        goleft = avl_cmp(tree, item, cur->data) < 0;
        cur = goleft ? cur->left : cur->right;
    }
    node->parent = parent;
    if (goleft)
        parent->left = node;
    else
        parent->right = node;
    if (tree->min == nullptr || avl_cmp(tree, item, tree->min->data) < 0)
        tree->min = node;

    for (avlnode *n = node, *p = n->parent; p != &tree->root; n = p, p = p->parent) {
        if (n == p->left) {
            if (p->bf == 1) {
                p->bf = 0;
                break;
            }
            if (p->bf == 0) {
                p->bf = -1;
                continue;
            }
            if (n->bf == -1) {
                avl_rotate_right(tree, p);
                p->bf = n->bf = 0;
            } else {
                avl_rotate_left_right(tree, p);
            }
            break;
        }
        if (p->bf == -1) {
            p->bf = 0;
            break;
        }
        if (p->bf == 0) {
            p->bf = 1;
            continue;
        }
        if (n->bf == 1) {
            avl_rotate_left(tree, p);
            p->bf = n->bf = 0;
        } else {
            avl_rotate_right_left(tree, p);
        }
        break;
    }
    return node;
}

avlnode *avl_find(avltree *tree, const void *key)
{
    if (tree == nullptr || tree->compare == nullptr)
        return nullptr;
    avlnode *cur = tree->root.left;
    while (cur != &tree->nil) {
        int c = tree->compare(key, cur->data);
        if (c == 0)
            return cur;
        cur = c < 0 ? cur->left : cur->right;
    }
    return nullptr;
}

avlnode *avl_successor(avltree *tree, avlnode *node)
{
    if (tree == nullptr || node == nullptr || node == &tree->nil || node == &tree->root)
        return nullptr;
    if (node->right != &tree->nil) {
        node = node->right;
        while (node->left != &tree->nil)
            node = node->left;
        return node;
    }
    avlnode *p = node->parent;
    while (p != &tree->root && node == p->right) {
        node = p;
        p = p->parent;
    }
    return p == &tree->root ? nullptr : p;
}

// Rebalances for the coming removal of x (at most one child): x's subtree loses one level.
static void avl_rebalance_delete(avltree *tree, avlnode *x)
{
    avlnode *n = x;
    while (n->parent != &tree->root) {
        avlnode *p = n->parent;
        if (n == p->left) {
            if (p->bf == -1) {
                p->bf = 0;
                n = p;
                continue;
            }
            if (p->bf == 0) {
                p->bf = 1;
                return;
            }
            avlnode *r = p->right;
            if (r->bf == 0) {
                avl_rotate_left(tree, p);
                r->bf = -1;
                p->bf = 1;
                return;
            }
            if (r->bf == 1) {
                avl_rotate_left(tree, p);
                r->bf = p->bf = 0;
                n = r;
            } else {
                n = avl_rotate_right_left(tree, p);
            }
            continue;
        }
        if (p->bf == 1) {
            p->bf = 0;
            n = p;
            continue;
        }
        if (p->bf == 0) {
            p->bf = -1;
            return;
        }
        avlnode *l = p->left;
        if (l->bf == 0) {
            avl_rotate_right(tree, p);
            l->bf = 1;
            p->bf = -1;
            return;
        }
        if (l->bf == -1) {
            avl_rotate_right(tree, p);
            l->bf = p->bf = 0;
            n = l;
        } else {
            n = avl_rotate_left_right(tree, p);
        }
    }
}

void *avl_delete_and_continue(avltree *tree, avlnode *node, int keep, avlnode **next)
{
    if (next != nullptr)
        *next = nullptr;
    if (tree == nullptr || node == nullptr || node == &tree->nil || node == &tree->root)
        return nullptr;
    void *item = node->data;
    avlnode *succ = avl_successor(tree, node);
    avlnode *x = node;
    if (node->left == &tree->nil || node->right == &tree->nil) {
        if (next != nullptr)
            *next = succ;
        if (tree->min == node)
            tree->min = succ;
    } else {
        // The successor (no left child) is unlinked instead; its item moves up.
        node->data = succ->data;
        if (next != nullptr)
            *next = node;
        x = succ;
    }
    avl_rebalance_delete(tree, x);
    avlnode *child = x->left != &tree->nil ? x->left : x->right;
    if (child != &tree->nil)
        child->parent = x->parent;
    avl_replace_child(x, child);
    kax_free(x);
    if (keep)
        return item;
    if (tree->destroy != nullptr)
        tree->destroy(item);
    return nullptr;
}

void *avl_delete(avltree *tree, avlnode *node, int keep)
{
    return avl_delete_and_continue(tree, node, keep, nullptr);
}

static int avl_apply_subtree(avltree *tree, avlnode *n, avl_apply_func_t func, void *cookie,
                             int order)
{
    if (n == &tree->nil)
        return 0;
    int rc;
    if (order == 0 && (rc = func(n->data, cookie)) != 0)
        return rc;
    if ((rc = avl_apply_subtree(tree, n->left, func, cookie, order)) != 0)
        return rc;
    if (order == 1 && (rc = func(n->data, cookie)) != 0)
        return rc;
    if ((rc = avl_apply_subtree(tree, n->right, func, cookie, order)) != 0)
        return rc;
    if (order == 2 && (rc = func(n->data, cookie)) != 0)
        return rc;
    return 0;
}

int avl_apply(avltree *tree, avlnode *node, avl_apply_func_t func, void *cookie, int order)
{
    if (tree == nullptr || func == nullptr)
        return 0;
    return avl_apply_subtree(tree, node != nullptr ? node : tree->root.left, func, cookie, order);
}

// Height of the subtree (0 for nil), or -1 when a balance factor is wrong below it.
static int avl_checked_height(avltree *tree, avlnode *n)
{
    if (n == &tree->nil)
        return 0;
    int hl = avl_checked_height(tree, n->left);
    int hr = avl_checked_height(tree, n->right);
    if (hl < 0 || hr < 0 || n->bf != hr - hl || n->bf < -1 || n->bf > 1)
        return -1;
    return (hl > hr ? hl : hr) + 1;
}

int avl_check_height(avltree *tree)
{
    if (tree == nullptr)
        return 1;
    return avl_checked_height(tree, tree->root.left) >= 0 ? 1 : 0;
}

static int avl_check_order_subtree(avltree *tree, avlnode *n, const void *lo, const void *hi)
{
    if (n == &tree->nil)
        return 1;
    if (lo != nullptr && avl_cmp(tree, n->data, lo) < 0)
        return 0;
    if (hi != nullptr && avl_cmp(tree, n->data, hi) > 0)
        return 0;
    return avl_check_order_subtree(tree, n->left, lo, n->data) &&
           avl_check_order_subtree(tree, n->right, n->data, hi);
}

int avl_check_order(avltree *tree, const void *min, const void *max)
{
    if (tree == nullptr)
        return 1;
    return avl_check_order_subtree(tree, tree->root.left, min, max);
}

static void avl_print_subtree(avltree *tree, avlnode *n, int level, const char *label,
                              avl_item_func_t print_func)
{
    if (n == &tree->nil)
        return;
    avl_print_subtree(tree, n->right, level + 1, "R", print_func);
    printf("%*s", level * 8, "");
    printf("%s: ", label);
    if (print_func != nullptr)
        print_func(n->data);
    else
        printf("%p", n->data);
    printf(" (%s%d)\n", n->bf >= 0 ? "+" : "", n->bf);
    avl_print_subtree(tree, n->left, level + 1, "L", print_func);
}

void avl_print(avltree *tree, avl_item_func_t print_func)
{
    if (tree == nullptr)
        return;
    printf("\n--\n");
    avl_print_subtree(tree, tree->root.left, 0, "T", print_func);
    printf("\nheight = %d\n", avl_checked_height(tree, tree->root.left));
}
