#include "runtime/tree.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A stack key; the trie copies nothing from it.
struct Key {
    vbuf_t buf;
    explicit Key(const std::string &s)
    {
        vbuf_init0(&buf);
        vbuf_append2(&buf, s.data(), static_cast<int>(s.size()));
    }
    ~Key() { vbuf_freeptr(&buf); }
    Key(const Key &) = delete;
    Key &operator=(const Key &) = delete;
    const vbuf_t *p() const { return &buf; }
};

void *getv(const tree_t *t, const std::string &k)
{
    Key key(k);
    return tree_getvalue(t, key.p());
}

void setv(tree_t *t, const std::string &k, void *v)
{
    Key key(k);
    EXPECT_EQ(tree_setvalue(t, key.p(), v), 0);
}

// Values are small ints owned by the test; the trie does not free them.
void *iv(intptr_t n)
{
    return reinterpret_cast<void *>(n);
}

void collect(void *value, void *arg)
{
    static_cast<std::vector<intptr_t> *>(arg)->push_back(reinterpret_cast<intptr_t>(value));
}

std::vector<intptr_t> visit(const tree_t *t)
{
    std::vector<intptr_t> out;
    tree_foreach(t, collect, &out);
    return out;
}

// Counts releases of owned values.
int g_released = 0;
void count_release(void *value)
{
    g_released++;
    delete static_cast<int *>(value);
}

int is_even(void *value, void *)
{
    return reinterpret_cast<intptr_t>(value) % 2 == 0;
}

} // namespace

