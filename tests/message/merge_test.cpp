// Reassembly of received parts: joining in part order whatever the arrival order, repeated
// parts, the time-out that delivers or rejects an incomplete message (on a driven clock),
// the merge store across a restart, and refusals on the way to the queue.
#include "message/merge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "connector/ccdlr.h"
#include "connector/ccmerge.h"
#include "connector/ccqueue.h"
#include "connector/ccreceive.h"
#include "connector/ccroute.h"
#include "connector/ccstate.h"
#include "message/dlr.h"
#include "connector/connectorinit.h"
#include "connector/connectorqe.h"
#include "daemon/dynconf3.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "message/udh.h"
#include "runtime/avl/avlkelto.h"
#include "runtime/charset.h"
#include "runtime/dirs.h"
#include "runtime/kaxthread.h"
#include "runtime/listtype.h"
#include "runtime/ll.h"
#include "runtime/pbuf.h"
#include "runtime/memory.h"
#include "runtime/xtime.h"
#include "store/ldb.h"
#include "store/qedb.h"
#include "support/ccqueuefixture.h"
#include "support/ccregistry.h"
#include "support/testutil.h"

namespace {

struct Finished {
    std::string id;
    int status;
    int error;
    int nparts;
};
std::vector<Finished> finished;

void record_terminate(connectorchild_t *cc, QE *qe, connector_event_t event, int eventflags,
                      int status, int errcode)
{
    finished.push_back({qe_id_s(qe), status, errcode, pbuf_size(qe_rare(qe)->merged_parts)});
    connector_terminateqe(cc, qe, event, eventflags, status, errcode);
}

// Frees what it is given and reports a failed enqueue, as the queue does when a save fails.
int refuse_enqueue(connectorchild_t *, connector_t *, QE *qe, int, qeid_t *)
{
    qe_free0(qe);
    return 1;
}

pbuf_t *test_connector_list(void)
{
    pbuf_t *copy = pbuf_create(16, 16, PBUF_NOFREE);
    for (int i = 0; i < pbuf_size(connectors); i++)
        pbuf_append(copy, pbuf_getat(connectors, i));
    return copy;
}

merge_in_core_t test_core(void)
{
    return {test_connector_list,      connector_getbyname,     connector_getdummychild,
            connector_createqe,       connector_copyfrompart,  connector_build_mergekey,
            connector_xroute2,        connector_addqe_and_log, record_terminate,
            connector_should_create_dlr, connector_should_create_dlr2};
}

class MergeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        list_add_registrar(LISTTYPE_LL, ll_register);
        list_add_registrar(LISTTYPE_AVL_KELTO, avl_kelto_register);
        test_seqno_open();
        record_wakeups();
        if (kaxthread_table == nullptr)
            kaxthread_init();
        connector_init();
        core_ = test_core();
        merge_in_set_core(&core_);
        dynconf3_init();
        write_file(zovdir_ / "server.cfg", "PERSISTFILES=0\n");
        dynconf3_use(dynconf3_new());
        saved_spooldir_ = spooldir;
        spooldir = xstrdup(spool_.c_str());
        registry_.add(in_.c);
        registry_.add(out_.c);
        in_.c->flags3 |= CONNECTOR_FLAG3_MERGE_IN;
        ct_ = connectorthread_create(in_.cc[0], 0);
        ct_->connector_flags[2] = in_.c->flags3;
        finished.clear();
        start_ = xgetsecs2("test");
        ct_->now.wallclock.tv_sec = start_;
        start_store();
    }
    // Loads the store as a start does. The tests drive every pass themselves at the times
    // they choose, so the worker is stopped at once: it would race them.
    static void start_store()
    {
        merge_in_init();
        merge_in_shutdown();
    }
    void TearDown() override
    {
        merge_in_shutdown();
        connectorthread_free(ct_);
        for (QE *qe : take_queued(out_.c))
            free_merged(qe);
        registry_.empty_queues();
        // What a stop leaves in memory; the saved copies stay in the store.
        pbuf_clear(in_.c->merge_in_entries);
        merge_in_cleanup();
        kax_free(spooldir);
        spooldir = saved_spooldir_;
        stop_wakeups();
        connector_init();
        dynconf3_destroy();
        // Join the stopped workers.
        EXPECT_TRUE(kaxthread_shutdown_when_finished());
    }

    static void free_merged(QE *qe)
    {
        for (int i = 0; i < pbuf_size(qe_rare(qe)->merged_parts); i++)
            qe_free0(static_cast<QE *>(pbuf_getat(qe_rare(qe)->merged_parts, i)));
        qe_free0(qe);
    }

    // Part seq of max of the message with reference ref, its id already given.
    static QE *part(int ref, int max, int seq, const std::string &text,
                    int charcode = CHARCODE_GSM7)
    {
        QE *qe = qe_create();
        qe_option_add(qe, MGP_KEY_SOURCEADDR, "4670000001");
        qe_option_add(qe, MGP_KEY_DESTADDR, "4670000002");
        qe_option_add(qe, MGP_KEY_ROUTE, "out1");
        qe_option_add2(qe, MGP_KEY_MESSAGE, text.data(), (int)text.size());
        qe_option_replaceint(qe, MGP_KEY_CHARCODE, charcode);
        qe->udh = udh_create(0);
        qe->udh->concatref = ref;
        qe->udh->concatmax = max;
        qe->udh->concatseq = seq;
        qe_db_getid(qe);
        return qe;
    }

    // Offers the part at the instance's time; the id the submitter was given.
    std::string offer(QE *qe, int expect = 1)
    {
        char idbuf[64] = "";
        EXPECT_EQ(merge_in_add(ct_, qe, idbuf), expect);
        return idbuf;
    }

    // A stop and a start, as the daemon makes them: the collections in memory go (their
    // parts stay saved) and are rebuilt from the store. The keys the store held meanwhile.
    std::vector<std::string> restart()
    {
        merge_in_shutdown();
        pbuf_clear(in_.c->merge_in_entries);
        merge_in_cleanup();
        std::vector<std::string> keys;
        leveldb_t *db = ldb_open("merge");
        ldb_foreach(
            db,
            [](const char *key, size_t keylen, const char *, size_t, time_t, void *arg) {
                static_cast<std::vector<std::string> *>(arg)->emplace_back(key, keylen);
                return 1;
            },
            &keys);
        ldb_close(db);
        std::sort(keys.begin(), keys.end());
        start_store();
        return keys;
    }

    static std::vector<std::string> part_ids(QE *qe)
    {
        std::vector<std::string> ids;
        qe_foreach_keyed_option(
            qe, MGP_KEY_PART_ID,
            [](mgp_option_t *o, void *arg) {
                static_cast<std::vector<std::string> *>(arg)->emplace_back(mgp_option_get(o));
            },
            &ids);
        return ids;
    }

    static std::string body(QE *qe)
    {
        int len = 0;
        const char *text = qe_option_get2(qe, MGP_KEY_MESSAGE, &len);
        return std::string(text != nullptr ? text : "", (size_t)len);
    }

    TempDir zovdir_;
    EnvGuard zovdir_env_{"ZOVDIR", zovdir_.c_str()};
    TempDir spool_{"zovspool"};
    char *saved_spooldir_ = nullptr;
    merge_in_core_t core_{};
    ConnectorRegistry registry_;
    QueueConnector in_{CONNECTOR_TYPE_IN, "in1"};
    QueueConnector out_{CONNECTOR_TYPE_OUT, "out1"};
    connectorthread_t *ct_ = nullptr;
    // The worker runs on the real clock: the driven one starts there, so that only the
    // test's own passes reach the expiry.
    time_t start_ = 0;
};

} // namespace

