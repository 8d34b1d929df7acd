// An SMTP server session whose client sends its mails back to back, without reading the
// answers in between: the messages of what one read holds are saved together, every
// answer leaves in command order, a mail is accepted only once all its messages are
// durable, and a save group that fails refuses exactly the mails whose messages it held.
#include <gtest/gtest.h>

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "connector/ccqueue.h"
#include "connector/connector.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "runtime/dirs.h"
#include "runtime/io.h"
#include "runtime/memory.h"
#include "store/qedb.h"
#include "support/ccqueuefixture.h"
#include "support/groupgate.h"
#include "support/intakefixture.h"
#include "support/testutil.h"
#include "web/smtp.h"

namespace {

// One transaction: the mail's text to each recipient number.
std::string mail(const std::vector<std::string> &rcpts, const std::string &text)
{
    std::string out = "MAIL FROM:<4600000@b.org>\r\n";
    for (const std::string &r : rcpts)
        out += "RCPT TO:<" + r + "@x.org>\r\n";
    return out + "DATA\r\nSubject: s\r\n\r\n" + text + "\r\n.\r\n";
}

// The replies the session gives a transaction of n recipients, up to its mail's answer.
std::vector<std::string> envelope_replies(size_t n)
{
    std::vector<std::string> out = {"250 ok"};
    out.insert(out.end(), n, "250 ok");
    out.push_back("354 Enter mail \".\" ends");
    return out;
}

// The ids a mail's answer names, or {} when it is no acceptance.
std::vector<std::string> accepted_ids(const std::string &reply)
{
    const std::string head = "250 Message accepted (id=";
    if (reply.rfind(head, 0) != 0 || reply.back() != ')')
        return {};
    std::vector<std::string> ids;
    std::string list = reply.substr(head.size(), reply.size() - head.size() - 1);
    for (size_t at = 0;;) {
        size_t comma = list.find(',', at);
        ids.push_back(list.substr(at, comma - at));
        if (comma == std::string::npos)
            return ids;
        at = comma + 1;
    }
}

class SmtpIntake : public SessionIntakeTest {
protected:
    SmtpIntake() : SessionIntakeTest(PROTOCOL_SMTP, "mail1") {}
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(open_session(smtp_func_setup));
        // A client on this host may send to any recipient.
        t_.cc->remoteip = xstrdup("127.0.0.1");
        server_ = std::thread([this] { smtp_server(ct_); });
        EXPECT_EQ(reply().substr(0, 4), "220 ");
        send("EHLO client.test\r\n");
        EXPECT_EQ(reply(), "250 ok");
    }
    void TearDown() override
    {
        if (server_.joinable()) {
            shutdown(peer_fd_, SHUT_RDWR);
            server_.join();
        }
        close_session();
        if (peer_fd_ >= 0)
            close(peer_fd_);
    }
    void send(const std::string &bytes)
    {
        for (size_t off = 0; off < bytes.size();) {
            ssize_t w = ::send(peer_fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            ASSERT_GT(w, 0);
            off += (size_t)w;
        }
    }
    // The last line of the next whole reply; "" when none came in time.
    std::string reply(std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            for (size_t start = 0, nl; (nl = buf_.find("\r\n", start)) != std::string::npos;
                 start = nl + 2) {
                if (nl - start >= 4 && buf_[start + 3] == ' ') {
                    std::string r = buf_.substr(start, nl - start);
                    buf_.erase(0, nl + 2);
                    return r;
                }
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            pollfd p{peer_fd_, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, (int)left.count()) <= 0)
                return "";
            char tmp[4096];
            ssize_t n = recv(peer_fd_, tmp, sizeof tmp, 0);
            if (n <= 0)
                return "";
            buf_.append(tmp, (size_t)n);
        }
    }
    std::vector<std::string> replies(size_t n)
    {
        std::vector<std::string> out;
        for (size_t i = 0; i < n; i++)
            out.push_back(reply());
        return out;
    }
    // QUIT, its answer, and the session's end.
    void quit()
    {
        send("QUIT\r\n");
        EXPECT_EQ(reply(), "221 Closing connection");
        server_.join();
    }
    // The ids of the queued messages, sorted: the queue's order is not the answer's.
    std::vector<std::string> queued_ids()
    {
        std::vector<std::string> ids;
        for (QE *qe : queued_entries(out_.conn))
            ids.push_back(qe_id_s(qe));
        std::sort(ids.begin(), ids.end());
        return ids;
    }
    std::vector<std::string> queued_texts()
    {
        std::vector<std::string> texts;
        for (QE *qe : queued_entries(out_.conn)) {
            const char *m = qe_option_get(qe, MGP_KEY_MESSAGE);
            texts.push_back(m != nullptr ? m : "");
        }
        return texts;
    }

