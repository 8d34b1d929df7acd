// The instance thread's send of one fetched message over the loop protocol: a send that
// fails because the session went (it ended while the thread held the message, or the
// peer's end is gone) puts the message back in the queue untouched for the next session;
// a message the driver itself refuses is finished as failed.
#include "routing/sessionloop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "connector/ccstate.h"
#include "connector/connectorinit.h"
#include "message/mgp.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "runtime/charset.h"
#include "support/ccqueuefixture.h"
#include "support/loopproto.h"

namespace {

std::vector<int> finished; // the statuses entries were finished with

void record_finish(connectorchild_t *, QE *, int status)
{
    finished.push_back(status);
}

struct SendCase {
    const char *name;
    const char *dest;
    bool session_ended; // the instance is idle again when the thread sends
    bool peer_gone;     // the peer's end of the connection is closed
    bool put_back;      // else finished as failed
};

class SendOne : public testing::TestWithParam<SendCase> {
protected:
    LoopConnector lc;

    void SetUp() override
    {
        finished.clear();
        ASSERT_EQ(mgp_init_options(), 0);
        connector_init();
        lc.connector->messagelength = 160;
        lc.connector->longmessage = 4;
        lc.connector->longmode = MGP_LONGMODE_TRUNCATE;
        lc.connector->supported_output_encodings = MGP_ENCODING_GSM_DEFAULT;
    }
    void TearDown() override { free_queued(lc.connector); }
};

TEST_P(SendOne, SessionFailuresPutTheMessageBackAndRefusalsFinishIt)
{
    const SendCase &c = GetParam();
    if (c.session_ended)
        cc_setstate(lc.cc, KAXTHREADSTATE_IDLE);
    if (c.peer_gone)
        close(std::exchange(lc.peer, -1));
    QE *qe = qe_create();
    qe_option_add(qe, MGP_KEY_SOURCEADDR, "12345");
    qe_option_add(qe, MGP_KEY_DESTADDR, c.dest);
    qe_option_add(qe, MGP_KEY_MESSAGE, "hello");
    qe_option_replaceint(qe, MGP_KEY_CHARCODE, CHARCODE_GSM7);
    qe_rare_get(qe)->dlr_post_response = record_finish;

    EXPECT_NE(ct_send_qe(lc.ct, qe), 0);
    std::vector<QE *> queued = queued_entries(lc.connector);
    if (c.put_back) {
        EXPECT_TRUE(finished.empty());
        ASSERT_EQ(queued.size(), 1u);
        EXPECT_EQ(queued[0], qe);
        EXPECT_EQ(qe->tries, 0);
    } else {
        EXPECT_EQ(finished, std::vector<int>{MGP_STATUS_FAILED});
        EXPECT_TRUE(queued.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SendOne,
    testing::Values(SendCase{"SessionEndedUnderTheSend", "4917012345", true, false, true},
                    SendCase{"PeerGone", "4917012345", false, true, true},
                    SendCase{"RefusedDestination", "49 170", false, false, false}),
    [](const testing::TestParamInfo<SendCase> &info) { return std::string(info.param.name); });

}  // namespace
