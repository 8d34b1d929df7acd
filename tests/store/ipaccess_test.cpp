// IP access lists: prefix matching for IPv4 and IPv6, parsing of list texts, the global
// lists with PERMIT_LOCALHOST, and the user-table addresses against a MariaDB server.
#include "store/ipaccess.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "daemon/dynconf3.h"
#include "runtime/pbuf.h"
#include "store/db.h"
#include "store/dbdriver.h"
#include "store/dbmysql.h"
#include "support/mariadb.h"
#include "support/testutil.h"

namespace {

// A list built from one text.
struct IpList {
    pbuf_t *list = pbuf_create(16, 16, ipaccess_entry_free);
    explicit IpList(const char *text) { accessaddr_parse_to_pbuf(text, list); }
    ~IpList() { pbuf_free(list); }
    IpList(const IpList &) = delete;
    IpList &operator=(const IpList &) = delete;
    int size() const { return pbuf_size(list); }
};

time_t fake_now = 0;
time_t fake_clock(void) { return fake_now; }

// A log server over a temporary ZOVDIR and the access settings of a configuration text
// (none at the start and at the end, so every test begins with empty lists and
// PERMIT_LOCALHOST off).
class IpAccessTest : public testing::Test {
protected:
    void SetUp() override
    {
        logs_.start(XLOG_INFO);
        dynconf3_init();
        apply("");
    }
    void TearDown() override
    {
        apply("");
        ipaccess_clock = nullptr;
        db_destroy();
        db_clear_registrars();
        if (conf_ != nullptr)
            dynconf3_discard(conf_);
        dynconf3_destroy();
    }
    // Reads the configuration text and refreshes the access settings from it.
    void apply(const std::string &text)
    {
        write_file(std::filesystem::path(logs_.base()) / "server.cfg", text);
        dynconf3_t *c = dynconf3_new();
        ASSERT_NE(c, nullptr) << logs_.log("general");
        ipaccess_refresh(c);
        if (conf_ != nullptr)
            dynconf3_discard(conf_);
        conf_ = c;
    }

