// zovstat against zovd: its tables as golden text through a pipe and on terminals of 80 and
// 120 columns, each switch, the cluster report of a node with and without the link, and
// the exit codes of a refused request and of a server that does not answer.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "message/mgpkeys.h"
#include "routing/mgpserver.h"
#include "support/mariadb.h"
#include "support/mgpclient.h"
#include "support/netutil.h"
#include "support/tmuxterm.h"
#include "support/toolsdaemon.h"

namespace {

using namespace std::chrono_literals;

std::string plugin_lib(const char *name)
{
    return std::string(ZOV_TEST_PLUGIN_DIR) + "/zovtest_" + name + ".so";
}

// What changes from second to second reads as '~': the digits of the rates (numbers with
// two decimals after a space) and the state cell of `smsc' and `spare', which try to connect to a port
// where nothing listens (the hold and force-close marks stay).
std::string stable(const std::string &text)
{
    std::string out;
    size_t statecol = std::string::npos;
    size_t usedcol = std::string::npos;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        std::string line = text.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
        pos = eol == std::string::npos ? text.size() : eol + 1;
        if (line.rfind("NAME", 0) == 0) {
            statecol = line.find("STATE");
            usedcol = line.find("USED");
        }
        // USED of `mgp' is the most sessions it held at once: a session that ends while the
        // next one starts makes it 2.
        if (usedcol != std::string::npos && line.rfind("mgp ", 0) == 0 && line.size() >= usedcol + 4)
            for (size_t i = usedcol; i < usedcol + 4; i++)
                if (isdigit((unsigned char)line[i]))
                    line[i] = '~';
        if (statecol != std::string::npos && line.size() >= statecol + 6 &&
            (line.rfind("smsc ", 0) == 0 || line.rfind("spare ", 0) == 0)) {
            std::string marks;
            for (size_t i = statecol; i < statecol + 6; i++)
                if (line[i] == '*' || line[i] == '!')
                    marks += line[i];
            line.replace(statecol, 6, ("~" + marks + "      ").substr(0, 6));
        }
        if (line.rfind("Instance: ", 0) == 0) {
            // The instance slot a zovstat session takes on `mgp' depends on the sessions
            // before it; the outgoing instances' states change as they retry.
            if (contains(line, "username: admin"))
                line.replace(10, line.find(',') - 10, "~");
            else if (!contains(line, "IP: "))
                line.replace(line.find("state: ") + 7, line.find(',', line.find("state: ")) - line.find("state: ") - 7, "~");
        }
        std::string masked;
        for (size_t i = 0; i < line.size();) {
            size_t j = i;
            while (j < line.size() && isdigit((unsigned char)line[j]))
                j++;
            bool rate = j > i && (i == 0 || line[i - 1] == ' ') && j + 2 < line.size() + 0 &&
                        line[j] == '.' && isdigit((unsigned char)line[j + 1]) &&
                        isdigit((unsigned char)line[j + 2]) &&
                        (j + 3 == line.size() || line[j + 3] == ' ');
            if (rate) {
                masked += std::string(j + 3 - i, '~');
                i = j + 3;
            } else if (j > i) {
                masked += line.substr(i, j - i);
                i = j;
            } else {
                masked += line[i++];
            }
        }
        out += masked + (eol == std::string::npos ? "" : "\n");
    }
    return out;
}

class Zovstat : public ToolsDaemon {
protected:
    Zovstat() : ToolsDaemon(ZOVD_BIN, "zovstat", 0x7c000000) {}

    // Groups and a plug-in besides the connectors; three messages queued on `smsc', which
    // is then held.
    void start_full(const std::string &extra = "")
    {
        ASSERT_NO_FATAL_FAILURE(start(
            "CONNECTORGROUP lb <\nTYPE=LB\nCONNECTOR=smsc:3\nCONNECTOR=spare\n>\n"
            "CONNECTORGROUP fo <\nTYPE=FAILOVER\nCONNECTOR=spare\nCONNECTOR=smsc\n>\n"
            "PLUGIN f <\nLIBRARY=" + plugin_lib("filter") + "\nINSTANCES=2\nOFFSET=100\nCONFIG=route=smsc record=" +
            (dir_ / "record.txt").string() + "\n>\n" + extra));
        queue_messages(3);
        MgpClient c;
        ASSERT_TRUE(c.connect(port_));
        ASSERT_EQ(c.logon("admin", "secret").rc(), 0);
        // Held before its instance starts, `smsc' would list none.
        ASSERT_TRUE(wait_until(
            [&] { return c.call(MGP_OP_GETCONNECTORINFO, {{MGP_KEY_CONNECTOR, "smsc"}}).has(MGP_KEY_INSTANCE); },
            60s));
        ASSERT_EQ(c.call(27, {{MGP_KEY_CONNECTOR, "smsc"}, {MGP_KEY_STATUS, "1"}}).rc(), 0);
        c.call(3);
    }

