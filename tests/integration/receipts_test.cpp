// Delivery receipts under load, through zovd between a node smpp ESME that asks a receipt
// for every message and a node smpp SMSC that sends one for every message it takes. Every
// message the ESME saw accepted must get its receipt at the ESME: across a kill -9 in the
// middle of the traffic (the SMSC sends again every receipt that zovd did not answer with
// success, as a real SMSC does), and when the SMSC sends each receipt before the response
// to its submit. A receipt may reach the ESME twice (one answered by the report's save but
// not yet to the SMSC at the kill); those are counted and printed. The SMSC also counts
// its answers: every deliver_sm gets exactly one deliver_sm_resp.
#include <signal.h>

#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "support/netutil.h"
#include "support/nodepeer.h"
#include "support/testutil.h"
#include "support/zovdrelay.h"

namespace {

using namespace std::chrono_literals;

// The value of field key in a peer's line, "" when it has none.
std::string field(const std::string &line, const std::string &key)
{
    size_t at = line.find(" " + key + "=");
    if (at == std::string::npos)
        return "";
    at += key.size() + 2;
    return line.substr(at, line.find(' ', at) - at);
}

// What the peers said, under one lock: the ESME's accepted message ids and receipts by
// message id; the SMSC's answers to its deliver_sm by (session, sequence number).
struct Seen {
    std::mutex lock;
    std::condition_variable changed;
    std::set<std::string> accepted;
    std::map<std::string, int> receipts;
    int answered = 0;
    int smsc_sessions = 0;
    int smsc_submits = 0;
    int smsc_enquire_resps = 0;
    std::map<std::pair<int, int>, int> deliver_resps;
    std::map<std::pair<int, int>, int> refused; // deliver_sm_resp with a status
};

// A node peer whose lines a thread of its own hands to a function, under seen's lock.
class Watched {
public:
    explicit Watched(Seen &seen) : seen_(seen) {}
    ~Watched() { stop(); }

    bool start(const std::string &script, const std::vector<std::string> &args,
               std::function<void(const std::string &)> on_line)
    {
        if (!peer_.start(script, args))
            return false;
        run(std::move(on_line));
        return true;
    }
    std::string listen(const std::string &script, std::function<void(const std::string &)> on_line)
    {
        std::string port = peer_.listen(script);
        if (!port.empty())
            run(std::move(on_line));
        return port;
    }
    void send(const std::string &line) { peer_.send(line); }
    void stop()
    {
        if (peer_.pid > 0)
            kill(peer_.pid, SIGKILL);
        if (reader_.joinable())
            reader_.join();
    }

private:
    void run(std::function<void(const std::string &)> on_line)
    {
        reader_ = std::thread([this, on_line] {
            std::string text;
            while (!peer_.closed) {
                if (!peer_.line(&text, 1s))
                    continue;
                std::lock_guard<std::mutex> hold(seen_.lock);
                on_line(text);
                seen_.changed.notify_all();
            }
        });
    }

    Seen &seen_;
    NodePeer peer_;
    std::thread reader_;
};

class Receipts : public ZovdRelay, public testing::WithParamInterface<const char *> {
protected:
    Receipts() : ZovdRelay(ZOVD_BIN, "zovdrcpt", 0x7D400000) {}

    // Starts the SMSC, which sends a DELIVRD receipt for every message and the given
    // commands; its port, or 0.
    int start_smsc(const std::vector<std::string> &commands)
    {
        smsc_ = std::make_unique<Watched>(seen_);
        std::string port = smsc_->listen("smpp_smsc.js", [this](const std::string &l) {
            if (l.rfind("bind_", 0) == 0)
                seen_.smsc_sessions++;
            if (l.rfind("submit_sm ", 0) == 0)
                seen_.smsc_submits++;
            if (l.rfind("enquire_link_resp ", 0) == 0)
                seen_.smsc_enquire_resps++;
            if (l.rfind("deliver_sm_resp ", 0) != 0)
                return;
            auto key = std::make_pair(seen_.smsc_sessions, std::stoi(field(l, "seq")));
            seen_.deliver_resps[key]++;
            if (field(l, "status") != "0")
                seen_.refused[key]++;
        });
        if (port.empty())
            return 0;
        smsc_->send("receipts DELIVRD 2");
        for (const std::string &c : commands)
            smsc_->send(c);
        return std::stoi(port);
    }

