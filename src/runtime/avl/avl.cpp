// AVL tree with parent links, two sentinels and a pointer to the smallest node.
#include "runtime/avl/avl.h"

#include <cstdio>
#include <initializer_list>

#include "runtime/memory.h"

// The balance factor is kept plus one in the low two bits of the parent link (see avlnode).
static void avl_link(avlnode *n, avlnode *parent, int bf)
{
    // The stored value is bf + 1, so -1, 0 and 1 become 0, 1 and 2. This relies on node addresses
    // having their low two bits clear.
    n->parent_bf = (uintptr_t)parent | (uintptr_t)(bf + 1);
}

// Keeps the balance factor, so rotations can relink nodes and leave the factors to their callers.
static void avl_set_parent(avlnode *n, avlnode *parent)
{
    n->parent_bf = (uintptr_t)parent | (n->parent_bf & AVL_BF_MASK);
}

static void avl_set_bf(avlnode *n, int bf)
{
    n->parent_bf = (n->parent_bf & ~AVL_BF_MASK) | (uintptr_t)(bf + 1);
}

static int avl_cmp(const avltree *tree, const void *a, const void *b)
{
    // Without a compare function all items count as equal, so insertion keeps arrival order, while
    // avl_find finds nothing.
    return tree->compare != nullptr ? tree->compare(a, b) : 0;
}

avltree *avl_create(avl_compare_func_t compare, avl_item_func_t destroy)
{
    auto *tree = static_cast<avltree *>(kax_calloc(1, sizeof(avltree)));
    if (tree == nullptr)
        return nullptr;
    tree->compare = compare;
    tree->destroy = destroy;
    // The top node hangs at root.left, so an empty tree has nil there and the top node has a
    // parent like any other. Both sentinels live inside the tree structure and nodes point at
    // them, so the structure must not be copied or moved.
    for (avlnode *s : {&tree->root, &tree->nil}) {
        s->left = s->right = &tree->nil;
        avl_link(s, &tree->nil, 0);
        s->data = nullptr;
    }
    tree->min = nullptr;
    return tree;
}

static void avl_destroy_subtree(avltree *tree, avlnode *node)
{
    if (node == &tree->nil)
        return;
    // Both subtrees go first because their links are read from this node, which is then freed.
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
    // Only the downward link changes here; the caller sets the parent link of the new child. Since
    // the top node is root.left, replacing it needs no special case.
    avlnode *parent = avl_parent(from);
    if (from == parent->left)
        parent->left = to;
    else
        parent->right = to;
}

static void avl_rotate_left(avltree *tree, avlnode *x)
{
    // y must be a real node. Balance factors are left as they were, for the caller to correct.
    avlnode *y = x->right;
    x->right = y->left;
    // nil is shared by all leaves, so its parent link is not touched.
    if (y->left != &tree->nil)
        avl_set_parent(y->left, x);
    avl_set_parent(y, avl_parent(x));
    // This reads x's parent, so it must run before x is linked under y.
    avl_replace_child(x, y);
    y->left = x;
    avl_set_parent(x, y);
}

static void avl_rotate_right(avltree *tree, avlnode *x)
{
    avlnode *y = x->left;
    x->left = y->right;
    if (y->right != &tree->nil)
        avl_set_parent(y->right, x);
    avl_set_parent(y, avl_parent(x));
    avl_replace_child(x, y);
    y->right = x;
    avl_set_parent(x, y);
}

// After a double rotation g is the subtree root with children left and right.
static void avl_double_bf(avlnode *g, avlnode *left, avlnode *right)
{
    // g's factor must be read before it is cleared; the rotations preserved it. With g at 1, its
    // shorter left subtree went to the left node, which becomes -1, and the right node becomes 0.
    avl_set_bf(left, avl_bf(g) == 1 ? -1 : 0);
    avl_set_bf(right, avl_bf(g) == -1 ? 1 : 0);
    avl_set_bf(g, 0);
}

