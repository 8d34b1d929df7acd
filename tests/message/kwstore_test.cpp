// The keyword store's front over a backend of the test's own (records in a map): the keys
// it builds for each protocol, what it refuses to record, that a failed write is not
// tried again, how a query splits queued and forwarded messages, and the walk over one
// stored record.
#include "message/kwstore.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "connector/connector.h"
#include "message/dlr.h"
#include "message/mgp.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "message/queuetypedefs.h"
#include "message/storage.h"
#include "runtime/pbuf.h"
#include "store/kwstoredb.h"
#include "support/testutil.h"

namespace {

using Records = std::map<std::string, std::string>;

// What the backend was asked to add.
struct AddCall {
    // Copies, because the entry's own pointers may not outlive the call. A null string is kept as
    // "", so the two cannot be told apart here.
    std::string key, kw_in, kw_out, source_out, dest_out, qeid;
    int use_source, dlr;
    time_t sent_at;
};

// All state of the fake store. The fixture holds one per test, so nothing carries over from test
// to test, but rows looped over inside one test share it and clear what they count.
struct FakeBackend {
    Records records;
    std::vector<AddCall> adds;
    // What fake_add returns. The call is recorded first, so a refused write still shows up in
    // adds.
    int add_result = 0;
    // Counts calls of fake_update_record, those that erase a record included.
    int writes = 0;
    std::vector<std::string> deleted;
    std::map<std::string, connector_t *> connectors;
};
// Hooks such as fake_add take no argument that could carry the test's object, so they reach it
// through this pointer. It is set in SetUp and is null between tests.
FakeBackend *fake = nullptr;

std::string text(const char *s)
{
    return s != nullptr ? s : "";
}

// Reads one record for the walk. dbarg is the Records map that was handed to
// kwstore_process_record, and a key without a record gives null rather than an empty list.
pbuf_t *fake_get_entries(void *dbarg, const vbuf_t *key)
{
    auto *records = static_cast<Records *>(dbarg);
    auto it = records->find(vbuf_notnull(key));
    if (it == records->end())
        return nullptr;
    return storage_unpack_kwstore_entries(it->second.data(), (int)it->second.size(), key);
}

// Writes a record back whole. An empty one erases its key, so removing the last entry leaves no
// record behind instead of an empty one.
int fake_update_record(void *dbarg, const vbuf_t *key, const vbuf_t *record)
{
    auto *records = static_cast<Records *>(dbarg);
    fake->writes++;
    if (vbuf_length(record) == 0)
        records->erase(vbuf_notnull(key));
    else
        (*records)[vbuf_notnull(key)] = buf_text(record);
    return 0;
}

// Only logs the call and never fills records. Tests of kwstore_add therefore look at adds, while
// tests of queries and of the walk put their records in by hand.
int fake_add(kwentry_t *entry, const char *, const char *, const char *kw_in, int use_source)
{
    fake->adds.push_back({buf_text(&entry->key), text(kw_in), text(entry->kw_out),
                          text(entry->source_out), text(entry->dest_out),
                          buf_text(&entry->qeid_s), use_source, entry->dlr, entry->sent_at});
    return fake->add_result;
}

// Builds the key from the addresses and runs the store's own walk with PROCESS_GET over the map,
// so a query test also exercises kwstore_process_record. The result stays null when the walk finds
// nothing.
pbuf_t *fake_get(const char *source_in, const char *dest_in, const char *kw_in, int use_source)
{
    TestBuf key;
    kwstore_build_key(&key.b, source_in, dest_in, use_source);
    pbuf_t *found = nullptr;
    kwstore_process_record(&fake->records, PROCESS_GET, &key.b, kw_in, nullptr, &found);
    return found;
}

// A name that was not registered by make_connector, such as "gone", gives null, which stands for a
// connector that no longer exists.
connector_t *fake_getbyname(const char *name)
{
    auto it = fake->connectors.find(name);
    return it != fake->connectors.end() ? it->second : nullptr;
}

// Deletes nothing; the id is noted so that a test can tell which queued messages the store wanted
// removed.
int fake_delete_qe(connectorchild_t *, const char *id)
{
    fake->deleted.push_back(id);
    return 0;
}

// One packed entry.
std::string packed(const char *kw, const char *kw_out, const char *qeid)
{
    kwentry_t *entry = kwentry_create();
    entry->kw = xstrdup(kw);
    entry->kw_out = xstrdup(kw_out);
    vbuf_append(&entry->qeid_s, qeid);
    // A fixed time, which the query test expects back unchanged after packing and unpacking.
    entry->sent_at = 1700000000;
    TestBuf buf;
    // Packed entries can be laid end to end, so tests build a record of several entries by adding
    // these strings together.
    storage_pack_kwentry(&buf.b, entry);
    kwentry_free(entry);
    return buf.str();
}

// Lists a record's entries as "kw/kw_out": "7/" has no SMSC id yet, "8/S8" has one. A missing
// record gives an empty list, the same as a record without entries.
std::vector<std::string> kws_of(const Records &records, const std::string &key)
{
    std::vector<std::string> kws;
    auto it = records.find(key);
    if (it == records.end())
        return kws;
    TestBuf k;
    vbuf_append(&k.b, key.c_str());
    pbuf_t *entries = storage_unpack_kwstore_entries(it->second.data(), (int)it->second.size(), &k.b);
    for (int i = 0; i < pbuf_size(entries); i++) {
        auto *e = static_cast<kwentry_t *>(pbuf_getat(entries, i));
        kws.push_back(text(e->kw) + "/" + text(e->kw_out));
    }
    pbuf_free(entries);
    return kws;
}

class KwStoreFront : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(mgp_init_options(), 0); }
    void SetUp() override
    {
        // Set before the hooks are installed, since they follow this pointer without a check.
        fake = &fake_;
        kwstore_db_backend_add = fake_add;
        kwstore_db_backend_get = fake_get;
        kwstore_db_backend_get_entries = fake_get_entries;
        kwstore_db_backend_update_record = fake_update_record;
        kwstore_core_t core = {fake_getbyname, fake_delete_qe};
        kwstore_set_core(&core);
        ucp_ = make_connector("ucp1", PROTOCOL_UCP);
        cimd2_ = make_connector("cimd1", PROTOCOL_CIMD2);
    }
    void TearDown() override
    {
        // The hooks go first, then the connectors, then the pointer, so that no installed hook can
        // reach something already freed.
        kwstore_db_backend_add = nullptr;
        kwstore_db_backend_get = nullptr;
        kwstore_db_backend_get_entries = nullptr;
        kwstore_db_backend_update_record = nullptr;
        kwstore_set_core(nullptr);
        connector_free(ucp_);
        connector_free(cimd2_);
        fake = nullptr;
    }
    // Registers the connector under its name for fake_getbyname. The map only borrows it; TearDown
    // frees it through ucp_ and cimd2_.
    connector_t *make_connector(const char *name, protocol_t protocol)
    {
        connector_t *c = connector_create(name);
        c->protocol = protocol;
        fake_.connectors[name] = c;
        return c;
    }
    // A null argument leaves its option out of the message altogether, which is how the tests make
    // one without a source or a destination.
    static QE *message(const char *source, const char *dest, const char *kw, const char *id = "1001")
    {
        QE *qe = qe_create();
        qe_option_add(qe, MGP_KEY_ID, id);
        if (source != nullptr)
            qe_option_add(qe, MGP_KEY_ORIGSOURCEADDR, source);
        if (dest != nullptr)
            qe_option_add(qe, MGP_KEY_ORIGDESTADDR, dest);
        if (kw != nullptr)
            qe_option_add(qe, MGP_KEY_MESSAGEIDIN, kw);
        return qe;
    }

    FakeBackend fake_;
    connector_t *ucp_ = nullptr;
    connector_t *cimd2_ = nullptr;
};

} // namespace

