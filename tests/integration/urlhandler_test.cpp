// URL-handler libraries in zovd's HTTP server, met by curl: which handler serves a target,
// what it is handed, logins and submissions through it, handler lists across --reload, and
// a handler library replaced by rename while requests run.
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/httpclient.h"
#include "support/netutil.h"
#include "support/nodepeer.h"
#include "support/testutil.h"
#include "support/zovdproc.h"

namespace {

using namespace std::chrono_literals;

std::string testlib(const char *name) { return std::string(ZOV_TEST_PLUGIN_DIR) + "/zovtest_" + name + ".so"; }

struct Reply {
    int status = 0;
    std::string body;
};

class UrlHandlers : public ZovdProcess {
protected:
    UrlHandlers() : ZovdProcess(ZOVD_BIN, "zovdurlh", 0x7D000000) {}

    void SetUp() override
    {
        ZovdProcess::SetUp();
        for (const char *p : {"curl", "node"})
            if (!program_installed(p))
                GTEST_SKIP() << p << " is not installed";
        // The daemon maps its own copy, which the tests replace.
        lib_ = (dir_ / "uh.so").string();
        std::filesystem::copy_file(testlib("urlhandler"), lib_);
    }

    void TearDown() override
    {
        if (daemon_ > 0 && !HasFatalFailure())
            stop_daemon();
        ZovdProcess::TearDown();
    }

    // The configuration: the incoming HTTP connector "web" (user app/secret) with the
    // given URLHANDLER lines, its messages routed to the SMSC.
    void write_config(const std::string &handlers)
    {
        config("ROUTING=" + (dir_ / "routes.txt").string() +
               "\nCONNECTOR web <\nPROTOCOL=HTTP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" + std::to_string(port_) +
               "\nINSTANCES=4\nUSERS=" + (dir_ / "users.txt").string() + "\n" + handlers +
               ">\nCONNECTOR out <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:" + smsc_port_ +
               "\nINSTANCES=1\nUSERNAME=gw\nPASSWORD=pw\nWINDOWSIZE=10\n>\n");
    }

    void start(const std::string &handlers)
    {
        smsc_port_ = smsc_.listen("smpp_smsc.js");
        ASSERT_FALSE(smsc_port_.empty());
        port_ = free_port();
        ASSERT_GT(port_, 0);
        write_file(dir_ / "users.txt", "app secret\n");
        write_file(dir_ / "routes.txt", "web out\n");
        write_config(handlers);
        start_daemon(0);
    }

    void reload(const std::string &handlers)
    {
        write_config(handlers);
        pid_t pid = spawn({"--reload"}, (dir_ / "reload.out").string());
        ASSERT_EQ(wait_exit(pid, 60s), 0) << read_file(dir_ / "reload.out") << logs();
    }

    std::string handler(const std::string &prefix, const std::string &func) const
    {
        return "URLHANDLER=" + prefix + ":" + lib_ + ":" + func + "\n";
    }

