/*
 * Implements a growable byte buffer whose content lies in the record's inline area, in a heap
 * block it owns, or in memory lent by the caller. Additions share one path: vbuf_fixup readies a
 * zero-filled record, vbuf_capped cuts the amount to maxlen, vbuf_fits tests the hard limit, and
 * vbuf_ensure makes room, moving inline or lent content to the heap when it must grow. They keep a
 * NUL behind the content so that string functions can read it directly. What passes maxlen is cut
 * and what passes the hard limit is dropped whole; only the returned length shows it. Growth can
 * move the data, so pointers into it do not outlast an addition.
 */
#include "runtime/vbuftype.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Largest content a buffer may hold: lengths are reported as int, and the capacity
// arithmetic must stay inside 32 bits.
static const uint32_t VBUF_MAXCONTENT = 0x7ffff000u;

// Decides whether ptr may go to kax_free: the inline area is part of the record, and external
// memory belongs to the caller.
static bool vbuf_owns_heap(const vbuf_t *vbuf)
{
    return vbuf->ptr != nullptr && vbuf->ptr != vbuf->abuf && !(vbuf->flags & VBUF_FLAG_EXTERNAL);
}

// A zero-filled record has no data area and no chunk size yet; give it the inline area
// instead of dividing by a zero chunk size later.
static void vbuf_fixup(vbuf_t *vbuf)
{
    if (vbuf->chunksize == 0)
        vbuf->chunksize = 32;
    if (vbuf->ptr == nullptr) {
        vbuf->ptr = vbuf->abuf;
        vbuf->size = VBUF_INLINE_SIZE;
        vbuf->len = 0;
        vbuf->flags = 0;
        vbuf->abuf[0] = 0;
    }
}

// Can add more bytes be held without passing the content limit?
static bool vbuf_fits(const vbuf_t *vbuf, uint64_t add)
{
    // Summed in 64 bits, because len + add could wrap in 32 bits and pass the test.
    return (uint64_t)vbuf->len + add <= VBUF_MAXCONTENT;
}

// Overwrites the record without freeing anything, so it is for new or already released records;
// vbuf_init is the call that empties a live one. The zero fill also leaves maxlen at 0, meaning no
// cap.
void vbuf_init3(vbuf_t *vbuf, int size, int chunksize)
{
    if (vbuf == nullptr)
        return;
    memset(vbuf, 0, sizeof(*vbuf));
    if (size < VBUF_INLINE_SIZE)
        size = VBUF_INLINE_SIZE;
    if ((uint32_t)size > VBUF_MAXCONTENT)
        size = (int)VBUF_MAXCONTENT;
    // The default step is half the starting size but at least 32: size 1000 gives steps of 500,
    // size 0 gives 32 or half the inline size, whichever is larger.
    if (chunksize <= 0)
        chunksize = size / 2;
    if (chunksize < 32)
        chunksize = 32;
    vbuf->chunksize = (uint32_t)chunksize;
    vbuf->ptr = vbuf->abuf;
    vbuf->size = VBUF_INLINE_SIZE;
    if (size > VBUF_INLINE_SIZE)
        vbuf_ensure(vbuf, (uint32_t)size);
    vbuf->ptr[0] = 0;
}

void vbuf_init0(vbuf_t *vbuf) { vbuf_init3(vbuf, 0, 0); }

// Lends the caller's memory to the buffer, which never frees it. Once content outgrows it,
// vbuf_ensure copies to the heap and later writes no longer reach buf. Without usable memory the
// buffer stays inline.
void vbuf_initbuf(vbuf_t *vbuf, void *buf, int size)
{
    if (vbuf == nullptr)
        return;
    vbuf_init0(vbuf);
    if (buf != nullptr && size > 0) {
        vbuf->ptr = (unsigned char *)buf;
        vbuf->size = (uint32_t)size;
        vbuf->flags = VBUF_FLAG_EXTERNAL;
        vbuf->ptr[0] = 0;
    }
}

