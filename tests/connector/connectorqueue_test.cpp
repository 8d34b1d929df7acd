// The queues saved to the message store at shutdown, the queue file read at start-up, and
// copies of entries.
#include "connector/connectorqueue.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "connector/ccqueue.h"
#include "connector/ccstate.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "message/udh.h"
#include "runtime/charset.h"
#include "runtime/dirs.h"
#include "runtime/listtype.h"
#include "runtime/memory.h"
#include "runtime/pbuf.h"
#include "store/qedb.h"
#include "support/ccfixture.h"
#include "support/ccqueuefixture.h"
#include "support/ccregistry.h"
#include "support/testutil.h"

namespace {

// The configuration directory of the process points into a temporary directory.
class QueueFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        test_seqno_open();
        saved_ = zovdir;
        zovdir = xstrdup(dir_.c_str());
        registry_.add(in_.c);
        registry_.add(a_.c);
        registry_.add(b_.c);
    }
    void TearDown() override
    {
        if (store_open_) {
            qe_db_shutdown();
            qe_db_setbackend(BACKEND_TC);
            kax_free(spooldir);
            spooldir = saved_spool_;
        }
        kax_free(zovdir);
        zovdir = saved_;
    }
    // A LevelDB message store in the temporary directory, as the daemon opens it.
    void open_store()
    {
        saved_spool_ = spooldir;
        spooldir = xstrdup(dir_.c_str());
        qe_db_setbackend(BACKEND_LEVELDB);
        store_open_ = true;
        ASSERT_EQ(qe_db_init(), 0);
    }
    // A message received on "in", routed by its ROUTE.
    QE *message(const char *route, const char *dest, const char *body)
    {
        QE *qe = qe_create();
        qe_option_add(qe, MGP_KEY_CONNECTOR, "in");
        qe_option_add(qe, MGP_KEY_ROUTE, route);
        qe_option_add(qe, MGP_KEY_SOURCEADDR, "4711");
        qe_option_add(qe, MGP_KEY_DESTADDR, dest);
        qe_option_add(qe, MGP_KEY_MESSAGE, body);
        return qe;
    }
    // Ids, destinations and bodies of the messages in the connector's queue, in queue order.
    static std::vector<std::string> contents(QueueConnector &c)
    {
        std::vector<std::string> seen;
        list_t *list = c.queue(" ");
        std::vector<QE *> taken;
        while (list != nullptr) {
            QE *qe = static_cast<QE *>(list_extractfirst(list));
            if (qe == nullptr)
                break;
            taken.push_back(qe);
            seen.push_back(std::string(qe_option_get(qe, MGP_KEY_DESTADDR)) + "|" +
                           qe_option_get(qe, MGP_KEY_MESSAGE) + "|" +
                           std::to_string(qe_option_getint(qe, MGP_KEY_QPRIORITY, -1)));
        }
        for (QE *qe : taken)
            list_insert(list, qe);
        return seen;
    }

    TempDir dir_;
    char *saved_ = nullptr;
    char *saved_spool_ = nullptr;
    bool store_open_ = false;
    ConnectorRegistry registry_;
    QueueConnector in_{CONNECTOR_TYPE_IN, "in"};
    QueueConnector a_{CONNECTOR_TYPE_OUT, "a"};
    QueueConnector b_{CONNECTOR_TYPE_OUT, "b"};
};

} // namespace

