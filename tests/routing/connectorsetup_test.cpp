/*
 * Reads whole server configurations and checks which connectors come out and how their members are
 * filled. A test writes a text to server.cfg, loads it as a dynconf3_t and hands it to
 * connector_createall, whose two flags choose between first start and refresh and between normal
 * reading and check run. The results are found by name in the global connector registry, which
 * stays in place between readings within a test, so a second reading acts as a refresh of the
 * first. Messages are looked up in captured lines, or in the general log when they are of INFO
 * level. The table tests use a fresh section name per row, so that rows do not meet in the
 * registry.
 */
#include "routing/connectorsetup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <functional>
#include <filesystem>
#include <string>
#include <vector>

#include "connector/ccsettings.h"
#include "connector/ccfailure.h"
#include "connector/cclimits.h"
#include "connector/ccqueue.h"
#include "connector/ccstate.h"
#include "connector/ccuser.h"
#include "connector/connector.h"
#include "daemon/dynconf3.h"
#include "message/mgp.h"
#include "message/mgpkeys.h"
#include "plugin/plugin.h"
#include "runtime/charset.h"
#include "runtime/avl/avlkelto.h"
#include "runtime/listtype.h"
#include "runtime/ll.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/mutex.h"
#include "runtime/pbuf.h"
#include "runtime/pool.h"
#include "runtime/tree.h"
#include "store/accessuser.h"
#include "support/ccqueuefixture.h"
#include "smsc/ucpmaps.h"
#include "support/testutil.h"

namespace fs = std::filesystem;

namespace {

// Connectors read from a server.cfg in a temporary ZOVDIR, with the log clock injected.
class ConnectorSetupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        log_clock = test_clock;
        // Two seconds before a full hour, so the rotation test can cross the end of a one-hour
        // period by moving the clock to 11:00:01.
        test_clock_secs = local_time(2026, 3, 3, 10, 59, 58);
        logs_.start(XLOG_INFO);
        fs::create_directories(logs_.dir());
        dynconf3_init();
        // The daemon registers the list types at start; queues and retry rules need them.
        list_add_registrar(LISTTYPE_LL, ll_register);
        list_add_registrar(LISTTYPE_AVL_KELTO, avl_kelto_register);
        ASSERT_EQ(mgp_init_options(), 0); // default and forced options by keyword
    }
    void TearDown() override
    {
        // The connectors go before the configurations they were read from, and dynconf3_destroy
        // comes after the last discard. The registry and the tree are global, so whatever stayed
        // in them would be found by the next test.
        pbuf_free_ptr(&connectors);
        tree_free_ptr(&connector_tree);
        kax_free(routedlr_name);
        // A global as well: set to null after the free so that the next test starts without a
        // name.
        routedlr_name = nullptr;
        for (dynconf3_t *conf : confs_)
            dynconf3_discard(conf);
        dynconf3_destroy();
    }
    // The configuration of this server.cfg; it lives to the end of the test.
    dynconf3_t *read(const std::string &text)
    {
        // The file name is fixed, so a further call in the same test overwrites the text on disk.
        // Configurations loaded before are not touched by that, as they stay in confs_.
        write_file(fs::path(logs_.base()) / "server.cfg", text);
        dynconf3_t *conf = dynconf3_new();
        EXPECT_NE(conf, nullptr);
        if (conf != nullptr)
            confs_.push_back(conf);
        return conf;
    }
    // Plain calls are a normal first reading; update 1 makes it a refresh and test 1 a check run.
    // A configuration that can't be loaded gives -2, which can't be mistaken for the 0 and 1 that
    // the tests expect from connector_createall.
    int createall(const std::string &text, int update = 0, int test = 0)
    {
        dynconf3_t *conf = read(text);
        return conf != nullptr ? connector_createall(conf, update, test) : -2;
    }
    // Looks for a part of a line, so an expected text can leave out the time and the prefix of a
    // log line. For the negative checks this means that the text must be short enough to catch
    // every wording that would be wrong.
    bool has_line(const std::vector<std::string> &lines, const std::string &what)
    {
        for (const std::string &l : lines)
            if (contains(l, what))
                return true;
        return false;
    }

    TempLogServer logs_{"log"};
    // Holds the configurations loaded in this test, and TearDown discards them. A test must not
    // discard one itself.
    std::vector<dynconf3_t *> confs_;
};

// Sections that give no address of their own (and inherit none) get a loopback one, so
// that the keys under test decide what happens.
std::string section(const std::string &name, const std::string &body)
{
    // The search is for plain text anywhere in the body, so a key that merely ends in ADDRESS=
    // also counts as an address of its own. A section with INHERIT gets none either, as the added
    // line would hide the inherited value.
    bool own = body.find("ADDRESS=") != std::string::npos ||
               body.find("INHERIT=") != std::string::npos;
    return "CONNECTOR " + name + " <\n" + (own ? "" : "ADDRESS=127.0.0.1:9\n") + body +
           ">\n";
}

// Which sections become registered connectors, with which protocol and direction.
TEST_F(ConnectorSetupTest, SectionsBecomeRegisteredConnectors)
{
    // In the rows that are not registered the last three values are 0 and are not compared. The
    // idle row is different: it is registered, and its type 0 means that it has no direction.
    struct Case {
        const char *name;
        const char *body;
        bool registered;
        int type;
        int protocol;
        int subprotocol;
    } cases[] = {
        {"smpp_out", "PROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=2\n", true, CONNECTOR_TYPE_OUT,
         PROTOCOL_SMPP, SUBPROTOCOL_DEFAULT},
        {"smsci_in", "PROTOCOL=smsci\nTYPE=incoming\n", true, CONNECTOR_TYPE_IN, PROTOCOL_CIMD2,
         SUBPROTOCOL_SMSCI},
        {"json", "PROTOCOL=HTTP-JSON\nTYPE=OUTGOING\n", true, CONNECTOR_TYPE_OUT, PROTOCOL_HTTP,
         SUBPROTOCOL_JSON},
        // ROUTE is outgoing whatever TYPE says; a connector without instances needs none.
        {"route", "PROTOCOL=ROUTE\nTYPE=INCOMING\nINSTANCES=2\n", true, CONNECTOR_TYPE_OUT,
         PROTOCOL_ROUTE, SUBPROTOCOL_DEFAULT},
        {"idle", "PROTOCOL=UCP\n", true, 0, PROTOCOL_UCP, SUBPROTOCOL_DEFAULT},
        {"no_type", "PROTOCOL=UCP\nINSTANCES=2\n", false, 0, 0, 0},
        {"no_protocol", "TYPE=OUTGOING\n", false, 0, 0, 0},
        {"http_ws", "PROTOCOL=HTTP-WS\nTYPE=OUTGOING\n", false, 0, 0, 0},
        {"unknown", "PROTOCOL=X25\nTYPE=OUTGOING\n", false, 0, 0, 0},
        {"bad_type", "PROTOCOL=SMPP\nTYPE=BOTH\n", false, 0, 0, 0},
        {"mgp_out", "PROTOCOL=MGP\nTYPE=OUTGOING\n", false, 0, 0, 0},
        {"gsm_in", "PROTOCOL=GSM\nTYPE=INCOMING\n", false, 0, 0, 0},
        // A template: only the sections that inherit from it count.
        {"tmpl", "PROTOCOL=SMPP\nTYPE=OUTGOING\nVIRTUAL=1\nMAXTRIES=7\n", false, 0, 0, 0},
        {"child", "INHERIT=tmpl\nINSTANCES=1\n", true, CONNECTOR_TYPE_OUT, PROTOCOL_SMPP,
         SUBPROTOCOL_DEFAULT},
    };
    // All rows go into one configuration. That lets child inherit from tmpl, and it shows that a
    // refused section does not stop the ones after it.
    std::string cfg;
    for (const Case &c : cases)
        cfg += section(c.name, c.body);
    log_capture();
    EXPECT_EQ(createall(cfg), 0);  // failed sections do not fail a normal reading
    std::vector<std::string> lines = captured_lines();

    int registered = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        connector_t *conn = connector_getbyname(c.name);
        // With 1 as its second argument the lookup also finds connectors marked as removed.
        // Nothing has been removed yet, so both lookups must agree, and for a refused section both
        // give null.
        EXPECT_EQ(connector_getbyname2(c.name, 1), conn);
        if (!c.registered) {
            EXPECT_EQ(conn, nullptr);
            continue;
        }
        registered++;
        ASSERT_NE(conn, nullptr);
        EXPECT_STREQ(conn->name, c.name);
        EXPECT_EQ(conn->type, c.type);
        EXPECT_EQ(conn->protocol, c.protocol);
        EXPECT_EQ(conn->subprotocol, c.subprotocol);
    }
    // Six of the fourteen rows are registered. The count catches a connector that was created
    // under an unexpected name, which the lookups by name can't see.
    EXPECT_EQ(pbuf_size(connectors), registered);
    // MAXTRIES stands only in the template, so the 7 shows that child took it from there although
    // tmpl itself is not a connector.
    EXPECT_EQ(connector_getbyname("child")->qemaxtries, 7);
    EXPECT_TRUE(has_line(lines, "TYPE is missing, connectorname no_type"));
    EXPECT_TRUE(has_line(lines, "PROTOCOL is missing, connectorname no_protocol"));
    EXPECT_TRUE(has_line(lines, "Invalid protocol X25, connectorname unknown"));
    EXPECT_TRUE(has_line(lines, "Protocol MGP cannot be OUTGOING"));
    EXPECT_TRUE(has_line(lines, "removing incorrect connector `gsm_in'"));
}

