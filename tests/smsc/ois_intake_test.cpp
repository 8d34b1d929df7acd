// An OIS session reading frames that a peer wrote in one burst: the messages of a logged-in
// application and of an SMSC are saved as one batch, each is queued once in arrival order,
// and every response leaves in request order, accepted only for what was saved.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "connector/ccintake.h"
#include "connector/ccqueue.h"
#include "connector/ccstate.h"
#include "connector/connector.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "runtime/io.h"
#include "smsc/ois.h"
#include "store/qedb.h"
#include "support/ccqueuefixture.h"
#include "support/intakefixture.h"
#include "support/oiswire.h"
#include "support/testutil.h"

namespace {

// One read of the driver's thread: it settles what the read passed on before the writer runs.
int ois_read_settled(connectorthread_t *ct, const deadline_t *dl)
{
    int rc = ois_readop(ct, dl);
    EXPECT_EQ(connector_intake_drain(ct), 0);
    return rc;
}

std::string submit(uint32_t trn, const std::string &text)
{
    return ois_wire(trn, 0, OIS_OP_SUBMITSM, ois_submit_body("0612345", "4711", text));
}

std::string deliver(uint32_t trn, const std::string &text)
{
    return ois_wire(trn, 0, OIS_OP_DELIVERSM, ois_deliver_body("0612345", "4711", text));
}

std::string login(uint32_t trn)
{
    return ois_wire(trn, 0, OIS_OP_LOGIN, std::string("\x03" "app") + "pw    ");
}

class OisIntake : public FramePeerIntakeTest<OisPeerIo> {
protected:
    OisIntake() : FramePeerIntakeTest(PROTOCOL_OIS, "ois1", ois_func_setup, ois_read_settled) {}
    void login_application()
    {
        ASSERT_NO_FATAL_FAILURE(load_users("app pw\n"));
        send(login(1));
        std::vector<OisFrame> r = responses(1);
        ASSERT_EQ(r.size(), 1u);
        ASSERT_EQ(r[0].op, OIS_OP_LOGIN);
        ASSERT_EQ(r[0].body, std::string(1, '\0'));
        ASSERT_EQ(cc_getstate(t_.cc), KAXTHREADSTATE_BOUND);
    }
    // The id a SUBMITSM response names, checking the rest of an acceptance; 0 if it is none.
    static uint32_t accepted_ref(const OisFrame &f)
    {
        OisBody b{f.body};
        EXPECT_EQ(b.num(1), 0u) << "not accepted";
        uint32_t ref = b.num(4);
        EXPECT_EQ(b.bytes(OIS_TIME_LEN), std::string(OIS_TIME_LEN, '0'));
        EXPECT_FALSE(b.bad);
        return b.bad ? 0 : ref;
    }
};

// An application's frames written at once, a LOGIN, an operation not served and a submit
// refused for its header among them: every frame is answered once, in request order; each
// message is queued once, in arrival order, and a SUBMITSM's response names its message.
// The saves of each run of messages are shared: none of them finds one of its own run
// queued. A failed save refuses exactly the messages of its batch and queues none of them.
TEST_F(OisIntake, MessagesOfOneWriteAreAnsweredInOrderOnceSaved)
{
    ASSERT_NO_FATAL_FAILURE(login_application());
    intake_saves_seen_queued = 0;
    qe_db_backend_save = intake_save_watching_queue;
    struct Row {
        int op;
        std::string text; // of an accepted message
        int result;       // the response's RESULT
    };
    const std::vector<Row> rows = {
        {OIS_OP_SUBMITSM, "one", 0},       {OIS_OP_SUBMITSM, "two", 0},
        {OIS_OP_LOGIN, "", 0},             {OIS_OP_SUBMITSM, "three", 0},
        {OIS_OP_SUBMITSM, "", OIS_RESULT_NOT_QUEUED},
        {OIS_OP_EXTSUBMITSM, "", OIS_RESULT_REFUSED},
        {OIS_OP_DELIVERSM, "four", 0},     {OIS_OP_SUBMITSM, "five", 0},
    };
    std::string burst;
    for (size_t i = 0; i < rows.size(); i++) {
        uint32_t trn = 10 + (uint32_t)i;
        const Row &r = rows[i];
        if (r.op == OIS_OP_LOGIN)
            burst += login(trn);
        else if (r.op == OIS_OP_EXTSUBMITSM)
            burst += ois_wire(trn, 0, OIS_OP_EXTSUBMITSM, ois_submit_body("0612345", "4711", "x"));
        else if (r.op == OIS_OP_DELIVERSM)
            burst += deliver(trn, r.text);
        else if (r.text.empty())
            // Said to start with a user data header that is not there.
            burst += ois_wire(trn, 0, OIS_OP_SUBMITSM,
                              ois_submit_body("0612345", "4711", "never", 0, -1, 0x0A));
        else
            burst += submit(trn, r.text);
    }
    send(burst);
    std::vector<OisFrame> res = responses(rows.size());
    ASSERT_EQ(res.size(), rows.size());
    std::vector<std::string> want_texts;
    std::vector<uint32_t> refs; // of the accepted SUBMITSMs, 0 for a DELIVERSM
    for (size_t i = 0; i < rows.size(); i++) {
        SCOPED_TRACE("trn " + std::to_string(10 + i));
        EXPECT_EQ(res[i].trn, 10 + i);
        EXPECT_EQ(res[i].resp, 1);
        EXPECT_EQ(res[i].op, rows[i].op);
        if (rows[i].op == OIS_OP_SUBMITSM && rows[i].result == 0) {
            refs.push_back(accepted_ref(res[i]));
        } else {
            ASSERT_FALSE(res[i].body.empty());
            EXPECT_EQ((int)(unsigned char)res[i].body[0], rows[i].result);
            if (rows[i].op == OIS_OP_DELIVERSM)
                refs.push_back(0);
        }
        if (!rows[i].text.empty())
            want_texts.push_back(rows[i].text);
    }
    std::vector<QE *> queued = queued_entries(out_.conn);
    ASSERT_EQ(queued.size(), want_texts.size());
    for (size_t k = 0; k < queued.size(); k++) {
        EXPECT_STREQ(qe_option_get(queued[k], MGP_KEY_MESSAGE), want_texts[k].c_str());
        if (refs[k] != 0) {
            EXPECT_EQ(refs[k], (uint32_t)(qe_id_i(queued[k]) & 0x7FFFFFFF)) << k;
        }
    }
    // The LOGIN and the EXTSUBMITSM each settle the run before them: only "three", "four"
    // and "five" are saved with messages of an earlier run queued.
    EXPECT_EQ(intake_saves_seen_queued.load(), 3);
    EXPECT_FALSE(peer_.frame(100).ok) << "one response too many";
    registry_.empty_queues();

    qe_db_backend_save = intake_save_fails_lost;
    send(submit(21, "lost a") + deliver(22, "lost b") +
         ois_wire(23, 0, OIS_OP_EXTSUBMITSM, "") + submit(24, "kept"));
    res = responses(4);
    ASSERT_EQ(res.size(), 4u);
    const int ops[] = {OIS_OP_SUBMITSM, OIS_OP_DELIVERSM, OIS_OP_EXTSUBMITSM, OIS_OP_SUBMITSM};
    for (int i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(res[i].trn, 21u + i);
        EXPECT_EQ(res[i].op, ops[i]);
    }
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(res[i].body, std::string(1, (char)OIS_RESULT_REFUSED))
            << "a refusal names no message";
    EXPECT_NE(accepted_ref(res[3]), 0u);
    queued = queued_entries(out_.conn);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_STREQ(qe_option_get(queued[0], MGP_KEY_MESSAGE), "kept");
}

// A SUBMITSM whose body the network delivered 1.5 s after its header is read whole and
// accepted: the body may take ten seconds, not one.
TEST_F(OisIntake, AFrameSplitByTheNetworkIsReadWhole)
{
    ASSERT_NO_FATAL_FAILURE(login_application());
    std::string frame = submit(7, "split in two");
    send(frame.substr(0, OIS_HEADER_LEN + 2));
    std::thread late([&] {
        // The gap is the network's delay, the very thing under test.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        EXPECT_TRUE(peer_.send(frame.substr(OIS_HEADER_LEN + 2)));
    });
    std::vector<OisFrame> r = responses(1);
    late.join();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].op, OIS_OP_SUBMITSM);
    EXPECT_NE(accepted_ref(r[0]), 0u);
    std::vector<QE *> queued = queued_entries(out_.conn);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_STREQ(qe_option_get(queued[0], MGP_KEY_MESSAGE), "split in two");
}