// What is queued at shutdown is saved to the message store and queued again by the next
// start, on the same connectors, with every option whole and in its order; no queue file
// is written.
TEST_F(QueueFileTest, FlushThenLoadRestoresEveryQueue)
{
    ASSERT_NO_FATAL_FAILURE(open_store());
    QE *first = message("a", "491", "hello there");
    QE *urgent = message("a", "492", "first of all");
    qe_option_replaceint(urgent, MGP_KEY_QPRIORITY, 1);
    QE *other = message("b", "493", "tab\tand\nnewline");
    qe_option_add(other, MGP_KEY_USERNAME, "bob smith");
    qe_option_addint(other, MGP_KEY_VP, 3600);
    qe_option_addint(other, MGP_KEY_DESTPORT, 2948);
    for (QE *qe : {first, urgent, other})
        ASSERT_EQ(qe_db_getid(qe), 0);
    std::string other_id = qe_id_s(other);
    ASSERT_EQ(connector_add_to_user(a_.c, first, 0, 1), 0);
    ASSERT_EQ(connector_add_to_user(a_.c, urgent, 0, 1), 0);
    ASSERT_EQ(connector_add_to_user(b_.c, other, 0, 1), 0);
    std::vector<std::string> before_a = contents(a_);
    ASSERT_EQ(before_a.size(), 2u);

    queues_flush(1);
    EXPECT_EQ(connector_queuesize(a_.c, 0), 0);
    EXPECT_EQ(connector_queuesize(b_.c, 0), 0);
    EXPECT_FALSE(std::filesystem::exists(dir_ / QUEUES_FILE));

    ASSERT_EQ(qe_db_loadall(), 0);
    EXPECT_EQ(contents(a_), before_a);
    ASSERT_EQ(connector_queuesize(b_.c, 0), 1);
    QE *back = static_cast<QE *>(list_extractfirst(b_.queue(" ")));
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(qe_id_s(back), other_id.c_str());
    EXPECT_STREQ(qe_option_get(back, MGP_KEY_MESSAGE), "tab\tand\nnewline");
    EXPECT_STREQ(qe_option_get(back, MGP_KEY_USERNAME), "bob smith");
    EXPECT_EQ(qe_option_getint(back, MGP_KEY_VP, 0), 3600);
    EXPECT_EQ(qe_option_getint(back, MGP_KEY_DESTPORT, 0), 2948);
    EXPECT_STREQ(qe_option_get(back, MGP_KEY_SOURCEADDR), "4711");
    qe_free0(back);
    registry_.empty_queues();
}

// A connector that a reload removed still has its queue saved at shutdown.
TEST_F(QueueFileTest, RemovedConnectorsQueueIsSaved)
{
    ASSERT_NO_FATAL_FAILURE(open_store());
    QE *qe = message("b", "499", "kept");
    ASSERT_EQ(qe_db_getid(qe), 0);
    ASSERT_EQ(connector_add_to_user(b_.c, qe, 0, 1), 0);
    connector_setflags(b_.c, CONNECTOR_FLAGS2, CONNECTOR_FLAG2_REMOVED);

    queues_flush(1);
    EXPECT_EQ(connector_queuesize(b_.c, 0), 0);

    // Back after another reload: the message is queued on it again.
    connector_clearflags(b_.c, CONNECTOR_FLAGS2, CONNECTOR_FLAG2_REMOVED);
    ASSERT_EQ(qe_db_loadall(), 0);
    EXPECT_EQ(contents(b_), std::vector<std::string>{"499|kept|3"});
    registry_.empty_queues();
}

