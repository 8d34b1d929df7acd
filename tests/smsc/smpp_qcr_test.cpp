// SMPP query_sm, cancel_sm and replace_sm: a bound client's requests answered from the route
// log and the queues, reaching only the client's own messages, and the PDUs the gateway
// sends an SMSC for query, delete and modify entries.
#include "support/smppfixture.h"

#include "connector/ccqueue.h"
#include "connector/acl.h"
#include "connector/ccadmin.h"
#include "daemon/dynconf3.h"
#include "routing/routelog.h"
#include "runtime/dirs.h"
#include "store/backend.h"
#include "store/qeinfodb.h"
#include "smsc/smppdlr.h"
#include "support/ccregistry.h"
#include "support/dbconf.h"
#include "support/smppstores.h"

namespace {

// Plays a bound client that sends query, cancel and replace requests over the fixture's
// connection, and checks both the status it gets back and what is left in the queue. Tests first
// seed the log with logged() or the queue with queued(), then go through request(), which writes
// the PDU, lets the gateway read it and returns the response. queued_text() looks into the queue
// by emptying it of one id and refilling it, so tests can call it between requests. The last two
// tests cover the other direction: PDUs built by smpp_send for an SMSC, and the result taken from
// a query response.
class SmppQcr : public SmppSend {
protected:
    void SetUp() override
    {
        // The base set-up goes first because the lines below use its connector and its log
        // directory.
        SmppSend::SetUp();
        reg_.add(t_.conn);
        // A fatal failure inside start() would only return from start(); the macro ends the set-up
        // here as well.
        ASSERT_NO_FATAL_FAILURE(stores_.start(logs_.base()));
    }
    void TearDown() override
    {
        stores_.stop();
        // Messages the tests left queued are dropped while the connector is still registered and
        // before the base class tears it down.
        reg_.empty_queues();
        SmppSend::TearDown();
    }
    static void logged(const char *id, const char *user, int status)
    {
        SmppStores::logged(id, user, status);
    }
    QE *queued(const char *id, const char *user, const char *source, const char *text)
    {
        return SmppStores::queued(t_.conn, id, user, source, text);
    }
    // Sends a request as the bound client and reads its response.
    Got request(uint32_t cmd, const std::string &body, int trn)
    {
        send(pdu(cmd, 0, trn, body));
        // One turn of the gateway's reader in this same thread handles the request, so it has to
        // run before got() looks for a response. These are EXPECT checks because ASSERT cannot be
        // used in a function that returns a value.
        EXPECT_EQ(readop(), 0);
        Got g = got();
        EXPECT_TRUE(g.ok);
        // SMPP marks a response by setting the top bit of the request's command id, and
        // generic_nack is that bit alone: query_sm 0x00000003 is answered by 0x80000003. A bare
        // generic_nack therefore fails this check.
        EXPECT_EQ(g.h.command_id, cmd | SMPP_GENERIC_NACK);
        EXPECT_EQ(g.h.trn, trn);
        return g;
    }
    // The text of the message id as queued now, and how many copies are queued.
    std::string queued_text(const char *id, int *copies)
    {
        *copies = 0;
        std::string text;
        QE *qe;
        // Each pass takes one copy out, so the loop ends when none is left. The copies are held in
        // taken_ until then; putting one back inside the loop would make the next lookup find it
        // again without end.
        while ((qe = connector_queue_extractid_anywhere(id, nullptr, 1, nullptr, nullptr,
                                                        nullptr)) != nullptr) {
            ++*copies;
            const char *m = qe_option_get(qe, MGP_KEY_MESSAGE);
            // The text is copied, so it does not depend on the message's own storage. With several
            // copies the last one found wins, and with none the result is an empty string.
            text = m != nullptr ? m : "";
            taken_.push_back(qe);
        }
        // Looking must not change the outcome: later cases in the same test expect the message
        // still to be queued.
        for (QE *q : taken_)
            connector_addqe(t_.conn, q);
        taken_.clear();
        return text;
    }

