// Logins with OAuth tokens, zovd as a process between npm smpp peers: an ESME binds to an
// incoming connector whose users are in MariaDB with the two halves of an smpp token, only
// over TLS; outgoing connectors bind to a TLS SMSC with the token of their token file.
#include <sys/stat.h>
#include <utime.h>

#include <ctime>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "support/mariadb.h"
#include "support/netutil.h"
#include "support/nodepeer.h"
#include "support/testutil.h"
#include "support/tlspeer.h"
#include "support/usertable.h"
#include "support/zovdproc.h"

namespace {

using namespace std::chrono_literals;

// Checks which credentials pass in an SMPP bind when OAuth tokens are in play, in both directions.
// A token is one string with a hyphen: the part before it travels as system_id, the part after it
// as password. The incoming test stores hashed tokens in the database and tries binds that differ
// in port, token or age. The outgoing test puts token files in the spool directory and reads from
// a scripted SMSC what zovd bound with. Tables and files are made before the daemon starts, on key
// files that the fixture's setup creates.
class ZovdOAuth : public ZovdProcess {
protected:
    ZovdOAuth() : ZovdProcess(ZOVD_BIN, "zovdoauth", 0x7E000000) {}

    void SetUp() override
    {
        ZovdProcess::SetUp();
        // A skip in SetUp also keeps the test body from running, so the tests need not check for
        // these tools again.
        if (!node_installed())
            GTEST_SKIP() << "node is not installed";
        if (!openssl_installed())
            GTEST_SKIP() << "openssl is not installed";
        // The gw key serves zovd's own TLS listener, the smsc key the scripted SMSC.
        ASSERT_TRUE(tls_make_keyfile(dir_.path(), "gw"));
        ASSERT_TRUE(tls_make_keyfile(dir_.path(), "smsc"));
    }