// The key holds the source but for CIMD2: at queueing the receiving connector decides, at
// the submit response (no instance) the connector the message came in on.
TEST_F(KwStoreFront, KeyLeavesOutTheSourceOnlyForCimd2)
{
    // A row with kw_out plays the submit response, one without it plays queueing. The last row
    // passes a CIMD2 instance together with kw_out but names no CONNECTOR: the source stays in the
    // key, so the instance alone must not decide at that stage.
    struct Case {
        const char *name;
        bool cimd2_instance;
        const char *came_in_on; // CONNECTOR option
        const char *kw_out;
        const char *key;
    } cases[] = {
        {"UCP at queueing", false, nullptr, nullptr, "111-222"},
        {"CIMD2 at queueing", true, nullptr, nullptr, "222"},
        {"response, came in on CIMD2", false, "cimd1", "S1", "222"},
        {"response, came in on UCP", false, "ucp1", "S1", "111-222"},
        {"response, connector gone", false, "gone", "S1", "111-222"},
        {"response, CIMD2 instance does not count", true, nullptr, "S1", "111-222"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake_.adds.clear();
        QE *qe = message("111", "222", "7");
        qe_option_addint(qe, MGP_KEY_DLR, 1);
        if (c.came_in_on != nullptr)
            qe_option_add(qe, MGP_KEY_CONNECTOR, c.came_in_on);
        connector_t *conn = c.cimd2_instance ? cimd2_ : ucp_;
        // Null only for a response row without cimd2_instance. Queueing rows get the dummy child
        // of the receiving connector, UCP or CIMD2.
        connectorchild_t *cc = c.kw_out != nullptr && !c.cimd2_instance
                                   ? nullptr
                                   : connector_getdummychild(conn);
        // Taken before the call as a lower bound: the message carries no time of its own, so the
        // store has to stamp sent_at itself.
        time_t before = time(nullptr);
        EXPECT_EQ(kwstore_add(cc, qe, c.kw_out ? "o111" : nullptr, c.kw_out ? "o222" : nullptr,
                              c.kw_out),
                  0);
        ASSERT_EQ(fake_.adds.size(), 1u);
        const AddCall &a = fake_.adds[0];
        EXPECT_EQ(a.key, c.key);
        EXPECT_EQ(a.kw_in, "7");
        EXPECT_EQ(a.qeid, "1001");
        EXPECT_EQ(a.dlr, 1);
        EXPECT_EQ(a.kw_out, text(c.kw_out));
        EXPECT_EQ(a.source_out, c.kw_out ? "o111" : "");
        EXPECT_GE(a.sent_at, before);
        qe_free0(qe);
    }
}

// Without its incoming addresses a message is not recorded, and that is no write failure:
// the flag stays clear.
TEST_F(KwStoreFront, MessagesWithoutIncomingAddressesAreNotRecorded)
{
    struct Case {
        const char *source, *dest;
        connector_t **conn;
        int result;
    } cases[] = {
        {"111", nullptr, &ucp_, -1},
        {nullptr, "222", &ucp_, -1},
        {nullptr, "222", &cimd2_, 0}, // CIMD2 keys by the destination alone
    };
    for (const Case &c : cases) {
        fake_.adds.clear();
        QE *qe = message(c.source, c.dest, "7");
        EXPECT_EQ(kwstore_add(connector_getdummychild(*c.conn), qe, nullptr, nullptr, nullptr),
                  c.result);
        // A refusal must come before the backend is asked, so a refused message leaves no call at
        // all.
        EXPECT_EQ(fake_.adds.size(), c.result == 0 ? 1u : 0u);
        // A set flag would make a later update for this message fail without a try.
        EXPECT_EQ(qe->flags & QE_FLAG_KWSTORE_FAILED, 0);
        qe_free0(qe);
    }
}

// A failed first write marks the message; the update at the submit response then returns
// -1 without asking the backend.
TEST_F(KwStoreFront, FailedWriteIsNotTriedAgain)
{
    QE *qe = message("111", "222", "7");
    fake_.add_result = -1;
    EXPECT_EQ(kwstore_add(nullptr, qe, nullptr, nullptr, nullptr), -1);
    EXPECT_NE(qe->flags & QE_FLAG_KWSTORE_FAILED, 0);
    // The backend would accept a write from here on, so the second -1 can only come from the mark
    // on the message.
    fake_.add_result = 0;
    EXPECT_EQ(kwstore_add(nullptr, qe, "o111", "o222", "S1"), -1);
    EXPECT_EQ(fake_.adds.size(), 1u);
    qe_free0(qe);
}

// Entries with an SMSC id were forwarded and are described to the caller; the others are
// still queued: their kw texts are returned, and with deleteit they are deleted here.
// Without a forwarded list every entry counts as queued.
TEST_F(KwStoreFront, QuerySplitsQueuedAndForwarded)
{
    // Two entries under one key: "7" has no SMSC id and is still queued, "8" has S8 and was
    // forwarded. The record below differs only in its destination and must stay out of the
    // answers.
    fake_.records["111-222"] = packed("7", nullptr, "1001") + packed("8", "S8", "1002");
    fake_.records["111-333"] = packed("9", nullptr, "1003");

    std::vector<dlr_messageinfo_t *> *forwarded = nullptr;
    // With no id given, every entry under the key is considered. Both returned lists belong to the
    // caller, who frees them.
    pbuf_t *queued = kwstore_query(nullptr, "111", "222", nullptr, &forwarded, 1);
    ASSERT_EQ(pbuf_size(queued), 1);
    EXPECT_STREQ(static_cast<char *>(pbuf_getat(queued, 0)), "7");
    ASSERT_NE(forwarded, nullptr);
    ASSERT_EQ(forwarded->size(), 1u);
    EXPECT_STREQ((*forwarded)[0]->id, "8");
    EXPECT_STREQ((*forwarded)[0]->keyword, "S8");
    EXPECT_STREQ((*forwarded)[0]->qeid_s, "1002");
    EXPECT_EQ((*forwarded)[0]->sent_at, 1700000000);
    // Message 1002 was already forwarded, so it is not deleted even though deleteit is set.
    EXPECT_EQ(fake_.deleted, std::vector<std::string>{"1001"});
    pbuf_free(queued);
    dlr_messageinfo_array_free(forwarded);

    fake_.deleted.clear();
    // Entry "8" has an SMSC id, yet it comes back as queued because there is no list to put it in.
    // With deleteit 0 nothing is deleted.
    queued = kwstore_query(nullptr, "111", "222", "8", nullptr, 0);
    ASSERT_EQ(pbuf_size(queued), 1);
    EXPECT_STREQ(static_cast<char *>(pbuf_getat(queued, 0)), "8");
    EXPECT_TRUE(fake_.deleted.empty());
    pbuf_free(queued);

    forwarded = nullptr;
    // Neither an unknown key nor a missing source is an error to report: both give null and leave
    // the caller's forwarded pointer untouched.
    EXPECT_EQ(kwstore_query(nullptr, "111", "444", nullptr, &forwarded, 1), nullptr);
    EXPECT_EQ(kwstore_query(nullptr, nullptr, "222", nullptr, &forwarded, 1), nullptr);
    EXPECT_EQ(forwarded, nullptr);
    EXPECT_EQ(fake_.records.size(), 2u); // queries never write
}

// The walk over one record: what each command does with the entries of an id, what it
// writes back and what it returns.
TEST_F(KwStoreFront, ProcessRecordByCommand)
{
    const std::string key = "111-222";
    struct Case {
        int cmd;
        const char *kw_in;
        // 1 when the given id was matched. Without an id it is 0, even where the walk removed or
        // returned all entries.
        int result;
        // An update without a match and a plain read must not write. Removing without an id writes
        // once, with an empty record, and that erases the key.
        int writes;
        std::vector<std::string> after; // the record's kw/kw_out afterwards
        std::vector<std::string> found;
    } cases[] = {
        {PROCESS_UPDATE, "8", 1, 1, {"7/", "8/S8", "9/"}, {}},
        {PROCESS_UPDATE, "5", 0, 0, {"7/", "8/", "9/"}, {}},
        {PROCESS_REMOVE, "8", 1, 1, {"7/", "9/"}, {}},
        {PROCESS_REMOVE, nullptr, 0, 1, {}, {}},
        {PROCESS_UPDATE, nullptr, 0, 0, {"7/", "8/", "9/"}, {}},
        {PROCESS_GET, "9", 1, 0, {"7/", "8/", "9/"}, {"9"}},
        {PROCESS_GET, nullptr, 0, 0, {"7/", "8/", "9/"}, {"7", "8", "9"}},
    };
    // One entry serves all rows and is freed after the loop, so the walk may copy from it but must
    // not take it over.
    kwentry_t *update = kwentry_create();
    update->kw = xstrdup("8");
    update->kw_out = xstrdup("S8");
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.cmd) + " " + text(c.kw_in));
        // Rebuilt for each row, because updates and removals change the stored record.
        fake_.records[key] = packed("7", nullptr, "1") + packed("8", nullptr, "2") +
                             packed("9", nullptr, "3");
        fake_.writes = 0;
        TestBuf k;
        vbuf_append(&k.b, key.c_str());
        pbuf_t *found = nullptr;
        EXPECT_EQ(kwstore_process_record(&fake_.records, c.cmd, &k.b, c.kw_in, update, &found),
                  c.result);
        EXPECT_EQ(fake_.writes, c.writes);
        EXPECT_EQ(kws_of(fake_.records, key), c.after);
        std::vector<std::string> got;
        for (int i = 0; i < pbuf_size(found); i++) {
            auto *e = static_cast<kwentry_t *>(pbuf_getat(found, i));
            // packed() sets no key in its entries, so this one must have been filled in from the
            // key that was looked up.
            EXPECT_EQ(buf_text(&e->key), key);
            got.push_back(text(e->kw));
        }
        EXPECT_EQ(got, c.found);
        pbuf_free(found);
    }
    kwentry_free(update);

    TestBuf missing;
    vbuf_append(&missing.b, "nokey");
    // A missing record returns 0 before the null update and the null result list could matter.
    EXPECT_EQ(kwstore_process_record(&fake_.records, PROCESS_GET, &missing.b, "7", nullptr, nullptr), 0);
}

