// An ordinary customer sets the message keys that only the gateway, the operator or a
// user with a right may set, over HTTP and MGP, with zovd as a process and an npm smpp
// SMSC that records every PDU: lookups, answers and tunnelled reports sent as texts,
// cancels by another customer's SMSC id, routes around the routing file, extra
// recipients and another user's name. Each is refused or dropped, and nothing of it
// reaches the SMSC.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "message/mgpkeys.h"
#include "support/httpclient.h"
#include "support/mgpclient.h"
#include "support/netutil.h"
#include "support/nodepeer.h"
#include "support/testutil.h"
#include "support/zovdproc.h"

namespace {

using namespace std::chrono_literals;

enum { LOGON = 1, SENDMESSAGE = 2 };

class ClientKeys : public ZovdProcess {
protected:
    ClientKeys() : ZovdProcess(ZOVD_BIN, "zovdkeys", 0x76000000) {}

    void SetUp() override
    {
        ZovdProcess::SetUp();
        for (const char *p : {"curl", "node"})
            if (!program_installed(p))
                GTEST_SKIP() << p << " is not installed";
    }

    void TearDown() override
    {
        if (daemon_ > 0 && !HasFatalFailure())
            stop_daemon();
        ZovdProcess::TearDown();
    }

    // zovd with the HTTP connector "web" and the MGP connector "mgp" for the users app and
    // bob, "out" to the SMSC (4670...) and "victim", another customer's way out.
    void start()
    {
        smsc_port_ = smsc_.listen("smpp_smsc.js");
        ASSERT_FALSE(smsc_port_.empty());
        web_port_ = free_port();
        mgp_port_ = free_port();
        ASSERT_GT(web_port_, 0);
        ASSERT_GT(mgp_port_, 0);
        write_file(dir_ / "users.txt", "app secret\nbob secret\n");
        write_file(dir_ / "routes.txt", "%4670 out\n");
        const std::string users = "USERS=" + (dir_ / "users.txt").string() + "\n";
        config("ROUTING=" + (dir_ / "routes.txt").string() +
               "\nCONNECTOR web <\nPROTOCOL=HTTP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
               std::to_string(web_port_) + "\nINSTANCES=2\n" + users + ">\n" +
               "CONNECTOR mgp <\nPROTOCOL=MGP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
               std::to_string(mgp_port_) + "\nINSTANCES=2\n" + users + ">\n" +
               "CONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" +
               smsc_port_ + "\nINSTANCES=1\nUSERNAME=gw\nPASSWORD=pw\n>\n" +
               "CONNECTOR victim <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:9\n"
               "INSTANCES=1\nUSERNAME=v\nPASSWORD=v\n>\n");
        start_daemon(0);
    }

    // The next PDU of a message at the SMSC, whatever its kind: "kind dst" ("" for none).
    std::string next_pdu()
    {
        auto end = std::chrono::steady_clock::now() + 30s;
        std::string text;
        while (std::chrono::steady_clock::now() < end) {
            if (!smsc_.line(&text, 1s))
                continue;
            for (const char *kind : {"submit_sm ", "data_sm ", "cancel_sm ", "query_sm ",
                                     "replace_sm "}) {
                if (text.rfind(kind, 0) != 0)
                    continue;
                size_t d = text.find(" dst=");
                std::string dst = d == std::string::npos
                                      ? ""
                                      : text.substr(d + 5, text.find(' ', d + 5) - d - 5);
                return std::string(kind) + dst;
            }
        }
        return "";
    }

    // A request of /bin/send with the given extra parameters: its HTTP status and body.
    std::pair<std::string, std::string> http_send(const std::string &dest,
                                                  const std::string &extra)
    {
        ProgramRun r = run_program({"curl", "-sS", "--max-time", "60", "-w", "\n%{http_code}",
                                    "http://127.0.0.1:" + std::to_string(web_port_) +
                                        "/bin/send?USERNAME=app&PASSWORD=secret&DESTADDR=" +
                                        dest + "&MESSAGE=hello" + extra});
        EXPECT_EQ(r.code, 0) << r.err;
        size_t nl = r.out.rfind('\n');
        if (nl == std::string::npos)
            return {"", r.out};
        return {r.out.substr(nl + 1), r.out.substr(0, nl)};
    }