// Parts 2, 3, 1: nothing is routed until part 1 comes; then one message with the bodies in
// part order, the parts' ids in part order, no concatenation left, and nothing left saved.
TEST_F(MergeTest, PartsOutOfOrderJoinWhenTheLastArrives)
{
    QE *p1 = part(42, 3, 1, "one ");
    QE *p2 = part(42, 3, 2, "two ");
    QE *p3 = part(42, 3, 3, "three");
    std::vector<std::string> ids = {qe_id_s(p1), qe_id_s(p2), qe_id_s(p3)};
    std::string answer2 = offer(p2);
    std::string answer3 = offer(p3);
    EXPECT_TRUE(take_queued(out_.c).empty());
    std::vector<std::string> saved = ids;
    saved.erase(saved.begin());
    std::sort(saved.begin(), saved.end());
    EXPECT_EQ(restart(), saved);

    std::string answer1 = offer(p1);
    EXPECT_EQ(answer1.size(), 36u);
    EXPECT_NE(answer1, answer2);
    EXPECT_NE(answer2, answer3);

    std::vector<QE *> queued = take_queued(out_.c);
    ASSERT_EQ(queued.size(), 1u);
    QE *merged = queued[0];
    EXPECT_EQ(body(merged), "one two three");
    EXPECT_EQ(part_ids(merged), ids);
    EXPECT_EQ(qe_option_get(merged, MGP_KEY_MESSAGEIDIN), nullptr);
    EXPECT_EQ(qe_option_getint(merged, MGP_KEY_CONCATSMSMAX, -1), -1);
    EXPECT_EQ(std::string(qe_option_get(merged, MGP_KEY_DESTADDR)), "4670000002");
    ASSERT_EQ(pbuf_size(qe_rare(merged)->merged_parts), 3);
    EXPECT_EQ(pbuf_getat(qe_rare(merged)->merged_parts, 0), p1);
    QE *merged2 = static_cast<QE *>(pbuf_getat(qe_rare(merged)->merged_parts, 1));
    EXPECT_TRUE(merged2->flags & QE_FLAG_MERGED_PART);
    EXPECT_EQ(std::string(qe_option_get(merged2, MGP_KEY_MESSAGEIDIN)), answer2);
    EXPECT_EQ(pbuf_size(in_.c->merge_in_entries), 0);
    EXPECT_TRUE(restart().empty());
    free_merged(merged);
}