    std::string stat(const std::vector<std::string> &args, int *code = nullptr)
    {
        std::string out;
        int rc = run(ZOVSTAT_BIN, args, &out);
        if (code)
            *code = rc;
        else
            EXPECT_EQ(rc, 0) << out;
        return out;
    }

    // The stable() output of get() once it is expected, or the last one after 60 seconds:
    // the session of the run before may still hold an instance of `mgp' for a moment after
    // its logoff, which the counts of `mgp' show.
    template <typename F> static std::string settled(F get, const std::string &expected)
    {
        std::string out;
        const std::string want = stable(expected);
        bool same = wait_until([&] { return (out = stable(get())) == want; }, 60s);
        return same ? expected : out;
    }

    // zovstat on a terminal width columns wide; its screen.
    std::string on_terminal(int width, const std::vector<std::string> &args = {})
    {
        TmuxTerm term;
        EXPECT_TRUE(term.start(command(ZOVSTAT_BIN, args), width));
        EXPECT_EQ(term.wait_exit(), 0) << term.screen();
        std::string screen = term.screen();
        screen = screen.substr(0, screen.find("\nPane is dead"));
        while (!screen.empty() && screen.back() == '\n')
            screen.pop_back();
        return screen + "\n";
    }
};

const char *const admin_line = "Administrator: YES\n";

TEST_F(Zovstat, ConnectorTableThroughAPipeAndOnTerminals)
{
    start_full();
    const std::string rows = "mgp        0 IN   MGP      4    1 BOUND       0    ~~~~    ~~~~    ~~~~\n"
                             "smsc       1 OUT  SMPP     1    1 ~*          3    ~~~~    ~~~~    ~~~~\n"
                             "spare      2 OUT  SMPP     1    0 ~           0    ~~~~    ~~~~    ~~~~\n";
    // Through a pipe the name column fits the longest name.
    const std::string piped = admin_line + std::string("NAME   INDEX TYPE PROTO INST USED STATE   QSIZE  AVG 1M  AVG 5M AVG 15M\n") + rows;
    EXPECT_EQ(settled([&] { return stat({}); }, piped), piped);
    // A terminal sets it: 80 columns give 14, 120 give 30; --wide ignores the terminal.
    {
        const std::string expected = admin_line + std::string("NAME           INDEX TYPE PROTO INST USED STATE   QSIZE  AVG 1M  AVG 5M AVG 15M\n"
                                       "mgp                0 IN   MGP      4    1 BOUND       0    ~~~~    ~~~~    ~~~~\n"
                                       "smsc               1 OUT  SMPP     1    1 ~*          3    ~~~~    ~~~~    ~~~~\n"
                                       "spare              2 OUT  SMPP     1    0 ~           0    ~~~~    ~~~~    ~~~~\n");
        EXPECT_EQ(settled([&] { return on_terminal(80); }, expected), expected);
    }
    {
        const std::string expected = admin_line + std::string("NAME                           INDEX TYPE PROTO INST USED STATE   QSIZE  AVG 1M  AVG 5M AVG 15M\n"
                                       "mgp                                0 IN   MGP      4    1 BOUND       0    ~~~~    ~~~~    ~~~~\n"
                                       "smsc                               1 OUT  SMPP     1    1 ~*          3    ~~~~    ~~~~    ~~~~\n"
                                       "spare                              2 OUT  SMPP     1    0 ~           0    ~~~~    ~~~~    ~~~~\n");
        EXPECT_EQ(settled([&] { return on_terminal(120); }, expected), expected);
    }
    {
        const std::string expected = admin_line + std::string("NAME   INDEX TYPE PROTO INST USED STATE   QSIZE  AVG 1M  AVG 5M AVG 15M\n") + rows;
        EXPECT_EQ(settled([&] { return on_terminal(80, {"--wide"}); }, expected), expected);
    }
    // A clean run logs no error of its own.
    EXPECT_EQ(log("general").find("Internal error"), std::string::npos) << log("general");
}

