// The record codec of the stores: exact bytes of tags and values, round trips of every
// record kind, and records cut short or carrying lengths that run past their end (read
// from exact-size copies, so the sanitizer build catches any overread).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "message/dlr.h"
#include "message/kwstore.h"
#include "message/qe.h"
#include "message/mgpkeys.h"
#include "message/storage.h"
#include "routing/routetarget.h"
#include "runtime/pbuf.h"
#include "store/kwsession.h"
#include "store/sat.h"
#include "support/ccregistry.h"
#include "support/testutil.h"

namespace {

// These numbers are the tag bytes that the expected records below spell out, so changing one
// changes the format the tests demand. All are below 255 and so take a single byte as a tag.
enum {
    ID = 1, SOURCEADDR = 2, DESTADDR = 8, UDH = 14, MESSAGE = 16, VP = 18, DLR = 19,
    USERNAME = 22, MSGTYPE = 25, STATUS = 61, SMSCID = 64, STARTSECS = 93, ENDSECS = 95,
    QPRIORITY = 118, MESSAGEIDIN = 163, MESSAGE_NOT_PERSISTED = 212,
};

// Takes ints so that values such as 0xFF can be listed without a cast, and appends byte by byte so
// that zeros inside a record are kept instead of ending it.
std::string B(std::initializer_list<int> bytes)
{
    std::string s;
    for (int b : bytes)
        s.push_back((char)b);
    return s;
}

// Runs a writer on a new buffer and returns what it wrote. A writer that skips its value gives an
// empty string, which is how the tests see that a field was left out.
std::string packed(const std::function<void(vbuf_t *)> &write)
{
    TestBuf buf;
    write(&buf.b);
    return buf.str();
}

// The bytes in a heap block of exactly their size: one byte past it is an overread.
struct Exact {
    // An empty record still gets a block of one byte, but len stays 0, so begin() equals end() and
    // a reader must not touch that byte.
    std::unique_ptr<char[]> mem;
    int len;
    explicit Exact(const std::string &s) : mem(new char[s.size() ? s.size() : 1]), len((int)s.size())
    {
        memcpy(mem.get(), s.data(), s.size());
    }
    const char *begin() const { return mem.get(); }
    const char *end() const { return mem.get() + len; }
};

// Comparing records as hex text keeps a mismatch readable in the test output, where raw bytes with
// zeros and control characters would not be.
std::string hex(const std::string &bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// The inverse of hex() for an even number of digits. The loop needs a full pair, so a single digit
// left at the end would be dropped.
std::string unhex(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back((char)std::stoi(text.substr(i, 2), nullptr, 16));
    return out;
}

// Joins the captured log lines without a separator. The tests search the result for one message,
// so they do not depend on how many lines were logged before it.
std::string captured_text()
{
    std::string all;
    for (const std::string &line : captured_lines())
        all += line;
    return all;
}

struct StorageCodecTest : ::testing::Test {
    // gtest runs this once per suite, and the derived fixtures inherit it, so the options are set
    // up before any of their entries or records are built. If it fails, the tests of that suite
    // cannot be relied on.
    static void SetUpTestSuite() { ASSERT_EQ(mgp_init_options(), 0); }
};

// ---- Tags and values ------------------------------------------------------------------

TEST_F(StorageCodecTest, FieldKeysUseOneByteBelow255AndFiveAbove)
{
    struct Case {
        int key;
        std::string bytes;
    } cases[] = {
        {0, B({0x00})},
        {254, B({0xFE})},
        {255, B({0xFF, 0x00, 0x00, 0x00, 0xFF})},
        {300, B({0xFF, 0x00, 0x00, 0x01, 0x2C})},
        {0x01020304, B({0xFF, 0x01, 0x02, 0x03, 0x04})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        // A key up to 254 is its own byte. From 255 on, 0xFF announces four more bytes, highest
        // first: 300 is 0x12C and gives FF 00 00 01 2C. Key 255 itself needs the long form, since
        // a single FF would be taken for the announcement.
        EXPECT_EQ(packed([&](vbuf_t *b) { storage_addfieldkey(b, c.key); }), c.bytes);
        // A tag reads back only with a value byte after it.
        Exact rec(c.bytes + "v");
        int key = -1;
        // The reader returns the position just behind the tag, here the single value byte, for the
        // short and the long form alike.
        EXPECT_EQ(storage_getfieldkey(rec.begin(), rec.end(), &key), rec.end() - 1);
        EXPECT_EQ(key, c.key);
        // A tag that fills the record to its end has no value and is refused, even though the key
        // itself could be read.
        Exact bare(c.bytes);
        EXPECT_EQ(storage_getfieldkey(bare.begin(), bare.end(), &key), nullptr);
    }
    // The announcing FF asks for four key bytes and only two follow, so the reader must stop
    // before it puts a key together.
    Exact cut(B({0xFF, 0x00, 0x00}));
    int key = 0;
    EXPECT_EQ(storage_getfieldkey(cut.begin(), cut.end(), &key), nullptr);
}

TEST_F(StorageCodecTest, WritersProduceTheirEncodingsAndSkipEmptyValues)
{
    // The texts and the option are captured by reference in the cases below, so they must live
    // until the loop has run every writer; they are freed after it.
    vbuf_t *abc = vbuf_createbuf("abc");
    vbuf_t *empty = vbuf_createbuf("");
    // An option created with a key but no value counts as deleted, and storage_packoption writes
    // nothing for it, not even the tag.
    mgp_option_t *deleted = mgp_option_create(VP);
    struct Case {
        const char *what;
        std::function<void(vbuf_t *)> write;
        // Two layouts share the tag. The storage_addfield writers put a two-byte length, high byte
        // first, before the text; the storage_pack writers use four-byte lengths and little-endian
        // numbers, so -2 becomes FE FF FF FF. Empty text is skipped by all of them but
        // storage_packbuf, which writes a zero length and skips NULL alone.
        std::string bytes;
    } cases[] = {
        {"int", [](vbuf_t *b) { storage_packint(b, 7, -2); }, B({7, 0xFE, 0xFF, 0xFF, 0xFF})},
        {"time", [](vbuf_t *b) { storage_packtime(b, 7, 0x0102030405LL); },
         B({7, 5, 4, 3, 2, 1, 0, 0, 0})},
        {"short", [](vbuf_t *b) { storage_addfield(b, 3, "hi"); }, B({3, 0, 2, 'h', 'i'})},
        {"short2", [](vbuf_t *b) { storage_addfield2(b, 3, "h\0i", 3); }, B({3, 0, 3, 'h', 0, 'i'})},
        {"short vbuf", [&](vbuf_t *b) { storage_addfield_vbuf(b, 3, abc); }, B({3, 0, 3, 'a', 'b', 'c'})},
        {"short NULL", [](vbuf_t *b) { storage_addfield(b, 3, nullptr); }, ""},
        {"short empty", [](vbuf_t *b) { storage_addfield(b, 3, ""); }, ""},
        {"short empty vbuf", [&](vbuf_t *b) { storage_addfield_vbuf(b, 3, empty); }, ""},
        {"buf", [](vbuf_t *b) { storage_packbuf(b, 4, "xy"); }, B({4, 2, 0, 0, 0, 'x', 'y'})},
        {"buf empty text", [](vbuf_t *b) { storage_packbuf(b, 4, ""); }, B({4, 0, 0, 0, 0})},
        {"buf NULL", [](vbuf_t *b) { storage_packbuf(b, 4, nullptr); }, ""},
        {"buf2", [](vbuf_t *b) { storage_packbuf2(b, 4, "xyz", 2); }, B({4, 2, 0, 0, 0, 'x', 'y'})},
        {"buf2 zero", [](vbuf_t *b) { storage_packbuf2(b, 4, "xyz", 0); }, ""},
        {"vbuf", [&](vbuf_t *b) { storage_packvbuf(b, 4, abc); }, B({4, 3, 0, 0, 0, 'a', 'b', 'c'})},
        {"vbuf empty", [&](vbuf_t *b) { storage_packvbuf(b, 4, empty); }, ""},
        {"option deleted", [&](vbuf_t *b) { storage_packoption(b, deleted); }, ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(packed(c.write), c.bytes) << c.what;
    vbuf_destroy(abc);
    vbuf_destroy(empty);
    mgp_option_free(deleted);
}

TEST_F(StorageCodecTest, OptionsOfEveryTypeRoundTrip)
{
    struct Case {
        mgp_option_t *option;
        // After the tag comes one type byte, 0 for int, 1 for string, 2 for time and 3 for int64,
        // then the value: four bytes, a four-byte length with the text, or eight bytes. The type
        // byte lets a reader rebuild the option without knowing the key.
        std::string bytes;
    } cases[] = {
        {mgp_option_create_int(VP, -5), B({18, 0, 0xFB, 0xFF, 0xFF, 0xFF})},
        {mgp_option_create_string(300, "ab", 2), B({0xFF, 0, 0, 1, 0x2C, 1, 2, 0, 0, 0, 'a', 'b'})},
        {mgp_option_create_time(ENDSECS, 1700000000), B({95, 2, 0x00, 0xF1, 0x53, 0x65, 0, 0, 0, 0})},
        {mgp_option_create_int64(400, 5000000000LL),
         B({0xFF, 0, 0, 1, 0x90, 3, 0x00, 0xF2, 0x05, 0x2A, 0x01, 0, 0, 0})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.option->key);
        ASSERT_EQ(packed([&](vbuf_t *b) { storage_packoption(b, c.option); }), c.bytes);
        Exact rec(c.bytes);
        int key = 0;
        // Reading takes two steps: the tag first, then the value from where the tag ended. The key
        // has to be handed on to storage_extractoption, because the value bytes do not contain it.
        const char *p = storage_getfieldkey(rec.begin(), rec.end(), &key);
        ASSERT_NE(p, nullptr);
        mgp_option_t *back = nullptr;
        EXPECT_EQ(storage_extractoption(p, rec.end(), key, &back), rec.end());
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->key, c.option->key);
        EXPECT_EQ(back->valuetype, c.option->valuetype);
        // Compared as number and as text, so that a value which kept its type but lost its high
        // bytes would show. 5000000000 does not fit in 32 bits and would come back changed.
        EXPECT_EQ(mgp_option_getint64(back, -1), mgp_option_getint64(c.option, -1));
        EXPECT_STREQ(mgp_option_get(back), mgp_option_get(c.option));
        // The reader hands over a new option that is independent of the record, so the caller
        // frees it, as well as the one the case created.
        mgp_option_free(back);
        mgp_option_free(c.option);
    }
}

// Every value reader against values cut short, negative lengths and lengths past the end.
TEST_F(StorageCodecTest, ValueReadersRejectShortAndOverlongValues)
{
    using Reader = std::function<const char *(const char *, const char *)>;
    // The readers write their results into these variables through the lambdas. They outlive the
    // loop on purpose: the checks after it look at what the last accepted value left in them.
    mgp_option_t *opt = nullptr;
    vbuf_t *vb = nullptr;
    char *str = nullptr;
    TestBuf into;
    int i2 = 0;
    int32_t i4 = 0;
    int64_t i8 = 0;
    time_t t = 0;
    suseconds_t us = 0;
    struct Case {
        const char *what;
        Reader read;
        // A value the reader must take up whole, returning the end of the record; a pointer before
        // the end would mean that bytes were left over.
        std::string good;
        // Each of these must give nullptr. Besides cut values there are lengths of -1 and of
        // 0x7FFFFFFF: the first would pass a plain check against the bytes left, and the second
        // could overflow when added to a pointer or an offset.
        std::vector<std::string> bad;
    } cases[] = {
        {"option int", [&](const char *p, const char *e) { return storage_extractoption(p, e, 9, &opt); },
         B({0, 1, 2, 3, 4}), {"", B({0}), B({0, 1, 2, 3}), B({7, 1, 2, 3, 4})}},
        {"option string", [&](const char *p, const char *e) { return storage_extractoption(p, e, 9, &opt); },
         B({1, 2, 0, 0, 0, 'a', 'b'}),
         {B({1, 2, 0, 0}), B({1, 3, 0, 0, 0, 'a', 'b'}), B({1, 0xFF, 0xFF, 0xFF, 0xFF, 'a'}),
          B({1, 0xFF, 0xFF, 0xFF, 0x7F, 'a'})}},
        {"option time", [&](const char *p, const char *e) { return storage_extractoption(p, e, 9, &opt); },
         B({2, 1, 2, 3, 4, 5, 6, 7, 8}), {B({2, 1, 2, 3, 4, 5, 6, 7})}},
        {"option int64", [&](const char *p, const char *e) { return storage_extractoption(p, e, 9, &opt); },
         B({3, 1, 2, 3, 4, 5, 6, 7, 8}), {B({3, 1, 2, 3, 4})}},
        {"vbuf", [&](const char *p, const char *e) { return storage_extractvbuf(p, e, &into.b); },
         B({2, 0, 0, 0, 'a', 'b'}), {B({2, 0, 0}), B({3, 0, 0, 0, 'a', 'b'}), B({0xFE, 0xFF, 0xFF, 0xFF})}},
        {"vbuf skip", [&](const char *p, const char *e) { return storage_extractvbuf(p, e, nullptr); },
         B({2, 0, 0, 0, 'a', 'b'}), {B({3, 0, 0, 0, 'a', 'b'})}},
        {"vbufp", [&](const char *p, const char *e) { return storage_extractvbufp(p, e, &vb); },
         B({1, 0, 0, 0, 'a'}), {B({1, 0, 0, 0}), B({0x00, 0x00, 0x00, 0x80, 'a'})}},
        {"string 64k", [&](const char *p, const char *e) { return storage_unpack_string_64k(p, e, &str); },
         B({0, 2, 'a', 'b'}), {B({0}), B({0, 3, 'a', 'b'}), B({0xFF, 0xFF, 'a'})}},
        {"vbufp 64k", [&](const char *p, const char *e) { return storage_unpack_vbufp_64k(p, e, &vb); },
         B({0, 1, 'a'}), {B({0, 2, 'a'})}},
        {"int2", [&](const char *p, const char *e) { return storage_unpack_int2(p, e, &i2); }, B({1, 2}), {B({1})}},
        {"int4", [&](const char *p, const char *e) { return storage_unpack_int4(p, e, &i4); },
         B({1, 2, 3, 4}), {B({1, 2, 3})}},
        {"int8", [&](const char *p, const char *e) { return storage_unpack_int8(p, e, &i8); },
         B({1, 2, 3, 4, 5, 6, 7, 8}), {B({1, 2, 3, 4, 5, 6, 7})}},
        {"time_t", [&](const char *p, const char *e) { return storage_unpack_time_t(p, e, &t); },
         B({1, 2, 3, 4, 5, 6, 7, 8}), {B({1, 2, 3, 4})}},
        {"suseconds", [&](const char *p, const char *e) { return storage_unpack_suseconds_t(p, e, &us); },
         B({0xFF, 0xFF, 0xFF, 0xFF}), {B({0xFF, 0xFF, 0xFF})}},
    };
    // Started before the loop, because the option case with type byte 7 makes the reader log a
    // message, which is looked for at the end.
    TempLogServer logs;
    logs.start();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Exact good(c.good);
        EXPECT_EQ(c.read(good.begin(), good.end()), good.end());
        // Cleared after the good value so that the checks below can tell that a refused value
        // creates no option. For the readers that do not make options the pointer is null already.
        mgp_option_free(opt);
        opt = nullptr;
        for (const std::string &b : c.bad) {
            Exact bad(b);
            EXPECT_EQ(c.read(bad.begin(), bad.end()), nullptr) << ::testing::PrintToString(b);
            EXPECT_EQ(opt, nullptr);
        }
    }
    // The good values are still here, so no refused value has written over them. The byte order
    // also shows: the two-byte reader takes 1, 2 as 0x0102, while the wider ones start with the
    // lowest byte and take 1, 2, 3, 4 as 0x04030201.
    EXPECT_EQ(i2, 0x0102);
    EXPECT_EQ(i4, 0x04030201);
    EXPECT_EQ(i8, 0x0807060504030201LL);
    // Four FF bytes are read as a signed number, so they give -1 and not 4294967295, even where
    // suseconds_t is wider than four bytes.
    EXPECT_EQ(us, -1);
    EXPECT_EQ(std::string(str), "ab");
    EXPECT_EQ(buf_text(vb), "a");
    EXPECT_EQ(into.str(), "ab");
    kax_free(str);
    vbuf_destroy(vb);
    EXPECT_TRUE(contains(logs.log("general"), "storage_extractoption: unknown value type 7"))
        << logs.log("general");
}

TEST_F(StorageCodecTest, UnpackbufReturnsTheTagEvenWhenTheValueIsBad)
{
    // Key 300 in its long form, then a length of 9 with one byte behind it. The value is refused,
    // but key is already set, so a caller can still tell which field was broken.
    Exact rec(B({0xFF, 0, 0, 1, 0x2C, 9, 0, 0, 0, 'a'}));
    int key = 0;
    TestBuf value;
    EXPECT_EQ(storage_unpackbuf(rec.begin(), rec.end(), &key, &value.b), nullptr);
    EXPECT_EQ(key, 300);
}

// A value longer than a short string can hold is cut at a character boundary, and the
// field after it still reads.
TEST_F(StorageCodecTest, OverlongShortStringIsCutAndTheRecordStaysReadable)
{
    // The cut is logged by the writer, so the log server and the capture must both be running
    // before the record is packed.
    TempLogServer logs;
    logs.start();
    log_capture();
    // 65534 ASCII bytes, then a 3-byte character that straddles the limit.
    std::string big(65534, 'x');
    big += "\xE2\x82\xAC" "tail";
    // The length takes two bytes, so at most 65535 fit. That would keep one byte of the three-byte
    // character; the writer goes back to 65534 instead. The full text has 65534 + 3 + 4 = 65541
    // bytes, the number named in the log message.
    std::string rec = packed([&](vbuf_t *b) {
        storage_addfield(b, 5, big.c_str());
        storage_packint(b, 6, 42);
    });
    Exact r(rec);
    int key = 0;
    const char *p = storage_getfieldkey(r.begin(), r.end(), &key);
    char *text = nullptr;
    p = storage_unpack_string_64k(p, r.end(), &text);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(text), std::string(65534, 'x'));
    kax_free(text);
    int32_t v = 0;
    // Finding the next tag here proves that the stored length matches the bytes actually written.
    // Had the length been cut but not the text, the reader would land among the leftover bytes.
    p = storage_getfieldkey(p, r.end(), &key);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(key, 6);
    EXPECT_EQ(storage_unpack_int4(p, r.end(), &v), r.end());
    EXPECT_EQ(v, 42);
    std::string captured = captured_text();
    EXPECT_TRUE(contains(captured, "field 5 has 65541 bytes, cut to 65534")) << captured;
}

// ---- Message ----------------------------------------------------------------------------

struct StorageCodecMessageTest : StorageCodecTest {
    QE *qe = nullptr;
    // Receives what is read from the record of qe. Both start from the same time, so any default
    // options they carry are equal and dump() can compare them directly.
    QE *back = nullptr;
    void SetUp() override
    {
        qe = qe_create_at2(1700000000, 0);
        back = qe_create_at2(1700000000, 0);
    }
    void TearDown() override
    {
        qe_free_ptr(&qe);
        qe_free_ptr(&back);
    }
    // Lists the options in the order the entry visits them, each as key/type=text, for example
    // 163/1=second. The type is included because an int 77 and a string 77 have the same text and
    // would otherwise look equal.
    static std::vector<std::string> dump(QE *e)
    {
        std::vector<std::string> out;
        qe_foreach_option(
            e,
            [](mgp_option_t *o, void *arg) {
                int len = 0;
                // The length is taken along because a message body or header may contain zero
                // bytes; building the string from the pointer alone would cut it at the first one.
                const char *t = mgp_option_get2(o, &len);
                ((std::vector<std::string> *)arg)
                    ->push_back(std::to_string(o->key) + "/" + std::to_string(o->valuetype) + "=" +
                                std::string(t ? t : "", (size_t)len));
            },
            &out);
        return out;
    }
};

TEST_F(StorageCodecMessageTest, DefaultEntryIsTheZeroAndThreeIntFields)
{
    std::string rec = packed([&](vbuf_t *b) { storage_pack_qe(b, qe); });
    // Four zero bytes lead the record, then each option follows as tag, type byte 0 and a
    // four-byte int. A new entry is thus not empty: message type 1, status 8 and queue priority 3
    // are written even though nobody set them.
    EXPECT_EQ(rec, B({0, 0, 0, 0, MSGTYPE, 0, 1, 0, 0, 0, STATUS, 0, 8, 0, 0, 0, QPRIORITY, 0, 3, 0, 0, 0}));
    // qe_unpack_options starts at the first tag, so the four leading bytes have to be taken off.
    // Left in, they would be read as fields.
    Exact r(rec.substr(4));
    ASSERT_EQ(qe_unpack_options(back, r.begin(), r.len), 0);
    EXPECT_EQ(dump(back), dump(qe));
}

TEST_F(StorageCodecMessageTest, EntryRoundTripsWithoutIdAndUnpersistedBody)
{
    qe_option_add(qe, ID, "4711");
    qe_option_add(qe, SOURCEADDR, "Sender");
    qe_option_add(qe, DESTADDR, "+4912345");
    // Added with an explicit length of 7, since the text has a zero byte in the middle and would
    // end after "bin" if it were measured as a C string.
    qe_option_add2(qe, MESSAGE, "bin\0ary", 7);
    qe_option_add2(qe, UDH, "\x05\x00\x03\x2a\x02\x01", 6);
    qe_option_addint(qe, DLR, 1);
    qe_option_addtime(qe, ENDSECS, 1700000123);
    qe_option_addint64(qe, 300, 5000000000LL);
    qe_option_add(qe, 150, "listed");
    qe_option_add(qe, MESSAGE_NOT_PERSISTED, "secret");
    std::string rec = packed([&](vbuf_t *b) { storage_pack_qe(b, qe); });
    // The id and the body marked as not persisted must not reach the store, so their texts are
    // searched for in the whole record, whatever tag they might have been written under.
    EXPECT_EQ(rec.find("4711"), std::string::npos);
    EXPECT_EQ(rec.find("secret"), std::string::npos);
    // The long form of key 300 followed by type 3, so the option went out as an int64 and was not
    // narrowed or turned into text.
    EXPECT_NE(rec.find(B({0xFF, 0, 0, 1, 0x2C, 3})), std::string::npos);

    Exact r(rec.substr(4));
    ASSERT_EQ(qe_unpack_options(back, r.begin(), r.len), 0);
    EXPECT_EQ(qe_option_getint64(back, 300, 0), 5000000000LL);
    EXPECT_EQ(qe_option_gettime(back, ENDSECS, 0), 1700000123);
    // The expected list is the original one without the two options that are not stored. Removing
    // them by position relies on the visiting order: the id comes first, and key 212 comes last
    // although 300 is the larger number.
    std::vector<std::string> want = dump(qe);
    want.erase(want.begin()); // the id
    want.pop_back();          // MESSAGE_NOT_PERSISTED, the last list entry
    EXPECT_EQ(dump(back), want);
}

// The record of the message below as written by every release so far, and the record of
// the message read back from it (a number filed into SMSCID reads back as its text).
const char *const GOLDEN_TYPICAL =
    "00000000020107000000343630303030300300010000000400010000000801110000003436373130"
    "3030303030313233343536370900010000000A00010000000E01060000000500032A020110013B00"
    "0000412074657874206F662074686520757375616C206B696E642C2077697468206D6F7265207468"
    "616E20612066657720627974657320696E2069742E12008051010013000100000016010600000065"
    "736D6530311900010000001C000100000020000200000022010A0000003139322E302E322E31373B"
    "0106000000736D7070696E3D000800000040004D0000005D0000F153655E00FA0000007100000000"
    "0076000300000077011E000000726573656C6C65722D757365722D776974682D612D6C6F6E672D6E"
    "616D6585000200000086010700000034363030303030870111000000343637313030303030303132"
    "3334353637DC010500000034303132335B0000000000";
const char *const GOLDEN_REREAD =
    "00000000020107000000343630303030300300010000000400010000000801110000003436373130"
    "3030303030313233343536370900010000000A00010000000E01060000000500032A020110013B00"
    "0000412074657874206F662074686520757375616C206B696E642C2077697468206D6F7265207468"
    "616E20612066657720627974657320696E2069742E12008051010013000100000016010600000065"
    "736D6530311900010000001C000100000020000200000022010A0000003139322E302E322E31373B"
    "0106000000736D7070696E3D000800000040010200000037375D0000F153655E00FA000000710000"
    "00000076000300000077011E000000726573656C6C65722D757365722D776974682D612D6C6F6E67"
    "2D6E616D658500020000008601070000003436303030303087011100000034363731303030303030"
    "31323334353637DC010500000034303132335B0000000000";

// A queued message as an SMPP receipt leaves it, with a number filed into a text member,
// a header, list options and both buffers: its record is byte for byte the one stores
// already hold, and an entry read from that record writes what it always wrote.
TEST_F(StorageCodecMessageTest, TypicalMessageRecordIsTheStoredOne)
{
    // The order of these calls is not the order in the record: the source address is set here
    // first and the header before the body, while the record is laid out by the entry. What
    // matters is the set of keys and the type each value is given.
    qe_option_add(qe, SOURCEADDR, "4600000");
    qe_option_addint(qe, MGP_KEY_SOURCEADDRTON, 1);
    qe_option_addint(qe, MGP_KEY_SOURCEADDRNPI, 1);
    qe_option_add(qe, DESTADDR, "46710000001234567");
    qe_option_addint(qe, MGP_KEY_DESTADDRTON, 1);
    qe_option_addint(qe, MGP_KEY_DESTADDRNPI, 1);
    qe_option_add2(qe, UDH, "\x05\x00\x03\x2a\x02\x01", 6);
    qe_option_add(qe, MESSAGE, "A text of the usual kind, with more than a few bytes in it.");
    qe_option_addint(qe, VP, 86400);
    qe_option_addint(qe, DLR, 1);
    qe_option_add(qe, USERNAME, "esme01");
    qe_option_addint(qe, MGP_KEY_CHARCODE, 1);
    qe_option_addint(qe, MGP_KEY_PRIORITY, 2);
    qe_option_add(qe, MGP_KEY_REMOTEIP, "192.0.2.17");
    qe_option_add(qe, MGP_KEY_CONNECTOR, "smppin");
    // qe_option_add0 takes a finished option, so the first record holds 77 with its int type.
    // Reading files it as the string "77", which has a length and two characters instead of four
    // number bytes; that is why the second record differs from the first and is two bytes longer.
    qe_option_add0(qe, mgp_option_create_int(SMSCID, 77));
    qe_option_addtime(qe, STARTSECS, 1700000000);
    qe_option_addint(qe, MGP_KEY_STARTMSECS, 250);
    qe_option_addint(qe, MGP_KEY_DCS, 0);
    qe_option_add(qe, MGP_KEY_XUSERNAME, "reseller-user-with-a-long-name");
    qe_option_addint(qe, MGP_KEY_PDUSEQMAX, 2);
    qe_option_add(qe, MGP_KEY_ORIGSOURCEADDR, "4600000");
    qe_option_add(qe, MGP_KEY_ORIGDESTADDR, "46710000001234567");
    qe_option_add(qe, MGP_KEY_REMOTEPORT, "40123");
    qe_option_addint(qe, MGP_KEY_INSTANCE, 0);
    EXPECT_EQ(hex(packed([&](vbuf_t *b) { storage_pack_qe(b, qe); })), GOLDEN_TYPICAL);
    // Read from the stored text and not from the record just packed, so this half of the test
    // holds for old stores even if the writer above changes.
    Exact r(unhex(GOLDEN_TYPICAL).substr(4));
    ASSERT_EQ(qe_unpack_options(back, r.begin(), r.len), 0);
    // The entry read back does not reproduce its source record. Expecting GOLDEN_TYPICAL here
    // would fail on the SMSCID field alone.
    EXPECT_EQ(hex(packed([&](vbuf_t *b) { storage_pack_qe(b, back); })), GOLDEN_REREAD);
}

TEST_F(StorageCodecMessageTest, LastMessageIdInWins)
{
    // The record is put together from single options, because it has to carry the same key twice.
    std::string rec = packed([&](vbuf_t *b) {
        mgp_option_t *a = mgp_option_create_string(MESSAGEIDIN, "first", -1);
        mgp_option_t *z = mgp_option_create_string(MESSAGEIDIN, "second", -1);
        storage_packoption(b, a);
        storage_packoption(b, z);
        mgp_option_free(a);
        mgp_option_free(z);
    });
    Exact r(rec);
    ASSERT_EQ(qe_unpack_options(back, r.begin(), r.len), 0);
    // dump() also lists the default options, so the entries are filtered by the prefix 163/. One
    // result, not two, shows that the later value replaced the earlier one and was not added
    // beside it.
    std::vector<std::string> seen;
    for (const std::string &s : dump(back))
        if (s.rfind("163/", 0) == 0)
            seen.push_back(s);
    EXPECT_EQ(seen, std::vector<std::string>{"163/1=second"});
}

// Every cut of a record either ends on a field boundary (0) or inside a field (-1); the
// fields before a bad one stay applied.
TEST_F(StorageCodecMessageTest, CutRecordsFailAtTheBrokenField)
{
    qe_option_add(qe, SOURCEADDR, "Sender");
    qe_option_addint64(qe, 300, 5000000000LL);
    std::string rec = packed([&](vbuf_t *b) { storage_pack_qe(b, qe); }).substr(4);
    // Offsets at which one field ends and the next begins. Each option is packed alone and its
    // size added to the last offset: the source address takes tag 1, type 1, length 4 and text 6,
    // so the first boundary after 0 is 12.
    std::vector<size_t> bounds = {0};
    qe_foreach_option(
        qe,
        [](mgp_option_t *o, void *arg) {
            auto *bs = (std::vector<size_t> *)arg;
            bs->push_back(bs->back() + packed([&](vbuf_t *b) { storage_packoption(b, o); }).size());
        },
        &bounds);
    // If the offsets did not add up to the record size, the record would hold something besides
    // the packed options, and the expected results in the loop would be wrong. The test therefore
    // stops here.
    ASSERT_EQ(bounds.back(), rec.size());
    for (size_t n = 1; n < rec.size(); n++) {
        QE *e = qe_create_at2(1700000000, 0);
        Exact r(rec.substr(0, n));
        // A cut on a boundary looks like a complete, shorter record and is accepted; the reader
        // has no count or checksum to tell that fields are gone. With the source address first, 1
        // to 11 bytes fail and 12 bytes pass.
        bool boundary = std::find(bounds.begin(), bounds.end(), n) != bounds.end();
        EXPECT_EQ(qe_unpack_options(e, r.begin(), r.len), boundary ? 0 : -1) << n;
        // bounds[1] is the end of the source address. Beyond it the sender must be present even
        // when the result is -1, so a caller that gets -1 holds a partly filled entry.
        if (n > bounds[1]) {
            EXPECT_STREQ(qe_option_get(e, SOURCEADDR), "Sender") << n;
        }
        qe_free0(e);
    }
}

// ---- Message status and connector state ---------------------------------------------------

TEST_F(StorageCodecTest, MessageStatusRoundTripsAndRejectsBrokenRecords)
{
    qeinfo_t info;
    qeinfo_init(&info);
    info.status = MGP_STATUS_DELIVERED;
    // Set apart from the order in the record: the start time is written first, then the status and
    // last the user name, whose four-byte length precedes its text.
    info.startsecs = 1700000000;
    vbuf_append(&info.username, "alice");
    std::string rec = packed([&](vbuf_t *b) { storage_pack_qeinfo(b, &info); });
    EXPECT_EQ(rec, B({STARTSECS, 0x00, 0xF1, 0x53, 0x65, 0, 0, 0, 0, STATUS, 1, 0, 0, 0, USERNAME, 5, 0, 0,
                      0, 'a', 'l', 'i', 'c', 'e'}));
    // A null status writes nothing, so the caller gets an empty record and no half-written one.
    EXPECT_EQ(packed([](vbuf_t *b) { storage_pack_qeinfo(b, nullptr); }), "");

    qeinfo_t back;
    qeinfo_init(&back);
    // A user name is already there, so the check for "alice" below shows that reading replaces the
    // old text and does not append to it.
    vbuf_append(&back.username, "old name");
    Exact r(rec + B({200, 9, 9}));  // an unknown key ends the record
    ASSERT_EQ(storage_unpack_qeinfo(&back, r.begin(), r.len), 0);
    EXPECT_EQ(back.status, MGP_STATUS_DELIVERED);
    EXPECT_EQ(back.startsecs, 1700000000);
    EXPECT_EQ(buf_text(&back.username), "alice");

    // A null record is an error here, unlike an empty connector state, which is accepted further
    // below.
    EXPECT_EQ(storage_unpack_qeinfo(&back, nullptr, 0), -1);
    // The lengths stop, in this order, after the first tag, inside the time, after the status tag,
    // inside the status, inside the length of the name and one byte before its end. The tags sit
    // at 0, 9 and 14 of 24 bytes, so none of the cuts is on a field boundary.
    for (size_t n : {(size_t)1, (size_t)5, (size_t)10, (size_t)12, (size_t)16, rec.size() - 1}) {
        Exact cut(rec.substr(0, n));
        EXPECT_EQ(storage_unpack_qeinfo(&back, cut.begin(), cut.len), -1) << n;
    }
    qeinfo_destroy(&info);
    qeinfo_destroy(&back);
}

// A status is read as a value of the enum: one that no writer gives is a bad field of the
// message status record and of the message record, never a value the readers switch on.
TEST_F(StorageCodecTest, StatusOutsideTheEnumIsABadField)
{
    // The accepted range is 0 to 11. 12 is the first number past it, and -1 and 1000000 guard
    // against a check of one side only. The same result is expected from both readers.
    struct Case {
        int status;
        int result;
    } cases[] = {{0, 0}, {11, 0}, {12, -1}, {-1, -1}, {1000000, -1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        // The writer does not check the number, so it can be used to produce the bad records as
        // well.
        std::string status = packed([&](vbuf_t *b) { storage_packint(b, STATUS, c.status); });
        qeinfo_t info;
        qeinfo_init(&info);
        Exact r(status);
        EXPECT_EQ(storage_unpack_qeinfo(&info, r.begin(), r.len), c.result);
        qeinfo_destroy(&info);

        // The same status as an option inside a message. Packing succeeds for every number; the
        // refusal comes from qe_unpack_options, as a broken field and not as a skipped one.
        QE *qe = qe_create_at2(1700000000, 0);
        qe_option_addint(qe, STATUS, c.status);
        std::string rec = packed([&](vbuf_t *b) { storage_pack_qe(b, qe); }).substr(4);
        QE *back = qe_create_at2(1700000000, 0);
        Exact m(rec);
        EXPECT_EQ(qe_unpack_options(back, m.begin(), m.len), c.result);
        qe_free0(qe);
        qe_free0(back);
    }
}

TEST_F(StorageCodecTest, ConnectorStateRoundTrips)
{
    // Flags of zero give an empty record, so an empty record and a state without flags mean the
    // same to a writer. A reader leaves the flags as they were, so its caller has to set them
    // beforehand.
    connectorstate_t zero = {0};
    connectorstate_t forced = {CONNECTORSTATE_FORCED_CLOSE};
    EXPECT_EQ(packed([&](vbuf_t *b) { storage_pack_connectorstate(b, &zero); }), "");
    std::string rec = packed([&](vbuf_t *b) { storage_pack_connectorstate(b, &forced); });
    EXPECT_EQ(rec, B({0, 1, 0, 0, 0}));

    struct Case {
        std::string bytes;
        int result;
        int32_t flags;
    } cases[] = {
        {rec, 0, 1},
        {"", 0, -7},                        // empty record: flags untouched
        {B({5, 1, 0, 0, 0}), 0, -7},        // unknown key ends the record
        {rec + B({9, 0}), 0, 1},
        {B({0, 1, 0, 0}), -1, -7},          // value cut short
        {B({0}), -1, -7},                   // tag at the end
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.bytes));
        // -7 is no result that a case here stores, so finding it afterwards proves that the reader
        // did not write to the flags. It must stay in place for the cut value too, not just for
        // the empty record.
        connectorstate_t st = {-7};
        vbuf_t *b = vbuf_createbuf2(c.bytes.data(), (int)c.bytes.size());
        EXPECT_EQ(storage_unpack_connectorstate(b, &st), c.result);
        EXPECT_EQ(st.flags, c.flags);
        vbuf_destroy(b);
    }
}

// Every proper cut of a record from min_len on must read without overreading; the reader
// says whether it accepted it.
template <typename Read>
void read_every_cut(const std::string &rec, size_t min_len, Read read)
{
    // The full record is left out, because it is no cut. Each piece gets its own block of exactly
    // n bytes, which is what makes a read past the end visible, and n is passed on so that a
    // failed check can name the length.
    for (size_t n = min_len; n < rec.size(); n++) {
        Exact cut(rec.substr(0, n));
        read(cut, n);
    }
}

// ---- Delivery report --------------------------------------------------------------------

struct StorageCodecDlrTest : StorageCodecTest {
    dlr_t *dlr = nullptr;
    dlr_t *back = nullptr;
    void SetUp() override
    {
        dlr = dlr_create();
        back = dlr_create();
    }
    void TearDown() override
    {
        dlr_free(dlr);
        dlr_free(back);
    }
    // Gives the report a value for each field that EveryFieldRoundTrips compares. The strings are
    // heap copies handed to the report, and TearDown frees nothing but the report itself.
    void fill()
    {
        dlr->status = 0x11;
        dlr->flags = 0x0A02;
        dlr->created = 1700000000;
        dlr->expires = 1700262800;
        dlr->expired = 0;
        dlr->submitted = 1700000005;
        // A negative time, next to the zero in expired: both have to come back unchanged and not
        // be taken for a missing value.
        dlr->donets = -1;
        dlr->sourceaddr = xstrdup("4930123");
        // The addresses as the client gave them are kept apart from the plain ones above, each
        // with its type and numbering plan, so the two forms can differ.
        typed_address_set(dlr->sourceaddrin, "Sender", MGP_ADDRTON_ALPHANUMERIC, MGP_ADDRNPI_UNKNOWN);
        dlr->destaddr = xstrdup("4917012345");
        typed_address_set(dlr->destaddrin, "017012345", MGP_ADDRTON_NATIONAL, MGP_ADDRNPI_ISDN);
        dlr->keyword = xstrdup("000A1B");
        dlr->keywordin = xstrdup("client-7");
        dlr->connectorname = xstrdup("smpp-in");
        dlr->route = xstrdup("back");
        dlr->xusername = xstrdup("alice");
        dlr->dlraddress = xstrdup("http://x/");
        dlr->dlrpid = xstrdup("64");
        dlr->delay = {3, 250000};
        dlr->parts = pbuf_create(4, 0, nullptr);
        pbuf_append(dlr->parts, xstrdup("101"));
        pbuf_append(dlr->parts, xstrdup("102"));
        dlr->remoteip = xstrdup("10.0.0.9");
        mgp_option_add(&dlr->options, 150, "imsi");
        mgp_option_addint64(&dlr->options, 300, 5000000000LL);
        mgp_option_add(&dlr->options, 151, "gone");
        // Deleting marks the option but leaves it in the list. The writer has to skip it, so two
        // of the three options reach the record.
        mgp_option_setdeleted(mgp_option_get0(&dlr->options, 151), 1);
        dlr->client = xstrdup("app");
        dlr->pluginarg = xstrdup("arg");
        dlr->outconnector = xstrdup("smpp-tx");
    }
    std::string pack(const dlr_t *d)
    {
        return packed([&](vbuf_t *b) { storage_pack_dlr(b, d); });
    }
    // A typed address may exist without a text. The marker keeps that case apart from an address
    // that is set but empty, and avoids passing null to buf_text.
    static std::string text(const typed_address_t *a)
    {
        return a->address != nullptr ? buf_text(a->address) : "(none)";
    }
};

TEST_F(StorageCodecDlrTest, EveryFieldRoundTrips)
{
    fill();
    std::string rec = pack(dlr);
    // The record starts with untagged numbers, low byte first: status in four bytes, flags in four
    // (0x0A02 gives 02 0A 00 00), then the creation time in eight.
    EXPECT_EQ(rec.substr(0, 16), B({0x11, 0, 0, 0, 0x02, 0x0A, 0, 0, 0x00, 0xF1, 0x53, 0x65, 0, 0, 0, 0}));
    Exact r(rec);
    ASSERT_EQ(storage_unpack_dlr(back, r.begin(), r.len), 0);
    EXPECT_EQ(back->status, 0x11);
    EXPECT_EQ(back->flags, 0x0A02);
    EXPECT_EQ(back->created, 1700000000);
    EXPECT_EQ(back->expires, 1700262800);
    EXPECT_EQ(back->expired, 0);
    EXPECT_EQ(back->submitted, 1700000005);
    EXPECT_EQ(back->donets, -1);
    EXPECT_STREQ(back->sourceaddr, "4930123");
    EXPECT_EQ(text(back->sourceaddrin), "Sender");
    EXPECT_EQ(back->sourceaddrin->ton, MGP_ADDRTON_ALPHANUMERIC);
    EXPECT_EQ(back->sourceaddrin->npi, MGP_ADDRNPI_UNKNOWN);
    EXPECT_STREQ(back->destaddr, "4917012345");
    EXPECT_EQ(text(back->destaddrin), "017012345");
    EXPECT_EQ(back->destaddrin->ton, MGP_ADDRTON_NATIONAL);
    EXPECT_EQ(back->destaddrin->npi, MGP_ADDRNPI_ISDN);
    EXPECT_STREQ(back->keyword, "000A1B");
    // Not a field of the record: the reader derives it from keyword by dropping the leading zeros,
    // 000A1B becoming A1B. Code that fills a report in another way has to see to it separately.
    EXPECT_STREQ(back->keyword_without_0, "A1B");
    EXPECT_STREQ(back->keywordin, "client-7");
    EXPECT_STREQ(back->connectorname, "smpp-in");
    EXPECT_STREQ(back->route, "back");
    EXPECT_STREQ(back->xusername, "alice");
    EXPECT_STREQ(back->dlraddress, "http://x/");
    EXPECT_STREQ(back->dlrpid, "64");
    EXPECT_EQ(back->delay.tv_sec, 3);
    EXPECT_EQ(back->delay.tv_usec, 250000);
    ASSERT_EQ(pbuf_size(back->parts), 2);
    // The parts come from repeated fields and must keep their order, so they are checked by
    // position.
    EXPECT_STREQ((const char *)pbuf_getat(back->parts, 0), "101");
    EXPECT_STREQ((const char *)pbuf_getat(back->parts, 1), "102");
    EXPECT_STREQ(back->remoteip, "10.0.0.9");
    EXPECT_EQ(mgp_oh_noptions(&back->options), 2); // the tombstone is not saved
    EXPECT_STREQ(mgp_oh_get(&back->options, 150), "imsi");
    EXPECT_EQ(mgp_oh_getint64(&back->options, 300, 0), 5000000000LL);
    EXPECT_STREQ(back->client, "app");
    EXPECT_STREQ(back->pluginarg, "arg");
    EXPECT_STREQ(back->outconnector, "smpp-tx");
    // Writing what was read gives the same bytes.
    EXPECT_EQ(pack(back), rec);
}

TEST_F(StorageCodecDlrTest, EmptyRecordLeavesStringsOutAndReadsBack)
{
    // Two zeros still take up space: the delay is written as seconds and microseconds whatever
    // their value, and so are the four type and plan numbers. That gives 48 + 20 + 9 + 5 = 82
    // bytes.
    dlr->delay = {0, 0};
    std::string rec = pack(dlr);
    // Head, the two TON/NPI pairs and the delay: no string field at all.
    EXPECT_EQ(rec.size(), 48u + 4 * 5 + 9 + 5);
    Exact r(rec);
    ASSERT_EQ(storage_unpack_dlr(back, r.begin(), r.len), 0);
    EXPECT_EQ(back->sourceaddr, nullptr);
    EXPECT_EQ(back->sourceaddrin->address, nullptr);
    EXPECT_EQ(back->keyword, nullptr);
    // The list is not created until a part turns up in the record, so code that walks the parts of
    // a report read from a store must expect null.
    EXPECT_EQ(back->parts, nullptr);
    EXPECT_EQ(back->delay.tv_sec, 0);
}

TEST_F(StorageCodecDlrTest, FieldsOfANewerWriterAndOddValues)
{
    // The first 48 bytes are the fixed head: two four-byte numbers and five eight-byte times. The
    // cases add their own fields behind it, so each begins where the first tag is expected.
    std::string head = pack(dlr).substr(0, 48);
    struct Case {
        const char *what;
        std::string fields;
        // An unknown key ends the reading with success, since its length cannot be known; what
        // follows it is ignored. A known key with a broken value is an error. Key 18 wraps a whole
        // option, so it needs a second tag, a type byte and a value behind it.
        int result;
    } cases[] = {
        {"unknown key 30 after the known fields", B({6, 0, 1, 'c', 30, 0xAA, 0xBB}), 0},
        {"extended unknown key", B({6, 0, 1, 'c', 0xFF, 0, 0, 1, 0x2C, 1}), 0},
        {"microseconds FF FF FF FF", B({16, 0xFF, 0xFF, 0xFF, 0xFF}), 0},
        {"tag at the very end", B({6, 0, 1, 'c', 7}), -1},
        {"short string past the end", B({6, 0, 9, 'c'}), -1},
        {"report option without its option", B({18, 150}), -1},
        {"report option of unknown type", B({18, 150, 9, 0, 0, 0, 0}), -1},
    };
    TempLogServer logs;
    logs.start();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        dlr_t *d = dlr_create();
        Exact r(head + c.fields);
        EXPECT_EQ(storage_unpack_dlr(d, r.begin(), r.len), c.result);
        dlr_free(d);
    }
    // Read again into the fixture's report, because the loop frees its own and checks nothing but
    // the result. The microseconds are signed and not limited to a range, so -1 comes through.
    Exact usec(head + B({16, 0xFF, 0xFF, 0xFF, 0xFF}));
    ASSERT_EQ(storage_unpack_dlr(back, usec.begin(), usec.len), 0);
    EXPECT_EQ(back->delay.tv_usec, -1);
    // Stopping at key 30 must not lose the fields before it, so the connector name is still taken
    // over.
    Exact newer(head + B({6, 0, 1, 'c', 30, 0xAA, 0xBB}));
    ASSERT_EQ(storage_unpack_dlr(back, newer.begin(), newer.len), 0);
    EXPECT_STREQ(back->connectorname, "c");
}

