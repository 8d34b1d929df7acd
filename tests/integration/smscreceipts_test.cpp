// Receipts from an SMSC that the test scripts byte by byte, through zovd to an MGP
// application that fetches its reports: a receipt that came ahead of its submit response on
// a session that then ended reaches the application once, through its delivery after the
// rebind; a transmitter and a receiver bound to one SMSC as one system id match their
// receipts without DLR_CONNECTORS, and two system ids at one address are named in a warning.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "message/mgp.h"
#include "message/mgpkeys.h"
#include "support/mgpclient.h"
#include "support/netutil.h"
#include "support/peerconn.h"
#include "support/rawsmpp.h"
#include "support/testutil.h"
#include "support/zovdproc.h"

namespace {

using namespace std::chrono_literals;

constexpr int kSendMessage = 2, kGetFirstMessage = 29, kConfirmMessage = 30, kResp = 100;
constexpr uint32_t kBindReceiver = 0x1, kBindTransmitter = 0x2, kBindTransceiver = 0x9;

using Clock = std::chrono::steady_clock;

// What is left of the time until end, none when it has passed.
std::chrono::milliseconds left_until(Clock::time_point end)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

// The SMSC's end of one session: PDUs framed as they come, enquire_link answered on the
// way, and every deliver_sm_resp noted by sequence number.
class SmscSession {
public:
    explicit SmscSession(int fd) : fd_(fd) {}
    ~SmscSession()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    SmscSession(const SmscSession &) = delete;
    SmscSession &operator=(const SmscSession &) = delete;

    bool ok() const { return fd_ >= 0; }
    bool ended() const { return ended_; }

    bool send(const std::string &pdu)
    {
        size_t off = 0;
        while (off < pdu.size()) {
            ssize_t n = ::send(fd_, pdu.data() + off, pdu.size() - off, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            off += (size_t)n;
        }
        return true;
    }
    // No more from the SMSC; what zovd still writes can be read.
    void shutdown_write() { shutdown(fd_, SHUT_WR); }

    // The next PDU other than an enquire_link, within limit; false at a time-out or the end
    // of the stream.
    bool next(SmppPdu *pdu, std::chrono::milliseconds limit)
    {
        auto end = Clock::now() + limit;
        for (;;) {
            while (framer_.next(pdu)) {
                if (pdu->cmd == kSmppEnquireLink) {
                    send(smpp_pdu(kSmppEnquireLink | kSmppResp, 0, pdu->seq));
                    continue;
                }
                if (pdu->cmd == (kSmppDeliverSm | kSmppResp))
                    deliver_resps[pdu->seq].push_back(pdu->status);
                return true;
            }
            auto left = left_until(end);
            if (ended_ || framer_.bad() || left.count() <= 0)
                return false;
            pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, (int)left.count()) <= 0)
                continue;
            char buf[4096];
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0)
                ended_ = true;
            else
                framer_.add(buf, (size_t)n);
        }
    }
    // The next PDU of command cmd, passing over others; false when none came within limit.
    bool expect(uint32_t cmd, SmppPdu *pdu, std::chrono::milliseconds limit = 30s)
    {
        auto end = Clock::now() + limit;
        while (next(pdu, left_until(end)))
            if (pdu->cmd == cmd)
                return true;
        return false;
    }
    // Reads the bind that opens the session and accepts it; the bind's command id, 0 when
    // none came.
    uint32_t accept_bind()
    {
        SmppPdu bind;
        if (!next(&bind, 30s) ||
            (bind.cmd != kBindReceiver && bind.cmd != kBindTransmitter && bind.cmd != kBindTransceiver))
            return 0;
        system_id = bind.body.substr(0, bind.body.find('\0'));
        send(smpp_pdu(bind.cmd | kSmppResp, 0, bind.seq, std::string("smsc\0", 5)));
        return bind.cmd;
    }
    // Takes the next submit_sm and, with answer, accepts it under the message id that
    // smsc_id gives its destination; the destination, "" when no submit came.
    std::string take_submit(bool answer)
    {
        SmppPdu submit;
        if (!expect(kSmppSubmitSm, &submit))
            return "";
        // service_type, then source and destination, each after its ton and npi.
        const std::string &b = submit.body;
        size_t at = b.find('\0');
        at = at == std::string::npos ? at : b.find('\0', at + 3);
        size_t end = at == std::string::npos ? at : b.find('\0', at + 3);
        if (end == std::string::npos)
            return "";
        std::string dest = b.substr(at + 3, end - at - 3);
        submit_seq = submit.seq;
        if (answer && !answer_submit(dest))
            return "";
        return dest;
    }
    // Accepts the submit_sm taken last, of the message to dest.
    bool answer_submit(const std::string &dest)
    {
        return send(smpp_pdu(kSmppSubmitSm | kSmppResp, 0, submit_seq, smsc_id(dest) + '\0'));
    }
    // The SMSC's id for the message to dest: 7 and the last three digits.
    static std::string smsc_id(const std::string &dest)
    {
        return "7" + dest.substr(dest.size() < 3 ? 0 : dest.size() - 3);
    }
    // Sends, as sequence number seq, the receipt of stat (DELIVRD, ENROUTE) for the message
    // from 4600000 to dest.
    bool send_receipt(const std::string &dest, uint32_t seq, const std::string &stat = "DELIVRD")
    {
        std::string text = smpp_receipt_text(smsc_id(dest));
        text.replace(text.find("stat:DELIVRD"), 12, "stat:" + stat);
        return send(smpp_pdu(kSmppDeliverSm, 0, seq, smpp_message_body(dest, "4600000", text, 0x04)));
    }
    // Reads on until the deliver_sm_resp of seq has come (true) or limit passes.
    bool answered(uint32_t seq, std::chrono::milliseconds limit = 30s)
    {
        auto end = Clock::now() + limit;
        SmppPdu pdu;
        while (deliver_resps.count(seq) == 0 &&
               next(&pdu, left_until(end))) {
        }
        return deliver_resps.count(seq) > 0;
    }

    std::string system_id;
    uint32_t submit_seq = 0;
    std::map<uint32_t, std::vector<uint32_t>> deliver_resps;

