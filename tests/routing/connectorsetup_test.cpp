#include "routing/connectorsetup.h"

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <string>
#include <vector>

#include "connector/ccstate.h"
#include "connector/connector.h"
#include "daemon/dynconf3.h"
#include "plugin/plugin.h"
#include "runtime/charset.h"
#include "runtime/avl/avlkelto.h"
#include "runtime/listtype.h"
#include "runtime/ll.h"
#include "runtime/log.h"
#include "runtime/memory.h"
#include "runtime/pbuf.h"
#include "runtime/pool.h"
#include "runtime/tree.h"
#include "support/testutil.h"

namespace fs = std::filesystem;

namespace {

// Connectors read from a server.cfg in a temporary ZOVDIR, with the log clock injected.
class ConnectorSetupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        log_clock = test_clock;
        test_clock_secs = local_time(2026, 3, 3, 10, 59, 58);
        logs_.start(XLOG_INFO);
        fs::create_directories(logs_.dir());
        dynconf3_init();
        // The daemon registers the list types at start; queues and retry rules need them.
        list_add_registrar(LISTTYPE_LL, ll_register);
        list_add_registrar(LISTTYPE_AVL_KELTO, avl_kelto_register);
    }
    void TearDown() override
    {
        pbuf_free_ptr(&connectors);
        tree_free_ptr(&connector_tree);
        kax_free(routedlr_name);
        routedlr_name = nullptr;
        for (dynconf3_t *conf : confs_)
            dynconf3_discard(conf);
        dynconf3_destroy();
    }
    // The configuration of this server.cfg; it lives to the end of the test.
    dynconf3_t *read(const std::string &text)
    {
        write_file(fs::path(logs_.base()) / "server.cfg", text);
        dynconf3_t *conf = dynconf3_new();
        EXPECT_NE(conf, nullptr);
        if (conf != nullptr)
            confs_.push_back(conf);
        return conf;
    }
    int createall(const std::string &text, int update = 0, int test = 0)
    {
        dynconf3_t *conf = read(text);
        return conf != nullptr ? connector_createall(conf, update, test) : -2;
    }
    bool has_line(const std::vector<std::string> &lines, const std::string &what)
    {
        for (const std::string &l : lines)
            if (contains(l, what))
                return true;
        return false;
    }

    TempLogServer logs_{"log"};
    std::vector<dynconf3_t *> confs_;
};

std::string section(const std::string &name, const std::string &body)
{
    return "CONNECTOR " + name + " <\n" + body + ">\n";
}

// Which sections become registered connectors, with which protocol and direction.
TEST_F(ConnectorSetupTest, SectionsBecomeRegisteredConnectors)
{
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
    EXPECT_EQ(pbuf_size(connectors), registered);
    EXPECT_EQ(connector_getbyname("child")->qemaxtries, 7);
    EXPECT_TRUE(has_line(lines, "TYPE is missing, connectorname no_type"));
    EXPECT_TRUE(has_line(lines, "PROTOCOL is missing, connectorname no_protocol"));
    EXPECT_TRUE(has_line(lines, "Invalid protocol X25, connectorname unknown"));
    EXPECT_TRUE(has_line(lines, "Protocol MGP cannot be OUTGOING"));
    EXPECT_TRUE(has_line(lines, "removing incorrect connector `gsm_in'"));
}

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
    EXPECT_EQ(s->longmessage, 255);
    EXPECT_EQ(s->messagelength, 150);
    EXPECT_EQ(s->maxmessagelength, 255 * 150);
    EXPECT_EQ(s->default_dlr_in, 1);
    EXPECT_EQ(s->default_dlr_out, 3);
    EXPECT_EQ(s->force_dlr_in, 0);
    EXPECT_EQ(s->force_dlr_out, -1);
    EXPECT_EQ(s->default_vp, 1440);
    EXPECT_EQ(s->force_vp, -2);  // empty: messages lose their validity period
    EXPECT_EQ(s->max_vp, 2880);
    EXPECT_EQ(s->loglevel, XLOG_DEBUG2);
    EXPECT_EQ(s->dlr_loglevel, XLOG_CRITICAL);
    EXPECT_EQ(s->error_limit_interval, 300);
    EXPECT_EQ(s->error_limit_maxcount, 3);
    EXPECT_EQ(s->replace_if_present, 1);
    EXPECT_EQ(s->interfaceversion, 34);
    EXPECT_EQ(s->supported_output_encodings, 0x31u);
    EXPECT_EQ(s->default_charcode_text_out, CHARCODE_GSM7);
    EXPECT_NE(s->flags & CONNECTOR_FLAG_HEXID, 0);
    EXPECT_NE(s->flags & CONNECTOR_FLAG_REVDLR, 0);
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
    EXPECT_EQ(h->messagelength, INT_MAX);
    EXPECT_EQ(h->maxmessagelength, INT_MAX);  // four parts of unlimited length

    connector_t *u = connector_getbyname("u");
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->flags & CONNECTOR_FLAG_STATIC, 0);
    EXPECT_EQ(u->replace_if_present, -1);
    EXPECT_EQ(u->idletimeout, 60);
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
    EXPECT_EQ(connector_getbyname("a"), a_conn);
    EXPECT_EQ(a_conn->instances, 4);
    EXPECT_EQ(a_conn->qemaxtries, 9);
    EXPECT_EQ(a_conn->protocol, PROTOCOL_SMPP);
    EXPECT_EQ(a_conn->type, CONNECTOR_TYPE_OUT);
    EXPECT_NE(a_conn->flags & CONNECTOR_FLAG_HOLD, 0);
    EXPECT_EQ(a_conn->flags2 & CONNECTOR_FLAG2_REMOVED, 0);

    EXPECT_EQ(connector_getbyname("b"), nullptr);
    EXPECT_EQ(connector_getbyname2("b", 1), b_conn);
    EXPECT_EQ(b_conn->instances, 0);
    EXPECT_NE(b_conn->flags2 & CONNECTOR_FLAG2_REMOVED, 0);
    EXPECT_EQ(pbuf_size(connectors), 2);

    // Back in the configuration: the same record, with the section's values again.
    ASSERT_EQ(createall(a2 + section("b", "PROTOCOL=UCP\nTYPE=OUTGOING\nINSTANCES=1\n"), 1), 0);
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
    std::string cfg = section("first", "PROTOCOL=SMPP\nTYPE=OUTGOING\n") +
                      section("broken", "TYPE=OUTGOING\n") +
                      section("later", "PROTOCOL=SMPP\nTYPE=OUTGOING\n");
    log_capture();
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
    EXPECT_EQ(createall(section("h", "PROTOCOL=HTTP\nTYPE=OUTGOING\nHEXID=1\n"), 1, 1), 1);
    lines = captured_lines();
    EXPECT_EQ(connector_getbyname2("h", 1), nullptr);
    EXPECT_TRUE(has_line(lines, "Check your configuration for errors"));
    EXPECT_FALSE(has_line(lines, "Server not started"));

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
    explicit UrlHandler(const char *name)
    {
        client.loglevel = XLOG_DEBUG2;
        client.name = vbuf_createbuf(name);
        info.client = &client;
        handler.eei_pool = pool_create(name, 1, give_info, &info, keep_info);
        pool_release(handler.eei_pool, pool_fetch(handler.eei_pool));
    }
    ~UrlHandler()
    {
        pools_remove(vbuf_notnull(client.name));
        vbuf_destroy(client.name);
    }
    void attach(connector_t *c)
    {
        c->urlhandlers = pbuf_create(1, 1, PBUF_NOFREE);
        pbuf_append(c->urlhandlers, &handler);
    }
    static resource_t give_info(const void *arg) { return const_cast<void *>(arg); }
    static void keep_info(resource_t) {}
};

