// Named HTTP services against a small HTTP server on loopback: alternatives tried in turn
// past time-outs and error statuses, a main thread that never waits long for a service, and
// the message store kept by a service (store, next, remove, queue size).
#include "store/services.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connector/ccfetch.h"
#include "daemon/backend.h"
#include "daemon/dynconf3.h"
#include "message/mgp.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "runtime/avl/avlkelto.h"
#include "runtime/listtype.h"
#include "runtime/ll.h"
#include "runtime/vbuftype.h"
#include "store/backend.h"
#include "store/qedb.h"
#include "support/ccqueuefixture.h"
#include "support/httpserver.h"
#include "support/netutil.h"
#include "support/testutil.h"

namespace {

using Clock = std::chrono::steady_clock;

HttpReply answer(int status, const std::string &body)
{
    HttpReply r;
    r.status = status;
    r.body = body;
    return r;
}

// With hold set the server takes the request but sends no answer, so the transfer ends when the
// client gives up. The tests then see that in the server's abandoned() count.
HttpReply held()
{
    HttpReply r;
    r.hold = true;
    return r;
}

// The part of text between the first from and the last to.
std::string between(const std::string &text, const std::string &from, const std::string &to)
{
    size_t a = text.find(from);
    size_t b = text.rfind(to);
    // The last condition rejects a last to that starts inside from, where the unsigned subtraction
    // below would wrap. With text "ab", from "ab" and to "b", a is 0 and b is 1, less than 2, so
    // the result is empty. A missing delimiter and an empty middle part look the same to the
    // caller.
    if (a == std::string::npos || b == std::string::npos || b < a + from.size())
        return "";
    return text.substr(a + from.size(), b - a - from.size());
}

class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        logs_.start(XLOG_DEBUG2);
        list_add_registrar(LISTTYPE_LL, ll_register);
        list_add_registrar(LISTTYPE_AVL_KELTO, avl_kelto_register);
        dynconf3_init();
        mgp_init_options();
        test_seqno_open();
        services_init();
        // These limits are globals that outlive the fixture, so TearDown() assigns them again. The
        // 400 ms request limit keeps a held reply cheap, and the tests measure elapsed time
        // against it.
        service_connect_timeout_ms = 2000;
        service_request_timeout_ms = 400;
        service_mainloop_wait_ms = 1000;
    }
    void TearDown() override
    {
        // The message store may be running on a service, so it is shut down and switched back to
        // BACKEND_TC before the services themselves are stopped and cleaned up.
        qe_db_shutdown();
        qe_db_setbackend(BACKEND_TC);
        services_stop_all();
        services_cleanup();
        if (conf_ != nullptr)
            dynconf3_discard(conf_);
        dynconf3_destroy();
        service_connect_timeout_ms = 3000;
        service_request_timeout_ms = 10000;
        service_mainloop_wait_ms = 1000;
    }
    // Can be called repeatedly in one test to play a reload: the file is rewritten, the old
    // configuration is discarded and the services are created again from the new one, without
    // stopping those already there. A failed ASSERT here leaves just this function, so the test
    // body would carry on.
    void configure(const std::string &text)
    {
        write_file(std::filesystem::path(logs_.base()) / "server.cfg", text);
        if (conf_ != nullptr)
            dynconf3_discard(conf_);
        conf_ = dynconf3_new();
        ASSERT_NE(conf_, nullptr) << logs_.log("general");
        EXPECT_EQ(services_create_all(conf_), 0);
    }
    // Runs f on a thread of its own, as connector instances call services.
    template <typename F>
    static void off_main(F f)
    {
        // The immediate join keeps the test sequential and lets f capture locals by reference. The
        // thread matters because a call from the main thread is bounded by
        // service_mainloop_wait_ms instead of running through the alternatives' time-outs.
        std::thread t(f);
        t.join();
    }
    // One round trip made off the main thread; its result and response.
    std::pair<int, std::string> call(const char *name, const char *action, const char *args,
                                     const char *body)
    {
        // The result is 0 on success, a negated HTTP status such as -500 when the server answered
        // with an error, or a positive libcurl code such as 7 or 28 when the transfer failed. A
        // null body makes the request a GET, and args is appended to the action as it stands.
        int rc = 0;
        std::string text;
        off_main([&] {
            vbuf_t resp;
            vbuf_init0(&resp);
            rc = service_perform(service_find(name), nullptr, action, args, body, &resp);
            // Copied into a std::string because the buffer is freed before the thread ends.
            text = vbuf_notnull(&resp);
            vbuf_freeptr(&resp);
        });
        return {rc, text};
    }

    TempLogServer logs_{"log"};
    dynconf3_t *conf_ = nullptr;
};