// TON and NPI come back as the numbers stored, whatever a peer gave: none is forced into the
// few values that have names.
TEST_F(StorageCodecDlrTest, TonAndNpiKeepAnyStoredNumber)
{
    std::string head = pack(dlr).substr(0, 48);
    // The plan number is v + 1 and thus differs from the type number, so a reader that mixed up
    // the two would be noticed. With 255 the plan becomes 256, which does not fit in one byte, and
    // -5 needs the sign.
    for (int v : {0, 6, 7, 200, 255, -5}) {
        SCOPED_TRACE(v);
        std::string fields = B({1, 0, 1, 's'}) +
                             packed([&](vbuf_t *b) {
                                 storage_packint(b, 11, v);
                                 storage_packint(b, 12, v + 1);
                                 storage_packint(b, 13, v);
                                 storage_packint(b, 14, v + 1);
                             });
        dlr_t *d = dlr_create();
        Exact r(head + fields);
        ASSERT_EQ(storage_unpack_dlr(d, r.begin(), r.len), 0);
        ASSERT_NE(d->sourceaddrin, nullptr);
        ASSERT_NE(d->destaddrin, nullptr);
        // Copied into plain ints first, so that the checks compare the bare numbers, including
        // those for which no name exists.
        int32_t got[] = {d->sourceaddrin->ton, d->sourceaddrin->npi, d->destaddrin->ton,
                         d->destaddrin->npi};
        EXPECT_EQ(got[0], v);
        EXPECT_EQ(got[1], v + 1);
        EXPECT_EQ(got[2], v);
        EXPECT_EQ(got[3], v + 1);
        dlr_free(d);
    }
}