    TempLogServer logs_;
    dynconf3_t *conf_ = nullptr;
};

TEST_F(IpAccessTest, PrefixesCompareTheirLeadingBits)
{
    struct Case {
        const char *list, *peer;
        int want;
    };
    const Case cases[] = {
        {"10.0.0.0/8", "10.255.1.1", 1},
        {"10.0.0.0/8", "11.0.0.1", 0},
        // 12 bits: one whole byte and the top four bits of the next.
        {"10.16.0.0/12", "10.31.255.255", 1},
        {"10.16.0.0/12", "10.32.0.0", 0},
        {"10.16.0.0/12", "10.15.255.255", 0},
        {"10.1.2.2/31", "10.1.2.3", 1},
        {"10.1.2.2/31", "10.1.2.4", 0},
        // Without a width an item matches its one address.
        {"10.1.2.3", "10.1.2.3", 1},
        {"10.1.2.3", "10.1.2.2", 0},
        // Width 0 matches every address of the family, and only of that family.
        {"0.0.0.0/0", "192.168.1.1", 1},
        {"0.0.0.0/0", "::1", 0},
        {"::/0", "2001:db8::1", 1},
        {"::/0", "10.0.0.1", 0},
        {"::1", "::1", 1},
        {"::1", "::2", 0},
        {"::1", "127.0.0.1", 0},
        {"::ffff:10.0.0.1", "10.0.0.1", 0},
        {"2001:db8::/32", "2001:db8:ffff::1", 1},
        {"2001:db8::/32", "2001:db9::1", 0},
        {"2001:db8:8000::/33", "2001:db8:ffff::1", 1},
        {"2001:db8:8000::/33", "2001:db8:7fff::1", 0},
        {"fe80::/10", "febf::1", 1},
        {"fe80::/10", "fec0::1", 0},
        {"localhost", "127.0.0.1", 1},
        {"10.1.2.3", "", 0},
        {"10.1.2.3", "10.1.2.3.4", 0},
    };
    for (const Case &c : cases) {
        IpList l(c.list);
        EXPECT_GE(l.size(), 1) << c.list;
        EXPECT_EQ(ipaccess_isok(l.list, c.peer), c.want) << c.list << " / " << c.peer;
    }
}

TEST_F(IpAccessTest, ItemsThatCannotBeUsedAreLeftOut)
{
    struct Case {
        const char *text;
        int entries;
        bool error;
        const char *in, *out; // a peer the list admits and one it does not (NULL: none)
    };
    const Case cases[] = {
        // Blanks separate; commas only where no blank is left.
        {"10.0.0.1,10.0.0.2 10.0.0.3", 1, true, "10.0.0.3", "10.0.0.1"},
        {"10.0.0.1,10.0.0.2", 2, false, "10.0.0.2", "10.0.0.3"},
        {"10.0.0.1 \t 10.0.0.2", 2, false, "10.0.0.1", "10.0.0.3"},
        // A width the family has no room for, or that is no number, is not taken as 0
        // (which would admit every address).
        {"10.0.0.0/33", 0, true, nullptr, "10.0.0.1"},
        {"::/129", 0, true, nullptr, "::1"},
        {"10.0.0.0/", 0, true, nullptr, "10.0.0.1"},
        {"10.0.0.0/8x", 0, true, nullptr, "10.0.0.1"},
        {"10.0.0.0/-1 10.0.0.5", 1, true, "10.0.0.5", "10.0.0.1"},
    };
    for (const Case &c : cases) {
        log_capture();
        IpList l(c.text);
        bool error = false;
        for (const std::string &line : captured_lines())
            error = error || contains(line, std::string("Invalid format: ") + c.text + ".");
        EXPECT_EQ(l.size(), c.entries) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
        if (c.in != nullptr) {
            EXPECT_TRUE(ipaccess_isok(l.list, c.in)) << c.text;
        }
        EXPECT_FALSE(ipaccess_isok(l.list, c.out)) << c.text;
    }

    // Connector ACCESS lines: empty ones make no list; a line of nothing usable refuses all.
    TestBuf empty, bad, good;
    vbuf_append(&bad.b, "10.0.0.0/99");
    vbuf_append(&good.b, "10.0.0.0/8");
    pbuf_t *lines = pbuf_create(4, 4, PBUF_NOFREE);
    pbuf_append(lines, &empty.b);
    EXPECT_EQ(access_list_create(lines), nullptr);
    pbuf_append(lines, &bad.b);
    pbuf_t *list = access_list_create(lines);
    ASSERT_NE(list, nullptr);
    EXPECT_FALSE(ipaccess_isok(list, "10.0.0.1"));
    pbuf_append(lines, &good.b);
    ipaccess_parse_vbufs(lines, &list);
    EXPECT_TRUE(ipaccess_isok(list, "10.0.0.1"));
    pbuf_free(list);
    pbuf_free(lines);
}

TEST_F(IpAccessTest, GlobalListsAndLocalhost)
{
    apply("PERMIT_LOCALHOST=1\nIP_DENY=10.0.0.0/8\nIP_DENY=172.16.0.1,172.16.0.2\n"
          "IP_DENY=2001:db8:bad::/48\nIP_ALLOW=192.168.0.0/16 2001:db8::/32\n");
    EXPECT_TRUE(ipaccess_globally_denied("10.200.0.1"));
    EXPECT_TRUE(ipaccess_globally_denied("172.16.0.2"));
    EXPECT_FALSE(ipaccess_globally_denied("11.0.0.1"));
    EXPECT_TRUE(ipaccess_globally_denied("2001:db8:bad:ffff::1"));
    EXPECT_TRUE(ipaccess_globally_denied("2001:db8:bad:1:2:3:4:5"));
    EXPECT_FALSE(ipaccess_globally_denied("2001:db8:bae::1"));
    // A text that is no address (the first 15 characters of one, say) is denied and
    // allowed nowhere: "cannot tell" must not let a denied peer in.
    for (const char *text : {"2001:db8:bad:1:", "", "10.0.0", "x"}) {
        EXPECT_TRUE(ipaccess_globally_denied(text)) << text;
        EXPECT_FALSE(ipaccess_globally_allowed(text)) << text;
    }
    zov_ipaddr_t none = {};
    EXPECT_TRUE(ipaccess_addr_globally_denied(&none));
    EXPECT_FALSE(ipaccess_addr_isok(nullptr, &none));
    EXPECT_TRUE(ipaccess_globally_allowed("192.168.3.4"));
    EXPECT_TRUE(ipaccess_globally_allowed("2001:db8::5"));
    EXPECT_FALSE(ipaccess_globally_allowed("10.200.0.1"));
    // The loopback exception admits to a connector's list, not to the global allow list.
    EXPECT_FALSE(ipaccess_globally_allowed("127.0.0.1"));
    EXPECT_FALSE(ipaccess_globally_denied("127.0.0.1"));
    IpList other("10.9.9.9");
    for (const pbuf_t *list : {(const pbuf_t *)nullptr, (const pbuf_t *)other.list}) {
        EXPECT_TRUE(ipaccess_isok(list, "127.0.0.1"));
        EXPECT_TRUE(ipaccess_isok(list, "::1"));
        EXPECT_FALSE(ipaccess_isok(list, "127.0.0.2"));
    }

    // The next refresh replaces everything.
    apply("IP_ALLOW=10.0.0.0/8\n");
    EXPECT_FALSE(ipaccess_globally_denied("10.200.0.1"));
    EXPECT_TRUE(ipaccess_globally_allowed("10.200.0.1"));
    EXPECT_FALSE(ipaccess_globally_allowed("192.168.3.4"));
    EXPECT_FALSE(ipaccess_isok(nullptr, "127.0.0.1"));
    EXPECT_FALSE(ipaccess_isok(other.list, "::1"));
}

// A reload swaps the global lists while connections are being accepted: readers on other
// threads see the old lists or the new ones whole, never one that is being freed (the
// thread sanitizer and the address sanitizer watch this).
TEST_F(IpAccessTest, GlobalListsSwappedWhileReadElsewhere)
{
    const char *configs[] = {"IP_DENY=10.0.0.0/8\nIP_ALLOW=192.168.0.0/16\n",
                             "IP_DENY=10.1.0.0/16 172.16.0.0/12\n"};
    apply(configs[1]);
    std::atomic<bool> stop{false};
    std::atomic<long> checks{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; t++)
        readers.emplace_back([&] {
            while (!stop) {
                // Denied by both lists the test switches between; never allowed.
                EXPECT_TRUE(ipaccess_globally_denied("10.1.2.3"));
                EXPECT_FALSE(ipaccess_globally_allowed("10.1.2.3"));
                checks++;
            }
        });
    for (int i = 0; i < 40; i++)
        apply(configs[i % 2]);
    stop = true;
    for (std::thread &t : readers)
        t.join();
    EXPECT_GT(checks.load(), 0);
}

// ---- the addresses of the user table ----

class IpAccessDbTest : public IpAccessTest {
protected:
    void SetUp() override
    {
        IpAccessTest::SetUp();
        const MariaDbServer *server = nullptr;
        MARIADB_REQUIRE(server, why_);
        ASSERT_EQ(sql("CREATE DATABASE IF NOT EXISTS zovtest;"
                      "DROP TABLE IF EXISTS zovtest.ia_zovuseraccess;"
                      "CREATE TABLE zovtest.ia_zovuseraccess (userid INT, "
                      "connector VARCHAR(255) NOT NULL, ipaddress INT UNSIGNED, ipwidth INT, "
                      "ipstr VARCHAR(80))"),
                  0);
        db_add_registrar(DB_TYPE_MYSQL, "MYSQL", db_mysql_register);
        config_ = "TABLE_PREFIX=ia_\nDB users <\nTYPE=MYSQL\nHOST=localhost\nUSERNAME=root\n"
                  "DBNAME=zovtest\nSOCKET=" + server->socket + "\n>\n";
        write_file(std::filesystem::path(logs_.base()) / "server.cfg", config_);
        dynconf3_t *c = dynconf3_new();
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(db_createall(c), 0);
        dynconf3_discard(c);
        profile_ = db_findprofile("users");
        ASSERT_NE(profile_, nullptr);
        fake_now = 100000;
        ipaccess_clock = fake_clock;
    }
    static int sql(const std::string &text) { return mariadb_root_sql(text); }
    void row(const char *connector, const char *ipaddress, const char *width, const char *ipstr)
    {
        ASSERT_EQ(sql(std::string("INSERT INTO zovtest.ia_zovuseraccess "
                                  "(userid, connector, ipaddress, ipwidth, ipstr) VALUES (1, '") +
                      connector + "', " + ipaddress + ", " + width + ", " + ipstr + ")"),
                  0);
    }
    int ok(const char *ip, const char *connector)
    {
        return ipaccess_ok_for_anybody(profile_, ip, connector);
    }