    NodePeer smsc_;
    std::string smsc_port_;
    int web_port_ = 0;
    int mgp_port_ = 0;
};

struct Attack {
    const char *what;
    std::vector<std::pair<int, std::string>> keys;
    bool refused; // else taken without the keys it may not set
};

// MSGTYPE, SMSCOP and the rest as an ordinary customer sets them, by parameter and by MGP
// option. A refused request leaves nothing at the SMSC; an accepted one goes as an
// ordinary text through the routing file.
const std::vector<Attack> kAttacks = {
    {"a lookup as a text", {{MGP_KEY_MSGTYPE, "21"}}, true},
    {"a tunnelled report", {{MGP_KEY_MSGTYPE, "20"}}, true},
    {"an answer with a route of its own",
     {{MGP_KEY_MSGTYPE, "16"}, {MGP_KEY_THROTTLING_ROUTE, "victim"}},
     true},
    {"a cancel by type", {{MGP_KEY_MSGTYPE, "14"}, {MGP_KEY_MESSAGEID, "1001"}}, true},
    {"a cancel by operation", {{MGP_KEY_SMSCOP, "6"}, {MGP_KEY_MESSAGEID, "1001"}}, true},
    {"a query by operation", {{MGP_KEY_SMSCOP, "8"}, {MGP_KEY_MESSAGEID, "1001"}}, true},
    {"another user's name", {{MGP_KEY_IMPERSONATED, "bob"}}, true},
    {"a route around the routing file", {{MGP_KEY_THROTTLING_ROUTE, "victim"}}, false},
    {"extra recipients", {{MGP_KEY_EXTRA_DESTADDR, "4670999"}}, false},
};

std::string keyword(int key)
{
    switch (key) {
    case MGP_KEY_MSGTYPE: return "MSGTYPE";
    case MGP_KEY_THROTTLING_ROUTE: return "THROTTLING_ROUTE";
    case MGP_KEY_MESSAGEID: return "MESSAGEID";
    case MGP_KEY_SMSCOP: return "SMSCOP";
    case MGP_KEY_IMPERSONATED: return "IMPERSONATED";
    case MGP_KEY_EXTRA_DESTADDR: return "EXTRA_DESTADDR";
    default: return std::to_string(key);
    }
}

TEST_F(ClientKeys, EveryEntranceRefusesOrDropsWhatTheCustomerMayNotSet)
{
    ASSERT_NO_FATAL_FAILURE(start());
    MgpClient mgp;
    ASSERT_TRUE(mgp.connect(mgp_port_));
    ASSERT_EQ(mgp.logon("app", "secret").rc(), 0) << logs();

    int n = 0;
    for (const Attack &a : kAttacks) {
        for (const char *entrance : {"http", "mgp"}) {
            SCOPED_TRACE(std::string(entrance) + ": " + a.what);
            const std::string dest = "46700" + std::to_string(100 + n++);
            bool accepted;
            if (std::string(entrance) == "http") {
                std::string extra;
                for (const auto &[key, value] : a.keys)
                    extra += "&" + keyword(key) + "=" + value;
                auto [status, body] = http_send(dest, extra);
                accepted = status == "200" && contains(body, "OK");
                if (a.refused) {
                    EXPECT_TRUE(status == "403" || status == "401") << status << " " << body;
                }
            } else {
                MgpOptions o = {{MGP_KEY_SOURCEADDR, "4600000"}, {MGP_KEY_DESTADDR, dest},
                                {MGP_KEY_MESSAGE, "hello"}};
                for (const auto &[key, value] : a.keys)
                    o.emplace_back(key, value);
                MgpOp r = mgp.call(SENDMESSAGE, o);
                accepted = r.rc() == 0;
                if (a.refused) {
                    EXPECT_EQ(r.rc(), 10);
                }
            }
            EXPECT_EQ(accepted, !a.refused) << logs();
            if (accepted) {
                // As an ordinary text, to the destination it named, through the routing file.
                EXPECT_EQ(next_pdu(), "submit_sm " + dest) << logs();
                continue;
            }
            // Nothing of it at the SMSC: the next PDU there is the next message's.
            const std::string marker = "46700" + std::to_string(100 + n++);
            auto [status, body] = http_send(marker, "");
            ASSERT_EQ(status, "200") << body << logs();
            EXPECT_EQ(next_pdu(), "submit_sm " + marker) << logs();
        }
    }
}

} // namespace
