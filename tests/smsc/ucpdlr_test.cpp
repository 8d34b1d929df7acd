// UCP delivery notifications: a received 53 becomes a report of its record; a report
// message becomes a 53 with DST, RSN, DSCTS and its text in both styles; the templates
// and their placeholders.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "connector/ccsplit.h"
#include "connector/ccstate.h"
#include "connector/ccwindow.h"
#include "connector/connector.h"
#include "connector/qepdu.h"
#include "daemon/dynconf3.h"
#include "message/dlr.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "runtime/mutex.h"
#include "runtime/pbuf.h"
#include "runtime/protocol.h"
#include "runtime/xtime.h"
#include "smsc/ucpmaps.h"
#include "smsc/ucpmsg.h"
#include "smsc/ucpops.h"
#include "support/dlrfixture.h"
#include "support/testutil.h"

namespace {

// Takes the length from the buffer instead of looking for an end mark, so a zero byte inside the
// field would show up in a comparison and not cut it short.
std::string text(const vbuf_t *v) { return std::string(vbuf_notnull(v), (size_t)vbuf_length(v)); }

// Turns each pair of digits into one byte: "4F4B" gives 0x4F and 0x4B, which is "OK". The
// condition i + 1 < size drops a single digit left at the end, and std::stoi throws on a pair that
// does not start with a hexadecimal digit.
std::string unhex(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        out += (char)std::stoi(s.substr(i, 2), nullptr, 16);
    return out;
}

// Works in the local time zone, as the mktime() call in local_time() does, so the two cancel out
// and the tests give the same digits in any zone. With "%d%m%y%H%M%S", noon on 1 December 2025
// becomes "011225120000". A format must yield at most 31 characters to fit the buffer.
std::string local(time_t t, const char *format)
{
    struct tm tm;
    localtime_r(&t, &tm);
    char buf[32];
    strftime(buf, sizeof buf, format, &tm);
    return buf;
}

// Guards g_reports. The vector owns its messages: whoever takes one out must free it, and must
// then clear the entry so that TearDown() does not free it again.
std::mutex g_mu;
std::vector<QE *> g_reports;

// Takes the place of the daemon's receive handler. It keeps the pointer itself and reports
// success, so the report stays alive for the test to look at. It locks g_mu, so no caller may hold
// that lock while handling a notification.
int capture(connectorchild_t *, QE *qe, qeid_t *, vbuf_t *)
{
    std::lock_guard<std::mutex> l(g_mu);
    g_reports.push_back(qe);
    return 0;
}

struct UcpDlrInTest : DlrFixture {
    void SetUp() override
    {
        DlrFixture::SetUp();
        // Resets every hook first, so that only handle_received is set and nothing carries over
        // from an earlier test.
        dlr_services = dlr_services_t{};
        dlr_services.handle_received = capture;
    }
    void TearDown() override
    {
        // Held to the end of the function, the base TearDown() included. The hooks are therefore
        // reset before that call: a report reaching capture() from there would have to wait for
        // this same lock.
        std::lock_guard<std::mutex> l(g_mu);
        // Frees what a test left behind, either because an ASSERT ended it early or because, like
        // the second test, it leaves its report to the fixture.
        for (QE *qe : g_reports)
            qe_free0(qe);
        g_reports.clear();
        dlr_services = dlr_services_t{};
        DlrFixture::TearDown();
    }
};

TEST_F(UcpDlrInTest, NotificationReachesItsRecordWithStatusTextAndReason)
{
    struct Case {
        const char *what;
        int dst;
        int mt;
        const char *msg;
        int status;
        const char *message; // "<none>": no text
    } cases[] = {
        {"DST 0 delivered, MT 3 text", 0, 3, "4F4B", MGP_STATUS_DELIVERED, "OK"},
        {"DST 1 in process", 1, 3, "", MGP_STATUS_INPROCESS, "<none>"},
        {"DST 2 failed", 2, 3, "", MGP_STATUS_FAILED, "<none>"},
        {"DST 5 unknown", 5, 3, "", MGP_STATUS_UNKNOWN, "<none>"},
        {"MT 4 keeps no text", 0, 4, "4F4B", MGP_STATUS_DELIVERED, "<none>"},
        {"a text that is not hexadecimal is dropped", 0, 3, "4F4", MGP_STATUS_DELIVERED, "<none>"},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own identifier and time stamp, so a notification can only fit the
        // record of its own case. The first has id "1" and stamp "011225120011", the sixth id "6"
        // and "011225120016". Starting at 11 keeps the seconds at two digits.
        std::string id = std::to_string(++n), scts = "0112251200" + std::to_string(10 + n);
        QE *qe = message(id.c_str(), "0612345", "4711");
        dlr_add(in.cc, qe, 3); // final and intermediate reports
        // Gives the record the stamp that the notification will carry in SCTS. This has to come
        // before ucp_handle_dlr(); in the other order the notification is put on hold, which the
        // next test covers.
        dlr_update(out.cc, qe, scts.c_str());
        qe_free0(qe);

        ucp_op_t op;
        char buf[512];
        ucp_op_init(&op, buf, sizeof buf);
        op.header = {5, 0, 'O', UCP_DELIVERY_NOTIFICATION};
        // ADC and OADC repeat the two addresses given to message() above, in the same order, and
        // SCTS repeats the stamp from dlr_update().
        vbuf_append(&op.field_adc, "0612345");
        vbuf_append(&op.field_oadc, "4711");
        vbuf_append(&op.field_scts, scts.c_str());
        vbuf_append(&op.field_dscts, "011225120500");
        vbuf_append(&op.field_rsn, "108");
        op.field_dst = c.dst;
        op.field_mt = c.mt;
        vbuf_append(&op.field_msg, c.msg);
        EXPECT_EQ(ucp_handle_dlr(out.cc, &op), 0);
        ucp_op_clear(&op);

        // Taken only after ucp_handle_dlr(), since capture() locks g_mu during that call. The size
        // is checked at once without waiting, so the report must be handed over before the call
        // returns.
        std::lock_guard<std::mutex> l(g_mu);
        ASSERT_EQ(g_reports.size(), 1u);
        QE *r = g_reports[0];
        EXPECT_STREQ(qe_option_get(r, MGP_KEY_ORIGID), id.c_str());
        EXPECT_EQ(qe_option_getint(r, MGP_KEY_STATUS, 0), c.status);
        const char *m = qe_option_get(r, MGP_KEY_MESSAGE);
        EXPECT_EQ(m != nullptr ? std::string(m) : "<none>", c.message);
        EXPECT_STREQ(qe_option_get(r, MGP_KEY_REASONTEXT), "108");
        // The list must be empty again before the next case, which expects exactly one report.
        qe_free0(r);
        g_reports.clear();
    }
}

// A notification that comes before its message's submit result waits for it in memory:
// answered at once, it would be lost with the process. Its 'A' goes out only once its
// report went on; until then the SMSC has no answer and sends it again after a crash.
TEST_F(UcpDlrInTest, NotificationBeforeItsSubmitResultIsAnsweredOnlyOnceMatched)
{
    cc_setstate(out.cc, KAXTHREADSTATE_BOUND);
    // Counts the queued answers under their own lock. It must not be called while
    // pending_replies_lock is already held.
    auto pending = [&] {
        mutex_lock(out.cc->pending_replies_lock);
        int n = pbuf_size(out.cc->pending_replies);
        mutex_unlock(out.cc->pending_replies_lock);
        return n;
    };
    QE *qe = message("77", "0612345", "4711");
    dlr_add(in.cc, qe, 1);
    // No dlr_update() yet: the record exists, but it has no stamp that the SCTS below could match.
    dlr_setsubmitted_or_fake(out.cc, qe, nullptr, nullptr);

    ucp_op_t op;
    char buf[512];
    ucp_op_init(&op, buf, sizeof buf);
    // The 9 is the transaction number. The answer has to repeat it, which is why the record is
    // searched for "09/" at the end.
    op.header = {9, 0, 'O', UCP_DELIVERY_NOTIFICATION};
    vbuf_append(&op.field_adc, "0612345");
    vbuf_append(&op.field_oadc, "4711");
    vbuf_append(&op.field_scts, "011225120077");
    op.field_dst = 0;
    // Starts as false, so a true can only come from ucp_handle_dlr(). The return value is 0 in
    // this case too, so only this flag tells the caller that the answer is still owed.
    bool waits = false;
    EXPECT_EQ(ucp_handle_dlr(out.cc, &op, &waits), 0);
    // The operation is cleared while its answer is still outstanding, so the later 'A' has to be
    // built from what was kept elsewhere, not from op or buf.
    ucp_op_clear(&op);
    EXPECT_TRUE(waits);
    EXPECT_EQ(pending(), 0);

    // The submit result brings the stamp the notification was waiting for. After this and one run
    // of dlr_checkexpire(), the report must be out and the answer queued.
    dlr_update(out.cc, qe, "011225120077");
    dlr_checkexpire();
    qe_free0(qe);
    {
        std::lock_guard<std::mutex> l(g_mu);
        ASSERT_EQ(g_reports.size(), 1u);
        EXPECT_STREQ(qe_option_get(g_reports[0], MGP_KEY_ORIGID), "77");
    }
    // An ASSERT, because the entry at index 0 is read next. It comes before the lock, since
    // pending() takes that lock itself.
    ASSERT_EQ(pending(), 1);
    mutex_lock(out.cc->pending_replies_lock);
    auto *reply = (oppending_t *)pbuf_getat(out.cc->pending_replies, 0);
    // Copied under the lock, so the checks below can run after it is released.
    std::string record(vbuf_notnull(&reply->vbuf), (size_t)vbuf_length(&reply->vbuf));
    mutex_unlock(out.cc->pending_replies_lock);
    EXPECT_NE(record.find("09/"), std::string::npos) << record;
    EXPECT_NE(record.find("/R/53/A/"), std::string::npos) << record;
}

// ---- Outgoing ------------------------------------------------------------------------

class UcpDlrOutTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(mgp_init_options(), 0);
        // Initialising keeps templates that already exist, so they are freed first; otherwise
        // texts configured by another test could remain in use.
        ucp_free_acision_messages();
        ucp_init_acision_messages();
        ASSERT_EQ(ucp_load_maps(tc_.conn, "", ""), 0); // the message-error map
        tc_.conn->type = CONNECTOR_TYPE_IN;
        ct_ = connectorthread_create(tc_.cc, 0);
        vbuf_append(&ct_->username, "Acme");
        // Fixes the view's time at 12:30. It is the last choice for DSCTS, and differs from all
        // other times used here, so a test can tell which source was taken.
        ct_->now.wallclock.tv_sec = local_time(30);
        qe_ = qe_create();
        qe_option_replaceint(qe_, MGP_KEY_MSGTYPE, MGP_MSGTYPE_DLR);
        qe_option_replace(qe_, MGP_KEY_SOURCEADDR, "0612345");
        qe_option_replace(qe_, MGP_KEY_DESTADDR, "4711");
        // The message identifier is itself a time stamp, "011225120000". It comes out again as
        // SCTS and as the identification in the text, and it is the lower limit for DSCTS.
        qe_option_replace(qe_, MGP_KEY_MESSAGEIDIN, local(local_time(0), "%d%m%y%H%M%S").c_str());
        pdu_ = qepdu_create();
        pdu_->qe = qe_;
        ucp_op_init(&op_, buf_, sizeof buf_);
    }
    void TearDown() override
    {
        // Goes from user to used: the operation, then the pdu that points to qe_, then qe_ itself,
        // then the view.
        ucp_op_clear(&op_);
        qepdu_free(pdu_);
        qe_free0(qe_);
        connectorthread_free(ct_);
        ucp_free_acision_messages();
    }
    // A local time of the 1st December 2025, 12:00:00 plus minutes.
    static time_t local_time(int minutes)
    {
        // Years count from 1900 and months from 0, so 125 and 11 mean December 2025. mktime()
        // carries minutes outside 0 to 59 over into the hour: -5 gives 11:55. With tm_isdst at -1
        // it finds out about summer time itself.
        struct tm tm = {};
        tm.tm_year = 125;
        tm.tm_mon = 11;
        tm.tm_mday = 1;
        tm.tm_hour = 12;
        tm.tm_min = minutes;
        tm.tm_isdst = -1;
        return mktime(&tm);
    }
    void acision(bool on)
    {
        // The flag word is read, changed and written back, so the lock is needed to keep a change
        // to another bit from being lost.
        mutex_lock(tc_.conn->flaglock);
        if (on)
            tc_.conn->flags2 |= CONNECTOR_FLAG2_ACISIONMODE;
        else
            tc_.conn->flags2 &= ~CONNECTOR_FLAG2_ACISIONMODE;
        mutex_unlock(tc_.conn->flaglock);
    }
    // Starts from an empty operation each time, so a test can change qe_ and build again without
    // fields of the previous round showing through. An ASSERT in here leaves only this helper; the
    // calling test goes on.
    void build()
    {
        ucp_op_clear(&op_);
        ucp_op_init(&op_, buf_, sizeof buf_);
        op_.header = {7, 0, 'O', UCP_DELIVERY_NOTIFICATION};
        ASSERT_EQ(ucp_op_delivery_notification(ct_, pdu_, &op_), 0);
    }

    TestConnector tc_{PROTOCOL_UCP, "ucpin"};
    connectorthread_t *ct_ = nullptr;
    QE *qe_ = nullptr;
    qepdu_t *pdu_ = nullptr;
    char buf_[4096];
    ucp_op_t op_;
};