    SmppStores stores_;
    ConnectorRegistry reg_;
    std::vector<QE *> taken_;
};

TEST_F(SmppQcr, QueryAnswersOnlyForTheOwnersMessages)
{
    bind_server();
    logged("1001", "esme", MGP_STATUS_DELIVERED);
    logged("1002", "esme", MGP_STATUS_FAILED);
    logged("1003", "other", MGP_STATUS_DELIVERED);
    struct Case {
        const char *name;
        const char *id;
        int status;
        // -1 marks the refused cases, where the loop stops after the status and compares no state.
        int state;
    } cases[] = {
        {"own, delivered", "1001", 0, 2},
        {"own, failed", "1002", 0, 5},
        {"another user's: unknown, as if absent", "1003", 0, 7},
        {"not in the log", "1999", 0, 7},
        {"id 0", "0", 0x0C, -1},
        {"empty id", "", 0x0C, -1},
    };
    // Incremented before use, so the cases run as 11, 12 and so on, and request() can tell a
    // response to this case from one to an earlier case.
    int trn = 10;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Got g = request(SMPP_QUERY_SM, cstr(c.id) + "0101" + cstr("4711"), ++trn);
        EXPECT_EQ(g.h.command_status, c.status);
        if (c.status != 0)
            continue;
        smpp_op_t op;
        decode(g, &op);
        EXPECT_EQ(vbuf_notnull(&op.messageid), std::string(c.id));
        EXPECT_EQ(op.message_state, c.state);
        // The error code stays 0 even for message 1002, which was logged as failed; only the state
        // tells the client about it.
        EXPECT_EQ(op.error_code, 0);
        smpp_op_clear(&op);
    }
}

TEST_F(SmppQcr, CancelNeedsACriterionAndAllowedAddresses)
{
    bind_server();
    queued("1001", "esme", "4711", "to cancel");
    auto list = std::filesystem::path(logs_.base()) / "black.txt";
    // The two entries differ in the third field: 666 is tried below as a source address, 999 as a
    // destination.
    write_file(list, "666\tREJECT\n999\tREJECT\tdestaddr\n");
    acl_t *blacklist = acl_load(list.c_str(), ACL_TYPE_BLACK);
    ASSERT_NE(blacklist, nullptr);
    // The list is global, not tied to this connector, so it has to be unset again at the end of
    // the test.
    acl_global_set(ACL_TYPE_BLACK, blacklist);
    struct Case {
        const char *name;
        std::string body;
        // The rows run in order on one queue. "by id" removes 1001, yet the two refused rows after
        // it name 1001 and still expect the address errors instead of 0x11, so the addresses must
        // be checked before the message is looked up.
        int status;
    } cases[] = {
        {"service_type only", cstr("CMT") + cstr("") + "0101" + cstr("") + "0101" + cstr(""),
         0x11},
        {"by id", cstr("") + cstr("1001") + "0101" + cstr("") + "0101" + cstr(""), 0},
        // Nothing asks for a report from these addresses: nothing was cancelled.
        {"by addresses", cstr("") + cstr("") + "0101" + cstr("4711") + "0101" + cstr("4670000"),
         0x11},
        {"refused source", cstr("") + cstr("1001") + "0101" + cstr("666") + "0101" + cstr(""),
         0x0A},
        {"refused destination", cstr("") + cstr("1001") + "0101" + cstr("") + "0101" +
                                    cstr("999"),
         0x0B},
    };
    int trn = 20;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(request(SMPP_CANCEL_SM, c.body, ++trn).h.command_status, c.status);
    }
    acl_global_set(ACL_TYPE_BLACK, nullptr);
}

// A queued message that asks for no report is taken out of its queue by its owner's cancel;
// a cancel that stops nothing says so instead of answering success.
TEST_F(SmppQcr, CancelStopsAQueuedMessageOrFails)
{
    bind_server();
    queued("4001", "esme", "4711", "stop me");
    queued("4002", "other", "4711", "not yours");
    queued("4003", "esme", "4711", "another source");
    // Order matters here as well: the second row relies on the first having removed 4001, and 4003
    // has to survive the wrong source before the right one takes it.
    struct Case {
        const char *name;
        const char *id;
        const char *source;
        int status;
        int copies; // of the id queued afterwards
    } cases[] = {
        {"own queued message", "4001", "", 0, 0},
        {"the same again: nothing left", "4001", "", 0x11, 0},
        {"another user's message", "4002", "", 0x11, 1},
        {"another source", "4003", "9999", 0x11, 1},
        {"the right source", "4003", "4711", 0, 0},
        {"queued nowhere", "4999", "", 0x11, 0},
    };
    int trn = 70;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // An empty source sets no condition: 4001 was queued from 4711 and is still cancelled.
        // When a source is given it has to match, as the two 4003 rows show.
        std::string body = cstr("") + cstr(c.id) + "0101" + cstr(c.source) + "0101" + cstr("");
        EXPECT_EQ(request(SMPP_CANCEL_SM, body, ++trn).h.command_status, c.status);
        int copies = -1;
        queued_text(c.id, &copies);
        EXPECT_EQ(copies, c.copies);
    }
}