// Users of incoming connectors: a users file or a user table, never both.
TEST_F(ConnectorSetupTest, UsersFileOrUserTable)
{
    std::string users = (fs::path(logs_.base()) / "users.txt").string();
    write_file(users, "alice pw\n");
    // This file has the same user with a further word in the row, which the reading refuses. The
    // section names it as plain bad.txt, while the good file is given by its full path.
    write_file(fs::path(logs_.base()) / "bad.txt", "alice pw MODE=TX\n");
    std::string in = "PROTOCOL=SMPP\nTYPE=INCOMING\n";
    log_capture();
    // USERS and USERDB together drop the section, but USERS_FORCE may stand beside USERDB. The
    // name nodb is defined nowhere in this configuration, so the login to in_forced below can
    // succeed only through the file.
    EXPECT_EQ(createall(section("in_file", in + "USERS=" + users + "\n") +
                        section("in_both", in + "USERS=" + users + "\nUSERDB=nodb\n") +
                        section("in_forced", in + "USERS_FORCE=" + users + "\nUSERDB=nodb\n") +
                        section("in_bad", in + "USERS=bad.txt\n") +
                        section("in_none", in)),
              0);
    std::vector<std::string> lines = captured_lines();
    EXPECT_EQ(connector_getbyname("in_both"), nullptr);
    EXPECT_TRUE(has_line(lines, "Can't use both USERS and USERDB in connector <in_both>"));
    EXPECT_TRUE(has_line(lines, "bad.txt for connector in_bad"));
    EXPECT_TRUE(has_line(lines, "Connector in_none has neither USERS nor USERDB set"));
    for (const char *name : {"in_file", "in_forced"}) {
        SCOPED_TRACE(name);
        connector_t *conn = connector_getbyname(name);
        ASSERT_NE(conn, nullptr);
        // A login belongs to an instance. No threads run in this test, so the instance is made by
        // hand, and the logout pairs with the login before the connector goes.
        connectorchild_t *cc = connector_createchild(conn);
        EXPECT_EQ(accessuser_login(cc, "alice", "pw"), 0);
        connector_logout(cc);
    }
    // Without users the connector is still registered and the fact is just logged; what stays null
    // is its user store.
    EXPECT_EQ(connector_getbyname("in_none")->auh, nullptr);
}

// Three connectors share one reading: s sets many keys, h leaves most of them out to show the
// defaults, and u carries keys that do not fit its protocol or direction. Two log levels are given
// globally, overridden by s and inherited by h.
TEST_F(ConnectorSetupTest, KeysAndProtocolDefaultsFillTheConnector)
{
    std::string cfg = "CONNECTOR_LOGLEVEL=DEBUG\nDLR_LOGLEVEL=WARNING\n" +
                      section("s", "PROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=3\nMAXTRIES=5\n"
                                   "RETRYTIME=7\nOPSENTEXPIRES=11\nFIRST_TRN=100\n"
                                   "LONGMESSAGE=300\nMESSAGELENGTH=150\nDEFAULT_DLR=1\n"
                                   "DEFAULT_DLR_OUT=3\nFORCE_DLR_IN=0\nDEFAULT_VP=1440\n"
                                   "FORCE_VP=\nMAX_VP=2880\nLOGLEVEL=DEBUG2\n"
                                   "DLR_LOGLEVEL=CRITICAL\n"
                                   "HEXID=1\nREVDLR=1\nNOUCS2MAPPING=0\nERROR_LIMIT=5m:3\n"
                                   "FORCE_REPLACEIFPRESENT=1\n") +
                      section("h", "PROTOCOL=HTTP\nTYPE=OUTGOING\nHEXID=1\nSTATIC=1\n"
                                   "FORCE_VP=60\n") +
                      section("u", "PROTOCOL=UCP\nTYPE=INCOMING\nSTATIC=1\n"
                                   "FORCE_REPLACEIFPRESENT=1\nLONGMESSAGE=0\n");
    dynconf3_t *conf = read(cfg);
    ASSERT_NE(conf, nullptr);
    // The global levels have to be in force before the connectors are created, because a section
    // without LOGLEVEL takes its level from them. In the other order h would not get DEBUG and
    // WARNING.
    log_setlevels(conf, 0, 0);
    log_capture();
    ASSERT_EQ(connector_createall(conf, 0, 0), 0);
    std::vector<std::string> lines = captured_lines();

    connector_t *s = connector_getbyname("s");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->instances, 3);
    EXPECT_EQ(s->qemaxtries, 5);
    EXPECT_EQ(s->retrytime, 7);
    EXPECT_EQ(s->opsentexpires, 11);
    EXPECT_EQ(s->first_trn, 100);
    // LONGMESSAGE=300 is cut to the highest value, 255. The total length follows from the cut
    // value: 255 parts of 150 characters are 38250.
    EXPECT_EQ(s->longmessage, 255);
    EXPECT_EQ(s->messagelength, 150);
    EXPECT_EQ(s->maxmessagelength, 255 * 150);
    EXPECT_EQ(s->default_dlr_in, 1);
    EXPECT_EQ(s->default_dlr_out, 3);
    EXPECT_EQ(s->force_dlr_in, 0);
    // FORCE_DLR_IN=0 and a missing FORCE_DLR_OUT must stay apart: 0 forces receipts off, -1 means
    // that nothing is forced.
    EXPECT_EQ(s->force_dlr_out, -1);
    EXPECT_EQ(s->default_vp, 1440);
    EXPECT_EQ(s->force_vp, -2);  // empty: messages lose their validity period
    EXPECT_EQ(s->max_vp, 2880);
    EXPECT_EQ(s->loglevel, XLOG_DEBUG2);
    EXPECT_EQ(s->dlr_loglevel, XLOG_CRITICAL);
    // The value 5m:3 is a period and a count: five minutes become 300 seconds, with 3 errors
    // allowed in them.
    EXPECT_EQ(s->error_limit_interval, 300);
    EXPECT_EQ(s->error_limit_maxcount, 3);
    EXPECT_EQ(s->replace_if_present, 1);
    EXPECT_EQ(s->interfaceversion, 34);
    EXPECT_EQ(s->supported_output_encodings, 0x31u);
    EXPECT_EQ(s->default_charcode_text_out, CHARCODE_GSM7);
    EXPECT_NE(s->flags & CONNECTOR_FLAG_HEXID, 0);
    EXPECT_NE(s->flags & CONNECTOR_FLAG_REVDLR, 0);
    // This bit is on without a key, while NOUCS2MAPPING=0 turns off the one checked next. A zero
    // in the section therefore has to clear a bit and not just leave it alone.
    EXPECT_NE(s->flags & CONNECTOR_FLAG_NOBINARYMAPPING, 0);
    EXPECT_EQ(s->flags & CONNECTOR_FLAG_NOUCS2MAPPING, 0);
    const int custom =
        CONNECTOR_FLAG2_ALLOW_CUSTOM_OPTIONS_IN | CONNECTOR_FLAG2_ALLOW_CUSTOM_OPTIONS_OUT;
    EXPECT_EQ(s->flags2 & custom, custom);
    EXPECT_NE(s->flags2 & CONNECTOR_FLAG2_SOURCEADDR_IN_DLR, 0);

    // Misplaced keys are ignored; the global levels are the defaults.
    connector_t *h = connector_getbyname("h");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->flags & CONNECTOR_FLAG_HEXID, 0);
    EXPECT_NE(h->flags & CONNECTOR_FLAG_STATIC, 0);
    EXPECT_EQ(h->force_vp, 60);
    // Members mark a missing key in different ways: INT_MIN for the default validity period and -1
    // for the maximum. Code that tests for "not set" must use the mark of the member at hand.
    EXPECT_EQ(h->default_vp, INT_MIN);
    EXPECT_EQ(h->max_vp, -1);
    EXPECT_EQ(h->qemaxtries, 0);
    EXPECT_EQ(h->retrytime, 30);
    EXPECT_EQ(h->opsentexpires, 30);
    EXPECT_EQ(h->first_trn, 1);
    EXPECT_EQ(h->longmessage, 4);
    EXPECT_EQ(h->loglevel, XLOG_DEBUG);
    EXPECT_EQ(h->dlr_loglevel, XLOG_WARNING);
    EXPECT_EQ(h->smscop, 3);
    EXPECT_EQ(h->idletimeout, 30);
    // INT_MAX means that the length has no limit. The total is kept at INT_MAX too, since four
    // times that value does not fit an int and would overflow.
    EXPECT_EQ(h->messagelength, INT_MAX);
    EXPECT_EQ(h->maxmessagelength, INT_MAX);  // four parts of unlimited length

    connector_t *u = connector_getbyname("u");
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->flags & CONNECTOR_FLAG_STATIC, 0);
    EXPECT_EQ(u->replace_if_present, -1);
    EXPECT_EQ(u->idletimeout, 60);
    // LONGMESSAGE=0 is raised to 1, because a message has at least one part. The total length is
    // then one part of 160 characters.
    EXPECT_EQ(u->longmessage, 1);
    EXPECT_EQ(u->maxmessagelength, 160);
    EXPECT_TRUE(has_line(lines, "connector `h' has option `HEXID', which can only be used with "
                                "the protocols SMPP"));
    EXPECT_TRUE(has_line(lines, "connector `u' has option `STATIC', which can only be used with "
                                "outgoing connectors"));
    EXPECT_TRUE(has_line(lines, "connector `u' has option `FORCE_REPLACEIFPRESENT', which can "
                                "only be used with outgoing connectors"));
}

