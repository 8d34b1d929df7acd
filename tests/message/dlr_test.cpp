// Report records and their indexes: making a message's record, holds across threads, the
// SMSC-id index, limits, loading and settings.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "connector/connector.h"
#include "daemon/dynconf3.h"
#include "message/dlr.h"
#include "message/dlrindex.h"
#include "message/mgp.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "runtime/memory.h"
#include "runtime/pbuf.h"
#include "runtime/xtime.h"
#include "support/ccfixture.h"
#include "support/dlrfixture.h"
#include "support/testutil.h"

namespace {

struct DlrRecordTest : DlrFixture {};

TEST_F(DlrRecordTest, RecordRemembersTheMessageAsReceived)
{
    mgp_option_add(&in.conn->oh_default, MGP_KEY_DLREXPIRES, "600");
    mgp_option_add(&in.conn->oh_default, MGP_KEY_DLRADDRESS, "dlr@in");
    QE *qe = message("100", "456", "src");
    qe_option_add(qe, MGP_KEY_ORIGDESTADDR, "123");
    qe_option_addint(qe, MGP_KEY_DESTADDRTON, 1);
    qe_option_add(qe, MGP_KEY_PART_ID, "a");
    qe_option_add(qe, MGP_KEY_PART_ID, "b");
    qe_option_add(qe, MGP_KEY_MCC, "262");
    dlr_add(in.cc, qe, 5);

    dlr_t *dlr = dlr_extractbyid("100");
    ASSERT_NE(dlr, nullptr);
    EXPECT_EQ(dlr->status, 1);
    EXPECT_TRUE(dlr->flags & DLR_FLAG_FAKE);
    EXPECT_STREQ(dlr->destaddr, "456");
    EXPECT_EQ(buf_text(dlr->destaddrin->address), "123");
    EXPECT_EQ(dlr->destaddrin->ton, 1);
    EXPECT_STREQ(dlr->sourceaddr, "src");
    EXPECT_STREQ(dlr->connectorname, "in");
    EXPECT_STREQ(dlr->dlraddress, "dlr@in");
    EXPECT_EQ(dlr->expires, dlr->created + 600);
    ASSERT_NE(dlr->parts, nullptr);
    ASSERT_EQ(pbuf_size(dlr->parts), 2);
    EXPECT_STREQ((char *)pbuf_getat(dlr->parts, 0), "a");
    EXPECT_STREQ((char *)pbuf_getat(dlr->parts, 1), "b");
    EXPECT_EQ(dlr->keywordin, nullptr);
    EXPECT_STREQ(mgp_oh_get2(&dlr->options, MGP_KEY_MCC, nullptr), "262");
    EXPECT_EQ((dlr->flags & DLR_FLAG_EXPIRES_STATUS) >> 4, MGP_STATUS_UNKNOWN);
    dlr_release(dlr);
    qe_free0(qe);

    // No destination, no record; reports and modify requests never have one.
    QE *nodest = qe_create();
    qe_option_add(nodest, MGP_KEY_ID, "101");
    dlr_add(in.cc, nodest, 1);
    EXPECT_EQ(dlr_extractbyid("101"), nullptr);
    qe_option_addint(nodest, MGP_KEY_MSGTYPE, MGP_MSGTYPE_DLR);
    EXPECT_EQ(dlr_extractbyqe(nodest), nullptr);
    qe_free0(nodest);
}

// A move, reroute or proxy relay adds the message again: the one record is refreshed, also
// while another thread holds it, and no second record ever stands under the id.
TEST_F(DlrRecordTest, AddingAgainRefreshesTheOneRecord)
{
    QE *qe = message("200", "4917000", "src");
    dlr_add(in.cc, qe, 1);
    dlr_t *first = dlr_extractbyid("200");
    ASSERT_NE(first, nullptr);

    qe_option_add(qe, MGP_KEY_DESTADDR, "4917111");
    std::atomic<bool> done{false};
    std::thread adder([&] {
        dlr_add(in.cc, qe, 3);
        done = true;
    });
    // The adder waits for the hold to end.
    EXPECT_FALSE(wait_until([&] { return done.load(); }, std::chrono::milliseconds(100)));
    dlr_release(first);
    adder.join();

    EXPECT_EQ(records(), 1);
    dlr_t *again = dlr_extractbyid("200");
    ASSERT_EQ(again, first);
    EXPECT_EQ(again->status, 3);
    EXPECT_STREQ(again->destaddr, "4917111");
    EXPECT_EQ(again->busy, 1);
    dlr_release(again);
    qe_free0(qe);
}

TEST_F(DlrRecordTest, HeldRecordIsWaitedForAndRemovedByItsLastHolder)
{
    QE *qe = message("300", "4917000", "src");
    dlr_add(in.cc, qe, 1);
    dlr_t *dlr = dlr_extractbyid("300");
    ASSERT_NE(dlr, nullptr);

    std::atomic<dlr_t *> other{nullptr};
    std::thread t([&] { other = dlr_extractbyid("300"); });
    dlr_release(dlr);
    t.join();
    ASSERT_EQ(other.load(), dlr);

    // Removed while held: invisible at once, gone at the release.
    dlr_remove(dlr);
    EXPECT_TRUE(dlr->flags & DLR_FLAG_FREEIT);
    EXPECT_EQ(dlr_extractbyid("300"), nullptr);
    EXPECT_EQ(records(), 1);
    dlr_release(dlr);
    EXPECT_EQ(records(), 0);
    EXPECT_EQ(dlr_extractbyid("300"), nullptr);
    qe_free0(qe);
}

// The export (like the cancel and modify searches) reads records that a sender or a submit
// response holds while it replaces their addresses and SMSC id: never a text already freed.
TEST_F(DlrRecordTest, ReadersOfHeldRecordsNeverMeetAFreedText)
{
    out.conn->dlrminmatchlength = 1; // the send rewrites the addresses as formatted
    QE *qe = message("350", "4917000", "src");
    dlr_add(in.cc, qe, 1);
    FILE *sink = fopen("/dev/null", "w");
    ASSERT_NE(sink, nullptr);
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop.load())
            dlr_export(sink);
    });
    vbuf_t source, dest;
    vbuf_init0(&source);
    vbuf_init0(&dest);
    for (int i = 0; i < 2000; i++) {
        std::string n = std::to_string(i);
        vbuf_init(&source);
        vbuf_append(&source, ("src" + n).c_str());
        vbuf_init(&dest);
        vbuf_append(&dest, ("49170" + n).c_str());
        dlr_setsubmitted_or_fake(out.cc, qe, &source, &dest);
        dlr_update(out.cc, qe, ("k" + n).c_str());
    }
    stop = true;
    reader.join();
    fclose(sink);
    vbuf_freeptr(&source);
    vbuf_freeptr(&dest);
    dlr_t *dlr = dlr_extractbyid("350");
    ASSERT_NE(dlr, nullptr);
    EXPECT_STREQ(dlr->destaddr, "491701999");
    EXPECT_STREQ(dlr->keyword, "k1999");
    dlr_release(dlr);
    qe_free0(qe);
}

