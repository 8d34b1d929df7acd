// Notifiers: NOTIFY values read into notifiers (or refused with the reason logged), the
// messages of each kind routed to their carrying connector, a queue-size notifier firing at
// most once per interval on a driven clock, and a notifier that watches the connector its
// own message goes to.
#include "connector/notify.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "connector/ccqueue.h"
#include "connector/ccuser.h"
#include "message/mgp.h"
#include "message/mgpkeys.h"
#include "message/qe.h"
#include "runtime/log.h"
#include "runtime/pbuf.h"
#include "runtime/vbuftype.h"
#include "support/ccqueuefixture.h"
#include "support/ccregistry.h"
#include "support/testutil.h"

namespace {

time_t clock_now;
// The driven clock; the ticking one advances a second at every reading.
time_t driven_now(void)
{
    return clock_now;
}
time_t ticking_now(void)
{
    return clock_now++;
}

void free_vbuf(void *v)
{
    vbuf_destroy(static_cast<vbuf_t *>(v));
}

// NOTIFY values as the connector section reader hands them over: an array of texts.
pbuf_t *values(std::initializer_list<const char *> texts)
{
    pbuf_t *p = pbuf_create(4, 4, free_vbuf);
    for (const char *t : texts)
        pbuf_append(p, vbuf_createbuf(t));
    return p;
}

pbuf_t *notifiers_of(std::initializer_list<const char *> texts)
{
    pbuf_t *v = values(texts);
    pbuf_t *n = notifier_create_from_list(nullptr, v);
    pbuf_free(v);
    return n;
}

// The MESSAGE texts queued on the connector, sorted; the entries stay queued.
std::vector<std::string> messages(connector_t *c)
{
    std::vector<std::string> out;
    for (QE *qe : queued_entries(c))
        out.push_back(qe_option_get(qe, MGP_KEY_MESSAGE) != nullptr
                          ? qe_option_get(qe, MGP_KEY_MESSAGE)
                          : "");
    std::sort(out.begin(), out.end());
    return out;
}

class NotifyTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(mgp_init_options(), 0); }
    void SetUp() override
    {
        logs_.start(XLOG_DEBUG);
        test_seqno_open();
        clock_now = 1000;
        notify_ops.now = driven_now;
        registry_.add(watched_.c);
        registry_.add(ops_.c);
        registry_.add(in_.c);
    }
    void TearDown() override
    {
        notify_ops = {};
        registry_.empty_queues();
    }
    bool logged(const std::string &text)
    {
        return wait_until([&] { return contains(logs_.log("general"), text); });
    }

    TempLogServer logs_;
    ConnectorRegistry registry_;
    QueueConnector watched_{CONNECTOR_TYPE_OUT, "q1"};
    QueueConnector ops_{CONNECTOR_TYPE_OUT, "ops"};
    QueueConnector in_{CONNECTOR_TYPE_IN, "in1"};
};

} // namespace

