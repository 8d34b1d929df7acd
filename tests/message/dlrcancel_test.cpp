// Cancel and modify requests against report records: only the asking user's messages,
// queued ones deleted in the gateway, ones at the SMSC cancelled there.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "connector/connector.h"
#include "message/dlr.h"
#include "message/dlrindex.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "runtime/memory.h"
#include "support/dlrfixture.h"

namespace {

std::mutex g_mu;
std::vector<QE *> g_handed;            // delete requests handed to the connector core
std::vector<std::string> g_deleted;    // queued messages deleted by id
std::vector<std::string> g_forwarded;  // "keyword dest source" of forwarded cancels

QE *build_delete(connectorchild_t *, dlrinfo_t *info, int, int)
{
    std::lock_guard<std::mutex> l(g_mu);
    g_forwarded.push_back(std::string(vbuf_notnull(&info->keyword)) + " " + vbuf_notnull(&info->destaddr) + " " +
                          vbuf_notnull(&info->sourceaddr));
    QE *qe = qe_create();
    qe_option_addint(qe, MGP_KEY_MSGTYPE, MGP_MSGTYPE_DELETE);
    return qe;
}

int hand(connectorchild_t *, QE *qe, qeid_t *, vbuf_t *)
{
    std::lock_guard<std::mutex> l(g_mu);
    g_handed.push_back(qe);
    return 0;
}

int routeto(connectorchild_t *cc, QE *qe, int, connector_t *, qeid_t *)
{
    return hand(cc, qe, nullptr, nullptr);
}

struct DlrCancelTest : DlrFixture {
    void SetUp() override
    {
        DlrFixture::SetUp();
        login("alice");
        dlr_services = dlr_services_t{};
        dlr_services.build_forward_delete_qe = build_delete;
        dlr_services.handle_received = hand;
        dlr_services.routeto = routeto;
        dlr_services.delete_qe = [](connectorchild_t *, const char *id) {
            std::lock_guard<std::mutex> l(g_mu);
            g_deleted.push_back(id);
            return 0;
        };
        dlr_services.createqe = [](connectorchild_t *) { return qe_create(); };
        dlr_services.setformattedaddresses = [](connectorchild_t *, QE *qe, vbuf_t *s, vbuf_t *d) {
            qe_option_add(qe, MGP_KEY_SOURCEADDR, vbuf_notnull(s));
            qe_option_add(qe, MGP_KEY_DESTADDR, vbuf_notnull(d));
            return 0;
        };
    }
    void TearDown() override
    {
        std::lock_guard<std::mutex> l(g_mu);
        for (QE *qe : g_handed)
            qe_free0(qe);
        g_handed.clear();
        g_deleted.clear();
        g_forwarded.clear();
        dlr_services = dlr_services_t{};
        DlrFixture::TearDown();
    }
    void login(const char *user)
    {
        mutex_lock(in.cc->userlock);
        kax_free(in.cc->username);
        in.cc->username = user != nullptr ? xstrdup(user) : nullptr;
        mutex_unlock(in.cc->userlock);
    }
    // A message of user to dest (as received: origdest) with request value; answered by the
    // SMSC with kw unless kw is NULL. The message is the caller's.
    QE *sent(const char *id, const char *user, const char *dest, const char *origdest, const char *kw, int value = 1)
    {
        QE *qe = message(id, dest, "src");
        qe_option_add(qe, MGP_KEY_USERNAME, user);
        if (origdest != nullptr)
            qe_option_add(qe, MGP_KEY_ORIGDESTADDR, origdest);
        dlr_add(in.cc, qe, value);
        if (kw != nullptr)
            dlr_update(out.cc, qe, kw);
        return qe;
    }
    static bool present(const char *id)
    {
        mutex_lock(dlr_engine.busy_lock);
        bool p = dlr_engine.idmap.count(id) != 0;
        mutex_unlock(dlr_engine.busy_lock);
        return p;
    }
    static int32_t flags_of(const char *id)
    {
        mutex_lock(dlr_engine.busy_lock);
        auto it = dlr_engine.idmap.find(id);
        int32_t f = it == dlr_engine.idmap.end() ? -1 : it->second->flags;
        mutex_unlock(dlr_engine.busy_lock);
        return f;
    }
    // One cancel search as a cancel handler runs it; the number of queued entries.
    int cancel(const char *source, const char *dest, const char *kw)
    {
        dlr_messageinfo_array_t *forwarded = nullptr;
        dlr_messageinfo_array_t *result = dlr_delete_qe(in.cc, source, dest, kw, &forwarded);
        dlr_forward_cancel(in.cc, forwarded, 1, 1);
        int n = (int)result->size();
        dlr_messageinfo_array_free(result);
        dlr_messageinfo_array_free(forwarded);
        return n;
    }
};

TEST_F(DlrCancelTest, CancelReachesOnlyTheUsersMatchingMessages)
{
    std::vector<QE *> qes = {
        sent("1", "alice", "00123", "123", "A1"),  // at the SMSC, received as 123
        sent("2", "alice", "456", nullptr, nullptr), // still queued
        sent("3", "bob", "123", nullptr, "B1"),     // another user's
        sent("4", "alice", "123", nullptr, "F1", 4), // fake
    };

    EXPECT_EQ(cancel(nullptr, "123", nullptr), 0);
    std::sort(g_forwarded.begin(), g_forwarded.end());
    EXPECT_EQ(g_forwarded, (std::vector<std::string>{"A1 00123 src", "F1 123 src"}));
    EXPECT_EQ(g_handed.size(), 2u);
    EXPECT_TRUE(present("1")); // ends with the SMSC's report of the cancelled message
    EXPECT_FALSE(present("4")); // a fake record goes at once
    EXPECT_TRUE(present("3"));

    // Criteria that name nothing, and a session without a user, reach nothing.
    g_forwarded.clear();
    EXPECT_EQ(cancel(nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(cancel("", "", ""), 0);
    login(nullptr);
    EXPECT_EQ(cancel(nullptr, "456", nullptr), 0);
    login("bob");
    EXPECT_EQ(cancel(nullptr, "456", nullptr), 0);
    EXPECT_TRUE(g_forwarded.empty());
    EXPECT_TRUE(g_deleted.empty());

    // A queued message is deleted in the gateway; its SMSC answer forwards the cancel.
    login("alice");
    EXPECT_EQ(cancel(nullptr, nullptr, "2"), 1);
    EXPECT_EQ(g_deleted, std::vector<std::string>{"2"});
    EXPECT_NE(flags_of("2") & DLR_FLAG_CANCEL_PENDING, 0);
    size_t before = g_handed.size();
    dlr_update(out.cc, qes[1], "C2");
    EXPECT_EQ(g_handed.size(), before + 1);
    EXPECT_EQ(g_forwarded.back(), "C2 456 src");
    for (QE *qe : qes)
        qe_free0(qe);
}

// A record another thread holds is passed by unread: its holder may be replacing the very
// strings the search compares (a submit response bringing the SMSC id).
TEST_F(DlrCancelTest, CancelLeavesHeldRecordsUnread)
{
    QE *qe = sent("1", "alice", "123", nullptr, "A1");
    dlr_t *held = dlr_extractbyid("1");
    ASSERT_NE(held, nullptr);
    // Midway through a replacement: the old text is freed, the new one not yet set.
    kax_free(held->xusername);
    EXPECT_EQ(cancel(nullptr, "123", nullptr), 0);
    EXPECT_TRUE(g_forwarded.empty());
    held->xusername = xstrdup("alice");
    dlr_release(held);
    EXPECT_EQ(cancel(nullptr, "123", nullptr), 0);
    EXPECT_EQ(g_forwarded, std::vector<std::string>{"A1 123 src"});
    qe_free0(qe);
}

// An SMPP cancel_sm without message_id hands over an empty id: the addresses alone decide.
TEST_F(DlrCancelTest, EmptyIdCancelsByTheAddresses)
{
    std::vector<QE *> qes = {sent("1", "alice", "123", nullptr, "A1"), sent("2", "alice", "456", nullptr, nullptr)};
    EXPECT_EQ(cancel("src", "456", ""), 1);
    EXPECT_EQ(g_deleted, std::vector<std::string>{"2"});
    EXPECT_TRUE(g_forwarded.empty());
    EXPECT_EQ(cancel("", "123", ""), 0);
    EXPECT_EQ(g_forwarded, std::vector<std::string>{"A1 123 src"});
    for (QE *qe : qes)
        qe_free0(qe);
}

TEST_F(DlrCancelTest, ModifyChangesTheUsersRecords)
{
    std::vector<QE *> qes = {sent("1", "alice", "123", nullptr, "A1"), sent("2", "bob", "123", nullptr, "B1")};
    dlr_modify(in.cc, nullptr, "123", nullptr, 4);
    EXPECT_NE(flags_of("1") & DLR_FLAG_FAKE, 0);
    EXPECT_EQ(flags_of("2") & DLR_FLAG_FAKE, 0);
    dlr_modify(in.cc, nullptr, "123", nullptr, 1);
    EXPECT_EQ(flags_of("1") & DLR_FLAG_FAKE, 0);
    dlr_modify(in.cc, nullptr, nullptr, nullptr, 0); // names nothing
    EXPECT_TRUE(present("1"));
    dlr_modify(in.cc, nullptr, "123", nullptr, 0);
    EXPECT_FALSE(present("1"));
    EXPECT_TRUE(present("2"));
    for (QE *qe : qes)
        qe_free0(qe);
}

TEST_F(DlrCancelTest, ModifyStatusMakesChangesAndRemovesTheRecord)
{
    QE *qe = message("9", "123", "src");
    dlr_modify_status(in.cc, qe, 1); // from none: a record is made
    EXPECT_EQ(qe_option_getint(qe, MGP_KEY_DLR, -1), 1);
    ASSERT_TRUE(present("9"));
    dlr_modify_status(in.cc, qe, 5); // the fake bit changes
    EXPECT_NE(flags_of("9") & DLR_FLAG_FAKE, 0);
    dlr_modify_status(in.cc, qe, 1);
    EXPECT_EQ(flags_of("9") & DLR_FLAG_FAKE, 0);
    dlr_modify_status(in.cc, qe, 3); // other bits only: nothing changes
    EXPECT_EQ(qe_option_getint(qe, MGP_KEY_DLR, -1), 1);
    dlr_modify_status(in.cc, qe, 0);
    EXPECT_EQ(qe_option_getint(qe, MGP_KEY_DLR, -1), 0);
    EXPECT_FALSE(present("9"));
    qe_free0(qe);
}

TEST_F(DlrCancelTest, DeleteForUserCancelsTheUsersMessagesAtTheSmsc)
{
    std::vector<QE *> qes = {sent("1", "alice", "111", nullptr, "A1"), sent("2", "alice", "222", nullptr, nullptr),
                             sent("3", "bob", "333", nullptr, "B1")};
    connectorthread_t *ct = connectorthread_create(in.cc, 0);
    vbuf_append(&ct->username, "alice");
    dlr_delete_for_user(ct);
    ASSERT_EQ(g_handed.size(), 1u);
    EXPECT_EQ(qe_option_getint(g_handed[0], MGP_KEY_MSGTYPE, 0), MGP_MSGTYPE_DELETE);
    EXPECT_STREQ(qe_option_get(g_handed[0], MGP_KEY_MESSAGEID), "A1");
    EXPECT_STREQ(qe_option_get(g_handed[0], MGP_KEY_DESTADDR), "111");
    EXPECT_TRUE(present("1")); // records are left as they are
    connectorthread_free(ct);
    for (QE *qe : qes)
        qe_free0(qe);
}

} // namespace
