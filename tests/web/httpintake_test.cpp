// /bin/send requests pipelined on one kept-alive connection and written in one burst: their
// messages are saved as one batch and queued in arrival order, every reply leaves in
// request order with the ids of its own messages, and a save that fails refuses exactly
// the message it held, with the reply a refused message gets.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "connector/ccintake.h"
#include "connector/ccqueue.h"
#include "connector/ccstate.h"
#include "connector/connector.h"
#include "connector/connectorinit.h"
#include "message/mgp.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "runtime/dirs.h"
#include "runtime/memory.h"
#include "store/accessuser.h"
#include "store/backend.h"
#include "store/qedb.h"
#include "support/ccqueuefixture.h"
#include "support/groupgate.h"
#include "support/httpclient.h"
#include "support/intakefixture.h"
#include "support/testutil.h"
#include "web/httpserver.h"

namespace {

int http_setup(connector_t *c)
{
    c->type = CONNECTOR_TYPE_IN;
    c->protocol = PROTOCOL_HTTP;
    c->default_msgtype = MGP_MSGTYPE_NORMAL;
    c->force_dlr_in = -1;
    c->default_dlr_in = 0;
    return 0;
}

// Fails the saves of the messages for 4999 and of the texts that start with "lost"; the
// others are watched as intake_save_watching_queue watches them.
int save_fails_some(connector_t *c, QE *qe, vbuf_t *v)
{
    const char *dest = qe_option_get(qe, MGP_KEY_DESTADDR);
    const char *text = qe_option_get(qe, MGP_KEY_MESSAGE);
    if ((dest != nullptr && strcmp(dest, "4999") == 0) ||
        (text != nullptr && strncmp(text, "lost", 4) == 0))
        return -1;
    return intake_save_watching_queue(c, qe, v);
}

const std::string LOGIN = "USERNAME=alice&PASSWORD=pw";

std::string get(const std::string &target)
{
    return "GET " + target + " HTTP/1.1\r\nHost: gw\r\n\r\n";
}

std::string post(const std::string &target, const std::string &form)
{
    return "POST " + target + " HTTP/1.1\r\nHost: gw\r\nContent-Type: " +
           "application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(form.size()) + "\r\n\r\n" + form;
}

class HttpIntake : public SessionIntakeTest {
protected:
    HttpIntake() : SessionIntakeTest(PROTOCOL_HTTP, "web1") {}
    void SetUp() override
    {
        connector_init();
        ASSERT_NO_FATAL_FAILURE(open_session(http_setup));
        auto path = std::filesystem::path(logs_.base()) / "users.txt";
        write_file(path, "alice pw\n");
        ASSERT_EQ(accessuser_load(t_.conn, path.c_str()), 0);
        client_.attach(peer_fd_);
        peer_fd_ = -1;
    }
    void TearDown() override
    {
        close_session();
        accessuserholder_free(t_.conn->auh);
        t_.conn->auh = nullptr;
    }
    // Serves what came until n replies are read (each call handles every whole request
    // already read and answers what it passed on), in arrival order.
    std::vector<RawReply> replies(size_t n)
    {
        std::vector<RawReply> out;
        for (int reads = 0; out.size() < n && reads < 50; reads++) {
            ct_update2(ct_, 3);
            int rc = http_read_request_and_process(ct_, nullptr);
            EXPECT_EQ(connector_intake_drain(ct_), 0);
            EXPECT_EQ(rc, 0);
            for (RawReply r; out.size() < n && client_.read_reply(&r, std::chrono::milliseconds(100));
                 r = RawReply{})
                out.push_back(r);
        }
        return out;
    }
    // The message ids queued at "out" by destination.
    std::string id_of(const std::string &dest)
    {
        for (QE *qe : queued_entries(out_.conn)) {
            const char *d = qe_option_get(qe, MGP_KEY_DESTADDR);
            if (d != nullptr && dest == d)
                return qe_id_s(qe);
        }
        return "(not queued)";
    }

