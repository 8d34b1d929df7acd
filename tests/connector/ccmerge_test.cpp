// Merging message parts for sending: fetched parts wait under their merge key and leave
// as one joined message; parts whose siblings never come are released one per fetch after
// MERGE_EXPIRES (or rejected with 15), and their entry leaves the tree; duplicates are sent
// singly or dropped. Fetch times are given to the calls, so no test waits.
#include "connector/ccmerge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connector/ccstate.h"
#include "connector/connectorqe.h"
#include "daemon/dynconf3.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "message/udh.h"
#include "runtime/tree.h"
#include "support/ccfixture.h"
#include "support/testutil.h"

namespace {

std::vector<std::pair<std::string, int>> finals; // id and final status
void record_final(connectorchild_t *, QE *qe, int status)
{
    finals.emplace_back(qe_id_s(qe), status);
}

const time_t T0 = 1700000000;

class MergeTest : public ::testing::Test {
protected:
    TempLogServer logs;
    TestConnector t{PROTOCOL_SMPP, "merger"};

    void SetUp() override
    {
        logs.start(XLOG_INFO);
        test_seqno_open();
        dynconf3_init();
        connector_setflags(t.conn, CONNECTOR_FLAGS2, CONNECTOR_FLAG2_MERGE);
        finals.clear();
    }
    void TearDown() override { dynconf3_destroy(); }

    int entries() const { return tree_count(t.conn->parts); }
    std::string conlog() const { return logs.log("connector.merger"); }

