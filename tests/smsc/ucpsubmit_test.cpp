// UCP submissions taken in (the new message, its SCTS id, report request, dynamic report
// route, refusals) and the send slot writing pieces to a scripted SMSC byte by byte.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>

#include "connector/ccconnect.h"
#include "connector/ccsplit.h"
#include "connector/ccstate.h"
#include "connector/ccwindow.h"
#include "connector/connector.h"
#include "connector/qepdu.h"
#include "message/mgp.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "runtime/avl/avlkelto.h"
#include "runtime/charset.h"
#include "runtime/io.h"
#include "runtime/listtype.h"
#include "runtime/ll.h"
#include "runtime/memory.h"
#include "runtime/mutex.h"
#include "smsc/ucp.h"
#include "smsc/ucpmaps.h"
#include "smsc/ucpmsg.h"
#include "smsc/ucpops.h"
#include "store/backend.h"
#include "store/scts.h"
#include "support/ccfixture.h"
#include "support/testutil.h"
#include "support/ucpwire.h"

namespace {

std::string opt(QE *qe, int key)
{
    int len = 0;
    const char *v = qe_option_get2(qe, key, &len);
    return v != nullptr ? std::string(v, (size_t)len) : "<none>";
}

std::string text(const vbuf_t *v) { return std::string(vbuf_notnull(v), (size_t)vbuf_length(v)); }

// A 51 of the client, named by the fields the cases set.
struct Submit {
    // The defaults form a plain submission that is accepted, and a field left empty goes out as an
    // empty field. A case therefore changes only what it is about. MSG is kept in its wire form: a
    // test that sets it must give the hexadecimal itself.
    std::string adc = "0612345", oadc = "4711", nrq, nadc, nt, npid, lrq, lrad, pr, otoa, xser;
    std::string mt = "3", msg = ucp_hex("Hello");
    std::string data() const
    {
        return ucp_fields5x({{1, adc}, {2, oadc}, {4, nrq}, {5, nadc}, {6, nt}, {7, npid}, {8, lrq},
                         {9, lrad}, {19, mt}, {21, msg}, {23, pr}, {29, otoa}, {31, xser}});
    }
};

// Plays the client side without a socket: submit() builds a record, parses it and calls the
// handler, and the test then looks at the new message in resp_.qe and at the answer in reply_.
// Both last until the next submit(), which releases them first.
class UcpSubmitTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        list_add_registrar(LISTTYPE_AVL_KELTO, avl_kelto_register);
        ASSERT_EQ(mgp_init_options(), 0);
        test_seqno_open();
        // The backend has to be chosen before scts_db_init opens the store of time stamps.
        scts_db_setbackend(BACKEND_TC);
        ASSERT_EQ(scts_db_init(), 0);
        tc_.conn->type = CONNECTOR_TYPE_IN;
        ct_ = connectorthread_create(tc_.cc, 0);
        ct_->state = KAXTHREADSTATE_BOUND;
    }
    void TearDown() override
    {
        qe_free0(resp_.qe);
        // reply_ is set up only by submit(), so a test that never got that far has nothing valid
        // to clear; respop tells the two apart.
        if (resp_.respop != nullptr)
            ucp_op_clear(&reply_);
        connectorthread_free(ct_);
        scts_db_shutdown();
    }
    // Parses the record as the session would and hands it to the handler.
    void submit(const Submit &s, int ot = UCP_SUBMIT_SHORT_MESSAGE)
    {
        std::string rec = ucp_frame(9, 'O', ot, s.data());
        ucp_op_t op;
        char buf[4096];
        ucp_op_init(&op, buf, sizeof buf);
        // The header starts behind the STX at index 0.
        ASSERT_EQ(ucp_parse_header(nullptr, rec.data() + 1, &op), 0);
        // One STX and 14 header characters come before the data, so it starts at index 15; the
        // length passed still includes the checksum and ETX at the end.
        ASSERT_EQ(ucp_parse_data(nullptr, &op, rec.data() + 15, (int)rec.size() - 15), 0);
        qe_free0(resp_.qe);
        if (resp_.respop != nullptr)
            ucp_op_clear(&reply_);
        ucp_op_init(&reply_, replybuf_, sizeof replybuf_);
        reply_.header = {9, 0, 'R', ot};
        // The handler writes its answer through this pointer, and the new message, if there is
        // one, comes back in the same structure.
        resp_ = {0, nullptr, &reply_};
        // The handler returns 0 for refusals as well; those show in the answer's 'N' and in a null
        // message.
        EXPECT_EQ(ucp_handle_submit(ct_, &op, &resp_, 9, ot), 0);
        ucp_op_clear(&op);
    }

    TestConnector tc_{PROTOCOL_UCP, "ucpin"};
    connectorthread_t *ct_ = nullptr;
    ucp_op_t reply_;
    char replybuf_[1024];
    connectorresp_t resp_ = {0, nullptr, nullptr};
};