TEST_F(StorageCodecDlrTest, CutRecordsNeverReadPastTheirEnd)
{
    fill();
    std::string rec = pack(dlr);
    read_every_cut(rec, 0, [&](const Exact &cut, size_t n) {
        dlr_t *d = dlr_create();
        int result = storage_unpack_dlr(d, cut.begin(), cut.len);
        // Less than the head is refused, and so is a record short of its last byte, which ends
        // inside the last field. In between a cut may fall on a field boundary and be accepted, so
        // there the result is not checked, just that the reader stays inside the block.
        if (n < 48 || n == rec.size() - 1) {
            EXPECT_EQ(result, -1) << n;
        }
        dlr_free(d);
    });
}

// The whole record as bytes, both ways: what a writer puts down is what a reader of the
// next build takes up. One byte less is refused.
TEST_F(StorageCodecDlrTest, RecordAsAByteTable)
{
    // Small, mostly different values make each byte in the table below traceable to one field; two
    // fields written in the wrong order would change the table.
    dlr->status = 1;
    dlr->flags = 2;
    dlr->created = 3;
    dlr->expires = 4;
    dlr->expired = 0;
    dlr->submitted = 5;
    dlr->donets = 6;
    dlr->sourceaddr = xstrdup("A");
    typed_address_set(dlr->sourceaddrin, "B", MGP_ADDRTON_INTERNATIONAL, MGP_ADDRNPI_ISDN);
    dlr->destaddr = xstrdup("C");
    typed_address_set(dlr->destaddrin, "D", MGP_ADDRTON_NATIONAL, MGP_ADDRNPI_ISDN);
    dlr->keyword = xstrdup("K");
    dlr->delay = {0, 7};
    dlr->parts = pbuf_create(4, 0, nullptr);
    pbuf_append(dlr->parts, xstrdup("P"));
    mgp_option_addint(&dlr->options, 150, 9);
    const std::string bytes =
        B({1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
           5, 0, 0, 0, 0, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0,  // head
           0, 0, 1, 'A',                                   // sourceaddr
           1, 0, 1, 'B', 11, 1, 0, 0, 0, 12, 1, 0, 0, 0,   // sourceaddrin, TON, NPI
           2, 0, 1, 'C',                                   // destaddr
           3, 0, 1, 'D', 13, 2, 0, 0, 0, 14, 1, 0, 0, 0,   // destaddrin, TON, NPI
           4, 0, 1, 'K',                                   // keyword
           15, 0, 0, 0, 0, 0, 0, 0, 0, 16, 7, 0, 0, 0,     // delay
           17, 0, 1, 'P',                                  // a part
           18, 150, 0, 9, 0, 0, 0});                       // an option
    // Writer and reader are both held against the same literal bytes. A round trip alone would
    // still pass if both changed in the same way, and records already stored would then be
    // misread.
    EXPECT_EQ(pack(dlr), bytes);
    Exact r(bytes);
    ASSERT_EQ(storage_unpack_dlr(back, r.begin(), r.len), 0);
    EXPECT_EQ(back->status, 1);
    EXPECT_EQ(back->donets, 6);
    EXPECT_STREQ(back->sourceaddr, "A");
    EXPECT_EQ(text(back->destaddrin), "D");
    EXPECT_EQ(back->destaddrin->ton, MGP_ADDRTON_NATIONAL);
    EXPECT_EQ(back->delay.tv_usec, 7);
    EXPECT_EQ(mgp_oh_getint(&back->options, 150, 0), 9);
    EXPECT_EQ(pack(back), bytes);
    dlr_t *cut = dlr_create();
    // The record ends with the four-byte int of the option, so without its last byte that value is
    // incomplete and the whole record is refused.
    Exact c(bytes.substr(0, bytes.size() - 1));
    EXPECT_EQ(storage_unpack_dlr(cut, c.begin(), c.len), -1);
    dlr_free(cut);
}