// A refresh refills each connector in place, marks those whose section has gone removed,
// and revives them when the section comes back.
TEST_F(ConnectorSetupTest, RefreshUpdatesInPlaceAndMarksGoneConnectorsRemoved)
{
    // The first version of b has REVDLR and the later one does not, which shows at the end that a
    // returning section brings no old bits with it. The two versions of a differ in protocol,
    // direction, instances and tries.
    std::string a1 = section("a", "PROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=2\nMAXTRIES=5\n");
    std::string b = section("b", "PROTOCOL=UCP\nTYPE=OUTGOING\nINSTANCES=1\nREVDLR=1\n");
    ASSERT_EQ(createall(a1 + b), 0);
    connector_t *a_conn = connector_getbyname("a");
    connector_t *b_conn = connector_getbyname("b");
    ASSERT_NE(a_conn, nullptr);
    ASSERT_NE(b_conn, nullptr);
    a_conn->flags |= CONNECTOR_FLAG_HOLD;  // set by administration: survives a reading

    // Protocol and direction stay as first read.
    std::string a2 = section("a", "PROTOCOL=UCP\nTYPE=INCOMING\nINSTANCES=4\nMAXTRIES=9\n");
    ASSERT_EQ(createall(a2, 1), 0);
    // The address must stay the same and not only the name, because instances and other code may
    // hold a pointer to the connector while a refresh runs.
    EXPECT_EQ(connector_getbyname("a"), a_conn);
    EXPECT_EQ(a_conn->instances, 4);
    EXPECT_EQ(a_conn->qemaxtries, 9);
    EXPECT_EQ(a_conn->protocol, PROTOCOL_SMPP);
    EXPECT_EQ(a_conn->type, CONNECTOR_TYPE_OUT);
    EXPECT_NE(a_conn->flags & CONNECTOR_FLAG_HOLD, 0);
    EXPECT_EQ(a_conn->flags2 & CONNECTOR_FLAG2_REMOVED, 0);

    // The plain lookup hides a removed connector, while the lookup with 1 still gives the record.
    // The record also stays in the connectors list, so that list has two entries although one
    // section is left.
    EXPECT_EQ(connector_getbyname("b"), nullptr);
    EXPECT_EQ(connector_getbyname2("b", 1), b_conn);
    EXPECT_EQ(b_conn->instances, 0);
    EXPECT_NE(b_conn->flags2 & CONNECTOR_FLAG2_REMOVED, 0);
    EXPECT_EQ(pbuf_size(connectors), 2);

    // Back in the configuration: the same record, with the section's values again.
    ASSERT_EQ(createall(a2 + section("b", "PROTOCOL=UCP\nTYPE=OUTGOING\nINSTANCES=1\n"), 1), 0);
    // The old record is taken up again and no second one is added: the size of the list is still 2
    // afterwards.
    EXPECT_EQ(connector_getbyname("b"), b_conn);
    EXPECT_EQ(b_conn->instances, 1);
    EXPECT_EQ(b_conn->flags2 & CONNECTOR_FLAG2_REMOVED, 0);
    EXPECT_EQ(b_conn->flags & CONNECTOR_FLAG_REVDLR, 0);
    EXPECT_EQ(pbuf_size(connectors), 2);
}

// The check run reports every section but fails as a whole; a normal reading with the same
// faults runs on without the broken sections.
TEST_F(ConnectorSetupTest, CheckRunFailsOnAnyFaultySection)
{
    // The faulty section stands between two good ones to show how far each kind of run gets.
    std::string cfg = section("first", "PROTOCOL=SMPP\nTYPE=OUTGOING\n") +
                      section("broken", "TYPE=OUTGOING\n") +
                      section("later", "PROTOCOL=SMPP\nTYPE=OUTGOING\n");
    log_capture();
    // The result 1 is the check run's failure. The section before the fault has been created by
    // then and stays findable, whereas the normal reading of the same text further down returns 0.
    EXPECT_EQ(createall(cfg, 0, 1), 1);
    std::vector<std::string> lines = captured_lines();
    EXPECT_NE(connector_getbyname("first"), nullptr);
    EXPECT_EQ(connector_getbyname2("broken", 1), nullptr);
    EXPECT_EQ(connector_getbyname2("later", 1), nullptr);  // ends once the run has failed
    EXPECT_TRUE(has_line(lines, "removing incorrect connector `later'"));
    EXPECT_TRUE(has_line(lines, "Could it be that zovd is already running?"));
    EXPECT_TRUE(has_line(lines, "zovd: Not able to create connectors."));

    // A misplaced key alone fails the check run.
    log_capture();
    // Run as a refresh and a check at once. The wording then asks to check the configuration and
    // says nothing about a server that was not started.
    EXPECT_EQ(createall(section("h", "PROTOCOL=HTTP\nTYPE=OUTGOING\nHEXID=1\n"), 1, 1), 1);
    lines = captured_lines();
    EXPECT_EQ(connector_getbyname2("h", 1), nullptr);
    EXPECT_TRUE(has_line(lines, "Check your configuration for errors"));
    EXPECT_FALSE(has_line(lines, "Server not started"));

    // The same text once more as a normal reading: the failed check leaves nothing behind that
    // would keep later from being created now.
    EXPECT_EQ(createall(cfg), 0);
    EXPECT_NE(connector_getbyname("later"), nullptr);
}

// The global period moves the connector logs of the configured connectors at the flush
// after its end; a connector with a period of its own keeps its log.
// A URL handler of a connector with one idle external-server client named name.
struct UrlHandler {
    eei_client_t client{};
    plugin_eei_info_t info{};
    http_pluginconfig_t handler{};
    // Builds a pool of size 1, takes the client out once and gives it straight back, which leaves
    // it idle in the pool. That matters to the rotation test, where the log of a client that
    // nobody is using must be moved as well.
    explicit UrlHandler(const char *name)
    {
        client.loglevel = XLOG_DEBUG2;
        client.name = vbuf_createbuf(name);
        info.client = &client;
        // The pool calls give_info for its resource and keep_info to get rid of it. Both work on
        // the info member, so nothing is allocated or freed, and this object must stay where it is
        // as long as the pool exists.
        handler.eei_pool = pool_create(name, 1, give_info, &info, keep_info);
        pool_release(handler.eei_pool, pool_fetch(handler.eei_pool));
    }
    ~UrlHandler()
    {
        // The pool is removed by the client's name, so the name buffer may be destroyed only after
        // that.
        pools_remove(vbuf_notnull(client.name));
        vbuf_destroy(client.name);
    }
    void attach(connector_t *c)
    {
        // The handler is a member of an object on the test's stack, so the list must never free
        // it; PBUF_NOFREE says so.
        c->urlhandlers = pbuf_create(1, 1, PBUF_NOFREE);
        pbuf_append(c->urlhandlers, &handler);
    }
    static resource_t give_info(const void *arg) { return const_cast<void *>(arg); }
    static void keep_info(resource_t) {}
};

TEST_F(ConnectorSetupTest, GlobalPeriodRotatesConnectorLogs)
{
    // The global period stands outside the sections. Connector a has none of its own and follows
    // it, while b sets one day, which is 86400 seconds.
    dynconf3_t *conf = read("ROTATELOGS=1h\n" +
                            section("a", "PROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\n") +
                            section("b", "PROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\n"
                                         "ROTATELOGS=1d\n"));
    ASSERT_NE(conf, nullptr);
    // Puts the global period in force. Without this step the 1h would be text in the configuration
    // and the flush would have nothing to compare the clock with.
    log_update_rotate_values(conf);
    ASSERT_EQ(connector_createall(conf, 0, 0), 0);
    connector_t *a = connector_getbyname("a");
    connector_t *b = connector_getbyname("b");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // 0 means that the connector has no period of its own, not that its log is never moved.
    EXPECT_EQ(a->rotate_params->secs, 0);
    EXPECT_EQ(b->rotate_params->secs, 86400);
    // The instances that the threads would run.
    ASSERT_NE(connector_createchild(a), nullptr);
    ASSERT_NE(connector_createchild(b), nullptr);
    UrlHandler ha("ha"), hb("hb");
    ha.attach(a);
    hb.attach(b);
    // One line into each client log and each connector log, all before the hour ends, so that
    // every log has something to move or to keep.
    xlog_eei(&ha.client, XLOG_INFO, "ha before\n");
    xlog_eei(&hb.client, XLOG_INFO, "hb before\n");

    xlogconnector(XLOG_FAC_CONNECTOR | XLOG_INFO, "a", a->rotate_params, "a before\n", 0);
    xlogconnector(XLOG_FAC_CONNECTOR | XLOG_INFO, "b", b->rotate_params, "b before\n", 0);
    logserver_flush();
    // The clock still shows 10:59:58, so the first flush must not move anything. The name checked
    // for carries the start of the period, 10:00:00, and not the time of the move.
    EXPECT_FALSE(fs::exists(logs_.dir() / "connector.a.20260303100000"));

    // No line of a is written after the hour: the flush moves its log.
    test_clock_secs = local_time(2026, 3, 3, 11, 0, 1);
    logserver_flush();
    EXPECT_EQ(logs_.log("connector.a.20260303100000"), "a before\n");
    EXPECT_FALSE(fs::exists(logs_.dir() / "connector.a"));
    // One hour has passed and b has a day, so its file keeps its name and its line.
    EXPECT_FALSE(fs::exists(logs_.dir() / "connector.b.20260303100000"));
    EXPECT_EQ(logs_.log("connector.b"), "b before\n");
    // The URL handlers' client logs follow their connector.
    EXPECT_TRUE(contains(logs_.log("eei.ha.20260303100000"), "ha before\n"));
    EXPECT_FALSE(fs::exists(logs_.dir() / "eei.hb.20260303100000"));
    EXPECT_TRUE(contains(logs_.log("eei.hb"), "hb before\n"));
}

}  // namespace