// Empties the content but keeps the data area and its capacity for reuse.
void vbuf_init(vbuf_t *vbuf)
{
    if (vbuf == nullptr)
        return;
    vbuf->len = 0;
    if (vbuf->ptr != nullptr)
        vbuf->ptr[0] = 0;
}

vbuf_t *vbuf_create(int size, int chunksize)
{
    vbuf_t *vbuf = (vbuf_t *)kax_malloc(sizeof(vbuf_t));
    vbuf_init3(vbuf, size, chunksize);
    return vbuf;
}

vbuf_t *vbuf_createbuf2(const void *buf, int len)
{
    if (buf == nullptr || len < 0)
        len = 0;
    // The extra byte leaves room for the NUL; INT_MAX is passed as it is because adding 1 would
    // overflow.
    vbuf_t *vbuf = vbuf_create(len < INT_MAX ? len + 1 : len, 0);
    vbuf_append2(vbuf, buf, len);
    return vbuf;
}

vbuf_t *vbuf_createbuf(const char *s)
{
    return vbuf_createbuf2(s, s ? (int)strnlen(s, VBUF_MAXCONTENT) : 0);
}

// Copies content only: the duplicate gets its own storage and chunk size, and maxlen is not
// carried over.
vbuf_t *vbuf_dup(const vbuf_t *orig)
{
    if (orig == nullptr || orig->ptr == nullptr)
        return vbuf_createbuf2(nullptr, 0);
    return vbuf_createbuf2(orig->ptr, (int)orig->len);
}

// Replaces the content, creating the buffer when *bufp is NULL; the caller then owns it. A
// negative len means that ptr is a NUL-terminated string.
int vbuf_setvbuf(vbuf_t **bufp, const void *ptr, int len)
{
    if (bufp == nullptr)
        return 0;
    if (len < 0)
        len = ptr ? (int)strnlen((const char *)ptr, VBUF_MAXCONTENT) : 0;
    if (*bufp == nullptr)
        *bufp = vbuf_create(len, 0);
    else
        vbuf_init(*bufp);
    return vbuf_append2(*bufp, ptr, len);
}

// Releases the data but not the record, and leaves ptr as it was. The record must be initialised
// again before it is used or freed once more.
void vbuf_freeptr(vbuf_t *vbuf)
{
    if (vbuf == nullptr)
        return;
    if (vbuf_owns_heap(vbuf))
        kax_free(vbuf->ptr);
}

void vbuf_destroy(vbuf_t *vbuf)
{
    if (vbuf == nullptr)
        return;
    vbuf_freeptr(vbuf);
    kax_free(vbuf);
}

void vbuf_destroy_ptr(vbuf_t **p)
{
    if (p == nullptr)
        return;
    vbuf_destroy(*p);
    *p = nullptr;
}

// Takes ownership of buf in every case but a NULL vbuf: a block that comes with a negative len is
// freed here. The block must come from the kax allocator, since it is later grown or freed with
// it.
void vbuf_replaceptr(vbuf_t *vbuf, void *buf, int len)
{
    if (vbuf == nullptr)
        return;
    vbuf_freeptr(vbuf);
    if (vbuf->chunksize == 0)
        vbuf->chunksize = 32;
    if (buf == nullptr || len < 0) {
        // Nothing to adopt: fall back to an empty inline buffer.
        kax_free(buf);
        vbuf->ptr = vbuf->abuf;
        vbuf->size = VBUF_INLINE_SIZE;
        vbuf->len = 0;
        vbuf->flags = 0;
        vbuf->abuf[0] = 0;
        return;
    }
    vbuf->ptr = (unsigned char *)buf;
    vbuf->flags &= ~VBUF_FLAG_EXTERNAL;
    vbuf->len = (uint32_t)len;
    // Capacity equals the length, with no spare byte counted, so the next append that adds
    // anything reallocates first.
    vbuf->size = (uint32_t)len;
}