// Lines as other tools write them: defaults replaced, numbers and texts told apart, bad
// lines skipped, hexadecimal bodies, and a last message without an empty line after it.
TEST_F(QueueFileTest, LoadReadsHandWrittenFile)
{
    write_file(dir_ / QUEUES_FILE,
               "59 in\n38 a\n8 111\n61 5\n170 notanumber\n26 42\n16 68656C6C6F\n77\n"
               "garbage\n24 2147483647\n\n\n"
               "59 in\n38 a\n8 222\n25 3\n14 060504158A0000\n16 4142");
    EXPECT_EQ(queues_loadfile(dir_.c_str(), QUEUES_FILE), 2);
    EXPECT_FALSE(std::filesystem::exists(dir_ / QUEUES_FILE));
    std::vector<QE *> got;
    while (QE *qe = static_cast<QE *>(list_extractfirst(a_.queue(" "))))
        got.push_back(qe);
    ASSERT_EQ(got.size(), 2u);
    for (QE *qe : got) {
        if (strcmp(qe_option_get(qe, MGP_KEY_DESTADDR), "111") == 0) {
            EXPECT_EQ(qe_option_getint(qe, MGP_KEY_STATUS, 0), 5);
            EXPECT_EQ(qe_option_gettype(qe, MGP_KEY_REASONTEXT), MGP_TYPE_STRING);
            EXPECT_STREQ(qe_option_get(qe, MGP_KEY_REASONTEXT), "notanumber");
            EXPECT_EQ(qe_option_gettype(qe, 26), MGP_TYPE_INT);
            EXPECT_EQ(qe_option_getint(qe, 26, 0), 42);
            EXPECT_EQ(qe_option_gettype(qe, 24), MGP_TYPE_STRING);
            EXPECT_STREQ(qe_option_get(qe, MGP_KEY_MESSAGE), "hello");
            EXPECT_EQ(qe_option_gettype(qe, 77), MGP_TYPE_NONE);
        } else {
            EXPECT_EQ(qe_option_getint(qe, MGP_KEY_MSGTYPE, 0), 3);
            EXPECT_EQ(qe_option_getint(qe, MGP_KEY_DESTPORT, -1), 0x158a);
            EXPECT_STREQ(qe_option_get(qe, MGP_KEY_MESSAGE), "AB");
        }
        qe_free0(qe);
    }
}

// Messages saved under UUID ids come back under those ids, each its own entry; a numeric id
// stays as it was.
TEST_F(QueueFileTest, LoadKeepsUuidIdsApart)
{
    const std::string u1 = "550e8400-e29b-41d4-a716-446655440000";
    const std::string u2 = "550e8400-e29b-41d4-a716-446655440001";
    write_file(dir_ / QUEUES_FILE, "1 " + u1 + "\n59 in\n38 a\n8 111\n\n1 " + u2 +
                                       "\n59 in\n38 a\n8 222\n\n1 77\n59 in\n38 a\n8 333\n\n");
    EXPECT_EQ(queues_loadfile(dir_.c_str(), QUEUES_FILE), 3);
    std::map<std::string, std::string> ids; // destination -> id text
    std::set<int64_t> numbers;
    while (QE *qe = static_cast<QE *>(list_extractfirst(a_.queue(" ")))) {
        ids[qe_option_get(qe, MGP_KEY_DESTADDR)] = qe_id_s(qe);
        numbers.insert(qe_id_i(qe));
        qe_free0(qe);
    }
    EXPECT_EQ(ids, (std::map<std::string, std::string>{{"111", u1}, {"222", u2}, {"333", "77"}}));
    EXPECT_EQ(numbers.size(), 3u);
}

// A missing file is an empty one; a message whose receiving connector is gone is not queued.
TEST_F(QueueFileTest, MissingFileAndUnknownConnector)
{
    EXPECT_EQ(queues_loadfile(dir_.c_str(), "nosuch.dat"), 0);
    write_file(dir_ / QUEUES_FILE, "59 gone\n38 a\n8 111\n\n");
    EXPECT_EQ(queues_loadfile(dir_.c_str(), QUEUES_FILE), 0);
    EXPECT_EQ(connector_queuesize(a_.c, 0), 0);
}

// A message restored from a store file is queued on its connector, except a login, and
// one whose connector is gone.
TEST_F(QueueFileTest, StoredMessageGoesToItsConnector)
{
    struct Case {
        const char *name;
        int msgtype;
        int queued_on_a;
    } cases[] = {
        {"a", MGP_MSGTYPE_NORMAL, 1},
        {"a", MGP_MSGTYPE_LOGIN, 0},
        {"gone", MGP_MSGTYPE_NORMAL, 0},
        {"", MGP_MSGTYPE_NORMAL, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.name) + " " + std::to_string(k.msgtype));
        QE *qe = message("a", "111", "x");
        qe_option_replaceint(qe, MGP_KEY_MSGTYPE, k.msgtype);
        connector_load_one(qe, k.name, nullptr);
        EXPECT_EQ(connector_queuesize(a_.c, 0), k.queued_on_a);
        registry_.empty_queues();
    }
}

