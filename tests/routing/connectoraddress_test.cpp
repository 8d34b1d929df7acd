/*
 * Runs the steps that turn a CONNECTOR section of server.cfg into an address, a TLS context and an
 * authentication mask, and compares the resulting connector fields, return codes and log lines
 * with tables of expected values. A test writes its sections with read(), creates the connector
 * with make() and then calls the steps with section(name) and the shared ctx(), so make() has to
 * come before them. The address step hands its TLS request to the TLS step, and the authentication
 * reading comes before the end checks that judge its result. Refusals are told apart by their log
 * text, since different faults return the same -1.
 */
#include "routing/connectoraddress.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "connector/ccstate.h"
#include "connector/connector.h"
#include "daemon/dynconf3.h"
#include "message/mgp.h"
#include "message/mgpkeys.h"
#include "runtime/avl/avlkelto.h"
#include "runtime/listtype.h"
#include "runtime/ll.h"
#include "runtime/log.h"
#include "runtime/ssl.h"
#include "runtime/url.h"
#include "runtime/vbuftype.h"
#include "support/sectionfixture.h"
#include "support/testutil.h"

namespace fs = std::filesystem;

namespace {

// The shell's exit status is the answer: a tool that cannot be found gives a nonzero status, so
// the tests that need a real key are skipped instead of failing.
bool have_openssl() { return std::system("openssl version >/dev/null 2>&1") == 0; }

// One connector section read from a server.cfg, with the reading context around it.
class ConnectorAddressTest : public ConnectorSectionTest {
protected:
    // A self-signed certificate with its key in one PEM file under the configuration
    // directory; false when the openssl tool is missing.
    bool make_keyfile(const std::string &name)
    {
        std::string dir = logs_.base();
        // The cd lets the temporary files and the result use relative names. The && chain stops at
        // the first failing command, whose status is then what system() returns. -nodes leaves the
        // key unencrypted, so that loading it needs no passphrase.
        std::string cmd = "cd '" + dir +
                          "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
                          "-nodes -keyout k.tmp -out c.tmp -days 2 -subj /CN=localhost "
                          ">/dev/null 2>&1 && cat c.tmp k.tmp > '" +
                          name + "' && rm -f c.tmp k.tmp";
        return std::system(cmd.c_str()) == 0;
    }
    // Two instances, so that the end checks can disable a connector.
    connector_t *make(const char *name, int protocol, int type, int test = 0)
    {
        // The last argument is the instance count that AuthenticationConsistency reads back: still
        // 2 when the end checks leave the connector alone, 0 when they disable it.
        return ConnectorSectionTest::make(name, protocol, type, test, 2);
    }
    // Address, then TLS, as the section reading runs them; the first failing step's -1.
    int address_and_tls(const char *name)
    {
        // Carries what the address itself asks for, such as 1 for an https scheme, from the first
        // step to the second. Port and kept flags reach the TLS step by way of the connector
        // instead, and the TLS key by way of the section.
        int tls_request = 0;
        if (connector_setaddress(section(name), &ctx(), &tls_request) != 0)
            return -1;
        return connector_setup_tls(section(name), &ctx(), tls_request);
    }
    // Authentication as read late in the section, then its end checks.
    int auth(const char *name)
    {
        // A refused reading returns here, so the end checks see only a mask and credentials that
        // were accepted.
        if (connector_read_auth(section(name), &ctx()) != 0)
            return -1;
        return connector_check_auth(section(name), &ctx());
    }
};

// The body must end each key with its own newline, because the closing bracket follows it
// directly. An empty body gives a section without keys, as ucp_none and gsm_none need.
std::string sect(const std::string &name, const std::string &body)
{
    return "CONNECTOR " + name + " <\n" + body + ">\n";
}

// Which addresses a connector accepts, and what it makes of them.
TEST_F(ConnectorAddressTest, AddressesByProtocolAndDirection)
{
    // For rows with rc -1 the host and mx columns are only fillers; the loop leaves such a row
    // before it looks at them.
    struct Case {
        const char *name;
        int protocol;
        int type;
        const char *body;
        int rc;
        const char *host; // of full_url; NULL: none
        int mx;
    } cases[] = {
        {"smtp_mx", PROTOCOL_SMTP, CONNECTOR_TYPE_OUT, "ADDRESS=MX\n", 0, "localhost", 1},
        {"smpp_mx", PROTOCOL_SMPP, CONNECTOR_TYPE_OUT, "ADDRESS=MX\n", 0, "localhost", 1},
        {"smtp_mx_in", PROTOCOL_SMTP, CONNECTOR_TYPE_IN, "ADDRESS=MX\n", -1, nullptr, 0},
        // MX needs a protocol that delivers per destination domain.
        {"ebe_mx", PROTOCOL_EBE, CONNECTOR_TYPE_OUT, "ADDRESS=MX\n", -1, nullptr, 0},
        {"smpp_noport", PROTOCOL_SMPP, CONNECTOR_TYPE_OUT, "ADDRESS=smsc.example\n", -1,
         nullptr, 0},
        {"smpp_port", PROTOCOL_SMPP, CONNECTOR_TYPE_OUT, "ADDRESS=smsc.example:2775\n", 0,
         "smsc.example", 0},
        {"ucp_none", PROTOCOL_UCP, CONNECTOR_TYPE_OUT, "", -1, nullptr, 0},
        {"gsm_none", PROTOCOL_GSM, CONNECTOR_TYPE_OUT, "", 0, nullptr, 0},
        {"route_none", PROTOCOL_ROUTE, CONNECTOR_TYPE_OUT, "", 0, nullptr, 0},
        // HTTP takes the port from the scheme; DLL needs none.
        {"http", PROTOCOL_HTTP, CONNECTOR_TYPE_OUT, "ADDRESS=http://web.example/send\n", 0,
         "web.example", 0},
        {"dll", PROTOCOL_DLL, CONNECTOR_TYPE_OUT, "ADDRESS=api.example\n", 0, "api.example", 0},
    };
    // All sections go into one server.cfg that is read once and are later looked up by name, so
    // the names in the table must differ.
    std::string cfg;
    for (const Case &c : cases)
        cfg += sect(c.name, c.body);
    read(cfg);
    // Lines are gathered over the whole loop and checked after it, which is why each expected text
    // includes the name of its connector.
    log_capture();
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        connector_t *c = make(k.name, k.protocol, k.type);
        int tls_request = 0;
        EXPECT_EQ(connector_setaddress(section(k.name), &ctx(), &tls_request), k.rc);
        EXPECT_EQ(tls_request, 0);
        if (k.rc != 0)
            continue;
        // The masked bit is compared as a number, not as a truth value, so the 1 in the table
        // holds only while CONNECTOR_FLAG_MX is the lowest bit.
        EXPECT_EQ(c->flags & CONNECTOR_FLAG_MX, k.mx);
        if (k.host == nullptr) {
            EXPECT_EQ(c->full_url, nullptr);
            continue;
        }
        ASSERT_NE(c->full_url, nullptr);
        EXPECT_EQ(buf_text(&c->full_url->host), k.host);
        // ADDRESS=MX names no port, yet the connector gets localhost with port 25, for SMPP as
        // well as SMTP. Compare smpp_noport, where an ordinary SMPP address without a port is
        // refused.
        if (k.mx) {
            EXPECT_EQ(buf_text(&c->full_url->port), "25");
        }
    }
    std::vector<std::string> lines = captured_lines();
    EXPECT_TRUE(logged(lines, "ADDRESS=MX only used for outgoing connectors, connectorname "
                              "smtp_mx_in, ignoring..."));
    EXPECT_TRUE(logged(lines, "ebe_mx ADDRESS=MX can only be used with SMTP, HTTP, CIMD2, UCP, "
                              "SMPP and OIS"));
    EXPECT_TRUE(logged(lines, "connector smpp_noport has an ADDRESS without a port number"));
    EXPECT_TRUE(logged(lines, "ADDRESS is missing, connectorname ucp_none, exiting"));
}