TEST_F(ConnectorSetupTest, GlobalPeriodRotatesConnectorLogs)
{
    dynconf3_t *conf = read("ROTATELOGS=1h\n" +
                            section("a", "PROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\n") +
                            section("b", "PROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\n"
                                         "ROTATELOGS=1d\n"));
    ASSERT_NE(conf, nullptr);
    log_update_rotate_values(conf);
    ASSERT_EQ(connector_createall(conf, 0, 0), 0);
    connector_t *a = connector_getbyname("a");
    connector_t *b = connector_getbyname("b");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->rotate_params->secs, 0);
    EXPECT_EQ(b->rotate_params->secs, 86400);
    // The instances that the threads would run.
    ASSERT_NE(connector_createchild(a), nullptr);
    ASSERT_NE(connector_createchild(b), nullptr);
    UrlHandler ha("ha"), hb("hb");
    ha.attach(a);
    hb.attach(b);
    xlog_eei(&ha.client, XLOG_INFO, "ha before\n");
    xlog_eei(&hb.client, XLOG_INFO, "hb before\n");

    xlogconnector(XLOG_FAC_CONNECTOR | XLOG_INFO, "a", a->rotate_params, "a before\n", 0);
    xlogconnector(XLOG_FAC_CONNECTOR | XLOG_INFO, "b", b->rotate_params, "b before\n", 0);
    logserver_flush();
    EXPECT_FALSE(fs::exists(logs_.dir() / "connector.a.20260303100000"));

    // No line of a is written after the hour: the flush moves its log.
    test_clock_secs = local_time(2026, 3, 3, 11, 0, 1);
    logserver_flush();
    EXPECT_EQ(logs_.log("connector.a.20260303100000"), "a before\n");
    EXPECT_FALSE(fs::exists(logs_.dir() / "connector.a"));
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
    connector_t *c = connector_create("smsc1");
    struct {
        const char *text;
        int want;
    } cases[] = {{"4", CHARCODE_UCS2}, {"ucs2", CHARCODE_UCS2}, {"0x20", CHARCODE_UTF8},
                 {"klingon", -1}};
    for (const auto &k : cases)
        EXPECT_EQ(connector_parse_charcode(c, "CHARCODE", k.text), k.want) << k.text;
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

    write_file(second, "C3 3 3\nC4 4 4\n");
    ASSERT_EQ(createall(cfg, 1), 0);
    EXPECT_EQ(connector_getbyname("out"), c);
    ASSERT_NE(c->retryscheme, nullptr);
    EXPECT_EQ(list_size(c->retryscheme), 4);
}
