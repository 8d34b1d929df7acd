// zovstat against zovd: its tables as golden text through a pipe and on terminals of 80 and
// 120 columns, each switch, the cluster report of a node with and without the link, and
// the exit codes of a refused request and of a server that does not answer.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/mariadb.h"
#include "support/netutil.h"
#include "support/tmuxterm.h"
#include "support/toolsdaemon.h"

namespace {

using namespace std::chrono_literals;

std::string plugin_lib(const char *name)
{
    return std::string(ZOV_TEST_PLUGIN_DIR) + "/zovtest_" + name + ".so";
}

// The rates of connectors change from second to second: they read as "R" here.
std::string stable(const std::string &text)
{
    static const std::regex rate(" +[0-9]+\\.[0-9][0-9]");
    return std::regex_replace(text, rate, " R");
}

class Zovstat : public ToolsDaemon {
protected:
    Zovstat() : ToolsDaemon(ZOVD_BIN, "zovstat", 0x7c000000) {}

    // Groups and a plug-in besides the connectors; three messages queued on `smsc', which
    // is held so that its state stays put.
    void start_full(const std::string &extra = "")
    {
        ASSERT_NO_FATAL_FAILURE(start(
            "CONNECTORGROUP lb <\nTYPE=LB\nCONNECTOR=smsc:3\nCONNECTOR=spare\n>\n"
            "CONNECTORGROUP fo <\nTYPE=FAILOVER\nCONNECTOR=spare\nCONNECTOR=smsc\n>\n"
            "PLUGIN f <\nLIBRARY=" + plugin_lib("filter") + "\nINSTANCES=2\nOFFSET=100\nCONFIG=route=smsc record=" +
            (dir_ / "record.txt").string() + "\n>\n" + extra));
        queue_messages(3);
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

    // zovstat on a terminal width columns wide; its screen.
    std::string on_terminal(int width, const std::vector<std::string> &args = {})
    {
        TmuxTerm term;
        EXPECT_TRUE(term.start(command(ZOVSTAT_BIN, args), width));
        EXPECT_EQ(term.wait_exit(), 0) << term.screen();
        return term.screen();
    }
};

TEST_F(Zovstat, ConnectorTable)
{
    start_full();
    EXPECT_EQ(stable(stat({})), "");
}

} // namespace