    std::thread server_;
    std::string buf_;
};

// Transactions written at once, a NOOP, a mail to two recipients and an RSET among them:
// every command is answered once, in order; each mail's answer names its messages as they
// are queued, in arrival order. The saves of what one read holds are made before any of
// them is queued; an RSET answers everything before it first, so that only the saves
// after it find messages queued.
TEST_F(SmtpIntake, MailsSentBackToBackAreAnsweredInOrderOnceSaved)
{
    intake_saves_seen_queued = 0;
    qe_db_backend_save = intake_save_watching_queue;
    struct Row {
        std::vector<std::string> rcpts; // empty: a NOOP, or with text "RSET" an RSET
        std::string text;
    };
    const std::vector<Row> rows = {
        {{"4670001"}, "one"},
        {{"4670002", "4670003"}, "two"},
        {{}, "NOOP"},
        {{"4670004"}, "three"},
        {{}, "RSET"},
        {{"4670005", "4670006"}, "four"},
        {{"4670007"}, "five"},
    };
    std::string burst;
    std::vector<std::string> want;
    for (const Row &r : rows) {
        if (r.rcpts.empty()) {
            burst += r.text + "\r\n";
            want.push_back(r.text == "RSET" ? "250 Reset state" : "250 ok");
            continue;
        }
        burst += mail(r.rcpts, r.text);
        std::vector<std::string> env = envelope_replies(r.rcpts.size());
        want.insert(want.end(), env.begin(), env.end());
        want.push_back("accepted " + std::to_string(r.rcpts.size()));
    }
    send(burst);
    std::vector<std::string> got = replies(want.size());
    std::vector<std::string> ids;
    for (size_t i = 0; i < want.size(); i++) {
        SCOPED_TRACE(i);
        if (want[i].rfind("accepted ", 0) == 0) {
            std::vector<std::string> named = accepted_ids(got[i]);
            EXPECT_EQ(std::to_string(named.size()), want[i].substr(9)) << got[i];
            ids.insert(ids.end(), named.begin(), named.end());
        } else {
            EXPECT_EQ(got[i], want[i]);
        }
    }
    ASSERT_NO_FATAL_FAILURE(quit());
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(queued_ids(), ids);
    EXPECT_EQ(queued_texts(), (std::vector<std::string>{"one", "two", "two", "three", "four",
                                                        "four", "five"}));
    EXPECT_EQ(intake_saves_seen_queued.load(), 3) << "only the saves after the RSET";
}

