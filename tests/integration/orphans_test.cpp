// zovd as a process between npm smpp peers: an outgoing connector that cannot reach its
// SMSC holds a queue larger than ORPHANSSIZE when it leaves the configuration (removed, or
// renamed). Every message waits, however many, through a reload or a stop and a start,
// until a connector takes it, and then reaches the SMSC exactly once.
#include <chrono>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "support/netutil.h"
#include "support/nodepeer.h"
#include "support/testutil.h"
#include "support/zovdproc.h"

namespace {

using namespace std::chrono_literals;

class OrphanedQueue : public ZovdProcess {
protected:
    OrphanedQueue() : ZovdProcess(ZOVD_BIN, "zovdorphans", 0x7D600000) {}

    int inport_ = 0;
    std::string smsc_port_;

    // server.cfg with `in' (user esme), `alt' to the SMSC for 4680, and the connector named
    // name (none when empty) for 4670 at port.
    void configure(const std::string &name, const std::string &port)
    {
        std::string routes = "%4680 alt\n";
        std::string out = connector("alt", smsc_port_);
        if (!name.empty()) {
            routes = "%4670 " + name + "\n" + routes;
            out += connector(name, port);
        }
        write_file(dir_ / "routes.txt", routes);
        config("ORPHANSSIZE=100\nROUTING=" + (dir_ / "routes.txt").string() +
               "\nCONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
               std::to_string(inport_) + "\nINSTANCES=1\nUSERS=" +
               (dir_ / "users.txt").string() + "\n>\n" + out);
    }
    static std::string connector(const std::string &name, const std::string &port)
    {
        return "CONNECTOR " + name + " <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" +
               port + "\nINSTANCES=1\nUSERNAME=gw\nPASSWORD=pw\n>\n";
    }
    void reload()
    {
        pid_t pid = spawn({"--reload"}, (dir_ / "reload.out").string());
        ASSERT_EQ(wait_exit(pid, 70s), 0) << read_file(dir_ / "reload.out") << logs();
    }
};

// The destination of a submit_sm line of the SMSC ("" for any other line).
std::string submitted_dst(const std::string &line)
{
    if (line.rfind("submit_sm ", 0) != 0)
        return "";
    size_t at = line.find(" dst=");
    if (at == std::string::npos)
        return "";
    at += 5;
    return line.substr(at, line.find(' ', at) - at);
}

enum Way { PUT_BACK_BY_RELOAD, RENAMED, PUT_BACK_AT_A_START };

class GoneConnector : public OrphanedQueue, public testing::WithParamInterface<Way> {};

TEST_P(GoneConnector, EveryMessageOfItsQueueIsDeliveredOnce)
{
    if (!node_installed())
        GTEST_SKIP() << "node is not installed";
    const int count = 300; // three times ORPHANSSIZE
    NodePeer smsc;
    smsc_port_ = smsc.listen("smpp_smsc.js");
    ASSERT_FALSE(smsc_port_.empty());
    inport_ = free_port();
    int nowhere = free_port(); // nothing listens there: the queue stays
    ASSERT_GT(inport_, 0);
    ASSERT_GT(nowhere, 0);
    write_file(dir_ / "users.txt", "esme secret\n");
    configure("down", std::to_string(nowhere));
    ASSERT_NO_FATAL_FAILURE(start_daemon(0));
    {
        NodePeer esme;
        ASSERT_TRUE(esme.start("smpp_esme.js", {std::to_string(inport_), "esme", "secret", "34"}));
        ASSERT_EQ(esme.expect("bind_resp", 20s)["status"], "0") << logs();
        esme.send("bulk " + std::to_string(count) + " 4600000 46700000 0 50");
        for (int i = 0; i < count; i++)
            ASSERT_EQ(esme.expect("bulk_resp", 30s)["status"], "0") << i << "\n" << logs();
    }

    if (GetParam() == RENAMED) {
        configure("down2", smsc_port_);
        ASSERT_NO_FATAL_FAILURE(reload());
    } else {
        configure("", "");
        ASSERT_NO_FATAL_FAILURE(reload());
        configure("down", smsc_port_);
        if (GetParam() == PUT_BACK_BY_RELOAD) {
            ASSERT_NO_FATAL_FAILURE(reload());
        } else {
            ASSERT_NO_FATAL_FAILURE(stop_daemon());
            ASSERT_NO_FATAL_FAILURE(start_daemon(1));
        }
    }

    std::map<std::string, int> arrived;
    std::string text;
    while ((int)arrived.size() < count && smsc.line(&text, 60s)) {
        std::string dst = submitted_dst(text);
        if (!dst.empty())
            arrived[dst]++;
    }
    EXPECT_EQ((int)arrived.size(), count) << logs();
    ASSERT_NO_FATAL_FAILURE(stop_daemon());
    // The SMSC answers a command after printing every PDU it got before: all the daemon sent.
    smsc.send("idprefix x");
    while (smsc.line(&text, 20s) && text.rfind("ok", 0) != 0) {
        std::string dst = submitted_dst(text);
        if (!dst.empty())
            arrived[dst]++;
    }
    for (const auto &[dst, n] : arrived)
        EXPECT_EQ(n, 1) << dst;
    EXPECT_EQ(logs().find("orphan list full"), std::string::npos);
}

std::string way_name(const testing::TestParamInfo<Way> &info)
{
    static const char *const names[] = {"PutBackByReload", "Renamed", "PutBackAtAStart"};
    return names[info.param];
}

INSTANTIATE_TEST_SUITE_P(Ways, GoneConnector,
                         testing::Values(PUT_BACK_BY_RELOAD, RENAMED, PUT_BACK_AT_A_START),
                         way_name);

} // namespace
