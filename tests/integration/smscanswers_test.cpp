// zovd as a process in front of a scripted SMSC that stops reading: what zovd answers on
// the SMSC's session (receipts, mobile-originated messages) piles up in a full connection,
// and receipts that came before their submit response are answered later, by another
// thread than the session's reader. Every byte must still reach the SMSC in whole PDUs,
// each deliver_sm answered exactly once.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "message/mgpkeys.h"
#include "support/mgpclient.h"
#include "support/netutil.h"
#include "support/peerconn.h"
#include "support/rawsmpp.h"
#include "support/testutil.h"
#include "support/zovdproc.h"

namespace {

using namespace std::chrono_literals;

constexpr int kSendMessage = 2, kResp = 100;

class SmscAnswers : public ZovdProcess {
protected:
    SmscAnswers() : ZovdProcess(ZOVD_BIN, "zovdsmscans", 0x6E000000) {}
};

// The SMSC end of zovd's session, read and written without blocking: bytes to write wait
// in out, what arrives is framed.
struct SmscEnd {
    int fd = -1;
    std::string out;
    SmppFramer in;
    std::map<uint32_t, int> answers;       // deliver_sm_resp, enquire_link_resp per sequence number
    std::map<uint32_t, uint32_t> statuses; // the last one's status
    std::vector<SmppPdu> submits;
    std::vector<SmppPdu> others; // the bind, and whatever else zovd sends