// One NOTIFY value: its kind, threshold, interval, carrying connector, destination and
// options; or the reason it is refused.
TEST_F(NotifyTest, ParseTable)
{
    struct Case {
        const char *text;
        int kind, value, interval; // kind -1: refused with error
        const char *connector, *destaddr, *priority, *subject;
        const char *error;
    } cases[] = {
        {"STATECHANGE:10m:smsc1:12345", 0, 0, 600, "smsc1", "12345", nullptr, nullptr, nullptr},
        {"FLOOD:30:smsc1:12345:PRIORITY=1", 2, 0, 30, "smsc1", "12345", "1", nullptr, nullptr},
        {"QUEUESIZE>100:5m:mail:ops", 1, 100, 300, "mail", "ops", nullptr, nullptr, nullptr},
        {"THROTTLE:15s:ops:4670:PRIORITY=2,SUBJECT=a:b=c", 3, 0, 15, "ops", "4670", "2", "a:b=c",
         nullptr},
        {"STATECHANGE:0:a:b", 0, 0, 0, "a", "b", nullptr, nullptr, nullptr},
        {"STATECHANGE:10h:a:b", -1, 0, 0, nullptr, nullptr, nullptr, nullptr,
         "unknown time unit h in `STATECHANGE:10h:a:b'"},
        {"QUEUESIZE>1x:5:a:b", -1, 0, 0, nullptr, nullptr, nullptr, nullptr,
         "invalid separator `x' after interval in `QUEUESIZE>1x:5:a:b'"},
        {"FLOOD:5ms:a:b", -1, 0, 0, nullptr, nullptr, nullptr, nullptr,
         "invalid separator `s' after interval in `FLOOD:5ms:a:b'"},
        {"STATECHANGE:10:a", -1, 0, 0, nullptr, nullptr, nullptr, nullptr,
         "notifier config `STATECHANGE:10:a' missing one or more fields"},
        {"FLOOD:1:a:b:", -1, 0, 0, nullptr, nullptr, nullptr, nullptr,
         "notifier config `FLOOD:1:a:b:' missing one or more fields"},
        {"FLOOD:1:a:b:ID=1", -1, 0, 0, nullptr, nullptr, nullptr, nullptr,
         "invalid option name `ID'"},
        {"FLOOD:1:a:b:NOSUCHKEY=1", -1, 0, 0, nullptr, nullptr, nullptr, nullptr,
         "invalid option name `NOSUCHKEY'"},
        {"FLOOD:1:a:b:PRI-ORITY=1", -1, 0, 0, nullptr, nullptr, nullptr, nullptr,
         "invalid character `-' in option name in `FLOOD:1:a:b:PRI-ORITY=1'"},
        {"STATECHANGES:1:a:b", -1, 0, 0, nullptr, nullptr, nullptr, nullptr,
         "unknown notifier type `STATECHANGES:'"},
        {"queuesize>1:1:a:b", -1, 0, 0, nullptr, nullptr, nullptr, nullptr,
         "unknown notifier type `queuesize>'"},
        {"QUEUESIZE>99999999999:1:a:b", -1, 0, 0, nullptr, nullptr, nullptr, nullptr,
         "number out of range in `QUEUESIZE>99999999999:1:a:b'"},
        {"STATECHANGE:40000000m:a:b", -1, 0, 0, nullptr, nullptr, nullptr, nullptr,
         "number out of range in `STATECHANGE:40000000m:a:b'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        notifier_type_t kind = NOTIFIER_THROTTLE;
        notifier_t *n = notifier_create_from_str(c.text, &kind);
        if (c.kind < 0) {
            EXPECT_EQ(n, nullptr);
            EXPECT_TRUE(logged(std::string("notifier_parse_from_str: ") + c.error))
                << logs_.log("general");
            continue;
        }
        ASSERT_NE(n, nullptr);
        EXPECT_EQ((int)kind, c.kind);
        EXPECT_EQ(n->value, c.value);
        EXPECT_EQ(n->interval, c.interval);
        EXPECT_EQ(n->not_before, 0);
        EXPECT_STREQ(vbuf_notnull(&n->connector), c.connector);
        EXPECT_STREQ(vbuf_notnull(&n->destaddr), c.destaddr);
        EXPECT_STREQ(mgp_oh_get(&n->oh, MGP_KEY_PRIORITY), c.priority);
        EXPECT_STREQ(mgp_oh_get(&n->oh, MGP_KEY_SUBJECT), c.subject);
        notifier_free(n);
    }
    EXPECT_EQ(notifier_create_from_str(nullptr, nullptr), nullptr);
}

// A connector's values become slots by kind, in value order; one bad value leaves no
// notifiers at all, and no values none either.
TEST_F(NotifyTest, ListIsAllOrNothing)
{
    pbuf_t *all = notifiers_of({"STATECHANGE:1:a:first", "QUEUESIZE>5:1:a:q", "FLOOD:1:a:f",
                                "STATECHANGE:1:a:second"});
    ASSERT_NE(all, nullptr);
    auto slot = [&](int kind) { return static_cast<pbuf_t *>(pbuf_getat(all, kind)); };
    ASSERT_EQ(pbuf_size(slot(NOTIFIER_STATE_CHANGE)), 2);
    EXPECT_STREQ(vbuf_notnull(&static_cast<notifier_t *>(pbuf_getat(slot(0), 0))->destaddr),
                 "first");
    EXPECT_STREQ(vbuf_notnull(&static_cast<notifier_t *>(pbuf_getat(slot(0), 1))->destaddr),
                 "second");
    EXPECT_EQ(pbuf_size(slot(NOTIFIER_QUEUE_SIZE_OVER)), 1);
    EXPECT_EQ(pbuf_size(slot(NOTIFIER_FLOOD)), 1);
    EXPECT_EQ(slot(NOTIFIER_THROTTLE), nullptr);
    pbuf_free(all);

    EXPECT_EQ(notifiers_of({"STATECHANGE:1:a:b", "STATECHANGE:10h:a:b", "FLOOD:1:a:b"}),
              nullptr);
    EXPECT_EQ(notifiers_of({}), nullptr);
    EXPECT_EQ(notifier_create_from_list(nullptr, nullptr), nullptr);
}

// QUEUESIZE>1 with an interval of 60 seconds: quiet while the queue (with the entry being
// added) holds 1, then one message per interval however many entries are added.
TEST_F(NotifyTest, QueueSizeNotifierFiresOncePerInterval)
{
    watched_.c->notifiers = notifiers_of({"QUEUESIZE>1:60:ops:4670000:PRIORITY=1"});
    struct Step {
        time_t at;
        int notified; // messages on ops afterwards
    } steps[] = {{1000, 0}, {1000, 1}, {1030, 1}, {1060, 1}, {1061, 2}, {1100, 2}};
    for (const Step &s : steps) {
        clock_now = s.at;
        ASSERT_EQ(connector_addqe(watched_.c, queue_qe()), 0);
        EXPECT_EQ(messages(ops_.c).size(), (size_t)s.notified) << "at " << s.at;
    }
    EXPECT_EQ(messages(ops_.c), (std::vector<std::string>{"Connector q1 has queue size 2.\n",
                                                          "Connector q1 has queue size 5.\n"}));
    for (QE *qe : queued_entries(ops_.c)) {
        EXPECT_STREQ(qe_option_get(qe, MGP_KEY_DESTADDR), "4670000");
        EXPECT_STREQ(qe_option_get(qe, MGP_KEY_ROUTE), "ops");
        EXPECT_EQ(qe_option_getint(qe, MGP_KEY_PRIORITY, -1), 1);
    }
    EXPECT_EQ(connector_queuesize(watched_.c, 0), 6);
}

// Threads that add to the queue at once still get one message per interval: the due test
// and the new not_before are one step under the notifier's lock.
TEST_F(NotifyTest, ConcurrentTriggersSendOneMessagePerInterval)
{
    watched_.c->notifiers = notifiers_of({"QUEUESIZE>0:60:ops:4670000"});
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([this] {
            for (int i = 0; i < 25; i++)
                EXPECT_EQ(connector_addqe(watched_.c, queue_qe()), 0);
        });
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(connector_queuesize(watched_.c, 0), 100);
    EXPECT_EQ(messages(ops_.c).size(), 1u);
}

// Interval 0 and the message queued on the connector the notifier watches: queueing it
// is no new occasion while the notifier is sending, even though the clock moves on, so
// each outside entry brings exactly one message instead of an endless chain.
TEST_F(NotifyTest, NotifierOnItsOwnConnectorDoesNotFireFromItsOwnMessage)
{
    notify_ops.now = ticking_now;
    watched_.c->notifiers = notifiers_of({"QUEUESIZE>0:0:q1:12345"});
    ASSERT_EQ(connector_addqe(watched_.c, queue_qe()), 0);
    EXPECT_EQ(connector_queuesize(watched_.c, 0), 2);
    ASSERT_EQ(connector_addqe(watched_.c, queue_qe()), 0);
    EXPECT_EQ(connector_queuesize(watched_.c, 0), 4);
    EXPECT_EQ(messages(watched_.c),
              (std::vector<std::string>{"", "", "Connector q1 has queue size 1.\n",
                                        "Connector q1 has queue size 3.\n"}));
}

// The texts of the state, flood and throttle messages, each notifier once per interval;
// a notifier whose carrying connector does not exist drops its message silently.
TEST_F(NotifyTest, MessagesOfEachKind)
{
    QueueConnector &in = in_;
    connector_set_username(in.cc[0], "alice");
    in.c->notifiers = notifiers_of({"STATECHANGE:10m:ops:1", "FLOOD:30:ops:2:SUBJECT=flood",
                                    "THROTTLE:30:ops:3", "STATECHANGE:0:nosuch:4"});
    const std::string name0 = in.cc[0]->nameno, name1 = in.cc[1]->nameno;

    notify_state_change(in.cc[0], KAXTHREADSTATE_ERROR);
    notify_state_change(in.cc[1], KAXTHREADSTATE_BOUND); // same notifier, same interval
    notify_flood(in.cc[0], "4670001");
    notify_flood(in.cc[1], "4670002"); // quiet for 30 seconds
    notify_throttle(in.cc[1], "max 5/s");
    clock_now += 31;
    notify_flood(in.cc[1], "4670002"); // no user on instance 1
    notify_queue_size(in.cc[0]);       // no notifier of that kind

    std::vector<std::string> want = {
        "Connector instance " + name0 + " has new state ERROR.\n",
        "Flooding by alice on " + name0 + " to destination 4670001.\n",
        "Flooding on " + name1 + " to destination 4670002.\n",
        "Throttling policy max 5/s activated on " + name1 + ".\n",
    };
    std::sort(want.begin(), want.end());
    EXPECT_EQ(messages(ops_.c), want);
    for (QE *qe : queued_entries(ops_.c)) {
        std::string text = qe_option_get(qe, MGP_KEY_MESSAGE);
        EXPECT_STREQ(qe_option_get(qe, MGP_KEY_SUBJECT),
                     text.rfind("Flooding", 0) == 0 ? "flood" : nullptr)
            << text;
    }
    connector_set_username(in.cc[0], nullptr);
}
