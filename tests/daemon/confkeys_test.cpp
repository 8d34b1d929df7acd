// The configuration key table and the checks of value texts.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "daemon/confkeys.h"
#include "runtime/pbuf.h"
#include "runtime/refobj.h"
#include "runtime/ssl.h"
#include "runtime/url.h"
#include "support/testutil.h"

static_assert(CONF_CONNECTOR_ACCESS == 1);
static_assert(CONF_CONNECTOR_XAUTHUSERNAME == 297);
static_assert(CONF_CONNECTOR_SSL_KEYFILE == 298 && CONF_CONNECTOR_QUEUE_USER == 306);
static_assert(CONF_CONNECTORGROUP_CONNECTOR == 307 && CONF_DB_ADDRESS == 309);
static_assert(CONF_DB_USERNAME == 319 && CONF_DOMAIN_MAILSPERMINUTE == 320);
static_assert(CONF_PLUGIN_CONFIG == 325 && CONF_PLUGIN_OFFSET == 332 && CONF_PLUGIN_SERVER == 333);
static_assert(CONF_SAT_ADDRESSRANGE == 335 && CONF_SERVICE_URL == 342 &&
              CONF_SERVICE_INSTANCES == 343);
static_assert(CONF_THROTTLE_KEYS == 344 && CONF_THROTTLE_LIMIT == 346 && CONF_THROTTLE_REASON == 348);
static_assert(CONF_BACKEND == 349 && CONF_WHITELIST == 446);
// Keys added later follow the blocks.
static_assert(CONF_CONNECTOR_LOGINTIMEOUT == 447 && CONF_CONNECTOR_TRUSTED_PROXIES == 448 &&
              CONF_CONNECTOR_DLR_CONNECTORS == 449 && CONF_NAME_COUNT == 450);

namespace {

class ConfKeysTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { dc3_init_tables(); }
    static void TearDownTestSuite() { dc3_destroy_tables(); }
    void SetUp() override { logs_.start(XLOG_DEBUG2); }

    static conf_entry_t *entry(conf_section_no_t sec, const char *key)
    {
        return dc3_get_entry(dc3_get_name(dc3_section_map(sec), key));
    }

    // "=" and the stored value, or "refused"; then every warning and error logged.
    std::string check(conf_section_no_t sec, const char *key, const char *value,
                      const char *zovdir = "/etc/zovtest")
    {
        conf_entry_t *e = entry(sec, key);
        if (e == nullptr)
            return "no such key";
        conf_value_t *v = nullptr;
        log_capture();
        int rc = conf_value_create(e, key, value, 0, zovdir, &v);
        pbuf_t *captured = log_get_captured();
        std::string out = "refused";
        if (rc == 0) {
            out = "=";
            if (e->type == CONF_TYPE_FLOAT)
                out += std::to_string(v->float_value) + " ";
            if (v->string_value != nullptr)
                out += buf_text(v->string_value);
            else if (e->type != CONF_TYPE_FLOAT)
                out += std::to_string(v->long_value);
        }
        for (int i = 0; i < pbuf_size(captured); i++)
            out += std::string(" | ") + static_cast<char *>(pbuf_getat(captured, i));
        pbuf_free(captured);
        conf_value_free(v);
        return out;
    }

    TempLogServer logs_;
};