TEST_F(ServiceTest, FirstAlternativeTimesOutSecondAnswers)
{
    HttpServer slow([](const HttpRequest &) { return held(); });
    HttpServer fast([](const HttpRequest &) { return answer(200, "{ \"ok\": 1 }"); });
    configure("SERVICE credit <\nURL=http://|" + slow.url() + "|" + fast.url() +
              "\nINSTANCES=2\n>\n");
    ASSERT_NE(service_find("credit"), nullptr);
    EXPECT_EQ(service_find("other"), nullptr);
    EXPECT_EQ(service_find(nullptr), nullptr);

    auto start = Clock::now();
    auto [rc, text] = call("credit", "/credits/update", nullptr, "{ \"userid\": 1 }");
    auto took = Clock::now() - start;
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(text, "{ \"ok\": 1 }");
    // A lower bound of one request time-out shows that the slow server really was waited for, not
    // skipped.
    EXPECT_GE(took, std::chrono::milliseconds(400));
    // The server notices the dropped connection on its own time, possibly after the client has
    // moved on, so the count is polled.
    EXPECT_TRUE(wait_until([&] { return slow.abandoned() == 1; }));
    ASSERT_EQ(fast.requests().size(), 1u);
    EXPECT_EQ(fast.requests()[0].method, "POST");
    EXPECT_EQ(fast.requests()[0].target, "/credits/update");
    EXPECT_EQ(fast.requests()[0].body, "{ \"userid\": 1 }");
    EXPECT_EQ(fast.requests()[0].content_type, "application/json");

    std::string log = logs_.log("service.credit");
    EXPECT_TRUE(contains(log, "POST http://" + slow.url() +
                                  "/credits/update POSTDATA:{ \"userid\": 1 }"))
        << log;
    // 28 is libcurl's code for an operation that timed out; the failed attempt is logged as well
    // as the one that succeeded.
    EXPECT_TRUE(contains(log, "CURL_CODE:28")) << log;
    EXPECT_TRUE(contains(log, "HTTP_STATUS:200 RESPONSE:{ \"ok\": 1 }")) << log;

    // The timed-out alternative is paused now: the next call goes straight to the other.
    start = Clock::now();
    EXPECT_EQ(call("credit", "/credits/update", nullptr, "{}").first, 0);
    // Another try of the slow server would cost at least 400 ms, so a shorter time means it was
    // passed over. Its request count below confirms that.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(400));
    EXPECT_EQ(slow.requests().size(), 1u);
}

TEST_F(ServiceTest, StatusesAndFailuresOfAlternatives)
{
    HttpServer failing([](const HttpRequest &) { return answer(500, "broken"); });
    HttpServer also([](const HttpRequest &) { return answer(503, ""); });
    HttpServer good([](const HttpRequest &r) { return answer(200, r.method + " " + r.target); });
    int closed = free_port();
    ASSERT_NE(closed, 0);
    // `failing` is listed under two services, first in one and last in the other. The slashes at
    // the end of the third URL must be dropped, or the target seen by the server would not begin
    // with a single slash.
    configure("SERVICE retry <\nURL=http://|" + failing.url() + "|" + good.url() + "\n>\n" +
              "SERVICE allbad <\nURL=http://|" + also.url() + "|" + failing.url() + "\n>\n" +
              "SERVICE slashes <\nURL=http://" + good.url() + "///\n>\n" +
              "SERVICE down <\nURL=http://127.0.0.1:" + std::to_string(closed) + "/\n>\n");

    auto retried = call("retry", "/qe/next", nullptr, "{}");
    EXPECT_EQ(retried.first, 0);
    EXPECT_EQ(retried.second, "POST /qe/next");
    EXPECT_EQ(failing.requests().size(), 1u);

    // Every alternative fails: the status of the last one tried.
    auto bad = call("allbad", "/qe/store", nullptr, "{}");
    // The order is 503, then 500, so the result is -500 and the body is that of the second server.
    // The failure `failing` had under `retry` does not pause it here: a pause belongs to the
    // service that saw the failure.
    EXPECT_EQ(bad.first, -500);
    EXPECT_EQ(bad.second, "broken");

    auto get = call("slashes", "/qe/queuesize", "?connector=a%20b", nullptr);
    EXPECT_EQ(get.first, 0);
    EXPECT_EQ(get.second, "GET /qe/queuesize?connector=a%20b");

    // 7 is libcurl's code for a connection that could not be made. The call after it gets 28
    // instead, the time-out code, because no attempt takes place.
    EXPECT_EQ(call("down", "/qe/next", nullptr, "{}").first, 7);
    // Paused after its failure, the one URL is not tried at all.
    EXPECT_EQ(call("down", "/qe/next", nullptr, "{}").first, 28);

    // Stopped services make no more requests.
    services_stop_all();
    // This server has already answered for `retry` and `slashes`, so the count is compared with
    // its value before the call rather than with zero.
    size_t before = good.requests().size();
    EXPECT_NE(call("slashes", "/qe/next", nullptr, "{}").first, 0);
    EXPECT_EQ(good.requests().size(), before);
}