// ---- Address-translation entry ----------------------------------------------------------

struct StorageCodecSatTest : StorageCodecTest {
    satentry_t *entry = nullptr;
    // Pool name and key address are stored with the entry but are not members of it, so both the
    // writer and the reader take them as separate buffers.
    TestBuf pool, dest;
    void SetUp() override
    {
        entry = satentry_create();
        entry->expire = 1700003600;
        entry->origmessage_charset = 4;
        vbuf_append(&entry->sourceaddr, "4930123");
        vbuf_append(&entry->sat_sourceaddr, "4915550001");
        vbuf_append(&entry->reference, "77");
        vbuf_append(&entry->username, "bob");
        vbuf_append(&entry->messageid, "<m@x>");
        vbuf_append(&entry->destaddr, "4917012345");
        // The route, the original text and the subject are optional and held by pointer, so they
        // are created here, whereas the texts above are buffers inside the entry. References and
        // the two full names are left null for the test to check.
        entry->route = vbuf_createbuf("replies");
        entry->origmessage = vbuf_createbuf("hello");
        entry->subject = vbuf_createbuf("Re: hi");
        vbuf_append(&pool.b, "pool1");
        vbuf_append(&dest.b, "4917012345");
    }
    void TearDown() override { satentry_free(entry); }
};