    // A new ESME binds and, with count > 0, submits count messages asking for receipts,
    // window of them unanswered at a time. False when it did not bind.
    bool start_esme(int port, int count, int window)
    {
        esme_ = std::make_unique<Watched>(seen_);
        auto bound = std::make_shared<std::promise<std::string>>();
        auto bound_status = bound->get_future();
        if (!esme_->start("smpp_esme.js", {std::to_string(port), "esme", "secret", "34"},
                          [this, bound, told = false](const std::string &l) mutable {
                              if (l.rfind("bind_resp ", 0) == 0 && !told) {
                                  told = true;
                                  bound->set_value(field(l, "status"));
                              } else if (l.rfind("bulk_resp ", 0) == 0) {
                                  seen_.answered++;
                                  if (field(l, "status") == "0")
                                      seen_.accepted.insert(field(l, "message_id"));
                              } else if (l.rfind("deliver_sm ", 0) == 0) {
                                  std::string id = field(l, "receipted");
                                  if (!id.empty())
                                      seen_.receipts[id]++;
                              }
                          }))
            return false;
        if (bound_status.wait_for(20s) != std::future_status::ready || bound_status.get() != "0")
            return false;
        if (count > 0)
            esme_->send("bulk " + std::to_string(count) + " 4600000 " +
                        std::to_string(kRelayFirstDst) + " 1 " + std::to_string(window));
        return true;
    }

    // Waits until pred holds (true) or limit passes without a change (false).
    template <typename Pred>
    bool wait_for(Pred pred, std::chrono::milliseconds limit)
    {
        std::unique_lock<std::mutex> hold(seen_.lock);
        while (!pred()) {
            size_t before = seen_.receipts.size() + seen_.answered;
            if (!seen_.changed.wait_for(hold, limit, [&] {
                    return pred() || seen_.receipts.size() + seen_.answered != before;
                }))
                return false;
        }
        return true;
    }

    bool all_receipted()
    {
        for (const std::string &id : seen_.accepted)
            if (seen_.receipts.count(id) == 0)
                return false;
        return true;
    }

    // The accepted messages without a receipt, the receipts that came twice, and every
    // deliver_sm answered more than once; under the lock.
    void check_receipts(const char *what)
    {
        std::lock_guard<std::mutex> hold(seen_.lock);
        std::string missing;
        int n_missing = 0;
        for (const std::string &id : seen_.accepted)
            if (seen_.receipts.count(id) == 0 && n_missing++ < 20)
                missing += " " + id;
        int twice = 0;
        for (const auto &[id, n] : seen_.receipts)
            twice += n - 1;
        int answered_twice = 0;
        for (const auto &[key, n] : seen_.deliver_resps)
            answered_twice += n > 1;
        std::printf("%s %s: %zu accepted, %zu receipted, %d missing, %d twice, %zu refused\n",
                    what, GetParam(), seen_.accepted.size(), seen_.receipts.size(), n_missing,
                    twice, seen_.refused.size());
        RecordProperty("accepted", (int)seen_.accepted.size());
        RecordProperty("receipts_twice", twice);
        EXPECT_EQ(n_missing, 0) << "accepted without a receipt:" << missing << "\n" << logs();
        EXPECT_EQ(answered_twice, 0) << "deliver_sm answered more than once";
    }

    void stop_zovd()
    {
        kill(daemon_, SIGTERM);
        EXPECT_EQ(wait_exit(daemon_, 60s), 0) << logs();
        daemon_ = -1;
    }

