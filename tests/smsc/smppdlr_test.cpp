// SMPP delivery receipts: texts read in the normal and the fixed-width form, receipts
// handed to the report engine with their TLVs (message_state, receipted_message_id,
// network_error_code), proxied receipts, and the texts and TLVs of receipts written in
// every DLR_TEXT_FORMAT, read back by the reader.
#include "smsc/smppdlr.h"

#include <gtest/gtest.h>

#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "connector/ccstate.h"
#include "connector/connector.h"
#include "connector/qepdu.h"
#include "message/dlr.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "runtime/memory.h"
#include "smsc/smpp.h"
#include "smsc/smppin.h"
#include "support/dlrfixture.h"

namespace {

// A local time of the 1st December 2025, 12:00:00 plus minutes.
time_t local_time(int minutes, int seconds = 0)
{
    // tm_year counts from 1900 and tm_mon from 0, so 125 and 11 give December 2025. With tm_isdst
    // at -1, mktime itself decides whether summer time applies. The result follows the machine's
    // time zone, as the dates in receipt texts do: "2512011200" is expected to read as
    // local_time(0).
    struct tm tm = {};
    tm.tm_year = 125;
    tm.tm_mon = 11;
    tm.tm_mday = 1;
    tm.tm_hour = 12;
    tm.tm_min = minutes;
    tm.tm_sec = seconds;
    tm.tm_isdst = -1;
    return mktime(&tm);
}

// Formats in local time too, so a text built here and a value from local_time() agree in whatever
// zone the tests run. The 32 bytes hold the longest format passed, twelve digits and the
// terminating zero.
std::string strf(time_t t, const char *format)
{
    struct tm tm;
    localtime_r(&t, &tm);
    char buf[32];
    strftime(buf, sizeof buf, format, &tm);
    return buf;
}

// A copy of what the reader left in dlrinfo_t, kept after that struct is destroyed. The test
// tables fill it by position, so the order of the fields matters: status, keyword, err, text, mcc,
// mnc, sdate, ddate. A status of 0 means that no receipt was recognised, and a date of 0 that the
// text gave none that could be read.
struct Parsed {
    int status;
    std::string keyword, err, text, mcc, mnc;
    time_t sdate, ddate;
};

// info.mess points straight into the caller's string, so the string must live until the reader
// returns. The outcome is judged by info.status, not by the return value of smpp_handle_dlr_body.
Parsed parse(const std::string &text)
{
    dlrinfo_t info;
    dlrinfo_init(&info);
    info.mess = text.data();
    info.messlen = (int)text.size();
    smpp_handle_dlr_body(nullptr, &info);
    // The strings are copied into p before dlrinfo_destroy is called on the buffers they come
    // from.
    Parsed p{info.status,
             vbuf_tostring(&info.keyword),
             vbuf_tostring(&info.err),
             vbuf_tostring(&info.infotext),
             vbuf_tostring(&info.mcc),
             vbuf_tostring(&info.mnc),
             info.sdate,
             info.ddate};
    dlrinfo_destroy(&info);
    return p;
}

TEST(SmppDlrText, ReadsTheNormalAndTheFixedWidthForm)
{
    // The cases depend on this setup, so a failure ends the test here instead of showing up as a
    // mismatch in each row.
    ASSERT_EQ(smpp_initialize_regexps(), 0);
    const time_t t0 = local_time(0), t1 = local_time(1);
    const int D = MGP_STATUS_DELIVERED, F = MGP_STATUS_FAILED, R = MGP_STATUS_RELAYED;
    // The fixed-width rows are cut by position: id 10, two counters of 3, two dates of 10, the
    // status word 7 and a last group of 3, together 46 characters. One digit less in the id shifts
    // the rest, and nothing is recognised. Its counters and last group are not reported, so err
    // stays empty even with "999". In the normal form a submit date that is missing or unreadable
    // costs only sdate, while a missing done date or an unlisted status word costs the whole
    // receipt.
    struct Case {
        const char *name;
        std::string text;
        Parsed want;
    } cases[] = {
        {"every field", "id:1234567890 sub:001 dlvrd:001 submit date:2512011200 done date:2512011201 stat:DELIVRD err:000 text:Hello",
         {D, "1234567890", "000", "Hello", "", "", t0, t1}},
        {"no submit date", "id:ab12 done date:2512011201 stat:ACCEPTD", {R, "ab12", "", "", "", "", 0, t1}},
        {"equal dates", "id:5 submit date:2512011200 done date:2512011200 stat:UNDELIV err:00B",
         {F, "5", "00B", "", "", "", t0, t0}},
        {"dates with century and seconds", "id:6 submit date:20251201120000 done date:20251201120130 stat:EXPIRED",
         {MGP_STATUS_EXPIRED, "6", "", "", "", "", t0, local_time(1, 30)}},
        {"network of the handset", "id:7 done date:2512011201 stat:REJECTD err:001 MCC:262 MNC:01 IMSI:26201123 Text:x y",
         {MGP_STATUS_REJECTED, "7", "001", "x y", "262", "01", 0, t1}},
        {"an empty id", "id: done date:2512011201 stat:DELETED", {MGP_STATUS_DELETED, "", "", "", "", "", 0, t1}},
        {"a date that does not parse", "id:8 submit date:yesterday done date:2512011201 stat:DELIVRD",
         {D, "8", "", "", "", "", 0, t1}},
        {"a status word not in the table", "id:5 done date:2512011201 stat:GONE", {0, "5", "", "", "", "", 0, 0}},
        {"not the normal form", "hello id:5 done date:2512011201 stat:DELIVRD", {0, "", "", "", "", "", 0, 0}},
        {"no done date", "id:5 stat:DELIVRD", {0, "", "", "", "", "", 0, 0}},
        {"fixed width", "1234567890" "000" "000" "2512011200" "2512011201" "DELIVRD" "000",
         {D, "1234567890", "", "", "", "", t0, t1}},
        {"fixed width, failed", "0000000042" "123" "456" "2512011200" "2512011201" "UNDELIV" "999",
         {F, "0000000042", "", "", "", "", t0, t1}},
        {"fixed width, one digit short", "123456789" "000" "000" "2512011200" "2512011201" "DELIVRD" "000",
         {0, "", "", "", "", "", 0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Parsed got = parse(c.text);
        EXPECT_EQ(got.status, c.want.status);
        // Without a recognised receipt the other fields have no agreed content, so they are left
        // uncompared.
        if (c.want.status == 0)
            continue;
        EXPECT_EQ(got.keyword, c.want.keyword);
        EXPECT_EQ(got.err, c.want.err);
        EXPECT_EQ(got.text, c.want.text);
        EXPECT_EQ(got.mcc, c.want.mcc);
        EXPECT_EQ(got.mnc, c.want.mnc);
        EXPECT_EQ(got.sdate, c.want.sdate);
        EXPECT_EQ(got.ddate, c.want.ddate);
    }
}

// The two directions are not inverses. States 5 and 7 both read as failed, and several MGP
// statuses share one state when written. State and word are separate tables as well: MGP status 2
// is written as state 1 but as the word UNKNOWN, while status 10 has the same state 1 with the
// word BUFFERD.
TEST(SmppDlrText, MessageStatesBothWays)
{
    // message_state 0..9 as read.
    const int in[] = {MGP_STATUS_UNKNOWN, MGP_STATUS_INPROCESS, MGP_STATUS_DELIVERED, MGP_STATUS_EXPIRED,
                      MGP_STATUS_DELETED, MGP_STATUS_FAILED,    MGP_STATUS_RELAYED,   MGP_STATUS_FAILED,
                      MGP_STATUS_REJECTED, MGP_STATUS_UNKNOWN};
    // The loop index is the message_state itself, so the order of the in[] table is the mapping.
    for (int s = 0; s <= 9; s++)
        EXPECT_EQ(smpp_statustomgp(s), in[s]) << s;
    // MGP statuses 0..11 as written: state and word.
    const int out[] = {7, 2, 1, 5, 4, 3, 8, 4, 1, 7, 1, 7};
    const char *word[] = {"UNKNOWN", "DELIVRD", "UNKNOWN", "UNDELIV", "DELETED", "EXPIRED",
                          "REJECTD", "DELETED", "UNKNOWN", "UNKNOWN", "BUFFERD", "UNKNOWN"};
    for (int s = 0; s <= 11; s++) {
        EXPECT_EQ(smpp_statusfrommgp(s), out[s]) << s;
        EXPECT_STREQ(smpp_statustextfrommgp(s), word[s]) << s;
    }
}

// ---- Receipts handed to the report engine ----------------------------------------------

std::mutex g_mu;
// Holds the reports that capture() received. The list owns them until clear() frees them, and g_mu
// guards it.
std::vector<QE *> g_reports;

// Takes the place of the report engine's handler. It keeps the entry instead of passing it on, so
// the test can inspect it and must free it later, and its 0 tells the caller that the report was
// accepted.
int capture(connectorchild_t *, QE *qe, qeid_t *, vbuf_t *)
{
    std::lock_guard<std::mutex> l(g_mu);
    g_reports.push_back(qe);
    return 0;
}

// The partner that proxy_of() returns for whichever instance asks. SetUp resets it to null,
// meaning no partner, and the proxy test sets it.
connectorchild_t *g_proxycc;
connectorchild_t *proxy_of(connectorchild_t *) { return g_proxycc; }

// Receipts arrive on the out connector, the SMSC's side, through ct, while the messages they
// belong to were entered on the in connector. The service hooks and the report list are globals,
// so SetUp and TearDown both put them back to a known state.
struct SmppDlrTest : DlrFixture {
    connectorthread_t *ct = nullptr;

    void SetUp() override
    {
        DlrFixture::SetUp();
        smpp_func_setup(out.conn);
        // Emptied first, so that only the two hooks set below are present, whatever ran before.
        dlr_services = dlr_services_t{};
        dlr_services.handle_received = capture;
        dlr_services.getmyproxycc = proxy_of;
        g_proxycc = nullptr;
        ct = connectorthread_create(out.cc, 0);
    }
    void TearDown() override
    {
        connectorthread_free_ptr(&ct);
        // Frees reports that a failed ASSERT left in the list, which would otherwise be counted by
        // the next test.
        clear();
        dlr_services = dlr_services_t{};
        DlrFixture::TearDown();
    }
    static void clear()
    {
        std::lock_guard<std::mutex> l(g_mu);
        for (QE *qe : g_reports)
            qe_free0(qe);
        g_reports.clear();
    }
    // Returns a copy of the pointers, so the lock is not held while the test checks them. The
    // entries still belong to g_reports and are valid only until clear().
    static std::vector<QE *> reports()
    {
        std::lock_guard<std::mutex> l(g_mu);
        return g_reports;
    }
    // Message id sent to dest and answered by the SMSC with kw.
    void sent(const char *id, const char *dest, const char *kw)
    {
        // dlr_add makes the record on the application's side, then dlr_update attaches the SMSC's
        // id kw to it, so the order is fixed. The record outlives the message: qe is freed here
        // and receipts naming kw still find the record afterwards.
        QE *qe = message(id, dest, "4711");
        dlr_add(in.cc, qe, 1);
        dlr_update(out.cc, qe, kw);
        qe_free0(qe);
    }
};

// A deliver_sm receipt from the handset dest to the application 4711.
struct Receipt {
    std::string text;
    std::string receipted;
    // With 0 the word in the text decides the status. Another value takes precedence over the
    // word, and also rescues a receipt whose word is not in the table.
    int state = 0;
    std::string nec;
};

// Fills the decoded form of a PDU directly, without going through bytes. op is cleared before
// returning, so whatever a delayed answer needs later must have been copied by smpp_handle_dlr.
// Passing a partner in pcc makes it a proxied receipt.
int receive(connectorthread_t *ct, const Receipt &r, connectorresp_t *resp, connectorchild_t *pcc)
{
    smpp_op_t op;
    smpp_op_init(&op, nullptr, 0);
    // 77 is the number of the request, which the proxy test expects to find again in the record
    // for the delayed answer.
    op.header = {0, SMPP_DELIVER_SM, 0, 77};
    // In esm_class, 0x04 marks the PDU as a delivery receipt and not an ordinary message.
    op.esm_class = 0x04;
    vbuf_append(&op.sourceaddr, "4917012345");
    vbuf_append(&op.destaddr, "4711");
    vbuf_append(&op.shortmessage, r.text.c_str());
    vbuf_append(&op.receipted_message_id, r.receipted.c_str());
    op.message_state2 = r.state;
    // Appended with its length because the value is binary and may contain zero bytes.
    vbuf_append2(&op.network_error_code, r.nec.data(), (int)r.nec.size());
    int status = smpp_handle_dlr(ct, &op, resp, pcc);
    smpp_op_clear(&op);
    return status;
}

TEST_F(SmppDlrTest, ReceiptsReachTheirRecordsByTextAndTlvs)
{
    // The four messages go to the same handset, so the address cannot tell their records apart and
    // only the SMSC's id can.
    sent("1", "4917012345", "A1B2");
    sent("2", "4917012345", "41394");
    sent("3", "4917012345", "900");
    sent("4", "4917012345", "901");
    const std::string text = "id:41394 done date:2512011201 stat:DELIVRD err:000";
    // The first two rows send the same receipt, whose text names message 2 and whose TLV names
    // message 1; the connector flag alone decides which one is reported. The rows for id 900
    // depend on their order: the first is dropped and must leave the record in place, because the
    // second still has to find it. In the last row state 5 turns DELIVRD into failed, and the
    // bytes 03 01 02 give network error 0x0102, the first byte being the network type.
    struct Case {
        const char *name;
        Receipt r;
        bool ignore_receipted;
        const char *origid; // "" no report
        int status;
        int network_error;
    } cases[] = {
        {"receipted_message_id over the text's id", {text, "A1B2", 0, ""}, false, "1", MGP_STATUS_DELIVERED, -1},
        {"the text's id when told to ignore the TLV", {text, "A1B2", 0, ""}, true, "2", MGP_STATUS_DELIVERED, -1},
        {"unknown word without message_state: dropped", {"id:900 done date:2512011201 stat:GONE", "", 0, ""}, false, "", 0, -1},
        {"unknown word with message_state delivered", {"id:900 done date:2512011201 stat:GONE", "", 2, ""}, false, "3",
         MGP_STATUS_DELIVERED, -1},
        {"message_state over the word", {"id:901 done date:2512011201 stat:DELIVRD", "", 5, std::string("\x03\x01\x02", 3)},
         false, "4", MGP_STATUS_FAILED, 0x0102},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.ignore_receipted)
            out.conn->flags2 |= CONNECTOR_FLAG2_DLR_IGNORE_RECEIPTED_MESSAGE_ID;
        else
            out.conn->flags2 &= ~CONNECTOR_FLAG2_DLR_IGNORE_RECEIPTED_MESSAGE_ID;
        smpp_op_t respop;
        smpp_op_init(&respop, nullptr, 0);
        connectorresp_t resp = {0, nullptr, &respop};
        // A dropped receipt is answered with 0 as well, so the SMSC is not told about it.
        EXPECT_EQ(receive(ct, c.r, &resp, nullptr), 0);
        EXPECT_EQ(resp.delayed, 0);
        smpp_op_clear(&respop);
        std::vector<QE *> got = reports();
        if (*c.origid == '\0') {
            EXPECT_TRUE(got.empty());
            continue;
        }
        // Has to be an ASSERT, since got[0] is read below.
        ASSERT_EQ(got.size(), 1u);
        EXPECT_STREQ(qe_option_get(got[0], MGP_KEY_ORIGID), c.origid);
        EXPECT_EQ(qe_option_getint(got[0], MGP_KEY_STATUS, 0), c.status);
        EXPECT_EQ(qe_option_getint(got[0], MGP_KEY_NETWORK_ERROR, -1), c.network_error);
        // Empties the list so that the next case again counts from zero.
        clear();
    }
}

// On a connector that proxies for an instance, a receipt that the engine passes on is
// answered when the partner is done with the report; one it does not know is refused.
TEST_F(SmppDlrTest, ProxiedReceiptsWaitForThePartner)
{
    // Sets up the proxy case: proxy_of() now names the application's instance as the partner. Only
    // id 77 has a record, so 78 takes the refusal branch.
    g_proxycc = in.cc;
    sent("1", "4917012345", "77");
    for (const char *id : {"77", "78"}) {
        SCOPED_TRACE(id);
        smpp_op_t respop;
        smpp_op_init(&respop, nullptr, 0);
        connectorresp_t resp = {0, nullptr, &respop};
        Receipt r{std::string("id:") + id + " done date:2512011201 stat:DELIVRD", "", 0, ""};
        int status = receive(ct, r, &resp, in.cc);
        smpp_op_clear(&respop);
        std::vector<QE *> got = reports();
        if (std::string(id) == "77") {
            EXPECT_EQ(status, 0);
            // delayed set to 1 tells the session not to answer now. The answer comes through
            // post_response when the partner has finished.
            EXPECT_EQ(resp.delayed, 1);
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(qe_rare(got[0])->post_response, &smpp_post_response);
            auto *pd = (smpp_pd_t *)qe_rare(got[0])->proxydata;
            // The request's op is already cleared, so its number and command can only come from
            // this record.
            ASSERT_NE(pd, nullptr);
            EXPECT_EQ(pd->trn, 77);
            EXPECT_EQ(pd->operation, (int)SMPP_DELIVER_SM);
            // The partner's answer releases the record the report holds (the response
            // itself is written by smpp_post_response, tested with the delayed responses).
            qe_rare_get(got[0])->post_response = nullptr;
            // Plays the partner's part by reporting success. The receipt's record is kept until
            // this call and gone after it, which is why the count of records is 0 only then.
            qe_rare(got[0])->dlr_post_response(in.cc, got[0], 0);
            EXPECT_EQ(records(), 0);
            clear();
        } else {
            // An id without a record is refused at once, as there is no report whose completion
            // could trigger an answer later.
            EXPECT_EQ(status, SMPP_ESME_RINVMSGID);
            EXPECT_EQ(resp.delayed, 0);
            EXPECT_TRUE(got.empty());
        }
    }
}

// ---- Receipts written -------------------------------------------------------------------

struct SmppDlrWriteTest : SmppDlrTest {
    // The caller owns the entry and must free it. The times are 12:00:05 and 12:01:30, with
    // seconds that are not zero, so a format that drops them gives a different time when read
    // back. A negative status leaves the key out altogether.
    QE *receipt(int status)
    {
        QE *qe = qe_create();
        qe_option_addint(qe, MGP_KEY_MSGTYPE, MGP_MSGTYPE_DLR);
        qe_option_add(qe, MGP_KEY_MESSAGEIDIN, "1234567890");
        qe_option_addtime(qe, MGP_KEY_SUBMITTS, local_time(0, 5));
        qe_option_addtime(qe, MGP_KEY_DONETS, local_time(1, 30));
        if (status >= 0)
            qe_option_addint(qe, MGP_KEY_STATUS, status);
        return qe;
    }
    // The PDU only borrows qe, which the caller still frees. The string is built from the buffer's
    // length, and vbuf_notnull covers a format that writes nothing.
    std::string text_of(QE *qe)
    {
        qepdu_t pdu = {};
        pdu.qe = qe;
        vbuf_t text;
        vbuf_init0(&text);
        smpp_dlr_text(ct, &pdu, &text);
        std::string s(vbuf_notnull(&text), (size_t)vbuf_length(&text));
        vbuf_freeptr(&text);
        return s;
    }
};

TEST_F(SmppDlrWriteTest, EveryTextFormatAndItsReadingBack)
{
    // The wanted dates are computed from the same times as the receipt. s10 is "2512011200" and
    // loses the 5 seconds, s12 is "251201120005" and keeps them.
    const time_t sd = local_time(0, 5), dd = local_time(1, 30);
    const std::string s10 = strf(sd, "%y%m%d%H%M"), d10 = strf(dd, "%y%m%d%H%M");
    const std::string s12 = strf(sd, "%y%m%d%H%M%S"), d12 = strf(dd, "%y%m%d%H%M%S");
    const std::string id = "id:1234567890", sub = " sub:001 dlvrd:001", dates = " submit date:" + s10 + " done date:" + d10;
    // The text is cut to its first 20 characters: "Hello, this is a long text" has 26 and ends at
    // "lon".
    const std::string tail = " stat:DELIVRD", err = " err:000", text = " text:Hello, this is a lon";
    // The index is the value of dlr_text_format. Formats 0, 5 and 6 carry the counters, 5 and 6
    // have no submit date, 7 writes four-digit years and seconds, and 8 writes nothing.
    const std::string want[] = {
        id + sub + dates + tail + err + text,
        id + dates + tail + err,
        id + dates + tail + err + text,
        id + dates + tail,
        id + dates + tail + text,
        id + sub + " done date:" + d10 + tail + err,
        id + sub + " done date:" + d10 + tail + err + text,
        id + " submit date:20" + s12 + " done date:20" + d12 + tail + err,
        "",
    };
    for (int format = 0; format <= 8; format++) {
        SCOPED_TRACE(format);
        out.conn->dlr_text_format = format;
        QE *qe = receipt(MGP_STATUS_DELIVERED);
        qe_option_add(qe, MGP_KEY_SMPP_DLR_TEXT, "Hello, this is a long text");
        std::string got = text_of(qe);
        qe_free0(qe);
        EXPECT_EQ(got, want[format]);
        // Format 8 gives no text, so there is nothing to read back.
        if (got.empty())
            continue;
        Parsed back = parse(got);
        EXPECT_EQ(back.status, MGP_STATUS_DELIVERED);
        EXPECT_EQ(back.keyword, "1234567890");
        // Ten-digit dates keep the minute; the century form keeps the seconds.
        EXPECT_EQ(back.ddate, format == 7 ? dd : local_time(1));
        // Formats 5 and 6 leave the submit date out, so there is none to compare.
        if (format != 5 && format != 6) {
            EXPECT_EQ(back.sdate, format == 7 ? sd : local_time(0));
        }
    }
}

TEST_F(SmppDlrWriteTest, ErrorFieldIdAndStatusWord)
{
    // The err field is chosen in this order: 000 for a delivered message whatever else is set,
    // then the buffered status, then the message error, then 000. It is padded to three digits, so
    // 5 becomes 005 and 11 becomes 011, or 00b in hex, while 1234 keeps its four. With HEXID the
    // id is read as a number, with or without 0x, and printed in capitals: 255 gives FF.
    struct Case {
        const char *name;
        int status;
        int buffered, message_error; // -1 absent
        bool hex_err, hexid;
        const char *idin;
        std::string want; // the text from "stat:" on, or the id with hexid
    } cases[] = {
        {"delivered is always 000", MGP_STATUS_DELIVERED, 5, 7, false, false, nullptr, "stat:DELIVRD err:000"},
        {"buffered status first", MGP_STATUS_FAILED, 5, 7, false, false, nullptr, "stat:UNDELIV err:005"},
        {"message error", MGP_STATUS_EXPIRED, -1, 11, false, false, nullptr, "stat:EXPIRED err:011"},
        {"message error in hex", MGP_STATUS_REJECTED, -1, 11, true, false, nullptr, "stat:REJECTD err:00b"},
        {"long values keep their digits", MGP_STATUS_FAILED, 1234, -1, false, false, nullptr, "stat:UNDELIV err:1234"},
        {"no status: unknown", -1, -1, -1, false, false, nullptr, "stat:UNKNOWN err:000"},
        {"HEXID decimal id", MGP_STATUS_DELIVERED, -1, -1, false, true, "255", "id:FF"},
        {"HEXID id with a base", MGP_STATUS_DELIVERED, -1, -1, false, true, "0x1f", "id:1F"},
    };
    // Format 1 ends with the err field and has no message text behind it, so the part from "stat:"
    // on can be compared whole.
    out.conn->dlr_text_format = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Both flag words are assigned and not merged, so no bit is carried over from the case
        // before.
        out.conn->flags2 = c.hex_err ? CONNECTOR_FLAG2_DLR_ERR_HEX : 0;
        out.conn->flags = c.hexid ? CONNECTOR_FLAG_HEXID : 0;
        QE *qe = receipt(c.status);
        if (c.buffered >= 0)
            qe_option_addint(qe, MGP_KEY_BUFFEREDSTATUS, c.buffered);
        if (c.message_error >= 0)
            qe_option_addint(qe, MGP_KEY_MESSAGE_ERROR, c.message_error);
        // Replaced and not added, because receipt() has already set an id.
        if (c.idin != nullptr)
            qe_option_replace(qe, MGP_KEY_MESSAGEIDIN, c.idin);
        std::string got = text_of(qe);
        qe_free0(qe);
        // The id ends at the first blank. In the other branch the +1 skips the blank before
        // "stat:"; if that is not found, npos + 1 wraps to 0 and the failure shows the whole text.
        if (c.hexid)
            EXPECT_EQ(got.substr(0, got.find(' ')), c.want);
        else
            EXPECT_EQ(got.substr(got.find(" stat:") + 1), c.want);
    }
}

TEST_F(SmppDlrWriteTest, TlvsOfReceiptsWritten)
{
    // network_error_code is three bytes, 03 and then the error with its high byte first: 17 gives
    // 03 00 11. The network error is preferred to the message error, and 0 counts as no error in
    // both. A submit_sm gets only this TLV, so its state stays 0 and its receipted id empty.
    struct Case {
        const char *name;
        unsigned command;
        int network_error, message_error; // -1 absent
        int state;
        const char *receipted;
        std::string nec;
    } cases[] = {
        {"deliver_sm", SMPP_DELIVER_SM, -1, 0x0203, 5, "1234567890", std::string("\x03\x02\x03", 3)},
        {"data_sm, network error first", SMPP_DATA_SM, 17, 0x0203, 5, "1234567890", std::string("\x03\x00\x11", 3)},
        {"submit_sm: only the error", SMPP_SUBMIT_SM, 9, -1, 0, "", std::string("\x03\x00\x09", 3)},
        {"no error: no network_error_code", SMPP_DELIVER_SM, 0, 0, 5, "1234567890", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QE *qe = receipt(MGP_STATUS_FAILED);
        if (c.network_error >= 0)
            qe_option_addint(qe, MGP_KEY_NETWORK_ERROR, c.network_error);
        if (c.message_error >= 0)
            qe_option_addint(qe, MGP_KEY_MESSAGE_ERROR, c.message_error);
        qepdu_t pdu = {};
        pdu.qe = qe;
        smpp_op_t op;
        smpp_op_init(&op, nullptr, 0);
        smpp_dlr_set_optionals(ct, &op, &pdu, c.command);
        EXPECT_EQ(op.message_state2, c.state);
        EXPECT_EQ(std::string(vbuf_notnull(&op.receipted_message_id)), c.receipted);
        // Compared by length, since the value may hold a zero byte, as in 03 00 11, at which a
        // plain C string would end.
        EXPECT_EQ(std::string(vbuf_notnull(&op.network_error_code), (size_t)vbuf_length(&op.network_error_code)),
                  c.nec);
        smpp_op_clear(&op);
        qe_free0(qe);
    }
}

} // namespace
