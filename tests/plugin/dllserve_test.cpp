// Library-driver connectors in the test process, with the driver libraries of
// tests/plugin/drivers: the HTTP-transport driver against the test HTTP server (its login
// of two rounds, one request per message in the form smscop asks for, the receipt, a poll
// with a report and a received message), the driver with its own transport to a loopback
// peer, and the driver whose login fails.
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "connector/ccstate.h"
#include "connector/connector.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "plugin/dllserve.h"
#include "plugin/plugin.h"
#include "routing/connectorparse.h"
#include "runtime/charset.h"
#include "runtime/pbuf.h"
#include "runtime/url.h"
#include "runtime/xstring.h"
#include "support/ccfixture.h"
#include "support/httpoutfixture.h"
#include "support/httpserver.h"
#include "support/testutil.h"

using namespace std::chrono_literals;

namespace {

std::mutex g_lock;
std::map<std::string, std::string> g_smscids; // id -> SMSCID when the message ended
dlr_post_response_t g_fixture_end = nullptr;    // the fixture's record of the end

void on_end(connectorchild_t *cc, QE *qe, int status)
{
    {
        std::lock_guard<std::mutex> g(g_lock);
        const char *s = qe_option_get(qe, MGP_KEY_SMSCID);
        g_smscids[qe_id_s(qe)] = s != nullptr ? s : "";
    }
    g_fixture_end(cc, qe, status);
}

std::string smscid_of(const std::string &id)
{
    std::lock_guard<std::mutex> g(g_lock);
    auto it = g_smscids.find(id);
    return it == g_smscids.end() ? "" : it->second;
}

std::atomic<time_t> g_now{1000};
time_t test_now(void)
{
    return g_now.load();
}

// A loopback peer of the loop driver: answers every line with "OK <n>", or with "NO" for
// lines that contain "refuse", and closes the connection without an answer at "MORE 3";
// counts the connections and the lines.
class LinePeer {
public:
    LinePeer()
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, (sockaddr *)&a, sizeof a);
        listen(fd_, 8);
        socklen_t len = sizeof a;
        getsockname(fd_, (sockaddr *)&a, &len);
        port_ = ntohs(a.sin_port);
        pipe(stop_);
        thread_ = std::thread([this] { run(); });
    }
    ~LinePeer()
    {
        (void)!write(stop_[1], "x", 1);
        thread_.join();
        close(fd_);
        close(stop_[0]);
        close(stop_[1]);
    }
    std::string url() const { return "127.0.0.1:" + std::to_string(port_); }
    int connections() const { return connections_.load(); }
    int lines() const { return lines_.load(); }

private:
    void run()
    {
        std::vector<int> conns;
        std::map<int, std::string> pending;
        int n = 0;
        for (;;) {
            std::vector<pollfd> p = {{stop_[0], POLLIN, 0}, {fd_, POLLIN, 0}};
            for (int c : conns)
                p.push_back({c, POLLIN, 0});
            poll(p.data(), p.size(), -1);
            if (p[0].revents)
                break;
            if (p[1].revents) {
                conns.push_back(accept(fd_, nullptr, nullptr));
                connections_++;
            }
            for (size_t i = 2; i < p.size(); i++) {
                if (!p[i].revents)
                    continue;
                int c = p[i].fd;
                char buf[4096];
                ssize_t k = read(c, buf, sizeof buf);
                if (k <= 0) {
                    close(c);
                    conns.erase(std::find(conns.begin(), conns.end(), c));
                    continue;
                }
                std::string &in = pending[c];
                in.append(buf, (size_t)k);
                std::string out;
                bool hangup = false;
                for (size_t nl; !hangup && (nl = in.find('\n')) != std::string::npos;
                     in.erase(0, nl + 1)) {
                    std::string line = in.substr(0, nl);
                    lines_++;
                    if (line == "MORE 3")
                        hangup = true;
                    else
                        out += line.find("refuse") != std::string::npos
                                   ? "NO\n"
                                   : "OK L" + std::to_string(++n) + "\n";
                }
                (void)!write(c, out.data(), out.size());
                if (hangup) {
                    pending.erase(c);
                    close(c);
                    conns.erase(std::find(conns.begin(), conns.end(), c));
                }
            }
        }
        for (int c : conns)
            close(c);
    }
    int fd_ = -1, port_ = 0;
    int stop_[2] = {-1, -1};
    std::atomic<int> connections_{0};
    std::atomic<int> lines_{0};
    std::thread thread_;
};

