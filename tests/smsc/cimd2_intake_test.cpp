// A CIMD2 session reading frames that a peer wrote in one burst: the submits of a logged-in
// application and the status reports of an SMSC are saved as one batch, each is queued
// once in arrival order, and every response leaves in request order, an error 9 for
// exactly those whose save failed.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "connector/ccconnect.h"
#include "connector/ccqueue.h"
#include "connector/ccreceive.h"
#include "connector/ccstate.h"
#include "connector/ccuser.h"
#include "connector/ccwindow.h"
#include "connector/connector.h"
#include "daemon/dynconf3.h"
#include "message/dlr.h"
#include "message/mgp.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "routing/routelist.h"
#include "runtime/avl/avlkelto.h"
#include "runtime/dirs.h"
#include "runtime/io.h"
#include "runtime/listtype.h"
#include "runtime/ll.h"
#include "runtime/memory.h"
#include "smsc/cimd2.h"
#include "store/qedb.h"
#include "support/ccfixture.h"
#include "support/ccqueuefixture.h"
#include "support/ccregistry.h"
#include "support/intakefixture.h"
#include "support/cimd2wire.h"
#include "support/testutil.h"

namespace {

std::string submit(int trn, const std::string &dest, const std::string &text)
{
    return cimd_frame(false, CIMD2_OP_SUBMIT_MESSAGE, trn,
                      {{CIMD2_FIELD_DESTADDR, dest}, {CIMD2_FIELD_ORIGADDR, "4711"},
                       {CIMD2_FIELD_USERDATA, text}});
}

// An SMSC's report that the message it named with scts was delivered.
std::string report(int trn, const std::string &scts)
{
    return cimd_frame(false, CIMD2_OP_DELIVER_STATUS_REPORT, trn,
                      {{CIMD2_FIELD_DESTADDR, "4670000"}, {CIMD2_FIELD_SCTS, scts},
                       {CIMD2_FIELD_STATUSCODE, "4"}, {CIMD2_FIELD_DISCHARGETIME, "251214120500"}});
}

class Cimd2Intake : public FramePeerIntakeTest<CimdPeerIo> {
protected:
    Cimd2Intake()
        : FramePeerIntakeTest(PROTOCOL_CIMD2, "cimd1", cimd2_func_setup, cimd2_readop) {}
    void login_application()
    {
        ASSERT_NO_FATAL_FAILURE(load_users("app pw\nbob bobpw\n"));
        send(cimd_frame(false, CIMD2_OP_LOGIN, 1,
                        {{CIMD2_FIELD_USERIDENTITY, "app"}, {CIMD2_FIELD_PASSWORD, "pw"}}));
        std::vector<CimdFrame> r = responses(1);
        ASSERT_EQ(r.size(), 1u);
        ASSERT_EQ(r[0].op, CIMD2_OP_LOGIN + 50);
        ASSERT_FALSE(r[0].has(900)) << r[0].raw;
        ASSERT_EQ(cc_getstate(t_.cc), KAXTHREADSTATE_BOUND);
    }
};

// A logged-in session keeps its user: a second LOGIN, as another user with that user's
// right password or as the same user, is answered error 1 and changes nothing.
TEST_F(Cimd2Intake, ASecondLoginIsRefusedAndTheUserStays)
{
    ASSERT_NO_FATAL_FAILURE(login_application());
    auto user = [&] {
        TestBuf u;
        connector_get_username(t_.cc, &u.b);
        return u.str();
    };
    ASSERT_EQ(user(), "app");
    const std::pair<const char *, const char *> logins[] = {{"bob", "bobpw"}, {"app", "pw"}};
    int trn = 3;
    for (const auto &[name, pw] : logins) {
        SCOPED_TRACE(name);
        send(cimd_frame(false, CIMD2_OP_LOGIN, trn,
                        {{CIMD2_FIELD_USERIDENTITY, name}, {CIMD2_FIELD_PASSWORD, pw}}));
        std::vector<CimdFrame> r = responses(1);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].op, CIMD2_OP_LOGIN + 50);
        EXPECT_EQ(r[0].trn, trn);
        EXPECT_EQ(r[0][900], "1") << r[0].raw;
        EXPECT_EQ(user(), "app");
        EXPECT_EQ(cc_getstate(t_.cc), KAXTHREADSTATE_BOUND);
        trn += 2;
    }
}

