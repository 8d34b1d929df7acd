// Messages queued on a held outgoing connector survive a restart of the real zovd through
// the message store, with each file backend: a node ESME submits while the SMSC behind the
// outgoing SMPP connector is down, zovd is stopped (PERSISTFILES on, so the store and not
// the queue file holds them), and once started again with the SMSC up it sends each
// message once and leaves the store empty.
#include <signal.h>

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "support/netutil.h"
#include "support/nodepeer.h"
#include "support/rawstore.h"
#include "support/testutil.h"
#include "support/zovdproc.h"

namespace {

using namespace std::chrono_literals;

constexpr int kMessages = 20;
constexpr long kFirstDst = 46700000;

class StoreRestart : public ZovdProcess, public testing::WithParamInterface<const char *> {
protected:
    StoreRestart() : ZovdProcess(ZOVD_BIN, "zovdstore", 0x7E000000) {}

    // server.cfg with the outgoing connector pointed at port.
    void configure(int inport, int outport)
    {
        write_file(dir_ / "users.txt", "esme secret\n");
        write_file(dir_ / "routes.txt", "%467 out\n");
        config(std::string("BACKEND_QE=") + GetParam() + "\n" +
               "ROUTING=" + (dir_ / "routes.txt").string() + "\n" +
               "CONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
               std::to_string(inport) + "\nINSTANCES=1\nUSERS=" + (dir_ / "users.txt").string() +
               "\n>\n" +
               "CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" +
               std::to_string(outport) + "\nINSTANCES=1\nUSERNAME=gw\nPASSWORD=pw\n>\n");
    }

    // The records of the message store, read with zovd stopped.
    int stored() const
    {
        bool tc = std::string(GetParam()) == "TC";
        return (int)all_raw((dir_ / "spool").string(), tc ? BACKEND_TC : BACKEND_LEVELDB, "qe")
            .size();
    }
};

TEST_P(StoreRestart, MessagesQueuedOnAHeldConnectorGoOutAfterARestart)
{
    if (!node_installed())
        GTEST_SKIP() << "node is not installed";
    int inport = free_port();
    int deadport = free_port();  // nobody listens: the outgoing connector cannot bind
    ASSERT_GT(inport, 0);
    ASSERT_GT(deadport, 0);
    configure(inport, deadport);
    start_daemon(0);

    NodePeer esme;
    ASSERT_TRUE(esme.start("smpp_esme.js", {std::to_string(inport), "esme", "secret", "34"}));
    ASSERT_EQ(esme.expect("bind_resp", 20s)["status"], "0") << logs();
    for (int i = 0; i < kMessages; i++)
        esme.send("submit 4600000 " + std::to_string(kFirstDst + i) + " " +
                  hex_upper("held " + std::to_string(i)));
    for (int i = 0; i < kMessages; i++)
        ASSERT_EQ(esme.expect("submit_sm_resp", 20s)["status"], "0") << i << logs();
    esme.send("unbind");
    EXPECT_EQ(esme.expect("unbind_resp", 10s)["status"], "0");
    stop_daemon();
    // The store holds them, not the queue file of a flushing stop.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "queues.dat"));
    EXPECT_EQ(stored(), kMessages);

    NodePeer smsc;
    std::string port = smsc.listen("smpp_smsc.js");
    ASSERT_FALSE(port.empty());
    configure(inport, std::stoi(port));
    start_daemon(1);
    std::set<std::string> got;
    for (int i = 0; i < kMessages; i++) {
        auto pdu = smsc.expect("submit_sm", 30s);
        ASSERT_FALSE(pdu.empty()) << "only " << got.size() << " arrived\n" << logs();
        long dst = std::stol(pdu["dst"]);
        ASSERT_GE(dst, kFirstDst);
        ASSERT_LT(dst, kFirstDst + kMessages);
        EXPECT_EQ(pdu["sm"], hex_upper("held " + std::to_string(dst - kFirstDst)));
        EXPECT_TRUE(got.insert(pdu["dst"]).second) << "sent twice: " << pdu["dst"];
    }
    // zovd reads its connection in order: once it answers this, it has read every response
    // before it.
    smsc.send("enquire");
    EXPECT_FALSE(smsc.expect("enquire_link_resp", 20s).empty()) << logs();
    stop_daemon();
    // Sent and acknowledged: gone from the store, so no later start sends them again.
    EXPECT_EQ(stored(), 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, StoreRestart, testing::Values("TC", "LEVELDB"),
                         [](const testing::TestParamInfo<const char *> &p) {
                             return std::string(p.param) == "TC" ? "TokyoCabinet" : "LevelDB";
                         });

}  // namespace