    void TearDown() override
    {
        esme_.reset();
        smsc_.reset();
        ZovdRelay::TearDown();
    }

    Seen seen_;
    std::unique_ptr<Watched> smsc_;
    std::unique_ptr<Watched> esme_;
};

// Reports go back at once (no DLR_DELAY), and their records in the report store of the
// backend under test.
std::string receipt_config(const std::string &backend)
{
    return "BACKEND_DLR=" + backend + "\nDLR_DELAY=0\n";
}

TEST_P(Receipts, EveryAnsweredReceiptReachesItsSenderAcrossKillNine)
{
    if (!node_installed())
        GTEST_SKIP() << "node is not installed";
    constexpr int kMessages = 3000;
    int inport = free_port();
    ASSERT_GT(inport, 0);
    int outport = start_smsc({"redeliver"});
    ASSERT_GT(outport, 0);
    config_relay(GetParam(), inport, outport, 20, receipt_config(GetParam()));
    ASSERT_TRUE(start()) << logs();
    ASSERT_TRUE(start_esme(inport, kMessages, 100)) << logs();
    ASSERT_TRUE(wait_for([&] { return seen_.accepted.size() >= kMessages / 2; }, 60s))
        << logs();
    kill9();
    esme_.reset();

    ASSERT_TRUE(start()) << logs();
    ASSERT_TRUE(start_esme(inport, 0, 0)) << logs();
    wait_for([&] { return all_receipted(); }, 30s);
    stop_zovd();
    check_receipts("kill -9");
}

TEST_P(Receipts, ThatComeBeforeTheirSubmitResponseAreMatched)
{
    if (!node_installed())
        GTEST_SKIP() << "node is not installed";
    constexpr int kMessages = 2000;
    int inport = free_port();
    ASSERT_GT(inport, 0);
    int outport = start_smsc({"receiptfirst"});
    ASSERT_GT(outport, 0);
    config_relay(GetParam(), inport, outport, 20, receipt_config(GetParam()));
    ASSERT_TRUE(start()) << logs();
    ASSERT_TRUE(start_esme(inport, kMessages, 100)) << logs();
    ASSERT_TRUE(wait_for([&] { return seen_.answered >= kMessages && all_receipted(); }, 30s))
        << logs();
    stop_zovd();
    check_receipts("receipt first");
}

// A receipt that comes before its submit response is only in memory until that response
// comes: the SMSC may hear success only then, or a kill -9 in between loses it.
TEST_P(Receipts, ThatComeFirstAreAnsweredOnlyOnceMatchedAcrossKillNine)
{
    if (!node_installed())
        GTEST_SKIP() << "node is not installed";
    int inport = free_port();
    ASSERT_GT(inport, 0);
    // The submit's response waits for a second submit: the resend after the restart.
    int outport = start_smsc({"receiptfirst", "redeliver", "hold 2"});
    ASSERT_GT(outport, 0);
    config_relay(GetParam(), inport, outport, 20, receipt_config(GetParam()));
    ASSERT_TRUE(start()) << logs();
    ASSERT_TRUE(start_esme(inport, 1, 1)) << logs();
    ASSERT_TRUE(wait_for([&] { return seen_.accepted.size() == 1 && seen_.smsc_submits == 1; },
                         30s))
        << logs();
    // The gateway handles the SMSC's PDUs in order: once the enquire_link that follows the
    // receipt is answered, the receipt was handled too.
    smsc_->send("enquire");
    ASSERT_TRUE(wait_for([&] { return seen_.smsc_enquire_resps >= 1; }, 30s)) << logs();
    {
        std::lock_guard<std::mutex> hold(seen_.lock);
        int ok_before = 0;
        for (const auto &[key, n] : seen_.deliver_resps)
            if (key.first == 1 && seen_.refused.count(key) == 0)
                ok_before += n;
        EXPECT_EQ(ok_before, 0) << "receipt answered with success before its submit response";
    }
    kill9();
    esme_.reset();

    ASSERT_TRUE(start()) << logs();
    ASSERT_TRUE(start_esme(inport, 0, 0)) << logs();
    EXPECT_TRUE(wait_for([&] { return all_receipted(); }, 60s)) << logs();
    stop_zovd();
    check_receipts("receipt first, kill -9");
}

INSTANTIATE_TEST_SUITE_P(Backends, Receipts, testing::Values("LEVELDB", "TC"));

class ReceiptsOfTwoSmscs : public ZovdRelay {
protected:
    ReceiptsOfTwoSmscs() : ZovdRelay(ZOVD_BIN, "zovdrcpt2", 0x7D410000) {}
};

// Two SMSCs that number their message ids alike: the one behind "other" sends a receipt for
// id 1001 too. It must not take the record of the message that SMSC A numbered 1001; A's
// own receipt, on the receiver bind "outrx" that names the transmitter "out" with it, does.
TEST_F(ReceiptsOfTwoSmscs, AReceiptIsMatchedOnlyWithMessagesSentToItsSmsc)
{
    if (!node_installed())
        GTEST_SKIP() << "node is not installed";
    NodePeer a, b;
    std::string aport = a.listen("smpp_smsc.js"), bport = b.listen("smpp_smsc.js");
    ASSERT_FALSE(aport.empty());
    ASSERT_FALSE(bport.empty());
    int inport = free_port();
    ASSERT_GT(inport, 0);
    write_file(dir_ / "users.txt", "esme secret\n");
    write_file(dir_ / "routes.txt", "%467 out\n");
    auto outgoing = [](const std::string &name, const std::string &port, const std::string &extra) {
        return "CONNECTOR " + name + " <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" + port +
               "\nINSTANCES=1\nSTATIC=1\nUSERNAME=gw\nPASSWORD=pw\nRETRYTIME=1\nMAXFAILEDCONNECTS=0\n" + extra +
               ">\n";
    };
    config("DLR_DELAY=0\nROUTING=" + (dir_ / "routes.txt").string() +
           "\nCONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" + std::to_string(inport) +
           "\nINSTANCES=1\nUSERS=" + (dir_ / "users.txt").string() + "\n>\n" +
           outgoing("out", aport, "MODE=TX\n") + outgoing("outrx", aport, "MODE=RX\nDLR_CONNECTORS=out\n") +
           outgoing("other", bport, ""));
    ASSERT_TRUE(start()) << logs();
    ASSERT_FALSE(a.expect("bind_receiver", 30s).empty()) << logs();
    ASSERT_FALSE(b.expect("bind_transceiver", 30s).empty()) << logs();

    NodePeer esme;
    ASSERT_TRUE(esme.start("smpp_esme.js", {std::to_string(inport), "esme", "secret", "34"}));
    ASSERT_EQ(esme.expect("bind_resp", 20s)["status"], "0") << logs();
    esme.send("submitrd 4600000 46700000001 6869");
    std::map<std::string, std::string> accepted = esme.expect("submit_sm_resp", 20s);
    ASSERT_EQ(accepted["status"], "0") << logs();
    ASSERT_FALSE(a.expect("submit_sm", 20s).empty()) << logs();

    b.send("receipt 1001 UNDELIV");
    ASSERT_FALSE(b.expect("deliver_sm_resp", 20s).empty()) << logs();
    a.send("receipt 1001 DELIVRD");
    std::map<std::string, std::string> receipt = esme.expect("deliver_sm", 20s);
    ASSERT_FALSE(receipt.empty()) << logs();
    EXPECT_EQ(receipt["receipted"], accepted["message_id"]);
    EXPECT_NE(receipt["sm"].find(hex_upper("stat:DELIVRD")), std::string::npos) << receipt["sm"];
    kill(daemon_, SIGTERM);
    EXPECT_EQ(wait_exit(daemon_, 60s), 0) << logs();
    daemon_ = -1;
}

}  // namespace