TEST_F(ServiceTest, ReloadReplacesTheUrlOfTheSameService)
{
    HttpServer before([](const HttpRequest &) { return answer(200, "before"); });
    HttpServer after([](const HttpRequest &) { return answer(200, "after"); });
    configure("SERVICE s <\nURL=http://" + before.url() + "\n>\n");
    service_t *s = service_find("s");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(call("s", "/x", nullptr, nullptr).second, "before");

    configure("SERVICE s <\nURL=http://" + after.url() + "\nINSTANCES=3\n>\n");
    // The service is updated in place: a pointer obtained before a reload remains valid and leads
    // to the new URL afterwards.
    EXPECT_EQ(service_find("s"), s);
    EXPECT_EQ(call("s", "/x", nullptr, nullptr).second, "after");

    // A section gone from the configuration leaves its service in place.
    configure("SERVICE t <\nURL=http://" + after.url() + "\n>\n");
    EXPECT_EQ(service_find("s"), s);
    EXPECT_NE(service_find("t"), nullptr);
}

// The main loop calls services too (credit flushes, expiry): it waits a bounded moment,
// never the time-outs of a chain of alternatives.
TEST_F(ServiceTest, MainThreadNeverWaitsLongForAService)
{
    HttpServer slow([](const HttpRequest &) { return held(); });
    HttpServer fast([](const HttpRequest &) { return answer(200, "7"); });
    // The same silent server is listed twice, so following the chain to its end would take two
    // request time-outs, 20 seconds with the limit set below.
    configure("SERVICE slow <\nURL=http://|" + slow.url() + "|" + slow.url() + "\n>\n" +
              "SERVICE fast <\nURL=http://" + fast.url() + "\n>\n");
    // Raised well above the main loop's wait, so that a return after roughly 300 ms can come from
    // that wait alone and not from the transfer's own time-out.
    service_request_timeout_ms = 10000;
    service_mainloop_wait_ms = 300;

    vbuf_t resp;
    vbuf_init0(&resp);
    auto start = Clock::now();
    EXPECT_EQ(service_perform(service_find("slow"), nullptr, "/credits/update", nullptr, "{}",
                              &resp),
              28);
    auto took = Clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(300));
    // The bound is generous for a loaded machine yet still below the 10 seconds of one request
    // time-out.
    EXPECT_LT(took, std::chrono::milliseconds(6000));
    // The transfer given up on is aborted, not left running out its ten seconds.
    EXPECT_TRUE(wait_until([&] { return slow.abandoned() == 1; }, std::chrono::seconds(5)));

    EXPECT_EQ(service_perform(service_find("fast"), nullptr, "/qe/queuesize", nullptr, nullptr,
                              &resp),
              0);
    // The buffer is the one passed to the call that was given up on. An exact "7" shows that
    // nothing from that call was left in it.
    EXPECT_EQ(std::string(vbuf_notnull(&resp)), "7");
    vbuf_freeptr(&resp);
}