TEST_F(StorageCodecSatTest, EntryRoundTripsWithPoolAndKey)
{
    std::string rec = packed([&](vbuf_t *b) { storage_pack_sat(b, entry, &dest.b, &pool.b); });
    // The fixed head has 12 bytes: the expiry time in eight and the character set in four. Tagged
    // texts follow it.
    EXPECT_EQ(rec.substr(0, 12), B({0x10, 0xFF, 0x53, 0x65, 0, 0, 0, 0, 4, 0, 0, 0}));
    Exact r(rec);
    TestBuf pool2, dest2;
    // The two buffers come in the opposite order here: the writer takes the key address before the
    // pool, the reader the pool before the key address. Both have the same type, so the compiler
    // would not notice a swap.
    satentry_t *back = storage_unpack_sat(r.begin(), r.len, &pool2.b, &dest2.b);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(pool2.str(), "pool1");
    EXPECT_EQ(dest2.str(), "4917012345");
    EXPECT_EQ(back->expire, 1700003600);
    EXPECT_EQ(back->origmessage_charset, 4);
    EXPECT_EQ(buf_text(&back->sourceaddr), "4930123");
    EXPECT_EQ(buf_text(&back->sat_sourceaddr), "4915550001");
    EXPECT_EQ(buf_text(&back->reference), "77");
    EXPECT_EQ(buf_text(&back->username), "bob");
    EXPECT_EQ(buf_text(&back->messageid), "<m@x>");
    EXPECT_EQ(buf_text(&back->destaddr), "4917012345");
    EXPECT_EQ(buf_text(back->route), "replies");
    EXPECT_EQ(buf_text(back->origmessage), "hello");
    EXPECT_EQ(buf_text(back->subject), "Re: hi");
    // Optional texts that were not set stay absent.
    EXPECT_EQ(back->references, nullptr);
    EXPECT_EQ(back->sourcefullname, nullptr);
    EXPECT_EQ(back->destfullname, nullptr);
    EXPECT_EQ(packed([&](vbuf_t *b) { storage_pack_sat(b, back, &dest2.b, &pool2.b); }), rec);
    satentry_free(back);
}

