// Queue administration: query, delete, move, reschedule and listings by id and user, with
// who may reach which message; a listing's callback working on copies while fetches take
// and free the queued messages; a moved message keeping its one report record.
#include "connector/ccadmin.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <string>
#include <vector>

#include "connector/ccfetch.h"
#include "connector/ccqueue.h"
#include "connector/ccstate.h"
#include "connector/ccuser.h"
#include "connector/connectorinit.h"
#include "daemon/dynconf3.h"
#include "message/dlr.h"
#include "message/mgp.h"
#include "message/mgpkeys.h"
#include "message/orphans.h"
#include "message/qe.h"
#include "runtime/avl/avlkelto.h"
#include "runtime/listtype.h"
#include "runtime/ll.h"
#include "runtime/memory.h"
#include "runtime/mutex.h"
#include "store/accessuser.h"
#include "support/ccqueuefixture.h"
#include "support/ccregistry.h"
#include "support/dlrfixture.h"
#include "support/testutil.h"

namespace {

struct User {
    accessuser_t au = {};
    User(const char *name, int perms)
    {
        au.user = xstrdup(name);
        au.perms = perms;
        au.lock = mutex_create();
    }
    ~User()
    {
        kax_free(au.user);
        mutex_destroy(au.lock);
    }
    User(const User &) = delete;
    User &operator=(const User &) = delete;
};

std::vector<int> finished; // final statuses
void record_final(connectorchild_t *, QE *, int status)
{
    finished.push_back(status);
}

std::vector<std::string> ids_of(const std::vector<QE *> &qes)
{
    std::vector<std::string> out;
    for (QE *qe : qes)
        out.push_back(qe_id_s(qe));
    return out;
}

std::string text(const vbuf_t *b)
{
    return b != nullptr ? buf_text(b) : "";
}

class AdminTest : public ::testing::Test {
protected:
    ConnectorRegistry registry;
    QueueConnector out1{CONNECTOR_TYPE_OUT, "out1"};
    QueueConnector out2{CONNECTOR_TYPE_OUT, "out2"};
    QueueConnector mgp{CONNECTOR_TYPE_IN, "mgp"}; // where requests come from
    User admin{"root", 0xbffff | ADMIN_PERMISSION_LIST};
    User alice{"alice", 0};
    User bob{"bob", 0};
    User nobody{"", 0};
    connectorthread_t ct = {};

    void SetUp() override
    {
        list_add_registrar(LISTTYPE_LL, ll_register);
        list_add_registrar(LISTTYPE_AVL_KELTO, avl_kelto_register);
        ASSERT_EQ(mgp_init_options(), 0);
        dynconf3_init();
        connector_init();
        orphans_init();
        registry.add(out1.c);
        registry.add(out2.c);
        registry.add(mgp.c);
        finished.clear();
        ct.cc = mgp.cc[0];
        vbuf_init0(&ct.username);
        gettimeofday(&ct.now.wallclock, nullptr);
    }
    void TearDown() override
    {
        connector_set_au(mgp.cc[0], nullptr);
        vbuf_freeptr(&ct.username);
        orphans_cleanup();
        registry.empty_queues();
        dynconf3_destroy();
    }