// An application's submits written at once, an ALIVE and a submit refused for its address
// among them: every frame is answered once, in request order; each message is queued once,
// in arrival order, none before all of its batch were saved. A failed save refuses each
// message of its batch (error 9) and queues none of them, and the next batch is accepted.
TEST_F(Cimd2Intake, SubmitsOfOneWriteAreAnsweredInOrderOnceSaved)
{
    ASSERT_NO_FATAL_FAILURE(login_application());
    intake_saves_seen_queued = 0;
    qe_db_backend_save = intake_save_watching_queue;
    const int alive = 9, bad = 11; // trns
    std::string burst;
    for (int trn = 3; trn <= 15; trn += 2) {
        if (trn == alive)
            burst += cimd_frame(false, CIMD2_OP_ALIVE, trn);
        else if (trn == bad)
            burst += submit(trn, "06\x01" "1", "never");
        else
            burst += submit(trn, "0612345", "text " + std::to_string(trn));
    }
    send(burst);
    std::vector<CimdFrame> res = responses(7);
    ASSERT_EQ(res.size(), 7u);
    std::vector<std::string> want_texts;
    std::vector<std::string> stamps;
    for (int i = 0; i < 7; i++) {
        int trn = 3 + 2 * i;
        SCOPED_TRACE(res[i].raw);
        EXPECT_EQ(res[i].trn, trn);
        if (trn == alive) {
            EXPECT_EQ(res[i].op, CIMD2_OP_ALIVE + 50);
            continue;
        }
        EXPECT_EQ(res[i].op, CIMD2_OP_SUBMIT_MESSAGE + 50);
        if (trn == bad) {
            EXPECT_EQ(res[i][900], "300");
            continue;
        }
        EXPECT_FALSE(res[i].has(900));
        EXPECT_EQ(res[i][CIMD2_FIELD_DESTADDR], "0612345");
        EXPECT_FALSE(res[i][CIMD2_FIELD_SCTS].empty());
        want_texts.push_back("text " + std::to_string(trn));
        stamps.push_back(res[i][CIMD2_FIELD_SCTS]);
    }
    std::vector<QE *> queued = queued_entries(out_.conn);
    ASSERT_EQ(queued.size(), want_texts.size());
    for (size_t k = 0; k < queued.size(); k++) {
        EXPECT_STREQ(qe_option_get(queued[k], MGP_KEY_MESSAGE), want_texts[k].c_str());
        EXPECT_STREQ(qe_option_get(queued[k], MGP_KEY_MESSAGEIDIN), stamps[k].c_str());
    }
    // The ALIVE settles the batch before it: only the two saved after it find messages
    // queued.
    EXPECT_EQ(intake_saves_seen_queued.load(), 2);
    EXPECT_FALSE(peer_.frame(100).ok) << "one response too many";
    registry_.empty_queues();

    // The batch before the ALIVE fails; the one after it is saved.
    qe_db_backend_save = intake_save_fails_lost;
    send(submit(21, "0612345", "lost a") + submit(23, "0612345", "lost b") +
         cimd_frame(false, CIMD2_OP_ALIVE, 25) + submit(27, "0612345", "kept"));
    res = responses(4);
    ASSERT_EQ(res.size(), 4u);
    for (int i = 0; i < 4; i++) {
        SCOPED_TRACE(res[i].raw);
        EXPECT_EQ(res[i].trn, 21 + 2 * i);
    }
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(res[i].raw);
        EXPECT_EQ(res[i].op, CIMD2_OP_SUBMIT_MESSAGE + 50);
        EXPECT_EQ(res[i][900], "9");
        EXPECT_FALSE(res[i].has(CIMD2_FIELD_SCTS)) << "a refused submission names no message";
    }
    EXPECT_EQ(res[2].op, CIMD2_OP_ALIVE + 50);
    EXPECT_FALSE(res[3].has(900)) << res[3].raw;
    EXPECT_FALSE(res[3][CIMD2_FIELD_SCTS].empty()) << res[3].raw;
    queued = queued_entries(out_.conn);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_STREQ(qe_option_get(queued[0], MGP_KEY_MESSAGE), "kept");
}