TEST_F(ConnectorSetupTest, CharacterCodesByNumberOrNameAndUnknownOnesAreLogged)
{
    // Made directly and not by a reading, so it is not in the registry. TearDown doesn't see it,
    // and the test has to free it at the end.
    connector_t *c = connector_create("smsc1");
    // A code may be given as a decimal number, as a hexadecimal number or as a name in lower case:
    // 0x20 is 32, the UTF-8 code. An unknown name gives -1.
    struct {
        const char *text;
        int want;
    } cases[] = {{"4", CHARCODE_UCS2}, {"ucs2", CHARCODE_UCS2}, {"0x20", CHARCODE_UTF8},
                 {"klingon", -1}};
    for (const auto &k : cases)
        EXPECT_EQ(connector_parse_charcode(c, "CHARCODE", k.text), k.want) << k.text;
    // A null connector is allowed. The message then leaves out the connector's name, which is why
    // the two expected lines differ in more than the value.
    EXPECT_EQ(connector_parse_charcode(nullptr, "CHARCODE", "elvish"), -1);
    std::string general = logs_.log("general");
    EXPECT_TRUE(contains(general, "connector_parse_charcode: smsc1 has unknown value for "
                                  "CHARCODE: `klingon'\n"))
        << general;
    EXPECT_TRUE(contains(general, "connector_parse_charcode: unknown value for CHARCODE: "
                                  "`elvish'\n"))
        << general;
    connector_free(c);
}

// Every RETRYSCHEME file of a section gives its rules to the connector, in order; a refresh
// reads them again.
TEST_F(ConnectorSetupTest, RetrySchemeFilesGiveTheConnectorItsRules)
{
    // Two files for one key: the first has two rules and the second has one, so a key that kept
    // only its last value would show a wrong count.
    fs::path first = fs::path(logs_.base()) / "first.scheme";
    fs::path second = fs::path(logs_.base()) / "second.scheme";
    write_file(first, "C1 1 1\nC2 2 2\n");
    write_file(second, "C3 3 3\n");
    std::string cfg = section("out", "PROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\n"
                                     "RETRYSCHEME=" + first.string() + "\n"
                                     "RETRYSCHEME=" + second.string() + "\n");
    ASSERT_EQ(createall(cfg), 0);
    connector_t *c = connector_getbyname("out");
    ASSERT_NE(c, nullptr);
    ASSERT_NE(c->retryscheme, nullptr);
    EXPECT_EQ(list_size(c->retryscheme), 3);

    // The section text stays the same and just a file changes. The refresh must give 2 + 2 = 4
    // rules: 3 would mean that the files were not read again, and 7 that the new rules were added
    // to the old ones.
    write_file(second, "C3 3 3\nC4 4 4\n");
    ASSERT_EQ(createall(cfg, 1), 0);
    EXPECT_EQ(connector_getbyname("out"), c);
    ASSERT_NE(c->retryscheme, nullptr);
    EXPECT_EQ(list_size(c->retryscheme), 4);
}

namespace {

// This helper and the ones after it turn members of different types into text, so that the table
// tests can compare all rows as strings. The parameter is long so that int members and the
// unsigned encoding mask both fit.
std::string num(long v)
{
    return std::to_string(v);
}

// A null pointer becomes "-", which keeps a missing value apart from an empty one; the latter
// stays an empty string.
std::string text_or_dash(const char *text)
{
    return text != nullptr ? std::string(text) : std::string("-");
}

std::string vbuf_or_dash(const vbuf_t *b)
{
    return b != nullptr ? buf_text(b) : std::string("-");
}

// A mask with several bits gives "part" when some of them are set. With a single bit the answer is
// just on or off.
std::string bits(int word, int mask)
{
    return (word & mask) == mask ? "on" : (word & mask) == 0 ? "off" : "part";
}

// Reads the connector's default options. They are used when a message brings no value itself, and
// a key that is not set gives "-".
std::string option(connector_t *c, int key)
{
    return text_or_dash(connector_option_get(c, key));
}

// The same for the forced options, which are kept apart from the default ones: FORCE_PRIORITY
// shows here and not in option.
std::string foption(connector_t *c, int key)
{
    return text_or_dash(connector_foption_get(c, key));
}

}  // namespace

