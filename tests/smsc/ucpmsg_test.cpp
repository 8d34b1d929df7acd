// UCP message operations: XSER both ways (with hostile contents), the builders' fields for
// each kind of piece, the alphanumeric OADC and the operation chosen for a piece.
#include "smsc/ucpmsg.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>

#include "connector/cccharset.h"
#include "connector/ccsplit.h"
#include "connector/ccstate.h"
#include "connector/connector.h"
#include "connector/qepdu.h"
#include "message/mgp.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "message/udh.h"
#include "runtime/charset.h"
#include "runtime/mutex.h"
#include "runtime/protocol.h"
#include "runtime/xtime.h"
#include "support/ccfixture.h"
#include "support/pcapfile.h"
#include "support/tshark.h"

namespace {

// Copies by length, since UCS-2 and 8-bit contents may hold zero octets; vbuf_notnull keeps the
// constructor from getting a null pointer.
std::string text(const vbuf_t *v) { return std::string(vbuf_notnull(v), (size_t)vbuf_length(v)); }

std::string opt(QE *qe, int key)
{
    int len = 0;
    const char *v = qe_option_get2(qe, key, &len);
    return v != nullptr ? std::string(v, (size_t)len) : "<none>";
}

// Holds one message and one piece of it, "Hi" from 4321 to 0612345 in Latin-1, which the tests
// alter before they call build() and look at op_. Options set on qe_ and flags set on the
// connector stay until the test ends, so the order of steps within a test matters. The message is
// released after the piece that points to it.
class UcpMsgTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(mgp_init_options(), 0);
        tc_.conn->type = CONNECTOR_TYPE_OUT;
        ct_ = connectorthread_create(tc_.cc, 0);
        qe_ = qe_create();
        pdu_ = qepdu_create();
        pdu_->qe = qe_;
        pdu_->seqno = 1;
        pdu_->charcode = CHARCODE_LATIN1;
        pdu_->dlr = 0;
        vbuf_append(&pdu_->destaddr, "0612345");
        vbuf_append(&pdu_->sourceaddr, "4321");
        vbuf_append(&pdu_->msg, "Hi");
        ucp_op_init(&op_, buf_, sizeof buf_);
        op_.header = {1, 0, 'O', UCP_SUBMIT_SHORT_MESSAGE};
    }
    void TearDown() override
    {
        ucp_op_clear(&op_);
        qepdu_free(pdu_);
        qe_free0(qe_);
        connectorthread_free(ct_);
    }
    // Sets the bits on the connector under its lock and again in the thread's own copy, so code
    // reading either place sees them. Bits are only added: a test has to check the behaviour
    // without a flag before it calls this.
    void flags(int word, int bits)
    {
        mutex_lock(tc_.conn->flaglock);
        (word == 0 ? tc_.conn->flags : tc_.conn->flags2) |= bits;
        mutex_unlock(tc_.conn->flaglock);
        ct_->connector_flags[word] |= bits;
    }
    // Builds the piece afresh as the operation OT and returns the builder's result.
    int build(int ot)
    {
        // Starting from a cleared operation keeps a field of the previous build, such as an NADC,
        // from passing for one the builder has just written.
        ucp_op_clear(&op_);
        ucp_op_init(&op_, buf_, sizeof buf_);
        op_.header = {1, 0, 'O', ot};
        switch (ot) {
        case UCP_CALL_INPUT: return ucp_op_call_input(ct_, pdu_, &op_);
        case UCP_CALL_INPUT_SUPP: return ucp_op_call_input_supp(ct_, pdu_, &op_);
        case UCP_SMS_MSG_TRANSFER: return ucp_op_sms_msg_transfer(ct_, pdu_, &op_);
        case UCP_DELIVERY_SHORT_MESSAGE: return ucp_op_delivery_short_message(ct_, pdu_, &op_);
        default: return ucp_op_submit_short_message(ct_, pdu_, &op_);
        }
    }
    // The data part the codec writes for op_.
    std::string data()
    {
        vbuf_t out;
        vbuf_init0(&out);
        ucp_op_encode(&op_, &out, 0);
        std::string s = text(&out);
        vbuf_freeptr(&out);
        // Cuts the frame off: STX and the 14 characters of header with its slashes in front, two
        // checksum digits and ETX behind. A record of 60 characters leaves the 42 from index 15
        // on.
        return s.substr(15, s.size() - 18);
    }

    TestConnector tc_{PROTOCOL_UCP, "ucpout"};
    connectorthread_t *ct_ = nullptr;
    QE *qe_ = nullptr;
    qepdu_t *pdu_ = nullptr;
    // Working storage handed to ucp_op_init together with op_, so it has to live as long as op_
    // does.
    char buf_[4096];
    ucp_op_t op_;
};

// ---- XSER in -------------------------------------------------------------------------

