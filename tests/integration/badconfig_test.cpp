// Files an operator gets wrong: a users file with a bad line, a section defined twice, a
// routing file that routes to no connector, a users file that is not there. Each refuses
// the start with the file and the row, and a reload with them is refused as a whole: the
// running users, routes and settings stay, and zovd --reload says so with exit code 1.
#include <signal.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "message/mgpkeys.h"
#include "support/mgpclient.h"
#include "support/netutil.h"
#include "support/testutil.h"
#include "support/zovdproc.h"

namespace {

using namespace std::chrono_literals;

class BadConfig : public ZovdProcess {
protected:
    BadConfig() : ZovdProcess(ZOVD_BIN, "zovdbadcfg", 0x71000000) {}

    void SetUp() override
    {
        ZovdProcess::SetUp();
        port_ = free_port();
        ASSERT_GT(port_, 0);
    }

    std::string path(const std::string &name) const { return (dir_ / name).string(); }

    // server.cfg: `apps' (MGP, users from users.txt unless users says otherwise), `out' to
    // an SMSC that is not there, the global routing of routing.txt, and extra at the end.
    void configure(const std::string &extra = "", const std::string &users = "users.txt")
    {
        config("ROUTING=" + path("routing.txt") + "\nCONNECTOR apps <\nPROTOCOL=MGP\n"
               "TYPE=INCOMING\nADDRESS=127.0.0.1:" + std::to_string(port_) +
               "\nINSTANCES=2\nUSERS=" + path(users) + "\n>\n"
               "CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:9\n>\n" +
               extra);
    }

    // zovd --reload: its exit code, its output in *out.
    int reload(std::string *out)
    {
        pid_t pid = spawn({"--reload"}, path("reload.out"));
        int code = wait_exit(pid, 70s);
        *out = read_file(dir_ / "reload.out");
        return code;
    }

    // The RETCODE of a logon to `apps'.
    int logon(const std::string &user, std::string *isadmin = nullptr)
    {
        MgpClient c;
        if (!c.connect(port_))
            return -1;
        MgpOp answer = c.logon(user, "pw");
        if (isadmin != nullptr)
            *isadmin = answer.get(MGP_KEY_ISADMIN);
        return answer.rc();
    }

    // The rows (from 1) of server.cfg that are exactly line.
    std::vector<int> rows_of(const std::string &line) const
    {
        std::vector<int> rows;
        std::string text = read_file(dir_ / "server.cfg");
        int row = 1;
        for (size_t at = 0; at < text.size(); row++) {
            size_t end = text.find('\n', at);
            if (text.substr(at, end - at) == line)
                rows.push_back(row);
            at = end == std::string::npos ? text.size() : end + 1;
        }
        return rows;
    }

    int port_ = 0;
};

const char good_users[] = "alice pw\nboss pw ADMIN\n";

TEST_F(BadConfig, TheStartIsRefusedWithFileAndRow)
{
    struct Case {
        const char *name;
        std::string users, routing, extra, users_key;
        std::vector<std::string> said; // each in the logs or the daemon's output
    } cases[] = {
        {"bad users row", "alice pw THROUGHPUT=1O0\nboss pw ADMIN\n", "%46 out\n", "",
         "users.txt",
         {"Parse failed on row 1 in file " + path("users.txt"),
          "invalid number `1O0' for THROUGHPUT of user alice"}},
        {"users file missing", good_users, "%46 out\n", "", "nosuchfile",
         {"ERROR    conf_entry_set: option `USERS' refers to file `" + path("nosuchfile") +
          "', which cannot be opened: No such file or directory"}},
        {"connector twice", good_users, "%46 out\n",
         "CONNECTOR apps <\nPROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:9\n>\n", "users.txt",
         {}},
        {"routing to no connector", good_users, "# only this\n%46 gone\n", "", "users.txt",
         {"route target `gone' on row 2 of routing file `" + path("routing.txt") + "'",
          "routes to no connector"}},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir_ / "users.txt", c.users);
        write_file(dir_ / "routing.txt", c.routing);
        configure(c.extra, c.users_key);
        if (!c.extra.empty()) {
            std::vector<int> rows = rows_of("CONNECTOR apps <");
            ASSERT_EQ(rows.size(), 2u);
            c.said.push_back("section CONNECTOR apps is defined twice in server.cfg: on row " +
                             std::to_string(rows[0]) + " and on row " + std::to_string(rows[1]));
        }
        std::filesystem::remove_all(dir_ / "log");
        std::filesystem::create_directories(dir_ / "log");
        pid_t pid = spawn({"--fg"}, path("daemon.out"));
        int code = -1;
        bool ended = false;
        wait_until([&] {
            ended = ended || wait_exited(pid, 0ms, &code);
            return ended || contains(log("general"), "zovd started");
        }, 60s);
        if (!ended) {
            kill(pid, SIGTERM);
            wait_exit(pid, 30s);
        }
        ASSERT_TRUE(ended) << "the daemon started\n" << logs();
        EXPECT_NE(code, 0) << logs();
        std::string all = logs();
        for (const std::string &text : c.said)
            EXPECT_TRUE(contains(all, text)) << text << "\n" << all;
        EXPECT_FALSE(contains(all, "zovd started")) << all;
        EXPECT_FALSE(segment_exists());
    }
}