    // Logs user in on the requesting instance (and its thread view).
    void as(User &user)
    {
        connector_set_au(mgp.cc[0], &user.au);
        vbuf_init(&ct.username);
        vbuf_append(&ct.username, user.au.user);
    }
    // A message of user queued on q; its id.
    static std::string put(QueueConnector &q, const char *user)
    {
        QE *qe = queue_qe();
        if (user != nullptr)
            qe_option_add(qe, MGP_KEY_USERNAME, user);
        qe_rare_get(qe)->dlr_post_response = record_final;
        EXPECT_EQ(connector_add_to_user(q.c, qe, 0, 1), 0);
        return qe_id_s(qe);
    }
    static std::vector<std::string> queued(QueueConnector &q)
    {
        return ids_of(queued_entries(q.c));
    }
};

// Query answers the status and options of a message the caller may reach and leaves it
// queued; another user's message, an unknown id and a caller without a name get 7.
TEST_F(AdminTest, QueryByPermissionLeavesTheMessageQueued)
{
    std::string id = put(out1, "alice");
    vbuf_t nouser;
    vbuf_init0(&nouser);
    vbuf_t aliceb, bobb;
    vbuf_init0(&aliceb);
    vbuf_append(&aliceb, "alice");
    vbuf_init0(&bobb);
    vbuf_append(&bobb, "bob");
    struct Case {
        std::string id;
        const vbuf_t *user;
        int isadmin;
        int result;
    };
    const Case cases[] = {
        {id, &nouser, 1, 0}, {id, &aliceb, 0, 0},         {id, &bobb, 0, 7},
        {id, &nouser, 0, 7}, {"no-such-id", &aliceb, 0, 7},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.id + " " + text(k.user) + " " + std::to_string(k.isadmin));
        mgp_oh_t oh;
        mgp_oh_init(&oh, 8);
        EXPECT_EQ(connector_query(mgp.cc[0], k.id.c_str(), &oh, k.user, k.isadmin), k.result);
        if (k.result == 0) {
            EXPECT_EQ(mgp_oh_getint(&oh, MGP_KEY_STATUS, -1), MGP_STATUS_QUEUED);
            EXPECT_STREQ(mgp_oh_get(&oh, MGP_KEY_ID), id.c_str());
            EXPECT_STREQ(mgp_oh_get(&oh, MGP_KEY_USERNAME), "alice");
        } else {
            EXPECT_EQ(mgp_oh_noptions(&oh), 0);
        }
        mgp_oh_destroy(&oh);
        EXPECT_EQ(queued(out1), std::vector<std::string>{id});
    }
    // An orphan answers the orphaned status and stays an orphan.
    QE *orphan = queue_qe();
    std::string oid = qe_id_s(orphan);
    orphan_add(orphan, 0);
    mgp_oh_t oh;
    mgp_oh_init(&oh, 8);
    EXPECT_EQ(connector_query(mgp.cc[0], oid.c_str(), &oh, &nouser, 1), 0);
    EXPECT_EQ(mgp_oh_getint(&oh, MGP_KEY_STATUS, -1), MGP_STATUS_ORPHANED);
    mgp_oh_destroy(&oh);
    std::vector<std::string> orphans;
    orphans_foreach(
        [](void *qe, void *arg) {
            static_cast<std::vector<std::string> *>(arg)->push_back(qe_id_s(static_cast<QE *>(qe)));
        },
        &orphans, 1);
    EXPECT_EQ(orphans, std::vector<std::string>{oid});
    vbuf_freeptr(&nouser);
    vbuf_freeptr(&aliceb);
    vbuf_freeptr(&bobb);
}

// Deleting one message finishes it as deleted for a caller who may reach it; deleting a
// user's messages takes all of his, from every list, and no one else's.
TEST_F(AdminTest, DeleteOneAndAllOfAUser)
{
    std::string a1 = put(out1, "alice");
    std::string b1 = put(out1, "bob");
    std::string a2 = put(out1, "alice");
    put(mgp, "alice"); // another connector: not touched by out1's deletion
    vbuf_t bobb;
    vbuf_init0(&bobb);
    vbuf_append(&bobb, "bob");
    EXPECT_EQ(connector_delete_message(mgp.cc[0], a1.c_str(), &bobb, 0), 7);
    EXPECT_TRUE(finished.empty());
    EXPECT_EQ(connector_delete_message(mgp.cc[0], b1.c_str(), &bobb, 0), 0);
    EXPECT_EQ(finished, std::vector<int>{MGP_STATUS_DELETED});
    EXPECT_EQ(connector_delete_message(mgp.cc[0], b1.c_str(), &bobb, 0), 7);

    finished.clear();
    put(out1, "bob");
    vbuf_t aliceb;
    vbuf_init0(&aliceb);
    vbuf_append(&aliceb, "alice");
    EXPECT_EQ(connector_deletemessages(out1.c, &aliceb, 0), 0);
    EXPECT_EQ(finished, (std::vector<int>{MGP_STATUS_DELETED, MGP_STATUS_DELETED}));
    EXPECT_EQ(connector_queuesize(out1.c, 0), 1); // bob's
    EXPECT_EQ(connector_queuesize(mgp.c, 0), 1);
    EXPECT_EQ(connector_deletemessages(nullptr, &aliceb, 1), -1);
    EXPECT_EQ(connector_deletemessages(out1.c, &aliceb, 1), 0); // an administrator: all
    EXPECT_EQ(connector_queuesize(out1.c, 0), 0);
    (void)a2;
    vbuf_freeptr(&bobb);
    vbuf_freeptr(&aliceb);
}