// The joined body takes the parts' common code, UCS2 when they differ, and 8BIT bytes as
// they are when any part is 8BIT.
TEST_F(MergeTest, BodyCodeFollowsTheParts)
{
    struct Case {
        int code1, code2;
        std::string text1, text2;
        int want_code;
        std::string want_body;
    } cases[] = {
        {CHARCODE_GSM7, CHARCODE_GSM7, "AB", "C", CHARCODE_GSM7, "ABC"},
        {CHARCODE_GSM7, CHARCODE_UCS2, "AB", std::string("\0C", 2), CHARCODE_UCS2,
         std::string("\0A\0B\0C", 6)},
        {CHARCODE_8BIT, CHARCODE_UCS2, "\x01\xff", std::string("\0C", 2), CHARCODE_8BIT,
         std::string("\x01\xff\0C", 4)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.want_code);
        pbuf_t *parts = pbuf_create(2, 2, PBUF_NOFREE);
        QE *a = part(7, 2, 1, c.text1, c.code1);
        QE *b = part(7, 2, 2, c.text2, c.code2);
        pbuf_append(parts, a);
        pbuf_append(parts, b);
        QE *merged = qe_create();
        merge_bodies(in_.c->dummychild, merged, parts);
        EXPECT_EQ(qe_option_getint(merged, MGP_KEY_CHARCODE, -1), c.want_code);
        EXPECT_EQ(qe_option_getint(merged, MGP_KEY_ORIGINAL_CHARCODE, -1), c.want_code);
        EXPECT_EQ(body(merged), c.want_body);
        qe_free0(merged);
        qe_free0(a);
        qe_free0(b);
        pbuf_free(parts);
    }
}