private:
    int fd_;
    SmppFramer framer_;
    bool ended_ = false;
};

class SmscReceipts : public ZovdProcess {
protected:
    SmscReceipts() : ZovdProcess(ZOVD_BIN, "zovdsmscrcpt", 0x7D500000) {}

    PeerListener smsc_;
    MgpClient alice_;
    int port_ = 0;
    // What alice fetched: every message, and the reports' status by the id of the message
    // each reports on.
    std::vector<MgpOp> fetched_;
    std::map<std::string, std::vector<std::string>> reports_;

    // zovd with the MGP connector `mgp' (user alice, logged in), the outgoing SMPP
    // connectors conns, the routing file's lines routes and the general settings general.
    void start(const std::string &routes, const std::string &conns, const std::string &general = "")
    {
        ASSERT_GT(smsc_.port, 0);
        port_ = free_port();
        ASSERT_GT(port_, 0);
        write_file(dir_ / "users.txt", "alice secret\n");
        write_file(dir_ / "routes.txt", routes);
        config(general + "LOGLEVEL=DEBUG\nDLR_DELAY=0\nROUTING=" + (dir_ / "routes.txt").string() +
               "\nCONNECTOR mgp <\nPROTOCOL=MGP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" + std::to_string(port_) +
               "\nINSTANCES=2\nUSERS=" + (dir_ / "users.txt").string() + "\n>\n" + conns);
        start_daemon(0);
        ASSERT_TRUE(alice_.connect(port_));
        ASSERT_EQ(alice_.logon("alice", "secret").rc(), 0) << logs();
    }
    // An outgoing SMPP connector to the scripted SMSC.
    std::string outgoing(const std::string &name, const std::string &extra) const
    {
        return "CONNECTOR " + name + " <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" +
               std::to_string(smsc_.port) + "\nINSTANCES=1\nPASSWORD=pw\nRETRYTIME=1\nMAXFAILEDCONNECTS=0\n" +
               extra + ">\n";
    }
    // alice submits to dest asking for every report, the intermediate ones too; the
    // message's id.
    std::string submit(const std::string &dest)
    {
        MgpOp r = alice_.call(kSendMessage, {{MGP_KEY_SOURCEADDR, "4600000"}, {MGP_KEY_DESTADDR, dest},
                                             {MGP_KEY_MESSAGE, "report me"}, {MGP_KEY_DLR, "3"}});
        EXPECT_EQ(r.op, kSendMessage + kResp);
        EXPECT_EQ(r.rc(), 0) << logs();
        return r.rc() == 0 ? r.get(MGP_KEY_ID) : "";
    }
    // Fetches and confirms what waits for alice, until a delivered report on the message id
    // has come (true) or limit passes.
    bool delivered(const std::string &id, std::chrono::milliseconds limit = 30s)
    {
        auto seen = [&] {
            const std::vector<std::string> &r = reports_[id];
            return std::find(r.begin(), r.end(), kDelivered) != r.end();
        };
        // A fetch every 10 ms at most: each one is a few lines of the daemon's log.
        auto next_fetch = Clock::now();
        return wait_until([&] {
            if (Clock::now() < next_fetch)
                return false;
            next_fetch = Clock::now() + 10ms;
            MgpOp m = alice_.call(kGetFirstMessage);
            if (m.has(MGP_KEY_ID)) {
                fetched_.push_back(m);
                if (m.get(MGP_KEY_MSGTYPE) == std::to_string(MGP_MSGTYPE_DLR))
                    reports_[m.get(MGP_KEY_ORIGID)].push_back(m.get(MGP_KEY_STATUS));
                MgpOptions confirm = {{MGP_KEY_ID, m.get(MGP_KEY_ID)}, {MGP_KEY_RETCODE, "0"}};
                EXPECT_EQ(alice_.call(kConfirmMessage, confirm).rc(), 0);
            }
            return seen();
        }, limit);
    }
    // The reports on id with status, as counted so far.
    int reports(const std::string &id, int status)
    {
        const std::vector<std::string> &r = reports_[id];
        return (int)std::count(r.begin(), r.end(), std::to_string(status));
    }