TEST_F(Zovstat, ConnectorTableSwitches)
{
    start_full();
    const struct {
        std::vector<std::string> args;
        std::string table;
    } cases[] = {
        {{"--format", "2"},
         "NAME   TYPE PROTO INST INUSE USED STATE   QSIZE  AVG 1M  AVG 5M AVG 15M\n"
         "mgp    IN   MGP      4     1    1 BOUND       0    ~~~~    ~~~~    ~~~~\n"
         "smsc   OUT  SMPP     1     0    1 ~*          3    ~~~~    ~~~~    ~~~~\n"
         "spare  OUT  SMPP     1     0    0 ~           0    ~~~~    ~~~~    ~~~~\n"},
        {{"-x"},
         "NAME   INDEX TYPE PROTO INST USED STATE   QSIZE  AVG 1M  AVG 5M AVG 15M\n"
         "mgp        0 IN   MGP      4    1 BOUND       0    ~~~~    ~~~~    ~~~~\n"
         "Instance: ~, state: BOUND, IP: 127.0.0.1, username: admin, mps: ~~~~ ~~~~ ~~~~\n"
         "smsc       1 OUT  SMPP     1    1 ~*          3    ~~~~    ~~~~    ~~~~\n"
         "Instance: 1, state: ~, mps: ~~~~ ~~~~ ~~~~\n"
         "spare      2 OUT  SMPP     1    0 ~           0    ~~~~    ~~~~    ~~~~\n"
         "No instances\n"},
        {{"--entry", "smsc", "-x"},
         "NAME  INDEX TYPE PROTO INST USED STATE   QSIZE  AVG 1M  AVG 5M AVG 15M\n"
         "smsc      0 OUT  SMPP     1    1 ~*          3    ~~~~    ~~~~    ~~~~\n"
         "Instance: 1, state: ~, mps: ~~~~ ~~~~ ~~~~\n"},
        // --client shows every row but only that user's instances.
        {{"--client", "admin"},
         "NAME   INDEX TYPE PROTO INST USED STATE   QSIZE  AVG 1M  AVG 5M AVG 15M\n"
         "mgp        0 IN   MGP      4    1 BOUND       0    ~~~~    ~~~~    ~~~~\n"
         "Instance: ~, state: BOUND, IP: 127.0.0.1, username: admin, mps: ~~~~ ~~~~ ~~~~\n"
         "smsc       1 OUT  SMPP     1    1 ~*          3    ~~~~    ~~~~    ~~~~\n"
         "spare      2 OUT  SMPP     1    0 ~           0    ~~~~    ~~~~    ~~~~\n"
         "No instances\n"},
        // No connector has carried traffic for a minute: --nz leaves every row out.
        {{"--nz", "-x"}, "NAME   INDEX TYPE PROTO INST USED STATE   QSIZE  AVG 1M  AVG 5M AVG 15M\n"},
    };
    for (const auto &c : cases) {
        const std::string expected = admin_line + c.table;
        EXPECT_EQ(settled([&] { return stat(c.args); }, expected), expected) << c.args[0];
    }
}

TEST_F(Zovstat, GroupsPluginsAndTheClusterLinkOfANodeWithout)
{
    start_full();
    const struct {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"--groups"}, "NAME  TYPE      CONNECTOR(s)\n"
                       "lb    LB        smsc:3, spare:1\n"
                       "fo    FAILOVER  spare, smsc\n"},
        {{"--plugin"}, "NAME  INST QSIZE  AVG 1M  AVG 5M AVG 15M\n"
                       "f        2     0    ~~~~    ~~~~    ~~~~\n"},
        {{"--plugin", "-x"}, "NAME  INST QSIZE  AVG 1M  AVG 5M AVG 15M\n"
                             "f        2     0    ~~~~    ~~~~    ~~~~\n"
                             " Instance 0\n"
                             " Instance 1\n"},
        {{"--corvane"}, "Corvane is not configured on this node.\n"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(stable(stat(c.args)), stable(c.out)) << c.args[0];
}

