// zovd --reload and the sessions of users whose rights it takes away: an MGP session of a
// users-file user whose ADMIN was removed ends, and so does an SMPP session of a user-table
// user whose row was deleted. The user's next logon gets only what the user has now.
#include <signal.h>

#include <string>

#include <gtest/gtest.h>

#include "message/mgpkeys.h"
#include "support/mariadb.h"
#include "support/mgpclient.h"
#include "support/netutil.h"
#include "support/nodepeer.h"
#include "support/testutil.h"
#include "support/usertable.h"
#include "support/zovdproc.h"

namespace {

using namespace std::chrono_literals;

class ZovdUserRights : public ZovdProcess {
protected:
    ZovdUserRights() : ZovdProcess(ZOVD_BIN, "zovdrights", 0x7A000000) {}

    // zovd --reload; its exit code.
    int reload()
    {
        pid_t pid = spawn({"--reload"}, (dir_ / "reload.out").string());
        int code = wait_exit(pid, 70s);
        EXPECT_TRUE(contains(read_file(dir_ / "reload.out"), "Server refreshed."))
            << read_file(dir_ / "reload.out");
        return code;
    }
};

TEST_F(ZovdUserRights, AdminRemovedByAReloadEndsTheMgpSession)
{
    int port = free_port();
    ASSERT_GT(port, 0);
    write_file(dir_ / "users.txt", "boss pw ADMIN\n");
    config("CONNECTOR mgp <\nPROTOCOL=MGP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
           std::to_string(port) + "\nINSTANCES=2\nUSERS=" + (dir_ / "users.txt").string() +
           "\n>\n");
    start_daemon(0);
    MgpClient boss;
    ASSERT_TRUE(boss.connect(port));
    MgpOp logon = boss.logon("boss", "pw");
    ASSERT_EQ(logon.rc(), 0) << logs();
    ASSERT_EQ(logon.get(MGP_KEY_ISADMIN), "1");

    write_file(dir_ / "users.txt", "boss pw\n");
    EXPECT_EQ(reload(), 0);
    EXPECT_TRUE(boss.closed_by_peer(30s)) << logs();

    MgpClient again;
    ASSERT_TRUE(again.connect(port));
    logon = again.logon("boss", "pw");
    ASSERT_EQ(logon.rc(), 0) << logs();
    EXPECT_NE(logon.get(MGP_KEY_ISADMIN), "1");
    stop_daemon();
}

// The table here has no DBPROFILE beside it, as the credits set-up in the README.
TEST_F(ZovdUserRights, RowDeletedBeforeAReloadEndsTheSmppSession)
{
    if (!node_installed())
        GTEST_SKIP() << "node is not installed";
    const MariaDbServer *server = nullptr;
    std::string why;
    MARIADB_REQUIRE(server, why);
    ASSERT_TRUE(UserTable::create_tables());
    ASSERT_TRUE(UserTable::add_user("gone", "password='pw'", {{"*", "127.0.0.1"}}));
    ASSERT_TRUE(UserTable::add_user("stays", "password='pw'", {{"*", "127.0.0.1"}}));
    int port = free_port();
    ASSERT_GT(port, 0);
    config("TABLE_PREFIX=zt_\nDB users <\nTYPE=MYSQL\nHOST=localhost\nUSERNAME=root\n"
           "DBNAME=zu\nSOCKET=" + server->socket + "\n>\n" +
           "CONNECTOR smpp <\nPROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
           std::to_string(port) + "\nINSTANCES=3\nUSERDB=users\n>\n");
    start_daemon(0);
    NodePeer gone, stays;
    for (auto [peer, name] : {std::pair{&gone, "gone"}, std::pair{&stays, "stays"}}) {
        ASSERT_TRUE(peer->start("smpp_esme.js", {std::to_string(port), name, "pw", "34"}));
        ASSERT_EQ(peer->expect("bind_resp", 20s)["status"], "0") << logs();
    }

    ASSERT_TRUE(UserTable::sql("DELETE FROM zt_zovuser WHERE username='gone'"));
    EXPECT_EQ(reload(), 0);
    EXPECT_FALSE(gone.expect("close", 30s).empty()) << logs();
    // The user whose row stayed as it was keeps the session.
    stays.send("enquire");
    EXPECT_EQ(stays.expect("enquire_link_resp", 20s)["status"], "0") << logs();

    NodePeer again;
    ASSERT_TRUE(again.start("smpp_esme.js", {std::to_string(port), "gone", "pw", "34"}));
    EXPECT_NE(again.expect("bind_resp", 20s)["status"], "0") << logs();
    stop_daemon();
}

} // namespace