namespace {

int op_copies;
void *op_dup(void *op)
{
    op_copies++;
    return xstrdup(static_cast<const char *>(op));
}
void op_free(void *op) { kax_free(op); }

} // namespace

// A copy shares nothing that either entry frees: both free cleanly (the sanitizer watches),
// and changing one leaves the other as it was.
TEST(QeDuplicate, CopyOwnsItsOwnRecords)
{
    test_seqno_open();
    QE *qe = qe_create();
    ASSERT_EQ(qe_db_getid(qe), 0);
    qe_option_add(qe, MGP_KEY_DESTADDR, "12345");
    qe_option_add(qe, MGP_KEY_MESSAGE, "a body longer than sixteen bytes");
    qe_option_add(qe, MGP_KEY_REMOTEIP, "192.0.2.1");
    qe_option_add(qe, MGP_KEY_XUSERNAME, "someone-with-a-long-name");
    qe_option_add(qe, MGP_KEY_REASONTEXT, "list option text, long enough");
    qe_option_addint(qe, MGP_KEY_DESTPORT, 2948);
    // Deleted members keep their value but stay deleted in the copy.
    qe_option_addint(qe, MGP_KEY_DLR, 1);
    qe_option_add(qe, MGP_KEY_ROUTE, "gone");
    qe_option_delete(qe, MGP_KEY_DLR);
    qe_option_delete(qe, MGP_KEY_ROUTE);
    qe_rare_t *rare = qe_rare_get(qe);
    rare->parts = pbuf_create(2, 2, [](void *q) { qe_free0((QE *)q); });
    pbuf_append(rare->parts, qe_create());
    rare->merged_parts = pbuf_create(2, 2, [](void *q) { qe_free0((QE *)q); });
    pbuf_append(rare->merged_parts, qe_create());
    rare->proxydata = xstrdup("front end");
    rare->dlr_proxydata = xstrdup("report proxy");
    rare->fetched_for = xstrdup("in:1");
    rare->preferredroute = pbuf_create(2, 2, nullptr);
    pbuf_append(rare->preferredroute, xstrdup("a"));
    rare->op = xstrdup("operation");
    rare->op_free = op_free;
    rare->op_dup = op_dup;
    qe->tries = 3;

    op_copies = 0;
    // Its sender holds the source's lock while it copies it.
    qe_mutex_lock(qe);
    QE *copy = qe_duplicate(qe);
    qe_mutex_unlock(qe);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(op_copies, 1);
    EXPECT_NE(qe_rare(copy)->op, qe_rare(qe)->op);
    EXPECT_STREQ(static_cast<const char *>(qe_rare(copy)->op), "operation");
    EXPECT_STREQ(qe_id_s(copy), "");
    EXPECT_EQ(copy->tries, 3);
    const qe_rare_t *got = qe_rare(copy);
    for (void *p : {(void *)got->parts, (void *)got->merged_parts, got->proxydata,
                    got->dlr_proxydata, (void *)got->fetched_for, (void *)got->preferredroute})
        EXPECT_EQ(p, nullptr);
    EXPECT_NE(copy->udh, qe->udh);
    EXPECT_EQ(copy->lockword, 0u) << "the copy starts unlocked";
    EXPECT_EQ(qe_option_getint(copy, MGP_KEY_DLR, -1), -1);
    EXPECT_EQ(qe_option_get(copy, MGP_KEY_ROUTE), nullptr);

    qe_option_replace(copy, MGP_KEY_DESTADDR, "999");
    qe_option_replace(copy, MGP_KEY_MESSAGE, "changed");
    qe_option_replace(copy, MGP_KEY_REASONTEXT, "changed too");
    qe_option_replace(copy, MGP_KEY_XUSERNAME, "other");
    qe_option_replaceint(copy, MGP_KEY_DESTPORT, 1);
    EXPECT_STREQ(qe_option_get(qe, MGP_KEY_DESTADDR), "12345");
    EXPECT_STREQ(qe_option_get(qe, MGP_KEY_MESSAGE), "a body longer than sixteen bytes");
    EXPECT_STREQ(qe_option_get(qe, MGP_KEY_REASONTEXT), "list option text, long enough");
    EXPECT_STREQ(qe_option_get(qe, MGP_KEY_XUSERNAME), "someone-with-a-long-name");
    EXPECT_STREQ(qe_option_get(copy, MGP_KEY_REMOTEIP), "192.0.2.1");
    EXPECT_EQ(qe_option_getint(qe, MGP_KEY_DESTPORT, 0), 2948);

    qe_free2(copy, 1);
    qe_free2(qe, 1);

    // Without a duplicator the operation stays with the source alone.
    QE *plain = qe_create();
    qe_rare_get(plain)->op = xstrdup("operation");
    qe_rare_get(plain)->op_free = op_free;
    QE *bare = qe_duplicate(plain);
    EXPECT_EQ(qe_rare(bare)->op, nullptr);
    qe_free2(bare, 0);
    qe_free2(plain, 0);
    EXPECT_EQ(qe_duplicate(nullptr), nullptr);
}

