// A kill -9 of zovd loses no accepted message. A node ESME submits a few thousand messages
// to an incoming SMPP connector while the SMSC behind the outgoing connector is down, so
// they queue in the message store; zovd is killed in the middle of the submission and
// started again, where a few more messages come in. The SMSC then comes up, zovd is killed
// once more while it drains, and a third start sends the rest. Every message the ESME saw
// accepted must reach the SMSC; a message may go twice only when it was in the SMSC's
// hands at a kill: the window of the outgoing connector's one instance, and the one
// answered message whose finishing (which frees its window slot before it removes the
// stored copy) the kill interrupted. Run for each file backend of the message store.
#include <signal.h>

#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "support/netutil.h"
#include "support/nodepeer.h"
#include "support/testutil.h"
#include "support/zovdproc.h"

namespace {

using namespace std::chrono_literals;

constexpr int kMessages = 3000;
constexpr int kLater = 200;
constexpr int kWindow = 10;
constexpr long kFirstDst = 46700000;

class Crash : public ZovdProcess, public testing::WithParamInterface<const char *> {
protected:
    Crash() : ZovdProcess(ZOVD_BIN, "zovdcrash", 0x7A000000) {}



    // Starts zovd and waits until it says so; the start-up line of an earlier run is
    // removed first so that it is not taken for this one.
    bool start()
    {
        std::filesystem::remove(dir_ / "log" / "general");
        daemon_ = spawn({"--fg"}, (dir_ / "daemon.out").string());
        return wait_until(
            [&] { return log("general").find("zovd started") != std::string::npos; }, 60s);
    }

    void kill9()
    {
        kill(daemon_, SIGKILL);
        wait_exit(daemon_, 20s);
        daemon_ = -1;
    }