TEST_F(ConnectorAddressTest, WebAddressesGiveTargetCredentialsAndTls)
{
    read(sect("h", "ADDRESS=https://joe:pw@web.example:8443/api\n") +
         sect("m", "ADDRESS=http://old.example/x\nSUBADDRESS=https://mm.example/mm1\n") +
         sect("e", "ADDRESS=sock/ebe\n"));
    connector_t *h = make("h", PROTOCOL_HTTP, CONNECTOR_TYPE_OUT);
    int tls_request = 0;
    ASSERT_EQ(connector_setaddress(section("h"), &ctx(), &tls_request), 0);
    // The request comes from the https scheme; the http row of the previous test leaves it at 0.
    EXPECT_EQ(tls_request, 1);
    // The address is taken apart: the path goes to url, the host without its port 8443 to urlhost,
    // and joe:pw to the two connector options.
    EXPECT_STREQ(h->url, "/api");
    EXPECT_STREQ(h->urlhost, "web.example");
    EXPECT_STREQ(connector_option_get(h, MGP_KEY_USERNAME), "joe");
    EXPECT_STREQ(connector_option_get(h, MGP_KEY_PASSWORD), "pw");

    // The sub-address of an outgoing MM1 connector names the target instead.
    connector_t *m = make("m", PROTOCOL_MM1, CONNECTOR_TYPE_OUT);
    log_capture();
    // The step for h left 1 here. Without the reset the check below would pass even if the https
    // SUBADDRESS of m had asked for nothing.
    tls_request = 0;
    ASSERT_EQ(connector_setaddress(section("m"), &ctx(), &tls_request), 0);
    EXPECT_TRUE(logged(captured_lines(), "connector m, SUBADDRESS is obsolete"));
    EXPECT_EQ(tls_request, 1);
    EXPECT_STREQ(m->url, "/mm1");
    EXPECT_STREQ(m->urlhost, "mm.example");
    ASSERT_NE(m->full_url, nullptr);
    EXPECT_EQ(buf_text(&m->full_url->host), "mm.example");

    // An EBE socket path lies in the configuration directory.
    connector_t *e = make("e", PROTOCOL_EBE, CONNECTOR_TYPE_OUT);
    ASSERT_EQ(connector_setaddress(section("e"), &ctx(), &tls_request), 0);
    EXPECT_EQ(std::string(e->address), logs_.base() + "/sock/ebe");
    EXPECT_EQ(e->full_url, nullptr);
}

