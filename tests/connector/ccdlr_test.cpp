// Delivery-report decisions: received messages, outgoing entries, and whether the gateway
// makes the report itself.
#include "connector/ccdlr.h"

#include <gtest/gtest.h>

#include "connector/ccstate.h"
#include "connector/proxy.h"
#include "message/qe.h"
#include "runtime/mutex.h"

namespace {

const int KEY_DLR = 19;
const int KEY_MSGTYPE = 25;
const int KEY_ORIGINAL_ID = 227;
// Also passed as the fallback when an option is read back, so a missing option (-1) can be told
// from a stored 0, which is a real answer meaning no report.
const int NONE = -1; // a report value or option that is not set

// One connector with one instance; what the decisions read, nothing more.
struct Conn {
    // The empty braces zero what the constructor does not set, so flags and default values start
    // at 0 and the proxyinfo pointer starts null; a test sets just the fields its case is about.
    connector_t conn = {};
    connectorchild_t cc = {};

    Conn()
    {
        conn.flaglock = mutex_create();
        // Zero would not do here: 0 means forced off and would override both the sender's request
        // and the connector's default.
        conn.force_dlr_in = NONE;
        conn.force_dlr_out = NONE;
        cc.connector = &conn;
        // A string literal behind a cast, so nothing may write to it or free it; the destructor
        // leaves it alone.
        cc.nameno = (char *)"(dlr,0)";
    }
    ~Conn()
    {
        // The fixture owns the proxy info that a test hangs on the instance, so the test must not
        // free it as well.
        proxyinfo_free(cc.proxyinfo);
        mutex_destroy(conn.flaglock);
    }
    // A copy would destroy the same lock and proxy info a second time, and its instance would
    // still point at the connector inside the source object.
    Conn(const Conn &) = delete;
    Conn &operator=(const Conn &) = delete;
};

TEST(DlrIn, ValueOfAReceivedMessage)
{
    struct Case {
        int force_in, default_in, asked, want;
    } cases[] = {
        {NONE, 0, NONE, 0}, // nothing anywhere
        {NONE, 1, NONE, 1}, // the default fills in when the sender said nothing
        {NONE, 1, 0, 0},    // but not when the sender said no
        {NONE, 0, 3, 3},
        {NONE, -5, NONE, 0}, // never negative
        {5, 0, 1, 1},        // a forced fake request keeps a real one of the sender
        {5, 0, NONE, 5},
        {5, 0, 0, 5},
        {5, 0, 4, 5},  // the sender's own fake request is replaced
        {5, 0, 6, 5},
        {0, 1, 1, 0},  // forced off
        {1, 0, 0, 1},  // forced on
        {4, 0, 2, 2},
    };
    for (const Case &c : cases) {
        // A new connector for each row keeps one row's settings from leaking into the next.
        Conn t;
        t.conn.force_dlr_in = c.force_in;
        t.conn.default_dlr_in = c.default_in;
        SCOPED_TRACE(testing::Message() << "force " << c.force_in << " default " << c.default_in
                                        << " asked " << c.asked);
        EXPECT_EQ(connector_should_create_dlr2(&t.cc, c.asked), c.want);

        // The entry form stores the decision, and removes a DLR that asks for nothing.
        QE *qe = qe_create();
        // An unset request is left out of the entry rather than stored as -1, so the row exercises
        // the missing option.
        if (c.asked != NONE)
            qe_option_addint(qe, KEY_DLR, c.asked);
        // This call changes the entry, and the next check reads the result. With default 1 and
        // asked 0 it returns 0 and the stored 0 is gone, so the read gives NONE; with force 5 and
        // asked 4 the option then holds 5.
        EXPECT_EQ(connector_should_create_dlr(&t.cc, qe), c.want);
        EXPECT_EQ(qe_option_getint(qe, KEY_DLR, NONE), c.want > 0 ? c.want : NONE);
        qe_free0(qe);
    }
    // Drivers without a connector at hand.
    EXPECT_EQ(connector_should_create_dlr2(nullptr, 3), 3);
    // An unset request comes back as 0, not as -1, even with no connector to consult.
    EXPECT_EQ(connector_should_create_dlr2(nullptr, NONE), 0);
}

// A raw proxy session relays its client's PDUs and asks for nothing itself, whatever the
// connector forces.
TEST(DlrIn, RawProxySessionNeverAsks)
{
    Conn t;
    t.conn.force_dlr_in = 1;
    t.conn.force_dlr_out = 1;
    t.cc.proxyinfo = proxyinfo_create();
    QE *qe = qe_create();
    // With proxy info attached but the raw flag not yet set, both forced values still apply. This
    // shows that it is the flag, not the mere presence of proxy info, that silences the two
    // decisions below.
    EXPECT_EQ(connector_should_create_dlr2(&t.cc, NONE), 1);
    EXPECT_EQ(connector_dlrvalue(&t.cc, qe, nullptr, nullptr), 1);
    t.cc.proxyinfo->flags = PROXY_FLAG_RAW;
    // Even an explicit request of 3 gives 0 here, whereas without the raw flag a real request
    // survives a forced 1.
    EXPECT_EQ(connector_should_create_dlr2(&t.cc, 3), 0);
    EXPECT_EQ(connector_dlrvalue(&t.cc, qe, nullptr, nullptr), 0);
    qe_free0(qe);
}

TEST(DlrOut, ValueRequestedFromTheNetwork)
{
    // SUPPORT and SUPPRESS are bits of flags2 while NODLR is a bit of flags, so each must stay in
    // its own column of the table.
    const int SUPPORT = CONNECTOR_FLAG2_DLR_SUPPORT;
    const int SUPPRESS = CONNECTOR_FLAG2_SUPPRESS_FAKE_DLR;
    const int NODLR = CONNECTOR_FLAG_NODLR;
    // The first four rows belong together: an entry asking for 1 gets 0 from the network unless
    // SUPPORT or NODLR is set, but a forced 3 goes out with neither. In the last two rows SUPPRESS
    // turns 5 and 4 into 0, whether the value came from the entry or was forced.
    struct Case {
        const char *what;
        int msgtype, own, original_id, force_out, default_out, flags, flags2, want;
    } cases[] = {
        {"gateway reports itself", 1, 1, 0, NONE, 0, 0, 0, 0},
        {"network reports", 1, 1, 0, NONE, 0, 0, SUPPORT, 1},
        {"gateway never reports", 1, 1, 0, NONE, 0, NODLR, 0, 1},
        {"forced is always asked", 1, 1, 0, 3, 0, 0, 0, 3},
        {"forced off", 1, 1, 0, 0, 0, 0, SUPPORT, 0},
        {"default", 1, NONE, 0, NONE, 1, 0, SUPPORT, 1},
        {"entry's no beats default", 1, 0, 0, NONE, 1, 0, SUPPORT, 0},
        {"copy of a message", 1, 1, 1, 1, 1, 0, SUPPORT, 0},
        {"report", 5, 1, 0, 1, 0, 0, SUPPORT, 0},
        {"delete", 14, 1, 0, 1, 0, 0, SUPPORT, 0},
        {"delete response", 16, 1, 0, 1, 0, 0, SUPPORT, 0},
        {"query", 13, 1, 0, NONE, 0, 0, SUPPORT, 1},
        {"fake", 1, 4, 0, NONE, 0, 0, SUPPORT, 4},
        {"fake suppressed", 1, 5, 0, NONE, 0, 0, SUPPORT | SUPPRESS, 0},
        {"forced fake suppressed", 1, NONE, 0, 4, 0, NODLR, SUPPRESS, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Conn t;
        t.conn.force_dlr_out = c.force_out;
        t.conn.default_dlr_out = c.default_out;
        t.conn.flags = c.flags;
        t.conn.flags2 = c.flags2;
        QE *qe = qe_create();
        qe_option_addint(qe, KEY_MSGTYPE, c.msgtype);
        // A stored 0 and a missing option differ: with default 1 and SUPPORT, own 0 gives 0, while
        // own NONE lets the default through and gives 1.
        if (c.own != NONE)
            qe_option_addint(qe, KEY_DLR, c.own);
        // The column is a yes or no. A 0 leaves the option out altogether, and the text stored
        // otherwise is not compared with anything here.
        if (c.original_id)
            qe_option_add(qe, KEY_ORIGINAL_ID, "4711");
        EXPECT_EQ(connector_dlrvalue(&t.cc, qe, nullptr, nullptr), c.want);
        qe_free0(qe);
    }
}

TEST(DlrFinish, GatewayMakesTheReport)
{
    const int SUPPORT = CONNECTOR_FLAG2_DLR_SUPPORT;
    // The final status matters once the network reports: with SUPPORT, delivered and relayed give
    // 0 but failed gives 1. NODLR and a proxy-bound entry give 0 even for a failure.
    struct Case {
        const char *what;
        int flags, flags2, qeflags, status, want;
    } cases[] = {
        {"plain connector", 0, 0, 0, MGP_STATUS_DELIVERED, 1},
        {"network reports success", 0, SUPPORT, 0, MGP_STATUS_DELIVERED, 0},
        {"network reports relayed", 0, SUPPORT, 0, MGP_STATUS_RELAYED, 0},
        {"a failed send is reported by the gateway", 0, SUPPORT, 0, MGP_STATUS_FAILED, 1},
        {"NODLR", CONNECTOR_FLAG_NODLR, 0, 0, MGP_STATUS_FAILED, 0},
        {"proxy partner", 0, 0, QE_FLAG_PROXYBOUND, MGP_STATUS_FAILED, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Conn t;
        t.conn.flags = c.flags;
        t.conn.flags2 = c.flags2;
        QE *qe = qe_create();
        // Or-ed in so that whatever flags the new entry already carries are kept.
        qe->flags |= c.qeflags;
        EXPECT_EQ(connector_generate_dlr(&t.conn, qe, c.status), c.want);
        qe_free0(qe);
    }
    // Both pointers are null, so the answer 1 has to be reached without reading through either of
    // them.
    EXPECT_EQ(connector_generate_dlr(nullptr, nullptr, MGP_STATUS_DELIVERED), 1);
}

// Without DLR_SUPPORT and NODLR the PDU asks the network for nothing and finishing makes
// the report instead, so the sender gets exactly one.
TEST(DlrFinish, ReportWithoutNetworkSupportComesFromTheGateway)
{
    Conn t;
    QE *qe = qe_create();
    qe_option_addint(qe, KEY_DLR, 1);
    // The same entry goes through both decisions, which must stay opposite here: 1 and 1 would
    // bring the sender two reports, 0 and 0 none.
    EXPECT_EQ(connector_dlrvalue(&t.cc, qe, nullptr, nullptr), 0);
    EXPECT_EQ(connector_generate_dlr(&t.conn, qe, MGP_STATUS_DELIVERED), 1);
    qe_free0(qe);
}

TEST(DlrSupport, ProtocolsThatReturnReports)
{
    // The answer can depend on more than the protocol: UCP and CIMD2 give 1 only in the outgoing
    // direction, SMPP in both, and SMTP only with the DSN flag.
    struct Case {
        protocol_t protocol;
        int type, flags, want;
    } cases[] = {
        {PROTOCOL_MGP, CONNECTOR_TYPE_OUT, 0, 0},
        {PROTOCOL_HTTP, CONNECTOR_TYPE_OUT, 0, 0},
        {PROTOCOL_OIS, CONNECTOR_TYPE_OUT, 0, 0},
        {PROTOCOL_GSM, CONNECTOR_TYPE_OUT, 0, 0},
        {PROTOCOL_EBE, CONNECTOR_TYPE_OUT, 0, 0},
        {PROTOCOL_FAX, CONNECTOR_TYPE_OUT, 0, 0},
        {PROTOCOL_SMTP, CONNECTOR_TYPE_OUT, 0, 0},
        {PROTOCOL_SMTP, CONNECTOR_TYPE_OUT, CONNECTOR_FLAG_DSN, 1},
        {PROTOCOL_UCP, CONNECTOR_TYPE_IN, 0, 0},
        {PROTOCOL_UCP, CONNECTOR_TYPE_OUT, 0, 1},
        {PROTOCOL_CIMD2, CONNECTOR_TYPE_IN, 0, 0},
        {PROTOCOL_CIMD2, CONNECTOR_TYPE_OUT, 0, 1},
        {PROTOCOL_SMPP, CONNECTOR_TYPE_IN, 0, 1},
        {PROTOCOL_SMPP, CONNECTOR_TYPE_OUT, 0, 1},
        {PROTOCOL_MM7, CONNECTOR_TYPE_OUT, 0, 1},
    };
    for (const Case &c : cases) {
        // The trace leaves out the flags, so the two SMTP rows print the same text and are told
        // apart by the expected value.
        SCOPED_TRACE(testing::Message() << "protocol " << c.protocol << " type " << c.type);
        Conn t;
        t.conn.protocol = c.protocol;
        t.conn.type = c.type;
        t.conn.flags = c.flags;
        EXPECT_EQ(connector_dlrsupport(&t.conn), c.want);
    }
    // No connector counts as no network support, which fits connector_generate_dlr answering 1 for
    // a null connector.
    EXPECT_EQ(connector_dlrsupport(nullptr), 0);
}

} // namespace
