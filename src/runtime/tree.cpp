// Byte-keyed trie. Slot positions encode key bytes, so the arrays are never packed: removals
// leave NULL slots (only trailing ones fall away) and pruning frees whole empty subtrees.
#include "runtime/tree.h"

#include "runtime/memory.h"

// Counted in calls of tree_countdown, which a removal by key makes once on the root and
// tree_removebyfunc makes once on each node it visits.
static constexpr int TREE_TRIM_INTERVAL = 100;

// Adapts tree_free to the element callback of the children array, so that releasing one slot frees
// the whole subtree under it.
static void tree_free_element(void *node)
{
    tree_free(static_cast<tree_t *>(node));
}

tree_t *tree_create(tree_func_free_t func_free)
{
    tree_t *node = static_cast<tree_t *>(kax_calloc(1, sizeof(tree_t)));
    if (node == nullptr)
        return nullptr;
    // Until tree_cover sets a floor, tree_slot answers -1 for this node, so lookups in a fresh
    // node end before they touch the arrays.
    node->floor_ix = -1;
    node->trimcounter = 0;
    node->func_free = func_free;
    pbuf_init(&node->children, 1, 16, tree_free_element);
    pbuf_init(&node->values, 1, 16, func_free);
    return node;
}

void tree_free(tree_t *node)
{
    if (node == nullptr)
        return;
    pbuf_destroy(&node->children);
    pbuf_destroy(&node->values);
    kax_free(node);
}

void tree_free_ptr(tree_t **p)
{
    if (p == nullptr)
        return;
    tree_free(*p);
    *p = nullptr;
}

void tree_clear(tree_t *tree)
{
    if (tree == nullptr)
        return;
    pbuf_clear(&tree->children);
    pbuf_clear(&tree->values);
    // With both arrays emptied no slot depends on the old floor, so the next key stored picks its
    // own.
    tree->floor_ix = -1;
}

// Makes the node's arrays cover key byte b: a byte below the floor shifts both arrays up.
static void tree_cover(tree_t *node, int b)
{
    // Rounds down to a multiple of 16: for 'a' (97) the block is 96, which puts the byte in slot
    // 1.
    int block = b & ~15;
    if (node->floor_ix < 0) {
        node->floor_ix = block;
        return;
    }
    if (block >= node->floor_ix)
        return;
    // With floor 96 and key byte 'A' (65), block is 64 and shift is 32, so the entry for 'a' moves
    // from slot 1 to slot 33. Both arrays share one floor and have to move by the same amount
    // before it changes.
    int shift = node->floor_ix - block;
    if (pbuf_size(&node->children) > 0)
        pbuf_move(&node->children, shift);
    if (pbuf_size(&node->values) > 0)
        pbuf_move(&node->values, shift);
    node->floor_ix = block;
}

// Slot of key byte b in the node, or -1 when the node does not cover it.
static int tree_slot(const tree_t *node, int b)
{
    // Only the lower end is checked here. A byte past the end of an array still gets a slot
    // number, and the callers rely on the pbuf functions to treat that slot as empty.
    if (node->floor_ix < 0 || b < node->floor_ix)
        return -1;
    return b - node->floor_ix;
}

// The node whose values hold the key's value (the key's last byte is its slot), or NULL.
static tree_t *tree_findnode(const tree_t *tree, const vbuf_t *key, int *slot)
{
    const tree_t *node = tree;
    // An empty key would wrap this to the largest uint32_t, so callers must rule it out with
    // tree_nokey first.
    uint32_t last = key->len - 1;
    for (uint32_t i = 0;; i++) {
        int ix = tree_slot(node, key->ptr[i]);
        if (ix < 0)
            return nullptr;
        // The last byte selects a value, not a child. The slot may still hold NULL; finding the
        // node does not mean that the key has a value.
        if (i == last) {
            *slot = ix;
            return const_cast<tree_t *>(node);
        }
        node = static_cast<const tree_t *>(pbuf_getat(&node->children, ix));
        if (node == nullptr)
            return nullptr;
    }
}

static bool tree_nokey(const vbuf_t *key)
{
    return key == nullptr || key->len == 0 || key->ptr == nullptr;
}

// Frees every empty child subtree below node; returns the number of values left below it.
static int tree_prune(tree_t *node)
{
    int count = 0;
    // Runs from the top down because clearing a slot can shorten the array at its end; the lower
    // indexes still to be visited stay valid.
    for (int i = pbuf_size(&node->children) - 1; i >= 0; i--) {
        tree_t *child = static_cast<tree_t *>(pbuf_getat(&node->children, i));
        if (child == nullptr)
            continue;
        // The child is pruned before it is judged. A zero means that no value is left in it or
        // below it, so the whole branch can go at once.
        int n = tree_prune(child);
        if (n == 0)
            pbuf_clearat(&node->children, i);
        count += n;
    }
    for (int i = 0; i < pbuf_size(&node->values); i++) {
        if (pbuf_getat(&node->values, i) != nullptr)
            count++;
    }
    return count;
}

void tree_trim(tree_t *tree)
{
    if (tree != nullptr)
        tree_prune(tree);
}

// trimcounter starts at 0, so the first call on a node prunes at once and sets 100; the next
// pruning comes with the 100th call after that.
static void tree_countdown(tree_t *node)
{
    if (--node->trimcounter <= 0) {
        tree_prune(node);
        node->trimcounter = TREE_TRIM_INTERVAL;
    }
}