// Makes room for add bytes beyond the current content plus the NUL; len does not change. It
// returns without growing when the limit would be passed, hence the separate vbuf_fits check in
// the callers.
void vbuf_ensure(vbuf_t *vbuf, uint32_t add)
{
    if (vbuf == nullptr)
        return;
    vbuf_fixup(vbuf);
    if (!vbuf_fits(vbuf, add))
        return; // callers check vbuf_fits before writing
    uint32_t need = vbuf->len + add + 1;
    if (vbuf->size > need)
        return;
    // Rounds up to a multiple of chunksize that is strictly above need. With steps of 32, length
    // 40 and 10 more bytes, need is 51 and newsize 64; a need of exactly 64 gives 96.
    uint32_t newsize = vbuf->chunksize * (need / vbuf->chunksize + 1);
    // Neither area may be handed to kax_realloc, so the content is copied into a fresh heap block,
    // which the buffer then owns.
    if (vbuf->ptr == vbuf->abuf || (vbuf->flags & VBUF_FLAG_EXTERNAL)) {
        unsigned char *p = (unsigned char *)kax_malloc(newsize);
        memcpy(p, vbuf->ptr, vbuf->size < newsize ? vbuf->size : newsize);
        vbuf->ptr = p;
        vbuf->flags &= ~VBUF_FLAG_EXTERNAL;
    } else {
        vbuf->ptr = (unsigned char *)kax_realloc(vbuf->ptr, newsize);
    }
    vbuf->size = newsize;
}

// Takes the total content length wanted, whereas vbuf_ensure takes the number of bytes to add.
void vbuf_ensurelen(vbuf_t *vbuf, uint32_t total)
{
    if (vbuf == nullptr)
        return;
    if (total > vbuf->len)
        vbuf_ensure(vbuf, total - vbuf->len);
}

// Empties the buffer and returns room for n bytes and a NUL for direct writing. len stays 0, so
// the buffer does not know of bytes written this way until len is set.
unsigned char *vbuf_ensuredptr(vbuf_t *vbuf, int n)
{
    if (vbuf == nullptr)
        return nullptr;
    vbuf_fixup(vbuf);
    vbuf_init(vbuf);
    if (n < 0 || !vbuf_fits(vbuf, (uint32_t)n))
        return nullptr;
    vbuf_ensure(vbuf, (uint32_t)n);
    return vbuf->ptr;
}

// Content already longer than maxlen is not shortened; only later additions are held back.
void vbuf_setmaxlen(vbuf_t *vbuf, uint32_t maxlen)
{
    if (vbuf != nullptr)
        vbuf->maxlen = maxlen;
}

// The number of bytes of an append of n that maxlen lets through.
static uint32_t vbuf_capped(const vbuf_t *vbuf, uint32_t n)
{
    if (vbuf->maxlen == 0)
        return n;
    if (vbuf->len >= vbuf->maxlen)
        return 0;
    // With maxlen 10 and 8 bytes held, room is 2, so an append of 5 bytes is cut to 2.
    uint32_t room = vbuf->maxlen - vbuf->len;
    return n > room ? room : n;
}

// Appends len bytes, or up to the first NUL when len is negative. The result is the total length
// after the call, not the number of bytes added.
int vbuf_append2(vbuf_t *vbuf, const void *ptr, int len)
{
    if (vbuf == nullptr)
        return 0;
    if (ptr == nullptr || len == 0)
        return (int)vbuf->len;
    size_t n = len < 0 ? strnlen((const char *)ptr, VBUF_MAXCONTENT) : (size_t)len;
    vbuf_fixup(vbuf);
    uint32_t cut = vbuf_capped(vbuf, (uint32_t)n);
    if (cut == 0 || !vbuf_fits(vbuf, cut))
        return (int)vbuf->len;
    // The source may lie inside this very buffer, which growing can move.
    const unsigned char *src = (const unsigned char *)ptr;
    // Remembered as an offset before growing, because the old address is no longer valid once
    // vbuf_ensure has moved the data.
    bool inside = src >= vbuf->ptr && src < vbuf->ptr + vbuf->size;
    size_t off = inside ? (size_t)(src - vbuf->ptr) : 0;
    vbuf_ensure(vbuf, cut);
    if (inside)
        src = vbuf->ptr + off;
    memmove(vbuf->ptr + vbuf->len, src, cut);
    vbuf->len += cut;
    vbuf->ptr[vbuf->len] = 0;
    return (int)vbuf->len;
}

