// Address access lists: the list file format, the grouping of exact addresses, the decision
// over the connector's and the global lists, the reports, and lists that cannot be read.
#include "connector/acl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connector/ccsettings.h"
#include "message/mgp.h"
#include "message/qe.h"
#include "runtime/memory.h"
#include "runtime/pbuf.h"
#include "runtime/periodic.h"
#include "runtime/tree.h"
#include "support/ccfixture.h"
#include "support/testutil.h"

namespace {

const int W = ACL_TYPE_WHITE, B = ACL_TYPE_BLACK;
const int SRC = ACL_USER_SOURCEADDR, DST = ACL_USER_DESTADDR;

// A log server at DEBUG (the repeated-message log writes a text's first occurrence at
// DEBUG), a fresh repeated-message log, and list files in the temporary directory.
class AclTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(mgp_init_options(), 0);
        logs_.start(XLOG_DEBUG);
        periodic_init();
    }
    void TearDown() override
    {
        acl_global_set(ACL_TYPE_BLACK, nullptr);
        acl_global_set(ACL_TYPE_WHITE, nullptr);
        periodic_clear();
    }
    std::string path(const std::string &name) const
    {
        return (std::filesystem::path(logs_.base()) / name).string();
    }
    // The list of a new file holding text; NULL text: no list.
    acl_t *load(const char *text, int type)
    {
        if (text == nullptr)
            return nullptr;
        std::string p = path("list" + std::to_string(files_++));
        write_file(p, text);
        return acl_load(p.c_str(), (acl_type_t)type);
    }
    // Every message of the general and the connector's log.
    std::string all_logs() const
    {
        return logs_.log("general") + logs_.log("debug") + logs_.log("connector.smsc1");
    }
    static int count(const std::string &text, const std::string &what)
    {
        int n = 0;
        for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
            n++;
        return n;
    }

    TempLogServer logs_;
    int files_ = 0;
};

TEST_F(AclTest, FileFormatGivesActionsAndKinds)
{
    struct Case {
        int type;
        const char *text, *address;
        int usertype;
        acl_action_t want;
        const char *error; // an ERROR line the load writes, or NULL
    };
    const Case cases[] = {
        {W, "123\n", "123", SRC, ACL_ACCESS_OK, nullptr},
        {B, "123\n", "123", SRC, ACL_ACCESS_REJECT, nullptr},
        {B, "123\n", "1234", SRC, ACL_ACCESS_NONE, nullptr},
        {W, "123\tLOG\n", "123", SRC, ACL_ACCESS_LOG, nullptr},
        {B, "123\tLOG\n", "123", SRC, ACL_ACCESS_LOG, nullptr},
        {W, "123\t OK\n", "123", SRC, ACL_ACCESS_OK, nullptr},
        {B, "123\t\tREJECT\n", "123", SRC, ACL_ACCESS_REJECT, nullptr},
        {W, "123\tREJECT\n", "123", SRC, ACL_ACCESS_REJECT,
         "Invalid action `REJECT' for address `123' forcing REJECT"},
        {B, "123\tOK\n", "123", SRC, ACL_ACCESS_REJECT,
         "Invalid action `OK' for address `123' forcing REJECT"},
        // The kind word picks the array; a list of one kind lets the other kind pass.
        {W, "123\tOK\tdestaddr\n", "123", DST, ACL_ACCESS_OK, nullptr},
        {W, "123\tOK\tdestaddr\n", "124", DST, ACL_ACCESS_NONE, nullptr},
        {W, "123\tOK\tdestaddr\n", "124", SRC, ACL_ACCESS_OK, nullptr},
        {W, "123\tOK DESTADDR\n", "124", DST, ACL_ACCESS_NONE, nullptr},
        {W, "123\tOK\tSourceAddr\n", "124", SRC, ACL_ACCESS_NONE, nullptr},
        {W, "123\tOK\tSourceAddr\n", "124", DST, ACL_ACCESS_OK, nullptr},
        {W, "123\tOK\treceiver\n", "124", DST, ACL_ACCESS_OK,
         "Invalid usertype `receiver' for address `123' forcing SOURCEADDR"},
        // The address runs to the first tab; blanks around it are not part of it.
        {B, "12 34\n", "12 34", SRC, ACL_ACCESS_REJECT, nullptr},
        {B, "12 34\n", "12", SRC, ACL_ACCESS_NONE, nullptr},
        {B, "123 \tLOG\n", "123", SRC, ACL_ACCESS_LOG, nullptr},
        {B, "# blocked\n\n123   # since May\n", "123", SRC, ACL_ACCESS_REJECT, nullptr},
        // Wildcard patterns.
        {B, "49*\n", "4930", SRC, ACL_ACCESS_REJECT, nullptr},
        {B, "49*\n", "3049", SRC, ACL_ACCESS_NONE, nullptr},
        {B, "4?1\n", "421", SRC, ACL_ACCESS_REJECT, nullptr},
        {B, "4?1\n", "4211", SRC, ACL_ACCESS_NONE, nullptr},
        {B, "[12]00\n", "200", SRC, ACL_ACCESS_REJECT, nullptr},
        {B, "[12]00\n", "300", SRC, ACL_ACCESS_NONE, nullptr},
    };
    for (const Case &c : cases) {
        log_capture();
        acl_t *acl = load(c.text, c.type);
        std::string errors;
        for (const std::string &l : captured_lines())
            errors += l;
        ASSERT_NE(acl, nullptr) << c.text;
        EXPECT_FALSE(acl->unreadable) << c.text;
        EXPECT_EQ(xacl_get(acl, c.address, c.usertype), c.want) << c.text << " / " << c.address;
        if (c.error != nullptr)
            EXPECT_TRUE(contains(errors, c.error)) << c.text << ": " << errors;
        else
            EXPECT_EQ(errors, "") << c.text;
        acl_destroy(acl);
    }
    EXPECT_EQ(acl_load(nullptr, ACL_TYPE_BLACK), nullptr);
    EXPECT_EQ(acl_load("", ACL_TYPE_WHITE), nullptr);
}