// A SUBMITSM read alone has its id synced with its message's group.
TEST_F(OisIntake, AMessageReadAloneHasItsIdSyncedWithItsGroup)
{
    ASSERT_NO_FATAL_FAILURE(login_application());
    expect_alone_synced_with_group([&](int n) {
        send(submit(9 + n, "text"));
        std::vector<OisFrame> res = responses(1);
        if (res.size() != 1u)
            return false;
        if (res[0].body == std::string(1, (char)OIS_RESULT_REFUSED))
            return false;
        return accepted_ref(res[0]) != 0u;
    });
}

// An SMSC's DELIVERSMs to the outgoing session, a response to a request of ours among them
// and the last frame cut off: the whole frames are one batch (the response writes nothing
// and does not end it), answered in order; the cut frame is answered once its rest came.
TEST_F(OisIntake, SmscDeliveriesOfOneWriteShareTheirSave)
{
    t_.conn->type = CONNECTOR_TYPE_OUT;
    intake_saves_seen_queued = 0;
    qe_db_backend_save = intake_save_watching_queue;
    std::string last = deliver(5, "d4");
    send(deliver(1, "d1") + deliver(2, "d2") + ois_wire(99, 1, OIS_OP_SUBMITSM, "\x01") +
         deliver(3, "d3") + last.substr(0, 15));
    std::vector<OisFrame> res = responses(3);
    ASSERT_EQ(res.size(), 3u);
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(res[i].trn, 1u + i);
        EXPECT_EQ(res[i].op, OIS_OP_DELIVERSM);
        EXPECT_EQ(res[i].body, std::string(1, '\0'));
    }
    EXPECT_EQ(intake_saves_seen_queued.load(), 0);
    send(last.substr(15));
    res = responses(1);
    ASSERT_EQ(res.size(), 1u);
    EXPECT_EQ(res[0].trn, 5u);
    EXPECT_EQ(res[0].body, std::string(1, '\0'));
    std::vector<std::string> texts;
    for (QE *qe : queued_entries(out_.conn))
        texts.push_back(qe_option_get(qe, MGP_KEY_MESSAGE));
    EXPECT_EQ(texts, (std::vector<std::string>{"d1", "d2", "d3", "d4"}));
    EXPECT_FALSE(peer_.frame(100).ok) << "one response too many";
}

} // namespace
