// Thin allocation wrappers used by every module. They add nothing to the platform's
// allocator: a NULL from it goes straight back to the caller.
#pragma once
#include <cstddef>

void *kax_malloc(size_t size);
void *kax_calloc(size_t n, size_t size);
void *kax_realloc(void *ptr, size_t size);
void kax_free(void *ptr);
void kax_free_ptr(void **p);
void free_char_ptr(char **p);
char *xstrdup(const char *s);
void *xrealloc(void *oldp, size_t oldsize, size_t newsize);
int log_strlen(const char *s, const char *caller);
