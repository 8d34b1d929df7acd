// vbuf_t: growable byte buffer, always NUL-terminated. Short contents live in a 16-byte
// inline area, longer ones in a heap block grown in fixed chunks; a buffer may also work
// over caller memory (VBUF_FLAG_EXTERNAL) and may be capped by maxlen (surplus dropped).
// The text appenders and encoders are declared in vbufappend.h.
#pragma once
#include <cstdint>
#include <cstdio>
#include "runtime/memory.h"

#define VBUF_FLAG_EXTERNAL 0x1u
#define VBUF_INLINE_SIZE 16

struct vbuf_t {
    uint32_t flags;
    uint32_t len;
    uint32_t maxlen;
    uint32_t size;
    uint32_t chunksize;
    unsigned char *ptr;
    unsigned char abuf[VBUF_INLINE_SIZE];
};

// Initialisation and release.
void vbuf_init3(vbuf_t *vbuf, int size, int chunksize);
void vbuf_init0(vbuf_t *vbuf);
void vbuf_initbuf(vbuf_t *vbuf, void *buf, int size);
void vbuf_init(vbuf_t *vbuf);
vbuf_t *vbuf_create(int size, int chunksize);
vbuf_t *vbuf_createbuf2(const void *buf, int len);
vbuf_t *vbuf_createbuf(const char *s);
vbuf_t *vbuf_dup(const vbuf_t *orig);
int vbuf_setvbuf(vbuf_t **bufp, const void *ptr, int len);
void vbuf_freeptr(vbuf_t *vbuf);
void vbuf_destroy(vbuf_t *vbuf);
void vbuf_destroy_ptr(vbuf_t **p);
void vbuf_replaceptr(vbuf_t *vbuf, void *buf, int len);

// Capacity.
void vbuf_ensure(vbuf_t *vbuf, uint32_t add);
void vbuf_ensurelen(vbuf_t *vbuf, uint32_t total);
unsigned char *vbuf_ensuredptr(vbuf_t *vbuf, int n);
void vbuf_setmaxlen(vbuf_t *vbuf, uint32_t maxlen);

// Appending and inserting; results are the new length.
int vbuf_append2(vbuf_t *vbuf, const void *ptr, int len);
int vbuf_append(vbuf_t *vbuf, const char *s);
int vbuf_appendbuf(vbuf_t *vbuf, const vbuf_t *other);
int vbuf_appendbyte(vbuf_t *vbuf, int ch);
int vbuf_memset(vbuf_t *vbuf, int c, int count);
int vbuf_insert2(vbuf_t *vbuf, const void *ptr, int len);
int vbuf_insert(vbuf_t *vbuf, const char *s);
int vbuf_insertbuf(vbuf_t *vbuf, const vbuf_t *other);
int vbuf_replacehead(vbuf_t *vbuf, int oldlen, const vbuf_t *newbuf);

// Cutting.
int vbuf_truncatehead(vbuf_t *vbuf, uint32_t n);
int vbuf_truncate_prefix(vbuf_t *vbuf, const char *prefix);
int vbuf_truncateat(vbuf_t *vbuf, const void *p);
int vbuf_cuton(vbuf_t *vbuf, int ch);
int vbuf_chop(vbuf_t *vbuf, int c);
int vbuf_chop_all(vbuf_t *vbuf, const char *set);
char *vbuf_tolower(vbuf_t *vbuf);
char *vbuf_toupper(vbuf_t *vbuf);

// Reading.
int vbuf_length(const vbuf_t *vbuf);
char *vbuf_tostring(const vbuf_t *vbuf);
char *vbuf_notnull(const vbuf_t *vbuf);
char *vbuf_nonempty_string(const vbuf_t *vbuf);
int vbuf_strcmp(const vbuf_t *vbuf, const char *s);
int vbuf_strncmp(const vbuf_t *vbuf, const char *s, size_t n);
int vbuf_compare(const vbuf_t *a, const vbuf_t *b);
int64_t vbuf_strtol(const vbuf_t *vbuf, int64_t defval, int base);
int vbuf_atoi(const vbuf_t *vbuf, int defval);
int64_t vbuf_atoi64(const vbuf_t *vbuf, int64_t defval);
char *vbuf_steal(vbuf_t *vbuf);

// Reading from files.
int vbuf_gets2(vbuf_t *vbuf, FILE *fp, int keepnewline);
int vbuf_gets(vbuf_t *vbuf, FILE *fp);
int vbuf_readfd(vbuf_t *vbuf, int fd);
int vbuf_readfile(vbuf_t *vbuf, const char *filename);
