// Number lookups through zovd end to end: curl asks "/hlrlookup" on the HTTP connector,
// routing sends the lookup to an HTTP-SYNIVERSEHLR connector, the lookup service (the test
// HTTP server) answers a line of its format, and the report made from it answers curl.
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/httpclient.h"
#include "support/httpserver.h"
#include "support/netutil.h"
#include "support/testutil.h"
#include "support/zovdproc.h"

namespace {

using namespace std::chrono_literals;

class ZovdLookup : public ZovdProcess {
protected:
    ZovdLookup() : ZovdProcess(ZOVD_BIN, "zovdlookup", 0x75000000) {}

    void SetUp() override
    {
        ZovdProcess::SetUp();
        for (const char *p : {"curl", "jq", "xmllint"})
            if (!program_installed(p))
                GTEST_SKIP() << p << " is not installed";
    }
    void TearDown() override
    {
        if (daemon_ > 0 && !HasFatalFailure())
            stop_daemon();
        ZovdProcess::TearDown();
    }

    // Set before the service runs and destroyed after it: its threads read them.
    std::mutex lock_;
    std::map<std::string, std::string> answers_;
    std::atomic<int> ids_{0};

    void answers(std::map<std::string, std::string> table)
    {
        std::lock_guard<std::mutex> g(lock_);
        answers_ = std::move(table);
    }

    // The service's answer by number: a lookup line with that status ("500": an HTTP 500,
    // "none": a body without a lookup line). Each answer has an id of its own.
    HttpServer service{[this](const HttpRequest &r) {
        std::string number = r.target.substr(r.target.find("msisdn=") + 7);
        HttpReply reply;
        std::string what = "none";
        {
            std::lock_guard<std::mutex> g(lock_);
            auto it = answers_.find(number);
            if (it != answers_.end())
                what = it->second;
        }
        if (what == "500") {
            reply.status = 500;
        } else if (what == "none") {
            reply.body = "no such thing\n";
        } else {
            reply.body = what + "|lookup done|ID" + std::to_string(++ids_) +
                         "|1|2||491720|262|01\n";
        }
        return reply;
    }};

    void start()
    {
        port_ = free_port();
        ASSERT_GT(port_, 0);
        write_file(dir_ / "users.txt", "app secret\n");
        write_file(dir_ / "routes.txt", "web hlr\n");
        config("ROUTING=" + (dir_ / "routes.txt").string() +
               "\nCONNECTOR web <\nPROTOCOL=HTTP\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
               std::to_string(port_) + "\nINSTANCES=4\nUSERS=" + (dir_ / "users.txt").string() +
               "\n>\nCONNECTOR hlr <\nPROTOCOL=HTTP-SYNIVERSEHLR\nTYPE=OUTGOING\nADDRESS=" +
               service.url() + "/lookup?msisdn={DESTADDR}\nINSTANCES=2\n>\n");
        start_daemon(0);
    }
    // The answer to a lookup of number with the extension (json or xml).
    std::string lookup(const std::string &number, const std::string &ext)
    {
        ProgramRun r = run_program({"curl", "-sS", "--max-time", "60",
                                    "http://127.0.0.1:" + std::to_string(port_) + "/hlrlookup." +
                                        ext + "?MSISDN=" + number +
                                        "&USERNAME=app&PASSWORD=secret"});
        EXPECT_EQ(r.code, 0) << r.err;
        return r.out;
    }
    static std::string jq(const std::string &text, const std::string &filter)
    {
        ProgramRun r = run_program({"jq", "-r", filter}, text);
        if (!r.out.empty() && r.out.back() == '\n')
            r.out.pop_back();
        return r.code == 0 ? r.out : "ERROR: " + r.err;
    }
    static std::string xpath(const std::string &xml, const std::string &path)
    {
        ProgramRun r = run_program({"xmllint", "--xpath", path, "-"}, xml);
        if (!r.out.empty() && r.out.back() == '\n')
            r.out.pop_back();
        return r.code == 0 ? r.out : "ERROR: " + r.err;
    }

    int port_ = 0;
};

// A found subscriber in JSON and XML, and the lookup statuses the service reports as
// failures: each answers with its error code.
TEST_F(ZovdLookup, FoundSubscriberAndFailuresAnswerCurl)
{
    answers({{"4670000", "0"}, {"4670009", "9"}, {"4670003", "3"}, {"4670005", "5"}});
    ASSERT_NO_FATAL_FAILURE(start());
    std::string json = lookup("4670000", "json");
    EXPECT_EQ(jq(json, ".lookupResponse.subscriber.msisdn"), "4670000") << json << logs();
    EXPECT_EQ(jq(json, ".lookupResponse.hlr.mcc + \"/\" + .lookupResponse.hlr.mnc"), "262/01")
        << json;
    EXPECT_EQ(jq(json, ".lookupResponse.location.msc"), "491720") << json;
    std::string xml = lookup("4670000", "xml");
    EXPECT_EQ(xpath(xml, "string(/lookupResponse/hlr/mcc)"), "262") << xml;
    EXPECT_EQ(xpath(xml, "string(/lookupResponse/hlr/mnc)"), "01") << xml;
    EXPECT_EQ(xpath(xml, "string(/lookupResponse/location/msc)"), "491720") << xml;

    const struct {
        const char *number;
        const char *code;
    } failures[] = {{"4670009", "5"}, {"4670003", "6"}, {"4670005", "8"}};
    for (const auto &f : failures) {
        std::string answer = lookup(f.number, "json");
        EXPECT_EQ(jq(answer, ".lookupResponse.error.errorcode"), f.code)
            << f.number << "\n" << answer << logs();
        EXPECT_EQ(jq(answer, ".lookupResponse.hlr"), "null") << answer;
    }
}

// A service that fails (500) or answers without a lookup line finds nothing: the lookup
// is never answered as found (it times out), and no report reaches another lookup.
TEST_F(ZovdLookup, FailedServiceNeverAnswersFound)
{
    answers({{"4670500", "500"}, {"4670666", "none"}});
    ASSERT_NO_FATAL_FAILURE(start());
    std::string failed, empty;
    std::thread a([&] { failed = lookup("4670500", "json"); });
    std::thread b([&] { empty = lookup("4670666", "xml"); });
    a.join();
    b.join();
    EXPECT_EQ(jq(failed, ".lookupResponse.error.errorcode"), "7") << failed << logs();
    EXPECT_EQ(jq(failed, ".lookupResponse.hlr"), "null") << failed;
    EXPECT_EQ(xpath(empty, "string(/lookupResponse/error/errorcode)"), "7") << empty << logs();
    EXPECT_EQ(xpath(empty, "count(//hlr)"), "0") << empty;
}

} // namespace