// Moving a list of ids with a repeat moves each message once, and only those the user may
// move; an administrator with no ids moves everything that is left.
TEST_F(AdminTest, MoveByIdsOnceEachAndAllForAdministrators)
{
    std::string a = put(out1, "alice");
    std::string b = put(out1, "alice");
    std::string c = put(out1, "bob");
    std::string d = put(out1, "alice");
    pbuf_t *ids = pbuf_create(4, 0, PBUF_NOFREE);
    for (const std::string *id : {&a, &b, &a, &c})
        pbuf_append(ids, const_cast<char *>(id->c_str()));

    as(alice);
    EXPECT_EQ(connector_movemessages(mgp.cc[0], out1.c, out2.c, ids), 2);
    EXPECT_EQ(queued(out2), (std::vector<std::string>{a, b}));
    EXPECT_EQ(queued(out1), (std::vector<std::string>{c, d}));
    EXPECT_EQ(connector_movemessages(mgp.cc[0], out1.c, nullptr, nullptr), 0);

    as(admin);
    EXPECT_EQ(connector_movemessages(mgp.cc[0], out1.c, out2.c, nullptr), 2);
    EXPECT_EQ(queued(out2), (std::vector<std::string>{a, b, c, d}));
    EXPECT_TRUE(queued(out1).empty());
    EXPECT_TRUE(finished.empty());
    pbuf_free(ids);
}

// Rescheduling holds the message back from the thread view's now, DELTIME following; a
// delay of 0 drops DELTIME. Other users' messages and unknown connectors give 7.
TEST_F(AdminTest, RescheduleMovesHoldUntilAndDeltime)
{
    std::string id = put(out1, "alice");
    QE *qe = queued_entries(out1.c).at(0);
    qe_option_addtime(qe, MGP_KEY_DELTIME, ct.now.wallclock.tv_sec + 5);
    time_t now = ct.now.wallclock.tv_sec;

    as(bob);
    EXPECT_EQ(ct_reschedule_message(&ct, 0, id.c_str(), 30, nullptr), 7);
    as(alice);
    EXPECT_EQ(ct_reschedule_message(&ct, 0, id.c_str(), 30, "no-such-connector"), 7);
    EXPECT_EQ(ct_reschedule_message(&ct, 0, id.c_str(), 30, "out1"), 0);
    qe = queued_entries(out1.c).at(0);
    EXPECT_EQ(qe->holduntil.tv_sec, now + 30);
    EXPECT_EQ(qe_option_gettime(qe, MGP_KEY_DELTIME, 0), now + 30);

    EXPECT_EQ(ct_reschedule_message(&ct, 0, id.c_str(), 0, nullptr), 0);
    qe = queued_entries(out1.c).at(0);
    EXPECT_EQ(qe->holduntil.tv_sec, now);
    EXPECT_LE(qe_option_gettime(qe, MGP_KEY_DELTIME, 0), 0);
    EXPECT_EQ(queued(out1), std::vector<std::string>{id});
}

struct Listed {
    std::vector<std::string> ids;
    QueueConnector *fetched_from = nullptr; // emptied by the first callback, as a fetch would
};