// One row per key: what a connector of the given kind has without the key, and with it.
TEST_F(ConnectorSetupTest, OptionTableGivesDefaultsAndReadsValues)
{
    // The kinds of connector used as the first column. Defaults depend on protocol and direction,
    // so a row names its kind; DEFAULT_DESTADDRTON, for instance, is 1 without the key on SMPP and
    // 0 on UCP.
    const std::string smpp_out = "PROTOCOL=SMPP\nTYPE=OUTGOING\n";
    const std::string smpp_in = "PROTOCOL=SMPP\nTYPE=INCOMING\n";
    const std::string ucp_out = "PROTOCOL=UCP\nTYPE=OUTGOING\n";
    const std::string http_out = "PROTOCOL=HTTP\nTYPE=OUTGOING\n";
    const std::string smtp_in = "PROTOCOL=SMTP\nTYPE=INCOMING\n";
    const std::string smtp_out = "PROTOCOL=SMTP\nTYPE=OUTGOING\n";
    const std::string gsm_out = "PROTOCOL=GSM\nTYPE=OUTGOING\n";
    const std::string mm7_out = "PROTOCOL=MM7\nTYPE=OUTGOING\n";
    using Get = std::function<std::string(connector_t *)>;
    struct Case {
        std::string base;
        // The key under test. It may hold two lines when one key decides about the other:
        // SAVE_SMSCIDS=0 after SAVE_SMSCIDS_OUT=1 leaves the combined bits off, and MODEM needs
        // INSTANCES beside it.
        std::string line;
        // Reads the member back as text. Some getters join several members, because one key can
        // set more than one: WINDOWSIZE=10 gives "10/10" for pending and outstanding operations.
        Get get;
        std::string absent;
        // Not always the text of the key. KEEPALIVE=30 gives an idle time of 40, ten more than the
        // key, and without the key it is 10. INTERFACEVERSION takes hexadecimal and octal: 0x33 is
        // 51, and 033 is 27 and turns HEXID on as well.
        std::string present;
    } cases[] = {
        // Text members.
        {smpp_out, "FAILOVER=spare", [](connector_t *c) { return text_or_dash(c->failover); },
         "-", "spare"},
        {smpp_out, "NOTE=night shift", [](connector_t *c) { return text_or_dash(c->note); }, "-",
         "night shift"},
        {smpp_out, "ADDRESSRANGE=^46", [](connector_t *c) { return text_or_dash(c->addressrange); },
         "-", "^46"},
        {mm7_out, "VASPID=vp1", [](connector_t *c) { return text_or_dash(c->vaspid); }, "-", "vp1"},
        {smtp_in, "SEPARATOR=|", [](connector_t *c) { return text_or_dash(c->separator); }, " ",
         "|"},
        {gsm_out, "GSMSTORE=SM", [](connector_t *c) { return text_or_dash(c->gsmstore); }, "-",
         "SM"},
        // Default and forced options.
        {smpp_out, "USERNAME=esme", [](connector_t *c) { return option(c, MGP_KEY_USERNAME); },
         "-", "esme"},
        {smpp_in, "SYSTEM_ID=gw", [](connector_t *c) { return option(c, MGP_KEY_USERNAME); }, "-",
         "gw"},
        {http_out, "TCPSOURCEPORT=4000",
         [](connector_t *c) { return option(c, MGP_KEY_TCPSOURCEPORT); }, "-", "4000"},
        {smpp_out, "FORCE_PRIORITY=2", [](connector_t *c) { return foption(c, MGP_KEY_PRIORITY); },
         "-", "2"},
        {smpp_out, "FORCE_SERVICETYPE_IN=CMT",
         [](connector_t *c) { return foption(c, MGP_KEY_SERVICETYPEIN); }, "-", "CMT"},
        {gsm_out, "SCAADDRTON=0", [](connector_t *c) { return option(c, MGP_KEY_SCAADDRTON); },
         "-", "-"},  // only values above 0 count
        {gsm_out, "SCAADDRNPI=1", [](connector_t *c) { return option(c, MGP_KEY_SCAADDRNPI); },
         "-", "1"},
        {smpp_out, "REPLACEPID=64",
         [](connector_t *c) { return vbuf_or_dash(c->default_protocolid); }, "-", "64"},
        {smpp_out, "ROUTE=other", [](connector_t *c) { return vbuf_or_dash(c->route); }, "-",
         "other"},
        // Addresses with TON and NPI; the drivers' defaults when absent.
        {smpp_out, "DEFAULT_DESTADDRTON=2",
         [](connector_t *c) { return num(c->addressinfo[0][1][1].ton); }, "1", "2"},
        {ucp_out, "DEFAULT_DESTADDRTON=2",
         [](connector_t *c) { return num(c->addressinfo[0][1][1].ton); }, "0", "2"},
        {http_out, "DEFAULT_SOURCEADDRNPI=1",
         [](connector_t *c) { return num(c->addressinfo[0][0][1].npi); }, "-1", "1"},
        {smpp_out, "FORCE_SOURCEADDR_IN=INFO",
         [](connector_t *c) { return vbuf_or_dash(c->addressinfo[1][0][0].address); }, "-",
         "INFO"},
        {smpp_out, "DEFAULT_SOURCEADDRTON=1",
         [](connector_t *c) { return num(c->tonnpi_values[4]); }, "0", "1"},
        {smpp_out, "AUTOMATICTONNPI_ALPHANUMERIC_TON=6",
         [](connector_t *c) { return num(c->tonnpi_values[2]); }, "5", "6"},
        // Integers and their derived values.
        {smpp_out, "KEEPALIVE=30", [](connector_t *c) { return num(c->idletimeout); }, "10", "40"},
        {smpp_out, "WINDOWSIZE=10",
         [](connector_t *c) { return num(c->opsmaxpending) + "/" + num(c->opsmaxoutstanding); },
         "1/1", "10/10"},
        {smpp_out, "WINDOWSIZE=auto",
         [](connector_t *c) { return bits(c->flags2, CONNECTOR_FLAG2_WINDOWSIZE_AUTO); }, "off",
         "on"},
        {smpp_out, "INTERFACEVERSION=0x33",
         [](connector_t *c) { return num(c->interfaceversion) + bits(c->flags, CONNECTOR_FLAG_HEXID); },
         "34off", "51off"},
        {smpp_out, "INTERFACEVERSION=033",
         [](connector_t *c) { return num(c->interfaceversion) + bits(c->flags, CONNECTOR_FLAG_HEXID); },
         "34off", "27on"},
        {mm7_out, "INTERFACEVERSION=REL-6",
         [](connector_t *c) { return text_or_dash(c->interfaceversion_str); }, "REL-5-MM7-1-2",
         "REL-6"},
        {smpp_out, "MODE=RX", [](connector_t *c) { return num(c->mode); }, "3", "2"},
        {smpp_out, "LONGMODE=REJECT", [](connector_t *c) { return num(c->longmode); }, "0", "1"},
        {smpp_out, "MASQUERADE=abcde:3",
         [](connector_t *c) { return text_or_dash(c->masqkey) + num(c->prefixlength); }, "-0",
         "abcde3"},
        {smpp_out, "DEFAULT_MSGTYPE=EMAIL", [](connector_t *c) { return num(c->default_msgtype); },
         "1", "6"},
        {gsm_out, "MODEM_BPS=115200", [](connector_t *c) { return num(c->modem_bps); }, "9600",
         "115200"},
        {smpp_out, "USSD_SERVICE_OP=17", [](connector_t *c) { return num(c->smpp_ussd_service_op); },
         "-1", "17"},
        {smtp_in, "MAXMESSAGELENGTH=500", [](connector_t *c) { return num(c->maxmessagelength); },
         "30000", "500"},
        {smpp_out, "MODEM=/dev/ttyS0\nINSTANCES=3",
         [](connector_t *c) { return num(c->conntype) + "/" + num(c->instances); }, "1/0", "2/1"},
        {smpp_in, "PROMPT=>", [](connector_t *c) { return vbuf_or_dash(c->prompt); }, "-", ">\n"},
        {smpp_out, "SMPPTZ=+0100", [](connector_t *c) { return text_or_dash(c->tz); }, "-",
         "+0100"},
        // Flags, including the ones decided by other keys.
        {smpp_in, "CACHE_USER_READS=1",
         [](connector_t *c) { return bits(c->flags3, CONNECTOR_FLAG3_CACHE_USER_READS); }, "off",
         "on"},
        {smpp_out, "BINARYMAPPING=1",
         [](connector_t *c) { return bits(c->flags, CONNECTOR_FLAG_NOBINARYMAPPING); }, "on",
         "off"},
        {smpp_out, "SAVE_SMSCIDS_OUT=1\nSAVE_SMSCIDS=0",
         [](connector_t *c) { return bits(c->flags2, CONNECTOR_FLAG2_SAVE_SMSCIDS); }, "off",
         "off"},
        {smpp_out, "DLR_SUPPORT=0",
         [](connector_t *c) { return bits(c->flags2, CONNECTOR_FLAG2_DLR_SUPPORT); }, "on", "off"},
        {http_out, "DLR_SUPPORT=1",
         [](connector_t *c) { return bits(c->flags2, CONNECTOR_FLAG2_DLR_SUPPORT); }, "off", "on"},
        {smtp_out, "DSN=1", [](connector_t *c) { return bits(c->flags, CONNECTOR_FLAG_DSN); },
         "off", "on"},
        {smpp_out, "CSM=1", [](connector_t *c) { return bits(c->flags3, CONNECTOR_FLAG3_CSM); },
         "off", "on"},
        {http_out, "CSM=1\nMESSAGES_PER_REQUEST=5",
         [](connector_t *c) { return bits(c->flags3, CONNECTOR_FLAG3_CSM); }, "off", "off"},
        {smpp_out, "DEFAULT_CHARCODE_TEXT=3",
         [](connector_t *c) {
             // One key reaches four members. DEFAULT_CHARCODE_TEXT=3 sets the incoming and the
             // outgoing code, lowers the encoding mask from 49 to 48 and turns conversion on. The
             // incoming code without the key is INT_MIN, so "not set" can't be confused with a
             // real code.
             return num(c->default_charcode_text_in) + "/" + num(c->default_charcode_text_out) +
                    "/" + num(c->supported_output_encodings) +
                    bits(c->flags2, CONNECTOR_FLAG2_CHARCODE_CONVERT);
         },
         num(INT_MIN) + "/1/49off", "3/3/48on"},
        {smpp_out, "DEFAULT_CHARCODE_TEXT=3\nCHARCODE_CONVERT=0",
         [](connector_t *c) { return bits(c->flags2, CONNECTOR_FLAG2_CHARCODE_CONVERT); }, "off",
         "off"},
        {"PROTOCOL=HTTP-DYNAMIC\nTYPE=OUTGOING\n", "DEFAULT_CHARCODE_TEXT_OUT=3",
         [](connector_t *c) { return num(c->default_charcode_text_out); }, "32", "3"},
    };
    std::string cfg;
    int i = 0;
    for (const Case &c : cases) {
        // Each row gives two sections, for example a0 without the key and p0 with it. All of them
        // go through one reading, so rows must not depend on each other.
        cfg += section("a" + num(i), c.base);
        cfg += section("p" + num(i), c.base + c.line + "\n");
        i++;
    }
    ASSERT_EQ(createall(cfg), 0);
    // Counts from 0 again, in the same order as the first loop, so that the names lead back to the
    // right row.
    i = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        connector_t *absent = connector_getbyname(("a" + num(i)).c_str());
        connector_t *present = connector_getbyname(("p" + num(i)).c_str());
        i++;
        ASSERT_NE(absent, nullptr);
        ASSERT_NE(present, nullptr);
        EXPECT_EQ(c.get(absent), c.absent);
        EXPECT_EQ(c.get(present), c.present);
    }
}

// A key on a connector it does not fit is logged and ignored; the check run fails.
TEST_F(ConnectorSetupTest, MisplacedKeysAreIgnoredAndFailTheCheckRun)
{
    struct Case {
        std::string body;
        // Tells whether the member still has the value it would have without the key. The log line
        // alone would not show that the key was really ignored.
        std::function<bool(connector_t *)> unchanged;
        // The part of the message after the connector's name; the test puts the name in front.
        std::string line;
    } cases[] = {
        {"PROTOCOL=SMPP\nTYPE=OUTGOING\nDSN=1\n",
         [](connector_t *c) { return (c->flags & CONNECTOR_FLAG_DSN) == 0; },
         "has option `DSN', which can only be used with the protocols SMTP"},
        {"PROTOCOL=HTTP\nTYPE=OUTGOING\nMIMEBOUNDARY=xyz\n",
         [](connector_t *c) { return c->mimeboundary == nullptr; },
         "has option `MIMEBOUNDARY', which can only be used with the protocols MM7 and SMTP"},
        {"PROTOCOL=SMPP\nTYPE=OUTGOING\nSYSTEM_ID=gw\n",
         [](connector_t *c) { return connector_option_get(c, MGP_KEY_USERNAME) == nullptr; },
         "has option `SYSTEM_ID', which can only be used with incoming connectors"},
        {"PROTOCOL=EBE\nTYPE=OUTGOING\nTCPSOURCEIP=10.0.0.1\n",
         [](connector_t *c) { return connector_option_get(c, MGP_KEY_TCPSOURCEIP) == nullptr; },
         "has option `TCPSOURCEIP', which can only be used with the protocols CIMD2 and DLL and "
         "GSM and HTTP and MM7 and SMPP and SMTP and UCP"},
        {"PROTOCOL=UCP\nTYPE=OUTGOING\nINTERFACEVERSION=50\n",
         [](connector_t *c) { return c->interfaceversion == 0; },
         "has option `INTERFACEVERSION', which can only be used with the protocols MM7 and SMPP"},
        {"PROTOCOL=SMPP\nTYPE=OUTGOING\nOPS_MAXPENDING=7\nPROTOCOL=HTTP\n",
         [](connector_t *) { return true; }, ""},
    };
    int i = 0;
    for (const Case &c : cases) {
        if (c.line.empty())
            continue;
        SCOPED_TRACE(c.body);
        // The number moves on here, so the normal reading of the first row uses m0 and its check
        // run k1. The check run needs a name of its own: after the normal reading m0 is
        // registered, and a lookup could not tell whether the check had refused it.
        std::string name = "m" + num(i++);
        log_capture();
        ASSERT_EQ(createall(section(name, c.body)), 0);
        EXPECT_TRUE(has_line(captured_lines(), "connector `" + name + "' " + c.line));
        connector_t *conn = connector_getbyname(name.c_str());
        ASSERT_NE(conn, nullptr);
        EXPECT_TRUE(c.unchanged(conn));
        std::string checked = "k" + num(i);
        // Here the same body goes through a check run, which returns 1 and leaves no connector
        // behind. The normal reading above returned 0 and kept it.
        EXPECT_EQ(createall(section(checked, c.body), 0, 1), 1);
        EXPECT_EQ(connector_getbyname2(checked.c_str(), 1), nullptr);
    }
}