    // A request with curl: the status and the body (status 0 when curl failed).
    Reply get(const std::string &target, std::vector<std::string> extra = {}) const
    {
        std::vector<std::string> args = {"curl", "-sS", "--max-time", "60", "-w", "\n%{http_code}"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back("http://127.0.0.1:" + std::to_string(port_) + target);
        ProgramRun r = run_program(args);
        Reply reply;
        size_t nl = r.out.rfind('\n');
        if (r.code != 0 || nl == std::string::npos)
            return reply;
        reply.status = atoi(r.out.c_str() + nl + 1);
        reply.body = r.out.substr(0, nl);
        return reply;
    }

    NodePeer smsc_;
    std::string smsc_port_;
    std::string lib_;
    int port_ = 0;
};

TEST_F(UrlHandlers, FirstMatchingPrefixServesWithItsOwnFunctionAndTheRestOfTheTarget)
{
    // Both handlers are in one library: each must run its own function.
    ASSERT_NO_FATAL_FAILURE(start(handler("/ab", "other") + handler("/a", "echo")));
    struct Case {
        std::string target;
        std::vector<std::string> extra;
        int status;
        std::string body;
    } cases[] = {
        {"/abc", {}, 201, "v1 other doc=c"},
        {"/ab", {}, 201, "v1 other doc="},
        {"/api/send2?x=1", {}, 200, "v1 echo doc=pi/send2?x=1 body=x=1"},
        {"/a/x", {"--data-binary", "payload\x01\xC3\xA9"}, 200, "v1 echo doc=/x body=payload\x01\xC3\xA9"},
    };
    for (const Case &c : cases) {
        Reply r = get(c.target, c.extra);
        EXPECT_EQ(r.status, c.status) << c.target;
        EXPECT_EQ(r.body, c.body) << c.target;
    }
    // A target no prefix starts is the server's own.
    Reply r = get("/b");
    EXPECT_NE(r.status, 0);
    EXPECT_FALSE(contains(r.body, "v1 ")) << r.body;
}

TEST_F(UrlHandlers, SubmissionNeedsAcceptedCredentialsAndTheSecondCallGetsResultAndId)
{
    ASSERT_NO_FATAL_FAILURE(start(handler("/a", "echo")));
    // Refused credentials: nothing is queued and the first call's answer stands.
    Reply refused = get("/a/send?u=app&p=wrong&to=4911&text=refused");
    EXPECT_EQ(refused.status, 202);
    EXPECT_EQ(refused.body, "v1 taken");

    // A submission the core refuses reaches the handler as a result without id.
    Reply bad = get("/a/send?u=app&p=secret&to=&text=nodest");
    EXPECT_EQ(bad.status, 200);
    EXPECT_TRUE(contains(bad.body, "v1 queued status=")) << bad.body;
    EXPECT_FALSE(contains(bad.body, "status=0 ")) << bad.body;
    EXPECT_TRUE(bad.body.ends_with(" id=")) << bad.body;

    Reply ok = get("/a/send?u=app&p=secret&to=4912&text=hello");
    EXPECT_EQ(ok.status, 200);
    ASSERT_TRUE(ok.body.starts_with("v1 queued status=0 id=")) << ok.body << logs();
    EXPECT_GT(ok.body.size(), std::string("v1 queued status=0 id=").size()) << ok.body;

    // The only message at the SMSC is the accepted one.
    auto got = smsc_.expect("submit_sm", 30s);
    EXPECT_EQ(got["dst"], "4912") << logs();
    EXPECT_EQ(got["sm"], hex_upper("hello"));
}

TEST_F(UrlHandlers, ReloadMergesTheListAndRemovedHandlersStopServing)
{
    ASSERT_NO_FATAL_FAILURE(start(handler("/ab", "other") + handler("/a", "echo")));
    ASSERT_EQ(get("/abc").body, "v1 other doc=c");

    // echo stays with a new prefix, other is dropped.
    ASSERT_NO_FATAL_FAILURE(reload(handler("/x", "echo")));
    EXPECT_EQ(get("/x1").body, "v1 echo doc=1 body=");
    for (const char *gone : {"/abc", "/a1"}) {
        Reply r = get(gone);
        EXPECT_NE(r.status, 0) << gone;
        EXPECT_FALSE(contains(r.body, "v1 ")) << gone << ": " << r.body;
    }

    // Without any URLHANDLER line none serves.
    ASSERT_NO_FATAL_FAILURE(reload(""));
    Reply r = get("/x1");
    EXPECT_NE(r.status, 0);
    EXPECT_FALSE(contains(r.body, "v1 ")) << r.body;
}

TEST_F(UrlHandlers, HandlerWhoseLibraryCannotBeOpenedAnswers503)
{
    ASSERT_NO_FATAL_FAILURE(start(handler("/a", "echo")));
    ASSERT_EQ(get("/a1").status, 200);
    std::string broken = lib_ + ".new";
    write_file(broken, "not a library\n");
    ASSERT_EQ(rename(broken.c_str(), lib_.c_str()), 0);
    ASSERT_NO_FATAL_FAILURE(reload(handler("/a", "echo")));
    Reply r = get("/a1");
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_FALSE(contains(r.body, "v1 ")) << r.body;
}

TEST_F(UrlHandlers, LibraryReplacedByRenameDuringReloadLosesAndDoublesNoRequest)
{
    ASSERT_NO_FATAL_FAILURE(start(handler("/a", "echo")));
    const int kThreads = 3, kPerThread = 25;
    int answered = 0;
    std::mutex m;
    std::condition_variable progress;
    std::vector<std::string> failures;
    std::map<std::string, std::string> ids; // destination -> id
    std::set<std::string> versions;
    // Joined on every way out, also when an assertion ends the test early.
    std::vector<std::jthread> load;
    for (int t = 0; t < kThreads; t++)
        load.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; i++) {
                std::string to = std::to_string(491000000 + t * 1000 + i);
                Reply r = get("/a/send?u=app&p=secret&to=" + to + "&text=m" + to);
                std::lock_guard<std::mutex> lock(m);
                std::string head = r.body.substr(0, 2);
                if (r.status != 200 || !r.body.substr(2).starts_with(" queued status=0 id=")) {
                    failures.push_back(to + ": " + std::to_string(r.status) + " " + r.body);
                } else {
                    versions.insert(head);
                    ids[to] = r.body.substr(r.body.find("id=") + 3);
                }
                answered++;
                progress.notify_all();
            }
        });
    // Replace the file under the running requests, then reload.
    {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(progress.wait_for(lock, 120s, [&] { return answered >= kThreads * kPerThread / 4; }));
    }
    std::string next = lib_ + ".new";
    std::filesystem::copy_file(testlib("urlhandler2"), next);
    ASSERT_EQ(rename(next.c_str(), lib_.c_str()), 0);
    ASSERT_NO_FATAL_FAILURE(reload(handler("/a", "echo")));
    load.clear();
    ASSERT_TRUE(failures.empty()) << failures.size() << " failed, first: " << failures.front() << logs();
    // After the reload the new file serves.
    EXPECT_TRUE(get("/a1").body.starts_with("v2 echo")) << logs();
    EXPECT_TRUE(versions.count("v1")) << "no request before the replacement";

    std::set<std::string> distinct;
    for (auto &[to, id] : ids)
        distinct.insert(id);
    EXPECT_EQ(distinct.size(), ids.size()) << "an id was given twice";

    // Every accepted message reaches the SMSC once; a marker sent last closes the count.
    Reply end = get("/a/send?u=app&p=secret&to=499&text=end");
    ASSERT_TRUE(end.body.starts_with("v2 queued status=0 id=")) << end.body;
    std::map<std::string, int> seen;
    bool marker = false;
    while (!marker || seen.size() < ids.size()) {
        auto got = smsc_.expect("submit_sm", 60s);
        ASSERT_FALSE(got.empty()) << seen.size() << " of " << ids.size() << " arrived\n" << logs();
        if (got["dst"] == "499")
            marker = true;
        else
            seen[got["dst"]]++;
    }
    for (auto &[to, id] : ids)
        EXPECT_EQ(seen[to], 1) << to << " id " << id;
    EXPECT_EQ(seen.size(), ids.size());
}

}  // namespace
