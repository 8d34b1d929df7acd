// Reports to an ESME whose window is small, while the ESME keeps submitting: the session's
// reader sends the next reports itself when its answers free the window, and its writer
// answers the submits. Whoever writes, the ESME must see whole PDUs, never more reports
// unanswered than the window, the answers to its submits in the order it sent them, and
// the receipt of every message it saw accepted; one that drops its connection half way
// and binds again gets the rest, none lost.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/netutil.h"
#include "support/nodepeer.h"
#include "support/peerconn.h"
#include "support/rawsmpp.h"
#include "support/testutil.h"
#include "support/zovdrelay.h"

namespace {

using namespace std::chrono_literals;

constexpr int kWindow = 3;        // the ESME connector's window
constexpr int kMessages = 600;    // submitted, each asking for a receipt
constexpr int kSubmitsAhead = 40; // submits unanswered at a time

// The raw ESME: submits while it answers reports a few at a time, so that several
// answers reach the gateway together.
struct Esme {
    int fd = -1;
    SmppFramer in;
    std::string out;
    uint32_t next_seq = 1;
    std::map<uint32_t, int> submitted; // submit seq -> message number
    uint32_t answered_upto = 0;        // submit seq answered last
    std::string order_fault;
    std::map<std::string, int> receipts;       // receipted id -> deliver_sm seen
    std::set<std::string> accepted;            // ids of submits answered with success
    std::vector<uint32_t> unanswered;          // deliver_sm seqs not answered yet
    size_t most_unanswered = 0;
    int sent = 0;