int vbuf_append(vbuf_t *vbuf, const char *s)
{
    if (s == nullptr || *s == 0)
        return vbuf ? (int)vbuf->len : 0;
    return vbuf_append2(vbuf, s, -1);
}

int vbuf_appendbuf(vbuf_t *vbuf, const vbuf_t *other)
{
    if (other == nullptr || other->ptr == nullptr)
        return vbuf ? (int)vbuf->len : 0;
    return vbuf_append2(vbuf, other->ptr, (int)other->len);
}

int vbuf_appendbyte(vbuf_t *vbuf, int ch)
{
    unsigned char c = (unsigned char)ch;
    return vbuf_append2(vbuf, &c, 1);
}

// Appends count copies of the byte c; existing content is not overwritten.
int vbuf_memset(vbuf_t *vbuf, int c, int count)
{
    if (vbuf == nullptr)
        return 0;
    vbuf_fixup(vbuf);
    if (count <= 0)
        return (int)vbuf->len;
    uint32_t cut = vbuf_capped(vbuf, (uint32_t)count);
    if (cut == 0 || !vbuf_fits(vbuf, cut))
        return (int)vbuf->len;
    vbuf_ensure(vbuf, cut);
    memset(vbuf->ptr + vbuf->len, c, cut);
    vbuf->len += cut;
    vbuf->ptr[vbuf->len] = 0;
    return (int)vbuf->len;
}

// Inserts at the front. Unlike vbuf_append2, a negative len adds nothing instead of measuring a
// string.
int vbuf_insert2(vbuf_t *vbuf, const void *ptr, int len)
{
    if (vbuf == nullptr)
        return 0;
    vbuf_fixup(vbuf);
    if (len <= 0 || ptr == nullptr)
        return (int)vbuf->len;
    uint32_t cut = vbuf_capped(vbuf, (uint32_t)len);
    if (cut == 0 || !vbuf_fits(vbuf, cut))
        return (int)vbuf->len;
    const unsigned char *src = (const unsigned char *)ptr;
    if (src >= vbuf->ptr && src < vbuf->ptr + vbuf->size) {
        // Inserting a piece of the buffer's own content: copy it out first.
        unsigned char *copy = (unsigned char *)kax_malloc(cut);
        // Both the growth and the shift below would move or overwrite the source, so its bytes are
        // saved before either happens.
        memcpy(copy, src, cut);
        vbuf_ensure(vbuf, cut);
        memmove(vbuf->ptr + cut, vbuf->ptr, vbuf->len + 1);
        memcpy(vbuf->ptr, copy, cut);
        kax_free(copy);
    } else {
        vbuf_ensure(vbuf, cut);
        // The extra byte carries the NUL along, so none has to be written after the insert.
        memmove(vbuf->ptr + cut, vbuf->ptr, vbuf->len + 1);
        memcpy(vbuf->ptr, src, cut);
    }
    vbuf->len += cut;
    return (int)vbuf->len;
}

int vbuf_insert(vbuf_t *vbuf, const char *s)
{
    if (s == nullptr)
        return vbuf ? (int)vbuf->len : 0;
    return vbuf_insert2(vbuf, s, (int)strnlen(s, VBUF_MAXCONTENT));
}

int vbuf_insertbuf(vbuf_t *vbuf, const vbuf_t *other)
{
    if (other == nullptr || other->ptr == nullptr)
        return vbuf ? (int)vbuf->len : 0;
    return vbuf_insert2(vbuf, other->ptr, (int)other->len);
}