TEST_F(ConfKeysTest, TableMatchesTheKeyListsPerSectionAndType)
{
    // Registrations per section kind and per type, as listed.
    const std::map<std::pair<int, int>, int> expected = {
        {{CONF_SECTION_GENERAL, CONF_TYPE_STRING}, 29},
        {{CONF_SECTION_GENERAL, CONF_TYPE_BOOLEAN}, 23},
        {{CONF_SECTION_GENERAL, CONF_TYPE_NON_NEGATIVE_INTEGER}, 12},
        {{CONF_SECTION_GENERAL, CONF_TYPE_INTEGER}, 12}, // with DLRSSIZE, whose negative is "no limit"
        {{CONF_SECTION_GENERAL, CONF_TYPE_FILE_NAME}, 7},
        {{CONF_SECTION_GENERAL, CONF_TYPE_CONNECTOR_NAME}, 1},
        {{CONF_SECTION_GENERAL, CONF_TYPE_ADDRESS}, 3},
        {{CONF_SECTION_GENERAL, CONF_TYPE_LOGLEVEL}, 4},
        {{CONF_SECTION_GENERAL, CONF_TYPE_CHARCODE}, 1},
        {{CONF_SECTION_GENERAL, CONF_TYPE_DATABASE_PROFILE}, 1},
        {{CONF_SECTION_GENERAL, CONF_TYPE_STATUS}, 1},
        {{CONF_SECTION_GENERAL, CONF_TYPE_SSL_VERSION}, 1},
        {{CONF_SECTION_GENERAL, CONF_TYPE_FLOAT}, 2},
        {{CONF_SECTION_GENERAL, CONF_TYPE_EXECUTABLE_FILE}, 1},
        {{CONF_SECTION_GENERAL, CONF_TYPE_NON_ZERO_INTEGER}, 1},
        {{CONF_SECTION_GENERAL, CONF_TYPE_DIRECTORY_NAME}, 1},
        {{CONF_SECTION_CONNECTOR, CONF_TYPE_STRING}, 87},
        {{CONF_SECTION_CONNECTOR, CONF_TYPE_BOOLEAN}, 82},
        {{CONF_SECTION_CONNECTOR, CONF_TYPE_NON_NEGATIVE_INTEGER}, 45},
        {{CONF_SECTION_CONNECTOR, CONF_TYPE_INTEGER}, 23},
        {{CONF_SECTION_CONNECTOR, CONF_TYPE_FILE_NAME}, 17},
        {{CONF_SECTION_CONNECTOR, CONF_TYPE_OPTIONAL_STRING}, 13},
        {{CONF_SECTION_CONNECTOR, CONF_TYPE_TON}, 11},
        {{CONF_SECTION_CONNECTOR, CONF_TYPE_NPI}, 11},
        {{CONF_SECTION_CONNECTOR, CONF_TYPE_CONNECTOR_NAME}, 9},
        {{CONF_SECTION_CONNECTOR, CONF_TYPE_ADDRESS}, 2},
        {{CONF_SECTION_CONNECTOR, CONF_TYPE_LOGLEVEL}, 2},
        {{CONF_SECTION_CONNECTOR, CONF_TYPE_CHARCODE}, 6},
        {{CONF_SECTION_CONNECTOR, CONF_TYPE_DATABASE_PROFILE}, 3},
        {{CONF_SECTION_CONNECTOR, CONF_TYPE_STATUS}, 1},
        {{CONF_SECTION_CONNECTOR, CONF_TYPE_SSL_VERSION}, 1},
        {{CONF_SECTION_CONNECTORGROUP, CONF_TYPE_STRING}, 2},
        {{CONF_SECTION_DB, CONF_TYPE_ADDRESS}, 1},
        {{CONF_SECTION_DB, CONF_TYPE_STRING}, 8},
        {{CONF_SECTION_DB, CONF_TYPE_NON_NEGATIVE_INTEGER}, 1},
        {{CONF_SECTION_DB, CONF_TYPE_PORT}, 1},
        {{CONF_SECTION_DOMAIN, CONF_TYPE_INTEGER}, 4},
        {{CONF_SECTION_DOMAIN, CONF_TYPE_PORT}, 1},
        {{CONF_SECTION_PLUGIN, CONF_TYPE_STRING}, 2},
        {{CONF_SECTION_PLUGIN, CONF_TYPE_OPTIONAL_STRING}, 1},
        {{CONF_SECTION_PLUGIN, CONF_TYPE_BOOLEAN}, 1},
        {{CONF_SECTION_PLUGIN, CONF_TYPE_NON_NEGATIVE_INTEGER}, 1},
        {{CONF_SECTION_PLUGIN, CONF_TYPE_FILE_NAME}, 1},
        {{CONF_SECTION_PLUGIN, CONF_TYPE_LOGLEVEL}, 1},
        {{CONF_SECTION_PLUGIN, CONF_TYPE_EXECUTABLE_FILE}, 1},
        {{CONF_SECTION_PLUGIN, CONF_TYPE_INTEGER}, 1},
        {{CONF_SECTION_PLUGIN, CONF_TYPE_ADDRESS}, 1},
        {{CONF_SECTION_SATPOOL, CONF_TYPE_STRING}, 1},
        {{CONF_SECTION_SATPOOL, CONF_TYPE_INTEGER}, 1},
        {{CONF_SECTION_SATPOOL, CONF_TYPE_BOOLEAN}, 5},
        {{CONF_SECTION_SERVICE, CONF_TYPE_NON_NEGATIVE_INTEGER}, 1},
        {{CONF_SECTION_SERVICE, CONF_TYPE_ADDRESS}, 1},
        {{CONF_SECTION_THROTTLE, CONF_TYPE_STRING}, 4},
        {{CONF_SECTION_THROTTLE, CONF_TYPE_NON_NEGATIVE_INTEGER}, 1},
    };
    const int per_section[CONF_SECTION_COUNT] = {100, 313, 2, 11, 5, 10, 7, 2, 5};
    // Identifier blocks of each section kind: [first, last].
    const int block[CONF_SECTION_COUNT][2] = {{349, 446}, {1, 306},   {307, 308},
                                              {309, 319}, {320, 324}, {325, 334},
                                              {335, 341}, {342, 343}, {344, 348}};

    std::map<std::pair<int, int>, int> counts;
    std::set<int> names;
    std::set<std::string> mandatory, unused;
    int total = 0;
    for (int sec = 0; sec < CONF_SECTION_COUNT; sec++) {
        TCMAP *map = dc3_section_map(static_cast<conf_section_no_t>(sec));
        ASSERT_NE(map, nullptr);
        EXPECT_EQ(static_cast<int>(tcmaprnum(map)), per_section[sec]) << sec;
        tcmapiterinit(map);
        int ksiz;
        while (const char *key = static_cast<const char *>(tcmapiternext(map, &ksiz))) {
            std::string text(key, ksiz);
            conf_name_t name = dc3_get_name(map, text.c_str());
            if (name >= CONF_CONNECTOR_LOGINTIMEOUT) {
                EXPECT_EQ(sec, CONF_SECTION_CONNECTOR) << text; // added later
            } else {
                EXPECT_GE(name, block[sec][0]) << text;
                EXPECT_LE(name, block[sec][1]) << text;
            }
            conf_entry_t *e = dc3_get_entry(name);
            ASSERT_NE(e, nullptr) << text;
            counts[{sec, e->type}]++;
            names.insert(name);
            total++;
            std::string tag = std::to_string(sec) + ":" + text;
            if (e->importance == CONF_MANDATORY)
                mandatory.insert(tag);
            if (e->importance == CONF_UNUSED)
                unused.insert(tag);
            EXPECT_NE(e->importance, CONF_REPLACED) << text;
        }
    }
    EXPECT_EQ(counts, expected);
    EXPECT_EQ(total, 455);
    EXPECT_EQ(names.size(), 449u);
    EXPECT_EQ(mandatory, (std::set<std::string>{"2:CONNECTOR", "3:TYPE", "6:ADDRESSRANGE",
                                                "7:URL", "8:KEYS", "8:TIMESPAN", "8:LIMIT"}));
    EXPECT_EQ(unused, (std::set<std::string>{
                          "0:DNSTHREADS", "0:EBE_SOCKET_DIR", "0:EBE_SOCKET_PORT",
                          "0:LOGFLUSHSIZE", "0:NOTIMESERVER", "0:TTLMESSAGE",
                          "1:DEFAULT_CHARCODE", "1:MSGRETRYTIME", "1:OPS_MAXINCOMING",
                          "1:OPS_MAXOUTGOING", "1:OPS_MAXPERSESSION", "1:PREFIX",
                          "1:QUEUE_USER", "1:UCS2MAPPING"}));
}