// A part number that comes twice keeps the later copy; the earlier one's saved record goes
// too, so a restart cannot bring it back as a message of its own.
TEST_F(MergeTest, RepeatedPartKeepsTheLaterCopy)
{
    QE *first = part(9, 2, 1, "old ");
    QE *again = part(9, 2, 1, "new ");
    QE *p2 = part(9, 2, 2, "end");
    std::string again_id = qe_id_s(again);
    std::string p2_id = qe_id_s(p2);
    offer(first);
    offer(again);
    EXPECT_EQ(restart(), std::vector<std::string>{again_id});
    offer(p2);
    std::vector<QE *> queued = take_queued(out_.c);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(body(queued[0]), "new end");
    EXPECT_EQ(part_ids(queued[0]), (std::vector<std::string>{again_id, p2_id}));
    EXPECT_TRUE(restart().empty());
    free_merged(queued[0]);
}

// Two users send two-part messages with the same source, destination and reference, their
// parts interleaved: each user's parts join only each other, and no part replaces another
// user's.
TEST_F(MergeTest, PartsOfTwoUsersWithOneReferenceStayApart)
{
    auto users_part = [](const char *user, int seq, const std::string &text) {
        QE *qe = part(0x42, 2, seq, text);
        qe_option_replace(qe, MGP_KEY_USERNAME, user);
        return qe;
    };
    offer(users_part("alice", 1, "ALICE-PART1-"));
    offer(users_part("bob", 1, "BOB-PART1-"));
    offer(users_part("alice", 2, "ALICE-PART2"));
    offer(users_part("bob", 2, "BOB-PART2"));
    std::vector<QE *> queued = take_queued(out_.c);
    std::vector<std::pair<std::string, std::string>> got;
    for (QE *qe : queued) {
        const char *user = qe_option_get(qe, MGP_KEY_USERNAME);
        got.emplace_back(user != nullptr ? user : "", body(qe));
        free_merged(qe);
    }
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                       {"alice", "ALICE-PART1-ALICE-PART2"}, {"bob", "BOB-PART1-BOB-PART2"}}));
    EXPECT_TRUE(restart().empty());
}

// A lone part 1 of 2 waits MERGE_EXPIRES (10) seconds; at the first pass after that it is
// routed on its own, or rejected with 19 on a REJECT_UNMATCHED_FRAGMENTS connector. Either
// way its saved copy goes.
TEST_F(MergeTest, IncompleteMessageTimesOut)
{
    for (bool reject : {false, true}) {
        SCOPED_TRACE(reject ? "reject" : "deliver");
        finished.clear();
        if (reject)
            in_.c->flags3 |= CONNECTOR_FLAG3_REJECT_UNMATCHED_FRAGMENTS;
        QE *lone = part(reject ? 2 : 1, 2, 1, "half");
        std::string id = qe_id_s(lone);
        offer(lone);
        merge_connector(in_.c, start_ + 10);
        EXPECT_EQ(pbuf_size(in_.c->merge_in_entries), 1);
        EXPECT_TRUE(take_queued(out_.c).empty());

        merge_connector(in_.c, start_ + 11);
        EXPECT_EQ(pbuf_size(in_.c->merge_in_entries), 0);
        std::vector<QE *> queued = take_queued(out_.c);
        if (reject) {
            EXPECT_TRUE(queued.empty());
            ASSERT_EQ(finished.size(), 1u);
            EXPECT_EQ(finished[0].id, id);
            EXPECT_EQ(finished[0].status, MGP_STATUS_REJECTED);
            EXPECT_EQ(finished[0].error, 19);
        } else {
            ASSERT_EQ(queued.size(), 1u);
            EXPECT_EQ(queued[0], lone);
            EXPECT_EQ(body(lone), "half");
            EXPECT_TRUE(finished.empty());
            free_merged(queued[0]);
        }
        EXPECT_TRUE(restart().empty());
    }
}