TEST_F(DlrRecordTest, NewSmscIdLeavesTheOldIdsIndex)
{
    QE *qe = message("400", "4917000", "src");
    dlr_add(in.cc, qe, 1);
    dlr_t *dlr = dlr_extractbyid("400");
    ASSERT_NE(dlr, nullptr);
    dlr->keyword = xstrdup("0123");
    dlr_save(dlr);
    EXPECT_EQ(dlr->keyword_without_0, dlr->keyword + 1);
    dlr_save(dlr); // saved twice: still one entry
    EXPECT_EQ(kw_count("123"), 1);

    // A resend after a retry brings a new SMSC id.
    kax_free(dlr->keyword);
    dlr->keyword = xstrdup("456");
    dlr_save(dlr);
    EXPECT_EQ(kw_count("123"), 0);
    EXPECT_EQ(kw_count("456"), 1);
    dlr_release(dlr);

    EXPECT_EQ(find_by_keyword("123"), nullptr);
    dlr_t *found = find_by_keyword("000456");
    EXPECT_EQ(found, dlr);
    dlr_release(found);

    // Removing it leaves no entry behind in any index.
    dlr_remove(dlr);
    EXPECT_EQ(records(), 0);
    EXPECT_TRUE(dlr_engine.kwmap.empty());
    EXPECT_TRUE(dlr_engine.trimlist.empty());
    qe_free0(qe);
}

