// A UCP session reading records that a peer wrote in one burst: the messages of a logged-in
// client and the 53s of an SMSC are saved as one batch, each is queued once in arrival
// order, and every reply leaves in request order, 'A' only for what was saved.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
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
#include "smsc/ucp.h"
#include "smsc/ucpmaps.h"
#include "store/qedb.h"
#include "support/ccfixture.h"
#include "support/ccqueuefixture.h"
#include "support/ccregistry.h"
#include "support/intakefixture.h"
#include "support/testutil.h"
#include "support/ucpwire.h"

namespace {

std::string submit51(int trn, const std::string &text)
{
    return ucp_frame(trn, 'O', 51,
                     ucp_fields5x({{1, "0612345"}, {2, "4711"}, {19, "3"}, {21, ucp_hex(text)}}));
}

// A 53 of the SMSC: the message it sent with time stamp scts was delivered.
std::string notification(int trn, const std::string &scts)
{
    return ucp_frame(trn, 'O', 53,
                     ucp_fields5x({{1, "4670000"}, {2, "4711"}, {15, scts}, {16, "0"}, {17, "000"},
                               {18, "011225120500"}, {19, "3"}, {21, ucp_hex("delivered")}}));
}

class UcpIntake : public FramePeerIntakeTest<UcpPeerIo, &UcpPeerIo::record> {
protected:
    UcpIntake() : FramePeerIntakeTest(PROTOCOL_UCP, "ucp1", ucp_func_setup, ucp_readop) {}
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(FramePeerIntakeTest::SetUp());
        ASSERT_EQ(ucp_load_maps(t_.conn, nullptr, nullptr), 0);
    }
    void TearDown() override
    {
        FramePeerIntakeTest::TearDown();
        ucp_cleanup_connector(t_.conn);
    }
    void login_client()
    {
        ASSERT_NO_FATAL_FAILURE(load_users("client pw\n"));
        send(ucp_frame(1, 'O', 60, "client/6/5/1/" + ucp_hex("pw") + "//0100//////"));
        std::vector<UcpRecord> r = responses(1);
        ASSERT_EQ(r.size(), 1u);
        ASSERT_EQ(r[0].field(0), "A");
        ASSERT_EQ(cc_getstate(t_.cc), KAXTHREADSTATE_BOUND);
    }
};

// A client's 51s written at once, a 31 among them: every record is answered once, in
// request order; each message is queued once, in arrival order, none before all of its
// batch were saved. A failed save refuses each message of its batch (EC 04, the core's code
// in SM) and queues nothing; the session goes on and accepts the next one.
TEST_F(UcpIntake, ClientMessagesOfOneWriteAreAnsweredInOrderOnceSaved)
{
    ASSERT_NO_FATAL_FAILURE(login_client());
    intake_saves_seen_queued = 0;
    qe_db_backend_save = intake_save_watching_queue;
    std::string burst;
    for (int trn = 2; trn <= 8; trn++)
        burst += trn == 5 ? ucp_frame(trn, 'O', 31, "0/0539/")
                          : submit51(trn, "text " + std::to_string(trn));
    send(burst);
    std::vector<UcpRecord> res = responses(7);
    ASSERT_EQ(res.size(), 7u);
    std::vector<std::string> stamps;
    for (int i = 0; i < 7; i++) {
        SCOPED_TRACE(res[i].raw);
        EXPECT_EQ(res[i].o_r, 'R');
        EXPECT_EQ(res[i].trn, i + 2);
        EXPECT_EQ(res[i].ot, i + 2 == 5 ? 31 : 51);
        EXPECT_EQ(res[i].field(0), "A");
        if (res[i].ot == 51) {
            EXPECT_EQ(res[i].field(2).substr(0, 8), "0612345:");
            stamps.push_back(res[i].field(2).substr(8));
        }
    }
    std::vector<QE *> queued = queued_entries(out_.conn);
    ASSERT_EQ(queued.size(), 6u);
    int k = 0;
    for (int trn = 2; trn <= 8; trn++) {
        if (trn == 5)
            continue;
        EXPECT_STREQ(qe_option_get(queued[k], MGP_KEY_MESSAGE),
                     ("text " + std::to_string(trn)).c_str());
        EXPECT_STREQ(qe_option_get(queued[k], MGP_KEY_MESSAGEIDIN), stamps[k].c_str());
        k++;
    }
    // The 31 settles the batch before it: only the three after it find messages queued.
    EXPECT_EQ(intake_saves_seen_queued.load(), 3);
    EXPECT_FALSE(peer_.record(100).ok) << "one reply too many";
    registry_.empty_queues();

    qe_db_backend_save = intake_save_fails;
    send(submit51(10, "a") + submit51(11, "b") + submit51(12, "c"));
    res = responses(3);
    ASSERT_EQ(res.size(), 3u);
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(res[i].raw);
        EXPECT_EQ(res[i].trn, 10 + i);
        EXPECT_EQ(res[i].field(0), "N");
        EXPECT_EQ(res[i].field(1), "04");
        EXPECT_FALSE(res[i].field(2).empty());
    }
    EXPECT_EQ(connector_queuesize(out_.conn, 0), 0);

    qe_db_backend_save = default_save_;
    send(submit51(13, "d"));
    res = responses(1);
    ASSERT_EQ(res.size(), 1u);
    EXPECT_EQ(res[0].field(0), "A");
    EXPECT_EQ(connector_queuesize(out_.conn, 0), 1);
}