TEST_F(AclTest, ExactAddressesShareATrieBetweenPatterns)
{
    acl_t *acl = load("111\n222\tLOG\n333\n4*\n555\n666\n777\tLOG\tdestaddr\n", B);
    ASSERT_NE(acl, nullptr);
    ASSERT_NE(acl->sourceaddrlist, nullptr);
    ASSERT_EQ(pbuf_size(acl->sourceaddrlist), 3);
    auto entry = [&](int i) {
        return static_cast<aclentry_t *>(pbuf_getat(acl->sourceaddrlist, i));
    };
    EXPECT_EQ(entry(0)->user, nullptr);
    ASSERT_NE(entry(0)->tree, nullptr);
    EXPECT_EQ(tree_count(entry(0)->tree), 3);
    EXPECT_EQ(entry(1)->flags, ACLENTRY_FLAG_WILDCARD);
    EXPECT_STREQ(entry(1)->user, "4*");
    EXPECT_EQ(entry(1)->tree, nullptr);
    ASSERT_NE(entry(2)->tree, nullptr);
    EXPECT_EQ(tree_count(entry(2)->tree), 2);
    ASSERT_NE(acl->destaddrlist, nullptr);
    EXPECT_EQ(pbuf_size(acl->destaddrlist), 1);
    // The trie keeps each address's own action.
    EXPECT_EQ(xacl_get(acl, "111", SRC), ACL_ACCESS_REJECT);
    EXPECT_EQ(xacl_get(acl, "222", SRC), ACL_ACCESS_LOG);
    EXPECT_EQ(xacl_get(acl, "555", SRC), ACL_ACCESS_REJECT);
    EXPECT_EQ(xacl_get(acl, "777", DST), ACL_ACCESS_LOG);
    EXPECT_EQ(xacl_get(acl, "11", SRC), ACL_ACCESS_NONE);
    acl_destroy(acl);

    // File order decides: an address before a pattern that also covers it keeps its action,
    // and the first line naming an address wins.
    acl = load("4711\tLOG\n47*\n4800\tLOG\n4800\n", B);
    EXPECT_EQ(xacl_get(acl, "4711", SRC), ACL_ACCESS_LOG);
    EXPECT_EQ(xacl_get(acl, "4712", SRC), ACL_ACCESS_REJECT);
    EXPECT_EQ(xacl_get(acl, "4800", SRC), ACL_ACCESS_LOG);
    acl_destroy(acl);

    // A lone exact address stays a plain entry.
    acl = load("123\n", W);
    ASSERT_EQ(pbuf_size(acl->sourceaddrlist), 1);
    auto *only = static_cast<aclentry_t *>(pbuf_getat(acl->sourceaddrlist, 0));
    EXPECT_STREQ(only->user, "123");
    EXPECT_EQ(only->tree, nullptr);
    EXPECT_EQ(xacl_get(nullptr, "123", SRC), ACL_ACCESS_NONE);
    EXPECT_EQ(xacl_get(acl, nullptr, SRC), ACL_ACCESS_NONE);
    acl_destroy(acl);

    acl = acl_create();
    EXPECT_EQ(xacl_get(acl, "123", SRC), ACL_ACCESS_NONE); // no entry of either kind
    acl_add(nullptr, "123", ACL_ACCESS_OK, SRC);
    acl_destroy(acl);
}