TEST_F(UcpDlrOutTest, StatusReasonAndPlainText)
{
    const std::string id = local(local_time(0), "%d%m%y%H%M%S");
    struct Case {
        int status;
        // In both error columns -1 leaves the key unset. The last row shows that an error does not
        // count for a delivered message: message error 6 gives RSN "106" with FAILED but "000"
        // with DELIVERED.
        int message_error;
        int network_error;
        int dst;
        const char *rsn;
        const char *tail;
    } cases[] = {
        {MGP_STATUS_DELIVERED, -1, -1, 0, "000", " reached final status"},
        {MGP_STATUS_QUEUED, -1, -1, 1, "107", " has been buffered"},
        {MGP_STATUS_RELAYED, -1, -1, 1, "107", " has been buffered"},
        {MGP_STATUS_EXPIRED, -1, -1, 2, "108", " reached final status"},
        {MGP_STATUS_FAILED, 6, 1, 2, "106", " reached final status"}, // message error wins
        {MGP_STATUS_DELIVERED, 6, -1, 0, "000", " reached final status"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("status " + std::to_string(c.status));
        qe_option_replaceint(qe_, MGP_KEY_STATUS, c.status);
        // The same message serves all rows, so the error keys of the row before must go, or they
        // would decide this row's reason.
        qe_option_delete(qe_, MGP_KEY_MESSAGE_ERROR);
        qe_option_delete(qe_, MGP_KEY_BUFFEREDSTATUS);
        if (c.message_error >= 0)
            qe_option_replaceint(qe_, MGP_KEY_MESSAGE_ERROR, c.message_error);
        if (c.network_error >= 0)
            qe_option_replaceint(qe_, MGP_KEY_BUFFEREDSTATUS, c.network_error);
        build();
        EXPECT_EQ(text(&op_.field_adc), "0612345");
        EXPECT_EQ(text(&op_.field_oadc), "4711");
        EXPECT_EQ(text(&op_.field_otoa), "");
        EXPECT_EQ(text(&op_.field_scts), id);
        EXPECT_EQ(op_.field_dst, c.dst);
        EXPECT_EQ(text(&op_.field_rsn), c.rsn);
        EXPECT_EQ(op_.field_mt, 3);
        // MSG carries the text as hexadecimal digits, so it is decoded before comparing.
        EXPECT_EQ(unhex(text(&op_.field_msg)),
                  "Message for 4711, with identification " + id + c.tail);
    }
}

TEST_F(UcpDlrOutTest, DoneTimeIsNeverBeforeTheTimeStamp)
{
    qe_option_replaceint(qe_, MGP_KEY_STATUS, MGP_STATUS_DELIVERED);
    qe_option_replacetime(qe_, MGP_KEY_DONETS, local_time(5));
    build();
    EXPECT_EQ(text(&op_.field_dscts), local(local_time(5), "%d%m%y%H%M%S"));
    // 11:55 lies before the 12:00 in the identifier, so DSCTS is raised to the value of SCTS. The
    // 12:05 above was later and went out unchanged.
    qe_option_replacetime(qe_, MGP_KEY_DONETS, local_time(-5));
    build();
    EXPECT_EQ(text(&op_.field_dscts), text(&op_.field_scts));
    // Without DONETS, SUBMITTS; without both, the view's time.
    qe_option_delete(qe_, MGP_KEY_DONETS);
    qe_option_replacetime(qe_, MGP_KEY_SUBMITTS, local_time(2));
    build();
    EXPECT_EQ(text(&op_.field_dscts), local(local_time(2), "%d%m%y%H%M%S"));
    qe_option_delete(qe_, MGP_KEY_SUBMITTS);
    build();
    EXPECT_EQ(text(&op_.field_dscts), local(local_time(30), "%d%m%y%H%M%S"));
}

TEST_F(UcpDlrOutTest, AlphanumericSourceGoesOutAsZero)
{
    // A name cannot stand in ADC as a number, so outside Acision mode it is replaced by "0".
    qe_option_replace(qe_, MGP_KEY_SOURCEADDR, "Shop");
    build();
    EXPECT_EQ(text(&op_.field_adc), "0");
}

// In this mode ADC holds the view's user name and OTOA is set, where the plain style leaves it
// empty. The original source address moves into the text, and the status picks the template.
TEST_F(UcpDlrOutTest, AcisionModeAddressesTheUserWithTemplateTexts)
{
    acision(true);
    const std::string id = local(local_time(0), "%d%m%y%H%M%S");
    // Supplies the date and time in the texts, 12:05:00. No error key is set in this test, so
    // reason and code follow from the status alone.
    qe_option_replacetime(qe_, MGP_KEY_DONETS, local_time(5));
    struct Case {
        int status;
        int dst;
        const char *rsn;
        std::string want;
    } cases[] = {
        {MGP_STATUS_EXPIRED, 2, "108",
         "Message for 4711, with identification " + id + " could not be delivered (0612345), "
         "because VP exceeded (code 65283)."},
        {MGP_STATUS_DELIVERED, 0, "000",
         "Message for 4711, with identification " + id + " has been delivered on 2025-12-01 at "
         "12:05:00 (0612345)."},
        {MGP_STATUS_INPROCESS, 1, "107",
         "Message for 4711, with identification " + id + " has been buffered (0612345)."},
        {MGP_STATUS_DELETED, 2, "108",
         "Message for 4711, with identification " + id +
             " could not be delivered, because it has been deleted (0612345)."},
        // No template: the fixed layout.
        {0, 2, "108",
         "MOAD 0612345 MRAD 4711 MERR 4 MSCTS " + id + " MADD4 2025-12-01 MADT2 12:05:00"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("status " + std::to_string(c.status));
        qe_option_replaceint(qe_, MGP_KEY_STATUS, c.status);
        build();
        EXPECT_EQ(text(&op_.field_adc), "Acme");
        EXPECT_EQ(text(&op_.field_otoa), "5039");
        EXPECT_EQ(op_.field_dst, c.dst);
        EXPECT_EQ(text(&op_.field_rsn), c.rsn);
        EXPECT_EQ(unhex(text(&op_.field_msg)), c.want);
    }
}

// ---- Templates -----------------------------------------------------------------------

std::string parts(const char *tmpl)
{
    // Each part is a piece of text followed by the number of the placeholder after it, with 0 for
    // none. "For @MRAD: @MERS." gives "For " with 2, ": " with 4 and "." with 0. A placeholder
    // with no text before it prints as an empty text.
    pbuf_t *p = acision_parse_msg(tmpl);
    std::string s;
    for (int i = 0; i < pbuf_size(p); i++) {
        auto *part = (acision_msgpart_t *)pbuf_getat(p, i);
        s += "[" + std::string(part->text != nullptr ? part->text : "") + "|" +
             std::to_string(part->key) + "]";
    }
    pbuf_free(p);
    return s;
}

TEST(UcpAcision, TemplatesParseIntoTextAndPlaceholders)
{
    // Running before the templates are parsed, so that the message about the unknown name can be
    // found at the end.
    TempLogServer logs;
    logs.start();
    struct Case {
        const char *tmpl;
        const char *want;
    } cases[] = {
        {"For @MRAD: @MERS.", "[For |2][: |4][.|0]"},
        {"@MOAD@MRAD x", "[|1][@MRAD x|0]"},    // a second at sign right after a name is text
        {"Code @MERR", "[Code |3]"},              // a name may end the template
        {"a @MADD4 @MADT2 @MSCTS!", "[a |6][ |7][ |5][!|0]"},
        {"x @FOO y", "[x |0][ y|0]"},             // unknown: logged, stands for nothing
        {"plain", "[plain|0]"},
        {"", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(parts(c.tmpl), c.want) << c.tmpl;
    // The name must match in full: neither a shorter beginning nor a longer word counts, so the
    // length passed in matters.
    EXPECT_TRUE(kwmatch("MOAD", 4, "MOAD"));
    EXPECT_FALSE(kwmatch("MOA", 3, "MOAD"));
    EXPECT_FALSE(kwmatch("MOADX", 5, "MOAD"));
    // The log entry may arrive some time after the parse, so this polls for it.
    EXPECT_TRUE(wait_until([&] { return logs.log("general").find("@FOO") != std::string::npos; }));
}

TEST(UcpAcision, ConfiguredTemplatesReplaceTheDefaultsOnce)
{
    TempLogServer logs;
    logs.start();
    write_file(std::filesystem::path(logs.base()) / "server.cfg",
               "DLRMSG_FAILED=Lost @MRAD: @MERS\n");
    dynconf3_init();
    dynconf3_t *conf = dynconf3_new();
    ASSERT_NE(conf, nullptr);
    // The configuration must be in use before the templates are built, because they take their
    // texts from it at that moment.
    dynconf3_use(conf);
    ucp_free_acision_messages();
    ucp_init_acision_messages();
    TestConnector tc(PROTOCOL_UCP, "ucpin");
    tc.conn->flags2 |= CONNECTOR_FLAG2_ACISIONMODE;
    vbuf_t out;
    vbuf_init0(&out);
    // A rejected message uses the DLRMSG_FAILED template too. Code 65535 yields no error text, so
    // @MERS leaves nothing and the result ends in the blank after the colon; code 133 below fills
    // it.
    ucp_format_dlr_amsg(tc.cc, &out, "0612345", "4711", "011225120000", MGP_STATUS_REJECTED,
                        65535, 0);
    EXPECT_EQ(unhex(text(&out)), "Lost 4711: ");
    // Emptied before every further call, so that each comparison sees one text only.
    vbuf_init(&out);
    ucp_format_dlr_amsg(tc.cc, &out, "0612345", "4711", "011225120000", MGP_STATUS_FAILED, 133, 0);
    EXPECT_EQ(unhex(text(&out)), "Lost 4711: sub busy for MT-SMS");
    // A key not set keeps its default.
    vbuf_init(&out);
    ucp_format_dlr_amsg(tc.cc, &out, "0612345", "4711", "X", MGP_STATUS_DELIVERED, 0, 0);
    // rfind() with position 0 tests the beginning only. The default text for a delivered message
    // goes on with a date and time, which are left out of the comparison.
    EXPECT_EQ(unhex(text(&out)).rfind("Message for 4711, with identification X has been", 0), 0u);
    // Built once: a later configuration changes nothing until they are freed.
    write_file(std::filesystem::path(logs.base()) / "server.cfg", "DLRMSG_FAILED=Other\n");
    dynconf3_use(dynconf3_new());
    // Finds the templates already built and keeps them, so "Lost" still appears below and not
    // "Other".
    ucp_init_acision_messages();
    vbuf_init(&out);
    ucp_format_dlr_amsg(tc.cc, &out, "0612345", "4711", "X", MGP_STATUS_FAILED, 0, 0);
    EXPECT_EQ(unhex(text(&out)), "Lost 4711: unknown");
    vbuf_freeptr(&out);
    // Drops the configured texts so that the next initialisation builds its own, then takes the
    // configuration out of use before it is destroyed.
    ucp_free_acision_messages();
    dynconf3_use(nullptr);
    dynconf3_destroy();
}

} // namespace