TEST_F(ConnectorAddressTest, SmtpPortsImplyTlsAndTheTlsKeyIsChecked)
{
    if (!have_openssl())
        GTEST_SKIP() << "openssl is not installed";
    ASSERT_TRUE(make_keyfile("key.pem"));
    // SSL_KEYFILE stands before the first section and so is global. The plain row shows that it
    // does not by itself give an outgoing connector a TLS context.
    read("SSL_KEYFILE=key.pem\n" + sect("p465", "PROTOCOL=SMTP\nADDRESS=mail.example:465\n") +
         sect("p587", "PROTOCOL=SMTP\nADDRESS=mail.example:587\n") +
         sect("force", "PROTOCOL=SMTP\nADDRESS=mail.example:25\nTLS=FORCE\n") +
         sect("allow", "PROTOCOL=SMTP\nADDRESS=mail.example:25\nTLS=ALLOW\n") +
         sect("zero", "PROTOCOL=SMTP\nADDRESS=mail.example:25\nTLS=0\n") +
         sect("word", "PROTOCOL=SMTP\nADDRESS=mail.example:25\nTLS=SOMETIMES\n") +
         sect("wraps", "PROTOCOL=SMTP\nADDRESS=mail.example:25\nTLS=4294967297\n") +
         sect("plain", "PROTOCOL=SMTP\nADDRESS=MX\n"));
    // Port 465 speaks TLS from the first byte, so only the implicit flag is set and tls stays 0.
    // Port 587 starts in clear text and upgrades, which gives the STARTTLS flag and tls 1, the
    // same value as TLS=ALLOW; TLS=FORCE gives 2. In the refused rows the columns after rc are
    // fillers.
    struct Case {
        const char *name;
        int rc;
        int tls;
        int flags3;
        bool context;
    } cases[] = {
        {"p465", 0, 0, CONNECTOR_FLAG3_IMPLICIT_TLS, true},
        {"p587", 0, 1, CONNECTOR_FLAG3_STARTTLS, true},
        {"force", 0, 2, 0, true},
        {"allow", 0, 1, 0, true},
        {"zero", -1, 0, 0, false},
        {"word", -1, 0, 0, false},
        {"wraps", -1, 0, 0, false}, // not cut to 1
        {"plain", 0, 0, 0, false},
    };
    log_capture();
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        connector_t *c = make(k.name, PROTOCOL_SMTP, CONNECTOR_TYPE_OUT);
        EXPECT_EQ(address_and_tls(k.name), k.rc);
        if (k.rc != 0)
            continue;
        EXPECT_EQ(c->tls, k.tls);
        EXPECT_EQ(c->flags3 & (CONNECTOR_FLAG3_IMPLICIT_TLS | CONNECTOR_FLAG3_STARTTLS), k.flags3);
        EXPECT_EQ(c->sslinfo != nullptr, k.context);
        // The URL is marked as SSL in each of these rows, whether TLS is implicit, allowed or
        // forced.
        if (k.context) {
            EXPECT_EQ(c->full_url->ssl, 1);
        }
        EXPECT_EQ(c->maxmessagelength, 30000);
    }
    // made_.back() is the connector of the plain row, so that row must stay last in the table.
    EXPECT_EQ(made_.back()->idletimeout, 300);  // MX waits longer between messages
    std::vector<std::string> lines = captured_lines();
    EXPECT_TRUE(logged(lines, "zero TLS type `0' invalid"));
    EXPECT_TRUE(logged(lines, "word TLS type `SOMETIMES' invalid"));
    // 4294967297 is 2^32 + 1. Cut to 32 bits it would become 1 and pass as a valid type, so the
    // range has to be checked on the full number.
    EXPECT_TRUE(logged(lines, "wraps TLS type `4294967297' invalid"));
}

