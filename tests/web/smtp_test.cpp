// The parts of the SMTP connectors that need no connection: address arguments with their
// parameters, local domains, the status of a delivery-status part, and the retry rule of
// reply codes.
#include <string>

#include <gtest/gtest.h>

#include "connector/ccfailure.h"
#include "connector/ccstate.h"
#include "message/address.h"
#include "message/mgp.h"
#include "runtime/memory.h"
#include "support/ccfixture.h"
#include "support/testutil.h"
#include "web/smtp.h"

namespace {

struct Session {
    smtpsession_t s;
    Session() { smtpsession_init(&s, nullptr); }
    ~Session() { smtpsession_destroy(&s); }
};

TEST(SmtpAddress, ArgumentsAndParameters)
{
    struct Row {
        const char *arg;
        int rc;
        const char *formatted;
        int dlr;
        const char *orcpt;
        size_t size;
    };
    const Row rows[] = {
        {"FROM:a@b.org", -1, "", -1, "", 0},
        {"FROM:<a@b.org", -1, "", -1, "", 0},
        {"FROM:<  a@b.org  >", 0, "a@b.org", -1, "", 0},
        {"FROM:<>", 0, "", -1, "", 0},
        {"TO:<x@y> NOTIFY=NEVER ORCPT=rfc822;o@p", 0, "x@y", 0, "rfc822;o@p", 0},
        // Any initial part of NEVER, the empty one too, means never.
        {"TO:<x@y> NOTIFY=NEV", 0, "x@y", 0, "", 0},
        {"TO:<x@y> NOTIFY=", 0, "x@y", 0, "", 0},
        {"TO:<x@y> NOTIFY=SUCCESS,FAILURE", 0, "x@y", 1, "", 0},
        {"FROM:<x@y> SIZE=0x10", 0, "x@y", -1, "", 16},
        {"FROM:<x@y>   SIZE=300 BODY=8BITMIME", 0, "x@y", -1, "", 300},
        // A word without "=" joins the next key: no size is recorded.
        {"FROM:<x@y> SMTPUTF8 SIZE=300", 0, "x@y", -1, "", 0},
        // A-labels of the domain are decoded; others stay as written. A domain with an
        // A-label that is not valid IDNA2008 is refused (-2): bad Punycode, a character
        // IDNA2008 does not allow, a label that is not the one its U-label encodes to.
        {"TO:<u@xn--bcher-kva.Example>", 0, "u@b\xC3\xBC" "cher.Example", -1, "", 0},
        {"TO:<xn--bcher-kva@b.org>", 0, "xn--bcher-kva@b.org", -1, "", 0},
        {"TO:<xn--bcher-kva@xn--bcher-kva.xn--->", -2, "", -1, "", 0},
        {"TO:<u@xn--ls8h.la>", -2, "", -1, "", 0},
        {"TO:<u@xn--a.de>", -2, "", -1, "", 0},
    };
    for (const auto &r : rows) {
        Session s;
        address_t *a = address_create();
        EXPECT_EQ(smtp_addrparse(&s.s, r.arg, a), r.rc) << r.arg;
        if (r.rc == 0) {
            EXPECT_EQ(buf_text(&a->formatted), r.formatted) << r.arg;
            EXPECT_EQ(a->dlr, r.dlr) << r.arg;
            EXPECT_EQ(buf_text(&a->orig), r.orcpt) << r.arg;
            EXPECT_EQ(s.s.approx_size, r.size) << r.arg;
        }
        address_free(a);
    }
    Session s;
    address_t *a = address_create();
    ASSERT_EQ(smtp_addrparse(&s.s, "TO:<x@y> RET=HDRS ENVID=QE12", a), 0);
    EXPECT_EQ(buf_text(&s.s.ret), "HDRS");
    EXPECT_EQ(buf_text(&s.s.envid), "QE12");
    address_free(a);
}

TEST(SmtpAddress, LocalDomainsIgnoreCase)
{
    TestConnector tc(PROTOCOL_SMTP, "mail");
    EXPECT_EQ(smtp_islocal(tc.cc, "a@example.com"), 0) << "no LOCALDOMAINS: nothing is local";
    tc.conn->localdomains = pbuf_create(4, 4, kax_free);
    pbuf_append(tc.conn->localdomains, xstrdup("Example.COM"));
    EXPECT_EQ(smtp_islocal(tc.cc, "a@example.com"), 1);
    EXPECT_EQ(smtp_islocal(tc.cc, "a@EXAMPLE.com"), 1);
    EXPECT_EQ(smtp_islocal(tc.cc, "a@example.com.evil"), 0);
    EXPECT_EQ(smtp_islocal(tc.cc, "postmaster"), 1);
}

TEST(SmtpDsn, StatusFromTheActionField)
{
    struct Row {
        const char *body;
        int status;
    };
    const Row rows[] = {
        {"Action: delivered (1)\r\n", MGP_STATUS_DELIVERED},
        {"Action: relayed (10)\r\n", MGP_STATUS_RELAYED},
        {"Action: failed (5)\r\n", MGP_STATUS_EXPIRED},
        {"Action: failed (3)\r\n", MGP_STATUS_FAILED},
        // Other servers write the word alone.
        {"Action: failed\r\nStatus: 5.1.1\r\n", MGP_STATUS_FAILED},
        {"Action: delivered\r\n", MGP_STATUS_DELIVERED},
        // Field names are read without regard to case (RFC 3464 2.1.1).
        {"action: failed\r\n", MGP_STATUS_FAILED},
        {"Action: delayed\r\n", MGP_STATUS_INPROCESS},
        {"Action: failed (99)\r\n", MGP_STATUS_FAILED},
        {"Status: 2.0.0\r\n", MGP_STATUS_UNKNOWN},
    };
    for (const auto &r : rows) {
        std::string body = std::string("Original-Recipient: rfc822;1\r\n") + r.body;
        EXPECT_EQ(smtp_dsn_status(body.c_str(), (int)body.size()), r.status) << r.body;
    }
}

TEST(SmtpRetries, ReplyCodesGiveRetryFlags)
{
    struct Row {
        int status;
        int mx;
        int before;
        int flags;
        long hold;
    };
    const int R = RETRYFLAG_RETRY, D = RETRYFLAG_DOMAIN, C = RETRYFLAG_COUNT;
    const Row rows[] = {
        {-1, 0, 0, R, 30},
        {451, 0, 0, R | D, 300},
        {454, 0, 0, R | D | C, 300},
        {454, 1, 0, R | D, 300},
        {500, 0, R, C, 30},
        {501, 1, R, D, 30},
        {550, 0, R | C, C, 30},
        {600, 0, R, R, 30},
    };
    for (const auto &r : rows) {
        TestConnector tc(PROTOCOL_SMTP, "mail");
        smtp_func_setup(tc.conn);
        if (r.mx)
            tc.conn->flags |= CONNECTOR_FLAG_MX;
        tc.cc->retryflags = r.before;
        tc.cc->holddelay = {30, 0};
        tc.conn->func_update_retries(tc.cc, 1, 4, r.status);
        EXPECT_EQ(tc.cc->retryflags, r.flags) << r.status << " mx " << r.mx;
        EXPECT_EQ(tc.cc->holddelay.tv_sec, r.hold) << r.status;
    }
}

} // namespace