    const std::string kDelivered = std::to_string(MGP_STATUS_DELIVERED);
};

// The line of text that holds what, "" when none does.
std::string line_with(const std::string &text, const std::string &what)
{
    size_t at = text.find(what);
    if (at == std::string::npos)
        return "";
    size_t start = text.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    return text.substr(start, text.find('\n', at) - start);
}

// The SMSC sends a receipt ahead of its submit response, and the session ends before zovd
// could answer that receipt. Unanswered, it is delivered again after the rebind, and only
// that delivery reaches the application.
struct PendingCase {
    const char *name;
    // The submit response follows the receipt before the end; else the message goes
    // unanswered and is submitted again.
    bool answered;
    // The first receipt's stat and its report's status. An intermediate one keeps the
    // message's record, so a copy sent on at the session's end would not use it up: the
    // redelivery would then reach the application a second time.
    const char *stat;
    int status;
};

void PrintTo(const PendingCase &c, std::ostream *os) { *os << c.name; }

class PendingReceipt : public SmscReceipts, public testing::WithParamInterface<PendingCase> {};

TEST_P(PendingReceipt, CountsOnceThroughItsDeliveryAfterTheRebind)
{
    const PendingCase &c = GetParam();
    // The application's own number takes what the SMSC delivers to it. No expiry pass runs
    // during the test: a receipt left waiting meets the end of its session, not a pass that
    // would send it on first.
    ASSERT_NO_FATAL_FAILURE(start("%4670 out\n%4600000 mgp USERNAME=alice\n",
                                  outgoing("out", "USERNAME=gw\n"), "EXPIRE_INTERVAL=3600\n"));
    std::string id = submit("46700001");
    ASSERT_FALSE(id.empty());

    SmscSession first(smsc_.accept_within(30000));
    ASSERT_TRUE(first.ok()) << logs();
    ASSERT_NE(first.accept_bind(), 0u) << logs();
    std::string dest = first.take_submit(false);
    ASSERT_EQ(dest, "46700001") << logs();
    ASSERT_TRUE(first.send_receipt(dest, 1, c.stat));
    if (c.answered) {
        ASSERT_TRUE(first.answer_submit(dest));
    }
    // zovd answers in order: once the enquire_link is answered, all before it was read.
    ASSERT_TRUE(first.send(smpp_pdu(kSmppEnquireLink, 0, 2)));
    SmppPdu pdu;
    ASSERT_TRUE(first.expect(kSmppEnquireLink | kSmppResp, &pdu)) << logs();
    first.shutdown_write();
    while (first.next(&pdu, 30s)) {
    }
    ASSERT_TRUE(first.ended()) << "zovd kept the session open\n" << logs();
    EXPECT_TRUE(first.deliver_resps.empty()) << "the receipt was answered on the ended session";

    // Another message, whose report comes last: whatever the first receipt left behind has
    // reached the application by then.
    std::string later = submit("46700002");
    ASSERT_FALSE(later.empty());
    SmscSession second(smsc_.accept_within(30000));
    ASSERT_TRUE(second.ok()) << "no rebind\n" << logs();
    ASSERT_NE(second.accept_bind(), 0u) << logs();
    std::vector<std::string> submitted;
    for (size_t n = c.answered ? 1 : 2; submitted.size() < n;) {
        std::string d = second.take_submit(true);
        ASSERT_FALSE(d.empty()) << logs();
        submitted.push_back(d);
    }
    std::sort(submitted.begin(), submitted.end());
    // The unanswered message again, besides the later one.
    std::vector<std::string> expected = {"46700002"};
    if (!c.answered)
        expected.insert(expected.begin(), "46700001");
    EXPECT_EQ(submitted, expected);
    ASSERT_TRUE(second.send_receipt(dest, 1, c.stat));
    uint32_t last = 1;
    if (c.status != MGP_STATUS_DELIVERED) {
        ASSERT_TRUE(second.send_receipt(dest, ++last));
    }
    ASSERT_TRUE(delivered(id)) << logs();
    ASSERT_TRUE(second.send_receipt("46700002", ++last));
    ASSERT_TRUE(delivered(later)) << logs();
    ASSERT_TRUE(second.answered(last)) << logs();

    EXPECT_EQ(reports(id, c.status), 1) << logs();
    EXPECT_EQ(reports(id, MGP_STATUS_DELIVERED), 1);
    for (uint32_t seq = 1; seq <= last; seq++)
        EXPECT_EQ(second.deliver_resps[seq], std::vector<uint32_t>{0}) << "receipt " << seq;
    // Nothing else: neither another report nor the first receipt as a message of its own.
    EXPECT_EQ(fetched_.size(), last);
}

