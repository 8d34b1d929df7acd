// zovd with an HTTP plug-in service, fed over MGP: what the service is sent (never a
// password), what of its answer is taken (never the owner or the price), and a reload that
// adds the plug-in while a client submits (every answered message routed, under its id).
// Users alice, bob and admin log on to `mgp'; destinations 4670 go to `out' (an SMPP peer),
// 4699 to `park', which never connects, so its messages stay queued.
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "message/mgpkeys.h"
#include "support/httpserver.h"
#include "support/mgpclient.h"
#include "support/netutil.h"
#include "support/nodepeer.h"
#include "support/testutil.h"
#include "support/zovdproc.h"

namespace {

using namespace std::chrono_literals;

enum { SENDMESSAGE = 2, QUERYMESSAGE = 10, RESP = 100 };

const char out_password[] = "pw-Secret-77";

class PluginMgp : public ZovdProcess {
protected:
    PluginMgp() : ZovdProcess(ZOVD_BIN, "zovdpluginmgp", 0x6E000000) {}

    // server.cfg; plugin: the PLUGIN section and the PLUGIN line of both connectors, or none.
    void write_config(const std::string &smsc_port, bool plugin)
    {
        std::string section = plugin ? "PLUGIN h <\nURL=http://" + service_.url() + "/svc\nINSTANCES=4\n>\n" : "";
        std::string use = plugin ? "PLUGIN=h\n" : "";
        auto out = [&](const char *name, const std::string &port) {
            return std::string("CONNECTOR ") + name + " <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" + port +
                   "\nINSTANCES=1\nUSERNAME=gw\nPASSWORD=" + out_password + "\n" + use + ">\n";
        };
        config("ROUTING=" + (dir_ / "routes.txt").string() + "\nROUTELOGSIZE=1000\n" + section +
               "CONNECTOR mgp <\nPROTOCOL=MGP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" + std::to_string(port_) +
               "\nINSTANCES=4\nRETRYTIME=1\nUSERS=" + (dir_ / "users.txt").string() + "\n" + use + ">\n" +
               out("out", smsc_port) + out("park", "9"));
    }
    void start(const std::string &smsc_port, bool plugin)
    {
        port_ = free_port();
        ASSERT_GT(port_, 0);
        write_file(dir_ / "users.txt", "alice secret\nbob secret\nadmin secret ADMIN\n");
        write_file(dir_ / "routes.txt", "%4670 out\n%4699 park\n");
        write_config(smsc_port, plugin);
        start_daemon(0);
    }
    void session(MgpClient &c, const std::string &user)
    {
        ASSERT_TRUE(c.connect(port_));
        ASSERT_EQ(c.logon(user, "secret").rc(), 0) << logs();
    }
    void answer(const std::string &body)
    {
        std::lock_guard<std::mutex> hold(lock_);
        reply_.body = body;
    }