    std::string why_, config_;
    dbprofile_t *profile_ = nullptr;
};

TEST_F(IpAccessDbTest, RowsOfTheConnectorOrOfAllConnectorsAdmit)
{
    row("smsc1", "INET_ATON('10.1.0.0')", "16", "NULL");
    row("smsc1", "NULL", "32", "'10.7.7.7'");   // ipstr instead of ipaddress
    row("*", "INET_ATON('192.168.5.5')", "32", "''");
    row("o''brien", "INET_ATON('172.16.0.1')", "32", "NULL");

    // Off while IP_ACCESS_TIMEOUT is 0.
    EXPECT_TRUE(ok("10.99.0.1", "smsc1"));

    apply(config_ + "IP_ACCESS_TIMEOUT=60\n");
    EXPECT_TRUE(ok("10.1.200.3", "smsc1"));
    EXPECT_TRUE(ok("10.7.7.7", "smsc1"));
    EXPECT_FALSE(ok("10.2.0.1", "smsc1"));
    EXPECT_TRUE(ok("192.168.5.5", "smsc1"));
    EXPECT_TRUE(ok("192.168.5.5", "smsc2"));
    EXPECT_FALSE(ok("10.1.200.3", "smsc2"));
    // Names reach the query through the driver's quoting.
    EXPECT_TRUE(ok("172.16.0.1", "o'brien"));
    EXPECT_FALSE(ok("172.16.0.1", "x' OR '1'='1"));
    EXPECT_TRUE(contains(logs_.log("general"),
                         "cannot find any user who is allowed to connect to connector smsc2 "
                         "from 10.1.200.3"));

    // A new row admits once the cached list is IP_ACCESS_TIMEOUT seconds old.
    row("smsc1", "INET_ATON('10.2.0.1')", "32", "NULL");
    row("*", "INET_ATON('10.3.0.1')", "32", "NULL");
    fake_now += 59;
    EXPECT_FALSE(ok("10.2.0.1", "smsc1"));
    EXPECT_FALSE(ok("10.3.0.1", "smsc2"));
    fake_now += 1;
    EXPECT_TRUE(ok("10.2.0.1", "smsc1"));
    EXPECT_TRUE(ok("10.3.0.1", "smsc2"));
}

TEST_F(IpAccessTest, WithoutADatabaseNobodyIsFound)
{
    EXPECT_TRUE(ipaccess_ok_for_anybody(nullptr, "10.1.2.3", "nodb"));
    apply("IP_ACCESS_TIMEOUT=60\n");
    EXPECT_FALSE(ipaccess_ok_for_anybody(nullptr, "10.1.2.3", "nodb"));
}

} // namespace