    // Part seq of max of reference 17 from 123 to 456, with the text body.
    static QE *part(int seq, int max, const char *body, const char *id)
    {
        QE *qe = qe_create();
        qe_option_add(qe, MGP_KEY_ID, id);
        qe_option_add(qe, MGP_KEY_SOURCEADDR, "123");
        qe_option_add(qe, MGP_KEY_DESTADDR, "456");
        qe_option_add(qe, MGP_KEY_MESSAGE, body);
        qe_option_addint(qe, MGP_KEY_CONCATSMSREF, 17);
        qe_option_addint(qe, MGP_KEY_CONCATSMSSEQ, seq);
        qe_option_addint(qe, MGP_KEY_CONCATSMSMAX, max);
        qe_rare_get(qe)->dlr_post_response = record_final;
        return qe;
    }
};

// The three parts, fetched in any order, give one new message with the joined body, the
// options of part 1 and no concatenation data; the parts travel with it and are finished
// with it.
TEST_F(MergeTest, AllPartsJoinIntoOneMessage)
{
    QE *p1 = part(1, 3, "Hello ", "101");
    qe_option_add(p1, MGP_KEY_ROUTE, "from-part-one");
    QE *p2 = part(2, 3, "big ", "102");
    QE *p3 = part(3, 3, "world", "103");
    TestBuf key;
    connector_build_mergekey(t.cc, p1, &key.b);
    EXPECT_EQ(key.str(), "0:/6:merger/123/456/17/3");

    EXPECT_EQ(connector_merge(t.cc, p3, T0), nullptr);
    EXPECT_EQ(connector_merge(t.cc, p1, T0 + 1), nullptr);
    EXPECT_TRUE(qe_ismerging(p1));
    EXPECT_EQ(entries(), 1);
    QE *merged = connector_merge(t.cc, p2, T0 + 2);
    ASSERT_NE(merged, nullptr);
    EXPECT_EQ(entries(), 0);
    EXPECT_STREQ(qe_option_get(merged, MGP_KEY_MESSAGE), "Hello big world");
    EXPECT_STREQ(qe_option_get(merged, MGP_KEY_ROUTE), "from-part-one");
    EXPECT_STREQ(qe_option_get(merged, MGP_KEY_DESTADDR), "456");
    std::string id = qe_id_s(merged);
    EXPECT_FALSE(id.empty());
    for (const char *old : {"101", "102", "103"})
        EXPECT_NE(id, old);
    EXPECT_LT(qe_option_getint(merged, MGP_KEY_CONCATSMSMAX, -1), 2);
    EXPECT_LT(qe_option_getint(merged, MGP_KEY_CONCATSMSSEQ, -1), 1);
    ASSERT_EQ(pbuf_size(qe_rare(merged)->parts), 3);
    EXPECT_EQ(pbuf_getat(qe_rare(merged)->parts, 0), p1);
    EXPECT_EQ(pbuf_getat(qe_rare(merged)->parts, 1), p2);
    EXPECT_EQ(pbuf_getat(qe_rare(merged)->parts, 2), p3);

    connector_terminateqe2(t.cc, merged, CONNECTOR_EVENT_SEND, 0, MGP_STATUS_DELIVERED, 0,
                           nullptr);
    EXPECT_EQ(finals, (std::vector<std::pair<std::string, int>>{
                          {"101", MGP_STATUS_DELIVERED},
                          {"102", MGP_STATUS_DELIVERED},
                          {"103", MGP_STATUS_DELIVERED}}));
}

// Messages that are not parts of a message of several parts, parts with bad numbers (more
// than 255 parts included) and parts on a connector without MERGE are sent as they are.
TEST_F(MergeTest, NonPartsPassThrough)
{
    struct Case {
        const char *what;
        int seq, max; // 0: no header
        bool merge;
    };
    const Case cases[] = {
        {"no header", 0, 0, true},
        {"one part", 1, 1, true},
        {"part 4 of 3", 4, 3, true},
        {"part 0 of 3", 0, 3, true},
        // A part count no concatenation header can carry must not size a merge entry.
        {"part 1 of 1000000", 1, 1000000, true},
        {"MERGE off", 1, 3, false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        if (k.merge)
            connector_setflags(t.conn, CONNECTOR_FLAGS2, CONNECTOR_FLAG2_MERGE);
        else
            connector_clearflags(t.conn, CONNECTOR_FLAGS2, CONNECTOR_FLAG2_MERGE);
        QE *qe = k.max == 0 ? qe_create() : part(k.seq, k.max, "x", "201");
        EXPECT_EQ(connector_merge(t.cc, qe, T0), qe);
        EXPECT_FALSE(qe_ismerging(qe));
        EXPECT_EQ(entries(), 0);
        qe_free0(qe);
    }
}

// Parts 1 and 3 of 3 without part 2: MERGE_EXPIRES (10 s) after the last part was fetched
// they are released one per fetch and sent singly; then their entry is gone, so the tree
// does not keep dead entries. The empty scan in between runs at most once a second.
TEST_F(MergeTest, UnmatchedPartsAreReleasedAfterExpiryAndTheEntryGoes)
{
    QE *p1 = part(1, 3, "a", "301");
    QE *p3 = part(3, 3, "c", "303");
    EXPECT_EQ(connector_merge(t.cc, p1, T0), nullptr);
    EXPECT_EQ(connector_merge(t.cc, p3, T0 + 5), nullptr); // renews the entry
    EXPECT_EQ(connector_merge_expired(t.cc, T0 + 14), nullptr);
    EXPECT_EQ(t.conn->expire_merge_after, T0 + 15);
    EXPECT_EQ(connector_merge_expired(t.cc, T0 + 15), p1);
    EXPECT_FALSE(qe_ismerging(p1));
    EXPECT_EQ(entries(), 1);
    EXPECT_EQ(connector_merge_expired(t.cc, T0 + 15), p3);
    EXPECT_EQ(entries(), 0);
    EXPECT_EQ(connector_merge_expired(t.cc, T0 + 15), nullptr);
    qe_free0(p1);
    qe_free0(p3);

    // A part that leaves its slot otherwise (finished, retried, moved) takes its entry
    // with it when it was the last one waiting.
    QE *p2 = part(2, 3, "b", "302");
    EXPECT_EQ(connector_merge(t.cc, p2, T0 + 20), nullptr);
    connector_queue_delete(t.cc, p2);
    EXPECT_EQ(entries(), 0);
    qe_free0(p2);
}

// With REJECT_UNMATCHED_FRAGMENTS the released parts are finished as rejected instead.
TEST_F(MergeTest, UnmatchedPartsAreRejectedWhenAsked)
{
    connector_setflags(t.conn, CONNECTOR_FLAGS3, CONNECTOR_FLAG3_REJECT_UNMATCHED_FRAGMENTS);
    EXPECT_EQ(connector_merge(t.cc, part(1, 3, "a", "401"), T0), nullptr);
    EXPECT_EQ(connector_merge(t.cc, part(3, 3, "c", "403"), T0), nullptr);
    EXPECT_EQ(connector_merge_expired(t.cc, T0 + 10), nullptr);
    EXPECT_EQ(connector_merge_expired(t.cc, T0 + 10), nullptr);
    EXPECT_EQ(finals, (std::vector<std::pair<std::string, int>>{{"401", MGP_STATUS_REJECTED},
                                                                {"403", MGP_STATUS_REJECTED}}));
    EXPECT_EQ(entries(), 0);
    std::string log = conlog();
    size_t first = log.find("RECEIVE ERR (info=\"15\")");
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_NE(log.find("RECEIVE ERR (info=\"15\")", first + 1), std::string::npos) << log;
}

// A part fetched twice: the earlier copy is sent at once and the later one waits; with
// REJECT_UNMATCHED_FRAGMENTS the later copy is dropped and the earlier one stays.
TEST_F(MergeTest, DuplicatePartIsSentSinglyOrDropped)
{
    for (bool reject : {false, true}) {
        SCOPED_TRACE(reject);
        if (reject)
            connector_setflags(t.conn, CONNECTOR_FLAGS3,
                               CONNECTOR_FLAG3_REJECT_UNMATCHED_FRAGMENTS);
        QE *first = part(2, 2, "b", "502");
        QE *again = part(2, 2, "b", "503");
        EXPECT_EQ(connector_merge(t.cc, first, T0), nullptr);
        QE *out = connector_merge(t.cc, again, T0);
        QE *waiting = reject ? first : again;
        if (reject) {
            EXPECT_EQ(out, nullptr); // "503" is freed
            EXPECT_NE(conlog().find("SEND ERR (info=\"15 duplicate fragment\")"),
                      std::string::npos)
                << conlog();
        } else {
            EXPECT_EQ(out, first);
            EXPECT_FALSE(qe_ismerging(first));
            qe_free0(first);
        }
        QE *merged = connector_merge(t.cc, part(1, 2, "a", "501"), T0);
        ASSERT_NE(merged, nullptr);
        EXPECT_EQ(pbuf_getat(qe_rare(merged)->parts, 1), waiting);
        EXPECT_STREQ(qe_option_get(merged, MGP_KEY_MESSAGE), "ab");
        finals.clear();
        connector_terminateqe2(t.cc, merged, CONNECTOR_EVENT_SEND, 0, MGP_STATUS_DELIVERED, 0,
                               nullptr);
        EXPECT_EQ(finals.size(), 2u);
        EXPECT_EQ(entries(), 0);
    }
}

} // namespace