TEST_F(AclTest, DecisionOverTheFourLists)
{
    struct Case {
        const char *what;
        const char *cblack, *gblack, *cwhite, *gwhite;
        const char *address;
        int usertype;
        int want;
        const char *logger, *rejector;
    };
    const char *CB = "Connector Blacklist", *GB = "General Blacklist",
               *CW = "Connector Whitelist", *GW = "General Whitelist";
    const Case cases[] = {
        {"no lists", nullptr, nullptr, nullptr, nullptr, "123", SRC, 1, nullptr, nullptr},
        {"connector blacklist", "123\n", nullptr, nullptr, nullptr, "123", SRC, 3, nullptr, CB},
        {"not on the blacklist", "123\n", nullptr, nullptr, nullptr, "456", SRC, 1, nullptr,
         nullptr},
        {"logged, then refused by the global blacklist", "123\tLOG\n", "123\n", nullptr, nullptr,
         "123", SRC, 3, CB, GB},
        {"global blacklist logs and lets pass", nullptr, "123\tLOG\n", nullptr, nullptr, "123",
         SRC, 1, GB, nullptr},
        {"blacklist before whitelist", "123\n", nullptr, "123\n", nullptr, "123", SRC, 3, nullptr,
         CB},
        {"not on the connector whitelist", nullptr, nullptr, "123\n", nullptr, "456", SRC, 3,
         nullptr, CW},
        {"on the connector's, not on the global whitelist", nullptr, nullptr, "123\n", "999\n",
         "123", SRC, 3, nullptr, GW},
        {"on both whitelists", nullptr, nullptr, "123\n", "12*\n", "123", SRC, 1, nullptr,
         nullptr},
        {"a later logger replaces an earlier", nullptr, nullptr, "123\tLOG\n", "123\tLOG\n",
         "123", SRC, 1, GW, nullptr},
        {"connector whitelist logs and lets pass", nullptr, nullptr, "123\tLOG\n", nullptr, "123",
         SRC, 1, CW, nullptr},
        // A whitelist of destinations only: every source passes, unlisted destinations don't.
        {"destination list, any source", nullptr, nullptr, "4711\tOK\tdestaddr\n", nullptr,
         "123", SRC, 1, nullptr, nullptr},
        {"destination list, listed destination", nullptr, nullptr, "4711\tOK\tdestaddr\n",
         nullptr, "4711", DST, 1, nullptr, nullptr},
        {"destination list, other destination", nullptr, nullptr, "4711\tOK\tdestaddr\n", nullptr,
         "123", DST, 3, nullptr, CW},
        {"global whitelist pattern", nullptr, nullptr, nullptr, "49*\n", "3049", SRC, 3, nullptr,
         GW},
    };
    for (const Case &c : cases) {
        TestConnector t;
        t.conn->settings->aclblack = load(c.cblack, B);
        t.conn->settings->aclwhite = load(c.cwhite, W);
        acl_global_set(ACL_TYPE_BLACK, load(c.gblack, B));
        acl_global_set(ACL_TYPE_WHITE, load(c.gwhite, W));
        const char *logger = "unset", *rejector = "unset";
        EXPECT_EQ(security_findaddress(t.cc, c.address, c.usertype, &logger, &rejector), c.want)
            << c.what;
        EXPECT_STREQ(logger, c.logger) << c.what;
        EXPECT_STREQ(rejector, c.rejector) << c.what;
        EXPECT_EQ(security_docheck(t.cc, c.address, c.usertype), c.want) << c.what;
        acl_global_set(ACL_TYPE_BLACK, nullptr);
        acl_global_set(ACL_TYPE_WHITE, nullptr);
    }
}

TEST_F(AclTest, ReportsGoToTheRepeatedMessageLog)
{
    TestConnector t;
    TestBuf text;
    security_build_entry(t.cc, &text.b, "Sender", "12345", "rejected", "Connector Blacklist");
    EXPECT_EQ(text.str(), "Sender 12345 accessing connector smsc1 rejected by the Connector "
                          "Blacklist");
    t.cc->remoteip = xstrdup("10.0.0.1");
    vbuf_init(&text.b);
    security_build_entry(t.cc, &text.b, "Sender", "12345", "rejected", "Connector Blacklist");
    EXPECT_EQ(text.str(), "Sender 12345 from IP 10.0.0.1 accessing connector smsc1 rejected by "
                          "the Connector Blacklist");

    // A LOG line lets the address pass and reports it once; a refusal reports "rejected".
    acl_global_set(ACL_TYPE_BLACK, load("4711\tLOG\n999\tREJECT\tdestaddr\n", B));
    t.conn->loglevel = XLOG_DEBUG; // first occurrences are written at DEBUG
    EXPECT_EQ(security_docheck(t.cc, "4711", SRC), ACL_ACCESS_OK);
    EXPECT_EQ(security_docheck(t.cc, "999", DST), ACL_ACCESS_REJECT);
    EXPECT_EQ(security_docheck(t.cc, "", SRC), ACL_ACCESS_OK);
    EXPECT_EQ(security_docheck(t.cc, nullptr, DST), ACL_ACCESS_OK);
    std::string logs = all_logs();
    EXPECT_EQ(count(logs, "Sender 4711 from IP 10.0.0.1 accessing connector smsc1 logged by the "
                          "General Blacklist"),
              1)
        << logs;
    EXPECT_EQ(count(logs, "Receiver 999 from IP 10.0.0.1 accessing connector smsc1 rejected by "
                          "the General Blacklist"),
              1);
    EXPECT_EQ(count(logs, " by the "), 2);
}