TEST_F(UcpSubmitTest, SubmissionBecomesAMessageWithItsTimeStampAsId)
{
    submit(Submit{});
    ASSERT_NE(resp_.qe, nullptr);
    EXPECT_EQ(opt(resp_.qe, MGP_KEY_SOURCEADDR), "4711");
    EXPECT_EQ(opt(resp_.qe, MGP_KEY_DESTADDR), "0612345");
    EXPECT_EQ(opt(resp_.qe, MGP_KEY_MESSAGE), "Hello");
    EXPECT_EQ(resp_.delayed, 0);
    EXPECT_EQ(reply_.a_or_n, 'A');
    EXPECT_EQ(text(&reply_.field_adc), "0612345");
    std::string id = text(&reply_.field_scts);
    EXPECT_EQ(id.size(), 12u);
    // The time stamp sent to the client has to be the id stored with the message, as it is all the
    // client has to name the message by later.
    EXPECT_EQ(opt(resp_.qe, MGP_KEY_MESSAGEIDIN), id);
    EXPECT_EQ(qe_option_getint(resp_.qe, MGP_KEY_DLR, -1), -1);

    // The same destination in the same second gets the next second; another one its own.
    time_t first = calc_parsetime(id.c_str(), PROTOCOL_UCP);
    submit(Submit{});
    time_t second = calc_parsetime(text(&reply_.field_scts).c_str(), PROTOCOL_UCP);
    // Greater, not exactly one more, since the clock may move on between the two submissions.
    EXPECT_GT(second, first);
    Submit other;
    other.adc = "0699999";
    submit(other);
    EXPECT_LT(calc_parsetime(text(&reply_.field_scts).c_str(), PROTOCOL_UCP), second);
}

TEST_F(UcpSubmitTest, NotificationRequestBecomesDlr)
{
    // NT is a set of bits, translated one value at a time: 1 gives 16, 2 gives 8, 3 gives 1, 4
    // gives 2 and 7 gives 3. The connector's default steps in only for an NT of 0 that was really
    // sent: with default 3, "0" gives 1 but an empty NT gives nothing. Without NRQ 1 the NT has no
    // effect.
    struct Case {
        const char *nrq, *nt;
        int default_nt;
        int dlr;
    } cases[] = {
        {"1", "1", 0, 16}, {"1", "2", 0, 8}, {"1", "3", 0, 1}, {"1", "7", 0, 3},
        {"1", "4", 0, 2},  {"1", "0", 3, 1}, {"1", "", 3, -1}, {"", "3", 0, -1},
        {"1", "0", 0, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("NRQ ") + c.nrq + " NT " + c.nt);
        tc_.conn->ucp_default_nt = c.default_nt;
        Submit s;
        s.nrq = c.nrq;
        s.nt = c.nt;
        submit(s);
        ASSERT_NE(resp_.qe, nullptr);
        EXPECT_EQ(qe_option_getint(resp_.qe, MGP_KEY_DLR, -1), c.dlr);
    }
}