// A record saved under an id already cached (a legacy spool file read after the store)
// replaces the cached one, at once or at its holder's release: no ordered index may keep
// the replaced record, which is freed.
TEST_F(DlrRecordTest, ReplacedRecordLeavesNoOrderedEntry)
{
    for (bool held : {false, true}) {
        QE *qe = message("700", "4917000", "src");
        dlr_add(in.cc, qe, 1);
        qe_free0(qe);
        dlr_t *old = held ? dlr_extractbyid("700") : nullptr;
        dlr_t *dlr = dlr_create();
        dlr->id = xstrdup("700");
        dlr->created = xgetsecs2("test");
        dlr->expires = dlr->created + 600;
        dlr_save(dlr);
        dlr_release(old);

        EXPECT_EQ(records(), 1) << held;
        for (const dlr_orderlist_t *list : {&dlr_engine.trimlist, &dlr_engine.list_expires}) {
            ASSERT_EQ(list->size(), 1u) << held;
            EXPECT_EQ(list->begin()->dlr, dlr) << held;
        }
        dlr_remove(dlr);
        EXPECT_TRUE(dlr_engine.trimlist.empty()) << held;
        EXPECT_TRUE(dlr_engine.list_expires.empty()) << held;
    }
}

// The stored copy under the id belongs to the replacing record: what the replaced record's
// holder changed meanwhile is not written over it at the release.
TEST_F(DlrRecordTest, ReplacedRecordKeepsItsChangesOutOfTheStore)
{
    QE *qe = message("710", "4917000", "src");
    dlr_add(in.cc, qe, 1);
    qe_free0(qe);
    dlr_t *old = dlr_extractbyid("710");
    ASSERT_NE(old, nullptr);
    old->keyword = xstrdup("old");
    dlr_flags_change(old, DLR_FLAG_CHANGED, 0);

    dlr_t *dlr = dlr_create();
    dlr->id = xstrdup("710");
    dlr->created = xgetsecs2("test");
    dlr->expires = dlr->created + 600;
    dlr->keyword = xstrdup("new");
    ASSERT_EQ(dlr_save(dlr), 0);
    dlr_release(old);

    dlr_shutdown();
    ASSERT_EQ(dlr_init(), 0);
    ASSERT_EQ(dlr_import(0), 0);
    dlr_t *loaded = dlr_extractbyid("710");
    ASSERT_NE(loaded, nullptr);
    EXPECT_STREQ(loaded->keyword, "new");
    dlr_release(loaded);
}

TEST_F(DlrRecordTest, SendingWithoutRecordMakesAFakeOne)
{
    out.conn->dlrminmatchlength = 4;
    out.conn->dlr_expires_status = MGP_STATUS_FAILED;
    QE *qe = message("500", "4917000", "src");
    TestBuf src, dst;
    vbuf_append(&src.b, "src-out");
    vbuf_append(&dst.b, "0049 17000");
    dlr_setsubmitted_or_fake(out.cc, qe, &src.b, &dst.b);
    dlr_t *dlr = dlr_extractbyid("500");
    ASSERT_NE(dlr, nullptr);
    EXPECT_TRUE(dlr->flags & DLR_FLAG_FAKE);
    EXPECT_STREQ(dlr->connectorname, "out");
    EXPECT_STREQ(dlr->sourceaddr, "src-out");
    EXPECT_STREQ(dlr->destaddr, "0049 17000");
    EXPECT_GT(dlr->submitted, 0);
    EXPECT_EQ((dlr->flags & DLR_FLAG_EXPIRES_STATUS) >> 4, MGP_STATUS_FAILED);
    dlr_release(dlr);
    qe_free0(qe);
}

