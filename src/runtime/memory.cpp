/*
 * Forwards to the C heap, so a block from any allocator here, xstrdup's copies included, can go to
 * any freeing function.
 */
#include "runtime/memory.h"
#include <cstdlib>
#include <cstring>

void *kax_malloc(size_t size) { return malloc(size); }

void *kax_calloc(size_t n, size_t size) { return calloc(n, size); }

void *kax_realloc(void *ptr, size_t size) { return realloc(ptr, size); }

void kax_free(void *ptr) { free(ptr); }

void kax_free_ptr(void **p)
{
    if (p == nullptr)
        return;
    // Clearing the caller's pointer afterwards makes a repeated call harmless, since free ignores
    // null.
    free(*p);
    *p = nullptr;
}

void free_char_ptr(char **p)
{
    if (p == nullptr)
        return;
    free(*p);
    *p = nullptr;
}

char *xstrdup(const char *s) { return s ? strdup(s) : nullptr; }

// The old size is not needed: realloc tracks each block's size itself.
void *xrealloc(void *oldp, size_t /*oldsize*/, size_t newsize) { return realloc(oldp, newsize); }

int log_strlen(const char *s, const char * /*caller*/) { return s ? (int)strlen(s) : 0; }