TEST_F(StorageCodecSatTest, ShortEndsAndCorruptRecords)
{
    // The pool and the key may be null when they are not wanted. The first 12 bytes are kept, so
    // the cases can put their own fields behind a valid head.
    std::string head = packed([&](vbuf_t *b) { storage_pack_sat(b, entry, nullptr, nullptr); }).substr(0, 12);
    struct Case {
        const char *what;
        std::string bytes;
        // This reader is more lenient than the one for reports: a tag with fewer than four bytes
        // behind it counts as the end of the record. A full length that is negative or too large
        // is refused.
        bool accepted;
    } cases[] = {
        {"11 bytes", head.substr(0, 11), false},
        {"head only", head, true},
        {"key above 13 ends", head + B({14, 0xFF, 0xFF, 0xFF, 0xFF}), true},
        {"fewer than 4 bytes after a tag ends", head + B({13, 3, 0, 0}), true},
        {"length past the end", head + B({13, 9, 0, 0, 0, 'b'}), false},
        {"negative length", head + B({13, 0xFF, 0xFF, 0xFF, 0xFF, 'b'}), false},
    };
    TempLogServer logs;
    logs.start();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        log_capture();
        Exact r(c.bytes);
        satentry_t *back = storage_unpack_sat(r.begin(), r.len, nullptr, nullptr);
        EXPECT_EQ(back != nullptr, c.accepted);
        bool corrupt = contains(captured_text(), "storage_unpack_sat: corrupt entry, ignored");
        // A record shorter than the head is refused without a message. The log line is expected
        // just for records that had a head and then a bad length, so both the result and the size
        // decide.
        EXPECT_EQ(corrupt, !c.accepted && c.bytes.size() > 11);
        satentry_free(back);
    }
}