// The block a program run per message reads: fixed lines first, the body and its code only
// with a body, custom options only where the connector lets them out.
TEST(QePrint, BlockFollowsMessageAndConnector)
{
    test_seqno_open();
    struct Case {
        const char *body;
        int custom_out;
    } cases[] = {{"hi", 0}, {nullptr, 1}};
    for (const Case &k : cases) {
        SCOPED_TRACE(std::to_string(k.custom_out));
        TestConnector t;
        t.conn->supported_output_encodings = MGP_ENCODING_LATIN1;
        t.conn->default_charcode_text_out = 1;
        connectorthread_t ct{};
        ct.cc = t.cc;
        if (k.custom_out)
            ct.connector_flags[CONNECTOR_FLAGS2] = CONNECTOR_FLAG2_ALLOW_CUSTOM_OPTIONS_OUT;
        QE *qe = qe_create();
        ASSERT_EQ(qe_db_getid(qe), 0);
        qe_option_add(qe, MGP_KEY_CONNECTOR, "in");
        if (k.body != nullptr)
            qe_option_add(qe, MGP_KEY_MESSAGE, k.body);
        qe_option_add_custom(qe, "colour", 6, "dark red", 8);
        vbuf_t source, dest, out;
        vbuf_init0(&source);
        vbuf_init0(&dest);
        vbuf_init0(&out);
        vbuf_append(&source, "4711");
        vbuf_append(&dest, "12345");
        qe_print(&ct, qe, &out, &source, &dest);
        std::string block = vbuf_notnull(&out);
        EXPECT_EQ(block.rfind(std::string("1\t") + qe_id_s(qe) + "\n25\t1\n", 0), 0u) << block;
        EXPECT_EQ(block.back(), '\n');
        EXPECT_TRUE(contains(block, "\n59\tin\n")) << block;
        EXPECT_TRUE(contains(block, "\n2\t4711\n")) << block;
        EXPECT_TRUE(contains(block, "\n8\t12345\n")) << block;
        EXPECT_EQ(contains(block, "\n16\t6869\n"), k.body != nullptr) << block;
        EXPECT_EQ(contains(block, "\n28\t"), k.body != nullptr) << block;
        if (k.body == nullptr) {
            EXPECT_FALSE(contains(block, "\n113\t")) << block;
        }
        EXPECT_EQ(contains(block, "\n199\tcolour=dark+red\n"), k.custom_out != 0) << block;
        vbuf_freeptr(&source);
        vbuf_freeptr(&dest);
        vbuf_freeptr(&out);
        qe_free0(qe);
    }
}
