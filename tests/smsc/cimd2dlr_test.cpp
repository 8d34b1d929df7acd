// CIMD2 status reports that come before their message's submit response: they wait for it
// unanswered, and their answer tells what became of the report.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "connector/ccstate.h"
#include "connector/ccwindow.h"
#include "connector/connector.h"
#include "message/dlr.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "runtime/mutex.h"
#include "runtime/pbuf.h"
#include "smsc/cimd2.h"
#include "support/dlrfixture.h"

namespace {

// Held by capture while it appends and by the test while it counts, so the two never touch
// g_reports at once.
std::mutex g_mu;
std::vector<std::string> g_reports; // ORIGID of each report handed on
int g_handoff_rc = 0;               // 7: the store refused the report

// Takes the place of the handle_received service. It owns the QE it is given and frees it on
// either result, but records an ORIGID only when it accepts, so a refused report leaves g_reports
// empty.
int capture(connectorchild_t *, QE *qe, qeid_t *, vbuf_t *)
{
    std::lock_guard<std::mutex> l(g_mu);
    if (g_handoff_rc == 0) {
        const char *o = qe_option_get(qe, MGP_KEY_ORIGID);
        g_reports.push_back(o != nullptr ? o : "");
    }
    qe_free0(qe);
    return g_handoff_rc;
}

// Replaces the services after the base SetUp and clears them before the base TearDown, so capture
// is in place only while a test runs. The outgoing connector is put in the bound state before any
// report is handled.
struct Cimd2DlrTest : DlrFixture {
    void SetUp() override
    {
        DlrFixture::SetUp();
        dlr_services = dlr_services_t{};
        dlr_services.handle_received = capture;
        g_reports.clear();
        g_handoff_rc = 0;
        cc_setstate(out.cc, KAXTHREADSTATE_BOUND);
    }
    void TearDown() override
    {
        dlr_services = dlr_services_t{};
        DlrFixture::TearDown();
    }
    // The replies queued for the SMSC, as written.
    std::vector<std::string> replies()
    {
        std::vector<std::string> out_;
        // The lock is held for the whole walk, and the bytes are copied out, so the result stays
        // valid after unlocking.
        mutex_lock(out.cc->pending_replies_lock);
        for (int i = 0; i < pbuf_size(out.cc->pending_replies); i++) {
            auto *p = (oppending_t *)pbuf_getat(out.cc->pending_replies, i);
            out_.emplace_back(vbuf_notnull(&p->vbuf), (size_t)vbuf_length(&p->vbuf));
        }
        mutex_unlock(out.cc->pending_replies_lock);
        return out_;
    }
};

TEST_F(Cimd2DlrTest, AReportBeforeItsSubmitResponseIsAnsweredOnlyOnceItWentOn)
{
    struct Case {
        const char *name;
        int handoff_rc;
        bool refused;
    } cases[] = {{"report saved", 0, false}, {"store refused the report", 7, true}};
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each round has its own id and timestamp, so the second cannot match the first one's
        // entry: 500 with 251201120010, then 501 with 251201120011.
        std::string id = std::to_string(500 + n), scts = "2512011200" + std::to_string(10 + n);
        // The increment comes after id and scts have used n; the packet numbers become 11 and 13.
        int trn = 11 + 2 * n++;
        QE *qe = message(id.c_str(), "0612345", "4711");
        dlr_add(in.cc, qe, 1);
        // Marked as submitted with no SMSC id yet, which is the state a report finds when it
        // overtakes the submit response.
        dlr_setsubmitted_or_fake(out.cc, qe, nullptr, nullptr);

        cimd2_op_t op;
        char buf[512];
        cimd2_op_init(&op, buf, sizeof buf);
        op.header.operation = CIMD2_OP_DELIVER_STATUS_REPORT;
        op.header.trn = trn;
        vbuf_append(&op.field_destaddr, "0612345");
        vbuf_append(&op.field_scts, scts.c_str());
        op.field_statuscode = 4; // delivered
        size_t before = replies().size();
        bool waits = false;
        cimd2_handle_dlr(out.cc, &op, &waits);
        cimd2_op_clear(&op);
        EXPECT_TRUE(waits);
        EXPECT_EQ(replies().size(), before) << "answered while the report was in memory only";

        // The result is set before dlr_update, because the timestamp given there is what lets the
        // waiting report be matched and handed on.
        g_handoff_rc = c.handoff_rc;
        dlr_update(out.cc, qe, scts.c_str());
        dlr_checkexpire();
        g_handoff_rc = 0;
        qe_free0(qe);

        std::vector<std::string> r = replies();
        // Replies from earlier rounds stay queued, hence one more than before and not exactly one.
        ASSERT_EQ(r.size(), before + 1);
        const std::string &reply = r.back();
        char head[16];
        // A reply starts with STX, the request's operation code plus 50, and the packet number
        // padded to three digits, so 11 is written 011.
        snprintf(head, sizeof head, "\x02%d:%03d", CIMD2_OP_DELIVER_STATUS_REPORT + 50, trn);
        EXPECT_EQ(reply.rfind(head, 0), 0u) << reply;
        EXPECT_EQ(reply.find("\t900:") != std::string::npos, c.refused) << reply;
        std::lock_guard<std::mutex> l(g_mu);
        EXPECT_EQ(g_reports.size(), c.refused ? 0u : 1u);
        g_reports.clear();
    }
}

} // namespace
