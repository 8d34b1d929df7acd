/*
 * Puts one connector's session on a socket pair and swaps the process-wide hooks around it, so
 * that a burst written at the far end is read, saved and routed to "out". open_session comes
 * first, because the other steps use the thread and state it sets up; load_users or start_reports
 * then give the session its role. sent and reported are the two ends of a report's path: a stored
 * record, and the report queued at "out" that names it. close_session and stop_reports put the
 * swapped globals back.
 */
#include "support/intakefixture.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "connector/ccconnect.h"
#include "connector/ccqueue.h"
#include "connector/ccreceive.h"
#include "connector/ccstate.h"
#include "connector/ccuser.h"
#include "connector/ccwindow.h"
#include "daemon/dynconf3.h"
#include "message/dlr.h"
#include "message/mgpkeys.h"
#include "message/mgp.h"
#include "message/qe.h"
#include "routing/routelist.h"
#include "runtime/avl/avlkelto.h"
#include "runtime/dirs.h"
#include "runtime/listtype.h"
#include "runtime/ll.h"
#include "runtime/memory.h"
#include "store/accessuser.h"
#include "store/qedb.h"
#include "support/ccqueuefixture.h"
#include "support/groupgate.h"

std::atomic<int> intake_saves_seen_queued;
connector_t *intake_watched;

// A burst saved as one group finds the queue empty at each save; if three messages were saved and
// queued one by one, the second and third save would add 2. open_session sets the watched
// connector but leaves the count as it is, so a test has to reset it or compare with an earlier
// value.
int intake_save_watching_queue(connector_t *, QE *, vbuf_t *)
{
    if (connector_queuesize(intake_watched, 0) > 0)
        intake_saves_seen_queued++;
    return 0;
}

int intake_save_fails(connector_t *, QE *, vbuf_t *)
{
    return -1;
}

int intake_save_fails_lost(connector_t *, QE *qe, vbuf_t *)
{
    // A message without text is saved, and the match is on the first four bytes alone: "lost2"
    // fails, "Lost" does not.
    const char *text = qe_option_get(qe, MGP_KEY_MESSAGE);
    return text != nullptr && strncmp(text, "lost", 4) == 0 ? -1 : 0;
}

static connector_t *route_to_out(connectorchild_t *, routelist_t *, QE *, int *)
{
    return connector_getbyname("out");
}

void SessionIntakeTest::open_session(int (*setup)(connector_t *))
{
    list_add_registrar(LISTTYPE_LL, ll_register);
    list_add_registrar(LISTTYPE_AVL_KELTO, avl_kelto_register);
    ASSERT_EQ(mgp_init_options(), 0);
    logs_.start(XLOG_INFO);
    setup(t_.conn);
    // Set after setup has run, so these values win over whatever the driver's setup wrote to the
    // same fields.
    t_.conn->opsmaxoutstanding = 99;
    t_.conn->opsentexpires = 60;
    t_.conn->first_trn = 1;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    cc_new_connection(t_.cc, sv[0]);
    peer_fd_ = sv[1];
    ct_ = connectorthread_create(t_.cc, CT_FLAG_READER | CT_FLAG_WRITER);
    int notify = 0;
    cc_setstate2(t_.cc, KAXTHREADSTATE_CONNECTED, &notify);
    ct_update2(ct_, 1);
    test_seqno_open();
    registry_.add(t_.conn);
    registry_.add(out_.conn);
    routelist_dispatch.route = route_to_out;
    intake_watched = out_.conn;
}

void SessionIntakeTest::close_session()
{
    // The save hook goes back first, so that nothing in the rest of the teardown runs a test's
    // failing save. The peer's socket is left for the caller to close.
    qe_db_backend_save = default_save_;
    registry_.empty_queues();
    routelist_dispatch = {};
    connector_logout(t_.cc);
    connectorthread_free(ct_);
    ct_ = nullptr;
}

void SessionIntakeTest::load_users(const std::string &lines)
{
    t_.conn->type = CONNECTOR_TYPE_IN;
    auto path = std::filesystem::path(logs_.base()) / "users.txt";
    write_file(path, lines);
    ASSERT_EQ(accessuser_load(t_.conn, path.c_str()), 0);
}

void SessionIntakeTest::start_reports(bool outgoing)
{
    saved_spool_ = spooldir;
    spooldir = xstrdup(spool_.c_str());
    dynconf3_init();
    write_file(std::filesystem::path(logs_.base()) / "server.cfg", "");
    dynconf3_t *conf = dynconf3_new();
    ASSERT_NE(conf, nullptr);
    dlr_refresh(conf);
    dynconf3_discard(conf);
    ASSERT_EQ(dlr_init(), 0);
    dlr_services.handle_received = connector_handle_received;
    if (!outgoing)
        return;
    t_.conn->type = CONNECTOR_TYPE_OUT;
    int notify = 0;
    cc_setstate2(t_.cc, KAXTHREADSTATE_BOUND, &notify);
    ct_update2(ct_, 1);
}

void SessionIntakeTest::stop_reports()
{
    // Needs a start_reports before it, because saved_spool_ is null until then. The engine is shut
    // down before the spool path it ran on is freed.
    dlr_services = dlr_services_t{};
    registry_.empty_queues();
    dlr_shutdown();
    dynconf3_destroy();
    kax_free(spooldir);
    spooldir = saved_spool_;
}

QE *SessionIntakeTest::sent(const std::string &id, const std::string &scts)
{
    QE *qe = qe_create();
    qe_option_add(qe, MGP_KEY_ID, id.c_str());
    qe_option_add(qe, MGP_KEY_DESTADDR, "4670000");
    qe_option_add(qe, MGP_KEY_SOURCEADDR, "4711");
    dlr_add(out_.cc, qe, 1);
    if (scts.empty())
        dlr_setsubmitted_or_fake(out_.cc, qe, nullptr, nullptr);
    else
        dlr_update(t_.cc, qe, scts.c_str()); // sent through the session's connector
    return qe;
}

std::vector<std::string> SessionIntakeTest::reported()
{
    std::vector<std::string> ids;
    for (QE *qe : queued_entries(out_.conn)) {
        const char *orig = qe_option_get(qe, MGP_KEY_ORIGID);
        // The "?" keeps the list in step with the queue when a report names no original message.
        ids.push_back(orig != nullptr ? orig : "?");
    }
    return ids;
}

void SessionIntakeTest::expect_alone_synced_with_group(const std::function<bool(int)> &send_alone)
{
    GroupGate gate(false, 2);
    CounterGate counter;
    ASSERT_TRUE(gate.ok && counter.ok);
    // A counter file that cannot be synced refuses nothing: the store's group carries it.
    counter.fail(true);
    EXPECT_TRUE(send_alone(1)) << "refused although its group carries the counter";
    EXPECT_EQ(connector_queuesize(out_.conn, 0), 1);
    EXPECT_EQ(counter.syncs(), 0) << "the counter was synced on its own";
    EXPECT_EQ(gate.groups(), 1);
    // Emptied so that the count of 0 below speaks for the second message alone.
    registry_.empty_queues();
    // The group that would carry its id's limit fails: refused, nothing queued.
    EXPECT_FALSE(send_alone(2)) << "accepted although its group failed";
    EXPECT_EQ(connector_queuesize(out_.conn, 0), 0);
    registry_.empty_queues();
}