TEST_F(UcpMsgTest, XserElementsApplyAndEachIsSteppedByItsOwnLength)
{
    // Each element is a type octet, a length octet and that many octets of data. In
    // "020208000C03414243" type 02 has two octets, 08 and 00, so the next element begins at 0C and
    // gives "ABC"; a step of one octet would take the 00 for a type. The length 1E is 30, of which
    // billing keeps the first 20.
    struct Case {
        const char *what;
        const char *xser;
        int key;
        std::string want;
    } cases[] = {
        {"DCS 08 is UCS-2", "020108", MGP_KEY_CHARCODE, "4"},
        {"unused type 05 before a DCS", "05020000020108", MGP_KEY_CHARCODE, "4"},
        {"DCS of two octets, then billing", "020208000C03414243", MGP_KEY_BILLINGID, "ABC"},
        {"DCS of two octets keeps its first", "020208000C03414243", MGP_KEY_CHARCODE, "4"},
        {"billing of 30 octets keeps 20", "0C1E" "414243444546474849504142434445464748495041424344454647484950",
         MGP_KEY_BILLINGID, "ABCDEFGHIPABCDEFGHIP"},
        {"empty billing changes nothing", "0C00", MGP_KEY_BILLINGID, "OLD"},
        {"message mode 01", "0D0101", MGP_KEY_MESSAGEMODE, "2"},
        {"message mode 00", "0D0100", MGP_KEY_MESSAGEMODE, "<none>"},
        {"service type 0E kept whole", "0E0201FF", MGP_KEY_XSER_EXTRA, "\x0E\x02\x01\xFF"},
        {"empty element at the end", "0201080E00", MGP_KEY_XSER_EXTRA, std::string("\x0E\x00", 2)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QE *qe = qe_create();
        // The earlier value lets the empty billing element prove that it neither clears nor
        // replaces what is there.
        qe_option_replace(qe, MGP_KEY_BILLINGID, "OLD");
        int xc = 0;
        ASSERT_EQ(ucp_xser_parse(tc_.cc, qe, c.xser, (int)strlen(c.xser), &xc), 0);
        const std::string &want = c.want;
        if (c.key == MGP_KEY_CHARCODE || c.key == MGP_KEY_MESSAGEMODE) {
            int v = qe_option_getint(qe, c.key, -1);
            EXPECT_EQ(v < 0 ? "<none>" : std::to_string(v), want);
        } else {
            EXPECT_EQ(opt(qe, c.key), want);
        }
        qe_free0(qe);
    }
}

TEST_F(UcpMsgTest, XserHeaderIsParsedAndKeptRaw)
{
    int xc = 0;
    // The first element is the header: type 01, six octets, 05 00 03 AA 02 01. Inside it 05 counts
    // the octets that follow, 00 with length 03 is the concatenation element, AA the reference,
    // and the piece is the first of two. The DCS element 020100 comes after it.
    const char *xser = "0106050003AA0201020100";
    ASSERT_EQ(ucp_xser_parse(tc_.cc, qe_, xser, (int)strlen(xser), &xc), 0);
    ASSERT_NE(qe_->udh, nullptr);
    EXPECT_EQ(qe_->udh->concatref, 0xAA);
    EXPECT_EQ(qe_->udh->concatmax, 2);
    // The length 6 is needed because the second octet is zero and would end a plain C string. The
    // raw copy includes the header's own length octet.
    EXPECT_EQ(opt(qe_, MGP_KEY_ORIGINAL_UDH), std::string("\x05\x00\x03\xAA\x02\x01", 6));
    EXPECT_EQ(xc, 1);
}

TEST_F(UcpMsgTest, HostileXserIsRefused)
{
    // Each case breaks one length. "0C05414243" announces five octets and holds three. In
    // "01020500" the header says five octets follow, but its element has only one more. In
    // "0103020008" the outer lengths agree, yet the header's inner element claims eight octets
    // with none left. A parser that trusts any of these counts reads past the buffer.
    struct Case {
        const char *what;
        const char *xser;
    } cases[] = {
        {"odd number of characters", "02010"},
        {"not hexadecimal", "02G108"},
        {"element runs past the data", "0C05414243"},
        {"a lone type octet after an element", "0201080E"},
        {"header length byte past its element", "01020500"},
        {"header with an element past its length", "0103020008"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QE *qe = qe_create();
        // The last argument may be null when the caller has no use for that result; the refusal
        // must not depend on it.
        EXPECT_EQ(ucp_xser_parse(tc_.cc, qe, c.xser, (int)strlen(c.xser), nullptr), -1);
        qe_free0(qe);
    }
}

TEST_F(UcpMsgTest, MessageTextByMtAndRefusals)
{
    // MT decides how MSG is read: 3 and 4 are hexadecimal pairs, 2 is taken as it stands. Without
    // a DCS, MT 4 gives character code 2, while the DCS 08 in XSER gives 4 and is not overwritten
    // by the MT. A broken XSER fails the whole message, even with a good MSG.
    struct Case {
        const char *what;
        int mt;
        const char *msg;
        const char *xser;
        int mcls;
        int rc;
        const char *want;
        int charcode;  // -1 not set, -2 left to the connector's incoming rules
        int msgclass;  // -1 not set
    } cases[] = {
        {"MT 3 hexadecimal", 3, "48656C6C6F", "", -1, 0, "Hello", -2, -1},
        {"MT 2 digits as they are", 2, "12345", "", -1, 0, "12345", -2, -1},
        {"MT 4 without DCS is 8-bit, class 0", 4, "0102", "", 0, 0, "\x01\x02", 2, 0},
        {"MT 4 with a DCS keeps it", 4, "00410042", "020108", -1, 0, "<ucs2>", 4, -1},
        {"MSG of odd length", 3, "48656", "", -1, -1, nullptr, -1, -1},
        {"MSG not hexadecimal", 3, "48ZZ", "", -1, -1, nullptr, -1, -1},
        {"bad XSER fails the message", 3, "4142", "0C05", -1, -1, nullptr, -1, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QE *qe = qe_create();
        ucp_op_t op;
        char b[512];
        ucp_op_init(&op, b, sizeof b);
        op.field_mt = c.mt;
        op.field_mcls = c.mcls;
        vbuf_append(&op.field_msg, c.msg);
        vbuf_append(&op.field_xser, c.xser);
        EXPECT_EQ(ucp_parse_xser_and_msg(tc_.cc, qe, &op), c.rc);
        if (c.rc == 0) {
            // The UCS-2 text begins with a zero octet, which the C string in the table cannot
            // express, so for that case only the presence of a message is checked.
            if (strcmp(c.want, "<ucs2>") != 0)
                EXPECT_EQ(opt(qe, MGP_KEY_MESSAGE), c.want);
            else
                EXPECT_NE(opt(qe, MGP_KEY_MESSAGE), "<none>");
            // With -2 the character code follows from the connector's settings, not from the
            // operation, so it is not compared.
            if (c.charcode != -2) {
                EXPECT_EQ(qe_option_getint(qe, MGP_KEY_CHARCODE, -1), c.charcode);
            }
            EXPECT_EQ(qe_option_getint(qe, MGP_KEY_MSGCLASS, -1), c.msgclass);
        }
        ucp_op_clear(&op);
        qe_free0(qe);
    }
    // An empty text is refused only under REJECT_EMPTY.
    ucp_op_t op;
    char b[256];
    ucp_op_init(&op, b, sizeof b);
    op.field_mt = 3;
    EXPECT_EQ(ucp_parse_xser_and_msg(tc_.cc, qe_, &op), 0);
    // The same operation is parsed twice and only the flag differs, so the change from 0 to -1 can
    // come from nothing else.
    flags(0, CONNECTOR_FLAG_REJECT_EMPTY);
    EXPECT_EQ(ucp_parse_xser_and_msg(tc_.cc, qe_, &op), -1);
    ucp_op_clear(&op);
}

// ---- XSER out ------------------------------------------------------------------------

TEST_F(UcpMsgTest, XserOutInItsOrderAndBackAgain)
{
    pdu_->udh = udh_create(0);
    int xlen = 0;
    // Five octets follow the first: element 00 of length 3, reference 11, three pieces, this one
    // the second.
    const unsigned char hdr[] = {0x05, 0x00, 0x03, 0x11, 0x03, 0x02};
    // udh_parse is given the header made above and its return value replaces the pointer, so it
    // has to be checked for null before the piece is used.
    pdu_->udh = udh_parse(pdu_->udh, hdr, &xlen, sizeof hdr);
    ASSERT_NE(pdu_->udh, nullptr);
    pdu_->charcode = CHARCODE_UCS2;
    qe_option_replace(qe_, MGP_KEY_BILLINGID, "BILL");
    qe_option_replaceint(qe_, MGP_KEY_MESSAGEMODE, 2);
    // The extra option holds complete elements with their own type and length octets, here 0E 01
    // 07, and goes out unchanged after the others. It is given with its length since such data may
    // hold zeros.
    qe_option_add2(qe_, MGP_KEY_XSER_EXTRA, "\x0E\x01\x07", 3);
    vbuf_t x;
    vbuf_init0(&x);
    ucp_xser_append(ct_, &x, pdu_);
    // The order is header, DCS, billing, message mode, extra elements. The lengths are derived
    // from the contents: "BILL" is four octets, so 0C 04 42 49 4C 4C. The stored mode 2 goes out
    // as 01, the reverse of what the parser does.
    EXPECT_EQ(text(&x), "0106050003110302" "020108" "0C0442494C4C" "0D0101" "0E0107");
    // Reading into a fresh message makes sure that each value found there came through the XSER
    // text and not from qe_.
    QE *back = qe_create();
    int xc = 0;
    ASSERT_EQ(ucp_xser_parse(tc_.cc, back, vbuf_notnull(&x), vbuf_length(&x), &xc), 0);
    ASSERT_NE(back->udh, nullptr);
    EXPECT_EQ(back->udh->concatseq, 2);
    EXPECT_EQ(qe_option_getint(back, MGP_KEY_CHARCODE, -1), CHARCODE_UCS2);
    EXPECT_EQ(opt(back, MGP_KEY_BILLINGID), "BILL");
    EXPECT_EQ(qe_option_getint(back, MGP_KEY_MESSAGEMODE, -1), 2);
    EXPECT_EQ(opt(back, MGP_KEY_XSER_EXTRA), "\x0E\x01\x07");
    qe_free0(back);
    vbuf_freeptr(&x);
}

TEST_F(UcpMsgTest, BillingIsCutAndCarriesPieceNumbersUnderMtbilling)
{
    const std::string thirty = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123";
    qe_option_replace(qe_, MGP_KEY_BILLINGID, thirty.c_str());
    // Writes the piece's XSER and reads it back, so the cases can compare the billing text instead
    // of its hexadecimal form. It uses pdu_ and qe_ as they are at the time of the call, which is
    // why the settings change between calls.
    auto billing = [&]() {
        vbuf_t x;
        vbuf_init0(&x);
        ucp_xser_append(ct_, &x, pdu_);
        QE *back = qe_create();
        EXPECT_EQ(ucp_xser_parse(tc_.cc, back, vbuf_notnull(&x), vbuf_length(&x), nullptr), 0);
        std::string b = opt(back, MGP_KEY_BILLINGID);
        qe_free0(back);
        vbuf_freeptr(&x);
        return b;
    };
    EXPECT_EQ(billing(), thirty.substr(0, 20));
    flags(0, CONNECTOR_FLAG_MTBILLING);
    qe_option_replaceint(qe_, MGP_KEY_PDUSEQMAX, 5);
    pdu_->seqno = 3;
    // Two digits for the number of pieces and two for this piece take the last four of the 20
    // places: piece 3 of 5 gives "0503" after the first 16 characters.
    EXPECT_EQ(billing(), thirty.substr(0, 16) + "0503");
    qe_option_replaceint(qe_, MGP_KEY_PDUSEQMAX, 120);
    pdu_->seqno = 101;
    // Both numbers stop at 99, so piece 101 of 120 becomes "9999"; three digits would push the
    // field past 20 characters.
    EXPECT_EQ(billing(), thirty.substr(0, 16) + "9999");
}

// ---- Builders ------------------------------------------------------------------------

TEST_F(UcpMsgTest, TextGoesOutByCharacterCode)
{
    // NB counts the bits of a text sent with MT 4: two octets give 16, three give 24. Operations
    // 51 and 52 use MT 4 for UCS-2 and 8-bit, while 01 sends the same contents under MT 3 without
    // NB. Operation 30 sets no MT at all. Numeric text keeps its digits, the others go out as
    // hexadecimal. -1 means that the field is not set.
    struct Case {
        int ot;
        int charcode;
        const char *msg;
        int mt;
        int nb;
        const char *wire;
    } cases[] = {
        {UCP_SUBMIT_SHORT_MESSAGE, CHARCODE_UCS2, "\x00\x41", 4, 16, "0041"},
        {UCP_SUBMIT_SHORT_MESSAGE, CHARCODE_8BIT, "\x01\x02\x03", 4, 24, "010203"},
        {UCP_CALL_INPUT, CHARCODE_UCS2, "\x00\x41", 3, -1, "0041"},
        {UCP_CALL_INPUT, CHARCODE_8BIT, "\x01", 3, -1, "01"},
        {UCP_SUBMIT_SHORT_MESSAGE, CHARCODE_NUMERIC, "0815", 2, -1, "0815"},
        {UCP_SUBMIT_SHORT_MESSAGE, CHARCODE_LATIN1, "Hi", 3, -1, "4869"},
        {UCP_DELIVERY_SHORT_MESSAGE, CHARCODE_UCS2, "\x00\x41", 4, 16, "0041"},
        {UCP_CALL_INPUT_SUPP, CHARCODE_GSM7, "Hi", 3, -1, "4869"},
        {UCP_SMS_MSG_TRANSFER, CHARCODE_LATIN1, "Hi", -1, -1, "4869"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("OT " + std::to_string(c.ot) + " charcode " + std::to_string(c.charcode));
        pdu_->charcode = c.charcode;
        vbuf_init(&pdu_->msg);
        // The UCS-2 text starts with a zero octet, for which strlen would return 0, so its length
        // is given by hand.
        int len = c.charcode == CHARCODE_UCS2 ? 2 : (int)strlen(c.msg);
        vbuf_append2(&pdu_->msg, c.msg, len);
        ASSERT_EQ(build(c.ot), 0);
        EXPECT_EQ(op_.field_mt, c.mt);
        EXPECT_EQ(op_.field_nb, c.nb);
        EXPECT_EQ(text(&op_.field_msg), c.wire);
    }
    // NB goes out as four digits after MT 4.
    pdu_->charcode = CHARCODE_UCS2;
    vbuf_init(&pdu_->msg);
    vbuf_append2(&pdu_->msg, "\x00\x41", 2);
    ASSERT_EQ(build(UCP_SUBMIT_SHORT_MESSAGE), 0);
    EXPECT_NE(data().find("/4/0016/0041/"), std::string::npos) << data();
}

TEST_F(UcpMsgTest, ReportRequestBecomesNrqAndNt)
{
    // The report bits map to one NT value: 16 to 1, 8 to 2, 1 to 3. With several bits set the
    // choice is not a sum: 17 holds 16 and 1 and gives NT 1. Bit 2 alone still asks for a report
    // through NRQ 1 but leaves NT unset, and no bits at all give NRQ 0, not an unset field.
    struct Case {
        int dlr;
        int nrq;
        int nt;
    } cases[] = {{16, 1, 1}, {8, 1, 2}, {1, 1, 3}, {17, 1, 1}, {2, 1, -1}, {0, 0, -1}};
    for (const Case &c : cases) {
        SCOPED_TRACE("dlr " + std::to_string(c.dlr));
        pdu_->dlr = c.dlr;
        ASSERT_EQ(build(UCP_SUBMIT_SHORT_MESSAGE), 0);
        EXPECT_EQ(op_.field_nrq, c.nrq);
        EXPECT_EQ(op_.field_nt, c.nt);
    }
}

TEST_F(UcpMsgTest, NadcFromTheDlrAddressUrl)
{
    struct Case {
        const char *url;
        const char *nadc;
    } cases[] = {
        {"http://10.1.2.3:80/dlr", "01000100200380"},
        {"10.1.2.3:8080", "0100010020038080"},
        {"http://10.1.2.3/", "01000100200380"},
        {"http://dlr.example.com:80/", ""},
        // A five-digit port cut to four would send the notifications to another port.
        {"http://10.1.2.3:65535/", ""},
        {"http://10.1.2.300:80/", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        // Replaced, not added, so each case sees its own URL alone.
        qe_option_replace(qe_, MGP_KEY_DLRADDRESS, c.url);
        ASSERT_EQ(build(UCP_SUBMIT_SHORT_MESSAGE), 0);
        EXPECT_EQ(text(&op_.field_nadc), c.nadc);
    }
    // Without one on the message the connector's goes unchanged.
    qe_option_delete(qe_, MGP_KEY_DLRADDRESS);
    connector_option_add(tc_.conn, MGP_KEY_DLRADDRESS, "0612999");
    ASSERT_EQ(build(UCP_SUBMIT_SHORT_MESSAGE), 0);
    EXPECT_EQ(text(&op_.field_nadc), "0612999");
}

TEST_F(UcpMsgTest, SubmitFieldsFromMessageAndConnector)
{
    // NPID: the message's padded to four digits, the connector's as it is.
    qe_option_replace(qe_, MGP_KEY_DLRPID, "539");
    // "539" has three digits, and the message's value gets one zero in front.
    ASSERT_EQ(build(UCP_SUBMIT_SHORT_MESSAGE), 0);
    EXPECT_EQ(text(&op_.field_npid), "0539");
    qe_option_delete(qe_, MGP_KEY_DLRPID);
    connector_option_add(tc_.conn, MGP_KEY_DLRPID, "539");
    ASSERT_EQ(build(UCP_SUBMIT_SHORT_MESSAGE), 0);
    EXPECT_EQ(text(&op_.field_npid), "539");

    // Last resort address by default; UCP_LRQ 0 sends none.
    qe_option_replace(qe_, MGP_KEY_LRADDR, "0699");
    ASSERT_EQ(build(UCP_SUBMIT_SHORT_MESSAGE), 0);
    // LRQ and LRAD go together: when UCP_LRQ switches the request off, the address must go too,
    // although the message still has it.
    EXPECT_EQ(op_.field_lrq, 1);
    EXPECT_EQ(text(&op_.field_lrad), "0699");
    qe_option_replaceint(qe_, MGP_KEY_UCP_LRQ, 0);
    ASSERT_EQ(build(UCP_SUBMIT_SHORT_MESSAGE), 0);
    EXPECT_EQ(op_.field_lrq, -1);
    EXPECT_EQ(text(&op_.field_lrad), "");

    // Deferred delivery, unless the gateway holds the message itself.
    time_t at = time(nullptr) + 3600;
    qe_option_replacetime(qe_, MGP_KEY_DELTIME, at);
    ASSERT_EQ(build(UCP_SUBMIT_SHORT_MESSAGE), 0);
    vbuf_t ddt;
    vbuf_init0(&ddt);
    // The expected text is computed from the same time, as it depends on the moment the test runs.
    calc_prototime(&ddt, at, PROTOCOL_UCP, nullptr, 0);
    EXPECT_EQ(op_.field_dd, 1);
    EXPECT_EQ(text(&op_.field_ddt), text(&ddt));
    vbuf_freeptr(&ddt);
    flags(0, CONNECTOR_FLAG_USEDELTIME);
    ASSERT_EQ(build(UCP_SUBMIT_SHORT_MESSAGE), 0);
    // DD is 0 here and not -1: the field is present and says that delivery is not deferred.
    EXPECT_EQ(op_.field_dd, 0);
    EXPECT_EQ(text(&op_.field_ddt), "");

    // Class, reply path, priority.
    qe_option_replaceint(qe_, MGP_KEY_MSGCLASS, 0);
    qe_option_replaceint(qe_, MGP_KEY_REPLYPATH, 1);
    qe_option_replaceint(qe_, MGP_KEY_PRIORITY, 1);
    ASSERT_EQ(build(UCP_SUBMIT_SHORT_MESSAGE), 0);
    // Class 0 is a real class, so a test for nonzero in the builder would lose it; -1 is the value
    // for none.
    EXPECT_EQ(op_.field_mcls, 0);
    EXPECT_EQ(text(&op_.field_rpi), "1");
    // PR is one above the stored priority: 1 goes out as 2.
    EXPECT_EQ(op_.field_pr, 2);
}

TEST_F(UcpMsgTest, ValidityRoundsUpToWholeMinutes)
{
    // The builder takes the time from the thread's clock, so fixing it makes the result the same
    // on every run.
    ct_->now.wallclock.tv_sec = 1700000000; // 22:13:20 UTC
    qe_option_replaceint(qe_, MGP_KEY_VP, 61);
    ASSERT_EQ(build(UCP_SUBMIT_SHORT_MESSAGE), 0);
    vbuf_t want;
    vbuf_init0(&want);
    // 61 seconds after 22:13:20 is 22:14:21, and the field has no seconds. Cutting would give
    // 22:14 and end the validity 21 seconds early; rounding 61 up to 120 gives 22:15.
    calc_prototime(&want, 1700000000 + 120, PROTOCOL_UCP, nullptr, 0);
    EXPECT_EQ(text(&op_.field_vp), text(&want));
    vbuf_freeptr(&want);
    qe_option_delete(qe_, MGP_KEY_VP);
    ASSERT_EQ(build(UCP_SUBMIT_SHORT_MESSAGE), 0);
    EXPECT_EQ(text(&op_.field_vp), "");
}

TEST_F(UcpMsgTest, AlphanumericOriginatorIsPackedWithOtoa)
{
    vbuf_init(&pdu_->sourceaddr);
    vbuf_append(&pdu_->sourceaddr, "Zov SMS");
    // Type of number 5 marks the originator as text; without it the builder would have no reason
    // to pack it.
    qe_option_replaceint(qe_, MGP_KEY_SOURCEADDRTON, 5);
    ASSERT_EQ(build(UCP_SUBMIT_SHORT_MESSAGE), 0);
    // Seven characters of seven bits are 49 bits, which fill 13 semi-octets, hence the leading 0D,
    // and seven octets of packed data follow it.
    EXPECT_EQ(text(&op_.field_oadc), "0DDAB71D346D4E01");
    EXPECT_EQ(text(&op_.field_otoa), "5039");
    // 01 packs it too, but has no OTOA; 03 sends the text as it is.
    ASSERT_EQ(build(UCP_CALL_INPUT), 0);
    EXPECT_EQ(text(&op_.field_oadc), "0DDAB71D346D4E01");
    ASSERT_EQ(build(UCP_CALL_INPUT_SUPP), 0);
    EXPECT_EQ(text(&op_.field_oadc), "Zov SMS");
    qe_option_replaceint(qe_, MGP_KEY_SOURCEADDRTON, 1);
    vbuf_init(&pdu_->sourceaddr);
    vbuf_append(&pdu_->sourceaddr, "49170");
    ASSERT_EQ(build(UCP_SUBMIT_SHORT_MESSAGE), 0);
    // With another type of number the digits go out unpacked, and OTOA names that type instead.
    EXPECT_EQ(text(&op_.field_oadc), "49170");
    EXPECT_EQ(text(&op_.field_otoa), "1139");
    // An empty originator goes out as "00".
    vbuf_init(&pdu_->sourceaddr);
    qe_option_delete(qe_, MGP_KEY_SOURCEADDRTON);
    ASSERT_EQ(build(UCP_DELIVERY_SHORT_MESSAGE), 0);
    EXPECT_EQ(text(&op_.field_oadc), "00");
    EXPECT_EQ(text(&op_.field_otoa), "");
}

TEST_F(UcpMsgTest, AlphanumericOadcIsDecodedOnlyWhenItsCountIsBacked)
{
    vbuf_t out;
    vbuf_init0(&out);
    // The first octet counts semi-octets: 07 is 28 bits, which makes four characters, and they
    // need the four octets D4 F2 9C 0E. The count is compared with what is really present, so FF
    // with a single octet behind it is refused. An odd number of digits, a character outside
    // hexadecimal and a lone digit are refused too, while a count of 00 is a valid empty text.
    struct Case {
        const char *oadc;
        int rc;
        const char *want;
    } cases[] = {
        {"0DDAB71D346D4E01", 0, "Zov SMS"},
        {"0dDAB71D346D4E01", 0, "Zov SMS"},
        {"07D4F29C0E", 0, "Test"},
        {"00", 0, ""},
        // 0x14 semi-octets announce eleven characters, in ten octets; four are present.
        {"14D4F29C0E", -1, nullptr},
        {"FFD4", -1, nullptr},
        {"0DDAB71D346D4E0", -1, nullptr},
        {"0DZZB71D346D4E01", -1, nullptr},
        {"0", -1, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.oadc);
        // The same buffer serves every case without being emptied in between, so the decoder has
        // to replace its contents and not append to them.
        EXPECT_EQ(ucp_decode_alphanumeric(c.oadc, (int)strlen(c.oadc), &out), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(text(&out), c.want);
        }
    }
    vbuf_freeptr(&out);
}

TEST_F(UcpMsgTest, EmptyMessageIsRefusedUnderRejectEmpty)
{
    vbuf_init(&pdu_->msg);
    // Without the flag an empty text is an ordinary message and builds.
    EXPECT_EQ(build(UCP_SUBMIT_SHORT_MESSAGE), 0);
    flags(0, CONNECTOR_FLAG_REJECT_EMPTY);
    for (int ot : {UCP_CALL_INPUT, UCP_CALL_INPUT_SUPP, UCP_SMS_MSG_TRANSFER,
                   UCP_SUBMIT_SHORT_MESSAGE, UCP_DELIVERY_SHORT_MESSAGE})
        EXPECT_EQ(build(ot), UCP_BUILD_EMPTY) << ot;
}

TEST_F(UcpMsgTest, OperationChosenForAPiece)
{
    // With no SMSCOP the side decides: 51 for a connector that sends out, 52 for one that takes
    // in. SMSCOP overrides this for a message, for instance 4 to operation 03. Message types with
    // an operation of their own go first, and types 13 and 17 give -1 even if SMSCOP names an
    // operation. The last column is 1 for operations that carry a message text and 0 otherwise.
    struct Case {
        int type;
        int msgtype;
        int smscop;
        int ot;
        int msgop;
    } cases[] = {
        {CONNECTOR_TYPE_OUT, 1, -1, 51, 1},
        {CONNECTOR_TYPE_IN, 1, -1, 52, 1},
        {CONNECTOR_TYPE_OUT, 1, 3, 1, 1},
        {CONNECTOR_TYPE_OUT, 1, 4, 3, 1},
        {CONNECTOR_TYPE_OUT, 1, 5, 30, 1},
        {CONNECTOR_TYPE_OUT, 1, 2, 52, 1},
        {CONNECTOR_TYPE_OUT, 1, 6, 56, 0},
        {CONNECTOR_TYPE_IN, 1, 12, 57, 0},
        {CONNECTOR_TYPE_IN, 1, 13, 58, 0},
        {CONNECTOR_TYPE_IN, 5, 3, 53, 0}, // a report ignores SMSCOP
        {CONNECTOR_TYPE_IN, 15, -1, 57, 0},
        {CONNECTOR_TYPE_IN, 16, -1, 58, 0},
        {CONNECTOR_TYPE_OUT, 14, -1, 56, 0},
        // A query or modify has no UCP operation; it never goes out as a message.
        {CONNECTOR_TYPE_OUT, 13, -1, -1, 0},
        {CONNECTOR_TYPE_OUT, 17, -1, -1, 0},
        {CONNECTOR_TYPE_IN, 13, 3, -1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type) + " msgtype " + std::to_string(c.msgtype) +
                     " smscop " + std::to_string(c.smscop));
        tc_.conn->type = c.type;
        qe_option_replaceint(qe_, MGP_KEY_MSGTYPE, c.msgtype);
        if (c.smscop >= 0)
            qe_option_replaceint(qe_, MGP_KEY_SMSCOP, c.smscop);
        else
            qe_option_delete(qe_, MGP_KEY_SMSCOP);
        // Starts at a value that no case expects, so the function has to write it even when it
        // returns -1.
        int msgop = -1;
        EXPECT_EQ(ucp_choose_operation(ct_, qe_, &msgop), c.ot);
        EXPECT_EQ(msgop, c.msgop);
    }
}

// Records the builders write, framed, decode in tshark's UCP dissector without a malformed
// field or an error.
TEST_F(UcpMsgTest, WrittenRecordsDecodeCleanlyInTshark)
{
    if (!tshark_installed())
        GTEST_SKIP() << "tshark is not installed";
    ASSERT_EQ(mgp_init_options(), 0);
    PcapFile cap;
    int conv = cap.conversation(40001, 5021);
    // Builds one operation, encodes it and adds it to the capture as a segment of its own. The
    // four operations that build() does not know are called directly; for the others build() sets
    // op_ up again, so their header number is 1 instead of 7. A failed assertion leaves only this
    // lambda, and the operations after it still run.
    auto add = [&](int ot) {
        SCOPED_TRACE(ot);
        int rc = 0;
        ucp_op_clear(&op_);
        ucp_op_init(&op_, buf_, sizeof buf_);
        op_.header = {7, 0, 'O', ot};
        switch (ot) {
        case UCP_DELIVERY_NOTIFICATION: rc = ucp_op_delivery_notification(ct_, pdu_, &op_); break;
        case UCP_DELETE_MESSAGE: rc = ucp_op_delete_message(ct_, pdu_, &op_); break;
        case UCP_RESPONSE_INQUIRY_MESSAGE: rc = ucp_op_response_inquiry_message(ct_, pdu_, &op_); break;
        case UCP_RESPONSE_DELETE_MESSAGE: rc = ucp_op_response_delete_message(ct_, pdu_, &op_); break;
        default: rc = build(ot); break;
        }
        ASSERT_EQ(rc, 0);
        vbuf_t rec;
        vbuf_init0(&rec);
        ASSERT_EQ(ucp_op_encode(&op_, &rec, 0), 0);
        cap.segment(conv, true, text(&rec));
        vbuf_freeptr(&rec);
    };
    // A UCS-2 piece of a concatenated message with its header, report request, billing and
    // a validity: the fullest 51.
    pdu_->udh = udh_create(0);
    int xlen = 0;
    // The same header as in the round trip: reference 11, second of three pieces.
    const unsigned char hdr[] = {0x05, 0x00, 0x03, 0x11, 0x03, 0x02};
    pdu_->udh = udh_parse(pdu_->udh, hdr, &xlen, sizeof hdr);
    pdu_->charcode = CHARCODE_UCS2;
    vbuf_init(&pdu_->msg);
    vbuf_append2(&pdu_->msg, "\x04\x1F\x04\x40", 4);
    pdu_->dlr = 1;
    qe_option_replace(qe_, MGP_KEY_BILLINGID, "BILL");
    qe_option_replaceint(qe_, MGP_KEY_VP, 3600);
    qe_option_replace(qe_, MGP_KEY_DLRADDRESS, "http://10.1.2.3:80/");
    // One message serves all nine operations, so it also carries a message id, a status and both
    // addresses beside the fields of a submission.
    qe_option_replace(qe_, MGP_KEY_MESSAGEIDIN, "011225120000");
    qe_option_replaceint(qe_, MGP_KEY_STATUS, MGP_STATUS_DELIVERED);
    qe_option_replace(qe_, MGP_KEY_DESTADDR, "0612345");
    qe_option_replace(qe_, MGP_KEY_SOURCEADDR, "4321");
    // VP is counted from the thread's clock, so that is set to the present time before the
    // builders run.
    ct_->now.wallclock.tv_sec = time(nullptr);
    for (int ot : {UCP_SUBMIT_SHORT_MESSAGE, UCP_DELIVERY_SHORT_MESSAGE, UCP_CALL_INPUT,
                   UCP_CALL_INPUT_SUPP, UCP_SMS_MSG_TRANSFER, UCP_DELIVERY_NOTIFICATION,
                   UCP_DELETE_MESSAGE, UCP_RESPONSE_INQUIRY_MESSAGE, UCP_RESPONSE_DELETE_MESSAGE})
        add(ot);
    std::string path = (std::filesystem::current_path() / "ucp_builders.pcap").string();
    ASSERT_TRUE(cap.save(path));
    // The -d option assigns port 5021 to the UCP dissector, so the result does not rest on what
    // tshark would pick for that port. The filter lets through only broken records, which makes
    // empty output the good result.
    TsharkRun bad = tshark_run({"-r", path, "-d", "tcp.port==5021,ucp", "-Y",
                                "_ws.malformed or _ws.expert.severity>=error or ucp.stx_missing"});
    // Checked before the output, because a run that failed to start or to read the file would also
    // print nothing.
    ASSERT_EQ(bad.status, 0) << bad.err;
    EXPECT_EQ(bad.out, "");
    TsharkRun all = tshark_run({"-r", path, "-d", "tcp.port==5021,ucp", "-Y", "ucp", "-T", "fields",
                                "-e", "ucp.hdr.OT"});
    ASSERT_EQ(all.status, 0) << all.err;
    // Proves that the empty output above was not due to records tshark never recognised as UCP:
    // all nine must appear, in the order they were added.
    EXPECT_EQ(all.out, "51\n52\n1\n3\n30\n53\n56\n57\n58\n");
}

TEST(UcpTimes, VpAndOtoaReadBack)
{
    time_t now = time(nullptr);
    vbuf_t v;
    vbuf_init0(&v);
    ucp_appendtime(&v, now + 600, 0);
    // Written at 12:00:40, ten minutes ahead is 12:10:40; the field keeps 12:10, which reads back
    // as 560 seconds.
    int secs = ucp_parsevp(&v, now);
    EXPECT_GE(secs, 540); // minutes only: up to 59 seconds are lost
    EXPECT_LE(secs, 600);
    // A valid field is exactly ten digits. These are an empty one, one too short, one too long,
    // one with letters, and one with ten digits but day 32 and month 13.
    for (const char *bad : {"", "010101", "01010112000", "AB01011200", "3213991200"}) {
        vbuf_init(&v);
        vbuf_append(&v, bad);
        EXPECT_EQ(ucp_parsevp(&v, now), CONNECTOR_VP_NOT_SET) << bad;
    }
    struct {
        const char *otoa;
        int ton, npi;
    } otoa[] = {{"", -1, 0}, {"5039", 5, 0}, {"1139", 1, 1}, {"0000", 0, 0}};
    for (const auto &o : otoa) {
        vbuf_init(&v);
        vbuf_append(&v, o.otoa);
        // The 9s show that both outputs are written in every case, also for an empty OTOA, where
        // they become -1 and 0.
        int ton = 9, npi = 9;
        ucp_otoa2ton(&v, &ton, &npi);
        EXPECT_EQ(ton, o.ton) << o.otoa;
        EXPECT_EQ(npi, o.npi) << o.otoa;
    }
    EXPECT_STREQ(ucp_ton2otoa(1), "1139");
    EXPECT_STREQ(ucp_ton2otoa(5), "5039");
    // Type 0 has no OTOA text, so a caller must check for null before it appends the result.
    EXPECT_EQ(ucp_ton2otoa(0), nullptr);
    vbuf_freeptr(&v);
}

} // namespace