TEST_F(UcpSubmitTest, NotificationAddressAndDynamicReportRoute)
{
    Submit s;
    s.nrq = "1";
    s.nt = "3";
    s.npid = "0539";
    // Sixteen digits: 010 001 002 003 is the address and 8080 the port.
    s.nadc = "0100010020038080";
    submit(s);
    EXPECT_EQ(opt(resp_.qe, MGP_KEY_DLRADDRESS), "0100010020038080");
    EXPECT_EQ(opt(resp_.qe, MGP_KEY_DLRPID), "0539");
    EXPECT_EQ(opt(resp_.qe, MGP_KEY_ROUTEDLR), "<none>");
    tc_.conn->dynamic_dlr_route = xstrdup("dlrback");
    submit(s);
    EXPECT_EQ(opt(resp_.qe, MGP_KEY_DLRADDRESS), "10.1.2.3:8080");
    EXPECT_EQ(opt(resp_.qe, MGP_KEY_ROUTEDLR), "dlrback");
    // Another PID or NADC form stays as it came.
    s.npid = "0100";
    submit(s);
    EXPECT_EQ(opt(resp_.qe, MGP_KEY_DLRADDRESS), "0100010020038080");
    s.npid = "0539";
    // The port has two digits here, so the NADC is 14 long and is not taken for an address with a
    // port, even under PID 0539.
    s.nadc = "01000100200380";
    submit(s);
    EXPECT_EQ(opt(resp_.qe, MGP_KEY_DLRADDRESS), "01000100200380");
    EXPECT_EQ(opt(resp_.qe, MGP_KEY_ROUTEDLR), "<none>");
}

TEST_F(UcpSubmitTest, FieldsOfTheSubmission)
{
    Submit s;
    s.lrq = "1";
    s.lrad = "0699";
    s.pr = "2";
    s.otoa = "5039";
    // OTOA 5039 says that this is packed text: 0D counts 13 semi-octets, enough for the seven
    // characters of "Zov SMS".
    s.oadc = "0DDAB71D346D4E01";
    s.xser = "020108";
    s.mt = "4";
    // "Hi" in UCS-2, which fits the DCS 08 in XSER; without that DCS, MT 4 would make it 8-bit
    // data.
    s.msg = "00480069";
    submit(s);
    ASSERT_NE(resp_.qe, nullptr);
    EXPECT_EQ(opt(resp_.qe, MGP_KEY_SOURCEADDR), "Zov SMS");
    EXPECT_EQ(qe_option_getint(resp_.qe, MGP_KEY_SOURCEADDRTON, -1), 5);
    EXPECT_EQ(opt(resp_.qe, MGP_KEY_LRADDR), "0699");
    // PR 2 is stored as 1, the reverse of the step a builder takes when it sends a priority.
    EXPECT_EQ(qe_option_getint(resp_.qe, MGP_KEY_PRIORITY, -1), 1);
    EXPECT_EQ(qe_option_getint(resp_.qe, MGP_KEY_CHARCODE, -1), CHARCODE_UCS2);
}