// A save the main thread stopped waiting for is finished all the same: the message is at
// worst stored twice, never dropped (at shutdown the queues are saved from the main thread).
TEST_F(ServiceTest, MainThreadSaveGivenUpOnStillCompletes)
{
    // These three are declared before the server because its handler refers to them, and locals
    // are destroyed in reverse order.
    std::mutex lock;
    std::condition_variable cv;
    bool go = false;
    HttpServer server([&](const HttpRequest &) {
        std::unique_lock<std::mutex> g(lock);
        // The predicate covers both a spurious wake-up and a request that arrives after go was
        // set, when no further notification would come.
        cv.wait(g, [&] { return go; });
        return answer(200, "");
    });
    configure("BACKEND_QE=q\nSERVICE q <\nURL=http://" + server.url() + "\n>\n");
    // BACKEND_QE holds the name of a service here, so the message store is handed to that service
    // instead of a built-in backend.
    ASSERT_EQ(zov_backend_set(conf_, CONF_BACKEND_QE, BACKEND_LEVELDB, qe_db_use_service,
                              qe_db_setbackend),
              0);
    service_request_timeout_ms = 10000;
    service_mainloop_wait_ms = 200;
    QueueConnector out(CONNECTOR_TYPE_OUT, "out");
    QE *qe = queue_qe();
    EXPECT_EQ(qe_db_save(out.c, qe, nullptr), SERVICE_SAVE_FAILED);
    // The message is freed while its request is still held by the server, so the pending request
    // has to carry its own copy of the document.
    qe_free0(qe);
    {
        std::lock_guard<std::mutex> g(lock);
        // Set under the lock so that the handler cannot test go, find it false and then miss the
        // notification before it starts to wait.
        go = true;
    }
    cv.notify_all();
    EXPECT_TRUE(wait_until([&] { return contains(logs_.log("service.q"), "HTTP_STATUS:200"); }))
        << logs_.log("service.q");
    // Giving up on the wait did not send the message a second time.
    EXPECT_EQ(server.requests().size(), 1u);
}

// A service keeping messages the way an operator's store would: by connector, in order.
class FakeStore {
public:
    // Runs on the HTTP server's side while the test thread calls fail() and removes(), hence the
    // lock around the whole request. Requests are told apart by target alone; the method is not
    // looked at.
    HttpReply handle(const HttpRequest &r)
    {
        std::lock_guard<std::mutex> g(lock_);
        if (fail_)
            return answer(500, "");
        if (r.target == "/qe/store") {
            std::string connector = between(r.body, "\"connector\": \"", "\" }");
            // The message is kept as raw JSON text. From { "qe": { ... }, "connector": "out" } the
            // key is out and the stored text is the inner { ... }, which /qe/next later returns
            // unchanged.
            items_[connector].push_back(between(r.body, "{ \"qe\": ", ", \"connector\""));
            return answer(200, "stored");
        }
        if (r.target == "/qe/next") {
            std::string connector = between(r.body, "\"connector\": \"", "\" }");
            auto &list = items_[connector];
            // The front message is returned but stays in the list, so asking again yields the same
            // one until /qe/remove takes it out. An empty object stands for an empty queue.
            return answer(200, list.empty() ? "{}" : list.front());
        }
        if (r.target == "/qe/remove") {
            std::string id = between(r.body, "\"qeid\": \"", "\", \"connector\"");
            for (auto &[name, list] : items_)
                for (auto it = list.begin(); it != list.end(); ++it)
                    if (contains(*it, "\"ID\": \"" + id + "\"")) {
                        // Erasing invalidates the iterator, so the loop over this list must end
                        // here. The outer loop goes on through the other connectors, as the
                        // connector named in the request is not used for the search.
                        list.erase(it);
                        break;
                    }
            removes_.push_back(r.body);
            return answer(200, "");
        }
        // The prefix is 24 characters long, which is where substr() picks up the connector name.
        // The name is not percent-decoded, so it has to be a plain one such as out.
        if (r.target.rfind("/qe/queuesize?connector=", 0) == 0)
            return answer(200, std::to_string(items_[r.target.substr(24)].size()) + "\n");
        return answer(404, "");
    }
    void fail(bool on)
    {
        std::lock_guard<std::mutex> g(lock_);
        fail_ = on;
    }
    std::vector<std::string> removes()
    {
        std::lock_guard<std::mutex> g(lock_);
        return removes_;
    }

private:
    // Guards the three fields below.
    std::mutex lock_;
    bool fail_ = false;
    std::map<std::string, std::vector<std::string>> items_;
    std::vector<std::string> removes_;
};