INSTANTIATE_TEST_SUITE_P(
    Sessions, PendingReceipt,
    testing::Values(PendingCase{"SubmitUnanswered", false, "DELIVRD", MGP_STATUS_DELIVERED},
                    PendingCase{"SubmitAnsweredAfterTheReceipt", true, "ENROUTE", MGP_STATUS_RELAYED}),
    [](const testing::TestParamInfo<PendingCase> &i) { return std::string(i.param.name); });

// A transmitter and a receiver connector to one SMSC address, without DLR_CONNECTORS: the
// submit leaves on the transmitter bind and its receipt comes on the receiver bind.
struct PairCase {
    const char *name;
    const char *rx_user;
    bool one_smsc; // one system id: the receipts are matched, and no warning
};

void PrintTo(const PairCase &c, std::ostream *os) { *os << c.name; }

class SmscReceiptPair : public SmscReceipts, public testing::WithParamInterface<PairCase> {};

TEST_P(SmscReceiptPair, ReceiptOnTheReceiverBind)
{
    const PairCase &c = GetParam();
    std::string receiver = std::string("MODE=RX\nSTATIC=1\nUSERNAME=") + c.rx_user + "\n";
    ASSERT_NO_FATAL_FAILURE(
        start("%4670 tx\n", outgoing("tx", "MODE=TX\nUSERNAME=gw\n") + outgoing("rx", receiver)));
    const std::string warning = "bind to the same SMSC address 127.0.0.1:" + std::to_string(smsc_.port) +
                                " with different system ids";
    // The reading that the start waited for is done: its warning is written by now.
    std::string line = line_with(logs(), warning);
    EXPECT_EQ(!line.empty(), !c.one_smsc) << logs();
    if (!c.one_smsc) {
        EXPECT_TRUE(contains(line, ": tx and rx bind") || contains(line, ": rx and tx bind")) << line;
    }

    std::string id = submit("46700001");
    ASSERT_FALSE(id.empty());
    // The receiver binds at the start, the transmitter for the message: either may come first.
    std::map<uint32_t, std::unique_ptr<SmscSession>> binds;
    for (int i = 0; i < 2; i++) {
        auto s = std::make_unique<SmscSession>(smsc_.accept_within(30000));
        ASSERT_TRUE(s->ok()) << logs();
        uint32_t cmd = s->accept_bind();
        binds[cmd] = std::move(s);
    }
    ASSERT_EQ(binds.count(kBindTransmitter), 1u) << logs();
    ASSERT_EQ(binds.count(kBindReceiver), 1u) << logs();
    SmscSession &tx = *binds[kBindTransmitter];
    SmscSession &rx = *binds[kBindReceiver];
    EXPECT_EQ(rx.system_id, c.rx_user);

    ASSERT_EQ(tx.take_submit(true), "46700001") << logs();
    ASSERT_TRUE(rx.send_receipt("46700001", 1));
    ASSERT_TRUE(rx.answered(1)) << logs();
    EXPECT_EQ(rx.deliver_resps[1], std::vector<uint32_t>{0});
    const std::string hint = "fit messages sent through `tx'";
    if (c.one_smsc) {
        ASSERT_TRUE(delivered(id)) << logs();
        // A report that came twice would be fetched before this later one.
        std::string later = submit("46700002");
        ASSERT_EQ(tx.take_submit(true), "46700002") << logs();
        ASSERT_TRUE(rx.send_receipt("46700002", 2));
        ASSERT_TRUE(delivered(later)) << logs();
        EXPECT_EQ(reports(id, MGP_STATUS_DELIVERED), 1);
        EXPECT_EQ(fetched_.size(), 2u);
        std::string all = logs();
        EXPECT_FALSE(contains(all, hint) || contains(all, "unmatched")) << all;
    } else {
        // Two accounts: the receipt fits no message of the receiver's own.
        ASSERT_TRUE(wait_until([&] { return contains(logs(), hint); }, 30s)) << logs();
        EXPECT_FALSE(delivered(id, 0ms));
        EXPECT_TRUE(reports_[id].empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Accounts, SmscReceiptPair,
                         testing::Values(PairCase{"OneSystemId", "gw", true},
                                         PairCase{"TwoSystemIds", "gw2", false}),
                         [](const testing::TestParamInfo<PairCase> &i) { return std::string(i.param.name); });

}  // namespace