// A check that fails takes its fallback in a normal reading and fails the check run.
TEST_F(ConnectorSetupTest, FailedChecksFallBackOrFailTheCheckRun)
{
    struct Case {
        std::string body;
        std::function<std::string(connector_t *)> get;
        // What the member holds after the failed check. It can be a limit, as 150 becomes 99 for
        // UCP, or the default, as 1234 becomes 9600. It can also be the given value, which is then
        // just reported: INITSTRING keeps ATZ and DLR_TO_SAME_IP stays on.
        std::string fallback;
        // The log line matters most where the fallback equals a value that a wrong reading would
        // give. WINDOWSIZE=4294967297 is 2^32 + 1, which cut to 32 bits would be 1, the same as
        // the fallback; the range message shows that it was caught. KEEPALIVE=50 with
        // IDLETIMEOUT=20 falls back to 50 + 10 = 60.
        std::string line;
    } cases[] = {
        {"PROTOCOL=UCP\nTYPE=OUTGOING\nWINDOWSIZE=150\n",
         [](connector_t *c) { return num(c->opsmaxoutstanding); }, "99",
         "WINDOWSIZE can be at most 99 for a UCP connector"},
        {"PROTOCOL=UCP\nTYPE=OUTGOING\nFIRST_TRN=100\n",
         [](connector_t *c) { return num(c->first_trn); }, "1",
         "has FIRST_TRN 100, outside the range 0 to 99 of UCP"},
        {"PROTOCOL=HTTP\nTYPE=OUTGOING\nWINDOWSIZE=5\n",
         [](connector_t *c) { return num(c->opsmaxoutstanding); }, "1",
         "WINDOWSIZE can only be used with CIMD2, OIS, SMPP and UCP"},
        {"PROTOCOL=SMPP\nTYPE=OUTGOING\nWINDOWSIZE=many\n",
         [](connector_t *c) { return num(c->opsmaxoutstanding); }, "1",
         "has non-numeric parameter `WINDOWSIZE': `many'"},
        {"PROTOCOL=SMPP\nTYPE=OUTGOING\nWINDOWSIZE=0\n",
         [](connector_t *c) { return num(c->opsmaxoutstanding); }, "1",
         "has WINDOWSIZE `0', outside the range 1 to 2147483647"},
        {"PROTOCOL=SMPP\nTYPE=OUTGOING\nWINDOWSIZE=4294967297\n",
         [](connector_t *c) { return num(c->opsmaxoutstanding); }, "1",
         "has WINDOWSIZE `4294967297', outside the range 1 to 2147483647"},
        {"PROTOCOL=SMPP\nTYPE=OUTGOING\nKEEPALIVE=50\nIDLETIMEOUT=20\n",
         [](connector_t *c) { return num(c->idletimeout); }, "60",
         "The IDLETIMEOUT value (20) must be higher than the KEEPALIVE value (50)"},
        {"PROTOCOL=SMPP\nTYPE=OUTGOING\nUSSD_SERVICE_OP=300\n",
         [](connector_t *c) { return num(c->smpp_ussd_service_op); }, "-1",
         "Value 300 for USSD_SERVICE_OP is invalid"},
        {"PROTOCOL=SMPP\nTYPE=OUTGOING\nDEFAULT_MSGTYPE=TELEX\n",
         [](connector_t *c) { return num(c->default_msgtype); }, "1",
         "Unrecognized DEFAULT_MSGTYPE `TELEX'"},
        {"PROTOCOL=GSM\nTYPE=OUTGOING\nMODEM_BPS=1234\n",
         [](connector_t *c) { return num(c->modem_bps); }, "9600",
         "has invalid MODEM_BPS value 1234, using the default 9600"},
        {"PROTOCOL=SMPP\nTYPE=OUTGOING\nFAILOVER_ALL=x\nFAILOVER_ALL_TO_SELF=1\n",
         [](connector_t *c) { return text_or_dash(c->failover_all); }, "-",
         "Options FAILOVER_ALL and FAILOVER_ALL_TO_SELF are mutually exclusive"},
        {"PROTOCOL=SMPP\nTYPE=OUTGOING\nDEFAULT_CHARCODE_TEXT_OUT=4\n",
         [](connector_t *c) {
             // The refused code 4 leaves the default code at 1, yet the encoding mask is 16 and
             // not the 49 that an SMPP connector has without the key. The getter shows both,
             // because the key touches both.
             return num(c->supported_output_encodings) + "/" + num(c->default_charcode_text_out);
         },
         "16/1", "has invalid value 4 for DEFAULT_CHARCODE_TEXT/_OUT. The only valid values for "
                 "protocol SMPP are GSM7 and LATIN1."},
        {"PROTOCOL=UCP\nTYPE=OUTGOING\nDEFAULT_CHARCODE_TEXT_IN=32\n",
         [](connector_t *c) { return num(c->default_charcode_text_in); }, num(INT_MIN),
         "has invalid value 32 for DEFAULT_CHARCODE_TEXT/_IN"},
        {"PROTOCOL=SMPP\nTYPE=OUTGOING\nDLR_TEXT_FORMAT=9\n",
         [](connector_t *c) { return num(c->dlr_text_format); }, "0",
         "Value 9 for DLR_TEXT_FORMAT is invalid"},
        {"PROTOCOL=SMPP\nTYPE=OUTGOING\nINITSTRING=ATZ\n",
         [](connector_t *c) { return text_or_dash(c->initstring); }, "ATZ",
         "INITSTRING only supported for MODEM connectors"},
        {"PROTOCOL=SMPP\nTYPE=OUTGOING\nDLR_TO_SAME_IP=1\n",
         [](connector_t *c) { return bits(c->flags3, CONNECTOR_FLAG3_DLR_TO_SAME_IP); }, "on",
         "can not use DLR_TO_SAME_IP, as that requires CSM which is not set"},
        {"PROTOCOL=MM7\nTYPE=OUTGOING\nDLR_TO_SAME_IP=1\n",
         [](connector_t *c) { return bits(c->flags3, CONNECTOR_FLAG3_DLR_TO_SAME_IP); }, "on",
         "requires CSM which is not supported for MM7"},
    };
    int i = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.body);
        std::string name = "f" + num(i++);
        log_capture();
        ASSERT_EQ(createall(section(name, c.body)), 0);
        EXPECT_TRUE(has_line(captured_lines(), c.line));
        connector_t *conn = connector_getbyname(name.c_str());
        ASSERT_NE(conn, nullptr);
        EXPECT_EQ(c.get(conn), c.fallback);
        // As in the test before, the check run works under a name that no normal reading has used.
        std::string checked = "k" + num(i);
        EXPECT_EQ(createall(section(checked, c.body), 0, 1), 1);
        EXPECT_EQ(connector_getbyname2(checked.c_str(), 1), nullptr);
    }
}

// An MMS entrance takes submissions only from users who log in or from listed addresses:
// without XAUTH or ACCESS it does not start, and USERS alone ask for no login.
TEST_F(ConnectorSetupTest, MmsEntrancesWithoutLoginOrAddressListDoNotStart)
{
    std::string users = (fs::path(logs_.base()) / "users.txt").string();
    write_file(users, "relay pw\n");
    struct Case {
        const char *protocol;
        std::string keys;
        // Whether the section's instances are kept. USERS alone is not enough for the MMS
        // protocols in the table; XAUTH beside it or an ACCESS list is.
        bool starts;
    } cases[] = {
        {"MM7", "", false},
        {"MM7", "USERS=" + users + "\n", false},
        {"MM7-TMOBILE", "", false},
        {"MM1", "", false},
        {"EAIF", "USERS=" + users + "\n", false},
        {"PAP", "", false},
        {"PAP-PPG", "", false},
        {"CMGPAP", "", false},
        {"MM7", "USERS=" + users + "\nXAUTH=BASIC\n", true},
        {"MM1", "USERS=" + users + "\nXAUTH=BASIC\n", true},
        {"PAP", "ACCESS=127.0.0.1\n", true},
        {"EAIF", "ACCESS=10.0.0.0/8\n", true},
        // The submission API asks each request for its user.
        {"HTTP", "", true},
    };
    int i = 0;
    for (const Case &k : cases) {
        // Two instances are asked for, so a 0 afterwards can come only from the refusal and not
        // from a default.
        std::string body = std::string("PROTOCOL=") + k.protocol + "\nTYPE=INCOMING\nINSTANCES=2\n" + k.keys;
        SCOPED_TRACE(body);
        std::string name = "mms" + num(i++);
        log_capture();
        ASSERT_EQ(createall(section(name, body)), 0);
        bool said = has_line(captured_lines(), "Must use XAUTH (with USERS/USERDB) or ACCESS for ");
        connector_t *conn = connector_getbyname(name.c_str());
        // A normal reading keeps the connector registered even when it must not start, and takes
        // its instances away instead. The message and the count are checked together, so one can't
        // change without the other.
        ASSERT_NE(conn, nullptr);
        EXPECT_EQ(conn->instances, k.starts ? 2 : 0);
        EXPECT_EQ(said, !k.starts);
        // In the check run the same lack is an error: 1 for the rows that do not start and 0 for
        // the others.
        EXPECT_EQ(createall(section("check" + name, body), 0, 1), k.starts ? 0 : 1);
    }
}