TEST_F(ServiceTest, MessageStoreRoundTrip)
{
    // Declared before the server, whose handler refers to it, so that it is destroyed later.
    FakeStore store;
    HttpServer server([&](const HttpRequest &r) { return store.handle(r); });
    configure("BACKEND_QE=qestore\nSERVICE qestore <\nURL=http://" + server.url() + "/\n>\n");
    ASSERT_EQ(zov_backend_set(conf_, CONF_BACKEND_QE, BACKEND_LEVELDB, qe_db_use_service,
                              qe_db_setbackend),
              0);
    ASSERT_EQ(qe_db_service(), service_find("qestore"));
    EXPECT_EQ(qe_db_queue_internally(), 0);
    QueueConnector out(CONNECTOR_TYPE_OUT, "out");

    QE *first = queue_qe("alice");
    qe_option_add(first, MGP_KEY_DESTADDR, "4711");
    // The text contains quotes and a backslash followed by the letter n. It must come back as
    // those two characters, not as a line break, which checks the JSON escaping in both
    // directions.
    qe_option_add(first, MGP_KEY_MESSAGE, "say \"hi\"\\now");
    first->retry_offset = 30;
    first->holduntil.tv_sec = 1700000000;
    QE *second = queue_qe();
    qe_option_add(second, MGP_KEY_DESTADDR, "4712");
    // A binary body (8-bit or UCS-2 data) comes back byte for byte.
    const std::string binary("\x00\x41\x7f\x80\xe9\xff\x04\x1f", 8);
    // Passed with its length because the first byte is zero: read as a C string, the body would be
    // empty.
    qe_option_add2(second, MGP_KEY_MESSAGE, binary.data(), (int)binary.size());
    // Copied now, since the message is freed before the identifier is compared with the one
    // fetched back.
    std::string first_id = qe_id_s(first);
    off_main([&] {
        EXPECT_EQ(qe_db_save(out.c, first, nullptr), 0);
        EXPECT_EQ(qe_db_save(out.c, second, nullptr), 0);
        EXPECT_EQ(qe_db_queuesize(out.c), 2);
    });
    EXPECT_TRUE(first->flags & QE_FLAG_STORED_SERVICE);
    std::string doc = server.requests()[0].body;
    // Fields of the message structure come first in the document and are written as strings, ahead
    // of the options.
    EXPECT_EQ(doc.rfind("{ \"qe\": { \"retry_offset\": \"30\", \"hold_until\": \"1700000000\", ", 0),
              0u)
        << doc;
    EXPECT_TRUE(contains(doc, " }, \"connector\": \"out\" }")) << doc;
    qe_free0(first);
    qe_free0(second);

    QE *back = nullptr;
    qe_match_t match{};
    vbuf_init0(&match.username);
    off_main([&] { back = qe_db_next(out.cc[0], &match); });
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(std::string(qe_id_s(back)), first_id);
    EXPECT_STREQ(qe_option_get(back, MGP_KEY_DESTADDR), "4711");
    EXPECT_STREQ(qe_option_get(back, MGP_KEY_MESSAGE), "say \"hi\"\\now");
    EXPECT_STREQ(qe_option_get(back, MGP_KEY_XUSERNAME), "alice");
    EXPECT_EQ(back->retry_offset, 30);
    EXPECT_EQ(back->holduntil.tv_sec, 1700000000);
    EXPECT_TRUE(back->flags & QE_FLAG_STORED_SERVICE);
    // The message remembers which connector it was fetched for. qe_db_remove() is given no
    // connector, yet its request below has to name out.
    ASSERT_NE(qe_rare(back)->fetched_for, nullptr);
    EXPECT_STREQ(qe_rare(back)->fetched_for, "out");

    off_main([&] {
        EXPECT_EQ(qe_db_remove(back, 0), 0);
        EXPECT_EQ(qe_db_queuesize(out.c), 1);
    });
    ASSERT_EQ(store.removes().size(), 1u);
    EXPECT_EQ(store.removes()[0], "{ \"qeid\": \"" + first_id +
                                      "\", \"connector\": \"out\", \"username\": \"alice\" }");
    qe_db_release(back);

    off_main([&] { back = qe_db_next(out.cc[0], &match); });
    ASSERT_NE(back, nullptr);
    // With the first message removed, the second has moved to the front of the store's list.
    EXPECT_STREQ(qe_option_get(back, MGP_KEY_DESTADDR), "4712");
    int len = 0;
    const char *body = qe_option_get2(back, MGP_KEY_MESSAGE, &len);
    ASSERT_NE(body, nullptr);
    // Compared as hex so that a mismatch prints readably despite the zero and control bytes.
    EXPECT_EQ(hex_upper(std::string(body, (size_t)len)), hex_upper(binary));
    qe_db_release(back);

    // A store that fails: the save is refused with 14, the size reads 0.
    store.fail(true);
    QE *third = queue_qe();
    off_main([&] {
        EXPECT_EQ(qe_db_save(out.c, third, nullptr), SERVICE_SAVE_FAILED);
        // The second message was released but not removed, so the store still holds it; 0 is what
        // a failed size request yields, not the real count.
        EXPECT_EQ(qe_db_queuesize(out.c), 0);
    });
    EXPECT_FALSE(third->flags & QE_FLAG_STORED_SERVICE);
    qe_free0(third);
    vbuf_freeptr(&match.username);
}