static int tree_unset(tree_t *tree, const vbuf_t *key)
{
    int slot = 0;
    tree_t *node = tree_findnode(tree, key, &slot);
    int removed = node != nullptr ? pbuf_clearat(&node->values, slot) : 0;
    // Has to follow the removal, since pruning may free the very node that was found. It also
    // counts when the key was absent.
    tree_countdown(tree);
    return removed;
}

// The result is 0 on every path, so it tells the caller nothing about whether a value was stored
// or removed.
int tree_setvalue(tree_t *tree, const vbuf_t *key, void *value)
{
    if (tree == nullptr || tree_nokey(key))
        return 0;
    if (value == nullptr) {
        // Walking without creating nodes: a removal never grows the trie.
        tree_unset(tree, key);
        return 0;
    }
    tree_t *node = tree;
    uint32_t last = key->len - 1;
    for (uint32_t i = 0;; i++) {
        int b = key->ptr[i];
        // Must come before the slot is computed: it may lower the floor, and only then is b -
        // floor_ix sure not to be negative.
        tree_cover(node, b);
        int slot = b - node->floor_ix;
        if (i == last) {
            pbuf_putat(&node->values, slot, value);
            return 0;
        }
        tree_t *child = static_cast<tree_t *>(pbuf_getat(&node->children, slot));
        if (child == nullptr) {
            // Passing func_free down makes values at any depth be released the same way.
            child = tree_create(node->func_free);
            pbuf_putat(&node->children, slot, child);
        }
        node = child;
    }
}

void *tree_getvalue(const tree_t *tree, const vbuf_t *key)
{
    if (tree == nullptr || tree_nokey(key))
        return nullptr;
    int slot = 0;
    const tree_t *node = tree_findnode(tree, key, &slot);
    return node != nullptr ? pbuf_getat(&node->values, slot) : nullptr;
}

void tree_remove(tree_t *tree, const vbuf_t *key, int *count)
{
    // Cleared before the checks, so the caller reads a defined 0 even when the tree or key is
    // missing.
    if (count != nullptr)
        *count = 0;
    if (tree == nullptr || tree_nokey(key))
        return;
    int removed = tree_unset(tree, key);
    if (count != nullptr)
        *count = removed;
}

void tree_foreach(const tree_t *tree, pbuf_func_foreach_t func, void *arg)
{
    if (tree == nullptr || func == nullptr)
        return;
    // Empty slots come through as NULL and end in the check at the top of the recursive call.
    for (int i = 0; i < pbuf_size(&tree->children); i++)
        tree_foreach(static_cast<const tree_t *>(pbuf_getat(&tree->children, i)), func, arg);
    pbuf_foreach(&tree->values, func, arg);
}

// No total is stored anywhere: each call walks the whole trie, empty slots included.
int tree_count(const tree_t *tree)
{
    if (tree == nullptr)
        return 0;
    int count = 0;
    for (int i = 0; i < pbuf_size(&tree->children); i++)
        count += tree_count(static_cast<const tree_t *>(pbuf_getat(&tree->children, i)));
    for (int i = 0; i < pbuf_size(&tree->values); i++) {
        if (pbuf_getat(&tree->values, i) != nullptr)
            count++;
    }
    return count;
}

namespace {
// Carries the caller's func and arg through the pbuf callback and gathers the results of the whole
// walk across nodes.
struct tree_extract_ctx_t {
    pbuf_func_find_rw_t func;
    void *arg;
    pbuf_t *removed; // listing of tree_extractbyfunc, created at the first match
    int count;
    bool list;
};
} // namespace

// Called by the pbuf removal before it releases an accepted value.
static int tree_extract_match(void *value, void *arg)
{
    tree_extract_ctx_t *ctx = static_cast<tree_extract_ctx_t *>(arg);
    if (ctx->func(value, ctx->arg) == 0)
        return 0;
    ctx->count++;
    // The pointer is listed before the pbuf code releases the value, and the list is created with
    // PBUF_NOFREE so that destroying it releases nothing a second time.
    if (ctx->list) {
        if (ctx->removed == nullptr)
            ctx->removed = pbuf_create(4, 0, PBUF_NOFREE);
        pbuf_append(ctx->removed, value);
    }
    return 1;
}

// Visits children before the node's own values, which gives the extracted list the same order as
// tree_foreach. Pruning a node frees only what lies below it, and by then the walk down there has
// finished.
static void tree_extract_walk(tree_t *node, tree_extract_ctx_t *ctx, bool trim)
{
    for (int i = 0; i < pbuf_size(&node->children); i++) {
        tree_t *child = static_cast<tree_t *>(pbuf_getat(&node->children, i));
        if (child != nullptr)
            tree_extract_walk(child, ctx, trim);
    }
    // No packing: a value's slot is its key byte.
    pbuf_removebyfunc2(&node->values, tree_extract_match, ctx, node->values.func_free, 0);
    if (trim)
        tree_countdown(node);
}

pbuf_t *tree_extractbyfunc(tree_t *tree, pbuf_func_find_rw_t func, void *arg)
{
    if (tree == nullptr || func == nullptr)
        return nullptr;
    tree_extract_ctx_t ctx = {func, arg, nullptr, 0, true};
    // Without trimming, emptied nodes stay in place until a later removal or tree_trim prunes
    // them.
    tree_extract_walk(tree, &ctx, false);
    return ctx.removed;
}

int tree_removebyfunc(tree_t *tree, pbuf_func_find_rw_t func, void *arg)
{
    if (tree == nullptr || func == nullptr)
        return 0;
    tree_extract_ctx_t ctx = {func, arg, nullptr, 0, false};
    tree_extract_walk(tree, &ctx, true);
    return ctx.count;
}
