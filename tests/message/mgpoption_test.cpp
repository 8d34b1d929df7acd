/*
 * Checks a message option library from single values up to whole lists. Options are created, set,
 * deleted and read back through typed getters, and two small helpers turn the stored bytes or the
 * printed form into std::string for comparison. The list tests then build on that: a deleted
 * option stays in its list as a tombstone, so many of them count entries as well as look up
 * values. Further groups cover dump printing, status and operation names, and database column
 * tables. Keyword lookups depend on a table that mgp_init_options builds and mgp_options_shutdown
 * takes down, so a test that needs keywords must see it built first.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>
#include <string>

#include "message/mgp.h"
#include "message/mgpdb.h"
#include "runtime/pbuf.h"
#include "runtime/vbuftype.h"

namespace {

// The table is built once for the whole suite, not per test. Tests here only read it; the one that
// changes and shuts it down stands outside this fixture and rebuilds it before ending.
struct MgpKeywordTable : ::testing::Test {
    static void SetUpTestSuite() { ASSERT_EQ(mgp_init_options(), 0); }
};

// Owns one heap option and frees it at the end of the scope, also when an ASSERT leaves the test
// early. A null pointer is fine, which lets tests wrap creations that are expected to fail. Give
// an option a single OptionPtr, and don't wrap one that a list has taken over, since both would
// free it.
struct OptionPtr {
    mgp_option_t *p;
    explicit OptionPtr(mgp_option_t *o) : p(o) {}
    ~OptionPtr() { mgp_option_free(p); }
    mgp_option_t *operator->() const { return p; }
    operator mgp_option_t *() const { return p; }
};

// Gives each test its own empty list and destroys it afterwards. Options that a test adds belong
// to the list, so the tests don't free them one by one.
struct MgpOptionList : ::testing::Test {
    mgp_oh_t oh;
    void SetUp() override { mgp_oh_init(&oh, 0); }
    void TearDown() override { mgp_oh_destroy(&oh); }
};

// Builds the string from pointer and length, so embedded NUL bytes survive. An absent value
// becomes "<null>", which keeps it apart from an empty text.
std::string text_of(const mgp_option_t *o)
{
    int len = -1;
    const char *p = mgp_option_get2(o, &len);
    return p ? std::string(p, (size_t)len) : std::string("<null>");
}

// Runs the printer into a temporary buffer and copies the result out by length before the buffer
// is released.
std::string printed(const mgp_option_t *o, int flags)
{
    vbuf_t buf;
    vbuf_init0(&buf);
    mgp_option_print(o, &buf, flags);
    std::string s((const char *)buf.ptr, buf.len);
    vbuf_freeptr(&buf);
    return s;
}

// ---- Single options -------------------------------------------------------------------

TEST(MgpOption, FreshOptionIsATombstone)
{
    OptionPtr o(mgp_option_create(8));
    EXPECT_TRUE(mgp_option_isdeleted(o));
    EXPECT_EQ(o->valuetype, MGP_TYPE_NONE);
    EXPECT_EQ(o->state, MGP_STATE_NEW);
    EXPECT_EQ(mgp_option_get(o), nullptr);
    // Starts at 5 so that the 0 checked below proves the getter wrote the length even though it
    // returned nullptr.
    int len = 5;
    EXPECT_EQ(mgp_option_get2(o, &len), nullptr);
    EXPECT_EQ(len, 0);
    // Each getter receives a different default, and getting exactly that number back shows the
    // fallback was used.
    EXPECT_EQ(mgp_option_getint(o, 7), 7);
    EXPECT_EQ(mgp_option_getint64(o, 8), 8);
    EXPECT_EQ(mgp_option_gettime(o, 9), 9);
    // A set value that is then deleted reads as absent again.
    mgp_option_setint(o, 3);
    // Deleting hides the 3 set just before, so the getter falls back to the default 7 again.
    mgp_option_setdeleted(o, 1);
    EXPECT_EQ(mgp_option_getint(o, 7), 7);
    EXPECT_EQ(mgp_option_get(o), nullptr);
    // NULL is accepted everywhere.
    EXPECT_FALSE(mgp_option_isdeleted(nullptr));
    EXPECT_EQ(mgp_option_getint(nullptr, 4), 4);
    mgp_option_setstring(nullptr, "x", 1);
    mgp_option_free(nullptr);
}

// Each type: its text form, its readings through every getter, and a text option holding
// that text reads back the same number.
TEST(MgpOption, EveryTypeThroughItsTextFormAndBack)
{
    struct Case {
        const char *name;
        // A plain function pointer is enough because the lambdas below capture nothing. Each row
        // thus makes its option only when its turn comes.
        mgp_option_t *(*make)();
        mgp_type_t type;
        const char *text;
        int32_t asint;
        int64_t asint64;
    };
    // Where a value doesn't fit 32 bits, integers and texts are clamped in the int reading:
    // 5000000000 gives INT_MAX and -9000000000 gives INT_MIN. Times are cut instead: 0x100000005
    // gives 5. Text is parsed up to the first character that isn't part of the number, so "123abc"
    // reads as 123.
    const Case cases[] = {
        {"int", [] { return mgp_option_create_int(15, -42); }, MGP_TYPE_INT, "-42", -42, -42},
        {"int max", [] { return mgp_option_create_int(15, INT_MAX); }, MGP_TYPE_INT,
         "2147483647", INT_MAX, INT_MAX},
        {"int64", [] { return mgp_option_create_int64(140, 5000000000LL); }, MGP_TYPE_INT64,
         "5000000000", INT_MAX, 5000000000LL},
        {"int64 negative", [] { return mgp_option_create_int64(140, -5000000000LL); },
         MGP_TYPE_INT64, "-5000000000", INT_MIN, -5000000000LL},
        {"time", [] { return mgp_option_create_time(21, (time_t)1700000000); }, MGP_TYPE_TIME,
         "1700000000", 1700000000, 1700000000},
        // Past 2038 a time keeps its 64 bits; the 32-bit reading is its low half.
        {"time 64-bit", [] { return mgp_option_create_time(21, (time_t)0x100000005LL); },
         MGP_TYPE_TIME, "4294967301", 5, 0x100000005LL},
        {"string", [] { return mgp_option_create_string(16, "123abc", 6); }, MGP_TYPE_STRING,
         "123abc", 123, 123},
        {"string big", [] { return mgp_option_create_string(16, "-9000000000", -1); },
         MGP_TYPE_STRING, "-9000000000", INT_MIN, -9000000000LL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        OptionPtr o(c.make());
        EXPECT_FALSE(mgp_option_isdeleted(o));
        EXPECT_EQ(o->state, MGP_STATE_NEW);
        EXPECT_EQ(o->valuetype, c.type);
        EXPECT_EQ(text_of(o), c.text);
        EXPECT_EQ(mgp_option_getint(o, 99), c.asint);
        EXPECT_EQ(mgp_option_getint64(o, 99), c.asint64);
        EXPECT_EQ((int64_t)mgp_option_gettime(o, 99), c.asint64);
        EXPECT_EQ(printed(o, 0), c.text);

        // A length of -1 means the text runs to its NUL. The value goes from typed option to text
        // and back, and the 64-bit reading must not change on the way.
        OptionPtr back(mgp_option_create_string(o->key, text_of(o).c_str(), -1));
        EXPECT_EQ(mgp_option_getint64(back, 99), c.asint64);

        // The copy is a local struct, so it is emptied with mgp_option_clear; mgp_option_free is
        // for options that came from a create or dup call.
        mgp_option_t copy;
        mgp_option_init_from(&copy, o);
        EXPECT_EQ(copy.valuetype, c.type);
        EXPECT_EQ(copy.key, o->key);
        EXPECT_EQ(text_of(&copy), c.text);
        mgp_option_clear(&copy);
    }
}

// The default is returned only when no number can be read at the start of the text. "x12" contains
// digits but not in front, and a lone "-" has a sign without digits. The two getters get different
// defaults, 7 and 8.
TEST(MgpOption, TextWithoutLeadingNumberReadsAsDefault)
{
    const char *texts[] = {"", "abc", "-", "x12"};
    for (const char *t : texts) {
        OptionPtr o(mgp_option_create_string(16, t, -1));
        EXPECT_EQ(mgp_option_getint(o, 7), 7) << t;
        EXPECT_EQ(mgp_option_getint64(o, 8), 8) << t;
    }
}

TEST(MgpOption, BinaryTextKeepsEveryByte)
{
    // The array has no extra terminator, and two of its four bytes are NUL, so the length 4 must
    // be passed explicitly and must come back unchanged.
    const char bytes[] = {'a', 0, 'b', 0};
    OptionPtr o(mgp_option_create_string(14, bytes, 4));
    int len = 0;
    const char *p = mgp_option_get2(o, &len);
    ASSERT_EQ(len, 4);
    EXPECT_EQ(memcmp(p, bytes, 4), 0);
    // Hex printing goes by length too: 'a', 0, 'b', 0 becomes 61 00 62 00.
    EXPECT_EQ(printed(o, MGP_FLAG_HEX), "61006200");
    // A set from the option's own text must not read what it is overwriting.
    mgp_option_setstring(o, p + 2, 1);
    EXPECT_EQ(text_of(o), "b");
}

// The save state tells a store what to write: only real changes make an option UPDATED,
// and an option never saved stays NEW.
TEST(MgpOption, PersistenceStates)
{
    // One row is a small script: first gives the option a value, from is then forced as its state,
    // and second is the action whose effect on the state is checked.
    struct Case {
        const char *name;
        void (*first)(mgp_option_t *);
        void (*second)(mgp_option_t *);
        mgp_state_t from;
        mgp_state_t expect;
    };
    // A change is judged by type and by all bytes of the value. Storing 5 as int64 over an int 5
    // is therefore an update, and "ab\0c" against "ab\0d" differs although both look like "ab" up
    // to the NUL. Passing nullptr as text empties the value whatever length is given, which also
    // counts as a change.
    const Case cases[] = {
        {"same int", [](mgp_option_t *o) { mgp_option_setint(o, 5); },
         [](mgp_option_t *o) { mgp_option_setint(o, 5); }, MGP_STATE_SAVED, MGP_STATE_SAVED},
        {"other int", [](mgp_option_t *o) { mgp_option_setint(o, 5); },
         [](mgp_option_t *o) { mgp_option_setint(o, 6); }, MGP_STATE_SAVED, MGP_STATE_UPDATED},
        {"int to int64 of same number", [](mgp_option_t *o) { mgp_option_setint(o, 5); },
         [](mgp_option_t *o) { mgp_option_setint64(o, 5); }, MGP_STATE_SAVED,
         MGP_STATE_UPDATED},
        {"same time", [](mgp_option_t *o) { mgp_option_settime(o, 100); },
         [](mgp_option_t *o) { mgp_option_settime(o, 100); }, MGP_STATE_SAVED, MGP_STATE_SAVED},
        {"same int64", [](mgp_option_t *o) { mgp_option_setint64(o, 1LL << 40); },
         [](mgp_option_t *o) { mgp_option_setint64(o, 1LL << 40); }, MGP_STATE_SAVED,
         MGP_STATE_SAVED},
        {"same text", [](mgp_option_t *o) { mgp_option_setstring(o, "ab\0c", 4); },
         [](mgp_option_t *o) { mgp_option_setstring(o, "ab\0c", 4); }, MGP_STATE_SAVED,
         MGP_STATE_SAVED},
        {"text differing after a NUL", [](mgp_option_t *o) { mgp_option_setstring(o, "ab\0c", 4); },
         [](mgp_option_t *o) { mgp_option_setstring(o, "ab\0d", 4); }, MGP_STATE_SAVED,
         MGP_STATE_UPDATED},
        {"text emptied by NULL", [](mgp_option_t *o) { mgp_option_setstring(o, "abc", 3); },
         [](mgp_option_t *o) { mgp_option_setstring(o, nullptr, 3); }, MGP_STATE_SAVED,
         MGP_STATE_UPDATED},
        {"new stays new", [](mgp_option_t *o) { mgp_option_setint(o, 5); },
         [](mgp_option_t *o) { mgp_option_setint(o, 6); }, MGP_STATE_NEW, MGP_STATE_NEW},
        {"new not made updated", [](mgp_option_t *o) { mgp_option_setint(o, 5); },
         [](mgp_option_t *o) { mgp_option_setstate(o, MGP_STATE_UPDATED); }, MGP_STATE_NEW,
         MGP_STATE_NEW},
        {"new made saved", [](mgp_option_t *o) { mgp_option_setint(o, 5); },
         [](mgp_option_t *o) { mgp_option_setstate(o, MGP_STATE_SAVED); }, MGP_STATE_NEW,
         MGP_STATE_SAVED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        OptionPtr o(mgp_option_create(16));
        c.first(o);
        // Written straight into the field, so the starting state doesn't depend on the rules of
        // mgp_option_setstate, which the last rows are testing.
        o->state = c.from;
        c.second(o);
        EXPECT_EQ(o->state, c.expect);
        // None of the second steps deletes the option. Emptying a text with nullptr leaves a live,
        // empty value, not a tombstone.
        EXPECT_FALSE(mgp_option_isdeleted(o));
    }
}

// The option holds 1, is saved, deleted, and then set to 1 again. The number is the same as
// before, so the option comes back to life while its state remains SAVED.
TEST(MgpOption, SetRevivesATombstoneWithoutTouchingItsState)
{
    OptionPtr o(mgp_option_create_int(25, 1));
    mgp_option_setstate(o, MGP_STATE_SAVED);
    mgp_option_setdeleted(o, 1);
    mgp_option_setint(o, 1);
    EXPECT_FALSE(mgp_option_isdeleted(o));
    EXPECT_EQ(o->state, MGP_STATE_SAVED);
    EXPECT_EQ(mgp_option_getint(o, 0), 1);
}

TEST(MgpOption, DupCopiesEverything)
{
    // The text is long enough not to fit the inline storage, so the copy needs a buffer of its
    // own; the pointer comparison at the end relies on this.
    OptionPtr o(mgp_option_create_string(16, "hello world, longer than inline", -1));
    mgp_option_setstate(o, MGP_STATE_SAVED);
    mgp_option_setdeleted(o, 1);
    OptionPtr d(mgp_option_dup(o));
    EXPECT_EQ(d->key, 16);
    EXPECT_EQ(d->state, MGP_STATE_SAVED);
    EXPECT_TRUE(mgp_option_isdeleted(d));
    // Deleting only marks the option. Clearing the mark on the duplicate brings the text back,
    // which shows that dup copied the value of a deleted option as well.
    mgp_option_setdeleted(d, 0);
    EXPECT_EQ(text_of(d), "hello world, longer than inline");
    // Separate buffers matter because both options are freed at the end of the test.
    EXPECT_NE(d->vbuf.ptr, o->vbuf.ptr);
}

TEST(MgpOption, PrintFlagsInOrder)
{
    OptionPtr o(mgp_option_create_string(16, "a b&<é_", -1));
    // When several flags are set, hex wins over URL encoding, and URL encoding wins over CDATA
    // encoding. The é takes two bytes in UTF-8, C3 A9, so it gives two hex pairs or two percent
    // escapes. In the URL form a space turns into "+" and "_" stays as it is.
    struct Case {
        int flags;
        const char *expect;
    } cases[] = {
        {0, "a b&<é_"},
        {MGP_FLAG_HEX, "612062263CC3A95F"},
        {MGP_FLAG_HEX | MGP_FLAG_URLENCODED, "612062263CC3A95F"},
        {MGP_FLAG_URLENCODED, "a+b%26%3C%C3%A9_"},
        {MGP_FLAG_URLENCODED | MGP_FLAG_CDATAENCODED, "a+b%26%3C%C3%A9_"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(printed(o, c.flags), c.expect) << c.flags;
    // Checked only for its essential property: no raw "<" remains and "&lt;" appears in its place.
    // The exact form of the other characters is left open.
    std::string cdata = printed(o, MGP_FLAG_CDATAENCODED);
    EXPECT_EQ(cdata.find('<'), std::string::npos) << cdata;
    EXPECT_NE(cdata.find("&lt;"), std::string::npos) << cdata;
    OptionPtr gone(mgp_option_create(16));
    EXPECT_EQ(printed(gone, 0), "");
}

// ---- Custom options -------------------------------------------------------------------

TEST(MgpCustomOption, MadeFromNameEqualsValue)
{
    // The stored form is one length byte, the name, then the value, and the "=" is dropped. "a=b
    // c" becomes 01, "a", "b c". The printer uses the length byte to split name and value again,
    // then URL-encodes the value, or writes "name: value" unencoded for MIME.
    OptionPtr o(mgp_option_create_custom_option("a=b c", 5));
    ASSERT_NE(o.p, nullptr);
    EXPECT_EQ(o->key, 199);
    // The literal is split because a hex escape takes in as many hex digits as follow. Written in
    // one piece, "\x01ab" would swallow the letters a and b.
    EXPECT_EQ(text_of(o), std::string("\x01" "ab c"));
    EXPECT_EQ(printed(o, MGP_FLAG_CUSTOM_OPTION), "a=b+c");
    EXPECT_EQ(printed(o, MGP_FLAG_CUSTOM_OPTION | MGP_FLAG_CUSTOM_OPTION_FOR_MIME), "a: b c");
    // Only the first "=" separates.
    OptionPtr two(mgp_option_create_custom_option("k=v=w", -1));
    // The name is "k" and the value "v=w". The second "=" belongs to the value and is therefore
    // printed as %3D.
    EXPECT_EQ(printed(two, MGP_FLAG_CUSTOM_OPTION), "k=v%3Dw");
}

TEST(MgpCustomOption, InvalidTextsMakeNothing)
{
    // Both name and value must be non-empty, and the "=" must lie within the given length. The
    // last row has a good text, but a length of 1 leaves only "a", so the separator is never
    // reached.
    struct Case {
        const char *text;
        int len;
    } cases[] = {{"a=", 2}, {"=b", 2}, {"abc", 3}, {nullptr, 5}, {"a=bc", 1}};
    for (const Case &c : cases)
        EXPECT_EQ(mgp_option_create_custom_option(c.text, c.len), nullptr) << (c.text ? c.text : "NULL");
}

// The name length travels in one byte: 254 bytes fit, 255 and more are refused rather
// than stored with a wrapped length that would read back as a different name.
TEST(MgpCustomOption, NameLengthLimit)
{
    // In a single byte, 256 would wrap to 0 and 300 to 44. 255 would still fit but is refused as
    // well, which puts the limit at 254.
    for (int n : {254, 255, 256, 300}) {
        std::string text = std::string((size_t)n, 'n') + "=v";
        OptionPtr o(mgp_option_create_custom_option(text.data(), (int)text.size()));
        if (n <= 254) {
            ASSERT_NE(o.p, nullptr);
            EXPECT_EQ(printed(o, MGP_FLAG_CUSTOM_OPTION), std::string((size_t)n, 'n') + "=v");
        } else {
            EXPECT_EQ(o.p, nullptr) << n;
        }
    }
}

// A custom option may arrive in its stored form from a peer or a store record: a length
// byte that claims more than there is must not make the printer read past the text.
TEST(MgpCustomOption, MalformedStoredFormIsNotOverread)
{
    // The strings are built with explicit sizes, because some contain a NUL or consist of a single
    // byte. A name length larger than the rest is cut to what is there: 9 claimed with "ab" left
    // gives the name "ab" and an empty value, hence "ab=". A length of 0 gives an empty name, and
    // everything after it is the value.
    struct Case {
        std::string stored;
        const char *expect;
    } cases[] = {
        {std::string("\x09" "ab", 3), "ab="},
        {std::string("\xff", 1), "="},
        {std::string(), "="},
        {std::string("\x00" "v", 2), "=v"},
    };
    for (const Case &c : cases) {
        // mgp_option_create_string stores the bytes for key 199 as they are, without looking for
        // "=". That makes it the way to get a malformed record in here.
        OptionPtr o(mgp_option_create_string(199, c.stored.data(), (int)c.stored.size()));
        EXPECT_EQ(printed(o, MGP_FLAG_CUSTOM_OPTION), c.expect);
    }
}

// ---- Option lists ---------------------------------------------------------------------

TEST_F(MgpOptionList, AddAndLookupInListOrder)
{
    EXPECT_EQ(mgp_option_add(&oh, 8, "first"), 0);
    EXPECT_EQ(mgp_option_addint(&oh, 25, 3), 0);
    // The length 6 cuts off the "!", so "second" is stored.
    EXPECT_EQ(mgp_option_add2(&oh, 8, "second!", 6), 0);
    // A nullptr text is accepted here and stored as an empty value. It reads back as "", whereas a
    // key that isn't in the list gives nullptr.
    EXPECT_EQ(mgp_option_add(&oh, 97, nullptr), 0);
    EXPECT_EQ(mgp_oh_noptions(&oh), 4);
    // Key 8 is present twice, and the single-value getter returns the first live entry in list
    // order.
    EXPECT_STREQ(mgp_oh_get(&oh, 8), "first");
    EXPECT_EQ(mgp_oh_getint(&oh, 25, 0), 3);
    EXPECT_EQ(mgp_oh_getint64(&oh, 25, 0), 3);
    EXPECT_EQ(mgp_oh_gettime(&oh, 25, 0), 3);
    EXPECT_STREQ(mgp_oh_get(&oh, 97), "");
    EXPECT_EQ(mgp_oh_get(&oh, 9), nullptr);
    EXPECT_EQ(mgp_oh_getint(&oh, 9, -5), -5);

    pbuf_t texts;
    // PBUF_NOFREE because the array only borrows the texts. They still belong to the options in
    // the list, which are destroyed after the array.
    pbuf_init(&texts, 4, 0, PBUF_NOFREE);
    // Collects every live value of the key and returns how many were appended.
    EXPECT_EQ(mgp_option_getpbuf(&oh, 8, &texts), 2);
    ASSERT_EQ(pbuf_size(&texts), 2);
    EXPECT_STREQ((const char *)pbuf_getat(&texts, 0), "first");
    EXPECT_STREQ((const char *)pbuf_getat(&texts, 1), "second");
    pbuf_destroy(&texts);
}

TEST_F(MgpOptionList, RefusedAdds)
{
    // Keys must be 1 or greater, so zero and negative ones are refused. Key 199 also needs text in
    // the form name=value, which "ab" and "abc" are not.
    EXPECT_EQ(mgp_option_add(&oh, 0, "x"), -1);
    EXPECT_EQ(mgp_option_addint(&oh, -3, 1), -1);
    EXPECT_EQ(mgp_option_add(nullptr, 8, "x"), -1);
    EXPECT_EQ(mgp_option_add2(&oh, 199, "ab", 2), -1);
    EXPECT_EQ(mgp_option_add2(&oh, 199, "abc", 3), -1);
    EXPECT_EQ(mgp_oh_add0(&oh, nullptr), -1);
    EXPECT_EQ(mgp_oh_add0(nullptr, mgp_option_create_int(5, 1)), -1); // freed, not leaked
    // No refused call may leave a partial entry behind; only the well-formed custom option that
    // follows raises the count.
    EXPECT_EQ(mgp_oh_noptions(&oh), 0);
    EXPECT_EQ(mgp_option_add2(&oh, 199, "a=b c", 5), 0);
    EXPECT_EQ(mgp_oh_noptions(&oh), 1);
}

TEST_F(MgpOptionList, TombstonesStayUntilRevived)
{
    // The list now holds key 8 at index 0, key 2 at index 1 and key 8 at index 2. The checks on
    // positions and counts below depend on this layout.
    mgp_option_add(&oh, 8, "a");
    mgp_option_add(&oh, 2, "src");
    mgp_option_add(&oh, 8, "b");
    // Delete marks all live entries of the key and returns how many it marked. The second call
    // finds none left alive and returns 0, and the list keeps its three entries.
    EXPECT_EQ(mgp_option_delete(&oh, 8), 2);
    EXPECT_EQ(mgp_option_delete(&oh, 8), 0);
    EXPECT_EQ(mgp_option_delete(&oh, 0), 0);
    EXPECT_EQ(mgp_oh_noptions(&oh), 3);
    EXPECT_EQ(mgp_option_get0(&oh, 8), nullptr);
    mgp_option_t *tomb = mgp_oh_get_deleted(&oh, 8);
    ASSERT_NE(tomb, nullptr);
    // The last argument of mgp_option_getraw decides whether tombstones are found. With 0 it
    // behaves like a normal lookup and returns nullptr.
    EXPECT_EQ(mgp_option_getraw(&oh, 8, 1), tomb);
    EXPECT_EQ(mgp_option_getraw(&oh, 8, 0), nullptr);
    EXPECT_EQ(mgp_oh_get_deleted(&oh, 2), nullptr);

    // Replacing revives the first entry of the key instead of appending.
    EXPECT_EQ(mgp_option_replace2(&oh, 8, "c", 1), 0);
    EXPECT_EQ(mgp_oh_noptions(&oh), 3);
    EXPECT_EQ(mgp_option_get0(&oh, 8), tomb);
    EXPECT_STREQ(mgp_oh_get(&oh, 8), "c");
    // Only the first entry was revived. The former "b" at index 2 is still deleted, so it is now
    // the first tombstone of key 8.
    EXPECT_EQ(mgp_oh_get_deleted(&oh, 8), (mgp_option_t *)pbuf_getat(&oh.options, 2));

    EXPECT_EQ(mgp_option_replaceint(&oh, 2, 77), 0);
    EXPECT_EQ(mgp_oh_getint(&oh, 2, 0), 77);
    // Keys 21 and 140 have no entry yet, not even a deleted one, so these two calls append and the
    // count goes from 3 to 5.
    EXPECT_EQ(mgp_option_replacetime(&oh, 21, 1000), 0);
    EXPECT_EQ(mgp_option_replaceint64(&oh, 140, 1LL << 33), 0);
    EXPECT_EQ(mgp_oh_noptions(&oh), 5);
    EXPECT_EQ(mgp_oh_getint64(&oh, 140, 0), 1LL << 33);

    // Replacing with nullptr means delete: the entry becomes a tombstone, reads as absent, and the
    // count stays at 5. This differs from mgp_option_add, where nullptr stores an empty text.
    EXPECT_EQ(mgp_option_replace(&oh, 2, nullptr), 0);
    EXPECT_EQ(mgp_oh_get(&oh, 2), nullptr);
    EXPECT_EQ(mgp_option_replace_vbuf(&oh, 21, nullptr), 0);
    EXPECT_EQ(mgp_oh_gettime(&oh, 21, -1), -1);
    EXPECT_EQ(mgp_oh_noptions(&oh), 5);
}

TEST_F(MgpOptionList, Replace0MovesIntoTheFirstEntryOfItsKey)
{
    mgp_option_add(&oh, 8, "old");
    mgp_option_delete(&oh, 8);
    // Remembers the address of the tombstone so that later checks can tell reuse of the same entry
    // from a new one at the same key.
    mgp_option_t *slot = mgp_option_getraw(&oh, 8, 1);
    // Deliberately not held in an OptionPtr, because mgp_oh_replace0 takes the option over. Don't
    // use fresh after that call.
    mgp_option_t *fresh = mgp_option_create_string(8, "new value longer than inline", -1);
    mgp_option_setstate(fresh, MGP_STATE_SAVED);
    EXPECT_EQ(mgp_oh_replace0(&oh, fresh), 0);
    EXPECT_EQ(mgp_oh_noptions(&oh), 1);
    EXPECT_EQ(mgp_option_get0(&oh, 8), slot);
    // The state travels with the value: the slot was a tombstone in state NEW and now carries
    // SAVED from the option moved into it.
    EXPECT_EQ(slot->state, MGP_STATE_SAVED);
    EXPECT_STREQ(mgp_oh_get(&oh, 8), "new value longer than inline");
    // With no entry for key 25 to move into, the option itself is appended.
    EXPECT_EQ(mgp_oh_replace0(&oh, mgp_option_create_int(25, 2)), 0);
    EXPECT_EQ(mgp_oh_noptions(&oh), 2);
    EXPECT_EQ(mgp_oh_getint(&oh, 25, 0), 2);

    // An option handed back from the list itself must not leave a freed slot behind.
    EXPECT_EQ(mgp_oh_replace0(&oh, slot), 0);
    EXPECT_EQ(mgp_oh_noptions(&oh), 2);
    EXPECT_STREQ(mgp_oh_get(&oh, 8), "new value longer than inline");
    mgp_option_add(&oh, 8, "later");
    mgp_option_t *later = (mgp_option_t *)pbuf_getat(&oh.options, 2);
    ASSERT_STREQ(mgp_option_get(later), "later");
    // The option passed in is itself the third entry. Its value moves into the first entry of key
    // 8 and its own entry leaves the list, so the count drops from 3 to 2 and the pointer later
    // must not be used again.
    EXPECT_EQ(mgp_oh_replace0(&oh, later), 0);
    EXPECT_EQ(mgp_oh_noptions(&oh), 2);
    EXPECT_EQ(mgp_option_get0(&oh, 8), slot);
    EXPECT_STREQ(mgp_oh_get(&oh, 8), "later");
}

TEST_F(MgpOptionList, DuplicateCopySavedAndSort)
{
    // Duplicating an empty list yields nullptr rather than an empty list, so callers have to
    // expect that.
    EXPECT_EQ(mgp_oh_duplicate(&oh), nullptr);
    mgp_option_add(&oh, 16, "body");
    mgp_option_addint(&oh, 25, 1);
    mgp_option_add(&oh, 8, "x");
    mgp_option_add(&oh, 8, "y");
    mgp_option_add(&oh, 2, "gone");
    mgp_option_delete(&oh, 2);

    mgp_oh_t *dup = mgp_oh_duplicate(&oh);
    ASSERT_NE(dup, nullptr);
    // Five entries went in, but the deleted key 2 is not carried over, which leaves four.
    EXPECT_EQ(mgp_oh_noptions(dup), 4);
    EXPECT_EQ(mgp_oh_get_deleted(dup, 2), nullptr);
    mgp_oh_free_ptr(&dup);
    EXPECT_EQ(dup, nullptr);

    mgp_oh_t *to = mgp_options_alloc(0);
    // Copying puts a new int64 option with key 1 and the given number 42 in front, then the four
    // live options. The tombstone is skipped here too, giving 5 entries and not 6.
    EXPECT_EQ(mgp_oh_copy(42, &oh, to), 0);
    ASSERT_EQ(mgp_oh_noptions(to), 5);
    EXPECT_EQ(((mgp_option_t *)pbuf_getat(&to->options, 0))->key, 1);
    EXPECT_EQ(mgp_oh_getint64(to, 1, 0), 42);
    mgp_options_free(to);
    EXPECT_EQ(mgp_options_alloc(-1), nullptr);

    // Marks the live options as saved. The tombstone keeps its NEW state, so its deletion isn't
    // taken as already stored.
    mgp_oh_saved(&oh);
    EXPECT_EQ(mgp_option_get0(&oh, 16)->state, MGP_STATE_SAVED);
    EXPECT_EQ(mgp_oh_get_deleted(&oh, 2)->state, MGP_STATE_NEW);

    mgp_oh_sort(&oh);
    // Sorting includes tombstones, so the deleted key 2 comes first among the five entries.
    const int keys[] = {2, 8, 8, 16, 25};
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(((mgp_option_t *)pbuf_getat(&oh.options, i))->key, keys[i]);
    EXPECT_STREQ(mgp_oh_get(&oh, 8), "x"); // equal keys keep their order
}

TEST(MgpOptionArray, Add2PbufMakesTheArrayOnFirstUse)
{
    pbuf_t *array = nullptr;
    // The refused nullptr must not create the array either. Only the first successful add
    // allocates it and sets the caller's pointer.
    EXPECT_EQ(mgp_option_add2pbuf(&array, 8, nullptr), -1);
    EXPECT_EQ(array, nullptr);
    EXPECT_EQ(mgp_option_add2pbuf(&array, 8, "a"), 0);
    // The length 2 limits "bcd" to "bc", as checked on the entry at index 1.
    EXPECT_EQ(mgp_option_add2pbuf2(&array, 16, "bcd", 2), 0);
    ASSERT_NE(array, nullptr);
    ASSERT_EQ(pbuf_size(array), 2);
    EXPECT_EQ(text_of((mgp_option_t *)pbuf_getat(array, 1)), "bc");
    pbuf_free_ptr(&array);
}

// ---- Printing for PDU dumps -----------------------------------------------------------

const char *field_name(int key)
{
    switch (key) {
    case 1: return "seq";
    case 2: return "body";
    case 3: return "blob";
    case 199: return "custom";
    default: return nullptr;
    }
}

TEST_F(MgpOptionList, PrintForPduDump)
{
    // Keys whose values are to be shown in hex, ended by -1. Key 3 is listed, so "AB" appears as
    // 4142.
    const int binary[] = {3, -1};
    mgp_option_addint(&oh, 1, 12);
    mgp_option_add(&oh, 2, "hi there");
    mgp_option_add(&oh, 3, "AB");
    mgp_option_add(&oh, 5, "z");
    mgp_option_add(&oh, 6, "hidden");
    mgp_option_delete(&oh, 6);
    mgp_option_add(&oh, 199, "k=a b");

    vbuf_t buf;
    vbuf_init0(&buf);
    mgp_print(&oh, &buf, field_name, binary);
    // Fields are separated by one space with none in front. Key 5 has no name, so it shows as
    // "?5:" with its value in hex, 7A for "z". The deleted key 6 leaves no trace, and the custom
    // option appears in its name=value form.
    EXPECT_STREQ((const char *)buf.ptr, "seq:12 body:hi there blob:4142 ?5:7A custom:k=a+b");

    // vbuf_init empties the buffer for reuse, while vbuf_init0 sets up a new one. That is why a
    // single vbuf_freeptr at the end is enough.
    vbuf_init(&buf);
    // The single-field printers write a space before the name, unlike the first field of
    // mgp_print. mgp_print_fieldname writes no space and returns 1 when it found no name, which
    // includes having no lookup function at all.
    mgp_print_int(&buf, -7, 1, field_name);
    EXPECT_EQ(mgp_print_fieldname(&buf, 9, field_name), 1);
    EXPECT_EQ(mgp_print_fieldname(&buf, 2, nullptr), 1);
    EXPECT_STREQ((const char *)buf.ptr, " seq:-7?9:?2:");

    vbuf_t value;
    vbuf_init0(&value);
    vbuf_init(&buf);
    mgp_print_vbuf(&buf, &value, 2, field_name, 0); // empty: nothing
    vbuf_append(&value, "ok");
    mgp_print_vbuf(&buf, &value, 2, field_name, 0);
    mgp_print_vbuf(&buf, &value, 2, field_name, MGP_FLAG_HEX);
    // Key 8 has no name, so the value comes out in hex even though the hex flag isn't set.
    mgp_print_vbuf(&buf, &value, 8, field_name, 0);
    EXPECT_STREQ((const char *)buf.ptr, " body:ok body:6F6B ?8:6F6B");
    vbuf_freeptr(&value);
    vbuf_freeptr(&buf);
}

// The 64-bit and time adders append a live entry of their own type, even beside a
// tombstone of the key, whose text is the decimal number: that is what the readers of
// the list parse and what every print form shows.
TEST_F(MgpOptionList, AddInt64AndAddTimeAppendTypedEntries)
{
    struct Case {
        bool time; // mgp_option_addtime, else mgp_option_addint64
        int64_t value;
        mgp_type_t type;
        const char *text;
        int32_t asint;
    } cases[] = {
        {false, 5000000000LL, MGP_TYPE_INT64, "5000000000", INT_MAX},
        {false, -5000000000LL, MGP_TYPE_INT64, "-5000000000", INT_MIN},
        {false, 7, MGP_TYPE_INT64, "7", 7}, // a small value is not narrowed to INT
        {true, 1700000000, MGP_TYPE_TIME, "1700000000", 1700000000},
        {true, 0x100000005LL, MGP_TYPE_TIME, "4294967301", 5}, // a time's low half
        {true, -1, MGP_TYPE_TIME, "-1", -1},
    };
    // Holds only the terminator, so no key is treated as binary and the dump shows plain decimal
    // text.
    const int nobinary[] = {-1};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // All rows share one list, so it is emptied first. Then a deleted entry of the same key is
        // placed at index 0, which means a correct add has to end up at index 1 with two entries
        // in total.
        mgp_oh_clear(&oh);
        mgp_option_add(&oh, 1, "old");
        mgp_option_delete(&oh, 1);
        int rc = c.time ? mgp_option_addtime(&oh, 1, (time_t)c.value)
                        : mgp_option_addint64(&oh, 1, c.value);
        EXPECT_EQ(rc, 0);
        ASSERT_EQ(mgp_oh_noptions(&oh), 2);
        const mgp_option_t *o = mgp_option_get0(&oh, 1);
        ASSERT_EQ(o, (const mgp_option_t *)pbuf_getat(&oh.options, 1));
        EXPECT_EQ(o->valuetype, c.type);
        EXPECT_EQ(o->state, MGP_STATE_NEW);
        EXPECT_STREQ(mgp_oh_get(&oh, 1), c.text);
        EXPECT_EQ(mgp_oh_getint(&oh, 1, 99), c.asint);
        EXPECT_EQ(mgp_oh_getint64(&oh, 1, 99), c.value);
        EXPECT_EQ((int64_t)mgp_oh_gettime(&oh, 1, 99), c.value);

        EXPECT_EQ(printed(o, 0), c.text);
        // Builds the expected hex from the characters of the decimal text, not from the number:
        // "7" gives 37 and "-1" gives 2D31.
        std::string hex;
        for (const char *p = c.text; *p != 0; p++) {
            char t[3];
            snprintf(t, sizeof t, "%02X", (unsigned char)*p);
            hex += t;
        }
        EXPECT_EQ(printed(o, MGP_FLAG_HEX), hex);
        vbuf_t buf;
        vbuf_init0(&buf);
        mgp_print(&oh, &buf, field_name, nobinary);
        // The tombstone prints nothing, not even a separator, so the dump is just the one field,
        // for example "seq:7".
        EXPECT_EQ(std::string((const char *)buf.ptr, buf.len), std::string("seq:") + c.text);
        vbuf_freeptr(&buf);
    }
}

// A broken-down local time is stored as the time mktime gives it; the caller's record is
// read, not normalised in place.
TEST_F(MgpOptionList, AddTmStoresTheLocalTime)
{
    // localtime_r and mktime undo each other in the same time zone, so the test doesn't depend on
    // the zone it runs in.
    const time_t when = 1700000000;
    struct tm local;
    ASSERT_NE(localtime_r(&when, &local), nullptr);
    EXPECT_EQ(mgp_option_addtm(&oh, 21, &local), 0);
    const mgp_option_t *o = mgp_option_get0(&oh, 21);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->valuetype, MGP_TYPE_TIME);
    EXPECT_EQ(mgp_oh_gettime(&oh, 21, 0), when);
    EXPECT_EQ(printed(o, 0), "1700000000");

    // Day 32 of a month is the first of the next one; the caller's record keeps its 32.
    struct tm overflow = local;
    overflow.tm_mday = 32;
    // The new date may lie on the other side of a clock change, so -1 leaves it to mktime to work
    // out whether summer time applies.
    overflow.tm_isdst = -1;
    // mktime normalises the record it is given, so the expected time is computed on a copy and
    // overflow keeps its day 32 for the call under test.
    struct tm expect = overflow;
    const time_t next = mktime(&expect);
    EXPECT_EQ(mgp_option_addtm(&oh, 21, &overflow), 0);
    EXPECT_EQ(overflow.tm_mday, 32);
    EXPECT_EQ(mgp_oh_noptions(&oh), 2);
    // Both calls added to key 21, and a lookup by key would return the first entry. The second is
    // therefore fetched by its index.
    EXPECT_EQ(mgp_option_gettime((const mgp_option_t *)pbuf_getat(&oh.options, 1), 0), next);
}

TEST_F(MgpOptionList, AddInt64TimeAndTmRefuseWhatAddRefuses)
{
    struct tm t{};
    // Makes a valid date, 1 January 2000, so that the refusals below come from the list, the key
    // or the null record and not from the time.
    t.tm_year = 100;
    t.tm_mday = 1;
    EXPECT_EQ(mgp_option_addint64(nullptr, 1, 1), -1);
    EXPECT_EQ(mgp_option_addint64(&oh, 0, 1), -1);
    EXPECT_EQ(mgp_option_addtime(nullptr, 1, 1), -1);
    EXPECT_EQ(mgp_option_addtime(&oh, -2, 1), -1);
    EXPECT_EQ(mgp_option_addtm(nullptr, 1, &t), -1);
    EXPECT_EQ(mgp_option_addtm(&oh, 0, &t), -1);
    EXPECT_EQ(mgp_option_addtm(&oh, 1, nullptr), -1);
    EXPECT_EQ(mgp_oh_noptions(&oh), 0);
}

// ---- Keyword table --------------------------------------------------------------------

// Walks every key: each keyword is upper case and leads back to its key by name, by its
// decimal and by its hexadecimal text form; the numbers without a keyword stay empty.
TEST_F(MgpKeywordTable, EveryKeywordRoundTrips)
{
    // Numbers in the key range that have no keyword. These 23 and the 208 keywords counted below
    // make up the range 1 to 231, so adding a keyword for one of them means changing this set and
    // the totals together.
    const std::set<int> gaps = {7,  13, 30,  37,  45,  47,  48,  49,  50,  51,  53, 56,
                                63, 67, 92, 112, 114, 122, 141, 183, 184, 200, 225};
    int count = 0, system = 0, column = 0;
    std::set<std::string> names;
    // Starts at 0 and runs five past the maximum, so that both ends of the range are shown to be
    // refused.
    for (int key = 0; key <= MGP_KEY_MAX + 5; key++) {
        SCOPED_TRACE(key);
        mgp_kwh_t *kwh = mgp_getkwhfromkey(key);
        bool expected = key >= 1 && key <= MGP_KEY_MAX && gaps.count(key) == 0;
        ASSERT_EQ(kwh != nullptr, expected);
        if (kwh == nullptr) {
            EXPECT_EQ(mgp_getkeyword(key), nullptr);
            continue;
        }
        count++;
        // The mark functions return 0 or 1, so adding up their results counts the marked keywords.
        system += mgp_issystemkwh(kwh);
        column += mgp_isdbcolumnkwh(kwh);
        EXPECT_EQ(kwh->key, key);
        std::string kw = kwh->keyword;
        // insert reports false for a name already in the set, which catches two keys sharing a
        // keyword.
        EXPECT_TRUE(names.insert(kw).second) << kw;
        for (char c : kw)
            EXPECT_TRUE(isupper((unsigned char)c) || isdigit((unsigned char)c) || c == '_') << kw;
        EXPECT_EQ(mgp_getkwh(kw.c_str()), kwh);
        EXPECT_EQ(mgp_getkey(kw.c_str()), key);
        char buf[MGP_KEYWORD_BUFSIZE];
        EXPECT_EQ(mgp_getkeyword2(key, buf), kw);
        std::string dec = std::to_string(key);
        EXPECT_EQ(mgp_getkwh(dec.c_str()), kwh);
        char hex[16];
        snprintf(hex, sizeof hex, "0x%x", key);
        EXPECT_EQ(mgp_option_key_get(hex), key);
    }
    EXPECT_EQ(count, 208);
    EXPECT_EQ(system, 64);
    EXPECT_EQ(column, 18);
}

TEST_F(MgpKeywordTable, SystemColumnAndSettableMarks)
{
    // The three marks are independent of each other. ROUTE is a system keyword and still settable,
    // while XCLIENT is neither, so settable can't be derived from system.
    struct Case {
        const char *keyword;
        int system, column, settable;
    } cases[] = {
        {"ID", 1, 1, 0},          {"DESTADDR", 0, 0, 1},    {"SOURCEADDR", 0, 1, 1},
        {"USERNAME", 1, 0, 0},    {"ROUTE", 1, 0, 1},       {"XUSERNAME", 1, 0, 0},
        {"CHARGE", 1, 0, 0},      {"CHARGE_COST", 1, 0, 0}, {"CHARGE_RESELLER", 1, 0, 0},
        {"ROUTEDLR", 1, 0, 1},    {"QPRIORITY", 1, 1, 0},   {"CUSTOM_OPTION", 0, 0, 1},
        {"XCLIENT", 0, 0, 0},     {"THROTTLING_ROUTE", 0, 0, 0}, {"MSGTYPE", 1, 1, 0},
    };
    for (const Case &c : cases) {
        mgp_kwh_t *kwh = mgp_getkwh(c.keyword);
        ASSERT_NE(kwh, nullptr) << c.keyword;
        EXPECT_EQ(mgp_issystemkwh(kwh), c.system) << c.keyword;
        EXPECT_EQ(mgp_isdbcolumnkwh(kwh), c.column) << c.keyword;
        EXPECT_EQ(mgp_is_user_settable(kwh), c.settable) << c.keyword;
    }
    // An unknown keyword, passed as nullptr, counts as settable by users but is neither a system
    // keyword nor a column.
    EXPECT_TRUE(mgp_is_user_settable(nullptr));
    EXPECT_FALSE(mgp_issystemkwh(nullptr));
    EXPECT_FALSE(mgp_isdbcolumnkwh(nullptr));
}

TEST_F(MgpKeywordTable, LookupsOfUnknownAndMalformedNames)
{
    // A name is tried as a keyword in exact case or as a whole number with C prefixes: "010" is
    // octal 8, and "08" fails because 8 isn't an octal digit. Trailing letters make it invalid,
    // giving 0, and a number too large gives -1. A key can be returned without a keyword existing,
    // as for "300", so only mgp_getkwh tells whether it is known.
    struct Case {
        const char *name;
        int key;
        bool found;
    } cases[] = {
        {"DESTADDR", 8, true},  {"0x10", 16, true},     {"010", 8, true},
        {"destaddr", 0, false}, {"", 0, false},          {"FOO", 0, false},
        {"12abc", 0, false},    {"08", 0, false},        {"0x", 0, false},
        {"300", 300, false},    {"-5", -5, false},       {"99999999999", -1, false},
        {"0xffffffffffffffffff", -1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mgp_getkey(c.name), c.key);
        EXPECT_EQ(mgp_getkwh(c.name) != nullptr, c.found);
    }
    EXPECT_EQ(mgp_getkwh(nullptr), nullptr);
    EXPECT_EQ(mgp_getkwhfromkey(-1), nullptr);
    EXPECT_EQ(mgp_getkwhfromkey(100000), nullptr);
    char buf[MGP_KEYWORD_BUFSIZE];
    // Without a keyword the key is written as lower-case hex: 300 becomes "0x12c". mgp_getkeyword
    // returns nullptr in the same case.
    EXPECT_STREQ(mgp_getkeyword2(300, buf), "0x12c");
    EXPECT_STREQ(mgp_getkeyword2(7, buf), "0x7");
}

// Changes the shared keyword table, so it must finish with the table rebuilt for tests that run
// later.
TEST(MgpKeywordTableLife, AddReplaceShutdownAndRebuild)
{
    ASSERT_EQ(mgp_init_options(), 0);
    // Key 7 has no built-in keyword, which leaves it free for this test to name.
    EXPECT_EQ(mgp_addkeyword(7, "SEVEN", MGP_KWFLAG_SYSTEM), 0);
    EXPECT_EQ(mgp_getkey("SEVEN"), 7);
    EXPECT_EQ(mgp_addkeyword(7, "SIEBEN", 0), 0);
    // Giving a key a new keyword also removes the old name from the lookup by name.
    EXPECT_EQ(mgp_getkwh("SEVEN"), nullptr);
    EXPECT_EQ(mgp_getkey("SIEBEN"), 7);
    EXPECT_EQ(mgp_addkeyword(-1, "X", 0), -1);
    EXPECT_EQ(mgp_addkeyword(9, nullptr, 0), -1);
    // A keyword of MGP_KEYWORD_BUFSIZE characters leaves no room for the terminating NUL, so it is
    // refused. The check on key 9 afterwards shows that refused calls leave its keyword unchanged.
    EXPECT_EQ(mgp_addkeyword(9, std::string(MGP_KEYWORD_BUFSIZE, 'A').c_str(), 0), -1);
    EXPECT_STREQ(mgp_getkeyword(9), "DESTADDRTON");

    mgp_options_shutdown();
    EXPECT_EQ(mgp_getkwh("DESTADDR"), nullptr);
    EXPECT_EQ(mgp_getkeyword(8), nullptr);
    EXPECT_EQ(mgp_getkey("DESTADDR"), 0);
    // Adding doesn't bring the table back by itself; after a shutdown it fails until
    // mgp_init_options has run.
    EXPECT_EQ(mgp_addkeyword(7, "SEVEN", 0), -1);

    ASSERT_EQ(mgp_init_options(), 0);
    // The rebuild restores only the built-in keywords, so the name added for key 7 is gone.
    EXPECT_EQ(mgp_getkeyword(7), nullptr);
    EXPECT_EQ(mgp_getkey("DESTADDR"), 8);
}

// ---- Status and operation names -------------------------------------------------------

TEST(MgpNames, Status)
{
    // Ordered by status number starting at 1, hence the s - 1 below. A new status needs its name
    // at the matching place.
    const char *names[] = {"DELIVERED", "INPROCESS", "FAILED",   "DELETED",
                           "EXPIRED",   "REJECTED",  "CANCELED", "QUEUED",
                           "ORPHANED",  "RELAYED",   "UNKNOWN"};
    for (int s = MGP_STATUS_FIRST; s <= MGP_STATUS_LAST; s++) {
        EXPECT_STREQ(mgp_getstatusstr(s), names[s - 1]);
        EXPECT_EQ(mgp_getstatus(names[s - 1]), s);
    }
    // Names match in either case, and a plain number is passed through even when no status has it,
    // as with 42. Negative numbers, trailing characters and unknown words give 0, but nullptr
    // gives 11, the status named UNKNOWN.
    struct Case {
        const char *text;
        int status;
    } cases[] = {{"delivered", 1}, {"Queued", 8}, {"42", 42}, {"0", 0},   {"nope", 0},
                 {"", 0},          {"-3", 0},     {"1x", 0},  {nullptr, 11}};
    for (const Case &c : cases)
        EXPECT_EQ(mgp_getstatus(c.text), c.status) << (c.text ? c.text : "NULL");
    for (int s : {0, 12, -1, 1000})
        EXPECT_STREQ(mgp_getstatusstr(s), "UNKNOWN") << s;
}

TEST(MgpNames, Operations)
{
    // A response has the number of its request plus 100: 1 and 101 for LOGON, 38 and 138 for
    // GETCORVANEINFO. Most of the UNKNOWN rows sit right beside the used ranges or in a gap, such
    // as 15 and its counterpart 115.
    struct Case {
        int op;
        const char *name;
    } cases[] = {
        {1, "LOGON"},          {14, "GETROUTELOG"},      {20, "PBCREATE"},
        {38, "GETCORVANEINFO"}, {101, "LOGON_RESP"},      {105, "ENDBATCH_RESP"},
        {138, "GETCORVANEINFO_RESP"},                      {15, "UNKNOWN"},
        {19, "UNKNOWN"},       {0, "UNKNOWN"},           {39, "UNKNOWN"},
        {100, "UNKNOWN"},      {115, "UNKNOWN"},         {139, "UNKNOWN"},
        {-1, "UNKNOWN"},       {201, "UNKNOWN"},
    };
    for (const Case &c : cases)
        EXPECT_STREQ(mgp_opname(c.op), c.name) << c.op;
}

// ---- Database column tables -----------------------------------------------------------

TEST(MgpDb, TablesAndColumns)
{
    // The lookup ignores case, and the name in the table is lower case.
    const tableinfo_t *ti = tableinfo_find("ConnectorLog");
    ASSERT_NE(ti, nullptr);
    EXPECT_STREQ(ti->name, "connectorlog");
    EXPECT_EQ(tableinfo_find("nosuchtable"), nullptr);
    EXPECT_EQ(tableinfo_find(nullptr), nullptr);
    const dbcol_t *col = tableinfo_findcol(ti, 1);
    ASSERT_NE(col, nullptr);
    EXPECT_STREQ(col->name, "id");
    EXPECT_EQ(col->type, MGP_TYPE_INT64);
    EXPECT_EQ(tableinfo_findcol(ti, 16), nullptr);
    // Key 0 marks the end of the column array, so searching for it must return nullptr and not the
    // end marker.
    EXPECT_EQ(tableinfo_findcol(ti, 0), nullptr);
    EXPECT_EQ(tableinfo_findcol(nullptr, 1), nullptr);
    // Column names are the lower-case keywords of their keys.
    ASSERT_EQ(mgp_init_options(), 0);
    int n = 0;
    // Walks up to the end marker with key 0. Each column key must have a keyword, because the
    // std::string below can't be built from nullptr.
    for (const dbcol_t *c = ti->dbcols; c->key != 0; c++, n++) {
        std::string kw = mgp_getkeyword(c->key);
        for (char &ch : kw)
            ch = (char)tolower((unsigned char)ch);
        EXPECT_EQ(kw, c->name);
    }
    // Pins the number of columns, so a column added or lost in the table shows up even when its
    // name is correct.
    EXPECT_EQ(n, 33);
}

} // namespace