TEST_F(ServiceTest, NextAndQueueSizeReplies)
{
    // Written by the test thread and read by the server's handler, both under the lock.
    std::string next_reply, size_reply;
    std::mutex lock;
    HttpServer server([&](const HttpRequest &r) {
        std::lock_guard<std::mutex> g(lock);
        return answer(200, r.target == "/qe/next" ? next_reply : size_reply);
    });
    configure("BACKEND_QE=s\nSERVICE s <\nURL=http://" + server.url() + "\n>\n");
    ASSERT_EQ(zov_backend_set(conf_, CONF_BACKEND_QE, BACKEND_LEVELDB, qe_db_use_service,
                              qe_db_setbackend),
              0);
    QueueConnector out(CONNECTOR_TYPE_OUT, "out");
    qe_match_t match{};
    vbuf_init0(&match.username);
    vbuf_append(&match.username, "bob");

    struct Case {
        const char *reply;
        const char *dest;  // NULL: no message
    };
    // A reply that is not a JSON object, or is an empty one, gives no message. In the last case
    // the unknown key is skipped, "8" is taken as the number of the destination option, and the
    // array given for MESSAGE is left out while the rest of the message is kept.
    const Case cases[] = {
        {"{}", nullptr},
        {"[1, 2]", nullptr},
        {"not json", nullptr},
        {"{ \"DESTADDR\": \"123\", \"hold_until\": \"0\" }", "123"},
        {"{ \"nosuchthing\": \"x\", \"8\": \"456\", \"MESSAGE\": [1] }", "456"},
    };
    for (const Case &c : cases) {
        {
            // The lock is held for the assignment alone: the handler needs it to answer, so
            // keeping it during qe_db_next() would block the reply.
            std::lock_guard<std::mutex> g(lock);
            next_reply = c.reply;
        }
        QE *qe = nullptr;
        off_main([&] { qe = qe_db_next(out.cc[0], &match); });
        if (c.dest == nullptr) {
            EXPECT_EQ(qe, nullptr) << c.reply;
        } else {
            ASSERT_NE(qe, nullptr) << c.reply;
            EXPECT_STREQ(qe_option_get(qe, MGP_KEY_DESTADDR), c.dest);
            EXPECT_EQ(qe_option_get(qe, MGP_KEY_MESSAGE), nullptr);
            qe_db_release(qe);
        }
    }
    EXPECT_TRUE(contains(server.requests().back().body, "\"username\": \"bob\""));
    EXPECT_TRUE(contains(logs_.log("debug"), "attribute `nosuchthing' not recognized"));

    // White space around the number is accepted, but the whole reply must be a number: "4x" counts
    // as 0, not 4.
    const std::pair<const char *, int> sizes[] = {{"12", 12}, {" 3\n", 3}, {"abc", 0},
                                                  {"4x", 0}, {"", 0}};
    for (auto [reply, expected] : sizes) {
        {
            std::lock_guard<std::mutex> g(lock);
            size_reply = reply;
        }
        // Starts at a value that is not expected in the table, so that a 0 must come from
        // qe_db_queuesize() itself.
        int n = -1;
        off_main([&] { n = qe_db_queuesize(out.c); });
        EXPECT_EQ(n, expected) << reply;
    }
    EXPECT_EQ(server.requests().back().target, "/qe/queuesize?connector=out");
    vbuf_freeptr(&match.username);
}

} // namespace