    // A node ESME submits count messages, the i-th to kFirstDst + first + i, and adds
    // first + i to accepted for each one accepted. With kill_at >= 0 zovd is killed as
    // soon as that many are accepted (*killed then set). False when the ESME failed.
    bool submit(int port, int first, int count, int kill_at, std::set<int> *accepted,
                bool *killed)
    {
        NodePeer esme;
        if (!esme.start("smpp_esme.js", {std::to_string(port), "esme", "secret", "34"}))
            return false;
        auto bound = esme.expect("bind_resp", 20s);
        EXPECT_EQ(bound["status"], "0") << logs();
        if (bound["status"] != "0")
            return false;
        esme.send("bulk " + std::to_string(count) + " 4600000 " +
                  std::to_string(kFirstDst + first));
        std::string text;
        int answered = 0, ok = 0;
        while (answered < count && esme.line(&text, 60s)) {
            if (text == "close")
                break;
            if (text.rfind("bulk_resp ", 0) != 0)
                continue;
            answered++;
            if (text.find(" status=0") != std::string::npos) {
                ok++;
                accepted->insert(first + std::stoi(text.substr(text.find("i=") + 2)));
            }
            if (kill_at >= 0 && ok >= kill_at && !*killed) {
                kill9();
                *killed = true;
            }
        }
        return true;
    }

};

// Reads the SMSC's lines until pred holds for what it got (false: none came for limit),
// counting each destination in got; *last is the last line read.
template <typename Pred>
bool collect(NodePeer &smsc, std::map<long, int> &got, Pred pred,
             std::chrono::milliseconds limit, std::string *last = nullptr)
{
    std::string scratch, &text = last != nullptr ? *last : scratch;
    while (!pred()) {
        if (!smsc.line(&text, limit))
            return false;
        if (text.rfind("submit_sm ", 0) != 0)
            continue;
        size_t at = text.find(" dst=");
        if (at != std::string::npos)
            got[std::stol(text.substr(at + 5))]++;
    }
    return true;
}

TEST_P(Crash, NoAcceptedMessageIsLostAcrossKillNine)
{
    if (!node_installed())
        GTEST_SKIP() << "node is not installed";
    int inport = free_port(), outport = free_port();
    ASSERT_GT(inport, 0);
    ASSERT_GT(outport, 0);
    write_file(dir_ / "users.txt", "esme secret\n");
    write_file(dir_ / "routes.txt", "%467 out\n");
    config(std::string("BACKEND_QE=") + GetParam() + "\n" +
           "ROUTING=" + (dir_ / "routes.txt").string() + "\n" +
           "CONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
           std::to_string(inport) + "\nINSTANCES=1\nUSERS=" + (dir_ / "users.txt").string() +
           "\n>\n" +
           "CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" +
           std::to_string(outport) + "\nINSTANCES=1\nUSERNAME=gw\nPASSWORD=pw\n" +
           "RETRYTIME=1\nMAXFAILEDCONNECTS=0\nWINDOWSIZE=" + std::to_string(kWindow) + "\n>\n");
    ASSERT_TRUE(start()) << logs();

    // Submission, with the SMSC down: zovd is killed when half the messages are accepted.
    std::set<int> accepted;
    bool killed = false;
    ASSERT_TRUE(submit(inport, 0, kMessages, kMessages / 2, &accepted, &killed));
    ASSERT_TRUE(killed) << "only " << accepted.size() << " accepted\n" << logs();
    EXPECT_LT(accepted.size(), (size_t)kMessages) << "the kill came after the submission";

    // New messages after the restart take ids of their own: one that took the id of a
    // stored message would overwrite its record, and the next kill would lose it.
    ASSERT_TRUE(start()) << logs();
    size_t before = accepted.size();
    ASSERT_TRUE(submit(inport, kMessages, kLater, -1, &accepted, &killed));
    ASSERT_EQ(accepted.size(), before + kLater) << logs();

    // Drain, killed again while the SMSC is taking the messages.
    NodePeer smsc;
    ASSERT_TRUE(smsc.start("smpp_smsc.js", {std::to_string(outport)}));
    ASSERT_EQ(smsc.expect("listening")["port"], std::to_string(outport));
    std::map<long, int> got;
    ASSERT_TRUE(collect(smsc, got, [&] { return got.size() >= accepted.size() / 3; }, 60s))
        << got.size() << " delivered\n" << logs();
    kill9();
    ASSERT_TRUE(start()) << logs();
    auto all_in = [&] {
        for (int i : accepted)
            if (got.count(kFirstDst + i) == 0)
                return false;
        return true;
    };
    bool drained = collect(smsc, got, all_in, 60s);
    std::string missing;
    for (int i : accepted)
        if (got.count(kFirstDst + i) == 0)
            missing += " " + std::to_string(i);
    ASSERT_TRUE(drained) << "accepted and never delivered:" << missing << "\n" << logs();

    // A clean stop closes the SMSC's session: every submit_sm is in by then.
    kill(daemon_, SIGTERM);
    EXPECT_EQ(wait_exit(daemon_, 60s), 0) << logs();
    daemon_ = -1;
    std::string last;
    EXPECT_TRUE(collect(smsc, got, [&] { return last == "close"; }, 20s, &last));
    int twice = 0;
    for (const auto &[dst, n] : got) {
        EXPECT_GE(dst, kFirstDst);
        EXPECT_LT(dst, kFirstDst + kMessages + kLater) << "a message no one submitted";
        twice += n - 1;
    }
    RecordProperty("accepted", (int)accepted.size());
    RecordProperty("delivered", (int)got.size());
    RecordProperty("twice", twice);
    std::printf("%s: %zu accepted, %zu delivered, %d delivered twice\n", GetParam(),
                accepted.size(), got.size(), twice);
    EXPECT_LE(twice, kWindow + 1)
        << "more duplicates than messages in the SMSC's hands at the kill";
}

INSTANTIATE_TEST_SUITE_P(Backends, Crash, testing::Values("LEVELDB", "TC"));

}  // namespace