TEST_F(ConfKeysTest, AliasesShareAnIdentifierAndNamesFollowTheirEnumerators)
{
    struct {
        conf_section_no_t sec;
        const char *alias;
        const char *partner;
        conf_name_t name;
    } aliases[] = {
        {CONF_SECTION_GENERAL, "LOGPDU", "PDULOG", CONF_PDULOG},
        {CONF_SECTION_GENERAL, "LOGPDUDB", "PDULOGDB", CONF_PDULOGDB},
        {CONF_SECTION_CONNECTOR, "LOGPDU", "PDULOG", CONF_CONNECTOR_PDULOG},
        {CONF_SECTION_CONNECTOR, "LOGPDUDB", "PDULOGDB", CONF_CONNECTOR_PDULOGDB},
        {CONF_SECTION_CONNECTOR, "DCS_FOR_IA5", "DCS_FOR_GSM7", CONF_CONNECTOR_DCS_FOR_GSM7},
        {CONF_SECTION_CONNECTOR, "DEFAULT_PROTOCOLID", "REPLACEPID", CONF_CONNECTOR_REPLACEPID},
    };
    for (const auto &a : aliases) {
        TCMAP *map = dc3_section_map(a.sec);
        EXPECT_EQ(dc3_get_name(map, a.alias), a.name) << a.alias;
        EXPECT_EQ(dc3_get_name(map, a.partner), a.name) << a.partner;
        EXPECT_STREQ(dynconf3_get_keyname(a.name), a.partner);
    }

    struct {
        conf_section_no_t sec;
        const char *key;
        conf_name_t name;
    } names[] = {
        {CONF_SECTION_GENERAL, "CONNECTOR_LOGLEVEL", CONF_GENERAL_CONNECTOR_LOGLEVEL},
        {CONF_SECTION_GENERAL, "EBE_SOCKET_DIR", CONF_EBE_SOCKET_DIRECTORY},
        {CONF_SECTION_GENERAL, "LOGLEVEL", CONF_LOGLEVEL},
        {CONF_SECTION_CONNECTOR, "LOGLEVEL", CONF_CONNECTOR_LOGLEVEL},
        {CONF_SECTION_CONNECTOR, "TLS", CONF_CONNECTOR_TLS},
        {CONF_SECTION_CONNECTOR, "SSL_CAFILE", CONF_CONNECTOR_SSL_CAFILE},
        {CONF_SECTION_SATPOOL, "THREADED", CONF_SAT_THREADED},
        {CONF_SECTION_THROTTLE, "MODE", CONF_THROTTLE_MODE},
    };
    for (const auto &n : names) {
        EXPECT_EQ(dc3_get_name(dc3_section_map(n.sec), n.key), n.name) << n.key;
        EXPECT_STREQ(dynconf3_get_keyname(n.name), n.key);
    }
    EXPECT_EQ(dynconf3_get_keyname(CONF_NO_NAME), nullptr);
    EXPECT_EQ(dynconf3_get_keyname(static_cast<conf_name_t>(CONF_NAME_COUNT)), nullptr);
    EXPECT_STREQ(conf_section_word(CONF_SECTION_SATPOOL), "SATPOOL");
    EXPECT_EQ(conf_section_word(CONF_SECTION_GENERAL), nullptr);
}