TEST_F(AclTest, SecurityCheckReadsTheEntryAndLogsTheRefusal)
{
    TestConnector t;
    QE *qe = qe_create();
    qe_option_add(qe, 2, "123");   // SOURCEADDR
    qe_option_add(qe, 8, "4711");  // DESTADDR
    acl_global_set(ACL_TYPE_BLACK, load("123\n", B));
    EXPECT_EQ(security_check(t.cc, qe, SRC), ACL_ACCESS_REJECT);
    EXPECT_EQ(security_check(t.cc, qe, DST), ACL_ACCESS_OK);
    EXPECT_EQ(security_check(t.cc, qe, 7), ACL_ACCESS_OK);
    std::string conlog = logs_.log("connector.smsc1");
    EXPECT_EQ(count(conlog, "REJECT"), 1) << conlog;
    EXPECT_TRUE(contains(conlog, "3 acl")) << conlog;
    qe_free0(qe);
}

// A list whose file cannot be read is empty: a whitelist then refuses
// every address of either kind, a blacklist none. The failure is logged once at load and
// the file is not looked at again per message; the next load (refresh or reload) reads it
// afresh.
TEST_F(AclTest, UnreadableListIsEmptyUntilLoadedAgain)
{
    TestConnector t;
    for (int type : {W, B}) {
        SCOPED_TRACE(type == W ? "whitelist" : "blacklist");
        std::string missing = path(type == W ? "white.missing" : "black.missing");
        log_capture();
        acl_t *acl = acl_load(missing.c_str(), (acl_type_t)type);
        std::vector<std::string> errors = captured_lines();
        ASSERT_NE(acl, nullptr);
        EXPECT_TRUE(acl->unreadable);
        EXPECT_EQ(acl->sourceaddrlist, nullptr);
        EXPECT_EQ(acl->destaddrlist, nullptr);
        // Said at ERROR, with the path: by the list and by the file reader beneath it.
        EXPECT_FALSE(errors.empty());
        for (const std::string &line : errors)
            EXPECT_NE(line.find(type == W ? "white.missing" : "black.missing"), std::string::npos)
                << line;

        acl_global_set((acl_type_t)type, acl);
        const char *who = type == W ? "General Whitelist" : nullptr;
        int want = type == W ? ACL_ACCESS_REJECT : ACL_ACCESS_OK;
        for (int usertype : {SRC, DST})
            for (const char *addr : {"123", "4711"}) {
                const char *logger = nullptr, *rejector = nullptr;
                EXPECT_EQ(security_findaddress(t.cc, addr, usertype, &logger, &rejector), want)
                    << addr;
                EXPECT_STREQ(rejector, who);
            }

        // The file appears, listing 123: the loaded list does not look again (nor log
        // anything), the next load does.
        write_file(missing, "123\n");
        log_capture();
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(security_docheck(t.cc, "123", SRC), want);
        for (const std::string &line : captured_lines())
            EXPECT_FALSE(contains(line, "missing")) << line;
        acl = acl_load(missing.c_str(), (acl_type_t)type);
        acl_global_set((acl_type_t)type, acl);
        EXPECT_FALSE(acl->unreadable);
        EXPECT_EQ(security_docheck(t.cc, "123", SRC), type == W ? ACL_ACCESS_OK : ACL_ACCESS_REJECT);
        EXPECT_EQ(security_docheck(t.cc, "456", SRC), type == W ? ACL_ACCESS_REJECT : ACL_ACCESS_OK);
        acl_global_set((acl_type_t)type, nullptr);
    }
    // A line with no valid form stops the reader: the lines before it stay in the list.
    for (int type : {W, B}) {
        acl_t *acl = load("123\n\tOK\n456\n", type);
        ASSERT_NE(acl, nullptr);
        EXPECT_TRUE(acl->unreadable);
        EXPECT_EQ(xacl_get(acl, "123", SRC), type == W ? ACL_ACCESS_OK : ACL_ACCESS_REJECT);
        EXPECT_EQ(xacl_get(acl, "456", SRC), ACL_ACCESS_NONE);
        acl_destroy(acl);
    }
}

} // namespace