TEST(TreeTest, InsertLookupDeleteTable)
{
    tree_t *t = tree_create(TREE_NOFREE);
    setv(t, "a", iv(1));
    setv(t, "ab", iv(2));
    setv(t, "b", iv(3));
    setv(t, std::string("\x00\xff", 2), iv(4));
    setv(t, "", iv(5)); // an empty key stores nothing

    struct Case {
        std::string key;
        intptr_t want; // 0: no value
    } cases[] = {
        {"a", 1}, {"ab", 2}, {"abc", 0}, {"b", 3}, {"ba", 0}, {"c", 0}, {"", 0},
        {std::string("\x00\xff", 2), 4}, {std::string("\x00", 1), 0}, {"A", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(getv(t, c.key), iv(c.want)) << "key '" << c.key << "'";
    EXPECT_EQ(tree_count(t), 4);
    EXPECT_EQ(tree_getvalue(nullptr, nullptr), nullptr);

    // Longer keys under a byte come before the key that ends at that byte.
    EXPECT_EQ(visit(t), (std::vector<intptr_t>{4, 2, 1, 3}));

    int count = -1;
    Key ab("ab");
    tree_remove(t, ab.p(), &count);
    EXPECT_EQ(count, 1);
    tree_remove(t, ab.p(), &count);
    EXPECT_EQ(count, 0);
    Key nothere("zzz");
    tree_remove(t, nothere.p(), &count);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(getv(t, "ab"), nullptr);
    EXPECT_EQ(getv(t, "a"), iv(1)); // the prefix keeps its value

    setv(t, "b", nullptr); // NULL removes
    EXPECT_EQ(getv(t, "b"), nullptr);
    setv(t, "a", iv(7)); // replaces
    EXPECT_EQ(visit(t), (std::vector<intptr_t>{4, 7}));
    tree_free(t);
}

TEST(TreeTest, LowerBlockShiftsArrays)
{
    tree_t *t = tree_create(TREE_NOFREE);
    EXPECT_EQ(t->floor_ix, -1);
    setv(t, "\x20", iv(1));
    setv(t, "\x20z", iv(2));
    EXPECT_EQ(t->floor_ix, 0x20);
    setv(t, "\x05", iv(3));
    EXPECT_EQ(t->floor_ix, 0);
    EXPECT_EQ(pbuf_getat(&t->values, 0x20), iv(1));
    EXPECT_NE(pbuf_getat(&t->children, 0x20), nullptr);
    EXPECT_EQ(getv(t, "\x20"), iv(1));
    EXPECT_EQ(getv(t, "\x20z"), iv(2));
    EXPECT_EQ(getv(t, "\x05"), iv(3));
    EXPECT_EQ(getv(t, "\x04"), nullptr);
    // Keys at the top of the byte range share the arrays with the low ones.
    setv(t, "\xff", iv(4));
    EXPECT_EQ(getv(t, "\xff"), iv(4));
    EXPECT_EQ(visit(t), (std::vector<intptr_t>{2, 3, 1, 4}));
    tree_free(t);
}

TEST(TreeTest, RemovalPrunesEmptyBranches)
{
    tree_t *t = tree_create(TREE_NOFREE);
    setv(t, "abc", iv(1));
    setv(t, "x", iv(2));
    ASSERT_NE(pbuf_getat(&t->children, 'a' - t->floor_ix), nullptr);
    // The first removal on a new trie prunes: the branch under "a" holds nothing any more.
    setv(t, "abc", nullptr);
    EXPECT_EQ(pbuf_getat(&t->children, 'a' - t->floor_ix), nullptr);
    EXPECT_EQ(t->trimcounter, 100);
    EXPECT_EQ(getv(t, "x"), iv(2));

    // Later removals leave empty branches until tree_trim (or the 100th removal).
    setv(t, "abc", iv(1));
    setv(t, "abc", nullptr);
    EXPECT_NE(pbuf_getat(&t->children, 'a' - t->floor_ix), nullptr);
    EXPECT_EQ(tree_count(t), 1);
    tree_trim(t);
    EXPECT_EQ(pbuf_getat(&t->children, 'a' - t->floor_ix), nullptr);
    tree_free(t);
}

TEST(TreeTest, OwningTrieReleasesValues)
{
    g_released = 0;
    tree_t *t = tree_create(count_release);
    setv(t, "k1", new int(1));
    setv(t, "k1", new int(2)); // replacing releases the old value
    EXPECT_EQ(g_released, 1);
    setv(t, "k2", new int(3));
    setv(t, "k", new int(4));
    Key k2("k2");
    tree_remove(t, k2.p(), nullptr);
    EXPECT_EQ(g_released, 2);
    tree_clear(t);
    EXPECT_EQ(g_released, 4);
    EXPECT_EQ(t->floor_ix, -1);
    EXPECT_EQ(tree_count(t), 0);
    setv(t, "again", new int(5));
    tree_free_ptr(&t);
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(g_released, 5);
}

TEST(TreeTest, ExtractAndRemoveByFunc)
{
    // A non-owning trie hands the extracted values to the caller, in visiting order.
    tree_t *t = tree_create(TREE_NOFREE);
    const char *keys[] = {"a", "ab", "abc", "b", "ba", "c"};
    for (int i = 0; i < 6; i++)
        setv(t, keys[i], iv(i + 1));
    pbuf_t *out = tree_extractbyfunc(t, is_even, nullptr);
    ASSERT_NE(out, nullptr);
    std::vector<intptr_t> got;
    pbuf_foreach(out, collect, &got);
    // Visiting order: abc, ab, ba, then the root's own a, b, c.
    EXPECT_EQ(got, (std::vector<intptr_t>{2, 4, 6}));
    pbuf_free(out);
    EXPECT_EQ(visit(t), (std::vector<intptr_t>{3, 5, 1}));
    EXPECT_EQ(tree_extractbyfunc(t, is_even, nullptr), nullptr);
    tree_free(t);

    g_released = 0;
    t = tree_create(count_release);
    for (int i = 0; i < 6; i++)
        setv(t, keys[i], new int(i));
    auto odd_int = [](void *v, void *) { return *static_cast<int *>(v) % 2; };
    EXPECT_EQ(tree_removebyfunc(t, odd_int, nullptr), 3);
    EXPECT_EQ(g_released, 3);
    EXPECT_EQ(tree_count(t), 3);
    EXPECT_EQ(*static_cast<int *>(getv(t, "abc")), 2);
    EXPECT_EQ(getv(t, "ab"), nullptr);
    tree_free(t);
    EXPECT_EQ(g_released, 6);
}