// The bits kept from an earlier reading still ask for TLS when the port says nothing.
TEST_F(ConnectorAddressTest, KeptTlsBitsAndProtocolNameAskForTls)
{
    if (!have_openssl())
        GTEST_SKIP() << "openssl is not installed";
    ASSERT_TRUE(make_keyfile("key.pem"));
    read("SSL_KEYFILE=key.pem\n" + sect("smtp", "PROTOCOL=SMTP\nADDRESS=mail.example:2525\n") +
         sect("smpps", "PROTOCOL=SMPPS\nTYPE=INCOMING\nADDRESS=0.0.0.0:3550\n") +
         sect("smpp", "PROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=0.0.0.0:3551\n"));
    connector_t *c = make("smtp", PROTOCOL_SMTP, CONNECTOR_TYPE_OUT);
    // Set by hand to stand for an earlier reading. Port 2525 implies nothing and the section has
    // no TLS key, so this bit is the only reason for the tls value of 1 below.
    c->flags3 |= CONNECTOR_FLAG3_STARTTLS;
    ASSERT_EQ(address_and_tls("smtp"), 0);
    EXPECT_EQ(c->tls, 1);
    EXPECT_NE(c->sslinfo, nullptr);

    // A reloaded SMPPS listener does not run the address step, yet keeps its TLS.
    connector_t *s = make("smpps", PROTOCOL_SMPP, CONNECTOR_TYPE_IN);
    // The request is passed as 0 and make() got plain PROTOCOL_SMPP, so the only sign of TLS left
    // is the name SMPPS in the section, which the TLS step has to read for itself.
    ASSERT_EQ(connector_setup_tls(section("smpps"), &ctx(), 0), 0);
    EXPECT_NE(s->sslinfo, nullptr);
    // The global key file alone asks for nothing.
    connector_t *plain = make("smpp", PROTOCOL_SMPP, CONNECTOR_TYPE_IN);
    ASSERT_EQ(connector_setup_tls(section("smpp"), &ctx(), 0), 0);
    EXPECT_EQ(plain->sslinfo, nullptr);
}