// Identifiers follow the order of their enumerator names inside each block (the key text
// stands for the name), except for the keys added late and the small blocks' own orders.
TEST_F(ConfKeysTest, IdentifiersAreNumberedInOrderWithinTheirBlocks)
{
    auto enumerator = [](int id) {
        std::string text = dynconf3_get_keyname(static_cast<conf_name_t>(id));
        if (id == CONF_GENERAL_CONNECTOR_LOGLEVEL)
            return std::string("GENERAL_CONNECTOR_LOGLEVEL");
        if (id == CONF_EBE_SOCKET_DIRECTORY)
            return std::string("EBE_SOCKET_DIRECTORY");
        return text;
    };
    const int sorted_blocks[][2] = {{1, 297}, {307, 308}, {309, 319}, {320, 324},
                                    {325, 331}, {333, 334}, {335, 341}, {349, 446}};
    for (const auto &b : sorted_blocks)
        for (int id = b[0]; id < b[1]; id++)
            EXPECT_LT(enumerator(id), enumerator(id + 1)) << id;

    const std::vector<std::pair<int, const char *>> fixed = {
        {298, "SSL_KEYFILE"}, {299, "SSL_MIN_PROTO"},      {300, "SSL_PASSWORD"},
        {301, "SSL_CAFILE"},  {302, "OPS_MAXINCOMING"},    {303, "OPS_MAXOUTGOING"},
        {304, "OPS_MAXPERSESSION"}, {305, "PREFIX"},       {306, "QUEUE_USER"},
        {332, "OFFSET"},      {333, "SERVER"},             {342, "URL"},
        {343, "INSTANCES"},   {344, "KEYS"},               {345, "TIMESPAN"},
        {346, "LIMIT"},       {347, "MODE"},               {348, "REASON"},
        {447, "LOGINTIMEOUT"},
    };
    for (const auto &f : fixed)
        EXPECT_STREQ(dynconf3_get_keyname(static_cast<conf_name_t>(f.first)), f.second);
}