// p is left-heavy and its left child leans right; returns the new subtree root.
static avlnode *avl_rotate_left_right(avltree *tree, avlnode *p)
{
    avlnode *c = p->left;
    avlnode *g = c->right;
    // The first rotation lifts g above c, directly under p; the second lifts it above p, leaving c
    // on its left and p on its right.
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
    node->data = item;

    // Equal items go right: an in-order walk meets them in insertion order.
    avlnode *parent = &tree->root;
    // In an empty tree the loop does not run, and the first node must become root.left.
    bool goleft = true;
    for (avlnode *cur = tree->root.left; cur != &tree->nil;) {
        parent = cur;
        goleft = avl_cmp(tree, item, cur->data) < 0;
        cur = goleft ? cur->left : cur->right;
    }
    avl_link(node, parent, 0);
    if (goleft)
        parent->left = node;
    else
        parent->right = node;
    // The strict comparison leaves the older of two equal smallest items as the minimum, matching
    // the descent to the right.
    if (tree->min == nullptr || avl_cmp(tree, item, tree->min->data) < 0)
        tree->min = node;

    // Climbs while the subtree at n has grown by one level. A parent that leaned the other way
    // becomes even and stops the climb; an even one now leans and passes the growth on; one
    // already leaning this way is rotated back to its former height, which also stops it.
    // Inserting 3, 2, 1 makes 2 lean left, then rotates at 3, leaving 2 above 1 and 3 with all
    // factors 0.
    for (avlnode *n = node, *p = avl_parent(n); p != &tree->root; n = p, p = avl_parent(p)) {
        if (n == p->left) {
            if (avl_bf(p) == 1) {
                avl_set_bf(p, 0);
                break;
            }
            if (avl_bf(p) == 0) {
                avl_set_bf(p, -1);
                continue;
            }
            if (avl_bf(n) == -1) {
                avl_rotate_right(tree, p);
                avl_set_bf(p, 0);
                avl_set_bf(n, 0);
            } else {
                // n leans inward here, as after inserting 3, 1, 2, where a single rotation would
                // only move the imbalance to the other side.
                avl_rotate_left_right(tree, p);
            }
            break;
        }
        if (avl_bf(p) == -1) {
            avl_set_bf(p, 0);
            break;
        }
        if (avl_bf(p) == 0) {
            avl_set_bf(p, 1);
            continue;
        }
        if (avl_bf(n) == 1) {
            avl_rotate_left(tree, p);
            avl_set_bf(p, 0);
            avl_set_bf(n, 0);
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
        // The key is always the first argument. Among equal items the highest node in the tree
        // wins, not the oldest: three equal items inserted in turn leave the second on top, and
        // that one is returned.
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
    // With no right subtree, the next node is the first ancestor reached from its left side. The
    // largest node climbs to the root sentinel, which means there is none.
    avlnode *p = avl_parent(node);
    while (p != &tree->root && node == p->right) {
        node = p;
        p = avl_parent(p);
    }
    return p == &tree->root ? nullptr : p;
}

// Rebalances for the coming removal of x (at most one child): x's subtree loses one level.
static void avl_rebalance_delete(avltree *tree, avlnode *x)
{
    avlnode *n = x;
    // x must still be linked, because comparing n with p->left tells which side gets shorter. The
    // climb goes on only while the subtree at n has lost a level.
    while (avl_parent(n) != &tree->root) {
        avlnode *p = avl_parent(n);
        if (n == p->left) {
            if (avl_bf(p) == -1) {
                avl_set_bf(p, 0);
                n = p;
                continue;
            }
            if (avl_bf(p) == 0) {
                avl_set_bf(p, 1);
                return;
            }
            avlnode *r = p->right;
            // An even sibling makes the rotated subtree as tall as before the removal, so nothing
            // above changes and the work ends.
            if (avl_bf(r) == 0) {
                avl_rotate_left(tree, p);
                avl_set_bf(r, -1);
                avl_set_bf(p, 1);
                return;
            }
            if (avl_bf(r) == 1) {
                avl_rotate_left(tree, p);
                avl_set_bf(r, 0);
                avl_set_bf(p, 0);
                // r now stands where p stood, one level lower than before, so the climb resumes
                // from r.
                n = r;
            } else {
                n = avl_rotate_right_left(tree, p);
            }
            continue;
        }
        if (avl_bf(p) == 1) {
            avl_set_bf(p, 0);
            n = p;
            continue;
        }
        if (avl_bf(p) == 0) {
            avl_set_bf(p, -1);
            return;
        }
        avlnode *l = p->left;
        if (avl_bf(l) == 0) {
            avl_rotate_right(tree, p);
            avl_set_bf(l, 1);
            avl_set_bf(p, -1);
            return;
        }
        if (avl_bf(l) == -1) {
            avl_rotate_right(tree, p);
            avl_set_bf(l, 0);
            avl_set_bf(p, 0);
            n = l;
        } else {
            n = avl_rotate_left_right(tree, p);
        }
    }
}

// Unlinks one node and reports through next where an in-order walk resumes. With two children,
// node itself survives holding the successor's item, and the successor's node is freed, so
// pointers held to that node become invalid. Deleting 2 from a tree of 2 above 1 and 3 leaves node
// holding 3, and next is node.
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
        // The smallest node has no left child, so its deletion always comes through this branch;
        // the minimum becomes null when the tree empties.
        if (tree->min == node)
            tree->min = succ;
    } else {
        // The successor (no left child) is unlinked instead; its item moves up.
        node->data = succ->data;
        if (next != nullptr)
            *next = node;
        x = succ;
    }
    // Must precede the unlinking below, since it finds its way by x's place under its parent.
    avl_rebalance_delete(tree, x);
    avlnode *child = x->left != &tree->nil ? x->left : x->right;
    if (child != &tree->nil)
        avl_set_parent(child, avl_parent(x));
    avl_replace_child(x, child);
    kax_free(x);
    if (keep)
        return item;
    // The item is destroyed only once the tree is whole again. With keep set, it is returned and
    // the caller must dispose of it.
    if (tree->destroy != nullptr)
        tree->destroy(item);
    return nullptr;
}