// Values that make a section unusable drop it in every mode.
TEST_F(ConnectorSetupTest, UnusableValuesDropTheSection)
{
    // Unlike the values with a fallback, these leave nothing sensible to go on with, so the
    // connector is dropped in a normal reading too. MASQUERADE, for instance, needs a key of five
    // characters and a numeric length after the colon: abcde:3 is accepted elsewhere, abc and
    // abcde:x are not.
    struct Case {
        std::string body;
        std::string line;
    } cases[] = {
        {"PROTOCOL=SMPP\nTYPE=OUTGOING\nMODE=BOTH\n", "Unrecognized MODE setting `BOTH'"},
        {"PROTOCOL=SMPP\nTYPE=OUTGOING\nLONGMODE=SPLIT\n", "Unrecognized LONGMODE setting `SPLIT'"},
        {"PROTOCOL=SMPP\nTYPE=OUTGOING\nMASQUERADE=abc\n", "MASQUERADE key must be 5 characters"},
        {"PROTOCOL=SMPP\nTYPE=OUTGOING\nMASQUERADE=abcde:x\n",
         "MASQUERADE key has invalid length part"},
        {"PROTOCOL=SMTP\nTYPE=OUTGOING\nQUOTEDSUBJECT=<<>\n",
         "Invalid value for QUOTEDSUBJECT, must be a string with 2 characters"},
        {"PROTOCOL=SMPP\nTYPE=OUTGOING\nINTERFACEVERSION=3.4\n",
         "INTERFACEVERSION value should be `33', `34' or `50'"},
        {"PROTOCOL=UCP\nTYPE=OUTGOING\nUSERNAME=a/b\n", "UCP usernames can't contain '/'"},
        {"PROTOCOL=SMPP\nTYPE=OUTGOING\nSATPOOL_CREATE=nopool\n", "can't find satpool nopool"},
    };
    std::string cfg;
    for (size_t i = 0; i < std::size(cases); i++)
        cfg += section("u" + num((long)i), cases[i].body);
    // A good section after all the broken ones, which shows that dropping a section does not end
    // the reading.
    cfg += section("fine", "PROTOCOL=SMPP\nTYPE=OUTGOING\n");
    log_capture();
    EXPECT_EQ(createall(cfg), 0);
    std::vector<std::string> lines = captured_lines();
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(cases[i].body);
        std::string name = "u" + num((long)i);
        // Asks with 1 so that a connector which was merely marked as removed would be found and
        // fail the test.
        EXPECT_EQ(connector_getbyname2(name.c_str(), 1), nullptr);
        EXPECT_TRUE(has_line(lines, cases[i].line));
        EXPECT_TRUE(has_line(lines, "removing incorrect connector `" + name + "'"));
    }
    EXPECT_NE(connector_getbyname("fine"), nullptr);
}

// What a reading keeps: the object, its queue, its instances, the held, forced-closed,
// state-machine and implicit TLS bits; the state machine choice is fixed at creation.
TEST_F(ConnectorSetupTest, ReadingsKeepTheObjectQueueInstancesAndSurvivingBits)
{
    std::string v1 =
        section("s", "PROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=2\nCSM=1\nLOGLEVEL=INFO\n");
    ASSERT_EQ(createall(v1), 0);
    connector_t *c = connector_getbyname("s");
    ASSERT_NE(c, nullptr);
    // One instance made by hand. The refresh below asks for three, and the count of existing
    // instances must still be 1 afterwards: a reading changes the wanted number and starts nothing
    // itself.
    ASSERT_NE(connector_createchild(c), nullptr);
    list_t *queue = c->queue;
    // Stands for a hold set while the server runs. The section has no key for it here, so it would
    // be lost if a reading simply rebuilt the flags.
    c->flags |= CONNECTOR_FLAG_HOLD;
    c->flags3 |= CONNECTOR_FLAG3_STARTTLS | CONNECTOR_FLAG3_IMPLICIT_TLS;
    c->flags |= CONNECTOR_FLAG_REVDLR;  // not a surviving bit: re-read from the section

    log_capture();
    // CSM=0 asks to turn the state machine off. The choice was made when the connector was
    // created, so the bit must stay on and the log must say so.
    ASSERT_EQ(createall(section("s", "PROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=3\nCSM=0\n"
                                     "LOGLEVEL=INFO\n"),
                        1),
              0);
    // INFO lines are not captured; they are in the general log.
    EXPECT_TRUE(contains(logs_.log("general"),
                         "s CSM cannot be changed at runtime, so it will stay enabled"));
    EXPECT_EQ(connector_getbyname("s"), c);
    EXPECT_EQ(c->queue, queue);
    EXPECT_EQ(c->current_instances, 1);
    EXPECT_EQ(c->instances, 3);
    EXPECT_NE(c->flags & CONNECTOR_FLAG_HOLD, 0);
    EXPECT_EQ(c->flags & CONNECTOR_FLAG_REVDLR, 0);
    EXPECT_NE(c->flags3 & CONNECTOR_FLAG3_CSM, 0);
    EXPECT_NE(c->flags3 & CONNECTOR_FLAG3_IMPLICIT_TLS, 0);
    EXPECT_NE(c->flags3 & CONNECTOR_FLAG3_STARTTLS, 0);
    EXPECT_EQ(c->tls, 1);  // STARTTLS: the protocol starts TLS itself

    // Forced closed: survives, and the connector is treated like a removed one.
    c->flags2 |= CONNECTOR_FLAG2_FORCED_CLOSE;
    // The general log grows over the whole test, so the line has to be missing before the reading
    // for its later appearance to prove anything.
    EXPECT_FALSE(contains(logs_.log("general"), "s connector removed from config"));
    ASSERT_EQ(createall(v1, 1), 0);
    EXPECT_NE(c->flags2 & CONNECTOR_FLAG2_FORCED_CLOSE, 0);
    EXPECT_TRUE(contains(logs_.log("general"), "s connector removed from config"));
    free_queued(c);
}

// A section that goes logs the removal and reroutes the queue; its threads are not started.
TEST_F(ConnectorSetupTest, RemovedSectionIsReroutedAndStartsNoThreads)
{
    // Connector a stays in the configuration through all readings, because it is the target that b
    // hands its queue to. The section none has no TYPE, which is allowed without instances and
    // gives the thread start a connector without a direction.
    std::string a = section("a", "PROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\n");
    std::string none = section("none", "PROTOCOL=UCP\nLOGLEVEL=INFO\n");
    ASSERT_EQ(createall(a + none +
                        section("b", "PROTOCOL=UCP\nTYPE=OUTGOING\nINSTANCES=1\n"
                                     "FAILOVER_ALL=a\nLOGLEVEL=INFO\n")),
              0);
    connector_t *a_conn = connector_getbyname("a");
    connector_t *b_conn = connector_getbyname("b");
    ASSERT_NE(a_conn, nullptr);
    ASSERT_NE(b_conn, nullptr);
    // One entry in the queue of b, to be followed: after b's section has gone it must be found in
    // the queue of a.
    connector_addqe(b_conn, queue_qe());
    // Rerouted just now: only the reset lets the removal reroute within the quiet time.
    struct timeval now;
    connector_failure_now(&now);
    // Sets the time of the last reroute to now, which would normally hold the next one back for a
    // while.
    b_conn->last_reroute = now.tv_sec;

    ASSERT_EQ(createall(a + none, 1), 0);
    std::string general = logs_.log("general");
    EXPECT_TRUE(contains(general, "connector_reroute_if_needed: b connector removed from config"));
    EXPECT_FALSE(contains(general, "a connector removed from config"));
    // free_queued returns how many entries it freed: none left in b and one in a, so the entry was
    // moved along FAILOVER_ALL=a and neither lost nor copied.
    EXPECT_EQ(free_queued(b_conn), 0);
    EXPECT_EQ(free_queued(a_conn), 1);

    // The route worker gets its list; removed and direction-less connectors get no thread.
    a_conn->flags2 |= CONNECTOR_FLAG2_ROUTE_WORKER;
    connector_limits.outgoing_start_msecs = 0; // before the thread reads it
    log_capture();
    connector_start_threads();
    std::vector<std::string> lines = captured_lines();
    // The list for unrouted messages is made when the threads are started, and just for the
    // connector with the route worker flag; b has no such flag and keeps null.
    EXPECT_NE(a_conn->unrouted, nullptr);
    EXPECT_EQ(b_conn->unrouted, nullptr);
    EXPECT_TRUE(has_line(lines, "none Invalid type 0"));
    EXPECT_FALSE(has_line(lines, "could not be registered"));
    // The instance thread of "a" runs now: end it before the connectors go.
    pbuf_t *children = connector_get_children(a_conn);
    ASSERT_NE(children, nullptr);
    // The flag is set on the instances first and the wakeup comes after the loop. A thread woken
    // before its flag was set could find nothing to do and go back to waiting.
    for (int i = 0; i < pbuf_size(children); i++)
        cc_setflags((connectorchild_t *)pbuf_getat(children, i), CC_FLAG_TERMINATE);
    pbuf_free(children);
    connector_wakeup(a_conn, CSM_EVENT_TERMINATE);
    EXPECT_TRUE(wait_until([&] {
        // The instance thread changes this count, so it is read under childlock. The wait goes on
        // until the last instance has left, up to 20 seconds, because TearDown frees the connector
        // that the thread uses.
        mutex_lock(a_conn->childlock);
        int n = a_conn->current_instances;
        mutex_unlock(a_conn->childlock);
        return n == 0;
    }, std::chrono::milliseconds(20000)));
    // The limits are global and outgoing_start_msecs was changed above, so the defaults are put
    // back for the tests that follow.
    connector_limits_reset();

    // Back in the configuration: the same object again.
    ASSERT_EQ(createall(a + none + section("b", "PROTOCOL=UCP\nTYPE=OUTGOING\n"), 1), 0);
    EXPECT_EQ(connector_getbyname("b"), b_conn);
}

