// UCP session checks: which operations pass before and after login, and the password's
// hexadecimal form.
#include <gtest/gtest.h>

#include <string>

#include "connector/ccstate.h"
#include "connector/connector.h"
#include "runtime/kaxthread.h"
#include "smsc/ucplogin.h"
#include "support/ccfixture.h"
#include "support/testutil.h"

namespace {

TEST(UcpLogin, OperationsRefusedBeforeLoginAndByMode)
{
    struct Case {
        int type;     // CONNECTOR_TYPE_IN or _OUT
        int bound;    // instance logged in
        int mode;     // MODE of the connector
        int inject;   // ALLOW_INJECT_DLR
        int op;
        int ec;       // expected: 0 taken, 3 or 4 refused
    } cases[] = {
        // Message operations need a login and a MODE other than 1, on either side.
        {CONNECTOR_TYPE_IN, 0, 0, 0, 51, 4},
        {CONNECTOR_TYPE_IN, 1, 0, 0, 51, 0},
        {CONNECTOR_TYPE_IN, 1, 1, 0, 51, 4},
        {CONNECTOR_TYPE_OUT, 0, 0, 0, 52, 4},
        {CONNECTOR_TYPE_OUT, 1, 0, 0, 52, 0},
        {CONNECTOR_TYPE_IN, 0, 0, 0, 1, 4},
        // What only an SMSC sends is no application's to send: an inquiry answer (57) would
        // be a message past the credit check and the throttle.
        {CONNECTOR_TYPE_IN, 0, 0, 0, 57, 3},
        {CONNECTOR_TYPE_IN, 1, 0, 0, 57, 3},
        {CONNECTOR_TYPE_IN, 1, 0, 0, 52, 0}, // another gateway's delivery: a submission
        {CONNECTOR_TYPE_IN, 1, 0, 1, 58, 3},
        {CONNECTOR_TYPE_OUT, 1, 0, 0, 57, 0},
        // An unknown client may neither change queued messages nor inject reports.
        {CONNECTOR_TYPE_IN, 0, 0, 1, 54, 4},
        {CONNECTOR_TYPE_IN, 1, 0, 0, 54, 0},
        {CONNECTOR_TYPE_IN, 0, 0, 1, 53, 4},
        {CONNECTOR_TYPE_IN, 1, 0, 0, 53, 4},
        {CONNECTOR_TYPE_IN, 1, 0, 1, 53, 0},
        // An SMSC's reports and modifications always pass.
        {CONNECTOR_TYPE_OUT, 0, 0, 0, 53, 0},
        {CONNECTOR_TYPE_OUT, 0, 0, 0, 54, 0},
        // Login and keep-alive pass before login.
        {CONNECTOR_TYPE_IN, 0, 1, 0, 60, 0},
        {CONNECTOR_TYPE_IN, 0, 1, 0, 31, 0},
    };
    TestConnector t(PROTOCOL_UCP, "ucpgate");
    connectorthread_t *ct = connectorthread_create(t.cc, 0);
    for (const Case &c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type) + " bound " + std::to_string(c.bound) +
                     " mode " + std::to_string(c.mode) + " inject " +
                     std::to_string(c.inject) + " op " + std::to_string(c.op));
        t.conn->type = c.type;
        t.conn->mode = c.mode;
        ct->state = c.bound ? KAXTHREADSTATE_BOUND : KAXTHREADSTATE_CONNECTED;
        ct->connector_flags[CONNECTOR_FLAGS2] = c.inject ? CONNECTOR_FLAG2_ALLOW_INJECT_DLR : 0;
        EXPECT_EQ(ucp_accept_incoming(ct, c.op), c.ec);
    }
    connectorthread_free(ct);
}

TEST(UcpLogin, PasswordIsWholeHexPairs)
{
    struct Case {
        std::string hex;
        int rc;
        std::string pwd;
    } cases[] = {
        {"736563726574", 0, "secret"},
        {"4142ff", 0, "AB\xff"},
        {"4a4B", 0, "JK"},
        {"00", 0, std::string(1, '\0')},
        {"", 0, ""},
        {"414", -1, ""},     // half a pair
        {"41 2", -1, ""},    // not hexadecimal
        {"4G", -1, ""},
        {"41-2", -1, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.hex);
        TestBuf out;
        vbuf_append(&out.b, "left over");
        EXPECT_EQ(ucp_pwd_decode(c.hex.data(), (int)c.hex.size(), &out.b), c.rc);
        EXPECT_EQ(buf_text(&out.b), c.pwd);
    }
}

} // namespace