// A 51 read alone has its id synced with its message's group; a refusal is EC 04.
TEST_F(UcpIntake, AMessageReadAloneHasItsIdSyncedWithItsGroup)
{
    ASSERT_NO_FATAL_FAILURE(login_client());
    expect_alone_synced_with_group([&](int n) {
        send(submit51(n + 1, "text"));
        std::vector<UcpRecord> res = responses(1);
        if (res.size() != 1u)
            return false;
        if (res[0].field(0) == "N") {
            EXPECT_EQ(res[0].field(1), "04") << res[0].raw;
        }
        return res[0].field(0) == "A";
    });
}

// The outgoing session reads an SMSC's 53s while the report engine holds the records of
// the messages they report on; the reports take the real receive path.
class UcpReports : public UcpIntake {
protected:
    void SetUp() override
    {
        UcpIntake::SetUp();
        ASSERT_NO_FATAL_FAILURE(start_reports());
    }
    void TearDown() override
    {
        stop_reports();
        UcpIntake::TearDown();
    }
};

// 53s written at once, a result of ours among them: each record's report is queued once,
// in arrival order, none before every save of the batch was made, and each 53 is answered
// after that, in order. A failed save refuses the 53s of its batch (EC 04) and queues
// nothing, so that the SMSC sends them again.
TEST_F(UcpReports, NotificationsOfOneWriteAreAnsweredOnceTheirReportsAreSaved)
{
    const int n = 8;
    std::string burst;
    std::vector<std::string> want;
    for (int i = 1; i <= n; i++) {
        std::string scts = "0112251200" + std::to_string(10 + i);
        qe_free0(sent("100" + std::to_string(i), scts));
        burst += notification(i, scts);
        want.push_back("100" + std::to_string(i));
        if (i == 4) // a result nothing waits for: handled within the batch, not answered
            burst += ucp_frame(50, 'R', 51, "A//4670000:011225120000/");
    }
    intake_saves_seen_queued = 0;
    qe_db_backend_save = intake_save_watching_queue;
    send(burst);
    std::vector<UcpRecord> res = responses(n);
    ASSERT_EQ(res.size(), (size_t)n);
    for (int i = 0; i < n; i++) {
        SCOPED_TRACE(res[i].raw);
        EXPECT_EQ(res[i].ot, 53);
        EXPECT_EQ(res[i].trn, i + 1);
        EXPECT_EQ(res[i].field(0), "A");
    }
    EXPECT_EQ(intake_saves_seen_queued.load(), 0);
    EXPECT_EQ(reported(), want);
    EXPECT_FALSE(peer_.record(100).ok) << "one reply too many";
    registry_.empty_queues();

    qe_free0(sent("2001", "011225120101"));
    qe_free0(sent("2002", "011225120102"));
    qe_db_backend_save = intake_save_fails;
    send(notification(11, "011225120101") + notification(12, "011225120102"));
    res = responses(2);
    ASSERT_EQ(res.size(), 2u);
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(res[i].raw);
        EXPECT_EQ(res[i].trn, 11 + i);
        EXPECT_EQ(res[i].field(0), "N");
        EXPECT_EQ(res[i].field(1), "04");
    }
    EXPECT_EQ(connector_queuesize(out_.conn, 0), 0);
}

} // namespace