// Names of other connectors must exist (gone ones count); only the check run fails.
TEST_F(ConnectorSetupTest, TargetsMustNameAConnector)
{
    // Read alone first and missing from the next text, so that gone is a removed connector and not
    // an unknown one when it is named as a target.
    std::string gone = section("gone", "PROTOCOL=SMPP\nTYPE=OUTGOING\n");
    ASSERT_EQ(createall(gone), 0);
    // x names y, which comes later in the text, so targets can be checked only after all sections
    // have been read. A check made while walking the sections would report y as missing.
    std::string cfg = section("x", "PROTOCOL=SMPP\nTYPE=OUTGOING\nFAILOVER=nowhere\n"
                                   "COPY_TO=gone\nDLR_FAILOVER=y\n") +
                      section("y", "PROTOCOL=SMPP\nTYPE=OUTGOING\nDLR_CONNECTORS=x, gone,elsewhere\n");
    log_capture();
    EXPECT_EQ(createall(cfg, 1), 0);
    std::vector<std::string> lines = captured_lines();
    EXPECT_TRUE(has_line(lines, "x FAILOVER target `nowhere' not found"));
    EXPECT_FALSE(has_line(lines, "COPY_TO target"));
    EXPECT_FALSE(has_line(lines, "DLR_FAILOVER target"));
    EXPECT_TRUE(has_line(lines, "y DLR_CONNECTORS connector `elsewhere' not found"));
    EXPECT_FALSE(has_line(lines, "DLR_CONNECTORS connector `gone'"));
    // An unknown target is reported and nothing more; the connector that names it stays in use.
    EXPECT_NE(connector_getbyname("x"), nullptr);
    connector_t *y = connector_getbyname("y");
    ASSERT_NE(y, nullptr);
    EXPECT_TRUE(connector_reaches_same_smsc(y, "x"));
    // The names in DLR_CONNECTORS count as they are written, even where no such connector exists.
    // They are compared whole, so y2 is not taken for a name in the list.
    EXPECT_TRUE(connector_reaches_same_smsc(y, "elsewhere"));
    EXPECT_FALSE(connector_reaches_same_smsc(y, "y2"));
    // The list works one way: y names x, but x has no list and so does not reach y.
    EXPECT_FALSE(connector_reaches_same_smsc(connector_getbyname("x"), "y"));

    // The same text fails the check run, because of the two names that were not found.
    EXPECT_EQ(createall(cfg, 1, 1), 1);
}

// A transmitter and a receiver that bind to one SMSC address as one system id are one SMSC
// without DLR_CONNECTORS: receipts on either match messages sent through the other. Two that
// bind there as different system ids are not, and a reading says so.
TEST_F(ConnectorSetupTest, ConnectorsBindingAsOneAccountAreOneSmsc)
{
    // Three sections share the address. tx and rx also share the user name, other has a different
    // one, and far has the same user name at another address, so both parts of the comparison are
    // tested separately.
    std::string smsc = "PROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:2775\n";
    std::string cfg = section("tx", smsc + "MODE=TX\nUSERNAME=acct\n") +
                      section("rx", smsc + "MODE=RX\nUSERNAME=acct\n") +
                      section("other", smsc + "USERNAME=else\n") +
                      section("far", "PROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.2:2775\n"
                                     "USERNAME=acct\n");
    log_capture();
    ASSERT_EQ(createall(cfg), 0);
    std::vector<std::string> lines = captured_lines();
    connector_t *rx = connector_getbyname("rx"), *tx = connector_getbyname("tx");
    ASSERT_NE(rx, nullptr);
    ASSERT_NE(tx, nullptr);
    // Holds in both directions without a key on either side, unlike DLR_CONNECTORS, which works
    // just for the connector that has it.
    EXPECT_TRUE(connector_reaches_same_smsc(rx, "tx"));
    EXPECT_TRUE(connector_reaches_same_smsc(tx, "rx"));
    EXPECT_FALSE(connector_reaches_same_smsc(rx, "other"));
    EXPECT_FALSE(connector_reaches_same_smsc(rx, "far"));
    // The report is for pairs with one address and different user names. Such a pair may be meant
    // to be one SMSC but is not treated as one, so receipts would not be matched across it.
    EXPECT_TRUE(has_line(lines, "rx and other bind to the same SMSC address 127.0.0.1:2775"));
    EXPECT_TRUE(has_line(lines, "tx and other bind to the same SMSC address"));
    EXPECT_FALSE(has_line(lines, "tx and rx bind")) << "one account is one SMSC";
    EXPECT_FALSE(has_line(lines, "far bind")) << "another address";
}

// An incoming connector listens where it was first configured until a restart: a reading
// neither asks for its address again nor loses it.
TEST_F(ConnectorSetupTest, IncomingConnectorKeepsItsAddressAcrossReadings)
{
    // One incoming and one outgoing connector go through the same two readings, so the difference
    // between the directions shows side by side.
    ASSERT_EQ(createall(section("in", "PROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=0.0.0.0:2775\n") +
                        section("out", "PROTOCOL=SMPP\nTYPE=OUTGOING\n")),
              0);
    connector_t *in = connector_getbyname("in");
    connector_t *out = connector_getbyname("out");
    ASSERT_NE(in, nullptr);
    ASSERT_NE(out, nullptr);
    // As the address settings left them.
    in->address = xstrdup("0.0.0.0:2775");
    out->address = xstrdup("smsc.example:2775");
    // The new text gives port 2776. The incoming connector must still have 2775 afterwards, since
    // a changed address takes effect only at a restart.
    ASSERT_EQ(createall(section("in", "PROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=0.0.0.0:2776\n") +
                            section("out", "PROTOCOL=SMPP\nTYPE=OUTGOING\n"),
                        1),
              0);
    ASSERT_NE(in->address, nullptr);
    EXPECT_STREQ(in->address, "0.0.0.0:2775");
    EXPECT_EQ(out->address, nullptr);  // read again from the section
}

// A UCP connector's error maps come from its own keys (status to EC, network errors, MERR
// texts) and from the general SMPP_ESME_TO_UCP_MAP and UCP_MERR_TO_MERS_MAP, read while
// the sections are walked under the configuration lock.
TEST_F(ConnectorSetupTest, UcpErrorMapsFromConnectorAndGeneralFiles)
{
    // The general maps are global and outlive the connectors, so they are cleared here and again
    // at the end. Rows from another test would otherwise answer for the files written below.
    ucp_free_global_maps();
    fs::path dir = logs_.base();
    // The first number in a row is the code that is looked up and the rest is the answer: status
    // 88 gives EC 5 with the text "Slow down", and in the next file network error 1 gives reason 7
    // and error 77.
    write_file(dir / "esme2ec", "88 5 Slow down\n");
    write_file(dir / "nec", "1 7 77\n");
    write_file(dir / "merr_own", "133 Busy here\n");
    write_file(dir / "merr_all", "140 Full everywhere\n");
    write_file(dir / "message_errors", "9 111 22\n");
    // General keys stand before the sections. UCP_MERR_TO_MERS_MAP is set here and in the section
    // too, with different codes in the two files, so that it shows whether one file shuts out the
    // other.
    std::string general = "SMPP_ESME_TO_UCP_MAP=" + (dir / "message_errors").string() +
                          "\nUCP_MERR_TO_MERS_MAP=" + (dir / "merr_all").string() + "\n";
    ASSERT_EQ(createall(general +
                        section("u", "PROTOCOL=UCP\nTYPE=OUTGOING\nSMPP_ESME_TO_UCP_EC_MAP=" +
                                         (dir / "esme2ec").string() + "\nSMPP_NEC_TO_UCP_MAP=" +
                                         (dir / "nec").string() + "\nUCP_MERR_TO_MERS_MAP=" +
                                         (dir / "merr_own").string() + "\n")),
              0);
    connector_t *u = connector_getbyname("u");
    ASSERT_NE(u, nullptr);
    // The lookup functions take an instance and not a connector. The dummy instance carries the
    // connector's settings without a thread or a connection.
    connectorchild_t *cc = connector_getdummychild(u);
    vbuf_t text;
    vbuf_init0(&text);
    EXPECT_EQ(ucp_smpp_status_to_ec(u, 88, 27, &text), 5);
    EXPECT_STREQ(vbuf_notnull(&text), "Slow down");
    // Status 20 is not in the connector's file, so the answer must come from the built-in table: a
    // file adds rows and does not replace the table. The text buffer may be null when the caller
    // does not want the text.
    EXPECT_EQ(ucp_smpp_status_to_ec(u, 20, 27, nullptr), 104); // built-in row kept
    int rsn = 0, merr = 0;
    ucp_from_network_error(cc, 1, &rsn, &merr);
    EXPECT_EQ(rsn, 7);
    EXPECT_EQ(merr, 77);
    // No connector is passed here, so the row 9 111 22 can come only from the general file.
    ucp_from_message_error(9, &rsn, &merr); // the general file's row
    EXPECT_EQ(rsn, 111);
    EXPECT_EQ(merr, 22);
    ucp_from_message_error(6, &rsn, &merr); // built-in row kept
    EXPECT_EQ(rsn, 106);
    EXPECT_EQ(merr, 12);
    // 133 stands in the connector's own file and 140 in the general one. Both must be found
    // through the same instance, so a connector with a file of its own still uses the general one
    // for other codes.
    for (auto [code, want] : {std::pair{133, "Busy here"}, {140, "Full everywhere"}}) {
        // Starts the text afresh in each round; append_mers adds to the buffer, and without this
        // the second comparison would also see the first text.
        vbuf_init(&text);
        append_mers(cc, &text, code);
        EXPECT_STREQ(vbuf_notnull(&text), want) << code;
    }
    vbuf_freeptr(&text);

    ucp_free_global_maps();
}