TEST_F(ConnectorAddressTest, IncomingTlsNeedsAKeyFileThatLoads)
{
    // The file exists but holds no PEM data, so the refusal comes from loading it and not from a
    // wrong path.
    write_file(fs::path(logs_.base()) / "broken.pem", "not a key\n");
    // There is no global SSL_KEYFILE here, so the section in really has no key. The section broken
    // uses the plain SMPP name: its own SSL_KEYFILE is enough to have the file loaded, unlike the
    // global one in the test above.
    read(sect("in", "PROTOCOL=SMPPS\nADDRESS=0.0.0.0:3550\n") +
         sect("broken", "PROTOCOL=SMPP\nADDRESS=0.0.0.0:3551\nSSL_KEYFILE=broken.pem\n") +
         sect("out", "PROTOCOL=SMPPS\nADDRESS=smsc.example:3550\n"));
    log_capture();
    make("in", PROTOCOL_SMPP, CONNECTOR_TYPE_IN);
    EXPECT_EQ(address_and_tls("in"), -1);
    connector_t *b = make("broken", PROTOCOL_SMPP, CONNECTOR_TYPE_IN);
    EXPECT_EQ(address_and_tls("broken"), -1);
    EXPECT_EQ(b->sslinfo, nullptr);
    // A client needs no certificate of its own.
    connector_t *o = make("out", PROTOCOL_SMPP, CONNECTOR_TYPE_OUT);
    EXPECT_EQ(address_and_tls("out"), 0);
    EXPECT_NE(o->sslinfo, nullptr);
    std::vector<std::string> lines = captured_lines();
    EXPECT_TRUE(
        logged(lines, "in Can't use SSL or TLS on an incoming connector without SSL_KEYFILE"));
    EXPECT_TRUE(logged(lines, "SSL configuration was not ok, skipping broken"));
}

TEST_F(ConnectorAddressTest, XauthWords)
{
    // Words are separated by spaces or tabs, and unknown ones are dropped: NTLM LOGIN leaves 0x2.
    // NULL or empty text returns defmask whole, while text without a known word returns 0, so a
    // caller can tell an unset key from an unusable one.
    struct Case {
        const char *text;
        int defmask;
        int mask;
    } cases[] = {
        {"PLAIN LOGIN", 255, 0x3},
        {"  CRAM-MD5\tXOAUTH2  OAUTHBEARER ", 255, 0x4 | 0x8 | 0x10},
        {"plain", 255, 0},  // mechanism names are exact
        {"basic", 511, 0x100},
        {"Bearer", 511, 0x101},
        {"NTLM", 255, 0},
        {"NTLM LOGIN", 255, 0x2},
        {"", 255, 255},
        {nullptr, 511, 511},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.text != nullptr ? k.text : "NULL");
        EXPECT_EQ(connector_parse_auths(k.text, k.defmask), k.mask);
    }
}