TEST_F(Zovstat, OptionsThatEndTheRunEarly)
{
    start();
    int code = 0;
    std::string help = stat({"--help"}, &code);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(help.substr(help.find("Syntax:")),
              "Syntax:\nzovstat [options]\n\nOptions:\n"
              "--host <host>         Server hostname/IP\n"
              "--port <port>         Server port\n"
              "--username <username> Username for authentication\n"
              "--password <password> Password for authentication\n"
              "--db                  Database connections\n"
              "--detailed|-x         Instance information (detailed)\n"
              "--plugin              Plugins\n"
              "--groups              Connector groups\n"
              "--wide                Wide display\n"
              "--entry|-e <name>     Show only the name connector or database profile\n"
              "--client|-c <name>    Show only connections by the given client\n");
    EXPECT_EQ(stat({"-h"}, &code), help);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(stat({"--format", "3"}, &code), "The --format option value must be 1 or 2.\n");
    EXPECT_EQ(code, 1);
    EXPECT_EQ(stat({"--entry"}, &code), "Option --entry requires an argument.\n");
    EXPECT_EQ(code, 1);
    EXPECT_EQ(stat({"--bogus"}, &code),
              "Invalid option --bogus\nRun \"zovstat --help\" for more information on options.\n"
              "Wrong arguments\n");
    EXPECT_EQ(code, 4);
}

// A refused request must not read as an empty table: it prints the refusal and exits with 6.
TEST_F(Zovstat, RefusedRequestsExitNonZero)
{
    start();
    int code = 0;
    EXPECT_EQ(stat({"--entry", "nosuch"}, &code), "Administrator: YES\nOperation failed, err 5.\n");
    EXPECT_EQ(code, 6);
    EXPECT_EQ(stat({"--db", "--entry", "nosuch"}, &code),
              "Administrator: YES\nDatabase profile `nosuch' not found\n");
    EXPECT_EQ(code, 6);
}