class Dll : public HttpOut {
protected:
    void TearDown() override
    {
        HttpOut::TearDown();
        dll_serve_ops.now = nullptr;
    }
    // A DLL connector "dll1" on the driver library, its connection going to address.
    connector_t *make_dll(const char *library, const std::string &address,
                          const char *config = "")
    {
        stop();
        auto made = std::make_unique<TestConnector>(PROTOCOL_DLL, "dll1");
        connector_t *c = made->conn;
        dll_func_setup(c);
        c->idletimeout = 5;
        c->retrytime = 300;
        c->maxfailedconnects = 0;
        c->instances = 1;
        c->loglevel = XLOG_DEBUG;
        c->smscop = (mgp_operation_t)3;
        c->supported_output_encodings = MGP_ENCODING_LATIN1;
        c->default_charcode_text_out = CHARCODE_LATIN1;
        c->full_url = url_create(address.c_str());
        c->url = xstrdup(address.c_str());
        connector_option_add(c, MGP_KEY_USERNAME, "gw");
        connector_option_add(c, MGP_KEY_PASSWORD, "pw");
        EXPECT_EQ(connector_openlibrary(c, library, config), 1);
        pbuf_putat(c->children, 0, nullptr);
        pbuf_append(c->deathrow, made->cc);
        c->current_instances = 0;
        t = std::move(made);
        return c;
    }
    QE *dll_entry(const std::string &text, int smscop = -1)
    {
        QE *qe = entry(text);
        if (smscop >= 0)
            qe_option_addint(qe, MGP_KEY_SMSCOP, smscop);
        g_fixture_end = qe_rare(qe)->dlr_post_response;
        qe_rare_get(qe)->dlr_post_response = on_end;
        return qe;
    }
    std::string dlllog() { return logs.log("connector.dll1") + logs.log("debug"); }
};

HttpReply text(int status, const std::string &body)
{
    HttpReply r;
    r.status = status;
    r.body = body;
    return r;
}

TEST_F(Dll, HttpDriverLogsInSendsEachFormAndKeepsTheReceipt)
{
    std::atomic<int> ids{0};
    std::atomic<bool> busy{false};
    HttpServer web([&](const HttpRequest &r) {
        if (r.body.rfind("step=1&user=gw", 0) == 0)
            return text(200, "challenge");
        if (r.body == "step=2&password=pw")
            return text(200, "welcome");
        if (busy)
            return text(500, "busy");
        return text(200, "id:R" + std::to_string(++ids));
    });
    make_dll(ZOV_HTTPDRIVER, web.url() + "/api");
    start();
    std::string get = queue(dll_entry("by-get", 1));
    ASSERT_EQ(fate(get), Fate::Accepted) << dlllog();
    std::string raw = queue(dll_entry("as raw", 2));
    ASSERT_EQ(fate(raw), Fate::Accepted) << dlllog();
    std::string form = queue(dll_entry("as form"));
    ASSERT_EQ(fate(form), Fate::Accepted) << dlllog();
    // The receipt of each reply became the message's SMSC id.
    EXPECT_EQ(smscid_of(get), "R1");
    EXPECT_EQ(smscid_of(raw), "R2");
    EXPECT_EQ(smscid_of(form), "R3");

    auto reqs = web.requests();
    ASSERT_EQ(reqs.size(), 5u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].content_type, "application/x-www-form-urlencoded");
    EXPECT_EQ(reqs[1].body, "step=2&password=pw");
    EXPECT_EQ(reqs[2].method, "GET");
    EXPECT_EQ(reqs[2].target, "/api?to=4670002&text=by-get");
    EXPECT_EQ(reqs[3].method, "POST");
    EXPECT_EQ(reqs[3].content_type, "");
    EXPECT_EQ(reqs[3].body, "to=4670002&text=as raw");
    EXPECT_EQ(reqs[4].content_type, "application/x-www-form-urlencoded");
    EXPECT_EQ(reqs[4].body, "to=4670002&text=as form");

    // A 500 fails the message: without DLL_IGNORE_TRANSPORT_STATUS the read ends the
    // dialog; with it the driver sees the answer and its status and refuses it itself.
    busy = true;
    std::string failed = queue(dll_entry("busy"));
    EXPECT_NE(fate(failed), Fate::Accepted) << dlllog();
    EXPECT_FALSE(contains(dlllog(), "refused: busy")) << dlllog();
    stop();
    connector_t *c = make_dll(ZOV_HTTPDRIVER, web.url() + "/api");
    c->flags3 |= CONNECTOR_FLAG3_DLL_IGNORE_TRANSPORT_STATUS;
    start();
    failed = queue(dll_entry("busy"));
    EXPECT_NE(fate(failed), Fate::Accepted) << dlllog();
    EXPECT_TRUE(wait_until([&] { return contains(dlllog(), "refused: busy"); })) << dlllog();
    EXPECT_TRUE(contains(dlllog(), "job done, status 2 error 500")) << dlllog();
}