    ~Esme() { drop(); }
    void drop()
    {
        if (fd >= 0)
            close(fd);
        fd = -1;
        in = SmppFramer();
        out.clear();
        unanswered.clear();
    }
    bool bind(int port)
    {
        fd = peer_connect_to(port);
        return fd >= 0 && smpp_bind_esme(fd, next_seq++, &in);
    }
    void submit_more()
    {
        while (sent < kMessages && (int)submitted.size() < kSubmitsAhead) {
            uint32_t seq = next_seq++;
            submitted[seq] = sent;
            out += smpp_pdu(kSmppSubmitSm, 0, seq,
                            smpp_message_body("4600000", std::to_string(kRelayFirstDst + sent),
                                              "m" + std::to_string(sent), 0, 1));
            sent++;
        }
    }
    // The receipted id of a report: its text starts "id:ID ".
    static std::string receipted(const std::string &body)
    {
        size_t at = body.find("id:");
        if (at == std::string::npos)
            return "";
        size_t end = body.find(' ', at);
        return body.substr(at + 3, end == std::string::npos ? std::string::npos : end - at - 3);
    }
    void take(const SmppPdu &p)
    {
        if (p.cmd == (kSmppSubmitSm | kSmppResp)) {
            auto it = submitted.find(p.seq);
            if (it == submitted.end() || p.seq < answered_upto) {
                if (order_fault.empty())
                    order_fault = "submit_sm_resp seq " + std::to_string(p.seq) + " after " +
                                  std::to_string(answered_upto);
            } else {
                submitted.erase(it);
            }
            answered_upto = p.seq;
            if (p.status == 0)
                accepted.insert(p.body.substr(0, p.body.find('\0')));
        } else if (p.cmd == kSmppDeliverSm) {
            receipts[receipted(p.body)]++;
            unanswered.push_back(p.seq);
            most_unanswered = std::max(most_unanswered, unanswered.size());
        } else if (p.cmd == kSmppEnquireLink) {
            out += smpp_pdu(kSmppEnquireLink | kSmppResp, 0, p.seq);
        }
    }
    void answer_reports()
    {
        for (uint32_t seq : unanswered)
            out += smpp_pdu(kSmppDeliverSm | kSmppResp, 0, seq, std::string("\0", 1));
        unanswered.clear();
    }
    // One turn: writes what it can, reads what came; a full window of reports, or a quiet
    // moment, is answered at once. False when the connection ended or the stream broke.
    bool turn()
    {
        submit_more();
        pollfd p = {fd, (short)(POLLIN | (out.empty() ? 0 : POLLOUT)), 0};
        int ready = poll(&p, 1, 20);
        if (ready == 0 && !unanswered.empty())
            answer_reports();
        while (!out.empty()) {
            ssize_t n = write(fd, out.data(), out.size());
            if (n <= 0)
                break;
            out.erase(0, (size_t)n);
        }
        char buf[65536];
        for (;;) {
            ssize_t n = read(fd, buf, sizeof buf);
            if (n == 0)
                return false;
            if (n < 0)
                break;
            in.add(buf, (size_t)n);
        }
        SmppPdu pdu;
        while (in.next(&pdu))
            take(pdu);
        if ((int)unanswered.size() >= kWindow)
            answer_reports();
        return !in.bad();
    }
    bool all_receipted() const
    {
        for (const std::string &id : accepted)
            if (receipts.count(id) == 0)
                return false;
        return sent == kMessages && submitted.empty();
    }
};

class ReportWindow : public ZovdRelay, public testing::WithParamInterface<bool> {
protected:
    ReportWindow() : ZovdRelay(ZOVD_BIN, "zovdrptwin", 0x6D800000) {}
};

// false: one session throughout; true: the ESME drops its connection (reports unanswered)
// after a third of the receipts, and binds again.
TEST_P(ReportWindow, ReportsKeepTheWindowAndSubmitAnswersTheirOrder)
{
    if (!node_installed())
        GTEST_SKIP() << "node is not installed";
    bool drop = GetParam();
    int inport = free_port();
    int outport = free_port();
    ASSERT_GT(inport, 0);
    ASSERT_GT(outport, 0);
    SmscSink smsc;
    ASSERT_TRUE(smsc.start(outport));
    smsc.command("receipts DELIVRD 2");
    write_file(dir_ / "users.txt", "esme secret\n");
    write_file(dir_ / "routes.txt", "%467 out\n");
    config("DLR_DELAY=0\nROUTING=" + (dir_ / "routes.txt").string() +
           "\nCONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
           std::to_string(inport) + "\nINSTANCES=1\nWINDOWSIZE=" + std::to_string(kWindow) +
           "\nUSERS=" + (dir_ / "users.txt").string() +
           "\n>\nCONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" +
           std::to_string(outport) + "\nINSTANCES=1\nUSERNAME=gw\nPASSWORD=pw\nRETRYTIME=1\n" +
           "MAXFAILEDCONNECTS=0\nWINDOWSIZE=20\n>\n");
    ASSERT_TRUE(start()) << logs();

    Esme esme;
    ASSERT_TRUE(esme.bind(inport)) << logs();
    bool dropped = false;
    auto quiet_since = std::chrono::steady_clock::now();
    size_t last = 0;
    while (!esme.all_receipted()) {
        ASSERT_TRUE(esme.turn()) << "stream broke (" << esme.in.why << ") or closed\n" << logs();
        ASSERT_LE(esme.most_unanswered, (size_t)kWindow) << "more reports unanswered than the window";
        ASSERT_EQ(esme.order_fault, "");
        if (drop && !dropped && esme.receipts.size() >= kMessages / 3) {
            // Gone without a word, reports unanswered; its submits in flight are sent again.
            dropped = true;
            int again = 0;
            for (auto &[seq, n] : esme.submitted)
                again = again == 0 ? n : std::min(again, n);
            esme.sent = esme.submitted.empty() ? esme.sent : again;
            esme.submitted.clear();
            esme.answered_upto = 0;
            esme.drop();
            ASSERT_TRUE(esme.bind(inport)) << logs();
        }
        size_t progress = esme.receipts.size() + esme.accepted.size();
        if (progress != last) {
            last = progress;
            quiet_since = std::chrono::steady_clock::now();
        }
        ASSERT_LT(std::chrono::steady_clock::now() - quiet_since, 30s)
            << esme.accepted.size() << " accepted, " << esme.receipts.size() << " receipted\n"
            << logs();
    }
    int twice = 0;
    for (const auto &[id, n] : esme.receipts)
        twice += n > 1;
    // Reports unanswered at the drop come again; on one session none does.
    if (!drop) {
        EXPECT_EQ(twice, 0);
    }
    EXPECT_GE(esme.accepted.size(), (size_t)kMessages);
}

INSTANTIATE_TEST_SUITE_P(Sessions, ReportWindow, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &info) {
                             return info.param ? std::string("DroppedAndBoundAgain")
                                               : std::string("OneSession");
                         });

} // namespace