void note_listed(QE *qe, void *arg)
{
    auto *listed = static_cast<Listed *>(arg);
    if (listed->fetched_from != nullptr) {
        // A fetch takes the queued messages and frees them while the listing goes on.
        list_t *list = listed->fetched_from->queue(" ");
        while (QE *taken = static_cast<QE *>(list_extractfirst(list)))
            qe_free0(taken);
        listed->fetched_from = nullptr;
    }
    listed->ids.push_back(std::string(qe_id_s(qe)) + ":" +
                          (qe_option_get(qe, MGP_KEY_USERNAME) ? qe_option_get(qe, MGP_KEY_USERNAME)
                                                                : ""));
}

// A listing keeps the last matching messages in queue order and counts all of them:
// administrators see every user or the one they ask for, others only their own.
TEST_F(AdminTest, ListingKeepsTheLastMatchesAndCountsAll)
{
    std::vector<std::string> all, alices, bobs;
    for (int i = 0; i < 30; i++) {
        const char *user = i % 6 == 5 ? "bob" : "alice";
        std::string id = put(out1, user);
        std::string entry = id + ":" + user;
        all.push_back(entry);
        (i % 6 == 5 ? bobs : alices).push_back(entry);
    }
    auto last = [](const std::vector<std::string> &v, size_t n) {
        return std::vector<std::string>(v.end() - (long)std::min(n, v.size()), v.end());
    };
    struct Case {
        User *user;
        const char *connector;
        const char *requested;
        int max;
        int count;
        std::vector<std::string> handed;
    };
    const Case cases[] = {
        {&alice, "out1", "", 10, 25, last(alices, 10)},
        {&alice, "out1", "bob", 10, 25, last(alices, 10)}, // a user asks only for himself
        {&bob, "out1", "", 10, 5, bobs},
        {&admin, "out1", "", 10, 30, last(all, 10)},
        {&admin, "out1", "bob", 3, 5, last(bobs, 3)},
        {&admin, "out1", "alice", 0, 25, {}},
        {&nobody, "out1", "", 10, 0, {}},
        {&admin, "no-such-connector", "", 10, 0, {}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.user->au.user) + " " + k.connector + " " + k.requested);
        as(*k.user);
        Listed listed;
        EXPECT_EQ(connectorqueue_collect(&ct, k.connector, k.requested, k.max, note_listed,
                                         &listed),
                  k.count);
        EXPECT_EQ(listed.ids, k.handed);
    }
    // Without a callback the options of the kept messages go into the option list.
    as(admin);
    mgp_oh_t oh;
    mgp_oh_init(&oh, 8);
    EXPECT_EQ(connectorqueue_collect(&ct, "out1", "bob", 2, nullptr, &oh), 5);
    pbuf_t got;
    pbuf_init(&got, 4, 0, PBUF_NOFREE);
    EXPECT_EQ(mgp_option_getpbuf(&oh, MGP_KEY_ID, &got), 2);
    pbuf_destroy(&got);
    mgp_oh_destroy(&oh);
    EXPECT_EQ(connector_queuesize(out1.c, 0), 30); // a listing takes nothing out
}

// The callback works on copies taken while the list was locked: a fetch that takes and
// frees the queued messages meanwhile does not pull them from under it.
TEST_F(AdminTest, ListingCallbackSurvivesFetchesThatFreeTheMessages)
{
    std::vector<std::string> expected;
    for (int i = 0; i < 5; i++)
        expected.push_back(put(out1, "alice") + ":alice");
    as(alice);
    Listed listed;
    listed.fetched_from = &out1;
    EXPECT_EQ(connectorqueue_collect(&ct, "out1", "", 10, note_listed, &listed), 5);
    EXPECT_EQ(listed.ids, expected);
    EXPECT_EQ(connector_queuesize(out1.c, 0), 0);
}

// The orphans are listed when no connector is named.
TEST_F(AdminTest, ListingWithoutConnectorShowsTheOrphans)
{
    QE *orphan = queue_qe();
    qe_option_add(orphan, MGP_KEY_USERNAME, "alice");
    std::string id = qe_id_s(orphan);
    orphan_add(orphan, 0);
    as(alice);
    Listed listed;
    EXPECT_EQ(connectorqueue_collect(&ct, nullptr, "", 10, note_listed, &listed), 1);
    EXPECT_EQ(listed.ids, std::vector<std::string>{id + ":alice"});
}