// The poll brings a report and a received message; the driver is told what became of the
// received message.
TEST_F(Dll, PollHandsOverReportsAndReceivedMessages)
{
    std::atomic<int> polls{0};
    HttpServer web([&](const HttpRequest &r) {
        if (r.body.rfind("step=1", 0) == 0)
            return text(200, "challenge");
        if (r.body.rfind("step=2", 0) == 0)
            return text(200, "welcome");
        if (r.target.find("poll=1") != std::string::npos)
            return text(200, polls++ == 0 ? "dlr R1 2\nmsg 4670009 4670001 hi there\n" : "");
        return text(200, "id:R1");
    });
    connector_t *c = make_dll(ZOV_HTTPDRIVER, web.url() + "/api");
    c->pollreceive = 1;
    c->smscop = (mgp_operation_t)1;
    start();
    ASSERT_EQ(fate(queue(dll_entry("first"))), Fate::Accepted) << dlllog();
    ASSERT_TRUE(wait_until([&] { return polls.load() > 0; }, 15000ms)) << dlllog();
    void *lib = dlopen(ZOV_HTTPDRIVER, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(lib, nullptr);
    auto *taken = static_cast<int *>(dlsym(lib, "httpdriver_taken"));
    auto *refused = static_cast<int *>(dlsym(lib, "httpdriver_refused"));
    EXPECT_TRUE(wait_until([&] {
        return __atomic_load_n(taken, __ATOMIC_SEQ_CST) +
                   __atomic_load_n(refused, __ATOMIC_SEQ_CST) ==
               1;
    })) << dlllog();
    dlclose(lib);
    // Without ALLOW_INJECT_DLR the report went nowhere.
    EXPECT_FALSE(contains(dlllog(), "sourceaddr=")) << dlllog();
}

TEST_F(Dll, OwnTransportDriverOverALoopbackPeer)
{
    LinePeer peer;
    make_dll(ZOV_LOOPDRIVER, peer.url());
    start();
    std::string ok = queue(dll_entry("hello"));
    ASSERT_EQ(fate(ok), Fate::Accepted) << dlllog();
    EXPECT_EQ(smscid_of(ok), "L1");
    // A refusal fails the message with the driver's code and text and closes the
    // connection; the next message connects again.
    std::string no = queue(dll_entry("please refuse"));
    EXPECT_NE(fate(no), Fate::Accepted) << dlllog();
    EXPECT_TRUE(contains(dlllog(), "job done, status 2 error 5")) << dlllog();
    ASSERT_EQ(fate(queue(dll_entry("again"))), Fate::Accepted) << dlllog();
    EXPECT_EQ(peer.connections(), 2);
}

TEST_F(Dll, FailingLoginIsAConnectionErrorAndSendsNothing)
{
    LinePeer peer;
    make_dll(ZOV_FAILDRIVER, peer.url());
    start();
    std::string id = queue(dll_entry("never"));
    EXPECT_EQ(fate(id), Fate::Retried) << dlllog();
    EXPECT_TRUE(contains(dlllog(), "login gw status 2")) << dlllog();
    EXPECT_EQ(end_status(id), -1);
}

// An encoder that answers 1 on every call keeps the dialog going, round after round, until
// the read fails: the message fails, the connection is closed, and the receipts and reports
// of every round were handed over and freed (the sanitizer builds see any leak).
TEST_F(Dll, DialogRunsUntilTheReadFails)
{
    LinePeer peer;
    make_dll(ZOV_LOOPDRIVER, peer.url());
    start();
    std::string chatty = queue(dll_entry("chatty"));
    EXPECT_NE(fate(chatty), Fate::Accepted) << dlllog();
    EXPECT_TRUE(contains(dlllog(), "job done, status 2")) << dlllog();
    // SUBMIT, MORE 1, MORE 2, then MORE 3 that the peer hangs up on.
    EXPECT_EQ(peer.lines(), 4);
    ASSERT_EQ(fate(queue(dll_entry("again"))), Fate::Accepted) << dlllog();
    EXPECT_EQ(peer.connections(), 2);
}

// With driver flag 2 an accepted message stays with the driver: the gateway neither
// finishes nor retries it, and it ends once, when the driver settles it.
TEST_F(Dll, DriverThatFinishesItsMessagesSettlesThemItself)
{
    LinePeer peer;
    make_dll(ZOV_LOOPDRIVER, peer.url(), "finishes");
    start();
    std::string one = queue(dll_entry("one"));
    ASSERT_TRUE(wait_until([&] { return contains(dlllog(), "job done, status 0"); }))
        << dlllog();
    EXPECT_EQ(end_status(one), -1);
    EXPECT_EQ(tries_queued(t->conn, one), 0);
    // The driver settles the held message when it sends the next one.
    std::string two = queue(dll_entry("two"));
    EXPECT_EQ(fate(one), Fate::Accepted) << dlllog();
    EXPECT_EQ(smscid_of(one), "L1");
    // And the last one when its instance ends.
    stop();
    EXPECT_EQ(fate(two), Fate::Accepted) << dlllog();
    EXPECT_EQ(smscid_of(two), "L2");
    EXPECT_EQ(peer.connections(), 1);
}

// The driver is stopped and started again once 300 + instance seconds have passed.
TEST_F(Dll, DriverRestartsAfterItsPeriod)
{
    LinePeer peer;
    dll_serve_ops.now = test_now;
    make_dll(ZOV_LOOPDRIVER, peer.url());
    start();
    ASSERT_EQ(fate(queue(dll_entry("one"))), Fate::Accepted) << dlllog();
    EXPECT_FALSE(contains(dlllog(), "logging out")) << dlllog();
    g_now += 301;
    EXPECT_TRUE(wait_until([&] { return contains(dlllog(), "logging out"); })) << dlllog();
    ASSERT_EQ(fate(queue(dll_entry("two"))), Fate::Accepted) << dlllog();
    EXPECT_EQ(peer.connections(), 2);
}

} // namespace