TEST_F(ConfKeysTest, NumberedKeysResolveToTheirBase)
{
    TCMAP *con = dc3_section_map(CONF_SECTION_CONNECTOR);
    struct {
        const char *key;
        conf_name_t name;
    } cases[] = {
        {"ADDRESS", CONF_CONNECTOR_ADDRESS},   {"ADDRESS_1", CONF_CONNECTOR_ADDRESS},
        {"ADDRESS_2", CONF_CONNECTOR_ADDRESS}, {"ADDRESS_0x1f", CONF_CONNECTOR_ADDRESS},
        {"LOGLEVEL_", CONF_CONNECTOR_LOGLEVEL}, {"LOGLEVEL_X", CONF_NO_NAME},
        {"DLR_LOGLEVEL_3", CONF_CONNECTOR_DLR_LOGLEVEL}, {"ADDRESS2", CONF_NO_NAME},
        {"address", CONF_NO_NAME}, {"_2", CONF_NO_NAME}, {"", CONF_NO_NAME},
    };
    for (const auto &c : cases)
        EXPECT_EQ(dc3_get_name(con, c.key), c.name) << c.key;
    EXPECT_EQ(dc3_get_name(dc3_section_map(CONF_SECTION_GENERAL), "ADDRESS_2"), CONF_NO_NAME);
    EXPECT_EQ(dc3_get_name(nullptr, "ADDRESS"), CONF_NO_NAME);
}

TEST_F(ConfKeysTest, UnknownAndUnusedKeysAreNotStored)
{
    TCMAP *gen = dc3_section_map(CONF_SECTION_GENERAL);
    conf_name_t name = CONF_NO_NAME;
    int result = 99;
    EXPECT_EQ(dc3_add_value_key(gen, "NOSUCHKEY", "1", &name, &result), nullptr);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(dc3_add_value_key(gen, "TTLMESSAGE", "1", &name, &result), nullptr);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(dc3_add_value_key(gen, "SPOOLDIR_2", nullptr, &name, &result),
              dc3_get_entry(CONF_SPOOLDIR));
    EXPECT_EQ(name, CONF_SPOOLDIR);
    EXPECT_EQ(result, 0);
    std::string log = logs_.log("general");
    EXPECT_TRUE(contains(log, "dc3_add_value: unknown keyword `NOSUCHKEY'\n")) << log;
    EXPECT_TRUE(contains(log, "dc3_add_value: keyword `TTLMESSAGE' is no longer used and can "
                              "safely be removed from the configuration\n"))
        << log;
    std::string debug = logs_.log("debug");
    EXPECT_TRUE(contains(debug, "dc3_add_value: set `SPOOLDIR_2' (key 433) to `'\n")) << debug;
}