TEST_F(StorageCodecSatTest, RecordAsAByteTable)
{
    // A separate entry with few texts, so the table stays short. The texts that are empty or
    // absent are not written, which is why the tags jump from 5 to 10 and 12.
    satentry_t *e = satentry_create();
    e->expire = 1;
    e->origmessage_charset = 2;
    vbuf_append(&e->sourceaddr, "S");
    e->subject = vbuf_createbuf("j");
    TestBuf key, name;
    vbuf_append(&key.b, "D");
    vbuf_append(&name.b, "p");
    const std::string bytes = B({1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0,  // expire, charset
                                 0, 1, 0, 0, 0, 'D',                  // key address
                                 5, 1, 0, 0, 0, 'p',                  // pool
                                 10, 1, 0, 0, 0, 'S',                 // sourceaddr
                                 12, 1, 0, 0, 0, 'j'});               // subject
    EXPECT_EQ(packed([&](vbuf_t *b) { storage_pack_sat(b, e, &key.b, &name.b); }), bytes);
    Exact r(bytes);
    TestBuf key2, name2;
    satentry_t *back = storage_unpack_sat(r.begin(), r.len, &name2.b, &key2.b);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->expire, 1);
    EXPECT_EQ(back->origmessage_charset, 2);
    EXPECT_EQ(key2.str(), "D");
    EXPECT_EQ(name2.str(), "p");
    EXPECT_EQ(buf_text(&back->sourceaddr), "S");
    EXPECT_EQ(buf_text(back->subject), "j");
    EXPECT_EQ(packed([&](vbuf_t *b) { storage_pack_sat(b, back, &key2.b, &name2.b); }), bytes);
    satentry_free(back);
    satentry_free(e);
    TempLogServer logs;
    logs.start();
    // Without the last byte the subject still has its full four-byte length of 1, but no text.
    // That is a length past the end and not the tolerated short end, so the entry is refused.
    Exact c(bytes.substr(0, bytes.size() - 1));
    EXPECT_EQ(storage_unpack_sat(c.begin(), c.len, nullptr, nullptr), nullptr);
}

// ---- Keyword session --------------------------------------------------------------------

struct StorageCodecKwsessionTest : StorageCodecTest {
    // The reader finds connectors by name, so they have to be registered before a session is
    // unpacked. Without that, each name in the record would be unknown and left out.
    ConnectorRegistry registry;
    connector_t *a = nullptr, *b = nullptr;
    kwsession_t *session = nullptr;
    void SetUp() override
    {
        a = connector_create("smsc-a");
        b = connector_create("smsc-b");
        registry.add(a);
        registry.add(b);
        session = kwsession_create0();
        session->expires = 1700000900;
        session->lifetime = 900;
        vbuf_append(&session->sourceaddr, "4930123");
        vbuf_append(&session->destaddr, "4917012345");
        session->target = routetarget_create();
        session->target->lb = 1;
        vbuf_append(&session->target->username, "carol");
        // The second connector is put in first, so the order in the list is not that of the
        // registration and a reader that sorted or searched in registry order would be caught.
        pbuf_append(session->target->outs, b);
        pbuf_append(session->target->outs, a);
        pbuf_append(session->target->options, mgp_option_create_string(150, "set", -1));
        pbuf_append(session->target->options, mgp_option_create_int(300, 7));
    }
    void TearDown() override
    {
        // The session goes first, while the connectors in its target still exist. It does not own
        // them: they are freed here, once each, after it.
        kwsession_free2(session, 0);
        connector_free(a);
        connector_free(b);
    }
    std::string pack(const kwsession_t *s)
    {
        return packed([&](vbuf_t *buf) { storage_pack_kwsession(buf, s); });
    }
};

TEST_F(StorageCodecKwsessionTest, SessionRoundTripsAndFindsItsConnectorsByName)
{
    std::string rec = pack(session);
    // The head has 16 bytes: the expiry time in eight, the lifetime in four (900 is 0x384) and the
    // flags in four. The flag 1 comes from lb in the target.
    EXPECT_EQ(rec.substr(0, 16), B({0x84, 0xF4, 0x53, 0x65, 0, 0, 0, 0, 0x84, 0x03, 0, 0, 1, 0, 0, 0}));
    Exact r(rec);
    kwsession_t *back = storage_unpack_kwsession(r.begin(), r.len);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->expires, 1700000900);
    EXPECT_EQ(back->lifetime, 900);
    EXPECT_EQ(buf_text(&back->sourceaddr), "4930123");
    EXPECT_EQ(buf_text(&back->destaddr), "4917012345");
    ASSERT_NE(back->target, nullptr);
    EXPECT_EQ(back->target->lb, 1);
    EXPECT_EQ(buf_text(&back->target->username), "carol");
    ASSERT_EQ(pbuf_size(back->target->outs), 2);
    // Compared as pointers: the target refers to the very connector that is registered, not to a
    // copy with the same name.
    EXPECT_EQ(pbuf_getat(back->target->outs, 0), b);
    EXPECT_EQ(pbuf_getat(back->target->outs, 1), a);
    ASSERT_EQ(pbuf_size(back->target->options), 2);
    EXPECT_STREQ(mgp_option_get((mgp_option_t *)pbuf_getat(back->target->options, 0)), "set");
    EXPECT_EQ(mgp_option_getint((mgp_option_t *)pbuf_getat(back->target->options, 1), 0), 7);
    EXPECT_EQ(pack(back), rec);
    kwsession_free2(back, 0);
}

