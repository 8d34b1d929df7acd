// "/hlrlookup": the lookup message that reaches the core, results handed over from another
// thread as the report engine does, the answers byte for byte in JSON and XML, the errors,
// the time-out, and a result that comes back on the request's own thread while the core
// routes the lookup.
#include "web/hlrlookup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "connector/ccstate.h"
#include "connector/connectorqueue.h"
#include "message/mgp.h"
#include "message/qe.h"
#include "message/queuetypedefs.h"
#include "routing/routelist.h"
#include "support/ccqueuefixture.h"
#include "support/httpfixture.h"

namespace {

using Req = std::unique_ptr<http_request_t, void (*)(http_request_t *)>;

const std::string ALICE = "/hlrlookup?USERNAME=alice&PASSWORD=pw";
const std::string JSON_START = "{\n\t\"lookupResponse\": {";
const std::string JSON_END = "\n\t}\n}";

std::string json_error(int code, const char *text)
{
    return JSON_START + "\n\t\t\"error\": {\n\t\t\t\"errorcode\": \"" + std::to_string(code) +
           "\",\n\t\t\t\"errtext\": \"" + text + "\"\n\t\t}" + JSON_END;
}

std::string xml_error(int code, const char *text)
{
    return "<lookupResponse>\n <error>\n  <errorcode>" + std::to_string(code) +
           "</errorcode>\n  <errtext>" + text + "</errtext>\n </error>\n</lookupResponse>\n";
}

// A report of the lookup's result, as the report engine hands it on.
QE *result(const std::string &id, int status, const char *reason, const char *mcc,
           const char *mnc, const char *msc)
{
    QE *qe = qe_create();
    qe_option_replaceint(qe, MGP_KEY_MSGTYPE, MGP_MSGTYPE_DLR);
    qe_option_add(qe, MGP_KEY_MESSAGEIDIN, id.c_str());
    if (status > 0)
        qe_option_replaceint(qe, MGP_KEY_STATUS, status);
    const std::pair<int, const char *> options[] = {
        {MGP_KEY_REASONTEXT, reason}, {MGP_KEY_MCC, mcc}, {MGP_KEY_MNC, mnc}, {MGP_KEY_MSC, msc}};
    for (const auto &[key, value] : options)
        if (value != nullptr)
            qe_option_add(qe, key, value);
    return qe;
}

struct HlrLookupTest : HttpHandlerTest {
    void SetUp() override
    {
        HttpHandlerTest::SetUp();
        hlr_init();
        saved_ = hlrlookup_wait;
    }
    void TearDown() override
    {
        hlrlookup_wait = saved_;
        HttpHandlerTest::TearDown();
    }
    Req lookup(const std::string &target, http_contenttype_t kind)
    {
        return Req(get(target, kind), http_request_free);
    }
    // Runs the lookup in a thread of its own; once its message is queued, hands it the
    // report made by make (from this thread) and waits for the answer.
    template <typename Make>
    void answered(http_request_t *req, Make make)
    {
        std::thread request([req] { http_exec_hlrlookup(req); });
        ASSERT_TRUE(wait_until([this] { return queued().size() == 1; },
                               std::chrono::seconds(20)));
        QE *lookup_qe = queued()[0];
        QE *report = make(std::string(qe_id_s(lookup_qe)));
        hlrlookup_reply(out.cc, report);
        qe_free0(report);
        request.join();
    }

