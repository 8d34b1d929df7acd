/*
 * Exercises the message entry QE through its public calls: keyed options are set, replaced,
 * deleted, walked, packed and read back. A key's number decides where its value lives: a field or
 * text in the entry itself, the user data header, or the option list behind it, and the tests
 * check that readers and walks agree wherever that is. Small helpers turn a walk into comparable
 * vectors, so order, duplicates, deletion marks and save states can be checked exactly. The option
 * table must be set up before an entry is used, which the fixture does once per suite. Later tests
 * cover queue ordering, the entry lock, the XML dump, null arguments and ownership on free.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "message/qe.h"
#include "message/storage.h"
#include "message/udh.h"
#include "runtime/mutex.h"
#include "support/testutil.h"

namespace {

// Key numbers used below.
enum {
    ID = 1, SOURCEADDR = 2, SOURCEADDRTON = 3, SOURCEADDRNPI = 4, SOURCESUBADDRESS = 5,
    SOURCEPORT = 6, DESTADDR = 8, DESTADDRTON = 9, DESTADDRNPI = 10, DESTPORT = 12, UDH = 14,
    MESSAGE = 16, MESSAGELEN = 17, VP = 18, DLR = 19, DELTIME = 20, USERNAME = 22,
    MSGTYPE = 25, MSGCLASS = 27, CHARCODE = 28, PRIORITY = 32, REMOTEIP = 34, SMSCOP = 36,
    ROUTE = 38, MESSAGEMODE = 42, CONNECTOR = 59, STATUS = 61, SMSCID = 64,
    CONCATSMSREF = 73, CONCATSMSSEQ = 74, CONCATSMSMAX = 75, INSTANCE = 91, STARTSECS = 93,
    STARTMSECS = 94, ENDSECS = 95, ENDMSECS = 96, REASON = 103, DCS = 113, QPRIORITY = 118,
    XUSERNAME = 119, PDUSEQMAX = 133, ORIGSOURCEADDR = 134, ORIGDESTADDR = 135,
    MESSAGEIDIN = 163, CHARGE = 191, CHARGE_COST = 192, CUSTOM_OPTION = 199,
    CHARGE_RESELLER = 201, MESSAGE_NOT_PERSISTED = 212, PART_ID = 217,
    // A number without a keyword in the option table. Its type reads as none, the XML dump names
    // it num_200, and the deletion of non-system options removes it.
    NO_KEYWORD = 200,
};

// Gives each test a fresh entry whose hold-until time is 1700000000 seconds and 250 microseconds.
// Teardown frees through the pointer, so a test that fills in rare data or a header on this entry
// need not release them itself.
struct QeTest : ::testing::Test {
    static void SetUpTestSuite() { ASSERT_EQ(mgp_init_options(), 0); }
    QE *qe = nullptr;
    void SetUp() override { qe = qe_create_at2(1700000000, 250); }
    void TearDown() override { qe_free_ptr(&qe); }
};

// A copy of one option as a walk handed it out. It holds the text by value because the comparison
// happens after the walk has ended, when the option pointer may no longer be used.
struct Seen {
    int key;
    std::string text;
    bool deleted;
    bool operator==(const Seen &o) const
    {
        return key == o.key && text == o.text && deleted == o.deleted;
    }
};

// GoogleTest finds this by argument-dependent lookup and uses it in failure messages, so it has to
// stay in the same namespace as the type it prints.
void PrintTo(const Seen &s, std::ostream *os)
{
    *os << "{" << s.key << ",\"" << s.text << "\"" << (s.deleted ? ",deleted" : "") << "}";
}

// Walk callback; the argument is the vector to append to. A missing text becomes an empty string,
// so a deleted option is told from a live empty one by the flag alone. The length is passed on
// because header bytes may contain zeros.
void record(mgp_option_t *option, void *arg)
{
    int len = 0;
    const char *text = mgp_option_get2(option, &len);
    ((std::vector<Seen> *)arg)
        ->push_back({option->key, text ? std::string(text, (size_t)len) : "",
                     mgp_option_isdeleted(option) != 0});
}

// Runs one pass over the entry: 0 asks for the live options that are to be sent, 1 for the
// remaining slots and tombstones. The result keeps the order of the walk.
std::vector<Seen> visit(QE *qe, int deleted = 0)
{
    std::vector<Seen> out;
    qe_foreach_option2(qe, record, &out, deleted);
    return out;
}

// The save state of the key as the walk hands it out, live or deleted; 0 when not seen.
int state_of(QE *qe, int key)
{
    struct Want {
        int key;
        int state;
    } want{key, 0};
    // The walk takes a plain function pointer, so the lambda captures nothing and gets key and
    // result through the argument. The first non-zero state is kept.
    auto look = [](mgp_option_t *o, void *arg) {
        Want *w = (Want *)arg;
        if (o->key == w->key && w->state == 0)
            w->state = o->state;
    };
    // The live pass runs first, so a live option's state wins over that of a tombstone with the
    // same key.
    qe_foreach_option2(qe, look, &want, 0);
    qe_foreach_option2(qe, look, &want, 1);
    return want.state;
}

// Marks the key saved the way a store does: on the option the walk hands out.
void mark_saved(QE *qe, int key)
{
    // The state is set on the option the walk passes in, and the entry has to take it over from
    // there; the later state checks depend on that. Deleted options are not marked, since only the
    // live pass runs.
    auto mark = [](mgp_option_t *o, void *arg) {
        if (o->key == *(int *)arg)
            mgp_option_setstate(o, MGP_STATE_SAVED);
    };
    qe_foreach_option2(qe, mark, &key, 0);
}

// Keeps order and repeats, so comparing the result with a literal vector also checks the visiting
// order and the number of entries for a repeated key.
std::vector<int> keys_of(const std::vector<Seen> &seen)
{
    std::vector<int> keys;
    for (const Seen &s : seen)
        keys.push_back(s.key);
    return keys;
}

// Returns "<null>" for a null pointer, which keeps an absent value apart from an empty text. The
// string is built from the reported length, so embedded zero bytes are compared too.
std::string get(const QE *qe, int key)
{
    int len = -1;
    const char *p = qe_option_get2(qe, key, &len);
    return p ? std::string(p, (size_t)len) : "<null>";
}

// Rebuilds the header bytes and returns them as uppercase hex, two digits a byte, the first byte
// being the header's own length. A header with no elements left gives an empty string.
std::string generated_udh(const QE *qe)
{
    TestBuf b;
    udh_generate(qe->udh, &b.b);
    std::string out;
    char t[4];
    // The scratch buffer needs three bytes for each round: two digits and the terminator.
    for (uint32_t i = 0; i < b.b.len; i++) {
        snprintf(t, sizeof t, "%02X", b.b.ptr[i]);
        out += t;
    }
    return out;
}

// ---- Creation and iteration order -----------------------------------------------------

TEST_F(QeTest, NewEntryVisitsOnlyTypeStatusAndQueuePriority)
{
    EXPECT_EQ(visit(qe), (std::vector<Seen>{{MSGTYPE, "1", false},
                                             {STATUS, "8", false},
                                             {QPRIORITY, "3", false}}));
    // PRIORITY 0 and MESSAGEMODE -1 are live but not sent.
    EXPECT_EQ(qe_option_getint(qe, PRIORITY, 7), 0);
    EXPECT_EQ(qe_option_getint(qe, MESSAGEMODE, 7), -1);
    EXPECT_EQ(qe->instance, -1);
    EXPECT_EQ(qe->deltime, -1);
    EXPECT_EQ(qe->endsecs, -1);
    // Unset is INT_MIN here and not -1, because negative milliseconds count as a value: -5 is
    // visited as live in the table of optional slots further down.
    EXPECT_EQ(qe->endmsecs, INT_MIN);
    EXPECT_EQ(qe->holduntil.tv_sec, 1700000000);
    EXPECT_EQ(qe->holduntil.tv_usec, 250);
    EXPECT_STREQ(qe_id_s(qe), "");
    EXPECT_EQ(qe->lockword, 0u);
    EXPECT_EQ(qe->op_after_unlock, QE_OP_NONE);
}

// Every slot is visited by exactly one of the two passes.
TEST_F(QeTest, LiveAndDeletedPassesPartitionTheSlots)
{
    qe_option_add(qe, DESTADDR, "4915112345");
    // Two entries under a repeatable key, both deleted by the one call after them. That is why the
    // expected keys name PART_ID twice, next to the one live list entry for REASON.
    qe_option_addint(qe, PART_ID, 1);
    qe_option_addint(qe, PART_ID, 2);
    qe_option_delete(qe, PART_ID);
    qe_option_addint(qe, REASON, 5);

    std::vector<int> live = keys_of(visit(qe, 0));
    std::vector<Seen> gone = visit(qe, 1);
    for (const Seen &s : gone) {
        EXPECT_TRUE(s.deleted) << s.key;
        EXPECT_EQ(s.text, "") << s.key;
    }
    std::vector<int> all = live;
    for (const Seen &s : gone)
        all.push_back(s.key);
    // The two passes are joined one after the other, so their combined order means nothing.
    // Sorting both sides still catches a slot that is missing or visited twice.
    std::sort(all.begin(), all.end());
    std::vector<int> expected = {ID, SOURCEADDR, SOURCEADDRTON, SOURCEADDRNPI, SOURCESUBADDRESS,
                                 DESTADDR, DESTADDRTON, DESTADDRNPI, UDH, MESSAGE, VP, DLR,
                                 USERNAME, MSGTYPE, MSGCLASS, CHARCODE, PRIORITY, REMOTEIP,
                                 SMSCOP, ROUTE, MESSAGEMODE, CONNECTOR, STATUS, SMSCID,
                                 STARTSECS, STARTMSECS, ENDSECS, ENDMSECS, DCS, QPRIORITY,
                                 XUSERNAME, PDUSEQMAX, ORIGSOURCEADDR, ORIGDESTADDR, CHARGE,
                                 CHARGE_COST, CHARGE_RESELLER, REASON, PART_ID, PART_ID};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(all, expected);
    EXPECT_EQ(live, (std::vector<int>{DESTADDR, MSGTYPE, STATUS, QPRIORITY, REASON}));
}

TEST_F(QeTest, IterationFollowsTheOneOrderWhateverTheOrderOfSetting)
{
    // Set in reverse of the visiting order, with list options in between.
    qe_option_add(qe, CHARGE_RESELLER, "r");
    qe_option_add(qe, CHARGE_COST, "c");
    // PART_ID, DELTIME and INSTANCE also live in the option list, which is walked after the fixed
    // slots and keeps the order of first addition. Hence p1, the deletion time, p2 and the
    // instance end up at positions 37 to 40.
    qe_option_add(qe, PART_ID, "p1");
    qe_option_add(qe, CHARGE, "1.5");
    qe_option_add(qe, ORIGDESTADDR, "od");
    qe_option_add(qe, ORIGSOURCEADDR, "os");
    qe_option_addint(qe, PDUSEQMAX, 2);
    qe_option_add(qe, XUSERNAME, "xu");
    qe_option_addint(qe, DCS, 8);
    qe_option_addint(qe, ENDMSECS, 0);
    qe_option_addtime(qe, ENDSECS, 1700000100);
    qe_option_add(qe, DELTIME, "1700000050");
    qe_option_addint(qe, STARTMSECS, 999);
    qe_option_addtime(qe, STARTSECS, 1700000000);
    qe_option_add(qe, SMSCID, "abc");
    qe_option_add(qe, CONNECTOR, "smpp1");
    qe_option_addint(qe, MESSAGEMODE, 2);
    qe_option_add(qe, ROUTE, "r1");
    qe_option_addint(qe, SMSCOP, 1);
    qe_option_add(qe, REMOTEIP, "10.0.0.1");
    qe_option_addint(qe, PRIORITY, 1);
    qe_option_add(qe, CHARCODE, "4");
    qe_option_addint(qe, MSGCLASS, 1);
    qe_option_add(qe, USERNAME, "user");
    qe_option_addint(qe, DLR, 1);
    qe_option_addint(qe, VP, 3600);
    qe_option_add(qe, MESSAGE, "hi");
    // A port has no slot of its own in the walk: it becomes part of the header and shows up under
    // UDH, at position 8.
    qe_option_addint(qe, DESTPORT, 9200);
    qe_option_addint(qe, DESTADDRNPI, 1);
    qe_option_addint(qe, DESTADDRTON, 1);
    qe_option_add(qe, DESTADDR, "49151");
    qe_option_add(qe, SOURCESUBADDRESS, "sub");
    qe_option_addint(qe, SOURCEADDRNPI, 0);
    qe_option_addint(qe, SOURCEADDRTON, 5);
    qe_option_add(qe, SOURCEADDR, "Shop");
    qe_option_add(qe, PART_ID, "p2");
    qe_option_addint(qe, INSTANCE, 4);
    qe_option_add(qe, ID, "77");

    std::vector<Seen> seen = visit(qe);
    std::vector<int> expected = {ID, SOURCEADDR, SOURCEADDRTON, SOURCEADDRNPI, SOURCESUBADDRESS,
                                 DESTADDR, DESTADDRTON, DESTADDRNPI, UDH, MESSAGE, VP, DLR,
                                 USERNAME, MSGTYPE, MSGCLASS, CHARCODE, PRIORITY, REMOTEIP,
                                 SMSCOP, ROUTE, MESSAGEMODE, CONNECTOR, STATUS, SMSCID,
                                 STARTSECS, STARTMSECS, ENDSECS, ENDMSECS, DCS, QPRIORITY,
                                 XUSERNAME, PDUSEQMAX, ORIGSOURCEADDR, ORIGDESTADDR, CHARGE,
                                 CHARGE_COST, CHARGE_RESELLER,
                                 // the list, in the order of first addition
                                 PART_ID, DELTIME, PART_ID, INSTANCE};
    EXPECT_EQ(keys_of(seen), expected);
    EXPECT_EQ(seen[0].text, "77");
    // The bytes are length 6, element 5 with 4 data bytes, destination port 0x23F0 = 9200, and a
    // source port that was not set, written as 0. The explicit length 7 keeps the string from
    // ending at the first zero byte.
    EXPECT_EQ(seen[8].text, std::string("\x06\x05\x04\x23\xF0\x00\x00", 7)); // generated header
    EXPECT_EQ(seen[17].text, "10.0.0.1");
    EXPECT_EQ(seen[26].text, "1700000100");
    EXPECT_EQ(seen[27].text, "0");
    EXPECT_EQ(seen[37].text, "p1");
    EXPECT_EQ(seen[38].text, "1700000050");
    EXPECT_EQ(seen[39].text, "p2");

    // The same order reaches an option list copy.
    mgp_oh_t oh;
    mgp_oh_init(&oh, 0);
    ASSERT_EQ(qe_copy_to_oh(qe, &oh), 0);
    // An assertion, not an expectation: the loop below indexes the expected keys by the number of
    // options copied, so a longer list would read past their end.
    ASSERT_EQ(mgp_oh_noptions(&oh), (int)expected.size());
    for (int i = 0; i < mgp_oh_noptions(&oh); i++)
        EXPECT_EQ(((mgp_option_t *)oh.options.ptr[i])->key, expected[(size_t)i]);
    mgp_oh_destroy(&oh);
}

// Values that are live but not sent: the rules of the optional slots.
TEST_F(QeTest, OptionalSlotsAreSentOnlyWithMeaningfulValues)
{
    struct Case {
        int key;
        long long value;
        bool sent;
    } cases[] = {
        {PRIORITY, 0, false},     {PRIORITY, 1, true},    {PRIORITY, 2, true},
        {PRIORITY, 3, false},     {MESSAGEMODE, 0, false}, {MESSAGEMODE, 1, true},
        {PDUSEQMAX, 0, false},    {PDUSEQMAX, 3, true},   {ENDSECS, 0, false},
        {ENDSECS, 1, true},       {ENDMSECS, 0, true},    {ENDMSECS, -5, true},
    };
    // A value that is withheld must turn up in the deleted pass instead of vanishing from both.
    // Counting exactly one also catches a slot that is visited twice. PRIORITY 3, for example,
    // must be missing from the live keys and present once among the others.
    for (const Case &c : cases) {
        QE *e = qe_create_at(1);
        qe_option_addint64(e, c.key, c.value);
        std::vector<int> live = keys_of(visit(e, 0));
        std::vector<int> gone = keys_of(visit(e, 1));
        bool in_live = std::count(live.begin(), live.end(), c.key) == 1;
        bool in_gone = std::count(gone.begin(), gone.end(), c.key) == 1;
        EXPECT_EQ(in_live, c.sent) << c.key << "=" << c.value;
        EXPECT_EQ(in_gone, !c.sent) << c.key << "=" << c.value;
        qe_free0(e);
    }
}

// ---- Setting, reading and deleting ----------------------------------------------------

TEST_F(QeTest, TextIsFiledByKeyAndReadBackWhereItLives)
{
    // Numeric keys take C-style prefixes: "0x10" gives 16 and "010" gives 8. Text that is no
    // number leaves VP unset, so the default -99 comes back, whereas an unknown CHARCODE name
    // gives 3. A text member keeps its digits, and reading 4915112345 as a 32-bit number clamps it
    // to INT_MAX.
    struct Case {
        int key;
        const char *text;
        const char *get;  // qe_option_get, "<null>" for NULL
        int getint;       // qe_option_getint with default -99
        int type;
    } cases[] = {
        {DESTADDR, "4915112345", "4915112345", INT_MAX, MGP_TYPE_STRING}, // number clamps
        {SMSCID, "12ab", "12ab", 12, MGP_TYPE_STRING},
        {VP, "0x10", "<null>", 16, MGP_TYPE_INT},
        {DLR, "010", "<null>", 8, MGP_TYPE_INT},
        {MSGTYPE, "3", "<null>", 3, MGP_TYPE_INT},
        {VP, "abc", "<null>", -99, MGP_TYPE_INT},   // no number: stays deleted
        {VP, "", "<null>", -99, MGP_TYPE_INT},
        {DESTPORT, "9200", "<null>", 9200, MGP_TYPE_INT},
        {INSTANCE, "3", "3", 3, MGP_TYPE_INT},
        {DELTIME, "1700000050", "1700000050", 1700000050, MGP_TYPE_INT},
        {ENDMSECS, "250", "<null>", 250, MGP_TYPE_INT},
        {REMOTEIP, "10.1.2.3", "10.1.2.3", -99, MGP_TYPE_STRING},
        {XUSERNAME, "bob", "bob", -99, MGP_TYPE_STRING},
        {CHARCODE, "4", "<null>", 4, MGP_TYPE_INT},
        {CHARCODE, "no such code", "<null>", 3, MGP_TYPE_INT},
        {ID, "0x10", "16", -99, MGP_TYPE_NONE},
        {PART_ID, "7", "7", 7, MGP_TYPE_STRING},
        {PDUSEQMAX, "4", "<null>", 4, MGP_TYPE_NONE},
    };
    // A new entry for each row, so that no row sees what an earlier one with the same key left
    // behind; VP, INSTANCE-like list keys and CHARCODE depend on that.
    for (const Case &c : cases) {
        QE *e = qe_create_at(1);
        qe_option_add(e, c.key, c.text);
        EXPECT_EQ(get(e, c.key), c.get) << c.key << " " << c.text;
        EXPECT_EQ(qe_option_getint(e, c.key, -99), c.getint) << c.key << " " << c.text;
        EXPECT_EQ(qe_option_gettype(e, c.key), c.type) << c.key;
        qe_free0(e);
    }
    EXPECT_EQ(qe_option_gettype(nullptr, DESTADDR), MGP_TYPE_NONE);
    EXPECT_EQ(qe_option_gettype(qe, NO_KEYWORD), MGP_TYPE_NONE);

    // A buffer set from the start of its own text.
    qe_option_add(qe, REMOTEIP, "10.1.2.3:5000");
    qe_option_add2(qe, REMOTEIP, qe_option_get(qe, REMOTEIP), 8);
    EXPECT_EQ(get(qe, REMOTEIP), "10.1.2.3");
}

// What every reader answers for a key after it is added, replaced and deleted, for each
// place a key can live in. -99 is the default passed to the number readers.
TEST_F(QeTest, SpecialKeysRoundTripTable)
{
    // The readers are listed separately because they differ by storage. A 64-bit field read as 32
    // bits keeps the low half: 5000000000 - 4294967296 = 705032704. A text or list value of that
    // size clamps to INT_MAX instead.
    struct Reading {
        const char *get; // qe_option_get, "<null>" for NULL
        int32_t i32;
        int64_t i64;
        int64_t time;
    };
    struct Case {
        int key;
        const char *first;
        Reading added;
        const char *second; // by qe_option_replace
        Reading replaced;
        Reading deleted;
    } cases[] = {
        // 64-bit field; a negative one reads as the default.
        {ENDSECS, "1700000000", {"<null>", 1700000000, 1700000000, 1700000000},
         "5000000000", {"<null>", 705032704, 5000000000LL, 5000000000LL},
         {"<null>", -99, -99, -99}},
        // 32-bit field, not a time: gettime asks the list.
        {ENDMSECS, "250", {"<null>", 250, 250, -99}, "999", {"<null>", 999, 999, -99},
         {"<null>", -99, -99, -99}},
        // Field and its one list entry; unset is -1 whatever the default.
        {DELTIME, "100", {"100", 100, 100, 100}, "5000000000",
         {"5000000000", 705032704, 5000000000LL, 5000000000LL}, {"<null>", -1, -1, -1}},
        // Cached field and list entries; a delete leaves the cache.
        {INSTANCE, "3", {"3", 3, 3, 3}, "4", {"4", 4, 4, 4}, {"<null>", 4, 4, -99}},
        // Derived from the (absent) body; cannot be set.
        {MESSAGELEN, "3", {"<null>", 0, 0, -99}, "4", {"<null>", 0, 0, -99},
         {"<null>", 0, 0, -99}},
        // -1 is the integer readers' default.
        {MESSAGEMODE, "2", {"<null>", 2, 2, 2}, "3", {"<null>", 3, 3, 3}, {"<null>", -1, -1, -99}},
        {MSGTYPE, "3", {"<null>", 3, 3, 3}, "2", {"<null>", 2, 2, 2}, {"<null>", 1, 1, 1}},
        {CHARCODE, "4", {"<null>", 4, 4, 4}, "no such code", {"<null>", 3, 3, 3},
         {"<null>", -99, -99, -99}},
        {STARTSECS, "1700000000", {"<null>", 1700000000, 1700000000, 1700000000}, "1700000001",
         {"<null>", 1700000001, 1700000001, 1700000001}, {"<null>", -99, -99, -99}},
        {PDUSEQMAX, "4", {"<null>", 4, 4, 4}, "5", {"<null>", 5, 5, 5}, {"<null>", -99, -99, -99}},
        // The id cannot be deleted.
        {ID, "0x10", {"16", -99, -99, -99}, "42", {"42", -99, -99, -99}, {"42", -99, -99, -99}},
        {REMOTEIP, "10.0.0.1", {"10.0.0.1", -99, -99, -99}, "10.0.0.2",
         {"10.0.0.2", -99, -99, -99}, {"<null>", -99, -99, -99}},
        {XUSERNAME, "bob", {"bob", -99, -99, -99}, "eve", {"eve", -99, -99, -99},
         {"<null>", -99, -99, -99}},
        // A header number; deleted it is unset (-1) while the header stays.
        {DESTPORT, "9200", {"<null>", 9200, 9200, -99}, "80", {"<null>", 80, 80, -99},
         {"<null>", -1, -1, -99}},
        {DESTADDR, "4915", {"4915", 4915, 4915, 4915}, "4916", {"4916", 4916, 4916, 4916},
         {"<null>", -99, -99, -99}},
        {PART_ID, "7", {"7", 7, 7, 7}, "8", {"8", 8, 8, 8}, {"<null>", -99, -99, -99}},
    };
    // Asks the four readers for the same key. The step name goes into the message because one row
    // is checked three times.
    auto check = [](const QE *e, int key, const Reading &r, const char *step) {
        EXPECT_EQ(get(e, key), r.get) << key << " " << step;
        EXPECT_EQ(qe_option_getint(e, key, -99), r.i32) << key << " " << step;
        EXPECT_EQ(qe_option_getint64(e, key, -99), r.i64) << key << " " << step;
        EXPECT_EQ((int64_t)qe_option_gettime(e, key, -99), r.time) << key << " " << step;
    };
    for (const Case &c : cases) {
        QE *e = qe_create_at(1);
        qe_option_add(e, c.key, c.first);
        check(e, c.key, c.added, "added");
        // The replace runs on a key that already has a value, so for list keys it must reuse or
        // retire the old entry; the entry count after the delete shows whether it did.
        qe_option_replace(e, c.key, c.second);
        check(e, c.key, c.replaced, "replaced");
        qe_option_delete(e, c.key);
        check(e, c.key, c.deleted, "deleted");
        // Only the listed keys leave entries behind, at most one each.
        int listed = mgp_oh_noptions(e->oh);
        // The tombstone left by the delete still counts, hence 1 and not 0 for the list keys. A 2
        // would mean that the replace had put a second entry beside the first.
        EXPECT_EQ(listed, c.key == DELTIME || c.key == INSTANCE || c.key == PART_ID ? 1 : 0)
            << c.key;
        qe_free0(e);
    }
}

TEST_F(QeTest, IdFromTextKeepsNumberAndDecimalText)
{
    // The text is parsed with its hex prefix, and the id reads back in decimal: "0x10" becomes 16
    // as a number and "16" as text.
    qe_option_add2(qe, ID, "0x10", 4);
    EXPECT_EQ(qe_id_i(qe), 16);
    EXPECT_STREQ(qe_id_s(qe), "16");
    qe_option_addint64(qe, ID, 3000000000000001LL); // an id beyond 32 bits stays an id
    EXPECT_EQ(qe_id_i(qe), 3000000000000001LL);
    EXPECT_STREQ(qe_id_s(qe), "3000000000000001");
    // Setting the id leaves nothing in the option list, so a copy or dump cannot show it a second
    // time from there.
    EXPECT_EQ(mgp_oh_noptions(qe->oh), 0);
    EXPECT_EQ(qe_id_i(nullptr), 0);
    EXPECT_STREQ(qe_id_s(nullptr), "");
}

TEST_F(QeTest, MsgtypeIsReadAsNumberAndDeletesBackToNormal)
{
    qe_option_addint(qe, MSGTYPE, MGP_MSGTYPE_BINARY);
    EXPECT_EQ(qe_option_get(qe, MSGTYPE), nullptr);
    EXPECT_EQ(qe_option_getint(qe, MSGTYPE, 0), 3);
    // Deleting the type puts back the value 1 and leaves the slot live, unlike other members. The
    // walk below must therefore still deliver it, with the deleted flag clear.
    qe_option_delete(qe, MSGTYPE);
    EXPECT_EQ(qe_option_getint(qe, MSGTYPE, 0), 1);
    std::vector<Seen> live = visit(qe);
    EXPECT_NE(std::find(live.begin(), live.end(), Seen{MSGTYPE, "1", false}), live.end());
}

TEST_F(QeTest, DeletedMemberKeepsItsValueAndRevivesOnSet)
{
    qe_option_add(qe, DESTADDR, "4915");
    qe_option_addint(qe, VP, 60);
    // Marked as saved first, so that the final check can show that deleting the address and
    // setting the same text again leaves the state at SAVED, with nothing new to write.
    mark_saved(qe, DESTADDR);
    qe_option_delete(qe, DESTADDR);
    qe_option_delete(qe, VP);
    EXPECT_EQ(qe_option_get(qe, DESTADDR), nullptr);
    EXPECT_EQ(qe_option_getint(qe, VP, -1), -1);
    std::vector<Seen> gone = visit(qe, 1);
    EXPECT_NE(std::find(gone.begin(), gone.end(), Seen{DESTADDR, "", true}), gone.end());
    // Setting the same value again only makes it live.
    qe_option_add(qe, DESTADDR, "4915");
    EXPECT_EQ(get(qe, DESTADDR), "4915");
    EXPECT_EQ(state_of(qe, DESTADDR), MGP_STATE_SAVED);
}

// Every member through every operation: set, the same value again, another value (a text
// moving between the entry and the heap), delete, and a store record written and read
// back. Readings are the text, or the number read with default -99.
TEST_F(QeTest, MembersKeepValueStateAndTextThroughEveryOperation)
{
    const std::string long_text(40, 'x');
    // The value a is set first and b is the different one; for texts b is the longer. The last
    // column is the reading after a delete, which is -1 for MESSAGEMODE and 1 for MSGTYPE because
    // those two do not fall back to the caller's default.
    struct Case {
        int key;
        bool text;
        std::string a, b;
        std::string after_delete;
    } cases[] = {
        {SOURCEADDR, true, "4600000", "+4912345678901234", "<null>"},
        {SOURCESUBADDRESS, true, "s", "sub-address-of-some-length", "<null>"},
        {DESTADDR, true, "4671000000", "4671000000000000000", "<null>"},
        {MESSAGE, true, "hello", long_text, "<null>"},
        {USERNAME, true, "esme", "a-user-name-longer-than-inline", "<null>"},
        {ROUTE, true, "out", "route-to-somewhere-far", "<null>"},
        {CONNECTOR, true, "smppin", "connector-with-long-name", "<null>"},
        {SMSCID, true, "abc123", "0123456789abcdef0123", "<null>"},
        {ORIGSOURCEADDR, true, "4600000", "orig-source-address-1", "<null>"},
        {ORIGDESTADDR, true, "4671", "orig-destination-address", "<null>"},
        {CHARGE, true, "1.5", "charge-text-of-length", "<null>"},
        {CHARGE_COST, true, "0.25", "cost-text-of-some-length", "<null>"},
        {CHARGE_RESELLER, true, "r", "reseller-text-of-length", "<null>"},
        {SOURCEADDRTON, false, "1", "5", "-99"},
        {SOURCEADDRNPI, false, "1", "9", "-99"},
        {DESTADDRTON, false, "0", "2", "-99"},
        {DESTADDRNPI, false, "1", "18", "-99"},
        {VP, false, "3600", "86400", "-99"},
        {DLR, false, "1", "31", "-99"},
        {MSGTYPE, false, "3", "5", "1"},
        {MSGCLASS, false, "0", "3", "-99"},
        {CHARCODE, false, "1", "4", "-99"},
        {PRIORITY, false, "1", "2", "-99"},
        {SMSCOP, false, "2", "-7", "-99"},
        {MESSAGEMODE, false, "1", "3", "-1"},
        {STATUS, false, "2", "3", "-99"},
        {STARTSECS, false, "1700000000", "2000000000", "-99"},
        {STARTMSECS, false, "0", "999", "-99"},
        {DCS, false, "0", "8", "-99"},
        {QPRIORITY, false, "0", "9", "-99"},
        {PDUSEQMAX, false, "2", "4", "-99"},
    };
    // Reduces texts and numbers to one string form, so that the same steps can serve both kinds of
    // row.
    auto read = [](QE *e, const Case &c) {
        return c.text ? get(e, c.key) : std::to_string(qe_option_getint(e, c.key, -99));
    };
    // Goes through the replace calls, which leave one value however often they run. Number rows
    // must hold text that std::stoi accepts.
    auto set = [](QE *e, const Case &c, const std::string &v) {
        if (c.text)
            qe_option_replace2(e, c.key, v.data(), (int)v.size());
        else
            qe_option_replaceint(e, c.key, std::stoi(v));
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        QE *e = qe_create_at(1);
        set(e, c, c.a);
        EXPECT_EQ(read(e, c), c.a);
        // The expected states follow from the steps: a first value is NEW, repeating a saved value
        // leaves it SAVED, and a different value makes it UPDATED. The switches to a and back to b
        // afterwards move texts between short and long once more, and leave b as the value to be
        // packed.
        EXPECT_EQ(state_of(e, c.key), MGP_STATE_NEW);
        mark_saved(e, c.key);
        set(e, c, c.a);
        EXPECT_EQ(state_of(e, c.key), MGP_STATE_SAVED);
        set(e, c, c.b);
        EXPECT_EQ(read(e, c), c.b);
        EXPECT_EQ(state_of(e, c.key), MGP_STATE_UPDATED);
        set(e, c, c.a);
        EXPECT_EQ(read(e, c), c.a);
        set(e, c, c.b);

        // The record holds the value; an entry read from it answers the same.
        TestBuf rec;
        storage_pack_qe(&rec.b, e);
        QE *back = qe_create_at(1);
        // The record starts with four bytes that are not part of the options, so they are skipped
        // in both pointer and length. The packed buffer stays alive until the entry read from it
        // has been checked.
        ASSERT_EQ(qe_unpack_options(back, (const char *)rec.b.ptr + 4, (int)rec.b.len - 4), 0);
        EXPECT_EQ(read(back, c), c.b);
        // Compares the complete live walk, so a slot other than the one under test that was lost
        // or gained in the record fails as well.
        EXPECT_EQ(visit(back), visit(e));
        qe_free0(back);

        qe_option_delete(e, c.key);
        EXPECT_EQ(read(e, c), c.after_delete);
        // MSGTYPE is left out because its delete makes it live again with value 1, so it does not
        // appear in the deleted pass.
        if (c.key != MSGTYPE) {
            std::vector<int> gone = keys_of(visit(e, 1));
            EXPECT_EQ(std::count(gone.begin(), gone.end(), c.key), 1);
            // The state was UPDATED before the delete and has to stay so, since a store still has
            // to learn of the change.
            EXPECT_EQ(state_of(e, c.key), MGP_STATE_UPDATED);
        }
        qe_free0(e);
    }
}

// Texts of any length and any bytes, in members and buffers, also when the new text is a
// piece of the old one.
TEST_F(QeTest, MemberTextsOfEveryLengthAndTheirOwnPieces)
{
    // The length is given because the second byte is zero; without it the string would hold just
    // "a".
    std::string binary("a\0b\xff", 4);
    for (int key : {MESSAGE, DESTADDR, XUSERNAME, REMOTEIP}) {
        SCOPED_TRACE(key);
        QE *e = qe_create_at(1);
        qe_option_add(e, key, "abcdefghij");
        // The source points into the text being replaced: 3 characters in, 7 long, so "abcdefghij"
        // must become "defghij" although old and new text overlap.
        qe_option_add2(e, key, qe_option_get(e, key) + 3, 7);
        EXPECT_EQ(get(e, key), "defghij");
        qe_free0(e);
        // Lengths 12 to 15 step one by one from shorter to longer texts, 160 and 2000 grow
        // further, and the final 3 shrinks a long text back to a short one. The same entry is used
        // throughout, so each set starts from the text before it.
        for (size_t n : {1, 12, 13, 14, 15, 160, 2000, 3}) {
            std::string text;
            for (size_t i = 0; i < n; i++)
                text.push_back(binary[i % binary.size()]);
            qe_option_replace2(qe, key, text.data(), (int)text.size());
            EXPECT_EQ(get(qe, key), text) << n;
        }
        std::string whole = "0123456789abcdefghijklmnopqrstuvwxyz";
        // Offset 0 sets the text to itself, 10 drops the digits, and 30 leaves the six characters
        // "uvwxyz". Each round first restores the 36-character text, because the round before has
        // cut it.
        for (size_t from : {0, 10, 30}) {
            qe_option_replace(qe, key, whole.c_str());
            int len = 0;
            const char *own = qe_option_get2(qe, key, &len);
            qe_option_add2(qe, key, own + from, len - (int)from);
            EXPECT_EQ(get(qe, key), whole.substr(from)) << from;
        }
        qe_option_add2(qe, key, "", 0);
        // An empty text stays live and empty in the two members, but XUSERNAME and REMOTEIP, which
        // are kept in buffers, read as null once they are empty.
        EXPECT_EQ(get(qe, key), key == XUSERNAME || key == REMOTEIP ? "<null>" : "");
    }
    qe_option_replace(qe, MESSAGE, "abcdefghijklmnopqrstuvwxyz");
    EXPECT_EQ(qe_option_getint(qe, MESSAGELEN, 0), 26);
}

// A number filed into a text member keeps its type and reads as it did.
TEST_F(QeTest, NumberOptionsInTextMembersKeepTheirType)
{
    // The three options arrive ready-made with a numeric type. They are filed in text members, yet
    // their readers must still see numbers, and the type must survive the walk.
    qe_option_add0(qe, mgp_option_create_int(SMSCID, -42));
    qe_option_add0(qe, mgp_option_create_int64(ROUTE, 5000000000LL));
    qe_option_add0(qe, mgp_option_create_time(CHARGE, 1700000000));
    EXPECT_EQ(get(qe, SMSCID), "-42");
    EXPECT_EQ(qe_option_getint64(qe, ROUTE, 0), 5000000000LL);
    EXPECT_EQ(qe_option_getint(qe, ROUTE, 0), INT_MAX);
    EXPECT_EQ(qe_option_gettime(qe, CHARGE, 0), 1700000000);
    struct Typed {
        int key, type;
        long long value;
    };
    std::vector<Typed> seen;
    qe_foreach_option(
        qe,
        [](mgp_option_t *o, void *arg) {
            if (o->key == SMSCID || o->key == ROUTE || o->key == CHARGE)
                ((std::vector<Typed> *)arg)->push_back({o->key, o->valuetype, (long long)mgp_option_getint64(o, 0)});
        },
        &seen);
    // Asserted before the elements are indexed. They come in visiting order, not in the order of
    // filing: ROUTE, then SMSCID, then CHARGE.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].type, MGP_TYPE_INT64);
    EXPECT_EQ(seen[0].value, 5000000000LL);
    EXPECT_EQ(seen[1].type, MGP_TYPE_INT);
    EXPECT_EQ(seen[1].value, -42);
    EXPECT_EQ(seen[2].type, MGP_TYPE_TIME);
    // A ready option files afresh (NEW); the same digits as text are a change of type.
    mark_saved(qe, SMSCID);
    qe_option_add0(qe, mgp_option_create_int(SMSCID, -42));
    EXPECT_EQ(state_of(qe, SMSCID), MGP_STATE_NEW);
    mark_saved(qe, SMSCID);
    qe_option_add(qe, SMSCID, "-42");
    EXPECT_EQ(state_of(qe, SMSCID), MGP_STATE_UPDATED);
}

TEST_F(QeTest, RepeatableKeyGainsOneEntryPerAddAndReusesTombstones)
{
    qe_option_add(qe, PART_ID, "a");
    qe_option_add(qe, PART_ID, "b");
    qe_option_add(qe, PART_ID, "c");
    std::vector<std::string> texts;
    qe_foreach_keyed_option(
        qe, PART_ID,
        [](mgp_option_t *o, void *arg) { ((std::vector<std::string> *)arg)->push_back(mgp_option_get(o)); },
        &texts);
    EXPECT_EQ(texts, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(get(qe, PART_ID), "a");

    // One delete turns the three entries into tombstones. They stay in the list and come last in
    // the deleted pass, after the fixed slots.
    qe_option_delete(qe, PART_ID);
    EXPECT_EQ(qe_option_get(qe, PART_ID), nullptr);
    EXPECT_EQ(visit(qe, 1).back(), (Seen{PART_ID, "", true}));
    qe_option_add(qe, PART_ID, "d");
    EXPECT_EQ(mgp_oh_noptions(qe->oh), 3); // the first tombstone took it
    EXPECT_EQ(get(qe, PART_ID), "d");

    // Replacing leaves one live entry.
    qe_option_replace(qe, PART_ID, "e");
    int live = 0;
    // Walks just the option list, without the fixed slots, so the count concerns PART_ID alone.
    qe_foreach_oh_option(qe, [](mgp_option_t *, void *arg) { ++*(int *)arg; }, &live);
    EXPECT_EQ(live, 1);
    EXPECT_EQ(get(qe, PART_ID), "e");
}

TEST_F(QeTest, DeltimeIsTheFieldAndOneListEntry)
{
    for (const char *t : {"100", "200", "300"})
        qe_option_replace(qe, DELTIME, t);
    // For a repeatable key such as PART_ID an add would append. Here it has to update the existing
    // entry, so three replaces, one add and one more replace still leave one entry.
    qe_option_addint(qe, DELTIME, 400);
    qe_option_replaceint(qe, DELTIME, 500);
    EXPECT_EQ(mgp_oh_noptions(qe->oh), 1);
    EXPECT_EQ(qe->deltime, 500);
    EXPECT_EQ(get(qe, DELTIME), "500");
    EXPECT_EQ(qe_option_gettime(qe, DELTIME, 0), 500);

    qe_option_delete(qe, DELTIME);
    EXPECT_EQ(qe->deltime, -1);
    EXPECT_EQ(qe_option_get(qe, DELTIME), nullptr);
    // Read from the field, not the tombstone: unset is -1 for both widths.
    EXPECT_EQ(qe_option_getint(qe, DELTIME, 7), -1);
    EXPECT_EQ(qe_option_getint64(qe, DELTIME, 7), -1);
    EXPECT_EQ(visit(qe, 1).back(), (Seen{DELTIME, "", true}));
    // Setting the time again revives the tombstone, so the list stays at one entry and the field
    // and the text agree once more.
    qe_option_addint(qe, DELTIME, 600);
    EXPECT_EQ(mgp_oh_noptions(qe->oh), 1);
    EXPECT_EQ(get(qe, DELTIME), "600");
}

TEST_F(QeTest, InstanceCachedFieldSurvivesDeleteOfItsListEntries)
{
    qe_option_add(qe, INSTANCE, "2");
    EXPECT_EQ(qe->instance, 2);
    qe_option_delete(qe, INSTANCE);
    // The number comes from the cached field, which the delete does not touch, while the text
    // reader looks at the list and finds nothing live. Code that needs to know whether the option
    // is set has to ask for the text.
    EXPECT_EQ(qe_option_getint(qe, INSTANCE, -1), 2);
    EXPECT_EQ(qe_option_get(qe, INSTANCE), nullptr);
    qe_option_addint(qe, INSTANCE, 5); // reuses the tombstone
    EXPECT_EQ(mgp_oh_noptions(qe->oh), 1);
    qe_option_replaceint(qe, INSTANCE, 6);
    EXPECT_EQ(qe->instance, 6);
    EXPECT_EQ(get(qe, INSTANCE), "6");
}

TEST_F(QeTest, MessagelenCannotBeSet)
{
    TempLogServer logs;
    logs.start();
    qe_option_add(qe, MESSAGE, "hello");
    qe_option_add(qe, ID, "9");
    // Capture starts after the body and id are set, so the two refused calls fall inside it. The
    // id has to be there already, as the expected log text names message 9.
    log_capture();
    EXPECT_EQ(qe_option_add(qe, MESSAGELEN, "3"), -1);
    EXPECT_EQ(qe_option_addint(qe, MESSAGELEN, 4), -1);
    pbuf_t *captured = log_get_captured();
    std::string all;
    for (int i = 0; captured != nullptr && i < pbuf_size(captured); i++)
        all += (const char *)pbuf_getat(captured, i);
    // The captured lines belong to the caller. They are joined into one string before the release,
    // so the checks below do not touch freed memory.
    pbuf_free(captured);
    EXPECT_TRUE(contains(all, "Trying to set message len to 3 on message 9")) << all;
    EXPECT_TRUE(contains(all, "Trying to set message len to 4 on message 9")) << all;
    // The length comes from the body "hello", so it is still 5 after the attempts to set 3 and 4.
    EXPECT_EQ(qe_option_getint(qe, MESSAGELEN, -1), 5);
    EXPECT_EQ(mgp_oh_noptions(qe->oh), 0);
}

TEST_F(QeTest, NotPersistedBodyIsWhatReadersOfMessageSee)
{
    qe_option_add(qe, MESSAGE, "stored!");
    // Starts at 7 so that the check for 0 proves the call wrote the flag and did not merely leave
    // it alone.
    int len = 0, flags = 7;
    EXPECT_STREQ(qe_get_message(qe, &len, &flags), "stored!");
    EXPECT_EQ(flags, 0);
    qe_option_add(qe, MESSAGE_NOT_PERSISTED, "secret");
    EXPECT_STREQ(qe_get_message(qe, &len, &flags), "secret");
    EXPECT_EQ(len, 6);
    EXPECT_EQ(flags, 1);
    EXPECT_EQ(get(qe, MESSAGE), "secret");
    // The length still counts the stored body "stored!", 7 bytes, while the readers deliver the 6
    // bytes of "secret". Take the length from the call that returned the text, not from
    // MESSAGELEN.
    EXPECT_EQ(qe_option_getint(qe, MESSAGELEN, 0), 7); // the member
    TestBuf b;
    EXPECT_EQ(qe_option_to_vbuf(qe, MESSAGE, &b.b), 0);
    EXPECT_EQ(b.str(), "secret");
    // The buffer still holds "secret" from the call before. A key without a value has to report -1
    // and also empty the buffer, so that a caller cannot mistake old content for a result.
    EXPECT_EQ(qe_option_to_vbuf(qe, DESTADDR, &b.b), -1);
    EXPECT_EQ(b.str(), "");
}

TEST_F(QeTest, MessageFromHex)
{
    // Two digits make one byte: 48, 69, 00, 41 are H, i, a zero byte and A. An odd number of
    // digits is refused, and the earlier body stays as it was.
    EXPECT_EQ(qe_set_message_from_hex(qe, "48690041", 8), 0);
    EXPECT_EQ(get(qe, MESSAGE), std::string("Hi\0A", 4));
    EXPECT_EQ(qe_set_message_from_hex(qe, "486", 3), -1);
    EXPECT_EQ(get(qe, MESSAGE), std::string("Hi\0A", 4));
}

TEST_F(QeTest, NumbersBeyond32BitsGoWhereTheyFit)
{
    EXPECT_EQ(qe_option_addint64(qe, REASON, 5000000000LL), 0);
    EXPECT_EQ(qe_option_getint64(qe, REASON, 0), 5000000000LL);
    // The list entry keeps the full value; only the 32-bit reading is clamped to INT_MAX.
    EXPECT_EQ(qe_option_getint(qe, REASON, 0), INT_MAX);
    EXPECT_EQ(qe_option_addint64(qe, DELTIME, 5000000000LL), 0);
    EXPECT_EQ(qe_option_gettime(qe, DELTIME, 0), (time_t)5000000000LL);
    EXPECT_EQ(qe_option_getint64(qe, DELTIME, 0), 5000000000LL);
    EXPECT_EQ(qe_option_addint64(qe, SMSCID, 5000000000LL), 0);
    EXPECT_EQ(get(qe, SMSCID), "5000000000");
    // A 32-bit member cannot hold it and gains no shadow copy in the list.
    EXPECT_EQ(qe_option_addint64(qe, VP, 5000000000LL), -1);
    EXPECT_EQ(qe_option_getint(qe, VP, -1), -1);
    EXPECT_EQ(mgp_oh_noptions(qe->oh), 2); // REASON and DELTIME
    // Replacing reuses the entry for REASON, so the count stays at two.
    EXPECT_EQ(qe_option_replaceint64(qe, REASON, 6000000000LL), 0);
    EXPECT_EQ(qe_option_getint64(qe, REASON, 0), 6000000000LL);
    EXPECT_EQ(mgp_oh_noptions(qe->oh), 2);
}

TEST_F(QeTest, ReadyOptionsAreFiledByKey)
{
    // The entry takes over each option passed in, so the test frees none of them. The value is
    // converted to suit its destination: DLR is given as the text "3" and reads back as the number
    // 3.
    qe_option_add0(qe, mgp_option_create_int(VP, 120));
    qe_option_add0(qe, mgp_option_create_string(SMSCID, "x1", -1));
    qe_option_add0(qe, mgp_option_create_string(DLR, "3", -1));
    qe_option_add0(qe, mgp_option_create_int(INSTANCE, 2));
    qe_option_add0(qe, mgp_option_create_string(REASON, "r", -1));
    qe_option_add0(qe, mgp_option_create_time(ENDSECS, 1700000200));
    EXPECT_EQ(qe_option_getint(qe, VP, 0), 120);
    EXPECT_EQ(get(qe, SMSCID), "x1");
    EXPECT_EQ(state_of(qe, SMSCID), MGP_STATE_NEW);
    EXPECT_EQ(qe_option_getint(qe, DLR, 0), 3);
    EXPECT_EQ(qe->instance, 2);
    EXPECT_EQ(qe_option_gettime(qe, ENDSECS, 0), 1700000200);
    EXPECT_EQ(mgp_oh_noptions(qe->oh), 2); // INSTANCE and REASON
    qe_option_replace0(qe, mgp_option_create_string(REASON, "s", -1));
    EXPECT_EQ(get(qe, REASON), "s");
    qe_option_replacetime(qe, STARTSECS, 1700000000);
    EXPECT_EQ(qe_option_gettime(qe, STARTSECS, 0), 1700000000);
}

TEST_F(QeTest, DeleteNonsystemKeepsSystemOptions)
{
    // The options from here to CHARGE are held in fixed members, yet the call deletes them as
    // well. MSGTYPE, STATUS and QPRIORITY are not set here but come with a new entry, so they
    // remain in the result.
    qe_option_add(qe, DESTADDR, "d");
    qe_option_add(qe, SOURCEADDR, "s");
    qe_option_add(qe, MESSAGE, "m");
    qe_option_addint(qe, VP, 10);
    qe_option_addint(qe, DLR, 1);
    qe_option_add(qe, CHARGE, "1");
    qe_option_add(qe, USERNAME, "u");              // system member, not named: kept
    qe_option_add(qe, MESSAGEIDIN, "in");          // system list key: kept
    qe_option_add(qe, PART_ID, "p");               // not system: deleted
    qe_option_add(qe, NO_KEYWORD, "n");            // no keyword: deleted
    qe_delete_nonsystem(qe);
    EXPECT_EQ(keys_of(visit(qe)),
              (std::vector<int>{USERNAME, MSGTYPE, STATUS, QPRIORITY, MESSAGEIDIN}));
}

TEST_F(QeTest, CustomOptions)
{
    // A custom option is stored as one byte with the length of the name, then the name, then the
    // value: 4, "name", "val". A numeric tag is first written as text, so 0x2a becomes the
    // four-character name "0x2a".
    qe_option_add_custom(qe, "name", 4, "val", 3);
    qe_option_add_int_custom(qe, 0x2a, "v", 1);
    // An empty value is refused and adds nothing, which is why six options are seen below: the
    // three of a new entry and three custom ones.
    EXPECT_EQ(qe_option_add_int_custom(qe, 0x2b, "v", 0), -1);
    qe_option_add2(qe, CUSTOM_OPTION, "\x01" "ab", 3); // stored as given
    std::vector<Seen> seen = visit(qe);
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_EQ(seen[3].text, "\x04nameval");
    // The literal is split because a hex escape runs on over following hex digits; unsplit, the 0
    // of "0x2a" would become part of the escape.
    EXPECT_EQ(seen[4].text, "\x04" "0x2av");
    EXPECT_EQ(seen[5].text, "\x01" "ab");
    std::string longname(255, 'n');
    EXPECT_EQ(qe_option_add_custom(qe, longname.data(), 255, "v", 1), -1);
}

TEST_F(QeTest, ExpiryTable)
{
    // The expiry is start plus validity period, 1000 + 60 = 1060. The result 0 means that the
    // entry does not expire: that is the answer for a period that is absent, zero or negative, and
    // for a missing start time.
    struct Case {
        const char *vp; // NULL: absent
        long start;     // 0: none
        long expires;
    } cases[] = {
        {"60", 1000, 1060}, {"0", 1000, 0}, {nullptr, 1000, 0}, {"-5", 1000, 0}, {"60", 0, 0},
    };
    for (const Case &c : cases) {
        QE *e = qe_create_at(1);
        if (c.vp)
            qe_option_add(e, VP, c.vp);
        if (c.start)
            qe_option_addtime(e, STARTSECS, c.start);
        EXPECT_EQ(qe_expire_at(e), c.expires) << (c.vp ? c.vp : "-") << " " << c.start;
        qe_free0(e);
    }
}

// ---- The header -----------------------------------------------------------------------

TEST_F(QeTest, HeaderFieldsCreateAndChangeTheHeader)
{
    // Setting one port creates the header. The other port and the concatenation numbers start at
    // -1, their mark for unset.
    qe_option_addint(qe, SOURCEPORT, 1234);
    ASSERT_NE(qe->udh, nullptr);
    EXPECT_EQ(qe->udh->port_tag, 5);
    EXPECT_EQ(qe->udh->destport, -1);
    EXPECT_EQ(qe->udh->concatref, -1);
    // With a header present an unset port reads as -1 and the default 9 is ignored; the default is
    // returned for a null entry.
    EXPECT_EQ(qe_option_getint(qe, DESTPORT, 9), -1);
    EXPECT_EQ(qe_option_getint(nullptr, DESTPORT, 9), 9);

    qe_option_add(qe, DESTPORT, "80");
    qe_option_addint(qe, CONCATSMSREF, 42);
    qe_option_addint(qe, CONCATSMSMAX, 2);
    qe_option_addint(qe, CONCATSMSSEQ, 1);
    // Length 0B is 11: six bytes for the ports, 05 04 0050 04D2 with 80 and 1234, and five for the
    // concatenation, 00 03 2A 02 01 with reference 42, two parts, part 1.
    EXPECT_EQ(generated_udh(qe), "0B0504005004D200032A0201");
    // A deleted port leaves no port element behind.
    qe_option_delete(qe, DESTPORT);
    // The source port 1234 is still set, but the port element is left out as soon as the
    // destination port is gone. In the same way, no concatenation element is written without its
    // reference.
    EXPECT_EQ(generated_udh(qe), "0500032A0201");
    EXPECT_EQ(qe_option_getint(qe, DESTPORT, 9), -1);
    qe_option_delete(qe, CONCATSMSREF);
    EXPECT_EQ(generated_udh(qe), "");
    // Index 8 works because the eight slots that precede UDH in the visiting order are unset here,
    // so the deleted pass delivers them first.
    EXPECT_EQ(visit(qe, 1)[8], (Seen{UDH, "", true}));
}

TEST_F(QeTest, HeaderSaveStateTravelsThroughIteration)
{
    const unsigned char bytes[] = {0x05, 0x00, 0x03, 0x2A, 0x02, 0x01};
    int xlen = 0;
    ASSERT_EQ(qe_update_udh(qe, bytes, &xlen, sizeof bytes, 0), 0);
    // The output reports how many bytes the header took: the length byte and the five bytes it
    // announces.
    EXPECT_EQ(xlen, 6);
    EXPECT_EQ(qe->udh_state, MGP_STATE_NEW);

    // A store marks the header saved through the option it is given.
    qe_foreach_option(
        qe,
        [](mgp_option_t *o, void *) {
            if (o->key == UDH)
                o->state = MGP_STATE_SAVED;
        },
        nullptr);
    EXPECT_EQ(qe->udh_state, MGP_STATE_SAVED);
    std::vector<int> states;
    qe_foreach_option(
        qe,
        [](mgp_option_t *o, void *arg) {
            if (o->key == UDH)
                ((std::vector<int> *)arg)->push_back(o->state);
        },
        &states);
    EXPECT_EQ(states, (std::vector<int>{MGP_STATE_SAVED}));

    // A change after saving must be written again.
    qe_option_addint(qe, CONCATSMSSEQ, 2);
    EXPECT_EQ(qe->udh_state, MGP_STATE_UPDATED);
    qe->udh_state = MGP_STATE_SAVED;
    // Even the same bytes count as a change when the header is set as a whole: the state goes from
    // SAVED to UPDATED, so a store writes it again.
    ASSERT_EQ(qe_update_udh(qe, bytes, &xlen, sizeof bytes, 0), 0);
    EXPECT_EQ(qe->udh_state, MGP_STATE_UPDATED);

    // A header that does not parse is gone, and the stores learn of it.
    const unsigned char bad[] = {0x05, 0x00, 0x04, 0x2A, 0x02, 0x01};
    EXPECT_EQ(qe_update_udh(qe, bad, &xlen, sizeof bad, 0), -1);
    EXPECT_EQ(qe->udh, nullptr);
    // The flag outlives the header it speaks of. Setting a header that parses clears it again, so
    // it has to be read together with the header pointer.
    EXPECT_EQ(qe->udh_flags & QE_UDH_REMOVED, QE_UDH_REMOVED);
    ASSERT_EQ(qe_update_udh(qe, bytes, &xlen, sizeof bytes, 0), 0);
    EXPECT_EQ(qe->udh_flags & QE_UDH_REMOVED, 0);

    // Deleting the key drops the header.
    qe_option_delete(qe, UDH);
    EXPECT_EQ(qe->udh, nullptr);
    EXPECT_EQ(qe->udh_flags & QE_UDH_REMOVED, QE_UDH_REMOVED);
}

// Each UDH text is the whole header: a second one replaces what the first one set, also
// the numbers set through their own keys.
TEST_F(QeTest, HeaderFromOptionTextReplacesTheHeader)
{
    qe_option_addint(qe, DESTPORT, 9200);
    qe_option_add2(qe, UDH, "\x05\x00\x03\x2A\x02\x01", 6);
    EXPECT_EQ(qe_option_getint(qe, DESTPORT, 0), -1);
    EXPECT_EQ(qe_option_getint(qe, CONCATSMSREF, 0), 42);
    EXPECT_EQ(qe_option_get(qe, UDH), nullptr); // never held as text
    // Ports 0x0B84 = 2948 and 0x23F0 = 9200, followed by element 24 with the single data byte 03.
    // The generated header must contain that element again unchanged, although no option key used
    // here stands for it.
    qe_option_add2(qe, UDH, "\x09\x05\x04\x0B\x84\x23\xF0\x24\x01\x03", 10);
    EXPECT_EQ(generated_udh(qe), "0905040B8423F0240103");
    EXPECT_EQ(qe_option_getint(qe, CONCATSMSREF, 0), -1);
    // The single byte announces nine more that are not there. The previous header is dropped and
    // not kept as a fallback.
    qe_option_add2(qe, UDH, "\x09", 1); // does not parse
    EXPECT_EQ(qe->udh, nullptr);
}

// ---- Queue order ----------------------------------------------------------------------

TEST_F(QeTest, QueueOrderTable)
{
    // The values that decide an entry's place in the queue, from the strongest to the weakest.
    // Equal ids are an exception that overrides the others: the last row compares as 0 although
    // its priorities are 1 and 5.
    struct Side {
        int qprio;  // -1: default
        long sec, usec;
        long long retry, id;
    };
    struct Case {
        Side a, b;
        int expected; // sign
    } cases[] = {
        {{1, 9, 9, 9, 9}, {2, 1, 1, 1, 1}, -1},   // priority first
        {{-1, 1, 0, 0, 1}, {2, 1, 0, 0, 2}, 1},   // default priority 3
        {{3, 1, 5, 9, 9}, {3, 2, 0, 0, 1}, -1},   // earlier hold-until seconds
        {{3, 2, 1, 9, 9}, {3, 2, 2, 0, 1}, -1},   // then microseconds
        {{3, 2, 2, 5, 1}, {3, 2, 2, 4, 2}, 1},    // then retry offset
        {{3, 2, 2, 4, 1}, {3, 2, 2, 4, 2}, -1},   // then id
        {{1, 1, 1, 1, 7}, {5, 9, 9, 9, 7}, 0},    // the same id is the same entry
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        const Case &c = cases[i];
        QE *a = qe_create_at2(c.a.sec, c.a.usec);
        QE *b = qe_create_at2(c.b.sec, c.b.usec);
        for (auto [e, s] : {std::pair{a, c.a}, std::pair{b, c.b}}) {
            // A new entry already carries priority 3, so the default can be tested only by
            // deleting the option. Such an entry then sorts after one with priority 2.
            if (s.qprio >= 0)
                qe_option_addint(e, QPRIORITY, s.qprio);
            else
                qe_option_delete(e, QPRIORITY);
            e->retry_offset = s.retry;
            e->id_private = s.id;
        }
        int r = queuecompare(a, b);
        EXPECT_EQ((r > 0) - (r < 0), c.expected) << "case " << i;
        // Comparing the other way round must give the opposite sign; an ordered container relies
        // on that. Only the sign is checked, as the size of the result carries no meaning.
        r = queuecompare(b, a);
        EXPECT_EQ((r > 0) - (r < 0), -c.expected) << "case " << i;
        qe_free0(a);
        qe_free0(b);
    }
}

// ---- The entry lock -------------------------------------------------------------------

// Threads that take turns on one entry never overlap: an unguarded counter loses no
// update, and every waiter is woken when the holder lets go.
TEST_F(QeTest, EntryLockExcludesAndWakesEveryWaiter)
{
    const int threads = 4, rounds = 20000;
    // Plain variables on purpose: nothing but the entry lock protects them. With 4 threads of
    // 20000 rounds the counter must reach 80000, and an overlap shows as a value of inside other
    // than 1.
    long counter = 0;
    int inside = 0, overlaps = 0;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++)
        workers.emplace_back([&] {
            for (int i = 0; i < rounds; i++) {
                qe_mutex_lock(qe);
                if (++inside != 1)
                    overlaps++;
                counter++;
                inside--;
                qe_mutex_unlock(qe);
            }
        });
    // The joins must come before the checks, since the counters may be read without the lock only
    // after the workers have ended.
    for (std::thread &w : workers)
        w.join();
    EXPECT_EQ(counter, (long)threads * rounds);
    EXPECT_EQ(overlaps, 0);
    // Zero is the unlocked state a new entry starts with, so no holder or waiter mark may remain.
    EXPECT_EQ(qe->lockword, 0u);
}

// ---- The text dump --------------------------------------------------------------------

TEST_F(QeTest, PrintXml)
{
    // Covers the ways a value is written: markup characters are escaped, the body with its line
    // feed comes out as hex, and the control character 0x01, which XML 1.0 does not allow, is
    // replaced by U+FFFD. The hold-until time appears in whole seconds, without the 250
    // microseconds.
    qe_option_add(qe, ID, "42");
    qe_option_add(qe, SOURCEADDR, "A&B<");
    qe_option_add2(qe, MESSAGE, "Hi\n", 3);
    qe_option_add(qe, NO_KEYWORD, "x\x01");
    qe->tries = 2;
    char *text = nullptr;
    size_t size = 0;
    FILE *f = open_memstream(&text, &size);
    ASSERT_EQ(queue_printxml(f, qe), 0);
    // The pointer and size of a memory stream are valid only after a flush or close, so the stream
    // is closed before the text is compared. The buffer belongs to the caller and is released with
    // free.
    fclose(f);
    EXPECT_EQ(std::string(text, size), "<qe>\n"
                                       " <id>42</id>\n"
                                       " <sourceaddr>A&amp;B&lt;</sourceaddr>\n"
                                       " <message encoding='hex'>48690A</message>\n"
                                       " <msgtype>1</msgtype>\n"
                                       " <status>8</status>\n"
                                       " <qpriority>3</qpriority>\n"
                                       " <num_200>x&#xFFFD;</num_200>\n"
                                       " <holduntil>1700000000</holduntil>\n"
                                       " <tries>2</tries>\n"
                                       "</qe>\n");
    free(text);
    EXPECT_EQ(queue_printxml(nullptr, qe), -1);
}

// ---- NULL entries and status records --------------------------------------------------

TEST(QeNull, EveryOperationAcceptsNull)
{
    // Both start at a value other than zero, so the check on the length proves that the call reset
    // it.
    int len = 5, flags = 5;
    EXPECT_EQ(qe_option_get2(nullptr, DESTADDR, &len), nullptr);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(qe_get_message(nullptr, &len, &flags), nullptr);
    EXPECT_EQ(qe_option_getint(nullptr, VP, 7), 7);
    // The integer reader has its own default of -1 for the message mode and uses it for a null
    // entry too, not the 7 passed in.
    EXPECT_EQ(qe_option_getint(nullptr, MESSAGEMODE, 7), -1);
    EXPECT_EQ(qe_option_getint64(nullptr, VP, 7), 7);
    EXPECT_EQ(qe_option_gettime(nullptr, VP, 7), 7);
    EXPECT_EQ(qe_gettries(nullptr), 0);
    EXPECT_EQ(qe_expire_at(nullptr), 0);
    EXPECT_EQ(qe_option_add(nullptr, DESTADDR, "x"), -1);
    EXPECT_EQ(qe_option_addint(nullptr, VP, 1), -1);
    EXPECT_EQ(qe_option_add0(nullptr, mgp_option_create_int(VP, 1)), -1); // freed
    EXPECT_EQ(qe_option_replace(nullptr, VP, "1"), -1);
    qe_option_delete(nullptr, VP);
    qe_delete_nonsystem(nullptr);
    qe_foreach_option(nullptr, record, nullptr);
    EXPECT_EQ(qe_update_udh(nullptr, nullptr, &len, 0, 0), -1);
    qe_free0(nullptr);
    qe_free_ptr(nullptr);
    EXPECT_TRUE(qe_statusok(MGP_STATUS_DELIVERED));
    EXPECT_TRUE(qe_statusok(MGP_STATUS_RELAYED));
    EXPECT_FALSE(qe_statusok(MGP_STATUS_QUEUED));
}

TEST_F(QeTest, FreeReleasesWhatTheEntryOwns)
{
    // The operation's data was made with new, so it needs a matching delete. The entry cannot know
    // the type and calls the function stored beside the pointer.
    struct Op {
        static void free_op(void *p) { delete (int *)p; }
    };
    QE *e = qe_create();
    qe_rare_t *rare = qe_rare_get(e);
    rare->op = new int(1);
    rare->op_free = Op::free_op;
    rare->proxydata = kax_malloc(16);
    rare->dlr_proxydata = kax_malloc(16);
    rare->fetched_for = xstrdup("inst");
    rare->preferredroute = pbuf_create(2, 0, nullptr);
    pbuf_append(rare->preferredroute, xstrdup("c1"));
    QE *part = qe_create();
    // This array does not own its elements, so freeing the parent entry leaves the part alive and
    // the test has to free it afterwards. With an owning array that second free would hit released
    // memory.
    rare->parts = pbuf_create(2, 0, PBUF_NOFREE);
    pbuf_append(rare->parts, part);
    // Texts of 100 characters, one in a member and one in a buffer, so that freeing the entry has
    // to release long texts of both kinds.
    qe_option_add(e, DESTADDR, std::string(100, 'd').c_str());
    qe_option_add(e, REMOTEIP, std::string(100, 'r').c_str());
    qe_option_addint(e, DESTPORT, 1);
    qe_free_ptr(&e);
    EXPECT_EQ(e, nullptr);
    qe_free0(part); // the array did not own it
    qe_setmerging(qe, 1);
    EXPECT_TRUE(qe_ismerging(qe));
    qe_setmerging(qe, 0);
    EXPECT_FALSE(qe_ismerging(qe));
}

TEST_F(QeTest, QeinfoTakesStartAndUserOnce)
{
    qeinfo_t info;
    qeinfo_init(&info);
    qe_option_addtime(qe, STARTSECS, 1700000000);
    qe_option_add(qe, USERNAME, "user");
    qeinfo_update(&info, MGP_STATUS_QUEUED, qe);
    EXPECT_EQ(info.status, MGP_STATUS_QUEUED);
    EXPECT_EQ(info.startsecs, 1700000000);
    EXPECT_EQ(buf_text(&info.username), "user");

    qe_option_add(qe, XUSERNAME, "xuser");
    // The start time is taken from the first update that has one, so this later value is ignored.
    // The user name is treated differently: a set XUSERNAME takes the place of the earlier "user".
    qe_option_addtime(qe, STARTSECS, 1800000000);
    qeinfo_update(&info, MGP_STATUS_DELIVERED, qe);
    EXPECT_EQ(info.startsecs, 1700000000);
    EXPECT_EQ(buf_text(&info.username), "xuser");

    QE *bare = qe_create_at(1);
    // An entry without a user leaves the recorded name alone, and a null entry changes the status
    // and nothing else that is checked here.
    qeinfo_update(&info, MGP_STATUS_FAILED, bare);
    EXPECT_EQ(buf_text(&info.username), "xuser");
    qeinfo_update(&info, MGP_STATUS_EXPIRED, nullptr);
    EXPECT_EQ(info.status, MGP_STATUS_EXPIRED);
    qe_free0(bare);
    // The record on the stack is given back with destroy, which frees its contents; one from
    // qeinfo_create needs qeinfo_free, which releases the record itself too.
    qeinfo_destroy(&info);
    qeinfo_free(qeinfo_create());
    qeinfo_free(nullptr);

    // Numeric ids must sort by value, so "9" comes before "10" although plain text order would put
    // it after. The lengths are passed separately, and just the sign of the result counts.
    struct Case {
        const char *a, *b;
        int sign;
    } cases[] = {{"9", "10", -1}, {"10", "9", 1}, {"12", "13", -1}, {"13", "13", 0}, {"b", "a", 1}};
    for (const Case &c : cases) {
        int r = qeinfo_compare(c.a, (int)strlen(c.a), c.b, (int)strlen(c.b));
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " " << c.b;
    }
}

} // namespace