// The search for replace and modify matches by MESSAGEIDIN, destination and source, skips
// raw messages, and takes the message out of its queue.
TEST_F(AdminTest, FindForReplaceMatchesIdAndAddresses)
{
    auto put_in = [](QueueConnector &q, const char *idin, const char *dest, const char *source,
                     int msgtype) {
        QE *qe = queue_qe();
        if (idin != nullptr)
            qe_option_add(qe, MGP_KEY_MESSAGEIDIN, idin);
        if (dest != nullptr)
            qe_option_add(qe, MGP_KEY_DESTADDR, dest);
        if (source != nullptr)
            qe_option_add(qe, MGP_KEY_SOURCEADDR, source);
        qe_option_replaceint(qe, MGP_KEY_MSGTYPE, msgtype);
        EXPECT_EQ(connector_add_to_user(q.c, qe, 0, 1), 0);
        return std::string(qe_id_s(qe));
    };
    std::string raw = put_in(out1, "x1", "111", "222", MGP_MSGTYPE_RAW);
    std::string plain = put_in(out2, "x1", "111", "222", MGP_MSGTYPE_NORMAL);
    std::string noidin = put_in(out2, nullptr, nullptr, nullptr, MGP_MSGTYPE_NORMAL);
    struct Case {
        const char *id, *dest, *source;
        int flags;
        std::string found;
    };
    const Case cases[] = {
        {"x2", nullptr, nullptr, 0x4, ""},
        {"x1", "999", nullptr, 0x4, ""},
        {"x1", "111", "333", 0x4, ""},
        {"x9", nullptr, "222", 0xc, ""},
        {"x1", "111", "222", 0x4, plain},
        {"x9", "555", "666", 0x0, noidin}, // no MESSAGEIDIN, DESTADDR or SOURCEADDR
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.found);
        qe_match_t match = {};
        match.id = const_cast<char *>(k.id);
        match.dest = const_cast<char *>(k.dest);
        match.source = const_cast<char *>(k.source);
        match.flags = k.flags;
        connector_find_qe(&match);
        EXPECT_EQ(qe_id_s(match.qe), k.found);
        if (match.qe != nullptr) {
            EXPECT_EQ(match.target, out2.c);
            qe_free0(match.qe);
        }
    }
    EXPECT_EQ(queued(out1), std::vector<std::string>{raw});
    EXPECT_TRUE(queued(out2).empty());
}

// A moved message is queued again without registering its report record a second time.
class MoveReportTest : public DlrFixture {};

TEST_F(MoveReportTest, MovedMessageKeepsItsOneReportRecord)
{
    QueueConnector from(CONNECTOR_TYPE_OUT, "from");
    QueueConnector to(CONNECTOR_TYPE_OUT, "to");
    User root("root", 0xbffff);
    connector_set_au(in.cc, &root.au);
    QE *qe = message("4711", "4670000001", "4670000002");
    qe->wants_dlr = 1;
    ASSERT_EQ(connector_addqe_and_log(in.cc, from.c, qe, ADDQE_FLAG_NOLOG, nullptr), 0);
    ASSERT_EQ(records(), 1);
    dlr_t *dlr = dlr_extractbyqe(qe);
    ASSERT_NE(dlr, nullptr);
    dlr->status = 3; // changed since: a second registration would put the request back
    dlr_release(dlr);

    EXPECT_EQ(connector_movemessages(in.cc, from.c, to.c, nullptr), 1);
    ASSERT_EQ(ids_of(queued_entries(to.c)), std::vector<std::string>{"4711"});
    EXPECT_EQ(records(), 1);
    dlr = dlr_extractbyqe(qe);
    ASSERT_NE(dlr, nullptr);
    EXPECT_EQ(dlr->status, 3) << "registered again";
    dlr_release(dlr);
    connector_set_au(in.cc, nullptr);
    free_queued(to.c);
}

} // namespace