    std::string pem(const char *name) const { return dir_.path() + "/" + name + ".pem"; }
};

TEST_F(ZovdOAuth, AnEsmeBindsWithTheHalvesOfAnSmppTokenOnlyOverTls)
{
    const MariaDbServer *server = nullptr;
    std::string why;
    // Tables, user and OAuth client come first, because the token rows below take their client_id
    // from the client table.
    MARIADB_REQUIRE(server, why);
    ASSERT_TRUE(UserTable::create_tables());
    ASSERT_TRUE(UserTable::create_oauth_tables());
    ASSERT_TRUE(UserTable::create_system_table(47));
    ASSERT_TRUE(UserTable::add_user("alice", "password='pw1'", {{"*", ""}}));
    ASSERT_TRUE(UserTable::add_oauth_client("alice", "app1", "s3cret"));
    // An smpp token as the token endpoint stores it, valid for an hour, and an expired one.
    for (const auto &[token, offset] : {std::pair{"abcdefghijklmno-12345678", "+ INTERVAL 1 HOUR"},
                                        std::pair{"ABCDEFGHIJKLMNO-87654321", "- INTERVAL 1 SECOND"}})
        ASSERT_TRUE(UserTable::sql(
            std::string("INSERT INTO zt_zovuser_oauth_token (client_id, scope_type, access_token,"
                        " access_expires_at, refresh_token) SELECT id, 2, UPPER(SHA2('") +
            token + "', 256)), NOW() " + offset + ", '' FROM zt_zovuser_oauth_client"));

    int tlsport = free_port(), plainport = free_port();
    ASSERT_GT(tlsport, 0);
    ASSERT_GT(plainport, 0);
    // Both connectors use the same user database and differ only in name, port and TLS settings,
    // so a different answer to the same token comes from the transport.
    auto in = [&](const char *name, int port, const std::string &extra) {
        return std::string("CONNECTOR ") + name +
               " <\nPROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" + std::to_string(port) +
               "\nINSTANCES=2\nUSERDB=users\n" + extra + ">\n";
    };
    // TABLE_PREFIX has to match the zt_ in the names of the tables filled above.
    config("TABLE_PREFIX=zt_\nDBPROFILE=users\nDB users <\nTYPE=MYSQL\nHOST=localhost\n"
           "USERNAME=root\nDBNAME=zu\nSOCKET=" + server->socket + "\n>\n" +
           in("tin", tlsport, "SSL=1\nSSL_KEYFILE=" + pem("gw") + "\n") +
           in("pin", plainport, ""));
    start_daemon(0);

    // The user's own password must go on working beside the tokens. The wrong token differs from
    // the valid one in its last digit only, and all three refusals expect the same status.
    const struct {
        const char *what;
        int port;
        const char *tls;
        const char *systemid, *password;
        const char *status;
    } cases[] = {
        {"the token over TLS", tlsport, "tls", "abcdefghijklmno", "12345678", "0"},
        {"the user's own password over TLS", tlsport, "tls", "alice", "pw1", "0"},
        {"the token on plain TCP", plainport, "", "abcdefghijklmno", "12345678", "14"},
        {"another token", tlsport, "tls", "abcdefghijklmno", "12345679", "14"},
        {"an expired token", tlsport, "tls", "ABCDEFGHIJKLMNO", "87654321", "14"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        NodePeer esme;
        ASSERT_TRUE(esme.start("smpp_esme.js", {std::to_string(c.port), c.systemid, c.password,
                                                "34", c.tls}));
        auto bound = esme.expect("bind_resp", 20s);
        // A missing answer is told apart from a refusal, which would arrive with a status.
        ASSERT_FALSE(bound.empty()) << "no answer to the bind\n" << logs();
        EXPECT_EQ(bound["status"], c.status) << logs();
    }
}

TEST_F(ZovdOAuth, OutgoingConnectorsBindWithTheTokenOfTheirFile)
{
    NodePeer smsc;
    // Port 0 lets the system choose a free one; listen returns it as the string that goes into the
    // configuration.
    std::string port = smsc.listen("smpp_smsc.js", {"0", pem("smsc")});
    ASSERT_FALSE(port.empty());
    std::string spool = dir_.path() + "/spool";
    ASSERT_EQ(mkdir(spool.c_str(), 0700), 0);
    const std::string token = "{\"access_token\": \"abcdefghijklmno-12345678\",\n"
                              " \"token_type\": \"smpp\", \"expires_in\": 3600}\n";
    // The file is found by connector name: oauth.fresh belongs to the connector fresh, oauth.stale
    // to stale.
    write_file(spool + "/oauth.fresh", token);
    // The same, written an hour and a minute ago: expired by the time it is read.
    write_file(spool + "/oauth.stale", token);
    // The age is taken from the file's modification time: 3660 seconds against an expires_in of
    // 3600 is a minute too old. This must follow write_file, as writing sets the time anew.
    struct utimbuf old = {time(nullptr) - 3660, time(nullptr) - 3660};
    ASSERT_EQ(utime((spool + "/oauth.stale").c_str(), &old), 0);
    // Both connectors get the same user name and password, so a bind as gw shows that the token
    // was not used.
    auto out = [&](const char *name) {
        return std::string("CONNECTOR ") + name +
               " <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" + port +
               "\nINSTANCES=1\nSSL=1\nSSL_CAFILE=" + dir_.path() + "/smsc.crt\nUSERNAME=gw\nPASSWORD=pw\n>\n";
    };
    // They connect for a message: an ESME sends one through each.
    int inport = free_port();
    ASSERT_GT(inport, 0);
    write_file(dir_ / "users.txt", "esme secret\n");
    write_file(dir_ / "routes.txt", "%4670 fresh\n%4671 stale\n");
    config("SPOOLDIR=" + spool + "\nROUTING=" + (dir_ / "routes.txt").string() +
           "\nCONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
           std::to_string(inport) + "\nINSTANCES=1\nUSERS=" + (dir_ / "users.txt").string() +
           "\n>\n" + out("fresh") + out("stale"));
    start_daemon(0);
    NodePeer esme;
    ASSERT_TRUE(esme.start("smpp_esme.js", {std::to_string(inport), "esme", "secret", "34"}));
    ASSERT_EQ(esme.expect("bind_resp", 20s)["status"], "0") << logs();
    esme.send("submit 4600000 46700001 6869");
    esme.send("submit 4600000 46710001 6869");
    // The two connectors may bind in either order, so the binds are kept by system_id instead of
    // by arrival.
    std::map<std::string, std::string> binds;
    for (int i = 0; i < 2; i++) {
        auto bind = smsc.expect("bind_transceiver", 30s);
        ASSERT_FALSE(bind.empty()) << "the connectors did not bind\n" << logs();
        binds[bind["system_id"]] = bind["password"];
    }
    // Indexing adds a missing name with an empty password, so a bind that never came shows up as a
    // wrong password here.
    EXPECT_EQ(binds["abcdefghijklmno"], "12345678") << logs();
    EXPECT_EQ(binds["gw"], "pw") << logs(); // the stale token was dropped
    EXPECT_EQ(binds.size(), 2u);
}

} // namespace