// replace_sm body: id, source, schedule, validity, registered_delivery, default id, text.
std::string replace_body(const char *id, const char *source, const std::string &text)
{
    // Room for two hex digits and the terminator, so the text may be at most 255 bytes. "new text"
    // gives 08; 256 bytes would need three digits and be cut to 10, announcing 16.
    char len[3];
    snprintf(len, sizeof len, "%02X", (unsigned)text.size());
    std::string hex;
    char b[3];
    // Read as unsigned, since a negative char would be widened to FFFFFFxx and cut to FF.
    for (unsigned char ch : text) {
        snprintf(b, sizeof b, "%02X", ch);
        hex += b;
    }
    return cstr(id) + "0101" + cstr(source) + cstr("") + cstr("") + "01" + "00" + len + hex;
}

TEST_F(SmppQcr, ReplaceTakesTheOwnersQueuedMessageOnce)
{
    bind_server();
    queued("2001", "esme", "4711", "old text");
    queued("2002", "other", "4711", "not yours");
    struct Case {
        const char *name;
        const char *id;
        const char *source;
        const char *text;
        int status;
        // The rows build on each other: "new text" from the first row is what the next two expect
        // to find unchanged. nullptr skips the queue check for ids that were not queued.
        const char *after; // the queued text afterwards
    } cases[] = {
        {"own message gets the new text", "2001", "4711", "new text", 0, "new text"},
        {"without text only the report request changes", "2001", "4711", "", 0, "new text"},
        {"another source", "2001", "9999", "stolen", 0x0C, "new text"},
        {"another user's message", "2002", "4711", "hijacked", 0x0C, "not yours"},
        {"not queued", "2999", "4711", "x", 0x0C, nullptr},
        {"no id", "", "4711", "x", 0x0C, nullptr},
    };
    int trn = 30;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Got g = request(SMPP_REPLACE_SM, replace_body(c.id, c.source, c.text), ++trn);
        EXPECT_EQ(g.h.command_status, c.status);
        if (c.after == nullptr)
            continue;
        int copies = 0;
        EXPECT_EQ(queued_text(c.id, &copies), c.after);
        EXPECT_EQ(copies, 1); // never queued twice, never lost
    }
}

// A message a sender has taken from the queue is not there to be replaced.
TEST_F(SmppQcr, ReplaceLeavesAMessageBeingSentAlone)
{
    bind_server();
    queued("2101", "esme", "4711", "in flight");
    // Taking the message out by hand puts it in the state it has while a sender holds it: it
    // exists, but no queue contains it.
    QE *held = connector_queue_extractid_anywhere("2101", nullptr, 1, nullptr, nullptr, nullptr);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(request(SMPP_REPLACE_SM, replace_body("2101", "4711", "late"), 41).h.command_status,
              0x0C);
    EXPECT_STREQ(qe_option_get(held, MGP_KEY_MESSAGE), "in flight");
    int copies = 0;
    // A replace that queued a changed copy next to the held message would show up here as one
    // copy.
    queued_text("2101", &copies);
    EXPECT_EQ(copies, 0);
    // The held message is in no queue, so emptying the queues in TearDown would not reach it.
    qe_free(held);
}