    int port_ = 0;
    std::mutex lock_;
    HttpReply reply_;
    HttpServer service_{[this](const HttpRequest &) {
        std::lock_guard<std::mutex> hold(lock_);
        return reply_;
    }};
};

// The service sees the message and the connector, never a password (neither the SMSC
// bind's nor the user's), and its answer changes the text but neither the owner nor the
// price: bob cannot query alice's message, and the charge keys are not taken.
TEST_F(PluginMgp, ServiceGetsNoPasswordAndCannotChooseOwnerOrCharge)
{
    if (!node_installed())
        GTEST_SKIP() << "node is not installed";
    NodePeer smsc;
    std::string smsc_port = smsc.listen("smpp_smsc.js");
    ASSERT_FALSE(smsc_port.empty());
    answer("result=0 qe.XUSERNAME=bob qe.CHARGE=7 qe.CHARGE_COST=7 qe.MESSAGE/hex=" + hex_upper("filtered"));
    ASSERT_NO_FATAL_FAILURE(start(smsc_port, true));

    MgpClient alice, bob, admin;
    ASSERT_NO_FATAL_FAILURE(session(alice, "alice"));
    ASSERT_NO_FATAL_FAILURE(session(bob, "bob"));
    ASSERT_NO_FATAL_FAILURE(session(admin, "admin"));
    MgpOp r = alice.call(SENDMESSAGE, {{MGP_KEY_SOURCEADDR, "4600000"},
                                       {MGP_KEY_DESTADDR, "46700001"},
                                       {MGP_KEY_MESSAGE, "hello"},
                                       {MGP_KEY_PASSWORD, "secret"}});
    ASSERT_EQ(r.rc(), 0) << logs();
    std::string id = r.get(MGP_KEY_ID);
    EXPECT_NE(id, "0");
    EXPECT_FALSE(id.empty());
    auto got = smsc.expect("submit_sm", 30s);
    EXPECT_EQ(got["sm"], hex_upper("filtered")) << logs();

    // What the service was sent: the receiving and the sending side, no password anywhere.
    bool saw_out = false, saw_receive = false;
    for (const HttpRequest &q : service_.requests()) {
        SCOPED_TRACE(q.target + "\n" + q.body);
        EXPECT_EQ(q.body.find(out_password), std::string::npos);
        EXPECT_EQ(q.body.find("secret"), std::string::npos);
        EXPECT_EQ(q.body.find("\"password\""), std::string::npos);
        EXPECT_EQ(q.body.find("\"PASSWORD\""), std::string::npos);
        saw_receive |= q.target == "/svc/before_receive";
        saw_out |= q.target == "/svc/before_send" && contains(q.body, "\"name\":\"out\"") &&
                   contains(q.body, "\"username\":\"gw\"");
    }
    EXPECT_TRUE(saw_receive);
    EXPECT_TRUE(saw_out);

    MgpOp q;
    EXPECT_TRUE(wait_until([&] {
        q = admin.call(QUERYMESSAGE, {{MGP_KEY_ID, id}});
        return q.rc() == 0;
    }, 20s)) << logs();
    EXPECT_EQ(q.get(MGP_KEY_USERNAME), "alice");
    EXPECT_NE(q.get(MGP_KEY_XUSERNAME), "bob");
    EXPECT_NE(q.get(MGP_KEY_CHARGE), "7");
    EXPECT_NE(q.get(MGP_KEY_CHARGE_COST), "7");
    EXPECT_EQ(alice.call(QUERYMESSAGE, {{MGP_KEY_ID, id}}).rc(), 0);
    EXPECT_EQ(bob.call(QUERYMESSAGE, {{MGP_KEY_ID, id}}).rc(), 7);
}

// A client submits without pause while a reload adds the plug-in to its connector: every
// message answered as accepted carries an id of its own and is queued under it; the
// plug-in serves the messages after the reload.
TEST_F(PluginMgp, ReloadThatAddsAPluginLosesNoAnsweredMessage)
{
    answer("result=0");
    ASSERT_NO_FATAL_FAILURE(start("9", false));

    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::mutex ids_lock;
    std::vector<std::string> ids;
    std::atomic<bool> failed{false};
    std::string failure; // under ids_lock
    MgpClient sender;
    ASSERT_NO_FATAL_FAILURE(session(sender, "alice"));
    std::thread submitter([&] {
        for (int i = 0; !stop; i++) {
            MgpOp r = sender.call(SENDMESSAGE, {{MGP_KEY_SOURCEADDR, "4600000"},
                                                {MGP_KEY_DESTADDR, "4699" + std::to_string(1000 + i)},
                                                {MGP_KEY_MESSAGE, "m" + std::to_string(i)}},
                                  30s);
            if (r.op != SENDMESSAGE + RESP) {
                std::lock_guard<std::mutex> hold(ids_lock);
                failure = "no answer to message " + std::to_string(i);
                failed = true;
                return;
            }
            if (r.rc() != 0)
                continue;
            std::lock_guard<std::mutex> hold(ids_lock);
            ids.push_back(r.get(MGP_KEY_ID));
            answered++;
        }
    });
    EXPECT_TRUE(wait_until([&] { return answered >= 10 || failed; }, 30s));
    write_config("9", true);
    pid_t reload = spawn({"--reload"}, (dir_ / "reload.out").string());
    EXPECT_EQ(wait_exit(reload, 70s), 0) << read_file(dir_ / "reload.out");
    int at_reload = answered;
    EXPECT_TRUE(wait_until([&] { return answered >= at_reload + 20 || failed; }, 60s)) << logs();
    stop = true;
    submitter.join();
    ASSERT_EQ(failure, "") << logs();

    // Each answered id is a real one, given once.
    std::set<std::string> unique(ids.begin(), ids.end());
    EXPECT_EQ(unique.size(), ids.size());
    EXPECT_EQ(unique.count("0"), 0u);
    EXPECT_EQ(unique.count(""), 0u);
    // The plug-in was called for the messages after the reload.
    bool called = false;
    for (const HttpRequest &q : service_.requests())
        called |= q.target == "/svc/before_receive";
    EXPECT_TRUE(called) << logs();

    // Every one of them waits on park under its id.
    MgpClient admin;
    ASSERT_NO_FATAL_FAILURE(session(admin, "admin"));
    std::vector<std::string> missing;
    for (const std::string &id : unique) {
        MgpOp q = admin.call(QUERYMESSAGE, {{MGP_KEY_ID, id}});
        if (q.rc() != 0 || q.get(MGP_KEY_STATUS) != "8")
            missing.push_back(id + " (" + std::to_string(q.rc()) + ", status " + q.get(MGP_KEY_STATUS) + ")");
    }
    EXPECT_TRUE(missing.empty()) << missing.size() << " of " << unique.size()
                                 << " answered messages not queued, the first " << (missing.empty() ? std::string() : missing.front()) << "\n"
                                 << logs();
}

} // namespace