TEST_F(BadConfig, AReloadWithABadUsersFileKeepsEverything)
{
    write_file(dir_ / "users.txt", good_users);
    write_file(dir_ / "routing.txt", "%46 out\n");
    configure("LOGLEVEL=INFO\n");
    ASSERT_NO_FATAL_FAILURE(start_daemon(0));
    ASSERT_EQ(logon("alice"), 0) << logs();

    // The typo on the first row; the same reload would also have added a connector.
    int port2 = free_port();
    ASSERT_GT(port2, 0);
    write_file(dir_ / "users.txt", "alice pw THROUGHPUT=1O0\nboss pw ADMIN\n");
    configure("CONNECTOR more <\nPROTOCOL=MGP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
              std::to_string(port2) + "\nINSTANCES=1\n>\n");
    std::string out;
    EXPECT_EQ(reload(&out), 1) << out;
    EXPECT_TRUE(contains(out, "failed!")) << out;
    EXPECT_FALSE(contains(out, "Server refreshed")) << out;
    EXPECT_TRUE(wait_until(
        [&] {
            return contains(log("general"),
                            "Parse failed on row 1 in file " + path("users.txt"));
        },
        30s))
        << logs();
    EXPECT_TRUE(contains(log("general"), "reload refused")) << log("general");
    EXPECT_EQ(count_of(log("general"), "server_refresh: started"), 1) << log("general");

    std::string isadmin;
    EXPECT_EQ(logon("boss", &isadmin), 0) << logs();
    EXPECT_EQ(isadmin, "1");
    EXPECT_EQ(logon("alice"), 0) << logs();
    MgpClient more;
    EXPECT_FALSE(more.connect(port2)) << "the refused configuration's connector runs";

    // Mended, the file is taken whole: alice is gone, and the connector comes.
    write_file(dir_ / "users.txt", "boss pw ADMIN\n");
    EXPECT_EQ(reload(&out), 0) << out << logs();
    EXPECT_TRUE(contains(out, "Server refreshed.")) << out;
    EXPECT_TRUE(wait_until([&] { return MgpClient().connect(port2); }, 20s)) << logs();
    EXPECT_NE(logon("alice"), 0) << logs();
    EXPECT_EQ(logon("boss", &isadmin), 0) << logs();
    EXPECT_EQ(isadmin, "1");
    stop_daemon();
}

TEST_F(BadConfig, AReloadWhoseRoutingReachesNoConnectorIsRefused)
{
    write_file(dir_ / "users.txt", good_users);
    write_file(dir_ / "routing.txt", "%46 out\n");
    configure();
    ASSERT_NO_FATAL_FAILURE(start_daemon(0));

    // The only line names a connector that is not there.
    write_file(dir_ / "routing.txt", "%46 gone\n");
    std::string out;
    EXPECT_EQ(reload(&out), 1) << out;
    EXPECT_TRUE(wait_until([&] { return contains(log("general"), "routes to no connector"); },
                           30s))
        << logs();
    EXPECT_TRUE(contains(log("general"), "route target `gone' on row 1 of routing file `" +
                                             path("routing.txt") + "'"))
        << log("general");

    // Beside a good line, a missing one is only named with its row.
    write_file(dir_ / "routing.txt", "%46 out\n%47 gone\n");
    EXPECT_EQ(reload(&out), 0) << out << logs();
    EXPECT_TRUE(wait_until(
        [&] {
            return contains(log("general"), "`gone' not found in file `" + path("routing.txt") +
                                                 "' on row 2");
        },
        30s))
        << logs();
    stop_daemon();
}

}  // namespace