// Swaps the first oldlen bytes for newbuf's content, or just drops them when newbuf is NULL. An
// oldlen outside the content is clamped to it.
int vbuf_replacehead(vbuf_t *vbuf, int oldlen, const vbuf_t *newbuf)
{
    if (vbuf == nullptr)
        return 0;
    vbuf_fixup(vbuf);
    if (oldlen < 0)
        oldlen = 0;
    if ((uint32_t)oldlen > vbuf->len)
        oldlen = (int)vbuf->len;
    uint32_t newlen = (newbuf && newbuf->ptr) ? newbuf->len : 0;
    if (newlen > (uint32_t)oldlen) {
        uint32_t grow = newlen - (uint32_t)oldlen;
        if (!vbuf_fits(vbuf, grow))
            return (int)vbuf->len;
        vbuf_ensure(vbuf, grow);
    }
    uint32_t rest = vbuf->len - (uint32_t)oldlen;
    // Replacing the 5-byte head of "hello world" with "bye" moves 7 bytes, the 6 that remain and
    // the NUL, from offset 5 to offset 3; the new length is 9.
    memmove(vbuf->ptr + newlen, vbuf->ptr + oldlen, rest + 1);
    if (newlen)
        memcpy(vbuf->ptr, newbuf->ptr, newlen);
    vbuf->len = newlen + rest;
    return (int)vbuf->len;
}

int vbuf_truncatehead(vbuf_t *vbuf, uint32_t n)
{
    if (vbuf == nullptr || vbuf->ptr == nullptr)
        return 0;
    if (n >= vbuf->len) {
        vbuf_init(vbuf);
        return 0;
    }
    memmove(vbuf->ptr, vbuf->ptr + n, vbuf->len - n + 1);
    vbuf->len -= n;
    return (int)vbuf->len;
}

// Returns the length whether or not the prefix was there; a caller that needs to know compares it
// with the length before.
int vbuf_truncate_prefix(vbuf_t *vbuf, const char *prefix)
{
    if (vbuf == nullptr)
        return 0;
    if (prefix == nullptr || vbuf->ptr == nullptr)
        return (int)vbuf->len;
    size_t plen = strlen(prefix);
    if (plen <= vbuf->len && memcmp(vbuf->ptr, prefix, plen) == 0)
        return vbuf_truncatehead(vbuf, (uint32_t)plen);
    return (int)vbuf->len;
}

int vbuf_truncateat(vbuf_t *vbuf, const void *p)
{
    if (vbuf == nullptr)
        return 0;
    if (vbuf->ptr == nullptr || p == nullptr)
        return (int)vbuf->len;
    const unsigned char *q = (const unsigned char *)p;
    // The position just behind the content is accepted and changes nothing; a pointer outside the
    // content is ignored.
    if (q >= vbuf->ptr && q <= vbuf->ptr + vbuf->len) {
        vbuf->len = (uint32_t)(q - vbuf->ptr);
        vbuf->ptr[vbuf->len] = 0;
    }
    return (int)vbuf->len;
}

// Cuts at the first ch and drops it too: "a;b" cut on ';' leaves "a". Without a match the content
// stays whole.
int vbuf_cuton(vbuf_t *vbuf, int ch)
{
    if (vbuf == nullptr || vbuf->ptr == nullptr || vbuf->len == 0)
        return 0;
    void *p = memchr(vbuf->ptr, (unsigned char)ch, vbuf->len);
    if (p == nullptr)
        return (int)vbuf->len;
    return vbuf_truncateat(vbuf, p);
}

int vbuf_chop(vbuf_t *vbuf, int c)
{
    if (vbuf == nullptr || vbuf->ptr == nullptr)
        return 0;
    while (vbuf->len > 0 && vbuf->ptr[vbuf->len - 1] == (unsigned char)c)
        vbuf->len--;
    vbuf->ptr[vbuf->len] = 0;
    return (int)vbuf->len;
}

