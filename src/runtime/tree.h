// tree_t: a byte-keyed trie for exact lookups by name. Each node covers the key bytes from
// a 16-aligned floor upwards; a key of n bytes ends in the values array of the node n - 1
// levels below the root. Visiting order: a node's child subtrees in byte order, then its own
// values, so "ab" comes before "a". No lock: the owner's applies.
#pragma once
#include <cstdint>
#include "runtime/pbuf.h"
#include "runtime/vbuftype.h"

// Releases one value. NULL means kax_free; TREE_NOFREE means the trie does not own values.
typedef void (*tree_func_free_t)(void *value);
#define TREE_NOFREE ((tree_func_free_t)(intptr_t)-1)

struct tree_t {
    int floor_ix;               // key byte of slot 0; -1 while the node was never used
    int trimcounter;            // countdown to the next pruning of empty branches
    pbuf_t children;            // slot i: child for byte floor_ix + i (owned)
    pbuf_t values;              // slot i: value whose key ends with byte floor_ix + i
    tree_func_free_t func_free; // shared by every node of the trie
};

tree_t *tree_create(tree_func_free_t func_free);
void tree_free(tree_t *node);
void tree_free_ptr(tree_t **p);
void tree_clear(tree_t *tree);

// A NULL value removes the key's value (and prunes now and then). An empty key does nothing.
int tree_setvalue(tree_t *tree, const vbuf_t *key, void *value);
void *tree_getvalue(const tree_t *tree, const vbuf_t *key);
// count, when given, receives 1 when a value was removed, else 0.
void tree_remove(tree_t *tree, const vbuf_t *key, int *count);

void tree_foreach(const tree_t *tree, pbuf_func_foreach_t func, void *arg);
int tree_count(const tree_t *tree);
// Removes and releases every value func accepts. The result lists them in visiting order
// (an array that owns nothing; NULL when none); for an owning trie the listed pointers are
// already released, a TREE_NOFREE trie hands the values to the caller this way.
pbuf_t *tree_extractbyfunc(tree_t *tree, pbuf_func_find_rw_t func, void *arg);
// Removes and releases every value func accepts; returns how many.
int tree_removebyfunc(tree_t *tree, pbuf_func_find_rw_t func, void *arg);
// Frees every child subtree that holds no value.
void tree_trim(tree_t *tree);
