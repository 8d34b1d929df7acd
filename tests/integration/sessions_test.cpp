// zovd as a process carrying messages between its own connectors over loopback: an npm
// smpp ESME submits to an incoming SMPP connector, and a STATIC outgoing SMPP connector
// delivers to an npm smpp SMSC. What the sessions of the running instances do when the
// daemon is reloaded (zovd --reload: they stay up and go on carrying messages) and
// refreshed (zovd --refresh: they are closed, the STATIC instance connects again by itself
// and carries the next message). Each case runs with the instances on their thread loop
// and on the connector state machine (CSM).
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/netutil.h"
#include "support/nodepeer.h"
#include "support/testutil.h"
#include "support/zovdproc.h"

namespace {

using namespace std::chrono_literals;

bool starts_with(const std::string &line, const std::string &word)
{
    return line.compare(0, word.size(), word) == 0;
}

// The value of key=value in a peer's line, "" when absent.
std::string field(const std::string &line, const std::string &key)
{
    size_t at = line.find(" " + key + "=");
    if (at == std::string::npos)
        return "";
    at += key.size() + 2;
    return line.substr(at, line.find(' ', at) - at);
}

// Every line a node peer printed, in order, read as the test waits for the next one.
struct Transcript {
    NodePeer &peer;
    std::vector<std::string> lines;

    explicit Transcript(NodePeer &p) : peer(p) {}

    // Reads until a line beginning with word arrives, from the line after mark on: that
    // line, or "" when none came within limit. Lines read on the way are kept.
    std::string wait(const std::string &word, size_t *mark, std::chrono::milliseconds limit)
    {
        auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            for (; *mark < lines.size(); ++*mark)
                if (starts_with(lines[*mark], word))
                    return lines[(*mark)++];
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            std::string text;
            if (left.count() <= 0 || !peer.line(&text, left))
                return "";
            lines.push_back(text);
        }
    }
    // Lines beginning with word among lines [from, to).
    int count(const std::string &word, size_t from, size_t to) const
    {
        to = std::min(to, lines.size());
        int n = 0;
        for (size_t i = from; i < to; i++)
            n += starts_with(lines[i], word);
        return n;
    }
    std::string all() const
    {
        std::string text;
        for (const auto &l : lines)
            text += "  " + l + "\n";
        return text;
    }
};

class ZovdSessions : public ZovdProcess, public testing::WithParamInterface<bool> {
protected:
    ZovdSessions() : ZovdProcess(ZOVD_BIN, "zovdsessions", 0x7C000000) {}

    void SetUp() override
    {
        ZovdProcess::SetUp();
        if (!node_installed())
            GTEST_SKIP() << "node is not installed";
    }



    // Starts the SMSC and zovd with the incoming connector `in' (users esme/secret) and the
    // STATIC outgoing connector `out' to the SMSC, whose bind it waits for. A failure
    // charged to `out' would hold it for its RETRYTIME, far longer than any wait here.
    void start()
    {
        std::string port = smsc_.listen("smpp_smsc.js");
        ASSERT_FALSE(port.empty());
        inport_ = free_port();
        ASSERT_GT(inport_, 0);
        write_file(dir_ / "users.txt", "esme secret\n");
        write_file(dir_ / "routes.txt", "%46 out\n");
        std::string csm = GetParam() ? "CSM=1\n" : "";
        config("ROUTING=" + (dir_ / "routes.txt").string() + "\n" +
               "CONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
               std::to_string(inport_) + "\nINSTANCES=2\nUSERS=" +
               (dir_ / "users.txt").string() + "\n" + csm + ">\n" +
               "CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" + port +
               "\nINSTANCES=1\nSTATIC=1\nUSERNAME=gw\nPASSWORD=pw\nRETRYTIME=300\n" + csm +
               ">\n");
        start_daemon(0);
        // STATIC: the instance logs in without a message to send.
        ASSERT_NE(smsc_seen_.wait("bind_", &smsc_mark_, 20s), "") << logs();
    }

    // A new ESME bound to `in'.
    void bind_esme(NodePeer *esme)
    {
        ASSERT_TRUE(esme->start("smpp_esme.js", {std::to_string(inport_), "esme", "secret", "34"}));
        ASSERT_EQ(esme->expect("bind_resp", 20s)["status"], "0") << logs();
    }

    // The ESME submits text to dest, the gateway accepts it, and the SMSC receives it.
    void carry(NodePeer *esme, Transcript *esme_seen, size_t *esme_mark, const std::string &dest,
               const std::string &text)
    {
        esme->send("submit 4600000 " + dest + " " + hex_upper(text));
        std::string resp = esme_seen->wait("submit_sm_resp", esme_mark, 20s);
        ASSERT_EQ(field(resp, "status"), "0") << esme_seen->all() << logs();
        std::string got = smsc_seen_.wait("submit_sm", &smsc_mark_, 30s);
        ASSERT_NE(got, "") << smsc_seen_.all() << logs();
        EXPECT_EQ(field(got, "dst"), dest);
        EXPECT_EQ(field(got, "sm"), hex_upper(text));
    }