// A HEXID connector hands its clients hexadecimal ids, and takes them back the same way, at
// any length; a text that is not hexadecimal names no message.
TEST_F(SmppQcr, HexIdsOfAHexidConnector)
{
    bind_server();
    t_.conn->flags |= CONNECTOR_FLAG_HEXID;
    logged("500", "esme", MGP_STATUS_DELIVERED);
    // This id needs 57 bits, so a conversion through a 32-bit number would lose it. The query
    // below leaves out the leading zero.
    logged("81985529216486895", "esme", MGP_STATUS_FAILED); // 0123456789ABCDEF
    queued("501", "esme", "4711", "old");
    struct Case {
        const char *id;
        // 1F4 is 256 + 240 + 4 = 500, in either letter case. The text "500" is itself read as
        // hexadecimal, 1280, which is not in the log, so it gets state 7 and not the delivered
        // state of message 500.
        int status, state;
    } queries[] = {{"1F4", 0, 2}, {"1f4", 0, 2}, {"123456789ABCDEF", 0, 5},
                   {"1G4", 0x0C, -1}, {"500", 0, 7}};
    int trn = 60;
    for (const Case &c : queries) {
        SCOPED_TRACE(c.id);
        Got g = request(SMPP_QUERY_SM, cstr(c.id) + "0101" + cstr("4711"), ++trn);
        EXPECT_EQ(g.h.command_status, c.status);
        if (c.status != 0)
            continue;
        smpp_op_t op;
        decode(g, &op);
        EXPECT_EQ(vbuf_notnull(&op.messageid), std::string(c.id)); // the client's own form
        EXPECT_EQ(op.message_state, c.state);
        smpp_op_clear(&op);
    }
    // 1F5 is 501, the id under which the message was queued.
    EXPECT_EQ(request(SMPP_REPLACE_SM, replace_body("1F5", "4711", "new"), ++trn).h.command_status, 0);
    int copies = 0;
    EXPECT_EQ(queued_text("501", &copies), "new");
    EXPECT_EQ(request(SMPP_REPLACE_SM, replace_body("1F5Z", "4711", "x"), ++trn).h.command_status,
              0x0C);
    // An id that cannot be read gets 0x0C, unlike a well-formed id that matches nothing, for which
    // a cancel gets 0x11.
    EXPECT_EQ(request(SMPP_CANCEL_SM, cstr("") + cstr("xyz") + "0101" + cstr("") + "0101" + cstr(""),
                      ++trn)
                  .h.command_status,
              0x0C);
    t_.conn->flags &= ~CONNECTOR_FLAG_HEXID;
}

TEST_F(SmppQcr, SessionWithoutAUserReachesNothing)
{
    session(34, CONNECTOR_TYPE_IN); // bound, but nobody logged in
    logged("3001", "esme", MGP_STATUS_DELIVERED);
    queued("3002", "esme", "4711", "keep");
    smpp_op_t op;
    // The query is answered with state 7, just as for an id missing from the log, although 3001 is
    // logged as delivered.
    decode(request(SMPP_QUERY_SM, cstr("3001") + "0101" + cstr(""), 51), &op);
    EXPECT_EQ(op.message_state, 7);
    smpp_op_clear(&op);
    EXPECT_EQ(request(SMPP_REPLACE_SM, replace_body("3002", "4711", "changed"), 52)
                  .h.command_status,
              0x0C);
    int copies = 0;
    EXPECT_EQ(queued_text("3002", &copies), "keep");
    EXPECT_EQ(copies, 1);
}

// ---- Sent to an SMSC ------------------------------------------------------------------