// On the store that writes in groups: a mail alone is its own group; two mails written at
// once share the next one, which fails: both are refused and nothing of them is queued,
// while the mails before and after are accepted.
TEST_F(SmtpIntake, AFailedGroupRefusesExactlyItsOwnMails)
{
    GroupGate gate(false, 2);
    ASSERT_TRUE(gate.ok);

    auto answer = [&](size_t rcpts) {
        std::vector<std::string> env = envelope_replies(rcpts);
        for (const std::string &line : env)
            EXPECT_EQ(reply(), line);
        return reply();
    };
    send(mail({"4670001", "4670002"}, "first"));
    std::vector<std::string> first = accepted_ids(answer(2));
    EXPECT_EQ(first.size(), 2u);
    send(mail({"4670003"}, "lost a") + mail({"4670004", "4670005"}, "lost b"));
    EXPECT_EQ(answer(1), "554 no valid recipients");
    EXPECT_EQ(answer(2), "554 no valid recipients");
    send(mail({"4670006"}, "last"));
    std::vector<std::string> last = accepted_ids(answer(1));
    EXPECT_EQ(last.size(), 1u);
    ASSERT_NO_FATAL_FAILURE(quit());
    std::vector<std::string> want = first;
    want.insert(want.end(), last.begin(), last.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(queued_ids(), want);
    EXPECT_EQ(queued_texts(), (std::vector<std::string>{"first", "first", "last"}));
    EXPECT_EQ(gate.groups(), 3);
    registry_.empty_queues();
}

// A mail sent alone has the ids of its messages synced with their group; a refusal has
// none of its recipients taken.
TEST_F(SmtpIntake, AMailSentAloneHasItsIdsSyncedWithItsGroup)
{
    expect_alone_synced_with_group([&](int n) {
        send(mail({"467000" + std::to_string(n)}, "text"));
        for (const std::string &line : envelope_replies(1))
            EXPECT_EQ(reply(), line);
        std::string answer = reply();
        if (accepted_ids(answer).size() == 1u)
            return true;
        EXPECT_EQ(answer, "554 no valid recipients");
        return false;
    });
}

// Mails written back to back, more than one read takes: while the group of the first
// read's mails is being written, the reader reads on to the end of what the client sent;
// nothing is answered before that group is durable, and then every mail is, in order.
TEST_F(SmtpIntake, ReadingGoesOnWhileAGroupIsSynced)
{
    GroupGate gate(true, 0);
    ASSERT_TRUE(gate.ok);
    std::string burst;
    const int mails = 140;
    for (int i = 0; i < mails; i++)
        burst += mail({"46700" + std::to_string(10 + i)}, "mail " + std::to_string(i));
    // Three reads or so: fewer batches than a reader passes on before it waits for one.
    ASSERT_GT(burst.size(), 2u * ZOVSOCKET_BUFSIZE);
    ASSERT_LT(burst.size(), 4u * ZOVSOCKET_BUFSIZE);
    send(burst);
    ASSERT_TRUE(gate.entered(1));
    // Every byte is read while the first group is held.
    auto unread = [&] {
        int n = -1;
        return ioctl(peer_fd_, SIOCOUTQ, &n) == 0 ? n : -1;
    };
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (unread() != 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::yield();
    EXPECT_EQ(unread(), 0) << "the reader waited for the sync";
    // The replies before the first mail's text may have left; no mail is accepted yet.
    std::vector<std::string> got;
    for (std::string r = reply(std::chrono::milliseconds(100)); !r.empty();
         r = reply(std::chrono::milliseconds(100)))
        got.push_back(r);
    for (const std::string &r : got)
        EXPECT_NE(r.rfind("250 Message accepted", 0), 0u) << "answered before its save was durable";
    gate.release();
    std::vector<std::string> want;
    for (int i = 0; i < mails; i++) {
        std::vector<std::string> env = envelope_replies(1);
        want.insert(want.end(), env.begin(), env.end());
        want.push_back("250 Message accepted");
    }
    while (got.size() < want.size()) {
        std::string r = reply();
        if (r.empty())
            break;
        got.push_back(r);
    }
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); i++)
        EXPECT_EQ(got[i].substr(0, want[i].size()), want[i]) << i;
    ASSERT_NO_FATAL_FAILURE(quit());
    EXPECT_EQ(queued_entries(out_.conn).size(), (size_t)mails);
    registry_.empty_queues();
}

// Delivery-status notifications for mails the gateway sent, with the report engine holding
// their records; the reports for the senders take the real receive path to "out".
class SmtpReports : public SmtpIntake {
protected:
    void SetUp() override
    {
        SmtpIntake::SetUp();
        ASSERT_NO_FATAL_FAILURE(start_reports(false));
    }
    void TearDown() override
    {
        if (server_.joinable()) {
            shutdown(peer_fd_, SHUT_RDWR);
            server_.join();
        }
        stop_reports();
        SmtpIntake::TearDown();
    }
};

// A notification is answered by what became of its report: a 4xx while the report for the
// sender cannot be saved (its record waits for it again), so that the server sends it
// again instead of it being lost, and "250 ok" once the report is queued.
TEST_F(SmtpReports, ANotificationWhoseReportCannotBeSavedIsRefusedForNow)
{
    QE *msg = sent("5001", "");
    std::string envid;
    ASSERT_EQ(smtp_envid(out_.cc, msg, &envid), 0);
    qe_free0(msg);
    const std::string dsn =
        "MAIL FROM:<>\r\nRCPT TO:<4600000@x.org>\r\nDATA\r\n"
        "Subject: Delivery Status Notification\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/report; report-type=delivery-status; boundary=\"R\"\r\n\r\n"
        "--R\r\nContent-Type: text/plain\r\n\r\ndelivered\r\n"
        "--R\r\nContent-Type: message/delivery-status\r\n\r\n"
        "Original-Envelope-ID: " + envid + "\r\nReporting-MTA: dns; mx.example\r\n\r\n"
        "Original-Recipient: rfc822;4670000\r\nAction: delivered (1)\r\nStatus: 2.0.0\r\n"
        "--R--\r\n.\r\n";
    const std::vector<std::string> envelope = {"250 ok", "250 ok", "354 Enter mail \".\" ends"};

    qe_db_backend_save = intake_save_fails;
    send(dsn);
    EXPECT_EQ(replies(envelope.size()), envelope);
    EXPECT_EQ(reply(), "452 server busy or out of storage");
    EXPECT_TRUE(reported().empty());

    qe_db_backend_save = default_save_;
    send(dsn);
    EXPECT_EQ(replies(envelope.size()), envelope);
    EXPECT_EQ(reply(), "250 ok");
    ASSERT_NO_FATAL_FAILURE(quit());
    EXPECT_EQ(reported(), std::vector<std::string>{"5001"});
}

} // namespace