TEST_F(ConfKeysTest, ValuesAreCheckedAndConvertedByType)
{
    const conf_section_no_t G = CONF_SECTION_GENERAL, C = CONF_SECTION_CONNECTOR,
                            D = CONF_SECTION_DB;
    const std::string W = " | conf_entry_set: option `";
    struct {
        conf_section_no_t sec;
        const char *key;
        const char *value; // NULL: key without "="
        std::string expected;
    } cases[] = {
        // ADDRESS: the text is kept when it parses as a URL.
        {G, "CORVANE_PEER", "peer.example:4000", "=peer.example:4000"},
        {C, "ADDRESS_2", "https://u:p@smsc:8443/x", "=https://u:p@smsc:8443/x"},
        {C, "ADDRESS", "[::1]:2775", "=[::1]:2775"},
        {D, "ADDRESS", "|mysql://db1|mysql://db2|RR", "=|mysql://db1|mysql://db2|RR"},
        {G, "CORVANE_ME", "", "="},
        {C, "ADDRESS", "[::1]x", "refused" + W + "ADDRESS' has invalid address `[::1]x'\n"},
        {C, "ADDRESS", "[::1]/x", "refused" + W + "ADDRESS' has invalid address `[::1]/x'\n"},
        {C, "ADDRESS", "smsc:65536", "refused" + W + "ADDRESS' has invalid address `smsc:65536'\n"},
        // Corvane addresses carry options after the port; they are the link's to read.
        {G, "CORVANE_ME", "node1:7000,rsa=keys/me.pem", "=node1:7000,rsa=keys/me.pem"},
        {CONF_SECTION_SERVICE, "URL", "|a:1|b:0",
         "refused" + W + "URL' has invalid address `|a:1|b:0'\n"},
        {G, "CORVANE_ME", nullptr, "refused" + W + "CORVANE_ME' cannot be empty\n"},
        // BOOLEAN
        {G, "DEBUG", nullptr, "=1"},
        {G, "DEBUG", "", "=1"},
        {G, "DEBUG", "0", "=0"},
        {C, "SSL", "1", "=1"},
        {G, "DEBUG", "yes", "refused" + W + "DEBUG' has invalid boolean value `yes'\n"},
        // CHARCODE: an unknown code is logged and stored as 0.
        {C, "FORCE_CHARCODE", "UCS2", "=4"},
        {G, "DEFAULT_CHARCODE_TEXT", "2", "=2"},
        {G, "DEFAULT_CHARCODE_TEXT", "klingon",
         "=0" + W + "DEFAULT_CHARCODE_TEXT' has invalid value `klingon'\n"},
        // Texts.
        {G, "DBPROFILE", "main", "=main"},
        {C, "ROUTEDLR", "smsc1", "=smsc1"},
        {C, "FORCE_VP", nullptr, "="},
        {C, "FORCE_VP", "", "="},
        {G, "SERVERNAME", "ZOV", "=ZOV"},
        {G, "SERVERNAME", "", "refused" + W + "SERVERNAME' cannot be an empty string\n"},
        {G, "SERVERNAME", nullptr, "refused" + W + "SERVERNAME' cannot be empty\n"},
        // FLOAT: text after the number is kept in the text; no number at all is refused.
        {G, "DLR_DELAY", "1.5s", "=1.500000 1.5s"},
        {G, "PROFILING_THRESHOLD", "-0.25", "=-0.250000 -0.25"},
        {G, "DLR_DELAY", "1e999", "refused" + W + "DLR_DELAY' has invalid decimal value `1e999'\n"},
        {G, "DLR_DELAY", "soon", "refused" + W + "DLR_DELAY' has invalid decimal value `soon'\n"},
        // LOGLEVEL: unknown names read as WARNING.
        {G, "LOGLEVEL", "DEBUG", "=5"},
        {C, "LOGLEVEL_1", "loud", "=3"},
        // PORT
        {D, "PORT", "smtp", "=25"},
        {D, "PORT", "0x0cea", "=3306"},
        {CONF_SECTION_DOMAIN, "PORT", "65535", "=65535"},
        {D, "PORT", "99999", "refused" + W + "PORT' has invalid integer value `99999' (parsed as 99999)\n"},
        {D, "PORT", "-1", "refused" + W + "PORT' has invalid integer value `-1' (parsed as -1)\n"},
        {D, "PORT", "nosuchservice", "refused" + W + "PORT' has unrecognized port `nosuchservice'\n"},
        {D, "PORT", "", "refused" + W + "PORT' has unrecognized port `'\n"},
        {C, "TCPSOURCEPORT", "70000",
         "refused" + W + "TCPSOURCEPORT' has invalid integer value `70000' (parsed as 70000)\n"},
        {C, "FORCE_DESTPORT_IN", "5000", "=5000"},
        // SSL_VERSION
        {G, "SSL_MIN_PROTO", "TLS1_2", "=771"},
        {C, "SSL_MIN_PROTO", "tls1_2", "refused" + W + "SSL_MIN_PROTO' has invalid value `tls1_2'\n"},
        // STATUS: an unknown status is logged and stored as 11.
        {G, "DLR_EXPIRES_STATUS", "3", "=3"},
        {C, "DLR_EXPIRES_STATUS", "bogus", "=11" + W + "DLR_EXPIRES_STATUS' has invalid value `bogus'\n"},
        // Integers.
        {G, "CMREXPIRE", "0x10", "=16"},
        {G, "CMREXPIRE", "010", "=8"},
        {G, "CMREXPIRE", "-7", "=-7"},
        {G, "CMREXPIRE", "", "=0"},
        {G, "CMREXPIRE", "12abc", "refused" + W + "CMREXPIRE' has invalid integer value `12abc'\n"},
        {G, "CMREXPIRE", "99999999999999999999",
         "refused" + W + "CMREXPIRE' has invalid integer value `99999999999999999999'\n"},
        {G, "DLRSSIZE", "0", "=0"},
        {G, "DLRSSIZE", "-1", "=-1"}, // no limit
        {G, "DLRVP", "-1", "refused" + W + "DLRVP' has invalid integer value `-1'\n"},
        {G, "SHMKEY", "5", "=5"},
        {G, "SHMKEY", "0", "refused" + W + "SHMKEY' has invalid integer value `0'\n"},
        {C, "DEFAULT_DESTADDRTON", "255", "=255"},
        {C, "FORCE_SOURCEADDRNPI", "0", "=0"},
        {C, "DEFAULT_DESTADDRTON", "256",
         "refused" + W + "DEFAULT_DESTADDRTON' has invalid integer value `256' (parsed as 256)\n"},
        {C, "FORCE_SOURCEADDRNPI_2", "-1",
         "refused" + W + "FORCE_SOURCEADDRNPI_2' has invalid integer value `-1' (parsed as -1)\n"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(check(c.sec, c.key, c.value), c.expected)
            << c.key << "=" << (c.value ? c.value : "(none)");
}

// A CONNECTOR number lands in a 32-bit field, some in narrower ones: a value that does not fit
// is refused with the range, never cut to fit. Other sections keep their 64-bit values.
TEST_F(ConfKeysTest, ConnectorNumbersMustFitTheirFields)
{
    const conf_section_no_t G = CONF_SECTION_GENERAL, C = CONF_SECTION_CONNECTOR;
    const std::string W = " | conf_entry_set: option `";
    const std::string INT = " to 2147483647\n";
    struct {
        conf_section_no_t sec;
        const char *key;
        const char *value;
        std::string expected;
    } cases[] = {
        {C, "RETRYTIME", "2147483647", "=2147483647"},
        {C, "RETRYTIME", "4294967297",
         "refused" + W + "RETRYTIME' has value `4294967297', outside the range -2147483648" + INT},
        {C, "DEFAULT_QPRIORITY", "-2147483649",
         "refused" + W + "DEFAULT_QPRIORITY' has value `-2147483649', outside the range "
                         "-2147483648" + INT},
        {C, "INSTANCES", "0x100000001",
         "refused" + W + "INSTANCES' has value `0x100000001', outside the range -2147483648" +
             INT},
        {C, "DEFAULT_DLR", "4294967296",
         "refused" + W + "DEFAULT_DLR' has value `4294967296', outside the range -2147483648" +
             INT},
        {C, "BILLING_PREFIX", "255", "=255"},
        {C, "BILLING_PREFIX", "256",
         "refused" + W + "BILLING_PREFIX' has value `256', outside the range 0 to 255\n"},
        {C, "MSGDELAY", "21474836", "=21474836"},
        {C, "MSGDELAY", "21474837",
         "refused" + W + "MSGDELAY' has value `21474837', outside the range 0 to 21474836\n"},
        {C, "OPS_MAXPENDING", "1", "=1"},
        {C, "OPS_MAXOUTSTANDING", "0",
         "refused" + W + "OPS_MAXOUTSTANDING' has value `0', outside the range 1" + INT},
        {G, "CMREXPIRE", "4294967297", "=4294967297"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(check(c.sec, c.key, c.value), c.expected) << c.key << "=" << c.value;
}

TEST_F(ConfKeysTest, PathsAreMadeAbsoluteAndMustOpen)
{
    TempDir dir("zovconf");
    write_file(dir / "routing.txt", "x\n");
    write_file(dir / "script", "#!/bin/sh\n");
    write_file(dir / "plain", "#!/bin/sh\n");
    chmod((dir / "script").c_str(), 0755);
    std::filesystem::create_directory(dir / "sub");
    const std::string d = dir.path();
    const std::string abs = d + "/routing.txt";
    const std::string W = " | conf_entry_set: option `";
    const conf_section_no_t G = CONF_SECTION_GENERAL;
    struct {
        conf_section_no_t sec;
        const char *key;
        const char *value;
        std::string expected;
    } cases[] = {
        {G, "ROUTING", "routing.txt", "=" + d + "/routing.txt"},
        {G, "ROUTING", abs.c_str(), "=" + abs},
        {G, "ROUTING", "missing.txt",
         "refused" + W + "ROUTING' refers to file `" + d + "/missing.txt', which cannot be opened: No such file or directory (errno=2)\n"},
        // A directory is not a readable file.
        {G, "ROUTING", "sub/",
         "refused" + W + "ROUTING' refers to file `" + d + "/sub', which cannot be opened: Is a directory (errno=21)\n"},
        {G, "PERL_SERVER", "script", "=" + d + "/script"},
        {CONF_SECTION_PLUGIN, "SERVER", "plain",
         "refused" + W + "SERVER' refers to file `" + d + "/plain', which is not executable\n"},
        {G, "EBE_SOCKET_DIR", "sub//", "=" + d + "/sub"},
        {G, "EBE_SOCKET_DIR", "/", "=/"},
        {G, "EBE_SOCKET_DIR", "nodir",
         "refused" + W + "EBE_SOCKET_DIR' has invalid value `nodir' - cannot access this directory\n"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(check(c.sec, c.key, c.value, d.c_str()), c.expected) << c.key << "=" << c.value;

    // Without an explicit directory the configuration directory comes from ZOVDIR.
    EnvGuard zovdir("ZOVDIR", d.c_str());
    EXPECT_EQ(check(G, "ROUTING", "routing.txt", nullptr), "=" + d + "/routing.txt");
}

// A daemon that does not own its configuration files may not open them with O_NOATIME;
// they are read all the same.
TEST_F(ConfKeysTest, FileOfAnotherOwnerIsAccepted)
{
    conf_entry_t *e = entry(CONF_SECTION_GENERAL, "ROUTING");
    ASSERT_NE(e, nullptr);
    const char *path = "/etc/services"; // root's, readable by all
    struct stat st {};
    if (stat(path, &st) != 0 || (st.st_mode & S_IROTH) == 0 || st.st_uid != 0)
        GTEST_SKIP() << "no world-readable file of root";
    auto accepted = [&] {
        conf_value_t *v = nullptr;
        int rc = conf_value_create(e, "ROUTING", path, 0, "/", &v);
        conf_value_free(v);
        return rc;
    };
    if (geteuid() != 0) {
        EXPECT_EQ(accepted(), 0);
        return;
    }
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(2);
        _exit(accepted() == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ConfKeysTest, EnvironmentFlagIsKept)
{
    conf_value_t *v = nullptr;
    ASSERT_EQ(conf_value_create(entry(CONF_SECTION_GENERAL, "NODEID"), "NODEID", "3", 1, "/", &v), 0);
    EXPECT_EQ(v->flags, CONF_VALUE_FROM_ENV);
    EXPECT_EQ(v->long_value, 3);
    EXPECT_EQ(v->url_value, nullptr);
    conf_value_free_ptr(&v);
    EXPECT_EQ(v, nullptr);
}

TEST_F(ConfKeysTest, AddressValueHoldsItsParsedUrl)
{
    conf_value_t *v = nullptr;
    ASSERT_EQ(conf_value_create(entry(CONF_SECTION_CONNECTOR, "ADDRESS"), "ADDRESS",
                                "https://u:p@smsc:8443/x", 0, "/", &v),
              0);
    ASSERT_NE(v->url_value, nullptr);
    url_t *url = nullptr;
    refobj_t *hold = refcounter_get(v->url_value, reinterpret_cast<void **>(&url));
    ASSERT_NE(url, nullptr);
    // A reader's hold outlives the value; the last release frees the URL.
    conf_value_free_ptr(&v);
    EXPECT_EQ(buf_text(&url->host), "smsc");
    EXPECT_EQ(buf_text(&url->port), "8443");
    EXPECT_EQ(url->ssl, 1);
    refobj_release(hold);
}

TEST(SslVersionTest, NamesAreExactAndCaseSensitive)
{
    EXPECT_EQ(ssl_version_by_name("SSL3"), 0x300);
    EXPECT_EQ(ssl_version_by_name("TLS"), 0x301);
    EXPECT_EQ(ssl_version_by_name("TLS1"), 0x301);
    EXPECT_EQ(ssl_version_by_name("TLS1_1"), 0x302);
    EXPECT_EQ(ssl_version_by_name("TLS1_3"), 0x304);
    EXPECT_EQ(ssl_version_by_name("tls1_2"), 0);
    EXPECT_EQ(ssl_version_by_name("TLS1_2 "), 0);
    EXPECT_EQ(ssl_version_by_name(nullptr), 0);
}

} // namespace

// Passwords, and the passwords inside addresses, stay out of every log line: log files are
// read by more people than the configuration.
TEST_F(ConfKeysTest, PasswordsNeverReachTheLog)
{
    TCMAP *conn = dc3_section_map(CONF_SECTION_CONNECTOR);
    conf_name_t name = CONF_NO_NAME;
    int result = 99;
    ASSERT_NE(dc3_add_value_key(conn, "PASSWORD", "s3cretA", &name, &result), nullptr);
    ASSERT_NE(dc3_add_value_key(conn, "ADDRESS", "https://u:s3cretB@smsc:8443/x", &name, &result),
              nullptr);
    conf_value_t *v = nullptr;
    EXPECT_EQ(conf_value_create(entry(CONF_SECTION_CONNECTOR, "ADDRESS"), "ADDRESS",
                                "https://u:s3cretC@[smsc:8443/x", 0, "/", &v),
              -1);
    std::string logged = logs_.log("general") + logs_.log("debug");
    EXPECT_FALSE(contains(logged, "s3cret")) << logged;
    EXPECT_TRUE(contains(logged, "set `PASSWORD' (key")) << logged;
    EXPECT_TRUE(contains(logged, "https://u:***@smsc:8443/x")) << logged;
    EXPECT_TRUE(contains(logged, "has invalid address `https://u:***@[smsc:8443/x'")) << logged;
}