// A submit read alone has its id synced with its message's group; a refusal is error 9.
TEST_F(Cimd2Intake, AMessageReadAloneHasItsIdSyncedWithItsGroup)
{
    ASSERT_NO_FATAL_FAILURE(login_application());
    expect_alone_synced_with_group([&](int n) {
        send(submit(2 * n + 1, "0612345", "text"));
        std::vector<CimdFrame> res = responses(1);
        if (res.size() != 1u)
            return false;
        if (res[0].has(900)) {
            EXPECT_EQ(res[0][900], "9") << res[0].raw;
        }
        return !res[0].has(900);
    });
}

// The outgoing session reads an SMSC's status reports while the report engine holds the
// records of the messages they report on; the reports take the real receive path.
class Cimd2Reports : public Cimd2Intake {
protected:
    void SetUp() override
    {
        Cimd2Intake::SetUp();
        ASSERT_NO_FATAL_FAILURE(start_reports());
    }
    void TearDown() override
    {
        stop_reports();
        Cimd2Intake::TearDown();
    }
};

// Reports written at once, a response of ours and a report that came before its message's
// submit response among them: each matched report is queued once, in arrival order, none
// before every save of the batch was made, and each is answered after that, in order; the
// early one is answered only once its submit response let it go on. A failed save refuses
// the reports of its batch (error 9) and queues nothing, so that the SMSC sends them again.
TEST_F(Cimd2Reports, ReportsOfOneWriteAreAnsweredOnceTheirReportsAreSaved)
{
    const int n = 6, early = 4;
    std::string burst;
    std::vector<std::string> want;
    QE *waiting = nullptr;
    for (int i = 1; i <= n; i++) {
        std::string id = "100" + std::to_string(i);
        std::string scts = "2512141200" + std::to_string(10 + i);
        if (i == early) {
            waiting = sent(id, "");
        } else {
            qe_free0(sent(id, scts));
            want.push_back(id);
        }
        burst += report(i, scts);
        if (i == 2) // a response nothing waits for: handled within the batch, not answered
            burst += cimd_frame(false, CIMD2_OP_SUBMIT_MESSAGE + 50, 99,
                                {{CIMD2_FIELD_DESTADDR, "4670000"},
                                 {CIMD2_FIELD_SCTS, "251214120000"}});
    }
    intake_saves_seen_queued = 0;
    qe_db_backend_save = intake_save_watching_queue;
    send(burst);
    std::vector<CimdFrame> res = responses(n - 1);
    ASSERT_EQ(res.size(), (size_t)n - 1);
    for (int i = 0, trn = 1; i < n - 1; i++, trn++) {
        if (trn == early)
            trn++;
        SCOPED_TRACE(res[i].raw);
        EXPECT_EQ(res[i].op, CIMD2_OP_DELIVER_STATUS_REPORT + 50);
        EXPECT_EQ(res[i].trn, trn);
        EXPECT_FALSE(res[i].has(900));
    }
    EXPECT_EQ(intake_saves_seen_queued.load(), 0);
    EXPECT_EQ(reported(), want);
    EXPECT_FALSE(peer_.frame(100).ok) << "one response too many";

    // The early report's submit response comes: it goes on, and its answer is queued for
    // the writer, which sends it ahead of the next batch's.
    dlr_update(t_.cc, waiting, ("2512141200" + std::to_string(10 + early)).c_str());
    dlr_checkexpire();
    qe_free0(waiting);
    want.push_back("100" + std::to_string(early));
    EXPECT_EQ(reported(), want);
    registry_.empty_queues();

    qe_free0(sent("2001", "251214120101"));
    qe_free0(sent("2002", "251214120102"));
    qe_db_backend_save = intake_save_fails;
    send(report(11, "251214120101") + report(12, "251214120102"));
    res = responses(3);
    ASSERT_EQ(res.size(), 3u);
    EXPECT_EQ(res[0].op, CIMD2_OP_DELIVER_STATUS_REPORT + 50);
    EXPECT_EQ(res[0].trn, early);
    EXPECT_FALSE(res[0].has(900)) << res[0].raw;
    for (int i = 1; i < 3; i++) {
        SCOPED_TRACE(res[i].raw);
        EXPECT_EQ(res[i].trn, 10 + i);
        EXPECT_EQ(res[i][900], "9");
    }
    EXPECT_EQ(connector_queuesize(out_.conn, 0), 0);
}

} // namespace