    // zovd with one argument (--reload, --refresh); its exit code.
    int control(const std::string &arg)
    {
        pid_t pid = spawn({arg}, (dir_ / "control.out").string());
        int code = wait_exit(pid, 70s);
        EXPECT_TRUE(contains(read_file(dir_ / "control.out"), "Server refreshed."))
            << read_file(dir_ / "control.out");
        return code;
    }

    void stop()
    {
        kill(daemon_, SIGTERM);
        EXPECT_EQ(wait_exit(daemon_, 60s), 0) << logs();
        daemon_ = -1;
    }

    NodePeer smsc_;
    Transcript smsc_seen_{smsc_};
    size_t smsc_mark_ = 0;
    int inport_ = 0;
};

// A reload keeps the sessions that are up: the ESME's next message travels over the same
// sessions on both sides, without a new login anywhere.
TEST_P(ZovdSessions, ReloadKeepsTheSessionsAndTheyCarryOn)
{
    ASSERT_NO_FATAL_FAILURE(start());
    NodePeer esme;
    ASSERT_NO_FATAL_FAILURE(bind_esme(&esme));
    Transcript esme_seen(esme);
    size_t esme_mark = 0;
    ASSERT_NO_FATAL_FAILURE(carry(&esme, &esme_seen, &esme_mark, "46700001", "before reload"));

    size_t smsc_before = smsc_seen_.lines.size();
    size_t esme_before = esme_seen.lines.size();
    EXPECT_EQ(control("--reload"), 0);
    // The start's reading of the configuration was the first.
    ASSERT_TRUE(wait_until(
        [&] { return count_of(log("general"), "server_refresh: done, return 0") == 2; }, 10s))
        << logs();
    ASSERT_NO_FATAL_FAILURE(carry(&esme, &esme_seen, &esme_mark, "46700002", "after reload"));
    // The peers' lines up to the second message show neither an end of session nor a login.
    EXPECT_EQ(smsc_seen_.count("close", smsc_before, smsc_mark_), 0) << smsc_seen_.all();
    EXPECT_EQ(smsc_seen_.count("bind_", smsc_before, smsc_mark_), 0) << smsc_seen_.all();
    EXPECT_EQ(smsc_seen_.count("unbind", smsc_before, smsc_mark_), 0) << smsc_seen_.all();
    EXPECT_EQ(esme_seen.count("close", esme_before, esme_mark), 0) << esme_seen.all();
    EXPECT_EQ(esme_seen.count("unbind", esme_before, esme_mark), 0) << esme_seen.all();
    stop();
}

// A refresh closes every session. The STATIC outgoing instance logs in again by itself, and
// the next message, from a client that logged in again, travels over the new sessions.
TEST_P(ZovdSessions, RefreshClosesTheSessionsAndTheStaticInstanceReconnects)
{
    ASSERT_NO_FATAL_FAILURE(start());
    {
        NodePeer esme;
        ASSERT_NO_FATAL_FAILURE(bind_esme(&esme));
        Transcript esme_seen(esme);
        size_t esme_mark = 0;
        ASSERT_NO_FATAL_FAILURE(
            carry(&esme, &esme_seen, &esme_mark, "46700001", "before refresh"));

        EXPECT_EQ(control("--refresh"), 0);
        // The client's session ends (the ESME prints "close" and exits).
        EXPECT_NE(esme_seen.wait("close", &esme_mark, 20s), "") << esme_seen.all() << logs();
    }
    // The SMSC's session ends, and the instance logs in on a new one without a message
    // waiting for it: the end that the refresh asked for is no failure of the connection.
    EXPECT_NE(smsc_seen_.wait("close", &smsc_mark_, 20s), "") << smsc_seen_.all() << logs();
    ASSERT_NE(smsc_seen_.wait("bind_", &smsc_mark_, 20s), "") << smsc_seen_.all() << logs();

    NodePeer esme;
    ASSERT_NO_FATAL_FAILURE(bind_esme(&esme));
    Transcript esme_seen(esme);
    size_t esme_mark = 0;
    ASSERT_NO_FATAL_FAILURE(carry(&esme, &esme_seen, &esme_mark, "46700002", "after refresh"));
    stop();
}

INSTANTIATE_TEST_SUITE_P(Loops, ZovdSessions, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "StateMachine" : "ThreadLoop");
                         });

}  // namespace