    ~SmscEnd()
    {
        if (fd >= 0)
            close(fd);
    }
    // Writes what it can of out; false when the connection failed.
    bool flush()
    {
        while (!out.empty()) {
            ssize_t n = write(fd, out.data(), out.size());
            if (n < 0)
                return errno == EAGAIN || errno == EWOULDBLOCK;
            out.erase(0, (size_t)n);
        }
        return true;
    }
    // Reads what is there and takes each whole PDU: answers counted, enquire_link answered,
    // submits and the rest kept. False when the connection ended or the stream broke.
    bool drain()
    {
        char buf[65536];
        for (;;) {
            ssize_t n = read(fd, buf, sizeof buf);
            if (n == 0)
                return false;
            if (n < 0)
                return errno == EAGAIN || errno == EWOULDBLOCK;
            in.add(buf, (size_t)n);
            SmppPdu p;
            while (in.next(&p)) {
                if (p.cmd == (kSmppDeliverSm | kSmppResp) || p.cmd == (kSmppEnquireLink | kSmppResp)) {
                    answers[p.seq]++;
                    statuses[p.seq] = p.status;
                } else if (p.cmd == kSmppEnquireLink) {
                    out += smpp_pdu(kSmppEnquireLink | kSmppResp, 0, p.seq);
                } else if (p.cmd == kSmppSubmitSm) {
                    submits.push_back(p);
                } else {
                    others.push_back(p);
                }
            }
            if (in.bad())
                return false;
        }
    }
    // Waits up to ms for the socket to take bytes (when out holds some) or give some; false
    // when nothing happened.
    bool wait(int ms, bool want_in)
    {
        pollfd p = {fd, (short)((want_in ? POLLIN : 0) | (out.empty() ? 0 : POLLOUT)), 0};
        return poll(&p, 1, ms) > 0;
    }
};

// The SMSC takes 100 messages that ask for receipts and answers none yet. Not reading any
// more, it sends each message's receipt, then thousands of mobile-originated messages and
// enquire_links with the submit responses among them: the receipts wait for those, and
// are answered when they come, while zovd's answers to the others fill the connection. Then
// the SMSC reads: every PDU frames and every deliver_sm has one answer, with success.
TEST_F(SmscAnswers, AnswersPiledUpInAFullConnectionReachTheSmscWholeAndOnce)
{
    PeerListener smsc;
    ASSERT_GT(smsc.port, 0);
    int small = 4096;
    setsockopt(smsc.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    int mgp = free_port();
    ASSERT_GT(mgp, 0);
    write_file(dir_ / "users.txt", "alice secret\n");
    write_file(dir_ / "routes.txt", "%4670 out\n%4699 sink\n");
    config("ROUTING=" + (dir_ / "routes.txt").string() +
           "\nCONNECTOR mgp <\nPROTOCOL=MGP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
           std::to_string(mgp) + "\nINSTANCES=1\nUSERS=" + (dir_ / "users.txt").string() +
           "\n>\nCONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" +
           std::to_string(smsc.port) +
           // A sanitizer's build takes a minute to read the flood that the submit
           // responses come in: they may keep it waiting that long.
           "\nINSTANCES=1\nWINDOWSIZE=100\nOPSENTEXPIRES=600\nUSERNAME=gw\nPASSWORD=pw\n>\n"
           // Mobile-originated messages wait in the queue of a connector that never connects.
           "CONNECTOR sink <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:9\nINSTANCES=1\n"
           "USERNAME=gw\nPASSWORD=pw\n>\n");
    start_daemon(0);

    const int kMessages = 100, kMo = 2000, kLinks = 150;
    MgpClient alice;
    ASSERT_TRUE(alice.connect(mgp));
    ASSERT_EQ(alice.logon("alice", "secret").rc(), 0) << logs();
    for (int k = 0; k < kMessages; k++) {
        MgpOp r = alice.call(kSendMessage, {{MGP_KEY_SOURCEADDR, "4600000"},
                                            {MGP_KEY_DESTADDR, "4670000" + std::to_string(k)},
                                            {MGP_KEY_MESSAGE, "m" + std::to_string(k)},
                                            {MGP_KEY_DLR, "1"}});
        ASSERT_EQ(r.op, kSendMessage + kResp);
        ASSERT_EQ(r.rc(), 0) << logs();
    }
    SmscEnd end;
    // zovd connects once it has something to send.
    end.fd = smsc.accept_within(30000);
    ASSERT_GE(end.fd, 0) << logs();
    setsockopt(end.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    fcntl(end.fd, F_SETFL, fcntl(end.fd, F_GETFL) | O_NONBLOCK);
    ASSERT_TRUE(wait_until([&] {
        end.wait(100, true);
        end.drain();
        return !end.others.empty();
    }, 30000ms)) << logs();
    const SmppPdu &bind = end.others.front();
    end.out += smpp_pdu(bind.cmd | kSmppResp, 0, bind.seq, std::string("smsc\0", 5));

    ASSERT_TRUE(wait_until([&] {
        end.flush();
        end.wait(100, true);
        end.drain();
        return end.submits.size() >= (size_t)kMessages;
    }, 30000ms)) << end.submits.size() << " submits\n" << logs();
    ASSERT_FALSE(end.in.bad()) << end.in.why;

    // Receipts first, each waiting for its submit response.
    std::vector<uint32_t> asked;
    uint32_t seq = 1000;
    auto id = [](int k) { return "R" + std::to_string(4200 + k); };
    for (int k = 0; k < kMessages; k++) {
        asked.push_back(seq);
        end.out += smpp_pdu(kSmppDeliverSm, 0, seq++,
                            smpp_message_body("4670000" + std::to_string(k), "4600000",
                                              smpp_receipt_text(id(k)), 0x04));
    }
    auto respond = [&](int k) {
        end.out += smpp_pdu(kSmppSubmitSm | kSmppResp, 0, end.submits[k].seq, id(k) + '\0');
    };
    for (int i = 0; i < kMo; i++) {
        // The submit responses come spread over the second half, the part that fills the
        // connection: some while zovd's answers are cut at a full socket.
        if (i >= kMo / 2 && (i - kMo / 2) % (kMo / 2 / kMessages) == 0 &&
            (i - kMo / 2) / (kMo / 2 / kMessages) < kMessages)
            respond((i - kMo / 2) / (kMo / 2 / kMessages));
        asked.push_back(seq);
        end.out += smpp_pdu(kSmppDeliverSm, 0, seq++,
                            smpp_message_body("4600001", "4699000", "mo " + std::to_string(i)));
        // Answers that cost zovd nothing but bytes: 4.8 MB of them, past what a loopback
        // connection holds with the kernel's default buffer limits.
        for (int j = 0; j < kLinks; j++) {
            asked.push_back(seq);
            end.out += smpp_pdu(kSmppEnquireLink, 0, seq++);
        }
    }

    // Written as long as zovd reads, not reading: until it all went, or zovd stopped
    // reading with its answers unread.
    while (!end.out.empty()) {
        ASSERT_TRUE(end.flush());
        if (!end.out.empty() && !end.wait(2000, false))
            break;
    }
    // Then read, writing the rest, until every deliver_sm has its answer.
    auto all_answered = [&] {
        for (uint32_t s : asked)
            if (end.answers.count(s) == 0)
                return false;
        return true;
    };
    auto deadline = std::chrono::steady_clock::now() + 300s;
    while (!all_answered() && std::chrono::steady_clock::now() < deadline) {
        ASSERT_TRUE(end.flush());
        end.wait(200, true);
        ASSERT_TRUE(end.drain()) << (end.in.bad() ? "out of step: " + end.in.why : "closed") << "\n"
                                 << logs();
    }
    EXPECT_FALSE(end.in.bad()) << end.in.why;
    int missing = 0, twice = 0, refused = 0;
    for (uint32_t s : asked) {
        missing += end.answers.count(s) == 0;
        twice += end.answers[s] > 1;
        refused += end.statuses[s] != 0;
    }
    EXPECT_EQ(missing, 0) << logs();
    EXPECT_EQ(twice, 0);
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(end.answers.size(), asked.size()) << "answers to deliver_sm nobody sent";
}

} // namespace