TEST_F(DlrRecordTest, LoadedRecordsAndLimits)
{
    configure("DLRSSIZE=2\n");
    EXPECT_EQ(dlrssize_reject, 5002);
    time_t now = xgetsecs2("test");
    dlr_t *old = dlr_create();
    old->expires = now - 86401;
    EXPECT_EQ(dlr_allow_load(old, now), 0);
    old->expires = now - 86400;
    EXPECT_EQ(dlr_allow_load(old, now), 1);
    dlr_free(old);

    for (const char *id : {"1", "2"}) {
        dlr_t *dlr = dlr_create();
        dlr->id = xstrdup(id);
        dlr->expires = now + 100;
        dlr->keyword = xstrdup("77");
        dlr_cache_from_load(dlr);
    }
    // A second copy of a cached id is dropped; the cached record stays usable.
    dlr_t *copy = dlr_create();
    copy->id = xstrdup("1");
    dlr_cache_from_load(copy);
    EXPECT_EQ(records(), 2);
    dlr_t *one = dlr_extractbyid("1");
    ASSERT_NE(one, nullptr);
    EXPECT_TRUE(one->flags & DLR_FLAG_STORED);
    dlr_release(one);
    EXPECT_EQ(kw_count("77"), 2);

    dlr_t *more = dlr_create();
    more->expires = now + 100;
    EXPECT_EQ(dlr_allow_load(more, now), 0); // DLRSSIZE reached
    dlr_free(more);
    dlr_flush(1);
    EXPECT_EQ(records(), 2);

    configure("DLRSSIZE_REJECT=-1\n");
    EXPECT_EQ(dlr_allow_new(), 1);
    // Negative: no limit, neither to loading nor to new records.
    configure("DLRSSIZE=-1\n");
    EXPECT_EQ(dlrssize_reject, -1);
    more = dlr_create();
    more->expires = now + 100;
    EXPECT_EQ(dlr_allow_load(more, now), 1);
    dlr_free(more);
    EXPECT_EQ(dlr_allow_new(), 1);
    configure("DLRSSIZE=10\nDLRSSIZE_REJECT=2\n");
    EXPECT_EQ(dlr_allow_new(), 0);
}

TEST_F(DlrRecordTest, DelaySettings)
{
    struct {
        const char *cfg;
        long sec, usec;
    } cases[] = {{"DLR_DELAY=2.5\n", 2, 500000}, {"DLR_DELAY=0\n", 0, 0}, {"", 1, 0}};
    for (auto &c : cases) {
        configure(c.cfg);
        EXPECT_EQ(dlr_delay.tv_sec, c.sec) << c.cfg;
        EXPECT_EQ(dlr_delay.tv_usec, c.usec) << c.cfg;
        dlr_t *dlr = dlr_create();
        EXPECT_EQ(dlr->delay.tv_usec, c.usec);
        dlr_free(dlr);
    }
}

TEST_F(DlrRecordTest, ZovIdIsPartIdThenMessageIdInThenId)
{
    QE *qe = message("600", "1", nullptr);
    EXPECT_STREQ(dlr_get_zov_id(qe), "600");
    qe_option_add(qe, MGP_KEY_MESSAGEIDIN, "in-7");
    EXPECT_STREQ(dlr_get_zov_id(qe), "in-7");
    qe_option_add(qe, MGP_KEY_PART_ID, "p1");
    EXPECT_STREQ(dlr_get_zov_id(qe), "p1");
    qe_free0(qe);
}

} // namespace