int vbuf_chop_all(vbuf_t *vbuf, const char *set)
{
    if (vbuf == nullptr || set == nullptr || vbuf->ptr == nullptr)
        return 0;
    // strchr also finds the terminator of set, so without the test for 0 trailing NUL bytes would
    // be chopped as if they were listed.
    while (vbuf->len > 0 && vbuf->ptr[vbuf->len - 1] != 0 &&
           strchr(set, vbuf->ptr[vbuf->len - 1]) != nullptr)
        vbuf->len--;
    vbuf->ptr[vbuf->len] = 0;
    return (int)vbuf->len;
}

char *vbuf_tolower(vbuf_t *vbuf)
{
    if (vbuf == nullptr)
        return nullptr;
    for (uint32_t i = 0; i < vbuf->len; i++)
        vbuf->ptr[i] = (unsigned char)tolower(vbuf->ptr[i]);
    return (char *)vbuf->ptr;
}

char *vbuf_toupper(vbuf_t *vbuf)
{
    if (vbuf == nullptr)
        return nullptr;
    for (uint32_t i = 0; i < vbuf->len; i++)
        vbuf->ptr[i] = (unsigned char)toupper(vbuf->ptr[i]);
    return (char *)vbuf->ptr;
}

int vbuf_length(const vbuf_t *vbuf) { return vbuf ? (int)vbuf->len : 0; }

char *vbuf_tostring(const vbuf_t *vbuf)
{
    if (vbuf == nullptr)
        return nullptr;
    return vbuf->ptr ? (char *)vbuf->ptr : (char *)"";
}

char *vbuf_notnull(const vbuf_t *vbuf)
{
    if (vbuf == nullptr || vbuf->ptr == nullptr)
        return (char *)"";
    return (char *)vbuf->ptr;
}

char *vbuf_nonempty_string(const vbuf_t *vbuf)
{
    if (vbuf == nullptr || vbuf->ptr == nullptr || vbuf->len == 0)
        return nullptr;
    return (char *)vbuf->ptr;
}

// A missing buffer counts as equal to a NULL s and as greater than any string; a real buffer
// against a NULL s gives -1. Otherwise strcmp decides, which stops at the first NUL in the
// content.
int vbuf_strcmp(const vbuf_t *vbuf, const char *s)
{
    if (vbuf == nullptr || vbuf->ptr == nullptr)
        return s ? 1 : 0;
    if (s == nullptr)
        return -1;
    return strcmp((const char *)vbuf->ptr, s);
}

int vbuf_strncmp(const vbuf_t *vbuf, const char *s, size_t n)
{
    if (vbuf == nullptr || vbuf->ptr == nullptr)
        return s ? 1 : 0;
    if (s == nullptr)
        return -1;
    return strncmp((const char *)vbuf->ptr, s, n);
}

// Empty and missing buffers are equal to each other and sort after those with content, the reverse
// of plain strcmp.
int vbuf_compare(const vbuf_t *a, const vbuf_t *b)
{
    bool aempty = a == nullptr || a->ptr == nullptr || a->len == 0;
    bool bempty = b == nullptr || b->ptr == nullptr || b->len == 0;
    if (aempty && bempty)
        return 0;
    if (aempty)
        return 1;
    if (bempty)
        return -1;
    return strcmp((const char *)a->ptr, (const char *)b->ptr);
}

int64_t vbuf_strtol(const vbuf_t *vbuf, int64_t defval, int base)
{
    if (vbuf == nullptr || vbuf->ptr == nullptr)
        return defval;
    const char *s = (const char *)vbuf->ptr;
    char *end = nullptr;
    long long v = strtoll(s, &end, base);
    // No digits were converted, so the default applies. Text after a number is ignored: "12abc" in
    // base 10 gives 12.
    if (end == s)
        return defval;
    return (int64_t)v;
}

int vbuf_atoi(const vbuf_t *vbuf, int defval) { return (int)vbuf_strtol(vbuf, defval, 10); }