TEST_F(Zovstat, DatabaseProfiles)
{
    const MariaDbServer *server = nullptr;
    std::string why;
    MARIADB_REQUIRE(server, why);
    ASSERT_EQ(mariadb_root_sql("DROP DATABASE IF EXISTS zovstatdb; CREATE DATABASE zovstatdb"), 0);
    start("DB main <\nTYPE=MYSQL\nHOST=localhost\nUSERNAME=root\nDBNAME=zovstatdb\nSOCKET=" + server->socket +
          "\n>\nDB reports <\nTYPE=MYSQL\nHOST=localhost\nUSERNAME=root\nDBNAME=zovstatdb\nSOCKET=" +
          server->socket + "\n>\n");
    // The profiles open no handle until something uses them; the database name is cut to
    // its column.
    const struct {
        std::vector<std::string> args;
        std::string table;
    } cases[] = {
        {{"--db"}, "NAME     INDEX TYPE       DBNAME   INST STATE\n"
                   "main         0 MYSQL      zovstatd    0        \n"
                   "reports      1 MYSQL      zovstatd    0        \n"},
        {{"--db", "-x"}, "NAME     INDEX TYPE       DBNAME   INST STATE\n"
                         "main         0 MYSQL      zovstatd    0        \nNo instances\n"
                         "reports      1 MYSQL      zovstatd    0        \nNo instances\n"},
        {{"--db", "-e", "reports", "-x"}, "NAME     INDEX TYPE       DBNAME   INST STATE\n"
                                          "reports      0 MYSQL      zovstatd    0        \nNo instances\n"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(stat(c.args), admin_line + c.table) << c.args.size();
}

// A server that takes the login and then closes the connection instead of answering.
class ZovstatSilentServer : public testing::Test {
protected:
    void SetUp() override
    {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(listener_, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(listener_, (sockaddr *)&a, sizeof a), 0);
        ASSERT_EQ(listen(listener_, 4), 0);
        socklen_t len = sizeof a;
        getsockname(listener_, (sockaddr *)&a, &len);
        port_ = ntohs(a.sin_port);
        write_file(dir_ / "client.cfg", "HOST=127.0.0.1\nPORT=" + std::to_string(port_) +
                                            "\nUSERNAME=admin\nPASSWORD=secret\n");
        server_ = std::thread([this] {
            int fd = accept(listener_, nullptr, nullptr);
            if (fd < 0)
                return;
            // The LOGON operation ends with ETX.
            char c;
            while (read(fd, &c, 1) == 1 && c != '\x03') {
            }
            const std::string ok = "\x02" "101\n040:0\n105:1\n\x03";
            (void)!write(fd, ok.data(), ok.size());
            // Read the request, then go away without an answer.
            while (read(fd, &c, 1) == 1 && c != '\x03') {
            }
            close(fd);
        });
    }
    void TearDown() override
    {
        shutdown(listener_, SHUT_RDWR);
        if (server_.joinable())
            server_.join();
        close(listener_);
    }
    int run(const std::vector<std::string> &args, std::string *out)
    {
        std::string cmd = "ZOVDIR=" + dir_.path() + " " + ZOVSTAT_BIN;
        for (const std::string &a : args)
            cmd += " " + a;
        FILE *p = popen(cmd.c_str(), "r");
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            out->append(buf, n);
        int rc = pclose(p);
        return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    }
    TempDir dir_{"zovstatsilent"};
    int listener_ = -1;
    int port_ = 0;
    std::thread server_;
};

TEST_F(ZovstatSilentServer, ConnectorTableExitsNonZero)
{
    std::string out;
    EXPECT_EQ(run({}, &out), 7);
    EXPECT_EQ(out, "Administrator: YES\nN INDEX TYPE PROTO INST USED STATE   QSIZE  AVG 1M  AVG 5M AVG 15M\n");
}

TEST_F(ZovstatSilentServer, ClusterReportPrintsTheReadError)
{
    std::string out;
    EXPECT_EQ(run({"--corvane"}, &out), 7);
    EXPECT_EQ(out, "generate_corvane_stats: mgp_read_operation returned -2\n");
}

// One node of a cluster: a daemon of its own.
struct ClusterNode : ToolsDaemon {
    explicit ClusterNode(int keybase) : ToolsDaemon(ZOVD_BIN, "zovstatnode", keybase) { SetUp(); }
    ~ClusterNode() override { TearDown(); }
    void TestBody() override {}
    using ToolsDaemon::start;
    using ToolsDaemon::run;
    using ToolsDaemon::logs;
    int link_port = 0;
};

TEST(ZovstatCluster, ReportOfALinkedNode)
{
    ClusterNode a(0x7d000000), b(0x7e000000);
    a.link_port = free_port();
    b.link_port = free_port();
    auto general = [](int id, int me, int peer) {
        return "NODEID=" + std::to_string(id) + "\nCORVANE_ME=127.0.0.1:" + std::to_string(me) +
               "\nCORVANE_PEER_1=127.0.0.1:" + std::to_string(peer) +
               ", nodeid=" + std::to_string(3 - id) + "\n";
    };
    a.start("", general(1, a.link_port, b.link_port));
    b.start("", general(2, b.link_port, a.link_port));
    // Node 1's report once the link to node 2 is up.
    std::string out;
    int code = -1;
    EXPECT_TRUE(wait_until(
        [&] {
            out.clear();
            code = a.run(ZOVSTAT_BIN, {"--corvane"}, &out);
            return contains(out, "ACTIVE");
        },
        60s))
        << out << a.logs() << b.logs();
    EXPECT_EQ(code, 0);
    const std::string me = "tcp://127.0.0.1:" + std::to_string(a.link_port);
    const std::string peer = "tcp://127.0.0.1:" + std::to_string(b.link_port);
    const int w = (int)std::max(me.size(), peer.size()) + 1;
    auto pad = [](const std::string &t, size_t n) { return t + std::string(n > t.size() ? n - t.size() : 0, ' '); };
    const std::string head = "Corvane running for node 1 on " + me + " with 1 peer.\n" + pad("ID", 5) + " " +
                             pad("URL", w) + " " + pad("STATE", 12) + " " + pad("CRYPTO", 8) + " DELAY\n" +
                             pad("2", 5) + " " + pad(peer, w) + " " + pad("ACTIVE", 12) + " " + pad("-", 8) + " ";
    ASSERT_EQ(out.substr(0, head.size()), head) << out;
    // The age of the peer's last data: now, or a few seconds on a slow machine.
    const std::string age = out.substr(head.size());
    EXPECT_TRUE(age == "now\n" || contains(age, " second")) << age;
}

} // namespace