TEST_F(UcpSubmitTest, RefusalsAreEc04AndQueueNothing)
{
    // Each case starts from the accepted submission and spoils one field. "0C09414243" announces
    // nine octets and holds three; "14D4F29C0E" announces 20 semi-octets and holds eight. A fault
    // in the text or XSER is explained in SM, while one in the originator sends an empty SM.
    struct Case {
        const char *what;
        Submit s;
        const char *sm;
    } cases[] = {
        {"XSER not in pairs", [] { Submit s; s.xser = "02010"; return s; }(), UCP_INVALID_MESSAGE_TEXT},
        {"XSER element past the data", [] { Submit s; s.xser = "0C09414243"; return s; }(),
         UCP_INVALID_MESSAGE_TEXT},
        {"MSG not hexadecimal", [] { Submit s; s.msg = "4G"; return s; }(), UCP_INVALID_MESSAGE_TEXT},
        {"alphanumeric OADC announcing more than it holds",
         [] { Submit s; s.otoa = "5039"; s.oadc = "14D4F29C0E"; return s; }(), ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        submit(c.s);
        // A null message is what keeps a refused submission from being queued.
        EXPECT_EQ(resp_.qe, nullptr);
        EXPECT_EQ(reply_.a_or_n, 'N');
        EXPECT_EQ(reply_.field_ec, 4);
        EXPECT_EQ(text(&reply_.field_sm), c.sm);
    }
}

// ---- The send slot against a scripted SMSC -------------------------------------------

class UcpSendTest : public ::testing::Test {
protected:
    // Gives the connector one end of a socket pair and keeps the other as the SMSC, so each test
    // reads exactly what ucp_send wrote. The session is put in the bound state directly, without a
    // login exchange whose records would come first.
    void SetUp() override
    {
        list_add_registrar(LISTTYPE_LL, ll_register);
        list_add_registrar(LISTTYPE_AVL_KELTO, avl_kelto_register);
        ASSERT_EQ(mgp_init_options(), 0);
        logs_.start(XLOG_INFO);
        ucp_func_setup(t_.conn);
        t_.conn->type = CONNECTOR_TYPE_OUT;
        // The window is far larger than the few pieces sent here, so no send has to wait for an
        // answer that the scripted SMSC never gives.
        t_.conn->opsmaxoutstanding = 99;
        t_.conn->opsentexpires = 60;
        t_.conn->first_trn = 1;
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        cc_new_connection(t_.cc, sv[0]);
        peer_.fd = sv[1];
        ct_ = connectorthread_create(t_.cc, CT_FLAG_READER | CT_FLAG_WRITER);
        int notify = 0;
        cc_setstate2(t_.cc, KAXTHREADSTATE_BOUND, &notify);
        ct_update2(ct_, 1);
        qe_ = qe_create();
        qe_option_add(qe_, MGP_KEY_ID, "77");
    }
    void TearDown() override
    {
        connectorthread_free(ct_);
        if (peer_.fd >= 0)
            close(peer_.fd);
        qe_free0(qe_);
    }
    // Makes a piece that belongs to the caller until ucp_send returns 0; after any other result
    // the caller still has to free it. All pieces share qe_, so an option set there affects each
    // of them.
    qepdu_t *piece(const char *text, int charcode)
    {
        qepdu_t *p = qepdu_create();
        p->qe = qe_;
        p->seqno = 1;
        p->charcode = charcode;
        vbuf_append(&p->destaddr, "0612345");
        vbuf_append(&p->sourceaddr, "4711");
        vbuf_append(&p->msg, text);
        return p;
    }

    TempLogServer logs_;
    TestConnector t_{PROTOCOL_UCP, "ucpout"};
    connectorthread_t *ct_ = nullptr;
    UcpPeerIo peer_;
    QE *qe_ = nullptr;
};

TEST_F(UcpSendTest, PieceGoesOutByteExact)
{
    qepdu_t *p = piece("Hi", CHARCODE_LATIN1);
    p->dlr = 1;
    // The piece is not freed after this, because a successful send takes it over.
    ASSERT_EQ(ucp_send(ct_, p), 0);
    UcpRecord r = peer_.record();
    ASSERT_TRUE(r.ok);
    // Length and checksum are worked out by the reader, apart from the frame compared below, and
    // have to hold before the bytes are compared.
    EXPECT_TRUE(r.len_ok && r.checksum_ok) << r.raw;
    EXPECT_EQ(r.o_r, 'O');
    EXPECT_EQ(r.ot, 51);
    // NRQ and NT 3 for all outcomes, LRQ by default, MT 3 in hexadecimal, DCS 0 in XSER.
    EXPECT_EQ(r.raw, ucp_frame(r.trn, 'O', 51,
                               ucp_fields5x({{1, "0612345"}, {2, "4711"}, {4, "1"}, {6, "3"},
                                         {8, "1"}, {19, "3"}, {21, "4869"}, {31, "020100"}})));
}

TEST_F(UcpSendTest, PiecesThatMustNotGoOut)
{
    // A query or modify has no UCP operation: it fails rather than reach the handset.
    for (int msgtype : {MGP_MSGTYPE_QUERY, MGP_MSGTYPE_MODIFY}) {
        qe_option_replaceint(qe_, MGP_KEY_MSGTYPE, msgtype);
        qepdu_t *p = piece("Hi", CHARCODE_LATIN1);
        EXPECT_EQ(ucp_send(ct_, p), UCP_SEND_NOT_QUEUED);
        qepdu_free(p); // not taken
    }
    qe_option_delete(qe_, MGP_KEY_MSGTYPE);
    mutex_lock(t_.conn->flaglock);
    // Only the connector's flags are changed, not the thread's copy, so ucp_send itself has to
    // notice the new setting.
    t_.conn->flags |= CONNECTOR_FLAG_REJECT_EMPTY;
    mutex_unlock(t_.conn->flaglock);
    qepdu_t *p = piece("", CHARCODE_LATIN1);
    EXPECT_EQ(ucp_send(ct_, p), UCP_BUILD_EMPTY);
    qepdu_free(p);
    // A single read covers all three pieces: had any of them been written, its record would turn
    // up here.
    UcpRecord r = peer_.record(300);
    EXPECT_FALSE(r.ok) << r.raw;
}

// Values that came in by another protocol (an HTTP DESTADDR=4670/123, SOURCEADDR=12/34)
// would go out as further fields ("4670/123/12/34/...": destination 4670, originator 123,
// AC 12, NRQ 34) or cut the record: the piece is refused for good and nothing is written.
TEST_F(UcpSendTest, ValuesThatWouldBreakTheRecordAreRefused)
{
    // A slash separates fields, and STX and ETX mark the ends of a record, so none of them may
    // stand inside a value. The literal "4670\x03" "1" is split because a hexadecimal escape would
    // otherwise take in the digit after it.
    struct Case {
        const char *what;
        const char *dest, *source;
        int key; // an option of the message, 0 for none
        const char *value;
    } cases[] = {
        {"slashes in both addresses", "4670/123", "12/34", 0, nullptr},
        {"ETX in the destination", "4670\x03" "1", "4711", 0, nullptr},
        {"STX in the originator", "4670", "\x02" "47", 0, nullptr},
        {"slash in the authentication code", "4670", "4711", MGP_KEY_AUTHCODE, "1/2"},
        {"slash in the last-resort address", "4670", "4711", MGP_KEY_LRADDR, "1/2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.key != 0)
            qe_option_replace(qe_, c.key, c.value);
        qepdu_t *p = piece("Hi", CHARCODE_LATIN1);
        // The piece already has working addresses; without emptying them the new text would be
        // added behind the old.
        vbuf_init(&p->destaddr);
        vbuf_append(&p->destaddr, c.dest);
        vbuf_init(&p->sourceaddr);
        vbuf_append(&p->sourceaddr, c.source);
        // This result differs from UCP_SEND_NOT_QUEUED, so a caller can tell a value that can
        // never be sent from an operation that does not exist.
        EXPECT_EQ(ucp_send(ct_, p), UCP_SEND_REFUSED);
        qepdu_free(p); // not taken
        // The option sits on the shared message and would make the next case fail for the wrong
        // reason.
        if (c.key != 0)
            qe_option_delete(qe_, c.key);
        UcpRecord r = peer_.record(300);
        EXPECT_FALSE(r.ok) << r.raw;
    }
}

} // namespace