int64_t vbuf_atoi64(const vbuf_t *vbuf, int64_t defval) { return vbuf_strtol(vbuf, defval, 10); }

// Hands the content over as a block that the caller must release with kax_free, and leaves the
// buffer empty and usable.
char *vbuf_steal(vbuf_t *vbuf)
{
    if (vbuf == nullptr)
        return nullptr;
    if (vbuf_owns_heap(vbuf)) {
        char *p = (char *)vbuf->ptr;
        vbuf->ptr = vbuf->abuf;
        vbuf->size = VBUF_INLINE_SIZE;
        vbuf->len = 0;
        vbuf->flags = 0;
        vbuf->abuf[0] = 0;
        return p;
    }
    // Inline or lent memory cannot be given away, so the caller gets a heap copy and the buffer
    // keeps its area.
    uint32_t n = vbuf->ptr ? vbuf->len : 0;
    char *p = (char *)kax_malloc(n + 1);
    if (p != nullptr) {
        if (n)
            memcpy(p, vbuf->ptr, n);
        p[n] = 0;
    }
    vbuf_init(vbuf);
    return p;
}

// Reads one line of any length, replacing the content. Returns -1 at the end of the file, so that
// an empty line, which gives 0 without its newline, can be told apart.
int vbuf_gets2(vbuf_t *vbuf, FILE *fp, int keepnewline)
{
    if (vbuf == nullptr)
        return 0;
    if (fp == nullptr)
        return -1;
    vbuf_fixup(vbuf);
    vbuf_init(vbuf);
    char piece[1024];
    bool got = false;
    // A line of 1500 characters arrives as 1023 and then 477 with the newline; the loop goes on
    // until a piece ends in a newline or the input ends.
    while (fgets(piece, sizeof(piece), fp) != nullptr) {
        got = true;
        size_t n = strlen(piece);
        if (n > 0 && piece[n - 1] == '\n') {
            if (!keepnewline)
                n--;
            vbuf_append2(vbuf, piece, (int)n);
            return (int)vbuf->len;
        }
        vbuf_append2(vbuf, piece, (int)n);
    }
    return got ? (int)vbuf->len : -1;
}

int vbuf_gets(vbuf_t *vbuf, FILE *fp) { return vbuf_gets2(vbuf, fp, 0); }

int vbuf_readfd(vbuf_t *vbuf, int fd)
{
    if (vbuf == nullptr || fd < 0)
        return -1;
    vbuf_fixup(vbuf);
    vbuf_init(vbuf);
    struct stat st;
    if (fstat(fd, &st) != 0)
        return -1;
    // A file the buffer cannot hold is refused whole rather than cut silently.
    if (st.st_size < 0 || (uint64_t)st.st_size > VBUF_MAXCONTENT)
        return -1;
    // The size only reserves room up front. The loop below reads until read reports the end, so
    // input that grows or states no size is still taken in.
    vbuf_ensure(vbuf, (uint32_t)st.st_size);
    char piece[1024];
    for (;;) {
        ssize_t n = read(fd, piece, sizeof(piece));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        // Input may exceed the size fstat gave. The check comes before the append, which would
        // drop the piece silently and leave a gap.
        if (!vbuf_fits(vbuf, (uint64_t)n)) {
            vbuf_init(vbuf);
            return -1;
        }
        vbuf_append2(vbuf, piece, (int)n);
    }
    return (int)vbuf->len;
}

// A NULL filename gives an empty buffer and 0, while a file that cannot be opened gives -1; in
// both cases the old content is gone.
int vbuf_readfile(vbuf_t *vbuf, const char *filename)
{
    if (vbuf == nullptr)
        return -1;
    vbuf_fixup(vbuf);
    vbuf_init(vbuf);
    if (filename == nullptr)
        return 0;
    int fd = open(filename, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int rc = vbuf_readfd(vbuf, fd);
    close(fd);
    return rc;
}