TEST_F(StorageCodecKwsessionTest, UnknownConnectorIsLeftOutAndBrokenRecordsRefused)
{
    std::string head = pack(session).substr(0, 16);
    TempLogServer logs;
    logs.start();
    log_capture();
    // Two connector names, one of them unknown, then key 5, which the reader does not know. The
    // unknown name is skipped with a message, the next one is still taken up, and key 5 ends the
    // record without an error.
    Exact gone(head + B({3, 4, 0, 0, 0, 'g', 'o', 'n', 'e', 3, 6, 0, 0, 0}) + "smsc-a" + B({5, 1}));
    kwsession_t *back = storage_unpack_kwsession(gone.begin(), gone.len);
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(pbuf_size(back->target->outs), 1);
    EXPECT_EQ(pbuf_getat(back->target->outs, 0), a);
    kwsession_free2(back, 0);
    EXPECT_TRUE(contains(captured_text(), "route target connector `gone' not found, ignored"));

    // In this order: a head one byte short, a tag without a value, a text of 5 bytes with one
    // present, and a string option that announces 9 bytes and has none.
    for (const std::string &bad : {head.substr(0, 15), head + B({0}), head + B({0, 5, 0, 0, 0, 'x'}),
                                   head + B({1, 150, 1, 9, 0, 0, 0})}) {
        Exact r(bad);
        EXPECT_EQ(storage_unpack_kwsession(r.begin(), r.len), nullptr) << ::testing::PrintToString(bad);
    }
    std::string rec = pack(session);
    // Some cuts end on a field boundary and give a session, others give null. The result is not
    // checked, so kwsession_free2 has to take both.
    read_every_cut(rec, 0, [&](const Exact &cut, size_t) {
        kwsession_free2(storage_unpack_kwsession(cut.begin(), cut.len), 0);
    });
}

TEST_F(StorageCodecKwsessionTest, RecordAsAByteTable)
{
    kwsession_t *k = kwsession_create0();
    k->expires = 1;
    k->lifetime = 2;
    vbuf_append(&k->destaddr, "D");
    vbuf_append(&k->sourceaddr, "S");
    k->target = routetarget_create();
    vbuf_append(&k->target->username, "u");
    // The connector is also in the fixture's session. Both targets may hold it, since freeing a
    // session leaves its connectors alone.
    pbuf_append(k->target->outs, a);
    pbuf_append(k->target->options, mgp_option_create_int(150, 9));
    // The fields are not in the order of their tags: the user, tag 4, comes before the connectors,
    // tag 3, and the options, tag 1, come last. A reader must therefore not rely on ascending
    // tags.
    const std::string bytes = B({1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0,  // expires, lifetime, flags
                                 0, 1, 0, 0, 0, 'D',                              // destaddr
                                 2, 1, 0, 0, 0, 'S',                              // sourceaddr
                                 4, 1, 0, 0, 0, 'u',                              // user
                                 3, 6, 0, 0, 0, 's', 'm', 's', 'c', '-', 'a',     // a connector
                                 1, 150, 0, 9, 0, 0, 0});                         // an option
    EXPECT_EQ(pack(k), bytes);
    Exact r(bytes);
    kwsession_t *back = storage_unpack_kwsession(r.begin(), r.len);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->expires, 1);
    EXPECT_EQ(back->lifetime, 2);
    EXPECT_EQ(back->target->lb, 0);
    EXPECT_EQ(buf_text(&back->target->username), "u");
    ASSERT_EQ(pbuf_size(back->target->outs), 1);
    EXPECT_EQ(pbuf_getat(back->target->outs, 0), a);
    EXPECT_EQ(pack(back), bytes);
    kwsession_free2(back, 0);
    kwsession_free2(k, 0);
    // The last field is an int option, and three of its four bytes remain, so the reader returns
    // null and no session with a part of its target.
    Exact c(bytes.substr(0, bytes.size() - 1));
    EXPECT_EQ(storage_unpack_kwsession(c.begin(), c.len), nullptr);
}

// ---- Keyword-store entries ----------------------------------------------------------------

TEST_F(StorageCodecTest, KeywordStoreEntriesRoundTripBackToBack)
{
    // The key is not written into the record. It is passed to the reader, which gives it to each
    // entry it creates.
    TestBuf key;
    vbuf_append(&key.b, "111-222");
    kwentry_t *first = kwentry_create_with_key(&key.b);
    vbuf_append(&first->qeid_s, "42");
    first->kw = xstrdup("7");
    first->source_out = xstrdup("A");
    first->dest_out = xstrdup("B");
    first->kw_out = xstrdup("smsc-9");
    first->dlr = 3;
    first->sent_at = 1700000000;
    kwentry_t *second = kwentry_create_with_key(&key.b);
    vbuf_append(&second->qeid_s, "43");
    second->dlr = -1; // not written: reads back as 0
    std::string one = packed([&](vbuf_t *b) { storage_pack_kwentry(b, first); });
    // All values are text with a four-byte length, numbers included: dlr 3 is the character 3 and
    // the time has ten digits. The outgoing source is filed under tag 8 and the outgoing
    // destination under tag 2, the reverse of what the names in the enum suggest. Tag 0 with an X
    // closes the entry.
    EXPECT_EQ(one, B({1, 2, 0, 0, 0, '4', '2', 163, 1, 0, 0, 0, '7', 8, 1, 0, 0, 0, 'A', 2, 1, 0, 0, 0, 'B',
                      64, 6, 0, 0, 0, 's', 'm', 's', 'c', '-', '9', 19, 1, 0, 0, 0, '3', 95, 10, 0, 0, 0,
                      '1', '7', '0', '0', '0', '0', '0', '0', '0', '0', 0, 1, 0, 0, 0, 'X'}));
    // Entries are simply joined; the closing field tells where one ends. The second consists of
    // its id, 7 bytes, and the closing field, 6 bytes.
    std::string rec = one + packed([&](vbuf_t *b) { storage_pack_kwentry(b, second); });

    Exact r(rec);
    pbuf_t *entries = storage_unpack_kwstore_entries(r.begin(), r.len, &key.b);
    ASSERT_EQ(pbuf_size(entries), 2);
    auto *e1 = (kwentry_t *)pbuf_getat(entries, 0);
    auto *e2 = (kwentry_t *)pbuf_getat(entries, 1);
    EXPECT_EQ(buf_text(&e1->key), "111-222");
    EXPECT_EQ(buf_text(&e1->qeid_s), "42");
    EXPECT_STREQ(e1->kw, "7");
    EXPECT_STREQ(e1->source_out, "A");
    EXPECT_STREQ(e1->dest_out, "B");
    EXPECT_STREQ(e1->kw_out, "smsc-9");
    EXPECT_EQ(e1->dlr, 3);
    EXPECT_EQ(e1->sent_at, 1700000000);
    EXPECT_EQ(buf_text(&e2->qeid_s), "43");
    // Fields missing from the second entry are null or zero, so nothing is carried over from the
    // entry read before it.
    EXPECT_EQ(e2->kw, nullptr);
    EXPECT_EQ(e2->dlr, 0);
    EXPECT_EQ(e2->sent_at, 0);
    pbuf_free(entries);

    // A second entry cut anywhere, or broken, is dropped; the first stays.
    for (size_t n = one.size() + 1; n < rec.size(); n++) {
        Exact cut(rec.substr(0, n));
        pbuf_t *got = storage_unpack_kwstore_entries(cut.begin(), cut.len, &key.b);
        EXPECT_EQ(pbuf_size(got), 1) << n;
        pbuf_free(got);
    }
    Exact empty(std::string(""));
    // No entries at all give null and not an empty list, so a caller has to check the result
    // before it asks for the size.
    EXPECT_EQ(storage_unpack_kwstore_entries(empty.begin(), empty.len, &key.b), nullptr);
    // The id is complete and an unknown tag with an empty value follows, but the closing field
    // never comes. The entry is dropped, and as no other was read the result is null again.
    Exact unclosed(B({1, 1, 0, 0, 0, '5', 200, 0, 0, 0, 0}));
    EXPECT_EQ(storage_unpack_kwstore_entries(unclosed.begin(), unclosed.len, &key.b), nullptr);
    kwentry_free(first);
    kwentry_free(second);
}

} // namespace