// XAUTH by protocol: the mask, and what a refused value does in each mode.
TEST_F(ConnectorAddressTest, XauthByProtocolAndMode)
{
    // The sections name no protocol; it comes from make(). That is how xuser can be read under
    // three protocols and get three different defaults.
    read(sect("smtp", "XAUTH=PLAIN LOGIN\n") + sect("smtp_bad", "XAUTH=NTLM\n") +
         sect("http", "XAUTH=basic\n") + sect("http_bad", "XAUTH=NTLM\n") +
         sect("smpp", "XAUTH=PLAIN\n") +
         sect("xuser", "XAUTHUSERNAME=joe\nXAUTHPASSWORD=pw\n") +
         sect("colon", "XAUTHUSERNAME=jo:e\nXAUTHPASSWORD=pw\n"));
    // A fault shows in one of two places. The colon in a user name makes the reading itself return
    // -1, while a bad XAUTH value still returns 0. For XAUTH=NTLM a normal run puts in CRAM-MD5 or
    // BASIC and leaves ctx().rc at 0; a check run leaves the mask 0 and sets ctx().rc to -1. XAUTH
    // on SMPP sets it to -1 even in a normal run.
    struct Case {
        const char *name;
        int protocol;
        int test;
        int rc;     // of the reading
        int xauth;
        int ctx_rc; // the reading's rc afterwards
    } cases[] = {
        {"smtp", PROTOCOL_SMTP, 0, 0, 0x3, 0},
        {"smtp_bad", PROTOCOL_SMTP, 0, 0, XAUTH_CRAM_MD5, 0},
        {"smtp_bad", PROTOCOL_SMTP, 1, 0, 0, -1},
        {"http", PROTOCOL_HTTP, 0, 0, XAUTH_BASIC, 0},
        {"http_bad", PROTOCOL_HTTP, 0, 0, XAUTH_BASIC, 0},
        {"http_bad", PROTOCOL_HTTP, 1, 0, 0, -1},
        {"smpp", PROTOCOL_SMPP, 0, 0, 0, -1},
        // XAUTHUSERNAME and XAUTHPASSWORD without XAUTH: the protocol's default.
        {"xuser", PROTOCOL_HTTP, 0, 0, XAUTH_BASIC, 0},
        {"xuser", PROTOCOL_SMTP, 0, 0, 255, 0},
        {"xuser", PROTOCOL_UCP, 0, 0, 0, 0},
        {"colon", PROTOCOL_SMTP, 0, -1, 0, 0},
    };
    log_capture();
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.name) + (k.test ? " check run" : ""));
        connector_t *c = make(k.name, k.protocol, CONNECTOR_TYPE_OUT, k.test);
        EXPECT_EQ(connector_read_auth(section(k.name), &ctx()), k.rc);
        EXPECT_EQ(c->xauth, k.xauth);
        // Rows that expect 0 follow rows that end with -1, so the result must not carry over from
        // one connector to the next.
        EXPECT_EQ(ctx().rc, k.ctx_rc);
    }
    std::vector<std::string> lines = captured_lines();
    EXPECT_TRUE(logged(lines, "Invalid XAUTH=NTLM for connector smtp_bad, forcing CRAM-MD5"));
    EXPECT_TRUE(logged(lines, "Invalid XAUTH=NTLM for connector http_bad, forcing BASIC"));
    EXPECT_TRUE(logged(lines, "connector smpp does not support xauth"));
    // This relies on the colon row being the last in the table.
    EXPECT_STREQ(made_.back()->authusername, nullptr);  // the colon name was refused
}