    RawHttp client_;
};

std::string ok_row(const std::string &id)
{
    return id + "\n0\nOK\r\n";
}
const std::string REJECTED_ROW = "-1\n1\nMessage rejected\r\n";

// A send read alone has its id synced with its message's group; a refusal is the rejected
// row, an acceptance names the queued message.
TEST_F(HttpIntake, AMessageReadAloneHasItsIdSyncedWithItsGroup)
{
    expect_alone_synced_with_group([&](int n) {
        std::string dest = "491" + std::to_string(n);
        EXPECT_TRUE(client_.send(get("/bin/send?" + LOGIN + "&DESTADDR=" + dest + "&MESSAGE=a")));
        std::vector<RawReply> res = replies(1);
        if (res.size() != 1u)
            return false;
        EXPECT_EQ(res[0].body, res[0].status == 200 ? ok_row(id_of(dest)) : REJECTED_ROW);
        return res[0].status == 200;
    });
}

// Sends as GET and as POST, one with two destinations and one whose reply is JSON, and a
// request for another page among them, written at once: each is answered once, in request
// order, each row naming the message of its own destination. The sends before the other
// page share their saves (none finds one of its run queued), as do the sends after it: the
// other page settles the run before it. Then a burst where saves fail: a failed save
// refuses exactly its own message (500, its row "Message rejected" with code 1), the
// messages beside it in the same request and the requests around it are accepted.
TEST_F(HttpIntake, PipelinedSendsAreAnsweredInOrderOnceSavedAndAFailedSaveRefusesItsOwn)
{
    intake_saves_seen_queued = 0;
    qe_db_backend_save = intake_save_watching_queue;
    ASSERT_TRUE(client_.send(get("/bin/send?" + LOGIN + "&DESTADDR=4911&MESSAGE=one") +
                             post("/bin/send", LOGIN + "&DESTADDR=4912&DESTADDR=4913&MESSAGE=two") +
                             get("/bin/send.json?" + LOGIN + "&DESTADDR=4914&MESSAGE=three") +
                             get("/nothing/here") +
                             get("/bin/send?" + LOGIN + "&DESTADDR=4915&MESSAGE=four") +
                             post("/bin/send", LOGIN + "&DESTADDR=4916&MESSAGE=five")));
    std::vector<RawReply> res = replies(6);
    ASSERT_EQ(res.size(), 6u);
    EXPECT_EQ(res[0].status, 200);
    EXPECT_EQ(res[0].body, ok_row(id_of("4911")));
    EXPECT_EQ(res[1].status, 200);
    EXPECT_EQ(res[1].body, ok_row(id_of("4912")) + ok_row(id_of("4913")));
    EXPECT_EQ(res[2].status, 200);
    EXPECT_EQ(res[2].headers["content-type"], "application/json; charset=UTF-8");
    EXPECT_NE(res[2].body.find("\"msgid\": \"" + id_of("4914") + "\""), std::string::npos)
        << res[2].body;
    EXPECT_EQ(res[3].status, 404);
    EXPECT_EQ(res[4].body, ok_row(id_of("4915")));
    EXPECT_EQ(res[5].body, ok_row(id_of("4916")));
    // Queued once each, in request order (the destinations of one request as the core
    // orders them).
    std::vector<std::string> dests;
    for (QE *qe : queued_entries(out_.conn))
        dests.push_back(qe_option_get(qe, MGP_KEY_DESTADDR));
    ASSERT_EQ(dests.size(), 6u);
    std::sort(dests.begin() + 1, dests.begin() + 3);
    EXPECT_EQ(dests, (std::vector<std::string>{"4911", "4912", "4913", "4914", "4915", "4916"}));
    // Only the two sends after the other page find the earlier run queued.
    EXPECT_EQ(intake_saves_seen_queued.load(), 2);
    RawReply extra;
    EXPECT_FALSE(client_.read_reply(&extra, std::chrono::milliseconds(100)))
        << "one reply too many";
    registry_.empty_queues();

    qe_db_backend_save = save_fails_some;
    ASSERT_TRUE(client_.send(get("/bin/send?" + LOGIN + "&DESTADDR=4921&MESSAGE=kept") +
                             get("/bin/send?" + LOGIN + "&DESTADDR=4922&DESTADDR=4999&MESSAGE=half") +
                             post("/bin/send.json", LOGIN + "&DESTADDR=4923&MESSAGE=lost") +
                             get("/bin/send?" + LOGIN + "&DESTADDR=4924&MESSAGE=lost+too") +
                             get("/bin/send?" + LOGIN + "&DESTADDR=4925&MESSAGE=kept+too")));
    res = replies(5);
    ASSERT_EQ(res.size(), 5u);
    EXPECT_EQ(res[0].status, 200);
    EXPECT_EQ(res[0].body, ok_row(id_of("4921")));
    EXPECT_EQ(res[1].status, 500);
    EXPECT_EQ(res[1].body, ok_row(id_of("4922")) + REJECTED_ROW);
    EXPECT_EQ(res[2].status, 500);
    EXPECT_EQ(res[2].body,
              "{\n\t\"results\": [\n\t{\n\t\t\"status\": \"1\",\n\t\t\"statustext\": "
              "\"Message rejected\"\n\t}\n\t]\n}\r\n");
    EXPECT_EQ(res[3].status, 500);
    EXPECT_EQ(res[3].body, REJECTED_ROW);
    EXPECT_EQ(res[4].status, 200);
    EXPECT_EQ(res[4].body, ok_row(id_of("4925")));
    dests.clear();
    for (QE *qe : queued_entries(out_.conn))
        dests.push_back(qe_option_get(qe, MGP_KEY_DESTADDR));
    EXPECT_EQ(dests, (std::vector<std::string>{"4921", "4922", "4925"}));
}

// The reader does not wait for a sync while its client has more to say: with the first
// batch's group write held, it reads on (each burst ends in the first bytes of the next
// request) and stages a second batch; nothing is answered before its group is durable;
// then every request is answered in order, and the group that fails refuses exactly its
// own requests (the second batch's) while the others are accepted.
TEST_F(HttpIntake, ReadingGoesOnWhileABatchIsSyncedAndAFailedGroupRefusesItsOwn)
{
    GroupGate gate(true, 2);
    ASSERT_TRUE(gate.ok);
    auto read_once = [&] {
        ct_update2(ct_, 3);
        return http_read_request_and_process(ct_, nullptr);
    };
    auto send = [](int n) {
        return get("/bin/send?" + LOGIN + "&DESTADDR=49" + std::to_string(30 + n) + "&MESSAGE=m");
    };
    const std::string fourth = send(4), seventh = send(7);

    ASSERT_TRUE(client_.send(send(1) + send(2) + send(3) + fourth.substr(0, 10)));
    EXPECT_EQ(read_once(), 0);
    ASSERT_TRUE(gate.entered(1));
    ASSERT_TRUE(client_.send(fourth.substr(10) + send(5) + send(6) + seventh.substr(0, 10)));
    EXPECT_EQ(read_once(), 0); // returns while the first group is held
    RawReply early;
    EXPECT_FALSE(client_.read_reply(&early, std::chrono::milliseconds(100)))
        << "answered before its save was durable";
    EXPECT_EQ(connector_queuesize(out_.conn, 0), 0);
    gate.release();
    // The second group is being written: the seventh request goes into a third.
    ASSERT_TRUE(gate.entered(2));
    ASSERT_TRUE(client_.send(seventh.substr(10)));
    EXPECT_EQ(read_once(), 0);
    EXPECT_EQ(connector_intake_drain(ct_), 0);
    std::vector<RawReply> res;
    for (RawReply r; res.size() < 7 && client_.read_reply(&r); r = RawReply{})
        res.push_back(r);
    ASSERT_EQ(res.size(), 7u);
    RawReply extra;
    EXPECT_FALSE(client_.read_reply(&extra, std::chrono::milliseconds(100)))
        << "one reply too many";
    for (int i = 0; i < 7; i++) {
        SCOPED_TRACE("request " + std::to_string(i + 1));
        bool refused = i >= 3 && i < 6;
        EXPECT_EQ(res[i].status, refused ? 500 : 200);
        EXPECT_EQ(res[i].body,
                  refused ? REJECTED_ROW : ok_row(id_of("49" + std::to_string(31 + i))));
    }
    EXPECT_EQ(connector_queuesize(out_.conn, 0), 4);
    registry_.empty_queues();
}

} // namespace