// A record of 3000 entries or more warns at every full thousand only.
TEST_F(KwStoreFront, LargeRecordWarnsAtEachThousand)
{
    TempLogServer logs;
    logs.start();
    const std::string one = packed("x", nullptr, "1");
    TestBuf k;
    vbuf_append(&k.b, "111-222");
    // 2000 is a full thousand but below the limit, 3000 and 4000 warn, and 3001 is above the limit
    // but between thousands.
    for (int n : {2000, 3000, 3001, 4000}) {
        std::string record;
        record.reserve(one.size() * n);
        for (int i = 0; i < n; i++)
            record += one;
        fake_.records["111-222"] = record;
        log_capture();
        // No entry has the id "y", so the warning depends on the record's size and not on a match.
        kwstore_process_record(&fake_.records, PROCESS_GET, &k.b, "y", nullptr, nullptr);
        int warnings = 0;
        // The line has to name this round's own size, so a warning for another size would not be
        // counted.
        for (const std::string &line : captured_lines())
            warnings += contains(line, "large kwentries for key 111-222, size=" + std::to_string(n));
        EXPECT_EQ(warnings, n % 1000 == 0 && n >= 3000 ? 1 : 0) << n;
    }
}

// A clone carries everything but the report request.
TEST_F(KwStoreFront, CloneCopiesAllButDlr)
{
    TestBuf key;
    vbuf_append(&key.b, "111-222");
    kwentry_t *orig = kwentry_create_with_key(&key.b);
    // Not zero, so that the 0 expected in the copy shows the request was dropped and not merely
    // absent.
    orig->dlr = 3;
    orig->sent_at = 42;
    orig->kw = xstrdup("7");
    orig->kw_out = xstrdup("S7");
    orig->source_out = xstrdup("a");
    orig->dest_out = xstrdup("b");
    vbuf_append(&orig->qeid_s, "1001");
    kwentry_t *copy = kwentry_clone(orig);
    // Freed before the checks, so the copy must own its strings; shared pointers would dangle
    // here.
    kwentry_free(orig);
    EXPECT_EQ(buf_text(&copy->key), "111-222");
    EXPECT_EQ(copy->dlr, 0);
    EXPECT_EQ(copy->sent_at, 42);
    EXPECT_STREQ(copy->kw, "7");
    EXPECT_STREQ(copy->kw_out, "S7");
    EXPECT_STREQ(copy->source_out, "a");
    EXPECT_STREQ(copy->dest_out, "b");
    EXPECT_EQ(buf_text(&copy->qeid_s), "1001");
    kwentry_free(copy);
}