// The end checks: what each combination of users, mask and credentials leaves.
TEST_F(ConnectorAddressTest, AuthenticationConsistency)
{
    // The file has no entries, yet http_in_users passes, so the end checks do not ask for at least
    // one user.
    write_file(fs::path(logs_.base()) / "users", "");
    read(sect("smtp_tls", "PROTOCOL=SMTP\nADDRESS=mail.example:587\n") +
         sect("smtp_plain", "PROTOCOL=SMTP\nADDRESS=mail.example:25\n") +
         sect("http_in", "PROTOCOL=HTTP\nADDRESS=0.0.0.0:8080\nXAUTH=BASIC\n") +
         sect("http_in_users", "PROTOCOL=HTTP\nADDRESS=0.0.0.0:8080\nXAUTH=BASIC\n"
                               "USERS=users\n") +
         sect("smtp_in_users", "PROTOCOL=SMTP\nADDRESS=0.0.0.0:2525\nUSERS=users\n") +
         sect("nopass", "PROTOCOL=SMTP\nADDRESS=mail.example:25\nXAUTH=PLAIN\n"
                        "XAUTHUSERNAME=joe\n") +
         sect("both", "PROTOCOL=SMTP\nADDRESS=mail.example:25\nXAUTH=PLAIN\n"
                      "XAUTHUSERNAME=joe\nXAUTHPASSWORD=pw\n") +
         sect("nocreds", "PROTOCOL=HTTP\nADDRESS=http://web.example/\nXAUTH=BASIC\n") +
         sect("cmgpap", "PROTOCOL=CMGPAP\nADDRESS=http://pap.example/\n"));
    // The xauth and instances columns hold the state after the end checks. smtp_tls and smtp_plain
    // differ only in the port: with 587 implying STARTTLS the mask stays at 255 without a report,
    // while on port 25 it is narrowed to CRAM-MD5, which does not send the password itself.
    struct Case {
        const char *name;
        int protocol;
        int type;
        bool credentials; // USERNAME and PASSWORD options
        int xauth;
        int instances;
        const char *line; // NULL: nothing reported
    } cases[] = {
        {"smtp_tls", PROTOCOL_SMTP, CONNECTOR_TYPE_OUT, true, 255, 2, nullptr},
        {"smtp_plain", PROTOCOL_SMTP, CONNECTOR_TYPE_OUT, true, XAUTH_CRAM_MD5, 2,
         "Must use XAUTH for smtp_plain when USERNAME present. Using default CRAM_MD5."},
        {"http_in", PROTOCOL_HTTP, CONNECTOR_TYPE_IN, false, XAUTH_BASIC, 0,
         "Must use USERS/USERDB for http_in when XAUTH present. Connector disabled."},
        {"http_in_users", PROTOCOL_HTTP, CONNECTOR_TYPE_IN, false, XAUTH_BASIC, 2, nullptr},
        {"smtp_in_users", PROTOCOL_SMTP, CONNECTOR_TYPE_IN, false, 255, 2,
         "Must use XAUTH for smtp_in_users when USERS/USERDB present. Allowing all supported "
         "protocols."},
        {"nopass", PROTOCOL_SMTP, CONNECTOR_TYPE_OUT, false, XAUTH_PLAIN, 0,
         "Must use XAUTHPASSWORD for nopass when XAUTHUSERNAME present. Connector disabled."},
        {"both", PROTOCOL_SMTP, CONNECTOR_TYPE_OUT, true, XAUTH_PLAIN, 2,
         "PASSWORD ignored for both when XAUTHUSERNAME/XAUTHPASSWORD present."},
        {"nocreds", PROTOCOL_HTTP, CONNECTOR_TYPE_OUT, false, XAUTH_BASIC, 0,
         "Must use USERNAME/PASSWORD or XAUTHUSERNAME/XAUTHPASSWORD for nocreds when XAUTH "
         "present. Connector disabled."},
        {"cmgpap", PROTOCOL_CMGPAP, CONNECTOR_TYPE_OUT, false, 0, 0,
         "Must use XAUTH for CMGPAP connector cmgpap. Connector disabled."},
    };
    // Both modes share one table because a check run changes the mask and the instances just as a
    // normal run does; only the return code differs.
    for (int test = 0; test <= 1; test++) {
        for (const Case &k : cases) {
            SCOPED_TRACE(std::string(k.name) + (test ? " check run" : ""));
            connector_t *c = make(k.name, k.protocol, k.type, test);
            // This must run before auth(), since the TLS settings made here decide between the
            // outcomes of smtp_tls and smtp_plain.
            ASSERT_EQ(address_and_tls(k.name), 0);
            // No section has a USERNAME or PASSWORD key, so the options are added directly. They
            // must be there before auth(), whose end checks weigh them against the XAUTH values.
            if (k.credentials) {
                connector_option_add(c, MGP_KEY_USERNAME, "u");
                connector_option_add(c, MGP_KEY_PASSWORD, "p");
            }
            // Capturing starts after the address and TLS steps, so that the lines come from the
            // authentication steps.
            log_capture();
            int rc = auth(k.name);
            std::vector<std::string> lines = captured_lines();
            EXPECT_EQ(c->xauth, k.xauth);
            EXPECT_EQ(c->instances, k.instances);
            if (k.line != nullptr) {
                EXPECT_TRUE(logged(lines, k.line));
            }
            // Every reported conflict fails the check run, and nothing else does.
            EXPECT_EQ(rc, test && k.line != nullptr ? -1 : 0);
        }
    }
}

}  // namespace