    hlrlookup_wait_t saved_{};
};

TEST_F(HlrLookupTest, TheLookupMessage)
{
    // ROUTE by the permission of the user the request logs in, without ALLOWROUTE.
    Req req = lookup("/hlrlookup?USERNAME=admin&PASSWORD=pw&MSISDN=4911&MSISDN=4922&ROUTE=out",
                     HTTP_CONTENTTYPE_XML);
    QE *seen = nullptr;
    answered(req.get(), [&](const std::string &id) {
        seen = qe_duplicate(queued()[0]);
        return result(id, MGP_STATUS_DELIVERED, nullptr, nullptr, nullptr, nullptr);
    });
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(qe_option_getint(seen, MGP_KEY_MSGTYPE, 0), MGP_MSGTYPE_HLR_LOOKUP);
    EXPECT_STREQ(qe_option_get(seen, MGP_KEY_DESTADDR), "4922");
    EXPECT_STREQ(qe_option_get(seen, MGP_KEY_ROUTE), "out");
    EXPECT_STREQ(qe_option_get(seen, MGP_KEY_USERNAME), "admin");
    EXPECT_EQ(qe_option_get(seen, MGP_KEY_SOURCEADDR), nullptr);
    qe_free0(seen);
    EXPECT_EQ(body_of(req.get()),
              "<lookupResponse>\n <subscriber>\n  <msisdn>4922</msisdn>\n </subscriber>\n"
              "</lookupResponse>\n");
    EXPECT_EQ(req->status, 200);
}

TEST_F(HlrLookupTest, AnswersFromTheResult)
{
    const struct {
        const char *what;
        http_contenttype_t kind;
        std::string number;  // as given in the query
        int status;
        const char *reason, *mcc, *mnc, *msc;
        std::string want;
    } cases[] = {
        {"found, JSON", HTTP_CONTENTTYPE_JSON, "4911", 1, nullptr, "262", "01", "4917",
         JSON_START + "\n\t\t\"subscriber\": {\n\t\t\t\"msisdn\": \"4911\"\n\t\t}" +
             ",\n\t\t\"hlr\": {\n\t\t\t\"mcc\": \"262\",\n\t\t\t\"mnc\": \"01\"\n\t\t}" +
             ",\n\t\t\"location\": {\n\t\t\t\"msc\": \"4917\"\n\t\t}" + JSON_END},
        {"only the MNC known", HTTP_CONTENTTYPE_JSON, "4911", 1, nullptr, nullptr, "01", nullptr,
         JSON_START + "\n\t\t\"subscriber\": {\n\t\t\t\"msisdn\": \"4911\"\n\t\t}" +
             ",\n\t\t\"hlr\": {\n\t\t\t\"mnc\": \"01\"\n\t\t}" + JSON_END},
        {"found, XML", HTTP_CONTENTTYPE_XML, "4911", 1, nullptr, "262", "01", "4917",
         "<lookupResponse>\n <subscriber>\n  <msisdn>4911</msisdn>\n </subscriber>\n"
         " <hlr>\n  <mcc>262</mcc>\n  <mnc>01</mnc>\n </hlr>\n"
         " <location>\n  <msc>4917</msc>\n </location>\n</lookupResponse>\n"},
        {"a number with quotes and brackets, JSON", HTTP_CONTENTTYPE_JSON, "49%221%3C%5C", 1,
         nullptr, nullptr, nullptr, nullptr,
         JSON_START + "\n\t\t\"subscriber\": {\n\t\t\t\"msisdn\": \"49\\\"1<\\\\\"\n\t\t}" +
             JSON_END},
        {"the same in XML", HTTP_CONTENTTYPE_XML, "49%221%3C%5C", 1, nullptr, nullptr, nullptr,
         nullptr,
         "<lookupResponse>\n <subscriber>\n  <msisdn>49&quot;1&lt;\\</msisdn>\n"
         " </subscriber>\n</lookupResponse>\n"},
        {"failed, absent", HTTP_CONTENTTYPE_JSON, "4911", 3, "1", nullptr, nullptr, nullptr,
         json_error(5, "Absent subscriber")},
        {"failed, barred", HTTP_CONTENTTYPE_XML, "4911", 3, "61", nullptr, nullptr, nullptr,
         xml_error(8, "Call barred")},
        {"failed otherwise", HTTP_CONTENTTYPE_XML, "4911", 3, "12", nullptr, nullptr, nullptr,
         xml_error(6, "Invalid MSISDN")},
        {"expired", HTTP_CONTENTTYPE_XML, "4911", 5, nullptr, nullptr, nullptr, nullptr,
         xml_error(7, "Lookup timed out")},
        {"rejected", HTTP_CONTENTTYPE_JSON, "4911", 6, nullptr, nullptr, nullptr, nullptr,
         json_error(8, "Call barred")},
        {"another status", HTTP_CONTENTTYPE_XML, "4911", 2, nullptr, nullptr, nullptr, nullptr,
         xml_error(3, "Lookup failed")},
        {"no status", HTTP_CONTENTTYPE_XML, "4911", 0, nullptr, "262", nullptr, nullptr,
         xml_error(3, "Lookup failed")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Req req = lookup(ALICE + "&MSISDN=" + c.number, c.kind);
        answered(req.get(), [&](const std::string &id) {
            return result(id, c.status, c.reason, c.mcc, c.mnc, c.msc);
        });
        EXPECT_EQ(body_of(req.get()), c.want);
        EXPECT_EQ(req->status, 200);
        free_queued(out.connector);
    }
}

TEST_F(HlrLookupTest, ErrorsBeforeTheLookup)
{
    const struct {
        const char *what;
        std::string target;
        http_contenttype_t kind;
        std::string want;
        int status;
    } cases[] = {
        {"no parameters", "/hlrlookup", HTTP_CONTENTTYPE_XML, xml_error(1, "Unknown subscriber"),
         200},
        {"no MSISDN", ALICE, HTTP_CONTENTTYPE_XML, xml_error(1, "Unknown subscriber"), 200},
        {"wrong credentials", "/hlrlookup?USERNAME=alice&PASSWORD=no&MSISDN=4911",
         HTTP_CONTENTTYPE_JSON, json_error(2, "Invalid user credentials"), 401},
        {"another reply kind", "/hlrlookup", HTTP_CONTENTTYPE_TEXT, "", 200},
        // Refused by the core: answered at once, not after the wait for a result.
        {"a control byte in the MSISDN", ALICE + "&MSISDN=4911%01", HTTP_CONTENTTYPE_JSON,
         json_error(6, "Invalid MSISDN"), 200},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Req req = lookup(c.target, c.kind);
        http_exec_hlrlookup(req.get());
        EXPECT_EQ(body_of(req.get()), c.want);
        EXPECT_EQ(req->status, c.status);
        EXPECT_EQ(queued().size(), 0u);
    }
}

// No result within the wait: error 7; a result that comes after it finds nobody.
TEST_F(HlrLookupTest, TimeOutThenALateResult)
{
    hlrlookup_wait = {2, 20};
    Req req = lookup(ALICE + "&MSISDN=4911", HTTP_CONTENTTYPE_JSON);
    http_exec_hlrlookup(req.get());
    EXPECT_EQ(body_of(req.get()), json_error(7, "Lookup timed out"));
    std::vector<QE *> q = queued();
    ASSERT_EQ(q.size(), 1u);
    QE *late = result(qe_id_s(q[0]), MGP_STATUS_DELIVERED, nullptr, nullptr, nullptr, nullptr);
    hlrlookup_reply(out.cc, late);
    qe_free0(late);
}

// The core refuses the lookup and its refusal is reported at once, on the request's own
// thread, while the core routes: the result is taken without waiting. A refusal that no one
// reports waits its time and answers error 7.
QE *refusal_report;
connector_t *refuse_and_report(connectorchild_t *cc, routelist_t *, QE *qe, int *error)
{
    if (refusal_report != nullptr) {
        QE *report = result(qe_id_s(qe), MGP_STATUS_REJECTED, nullptr, nullptr, nullptr, nullptr);
        hlrlookup_reply(cc, report);
        qe_free0(report);
    }
    *error = 20;
    return nullptr;
}

TEST_F(HlrLookupTest, RefusedLookupReportedOnTheSameThread)
{
    routelist_dispatch.route = refuse_and_report;
    refusal_report = reinterpret_cast<QE *>(1);
    hlrlookup_wait = {100, 1000}; // a wait here would be a failure
    Req req = lookup(ALICE + "&MSISDN=4911", HTTP_CONTENTTYPE_XML);
    std::packaged_task<void()> task([&] { http_exec_hlrlookup(req.get()); });
    std::future<void> done = task.get_future();
    std::thread t(std::move(task));
    if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "the lookup hangs";
        std::abort();
    }
    t.join();
    EXPECT_EQ(body_of(req.get()), xml_error(8, "Call barred"));

    refusal_report = nullptr;
    hlrlookup_wait = {2, 20};
    Req unreported = lookup(ALICE + "&MSISDN=4911", HTTP_CONTENTTYPE_XML);
    http_exec_hlrlookup(unreported.get());
    EXPECT_EQ(body_of(unreported.get()), xml_error(7, "Lookup timed out"));
    EXPECT_EQ(queued().size(), 0u);
}

// Results that race the waiter giving up: each is either taken or dropped, never put into
// a queue that is gone (the sanitizers watch the hand-over).
TEST_F(HlrLookupTest, ResultsRacingTheTimeOut)
{
    hlrlookup_wait = {1, 1};
    const std::string found = "<lookupResponse>\n <subscriber>\n  <msisdn>4911</msisdn>\n"
                              " </subscriber>\n</lookupResponse>\n";
    int taken = 0;
    for (int i = 0; i < 200; i++) {
        Req req = lookup(ALICE + "&MSISDN=4911", HTTP_CONTENTTYPE_XML);
        std::thread request([&req] { http_exec_hlrlookup(req.get()); });
        bool seen = wait_until([this] { return queued().size() == 1; });
        if (seen) {
            QE *report = result(qe_id_s(queued()[0]), MGP_STATUS_DELIVERED, nullptr, nullptr,
                                nullptr, nullptr);
            hlrlookup_reply(out.cc, report);
            qe_free0(report);
        }
        request.join();
        ASSERT_TRUE(seen);
        std::string body = body_of(req.get());
        if (body == found)
            taken++;
        else
            ASSERT_EQ(body, xml_error(7, "Lookup timed out"));
        free_queued(out.connector);
    }
    RecordProperty("taken", taken);
}

}  // namespace
