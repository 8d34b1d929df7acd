#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "runtime/vbuftype.h"
#include "support/testutil.h"

namespace {

struct TempFile {
    std::string path;
    explicit TempFile(const std::string &data)
    {
        char tmpl[] = "/tmp/vbuftestXXXXXX";
        int fd = mkstemp(tmpl);
        path = tmpl;
        if (!data.empty()) {
            EXPECT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
        }
        close(fd);
    }
    ~TempFile() { unlink(path.c_str()); }
};

TEST(Vbuf, GrowthFromInlineToChunkedHeap)
{
    vbuf_t b;
    vbuf_init0(&b);
    EXPECT_EQ(b.chunksize, 32u);
    EXPECT_EQ(vbuf_append(&b, "abcdefghijklmn"), 14); // 14 bytes still fit inline
    EXPECT_EQ(b.ptr, b.abuf);
    EXPECT_EQ(vbuf_append(&b, "o"), 15); // need 16 reaches capacity 16
    EXPECT_NE(b.ptr, b.abuf);
    EXPECT_EQ(b.size, 32u);
    EXPECT_EQ(buf_text(&b), "abcdefghijklmno");
    EXPECT_EQ(b.ptr[b.len], 0);
    vbuf_freeptr(&b);
}

TEST(Vbuf, Init3Table)
{
    struct Case {
        int size, chunk;
        uint32_t want_chunk, want_size;
        bool inline_area;
    } cases[] = {
        {100, 0, 50, 150, false},
        {0, 10, 32, 16, true},
        {16, 0, 32, 16, true},
        {17, 64, 64, 64, false},
    };
    for (const auto &c : cases) {
        vbuf_t b;
        vbuf_init3(&b, c.size, c.chunk);
        EXPECT_EQ(b.chunksize, c.want_chunk) << c.size << "/" << c.chunk;
        EXPECT_EQ(b.size, c.want_size) << c.size << "/" << c.chunk;
        EXPECT_EQ(b.ptr == b.abuf, c.inline_area);
        EXPECT_EQ(b.len, 0u);
        EXPECT_STREQ(vbuf_tostring(&b), "");
        vbuf_freeptr(&b);
    }
}

TEST(Vbuf, MaxlenCutsAppendsAndInserts)
{
    vbuf_t b;
    vbuf_init0(&b);
    vbuf_setmaxlen(&b, 10);
    vbuf_append(&b, "abcdefgh");
    EXPECT_EQ(vbuf_append2(&b, "XYZ", 3), 10);
    EXPECT_EQ(buf_text(&b), "abcdefghXY");
    EXPECT_EQ(vbuf_append(&b, "more"), 10);
    EXPECT_EQ(vbuf_insert(&b, "pre"), 10);
    EXPECT_EQ(vbuf_memset(&b, 'x', 5), 10);
    EXPECT_EQ(buf_text(&b), "abcdefghXY");

    vbuf_t c;
    vbuf_init0(&c);
    vbuf_setmaxlen(&c, 5);
    vbuf_append(&c, "ab");
    EXPECT_EQ(vbuf_insert(&c, "12345"), 5); // only maxlen - len bytes go in
    EXPECT_EQ(buf_text(&c), "123ab");
    vbuf_freeptr(&b);
    vbuf_freeptr(&c);
}

TEST(Vbuf, CallerMemoryIsCopiedOnOverflowAndNeverFreed)
{
    char local[8];
    vbuf_t b;
    vbuf_initbuf(&b, local, sizeof(local));
    vbuf_append(&b, "abc");
    EXPECT_EQ((void *)b.ptr, (void *)local);
    vbuf_append(&b, "0123456789");
    EXPECT_NE((void *)b.ptr, (void *)local);
    EXPECT_EQ(b.flags & VBUF_FLAG_EXTERNAL, 0u);
    EXPECT_EQ(buf_text(&b), "abc0123456789");
    vbuf_freeptr(&b); // must free the heap block only (ASan checks)

    vbuf_t c;
    vbuf_initbuf(&c, local, sizeof(local));
    vbuf_append(&c, "xy");
    vbuf_freeptr(&c); // caller memory: nothing freed
    EXPECT_STREQ(local, "xy");
}

TEST(Vbuf, StealInlineAndHeap)
{
    vbuf_t b;
    vbuf_init0(&b);
    vbuf_append(&b, "hi");
    char *s = vbuf_steal(&b);
    EXPECT_STREQ(s, "hi");
    EXPECT_NE((void *)s, (void *)b.abuf);
    EXPECT_EQ(b.len, 0u);
    free(s);

    vbuf_append(&b, "a text longer than sixteen bytes");
    unsigned char *block = b.ptr;
    s = vbuf_steal(&b);
    EXPECT_EQ((void *)s, (void *)block);
    EXPECT_EQ(b.ptr, b.abuf);
    EXPECT_EQ(b.size, 16u);
    free(s);
    vbuf_freeptr(&b);
}

TEST(Vbuf, Cutting)
{
    vbuf_t *b = vbuf_createbuf("x, , ");
    EXPECT_EQ(vbuf_chop_all(b, ", "), 1);
    EXPECT_EQ(buf_text(b), "x");
    EXPECT_EQ(vbuf_truncatehead(b, 5), 0);
    EXPECT_EQ(buf_text(b), "");

    vbuf_setvbuf(&b, "prefix-rest", -1);
    EXPECT_EQ(vbuf_truncate_prefix(b, "prefix-"), 4);
    EXPECT_EQ(vbuf_truncate_prefix(b, "zzz"), 4);
    EXPECT_EQ(vbuf_truncate_prefix(b, nullptr), 4);
    EXPECT_EQ(buf_text(b), "rest");

    vbuf_setvbuf(&b, "key=value", -1);
    EXPECT_EQ(vbuf_cuton(b, '='), 3);
    EXPECT_EQ(vbuf_cuton(b, '#'), 3);
    vbuf_setvbuf(&b, "abc;;;", -1);
    EXPECT_EQ(vbuf_chop(b, ';'), 3);
    EXPECT_EQ(vbuf_truncateat(b, b->ptr + 100), 3);
    EXPECT_EQ(vbuf_truncateat(b, b->ptr + 1), 1);
    vbuf_destroy(b);
}

TEST(Vbuf, InsertAndReplaceHead)
{
    vbuf_t *b = vbuf_createbuf("world");
    vbuf_insert(b, "hello ");
    EXPECT_EQ(buf_text(b), "hello world");
    vbuf_t *n = vbuf_createbuf("HI");
    EXPECT_EQ(vbuf_replacehead(b, 5, n), 8);
    EXPECT_EQ(buf_text(b), "HI world");
    vbuf_setvbuf(&n, "a much longer head", -1);
    vbuf_replacehead(b, 2, n);
    EXPECT_EQ(buf_text(b), "a much longer head world");
    vbuf_destroy(b);
    vbuf_destroy(n);
}

TEST(Vbuf, AppendingOwnContentSurvivesGrowth)
{
    vbuf_t *b = vbuf_createbuf("0123456789abcd");
    vbuf_append2(b, b->ptr, (int)b->len);
    EXPECT_EQ(buf_text(b), "0123456789abcd0123456789abcd");
    vbuf_insert2(b, b->ptr + 10, 4);
    EXPECT_EQ(buf_text(b), "abcd0123456789abcd0123456789abcd");
    vbuf_destroy(b);
}

TEST(Vbuf, Comparisons)
{
    vbuf_t *a = vbuf_createbuf("a");
    vbuf_t *empty = vbuf_createbuf("");
    vbuf_t zero;
    memset(&zero, 0, sizeof(zero));
    EXPECT_EQ(vbuf_strcmp(nullptr, "a"), 1);
    EXPECT_EQ(vbuf_strcmp(nullptr, nullptr), 0);
    EXPECT_EQ(vbuf_strcmp(&zero, "a"), 1);
    EXPECT_EQ(vbuf_strcmp(a, nullptr), -1);
    EXPECT_EQ(vbuf_strcmp(a, "a"), 0);
    EXPECT_EQ(vbuf_compare(empty, a), 1);
    EXPECT_EQ(vbuf_compare(a, nullptr), -1);
    EXPECT_EQ(vbuf_compare(nullptr, empty), 0);
    EXPECT_STREQ(vbuf_tostring(&zero), "");
    EXPECT_EQ(vbuf_nonempty_string(empty), nullptr);
    EXPECT_EQ(vbuf_atoi(a, 42), 42);
    vbuf_setvbuf(&a, " -17x", -1);
    EXPECT_EQ(vbuf_atoi(a, 42), -17);
    vbuf_setvbuf(&a, "ff", -1);
    EXPECT_EQ(vbuf_strtol(a, 0, 16), 255);
    vbuf_freeptr(&zero);
    vbuf_destroy(a);
    vbuf_destroy(empty);
}

TEST(Vbuf, ZeroFilledRecordCanBeWrittenAfterAll)
{
    vbuf_t b;
    memset(&b, 0, sizeof(b));
    EXPECT_EQ(vbuf_length(&b), 0);
    EXPECT_EQ(vbuf_append(&b, "text that is long enough to grow"), 32);
    vbuf_freeptr(&b);
}

TEST(Vbuf, HugeOrNegativeLengthsAreRefused)
{
    vbuf_t *b = vbuf_createbuf("abc");
    EXPECT_EQ(vbuf_memset(b, 'x', -5), 3);
    EXPECT_EQ(vbuf_insert2(b, "zz", -2), 3);
    vbuf_ensurelen(b, 1); // smaller than the content: nothing happens
    EXPECT_EQ(vbuf_ensuredptr(b, -1), nullptr);
    EXPECT_EQ(vbuf_ensuredptr(b, INT_MAX), nullptr);
    EXPECT_EQ(vbuf_memset(b, 'x', INT_MAX), 0); // emptied by ensuredptr, growth refused
    unsigned char *p = vbuf_ensuredptr(b, 100);
    ASSERT_NE(p, nullptr);
    memcpy(p, "written", 7);
    b->len = 7;
    p[7] = 0;
    EXPECT_EQ(buf_text(b), "written");
    vbuf_destroy(b);
}

TEST(Vbuf, GetsLinesWithAndWithoutNewline)
{
    std::string longline(3000, 'q');
    TempFile f("one\r\n" + longline + "\nlast");
    FILE *fp = fopen(f.path.c_str(), "r");
    ASSERT_NE(fp, nullptr);
    vbuf_t b;
    vbuf_init0(&b);
    EXPECT_EQ(vbuf_gets2(&b, fp, 1), 5);
    EXPECT_EQ(buf_text(&b), "one\r\n");
    EXPECT_EQ(vbuf_gets(&b, fp), 3000);
    EXPECT_EQ(buf_text(&b), longline);
    EXPECT_EQ(vbuf_gets(&b, fp), 4);
    EXPECT_EQ(buf_text(&b), "last");
    EXPECT_EQ(vbuf_gets(&b, fp), -1);
    EXPECT_EQ(vbuf_gets(&b, nullptr), -1);
    fclose(fp);
    vbuf_freeptr(&b);
}

TEST(Vbuf, ReadFile)
{
    std::string data(5000, 'z');
    data[100] = '\0'; // binary content is kept whole
    TempFile f(data);
    vbuf_t b;
    vbuf_init0(&b);
    EXPECT_EQ(vbuf_readfile(&b, f.path.c_str()), 5000);
    EXPECT_EQ(buf_text(&b), data);
    EXPECT_EQ(vbuf_readfile(&b, "/nonexistent/file"), -1);
    EXPECT_EQ(b.len, 0u);
    EXPECT_EQ(vbuf_readfile(&b, nullptr), 0);
    EXPECT_EQ(vbuf_readfd(&b, -1), -1);
    EXPECT_EQ(vbuf_readfile(nullptr, f.path.c_str()), -1);
    vbuf_freeptr(&b);
}

TEST(Vbuf, NullRecordsAreHarmless)
{
    EXPECT_EQ(vbuf_append(nullptr, "x"), 0);
    EXPECT_EQ(vbuf_length(nullptr), 0);
    EXPECT_EQ(vbuf_tostring(nullptr), nullptr);
    EXPECT_STREQ(vbuf_notnull(nullptr), "");
    EXPECT_EQ(vbuf_steal(nullptr), nullptr);
    vbuf_freeptr(nullptr);
    vbuf_destroy(nullptr);
    vbuf_destroy_ptr(nullptr);
    vbuf_t *p = vbuf_createbuf(nullptr);
    vbuf_destroy_ptr(&p);
    EXPECT_EQ(p, nullptr);
    char *s = xstrdup("x");
    free_char_ptr(&s);
    EXPECT_EQ(s, nullptr);
}

TEST(Vbuf, ReplacePtrAdoptsHeapBlock)
{
    vbuf_t *b = vbuf_createbuf("old content that lives on the heap");
    char *block = strdup("adopted");
    vbuf_replaceptr(b, block, 7);
    EXPECT_EQ(buf_text(b), "adopted");
    vbuf_append(b, "!"); // grows by reallocating the adopted block
    EXPECT_EQ(buf_text(b), "adopted!");
    vbuf_destroy(b);
}

} // namespace