TEST_F(SmppQcr, OperationsSentForQueryDeleteAndModify)
{
    struct Case {
        const char *name;
        int msgtype;
        // 0 means the option is not added at all, so the message type alone selects the operation.
        int smscop; // used when msgtype is normal
        bool hexid;
        uint32_t cmd;
        const char *messageid; // in the PDU
    } cases[] = {
        {"query by type", MGP_MSGTYPE_QUERY, 0, false, SMPP_QUERY_SM, "smsc-77"},
        {"query by operation 8", MGP_MSGTYPE_NORMAL, 8, false, SMPP_QUERY_SM, "smsc-77"},
        {"cancel by id drops the destination", MGP_MSGTYPE_DELETE, 0, false, SMPP_CANCEL_SM,
         "255"},
        {"cancel with HEXID: eight hex digits", MGP_MSGTYPE_DELETE, 0, true, SMPP_CANCEL_SM,
         "000000FF"},
        {"cancel by operation 6", MGP_MSGTYPE_NORMAL, 6, false, SMPP_CANCEL_SM, "255"},
        {"replace by type", MGP_MSGTYPE_MODIFY, 0, false, SMPP_REPLACE_SM, "smsc-77"},
        {"replace by operation 7", MGP_MSGTYPE_NORMAL, 7, false, SMPP_REPLACE_SM, "smsc-77"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        session(34);
        // The flag sits on the connector, which outlives each case, so it is set or cleared every
        // time; otherwise the HEXID case would change the cancel that follows it.
        if (c.hexid)
            t_.conn->flags |= CONNECTOR_FLAG_HEXID;
        else
            t_.conn->flags &= ~CONNECTOR_FLAG_HEXID;
        qepdu_t *p = piece("replacement");
        qe_option_addint(qe_, MGP_KEY_MSGTYPE, c.msgtype);
        if (c.smscop != 0)
            qe_option_addint(qe_, MGP_KEY_SMSCOP, c.smscop);
        // Two different ids are given to show which one each operation uses: query and replace
        // send smsc-77, while cancel sends 255, or 000000FF when HEXID turns it into hexadecimal.
        qe_option_add(qe_, MGP_KEY_MESSAGEIDIN, "smsc-77");
        qe_option_add(qe_, MGP_KEY_MESSAGEID, "255");
        // This request for a report is what the replace case later finds as registered_delivery 1.
        p->dlr = 1;
        ASSERT_EQ(smpp_send(ct_, p), 0);
        Got g = got();
        ASSERT_TRUE(g.ok);
        EXPECT_EQ(g.h.command_id, c.cmd);
        smpp_op_t op;
        decode(g, &op);
        EXPECT_EQ(vbuf_notnull(&op.messageid), std::string(c.messageid));
        EXPECT_EQ(vbuf_notnull(&op.sourceaddr), std::string("4671111"));
        // Every byte field set: an unset one would go out as 0xFF.
        for (int v : {op.sourceaddrton, op.sourceaddrnpi})
            EXPECT_NE(v, 0xFF);
        if (c.cmd == SMPP_CANCEL_SM) {
            EXPECT_NE(op.destaddrton, 0xFF);
            EXPECT_NE(op.destaddrnpi, 0xFF);
            EXPECT_EQ(vbuf_length(&op.destaddr), 0); // a cancel by id names no destination
        }
        if (c.cmd == SMPP_REPLACE_SM) {
            EXPECT_EQ(op.registered_delivery, 1);
            EXPECT_EQ(op.sm_default_msg_id, 0);
            // Built from pointer and length, so the comparison covers the exact bytes of the text
            // and needs no terminator.
            EXPECT_EQ(std::string(vbuf_notnull(&op.shortmessage), vbuf_length(&op.shortmessage)),
                      "replacement");
        }
        smpp_op_clear(&op);
        qe_free(qe_);
        // Cleared so that no pointer to the freed message remains when the next case builds its
        // own or the fixture is torn down.
        qe_ = nullptr;
    }
    t_.conn->flags &= ~CONNECTOR_FLAG_HEXID;
}

// The query_sm_resp's message_state is the result the core gets for the query.
TEST_F(SmppQcr, QueryResponseStateIsTheResult)
{
    struct Case {
        // A non-zero command status takes precedence over the state: 0x67 with state 2 yields
        // 0x67, not delivered. States 0 and 99 become unknown, whereas state 7 counts as failed.
        int status, state, result;
    } cases[] = {
        {0, 1, MGP_STATUS_INPROCESS}, {0, 2, MGP_STATUS_DELIVERED}, {0, 3, MGP_STATUS_EXPIRED},
        {0, 4, MGP_STATUS_DELETED},   {0, 5, MGP_STATUS_FAILED},    {0, 6, MGP_STATUS_RELAYED},
        {0, 7, MGP_STATUS_FAILED},    {0, 8, MGP_STATUS_REJECTED},  {0, 99, MGP_STATUS_UNKNOWN},
        {0, 0, MGP_STATUS_UNKNOWN},   {0x67, 2, 0x67},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.state);
        smpp_op_t op;
        // The operation is filled in by hand and never passes over a connection, so only the
        // mapping itself is tested.
        smpp_op_init(&op, nullptr, 0);
        op.header.command_status = c.status;
        op.message_state = c.state;
        EXPECT_EQ(smpp_query_resp_state(ct_, &op), c.result);
        smpp_op_clear(&op);
    }
}

} // namespace