// A part refused for want of its siblings is reported to its submitter, once, when it asked
// for a report: the report names the id the submitter was given, and carries the refusal.
TEST_F(MergeTest, RefusedPartIsReportedToItsSubmitter)
{
    static std::vector<QE *> reports;
    reports.clear();
    ASSERT_EQ(dlr_init(), 0);
    dlr_services_t saved = dlr_services;
    dlr_services.handle_received = [](connectorchild_t *, QE *qe, qeid_t *, vbuf_t *) {
        reports.push_back(qe);
        return 0;
    };
    in_.c->flags3 |= CONNECTOR_FLAG3_REJECT_UNMATCHED_FRAGMENTS;
    in_.c->force_dlr_in = -1; // what a section without FORCE_DLR_IN gives
    QE *asked = part(7, 2, 1, "half");
    qe_option_replaceint(asked, MGP_KEY_DLR, 1);
    std::string id = qe_id_s(asked);
    std::string answer = offer(asked);
    QE *silent = part(8, 2, 1, "other half");
    offer(silent);
    merge_connector(in_.c, start_ + 11);

    EXPECT_EQ(finished.size(), 2u);
    ASSERT_EQ(reports.size(), 1u);
    QE *report = reports[0];
    EXPECT_EQ(qe_option_getint(report, MGP_KEY_MSGTYPE, -1), MGP_MSGTYPE_DLR);
    EXPECT_EQ(qe_option_getint(report, MGP_KEY_STATUS, -1), MGP_STATUS_REJECTED);
    EXPECT_STREQ(qe_option_get(report, MGP_KEY_MESSAGEIDIN), answer.c_str());
    EXPECT_STREQ(qe_option_get(report, MGP_KEY_ORIGID), id.c_str());
    EXPECT_EQ(qe_option_getint(report, MGP_KEY_MESSAGE_ERROR, -1), 19);
    EXPECT_STREQ(qe_option_get(report, MGP_KEY_DESTADDR), "4670000002");
    for (QE *qe : reports)
        qe_free0(qe);
    dlr_services = saved;
    dlr_shutdown();
}