void *avl_delete(avltree *tree, avlnode *node, int keep)
{
    return avl_delete_and_continue(tree, node, keep, nullptr);
}

// Order 0 calls func before both subtrees, 1 between them and 2 after them; other values never
// call it. The first nonzero result ends the walk and is returned. Child links are read after func
// returns, so func must not delete nodes.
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
    // Heights are measured afresh and compared with the stored factor; a failure below comes up as
    // -1 and is passed on.
    if (hl < 0 || hr < 0 || avl_bf(n) != hr - hl || avl_bf(n) < -1 || avl_bf(n) > 1)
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
    // Bounds are inclusive because rotations can leave equal items on either side of a node. A
    // null bound means no limit on that side.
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
    // The right subtree is printed first, so the tree appears turned on its side, with larger
    // items above and eight columns per level.
    avl_print_subtree(tree, n->right, level + 1, "R", print_func);
    printf("%*s", level * 8, "");
    printf("%s: ", label);
    if (print_func != nullptr)
        print_func(n->data);
    else
        printf("%p", n->data);
    printf(" (%s%d)\n", avl_bf(n) >= 0 ? "+" : "", avl_bf(n));
    avl_print_subtree(tree, n->left, level + 1, "L", print_func);
}

void avl_print(avltree *tree, avl_item_func_t print_func)
{
    if (tree == nullptr)
        return;
    printf("\n--\n");
    avl_print_subtree(tree, tree->root.left, 0, "T", print_func);
    // Prints -1 as the height when a stored balance factor is wrong.
    printf("\nheight = %d\n", avl_checked_height(tree, tree->root.left));
}