// Messages that are not parts, or whose numbers cannot be slotted, go their normal way and
// leave nothing saved.
TEST_F(MergeTest, WhatIsNotTakenIn)
{
    struct Case {
        const char *what;
        int max, seq;
        bool merge_in;
    } cases[] = {
        {"one part", 1, 1, true},
        {"part 0", 2, 0, true},
        {"part 3 of 2", 2, 3, true},
        {"more parts than a header can count", 300, 1, true},
        {"MERGE_IN off", 2, 1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ct_->connector_flags[2] = c.merge_in ? CONNECTOR_FLAG3_MERGE_IN : 0;
        QE *qe = part(5, c.max, c.seq, "x");
        offer(qe, 0);
        qe_free0(qe);
    }
    QE *plain = qe_create();
    ct_->connector_flags[2] = CONNECTOR_FLAG3_MERGE_IN;
    offer(plain, 0);
    qe_free0(plain);
    EXPECT_EQ(pbuf_size(in_.c->merge_in_entries), 0);
    EXPECT_TRUE(restart().empty());
}

// A part the store cannot keep is not answered as kept, where a crash would lose it: it goes
// its normal way as it came, and nothing waits for its siblings.
TEST_F(MergeTest, PartTheStoreCannotKeepGoesItsNormalWay)
{
    merge_in_shutdown();
    merge_in_cleanup(); // the store is closed
    QE *p = part(21, 2, 1, "x");
    qe_option_add(p, MGP_KEY_MESSAGEIDIN, "from-the-peer");
    int dlr = p->wants_dlr;
    EXPECT_EQ(offer(p, 0), "");
    EXPECT_STREQ(qe_option_get(p, MGP_KEY_MESSAGEIDIN), "from-the-peer");
    EXPECT_EQ(p->wants_dlr, dlr);
    EXPECT_EQ(pbuf_size(in_.c->merge_in_entries), 0);
    start_store();
    EXPECT_TRUE(restart().empty());
    qe_free0(p);
}

// After a restart the saved part of an unfinished message is collected again, with a fresh
// expiry, and joins the part that comes later.
TEST_F(MergeTest, SavedPartsAreCollectedAgainAfterARestart)
{
    QE *p1 = part(11, 2, 1, "before ");
    std::string p1_id = qe_id_s(p1);
    offer(p1);
    time_t before = xgetsecs2("test");
    EXPECT_EQ(restart(), std::vector<std::string>{p1_id});
    ASSERT_EQ(pbuf_size(in_.c->merge_in_entries), 1);
    auto *info = static_cast<merge_in_info_t *>(pbuf_getat(in_.c->merge_in_entries, 0));
    EXPECT_GE(info->expires, before + 10);

    offer(part(11, 2, 2, "after"));
    std::vector<QE *> queued = take_queued(out_.c);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(body(queued[0]), "before after");
    EXPECT_EQ(part_ids(queued[0])[0], p1_id);
    EXPECT_TRUE(restart().empty());
    free_merged(queued[0]);
}

// A joined message without a route is rejected with 20 together with its parts; one that
// the queue refuses has its parts rejected with the queue's code instead of left unfinished.
TEST_F(MergeTest, JoinedMessageThatCannotBeQueued)
{
    QE *a = part(3, 2, 1, "a");
    QE *b = part(3, 2, 2, "b");
    qe_option_delete(a, MGP_KEY_ROUTE);
    offer(a);
    offer(b);
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0].status, MGP_STATUS_REJECTED);
    EXPECT_EQ(finished[0].error, 20);
    EXPECT_EQ(finished[0].nparts, 2);
    EXPECT_TRUE(restart().empty());

    finished.clear();
    core_.addqe_and_log = refuse_enqueue;
    merge_in_set_core(&core_);
    QE *c = part(4, 2, 1, "c");
    QE *d = part(4, 2, 2, "d");
    std::vector<std::string> ids = {qe_id_s(c), qe_id_s(d)};
    offer(c);
    offer(d);
    ASSERT_EQ(finished.size(), 2u);
    for (size_t i = 0; i < 2; i++) {
        EXPECT_EQ(finished[i].id, ids[i]);
        EXPECT_EQ(finished[i].status, MGP_STATUS_REJECTED);
        EXPECT_EQ(finished[i].error, 1);
    }
    EXPECT_TRUE(restart().empty());
    EXPECT_TRUE(take_queued(out_.c).empty());
}

// A part that asked for a report keeps asking across a restart: the message joined after it
// wants its report, and the part has its record, though the later part asked for none.
TEST_F(MergeTest, ReportRequestOfASavedPartSurvivesARestart)
{
    ASSERT_EQ(dlr_init(), 0);
    in_.c->force_dlr_in = -1; // what a section without FORCE_DLR_IN gives
    QE *p1 = part(12, 2, 1, "asked ");
    qe_option_replaceint(p1, MGP_KEY_DLR, 1);
    std::string p1_id = qe_id_s(p1);
    offer(p1);
    restart();

    offer(part(12, 2, 2, "silent"));
    std::vector<QE *> queued = take_queued(out_.c);
    ASSERT_EQ(queued.size(), 1u);
    QE *merged = queued[0];
    EXPECT_EQ(merged->wants_dlr & 1, 1);
    dlr_t *own = dlr_extractbyqe(merged);
    EXPECT_NE(own, nullptr);
    dlr_release(own);
    dlr_t *of_part = dlr_extractbyid(p1_id.c_str());
    EXPECT_NE(of_part, nullptr);
    dlr_release(of_part);
    free_merged(merged);
    dlr_shutdown();
}
